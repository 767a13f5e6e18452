/*
 * Tests the console's log-daemon and session commands against a fixture root. get_logd_status and
 * start_logd are driven through the pid file, its lock and the program installed as sbin/kvlogd,
 * while the do_* handlers are called with a packet built by packet() and answered on the agent
 * side of a connection pair. The console side acks, receives data, and reads the text reply or
 * FIN. SetUp makes this process the listening agent, installs the session manager and empties the
 * session table. TearDown terminates any daemon the pid file names, then removes the manager.
 * Forked helpers stand in for sessions' children and for a daemon still writing its pid.
 */
#include "admin/session_cmds.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../agent_env.h"
#include "console_client.h"
#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/config.h"
#include "core/logd.h"
#include "core/messages.h"
#include "core/session.h"
#include "fixture_root.h"
#include "proc_wait.h"
#include "kmod_launcher.h"
#include "kv/errors.h"

namespace kv {
namespace {

using test::ConsoleClient;

// Test build of the daemon; install_fake copies it over the fixture's sbin/kvlogd.
const std::string kFakeLogd = std::string(KV_BINARY_DIR) + "/tests/fake_logd/kvlogd";

// strtol stops at the first non-digit, so "1234\n" gives 1234, while "abc", blank text or a
// non-positive number give -1.
pid_t pid_in(const std::string& path) {
  const std::string text = test::read_file(path);
  const long v = std::strtol(text.c_str(), nullptr, 10);
  return v > 0 ? static_cast<pid_t>(v) : -1;
}

// Polls every 20 ms, for up to ms milliseconds, until kill(pid, 0) fails with ESRCH, meaning no
// process has that pid any more.
bool wait_gone(pid_t pid, int ms = 60000) {
  return test::true_within(std::chrono::milliseconds(ms), [pid] { return ::kill(pid, 0) == -1 && errno == ESRCH; },
                           std::chrono::milliseconds(20));
}

// A child that waits to be signalled; reaped by the caller.
pid_t sleeper() {
  // The child blocks in pause until a signal arrives; SIGTERM or SIGKILL end it by default, so its
  // reaped status shows the signal.
  const pid_t p = ::fork();
  if (p == 0) {
    ::pause();
    ::_exit(0);
  }
  // In the parent this is the child's pid, or -1 if fork failed.
  return p;
}

// A child holding a write lock on path, as a daemon that has not written
// its pid yet: its pid once the lock is held, else -1.
pid_t hold_write_lock(const std::string& path) {
  // The child reports through this pipe, 'l' when the lock is held and 'n' otherwise, so the
  // caller never returns before the lock exists.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t holder = ::fork();
  if (holder == 0) {
    // F_WRLCK needs a descriptor open for writing; a failed open leads to 'n'.
    const int fd = ::open(path.c_str(), O_RDWR);
    // Zeroed l_start and l_len make the lock cover the whole file, whatever its length.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK does not wait: if another process holds a conflicting lock, the call fails at once
    // and the child reports 'n'.
    const char c = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'l' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  // The parent's write end was closed first, so a child that dies before writing gives end-of-file
  // here instead of a hang; a failed fork skips the read.
  const bool held = holder > 0 && ::read(ready[0], &c, 1) == 1 && c == 'l';
  ::close(ready[0]);
  // A child that could not take the lock is killed and reaped, so no process lingers and the
  // caller sees -1.
  if (holder > 0 && !held) {
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
  }
  return held ? holder : -1;
}

// fcntl locks end with their process, so once the holder is reaped the pid file is unlocked again.
void release(pid_t holder) {
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// Member order matters: env_ is built on fx_, and conn_ and console_ refer into pair_, so each is
// declared after what it uses.
class SessionCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_state().daemon_pid = ::getpid();  // this process stands for the listening agent
    ASSERT_EQ(install_session_manager(), 1);
    clear_session_table();
    // Every test starts with an empty session table and this process's own slot at 0.
    set_own_session_slot(0);
    ctx_.peer = "192.0.2.7";
    packet_ = std::make_unique<CommandPacket>();
  }
  void TearDown() override {
    // Stops a daemon a test left running, found through the pid file; only a positive pid is
    // signalled.
    const pid_t logd = pid_in(pid_file());
    if (logd > 0 && ::kill(logd, SIGTERM) == 0) wait_gone(logd);
    remove_session_manager();
  }

  std::string pid_file() const { return fx_.kv_path("etc", "kvlogd.pid"); }
  void install_fake() const {
    test::write_file(fx_.kv_path("sbin", "kvlogd"), test::read_file(kFakeLogd), 0755);
  }
  // Resets the whole packet so nothing from an earlier call remains, then sets id, length and
  // payload; the payload must fit in data.
  CommandPacket& packet(int id, const std::string& payload = "") {
    *packet_ = CommandPacket{};
    packet_->cmd_id = id;
    packet_->length = static_cast<int32_t>(payload.size());
    std::memcpy(packet_->data.data(), payload.data(), payload.size());
    return *packet_;
  }
  std::string text_reply() { return pair_.text_reply(); }
  bool fin() { return pair_.fin(); }
  SessionSlot& slot(int i) { return session_slots()[static_cast<std::size_t>(i)]; }
  std::string log() const { return fx_.read_syslog(); }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  // conn_ is the agent's end, passed to every handler; console_ is the peer that acks, receives
  // data and reads replies.
  Connection& conn_ = pair_.agent;
  std::unique_ptr<ConsoleClient>& console_ = pair_.console;
  SessionContext ctx_;
  std::unique_ptr<CommandPacket> packet_;
};

// Status is 1 only while the pid file names a live daemon; it is -1 with errno set only when the
// file is unreadable and locked, and 0 otherwise.
TEST_F(SessionCmds, LogdStatusFromThePidFile) {
  EXPECT_EQ(get_logd_status(), 0);  // no pid file
  install_fake();
  ASSERT_EQ(start_logd(), 1);
  const pid_t logd = pid_in(pid_file());
  ASSERT_GT(logd, 0);
  EXPECT_EQ(get_logd_status(), 1);

  // Left behind by a daemon that died, or naming another program: not running.
  ASSERT_EQ(::kill(logd, SIGKILL), 0);
  // Waiting first ensures the killed daemon's pid no longer answers kill before status is asked.
  ASSERT_TRUE(wait_gone(logd));
  EXPECT_EQ(get_logd_status(), 0);
  // A live process that is not the daemon, this test itself, still counts as not running.
  test::write_file(pid_file(), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(get_logd_status(), 0);

  // A file no pid can be read from: a daemon that holds it has not written
  // it yet; one that no process holds was left by a daemon killed before it
  // wrote it, and keeps no start out.
  struct Unreadable {
    const char* text;
    AgentError error;
  } unreadable[] = {{"  \n", AgentError::kPidFileEmpty}, {"abc\n", AgentError::kInvalidPid}};
  for (const Unreadable& u : unreadable) {
    test::write_file(pid_file(), u.text);
    EXPECT_EQ(get_logd_status(), 0) << u.text;
    const pid_t holder = hold_write_lock(pid_file());
    ASSERT_GT(holder, 0);
    // Cleared so the check below sees only what get_logd_status set.
    errno = 0;
    EXPECT_EQ(get_logd_status(), -1) << u.text;
    EXPECT_EQ(errno, static_cast<int>(u.error)) << u.text;
    release(holder);
  }
  ::unlink(pid_file().c_str());
  // A directory at the pid file's path reads as not running rather than as an error.
  ASSERT_EQ(::mkdir(pid_file().c_str(), 0755), 0);
  EXPECT_EQ(get_logd_status(), 0);
  ::rmdir(pid_file().c_str());
}

// start_logd answers -1 when the program is missing or not a regular file, 0 when it ran but
// failed, and 1 when the daemon came up.
TEST_F(SessionCmds, StartLogdRunsTheProgram) {
  EXPECT_EQ(start_logd(), -1);
  EXPECT_NE(log().find("[START_LOGD.DEBUG] Cannot start kvlogd : Log daemon(" + fx_.kv_path("sbin", "kvlogd") +
                       ") is not found or not regular file."),
            std::string::npos);
  // A script that exits 3 without output gives 0 and the generic failure line.
  test::write_file(fx_.kv_path("sbin", "kvlogd"), "#!/bin/sh\nexit 3\n", 0755);
  EXPECT_EQ(start_logd(), 0);
  EXPECT_NE(log().find("Fail to start Log Daemon."), std::string::npos);
  // What a failed start said, from either stream, is kept line by line;
  // a line's control characters do not split the log's line.
  test::write_file(fx_.kv_path("sbin", "kvlogd"),
                   "#!/bin/sh\necho 'Fail to start Log Daemon. [Check configuration files]'\n"
                   "printf 'In X, key Y: bad\\tvalue.\\n' >&2\nexit 1\n",
                   0755);
  EXPECT_EQ(start_logd(), 0);
  EXPECT_NE(log().find("[START_LOGD.ERROR] kvlogd: Fail to start Log Daemon. [Check configuration files]"),
            std::string::npos)
      << log();
  // The tab printed by the script reaches the log as '?', so one output line stays one log line.
  EXPECT_NE(log().find("[START_LOGD.ERROR] kvlogd: In X, key Y: bad?value."), std::string::npos) << log();

  // The daemon keeps none of the agent's descriptors.
  install_fake();
  // Created without SOCK_CLOEXEC so both ends would pass to a child that keeps inherited
  // descriptors.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);  // inheritable on purpose
  // The pair is closed only after the start, so any copy in the daemon would still show under
  // /proc.
  ASSERT_EQ(start_logd(), 1);
  ::close(sv[0]);
  ::close(sv[1]);
  const pid_t logd = pid_in(pid_file());
  ASSERT_GT(logd, 0);
  // Looked at once it is ready (waiting for its signals), not while it is
  // still opening and closing its own: the standard three and nothing else.
  ASSERT_TRUE(test::true_within(std::chrono::seconds(30),
                                [&] { return test::blocked_syscall(logd) == SYS_rt_sigtimedwait; }))
      << "the daemon never came to wait for its signals";
  // Beside them only its own: the pid file it holds locked.
  std::set<std::string> fds;
  const std::string dir = "/proc/" + std::to_string(logd) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << "cannot list the daemon's descriptors: " << std::strerror(errno);
  // Skips "." and ".."; readlink does not terminate its result, so target is zeroed and read with
  // one byte to spare.
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[4096] = {};
    const std::string name = e->d_name;
    // Besides 0, 1 and 2, only a descriptor whose link is exactly the pid file's path is skipped;
    // every other name lands in fds and fails the check.
    if (name != "0" && name != "1" && name != "2" &&
        ::readlink((dir + "/" + name).c_str(), target, sizeof target - 1) > 0 && target == pid_file())
      continue;
    fds.insert(name);
  }
  ::closedir(d);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
}

// Start, then status, then stop: a success sends FIN, while a redundant start or stop returns 0
// with a text reply.
TEST_F(SessionCmds, LogdStartStatusStop) {
  install_fake();
  EXPECT_EQ(do_logd_start(conn_, packet(kCmdLogdStart), ctx_), 1);
  EXPECT_TRUE(fin());
  EXPECT_EQ(get_logd_status(), 1);
  EXPECT_NE(log().find("[LOGD_START.INFO] Korvandel Log Daemon is successfully started."), std::string::npos);

  EXPECT_EQ(do_logd_start(conn_, packet(kCmdLogdStart), ctx_), 0);
  EXPECT_EQ(text_reply(), "Log Daemon is already running");

  // The console acks the data reply, so status sends a one-byte payload, 1 for running, before its
  // FIN.
  console_->ack();
  EXPECT_EQ(do_logd_status(conn_, packet(kCmdLogdStatus), ctx_), 1);
  auto m = console_->recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cmd_id, static_cast<uint32_t>(kCmdLogdStatus));
  EXPECT_EQ(m->payload, std::string("\x01", 1));
  EXPECT_TRUE(fin());

