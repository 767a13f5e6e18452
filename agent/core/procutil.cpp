/*
 * Keeps the process-level helpers of kvad: signal handlers that only set sig_atomic_t flags, read
 * and cleared later by the loops through the take_* functions, plus a connection child's SIGTERM
 * handler that also ends the programs run under its pid and shuts its console socket down. The
 * remaining helpers daemonise with two forks, read and range-check pid files, find the owner of a
 * /proc entry, describe the host and kernel, and read clocks. Tokens come from getrandom through
 * fill_random and are mapped onto 62 letters and digits without bias.
 */
#include "core/procutil.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/agentlog.h"
#include "core/messages.h"
#include "core/texthelp.h"
#include "core/toolrun.h"
#include "kv/hostaddr.h"

namespace kv {
namespace {

// Set by SIGHUP in both the daemon and a connection child; only take_reload_request clears it.
volatile sig_atomic_t g_reload = 0;
volatile sig_atomic_t g_terminate = 0;
volatile sig_atomic_t g_child_exited = 0;
volatile sig_atomic_t g_rt_stop = 0;
// Stays -1 until install_child_signals stores the connection, so on_child_sigterm shuts nothing
// down before then.
volatile sig_atomic_t g_child_conn_fd = -1;

void on_sighup(int) { g_reload = 1; }
void on_sigterm(int) { g_terminate = 1; }
void on_sigchld(int) { g_child_exited = 1; }
void on_sigusr2(int) { g_rt_stop = 1; }

// shutdown(2) is async-signal-safe: the child's blocked read of the next
// command then sees the end of the connection and its loop ends. The
// programs the session runs end with it at once (kill(2) is safe too).
void on_child_sigterm(int) {
  g_terminate = 1;
  end_programs_of(::getpid());
  const int fd = g_child_conn_fd;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

// SA_RESTART makes a call interrupted by these handlers resume instead of failing with EINTR; the
// result of sigaction is not checked.
void set_handler(int sig, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(sig, &sa, nullptr);
}

// getrandom may return fewer bytes than asked, so the loop advances by each count returned until
// len reaches zero; EINTR simply retries.
void fill_random(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t n = ::getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Tokens guard sessions: never hand out a predictable one.
      std::abort();
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace

// ---- signals ----

void install_signals(bool foreground) {
  set_handler(SIGHUP, on_sighup);
  set_handler(SIGTERM, on_sigterm);
  set_handler(SIGPIPE, SIG_IGN);
  set_handler(SIGCHLD, on_sigchld);
  if (foreground) set_handler(SIGINT, on_sigterm);
}

// Clearing the flags matters because fork copies them: a terminate or child-exit the daemon saw
// before forking would otherwise be acted on by the child. SIGHUP keeps its handler.
void reset_signals(bool foreground) {
  set_handler(SIGTERM, SIG_DFL);
  set_handler(SIGPIPE, SIG_DFL);
  set_handler(SIGCHLD, SIG_DFL);
  if (foreground) set_handler(SIGINT, SIG_DFL);
  g_terminate = 0;
  g_child_exited = 0;
}

// The descriptor is stored before the handler is installed, so a SIGTERM arriving right after
// installation already finds it.
void install_child_signals(int conn_fd) {
  g_child_conn_fd = conn_fd;
  set_handler(SIGTERM, on_child_sigterm);
  set_handler(SIGPIPE, SIG_IGN);
  set_handler(SIGHUP, on_sighup);
}

void arm_sigusr2() { set_handler(SIGUSR2, on_sigusr2); }

// Blocking first means a signal arriving between a loop's flag check and its wait stays pending
// until ppoll unblocks it with old_mask, so no wakeup is lost.
void block_loop_signals(sigset_t* old_mask) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &set, old_mask);
  // The mask to wait with lets these through, whatever was blocked before.
  sigdelset(old_mask, SIGHUP);
  sigdelset(old_mask, SIGTERM);
  sigdelset(old_mask, SIGINT);
  sigdelset(old_mask, SIGCHLD);
}

void restore_signal_mask(const sigset_t& mask) { ::sigprocmask(SIG_SETMASK, &mask, nullptr); }

bool reload_requested() { return g_reload != 0; }

// Read then clear: several SIGHUPs before this call fold into one request.
bool take_reload_request() {
  if (g_reload == 0) return false;
  g_reload = 0;
  return true;
}

bool terminate_requested() { return g_terminate != 0; }

bool take_child_exited() {
  if (g_child_exited == 0) return false;
  g_child_exited = 0;
  return true;
}

bool rt_stop_requested() { return g_rt_stop != 0; }

// SIGCHLD signals can merge, so waitpid is repeated until it reports no finished child (0) or no
// children at all (-1); exit statuses are discarded.
std::vector<pid_t> reap_children() {
  std::vector<pid_t> pids;
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) break;
    pids.push_back(pid);
  }
  return pids;
}

