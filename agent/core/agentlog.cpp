/*
 * Formats one log line from a printf-style call and sends it to syslog, to the SecureLog writer,
 * or to both, as the AgentState output bits select. The syslog copy starts with a process-kind
 * prefix. log_kind_prefix gets that kind from the session table only after the table has installed
 * its callback through set_log_session_source; until then it can name only the daemon.
 * securelog_open opens the writer for the same two SecureLog bits that log_to_securelog checks
 * before it writes a record.
 */
#include "core/agentlog.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/agentstate.h"
#include "kv/securelog.h"
#include "kv/syslog_sink.h"

namespace kv {
namespace {

// Both lines are cut at this many characters.
constexpr std::size_t kLineMax = 1023;

// Null until the session table installs its callback; while null, every pid other than the
// daemon's is named NA.
SessionPidsSource g_session_source = nullptr;

// Thresholds use this numeric value: 1-6 may go to SecureLog, and 7 or above is written only in
// the foreground.
int level_value(LogLevel level) { return static_cast<int>(level); }

// The whole line, prefix included, is cut to kLineMax: a 30-character prefix with 1023 characters
// of text gives 1053, which is cut to 1023.
std::string cut_line(const char* prefix, const char* text) {
  std::string line = prefix;
  line += text;
  if (line.size() > kLineMax) line.resize(kLineMax);
  return line;
}

// snprintf stops at size-1 and terminates the copy when size is nonzero; a null source is copied
// as an empty text.
void copy_cut(char* dst, std::size_t size, const char* src) {
  std::snprintf(dst, size, "%s", src != nullptr ? src : "");
}

}  // namespace

const char* log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Notice: return "NOTICE";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    case LogLevel::Crit: return "CRIT";
    case LogLevel::Alert: return "ALERT";
    case LogLevel::Debug0: return "DEBUG0";
    case LogLevel::Debug1: return "DEBUG1";
    case LogLevel::Debug2: return "DEBUG2";
    case LogLevel::Debug3: return "DEBUG3";
  }
  return "UNKNOWN";
}

void set_log_session_source(SessionPidsSource source) { g_session_source = source; }

// The checks run in a fixed order: daemon, then slot 0's session (RM), then slot 10's session
// (PR), then slots 0-9 from the lowest. In slots 1-9 a session match (LV) is tested before that
// slot's real-time match (RT). If a pid is slot 3's real-time child and also slot 5's session, the
// answer is RT, because slot 3 is reached first.
const char* log_kind_of(pid_t pid, pid_t daemon_pid, std::span<const SessionPids> slots) {
  if (pid <= 0) return "NA";
  if (pid == daemon_pid) return "MD";
  if (!slots.empty() && slots[0].session == pid) return "RM";
  if (slots.size() > 10 && slots[10].session == pid) return "PR";
  const std::size_t n = std::min<std::size_t>(slots.size(), 10);
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0 && slots[i].session == pid) return "LV";
    if (slots[i].realtime == pid) return "RT";
  }
  return "NA";
}

const char* log_kind_prefix(pid_t pid) {
  std::span<const SessionPids> slots;
  if (g_session_source != nullptr) slots = g_session_source();
  return log_kind_of(pid, agent_state().daemon_pid, slots);
}

// The ident is opened on every call with the current foreground flag, and the line is passed as a
// "%s" argument so any '%' in it is printed as text.
void log_to_syslog(const char* line) {
  syslog_sink_open(kAgentSyslogIdent, LOG_DAEMON, agent_state().foreground);
  syslog_sink_write(LOG_INFO, "%s", line);
}

void log_to_securelog(LogLevel level, const char* line) {
  int lv = level_value(level);
  // Debug (0) and Debug0-Debug3 (10-13) never become SecureLog records.
  if (lv < 1 || lv > 6) return;
  const AgentState& st = agent_state();
  int flags = 0;
  if ((st.log_output & kLogSecureLogFile) != 0) flags |= kSecureLogToFile;
  if ((st.log_output & kLogSecureLogEcho) != 0) flags |= kSecureLogToSyslog;
  if (flags == 0) return;
  SecureLogRecord rec{};
  rec.log_type = kSecureLogAgent;
  rec.event_code = 0;
  rec.level = lv;
  rec.create_time = 0;
  // The current time is cut to 32 bits to fit the record's field.
  rec.event_time = static_cast<int32_t>(std::time(nullptr));
  copy_cut(rec.source, sizeof rec.source, "Kvad");
  copy_cut(rec.host, sizeof rec.host, st.agent_address.c_str());
  copy_cut(rec.message, sizeof rec.message, line);
  securelog_write(flags, rec);
}

void agent_log(const char* tag, LogLevel level, const char* fmt, ...) {
  const AgentState& st = agent_state();
  // Only Debug0-Debug3 are dropped in the background; Debug (0) still reaches syslog.
  if (!st.foreground && level_value(level) >= 7) return;
  const bool to_syslog = (st.log_output & kLogToSyslog) != 0;
  const bool to_securelog = (st.log_output & (kLogSecureLogEcho | kLogSecureLogFile)) != 0;
  if (!to_syslog && !to_securelog) return;

  // The formatted text alone is also cut to 1023 characters here, before any prefix is added.
  char text[kLineMax + 1];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt != nullptr ? fmt : "", ap);
  va_end(ap);

  const pid_t pid = getpid();
  char prefix[512];
  if (to_syslog) {
    if (tag != nullptr) {
      std::snprintf(prefix, sizeof prefix, "[%s%ld] [%s.%s] ", log_kind_prefix(pid), static_cast<long>(pid), tag,
                    log_level_name(level));
    } else {
      std::snprintf(prefix, sizeof prefix, "[%s%ld] [%s] ", log_kind_prefix(pid), static_cast<long>(pid),
                    log_level_name(level));
    }
    log_to_syslog(cut_line(prefix, text).c_str());
  }
  if (to_securelog) {
    // The SecureLog copy carries only the pid, because the record holds the level in its own
    // field.
    std::snprintf(prefix, sizeof prefix, "[%ld] ", static_cast<long>(pid));
    log_to_securelog(level, cut_line(prefix, text).c_str());
  }
}

// The file bit wins when both bits are set; with neither bit set, nothing is opened and 1 is
// returned.
int securelog_open() {
  const AgentState& st = agent_state();
  if ((st.log_output & kLogSecureLogFile) != 0) {
    return securelog_init(kSecureLogIdent, st.securelog_path.c_str(), st.securelog_size, st.securelog_count,
                          st.securelog_overwrite) == 0
               ? 1
               : 0;
  }
  if ((st.log_output & kLogSecureLogEcho) != 0) return securelog_init(kSecureLogIdent, nullptr, 0, 0, 0) == 0 ? 1 : 0;
  return 1;
}

}  // namespace kv
