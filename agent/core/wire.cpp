/*
 * Frames agent replies for a console connection, plain or SEED-enciphered, and reads command
 * headers and payloads back. Every outgoing byte goes through write_framed, which holds output
 * back per connection while this process holds pf locks; the held bytes go out when the last lock
 * is left, or before read_header reads from that connection. ReplyStream splits long text replies
 * into flag-1 fragments, each answered by an ACK, and ends with a flag-0 fragment and a FIN.
 * read_cmd reads one header and payload; read_data_all keeps reading same-command fragments,
 * ACKing each, until one comes with a flag other than 1.
 */
#include "core/wire.h"

#include <sys/socket.h>

#include <algorithm>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/messages.h"
#include "core/seedframe.h"
#include "kv/pf.h"

namespace kv {
namespace {

// Lines of a streamed file are read in pieces of at most this many characters.
constexpr std::size_t kStreamLineMax = 1023;

// Commands for which read_cmd returns after the header alone, when their length is accepted, so
// the handler reads the payload itself.
constexpr int kUploadIds[] = {187,  342,  343,  901,  912,  914,  916,  918,  1013, 1014,
                              1017, 1018, 1023, 1024, 1142, 1143, 1145, 1231, 1233, 1234,
                              1235, 1237, 1238, 1239, 5052, 5057, 5062, 5072, 5077};

// Most significant byte first: 0x01020304 is written as 01 02 03 04.
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// The inverse of put_be32: bytes 01 02 03 04 give 0x01020304.
uint32_t get_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

// The same bytes seen as unsigned for the cipher; nothing is copied.
std::span<const uint8_t> as_u8(std::span<const char> s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The bytes of a header as they go on the wire, appended to out.
int frame_header(const Connection& c, int cmd_id, uint32_t length, int flag, std::vector<uint8_t>& out) {
  // ACK and FIN headers always carry flag 0 and length 0, whatever the caller passed; text and
  // coded replies keep their length but always go with flag 0.
  if (cmd_id == kCmdAck || cmd_id == kCmdFin) {
    flag = 0;
    length = 0;
  } else if (cmd_id == kCmdTextReply || cmd_id == kCmdCodedReply) {
    flag = 0;
  }
  // A whole cipher block, so the SEED path can encipher it as one; the header takes its first
  // kWireHeaderLen bytes and the rest stays zero.
  std::array<uint8_t, kSeedFrameBlock> block{};
  wire_header_encode({static_cast<uint32_t>(cmd_id), static_cast<uint32_t>(flag), length},
                     std::span<uint8_t, kWireHeaderLen>(block.data(), kWireHeaderLen));
  // Plain mode sends only the header bytes of the block.
  if (c.mode == kTransSeed) return seed_encipher_append(block, out);
  const std::size_t at = out.size();
  out.resize(at + kWireHeaderLen);
  std::memcpy(out.data() + at, block.data(), kWireHeaderLen);
  return 0;
}

// The bytes of a payload as they go on the wire (SEED: an enciphered copy;
// the caller's bytes stay as they are), appended to out.
int frame_payload(const Connection& c, std::span<const char> bytes, std::vector<uint8_t>& out) {
  // SEED output is padded; the plain length is what the header announces.
  if (c.mode == kTransSeed) return seed_encipher_append(as_u8(bytes), out);
  const std::size_t at = out.size();
  out.resize(at + bytes.size());
  if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
  return 0;
}

// Output held back while this process holds a file or list lock: a console
// that stops reading would otherwise keep the lock (and every other writer
// of that file) waiting in write(). It goes out, in order, as soon as the
// last lock is left, or before the agent reads from that console.
struct HeldOutput {
  // Compared by address only: one entry per connection.
  Connection* c;
  std::vector<uint8_t> bytes;
};

// One list per process, created on first use.
std::vector<HeldOutput>& held_output() {
  static std::vector<HeldOutput> held;
  return held;
}

// Writes what is held back for c (every connection when c is nullptr). A
// write that fails shuts the connection down, so the session's next read
// ends it: the handler was told its reply went out.
void flush_held(Connection* c) {
  // Iterates with the iterator erase returns, so removing entries mid-loop stays valid.
  auto& held = held_output();
  for (auto it = held.begin(); it != held.end();) {
    if (c != nullptr && it->c != c) {
      ++it;
      continue;
    }
    // Taken out of the list before its write, so bytes whose write failed are never sent again.
    HeldOutput out = std::move(*it);
    it = held.erase(it);
    if (conn_write(*out.c, out.bytes) != static_cast<int>(out.bytes.size())) {
      const int e = errno;
      agent_log("SEND_DATA", LogLevel::Debug, "Write : %s [errno = %d]", strerror(e), e);
      if (out.c->fd >= 0) ::shutdown(out.c->fd, SHUT_RDWR);
    }
  }
}

// The form the lock hook takes: no argument, every connection flushed.
void flush_all_held() { flush_held(nullptr); }

// Writes framed bytes: true when all of them went out (or are held back
// until the locks are left).
bool write_framed(Connection& c, const std::vector<uint8_t>& framed) {
  // While any lock is held nothing is written: the bytes join this connection's single entry,
  // which is created at the end so connections are flushed in the order they first held output.
  if (pf_locks_held() > 0) {
    pf_set_locks_left_hook(flush_all_held);
    auto& held = held_output();
    auto it = std::find_if(held.begin(), held.end(), [&](const HeldOutput& h) { return h.c == &c; });
    if (it == held.end()) it = held.insert(held.end(), HeldOutput{&c, {}});
    it->bytes.insert(it->bytes.end(), framed.begin(), framed.end());
    return true;
  }
  // Earlier held bytes of c go first, so replies never overtake each other.
  flush_held(&c);
  return conn_write(c, framed) == static_cast<int>(framed.size());
}

// The reply of a failed ACK wait: 0 when it was sent, else its failure.
int answer_missing_ack(Connection& c) {
  // A send failure is passed on; a sent notice still counts as a failed wait (0).
  int r = send_message(c, "%s.", message_text_session(msg::kAckMissing));
  return r == 1 ? 0 : r;
}

// Text replies go with flag 0.
int send_text_reply(Connection& c, int cmd_id, std::span<const char> payload) {
  return send_rsp(c, cmd_id, 0, payload);
}

// Reads one payload into packet.data: 1; -3 when the peer closed (nothing or
// only part of it read); -2 on a read failure.
int read_packet_payload(Connection& c, CommandPacket& packet, uint32_t length, const char* tag) {
  // conn_read_payload gives 1 when all length bytes were read and 0 when the peer closed.
  int r = conn_read_payload(c, packet.data, length);
  if (r == 1) return 1;
  if (r == 0) return -3;
  int e = errno;
  agent_log(tag, LogLevel::Debug, "Read : %s [errno = %d]", strerror(e), e);
  return -2;
}

}  // namespace

void wire_header_encode(const WireHeader& h, std::span<uint8_t, kWireHeaderLen> out) {
  put_be32(out.data(), h.cmd_id);
  put_be32(out.data() + 4, h.flag);
  put_be32(out.data() + 8, h.length);
}

WireHeader wire_header_decode(std::span<const uint8_t, kWireHeaderLen> in) {
  return {get_be32(in.data()), get_be32(in.data() + 4), get_be32(in.data() + 8)};
}

bool packet_text(const CommandPacket& packet, std::string_view& text) { return packet_text(packet, 0, text); }

// The length is clamped to 0..kPacketDataMax. Text is empty when from is at or past the end or its
// first byte is NUL; trailing NULs are dropped; a NUL left inside gives false. Example: "ab\0\0"
// of length 4 gives "ab" and true, "a\0b" gives false.
bool packet_text(const CommandPacket& packet, std::size_t from, std::string_view& text) {
  text = {};
  const std::size_t length =
      packet.length <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(packet.length), kPacketDataMax);
  if (length <= from || packet.data[from] == '\0') return true;
  std::string_view s(packet.data.data() + from, length - from);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  if (s.find('\0') != std::string_view::npos) return false;
  text = s;
  return true;
}

// A linear search of kUploadIds: 1 when listed, else 0.
int is_upload_command(int cmd_id) {
  for (int id : kUploadIds)
    if (id == cmd_id) return 1;
  return 0;
}

// 1 when framed and written or held back; -2 otherwise, with errno logged.
int send_header(Connection& c, int cmd_id, uint32_t length, int flag) {
  std::vector<uint8_t> framed;
  if (frame_header(c, cmd_id, length, flag, framed) != 0 || !write_framed(c, framed)) {
    int e = errno;
    agent_log("SEND_HDR", LogLevel::Debug, "Write : %s [errno = %d]", strerror(e), e);
    return -2;
  }
  return 1;
}

int send_data(Connection& c, std::span<const char> bytes) {
  // Only a null data pointer is refused here; a non-null empty span is still framed and written.
  if (bytes.data() == nullptr) {
    agent_log("SEND_DATA", LogLevel::Debug, "Sending data is Empty. Transfering data is cancelled.");
    return 0;
  }
  std::vector<uint8_t> framed;
  if (frame_payload(c, bytes, framed) != 0 || !write_framed(c, framed)) {
    int e = errno;
    agent_log("SEND_DATA", LogLevel::Debug, "Write : %s [errno = %d]", strerror(e), e);
    return -2;
  }
  return 1;
}

int send_rsp(Connection& c, int cmd_id, int flag, std::span<const char> bytes) {
  // Header and payload leave in one write, so a fragment never sits behind
  // Nagle's algorithm waiting for a delayed acknowledgement.
  std::vector<uint8_t> framed;
  // Room for the header block and the padded payload, so the buffer grows once.
  framed.reserve(kSeedFrameBlock + seed_padded_length(bytes.size()));
  // The header announces the plain byte count, not the padded one.
  if (frame_header(c, cmd_id, static_cast<uint32_t>(bytes.size()), flag, framed) != 0) {
    agent_log("SEND_RSP", LogLevel::Debug3, "Failed to send RSP[%d] Header to client.", cmd_id);
    return -2;
  }
  // An empty payload sends the header alone.
  if (!bytes.empty() && frame_payload(c, bytes, framed) != 0) {
    agent_log("SEND_RSP", LogLevel::Debug3, "Failed to send RSP Data to client.");
    return -2;
  }
  if (!write_framed(c, framed)) {
    int e = errno;
    agent_log("SEND_RSP", LogLevel::Debug, "Write : %s [errno = %d]", strerror(e), e);
    agent_log("SEND_RSP", LogLevel::Debug3, "Failed to send RSP[%d] Header to client.", cmd_id);
    return -2;
  }
  agent_log("SEND_RSP", LogLevel::Debug3, "RSP[%d] Header is sent.", cmd_id);
  if (!bytes.empty()) agent_log("SEND_RSP", LogLevel::Debug3, "RSP Data is sent.");
  return 1;
}

// A one-byte payload with flag 0.
int send_byte_reply(Connection& c, int cmd_id, uint8_t byte) {
  const char b = static_cast<char>(byte);
  return send_rsp(c, cmd_id, 0, std::span<const char>(&b, 1));
}

int send_message(Connection& c, const char* fmt, ...) {
  char text[kPacketDataMax];
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  // The formatted text is cut to kFragmentMax characters; a formatting error sends an empty text.
  std::size_t len = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kFragmentMax);
  return send_text_reply(c, kCmdTextReply, std::span<const char>(text, len));
}

