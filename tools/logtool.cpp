/*
 * Reads the shared paging, period, user and host options, ends the tool on bad input or failure,
 * and loads the log configuration. walk_numbered_files opens each numbered database file in turn
 * at its end. for_each_line_backward or for_each_wtmpx_backward then reads that file backward, and
 * LogdbWalk joins the two for a configured source, with fields() adding the split and the period
 * test. A visitor that returns kStop ends the whole walk at once; callers use this to stop at the
 * first record older than -f or when a page is full.
 */
#include "logtool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kv/fileutil.h"
#include "kv/logconf.h"
#include "kv/textutil.h"

namespace kv::tool {

bool read_from_date(const char* text, Period& period) {
  const std::time_t t = parse_date_arg(text);
  // parse_date_arg marks an unreadable date with -1.
  if (t == -1) return false;
  period.has_from = true;
  period.from = t;
  return true;
}

bool read_to_date(const char* text, Period& period) {
  std::time_t t = parse_date_arg(text);
  if (t == -1) return false;
  // A bare YYYYMMDD end gets 86399 more seconds, reaching 23:59:59 of that day, so -t covers the
  // whole day.
  if (std::strlen(text) == 8) t += 86399;
  period.has_to = true;
  period.to = t;
  return true;
}

bool read_page_size(const char* text, Paging& paging) {
  const int v = parse_number(text, 1, kPageSizeMax);
  // A negative result from parse_number is taken as rejection: non-digits or a value out of range.
  if (v < 0) return false;
  paging.size = v;
  return true;
}

bool read_page_num(const char* text, Paging& paging) {
  const int v = parse_number(text, 1, 0x7fffffff);
  if (v < 0) return false;
  paging.page = v;
  return true;
}

OptionRead read_query_option(int c, const char* arg, QueryOptions& o) {
  bool ok = true;
  switch (c) {
    case 's': ok = read_page_size(arg, o.paging); break;
    case 'p': ok = read_page_num(arg, o.paging); break;
    case 'f': ok = read_from_date(arg, o.period); break;
    case 't': ok = read_to_date(arg, o.period); break;
    // The pointer is stored before the test, so an empty -u or -r is a usage error rather than a
    // match on everything.
    case 'u': ok = *(o.user = arg) != '\0'; break;
    case 'r': ok = *(o.host = arg) != '\0'; break;
    case 'x': o.agent = true; break;
    default: return OptionRead::kNotMine;
  }
  return ok ? OptionRead::kTaken : OptionRead::kBad;
}

void read_query_options(int argc, char** argv, const char* optstring, void (*usage)(), QueryOptions& o,
                        const std::function<bool(int c, const char* arg)>& own) {
  ::opterr = 0;
  int c;
  // With opterr cleared getopt prints nothing itself; an unknown letter or a missing argument
  // comes back as a letter no reader takes, and the tool ends with usage.
  while ((c = ::getopt(argc, argv, optstring)) != -1) {
    if (c == 'v') exit_with_banner(1);
    const OptionRead read = read_query_option(c, optarg, o);
    if (read == OptionRead::kTaken) continue;
    if (read == OptionRead::kNotMine && own && own(c, optarg)) continue;
    exit_with_usage(usage);
  }
}

void start_log_tool(const ToolInfo& info, int argc, char** argv) {
  // begin() runs before the access check, which can end the tool with the refusal line.
  begin(info);
  require_access(argc, argv);
}

void print_query_usage() {
  for (const char* line :
       {"  -s PG_SIZE", "     Number of lines that will be shown. (default: 50 lines)\n", "  -p PG_NUM",
        "     Number of pages that will be shown. (default: first page)\n", "  -f FROM_DATE -t TO_DATE",
        "     Period that will be queried. YYYYMMDD[hh[mm[ss]]].\n"})
    std::puts(line);
}

void print_page_header(const Paging& paging) {
  std::printf("\n## PG_NUM = [%d] / PG_SIZE = [%d] ##\n", paging.page, paging.size);
}

void print_rule(int width) { std::printf("%s\n", std::string(static_cast<size_t>(width), '-').c_str()); }

void exit_with_usage(void (*usage)()) {
  usage();
  std::fflush(stdout);
  std::exit(1);
}

void log_fail(const char* fmt, ...) {
  std::fputs("Error:", stdout);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::fflush(stdout);
  std::exit(1);
}

std::unique_ptr<LogdConfig> require_logd_config() {
  auto cfg = std::make_unique<LogdConfig>();
  std::string fault;
  if (load_logd_config(cfg.get(), &fault) != 0) {
    // Which file and key, beside the fixed line (the agent reads only
    // standard output for its reply).
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::fflush(stderr);
    log_fail("Failed to initialize configuration. Please check configuration files.\n");
  }
  return cfg;
}

Walk walk_numbered_files(const char* newest_path, int count, const char* noun,
                         const std::function<Walk(int fd)>& visit) {
  // The last two characters of newest_path are the number: "log01" gives the base "log", and the
  // files read are log01, log02 and so on up to count.
  const std::string base(newest_path, std::strlen(newest_path) >= 2 ? std::strlen(newest_path) - 2 : 0);
  bool have_last = false;
  ino_t last_ino = 0;
  dev_t last_dev = 0;
  for (int k = 1; k <= count; ++k) {
    char num[16];
    std::snprintf(num, sizeof num, "%02d", k);
    const std::string path = base + num;
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      log_fail("Failed to get status of %s. [%s]\n", noun, path.c_str());
    }
    // Only the file read just before is compared, which catches a file moved to the next number
    // between two stat calls.
    if (have_last && st.st_ino == last_ino && st.st_dev == last_dev) continue;
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) log_fail("Failed to open %s. [%s]\n", noun, path.c_str());
    have_last = true;
    last_ino = st.st_ino;
    last_dev = st.st_dev;
    ::lseek(fd.get(), 0, SEEK_END);
    if (visit(fd.get()) == Walk::kStop) return Walk::kStop;
  }
  return Walk::kGoOn;
}

