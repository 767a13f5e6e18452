// auditlog: searches the SecureLog files, newest record first, and prints
// one page of the records that pass the filters; -k searches the kernel
// module's records with filters on the fields of their message.
#include <regex.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kv/logconf.h"
#include "kv/textutil.h"
#include "logtool.h"
#include "tool_frame.h"

namespace {

using kv::tool::Walk;

constexpr kv::tool::ToolInfo kTool = kv::tool::log_tool_info("auditlog", kv::tool::kDeniedText);

// Type 101 asks for every record but the firewall's (5 and 6).
constexpr int kAllButFirewall = 101;
// The keyword is outside text run by the regular-expression matcher: it is
// kept short, and back-references (which make matching exponential) are
// refused.
constexpr size_t kKeywordMax = 256;

// The kernel message's fields (split at ':') that -k shows, with the
// widths they are cut to: 5 user, 7, 9, 10, 11, 12, 14 and 0.
constexpr int kKernelFieldCount = 18;
// index picks one of the kKernelFieldCount ':'-split fields of a kernel message, and width is the
// most characters kept from it.
struct KernelField {
  int index;
  size_t width;
};
// The order here is the order of Row::kfields and of the -k agent columns: k[0] holds field 5 cut
// to 31 chars, and k[7] holds field 0 cut to 1023.
constexpr std::array<KernelField, 8> kShownFields{
    {{5, 31}, {7, 3}, {9, 39}, {10, 79}, {11, 255}, {12, 3}, {14, 39}, {0, 1023}}};

// index points into the split kernel message; a null text means the field is not filtered.
struct FieldFilter {
  int index;
  bool exact;  // equals; otherwise contains
  const char* text = nullptr;
};

// A value of -1 in type, code or level means that filter is off.
struct Search {
  kv::tool::Period period;
  kv::tool::Paging paging;
  int type = -1;
  int code = -1;
  int level = -1;
  const char* keyword = nullptr;
  bool ignore_case = false;
  bool count_only = false;
  bool agent = false;
  bool kernel = false;
  // The entries follow the options -u, -r, -g, -d, -o, -e and -b in order. Fields 7 and 12 must be
  // equal, the others need only contain the text, so "-r X" keeps records whose field 7 is exactly
  // X.
  std::array<FieldFilter, 7> fields{{{5, false}, {7, true}, {9, false}, {10, false}, {11, false}, {12, true}, {14, false}}};
};

struct Row {
  kv::tool::SecureLogLine rec;
  std::array<std::string, kShownFields.size()> kfields;  // -k only
};

void usage() {
  kv::tool::print_banner();
  std::printf("  Query the security log\n\n");
  std::printf("  Usage : %s [-s PG_SIZE][-p PG_NUM][-f FROM_DATE -t TO_DATE][-y LOG_TYPE][-l LOG_LEVEL][-m KEYWORD]\n\n",
              kTool.name);
  kv::tool::print_query_usage();
  for (const char* line :
       {"  -y LOG_TYPE", "     Security log type that will be queried.",
        "     (1: kernel, 2: kvad, 3: kvlogd, 4: Korvandel commands)\n", "  -l LOG_LEVEL",
        "     Security log level that will be queried.", "     (1: Info, 2: Notice, 3: Warning, 4: Error, 5: Critical)\n",
        "  -m KEYWORD", "     Query logs that include KEYWORD string.\n"})
    std::puts(line);
}

[[noreturn]] void usage_exit() { kv::tool::exit_with_usage(usage); }

int number_or_usage(const char* text) {
  // Accepts 0 through 0x7fffffff; a negative result from parse_number means the text was refused,
  // and the tool exits with usage.
  const int v = kv::tool::parse_number(text, 0, 0x7fffffff);
  if (v < 0) usage_exit();
  return v;
}

// An empty argument, such as -m "", is refused with usage.
const char* text_or_usage(const char* text) {
  if (*text == '\0') usage_exit();
  return text;
}

Search read_options(int argc, char** argv) {
  Search s;
  ::opterr = 0;
  int c;
  // 'a' and 'h' are in the option string but reach the default case, so they end in usage like an
  // unknown option.
  while ((c = ::getopt(argc, argv, "p:s:f:t:y:c:l:a:u:r:g:d:o:e:b:xknvm:ih")) != -1) {
    bool ok = true;
    switch (c) {
      case 's': ok = kv::tool::read_page_size(optarg, s.paging); break;
      case 'p': ok = kv::tool::read_page_num(optarg, s.paging); break;
      case 'f': ok = kv::tool::read_from_date(optarg, s.period); break;
      case 't': ok = kv::tool::read_to_date(optarg, s.period); break;
      case 'y': s.type = number_or_usage(optarg); break;
      case 'c': s.code = number_or_usage(optarg); break;
      case 'l': s.level = number_or_usage(optarg); break;
      case 'm': s.keyword = text_or_usage(optarg); break;
      case 'i': s.ignore_case = true; break;
      case 'n': s.count_only = true; break;
      case 'x': s.agent = true; break;
      case 'k': s.kernel = true; break;
      case 'u': s.fields[0].text = text_or_usage(optarg); break;
      case 'r': s.fields[1].text = text_or_usage(optarg); break;
      case 'g': s.fields[2].text = text_or_usage(optarg); break;
      case 'd': s.fields[3].text = text_or_usage(optarg); break;
      case 'o': s.fields[4].text = text_or_usage(optarg); break;
      case 'e': s.fields[5].text = text_or_usage(optarg); break;
      case 'b': s.fields[6].text = text_or_usage(optarg); break;
      case 'v': kv::tool::exit_with_banner(1);
      default: ok = false; break;  // -h, -a, unknown, missing argument
    }
    if (!ok) usage_exit();
  }
  return s;
}

// A compiled keyword, or none.
class Keyword {
 public:
  // false when the keyword is refused or does not compile; the matcher's
  // error text in error.
  bool compile(const char* text, bool ignore_case, std::string& error) {
    // The length is checked before the scan and before regcomp ever sees the text.
    if (std::strlen(text) > kKeywordMax) {
      error = "keyword too long";
      return false;
    }
    // A backslash followed by 1-9 is refused. Any other escaped character is skipped as a pair, so
    // the text \\1 (escaped backslash, then '1') is accepted.
    for (const char* p = text; *p != '\0'; ++p) {
      if (*p != '\\') continue;
      if (p[1] >= '1' && p[1] <= '9') {
        error = "back-references are not accepted";
        return false;
      }
      // A trailing backslash skips nothing, and the loop then ends on the terminator.
      if (p[1] != '\0') ++p;
    }
    // A keyword without special characters is a plain text: looked for
    // directly, and lines without it are passed over unparsed.
    if (!ignore_case && std::strpbrk(text, ".[]()*+?{}|^$\\") == nullptr) {
      literal_ = text;
      return true;
    }
    // REG_NOSUB is used because only whether the text matches is needed, never where.
    const int rc = ::regcomp(&re_, text, REG_EXTENDED | REG_NOSUB | (ignore_case ? REG_ICASE : 0));
    if (rc != 0) {
      char buf[256];
      ::regerror(rc, &re_, buf, sizeof buf);
      error = buf;
      return false;
    }
    compiled_ = true;
    return true;
  }
  ~Keyword() {
    if (compiled_) ::regfree(&re_);
  }
  // The literal search is case-sensitive; that holds because a literal is chosen only without -i.
  bool matches(const std::string& text) const {
    if (!literal_.empty()) return text.find(literal_) != std::string::npos;
    // With no keyword compiled or stored, every message matches.
    return !compiled_ || ::regexec(&re_, text.c_str(), 0, nullptr, 0) == 0;
  }
  // false when the whole line cannot hold a match.
  bool may_match(const char* line) const { return literal_.empty() || std::strstr(line, literal_.c_str()) != nullptr; }

