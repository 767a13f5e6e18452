#include "admin/sysmon.h"

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <ctime>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/toolrun.h"
#include "kv/accounts.h"
#include "kv/fileutil.h"
#include "kv/hostpath.h"
#include "kv/proc_signal.h"
#include "kv/procstat.h"

namespace kv {
namespace {

constexpr const char* kModuleName = "libkvs2o.a";
constexpr std::size_t kCodeMax = 7;
constexpr std::size_t kUserMax = 49;
constexpr std::size_t kCommandMax = 255;
constexpr std::size_t kHostOutputMax = 4u << 20;  // bytes of one host command's output
constexpr std::size_t kProcessTextMax = 100;       // characters of a process line's command column
constexpr std::size_t kTopCpuLines = 10;
constexpr std::size_t kTopProcessLines = 25;

constexpr const char* kPsProcesses = "-w -eo user,rss,stat,pcpu,pmem,args --sort -pcpu";
constexpr const char* kPsCpu = "-w -eo pcpu,args --sort -pcpu";
constexpr const char* kPsTop = "-eo pid,user,vsize,rss,stat,pcpu,pmem,bsdtime,comm --sort -pcpu";

struct LastError {
  bool set = false;
  int32_t level = 0;
  int32_t reserved = 0;  // always 0
  std::string text;
};

std::string g_root;
LastError g_error;

// Records the error (fmt's first %s is the module name) and gives result.
int record_error(int result, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int record_error(int result, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  timeval now{};
  ::gettimeofday(&now, nullptr);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, " -%d-  ", static_cast<int>(now.tv_usec));
  g_error.set = true;
  g_error.level = kSysmonErrorLevel;
  g_error.reserved = 0;
  g_error.text = std::string(stamp) + text;
  return result;
}

struct Request {
  std::string code, user, command;
};

// "CODE:user:command", cut at the first newline; CR also ends a field.
bool parse_request(std::string_view text, Request& out) {
  text = text.substr(0, text.find('\0'));
  text = text.substr(0, text.find_first_of("\r\n"));
  const std::size_t first = text.find(':');
  if (first == std::string_view::npos) return false;
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  out.code.assign(text.substr(0, first));
  out.user.assign(text.substr(first + 1, second - first - 1));
  out.command.assign(text.substr(second + 1));
  return !out.code.empty() && out.code.size() <= kCodeMax && !out.user.empty() && out.user.size() <= kUserMax &&
         !out.command.empty() && out.command.size() <= kCommandMax;
}

// The requests that read host figures run as their user. The agent names
// root and never changes identity for them: any other account is refused.
bool user_is_self(const std::string& user) {
  const auto account = account_by_name(user);
  return account && account->uid == ::geteuid();
}

bool host_resolves(std::string& host) {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return false;
  host = name;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name, nullptr, &hints, &res) != 0) return false;
  ::freeaddrinfo(res);
  return true;
}

// "<prefix> <text>" with one newline at its end, cut to a reply line.
std::string reply_line(std::string_view prefix, std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  std::string line;
  line.reserve(prefix.size() + 1 + text.size() + 1);
  line.append(prefix).append(1, ' ').append(text);
  if (line.size() > kSysmonLineMax - 1) line.resize(kSysmonLineMax - 1);
  line += '\n';
  return line;
}

// Runs a host program with fixed arguments and gives its output lines;
// false when it cannot be started. Its exit status does not matter, as
// for a pipe.
bool run_host(const char* program, std::string_view args, std::vector<std::string>& lines) {
  lines.clear();
  const std::string path = host_path(program);
  if (::access(path.c_str(), X_OK) != 0) return false;
  std::string cmdline = tool_command_of(path);
  append_tool_args(cmdline, args);
  std::string out;
  const int r = run_tool_output(cmdline, out, kHostOutputMax);
  if (r == 0 || (r < 0 && out.empty())) return false;
  sysmon_split_lines(std::span<const std::string>(&out, 1), lines);
  return true;
}

