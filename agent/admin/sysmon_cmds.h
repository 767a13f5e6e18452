// The console commands of the monitoring module: the live host figures
// (real-time loop only), and reading and replacing the monitoring lists.
// Each builds one request for the module, hands it any uploaded lines and
// turns its result into a reply; the module's own error text goes only to
// the log.
#pragma once

#include <string>
#include <vector>

#include "admin/sysmon.h"
#include "core/dispatch.h"

namespace kv {

inline constexpr int kCmdGetSysmonRtInfo = 901;
inline constexpr int kCmdGetSysmonPerfsys = 911;
inline constexpr int kCmdSetSysmonPerfsys = 912;
inline constexpr int kCmdGetSysmonProc = 913;
inline constexpr int kCmdSetSysmonProc = 914;
inline constexpr int kCmdGetSysmonLimitps = 915;
inline constexpr int kCmdSetSysmonLimitps = 916;
inline constexpr int kCmdGetSysmonFsmon = 917;
inline constexpr int kCmdSetSysmonFsmon = 918;
inline constexpr int kCmdSysmonUnsupported = 919;

// Bytes an upload may carry in all.
inline constexpr std::size_t kSysmonUploadMax = 1u << 20;

[[nodiscard]] int do_get_sysmon_rtinfo(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_sysmon_perfsys(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_sysmon_perfsys(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_sysmon_proc(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_sysmon_proc(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_sysmon_limitps(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_sysmon_limitps(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_sysmon_fsmon(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_sysmon_fsmon(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_sysmon_unsupported(Connection& c, CommandPacket& packet, SessionContext& ctx);

// Sends lines (each ended by a newline) in acknowledged fragments under
// cmd_id, then FIN; the console's stop ends it early with FIN. 1 after the
// FIN; 0 or a read/write failure otherwise.
[[nodiscard]] int sysmon_send_lines(Connection& c, int cmd_id, const LineList& lines);

// Gathers an upload whose first header is in packet: each fragment (at most
// 8192 bytes, kSysmonUploadMax in all) answered with FIN, then the
// console's closing FIN. 1 complete; 0 ended early (another id, or no
// closing FIN) with the connection still in step; kUploadRefused for a
// length over the bounds (nothing allocated for it); -2/-3 the connection
// failed.
inline constexpr int kUploadRefused = -4;
[[nodiscard]] int sysmon_read_upload(Connection& c, CommandPacket& packet, std::vector<std::string>& fragments);

}  // namespace kv
