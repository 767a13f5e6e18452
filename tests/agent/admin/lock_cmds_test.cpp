#include "admin/lock_cmds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <utmp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../agent_env.h"
#include "admin/md5crypt.h"
#include "admin/shadow.h"
#include "core/procutil.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

std::string rec(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\a" : "") + fields[i];
  return out;
}

// A record of a login at login_time (now when 0) on the terminal line.
std::string utmp_record(short type, const std::string& user, pid_t pid, int32_t login_time = 0,
                        const std::string& line = "pts/9") {
  utmp ut{};
  ut.ut_type = type;
  ut.ut_pid = pid;
  ut.ut_tv.tv_sec = login_time != 0 ? login_time : static_cast<int32_t>(::time(nullptr)) + 1;
  std::strncpy(ut.ut_user, user.c_str(), sizeof ut.ut_user);
  std::strncpy(ut.ut_line, line.c_str(), sizeof ut.ut_line);
  return std::string(reinterpret_cast<const char*>(&ut), sizeof ut);
}

// sleep running as uid (root runs it as itself), returned once it runs:
// the exec closes the pipe, after the change of user. With own_group it
// leads a process group of its own, as a shell with job control does.
pid_t sleeper_as(uid_t uid, gid_t gid, bool own_group = false) {
  int exec_done[2];
  if (::pipe2(exec_done, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (own_group && ::setpgid(0, 0) != 0) ::_exit(127);
    if (uid == 0 || (::setgid(gid) == 0 && ::setuid(uid) == 0))
      ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    (void)!::write(exec_done[1], "x", 1);
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char failed = 0;
  const ssize_t n = ::read(exec_done[0], &failed, 1);
  ::close(exec_done[0]);
  return n == 0 ? pid : -1;
}

// The signal that ended pid, waited for at most limit; 0 when it still runs.
int ended_by(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return 0;
}

// Ends pid with SIGTERM and reaps it: the signal that ended it, so SIGKILL
// when the lock had killed it already.
int ended_now(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  if (!::kv::test::child_within(pid, "the child's end", &status)) return 0;
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

class LockCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    packet_ = std::make_unique<CommandPacket>();
    write_file(fx_.sys_path("/etc/passwd"),
               "root:x:0:0:root:/root:/bin/bash\nalice:x:1500:100::/home/alice:/bin/sh\n"
               "bob:x:1501:100::/home/bob:/bin/sh\n");
    write_file(fx_.sys_path("/etc/shadow"),
               "root:" + md5_crypt("Root-pass1", "$1$rootsalt") + ":19000:0:99999:7:::\n"
               "alice:" + md5_crypt("Alice-pw1", "$1$alicesal") + ":19000:0:99999:7:::\n"
               "bob:!!:19000:0:99999:7::" + std::to_string(shadow_today() - 2) + ":\n",
               0640);
  }
  CommandPacket& packet(int id, const std::string& payload) {
    *packet_ = CommandPacket{};
    packet_->cmd_id = id;
    packet_->length = static_cast<int32_t>(payload.size());
    std::memcpy(packet_->data.data(), payload.data(), payload.size());
    return *packet_;
  }
  std::string hash_of(const std::string& name) const {
    const std::string text = read_file(fx_.sys_path("/etc/shadow"));
    const std::size_t p = text.find(name + ":");
    if (p != 0 && (p == std::string::npos || text[p - 1] != '\n')) return "";
    const std::size_t start = p + name.size() + 1;
    return text.substr(start, text.find(':', start) - start);
  }
  std::string line_of(const std::string& name) const {
    const std::string text = read_file(fx_.sys_path("/etc/shadow"));
    const std::size_t p = text.find("\n" + name + ":");
    return text.substr(p + 1, text.find('\n', p + 1) - p - 1);
  }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  Connection& conn_ = pair_.agent;
  SessionContext ctx_;
  std::unique_ptr<CommandPacket> packet_;
};

// A terminal of its own for a login stand-in: its master end held open
// (closing it would hang the login up), its slave reachable in the sysroot's
// /dev as the host's.
struct Terminal {
  int master = -1;
  std::string line;  // "pts/N", as a utmp record names it
  explicit Terminal(const test::FixtureRoot& fx) {
    master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    const char* name = ::ptsname(master);
    if (name == nullptr || std::strncmp(name, "/dev/", 5) != 0) return;
    line = name + 5;
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(fx.sys_path("/dev/" + line)).parent_path(), ec);
    std::filesystem::create_symlink(name, fx.sys_path("/dev/" + line), ec);
  }
  ~Terminal() {
    if (master >= 0) ::close(master);
  }
  std::string slave() const { return "/dev/" + line; }
};

