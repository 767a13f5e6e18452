// The policy distribution session: a connection opened with 5001 instead of
// a login. The console's security officer is authenticated as a login is,
// then a token travels there and back, and the session serves whole-list
// reads and replacements until CLOSE_DIST_POLICY (5002).
#pragma once

#include "core/dispatch.h"

namespace kv {

inline constexpr int kCmdOpenTloginSession = 5001;
inline constexpr int kCmdCloseDistPolicy = 5002;
inline constexpr int kCmdTauthToken = 5003;
inline constexpr int kCmdTauthVrfy = 5004;
inline constexpr int kCmdGetDistpolCmd = 5005;
inline constexpr int kCmdTgetMcdb = 5031;
inline constexpr int kCmdTsetCatList = 5036;
inline constexpr int kCmdTgetMudb = 5041;
inline constexpr int kCmdTsetUserList = 5046;

[[nodiscard]] int do_open_tlogin_session(Connection& c, CommandPacket& packet, SessionContext& ctx);
// The command loop: the result of CLOSE_DIST_POLICY, or of a failed read.
[[nodiscard]] int run_dist_session_loop(Connection& c, SessionContext& ctx);
// The handler a distribution command is served by (its aliases included),
// or nullptr (answered as unknown).
CommandHandler dist_command_handler(int id);

[[nodiscard]] int do_close_dist_policy(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_distpol_cmd(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_tget_mcdb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_tset_cat_list(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_tget_mudb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_tset_user_list(Connection& c, CommandPacket& packet, SessionContext& ctx);
// At the agent's start: a user list change killed before it rebuilt the
// security-password database (its mark left) has it rebuilt now, by name,
// so no security user stored is without a password record and every record
// written since the kill is kept.
void settle_security_passwords();

}  // namespace kv
