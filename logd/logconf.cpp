/*
 * Builds the log configuration and provides the text and time helpers that the log programs share.
 * load_logd_config clears the record, reads the root directory and fills in defaults, then reads
 * kvopt.conf and derives the SecureLog size from it. read_logd_conf then lets kvlogd.conf override
 * numbers and sources through the process's key table. Last, every database and state path is
 * derived from the root. The backward line reader keeps its cursor in file-scope state between
 * calls, so one file is read at a time, and read_line_backward_reset must come before a new file.
 */
#include "kv/logconf.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>

#include "kv/modctl.h"
#include "kv/reza.h"
#include "kv/spw.h"
#include "kv/textutil.h"

namespace kv {
namespace {

struct KeyTableGuard {
  // Frees the key table on every return after a successful reza_load, refusals included.
  ~KeyTableGuard() { reza_free(); }
};

template <std::size_t N>
void set_text(char (&dst)[N], std::string_view src) {
  // Copies at most N - 1 bytes and always terminates: N = 4 and "abcdef" give "abc".
  const std::size_t n = src.size() < N - 1 ? src.size() : N - 1;
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

template <std::size_t N>
void join3(char (&dst)[N], const char* root, const char* dir, const char* name) {
  std::string p = std::string(root) + "/" + dir + "/" + name;
  set_text(dst, p);
}

// A decimal value of an all-digit text; beyond the int32 range the largest int32.
int32_t digits_value(const char* text) {
  // Expects only digits. An empty text gives 0, and "99999999999" stops once past INT32_MAX and
  // gives 2147483647.
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    v = v * 10 + (*p - '0');
    if (v > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(v);
}

// A numeric key: absent (1, value untouched), valid (1), or invalid (0).
bool read_number(const char* key, bool required, int32_t& value) {
  char text[kKvRootSize];
  // An absent key counts as invalid when it is required; when it is optional, value is left as it
  // was.
  if (reza_get(key, text) != 1) return !required;
  if (is_all_digits(text) != 1) return false;
  value = digits_value(text);
  return true;
}

struct SourceKeys {
  const char* collect_key;
  const char* path_key;
  const char* default_path;
  const char* db_name;  // nullptr: no database file
  const char* state_name;
};

// Indexed by LogdSourceId, so the rows must keep its order; only the firewall row has no database
// file.
constexpr SourceKeys kSourceKeys[kLogdSourceCount] = {
    {"WtmpxCollect", "WtmpxPath", "/var/adm/wtmpx", "wtmpx.01", "wtmpx.inf"},
    {"LoginlogCollect", "LoginlogPath", "/var/adm/loginlog", "loginlog.01", "loginlog.inf"},
    {"SulogCollect", "SulogPath", "/var/adm/sulog", "sulog.01", "sulog.inf"},
    {"SyslogCollect", "SyslogPath", "/var/adm/messages", "syslog.01", "syslog.inf"},
    {"FirewallCollect", "FirewallPath", "/var/log/ipflog", nullptr, "ipfilter.inf"},
};

// Only exactly "N" or "n" turns a source off; "no", "off" or "0" leave it on.
bool is_n(const char* text) { return (text[0] == 'N' || text[0] == 'n') && text[1] == '\0'; }

// The backward reader's cursor: the last character still to scan, or none.
bool g_cursor_set = false;
std::size_t g_cursor = 0;   // index of the next character to scan, counting down
bool g_cursor_empty = false;  // set and nothing left above the buffer start
bool g_long_piece = false;    // the last answer was a piece of an over-long line

}  // namespace

// Every numeric value is checked before any is stored, so a refusal leaves cfg's numbers as they
// were. Source keys apply only when present, and only after all the numbers have passed.
int read_logd_conf(const char* path, LogdConfig* cfg, ConfFault* fault) {
  if (path == nullptr || cfg == nullptr) return -1;
  ConfFault ignored;
  ConfFault& why = fault != nullptr ? *fault : ignored;
  if (reza_load(path) != 1) {
    why = conf_load_fault(path);
    return -1;
  }
  KeyTableGuard guard;
  auto refuse = [&why](const char* key, const char* wanted) {
    why = conf_value_fault(key, wanted);
    return -1;
  };
  int32_t size = -1, count = -1;
  if (!read_number("MaxLogSize", true, size) || size < 1000000)
    return refuse("MaxLogSize", "a number of at least 1000000");
  if (!read_number("MaxLogFileCount", true, count) || count < 1 || count > 99)
    return refuse("MaxLogFileCount", "a number from 1 to 99");
  // Starting from cfg's values keeps them when the optional keys are absent; an interval of 0 kept
  // this way is still refused.
  int32_t interval = cfg->collect_interval, level = cfg->firewall_level;
  if (!read_number("CollectInterval", false, interval) || interval <= 0)
    return refuse("CollectInterval", "a number above 0");
  if (!read_number("FirewallLevel", false, level)) return refuse("FirewallLevel", "a number");
  cfg->max_log_size = size;
  cfg->max_log_files = count;
  cfg->collect_interval = interval;
  cfg->firewall_level = level;
  for (int i = 0; i < kLogdSourceCount; ++i) {
    char value[kKvRootSize];
    if (reza_get(kSourceKeys[i].collect_key, value) == 1) cfg->sources[i].collect_on = is_n(value) ? 0 : 1;
    if (reza_get(kSourceKeys[i].path_key, value) == 1) set_text(cfg->sources[i].source_path, value);
  }
  return 0;
}

int load_logd_config(LogdConfig* cfg, std::string* fault) {
  if (cfg == nullptr) return -1;
  std::memset(cfg, 0, sizeof *cfg);
  ConfFault why;
  // The file and the key of a refusal, for the line that says so.
  auto refuse = [&fault, &why](const std::string& path) {
    if (fault != nullptr) *fault = conf_fault_line(path, why);
    return -1;
  };
  char root[kKvRootSize];
  if (reza_read_root(root, sizeof root) != 0) {
    why = conf_root_fault();
    return refuse(reza_file_path());
  }
  set_text(cfg->root_dir, root);
  join3(cfg->conf_path, root, "conf", kLogdConfName);
  join3(cfg->index_path, root, "logdbs", "logindex.idx");
  // These are defaults that kvlogd.conf may override: every source on, at its standard host path.
  cfg->collect_interval = 1;
  cfg->firewall_level = 10;
  for (int i = 0; i < kLogdSourceCount; ++i) {
    cfg->sources[i].collect_on = 1;
    set_text(cfg->sources[i].source_path, kSourceKeys[i].default_path);
  }
  char kvopt_path[kLogdPathSize];
  join3(kvopt_path, root, "conf", kKvoptFileName);
  if (kvopt_read(kvopt_path, &cfg->kvopt, &why) != 0) return refuse(kvopt_path);
  // SecureLogSize is multiplied by 1000000 in 64 bits and then capped: 3000 would give 3000000000,
  // which is stored as 2147483647.
  cfg->securelog_size = static_cast<int32_t>(
      std::min<int64_t>(static_cast<int64_t>(cfg->kvopt.SecureLogSize) * 1000000, INT32_MAX));
  cfg->securelog_files = cfg->kvopt.SecureLogFileCount;
  // Read after the defaults and kvopt, so its values win; the paths are made only once it has
  // passed.
  if (read_logd_conf(cfg->conf_path, cfg, &why) != 0) return refuse(cfg->conf_path);
  set_text(cfg->securelog_path, std::string(cfg->kvopt.SecureLogDir) + "/kvlog.01");
  for (int i = 0; i < kLogdSourceCount; ++i) {
    if (kSourceKeys[i].db_name != nullptr) join3(cfg->sources[i].db_path, root, "logdbs/dbs", kSourceKeys[i].db_name);
    join3(cfg->sources[i].state_path, root, "logdbs/info", kSourceKeys[i].state_name);
  }
  return 0;
}

char* format_time_text(std::time_t t, char* buf) {
  std::tm tm{};
  // A time that localtime_r cannot convert prints from a zeroed tm, giving year 1900, month 01 and
  // day 00.
  if (localtime_r(&t, &tm) == nullptr) tm = std::tm{};
  char text[64];
  // The year is taken modulo 10000 so it stays at four digits, and the text is exactly the 19
  // characters copied.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", (tm.tm_year + 1900) % 10000, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::memcpy(buf, text, 19);
  buf[19] = '\0';
  return buf;
}

char* now_string(char* buf) { return format_time_text(std::time(nullptr), buf); }

void read_line_backward_reset() {
  g_cursor_set = false;
  g_cursor = 0;
  g_cursor_empty = false;
  g_long_piece = false;
}

// Trace for the file "ab\ncd\n" with the offset at 6. The first call reads all 6 bytes, seeks to 0
// and returns nullptr. The next calls return "" (the text after the final line feed), then "cd",
// and finally "ab" at buf itself, since the offset is 0 and nothing is left to read.
char* read_line_backward(int fd, char* buf) {
  if (buf == nullptr) return nullptr;
  if (g_cursor_set) {
    // Scan down from the cursor for a line feed.
    if (!g_cursor_empty) {
      // The line feed found becomes a terminator, so the text below it ends there when it is
      // returned later; the line above it already ends at the previous terminator.
      if (void* nl = ::memrchr(buf, '\n', g_cursor + 1)) {
        const std::size_t i = static_cast<std::size_t>(static_cast<char*>(nl) - buf);
        buf[i] = '\0';
        if (i == 0)
          g_cursor_empty = true;
        else
          g_cursor = i - 1;
        return buf + i + 1;
      }
    }
    // No line feed is left below the cursor, so the text at the buffer start is an incomplete line
    // and a refill follows.
    g_cursor_set = false;
    g_cursor_empty = false;
  }
  // Refill: the text at the buffer start is the end of a line whose start
  // lies further back.
  const std::size_t kept = g_long_piece ? 1 : strnlen(buf, kBackwardBufferSize - 1);
  g_long_piece = false;
  buf[kept] = '\0';
  const off_t pos = ::lseek(fd, 0, SEEK_CUR);
  // At the start of the file, the text kept is the file's first line, and it is returned at buf.
  if (pos <= 0) return buf;
  if (kept >= kBackwardBufferSize - 1) {
    // A line longer than the buffer: all but its first character goes out
    // as a piece; that character stays as the end of the text before it.
    g_cursor_set = true;
    g_cursor_empty = true;
    g_long_piece = true;
    return buf + 1;
  }
  // Reads no more than fits beside the kept text, and no further back than the start of the file.
  const std::size_t n = static_cast<std::size_t>(
      std::min<off_t>(pos, static_cast<off_t>(kBackwardBufferSize - 1 - kept)));
  // The kept line end moves up, so the bytes read in front of it join onto it.
  std::memmove(buf + n, buf, kept);
  buf[n + kept] = '\0';
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf + got, n - got, pos - static_cast<off_t>(n) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got < n) std::memset(buf + got, ' ', n - got);  // a file cut under us: blanks, never a NUL inside
  ::lseek(fd, pos - static_cast<off_t>(n), SEEK_SET);
  g_cursor_set = true;
  g_cursor_empty = n + kept == 0;
  // The cursor starts at the last character, counting the kept text.
  g_cursor = n + kept - 1;
  return nullptr;
}

namespace {

// Fills at most count - 1 fields at separators, then the last slot takes all the rest: "a, b ,c"
// into 2 fields gives "a" and "b ,c". With skip_empty, "a,,b" into 3 fields gives "a" and "b" and
// returns 2.
int split_fields(const char* text, std::span<std::string> fields, char sep, bool skip_empty) {
  if (text == nullptr || fields.empty()) return -1;
  const std::size_t count = fields.size();
  std::size_t found = 0;
  std::string_view rest(text);
  auto trimmed = [](std::string_view s) {
    std::string t(s);
    // After trim the string is cut at its first terminator, so its length matches the trimmed
    // text.
    trim(t.c_str(), t.data());
    t.resize(std::strlen(t.c_str()));
    return t;
  };
  while (found + 1 < count) {
    // Text that runs out before count - 1 fields returns what was found; with two or more slots,
    // an empty text returns 0 here.
    if (rest.empty()) return static_cast<int>(found);
    const std::size_t at = rest.find(sep);
    std::string field = trimmed(rest.substr(0, at));
    if (!(skip_empty && field.empty())) fields[found++] = std::move(field);
    if (at == std::string_view::npos) return static_cast<int>(found);
    rest.remove_prefix(at + 1);
  }
  std::string last = trimmed(rest);
  if (skip_empty && last.empty()) return static_cast<int>(found);
  fields[found++] = std::move(last);
  return static_cast<int>(found);
}

}  // namespace

int split_fields_trim(const char* text, std::span<std::string> fields, char sep) {
  return split_fields(text, fields, sep, false);
}

int split_fields_nonempty(const char* text, std::span<std::string> fields, char sep) {
  return split_fields(text, fields, sep, true);
}

char* read_line_chomp(char* buf, int size, std::FILE* stream) {
  if (buf == nullptr || size < 1 || stream == nullptr) return nullptr;
  // A line longer than size - 1 characters comes back in parts, one per call.
  if (std::fgets(buf, size, stream) == nullptr) return nullptr;
  chomp(buf);
  return buf;
}

namespace {

// Reads width digits at text into value.
bool take_digits(const char*& text, int width, int& value) {
  // Stops at the first non-digit, with the value holding the digits read before it; the callers
  // then give up.
  value = 0;
  for (int i = 0; i < width; ++i, ++text) {
    if (*text < '0' || *text > '9') return false;
    value = value * 10 + (*text - '0');
  }
  return true;
}

std::time_t local_time_of(int year, int mon, int mday, int hour, int min, int sec) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = mday;
  tm.tm_hour = hour;
  tm.tm_min = min;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;  // the zone's own rule for that date
  // Values are not range-checked here: mktime normalises them, so a month 13 becomes January of
  // the next year.
  return std::mktime(&tm);
}

}  // namespace

std::time_t parse_datetime(const char* text) {
  if (text == nullptr) return -1;
  int y, mo, d, h, mi, s;
  const char* p = text;
  // Each separator check steps past the character whether or not it matches; a mismatch ends the
  // parse anyway.
  auto sep = [&p](char c) { return *p++ == c; };
  if (!take_digits(p, 4, y) || !sep('-') || !take_digits(p, 2, mo) || !sep('-') || !take_digits(p, 2, d) ||
      !sep(' ') || !take_digits(p, 2, h) || !sep(':') || !take_digits(p, 2, mi) || !sep(':') ||
      !take_digits(p, 2, s))
    return -1;
  return local_time_of(y, mo, d, h, mi, s);
}

std::time_t parse_date_arg(const char* text) {
  if (text == nullptr || is_all_digits(text) != 1) return -1;
  const std::size_t len = std::strlen(text);
  if (len != 8 && len != 10 && len != 12 && len != 14) return -1;
  // Parts the text leaves out stay 0. A 10-digit text makes (10 - 8) / 2 = 1 loop pass, which
  // reads the hour, and keeps minute and second at 0.
  int v[6] = {0, 0, 0, 0, 0, 0};
  const char* p = text;
  // The digits and the length are already checked, so these reads cannot fail.
  take_digits(p, 4, v[0]);
  take_digits(p, 2, v[1]);
  take_digits(p, 2, v[2]);
  for (std::size_t i = 3; i < 3 + (len - 8) / 2; ++i) take_digits(p, 2, v[i]);
  return local_time_of(v[0], v[1], v[2], v[3], v[4], v[5]);
}

}  // namespace kv
