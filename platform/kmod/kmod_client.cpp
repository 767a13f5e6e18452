#include "kmod_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "kv/kmod_proto.h"

namespace kv::kmod {

namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool send_all(int fd, const void* p, size_t n) {
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    b += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool recv_all(int fd, void* p, size_t n) {
  char* b = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = ::recv(fd, b, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) errno = ECONNRESET;
    if (r <= 0) return false;
    b += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

std::string socket_path(const std::string& given) {
  if (!given.empty()) return given;
  const char* env = ::secure_getenv("KV_KMOD_SOCK");
  if (env != nullptr && env[0] != '\0') return env;
  return kKmodDefaultSocket;
}

std::optional<ClientReply> client_call(const std::string& socket, int32_t op, std::array<int32_t, 4> args,
                                       std::span<const std::byte> in, uint32_t out_cap) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof(addr.sun_path) || in.size() > kKmodMaxPayload || out_cap > kKmodMaxPayload) {
    errno = socket.size() >= sizeof(addr.sun_path) ? ENAMETOOLONG : EINVAL;
    return std::nullopt;
  }
  std::memcpy(addr.sun_path, socket.c_str(), socket.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::nullopt;
  timeval tv{30, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return std::nullopt;

  KmodRequest rq{};
  rq.magic = kKmodMagic;
  rq.op = op;
  for (int i = 0; i < 4; ++i) rq.arg[i] = args[i];
  rq.in_len = static_cast<uint32_t>(in.size());
  rq.out_cap = out_cap;
  if (!send_all(fd.get(), &rq, sizeof(rq)) || !send_all(fd.get(), in.data(), in.size())) return std::nullopt;

  KmodReply rp{};
  if (!recv_all(fd.get(), &rp, sizeof(rp))) return std::nullopt;
  if (rp.magic != kKmodMagic || rp.out_len > out_cap) {
    errno = EPROTO;
    return std::nullopt;
  }
  ClientReply reply;
  reply.ret = rp.ret;
  reply.err = rp.err;
  reply.out.resize(rp.out_len);
  if (!recv_all(fd.get(), reply.out.data(), reply.out.size())) return std::nullopt;
  return reply;
}

}  // namespace kv::kmod
