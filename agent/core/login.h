// The console login (127 KV_MLOGIN, 128 KV_LOGIN): record size, console
// version and language, the connection rules, authentication, then the main
// session (slot 0) or a log-view slot with a fresh token, answered with the
// agent's AgentInfo, an ACK from the console and a FIN.
#pragma once

#include "core/dispatch.h"

namespace kv {

inline constexpr int kCmdMainLogin = 127;  // KV_MLOGIN: takes the main session over
inline constexpr int kCmdLogin = 128;      // KV_LOGIN

// 1 logged in; 0 or -1 refused and answered (the console may try again);
// -2 refused and the connection is to end. The console's record is kept in
// ctx.login_record (in host order, passwords cleared).
[[nodiscard]] int do_cmd_login(Connection& c, CommandPacket& packet, SessionContext& ctx);

// 1 when the console version (major, minor, patch) is one the agent speaks.
[[nodiscard]] int console_version_ok(int major, int minor, int patch);

// 1 when this process serves a log-view session: session state 1 or 6, or
// any slot but the main session's. Such a session may only read.
[[nodiscard]] int is_log_view_session();

// The answer to a command that changes the host or the policy, sent in a
// log-view session: a NOTICE log line and one text reply. Returns 0.
int refuse_in_log_view(Connection& c, const CommandRow& row, const SessionContext& ctx);

}  // namespace kv
