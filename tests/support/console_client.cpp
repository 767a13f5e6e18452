/*
 * Implements the test console's wire protocol over one socket. frame builds the 12-byte big-endian
 * header; in SEED mode it also pads the header and the payload to 16-byte blocks and enciphers
 * them. write_all and read_exact move those bytes either raw or through OpenSSL once start_tls has
 * set up a session, and recv undoes frame. read_reply, command and upload sit on top: they skip
 * keep-alives, acknowledge data fragments and stop at FIN or a text reply. crypt is const, so iv_
 * is passed to seed_cbc exactly as the constructor set it.
 */
#include "console_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "kv/mls_records.h"

namespace kv::test {
namespace {

// Most significant byte first: 0x01020304 appends the bytes 01 02 03 04.
void be32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// Needs at + 4 <= s.size(); recv's header is at least 12 bytes, so its offsets 0, 4 and 8 fit.
uint32_t be32_at(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Rounds up to a whole 16-byte block: 0 stays 0, 1 and 16 give 16, 17 gives 32.
std::size_t pad16(std::size_t n) { return (n + 15) / 16 * 16; }

}  // namespace

ConsoleClient::ConsoleClient(int fd, int mode, const uint8_t* key, const uint8_t* iv) : fd_(fd), mode_(mode) {
  if (mode_ == 1) {
    if (key == nullptr || iv == nullptr) throw std::invalid_argument("SEED mode needs a key and a vector");
    seed_key_schedule(key, &rk_);
    std::memcpy(iv_, iv, sizeof iv_);
  }
}

ConsoleClient ConsoleClient::connect_tcp(const std::string& host, uint16_t port, int mode, const uint8_t* key,
                                         const uint8_t* iv) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    ::close(fd);
    throw std::runtime_error("bad address " + host);
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("connect to " + host + " failed: " + std::strerror(errno));
  }
  // If the handshake fails, c's destructor closes the socket as the exception leaves.
  ConsoleClient c(fd, mode, key, iv);
  if (mode == 2 && !c.start_tls()) throw std::runtime_error("TLS handshake with " + host + " failed");
  return c;
}