// How a login stand-in shows itself for what it is: the leader of a session
// with its terminal as the controlling one, its shell in a process group of
// its own; or only the login uid the kernel keeps for it, a root process
// leading a session with no terminal and the user's process in its group
// (an ssh login's record names sshd's privileged process, whose unprivileged
// child in its group carries the connection).
enum class LoginShape { kOnTerminal, kByLoginUid };

// A console, telnet or ssh login: the record names the login process,
// which runs as root, with the user's shell below it (the shell ignores the
// hang-up the login's end sends it, so a kill of it is seen).
struct LoginProcess {
  pid_t login = -1;
  pid_t shell = -1;
  LoginProcess(uid_t uid, gid_t gid, const std::string& terminal,
               LoginShape shape = LoginShape::kOnTerminal) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    login = ::fork();
    if (login == 0) {
      ::close(ready[0]);
      pid_t sh = -1;
      bool made = ::setsid() > 0;
      if (made && shape == LoginShape::kOnTerminal) {
        made = ::open(terminal.c_str(), O_RDWR) >= 0;  // the session's controlling terminal
      } else if (made) {
        const std::string id = std::to_string(uid);
        const int fd = ::open("/proc/self/loginuid", O_WRONLY);
        made = fd >= 0 && ::write(fd, id.data(), id.size()) == static_cast<ssize_t>(id.size());
        if (fd >= 0) ::close(fd);
      }
      ::signal(SIGHUP, SIG_IGN);
      if (made) sh = sleeper_as(uid, gid, shape == LoginShape::kOnTerminal);
      ::signal(SIGHUP, SIG_DFL);
      (void)!::write(ready[1], &sh, sizeof sh);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (::read(ready[0], &shell, sizeof shell) != sizeof shell) shell = -1;
    ::close(ready[0]);
  }
  ~LoginProcess() {
    if (shell > 0) ::kill(shell, SIGKILL);
    if (login > 0) {
      ::kill(login, SIGKILL);
      ::waitpid(login, nullptr, 0);
    }
  }
  // The login's start as /proc gives it now, in seconds since the epoch.
  int64_t started() const {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(login) + "/stat").c_str(), "r");
    unsigned long long ticks = 0;
    const int got = f != nullptr ? std::fscanf(f, "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u "
                                                 "%*d %*d %*d %*d %*d %*d %llu", &ticks)
                                 : 0;
    if (f != nullptr) std::fclose(f);
    const std::string stat = read_file("/proc/stat");
    const std::size_t at = stat.find("\nbtime ");
    if (got != 1 || at == std::string::npos) return -1;
    return std::stoll(stat.substr(at + 7)) + static_cast<int64_t>(ticks / ::sysconf(_SC_CLK_TCK));
  }
};

