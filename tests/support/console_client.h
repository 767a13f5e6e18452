// The console's side of the wire protocol, for tests: frames, fragments and
// acknowledges with its own code (only the cipher is the library's), so a
// framing fault of the agent cannot hide behind the same fault here.
//
// Plain mode: a 12-byte big-endian header {id, more-flag, length}, then the
// payload. SEED mode: the header plus 4 zero bytes as one enciphered block,
// the payload zero-padded to 16 bytes and enciphered; every block chain
// starts again from the transport vector. TLS mode (2): plain framing inside
// TLS with anonymous Diffie-Hellman, as the console speaks it (TLS 1.2 at
// most, OpenSSL security level 0).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/seed.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace kv::test {

struct WireMessage {
  uint32_t cmd_id = 0;
  uint32_t flag = 0;
  uint32_t length = 0;  // as announced
  std::string payload;  // length bytes
};

// A gathered reply: the data fragments (each acknowledged), and how it ended.
struct ConsoleReply {
  std::vector<WireMessage> fragments;
  std::string data;                 // the fragments' payloads joined
  bool fin = false;                 // ended by FIN
  std::optional<WireMessage> text;  // ended by a 255 or 256 text reply
  bool broken = false;              // the connection ended or timed out first
};

class ConsoleClient {
 public:
  static constexpr uint32_t kAck = 100;
  static constexpr uint32_t kFin = 101;
  static constexpr uint32_t kStop = 102;
  static constexpr uint32_t kKeepAlive = 103;
  static constexpr uint32_t kText = 255;
  static constexpr uint32_t kCodedText = 256;

  // Takes ownership of fd. SEED mode (1) needs key and iv (16 bytes each).
  explicit ConsoleClient(int fd, int mode = 0, const uint8_t* key = nullptr, const uint8_t* iv = nullptr);
  // Connects to an agent over TCP (mode 2: and completes the TLS
  // handshake); throws std::runtime_error on failure.
  static ConsoleClient connect_tcp(const std::string& host, uint16_t port, int mode = 0,
                                   const uint8_t* key = nullptr, const uint8_t* iv = nullptr);
  ~ConsoleClient();
  ConsoleClient(ConsoleClient&& other) noexcept;
  ConsoleClient& operator=(ConsoleClient&&) = delete;
  ConsoleClient(const ConsoleClient&) = delete;
  ConsoleClient& operator=(const ConsoleClient&) = delete;

  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }
  // The TLS handshake on the connection: true when done.
  bool start_tls();
  // After the agent's FIN to CH_SSL2TEXT: takes the agent's close_notify off
  // the connection and goes on in plain text. True when it came.
  bool end_tls();
  // Seconds a read waits before giving up (default 10).
  void set_timeout(int seconds) { timeout_s_ = seconds; }

  // One message: header and payload (announcing payload.size()).
  bool send(uint32_t cmd_id, uint32_t flag, std::string_view payload = {});
  // A header that announces length, with no payload behind it.
  bool send_header(uint32_t cmd_id, uint32_t flag, uint32_t length);
  // Raw bytes, as they are.
  bool send_raw(std::string_view bytes);
  bool ack() { return send(kAck, 0); }
  bool stop() { return send(kStop, 0); }
  bool keep_alive() { return send(kKeepAlive, 0); }

  // The next message as it came (ids 0 and 103 included); nullopt when the
  // connection ended, a read failed or timed out.
  std::optional<WireMessage> recv();
  // Exactly n raw bytes from the socket (nullopt as above).
  std::optional<std::string> recv_raw(std::size_t n);
  // True when nothing more arrives within ms milliseconds.
  bool quiet_for(int ms);

  // Reads a reply the agent's way: each data fragment is acknowledged (also
  // the last, when ack_last), until FIN or a text reply. With ack_last false
  // the gathering stops after the first fragment with flag 0.
  ConsoleReply read_reply(bool ack_last = true);
  // send(cmd_id, 0, payload) and read_reply().
  ConsoleReply command(uint32_t cmd_id, std::string_view payload = {});
  // Sends payload in fragments of at most fragment bytes (more-flag 1 on all
  // but the last), waiting for the agent's ACK after each but the last.
  // False when a write failed or something other than an ACK came back.
  bool upload(uint32_t cmd_id, std::string_view payload, std::size_t fragment = 8191);

  // The text of a 256 reply and its two 16-bit codes.
  static uint16_t coded_a(const WireMessage& m);
  static uint16_t coded_b(const WireMessage& m);
  static std::string coded_text(const WireMessage& m);

 private:
  bool write_all(const std::string& bytes);
  void free_tls();
  bool read_exact(char* dst, std::size_t n);
  std::string frame(uint32_t cmd_id, uint32_t flag, uint32_t length, std::string_view payload) const;
  void crypt(std::string& bytes, int direction) const;

  int fd_ = -1;
  int mode_ = 0;
  int timeout_s_ = 10;
  SeedRoundKeys rk_{};
  uint8_t iv_[kSeedBlockLen]{};
  SSL_CTX* ssl_ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// ADD_CAT's record: a new ordinary category of that name under ROOT.
std::string add_category_request(const std::string& name);

}  // namespace kv::test
