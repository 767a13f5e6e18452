#include "daemon.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "collect.h"
#include "integrity_check.h"
#include "klog.h"
#include "kv/seams.h"
#include "storage.h"
#include "violation.h"
#include "kv/fileutil.h"
#include "kv/hostaddr.h"
#include "kv/kmod.h"
#include "kv/label.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/privretry.h"
#include "kv/proc_signal.h"
#include "kv/procstat.h"
#include "kv/securelog.h"
#include "kv/textutil.h"
#include "logd_state.h"
#include "logdb.h"

namespace kv {
namespace {

constexpr const char* kProgram = "kvlogd";

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
volatile sig_atomic_t g_schedule = 0;

void on_signal(int sig) { logd_signal_flag(sig); }

// The pid file, held open under a write lock for the daemon's life, so a
// second daemon can never collect the same records.
int g_pid_fd = -1;
std::string g_pid_path;

// Signals the cycle serves: blocked while it works, let in by the sleep.
sigset_t loop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  return set;
}

// A start-up failure: logged and printed, then exit 1.
[[noreturn]] void fail_start(int output, const char* fmt, const char* arg = nullptr) {
  char text[1100];
  std::snprintf(text, sizeof text, fmt, arg != nullptr ? arg : "");
  logd_log_event(output, kEvStart, kLevelError, "%s", text);
  std::printf("%s\n", text);
  std::fflush(stdout);
  std::exit(1);
}

// Which file and key made the configuration fail, beside the fixed text:
// on standard error (while there is one) and in the log.
void report_config_fault(int output, int event, const std::string& fault, bool to_stderr) {
  if (fault.empty()) return;
  logd_log_event(output, event, kLevelError, "%s", fault.c_str());
  if (to_stderr) {
    std::fprintf(stderr, "%s\n", fault.c_str());
    std::fflush(stderr);
  }
}

int securelog_setup(const LogdConfig& cfg) {
  return securelog_init(kSecureLogIdent, cfg.securelog_path, cfg.securelog_size, cfg.securelog_files,
                        cfg.kvopt.ModulePending == 'Y' ? 0 : 1);
}

// How long a start looks again for the pid file a stopping daemon removed
// while this one locked it.
constexpr int kPidFileRenamedMs = 1000;

bool lock_pid_file() {
  bool opened = true;
  const auto open = [&opened] {
    // A link or FIFO at the name goes: a daemon that ran without its lock
    // would let the next start collect beside it.
    // No other user opens it, so no other user's lock is ever on it.
    const int fd = open_own_lock_file(g_pid_path, O_RDWR, 0600, priv_open);
    opened = fd >= 0;
    return fd;
  };
  // A name this start took back itself is no pid file a stopping daemon
  // removed: it is looked at again however long the take-back took.
  bool took_back = false;
  const auto take = [&took_back](int fd) {
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
      // A daemon takes only the write lock: a reader's lock (one that
      // opened a gone daemon's file) is no daemon. That file's name is
      // taken back and the lock taken on the file made there in its place.
      const int e = errno;
      if (write_lock_holder(fd) == 0 && remove_name_of(g_pid_path, fd) == 0) took_back = true;
      errno = e;
      return -1;
    }
    // Locked, so no daemon holds it: a file with a second name or of
    // another owner (a file outside linked there), or one other users may
    // open, is no pid file of its own, and is never written. Its name is
    // taken back, and the lock taken again on the file made there in its
    // place. A name that cannot be taken back leaves no pid file held,
    // never that one written.
    struct stat st{};
    if (::fstat(fd, &st) == 0 && (!is_sole_own_file(st) || (st.st_mode & 077) != 0)) {
      if (remove_name_of(g_pid_path, fd) != 0) return -1;
      took_back = true;
    }
    return 0;
  };
  // Starts take the pid file in turn: a name one takes back (a reader's
  // lock is on its file) is never the file another has just made and locked
  // there, which would run on with no name beside the next.
  const PfListLock turn(g_pid_path);
  if (!turn.held()) return false;
  // Held on the file the name leads to once locked: a daemon that stops
  // removes its pid file, and one that locked that file as it went would
  // run beside the next.
  for (int round = 0; round < 4; ++round) {
    took_back = false;
    g_pid_fd = lock_named_file(g_pid_path, open, take, monotonic_ms() + kPidFileRenamedMs, priv_stat);
    if (g_pid_fd >= 0 || !took_back) break;
  }
  // A failed open is not reported, as a failed pid-file write.
  return g_pid_fd >= 0 || !opened;
}

