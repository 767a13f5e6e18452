// Event waits of the end-to-end tests: a condition that becomes true, a
// connection the agent closes, the agent's session slots, its children.
#pragma once

#include <dirent.h>
#include <poll.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/session.h"
#include "fixture_root.h"

namespace kv::test {

// True as soon as pred() is; false when it is still not after limit.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// True when the peer closes fd within ms milliseconds (bytes before the end
// are read and dropped).
inline bool closed_within(int fd, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[256];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (::recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
  return false;
}

// The agent's slots, read through a read-only attachment of its segment.
inline std::vector<SessionSlot> read_slots(int shmid) {
  void* at = ::shmat(shmid, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return {};
  const auto* slots = static_cast<const SessionSlot*>(at);
  std::vector<SessionSlot> copy(slots, slots + kSessionSlots);
  ::shmdt(at);
  return copy;
}

// Children of pid that have not ended yet (zombies left out).
inline std::vector<pid_t> live_children(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long child = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    const std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    const char state = stat[close + 2];
    const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == pid && state != 'Z' && state != 'X') out.push_back(static_cast<pid_t>(child));
  }
  ::closedir(d);
  return out;
}

}  // namespace kv::test
