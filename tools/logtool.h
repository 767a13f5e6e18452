// What the log tools (auditlog, violationreport, loginreport, logintrail,
// failedlogins, loginnow) share beside the tool frame: their period and
// paging options, the page of rows, the walk over numbered files newest
// first, the backward readers of lines and of login records, the SecureLog
// line parser and the display of outside text.
//
// Their failures print one line "Error:<text>" on standard output and end
// the tool with status 1 (log_fail).
#pragma once

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kv/logconf.h"
#include "kv/logdb_records.h"
#include "tool_frame.h"

namespace kv::tool {

// The frame record of a log tool: no name check, the console check of
// access type (-x: the agent-caller check), no database paths, no
// SecureLog entries; refusal is its refusal line.
inline constexpr const char* kDeniedText = "Error: Permission denied\n";
inline constexpr const char* kDeniedDotText = "Error:Permission denied.\n";
constexpr ToolInfo log_tool_info(const char* name, const char* refusal, Access access = Access::kType1) {
  return ToolInfo{.name = name,
                  .version = {3, 0, 1},
                  .name_check = false,
                  .access = access,
                  .agent_mode = true,
                  .refusal_text = refusal,
                  .mls_paths = false,
                  .securelog = false};
}

// begin() and the access check; a refusal ends the tool.
void start_log_tool(const ToolInfo& info, int argc, char** argv);

// ---- options ----

struct Period {
  bool has_from = false;
  bool has_to = false;
  std::time_t from = 0;
  std::time_t to = 0;
  bool given() const { return has_from || has_to; }
  bool before_start(std::time_t t) const { return has_from && t < from; }
  bool after_end(std::time_t t) const { return has_to && t > to; }
};

// -f and -t (YYYYMMDD[hh[mm[ss]]], local time); an end date of exactly 8
// digits is the last second of that day. false for an unreadable date.
bool read_from_date(const char* text, Period& period);
bool read_to_date(const char* text, Period& period);

struct Paging {
  int size = 50;  // PG_SIZE: 1 to kPageSizeMax
  int page = 1;   // PG_NUM: from 1
  int64_t first_row() const { return page_first_row(page, size); }
};

// -s and -p: all digits and in range; false otherwise (a usage error).
bool read_page_size(const char* text, Paging& paging);
bool read_page_num(const char* text, Paging& paging);

// The options the paged queries share: -s, -p, -f, -t, -u, -r (a
// non-empty prefix of the user or host), -x.
struct QueryOptions {
  Paging paging;
  Period period;
  const char* user = nullptr;
  const char* host = nullptr;
  bool agent = false;
};
// One getopt result c with its optarg: kTaken, kBad (a usage error) or
// kNotMine (the tool's own letter).
enum class OptionRead { kTaken, kBad, kNotMine };
OptionRead read_query_option(int c, const char* arg, QueryOptions& o);

// getopt over argv with optstring: -v ends with the banner, the query
// options go into o, other letters to own (nullptr: none); a letter
// nobody takes, a bad value or a missing argument ends with usage().
void read_query_options(int argc, char** argv, const char* optstring, void (*usage)(), QueryOptions& o,
                        const std::function<bool(int c, const char* arg)>& own = nullptr);

// The usage lines of -s, -p and -f/-t, each followed by an empty line.
void print_query_usage();

// "\n## PG_NUM = [n] / PG_SIZE = [n] ##\n" and a rule of width '-'.
void print_page_header(const Paging& paging);
void print_rule(int width);

// Numbers the rows that passed a tool's filters and keeps those of the
// page. add() is false once the page is full: the scan ends there.
template <typename Row>
class Page {
 public:
  // Room grows with the rows found: a page size is no allocation of its own.
  explicit Page(const Paging& p) : first_(p.first_row()), size_(static_cast<size_t>(p.size)) {
    rows_.reserve(std::min<size_t>(size_, 1024));
  }
  template <typename Make>
  bool add(Make&& make) {
    if (seen_++ >= first_ && rows_.size() < size_) rows_.push_back(make());
    return rows_.size() < size_;
  }
  bool full() const { return rows_.size() >= size_; }
  const std::vector<Row>& rows() const { return rows_; }