void write_pid_file() {
  if (g_pid_fd < 0) return;
  const std::string text = std::to_string(::getpid()) + "\n";
  // Given a second name since it was locked: not cut or written.
  struct stat st{};
  if (::fstat(g_pid_fd, &st) != 0 || !is_sole_own_file(st)) return;
  if (::ftruncate(g_pid_fd, 0) != 0 || ::pwrite(g_pid_fd, text.data(), text.size(), 0) < 0) {
    // A pid file that cannot be written is not reported.
  }
}

void daemonize() {
  pid_t pid = ::fork();
  if (pid < 0) fail_start(kToFile, "Fail to start Log Daemon. [Initialization failure - fork]");
  if (pid > 0) std::_Exit(0);
  if (raise_privilege("_set_") != 0) fail_start(kToSyslog, "Fail to start Log Daemon. [Cannot get SO privilege]");
  ::setsid();
  std::signal(SIGHUP, SIG_IGN);
  pid = ::fork();
  if (pid < 0) fail_start(kToFile, "Fail to start Log Daemon. [Initialization failure - fork2]");
  if (pid > 0) std::_Exit(0);
  if (raise_privilege("_set_") != 0) fail_start(kToSyslog, "Fail to start Log Daemon. [Cannot get SO privilege]");
  if (::chdir("/") != 0) {
    // The daemon uses absolute paths only.
  }
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open("/dev/null", O_WRONLY);
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) {
    ::dup2(out, 1);
    ::dup2(out, 2);
  }
  for (int fd = 3; fd < 64; ++fd)
    if (fd != g_pid_fd) ::close(fd);
}

void set_signals() {
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
  ::sigaction(SIGUSR1, &sa, nullptr);
  std::signal(SIGINT, SIG_IGN);
}

void reload_configuration() {
  (void)raise_privilege("_set_");  // one refused shows at the files read next
  LogdState& s = logd();
  auto fresh = std::make_unique<LogdConfig>();
  std::string fault;
  if (load_logd_config(fresh.get(), &fault) != 0) {
    logd_log_event(kToFile, kEvReload, kLevelError, "Fail to reload configuration. [Previous configuration used]");
    report_config_fault(kToFile, kEvReload, fault, false);
  } else {
    if (fresh->kvopt.PV_Count != s.cfg.kvopt.PV_Count) violation_list_clear();
    collectors_settle();  // into the state files of the paths they were stored by
    s.cfg = *fresh;
    collectors_clear_idle_pending();
    logdb_close_files();  // the database paths may have changed
    securelog_setup(s.cfg);
    logd_log_event(kToFile, kEvReload, kLevelInfo, "Configuration reloaded.");
  }
  s.module_registered = logd_check_module();
}

void stop_daemon() {
  collectors_settle();
  logd_log_event(kToFile, kEvStop, kLevelInfo, "Log Daemon terminated.");
  // Only its own pid file: one put at the name since stays.
  if (!g_pid_path.empty() && g_pid_fd >= 0 && names_file(g_pid_path, g_pid_fd, priv_stat))
    (void)priv_unlink(g_pid_path.c_str());  // at the exit: the next start takes a stale one over
  std::exit(0);
}

// Waits the collection interval unless a source still has records; a
// signal ends the wait.
void sleep_if_idle(const sigset_t& wait_mask) {
  const LogdState& s = logd();
  if (s.collect_pending != 0) return;
  timespec ts{s.cfg.collect_interval, 0};
  ::pselect(0, nullptr, nullptr, nullptr, &ts, &wait_mask);
}

}  // namespace

void logd_signal_flag(int sig) {
  if (sig == SIGTERM) g_stop = 1;
  if (sig == SIGHUP) g_reload = 1;
  if (sig == SIGUSR1) g_schedule = 1;
}

bool logd_stop_requested() { return g_stop != 0; }

