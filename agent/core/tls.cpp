#include "core/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/agentinfo.h"
#include "core/distsession.h"
#include "core/login.h"
#include "core/messages.h"
#include "core/rtsession.h"
#include "core/update.h"

namespace kv {
namespace {

constexpr unsigned char kTlsHandshakeRecord = 0x16;

SSL_CTX* g_ctx = nullptr;

// An update-session command a TLS agent may serve in clear: one too short
// to hold the header (answered as a bad request), an answer-once opening
// or a close. An opening of a session (code 1, user and passwords) is not.
bool update_opening_in_clear_ok(const CommandPacket& packet) {
  if (packet.length < static_cast<int32_t>(kUpdtHeaderLen)) return true;
  const UpdtHeader h = updt_header_to_host(
      std::span<const uint8_t, kUpdtHeaderLen>(reinterpret_cast<const uint8_t*>(packet.data.data()), kUpdtHeaderLen));
  return h.code == kUpdtOpenOnce || h.code == kUpdtClose;
}

std::string openssl_reason() {
  const unsigned long e = ERR_get_error();
  char text[256] = "unknown reason";
  if (e != 0) ERR_error_string_n(e, text, sizeof text);
  ERR_clear_error();
  return text;
}

// After OpenSSL asked to wait for the socket (err WANT_READ or WANT_WRITE):
// true once the socket is ready within the deadline, false with ETIMEDOUT.
bool wait_for_socket(int fd, int err, int64_t deadline_ms) {
  return conn_wait_fd(fd, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, deadline_ms);
}

class SslLink : public TlsLink {
 public:
  explicit SslLink(SSL* ssl) : ssl_(ssl) {}
  ~SslLink() override { SSL_free(ssl_); }
  SslLink(const SslLink&) = delete;
  SslLink& operator=(const SslLink&) = delete;

  int read_exact(std::span<uint8_t> buf, int64_t deadline_ms) override {
    const int fd = SSL_get_fd(ssl_);
    const NonBlockingWhile nonblocking(fd, deadline_ms != 0);
    std::size_t done = 0;
    while (done < buf.size()) {
      // Nothing decrypted or buffered at hand: the peer has until the
      // deadline to send (a part of a record it never finishes included).
      if (deadline_ms != 0 && SSL_has_pending(ssl_) == 0 && !conn_wait_fd(fd, POLLIN, deadline_ms)) return -1;
      const int n = SSL_read(ssl_, buf.data() + done, static_cast<int>(std::min<std::size_t>(buf.size() - done, 1 << 30)));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (deadline_ms != 0 && !wait_for_socket(fd, err, deadline_ms)) return -1;
        continue;
      }
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (err == SSL_ERROR_SYSCALL) {
        if (errno == EINTR) continue;
        if (errno == 0) return 0;  // the peer closed without close_notify
        return -1;
      }
      ERR_clear_error();
      errno = EPROTO;
      return -3;
    }
    return static_cast<int>(done);
  }

  // Non-blocking under a stall limit: OpenSSL hands back every wait for
  // the peer, which gets the limit anew after each piece it took.
  int write(std::span<const uint8_t> bytes, int stall_ms) override {
    const int fd = SSL_get_fd(ssl_);
    const NonBlockingWhile nonblocking(fd, stall_ms > 0);
    int64_t deadline = stall_ms > 0 ? conn_monotonic_ms() + stall_ms : 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const int n = SSL_write(ssl_, bytes.data() + done, static_cast<int>(std::min<std::size_t>(bytes.size() - done, 1 << 30)));
      if (n > 0) {
        done += static_cast<std::size_t>(n);
        if (stall_ms > 0) deadline = conn_monotonic_ms() + stall_ms;
        continue;
      }
      const int err = SSL_get_error(ssl_, n);
      if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
        if (stall_ms > 0 && !wait_for_socket(fd, err, deadline)) return -1;
        continue;
      }
      if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
      ERR_clear_error();
      if (err != SSL_ERROR_SYSCALL) errno = EPROTO;
      return -1;
    }
    return static_cast<int>(done);
  }

  // Sends close_notify and does not wait for the peer's: after CH_SSL2TEXT
  // the peer's next bytes are plain text.
  int shutdown() override { return SSL_shutdown(ssl_) >= 0 ? 0 : 1; }

 private:
  SSL* ssl_;
};

// The first byte the peer sends, looked at and left on the socket: 1, or 0
// when the peer closed, the socket failed or (errno ETIMEDOUT) the deadline
// passed first.
int peek_first_byte(int fd, unsigned char& byte, int64_t deadline_ms) {
  for (;;) {
    if (deadline_ms != 0 && !conn_wait_fd(fd, POLLIN, deadline_ms)) return 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | (deadline_ms != 0 ? MSG_DONTWAIT : 0));
    if (n == 1) return 1;
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n == 0) errno = EPROTO;
    return 0;
  }
}

// The server side of the handshake, within the deadline when one is set: 1,
// or 0 (errno ETIMEDOUT when the peer took too long).
int accept_handshake(SSL* ssl, int fd, int64_t deadline_ms) {
  const NonBlockingWhile nonblocking(fd, deadline_ms != 0);
  for (;;) {
    const int r = SSL_accept(ssl);
    if (r == 1) return 1;
    const int err = SSL_get_error(ssl, r);
    if (deadline_ms != 0 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
      if (!wait_for_socket(fd, err, deadline_ms)) return 0;
      continue;
    }
    if (err == SSL_ERROR_SYSCALL && errno == EINTR) continue;
    errno = EPROTO;
    return 0;
  }
}

}  // namespace

