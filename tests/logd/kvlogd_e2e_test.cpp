// The kvlogd program itself, started in a fixture root as the agent starts it.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <sstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_root.h"
#include "kmod_launcher.h"
#include "pid_file_holder.h"
#include "proc_wait.h"
#include "kv/kmod_records.h"
#include "kv/logdb_records.h"
#include "kv/proc_signal.h"

namespace kv::test {
namespace {

const std::string kKvlogd = std::string(KV_BINARY_DIR) + "/logd/kvlogd";
constexpr int kWaitMs = 60000;

bool wait_for(const std::function<bool()>& done, int ms = kWaitMs) {
  return true_within(std::chrono::milliseconds(ms), done, std::chrono::milliseconds(20));
}

// Whether the daemon waits out its interval now. Only a signal that finds it
// there ends the wait: one that comes while it works is served before the
// sleep, which then runs its full length.
bool asleep(pid_t pid) {
  const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
  return call.rfind(std::to_string(SYS_pselect6) + " ", 0) == 0;
}

// CPU time (user and system) the process has used, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return -1;
  // Fields 14 and 15 (utime, stime); the text after ')' starts at field 3.
  std::istringstream in(stat.substr(end + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int n = 3; n <= 15 && in >> field; ++n) {
    if (n == 14) utime = std::stoull(field);
    if (n == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

struct ProgramRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string wtmp_record(int i) {
  UtmpRecord ut{};
  ut.ut_type = 7;
  ut.ut_pid = 100 + i;
  std::snprintf(ut.ut_user, sizeof ut.ut_user, "user%d", i);
  std::snprintf(ut.ut_line, sizeof ut.ut_line, "pts/%d", i);
  ut.ut_tv_sec = 1700000000 + i;
  return std::string(reinterpret_cast<const char*>(&ut), sizeof ut);
}

class Kvlogd : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(fx_.sys_path("/var/adm").c_str(), 0755);
    write_file(fx_.kv_path("conf", "kvopt.conf"),
               "SecureLogDir\t" + fx_.kv_path("logs") + "\nSecureLogSize\t10\nSecureLogFileCount\t5\n", 0600);
    write_conf("CollectInterval 1\n");
  }
  void write_conf(const std::string& extra) {
    write_file(fx_.kv_path("conf", "kvlogd.conf"),
               "MaxLogSize 1000000\nMaxLogFileCount 3\n" + extra +
                   "WtmpxPath /var/adm/wtmp\nLoginlogPath /var/adm/btmp\nSulogPath /var/adm/sulog\n"
                   "SyslogPath /var/adm/messages\nFirewallPath /var/adm/ipflog\n",
               0600);
  }

  // Runs the program (argv[0] = path) with the fixture's environment and
  // waits for the process it started.
  ProgramRun run(const std::string& path, std::vector<std::string> args = {},
                 const std::vector<std::string>& extra_env = {}) {
    const std::string out_file = fx_.base() + "/out." + std::to_string(++runs_);
    std::vector<std::string> argv_s = {path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = fx_.env();
    env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      const int err = ::open((out_file + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(err, 2);
      ::execve(path.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::kv::test::child_within(child, "the child's end", &status);
    ProgramRun r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(out_file);
    r.err = read_file(out_file + ".err");
    return r;
  }

  std::string pid_file() const { return fx_.kv_path("etc", "kvlogd.pid"); }
  pid_t daemon_pid() const {
    const std::string text = read_file(pid_file());
    return text.empty() ? -1 : static_cast<pid_t>(std::atoi(text.c_str()));
  }
  std::string securelog() const { return read_file(fx_.kv_path("logs", "kvlog.01")); }
  bool securelog_has(const std::string& text) const { return securelog().find(text) != std::string::npos; }
  off_t db_size(const std::string& name = "wtmpx.01") const {
    struct stat st{};
    return ::stat(fx_.kv_path("logdbs", "dbs/" + name).c_str(), &st) == 0 ? st.st_size : -1;
  }

  // Starts the daemon and waits for its pid file.
  pid_t start() {
    const ProgramRun r = run(kKvlogd);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(wait_for([&] { return daemon_pid() > 0; })) << "no pid file";
    return daemon_pid();
  }
  // Ends the daemon's sleep (SIGUSR1) once it is in it.
  void wake(pid_t pid) {
    ASSERT_TRUE(wait_for([&] { return asleep(pid); })) << "the daemon never went to sleep";
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
  }
  void stop(pid_t pid) {
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0; })) << "still running";
  }

  // A process that holds the SecureLog's lock (stopping itself then, when
  // asked): its pid once it has the lock, or -1.
  pid_t hold_securelog_lock(bool stop) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t holder = ::fork();
    if (holder == 0) {
      const int fd = ::open(fx_.kv_path("logs", "kvlog.lock").c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0 || ::lockf(fd, F_LOCK, 1) != 0) ::_exit(1);
      ::close(ready[1]);
      if (stop) ::raise(SIGSTOP);
      ::pause();
      ::_exit(0);
    }
    ::close(ready[1]);
    // The pipe closes once the lock is held (or the holder failed).
    std::string none;
    const bool closed = text_until_closed(ready[0], &none, std::chrono::seconds(30));
    ::close(ready[0]);
    if (!closed) {
      ADD_FAILURE() << "the holder did not take the SecureLog's lock within 30 s";
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      return -1;
    }
    return holder;
  }

  FixtureRoot fx_;
  int runs_ = 0;
};

TEST_F(Kvlogd, StartsOnceAndStopsOnSigterm) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(read_file(pid_file()), std::to_string(pid) + "\n");
  EXPECT_TRUE(wait_for([&] { return securelog_has("Log Daemon started. [pid = " + std::to_string(pid) + "]"); }));
  struct stat st{};
  EXPECT_EQ(::stat(fx_.kv_path("logdbs", "dbs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  const ProgramRun second = run(kKvlogd);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, "Log Daemon is already running.\n");
  EXPECT_EQ(daemon_pid(), pid);

  stop(pid);
  EXPECT_EQ(::access(pid_file().c_str(), F_OK), -1) << "pid file removed";
  EXPECT_TRUE(securelog_has("Log Daemon terminated."));
}

TEST_F(Kvlogd, PidFileLockKeepsASecondDaemonFromCollecting) {
  write_file(fx_.sys_path("/var/adm/wtmp"), wtmp_record(0));
  const pid_t pid = start();
  ASSERT_TRUE(wait_for([&] { return db_size() == 392; }));
  // A pid file that no longer names the daemon lets a second start through
  // the name check; the lock still stops it.
  write_file(pid_file(), "1\n");
  const ProgramRun second = run(kKvlogd);
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(wait_for([&] { return securelog_has("Log Daemon is already running."); }));
  append_file(fx_.sys_path("/var/adm/wtmp"), wtmp_record(1));
  ASSERT_TRUE(wait_for([&] { return db_size() == 2 * 392; }));
  EXPECT_EQ(::kill(pid, 0), 0) << "the first daemon goes on";
  ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0; }));
  EXPECT_EQ(db_size(), 2 * 392) << "each record stored once";
}

TEST_F(Kvlogd, SighupWithABrokenConfigurationKeepsCollecting) {
  write_file(fx_.sys_path("/var/adm/wtmp"), wtmp_record(0));
  const pid_t pid = start();
  ASSERT_TRUE(wait_for([&] { return db_size() == 392; }));
  write_file(fx_.kv_path("conf", "kvlogd.conf"), "MaxLogSize 5\n", 0600);
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(wait_for([&] { return securelog_has("Fail to reload configuration. [Previous configuration used]"); }));
  EXPECT_TRUE(wait_for([&] {
    return securelog_has("In " + fx_.kv_path("conf", "kvlogd.conf") +
                         ", key MaxLogSize: '5' is not a number of at least 1000000.");
  })) << "the reload's fault names no file and key: " << securelog();
  append_file(fx_.sys_path("/var/adm/wtmp"), wtmp_record(1));
  EXPECT_TRUE(wait_for([&] { return db_size() == 2 * 392; })) << "still collecting";
  write_conf("CollectInterval 1\nWtmpxCollect N\n");
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  EXPECT_TRUE(wait_for([&] { return securelog_has("Configuration reloaded."); }));
  stop(pid);
}

TEST_F(Kvlogd, BacklogIsDrainedWithoutTheIntervalAndSigtermEndsTheSleep) {
  write_conf("CollectInterval 3600\n");
  std::string data;
  for (int i = 0; i < 45; ++i) data += wtmp_record(i);
  write_file(fx_.sys_path("/var/adm/wtmp"), data);
  const pid_t pid = start();
  // SIGUSR1 ends the first hour's sleep; three cycles follow without it.
  wake(pid);
  EXPECT_TRUE(wait_for([&] { return db_size() == 45 * 392; })) << "three cycles without the hour's wait";
  // Asleep now for an hour: a new record is not collected before the stop.
  append_file(fx_.sys_path("/var/adm/wtmp"), wtmp_record(45));
  stop(pid);
  EXPECT_EQ(db_size(), 45 * 392);
  EXPECT_EQ(::access(pid_file().c_str(), F_OK), -1);
}

// Another process holds the SecureLog's lock while the daemon has a
// firewall record to write: SIGTERM still ends it, and its pid file goes.
TEST_F(Kvlogd, SigtermEndsTheDaemonWhileAnotherProcessHoldsTheSecureLogLock) {
  write_conf("CollectInterval 3600\n");
  const pid_t pid = start();
  ASSERT_TRUE(wait_for([&] { return securelog_has("Log Daemon started."); }));
  const pid_t holder = hold_securelog_lock(false);
  ASSERT_GT(holder, 0);
  append_file(fx_.sys_path("/var/adm/ipflog"), "Apr 30 10:00:00 gw k: MAC=00 PROTO=TCP held\n");
  wake(pid);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] { return !running(pid); }, 90000)) << "still running 90 s after SIGTERM";
  EXPECT_EQ(::access(pid_file().c_str(), F_OK), -1) << "pid file left";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  if (running(pid)) ::kill(pid, SIGKILL);
}