ConsoleClient::~ConsoleClient() {
  free_tls();
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object loses its descriptor and TLS pointers, so only one destructor closes and
// frees them.
ConsoleClient::ConsoleClient(ConsoleClient&& other) noexcept
    : fd_(other.fd_),
      mode_(other.mode_),
      timeout_s_(other.timeout_s_),
      rk_(other.rk_),
      ssl_ctx_(other.ssl_ctx_),
      ssl_(other.ssl_) {
  std::memcpy(iv_, other.iv_, sizeof iv_);
  other.fd_ = -1;
  other.ssl_ctx_ = nullptr;
  other.ssl_ = nullptr;
}

// Both OpenSSL frees accept null, so this can run in any state; the session goes before the
// context it was made from.
void ConsoleClient::free_tls() {
  SSL_free(ssl_);
  SSL_CTX_free(ssl_ctx_);
  ssl_ = nullptr;
  ssl_ctx_ = nullptr;
}

bool ConsoleClient::start_tls() {
  free_tls();
  ssl_ctx_ = SSL_CTX_new(TLS_client_method());
  if (ssl_ctx_ == nullptr) return false;
  SSL_CTX_set_security_level(ssl_ctx_, 0);
  SSL_CTX_set_max_proto_version(ssl_ctx_, TLS1_2_VERSION);
  ssl_ = SSL_new(ssl_ctx_);
  // The cipher list offers only unauthenticated suites.
  bool ok = ssl_ != nullptr && SSL_set_cipher_list(ssl_, "aNULL:!eNULL") == 1 && SSL_set_fd(ssl_, fd_) == 1;
  if (ok) {
    // The handshake waits at most the read time-out.
    timeval tv{timeout_s_, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ok = SSL_connect(ssl_) == 1;
    // The time-out is cleared again, so later reads wait through poll in read_exact and not
    // through the socket option.
    timeval none{0, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  }
  // Clearing OpenSSL's error queue keeps this failure out of later calls; with the session freed,
  // tls() is false and framing stays plain.
  if (!ok) {
    ERR_clear_error();
    free_tls();
  }
  return ok;
}

bool ConsoleClient::end_tls() {
  if (ssl_ == nullptr) return false;
  char byte;
  pollfd p{fd_, POLLIN, 0};
  bool closed = false;
  // Waits up to the read time-out for one record. A close_notify makes SSL_read fail with
  // ZERO_RETURN, but a data byte counts as not closed. Either way the session is dropped without a
  // close_notify being sent, and later traffic goes straight to fd_.
  if (SSL_pending(ssl_) > 0 || ::poll(&p, 1, timeout_s_ * 1000) > 0) {
    const int r = SSL_read(ssl_, &byte, 1);
    closed = r <= 0 && SSL_get_error(ssl_, r) == SSL_ERROR_ZERO_RETURN;
  }
  ERR_clear_error();
  free_tls();
  return closed;
}

void ConsoleClient::crypt(std::string& bytes, int direction) const {
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  seed_cbc(p, p, bytes.size(), &rk_, iv_, direction);
}

std::string ConsoleClient::frame(uint32_t cmd_id, uint32_t flag, uint32_t length, std::string_view payload) const {
  std::string head;
  be32(head, cmd_id);
  be32(head, flag);
  be32(head, length);
  std::string body(payload);
  // 12 header bytes plus 4 zeros make one 16-byte block. A 5-byte body is padded to 16, while an
  // empty body stays empty. The length field keeps the unpadded size.
  if (mode_ == 1) {
    head.append(4, '\0');
    crypt(head, kSeedEncrypt);
    body.resize(pad16(body.size()), '\0');
    crypt(body, kSeedEncrypt);
  }
  return head + body;
}

bool ConsoleClient::write_all(const std::string& bytes) {
  if (ssl_ != nullptr) {
    // Without partial-write mode, SSL_write writes the whole buffer or fails; an empty buffer
    // sends nothing and counts as success.
    const int w = bytes.empty() ? 0 : SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    return bytes.empty() || w == static_cast<int>(bytes.size());
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE.
    ssize_t w = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<std::size_t>(w);
  }
  return true;
}

bool ConsoleClient::read_exact(char* dst, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // Bytes OpenSSL has already decrypted do not make the socket readable, so polling while they
    // wait would time out needlessly.
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      int pr = ::poll(&p, 1, timeout_s_ * 1000);
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) return false;
    }
    if (ssl_ != nullptr) {
      const int r = SSL_read(ssl_, dst + done, static_cast<int>(n - done));
      if (r <= 0) {
        const int err = SSL_get_error(ssl_, r);
        // A partial record: poll again for the rest.
        if (err == SSL_ERROR_WANT_READ) continue;
        ERR_clear_error();
        return false;
      }
      done += static_cast<std::size_t>(r);
      continue;
    }
    ssize_t r = ::read(fd_, dst + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<std::size_t>(r);
  }
  return true;
}

bool ConsoleClient::send(uint32_t cmd_id, uint32_t flag, std::string_view payload) {
  return write_all(frame(cmd_id, flag, static_cast<uint32_t>(payload.size()), payload));
}

bool ConsoleClient::send_header(uint32_t cmd_id, uint32_t flag, uint32_t length) {
  return write_all(frame(cmd_id, flag, length, {}));
}

bool ConsoleClient::send_raw(std::string_view bytes) { return write_all(std::string(bytes)); }

std::optional<std::string> ConsoleClient::recv_raw(std::size_t n) {
  std::string out(n, '\0');
  if (!read_exact(out.data(), n)) return std::nullopt;
  return out;
}

bool ConsoleClient::quiet_for(int ms) {
  // Decrypted bytes already buffered count as something that arrived.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, ms) == 0;
}

std::optional<WireMessage> ConsoleClient::recv() {
  // A SEED header is one 16-byte block: 12 header bytes plus 4 padding bytes.
  std::string head(mode_ == 1 ? 16 : 12, '\0');
  if (!read_exact(head.data(), head.size())) return std::nullopt;
  if (mode_ == 1) crypt(head, kSeedDecrypt);
  WireMessage m;
  m.cmd_id = be32_at(head, 0);
  m.flag = be32_at(head, 4);
  m.length = be32_at(head, 8);
  // An announced length above 64 MiB is treated as a broken connection, and nothing is allocated
  // for it.
  if (m.length > (64u << 20)) return std::nullopt;
  // In SEED mode the body is read padded, then trimmed: a length of 20 reads 32 bytes, deciphers
  // them and keeps 20.
  std::string body(mode_ == 1 ? pad16(m.length) : m.length, '\0');
  if (!body.empty() && !read_exact(body.data(), body.size())) return std::nullopt;
  if (mode_ == 1) crypt(body, kSeedDecrypt);
  body.resize(m.length);
  m.payload = std::move(body);
  return m;
}

ConsoleReply ConsoleClient::read_reply(bool ack_last) {
  ConsoleReply reply;
  for (;;) {
    std::optional<WireMessage> m = recv();
    if (!m) {
      reply.broken = true;
      return reply;
    }
    // Id 0, keep-alives and stray ACKs carry nothing for the reply.
    if (m->cmd_id == 0 || m->cmd_id == kKeepAlive || m->cmd_id == kAck) continue;
    if (m->cmd_id == kFin) {
      reply.fin = true;
      return reply;
    }
    if (m->cmd_id == kText || m->cmd_id == kCodedText) {
      reply.text = std::move(*m);
      return reply;
    }
    // Flag 0 marks the last fragment. Every fragment is acknowledged unless it is the last and
    // ack_last is false; after an acknowledged last fragment, the loop goes on until FIN or a text
    // reply.
    const bool last = m->flag == 0;
    reply.data += m->payload;
    reply.fragments.push_back(std::move(*m));
    if (last && !ack_last) return reply;
    if (!ack()) {
      reply.broken = true;
      return reply;
    }
  }
}

ConsoleReply ConsoleClient::command(uint32_t cmd_id, std::string_view payload) {
  if (!send(cmd_id, 0, payload)) {
    ConsoleReply r;
    r.broken = true;
    return r;
  }
  return read_reply();
}

bool ConsoleClient::upload(uint32_t cmd_id, std::string_view payload, std::size_t fragment) {
  // A fragment size of 0 would never consume the payload.
  if (fragment == 0) return false;
  // The do-while makes an empty payload still go out as one message with flag 0.
  do {
    std::string_view part = payload.substr(0, fragment);
    payload.remove_prefix(part.size());
    const bool more = !payload.empty();
    if (!send(cmd_id, more ? 1 : 0, part)) return false;
    if (!more) return true;
    // An ACK is awaited only between fragments. Id 0 and keep-alives are skipped, and any other
    // message fails the upload.
    std::optional<WireMessage> m = recv();
    while (m && (m->cmd_id == 0 || m->cmd_id == kKeepAlive)) m = recv();
    if (!m || m->cmd_id != kAck) return false;
  } while (!payload.empty());
  return true;
}

// Little-endian from bytes 0 and 1: bytes 0x34 0x12 give 0x1234. A payload that is too short gives
// 0.
uint16_t ConsoleClient::coded_a(const WireMessage& m) {
  if (m.payload.size() < 2) return 0;
  return static_cast<uint16_t>(static_cast<unsigned char>(m.payload[0]) |
                               static_cast<unsigned char>(m.payload[1]) << 8);
}

uint16_t ConsoleClient::coded_b(const WireMessage& m) {
  if (m.payload.size() < 4) return 0;
  return static_cast<uint16_t>(static_cast<unsigned char>(m.payload[2]) |
                               static_cast<unsigned char>(m.payload[3]) << 8);
}

// The text follows a 12-byte prefix; a payload of 12 bytes or fewer gives an empty string.
std::string ConsoleClient::coded_text(const WireMessage& m) {
  return m.payload.size() <= 12 ? std::string() : m.payload.substr(12);
}

// cid is stored in network order. snprintf truncates the name to fit and ends it with a NUL. The
// fields not set here stay zero from {}, and the record's raw bytes are returned.
std::string add_category_request(const std::string& name) {
  MlsCategoryEntry e{};
  e.cid = static_cast<int32_t>(htonl(1));
  e.type = kCatTypeOrdinary;
  std::snprintf(e.name, sizeof e.name, "%s", name.c_str());
  e.chain[0] = 1;
  return {reinterpret_cast<const char*>(&e), sizeof e};
}

}  // namespace kv::test