namespace {

// A TLS 1.2 suite the server can offer without a certificate.
bool has_anonymous_dh_suite(SSL_CTX* ctx) {
  const STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(suites); ++i) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(suites, i);
    if (SSL_CIPHER_get_auth_nid(c) == NID_auth_null && SSL_CIPHER_get_kx_nid(c) == NID_kx_dhe) return true;
  }
  return false;
}

}  // namespace

int ssl_ctx_create(const std::string& dh_path, const std::string& cipher_string, std::string& why) {
  tls_context_free();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (dh_path.empty()) {
    why = "no DH parameter file";
    return 0;
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) {
    why = openssl_reason();
    return 0;
  }
  SSL_CTX_set_options(ctx.get(), SSL_OP_ALL | SSL_OP_SINGLE_DH_USE | SSL_OP_NO_SSLv2);
  // Anonymous key exchange: below every security level but 0, and absent
  // from TLS 1.3.
  SSL_CTX_set_security_level(ctx.get(), 0);
  if (SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    why = openssl_reason();
    return 0;
  }

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(dh_path.c_str(), "r"), BIO_free);
  if (!bio) {
    why = "cannot read " + dh_path + ": " + openssl_reason();
    return 0;
  }
  EVP_PKEY* dh = PEM_read_bio_Parameters(bio.get(), nullptr);
  if (dh == nullptr || EVP_PKEY_is_a(dh, "DH") != 1) {
    EVP_PKEY_free(dh);
    why = "no DH parameters in " + dh_path;
    ERR_clear_error();
    return 0;
  }
  if (SSL_CTX_set0_tmp_dh_pkey(ctx.get(), dh) != 1) {  // takes dh on success only
    EVP_PKEY_free(dh);
    why = "DH parameters refused: " + openssl_reason();
    return 0;
  }
  if (SSL_CTX_set_cipher_list(ctx.get(), cipher_string.c_str()) != 1) {
    why = "OpenSSL refuses the cipher list " + cipher_string + " (it has none of these suites)";
    ERR_clear_error();
    return kSslCipherListRefused;
  }
  // The console brings no certificate: a list without an anonymous
  // Diffie-Hellman suite (ARIA has none) would refuse every handshake.
  if (!has_anonymous_dh_suite(ctx.get())) {
    why = "the cipher list " + cipher_string + " has no anonymous Diffie-Hellman suite";
    return kSslCipherListRefused;
  }
  g_ctx = ctx.release();
  return 1;
}

SSL_CTX* tls_context() { return g_ctx; }

void tls_context_free() {
  SSL_CTX_free(g_ctx);
  g_ctx = nullptr;
}

int conn_ssl_accept(Connection& accepted, const Connection& listening, SSL_CTX* ctx) {
  accepted.mode = listening.mode;
  if (listening.mode != kTransTls) return 1;
  if (ctx == nullptr) return agent_err_set(AgentError::kSocketNull);
  // Before login the peer has the pre-login limit for its first byte and
  // the whole handshake.
  const int64_t deadline_ms = conn_read_deadline(accepted);
  unsigned char first = 0;
  if (peek_first_byte(accepted.fd, first, deadline_ms) != 1) {
    if (errno != ETIMEDOUT) errno = EPROTO;
    return -1;
  }
  if (first != kTlsHandshakeRecord) return kSslAcceptPlainPeer;

  SSL* ssl = SSL_new(ctx);
  if (ssl == nullptr) {
    ::close(accepted.fd);
    accepted.fd = -1;
    return kSslAcceptNoObject;
  }
  auto link = std::make_unique<SslLink>(ssl);
  if (SSL_set_fd(ssl, accepted.fd) != 1) {
    agent_log("SSL_ACCEPT", LogLevel::Debug, "SSL_accept : %s", openssl_reason().c_str());
    errno = EPROTO;
    return -1;
  }
  if (accept_handshake(ssl, accepted.fd, deadline_ms) != 1) {
    const int e = errno;
    agent_log("SSL_ACCEPT", LogLevel::Debug, "SSL_accept : %s",
              e == ETIMEDOUT ? std::strerror(e) : openssl_reason().c_str());
    errno = e;
    return -1;
  }
  accepted.tls = std::move(link);
  return 1;
}

PlainPeer read_plain_peer(Connection& c, CommandPacket& packet) {
  // Credentials and session tokens travel only inside TLS: an opening that
  // carries them in clear is refused as a login is, and nothing in it is
  // looked at (no password checked, no failure counted).
  auto refuse_plain_opening = [](Connection& conn) {
    send_message(conn, "ESOCKSSL:Invalid trans-mode connection.");
    return PlainPeer::kLoginRefused;
  };
  c.tls.reset();
  c.mode = kTransPlain;
  if (read_cmd(c, packet) != 1) {
    agent_log("SSL_ACCEPT", LogLevel::Debug, "UNKNOWN Packet is received. SSL_PacketLength() = %d.", 0);
    return PlainPeer::kNotConsole;
  }
  switch (packet.cmd_id) {
    case kCmdUpdtSession:
      // Only the openings that prove nobody: the version asked once, a
      // close. One that opens a session names a user and its passwords.
      if (!update_opening_in_clear_ok(packet)) return refuse_plain_opening(c);
      return PlainPeer::kServe;
    case kCmdMainLogin:
    case kCmdLogin:
    case kCmdConnRtsvr:
    case kCmdOpenTloginSession:
      return refuse_plain_opening(c);
    case kCmdProbe:
      return PlainPeer::kServe;
    default:
      agent_log("SSL_ACCEPT", LogLevel::Debug, "UNEXPECTED Command %d is received.", packet.cmd_id);
      return PlainPeer::kNotConsole;
  }
}

}  // namespace kv
