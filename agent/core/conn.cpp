/*
 * Carries out the Connection operations: plain and SEED connections use the socket system calls
 * with poll-based deadlines, while TLS connections hand each call to their TlsLink. A read keeps
 * one absolute deadline per message, set by conn_start_read_deadline, so the whole message must
 * arrive by then. A write keeps a stall limit that restarts at every byte the console takes, with
 * the socket made non-blocking by NonBlockingWhile for the length of the write. conn_read_payload
 * sizes and deciphers SEED padding, and conn_close and conn_drop_ssl end the TLS session before
 * closing or continuing in plain text.
 */
#include "core/conn.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core/seedframe.h"
#include "core/texthelp.h"
#include "kv/seams.h"

namespace kv {

NonBlockingWhile::NonBlockingWhile(int fd, bool on) {
  if (!on) return;
  const int flags = ::fcntl(fd, F_GETFL);
  // A socket already non-blocking, or a failing fcntl, leaves fd_ at -1, so the destructor changes
  // nothing.
  if (flags < 0 || (flags & O_NONBLOCK) != 0) return;
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  fd_ = fd;
  flags_ = flags;
}

NonBlockingWhile::~NonBlockingWhile() {
  // Restores the saved flags exactly, which clears O_NONBLOCK again.
  if (fd_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
}

int session_write_stall_ms() {
  const char* v = seam_env("KV_TEST_WRITE_STALL_MS");
  if (v == nullptr || is_integer_string(v) != 1) return kSessionWriteStallMs;
  const long ms = std::strtol(v, nullptr, 10);
  // The seam can only lower the limit: "500" gives 500; "0", "90000" or a non-number gives 60000.
  return ms >= 1 && ms < kSessionWriteStallMs ? static_cast<int>(ms) : kSessionWriteStallMs;
}

void conn_init(Connection& c, int mode) {
  // A mode outside 0..2 becomes plain; fd is set to -1 and any TlsLink is destroyed.
  c.mode = mode >= 0 && mode <= kTransTls ? static_cast<uint8_t>(mode) : kTransPlain;
  c.fd = -1;
  c.tls.reset();
}

int conn_socket(Connection& c, int family, int type, int protocol) {
  int fd = ::socket(family, type, protocol);
  if (fd < 0) return -1;
  c.fd = fd;
  return 1;
}

int conn_setsockopt(Connection& c, int level, int name, const void* value, socklen_t len) {
  return ::setsockopt(c.fd, level, name, value, len);
}

int conn_bind(Connection& c, const sockaddr* addr, socklen_t len) { return ::bind(c.fd, addr, len); }

int conn_listen(Connection& c, int backlog) { return ::listen(c.fd, backlog); }

int64_t conn_monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // The monotonic clock is used so that wall-clock changes do not move deadlines.
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {

// The console stopped taking bytes: nothing more goes to it or comes from
// it, so the session ends at its next read instead of blocking again.
int write_stalled(Connection& c) {
  ::shutdown(c.fd, SHUT_RDWR);
  errno = ETIMEDOUT;
  return -1;
}

}  // namespace

int conn_write(Connection& c, std::span<const uint8_t> bytes) {
  if (c.mode == kTransTls) {
    if (!c.tls) {
      errno = ENOTCONN;
      return -1;
    }
    const int r = c.tls->write(bytes, c.write_stall_ms);
    if (r < 0 && errno == ETIMEDOUT) return write_stalled(c);
    return r;
  }
  const int limit = c.write_stall_ms;
  // Non-blocking only when a limit is set; without one, write simply blocks.
  const NonBlockingWhile nonblocking(c.fd, limit > 0);
  int64_t deadline = limit > 0 ? conn_monotonic_ms() + limit : 0;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = ::write(c.fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Instead of failing, the write waits on POLLOUT until the deadline.
      if (limit > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!conn_wait_fd(c.fd, POLLOUT, deadline)) return errno == ETIMEDOUT ? write_stalled(c) : -1;
        continue;
      }
      return -1;
    }
    done += static_cast<std::size_t>(w);
    // Progress: the console is reading, the limit starts again.
    if (limit > 0) deadline = conn_monotonic_ms() + limit;
  }
  return static_cast<int>(done);
}

bool conn_wait_fd(int fd, short events, int64_t deadline_ms) {
  for (;;) {
    // The remaining time is worked out again after each EINTR; each poll is capped at 60000 ms so
    // the int cast cannot overflow for a far deadline.
    const int64_t left = deadline_ms - conn_monotonic_ms();
    if (left <= 0) break;
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    // Ready also covers POLLERR and POLLHUP; the read or write that follows reports the actual
    // error.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  errno = ETIMEDOUT;
  return false;
}

void conn_start_read_deadline(Connection& c) {
  // idle_limit is in seconds: 30 gives now + 30000 ms. Without a limit the old value stays, and
  // conn_read_deadline reports 0.
  if (c.idle_limit > 0) c.read_deadline_ms = conn_monotonic_ms() + static_cast<int64_t>(c.idle_limit) * 1000;
}

int64_t conn_read_deadline(const Connection& c) { return c.idle_limit > 0 ? c.read_deadline_ms : 0; }

int conn_read(Connection& c, std::span<uint8_t> buf) {
  if (c.mode == kTransTls) {
    if (!c.tls) {
      errno = ENOTCONN;
      return -1;
    }
    return c.tls->read_exact(buf, conn_read_deadline(c));
  }
  std::size_t done = 0;
  while (done < buf.size()) {
    // Every wait uses the same message deadline, so a console sending a byte at a time cannot push
    // it later.
    if (c.idle_limit > 0 && !conn_wait_fd(c.fd, POLLIN, c.read_deadline_ms)) return -1;
    ssize_t r = ::read(c.fd, buf.data() + done, buf.size() - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) return 0;
    done += static_cast<std::size_t>(r);
  }
  return static_cast<int>(done);
}

int conn_read_payload(Connection& c, std::span<char> buffer, uint32_t length) {
  const bool seed = c.mode == kTransSeed;
  // SEED pads to 16-byte blocks: a length of 20 reads 32 bytes and needs a buffer of 33, with the
  // NUL at buffer[20].
  const std::size_t on_wire = seed ? seed_padded_length(length) : length;
  if (buffer.size() < on_wire + 1 || buffer.size() < static_cast<std::size_t>(length) + 1) {
    errno = EMSGSIZE;
    return -1;
  }
  auto bytes = std::span<uint8_t>(reinterpret_cast<uint8_t*>(buffer.data()), on_wire);
  // A zero-length payload reads nothing and only writes the NUL at buffer[0].
  if (on_wire > 0) {
    int r = conn_read(c, bytes);
    if (r == 0) return 0;
    if (r < 0) return -1;
    if (seed && seed_decipher_in_place(bytes) != 0) return -1;
  }
  buffer[length] = '\0';
  return 1;
}

int conn_close(Connection& c) {
  ::sleep(1);
  int result = 0;
  if (c.tls) {
    // Both steps are always attempted; either failing makes the result 1, and fd becomes -1 even
    // when close fails.
    if (c.tls->shutdown() != 0) result = 1;
    c.tls.reset();
  }
  if (c.fd >= 0) {
    if (::close(c.fd) != 0) result = 1;
    c.fd = -1;
  }
  return result;
}

int conn_drop_ssl(Connection& c) {
  if (c.mode != kTransTls) return 0;
  if (c.tls) {
    // The shutdown result is ignored; the socket stays open and later traffic on it is plain text.
    c.tls->shutdown();
    c.tls.reset();
  }
  c.mode = kTransPlain;
  return 1;
}

}  // namespace kv