// The login uid the kernel keeps for this process (4294967295 when unset).
std::string own_login_uid() {
  std::string id = read_file("/proc/self/loginuid");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// The login process is closed whatever user it runs as and however far the
// wall clock stepped since its record was written (the record's time is
// dated from the process's start as /proc gives it now); the log says how
// many were closed.
TEST_F(LockCmds, LockClosesTheLoginProcessThatTheRecordNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the shell as the account";
  struct Case {
    const char* what;
    int64_t record_from_start;  // the record's login time, seconds from the login's start
  } cases[] = {
      {"a record written at the login", 0},
      {"the clock stepped 30 s forward since", -30},
      {"the clock stepped ten minutes forward since", -600},
      {"the clock stepped a day forward since", -86400},
      {"the clock stepped ten minutes back since", 600},
  };
  for (const Case& c : cases) {
    Terminal tty_one(fx_), tty_two(fx_);
    ASSERT_FALSE(tty_one.line.empty());
    ASSERT_FALSE(tty_two.line.empty());
    LoginProcess one(1500, 100, tty_one.slave());
    LoginProcess two(1500, 100, tty_two.slave());
    ASSERT_GT(one.shell, 0);
    ASSERT_GT(two.shell, 0);
    const int64_t start = std::max(one.started(), two.started());
    ASSERT_GT(start, 0);
    const int32_t login = static_cast<int32_t>(start + c.record_from_start);
    write_file(fx_.sys_path("/var/run/utmp"), utmp_record(USER_PROCESS, "alice", 0) +
                                                  utmp_record(USER_PROCESS, "alice", one.login, login, tty_one.line) +
                                                  utmp_record(DEAD_PROCESS, "alice", 1) +
                                                  utmp_record(USER_PROCESS, "bob", one.shell, login, tty_one.line) +
                                                  utmp_record(USER_PROCESS, "alice", two.login, login, tty_two.line));
    // Each case reads only what it logged.
    const std::size_t logged = fx_.read_syslog().size();
    EXPECT_EQ(do_lock_account(conn_, packet(kCmdLockAccount, rec({"1500", "alice", "1"})), ctx_), 1) << c.what;
    EXPECT_TRUE(pair_.fin()) << c.what;
    EXPECT_EQ(hash_of("alice"), "!!");
    for (pid_t* login : {&one.login, &two.login}) {
      const int by = ended_by(*login, std::chrono::seconds(3));
      EXPECT_EQ(by, SIGKILL) << c.what;
      if (by != 0) *login = -1;  // reaped
    }
    EXPECT_TRUE(test::running(one.shell)) << c.what << ": another user's record reached a process";
    const std::string log = fx_.read_syslog().substr(logged);
    EXPECT_NE(log.find("[LOCK_ACCOUNT.INFO] User alice Login Session is successfully closed. [Closed sessions = 2]"),
              std::string::npos)
        << c.what << log;
  }
}

// A login whose record names the shell it started (the shell on the
// record's terminal, running as the account, leading no session) is closed
// on a host that keeps no login uid, also after the clock stepped forward.
TEST_F(LockCmds, LockClosesALoginWhoseRecordNamesItsShell) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the shell as the account";
  ASSERT_NE(own_login_uid(), "1500") << "the shell would be proved by its login uid";
  Terminal tty(fx_);
  ASSERT_FALSE(tty.line.empty());
  LoginProcess login(1500, 100, tty.slave());
  ASSERT_GT(login.shell, 0);
  const int64_t start = login.started();
  ASSERT_GT(start, 0);
  write_file(fx_.sys_path("/var/run/utmp"),
             utmp_record(USER_PROCESS, "alice", login.shell, static_cast<int32_t>(start - 600), tty.line));
  EXPECT_EQ(do_lock_account(conn_, packet(kCmdLockAccount, rec({"1500", "alice", "1"})), ctx_), 1);
  EXPECT_TRUE(pair_.fin());
  EXPECT_TRUE(test::true_within(std::chrono::seconds(10), [&] { return !test::running(login.shell); }))
      << "the login's shell runs on";
  EXPECT_NE(fx_.read_syslog().find("User alice Login Session is successfully closed. [Closed sessions = 1]"),
            std::string::npos)
      << fx_.read_syslog();
}