 private:
  int64_t first_;
  size_t size_;
  int64_t seen_ = 0;
  std::vector<Row> rows_;
};

// ---- failures ----

// usage(), then exit 1.
[[noreturn]] void exit_with_usage(void (*usage)());

// "Error:" and the formatted text on standard output, exit 1.
[[noreturn]] void log_fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The log configuration (kvlogd.conf and kvopt.conf), or the tool ends
// with "Failed to initialize configuration. ...".
std::unique_ptr<LogdConfig> require_logd_config();

// ---- reading ----

enum class Walk { kGoOn, kStop };

// The files of a numbered set, newest first: newest_path less its last two
// characters followed by 01 .. count. A missing file is passed over, as is a
// file with the inode of the file read just before it (a rotation moved it
// under us). A stat or open failure ends the tool with "Failed to get
// status of <noun>. [path]" or "Failed to open <noun>. [path]". visit gets
// each open file with its offset at the end; kStop ends the walk.
Walk walk_numbered_files(const char* newest_path, int count, const char* noun,
                         const std::function<Walk(int fd)>& visit);

// The lines of a file from its last to its first (the text after a final
// line feed first, as an empty line), through the log configuration's
// backward reader; kStop ends the reading.
Walk for_each_line_backward(int fd, const std::function<Walk(char* line)>& visit);

// The login records of a wtmpx database file from its last to its first,
// read in chunks of at most kChunkRecords records. A trailing partial
// record (a file cut or still being written) is left out, so the records
// before it stay aligned.
inline constexpr int kChunkRecords = 128;
Walk for_each_wtmpx_backward(int fd, std::vector<WtmpxDbRecord>& chunk,
                             const std::function<Walk(const WtmpxDbRecord&)>& visit);

// The log database of a source (kSrcWtmpx, kSrcLoginlog, ...), newest
// file first and each file from its end: the login records of the wtmpx
// database, or the text lines of the others.
struct LogdbWalk {
  const LogdConfig& cfg;
  std::vector<WtmpxDbRecord> chunk{};
  Walk records(const std::function<Walk(const WtmpxDbRecord&)>& visit);
  Walk lines(int source, const std::function<Walk(char* line)>& visit);
  // The text lines of source that split at tabs into exactly n (at most
  // 8) non-empty fields with an all-digit first, and whose time (the third
  // field) passes the period: the first record older than -f ends the walk;
  // a time that does not read is passed over with -f, kept otherwise.
  Walk fields(int source, size_t n, const Period& period,
              const std::function<Walk(std::span<std::string> fields)>& visit);
};

// ---- records ----

// One SecureLog line: eight tab-separated non-empty fields, the first five
// all digits (type, event code, level, creation time, event time).
struct SecureLogLine {
  int32_t type = 0;
  int32_t code = 0;
  int32_t level = 0;
  int32_t create_time = 0;
  int32_t event_time = 0;
  std::string source;
  std::string host;
  std::string message;
};
bool parse_securelog_line(const char* line, SecureLogLine& out);

// A fixed record text field: up to its first NUL, at most max characters.
std::string record_text(const char* field, size_t size, size_t max);
template <size_t N>
std::string record_text(const char (&field)[N], size_t max = N) {
  return record_text(field, N, max);
}

// Local "YYYY-MM-DD hh:mm:ss".
std::string time_text(std::time_t t);

// Outside text for a terminal: control characters shown as '?', so a
// stored name cannot move the cursor or change the terminal.
std::string shown(std::string_view text);

// text begins with prefix, without regard to case (ASCII).
bool starts_with_nocase(std::string_view text, std::string_view prefix);

}  // namespace kv::tool