bool logd_serve_flags(bool exit_on_stop) {
  if (g_reload != 0) {
    g_reload = 0;
    reload_configuration();
  }
  if (g_stop != 0) {
    g_stop = 0;
    if (exit_on_stop) stop_daemon();
    return true;
  }
  if (g_schedule != 0) {
    g_schedule = 0;
    load_integrity_schedule();
  }
  return false;
}

bool logd_check_module() {
  const int state = kmod_get_state();
  if (state == -1 || state == kModNotLoaded) return false;
  return _sys_set_plabel_m2(static_cast<int>(::getpid())) == 0;
}

bool logd_is_running(const char* pid_path, const char* name) {
  std::FILE* f = priv_fopen_regular(pid_path, O_NOFOLLOW);
  if (f == nullptr) return false;
  char line[1024];
  const bool got = read_line_chomp(line, sizeof line, f) != nullptr;
  long pid = 0;
  if (got && is_all_digits(line) == 1 && std::strlen(line) <= 9) pid = std::strtol(line, nullptr, 10);
  // The daemon holds its pid file's write lock for its life: a process
  // that took a gone daemon's pid holds none.
  const bool running = pid > 0 && pid != ::getpid() && process_has_name(static_cast<pid_t>(pid), name) == 1 &&
                       holds_file_lock(::fileno(f), static_cast<pid_t>(pid)) == 1;
  std::fclose(f);
  return running;
}

