/*
 * Shared plumbing for the policy handlers: reading a payload off the connection within size caps,
 * splitting text into lines and separator fields, parsing numeric fields, and sending refusals,
 * list replies and replacement answers. The readers return 1 on success and -2 when the connection
 * is left out of step. They return 0 when the request was refused or must be refused while the
 * stream is still in step. read_text_upload builds on read_upload, and read_continued_request
 * joins what read_request_fragments collects. ReplaceAnswer values are built first and sent later
 * by send_replace_answer.
 */
#include "policy/frame.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/auth.h"

namespace kv {

std::string_view request_text(const CommandPacket& packet) { return payload_text(packet); }

std::string_view first_line(std::string_view text) {
  const std::size_t nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

// Length 0 succeeds at once with an empty text. A negative length, or one over kPacketDataMax, is
// refused with -2 because its bytes cannot be taken in one fragment.
int read_upload(Connection& c, CommandPacket& packet, const char* tag, int title, std::string& text) {
  text.clear();
  if (packet.length == 0) return 1;
  if (packet.length < 0 || static_cast<std::size_t>(packet.length) > kPacketDataMax)
    return refuse_request(c, tag, title, AgentError::kDataRead, -2);
  int units = 0;
  if (read_data_all(c, packet, text, units) != 1) {
    // read_data_all has answered where the console is still there.
    agent_log(tag, LogLevel::Debug, "%s - %s.", message_text_en(title), error_text_en(AgentError::kDataRead));
    return -2;
  }
  return 1;
}

int read_text_upload(Connection& c, CommandPacket& packet, const char* tag, int title, std::string& text) {
  const int got = read_upload(c, packet, tag, title, text);
  if (got != 1) return got;
  // Keeps only the prefix whose length received_text reports. Any NUL still inside then refuses
  // the request with result 0 and leaves text empty.
  text.resize(received_text(text.data(), text.size()).size());
  if (holds_nul(text)) {
    text.clear();
    return refuse_request(c, tag, title, AgentError::kBadRequestFormat, 0);
  }
  return 1;
}

// Each later fragment is read into packet.data, overwriting the one before, so piece copies it out
// first. An inner NUL only sets cut: reading goes on until the flag ends, so the stream stays in
// step, and 0 comes afterwards.
int read_request_fragments(Connection& c, CommandPacket& packet, bool up_to_nul, std::vector<std::string>& out) {
  bool cut = false;
  auto piece = [&](uint32_t length) {
    const std::size_t n = std::min<std::size_t>(length, kPacketDataMax);
    if (!up_to_nul) return std::string(packet.data.data(), n);
    // Text: a C string's terminating NULs go, one inside marks the request.
    const std::string_view s = received_text(packet.data.data(), n);
    cut = cut || holds_nul(s);
    return std::string(s);
  };
  // A negative first length counts as 0, giving an empty first fragment.
  out.assign(1, piece(packet.length < 0 ? 0 : static_cast<uint32_t>(packet.length)));
  std::size_t total = out.back().size();
  int flag = packet.flag;
  while (flag == 1) {
    WireHeader h{};
    if (send_ack(c) != 1 || read_header(c, h) != 1) return -2;
    // A header with another command id, a fragment over kPacketDataMax, or a running total past
    // kUploadTotalMax ends with -2 before any payload is read.
    if (h.cmd_id != static_cast<uint32_t>(packet.cmd_id) || h.length > kPacketDataMax ||
        total + h.length > kUploadTotalMax) {
      agent_log("READ_DATA_ALL", LogLevel::Debug, "Fail to read consecutive data for Cmd ID '%d'.", packet.cmd_id);
      return -2;
    }
    // Clearing the buffer keeps bytes past h.length from carrying the previous fragment's data.
    packet.data.fill('\0');
    if (conn_read_payload(c, std::span<char>(packet.data.data(), kPacketDataMax), h.length) != 1) return -2;
    out.push_back(piece(h.length));
    total += out.back().size();
    flag = static_cast<int>(h.flag);
  }
  return cut ? 0 : 1;
}

int read_continued_request(Connection& c, CommandPacket& packet, bool up_to_nul, std::string& out) {
  std::vector<std::string> fragments;
  out.clear();
  const int r = read_request_fragments(c, packet, up_to_nul, fragments);
  // On -2, out stays empty. On 0, the joined text is still returned so the caller can refuse it.
  if (r < 0) return r;
  for (const std::string& f : fragments) out += f;
  return r;
}

// Example: "a\n\nb" gives "a" and "b"; "a\n" gives only "a".
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl);
    if (!line.empty()) out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// With three fields, "a:b:c:d" yields "a", "b" and "c" and drops "d". "a:b" fails because the line
// ends at the second field.
bool split_fields(std::string_view line, char sep, std::span<std::string_view> out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t pos = line.find(sep);
    if (pos == std::string_view::npos) {
      if (i + 1 != out.size()) return false;
      out[i] = line;
      return true;
    }
    out[i] = line.substr(0, pos);
    line.remove_prefix(pos + 1);
  }
  return true;
}

