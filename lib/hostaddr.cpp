/*
 * Resolves a host name, or this machine's own name, to its first IPv4 address. The address is
 * written as dotted text into the caller's buffer and returned in network byte order; any failure
 * returns -1.
 */
#include "kv/hostaddr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace kv {

int64_t resolve_host_ip(const char* name, char* dst, int len) {
  if (name == nullptr || dst == nullptr || len <= 0) return -1;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return -1;
  in_addr addr{};
  bool found = false;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      addr = reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr;
      found = true;
      break;
    }
  }
  ::freeaddrinfo(res);
  if (!found) return -1;
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) return -1;
  // Text longer than len - 1 characters is cut and still terminated, but the return value still
  // carries the full address.
  std::snprintf(dst, static_cast<std::size_t>(len), "%s", text);
  // The unsigned 32-bit address widens to a non-negative int64_t, so it never collides with -1.
  return static_cast<int64_t>(addr.s_addr);
}

int64_t local_host_ip(char* dst, int len) {
  char name[300];
  if (::gethostname(name, sizeof name) != 0) return -1;
  // gethostname need not terminate a name it truncates.
  name[sizeof name - 1] = '\0';
  return resolve_host_ip(name, dst, len);
}

}  // namespace kv