// ---- processes ----

int daemonize() {
  // Flushing before fork keeps buffered stdio output from being written once by each process.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    agent_log("INIT_DAEMON", LogLevel::Debug, "Fork1 : %s", error_text_en(AgentCode(errno)));
    std::exit(1);
  }
  // _exit leaves the exiting parent without atexit handlers or a second stdio flush.
  if (pid > 0) ::_exit(0);
  pid = ::fork();
  if (pid < 0) {
    agent_log("INIT_DAEMON", LogLevel::Debug, "Fork2 : %s", error_text_en(AgentCode(errno)));
    std::exit(1);
  }
  if (pid > 0) ::_exit(0);
  if (::setsid() < 0) {
    agent_log("INIT_DAEMON", LogLevel::Debug, "Setsid : %s", error_text_en(AgentCode(errno)));
    std::exit(1);
  }
  if (::chdir("/") < 0) {
    agent_log("INIT_DAEMON", LogLevel::Debug, "Chdir : %s", error_text_en(AgentCode(errno)));
    std::exit(1);
  }
  ::umask(0);
  int in = ::open("/dev/null", O_RDONLY);
  int out = ::open("/dev/null", O_WRONLY);
  if (in >= 0) ::dup2(in, STDIN_FILENO);
  if (out >= 0) {
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
  }
  // A descriptor of 0-2 is the standard stream just redirected (open returns 0 when stdin was
  // closed), so only higher ones are closed.
  if (in > STDERR_FILENO) ::close(in);
  if (out > STDERR_FILENO) ::close(out);
  return 1;
}

int become_root(uid_t expected_euid) {
  if (::setuid(0) != 0) {
    // Judged by the effective uid below.
  }
  return ::geteuid() == expected_euid ? 1 : 0;
}

int kill_process(pid_t pid, int sig) { return ::kill(pid, sig) == 0 ? 1 : -1; }

int is_allowed_signal(int sig) {
  return (sig == SIGHUP || sig == SIGKILL || sig == SIGALRM || sig == SIGTERM) ? 1 : 0;
}

// "re" opens the file close-on-exec; at most 19 characters of the first line are read.
pid_t read_pid_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return -1;
  char line[20] = {};
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  char* word = got ? first_word(line) : nullptr;
  if (word == nullptr) return agent_err_set(AgentError::kPidFileEmpty);
  if (is_integer_string(word) != 1) return agent_err_set(AgentError::kInvalidPid);
  // Only a real process id: 0 and negative values would signal a whole
  // process group, or every process, when the pid is used with kill.
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(word, &end, 10);
  // Example: a file holding "0" passes the integer check but fails here, giving -1 with errno
  // 10017; INT_MAX bounds the value to what pid_t holds.
  if (errno != 0 || v <= 0 || v > INT_MAX) return agent_err_set(AgentError::kInvalidPid);
  return static_cast<pid_t>(v);
}

// The directory is opened and stat'ed through its descriptor; on failure uid is left unchanged.
int proc_owner_uid(pid_t pid, uid_t& uid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld", static_cast<long>(pid));
  int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  int r = ::fstat(fd, &st);
  ::close(fd);
  if (r != 0) return -1;
  uid = st.st_uid;
  return 1;
}

// ---- host ----

