#include "kmod_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "kmod_client.h"

namespace kv::kmod {

namespace {

constexpr size_t kMaxClients = 512;
// Slots only root callers may take: other users, however many connections
// they open, cannot cut the agent and the tools off from the module.
constexpr size_t kRootSlots = 128;
constexpr int kIdleSeconds = 30;     // a connection that sends no whole request, or takes no reply, in time is dropped
constexpr uint32_t kOtherMaxPayload = 64u << 10;

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

struct Client {
  int fd = -1;
  pid_t pid = 0;
  uid_t uid = 0;
  std::vector<std::byte> buf;  // request bytes not served yet
  std::vector<std::byte> out;  // reply bytes the client has not taken yet
  size_t out_sent = 0;
  time_t last = 0;
};

time_t now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec;
}

// Sends as much of the pending reply as the socket takes now, never
// waiting: a client that does not read holds up nobody but itself. False
// when the connection failed.
bool flush(Client& cl) {
  while (cl.out_sent < cl.out.size()) {
    ssize_t w = ::send(cl.fd, cl.out.data() + cl.out_sent, cl.out.size() - cl.out_sent, MSG_NOSIGNAL);
    if (w > 0) {
      cl.out_sent += static_cast<size_t>(w);
      cl.last = now();
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    return w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
  cl.out.clear();
  cl.out_sent = 0;
  return true;
}

// Serves the whole requests in the client's buffer, one reply at a time: the
// next is served only once the client has taken the last. False when the
// connection must be closed (bad framing, or the reply cannot be sent).
bool serve_buffered(KmodCore& core, Client& cl) {
  while (cl.out.empty() && cl.buf.size() >= sizeof(KmodRequest)) {
    KmodRequest rq{};
    std::memcpy(&rq, cl.buf.data(), sizeof(rq));
    if (rq.magic != kKmodMagic || rq.in_len > kKmodMaxPayload || rq.out_cap > kKmodMaxPayload) return false;
    // Others than root are refused whatever they send: no need to hold much of it.
    if (cl.uid != 0 && rq.in_len > kOtherMaxPayload) return false;
    size_t whole = sizeof(rq) + rq.in_len;
    if (cl.buf.size() < whole) return true;
    std::span<const std::byte> in(cl.buf.data() + sizeof(rq), rq.in_len);
    Reply r = core.handle(cl.pid, cl.uid, rq, in, rq.out_cap);
    KmodReply rp{};
    rp.magic = kKmodMagic;
    rp.ret = r.ret;
    rp.err = r.err;
    rp.out_len = static_cast<uint32_t>(r.out.size());
    const auto* head = reinterpret_cast<const std::byte*>(&rp);
    cl.out.assign(head, head + sizeof(rp));
    cl.out.insert(cl.out.end(), r.out.begin(), r.out.end());
    cl.out_sent = 0;
    cl.buf.erase(cl.buf.begin(), cl.buf.begin() + static_cast<std::ptrdiff_t>(whole));
    cl.last = now();
    if (!flush(cl)) return false;
  }
  return true;
}

// Whether a new connection of uid may take a slot.
bool slot_free_for(const std::list<Client>& clients, uid_t uid) {
  if (clients.size() >= kMaxClients) return false;
  if (uid == 0) return true;
  size_t others = 0;
  for (const Client& c : clients) others += c.uid != 0;
  return others < kMaxClients - kRootSlots;
}

// Mode 0666 on the socket bound at path (its inode ino): through a
// descriptor of what the name leads to now, a link there never followed.
bool open_to_all(const std::string& path, ino_t ino) {
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == ino;
  if (ok) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    ok = ::chmod(self.c_str(), 0666) == 0;
  } else {
    errno = ELOOP;
  }
  const int e = errno;
  ::close(fd);
  errno = e;
  return ok;
}

}  // namespace

KmodServer::KmodServer(KmodCore& core, std::string path) : core_(core), path_(std::move(path)) {}

KmodServer::~KmodServer() { close_listener(); }

void KmodServer::close_listener() {
  if (listen_fd_ < 0) return;
  ::close(listen_fd_);
  listen_fd_ = -1;
  // Remove the socket only when it is still ours.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == bound_ino_) ::unlink(path_.c_str());
}

bool KmodServer::open(std::string& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path_.empty() || path_.size() >= sizeof(addr.sun_path)) {
    error = "socket path empty or too long: " + path_;
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);

  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path_ + " exists and is not a socket";
      return false;
    }
    if (client_call(path_, kKmodCtlProbe)) {
      error = "another module stand-in answers on " + path_;
      return false;
    }
    ::unlink(path_.c_str());  // left behind by a stand-in that died
  }
  if (auto slash = path_.rfind('/'); slash != std::string::npos && slash > 0) {
    std::string dir = path_.substr(0, slash);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      error = "cannot create " + dir + ": " + std::strerror(errno);
      return false;
    }
  }

  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    error = "bind " + path_ + ": " + std::strerror(errno);
    ::close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  if (::lstat(path_.c_str(), &st) == 0) bound_ino_ = st.st_ino;
  // Non-root callers must reach the daemon to be refused with EPERM, as
  // they would be by the module. The mode goes to the socket just bound,
  // never to what a link put at its name leads to.
  if (!open_to_all(path_, bound_ino_) || ::listen(listen_fd_, 128) != 0) {
    error = path_ + ": " + std::strerror(errno);
    close_listener();
    return false;
  }
  return true;
}

