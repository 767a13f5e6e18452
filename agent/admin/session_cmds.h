// Session commands of the console: logout (129), language (131), the list
// of sessions (135, also before login), closing a log-view session (136),
// and control of the log daemon kvlogd (201 start, 202 stop, 203 status)
// with the helpers the rest of the agent uses to ask for and start it.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/dispatch.h"

namespace kv {

inline constexpr int kCmdLogout = 129;          // KV_LOGOUT
inline constexpr int kCmdChLang = 131;          // CH_LANG
inline constexpr int kCmdGetSessionList = 135;  // GET_SESSION_LIST
inline constexpr int kCmdCloseSession = 136;    // CLOSE_SESSION
inline constexpr int kCmdLogdStart = 201;       // LOGD_START
inline constexpr int kCmdLogdStop = 202;        // LOGD_STOP
inline constexpr int kCmdLogdStatus = 203;      // LOGD_STATUS

inline constexpr char kLogdName[] = "kvlogd";

// <root>/etc/kvlogd.pid and <root>/sbin/kvlogd.
std::string logd_pid_path();
std::string logd_program_path();

// The log daemon's state from its pid file: 1 running (the pid's command
// name is kvlogd); 0 not running (no pid file, or one left behind that names
// no process or another program); -1 undetermined, errno set (10016 empty
// pid file, 10017 no valid pid, or the system's code).
int get_logd_status();

// Runs the daemon program (no shell) and waits for the process it started:
// 1 it exited 0; 0 it failed; -1 the program is not a regular file.
int start_logd();

// SIGTERM to the daemon: 0 signal sent (or tried); -1 refused or no usable
// pid file, errno set (10075 while the security module runs).
int stop_logd();

// The pid is a process the agent started for a console connection (a
// child of the agent's listening process): 1, else 0.
int is_agent_session_child(pid_t pid);

int do_cmd_logout(Connection& c, CommandPacket& packet, SessionContext& ctx);
int do_ch_lang(Connection& c, CommandPacket& packet, SessionContext& ctx);
int do_get_session_list(Connection& c, CommandPacket& packet, SessionContext& ctx);
int do_close_session(Connection& c, CommandPacket& packet, SessionContext& ctx);
int do_logd_start(Connection& c, CommandPacket& packet, SessionContext& ctx);
int do_logd_stop(Connection& c, CommandPacket& packet, SessionContext& ctx);
int do_logd_status(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