int logd_make_db_dirs(const char* root) {
  auto fail = [](const char* fmt, const std::string& path) {
    char text[1200];
    std::snprintf(text, sizeof text, fmt, path.c_str());
    logd_log_event(kToFile, kEvStart, kLevelError, "%s", text);
    std::printf("%s\n", text);
    std::fflush(stdout);
    return -1;
  };
  struct stat st{};
  if (priv_stat(root, &st) != 0)
    return fail(errno == ENOENT ? "Fail to start Log Daemon. [Install directory not exists] [%s]"
                                : "Fail to start Log Daemon. [Cannot get status of install directory] [%s]",
                root);
  const struct {
    const char* sub;
    const char* create_text;
    const char* stat_text;
  } dirs[] = {
      {"/logdbs/dbs", "Fail to start Log Daemon. [Cannot create dbs directory] [%s]",
       "Fail to start Log Daemon. [Cannot get status of dbs directory] [%s]"},
      {"/logdbs/info", "Fail to start Log Daemon. [Cannot create info directory] [%s]",
       "Fail to start Log Daemon. [Cannot get status of info directory] [%s]"},
  };
  for (const auto& d : dirs) {
    const std::string path = std::string(root) + d.sub;
    if (priv_stat(path.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return fail(d.stat_text, path);
    if (priv_mkdir(path.c_str(), 0700) != 0 || set_up_made_dir(path.c_str(), 0700) != 0)
      return fail(d.create_text, path);
  }
  return 0;
}

void logd_load_log_index() {
  LogdState& s = logd();
  s.log_index = 0;
  std::FILE* f = priv_fopen_regular(s.cfg.index_path, O_NOFOLLOW);
  if (f == nullptr) {
    logd_log_event(kToFile, kEvLogIndex, kLevelError, "Fail to open log index file. [Log index Initialized to 0] [%s]",
                   s.cfg.index_path);
    return;
  }
  char line[1024] = {};
  if (read_line_chomp(line, sizeof line, f) == nullptr) line[0] = '\0';
  std::fclose(f);
  if (is_all_digits(line) == 1 && std::strlen(line) <= 10) {
    const long long v = std::strtoll(line, nullptr, 10);
    if (v <= kLogIndexMax) {
      s.log_index = static_cast<int32_t>(v);
      return;
    }
  }
  logd_log_event(kToFile, kEvLogIndex, kLevelError, "Invalid log index value. [Log index Initialized to 0] [%s]", line);
}

void logd_cycle_work() {
  LogdState& s = logd();
  if (!s.module_registered) s.module_registered = logd_check_module();
  check_securelog_storage(s.cfg.kvopt.SecureLogDir, s.cfg.securelog_size, s.cfg.securelog_files);
  apply_pending_file_entries();
  collect_kernel_log(s.klog_buffer.data(), static_cast<int>(s.klog_buffer.size()));
  using Collector = int (*)();
  const Collector collectors[kLogdSourceCount] = {collect_wtmpx, collect_loginlog, collect_sulog, collect_syslog,
                                                  collect_fwlog};
  for (int i = 0; i < kLogdSourceCount; ++i)
    if (s.cfg.sources[i].collect_on) collectors[i]();
  integrity_tick();
}

int logd_prepare() {
  LogdState& s = logd();
  if (load_logd_config(&s.cfg) != 0) return -1;
  if (securelog_setup(s.cfg) != 0) return -1;
  s.klog_buffer.assign(kKlogBatch, KernelLogRecord{});
  logd_load_log_index();
  s.module_registered = logd_check_module();
  violation_list_init();
  return 0;
}

int kvlogd_main(int argc, char** argv) {
  if (argc == 2 && std::strncmp(argv[1], "-v", 2) == 0) {
    print_version_banner(kProgram, 3, 0, 2);
    return 0;
  }
  if (argc == 2 && std::strncmp(argv[1], "-h", 2) == 0) {
    print_version_banner(kProgram, 3, 0, 2);
    std::printf("  Korvandel Log Daemon\n\n  Usage : kvlogd\n\n");
    return 0;
  }
  ::umask(022);
  (void)securelog_init(kSecureLogIdent, nullptr, 0, 0, 0);  // only the ident; the file comes with the options
  LogdState& s = logd();
  if (const char* port = seam_env("KV_SMTP_PORT")) s.mail_port = std::atoi(port);
  if (local_host_ip(s.server_address, sizeof s.server_address) == -1)
    std::snprintf(s.server_address, sizeof s.server_address, "127.0.0.1");

  if (::geteuid() != 0 || ::getuid() != 0) {
    char text[128];
    std::snprintf(text, sizeof text, "Fail to start Log Daemon. [Permission denied : uid = %d, euid = %d]",
                  static_cast<int>(::getuid()), static_cast<int>(::geteuid()));
    fail_start(kToSyslog, "%s", text);
  }
  if (raise_privilege("_set_") != 0) fail_start(kToSyslog, "Fail to start Log Daemon. [Cannot get SO privilege]");
  if (std::string fault; load_logd_config(&s.cfg, &fault) != 0) {
    report_config_fault(kToSyslog, kEvStart, fault, true);
    fail_start(kToSyslog, "Fail to start Log Daemon. [Check configuration files]");
  }
  securelog_setup(s.cfg);
  g_pid_path = std::string(s.cfg.root_dir) + "/etc/kvlogd.pid";

  const char* program = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  if (std::strcmp(base_name(program), kProgram) != 0)
    fail_start(kToFile, "Fail to start Log Daemon. [Invalid program name-%s]", program);
  if (logd_is_running(g_pid_path.c_str(), base_name(program))) {
    logd_log_event(kToFile, kEvStart, kLevelInfo, "Log Daemon is already running.");
    std::printf("Log Daemon is already running.\n");
    return 0;
  }
  if (logd_make_db_dirs(s.cfg.root_dir) != 0) return 1;
  s.klog_buffer.assign(kKlogBatch, KernelLogRecord{});

  std::fflush(stdout);
  daemonize();
  // After the forks (a lock is not inherited): only one daemon collects.
  if (!lock_pid_file()) {
    logd_log_event(kToFile, kEvStart, kLevelInfo, "Log Daemon is already running.");
    std::exit(0);
  }
  const sigset_t blocked = loop_signals();
  sigset_t wait_mask;
  ::sigprocmask(SIG_BLOCK, &blocked, &wait_mask);
  set_signals();

  logd_load_log_index();
  s.module_registered = logd_check_module();
  violation_list_init();
  logd_log_event(kToFile, kEvStart, kLevelInfo, "Log Daemon started. [pid = %d]", static_cast<int>(::getpid()));
  write_pid_file();
  load_integrity_schedule();

  for (;;) {
    // Signals that came while the last cycle worked are taken here.
    ::sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    logd_serve_flags(true);
    sleep_if_idle(wait_mask);
    // SIGTERM during the sleep stops the daemon without another collection.
    if (logd_stop_requested()) continue;
    logd_cycle_work();
  }
}

}  // namespace kv