// Parsing goes through int64_t, so "3000000000" is refused rather than wrapped. Trailing
// characters such as "12a" fail the ptr != end test.
bool parse_number(std::string_view field, int32_t& out, bool empty_ok) {
  if (field.empty()) {
    out = -1;
    return empty_ok;
  }
  if (field == "-") {
    out = 0;
    return true;
  }
  const char* begin = field.data();
  const char* end = field.data() + field.size();
  if (*begin != '-' && (*begin < '0' || *begin > '9')) return false;
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(begin, end, v);
  if (ec != std::errc{} || ptr != end || v < INT32_MIN || v > INT32_MAX) return false;
  out = static_cast<int32_t>(v);
  return true;
}

// The field is always terminated and zero-filled; a 4-byte field given "abcdef" holds "abc" and a
// NUL.
void copy_field(std::span<char> dst, std::string_view text) {
  if (dst.empty()) return;
  const std::size_t n = std::min(text.size(), dst.size() - 1);
  std::memcpy(dst.data(), text.data(), n);
  std::memset(dst.data() + n, 0, dst.size() - n);
}

std::string log_text(std::string_view text) { return peer_text(text); }

int refuse_request(Connection& c, const char* tag, int title, AgentError reason, int result) {
  return reply_dash(c, tag, result, title, reason);
}

// Logs the English texts and sends the session's local ones. The given result is returned whatever
// the send gave.
int refuse_request_msg(Connection& c, const char* tag, int title, int reason_msg, int result) {
  const ReplyText t = message_reply(title);
  const ReplyText r = message_reply(reason_msg);
  agent_log(tag, LogLevel::Debug, "%s - %s.", t.en, r.en);
  send_message(c, "%s\n - %s.", t.local, r.local);
  return result;
}

int send_single_record(Connection& c, int cmd_id, std::string_view line) {
  return send_rsp(c, cmd_id, 0, std::span<const char>(line.data(), line.size()));
}

// Example: "3\nx\n\ny" gives count 3 with lines "x" and "y"; with max_lines 1 only "x" is kept and
// over_limit is set. The count is never compared with the number of lines.
bool split_counted_request(std::string_view text, std::size_t max_lines, CountedRequest& out) {
  out = CountedRequest{};
  const std::size_t nl = text.find('\n');
  const std::string_view count_line = nl == std::string_view::npos ? text : text.substr(0, nl);
  if (!parse_number(count_line, out.count, false) || out.count < 0) return false;
  if (nl == std::string_view::npos) return true;
  std::vector<std::string_view> lines = text_lines(text.substr(nl + 1));
  if (lines.size() > max_lines) {
    out.over_limit = true;
    lines.resize(max_lines);
  }
  out.lines = std::move(lines);
  return true;
}

// The count line is sent first. The first failed add stops the list, and its result is returned
// without finish.
int send_failure_list(Connection& c, int cmd_id, std::span<const std::string> lines) {
  ListReply reply(c, cmd_id);
  int r = reply.add(std::to_string(lines.size()) + "\n");
  for (std::size_t i = 0; r == 1 && i < lines.size(); ++i) r = reply.add(lines[i]);
  if (r != 1) return r;
  return reply.finish();
}

std::string two_line_text(const char* title, const char* reason) {
  return std::string(title) + "\n - " + reason + ".";
}

int send_replace_answer(Connection& c, int cmd_id, const ReplaceAnswer& a) {
  switch (a.kind) {
    case ReplaceAnswer::Kind::kFin:
      return send_fin(c);
    case ReplaceAnswer::Kind::kText:
      return send_message(c, "%s", a.text.c_str());
    case ReplaceAnswer::Kind::kList:
      break;
  }
  // An uncounted empty list sends only the list's finish.
  if (a.counted) return send_failure_list(c, cmd_id, a.lines);
  ListReply reply(c, cmd_id);
  int r = 1;
  for (std::size_t i = 0; r == 1 && i < a.lines.size(); ++i) r = reply.add(a.lines[i]);
  return r == 1 ? reply.finish() : r;
}

// The measuring vsnprintf uses up ap, so the copy named again does the real write. With cap 8,
// "abcdefghij\n" becomes "abcdef\n" and "abcdefghij" becomes "abcdefg". Cap 0 or a format error
// gives an empty string.
std::string format_line(std::size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0 || cap == 0) {
    va_end(again);
    return {};
  }
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), fmt, again);
  va_end(again);
  out.resize(static_cast<std::size_t>(n));
  if (out.size() < cap) return out;
  if (!out.empty() && out.back() == '\n' && cap >= 2) {
    out.resize(cap - 2);
    out += '\n';
    return out;
  }
  out.resize(cap - 1);
  return out;
}

}  // namespace kv