// A syslog daemon that writes everything to one file, the firewall log
// among it: each line the suite sends to syslog (captured in the fixture's
// syslog file) is appended to the firewall log as syslog would write it.
class SyslogIntoFile {
 public:
  SyslogIntoFile(std::string capture, std::string file) : capture_(std::move(capture)), file_(std::move(file)) {}
  // The lines sent since the last call, moved on; their number.
  int pump() {
    const std::string text = read_file(capture_);
    int moved = 0;
    for (size_t end; (end = text.find('\n', done_)) != std::string::npos; done_ = end + 1, ++moved) {
      // "<priority> <ident>[<pid>]: <message>" as "<stamp> <host> <ident>[<pid>]: <message>".
      const std::string line = text.substr(done_, end + 1 - done_);
      const size_t blank = line.find(' ');
      append_file(file_, "Apr 30 10:00:05 gw " + line.substr(blank == std::string::npos ? 0 : blank + 1));
    }
    return moved;
  }

 private:
  std::string capture_, file_;
  size_t done_ = 0;
};

// The firewall log is also written by syslog, and a stopped process holds
// the SecureLog's lock: the firewall record falls back to syslog after the
// lock's bound, and that copy (which quotes the firewall line, MAC and
// PROTO with it) is never collected as a new firewall event.
TEST_F(Kvlogd, AFirewallRecordThatFellBackToSyslogIsNeverCollectedAgain) {
  const std::string ipflog = fx_.sys_path("/var/adm/ipflog");
  write_file(ipflog, "");
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(wait_for([&] { return securelog_has("Log Daemon started."); })) << "no start record";
  const pid_t holder = hold_securelog_lock(true);
  ASSERT_GT(holder, 0);
  struct Cleanup {
    pid_t holder, daemon;
    ~Cleanup() {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      if (running(daemon)) ::kill(daemon, SIGKILL);
    }
  } cleanup{holder, pid};
  int status = 0;
  ASSERT_TRUE(test::wait_child(holder, &status, WUNTRACED, 30000, "the lock's holder's stop"));
  ASSERT_TRUE(WIFSTOPPED(status)) << "the lock's holder did not stop";

  SyslogIntoFile syslog(fx_.syslog_file(), ipflog);
  const std::string event = "MAC=00:11:22:33:44:55 SRC=192.0.2.81 PROTO=TCP";
  append_file(ipflog, "Apr 30 10:00:00 gw kernel: IN=eth0 " + event + "\n");
  // Settled: the collector has read the whole file and syslog got nothing
  // more from it; or, failing fast, the event is in the file a fourth time.
  const std::string state = fx_.kv_path("logdbs", "info/ipfilter.inf");
  const auto collected = [&] {
    const std::string text = read_file(state);
    const size_t line = text.find('\n');
    return line == std::string::npos ? -1L : std::atol(text.c_str() + line + 1);
  };
  const bool settled = wait_for([&] {
    const long offset = collected();
    const int moved = syslog.pump();
    const std::string log = read_file(ipflog);
    if (occurrences(log, event) > 3) return true;
    return moved == 0 && offset == static_cast<long>(log.size()) && occurrences(log, event) >= 2;
  });
  ASSERT_TRUE(settled) << "the record never fell back to syslog, or the collector never caught up:\n"
                       << read_file(ipflog);
  EXPECT_LE(occurrences(read_file(ipflog), event), 3) << "its own fallback collected again:\n" << read_file(ipflog);

  // The lock let go: the next firewall event reaches the SecureLog.
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  append_file(ipflog, "Apr 30 10:00:10 gw kernel: IN=eth0 MAC=00:11:22:33:44:66 SRC=192.0.2.82 PROTO=UDP\n");
  EXPECT_TRUE(wait_for([&] {
    syslog.pump();
    return securelog_has("SRC=192.0.2.82 PROTO=UDP");
  })) << "the SecureLog never took a record again";
  EXPECT_LE(occurrences(securelog(), event), 2) << securelog();
  stop(pid);
}