// ps with its heading (and, as the product always did, any line naming
// COMMAND) left out.
bool run_ps(std::string_view args, std::vector<std::string>& lines) {
  if (!run_host("/bin/ps", args, lines)) return false;
  std::erase_if(lines, [](const std::string& l) { return l.find("COMMAND") != std::string::npos; });
  return true;
}

// The text after the fifth column, with the blanks in front of it.
std::string_view after_fifth_column(std::string_view line) {
  std::size_t i = 0;
  for (int col = 0; col < 5; ++col) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  return line.substr(i, kProcessTextMax);
}

std::string conf_path(const char* name) { return g_root + "/conf/" + name; }

// A list file as "DSYS100" lines: every line but those beginning with '#'
// or a blank. 1; -1 when it cannot be read.
int read_conf(const char* name, LineList& lines) {
  const std::string path = conf_path(name);
  std::FILE* f = fopen_regular(path.c_str());
  if (f == nullptr) return record_error(-1, "%s: file(%s) read error.", kModuleName, path.c_str());
  char* buf = nullptr;
  std::size_t cap = 0;
  ssize_t n;
  while ((n = ::getline(&buf, &cap, f)) > 0) {
    const std::string_view line(buf, static_cast<std::size_t>(n));
    if (line[0] == '#' || line[0] == ' ' || line[0] == '\t') continue;
    lines.push_back(reply_line("DSYS100", line));
  }
  std::free(buf);
  std::fclose(f);
  return 1;
}

// Whether a line can be stored as it was sent: no NUL or line feed inside
// (either would cut or split it), and short enough that read_conf gives it
// back whole after its code. A line beginning with '#' or a blank is the
// list's comment: stored as sent, and by design not read back.
bool conf_line_storable(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (line.find_first_of(std::string_view("\0\n", 2)) != std::string_view::npos) return false;
  return line.size() <= kSysmonLineMax - 1 - std::string_view("DSYS100 ").size();
}

// Stores lines as the list file, one a line. 1 with "PEND <mtime>" in
// request (nothing for an empty list); -1, the file untouched, also for a
// line that cannot be stored as it was sent.
int write_conf(const char* name, SysmonRequest request, const LineList& lines) {
  std::fill(request.begin(), request.end(), '\0');
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!conf_line_storable(lines[i]))
      return record_error(-1, "%s: file(%s) line %zu cannot be stored as it is.", kModuleName, name, i + 1);
  std::string content;
  for (const std::string& l : lines) {
    content += l;
    if (l.empty() || l.back() != '\n') content += '\n';
  }
  const std::string path = conf_path(name);
  if (atomic_write_file(path, content, 0644) != 0)
    return record_error(-1, "%s: file(%s) write error!", kModuleName, path.c_str());
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return record_error(-1, "%s: file(%s) write error!", kModuleName, path.c_str());
  if (!lines.empty()) std::snprintf(request.data(), request.size(), "PEND %ld", static_cast<long>(st.st_mtime));
  return 1;
}

int do_processes(LineList& lines) {
  std::vector<std::string> out;
  if (!run_ps(kPsProcesses, out)) return record_error(-1, "%s: PS command execution error!", kModuleName);
  for (const std::string& l : out) lines.push_back(reply_line("RPRS100", after_fifth_column(l)));
  return read_conf("process.conf", lines) == 1 ? 1 : 0;
}

int do_top_cpu(LineList& lines) {
  std::vector<std::string> out;
  if (!run_ps(kPsCpu, out))
    return record_error(-1, "%s: Command(%s) execution error!", kModuleName,
                        "/bin/ps -w -eo pcpu,args --sort -pcpu|grep -v 'COMMAND'");
  for (std::size_t i = 0; i < out.size() && i < kTopCpuLines; ++i) lines.push_back(reply_line("RPCU100", out[i]));
  return read_conf("proc_cpu.conf", lines) == 1 ? 1 : 0;
}