  const pid_t logd = pid_in(pid_file());
  EXPECT_EQ(do_logd_stop(conn_, packet(kCmdLogdStop), ctx_), 1);  // 1 after its FIN
  EXPECT_TRUE(fin());
  // The stop's FIN may come before the daemon has ended, so its end is awaited.
  EXPECT_TRUE(wait_gone(logd));
  EXPECT_NE(log().find("[LOGD_STOP.INFO] Korvandel Log Daemon is successfully stopped."), std::string::npos);

  EXPECT_EQ(do_logd_stop(conn_, packet(kCmdLogdStop), ctx_), 0);
  EXPECT_EQ(text_reply(), "Log Daemon is already stopped.");

  console_->ack();
  EXPECT_EQ(do_logd_status(conn_, packet(kCmdLogdStatus), ctx_), 1);
  m = console_->recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, std::string("\x00", 1));
  EXPECT_TRUE(fin());
}

// With the console not acking, the status byte is still sent and the handler returns 1, but a text
// reply names the missing ACK instead of FIN.
TEST_F(SessionCmds, LogdStatusWithoutAck) {
  console_->stop();
  EXPECT_EQ(do_logd_status(conn_, packet(kCmdLogdStatus), ctx_), 1);
  ASSERT_TRUE(console_->recv().has_value());
  EXPECT_EQ(text_reply(), "ACK of Command [203] is not received.");
}

