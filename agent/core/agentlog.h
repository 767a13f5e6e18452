// The agent's logger: one call, agent_log, writes a line with the process
// kind, pid, tag and level name to syslog and, for levels 1-6, a SecureLog
// record with source "Kvad". Log lines are always English.
#pragma once

#include <sys/types.h>

#include <span>

namespace kv {

enum class LogLevel : int {
  Debug = 0,
  Info = 1,
  Notice = 2,
  Warn = 3,
  Error = 4,
  Crit = 5,
  Alert = 6,
  Debug0 = 10,
  Debug1 = 11,
  Debug2 = 12,
  Debug3 = 13,
};

// LogOutput bits (AgentState::log_output).
inline constexpr int kLogToSyslog = 1;          // "[MD123] [TAG.LEVEL] text" lines to syslog
inline constexpr int kLogSecureLogEcho = 4;     // SecureLog records echoed to syslog (start-up)
inline constexpr int kLogSecureLogFile = 8;     // SecureLog records to the SecureLog file

// "DEBUG", "INFO", ... "DEBUG3"; "UNKNOWN" for values without a name.
const char* log_level_name(LogLevel level);

// The session table's pids, as the logger needs them to name a process's
// kind: slot 0 the main session, 1-9 log views, 10 the probe.
struct SessionPids {
  pid_t session = 0;
  pid_t realtime = 0;
};
inline constexpr int kSessionSlotCount = 11;

// Installed by the session table once it exists; returns its current slots.
using SessionPidsSource = std::span<const SessionPids> (*)();
void set_log_session_source(SessionPidsSource source);

// The two-letter kind of pid: MD daemon, RM main session, PR probe, RT a
// real-time child, LV a log-view session, NA none of these.
const char* log_kind_of(pid_t pid, pid_t daemon_pid, std::span<const SessionPids> slots);
const char* log_kind_prefix(pid_t pid);

// Writes one log line (see above). Levels 7 and above only in the
// foreground. Never fails its caller.
void agent_log(const char* tag, LogLevel level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// The line as a plain text (never a format) to syslog, ident "Kvad".
void log_to_syslog(const char* line);

// A SecureLog record {agent, event 0, level, now, "Kvad", agent address,
// line} for levels 1-6, to the file (output bit 8) and/or echoed to syslog
// (output bit 4). Other levels write nothing.
void log_to_securelog(LogLevel level, const char* line);

// Opens the SecureLog writer for the current output bits: bit 8 with the
// file settings of AgentState, bit 4 with the ident alone. 1 when the writer
// accepted it (or neither bit is set), else 0.
[[nodiscard]] int securelog_open();

}  // namespace kv