int do_disks(LineList& lines) {
  std::vector<std::string> out;
  if (!run_host("/bin/df", "-k", out)) return record_error(-1, "%s: Command Execution error!", kModuleName);
  for (std::size_t i = 1; i < out.size(); ++i) lines.push_back(reply_line("RDSK100", out[i]));
  return read_conf("disk.conf", lines) == 1 ? 1 : 0;
}

int do_performance(const std::string& host, LineList& lines) {
  std::vector<std::string> out;
  if (!run_host("/usr/bin/uptime", "", out)) return record_error(-1, "%s: Load Command execution error!", kModuleName);
  char text[kSysmonLineMax + 1];
  std::snprintf(text, sizeof text, "%s %s", host.c_str(), out.empty() ? "" : out[0].c_str());
  lines.push_back(reply_line("RLAD100", text));

  if (!run_host("/usr/bin/mpstat", "1 2", out)) return record_error(0, "%s: CPU Command execution error!", kModuleName);
  // The last line with four figures after two words: the averages.
  float cpu[4] = {};
  for (const std::string& l : out) {
    float v[4];
    if (std::sscanf(l.c_str(), "%*s%*s%f%f%f%f", &v[0], &v[1], &v[2], &v[3]) == 4) std::copy(v, v + 4, cpu);
  }
  std::snprintf(text, sizeof text, "%s %3.2f %3.2f %3.2f %3.2f", host.c_str(), static_cast<double>(cpu[0]),
                static_cast<double>(cpu[1]), static_cast<double>(cpu[2]), static_cast<double>(cpu[3]));
  lines.push_back(reply_line("RCPU100", text));

  if (!run_host("/usr/bin/free", "", out)) return record_error(0, "%s: MEM Command execution error!", kModuleName);
  // The last line with three numbers after a word (with free's usual
  // output, the swap line).
  long long mem[3] = {};
  for (const std::string& l : out) {
    long long v[3];
    if (std::sscanf(l.c_str(), "%*s%lld%lld%lld", &v[0], &v[1], &v[2]) == 3) std::copy(v, v + 3, mem);
  }
  std::snprintf(text, sizeof text, "%s %lld %lld %lld", host.c_str(), mem[0], mem[1], mem[2]);
  lines.push_back(reply_line("RMEM100", text));

  if (!run_ps(kPsTop, out)) return record_error(0, "%s: Command execution error!", kModuleName);
  for (std::size_t i = 0; i < out.size() && i < kTopProcessLines; ++i) lines.push_back(reply_line("RPSA100", out[i]));
  return 1;
}

// A list write and the daemons told of it; their absence is recorded but
// the write still counts.
int do_write(const char* file, std::initializer_list<const char*> daemons, SysmonRequest request,
             const LineList& lines) {
  const int r = write_conf(file, request, lines);
  if (r != 1) return r;
  // The file is written: a daemon not running reads it when it starts.
  for (const char* d : daemons) (void)sysmon_signal_daemon(d, SIGHUP);
  return r;
}

// Whether the process runs program: argv[0] names it, or argv[1] does when
// an interpreter runs it as a script. False when /proc cannot tell.
bool process_runs(const char* pid, const std::string& program) {
  const std::string path = std::string("/proc/") + pid + "/cmdline";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buf[8192];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const std::string_view args(buf, got);
  const std::size_t end0 = args.find('\0');
  if (end0 == std::string_view::npos) return args == program;
  if (args.substr(0, end0) == program) return true;
  const std::string_view rest = args.substr(end0 + 1);
  return rest.substr(0, rest.find('\0')) == program;
}

}  // namespace

