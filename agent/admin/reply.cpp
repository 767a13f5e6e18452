/*
 * Builds the two-language texts of the failure replies and the reply steps the administration
 * handlers share. A refusal is logged with the English texts and sent in the session language. A
 * success is a FIN alone. The module gate reads the module's record, request payloads are trimmed
 * to text, and a single data reply waits for its acknowledgement.
 */
#include "admin/reply.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kv/errors.h"
#include "kv/kmod.h"

namespace kv {

namespace {
constexpr int kMsgModuleNotLoaded = 10063;
}  // namespace

ReplyText message_reply(int id) { return {message_text_en(id), message_text_session(id)}; }

ReplyText agent_error_reply(int code) {
  const char* en = error_text_en(AgentCode(code));
  return {en, error_text(AgentCode(code))};
}

// The English text is table language 1; the console text uses whatever session_language()
// currently gives.
ReplyText library_error_reply(int code) {
  const char* en = errtab_text(code, 1);
  return {en, errtab_text(code, session_language())};
}

ReplyText plain_reply(const char* text) { return {text, text}; }

int reply_dash(Connection& c, const char* tag, int result, int title, AgentError reason) {
  const ReplyText t = message_reply(title);
  const ReplyText r = agent_error_reply(static_cast<int>(reason));
  agent_log(tag, LogLevel::Debug, "%s - %s.", t.en, r.en);
  // The console form puts the reason on its own line; the log line keeps both on one.
  send_message(c, "%s\n - %s.", t.local, r.local);
  return result;
}

std::string_view payload_text(const CommandPacket& packet) {
  std::string_view text;
  packet_text(packet, text);
  return text;
}

// True exactly when packet_text refuses the payload, so a caller can tell a cut request from an
// empty one.
bool payload_holds_nul(const CommandPacket& packet) {
  std::string_view text;
  return !packet_text(packet, text);
}

std::string_view received_text(const char* data, std::size_t length) {
  // Only trailing NULs go: "ab\0\0" of length 4 gives "ab", an all-NUL buffer gives an empty view.
  std::string_view s(data, length);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

std::string_view received_text(const CommandPacket& packet) {
  // A negative or oversized length field is clamped into [0, kPacketDataMax] before the view is
  // made, so -5 reads nothing.
  const auto length = static_cast<std::size_t>(std::clamp<int32_t>(packet.length, 0, static_cast<int32_t>(kPacketDataMax)));
  return received_text(packet.data.data(), length);
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

int reply_done(Connection& c, const char* tag, const char* fmt, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  // Longer lines are cut to 2047 characters.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  agent_log(tag, LogLevel::Info, "%s", line);
  send_fin(c);
  return 1;
}

int module_gate_state(ModuleInfo& info) {
  // An unreadable record counts as state 2, which the gate refuses like a module that is not
  // loaded.
  if (kmod_get_info(&info) != 0) return 2;
  return info.state;
}

int gate_loaded(Connection& c, const char* tag, int title, const char* log_detail) {
  ModuleInfo info{};
  const int state = module_gate_state(info);
  if (module_loaded(state)) return state;
  const ReplyText t = message_reply(title);
  const ReplyText reason = message_reply(kMsgModuleNotLoaded);
  agent_log(tag, LogLevel::Debug, "%s%s. %s.", t.en, log_detail, reason.en);
  send_message(c, "%s. %s.", t.local, reason.local);
  // The refusal is already sent, so the caller must return without another reply.
  return -1;
}

int reply_single(Connection& c, int id, std::string_view bytes) {
  if (send_rsp(c, id, 0, std::span<const char>(bytes.data(), bytes.size())) != 1) return -1;
  if (wait_ack(c) != 1) {
    // A missing acknowledgement gets a text reply and no FIN.
    send_message(c, "%s", message_text_session(msg::kAckMissing));
    return 0;
  }
  send_fin(c);
  return 1;
}

}  // namespace kv
