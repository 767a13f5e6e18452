// The collectors of the host's logs: login history (wtmp), login failures
// (btmp), su log, system log and firewall log. Each turn stores at most 20
// new records of its source, remembers in the source's state file how far
// it has read, and follows the source through rotation, truncation and
// replacement. The firewall log goes to the SecureLog, the others to the
// log database.
#pragma once

#include <ctime>
#include <functional>
#include <string>

namespace kv {

inline constexpr int kCollectBatch = 20;

// A local time read from a log line (the year inferred).
struct LocalStamp {
  int year = 0, mon = 0, mday = 0, hour = 0, min = 0, sec = 0;
};
std::time_t stamp_time(const LocalStamp& t);

struct SulogEntry {
  LocalStamp when;
  char result = '+';
  std::string tty, from, to;
};

struct SyslogEntry {
  LocalStamp when;
  std::string host, tag = "_", message = "_";
};

// "SU mm/dd hh:mm R TTY FROM-TO": 0, or -1 for any other line.
int parse_sulog_line(const char* line, SulogEntry& out);
// "Mon dd hh:mm:ss HOST [TAG:] MESSAGE": 0, or -1.
int parse_syslog_line(const char* line, SyslogEntry& out);
// The time texts of those lines, the year taken from the daemon's clock
// (the year before when the month lies after the current one): 0 or -1.
int parse_sulog_time(const char* text, LocalStamp& out);
int parse_syslog_time(const char* text, LocalStamp& out);

// One turn of each collector: 0, or -1 when the source is unavailable.
int collect_wtmpx();
int collect_loginlog();
int collect_sulog();
int collect_syslog();
int collect_fwlog();

// A firewall line holding "MAC" and "PROTO" as a SecureLog record (log
// type 5, source "ipf"); other lines are passed over. Always 0.
int save_fwlog_record(const char* line);

// Called with the source's number once a turn has taken the size it reads
// up to (tests change the source there); an empty hook removes it.
void collect_set_turn_hook(std::function<void(int)> hook);

// Moves every collector's state past the last block it stored, where it
// still names that block: before the state or database paths change, and
// at the stop.
void collectors_settle();

// Closes every collector's source and clears its counters.
void collectors_reset();

// Clears the pending bit of every collector that is switched off: such a
// collector is not called, so nothing else would, and the daemon would
// never sleep again.
void collectors_clear_idle_pending();

}  // namespace kv
