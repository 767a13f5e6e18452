// Session commands of the console: logout (129), language (131), the list
// of sessions (135, also before login), closing a log-view session (136),
// and control of the log daemon kvlogd (201 start, 202 stop, 203 status,
// through the helpers of core/logd.h).
#pragma once

#include <sys/types.h>

#include "core/dispatch.h"

namespace kv {

inline constexpr int kCmdLogout = 129;          // KV_LOGOUT
inline constexpr int kCmdChLang = 131;          // CH_LANG
inline constexpr int kCmdGetSessionList = 135;  // GET_SESSION_LIST
inline constexpr int kCmdCloseSession = 136;    // CLOSE_SESSION
inline constexpr int kCmdLogdStart = 201;       // LOGD_START
inline constexpr int kCmdLogdStop = 202;        // LOGD_STOP
inline constexpr int kCmdLogdStatus = 203;      // LOGD_STATUS

[[nodiscard]] int do_cmd_logout(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ch_lang(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_session_list(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_close_session(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_logd_start(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_logd_stop(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_logd_status(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