 private:
  regex_t re_{};
  bool compiled_ = false;
  std::string literal_;
};

class Searcher {
 public:
  // Only references to s and kw are kept, so both must outlive the Searcher; in auditlog_main they
  // are locals of the same scope.
  Searcher(const Search& s, const Keyword& kw) : s_(s), kw_(kw), page_(s.paging) {}

  void run(const kv::LogdConfig& cfg) {
    // Each SecureLog file is read line by line from its end. A take result of kStop ends the line
    // walk of that file.
    kv::tool::walk_numbered_files(cfg.securelog_path, cfg.securelog_files, "SecureLog file", [&](int fd) {
      return kv::tool::for_each_line_backward(fd, [&](char* line) { return take(line); });
    });
  }
  int64_t count() const { return count_; }
  const std::vector<Row>& rows() const { return page_.rows(); }

 private:
  Walk take(const char* line) {
    // Without -f no line ends the search, so one that cannot match is
    // passed over unparsed.
    if (!s_.period.has_from && !kw_.may_match(line)) return Walk::kGoOn;
    kv::tool::SecureLogLine rec;
    if (!kv::tool::parse_securelog_line(line, rec)) return Walk::kGoOn;
    // A record is a stopping point only when both its times are before -f; a record with just one
    // old time is still examined.
    if (s_.period.has_from && rec.create_time < s_.period.from && rec.event_time < s_.period.from)
      return Walk::kStop;  // older records follow
    // The period filter itself looks at event_time only.
    if (s_.period.before_start(rec.event_time) || s_.period.after_end(rec.event_time)) return Walk::kGoOn;
    if (s_.kernel) {
      // With -k, -y is ignored. Only types 1 and 7 are taken, and type-1 records of level 1 are
      // dropped.
      if (rec.type != 1 && rec.type != 7) return Walk::kGoOn;
      if (rec.type == 1 && rec.level == 1) return Walk::kGoOn;
    } else if (s_.type == kAllButFirewall) {
      if (rec.type == 5 || rec.type == 6) return Walk::kGoOn;
    } else if (s_.type >= 0 && rec.type != s_.type) {
      return Walk::kGoOn;
    }
    if (s_.code >= 0 && rec.code != s_.code) return Walk::kGoOn;
    if (s_.level >= 0 && rec.level != s_.level) return Walk::kGoOn;
    if (!kw_.matches(rec.message)) return Walk::kGoOn;

    Row row;
    // The field filters run before the count, so "-n -k" counts only records that pass them.
    if (s_.kernel && !kernel_fields(rec.message, row)) return Walk::kGoOn;
    if (s_.count_only) {
      ++count_;
      return Walk::kGoOn;
    }
    // Before storing, source and host are cut to 15 characters and the message to 1023. When add
    // returns false, the search stops.
    const bool room = page_.add([&] {
      row.rec = std::move(rec);
      cut(row.rec.source, 15);
      cut(row.rec.host, 15);
      cut(row.rec.message, 1023);
      return std::move(row);
    });
    return room ? Walk::kGoOn : Walk::kStop;
  }