int send_coded_message(Connection& c, int a, int b, const char* fmt, ...) {
  char buf[kCodedPrefixLen + kPacketDataMax] = {};
  // The two codes go first, low byte first: a = 0x0102 is sent as 02 01.
  buf[0] = static_cast<char>(a & 0xff);
  buf[1] = static_cast<char>((a >> 8) & 0xff);
  buf[2] = static_cast<char>(b & 0xff);
  buf[3] = static_cast<char>((b >> 8) & 0xff);
  va_list ap;
  va_start(ap, fmt);
  int n = std::vsnprintf(buf + kCodedPrefixLen, kPacketDataMax, fmt, ap);
  va_end(ap);
  std::size_t len = n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kFragmentMax);
  return send_text_reply(c, kCmdCodedReply, std::span<const char>(buf, kCodedPrefixLen + len));
}

// 1 when sent; else send_header's -2.
int send_ack(Connection& c) {
  int r = send_header(c, kCmdAck, 0, 0);
  if (r == 1) {
    agent_log("SEND_ACK", LogLevel::Debug3, "ACK is sent.");
  } else {
    agent_log("SEND_ACK", LogLevel::Debug, "Fail to send ACK to client.");
  }
  return r;
}

int send_fin(Connection& c) {
  int r = send_header(c, kCmdFin, 0, 0);
  if (r == 1) {
    agent_log("SEND_FIN", LogLevel::Debug3, "FIN is sent.");
  } else {
    agent_log("SEND_FIN", LogLevel::Debug, "Fail to send FIN to client.");
  }
  return r;
}

