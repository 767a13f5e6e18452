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

// What closing an account's login sessions did.
struct SessionsClosed {
  int closed = 0;  // login processes killed
  int failed = 0;  // proven ones whose signal failed
};

// SIGKILL to the login process each USER_PROCESS record of utmp names for
// the account of uid, and to its process group, when it is that login: a
// process on the record's terminal that leads its session or runs as the
// account, or one holding the account's login uid. 1 after the walk, with
// what it did in out; -1 when uid is -1 or names no account, or utmp
// cannot be read (errno kept).
[[nodiscard]] int kill_user_sessions(int32_t uid, SessionsClosed& out);

[[nodiscard]] int do_lock_account(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_unlock_account(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ch_ux_passwd(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