int KmodServer::run() {
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  // The stop signals arrive only while waiting in ppoll, so none is lost
  // between the check of g_stop and the wait.
  sigset_t block, wait_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGINT);
  ::sigprocmask(SIG_BLOCK, &block, &wait_mask);
  sigdelset(&wait_mask, SIGTERM);
  sigdelset(&wait_mask, SIGINT);

  std::list<Client> clients;
  std::vector<pollfd> pfds;
  std::vector<Client*> order;
  while (!g_stop) {
    pfds.clear();
    order.clear();
    pfds.push_back({listen_fd_, POLLIN, 0});
    for (auto& cl : clients) {
      // A client with a reply pending is not read until it takes it.
      pfds.push_back({cl.fd, static_cast<short>(cl.out.empty() ? POLLIN : POLLOUT), 0});
      order.push_back(&cl);
    }
    timespec tick{1, 0};
    int n = ::ppoll(pfds.data(), pfds.size(), &tick, &wait_mask);
    if (n < 0 && errno != EINTR) break;
    time_t t = now();

    if (n > 0 && (pfds[0].revents & POLLIN)) {
      for (;;) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !slot_free_for(clients, cred.uid)) {
          ::close(fd);
          continue;
        }
        clients.push_back(Client{fd, cred.pid, cred.uid, {}, {}, 0, t});
      }
    }

    std::vector<Client*> gone;
    for (size_t i = 0; i < order.size(); ++i) {
      Client& cl = *order[i];
      short ev = pfds[i + 1].revents;
      bool keep = true;
      if (!cl.out.empty()) {
        // Its reply taken, the client's next buffered request is served.
        if (ev & (POLLOUT | POLLHUP | POLLERR)) keep = flush(cl) && serve_buffered(core_, cl);
      } else if (ev & (POLLIN | POLLHUP | POLLERR)) {
        std::byte chunk[65536];
        ssize_t r = ::recv(cl.fd, chunk, sizeof(chunk), 0);
        if (r > 0) {
          cl.buf.insert(cl.buf.end(), chunk, chunk + r);
          keep = serve_buffered(core_, cl);
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          keep = false;
        }
      }
      if (keep && t - cl.last > kIdleSeconds) keep = false;
      if (!keep) gone.push_back(&cl);
    }
    for (Client* cl : gone) {
      ::close(cl->fd);
      clients.remove_if([&](const Client& c) { return &c == cl; });
    }
  }
  for (auto& cl : clients) ::close(cl.fd);
  close_listener();
  return 0;
}

}  // namespace kv::kmod