int64_t local_ip_address(std::span<char, 16> out) {
  char dotted[16] = {};
  int64_t ip = local_host_ip(dotted, sizeof dotted);
  if (ip < 0) return -1;
  // snprintf keeps the copy within out's 16 bytes and NUL-terminated.
  std::snprintf(out.data(), out.size(), "%s", dotted);
  return ip;
}

// Example: "2.6.9-42.ELsmp" on a 64-bit build gives parts 2, 6 and 9 (the "-42" is skipped up to
// the next dot), so 0xE8000000 | 2<<16 | 6<<8 | 9 = 0xE8020609. Each part is capped at 255 to fit
// its byte.
uint32_t platform_word_of(const char* release) {
  uint32_t word = sizeof(void*) == 8 ? 0xE8000000u : 0xC8000000u;
  int part[3] = {0, 0, 0};
  const char* p = release != nullptr ? release : "";
  // Parts not found stay 0: "5.10" gives patch 0.
  for (int i = 0; i < 3 && *p != '\0'; ++i) {
    long v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      if (v > 255) v = 255;
      ++p;
    }
    part[i] = static_cast<int>(v);
    while (*p != '\0' && *p != '.') ++p;  // "18-8" counts as 18
    if (*p == '.') ++p;
  }
  return word | (static_cast<uint32_t>(part[0]) << 16) | (static_cast<uint32_t>(part[1]) << 8) |
         static_cast<uint32_t>(part[2]);
}

int platform_word(uint32_t& out) {
  std::string release;
  if (os_release_string(release) != 1) {
    // Without a release only the architecture bits are set, and 0 reports it.
    out = platform_word_of("");
    return 0;
  }
  out = platform_word_of(release.c_str());
  agent_log("SET_OSI", LogLevel::Debug, "OS Version : [%d / %d / %d]", static_cast<int>((out >> 16) & 0xff),
            static_cast<int>((out >> 8) & 0xff), static_cast<int>(out & 0xff));
  return 1;
}

int os_release_string(std::string& out) {
  struct utsname u {};
  if (::uname(&u) != 0) return 0;
  out = u.release;
  if (out.size() > 127) out.resize(127);
  return 1;
}

int os_name_string(std::string& out) {
  struct utsname u {};
  if (::uname(&u) != 0) return 0;
  out = std::string(u.sysname) + " " + u.release;
  if (out.size() > 127) out.resize(127);
  return 1;
}

// ---- clocks ----

int64_t now_seconds() {
  struct timeval tv {};
  if (::gettimeofday(&tv, nullptr) != 0) return -1;
  return tv.tv_sec;
}

int now_microseconds() {
  struct timeval tv {};
  if (::gettimeofday(&tv, nullptr) != 0) return 0;
  // tv_usec is below 1000000, so it fits an int.
  return static_cast<int>(tv.tv_usec);
}

std::string ctime_now() {
  std::time_t t = std::time(nullptr);
  char buf[64] = {};
  // ctime_r needs at least 26 bytes; its text ends in a newline, removed below.
  if (::ctime_r(&t, buf) == nullptr) return {};
  std::string s = buf;
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// ---- tokens ----

char random_alnum_char() {
  // A two-byte span yields one character and its NUL.
  char c[2];
  random_token(c);
  return c[0];
}

int random_token(std::span<char> buf) {
  if (buf.empty()) return 1;
  // 62 letters and digits; bytes from 248 up are drawn again so each is
  // equally likely.
  static constexpr char kAlnum[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::size_t filled = 0;
  // want leaves room for the NUL; an empty span returns before any write.
  const std::size_t want = buf.size() - 1;
  unsigned char pool[128];
  // The 128-byte pool is refilled whenever its bytes are used or rejected before the token is
  // complete.
  while (filled < want) {
    fill_random(pool, sizeof pool);
    for (unsigned char b : pool) {
      // 248 is 4 × 62, so each of the 62 characters comes from exactly four byte values.
      if (b >= 248) continue;
      buf[filled++] = kAlnum[b % 62];
      if (filled == want) break;
    }
  }
  buf[want] = '\0';
  static_assert(sizeof kAlnum == 63);
  return 1;
}

}  // namespace kv