void sysmon_split_lines(std::span<const std::string> fragments, LineList& lines) {
  for (const std::string& f : fragments) {
    // The received length, not the first NUL: only a C string's terminating
    // NULs are dropped; one inside stays in its line for the writer to refuse.
    std::string_view s(f);
    while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
    while (!s.empty()) {
      const std::size_t nl = s.find('\n');
      lines.emplace_back(s.substr(0, nl));
      if (nl == std::string_view::npos) break;
      s.remove_prefix(nl + 1);
    }
  }
}

int sysmon_set_root(int mode, std::string_view root) {
  if (mode != 1) return -1;
  g_root.assign(root.substr(0, kSysmonRootMax));
  return 0;
}

const std::string& sysmon_root() { return g_root; }

int sysmon_last_error(int mode, SysmonErrorRecord* rec) {
  if (mode == 0) {
    g_error = LastError{};
    return 0;
  }
  if (mode != 1 || rec == nullptr || !g_error.set) return 0;
  rec->level = g_error.level;
  if (rec->text.empty()) return 0;
  const std::size_t n = std::min(g_error.text.size(), rec->text.size() - 1);
  std::memcpy(rec->text.data(), g_error.text.data(), n);
  rec->text[n] = '\0';
  return static_cast<int>(n);
}

int sysmon_signal_daemon(const char* name, int sig) {
  const std::string program = g_root + "/sbin/" + name;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return record_error(-1, "%s: daemon_sig command execute error!", kModuleName);
  int found = 0;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (!process_runs(e->d_name, program)) continue;
    ProcStat st;
    if (read_proc_stat(static_cast<pid_t>(pid), st) != 1) continue;
    ++found;
    // One started by hand from a shell is not the product's daemon. Checked
    // again as it is signalled: the listed pid may be another's by then.
    const std::string name = e->d_name;
    ProcessProof proof;
    uint64_t ticks = 0;
    // The process listed, by its start in a clock no step moves.
    if (proc_start_ticks(static_cast<pid_t>(pid), ticks) == 1) proof.start_ticks = ticks;
    proof.holds = [&](pid_t p) {
      ProcStat now;
      return process_runs(name.c_str(), program) && read_proc_stat(p, now) == 1 && now.ppid == 1;
    };
    if (st.ppid == 1) (void)signal_proven(static_cast<pid_t>(pid), sig, proof);  // counted by the caller as running
  }
  ::closedir(proc);
  if (found == 0)
    return record_error(-1, "%s: SIGHUP initial fail. Because agent(%s) not active.", kModuleName, name);
  return 0;
}

int sysmon_do_command(SysmonRequest request, LineList& lines) {
  std::string host;
  if (!host_resolves(host)) return record_error(-1, "%s: gethostbyname(%s) unknown!", kModuleName, host.c_str());
  Request req;
  if (!parse_request(std::string_view(request.data(), request.size()), req))
    return record_error(-1, "%s: cmd_parse error!", kModuleName);

  const std::string& code = req.code;
  const bool reads = code == "SYS" || code == "PRS" || code == "TPCU" || code == "DSK" || code == "PEF";
  if (reads && !user_is_self(req.user)) return record_error(-1, "%s: invalid userid.", kModuleName);

  if (code == "SYS") return read_conf("syscheck.conf", lines);
  if (code == "PRS") return do_processes(lines);
  if (code == "TPCU") return do_top_cpu(lines);
  if (code == "DSK") return do_disks(lines);
  if (code == "PEF") return do_performance(host, lines);
  if (code == "SSVE") return do_write("syscheck.conf", {"kv_schd", "kv_perf"}, request, lines);
  if (code == "PSVE") return do_write("process.conf", {"kv_schd"}, request, lines);
  if (code == "SPCU") return do_write("proc_cpu.conf", {"kv_schd"}, request, lines);
  if (code == "DSVE") return do_write("disk.conf", {}, request, lines);
  // CMD (a command string to run) is not served: nothing sends it, and it
  // would run whatever the console names.
  return record_error(-1, "%s: Command(%s) error!", kModuleName, code.c_str());
}

}  // namespace kv
