// Console commands that read logs, reports and the host through tools: the
// log column table (205), the log queries (206-213), the reports (321-324,
// 326), the host information (301), the su permit list (371-375) and open
// files by process, port or address (1181-1183).
#pragma once

#include <string>

#include "core/dispatch.h"

namespace kv {

inline constexpr int kCmdLogCmdList = 205;
inline constexpr int kCmdGetLoginNow = 206;
inline constexpr int kCmdGetFailedLogins = 207;
inline constexpr int kCmdGetLoginTrail = 208;
inline constexpr int kCmdGetLastlog = 209;
inline constexpr int kCmdGetSulog = 210;
inline constexpr int kCmdGetSyslog = 211;
inline constexpr int kCmdGetLastcmd = 212;
inline constexpr int kCmdGetSecurelog = 213;
inline constexpr int kCmdGetSysinfo = 301;
inline constexpr int kCmdRepLoginLsu = 321;
inline constexpr int kCmdRepLoginLsh = 322;
inline constexpr int kCmdRepLoginLf = 323;
inline constexpr int kCmdRepLoginSu = 324;
inline constexpr int kCmdRepSecviol = 326;
inline constexpr int kCmdGetRtulist = 371;
inline constexpr int kCmdAddRtulist = 372;
inline constexpr int kCmdDelRtulist = 373;
inline constexpr int kCmdDelRtulistAll = 374;
inline constexpr int kCmdModRtulistEn = 375;
inline constexpr int kCmdLsofProc = 1181;
inline constexpr int kCmdLsofPort = 1182;
inline constexpr int kCmdLsofAddr = 1183;

// The log column table in language (2 Korean, EUC-KR; else English).
std::string log_command_list_text(int language);

[[nodiscard]] int do_get_logcmd(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_logs(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_report(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_sysinfo(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_rtulist(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_rtulist(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_rtulist(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_rtulist_all(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_rtulist(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_lsof_proc(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_lsof_port(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_lsof_addr(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