// 1 with a header in out; -3 when the peer closed; -2 on a read or decipher failure. In SEED mode
// a whole block is read and deciphered, in plain mode only kWireHeaderLen bytes.
int read_header(Connection& c, WireHeader& out) {
  // The console answers what it has been sent.
  flush_held(&c);
  // Keep-alives do not restart the time: before a session a console must
  // send a command, not only keep the connection open.
  conn_start_read_deadline(c);
  for (;;) {
    std::array<uint8_t, kSeedFrameBlock> block{};
    const std::size_t n = c.mode == kTransSeed ? kSeedFrameBlock : kWireHeaderLen;
    int r = conn_read(c, std::span<uint8_t>(block.data(), n));
    if (r == 0) return -3;
    if (r < 0) {
      int e = errno;
      if (e == ECONNRESET) {
        agent_log("READ_HDR", LogLevel::Debug, "Read : %s.", strerror(e));
      } else {
        agent_log("READ_HDR", LogLevel::Debug, "Read : %s [errno = %d].", strerror(e), e);
      }
      return -2;
    }
    if (c.mode == kTransSeed && seed_decipher_in_place(block) != 0) {
      int e = errno;
      agent_log("READ_HDR", LogLevel::Debug, "Read : %s [errno = %d].", strerror(e), e);
      return -2;
    }
    out = wire_header_decode(std::span<const uint8_t, kWireHeaderLen>(block.data(), kWireHeaderLen));
    // Ignored and keep-alive headers are dropped and the loop reads the next one.
    if (out.cmd_id != kCmdIgnored && out.cmd_id != kCmdKeepAlive) return 1;
  }
}