TEST_F(Kvlogd, RefusesAnotherProgramName) {
  const std::string other = fx_.kv_path("sbin", "kvlogd2");
  ASSERT_EQ(::symlink(kKvlogd.c_str(), other.c_str()), 0);
  const ProgramRun r = run(other);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Fail to start Log Daemon. [Invalid program name-" + other + "]\n");
  EXPECT_EQ(::access(pid_file().c_str(), F_OK), -1);
}

TEST_F(Kvlogd, ConfigurationErrorsAndBanners) {
  write_file(fx_.kv_path("conf", "kvlogd.conf"), "# nothing\n", 0600);
  ProgramRun r = run(kKvlogd);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Fail to start Log Daemon. [Check configuration files]\n");
  r = run(kKvlogd, {"-vx"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n  kvlogd v3.0.2\n\n");
  r = run(kKvlogd, {"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n  kvlogd v3.0.2\n\n  Korvandel Log Daemon\n\n  Usage : kvlogd\n\n");
}

// Each refused configuration names its file and its key, on standard error
// and in the log, beside the fixed line on standard output.
TEST_F(Kvlogd, AConfigurationFaultNamesItsFileAndKey) {
  const std::string kvlogd_conf = fx_.kv_path("conf", "kvlogd.conf");
  const std::string kvopt_conf = fx_.kv_path("conf", "kvopt.conf");
  const std::string good_kvopt =
      "SecureLogDir\t" + fx_.kv_path("logs") + "\nSecureLogSize\t10\nSecureLogFileCount\t5\n";
  const std::string good_reza = read_file(fx_.sys_path("/etc/.reza"));
  const struct {
    const char* what;
    std::string kvopt, kvlogd, reza, line;
  } cases[] = {
      {"MaxLogSize 999", good_kvopt, "MaxLogSize 999\nMaxLogFileCount 3\n", good_reza,
       "In " + kvlogd_conf + ", key MaxLogSize: '999' is not a number of at least 1000000."},
      {"MaxLogSize missing", good_kvopt, "MaxLogFileCount 3\n", good_reza,
       "In " + kvlogd_conf + ", key MaxLogSize: the key is missing."},
      {"CollectInterval 0", good_kvopt, "MaxLogSize 1000000\nMaxLogFileCount 3\nCollectInterval 0\n", good_reza,
       "In " + kvlogd_conf + ", key CollectInterval: '0' is not a number above 0."},
      {"kvlogd.conf empty", good_kvopt, "# nothing\n", good_reza,
       "In " + kvlogd_conf + ": the file holds no key line."},
      {"SecureLogFileCount 11",
       "SecureLogDir\t" + fx_.kv_path("logs") + "\nSecureLogSize\t10\nSecureLogFileCount\t11\n",
       "MaxLogSize 1000000\nMaxLogFileCount 3\n", good_reza,
       "In " + kvopt_conf + ", key SecureLogFileCount: '11' is not a number from 1 to 10."},
      {"relative SecureLogDir", "SecureLogDir\tlogs\nSecureLogSize\t10\nSecureLogFileCount\t5\n",
       "MaxLogSize 1000000\nMaxLogFileCount 3\n", good_reza,
       "In " + kvopt_conf + ", key SecureLogDir: 'logs' is not an absolute path other than /."},
      {"no KV_ROOT", good_kvopt, "MaxLogSize 1000000\nMaxLogFileCount 3\n", "KV_MODE\tDISABLE\n",
       "In " + fx_.sys_path("/etc/.reza") + ", key KV_ROOT: no usable value."},
      // A value is outside text: its control characters and '|' never reach
      // a terminal or a '|'-separated log line as they are.
      {"MaxLogSize with ESC and '|'", good_kvopt, "MaxLogSize 9\x1b[2J|9\nMaxLogFileCount 3\n", good_reza,
       "In " + kvlogd_conf + ", key MaxLogSize: '9?[2J?9' is not a number of at least 1000000."},
      // "/" reads back as nothing once its trailing '/' is dropped.
      {"SecureLogDir /", "SecureLogDir\t/\nSecureLogSize\t10\nSecureLogFileCount\t5\n",
       "MaxLogSize 1000000\nMaxLogFileCount 3\n", good_reza,
       "In " + kvopt_conf + ", key SecureLogDir: '/' is not an absolute path other than /."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(kvopt_conf, c.kvopt, 0600);
    write_file(kvlogd_conf, c.kvlogd, 0600);
    fx_.write_reza(c.reza);
    const ProgramRun r = run(kKvlogd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Fail to start Log Daemon. [Check configuration files]\n");
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_NE(fx_.read_syslog().find(c.line), std::string::npos) << fx_.read_syslog();
    EXPECT_EQ(::access(pid_file().c_str(), F_OK), -1);
  }
}

TEST_F(Kvlogd, InvalidLogIndexStartsAtZero) {
  write_file(fx_.kv_path("logdbs", "logindex.idx"), "12a\n", 0600);
  const pid_t pid = start();
  EXPECT_TRUE(wait_for([&] { return securelog_has("Invalid log index value. [Log index Initialized to 0] [12a]"); }));
  stop(pid);
}

TEST_F(Kvlogd, KernelRecordsAreDrainedAHundredPerCycleWithoutTheSleep) {
  KmodLauncher kmod(fx_);
  kmod.set_state(1);
  std::vector<KernelLogRecord> recs(150);
  for (int i = 0; i < 150; ++i) {
    recs[i].event_code = 0x1000801;
    recs[i].result = 1;
    recs[i].event_time = 1782124215;
    std::snprintf(recs[i].message, sizeof recs[i].message, "notice %d", i);
  }
  kmod.queue_klog(std::as_bytes(std::span(recs)));
  write_conf("CollectInterval 3600\n");
  const pid_t pid = start();
  // SIGUSR1 ends the first hour's sleep; the second batch follows at once.
  wake(pid);
  EXPECT_TRUE(wait_for([&] { return securelog_has("notice 149\n"); }))
      << "module reads " << kmod.count(24) << "\n" << securelog();
  EXPECT_EQ(kmod.count(24), 2u) << "a hundred, then the rest";
  stop(pid);
}

TEST_F(Kvlogd, AModuleThatStalledIsReadAgainOnceItAnswers) {
  KmodLauncher kmod(fx_);
  kmod.set_state(1);
  write_file(fx_.sys_path("/var/adm/wtmp"), wtmp_record(0));
  const pid_t pid = start();
  ASSERT_TRUE(wait_for([&] { return db_size() == 392; }));
  // The module stops answering; its calls time out. The second record is
  // collected by a cycle that began after the stall, so all of that cycle's
  // module calls went unanswered, and the host logs went on meanwhile.
  ASSERT_EQ(::kill(kmod.pid(), SIGSTOP), 0);
  // It stops as it next runs: until then it may still answer.
  ASSERT_TRUE(wait_all_threads_stopped(kmod.pid())) << "the stand-in did not stop";
  for (int i = 1; i <= 2; ++i) {
    append_file(fx_.sys_path("/var/adm/wtmp"), wtmp_record(i));
    EXPECT_TRUE(wait_for([&] { return db_size() == (i + 1) * 392; }));
  }
  ASSERT_EQ(::kill(kmod.pid(), SIGCONT), 0);
  std::vector<KernelLogRecord> recs(3);
  for (int i = 0; i < 3; ++i) {
    recs[i].event_code = 0x1000801;
    recs[i].result = 1;
    std::snprintf(recs[i].message, sizeof recs[i].message, "after the stall %d", i);
  }
  kmod.queue_klog(std::as_bytes(std::span(recs)));
  EXPECT_TRUE(wait_for([&] { return securelog_has("after the stall 2\n"); })) << securelog();
  stop(pid);
}

// A link to a file elsewhere, or a FIFO with a reader, at the pid file's
// name: the daemon neither writes through it nor waits on it; it starts,
// and stops on SIGTERM.
TEST_F(Kvlogd, APidFilePlantedAsALinkOrFifoIsNotWrittenThrough) {
  const std::string outside = fx_.base() + "/outside";
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link");
    write_file(outside, "outside\n", 0640);
    ::unlink(pid_file().c_str());
    ASSERT_EQ(fifo ? ::mkfifo(pid_file().c_str(), 0600) : ::symlink(outside.c_str(), pid_file().c_str()), 0);
    const int reader = fifo ? ::open(pid_file().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    const int started_before = occurrences(securelog(), "Log Daemon started. [pid = ");
    const ProgramRun r = run(kKvlogd);
    EXPECT_EQ(r.status, 0) << r.out;
    ASSERT_TRUE(wait_for([&] { return occurrences(securelog(), "Log Daemon started. [pid = ") > started_before; }))
        << "the daemon did not start";
    const std::string log = securelog();
    const std::size_t at = log.rfind("Log Daemon started. [pid = ") + 27;
    const pid_t pid = static_cast<pid_t>(std::atoi(log.c_str() + at));
    ASSERT_GT(pid, 0);
    stop(pid);
    EXPECT_EQ(read_file(outside), "outside\n");
    if (fifo) {
      char buf[16];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "written into the FIFO";
      ::close(reader);
    }
  }
}

// A link or FIFO at the pid file's name is no one's lock: the daemon puts
// its own pid file there and holds it, so the next start finds it running
// and no second daemon collects beside it; the stop removes the pid file.
TEST_F(Kvlogd, APidFileNamePlantedAsALinkOrFifoKeepsTheSecondDaemonOut) {
  const std::string outside = fx_.base() + "/outside";
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a link");
    write_file(outside, "outside\n", 0640);
    ::unlink(pid_file().c_str());
    ASSERT_EQ(fifo ? ::mkfifo(pid_file().c_str(), 0600) : ::symlink(outside.c_str(), pid_file().c_str()), 0);
    const std::string started = "Log Daemon started. [pid = ";
    const int started_before = occurrences(securelog(), started);
    ASSERT_EQ(run(kKvlogd).status, 0);
    ASSERT_TRUE(wait_for([&] { return occurrences(securelog(), started) > started_before; }))
        << "the daemon did not start";
    const std::string log = securelog();
    const pid_t pid = static_cast<pid_t>(std::atoi(log.c_str() + log.rfind(started) + started.size()));
    ASSERT_GT(pid, 0);
    // Read only once a regular file: a FIFO would hold the read.
    const auto pid_file_names = [&](pid_t p) {
      struct stat st {};
      return ::lstat(pid_file().c_str(), &st) == 0 && S_ISREG(st.st_mode) && daemon_pid() == p;
    };
    EXPECT_TRUE(wait_for([&] { return pid_file_names(pid); }, 10000)) << "no pid file of the daemon at the name";
    const ProgramRun second = run(kKvlogd);
    EXPECT_EQ(second.out, "Log Daemon is already running.\n");
    if (second.out.empty() && wait_for([&] { return occurrences(securelog(), started) > started_before + 1; })) {
      const std::string now = securelog();
      const pid_t other = static_cast<pid_t>(std::atoi(now.c_str() + now.rfind(started) + started.size()));
      ADD_FAILURE() << "a second daemon " << other << " collects beside " << pid;
      if (other > 0 && other != pid) stop(other);
    }
    stop(pid);
    EXPECT_EQ(read_file(outside), "outside\n");
    EXPECT_EQ(::access(pid_file().c_str(), F_OK), -1) << "pid file left";
  }
}

// A file outside the installation with a second name (a hard link) at each
// of the daemon's own names: its pid file, the log index, a collection
// state and the SecureLog. The daemon starts, collects and stops, and each
// file outside stays byte for byte as it was.
TEST_F(Kvlogd, AFileWithASecondNameAtTheDaemonsOwnNamesIsNeverWritten) {
  ::mkdir(fx_.kv_path("logdbs", "info").c_str(), 0700);
  const std::string names[] = {pid_file(), fx_.kv_path("logdbs", "logindex.idx"),
                               fx_.kv_path("logdbs", "info/wtmpx.inf"), fx_.kv_path("logs", "kvlog.01")};
  std::vector<std::string> outside;
  const std::string text = "12\n34\noutside, with some length to it\n";
  for (const std::string& name : names) {
    outside.push_back(fx_.base() + "/outside." + std::to_string(outside.size()));
    write_file(outside.back(), text, 0644);
    ::unlink(name.c_str());
    ASSERT_EQ(::link(outside.back().c_str(), name.c_str()), 0) << name;
  }
  write_file(fx_.sys_path("/var/adm/wtmp"), wtmp_record(0));
  ASSERT_EQ(run(kKvlogd).status, 0);
  ASSERT_TRUE(wait_for([&] { return db_size() == 392; })) << "not collected";
  pid_t pid = -1;
  ASSERT_TRUE(wait_for([&] {
    pid = daemon_pid();
    return pid > 0 && ::kill(pid, 0) == 0;
  })) << "no pid file of the daemon";
  // The pid file taken back is the one the daemon holds: the agent's proof.
  {
    const int fd = ::open(pid_file().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(holds_file_lock(fd, pid), 1) << "the daemon holds no lock on the pid file at its name";
    ::close(fd);
  }
  stop(pid);
  for (std::size_t i = 0; i < outside.size(); ++i) EXPECT_EQ(read_file(outside[i]), text) << names[i];
}

// The agent signals the daemon only while it holds its pid file's lock:
// the daemon holds it from its start through reloads, schedule reloads and
// its cycles, until it stops.
TEST_F(Kvlogd, TheDaemonHoldsItsPidFilesLockForItsLife) {
  write_file(fx_.sys_path("/var/adm/wtmp"), wtmp_record(0));
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  const auto held = [&] {
    const int fd = ::open(pid_file().c_str(), O_RDONLY | O_CLOEXEC);
    const int r = fd < 0 ? -1 : holds_file_lock(fd, pid);
    if (fd >= 0) ::close(fd);
    return r == 1;
  };
  EXPECT_TRUE(held()) << "after the start";
  ASSERT_TRUE(wait_for([&] { return db_size() == 392; }));
  EXPECT_TRUE(held()) << "after a cycle";
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(wait_for([&] { return securelog_has("Configuration reloaded."); }));
  EXPECT_TRUE(held()) << "after a reload";
  wake(pid);
  append_file(fx_.sys_path("/var/adm/wtmp"), wtmp_record(1));
  ASSERT_TRUE(wait_for([&] { return db_size() == 2 * 392; }));
  EXPECT_TRUE(held()) << "after a schedule reload and another cycle";
  stop(pid);
}

// A gone daemon's pid file with a read lock on it (root's other process:
// no other user can open it; or another user's, on a file an earlier
// version left open to all) or with a process called kvlogd under the pid it
// names: neither is a daemon, and the next start runs on a pid file of its
// own that no other user can open.
TEST_F(Kvlogd, AReadLockOrAProcessCalledKvlogdAtAGoneDaemonsPidKeepsNoStartOut) {
  const auto holds = [&](pid_t pid) {
    const int fd = ::open(pid_file().c_str(), O_RDONLY | O_CLOEXEC);
    const int r = fd < 0 ? -1 : holds_file_lock(fd, pid);
    if (fd >= 0) ::close(fd);
    return r == 1;
  };
  const auto private_mode = [&] {
    struct stat st{};
    return ::stat(pid_file().c_str(), &st) == 0 && (st.st_mode & 077) == 0;
  };
  const struct {
    const char* what;
    bool named;
    uid_t uid;
    bool open_to_all;  // the gone daemon's file made 0644 first
  } cases[] = {
      {"root's read lock", false, 0, false},
      {"another user's read lock on a file open to all", false, 65534, true},
      {"a user's process called kvlogd at the pid", true, 65534, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t gone = start();
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::kill(gone, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return !holds(gone); })) << "the killed daemon still holds its pid file";
    EXPECT_TRUE(private_mode()) << "the pid file is open to other users";
    if (c.open_to_all) {
      ASSERT_EQ(::chmod(pid_file().c_str(), 0644), 0);
    }
    PidFileHolder holder(c.named ? PidFileHolder::kNamedProcess : PidFileHolder::kReadLock, c.uid, pid_file());
    EXPECT_EQ(holder.said(), c.named ? 'r' : 'l') << "the other process did not get there";
    const pid_t other = holder.pid();
    if (c.named) write_file(pid_file(), std::to_string(other) + "\n", 0600);
    const ProgramRun r = run(kKvlogd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << "the start took another process for the daemon";
    pid_t now = -1;
    EXPECT_TRUE(wait_for([&] {
      now = daemon_pid();
      return now > 0 && now != other && holds(now);
    }, 30000)) << "no daemon holds the pid file";
    EXPECT_TRUE(private_mode()) << "the new pid file is open to other users";
    if (now > 0 && now != other && ::kill(now, 0) == 0) stop(now);
  }
}

// The processes called kvlogd that run in this fixture (a zombie aside).
std::vector<pid_t> fixture_daemons(const FixtureRoot& fx) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const pid_t p = std::atoi(e->d_name);
    if (p <= 0) continue;
    const std::string dir = "/proc/" + std::to_string(p);
    if (read_file(dir + "/comm") != "kvlogd\n") continue;
    if (read_file(dir + "/environ").find("KV_SYSROOT=" + fx.sys_path("") + '\0') == std::string::npos) continue;
    if (read_file(dir + "/stat").find(") Z") != std::string::npos) continue;
    out.push_back(p);
  }
  ::closedir(d);
  return out;
}

// Two starts on a gone daemon's pid file that another user holds read
// locked (a file an earlier version left open to all): each takes its name
// back. The first is stopped between its look at the name and its unlink
// while the second waits to take its turn; once the first goes on, it is
// the one daemon, on the file at the pid file's name. Held shorter and
// longer than a start looks again for a removed pid file: a name it took
// back itself is no removed pid file.
TEST_F(Kvlogd, TwoStartsTakingBackAReadLockedPidFileLeaveOneDaemonOnTheFileAtItsName) {
  const auto holds = [&](pid_t pid) {
    const int fd = ::open(pid_file().c_str(), O_RDONLY | O_CLOEXEC);
    const int r = fd < 0 ? -1 : holds_file_lock(fd, pid);
    if (fd >= 0) ::close(fd);
    return r == 1;
  };
  const auto state_of = [](pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t end = stat.rfind(')');
    return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
  };
  const auto sleeping_call = [](pid_t pid) {
    const std::string call = read_file("/proc/" + std::to_string(pid) + "/syscall");
    return call.rfind(std::to_string(SYS_nanosleep) + " ", 0) == 0 ||
           call.rfind(std::to_string(SYS_clock_nanosleep) + " ", 0) == 0;
  };
  for (const int held_ms : {300, 1500}) {
    SCOPED_TRACE(held_ms);
    const pid_t gone = start();
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::kill(gone, SIGKILL), 0);
    ASSERT_TRUE(wait_for([&] { return fixture_daemons(fx_).empty(); })) << "the killed daemon runs on";
    ASSERT_EQ(::chmod(pid_file().c_str(), 0644), 0);
    const PidFileHolder reader(PidFileHolder::kReadLock, 65534, pid_file());
    ASSERT_EQ(reader.said(), 'l') << "the reader did not get its lock";

    EXPECT_EQ(run(kKvlogd, {}, {"KV_TEST_STOP_AT=remove_name_of_looked"}).status, 0);
    pid_t first = -1;
    EXPECT_TRUE(wait_for([&] {
      for (pid_t p : fixture_daemons(fx_))
        if (state_of(p) == 'T') first = p;
      return first > 0;
    })) << "the first start never came to take the name back";
    EXPECT_EQ(run(kKvlogd).status, 0);
    // The second start waits for its turn while the first is stopped (or,
    // taking none, already runs).
    EXPECT_TRUE(wait_for([&] {
      for (pid_t p : fixture_daemons(fx_))
        if (p != first && (sleeping_call(p) || asleep(p))) return true;
      return false;
    })) << "the second start never came to its turn";
    std::this_thread::sleep_for(std::chrono::milliseconds(held_ms));
    if (first > 0) ::kill(first, SIGCONT);
    // Settled: every start has ended or sleeps as a daemon.
    std::vector<pid_t> daemons;
    EXPECT_TRUE(wait_for([&] {
      daemons = fixture_daemons(fx_);
      return !daemons.empty() && std::all_of(daemons.begin(), daemons.end(), asleep);
    })) << "the starts never settled";
    EXPECT_EQ(daemons.size(), 1u) << "daemons collect side by side";
    EXPECT_EQ(daemons, std::vector<pid_t>{first}) << "the start that took the name back gave up";
    for (pid_t p : daemons) EXPECT_TRUE(holds(p)) << "a daemon runs on no file at the pid file's name";
    for (pid_t p : fixture_daemons(fx_)) ::kill(p, SIGKILL);
    ASSERT_TRUE(wait_for([&] { return fixture_daemons(fx_).empty(); }));
    ::unlink(pid_file().c_str());  // the next case's start writes its own
  }
}

// The stop removes the daemon's own pid file only: a file put at the name
// since (the pid file of a daemon started after this one's was removed by
// hand) stays.
TEST_F(Kvlogd, TheStopRemovesOnlyItsOwnPidFile) {
  const pid_t pid = start();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::unlink(pid_file().c_str()), 0);
  write_file(pid_file(), "4242\n");
  stop(pid);
  EXPECT_EQ(read_file(pid_file()), "4242\n") << "another's pid file removed";
}

// A FIFO as the login history: opening it for reading used to wait for a
// writer for ever, with the signals blocked, so nothing after it in the
// cycle was collected and SIGTERM was never served.
TEST_F(Kvlogd, AFifoSourceHoldsNeitherTheOtherSourcesNorTheStop) {
  write_conf("CollectInterval 3600\n");
  ASSERT_EQ(::mkfifo(fx_.sys_path("/var/adm/wtmp").c_str(), 0600), 0);
  write_file(fx_.sys_path("/var/adm/btmp"), wtmp_record(0));
  const pid_t pid = start();
  wake(pid);
  ASSERT_TRUE(wait_for([&] { return db_size("loginlog.01") > 0; })) << "the login failures are not collected";
  ASSERT_TRUE(wait_for([&] { return asleep(pid); })) << "the cycle never ended";
  wake(pid);
  wake(pid);
  ASSERT_TRUE(wait_for([&] { return asleep(pid); })) << "the third cycle never ended";
  EXPECT_EQ(occurrences(securelog(), "Cannot collect login history log. [/var/adm/wtmp][open]"), 1)
      << "once, not once a cycle\n" << securelog();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_TRUE(wait_for([&] { return ::kill(pid, 0) != 0; })) << "SIGTERM not served";
}

// The login history linked to /dev/zero: it used to be read as endless empty
// records, twenty a cycle without a pause, rotating the stored history away.
TEST_F(Kvlogd, ASourceLinkedToDevZeroLeavesTheHistoryAndTheCpuAlone) {
  write_conf("CollectInterval 3600\n");
  const std::vector<std::string> history = {"wtmpx.01", "wtmpx.02", "wtmpx.03"};
  ASSERT_EQ(::mkdir(fx_.kv_path("logdbs", "dbs").c_str(), 0700), 0);
  for (size_t k = 0; k < history.size(); ++k)
    write_file(fx_.kv_path("logdbs", "dbs/" + history[k]), std::string(3 * 392, static_cast<char>('a' + k)), 0600);
  const auto history_kept = [&] {
    for (size_t k = 0; k < history.size(); ++k)
      EXPECT_EQ(read_file(fx_.kv_path("logdbs", "dbs/" + history[k])), std::string(3 * 392, static_cast<char>('a' + k)))
          << history[k];
  };
  ASSERT_EQ(::symlink("/dev/zero", fx_.sys_path("/var/adm/wtmp").c_str()), 0);
  write_file(fx_.sys_path("/var/adm/btmp"), wtmp_record(0));
  const pid_t pid = start();
  wake(pid);
  ASSERT_TRUE(wait_for([&] { return db_size("loginlog.01") > 0; })) << "the login failures are not collected";
  const bool slept = wait_for([&] { return asleep(pid); });
  history_kept();
  ASSERT_TRUE(slept) << "the daemon never went back to sleep";
  wake(pid);
  wake(pid);
  ASSERT_TRUE(wait_for([&] { return asleep(pid); })) << "the third cycle never ended";
  const double before = cpu_seconds(pid);
  sleep_ms(500);
  EXPECT_LT(cpu_seconds(pid) - before, 0.05) << "the CPU is not idle";
  history_kept();
  EXPECT_EQ(occurrences(securelog(), "Cannot collect login history log. [/var/adm/wtmp][open]"), 1) << securelog();
  stop(pid);
}

// A reload that switches off a collector with a backlog: its pending mark
// used to stay, and the daemon ran its cycles without a pause for good.
TEST_F(Kvlogd, ReloadThatSwitchesOffABackloggedCollectorLetsTheDaemonSleep) {
  constexpr int kBacklog = 100000;
  std::string data;
  data.reserve(static_cast<size_t>(kBacklog) * 384);
  for (int i = 0; i < kBacklog; ++i) data += wtmp_record(i % 1000);
  write_file(fx_.sys_path("/var/adm/wtmp"), data);
  const pid_t pid = start();
  write_conf("CollectInterval 1\nWtmpxCollect N\n");
  ASSERT_TRUE(wait_for([&] { return db_size() >= 20 * 392; })) << "the backlog is not collected";
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  ASSERT_TRUE(wait_for([&] { return securelog_has("Configuration reloaded."); }));
  // The reload came while the backlog was still being drained.
  const std::string state = read_file(fx_.kv_path("logdbs", "info/wtmpx.inf"));
  const size_t lf = state.find('\n');
  ASSERT_NE(lf, std::string::npos) << state;
  ASSERT_LT(std::stoll(state.substr(lf + 1)), static_cast<long long>(kBacklog) * 384) << "drained before the reload";
  EXPECT_TRUE(wait_for([&] { return asleep(pid); })) << "the daemon never sleeps";
  // A resource check, not a timing one: 10 % of a CPU at most, as over the
  // next ten seconds at most one second.
  const double before = cpu_seconds(pid);
  sleep_ms(2000);
  EXPECT_LT(cpu_seconds(pid) - before, 0.2) << "the daemon spins";
  stop(pid);
}

// A syslog that grows without a line feed faster than it can be read (by
// real writes, or by a hole that reads as NUL bytes, faster than any read):
// a login record added beside it is stored, and SIGTERM stops the daemon
// while the syslog still grows. (The cycles are counted in the collectors'
// own tests.)
TEST_F(Kvlogd, ASourceGrowingWithoutALineFeedHoldsNeitherTheOtherSourcesNorTheStop) {
  for (const bool holes : {false, true}) {
    SCOPED_TRACE(holes ? "grown by holes" : "grown by writes");
    const std::string path = fx_.sys_path("/var/adm/messages");
    write_file(path, "Apr 30 10:00:00 h t: before text\n");
    write_file(fx_.sys_path("/var/adm/wtmp"), "");
    const off_t stored = db_size();
    const pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(wait_for([&] { return asleep(pid); }, 20000)) << "the first cycle never ended";
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const std::string chunk(1 << 16, 'n');
      off_t size = 0;
      // At most 2 GiB written, or 4 TiB of holes.
      for (int i = 0; fd >= 0 && !stop && i < (holes ? 65536 : 32768); ++i) {
        if (holes ? ::ftruncate(fd, size += 64 << 20) != 0 : ::write(fd, chunk.data(), chunk.size()) < 0) break;
      }
      if (fd >= 0) ::close(fd);
    });
    // Whatever fails below, the writer stops and the daemon is gone.
    struct Cleanup {
      std::function<void()> run;
      ~Cleanup() { run(); }
    } cleanup{[&] {
      stop = true;
      if (writer.joinable()) writer.join();
      if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
      ::unlink(path.c_str());
    }};
    append_file(fx_.sys_path("/var/adm/wtmp"), wtmp_record(holes ? 2 : 1));
    EXPECT_TRUE(wait_for([&] { return db_size() == (stored > 0 ? stored : 0) + 392; }, 20000))
        << "the login record is not stored";
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    const bool gone = wait_for([&] { return ::kill(pid, 0) != 0; });
    ASSERT_TRUE(gone) << "SIGTERM not served while the syslog grew";
  }
}

}  // namespace
}  // namespace kv::test