// The forked child has exited and been reaped, so the pid it leaves in the file names no live
// process; status says 0 and start writes a new pid.
TEST_F(SessionCmds, StalePidFileDoesNotBlockTheStart) {
  install_fake();
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  test::write_file(pid_file(), std::to_string(dead) + "\n");
  console_->ack();
  EXPECT_EQ(do_logd_status(conn_, packet(kCmdLogdStatus), ctx_), 1);
  auto m = console_->recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->payload, std::string("\x00", 1));
  EXPECT_TRUE(fin());
  EXPECT_EQ(do_logd_start(conn_, packet(kCmdLogdStart), ctx_), 1);
  EXPECT_TRUE(fin());
  EXPECT_NE(pid_in(pid_file()), dead);
}

// Non-numeric pid text under a held lock makes status, start and stop each return -1 with "Invalid
// pid".
TEST_F(SessionCmds, UndeterminedStatusIsAFailure) {
  test::write_file(pid_file(), "abc\n");
  const pid_t holder = hold_write_lock(pid_file());  // a daemon's, its pid not written yet
  ASSERT_GT(holder, 0);
  EXPECT_EQ(do_logd_status(conn_, packet(kCmdLogdStatus), ctx_), -1);
  EXPECT_EQ(text_reply(), "Fail to get status of Korvandel Log Daemon : Invalid pid.");
  EXPECT_EQ(do_logd_start(conn_, packet(kCmdLogdStart), ctx_), -1);
  EXPECT_EQ(text_reply(), "Fail to start Korvandel Log Daemon : Invalid pid.");
  EXPECT_EQ(do_logd_stop(conn_, packet(kCmdLogdStop), ctx_), -1);
  EXPECT_EQ(text_reply(), "Fail to stop Korvandel Log Daemon : Invalid pid.");
  release(holder);
}