// 1 on ACK; 0 when another header came (any payload it announced is left unread); read failures
// pass through.
int wait_ack(Connection& c) {
  WireHeader h{};
  int r = read_header(c, h);
  if (r != 1) {
    agent_log("WAIT_ACK", LogLevel::Debug, "Fail to read ACK from client.");
    return r;
  }
  if (h.cmd_id != kCmdAck) {
    agent_log("WAIT_ACK", LogLevel::Debug, "ACK is not received. Unexpected Cmd_Id %d is received.",
              static_cast<int>(h.cmd_id));
    return 0;
  }
  return 1;
}

// Returns the command id itself for ACK or STOP, so callers compare the result with kCmdAck and
// kCmdStop.
int wait_ack_or_stop(Connection& c) {
  WireHeader h{};
  int r = read_header(c, h);
  if (r != 1) {
    agent_log("WAIT_ACK", LogLevel::Debug, "Fail to read ACK from client.");
    return r;
  }
  if (h.cmd_id == kCmdAck || h.cmd_id == kCmdStop) return static_cast<int>(h.cmd_id);
  agent_log("WAIT_ACK", LogLevel::Debug, "Unexpected Cmd_Id %d is received.", static_cast<int>(h.cmd_id));
  return 0;
}

int wait_fin(Connection& c) {
  WireHeader h{};
  int r = read_header(c, h);
  if (r != 1) {
    agent_log("WAIT_FIN", LogLevel::Debug, "Fail to read FIN from client.");
    return r;
  }
  if (h.cmd_id != kCmdFin) {
    agent_log("WAIT_FIN", LogLevel::Debug, "FIN is not received. Unexpected Cmd_Id %d is received.",
              static_cast<int>(h.cmd_id));
    return 0;
  }
  agent_log("WAIT_FIN", LogLevel::Debug3, "FIN is received.");
  return 1;
}

// A header-only reply: ACK or STOP both end it with a FIN and 1. Any other outcome of the wait,
// read failures included, is answered with the missing-ACK text.
int send_empty_reply(Connection& c, int cmd_id) {
  int r = send_header(c, cmd_id, 0, 0);
  if (r != 1) return r;
  int w = wait_ack_or_stop(c);
  if (w == kCmdAck || w == kCmdStop) {
    send_fin(c);
    return 1;
  }
  return answer_missing_ack(c);
}

ReplyStream::ReplyStream(Connection& c, int cmd_id, Options options) : c_(c), cmd_id_(cmd_id), options_(options) {
  fragment_.reserve(kFragmentMax);
}

