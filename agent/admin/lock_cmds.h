// Console commands that change a host account's password state in
// /etc/shadow directly: lock (1106, optionally closing its login sessions),
// unlock with a new password (1107) and change the password (1121).
#pragma once

#include <cstdint>

#include "core/dispatch.h"

namespace kv {

inline constexpr int kCmdLockAccount = 1106;
inline constexpr int kCmdUnlockAccount = 1107;
inline constexpr int kCmdChUxPasswd = 1121;

// SIGKILL to every login process utmp lists for the account of uid, when
// /proc says the process is the account's: 1 after the walk; -1 when uid
// is -1 or names no account.
[[nodiscard]] int kill_user_sessions(int32_t uid);

[[nodiscard]] int do_lock_account(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_unlock_account(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ch_ux_passwd(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