// With the module's state set to 1, stop is refused with -1 and the daemon keeps running.
TEST_F(SessionCmds, StopRefusedWhileTheModuleRuns) {
  test::KmodLauncher kmod(fx_);
  kmod.set_state(1);
  install_fake();
  ASSERT_EQ(start_logd(), 1);
  const pid_t logd = pid_in(pid_file());
  EXPECT_EQ(do_logd_stop(conn_, packet(kCmdLogdStop), ctx_), -1);
  EXPECT_EQ(text_reply(), "Fail to stop Korvandel Log Daemon : Security module is running.");
  EXPECT_EQ(::kill(logd, 0), 0);
  EXPECT_EQ(get_logd_status(), 1);
}

TEST_F(SessionCmds, SessionList) {
  // Used only to register sessions; nothing is read from it.
  Connection other;
  // No session: a header-only reply, then FIN.
  console_->ack();
  EXPECT_EQ(do_get_session_list(conn_, packet(kCmdGetSessionList), ctx_), 1);
  auto m = console_->recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cmd_id, static_cast<uint32_t>(kCmdGetSessionList));
  // With an empty table the data reply carries only its header, length 0.
  EXPECT_EQ(m->length, 0u);
  EXPECT_TRUE(fin());

  register_main_session(other, 4242, "so1", "10.0.0.5", "host0");
  register_lv_session(3, other, 4343, "so2", "10.0.0.6", "host1");
  attach_rt_session(3, other, 4444);
  register_probe_session(other, "10.0.0.9", 4545);
  console_->ack();
  // The probe session gets no line; slots 0 and 3 appear in slot order, each line ending in a
  // newline, with the login time read back from the slot.
  EXPECT_EQ(do_get_session_list(conn_, packet(kCmdGetSessionList), ctx_), 1);
  m = console_->recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->flag, 0u);
  EXPECT_EQ(m->payload, "0|3|0|so1|10.0.0.5|host0|" + std::to_string(slot(0).login_time) + "|0|0\n3|1|0|so2|10.0.0.6|host1|" +
                            std::to_string(slot(3).login_time) + "|1|0\n");
  EXPECT_TRUE(fin());
}

TEST_F(SessionCmds, SessionListWithoutAck) {
  console_->stop();
  EXPECT_EQ(do_get_session_list(conn_, packet(kCmdGetSessionList), ctx_), 0);
  ASSERT_TRUE(console_->recv().has_value());
  EXPECT_EQ(text_reply(), "ACK is not received. Abort sending data.");
}

