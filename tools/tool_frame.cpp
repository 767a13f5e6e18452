#include "tool_frame.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/label.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/procstat.h"
#include "kv/progress.h"
#include "kv/reza.h"
#include "kv/securelog.h"
#include "kv/sudb.h"
#include "kv/textutil.h"

namespace kv::tool {
namespace {

constexpr const char* kAgentName = "kvad";
constexpr size_t kMessageMax = 1024;  // a SecureLog message holds 1023 characters

const ToolInfo* g_tool = nullptr;
bool g_securelog = false;
// Run by the agent (-x): the agent logs the command itself, so the tool
// writes no entry of its own.
bool g_agent_run = false;

const ToolInfo& current() {
  static const ToolInfo none{};
  return g_tool != nullptr ? *g_tool : none;
}

// The first-set-up rule: with the module not loaded, root may create the
// first database, and only that.
bool bootstrap_allowed(int which) {
  if (::getuid() != 0) return false;
  require_root();
  mls_init_paths();
  return mls_db_exists(which) == 0;
}

// ---- what the tool says while it holds a lock ----
//
// Standard output and standard error go to memory from the moment the tool
// takes its first lock until it has left the last, and are written then: a
// console that stops reading, or a pipe nobody reads, never holds the
// agent's or another tool's writers out of a list.

struct HeldStream {
  int fd;          // 1 or 2
  int saved = -1;  // the stream's own destination while it is held
  int mem = -1;    // what was said meanwhile
};

HeldStream g_held[2] = {{STDOUT_FILENO}, {STDERR_FILENO}};
bool g_holding = false;

// The first lock is held. Nothing is flushed here (that would write while
// holding it): what stdio still buffers reaches the memory first, in order.
void hold_output() {
  if (g_holding) return;
  for (HeldStream& s : g_held) {
    s.saved = ::fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
    if (s.saved < 0) continue;  // closed: nothing to hold
    s.mem = ::memfd_create("kv-held-output", MFD_CLOEXEC);
    if (s.mem >= 0 && ::dup2(s.mem, s.fd) == s.fd) continue;
    // Not held: the stream goes on as it was.
    if (s.mem >= 0) ::close(s.mem);
    ::close(s.saved);
    s.mem = s.saved = -1;
  }
  g_holding = true;
}

void write_whole(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
    } else {
      return;  // nobody to say it to
    }
  }
}

// The last lock is left: the streams go back and what was held is written.
void release_output() {
  if (!g_holding) return;
  std::fflush(stdout);
  std::fflush(stderr);
  g_holding = false;
  for (HeldStream& s : g_held) {
    if (s.mem < 0) continue;
    ::dup2(s.saved, s.fd);
    ::close(s.saved);
    char buf[8192];
    off_t at = 0;
    ssize_t n;
    while ((n = ::pread(s.mem, buf, sizeof buf, at)) > 0 || (n < 0 && errno == EINTR)) {
      if (n < 0) continue;
      write_whole(s.fd, buf, static_cast<size_t>(n));
      at += n;
    }
    ::close(s.mem);
    s.mem = s.saved = -1;
  }
}

bool is_held_stream_fd(int fd) {
  for (const HeldStream& s : g_held)
    if (fd == s.saved || fd == s.mem) return true;
  return false;
}

// A tool that ends inside a lock (a refusal or a fatal error while it
// checks under the lock) lets go of every lock before it says why: its
// descriptors are closed as its end would close them, then the held output
// is written.
void release_output_at_exit() {
  if (!g_holding) return;
  std::fflush(nullptr);
  std::vector<int> open_fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd > STDERR_FILENO && fd != own) open_fds.push_back(static_cast<int>(fd));
    }
    ::closedir(d);
  }
  for (int fd : open_fds)
    if (!is_held_stream_fd(fd)) ::close(fd);
  release_output();
}