// A login that handed its terminal on is known by the login uid the kernel
// keeps for it, also after the clock stepped minutes forward. Its process
// group ends with it: an ssh login goes on while the child that carries its
// connection lives, whatever becomes of the privileged process its record
// names.
TEST_F(LockCmds, LockClosesALoginKnownByItsLoginUid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the shell as the account";
  LoginProcess login(1500, 100, "", LoginShape::kByLoginUid);
  if (login.shell <= 0) GTEST_SKIP() << "this host does not let a test set a login uid";
  const int64_t start = login.started();
  ASSERT_GT(start, 0);
  write_file(fx_.sys_path("/var/run/utmp"),
             utmp_record(USER_PROCESS, "alice", login.login, static_cast<int32_t>(start - 600), "tty3"));
  EXPECT_EQ(do_lock_account(conn_, packet(kCmdLockAccount, rec({"1500", "alice", "1"})), ctx_), 1);
  EXPECT_TRUE(pair_.fin());
  const int by = ended_by(login.login, std::chrono::seconds(3));
  EXPECT_EQ(by, SIGKILL);
  if (by != 0) login.login = -1;
  EXPECT_TRUE(test::true_within(std::chrono::seconds(10), [&] { return !test::running(login.shell); }))
      << "the login's group lives on";
  EXPECT_NE(fx_.read_syslog().find("User alice Login Session is successfully closed. [Closed sessions = 1]"),
            std::string::npos)
      << fx_.read_syslog();
}

// None of the account's records names a live process: said so, not "closed".
TEST_F(LockCmds, LockSaysWhenNoLoginSessionWasFound) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  write_file(fx_.sys_path("/var/run/utmp"), utmp_record(USER_PROCESS, "alice", gone) +
                                                utmp_record(DEAD_PROCESS, "alice", ::getpid()));
  EXPECT_EQ(do_lock_account(conn_, packet(kCmdLockAccount, rec({"1500", "alice", "1"})), ctx_), 1);
  EXPECT_TRUE(pair_.fin());
  EXPECT_EQ(hash_of("alice"), "!!");
  const std::string log = fx_.read_syslog();
  EXPECT_NE(log.find("[LOCK_ACCOUNT.INFO] User alice Login Session is not found."), std::string::npos) << log;
  EXPECT_EQ(log.find("successfully closed"), std::string::npos) << log;
}

// Stale records name pids that other root processes hold now, dated
// minutes after those processes started (as after a backward step of the
// clock): none of them is the leader of a session on the record's terminal
// nor holds the account's login uid, so none is killed and none counted.
TEST_F(LockCmds, LockKillsNoProcessThatIsNotTheRecordsLogin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the shell as the account";
  ASSERT_NE(own_login_uid(), "1500") << "the unrelated processes would carry the account's login uid";
  Terminal tty(fx_), other_tty(fx_), root_tty(fx_);
  ASSERT_FALSE(tty.line.empty());
  ASSERT_FALSE(other_tty.line.empty());
  ASSERT_FALSE(root_tty.line.empty());
  LoginProcess session(1500, 100, tty.slave());
  LoginProcess elsewhere(0, 0, other_tty.slave());
  LoginProcess roots(0, 0, root_tty.slave());
  const pid_t plain = sleeper_as(0, 0);
  ASSERT_GT(session.shell, 0);
  ASSERT_GT(elsewhere.shell, 0);
  ASSERT_GT(roots.shell, 0);
  ASSERT_GT(plain, 0);
  const int32_t later = static_cast<int32_t>(::time(nullptr)) + 600;
  struct Case {
    const char* what;
    pid_t pid;
    const std::string& line;
  } unrelated[] = {
      {"a root process in no session of the terminal", plain, tty.line},
      {"the leader of a session on another terminal", elsewhere.login, tty.line},
      {"a root process of the terminal's session that does not lead it", roots.shell, root_tty.line},
  };
  std::string records;
  for (const Case& c : unrelated) records += utmp_record(USER_PROCESS, "alice", c.pid, later, c.line);
  records += utmp_record(USER_PROCESS, "alice", session.login, later, tty.line);
  write_file(fx_.sys_path("/var/run/utmp"), records);
  EXPECT_EQ(do_lock_account(conn_, packet(kCmdLockAccount, rec({"1500", "alice", "1"})), ctx_), 1);
  EXPECT_TRUE(pair_.fin());
  const int by = ended_by(session.login, std::chrono::seconds(10));
  EXPECT_EQ(by, SIGKILL) << "the control";
  if (by != 0) session.login = -1;
  for (const Case& c : unrelated) EXPECT_TRUE(test::running(c.pid)) << c.what << " was killed";
  // The test's own children tell by what they end.
  EXPECT_EQ(ended_now(plain), SIGTERM) << unrelated[0].what << " was killed";
  EXPECT_EQ(ended_now(elsewhere.login), SIGTERM) << unrelated[1].what << " was killed";
  elsewhere.login = -1;
  EXPECT_NE(fx_.read_syslog().find("User alice Login Session is successfully closed. [Closed sessions = 1]"),
            std::string::npos)
      << fx_.read_syslog();
}