Walk for_each_line_backward(int fd, const std::function<Walk(char* line)>& visit) {
  auto buf = std::make_unique<char[]>(kBackwardBufferSize);
  buf[0] = '\0';
  read_line_backward_reset();
  for (;;) {
    char* line = read_line_backward(fd, buf.get());
    if (line == nullptr) continue;
    if (visit(line) == Walk::kStop) return Walk::kStop;
    // A line that starts at the buffer's start is taken as the file's first line, the last one to
    // be visited.
    if (line == buf.get()) return Walk::kGoOn;
  }
}

Walk for_each_wtmpx_backward(int fd, std::vector<WtmpxDbRecord>& chunk,
                             const std::function<Walk(const WtmpxDbRecord&)>& visit) {
  constexpr off_t kRec = sizeof(WtmpxDbRecord);
  constexpr off_t kChunkBytes = kRec * kChunkRecords;
  chunk.resize(kChunkRecords);
  struct stat st{};
  // A file that cannot be examined with fstat is treated as empty, and the walk goes on to the
  // next file.
  if (::fstat(fd, &st) != 0) return Walk::kGoOn;
  off_t end = st.st_size - st.st_size % kRec;  // whole records only
  while (end >= kRec) {
    // The first read takes the remainder, so the later chunks stay aligned. For example, with 300
    // records and 128 per chunk, records 256..299 are read first, then 128..255, then 0..127.
    const off_t rem = end % kChunkBytes;
    const off_t len = rem == 0 ? kChunkBytes : rem;
    const off_t start = end - len;
    auto* bytes = reinterpret_cast<char*>(chunk.data());
    off_t got = 0;
    while (got < len) {
      const ssize_t r = ::pread(fd, bytes + got, static_cast<size_t>(len - got), start + got);
      // An interrupted read is retried; an error or end of file leaves got short.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += r;
    }
    // A file cut under us: only the whole records that did arrive.
    const int n = static_cast<int>(got / kRec);
    for (int i = n - 1; i >= 0; --i)
      if (visit(chunk[static_cast<size_t>(i)]) == Walk::kStop) return Walk::kStop;
    // A short read means the file shrank, so the earlier records are not read.
    if (got < len) return Walk::kGoOn;
    end = start;
  }
  return Walk::kGoOn;
}

Walk LogdbWalk::records(const std::function<Walk(const WtmpxDbRecord&)>& visit) {
  return walk_numbered_files(cfg.sources[kSrcWtmpx].db_path, cfg.max_log_files, "log file",
                             [&](int fd) { return for_each_wtmpx_backward(fd, chunk, visit); });
}

Walk LogdbWalk::lines(int source, const std::function<Walk(char* line)>& visit) {
  return walk_numbered_files(cfg.sources[source].db_path, cfg.max_log_files, "log file",
                             [&](int fd) { return for_each_line_backward(fd, visit); });
}

Walk LogdbWalk::fields(int source, size_t n, const Period& period,
                       const std::function<Walk(std::span<std::string> fields)>& visit) {
  std::array<std::string, 8> f;
  const std::span<std::string> want(f.data(), std::min(n, f.size()));
  return lines(source, [&](char* line) {
    if (*line == '\0' || split_fields_nonempty(line, want, '\t') != static_cast<int>(want.size()) ||
        is_all_digits(want[0].c_str()) == 0)
      return Walk::kGoOn;
    if (period.given()) {
      // Without -f an unreadable time of -1 is kept, because after_end(-1) is false for any -t
      // after the epoch.
      const std::time_t t = parse_datetime(want[2].c_str());
      if (period.has_from && t == -1) return Walk::kGoOn;
      // Lines come newest first, so the first line older than -f ends the walk across all
      // remaining files.
      if (period.before_start(t)) return Walk::kStop;
      if (period.after_end(t)) return Walk::kGoOn;
    }
    return visit(want);
  });
}

bool parse_securelog_line(const char* line, SecureLogLine& out) {
  std::array<std::string, 8> f;
  if (split_fields_nonempty(line, f, '\t') != 8) return false;
  int32_t nums[5];
  for (int i = 0; i < 5; ++i) {
    if (is_all_digits(f[static_cast<size_t>(i)].c_str()) == 0) return false;
    // is_all_digits has already checked the text, so strtoll sees only digits; the result is
    // narrowed to 32 bits.
    nums[i] = static_cast<int32_t>(std::strtoll(f[static_cast<size_t>(i)].c_str(), nullptr, 10));
  }
  out.type = nums[0];
  out.code = nums[1];
  out.level = nums[2];
  out.create_time = nums[3];
  out.event_time = nums[4];
  out.source = std::move(f[5]);
  out.host = std::move(f[6]);
  out.message = std::move(f[7]);
  return true;
}

std::string record_text(const char* field, size_t size, size_t max) {
  // strnlen stops at the first NUL or at min(size, max), so a field with no NUL is never read past
  // its array.
  return std::string(field, strnlen(field, std::min(size, max)));
}

std::string time_text(std::time_t t) {
  char buf[20];
  // buf holds the 19 characters of YYYY-MM-DD hh:mm:ss plus the NUL.
  format_time_text(t, buf);
  return buf;
}

std::string shown(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 0x20 and DEL become '?'; bytes 0x80 and above are left as they are.
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  // An empty prefix matches any text; only the ASCII letters A to Z are folded.
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

}  // namespace kv::tool