  // Splits the kernel message, applies the field filters and keeps the
  // shown fields; false when the record is not taken.
  bool kernel_fields(const std::string& message, Row& row) const {
    std::array<std::string, kKernelFieldCount> f;
    kv::split_fields_trim(message.c_str(), f, ':');
    // A message whose third field is empty is not taken as a kernel record.
    if (f[2].empty()) return false;
    for (const FieldFilter& ff : s_.fields) {
      if (ff.text == nullptr) continue;
      const std::string& v = f[static_cast<size_t>(ff.index)];
      // An exact filter compares the whole trimmed field; any other filter is a substring test.
      if (ff.exact ? v != ff.text : v.find(ff.text) == std::string::npos) return false;
    }
    for (size_t i = 0; i < kShownFields.size(); ++i) {
      // The fields are moved out of f, which is dropped on return.
      row.kfields[i] = std::move(f[static_cast<size_t>(kShownFields[i].index)]);
      cut(row.kfields[i], kShownFields[i].width);
    }
    return true;
  }

  static void cut(std::string& s, size_t n) {
    if (s.size() > n) s.resize(n);
  }

  const Search& s_;
  const Keyword& kw_;
  kv::tool::Page<Row> page_;
  int64_t count_ = 0;
};

void print_rows(const Search& s, const Searcher& found) {
  using kv::tool::row_field;
  using kv::tool::shown;
  // With -n only the count is printed, with no header or rows.
  if (s.count_only) {
    std::printf("%lld\n", static_cast<long long>(found.count()));
    return;
  }
  if (s.kernel) {
    // Kernel rows are printed only in the agent form (-x); without -x, -k prints nothing.
    if (!s.agent) return;
    for (const Row& r : found.rows()) {
      const auto& k = r.kfields;
      // The columns are type|code|level|create|event|source|host, then an empty column, then the
      // eight shown kernel fields in kShownFields order.
      kv::tool::print_rowf("%d|%d|%d|%d|%d|%s|%s||%s|%s|%s|%s|%s|%s|%s|%s", r.rec.type, r.rec.code, r.rec.level,
                           r.rec.create_time, r.rec.event_time, row_field(r.rec.source).c_str(),
                           row_field(r.rec.host).c_str(), row_field(k[0]).c_str(), row_field(k[1]).c_str(),
                           row_field(k[2]).c_str(), row_field(k[3]).c_str(), row_field(k[4]).c_str(),
                           row_field(k[5]).c_str(), row_field(k[6]).c_str(), row_field(k[7]).c_str());
    }
    return;
  }
  if (s.agent) {
    for (const Row& r : found.rows())
      kv::tool::print_rowf("%d|%d|%d|%d|%d|%s|%s|%s", r.rec.type, r.rec.code, r.rec.level, r.rec.create_time,
                           r.rec.event_time, row_field(r.rec.source).c_str(), row_field(r.rec.host).c_str(),
                           row_field(r.rec.message).c_str());
    return;
  }
  // The human-readable form shows only create time, event time, source and message.
  kv::tool::print_page_header(s.paging);
  std::printf("CreateTime\t   EventTime\t    Source\t   Message\r\n");
  kv::tool::print_rule(80);
  for (const Row& r : found.rows())
    std::printf("%-19s  %-19s  %-15s  %s\n", kv::tool::time_text(r.rec.create_time).c_str(),
                kv::tool::time_text(r.rec.event_time).c_str(), shown(r.rec.source).c_str(),
                shown(r.rec.message).c_str());
}

int auditlog_main(int argc, char** argv) {
  kv::tool::start_log_tool(kTool, argc, argv);
  const Search s = read_options(argc, argv);

  const auto cfg = kv::tool::require_logd_config();

  Keyword kw;
  // A refused keyword is reported through log_fail; a -k search logs the regular-expression
  // wording first.
  if (s.keyword != nullptr) {
    std::string error;
    if (!kw.compile(s.keyword, s.ignore_case, error)) {
      if (s.kernel) kv::tool::log_fail("Failed to compile regular expression - %s. []\n", error.c_str());
      kv::tool::log_fail("Regex compile failure - invalid regular expression [keyword=%s]\n",
                         kv::tool::shown(s.keyword).c_str());
    }
  }
  // found refers to s and kw, so both must stay alive until print_rows has finished.
  Searcher found(s, kw);
  found.run(*cfg);
  print_rows(s, found);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return auditlog_main(argc, argv); }
