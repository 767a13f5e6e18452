// The log configuration: kvlogd.conf and kvopt.conf read into one LogdConfig
// naming every file of the log database and of the SecureLog, and the small
// text and time helpers the log daemon and the log tools share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <span>
#include <string>

#include "kv/kvopt.h"
#include "kv/reza.h"

namespace kv {

inline constexpr const char* kLogdConfName = "kvlogd.conf";
inline constexpr std::size_t kLogdPathSize = 1024;

// Indexes of LogdConfig::sources.
enum LogdSourceId : int { kSrcWtmpx = 0, kSrcLoginlog = 1, kSrcSulog = 2, kSrcSyslog = 3, kSrcFirewall = 4 };
inline constexpr int kLogdSourceCount = 5;

struct LogdSource {
  int32_t collect_on;               // 1 on, 0 off
  char source_path[kLogdPathSize];  // the host file collected (a host path)
  char db_path[kLogdPathSize];      // the newest log database file (".01"); empty for the firewall log
  char state_path[kLogdPathSize];   // its collection state
};

struct LogdConfig {
  char root_dir[kLogdPathSize];
  char conf_path[kLogdPathSize];
  char securelog_path[kLogdPathSize];  // <SecureLogDir>/kvlog.01
  char index_path[kLogdPathSize];
  int32_t max_log_size;
  int32_t max_log_files;
  int32_t securelog_size;   // bytes
  int32_t securelog_files;
  int32_t collect_interval;  // seconds
  int32_t firewall_level;
  LogdSource sources[kLogdSourceCount];  // wtmpx, loginlog, sulog, syslog, firewall
  OptRecord kvopt;
};

// Reads KV_ROOT, <root>/conf/kvopt.conf and <root>/conf/kvlogd.conf into
// cfg (cleared first): 0, or -1 when any of them is missing or invalid;
// then fault (when given) is the line naming the file and the key
// ("In PATH, key KEY: ...").
int load_logd_config(LogdConfig* cfg, std::string* fault = nullptr);

// Reads the kvlogd.conf at path over the values already in cfg: 0, or -1
// when the file has no key line or a value breaks its rule (then fault,
// when given, says which key and why). Uses the process's key table
// (reza_load).
int read_logd_conf(const char* path, LogdConfig* cfg, ConfFault* fault = nullptr);

// Local time as "YYYY-MM-DD hh:mm:ss" into buf (at least 20 bytes): now,
// or the given time. Both return buf.
char* now_string(char* buf);
char* format_time_text(std::time_t t, char* buf);

// Reads a file backwards, one line per call, in a 65536-byte buffer.
// Before the first call: buf[0] = 0, read_line_backward_reset(), and the
// descriptor's offset at the end of the file. Each call gives the next line
// towards the start (without its line feed; the text after a final line
// feed comes first as ""), or nullptr after a refill (call again). The
// first line of the file is returned at buf itself, which ends the reading.
// A line longer than the buffer comes out in pieces, its end first. One
// file at a time per process.
inline constexpr std::size_t kBackwardBufferSize = 65536;
void read_line_backward_reset();
char* read_line_backward(int fd, char* buf);

// Split text at sep into fields (fields.size() of them at most, each
// trimmed of white space; the last takes all the rest). The number of
// fields stored, or -1 for a missing text or no fields. The nonempty form
// does not count a field that is empty after trimming, so runs of
// separators count as one.
int split_fields_trim(const char* text, std::span<std::string> fields, char sep);
int split_fields_nonempty(const char* text, std::span<std::string> fields, char sep);

// fgets, then trailing CR and LF removed: buf, or nullptr at end of file
// or on error.
char* read_line_chomp(char* buf, int size, std::FILE* stream);

// "YYYY-MM-DD hh:mm:ss" in local time: the time, -1 for a missing or
// malformed text.
std::time_t parse_datetime(const char* text);

// A command-line date of 8, 10, 12 or 14 digits (YYYYMMDD[hh[mm[ss]]]) in
// local time: the time, or -1.
std::time_t parse_date_arg(const char* text);

}  // namespace kv