void hold_output_under_locks() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // stdio picks a stream's buffering at its first use, by what is behind it
  // then: a console keeps its line buffering even when that use comes while
  // the output is held.
  if (::isatty(STDOUT_FILENO) == 1) std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  pf_set_locks_taken_hook(hold_output);
  pf_set_locks_left_hook(release_output);
  std::atexit(release_output_at_exit);
}

}  // namespace

void begin(const ToolInfo& s) {
  g_tool = &s;
  hold_output_under_locks();
}

const ToolInfo& current_tool() { return current(); }

void require_program_name(int argc, char** argv) {
  const ToolInfo& s = current();
  const char* arg0 = argc > 0 ? argv[0] : nullptr;
  if (arg0 != nullptr && std::strcmp(base_name(arg0), s.name) == 0) return;
  const char* shown = arg0 != nullptr ? arg0 : "";
  errno = 0;
  switch (s.name_message) {
    case NameMessage::kReport:
      err_report("%s is not an understood name.\n", shown);
      break;
    case NameMessage::kReportBare:
      err_report("%s is not an understood name.", shown);
      break;
    case NameMessage::kPlain:
      std::printf("%s is not an understood name.\n", shown);
      break;
    case NameMessage::kErrorPlain:
      std::printf("Error: %s is not an understood name.\n", shown);
      break;
  }
  std::fflush(stdout);
  std::exit(s.name_status);
}

bool agent_mode_requested(int argc, char** argv) { return argc > 1 && std::strcmp(argv[1], "-x") == 0; }

int check_agent_caller() {
  if (check_so_caller() != 0) return -1;
  // The label alone would let any officer's program speak for the agent.
  return process_has_name(::getppid(), kAgentName) == 1 ? 0 : -1;
}

void refuse_access() {
  const ToolInfo& s = current();
  if (s.refusal_text != nullptr) {
    std::fputs(s.refusal_text, stdout);
    std::fflush(stdout);
    std::exit(1);
  }
  errno = EACCES;
  err_fatal("%s", s.name);
}

void require_access(int argc, char** argv) {
  const ToolInfo& s = current();
  bool allowed = false;
  if (s.agent_mode && agent_mode_requested(argc, argv)) {
    g_agent_run = true;
    allowed = check_agent_caller() == 0;
  } else {
    switch (s.access) {
      case Access::kNone:
      case Access::kOwn:
        return;
      case Access::kType1:
        allowed = check_admin_access(1) == 0;
        break;
      case Access::kType2:
        allowed = check_admin_access(2) == 0;
        break;
      case Access::kBootstrap:
        allowed = kmod_get_state() == kModNotLoaded ? bootstrap_allowed(s.bootstrap_db)
                                                    : check_admin_access(2) == 0;
        break;
    }
  }
  if (!allowed) refuse_access();
}

void require_root() { reza_get_root_or_exit(); }

void init_paths() {
  if (current().mls_paths) mls_init_paths();
  if (current().su_paths) sudb_init_paths();
}

void init_securelog() {
  if (current().securelog) g_securelog = securelog_init_default() == 0 && !g_agent_run;
}

void securelog_off() { g_securelog = false; }

bool securelog_on() { return g_securelog; }

int run(const ToolInfo& s, int argc, char** argv, Routine routine) {
  begin(s);
  if (s.name_check) require_program_name(argc, argv);
  require_access(argc, argv);
  require_root();
  init_paths();
  init_securelog();
  return exit_status(routine(argc, argv));
}

void print_banner() {
  const ToolInfo& s = current();
  print_version_banner(s.name, s.version.major, s.version.minor, s.version.patch);
}

void exit_with_banner(int status) {
  print_banner();
  std::fflush(stdout);
  std::exit(status);
}

void fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  errno = 0;
  err_vreport(fmt, ap);
  va_end(ap);
  std::exit(1);
}

void report(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  errno = 0;
  err_vreport(fmt, ap);
  va_end(ap);
}

