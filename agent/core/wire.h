// The console wire protocol: a 12-byte header (command id, more-fragments
// flag, payload length, each big-endian 32-bit) and a payload; replies longer
// than a fragment go out in fragments of at most 8191 bytes, each
// acknowledged by the peer. The primitives here read requests and send
// replies for every handler.
//
// A connection in mode 1 is framed with the SEED transport key (seedframe.h);
// the accepted connection takes the agent-wide transport mode.
//
// Results of the primitives (and of handlers): 1 done; 0 failure already
// answered or protocol mismatch (the session goes on); -1 handler error; -2
// connection or protocol failure (the session ends); -3 end of connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>

#include "core/conn.h"

namespace kv {

// Control ids.
inline constexpr int kCmdIgnored = 0;
inline constexpr int kCmdAck = 100;
inline constexpr int kCmdFin = 101;
inline constexpr int kCmdStop = 102;
inline constexpr int kCmdKeepAlive = 103;
inline constexpr int kCmdTextReply = 255;
inline constexpr int kCmdCodedReply = 256;

inline constexpr std::size_t kWireHeaderLen = 12;
inline constexpr std::size_t kFragmentMax = 8191;     // payload bytes of one reply fragment
inline constexpr std::size_t kPacketDataMax = 8192;   // payload bytes a command may carry
inline constexpr std::size_t kCodedPrefixLen = 12;    // code prefix of a 256 reply
inline constexpr std::size_t kUploadTotalMax = 64u << 20;  // bytes read_data_all assembles at most
inline constexpr uint32_t kWireLengthLimit = 0x80000000u;  // lengths at or above are refused

// The header in host order; wire_header_encode/decode are its codec.
struct WireHeader {
  uint32_t cmd_id;
  uint32_t flag;
  uint32_t length;
};
static_assert(sizeof(WireHeader) == kWireHeaderLen);
static_assert(offsetof(WireHeader, cmd_id) == 0);
static_assert(offsetof(WireHeader, flag) == 4);
static_assert(offsetof(WireHeader, length) == 8);

void wire_header_encode(const WireHeader& h, std::span<uint8_t, kWireHeaderLen> out);
WireHeader wire_header_decode(std::span<const uint8_t, kWireHeaderLen> in);

// A received command. data is zeroed before each payload is read, so the
// payload is NUL-terminated.
struct CommandPacket {
  int32_t cmd_id = 0;
  int32_t flag = 0;
  int32_t length = 0;  // as announced (upload commands may announce more than data holds)
  std::array<char, kPacketDataMax + 1> data{};
};

// 1 for the ids whose payload read_cmd leaves on the connection.
[[nodiscard]] int is_upload_command(int cmd_id);

// A packet's payload as text: the received bytes without a C string's
// terminating NULs; a first byte 0 is an empty request. A NUL before the
// end gives false (the text would be cut there), with text empty.
bool packet_text(const CommandPacket& packet, std::string_view& text);
// The same for the payload from byte from on (the text after a binary head).
bool packet_text(const CommandPacket& packet, std::size_t from, std::string_view& text);

// One header (SEED: one enciphered 16-byte block). ACK and FIN go with flag
// and length 0, text replies with flag 0. 1, or -2.
int send_header(Connection& c, int cmd_id, uint32_t length, int flag);
// The whole payload (SEED: a padded, enciphered copy). 1; 0 when bytes has
// no data; -2 on a write failure.
int send_data(Connection& c, std::span<const char> bytes);
// A reply under the request's id: header and payload in one write. 1, or -2.
int send_rsp(Connection& c, int cmd_id, int flag, std::span<const char> bytes);
// Header {cmd_id, 0, 1} and one byte.
int send_byte_reply(Connection& c, int cmd_id, uint8_t byte);
// One 255 reply of the formatted text (at most 8191 bytes).
int send_message(Connection& c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// One 256 reply: a and b as 16-bit little-endian values, 8 zero bytes, then
// the formatted text (at most 8191 bytes).
int send_coded_message(Connection& c, int a, int b, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
int send_ack(Connection& c);
int send_fin(Connection& c);

// The next header in host order, skipping ids 0 and 103. 1; -3 when the peer
// closed; -2 on another read failure.
[[nodiscard]] int read_header(Connection& c, WireHeader& out);
// 1 for an ACK, 0 for another id, else the read result.
[[nodiscard]] int wait_ack(Connection& c);
// 100 (ACK) or 102 (stop); 0 for another id; else the read result.
[[nodiscard]] int wait_ack_or_stop(Connection& c);
// 1 for a FIN, 0 for another id, else the read result.
[[nodiscard]] int wait_fin(Connection& c);

// Header {cmd_id, 0, 0}; after the peer's ACK or stop a FIN and 1; otherwise
// the 10069 text reply and 0 (or that reply's failure).
[[nodiscard]] int send_empty_reply(Connection& c, int cmd_id);

// A reply of many lines: text collected into fragments of at most 8191
// bytes under the request's id, each sent with the more-flag and
// acknowledged before the next, then the last fragment (a bare header when
// nothing was collected), its acknowledgement and FIN. Every handler that
// answers with rows goes through it.
class ReplyStream {
 public:
  struct Options {
    // The console may answer a fragment with stop (102): FIN goes out at
    // once and the reply ends as a success. Otherwise stop is a missing ACK.
    bool stop_ends = false;
    // The 10069 reply reads "%s." (true) or "%s".
    bool ack_text_period = true;
    // Another answer than ACK (or stop) is answered with the 10069 reply
    // (true) or ends the reply without a word.
    bool ack_missing_reply = true;
    // Bytes of one fragment at most (never more than kFragmentMax).
    std::size_t fragment_max = kFragmentMax;
  };
  static constexpr int kStopped = 2;

  ReplyStream(Connection& c, int cmd_id) : ReplyStream(c, cmd_id, Options{}) {}
  ReplyStream(Connection& c, int cmd_id, Options options);

  // Appends text (one or more whole lines). When it does not fit beside
  // what is collected, that goes out first and the answer is awaited. 1
  // appended; kStopped (FIN sent) after a stop; 0 after another answer (and
  // the 10069 reply, where the options ask for it); else a write or read
  // failure (-2, -3).
  [[nodiscard]] int add(std::string_view text);
  // Ends the reply: 1 after the FIN; 0 after the 10069 reply; else the
  // failure of a write or read.
  [[nodiscard]] int finish();
  // Bytes collected and not yet sent.
  std::size_t pending() const { return fragment_.size(); }

 private:
  [[nodiscard]] int flush(int flag);
  [[nodiscard]] int missing_ack();

  Connection& c_;
  int cmd_id_;
  Options options_;
  std::string fragment_;
};

// Streams the lines of stream (at most 1023 characters each) in fragments of
// at most 8191 bytes, each acknowledged, then FIN; an empty stream is a
// header of length 0. 1 after the FIN; 0 after the 10069 reply; else the
// failure of a write or read.
[[nodiscard]] int send_file_stream(Connection& c, int cmd_id, std::FILE* stream);

// Reads the next command into packet; the payload of an upload command stays
// on the connection. 1; 0 (SEED payload not block-aligned); -2 for a failed
// read, a refused length or a TLS handshake on a non-TLS agent; -3 when the
// peer closed, before or in the middle of the payload.
[[nodiscard]] int read_cmd(Connection& c, CommandPacket& packet);

// Takes a payload that is not to be used off the connection, so the next
// header read is a header: 1; -2 / -3 when the read failed or the peer
// closed. A length above kUploadTotalMax is not read through: the
// connection is shut for reading and -2 given, ending the session.
[[nodiscard]] int conn_skip_payload(Connection& c, uint32_t length);

// Gathers an upload whose first header read_cmd has read: fragments of at
// most 8192 bytes, each but the last acknowledged, all with the same id, at
// most 64 MiB in all. 1 with the data in out (NUL-terminated by std::string)
// and units = the buffer size in units of 8192 bytes (1, 2, 4, ...); 0 with
// out empty on any failure (answered with a text reply where the peer is
// still there: the caller answers nothing more). A refused fragment's
// payload is taken off the connection first.
[[nodiscard]] int read_data_all(Connection& c, CommandPacket& packet, std::string& out, int& units);

// CH_SSL2TEXT: on a TLS connection a FIN, then both sides go on in plain
// text on the same socket (1); on any other connection the 10082 text reply
// and 0.
[[nodiscard]] int do_ch_ssl2text(Connection& c);

}  // namespace kv