int ReplyStream::missing_ack() {
  const char* text = message_text_session(msg::kAckMissing);
  // ack_text_period picks whether a period follows the text.
  int r = options_.ack_text_period ? send_message(c_, "%s.", text) : send_message(c_, "%s", text);
  return r == 1 ? 0 : r;
}

// Sends what is collected with flag and reads the console's answer: 1 ACK;
// kStopped after a stop that ends the reply (FIN sent); else as add().
int ReplyStream::flush(int flag) {
  // An empty collection with flag 0 goes as a bare header; anything else goes header and payload
  // in one write.
  int r = fragment_.empty() && flag == 0 ? send_header(c_, cmd_id_, 0, 0) : send_rsp(c_, cmd_id_, flag, fragment_);
  if (r != 1) return r;
  fragment_.clear();
  r = options_.stop_ends ? wait_ack_or_stop(c_) : wait_ack(c_);
  // Without stop_ends, wait_ack's 1 means ACK; with it, the id itself is returned.
  if (r == kCmdAck || (!options_.stop_ends && r == 1)) return 1;
  if (options_.stop_ends && r == kCmdStop) {
    send_fin(c_);
    return kStopped;
  }
  // Another header (0) may be answered with the missing-ACK text; negative read failures pass
  // through unchanged.
  if (r == 0) return options_.ack_missing_reply ? missing_ack() : 0;
  return r;
}

int ReplyStream::add(std::string_view text) {
  const std::size_t max = std::min(options_.fragment_max, kFragmentMax);
  // What is held goes first, flagged 1 for more to come, when text would overflow it. Example with
  // max 100: holding 80 and adding 30 sends the 80, then holds the 30.
  if (fragment_.size() + text.size() > max && !fragment_.empty()) {
    int r = flush(1);
    if (r != 1) return r;
  }
  // Text longer than max is cut: 150 characters into an empty fragment keep their first 100.
  fragment_.append(text.substr(0, max));
  return 1;
}

int ReplyStream::finish() {
  int r = flush(0);
  // A stop has already been answered with a FIN, so the reply counts as done.
  if (r == kStopped) return 1;
  if (r != 1) return r;
  return send_fin(c_);
}

int send_file_stream(Connection& c, int cmd_id, std::FILE* stream) {
  ReplyStream reply(c, cmd_id);
  char line[kStreamLineMax + 1];
  // A line longer than kStreamLineMax arrives in several pieces, each added on its own; a null
  // stream sends an empty reply.
  while (stream != nullptr && std::fgets(line, sizeof line, stream) != nullptr) {
    int r = reply.add(line);
    if (r != 1) return r;
  }
  return reply.finish();
}

int read_cmd(Connection& c, CommandPacket& packet) {
  WireHeader h{};
  int r = read_header(c, h);
  if (r != 1) return r;

  packet.cmd_id = static_cast<int32_t>(h.cmd_id);
  packet.flag = static_cast<int32_t>(h.flag);
  // Compared unsigned: a length of 2^31 or more never becomes a negative size.
  const bool refused_length = h.length >= kWireLengthLimit;
  packet.length = refused_length ? 0 : static_cast<int32_t>(h.length);

  // The payload stays on the wire for the upload handler.
  if (!refused_length && is_upload_command(packet.cmd_id)) return 1;

  // Ids above 65535 whose top four bits are 8 get the trans-mode error text and end the read with
  // -2.
  if (h.cmd_id > 65535 && (h.cmd_id >> 28) == 8) {
    agent_log("Kvad", LogLevel::Debug, "Invalid Socket Trans-Mode (ZUV attempt to connect SSL Mode) : [0x%.8X]",
              h.cmd_id);
    send_message(c, "ESOCKTXT:Invalid trans-mode connection.");
    return -2;
  }

  // The payload is not read; the console gets a reason only once a session is open, otherwise the
  // peer is logged.
  if (refused_length || h.length > kPacketDataMax) {
    const AgentState& st = agent_state();
    if (st.session_state != 0) {
      agent_log("READ_CMD", LogLevel::Debug, "%s", message_text_en(msg::kDataTooLarge));
      send_message(c, "%s", message_text_session(msg::kDataTooLarge));
    } else {
      agent_log("READ_CMD", LogLevel::Notice, "Unknown data packet has received from '%s'", st.peer_address.c_str());
    }
    return -2;
  }

  // Zeroed first, so the bytes past a short payload are NUL.
  packet.data.fill('\0');
  if (h.length == 0) return 1;
  return read_packet_payload(c, packet, h.length, "READ_CMD");
}