namespace {

void vlog(const char* fmt, va_list ap, const char* tail) {
  char text[kMessageMax];
  std::vsnprintf(text, sizeof text, fmt, ap);
  if (tail != nullptr) {
    std::printf("%s%s", text, tail);
    std::fflush(stdout);
  }
  if (g_securelog) securelog_event(1, current().name, text);
}

}  // namespace

void result(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(fmt, ap, "\n");
  va_end(ap);
}

void log_event(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(fmt, ap, nullptr);
  va_end(ap);
}

void result_block(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog(fmt, ap, "\n\n");
  va_end(ap);
}

void print_error_stderr(const char* context) {
  const int err = errno;
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", context, errtab_text(err, kLangEnglish));
  std::fflush(stderr);
}

int report_action_error() {
  const int err = errno != 0 ? errno : EIO;
  errno = err;
  print_error_stderr("Error");
  return err;
}

char scan_flags(int argc, char** argv, const char* optstring, void (*usage)(), bool* skipped) {
  ::opterr = 0;
  char last = 0;
  int c;
  while ((c = ::getopt(argc, argv, optstring)) != -1) {
    if (c == 'v') exit_with_banner(1);
    if (c == 'h') {
      usage();
      std::fflush(stdout);
      std::exit(1);
    }
    if (c == '?' || c == ':') {
      *skipped = true;
    } else {
      last = static_cast<char>(c);
    }
  }
  return last;
}

void print_row(std::string_view row) {
  const std::string line = row_line(row, kRowLineMax);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

void print_rowf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  const int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n < 0) {
    va_end(again);
    return;
  }
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), fmt, again);
  va_end(again);
  print_row(std::string_view(buf.data(), static_cast<size_t>(n)));
}

int parse_number(const char* text, int lo, int hi) {
  if (text == nullptr || *text == '\0') return err_set(lerr::kNotNumeric);
  const int v = parse_decimal(text);
  if (v < 0 || v < lo || v > hi) return -1;
  return v;
}

namespace {

// The runner's report descriptor: only the pipe it named, past standard
// error, made not to block (a full pipe has said enough already).
int report_fd() {
  const char* v = ::secure_getenv(kProgressFdEnv);
  const char* colon = v != nullptr ? std::strchr(v, ':') : nullptr;
  if (colon == nullptr || colon == v || colon - v > 4) return -1;
  const std::string number(v, static_cast<std::size_t>(colon - v));
  if (is_all_digits(number.c_str()) != 1 || is_all_digits(colon + 1) != 1 || std::strlen(colon + 1) > 20) return -1;
  const int fd = std::atoi(number.c_str());
  const unsigned long long ino = std::strtoull(colon + 1, nullptr, 10);
  struct stat st {};
  if (fd <= STDERR_FILENO || ::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) ||
      static_cast<unsigned long long>(st.st_ino) != ino)
    return -1;
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || (fl & O_ACCMODE) == O_RDONLY || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return -1;
  return fd;
}

}  // namespace

void work_step() {
  constexpr int64_t kEveryNs = 10000000;
  static const int fd = report_fd();
  static unsigned long long steps = 0;
  static int64_t said_ns = INT64_MIN / 2;
  ++steps;
  if (fd < 0) return;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const int64_t now = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  if (now - said_ns < kEveryNs) return;
  said_ns = now;
  char line[32];
  const int n = std::snprintf(line, sizeof line, "%llu\n", steps);
  // A full pipe or a reader gone: the runner has its sign already, or no
  // longer looks; neither ends the tool (SIGPIPE is held and taken back).
  const int saved = errno;
  sigset_t pipe_sig, before;
  sigemptyset(&pipe_sig);
  sigaddset(&pipe_sig, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_sig, &before);
  sigset_t pending;
  const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  if (::write(fd, line, static_cast<size_t>(n)) < 0 && errno == EPIPE && !was_pending) {
    const timespec none{0, 0};
    ::sigtimedwait(&pipe_sig, nullptr, &none);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
}

}  // namespace kv::tool