// utmp is read only as a regular file: a FIFO at its name or a link to a
// device that never ends does not hold the session; the lock is done and
// the log says the sessions could not be closed.
TEST_F(LockCmds, LockReadsUtmpOnlyAsARegularFile) {
  struct Case {
    const char* what;
    bool fifo;  // else a link to /dev/zero
  } cases[] = {{"a FIFO", true}, {"a link to /dev/zero", false}};
  for (const Case& c : cases) {
    const std::string utmp = fx_.sys_path("/var/run/utmp");
    ::unlink(utmp.c_str());
    ASSERT_EQ(c.fifo ? ::mkfifo(utmp.c_str(), 0644) : ::symlink("/dev/zero", utmp.c_str()), 0) << c.what;
    const std::size_t logged = fx_.read_syslog().size();
    const pid_t locker = ::fork();
    if (locker == 0) ::_exit(do_lock_account(conn_, packet(kCmdLockAccount, rec({"1500", "alice", "1"})), ctx_));
    ASSERT_GT(locker, 0);
    // A reader waiting in the FIFO's open lets a writer in without waiting.
    int held_by_fifo = -1;
    int status = 0;
    const bool ended = test::true_within(std::chrono::seconds(60), [&] {
      if (::waitpid(locker, &status, WNOHANG) == locker) return true;
      if (c.fifo) held_by_fifo = ::open(utmp.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return held_by_fifo >= 0;
    }) && held_by_fifo < 0;
    if (held_by_fifo >= 0) ::close(held_by_fifo);  // lets the held session go on
    EXPECT_TRUE(ended) << c.what << " held the session";
    if (!ended) {
      ::kill(locker, SIGKILL);
      ::waitpid(locker, &status, 0);
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << c.what;
    EXPECT_TRUE(pair_.fin()) << c.what;
    EXPECT_EQ(hash_of("alice"), "!!");
    const std::string log = fx_.read_syslog().substr(logged);
    EXPECT_NE(log.find("Fail to close user 'alice' Login Session."), std::string::npos) << c.what << log;
  }
}

TEST_F(LockCmds, LockWithoutTheOptionBitKillsNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the shell as the account";
  Terminal tty(fx_);
  ASSERT_FALSE(tty.line.empty());
  LoginProcess session(1500, 100, tty.slave());
  ASSERT_GT(session.shell, 0);
  write_file(fx_.sys_path("/var/run/utmp"), utmp_record(USER_PROCESS, "alice", session.login, 0, tty.line));
  for (const std::string& payload : {rec({"1500", "alice"}), rec({"1500", "alice", "2"})}) {
    EXPECT_EQ(do_lock_account(conn_, packet(kCmdLockAccount, payload), ctx_), 1);
    EXPECT_TRUE(pair_.fin());
  }
  EXPECT_EQ(hash_of("alice"), "!!");
  EXPECT_EQ(ended_now(session.login), SIGTERM) << "the session was killed";
  session.login = -1;
}

TEST_F(LockCmds, LockRefusalsAndFailures) {
  EXPECT_EQ(do_lock_account(conn_, packet(kCmdLockAccount, rec({"", "alice"})), ctx_), 0);
  EXPECT_EQ(pair_.text_reply(), "Cannot lock a system user\n - User name is empty.");
  EXPECT_EQ(do_lock_account(conn_, packet(kCmdLockAccount, rec({"x", "alice"})), ctx_), 0);
  EXPECT_EQ(pair_.text_reply(), "Cannot lock a system user\n - Invalid inquiry request.");
  EXPECT_EQ(do_lock_account(conn_, packet(kCmdLockAccount, rec({"4242", "ghost", "1"})), ctx_), 1);
  EXPECT_EQ(pair_.text_reply(), "Fail to lock a system user [UID = 4242 / UserName = ghost]\n - System user is not found.");
}

TEST_F(LockCmds, UnlockSetsAPasswordAndClearsAPassedExpiry) {
  EXPECT_EQ(do_unlock_account(conn_, packet(kCmdUnlockAccount, rec({"1501", "bob", "", "B0b-new-pw"})), ctx_), 1);
  EXPECT_TRUE(pair_.fin());
  EXPECT_EQ(verify_shadow_password(1501, "B0b-new-pw"), 1);
  EXPECT_EQ(line_of("bob").substr(line_of("bob").find(':', 4)), ":" + std::to_string(shadow_today()) + ":0:99999:7:::");

  struct Case {
    std::string payload;
    std::string reply;
  } refused[] = {
      {rec({"1501", "bob", "", ""}), "Cannot unlock a system user\n - New password is empty."},
      {rec({"", "bob", "", "Long-enough1"}), "Cannot unlock a system user\n - User name is empty."},
      {rec({"1501", "bob"}), "Cannot unlock a system user\n - Invalid inquiry request."},
  };
  const std::string before = read_file(fx_.sys_path("/etc/shadow"));
  for (const Case& c : refused) {
    EXPECT_EQ(do_unlock_account(conn_, packet(kCmdUnlockAccount, c.payload), ctx_), 0);
    EXPECT_EQ(pair_.text_reply(), c.reply);
  }
  EXPECT_EQ(read_file(fx_.sys_path("/etc/shadow")), before);
  EXPECT_EQ(do_unlock_account(conn_, packet(kCmdUnlockAccount, rec({"4242", "", "", "Whatever1"})), ctx_), -1);
  EXPECT_EQ(pair_.text_reply(), "Fail to unlock a system user [UID = 4242 / UserName = Unknown]\n - System user is not found.");
}

// Any new password but the empty one: no bounds on its length.
TEST_F(LockCmds, UnlockAndChangeTakeANewPasswordOfAnyLength) {
  const std::string long_pw(100, 'p');
  for (const std::string& pw : {std::string("x"), std::string("short"), long_pw}) {
    EXPECT_EQ(do_unlock_account(conn_, packet(kCmdUnlockAccount, rec({"1501", "bob", "", pw})), ctx_), 1) << pw;
    EXPECT_TRUE(pair_.fin()) << pw;
    EXPECT_EQ(verify_shadow_password(1501, pw), 1) << pw;
    EXPECT_EQ(do_ch_ux_passwd(conn_, packet(kCmdChUxPasswd, rec({"1500", "alice", "", pw + "2"})), ctx_), 1) << pw;
    EXPECT_TRUE(pair_.fin()) << pw;
    EXPECT_EQ(verify_shadow_password(1500, pw + "2"), 1) << pw;
  }
  const std::string before = read_file(fx_.sys_path("/etc/shadow"));
  EXPECT_EQ(do_ch_ux_passwd(conn_, packet(kCmdChUxPasswd, rec({"1500", "alice", "", ""})), ctx_), 0);
  EXPECT_EQ(pair_.text_reply(), "Cannot change system user password\n - New password is empty.");
  EXPECT_EQ(read_file(fx_.sys_path("/etc/shadow")), before);
}

TEST_F(LockCmds, PasswordChangeRules) {
  struct Case {
    std::string payload;
    int result;
    std::string reply;  // "" for a FIN
  } cases[] = {
      {rec({"0", "root", "", "New-root1"}), 0, "Cannot change system user password\n - Old password is empty."},
      {rec({"0", "root", "wrong-pw", "New-root1"}), 0, "Cannot change system user password\n - Password is not matched."},
      {rec({"0", "root", "Root-pass1", "Root-pass1"}), 0,
       "Cannot change system user password\n - New password is the same as current password."},
      {rec({"1500", "alice", "", "Alice-pw1"}), 0,
       "Cannot change system user password\n - New password is the same as current password."},
      {rec({"", "alice", "", "Alice-pw2"}), 0, "Cannot change system user password\n - Empty uid and user name."},
      {rec({"1500", "alice", "ignored", "Alice-pw2"}), 1, ""},
      {rec({"0", "root", "Root-pass1", "Root-pass2"}), 1, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(do_ch_ux_passwd(conn_, packet(kCmdChUxPasswd, c.payload), ctx_), c.result) << c.payload;
    if (c.reply.empty())
      EXPECT_TRUE(pair_.fin());
    else
      EXPECT_EQ(pair_.text_reply(), c.reply);
  }
  // The salts stay.
  EXPECT_EQ(hash_of("alice"), md5_crypt("Alice-pw2", "$1$alicesal"));
  EXPECT_EQ(hash_of("root"), md5_crypt("Root-pass2", "$1$rootsalt"));
  EXPECT_EQ(fx_.read_syslog().find("Root-pass"), std::string::npos);
}

// An account that /etc/shadow does not list: a lock has nothing to change
// and is done; a password cannot be set, and no command says it was.
TEST_F(LockCmds, AnAccountWithoutAShadowEntry) {
  test::append_file(fx_.sys_path("/etc/passwd"), "carol:x:1502:100::/home/carol:/bin/sh\n");
  const std::string before = read_file(fx_.sys_path("/etc/shadow"));
  struct Case {
    int id;
    std::string payload;
    int result;
    std::string reply;
  } cases[] = {
      {kCmdLockAccount, rec({"1502", "carol"}), 1, ""},
      {kCmdUnlockAccount, rec({"1502", "carol", "", "Carol-pw1"}), -1,
       "Fail to unlock a system user [UID = 1502 / UserName = carol]\n - User not found."},
      {kCmdChUxPasswd, rec({"1502", "carol", "", "Carol-pw1"}), -1,
       "Fail to change system user password [carol (1502)]\n - User not found."},
  };
  for (const Case& c : cases) {
    CommandPacket& p = packet(c.id, c.payload);
    const int r = c.id == kCmdLockAccount     ? do_lock_account(conn_, p, ctx_)
                  : c.id == kCmdUnlockAccount ? do_unlock_account(conn_, p, ctx_)
                                              : do_ch_ux_passwd(conn_, p, ctx_);
    EXPECT_EQ(r, c.result) << c.reply;
    if (c.reply.empty()) {
      EXPECT_TRUE(pair_.fin());
    } else {
      EXPECT_EQ(pair_.text_reply(), c.reply);
    }
  }
  EXPECT_EQ(read_file(fx_.sys_path("/etc/shadow")), before);
  EXPECT_NE(fx_.read_syslog().find("System user carol is successfully locked."), std::string::npos);
  EXPECT_EQ(fx_.read_syslog().find("carol is successfully unlocked"), std::string::npos);
}

}  // namespace
}  // namespace kv