int conn_skip_payload(Connection& c, uint32_t length) {
  // Payloads above kUploadTotalMax are not drained: the read side is shut instead.
  if (length > kUploadTotalMax) {
    agent_log("READ_CMD", LogLevel::Debug, "Payload of %u bytes is not read. The connection is closed.", length);
    ::shutdown(c.fd, SHUT_RD);
    return -2;
  }
  // In SEED mode the wire carries the padded length, so that is what gets drained, in pieces of at
  // most kPacketDataMax.
  const std::size_t on_wire = c.mode == kTransSeed ? seed_padded_length(length) : length;
  std::vector<uint8_t> scratch(std::min<std::size_t>(on_wire, kPacketDataMax));
  for (std::size_t left = on_wire; left > 0;) {
    const std::size_t n = std::min(left, scratch.size());
    const int r = conn_read(c, std::span<uint8_t>(scratch.data(), n));
    if (r == 0) return -3;
    if (r < 0) return -2;
    left -= n;
  }
  return 1;
}

// 1 with out holding every fragment's bytes, else 0 with out empty. units counts
// kPacketDataMax-sized units and doubles when out would outgrow them: with three full fragments it
// goes 1, 2, then 4.
int read_data_all(Connection& c, CommandPacket& packet, std::string& out, int& units) {
  out.clear();
  units = 0;
  // Releases the buffer, tells the console, and gives 0.
  auto fail = [&]() {
    out.clear();
    out.shrink_to_fit();
    units = 0;
    agent_log("READ_DATA_ALL", LogLevel::Debug, "Fail to read consecutive data for Cmd ID '%d'.", packet.cmd_id);
    send_message(c, "Fail to read consecutive data for Cmd ID '%d'.", packet.cmd_id);
    return 0;
  };

  const uint32_t first_len = static_cast<uint32_t>(packet.length);
  if (packet.length < 0) return fail();
  // An oversized first payload is drained before the failure is reported; when even draining
  // fails, 0 comes back without a message.
  if (first_len > kPacketDataMax) return conn_skip_payload(c, first_len) == 1 ? fail() : 0;
  if (conn_read_payload(c, packet.data, first_len) != 1) return 0;

  units = 1;
  out.reserve(kPacketDataMax);
  out.append(packet.data.data(), first_len);
  // Flag 0: a single fragment, no ACK needed.
  if (packet.flag == 0) return 1;

  if (send_ack(c) != 1) {
    out.clear();
    units = 0;
    return 0;
  }
  for (;;) {
    WireHeader h{};
    if (read_header(c, h) != 1) return fail();
    // A header of another command ends the read: its payload is drained and the console is told
    // which ids differed.
    if (h.cmd_id != static_cast<uint32_t>(packet.cmd_id)) {
      out.clear();
      units = 0;
      if (conn_skip_payload(c, h.length) != 1) return 0;
      send_message(c, "Different Command ID is received. [Expected = %d / Received = %d].", packet.cmd_id,
                   static_cast<int>(h.cmd_id));
      return 0;
    }
    // A fragment over kPacketDataMax, or a total over kUploadTotalMax, is drained and the whole
    // read fails.
    if (h.length > kPacketDataMax || out.size() + h.length > kUploadTotalMax) {
      out.clear();
      return conn_skip_payload(c, h.length) == 1 ? fail() : 0;
    }
    while (out.size() + h.length > static_cast<std::size_t>(units) * kPacketDataMax) units *= 2;
    if (conn_read_payload(c, packet.data, h.length) != 1) return fail();
    out.append(packet.data.data(), h.length);
    // Any flag other than 1 marks the last fragment.
    if (h.flag != 1) return 1;
    if (send_ack(c) != 1) {
      out.clear();
      units = 0;
      return 0;
    }
  }
}

int do_ch_ssl2text(Connection& c) {
  // Only a TLS connection can drop to text; otherwise the console gets the trans-mode text and 0.
  if (c.mode != kTransTls) {
    send_message(c, "%s", message_text_session(msg::kTransModeChange));
    return 0;
  }
  // The FIN still goes over TLS, before the TLS layer is dropped.
  send_fin(c);
  conn_drop_ssl(c);
  return 1;
}

}  // namespace kv