// Payloads are slot|user|ip; every refusal returns 0 with a text reply. Slots 11 and -1 are out of
// range, 10 and 3 are empty, and slot 0 is refused even though this test registered nothing there.
TEST_F(SessionCmds, CloseSessionRefusals) {
  Connection other;
  register_lv_session(2, other, 4343, "so2", "10.0.0.6", "host1");
  struct Case {
    std::string payload;
    const char* reply;
  } cases[] = {
      {"", "Cannot close session\n - Requested data is empty."},
      {"2|so2", "Cannot close session\n - Invalid data field count."},
      {"|so2|10.0.0.6", "Cannot close session\n - Slot number is empty."},
      {"x2|so2|10.0.0.6", "Cannot close session\n - Invalid Slot Number [x2]."},
      {"11|so2|10.0.0.6", "Cannot close session\n - Invalid Slot Number [11]."},
      {"-1|so2|10.0.0.6", "Cannot close session\n - Invalid Slot Number [-1]."},
      {"0|so1|10.0.0.5", "Cannot close Korvandel management Session."},
      {"2||10.0.0.6", "Cannot close session\n - User Name is empty."},
      {"2|so2|", "Cannot close session\n - Client IP is empty."},
      {"10|so2|10.0.0.6", "Cannot close session\n - Session is not unavailable."},
      {"3|so2|10.0.0.6", "Cannot close session\n - Session is not unavailable."},
      {"2|so9|10.0.0.6", "Cannot close session\n - User Name is not matched."},
      {"2|so2|10.0.0.7", "Cannot close session\n - Client IP is not matched."},
      // What follows a NUL is never silently dropped.
      {std::string("2|so2|10.0.0.6\0x", 16), "Cannot close session\n - Invalid request data format."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(do_close_session(conn_, packet(kCmdCloseSession, c.payload), ctx_), 0) << c.payload;
    EXPECT_EQ(text_reply(), c.reply) << c.payload;
  }
  // After every refusal, slot 2 still holds its log-view session.
  EXPECT_EQ(slot(2).flags, kSlotLogView);
}

TEST_F(SessionCmds, CloseSessionEndsTheAgentsOwnChildren) {
  Connection other;
  // The main session's pid is this process, and the sleepers are its children, so both count as
  // processes the agent started.
  register_main_session(other, ::getpid(), "so1", "10.0.0.5", "host0");
  const pid_t lv = sleeper();
  const pid_t rt = sleeper();
  register_lv_session(4, other, lv, "so2", "10.0.0.6", "host1");
  attach_rt_session(4, other, rt);
  // Text after a newline is accepted, unlike text after a NUL in the refusals above.
  EXPECT_EQ(do_close_session(conn_, packet(kCmdCloseSession, "4|so2|10.0.0.6\ntrailing"), ctx_), 1);
  EXPECT_TRUE(fin());
  for (pid_t p : {lv, rt}) {
    int status = 0;
    // Reaps each child, which must have ended by SIGTERM.
    ASSERT_TRUE(::kv::test::child_within(p, "the child's end", &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  }
  EXPECT_NE(log().find("[CLOSE_SESSION.INFO] A Log-View Session of User [so1] has closed from "
                       "[so2:10.0.0.6(host1)]."),
            std::string::npos);
}

// A stopped session cannot act on SIGTERM: it is killed, so the close
// really ends it (its real-time child too).
TEST_F(SessionCmds, CloseSessionKillsAStoppedSession) {
  Connection other;
  register_main_session(other, ::getpid(), "so1", "10.0.0.5", "host0");
  const pid_t lv = sleeper();
  const pid_t rt = sleeper();
  for (pid_t p : {lv, rt}) {
    ::kill(p, SIGSTOP);
    int status = 0;
    // WUNTRACED lets waitpid report the stop, confirming each child is stopped before the close.
    ASSERT_TRUE(test::wait_child(p, &status, WUNTRACED, 30000, "the sleeper's stop"));
    ASSERT_TRUE(WIFSTOPPED(status));
  }
  register_lv_session(4, other, lv, "so2", "10.0.0.6", "host1");
  attach_rt_session(4, other, rt);
  EXPECT_EQ(do_close_session(conn_, packet(kCmdCloseSession, "4|so2|10.0.0.6"), ctx_), 1);
  EXPECT_TRUE(fin());
  for (pid_t p : {lv, rt}) {
    int status = 0;
    pid_t w = 0;
    // WNOHANG returns 0 while the child lives; 500 polls of 10 ms give it about 5 s to end.
    for (int waited = 0; waited < 5000 && (w = ::waitpid(p, &status, WNOHANG)) == 0; waited += 10) ::usleep(10000);
    // A survivor is killed and reaped so none outlives the test; the expectations below then fail.
    if (w != p) {
      ::kill(p, SIGKILL);
      ::waitpid(p, &status, 0);
    }
    EXPECT_EQ(w, p) << "a stopped child of the closed session lives on";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
}

TEST_F(SessionCmds, CloseSessionSignalsNoStranger) {
  // A recorded pid that now belongs to a process the agent did not start
  // (here a grandchild) is left alone. Its parent ends it with SIGKILL when
  // asked and says which signal ended it: one sent before would have.
  int pid_pipe[2], ask[2], ended[2];
  ASSERT_EQ(::pipe(pid_pipe), 0);
  ASSERT_EQ(::pipe(ask), 0);
  ASSERT_EQ(::pipe(ended), 0);
  // The middle child forks a sleeper, sends its pid, waits to be asked, then kills it and reports
  // the signal that ended it.
  const pid_t middle = ::fork();
  if (middle == 0) {
    const pid_t g = sleeper();
    if (::write(pid_pipe[1], &g, sizeof g) != static_cast<ssize_t>(sizeof g)) ::_exit(1);
    char c = 0;
    if (::read(ask[0], &c, 1) != 1) ::_exit(1);
    ::kill(g, SIGKILL);
    int status = 0;
    // sig stays 0 if the grandchild did not end in time or ended without a signal.
    const int sig = ::kv::test::child_within(g, "the program group leader's end", &status) && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    (void)!::write(ended[1], &sig, sizeof sig);
    ::_exit(0);
  }
  // The middle's ends, closed here: if it fails, the reads below see the end.
  for (int fd : {pid_pipe[1], ask[0], ended[1]}) ::close(fd);
  pid_t grandchild = 0;
  ASSERT_EQ(::kv::test::bytes_within(pid_pipe[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild))
      << "the grandchild's pid did not come within 60 s";
  Connection other;
  // The recorded pid belongs to the middle's child, not this process's, so the close must not
  // signal it.
  register_lv_session(5, other, grandchild, "so2", "10.0.0.6", "host1");
  EXPECT_EQ(do_close_session(conn_, packet(kCmdCloseSession, "5|so2|10.0.0.6"), ctx_), 1);
  EXPECT_TRUE(fin());
  int sig = 0;
  EXPECT_EQ(::write(ask[1], "x", 1), 1);
  EXPECT_EQ(::kv::test::bytes_within(ended[0], &sig, sizeof sig), static_cast<ssize_t>(sizeof sig))
      << "the grandchild's end was not told within 60 s";
  // Had the close sent SIGTERM, the grandchild would already have died from it, and SIGTERM would
  // be reported instead.
  EXPECT_EQ(sig, SIGKILL) << "the stranger was signalled";
  ::kill(middle, SIGKILL);
  ::waitpid(middle, nullptr, 0);
  for (int fd : {pid_pipe[0], ask[1], ended[0]}) ::close(fd);
}

// Option 2 selects kLangKorean; unknown option 3 logs a warning and leaves the language at
// kLangKorean. Both calls answer FIN.
TEST_F(SessionCmds, ChangeLanguage) {
  EXPECT_EQ(do_ch_lang(conn_, packet(kCmdChLang, "\x02"), ctx_), 1);
  EXPECT_TRUE(fin());
  EXPECT_EQ(session_language(), kLangKorean);
  EXPECT_EQ(do_ch_lang(conn_, packet(kCmdChLang, "\x03"), ctx_), 1);
  EXPECT_TRUE(fin());
  EXPECT_EQ(session_language(), kLangKorean);
  EXPECT_NE(log().find("[SET_LANG.WARN] Unknown Language Option 3. Setting default language option."),
            std::string::npos);
  EXPECT_NE(log().find("[CH_LANG.DEBUG] System Language is set to 2."), std::string::npos);
}

TEST_F(SessionCmds, LogoutEndsTheSessionSilently) {
  // Logout returns -3 and sends the console nothing for at least 100 ms; the log names the peer
  // from ctx_.
  EXPECT_EQ(do_cmd_logout(conn_, packet(kCmdLogout), ctx_), -3);
  EXPECT_TRUE(console_->quiet_for(100));
  EXPECT_NE(log().find("[CMD_LOGOUT.INFO] Connection from ZUV [192.0.2.7] is successfully logout."), std::string::npos);
}

}  // namespace
}  // namespace kv
