// A console connection and the byte-exact read and write loops under the
// wire protocol. Plain and SEED connections read and write the socket
// directly (the SEED framing is done by the wire layer, seedframe.h); a TLS
// connection goes through its TlsLink, which the TLS transport supplies.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <span>

namespace kv {

inline constexpr uint8_t kTransPlain = 0;
inline constexpr uint8_t kTransSeed = 1;
inline constexpr uint8_t kTransTls = 2;

// The TLS side of one connection. read_exact has conn_read's contract:
// the count, 0 when the peer closed, -1/-2/-3 for the failures the TLS layer
// tells apart; with a deadline (monotonic milliseconds, 0 none) it waits no
// longer than that for the peer and then fails with -1, errno ETIMEDOUT.
// write returns the count written, or -1; with a stall limit (milliseconds,
// 0 none) it fails with -1, errno ETIMEDOUT, once the peer has taken nothing
// for that long. shutdown ends the TLS session (the socket stays open): 0,
// or 1 when it failed.
class TlsLink {
 public:
  virtual ~TlsLink() = default;
  [[nodiscard]] virtual int read_exact(std::span<uint8_t> buf, int64_t deadline_ms) = 0;
  [[nodiscard]] virtual int write(std::span<const uint8_t> bytes, int stall_ms) = 0;
  [[nodiscard]] virtual int shutdown() = 0;
};

struct Connection {
  uint8_t mode = kTransPlain;  // 0 plain, 1 SEED, 2 TLS
  int fd = -1;
  std::unique_ptr<TlsLink> tls;  // only in mode 2
  // Before a session is open: seconds a console has to send each message
  // whole (0: no limit), and when the one being read must be complete
  // (monotonic milliseconds).
  int idle_limit = 0;
  int64_t read_deadline_ms = 0;
  // In a session: milliseconds a write may wait for the console to take
  // bytes before the session ends (0: no limit).
  int write_stall_ms = 0;
};

// A session's write stall limit: a console that takes nothing of a reply
// for a minute ends its session (a test build may lower it through the
// seam KV_TEST_WRITE_STALL_MS).
inline constexpr int kSessionWriteStallMs = 60000;
[[nodiscard]] int session_write_stall_ms();

// Puts fd into non-blocking mode while it lives, when on; the caller then
// waits for the socket itself, with its deadline.
class NonBlockingWhile {
 public:
  NonBlockingWhile(int fd, bool on);
  ~NonBlockingWhile();
  NonBlockingWhile(const NonBlockingWhile&) = delete;
  NonBlockingWhile& operator=(const NonBlockingWhile&) = delete;

 private:
  int fd_ = -1;
  int flags_ = 0;
};

// Mode as given (3 or more becomes plain), no socket, no TLS.
void conn_init(Connection& c, int mode);

// socket(2) into c.fd: 1, or -1 with errno.
[[nodiscard]] int conn_socket(Connection& c, int family, int type, int protocol);
// The system calls on c.fd; results passed back unchanged.
[[nodiscard]] int conn_setsockopt(Connection& c, int level, int name, const void* value, socklen_t len);
[[nodiscard]] int conn_bind(Connection& c, const sockaddr* addr, socklen_t len);
[[nodiscard]] int conn_listen(Connection& c, int backlog);

// Writes all of bytes (repeating after short writes and EINTR): the count,
// or -1 with errno. With a write stall limit, a console that takes nothing
// for that long fails it with ETIMEDOUT and the socket is shut down both
// ways, so the session's next read ends it.
[[nodiscard]] int conn_write(Connection& c, std::span<const uint8_t> bytes);

// Reads exactly buf.size() bytes (EINTR repeated): the count; 0 when the
// peer closed first (bytes already read are lost); -1 with errno on a read
// error, ETIMEDOUT when an idle limit is set and its deadline passed. TLS:
// the TlsLink's result.
[[nodiscard]] int conn_read(Connection& c, std::span<uint8_t> buf);

// Starts the time a message has to arrive whole, when the connection has
// an idle limit (the wire layer calls it as it begins to read a header; the
// TLS accept before the first one).
void conn_start_read_deadline(Connection& c);
// The deadline the next read must keep: monotonic milliseconds, 0 for none.
[[nodiscard]] int64_t conn_read_deadline(const Connection& c);
// The monotonic clock in milliseconds, as deadlines are given.
[[nodiscard]] int64_t conn_monotonic_ms();
// Waits until fd is ready for events or deadline_ms (monotonic milliseconds)
// passes: true when ready; false with errno ETIMEDOUT, or poll's errno.
[[nodiscard]] bool conn_wait_fd(int fd, short events, int64_t deadline_ms);

// Reads a payload of length bytes that a header announced into buffer and
// puts a NUL at buffer[length]. In SEED mode length rounded up to 16 bytes
// are read and deciphered in place. 1; 0 when the peer closed before all
// bytes arrived; -1 when a read failed, or (errno EMSGSIZE, nothing read)
// when buffer cannot hold the bytes on the wire plus the NUL.
[[nodiscard]] int conn_read_payload(Connection& c, std::span<char> buffer, uint32_t length);

// Waits one second first, always (the daemon accepts at most one connection
// per second because of it); ends the TLS session, closes the socket, fd -1.
// 0, or 1 when the shutdown or the close failed.
int conn_close(Connection& c);

// TLS only: ends the TLS session and continues in plain text on the same
// socket (mode 0). 1 when done, 0 when the connection was not TLS.
int conn_drop_ssl(Connection& c);

}  // namespace kv
