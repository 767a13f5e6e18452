// The convention every administration handler answers by: a failure is one
// text reply (id 255) and no FIN, logged under the command's tag with the
// same format and the English texts; a change that succeeded is a FIN
// alone; the module gate read at the start of a handler.
#pragma once

#include <string_view>
#include <type_traits>

#include "core/agentlog.h"
#include "core/messages.h"
#include "core/wire.h"
#include "kv/kmod_records.h"

namespace kv {

// One text of a failure reply: English for the log line, the session
// language for the console.
struct ReplyText {
  const char* en;
  const char* local;
};

ReplyText message_reply(int id);      // agent message table
ReplyText agent_error_reply(int code);  // agent error table (system codes: strerror)
ReplyText library_error_reply(int code);  // library error table (system codes: strerror)
ReplyText plain_reply(const char* text);  // the same text in both

namespace reply_detail {
inline const char* en(const ReplyText& t) { return t.en; }
inline const char* local(const ReplyText& t) { return t.local; }
template <class T>
  requires(!std::is_same_v<std::decay_t<T>, ReplyText>)
T en(T v) {
  return v;
}
template <class T>
  requires(!std::is_same_v<std::decay_t<T>, ReplyText>)
T local(T v) {
  return v;
}
}  // namespace reply_detail

// Logs fmt with the English texts at level, answers it in the session
// language, and returns result.
template <class... A>
[[nodiscard]] int reply_failure(Connection& c, const char* tag, LogLevel level, int result, const char* fmt, const A&... args) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  agent_log(tag, level, fmt, reply_detail::en(args)...);
  send_message(c, fmt, reply_detail::local(args)...);
#pragma GCC diagnostic pop
  return result;
}

// The refusal "%s\n - %s." of title and an agent error, logged "%s - %s."
// at DEBUG; result.
int reply_dash(Connection& c, const char* tag, int result, int title, AgentError reason);

// A request's payload as text: its received bytes without a C string's
// terminating NULs (a first byte 0 is an empty request). A NUL before the
// end would cut the request there: such a payload gives an empty text, which
// every caller refuses with its failure reply; one that takes an empty
// request asks payload_holds_nul first.
std::string_view payload_text(const CommandPacket& packet);
[[nodiscard]] bool payload_holds_nul(const CommandPacket& packet);
// The received bytes of data[0, length) without a C string's terminating
// NULs. A NUL inside stays, for the caller to refuse (holds_nul) rather
// than cut the request there.
std::string_view received_text(const char* data, std::size_t length);
std::string_view received_text(const CommandPacket& packet);
[[nodiscard]] bool holds_nul(std::string_view text);

// A change that succeeded: the INFO line, then the FIN; 1.
int reply_done(Connection& c, const char* tag, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The module gate: reads the module's record into info and gives its state
// (2 when it cannot be read). loaded: states 0 and 1; running: state 1.
[[nodiscard]] int module_gate_state(ModuleInfo& info);
[[nodiscard]] inline bool module_loaded(int state) { return state == 0 || state == 1; }
[[nodiscard]] inline bool module_running(int state) { return state == 1; }

// The gate of a handler that needs the module loaded: the state (0 or 1),
// or -1 after the refusal "%s. %s." of title and message 10063 (its log
// line carries log_detail after the title).
[[nodiscard]] int gate_loaded(Connection& c, const char* tag, int title, const char* log_detail = "");

// A single data reply: one RSP of bytes under id, the acknowledgement, FIN.
// 1; 0 after the 10069 reply; -1 when the RSP cannot be written.
[[nodiscard]] int reply_single(Connection& c, int id, std::string_view bytes);

}  // namespace kv
