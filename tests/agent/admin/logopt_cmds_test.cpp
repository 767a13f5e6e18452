/*
 * Tests for the handlers that read and change the SecureLog options in kvopt.conf, report the
 * SecureLog size, back it up, clear it, and reach the log daemon. Each test writes files under a
 * fixture root. It then runs a handler on its own thread against the agent end of a console pair
 * and checks the reply the console end reads, along with the files left behind. SetUp makes this
 * process the agent, installs a session manager, clears the session table and writes a baseline
 * kvopt.conf; TearDown removes the session manager. Some tests link and start the real kvlogd,
 * then check that it reloads, stops, or is left alone.
 */
#include "admin/logopt_cmds.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../agent_env.h"
#include "admin/integrity_cmds.h"
#include "admin/session_cmds.h"
#include "kv/proc_signal.h"
#include "console_client.h"
#include "core/agentstate.h"
#include "core/session.h"
#include "fixture_root.h"
#include "proc_wait.h"
#include "kv/kvopt.h"
#include "kv/pf.h"

namespace kv {
namespace {

using test::ConsoleReply;

// The built log daemon; install_logd links it into the fixture's sbin, where the agent looks for
// it.
const std::string kKvlogd = std::string(KV_BINARY_DIR) + "/logd/kvlogd";

// Polls done every 20 ms until it returns true or ms milliseconds pass (60 s by default); the
// result is whether done became true in time.
bool eventually(const std::function<bool()>& done, int ms = 60000) {
  return test::true_within(std::chrono::milliseconds(ms), done, std::chrono::milliseconds(20));
}

// Splits at line feeds: a trailing line feed adds no empty row, and a last line without one still
// counts, so "a\nb\n" and "a\nb" both give two rows.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Names in dir that do not start with '.', in readdir order; a missing or unreadable dir gives an
// empty list instead of a failure.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// Shared fixture: one console pair, session context and command packet serve every call within a
// test.
class LogOptCmds : public ::testing::Test {
 protected:
  // Writes a kvlogd.conf whose log paths sit under /var/adm of the sysroot, then links the real
  // binary. The ASSERT only leaves this helper, so the caller goes on even if the link failed.
  void install_logd() {
    ::mkdir(fx_.sys_path("/var/adm").c_str(), 0755);
    test::write_file(fx_.kv_path("conf", "kvlogd.conf"),
                     "MaxLogSize 1000000\nMaxLogFileCount 3\nCollectInterval 3600\nWtmpxPath /var/adm/wtmp\n"
                     "LoginlogPath /var/adm/btmp\nSulogPath /var/adm/sulog\nSyslogPath /var/adm/messages\n"
                     "FirewallPath /var/adm/ipflog\n",
                     0600);
    // symlink fails with EEXIST if a second call is made in the same test.
    ASSERT_EQ(::symlink(kKvlogd.c_str(), fx_.kv_path("sbin", "kvlogd").c_str()), 0);
  }
  // The log daemon (install_logd), started as the agent would find it: its pid.
  pid_t start_logd() {
    // The fixture environment is taken before fork; the child builds a nullptr-ended pointer array
    // into its copy, as execve requires.
    std::vector<std::string> env = fx_.env();
    const pid_t child = ::fork();
    // In the child only: exec the linked kvlogd, or end with _exit(127) so no test-framework or
    // atexit code runs in the child.
    if (child == 0) {
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      const std::string prog = fx_.kv_path("sbin", "kvlogd");
      char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
      ::execve(prog.c_str(), argv, envp.data());
      ::_exit(127);
    }
    ::kv::test::child_within(child, "the log daemon's start");
    // The pid comes from get_kvlogd_pid, the same lookup the handlers use, polled until it is
    // positive; 0 is returned if none appears within 60 s, which callers catch with ASSERT_GT.
    pid_t pid = 0;
    eventually([&] { return (pid = get_kvlogd_pid()) > 0; });
    return pid;
  }
  // Runs before each test, so every test starts with an empty session table and the baseline
  // kvopt.conf.
  void SetUp() override {
    agent_state().daemon_pid = ::getpid();  // this process stands for the listening agent
    // install_session_manager must report 1, or the handlers would find no session table to use.
    ASSERT_EQ(install_session_manager(), 1);
    clear_session_table();
    // This process holds session slot 0, so sessions registered by a test are in other slots.
    set_own_session_slot(0);
    ::mkdir(logs().c_str(), 0755);
    ::mkdir(bak().c_str(), 0755);
    // The baseline file: SecureLogDir is logs(), size 10, file count 5 and mail off, with nothing
    // else.
    write_kvopt("");
  }
  // Removes the session manager so the next test's install starts from none.
  void TearDown() override { remove_session_manager(); }

  std::string logs() const { return fx_.base() + "/seclogs"; }
  std::string bak() const { return fx_.base() + "/bak"; }
  std::string kvopt() const { return fx_.kv_path("conf", "kvopt.conf"); }
  // Keys and values are separated by a tab, one pair per line, and the file is written with mode
  // 0600; extra is appended after the four base lines.
  void write_kvopt(const std::string& extra) {
    test::write_file(kvopt(),
                     "SecureLogDir\t" + logs() + "\nSecureLogSize\t10\nSecureLogFileCount\t5\nMailEnable\tN\n" + extra,
                     0600);
  }

  // Runs handler on a command with payload; the console side reads.
  std::future<int> start(CommandHandler handler, int id, const std::string& payload = "") {
    *packet_ = CommandPacket{};
    // packet_ is reset first so no bytes of an earlier payload are left after the new one.
    packet_->cmd_id = id;
    packet_->length = static_cast<int32_t>(payload.size());
    // Copied byte for byte with length as the count, so an embedded or trailing NUL reaches the
    // handler; the NUL tests rely on this.
    std::memcpy(packet_->data.data(), payload.data(), payload.size());
    // The handler runs on another thread because it writes to the agent end while the console end
    // has to read. The lambda captures this, so packet_ and ctx_ must outlive the future, which
    // call makes sure of by joining it.
    return std::async(std::launch::async, [this, handler] { return handler(pair_.agent, *packet_, ctx_); });
  }
  // Reads the reply before waiting on the handler, so the handler's writes are drained; the
  // handler's own int result is dropped.
  ConsoleReply call(CommandHandler handler, int id, const std::string& payload = "") {
    auto agent = start(handler, id, payload);
    ConsoleReply r = pair_.console->read_reply();
    agent.get();
    return r;
  }
  // The payload of the reply's text message, or "<no text>" when there was none, so an expected
  // message fails visibly rather than comparing empty.
  static std::string text(const ConsoleReply& r) { return r.text ? r.text->payload : "<no text>"; }

  test::FixtureRoot fx_;
  // Built from fx_, which is declared first; members are initialised in declaration order.
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  SessionContext ctx_;
  // One packet for the whole test; each start overwrites it.
  std::unique_ptr<CommandPacket> packet_ = std::make_unique<CommandPacket>();
};

// With 1 as the last field the request asks for defaults. Row 0 therefore gives kv_root()/logs
// although the file names logs(), and every row ends in 1.
TEST_F(LogOptCmds, AllDefaultsAreNineteenDefaultedRows) {
  const ConsoleReply r = call(do_get_kvopt_conf, kCmdGetKvoptConf, "ALL||1\n");
  ASSERT_TRUE(r.fin) << text(r);
  const auto rows = lines_of(r.data);
  ASSERT_EQ(rows.size(), 19u);
  EXPECT_EQ(rows[0], "SecureLogDir|" + fx_.kv_root() + "/logs|1");
  EXPECT_EQ(rows[2], "SecureLogSize|10|1");
  EXPECT_EQ(rows[4], "AuditTrailAlert|Y|1");
  EXPECT_EQ(rows[18], "SmsTel||1");
  for (const auto& row : rows) EXPECT_EQ(row.back(), '1') << row;
}

TEST_F(LogOptCmds, CurrentRowsCarryWhetherTheFileGaveThem) {
  // SmsTel is a valid extra key; PV_Count 99 is out of its range, so the reader falls back to the
  // default for it.
  write_kvopt("SmsTel\t0101234\nPV_Count\t99\n");
  // The 0 flag asks for current values: an unknown key gives no row, a key matches whatever its
  // case ("securelogsize" comes back as SecureLogSize), and the last column is 0 when the file
  // gave the value and 1 when a default stood in.
  ConsoleReply r = call(do_get_kvopt_conf, kCmdGetKvoptConf, "SmsTel||0\nNoSuchKey||0\nsecurelogsize||1\n");
  ASSERT_TRUE(r.fin) << text(r);
  EXPECT_EQ(r.data, "SmsTel|0101234|0\nSecureLogSize|10|1\n");
  // No payload asks for all nineteen current rows.
  r = call(do_get_kvopt_conf, kCmdGetKvoptConf);
  ASSERT_TRUE(r.fin) << text(r);
  const auto rows = lines_of(r.data);
  ASSERT_EQ(rows.size(), 19u);
  EXPECT_EQ(rows[0], "SecureLogDir|" + logs() + "|0");
  EXPECT_EQ(rows[8], "PV_Count|5|1") << "out of range: the default";
  EXPECT_EQ(rows[10], "MailEnable|N|0");
}

// A SecureLogSize set by hand that the library's reader refuses (kvlogd and
// the tools then refuse the file): the console is shown the default 10 as
// defaulted, and a change of another key saves 10 in its place.
TEST_F(LogOptCmds, AHandSetSizeOutOfRangeIsShownAndSavedAsItsDefault) {
  // Each of "0", "101" and "ten" is a value the library's reader refuses; each round starts again
  // from a fresh baseline file.
  for (const char* size : {"0", "101", "ten"}) {
    SCOPED_TRACE(size);
    write_kvopt(std::string("PV_Count\t3\n"));
    const std::string hand = test::read_file(kvopt());
    // Finds the baseline size line to replace it. It is 17 bytes long (13 for the key, a tab, "10"
    // and the line feed), hence the + 17 below.
    const std::string::size_type at = hand.find("SecureLogSize\t10\n");
    ASSERT_NE(at, std::string::npos);
    test::write_file(kvopt(), hand.substr(0, at) + "SecureLogSize\t" + size + "\n" + hand.substr(at + 17), 0600);
    OptRecord rec{};
    // Checks that the hand-made file really is one the library refuses; otherwise the rest of the
    // round proves nothing.
    EXPECT_EQ(kvopt_read(kvopt().c_str(), &rec), -1) << "the tools' and kvlogd's reader took it";
    ConsoleReply r = call(do_get_kvopt_conf, kCmdGetKvoptConf, "SecureLogSize||0\nPV_Count||0\n");
    EXPECT_EQ(r.data, "SecureLogSize|10|1\nPV_Count|3|0\n");
    // The restart-failure text only appears after a successful save, because no kvlogd is running
    // in this test.
    r = call(do_set_kvopt_conf, kCmdSetKvoptConf, "PV_Count|4|0\n");
    EXPECT_EQ(text(r), "Cannot restart Kvlogd. - Fail to get pid of Kvlogd.");  // saved; no log daemon here
    const std::string after = test::read_file(kvopt());
    EXPECT_NE(after.find("SecureLogSize\t10\n"), std::string::npos) << after;
    EXPECT_NE(after.find("PV_Count\t4\n"), std::string::npos) << after;
    // After the save the library's reader accepts the file again, since size 10 replaced the bad
    // value.
    EXPECT_EQ(kvopt_read(kvopt().c_str(), &rec), 0);
  }
}

// Twenty lines (one more than the nineteen rows an ALL answer has), a line with no line feed, a
// line with two fields, an empty key and a non-digit flag are each refused as a whole.
TEST_F(LogOptCmds, MalformedRequestsAreRefused) {
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "SmsTel||0\n";
  for (const std::string& payload : {twenty, std::string("SmsTel||0"), std::string("SmsTel|0\n"),
                                     std::string("|x|0\n"), std::string("SmsTel||x\n")}) {
    const ConsoleReply r = call(do_get_kvopt_conf, kCmdGetKvoptConf, payload);
    EXPECT_FALSE(r.fin);
    EXPECT_EQ(text(r), "Cannot get SecureLog option configuration.\n - Invalid inquiry request.") << payload;
  }
}

// Each refusal must leave kvopt.conf byte for byte as it was. Covered are a lower-case y, a size
// of 0, an unknown key, a MailServer left empty while MailEnable is Y, an empty PV_Time, a value
// of 1024 bytes and an empty request.
TEST_F(LogOptCmds, SetRefusalsLeaveTheFile) {
  const std::string before = test::read_file(kvopt());
  const struct {
    std::string payload, reply;
  } cases[] = {
      {"AuditTrailAlert|y|0\n", "Cannot change SecureLog option configuration.\n - Fail to save Configuration file."},
      {"SecureLogSize|0|0\n", "Cannot change SecureLog option configuration.\n - Fail to save Configuration file."},
      {"Nope|1|0\n", "Cannot change SecureLog option configuration. - SecureLog Configuration Key 'Nope' is not found."},
      {"MailEnable|Y|0\nMailServer||0\n",
       "Cannot change SecureLog option configuration.\n - SecureLog Configuration Key 'MailServer' is empty."},
      {"PV_Time||0\n", "Cannot change SecureLog option configuration.\n - SecureLog Configuration Key 'PV_Time' is empty."},
      {"SecureLogDir|/" + std::string(1023, 'a') + "|0\n",
       "Cannot change SecureLog option configuration.\n - SecureLog Configuration value is too long. [SecureLogDir = /" +
           std::string(1023, 'a') + "]"},
      {"", "Cannot change SecureLog option configuration.\n - Requested data is empty."},
  };
  for (const auto& t : cases) {
    const ConsoleReply r = call(do_set_kvopt_conf, kCmdSetKvoptConf, t.payload);
    EXPECT_FALSE(r.fin);
    EXPECT_EQ(text(r), t.reply) << t.payload;
    EXPECT_EQ(test::read_file(kvopt()), before);
  }
}

// Each value is refused with kvopt.conf as it was, or read back by
// GET_KVOPT_CONF exactly as it was sent.
TEST_F(LogOptCmds, SetValuesAreRefusedOrReadBackAsSent) {
  // kNotSaved comes back when a value fails the checks made on saving, and kMalformed when the
  // request line itself cannot be parsed.
  const std::string kNotSaved = "Cannot change SecureLog option configuration.\n - Fail to save Configuration file.";
  const std::string kMalformed = "Cannot change SecureLog option configuration.\n - Invalid inquiry request.";
  const struct {
    std::string key, value, refusal;  // refusal "" when stored
  } cases[] = {
      {"MailServer", "#mx", kNotSaved},
      {"MailServer", " mx", kNotSaved},
      {"MailServer", "mx ", kNotSaved},
      {"MailServer", "m=x", kNotSaved},
      {"MailServer", "mx\r", kNotSaved},
      {"MailServer", std::string("m\0x", 3), kMalformed},
      {"MailServer", std::string(31, 'm'), ""},
      {"MailAddress", "a@x;b@y", ""},
      {"SmsTel", "010-1234", ""},
      {"SecureLogDir", "/", kNotSaved},
      {"SecureLogBakDir", "/", kNotSaved},
      {"SecureLogBakDir", "/b#1", kNotSaved},
      {"SecureLogBakDir", "/bak", ""},
      {"SecureLogSize", std::string("20\0", 3) + "99", kMalformed},
      // Numbers are taken whole and never cut to 32 bits; a letter is one letter.
      {"SecureLogSize", "5x", kNotSaved},
      {"SecureLogSize", "+5", kNotSaved},
      {"SecureLogFileCount", "4294967297", kNotSaved},
      {"PV_Count", "4294967299", kNotSaved},
      {"PV_Time", "2147483648", kNotSaved},
      {"CurrentFileRate", " 50", kNotSaved},
      {"CurrentFileRate", "50 ", kNotSaved},
      {"AuditTrailAlert", "Nonsense", kNotSaved},
      {"ModulePending", "YN", kNotSaved},
      {"PV_Time", "2147483647", ""},
      {"SecureLogFileCount", "10", ""},
      {"AuditTrailAlert", "N", ""},
      {"ModulePending", "X", ""},
      // A line feed ends the request line, a '|' ends the value.
      {"MailServer", "m\nx", kMalformed},
      {"MailServer", "m|x", kMalformed},
      {"MailServer", std::string(32, 'm'),
       "Cannot change SecureLog option configuration.\n - SecureLog Configuration value is too long. [MailServer = " +
           std::string(32, 'm') + "]"},
      {"SmsTel", "", ""},
      {"SmsTel", "010-1234", ""},
  };
  // Cases run in order on one file, so each sees what the cases before it saved; the last case
  // leaves SmsTel 010-1234 for the GET after the loop.
  for (const auto& t : cases) {
    const std::string before = test::read_file(kvopt());
    ConsoleReply r = call(do_set_kvopt_conf, kCmdSetKvoptConf, t.key + "|" + t.value + "|0\n");
    if (!t.refusal.empty()) {
      EXPECT_EQ(text(r), t.refusal) << t.key << "=" << t.value;
      EXPECT_EQ(test::read_file(kvopt()), before) << t.key << "=" << t.value;
      continue;
    }
    // A stored value must come back unchanged with flag 0, including the empty SmsTel and the
    // 31-byte MailServer.
    r = call(do_get_kvopt_conf, kCmdGetKvoptConf, t.key + "||0\n");
    EXPECT_EQ(r.data, t.key + "|" + t.value + "|0\n");
  }
  // The NUL that ends a C string is no part of the request.
  const ConsoleReply r = call(do_get_kvopt_conf, kCmdGetKvoptConf, std::string("SmsTel||0\n\0", 11));
  EXPECT_EQ(r.data, "SmsTel|010-1234|0\n");
}

// Another writer holds kvopt.conf's lock and changes a key while a SET
// waits: the SET reads the file only once it has the lock, so both changes
// stay.
TEST_F(LogOptCmds, SetNeverWritesOverAChangeMadeWhileItWaited) {
  // The writer closes its end of this pipe once it holds the lock, and the parent waits on the
  // read end for that, so the SET below starts only after the lock is taken.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    // Held until the child exits, that is, until after the rename below.
    const PfListLock lock(kvopt());
    if (!lock.held()) ::_exit(1);
    ::close(ready[0]);
    ::close(ready[1]);  // the lock is held
    // The SET is started while this sleep lasts, so it is left waiting for the lock.
    test::sleep_ms(300);  // the SET is under way meanwhile
    // The writer replaces the file with a renamed copy that has SmsTel appended. A SET that had
    // read the file before getting the lock would lose this line.
    test::write_file(kvopt() + ".new", test::read_file(kvopt()) + "SmsTel\t0107777\n", 0600);
    ::_exit(::rename((kvopt() + ".new").c_str(), kvopt().c_str()) == 0 ? 0 : 1);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::kv::test::byte_within(ready[0], &c), 0) << "the other writer did not take the lock within 60 s";
  ::close(ready[0]);
  // Started while the writer holds the lock, so the handler must wait before it reads the file.
  const ConsoleReply r = call(do_set_kvopt_conf, kCmdSetKvoptConf, "SecureLogSize|20|0\n");
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(writer, "the writer's end", &status));
  // The writer must have taken the lock and renamed successfully; exit 1 means it did not.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(text(r), "Cannot restart Kvlogd. - Fail to get pid of Kvlogd.");  // saved; no log daemon here
  const std::string after = test::read_file(kvopt());
  EXPECT_NE(after.find("SecureLogSize\t20\n"), std::string::npos) << after;
  EXPECT_NE(after.find("SmsTel\t0107777\n"), std::string::npos) << after;
}

// Checks that a SET saves first and then sends SIGHUP to the registered log-view sessions, and
// that a running kvlogd reloads its configuration.
TEST_F(LogOptCmds, SetSavesThenSignalsTheLogDaemonAndLogViewSessions) {
  // The real log daemon, and a log-view session child of this "agent".
  install_logd();
  // The viewer only waits for a signal, so its exit status shows which signal ended it.
  const pid_t viewer = ::fork();
  if (viewer == 0) {
    ::pause();
    ::_exit(0);
  }
  // Registered in slot 3 with the viewer's pid, so the SET finds it as a log-view session of this
  // agent.
  register_lv_session(3, Connection{}, viewer, "viewer", "10.0.0.3", "h");

  // No log daemon yet: the file is saved all the same.
  ConsoleReply r = call(do_set_kvopt_conf, kCmdSetKvoptConf, "SecureLogSize|20|0\n");
  EXPECT_EQ(text(r), "Cannot restart Kvlogd. - Fail to get pid of Kvlogd.");
  EXPECT_NE(test::read_file(kvopt()).find("SecureLogSize\t20\n"), std::string::npos);
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(viewer, "the viewer's end", &status));
  // The viewer must have been ended by SIGHUP even though the kvlogd step failed.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP);

  const pid_t logd = start_logd();
  ASSERT_GT(logd, 0);
  // The second line, with flag 1, is part of the SET; the reply must finish this time because the
  // daemon's pid can now be found.
  r = call(do_set_kvopt_conf, kCmdSetKvoptConf, "SecureLogSize|30|0\nPV_Count||1\n");
  EXPECT_TRUE(r.fin) << text(r);
  EXPECT_NE(test::read_file(kvopt()).find("SecureLogSize\t30\n"), std::string::npos);
  // The daemon writes "Configuration reloaded." into kvlog.01 of logs() once it has taken the
  // signal.
  EXPECT_TRUE(eventually([&] { return test::read_file(logs() + "/kvlog.01").find("Configuration reloaded.") !=
                                      std::string::npos; }))
      << test::read_file(logs() + "/kvlog.01");
  ::kill(logd, SIGTERM);
}

// The pid file names the daemon by its pid only: a process that took that
// pid, even one called kvlogd, is not signalled; the daemon holds its pid
// file's lock, whatever the file's time says.
TEST_F(LogOptCmds, TheLogDaemonIsSignalledOnlyWhileItHoldsItsPidFile) {
  // Checks that signal_kvlogd acts on a pid only while the pid file it reads is the one the daemon
  // holds locked.
  install_logd();
  const pid_t logd = start_logd();
  ASSERT_GT(logd, 0);
  const std::string pid_file = fx_.kv_path("etc", "kvlogd.pid");
  // A second process running under the name kvlogd.
  test::NamedProcess other(fx_, "kvlogd");
  // The name now leads to a file the daemon holds no lock on.
  test::write_file(pid_file + ".new", std::to_string(other.pid()) + "\n");
  ASSERT_EQ(::rename((pid_file + ".new").c_str(), pid_file.c_str()), 0);
  errno = 0;
  // Refused with ESRCH even though the named process is called kvlogd.
  EXPECT_EQ(signal_kvlogd(other.pid(), SIGTERM), -1) << "a kvlogd that holds no lock on the pid file";
  EXPECT_EQ(errno, ESRCH);
  // end reports SIGKILL, the signal it sends itself, which shows the earlier SIGTERM was never
  // delivered.
  EXPECT_EQ(other.end(), SIGKILL) << "another process called kvlogd was signalled";
  // The real pid is now written into the unlocked file; the daemon's lock still covers only the
  // file that was renamed over.
  test::write_file(pid_file, std::to_string(logd) + "\n");
  EXPECT_EQ(signal_kvlogd(logd, SIGTERM), -1) << "the daemon, through a file it does not hold";
  // kill with signal 0 only tests that the process exists: the daemon must still be running.
  EXPECT_EQ(::kill(logd, 0), 0);
  ::kill(logd, SIGKILL);
}

// A forward step of the wall clock after the daemon started puts its start
// as /proc gives it after its pid file's write: a reload, a new integrity
// schedule and a stop still reach it.
TEST_F(LogOptCmds, TheLogDaemonIsReachedAfterAForwardClockStep) {
  install_logd();
  const pid_t logd = start_logd();
  ASSERT_GT(logd, 0);
  const std::string pid_file = fx_.kv_path("etc", "kvlogd.pid");
  int64_t start = 0;
  // proc_start_time gives 1 on success and sets start to the daemon's start time.
  ASSERT_EQ(proc_start_time(logd, start), 1);
  // Setting both times of the pid file to 30 s before the start makes the write look older than
  // the process, as after a forward step of the wall clock.
  const timespec written[2] = {{static_cast<time_t>(start - 30), 0}, {static_cast<time_t>(start - 30), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, pid_file.c_str(), written, 0), 0);

  ConsoleReply r = call(do_set_kvopt_conf, kCmdSetKvoptConf, "SecureLogSize|30|0\n");
  EXPECT_TRUE(r.fin) << text(r);
  if (r.fin) {
    EXPECT_TRUE(eventually([&] { return test::read_file(logs() + "/kvlog.01").find("Configuration reloaded.") !=
                                        std::string::npos; }))
        << test::read_file(logs() + "/kvlog.01");
  }
  // A new integrity schedule must also reach the daemon through the same pid check.
  r = call(do_set_integrity_sched, kCmdSetIntegritySched, "N|0000-2400 * * *|3600|0|0\n");
  EXPECT_TRUE(r.fin) << text(r);
  r = call(do_logd_stop, kCmdLogdStop);
  EXPECT_TRUE(r.fin) << text(r);
  if (r.fin) {
    // After the stop, the pid lookup must find no daemon and the process must be gone.
    EXPECT_TRUE(eventually([&] { return get_kvlogd_pid() == 0 && ::kill(logd, 0) != 0; })) << "the daemon runs on";
  }
  ::kill(logd, SIGKILL);
}

// An empty SecureLog directory gives "0"; two files of 100 and 23 bytes give 100 + 23 = 123.
TEST_F(LogOptCmds, SizeIsTheSumOfTheSecureLogFiles) {
  ConsoleReply r = call(do_get_securelog_size, kCmdGetAuditlogSize);
  ASSERT_TRUE(r.fin) << text(r);
  EXPECT_EQ(r.data, "0");
  test::write_file(logs() + "/kvlog.01", std::string(100, 'a'));
  test::write_file(logs() + "/kvlog.03", std::string(23, 'b'));
  r = call(do_get_securelog_size, kCmdGetAuditlogSize);
  EXPECT_EQ(r.data, "123");
}

TEST_F(LogOptCmds, BackupCopiesIntoADatedDirectory) {
  test::write_file(logs() + "/kvlog.01", "first\n");
  test::write_file(logs() + "/kvlog.02", "second\n");
  // The defaults give no backup directory, so this request is refused as not a full path name.
  ConsoleReply r = call(do_backup_securelog, kCmdBackupAuditlog, "ALL||1\n");
  EXPECT_EQ(text(r), "Cannot backup SecureLog.\n - SecureLog Backup Path must be full pathname.");
  r = call(do_backup_securelog, kCmdBackupAuditlog, "SecureLogBakDir|" + bak() + "|0\n");
  ASSERT_TRUE(r.fin) << text(r);
  const auto dated = entries(bak());
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_EQ(dated[0].size(), 15u);  // YYYYMMDD_HHMMSS
  EXPECT_EQ(test::read_file(bak() + "/" + dated[0] + "/kvlog.01"), "first\n");
  EXPECT_EQ(test::read_file(bak() + "/" + dated[0] + "/kvlog.02"), "second\n");
}

// Ratios above 100, negative ones, a trailing line feed and non-numbers are each refused before
// anything is touched.
TEST_F(LogOptCmds, InitBacksUpBeforeItClears) {
  test::write_file(logs() + "/kvlog.01", "first\n");
  test::write_file(logs() + "/kvlog.02", "second\n");
  for (const std::string ratio : {"101", "-1", "50\n", "x"}) {
    const ConsoleReply r = call(do_init_securelog, kCmdInitAuditlog, ratio);
    EXPECT_EQ(text(r), "Cannot initialize SecureLog.\n - Invalid Initializing Ratio.") << ratio;
  }
  // A relative backup directory: nothing is cleared.
  write_kvopt("SecureLogBakDir\trel/bak\n");
  // A relative backup directory is refused before the clear, so kvlog.02 is still there.
  ConsoleReply r = call(do_init_securelog, kCmdInitAuditlog, "0");
  EXPECT_EQ(text(r), "Cannot initialize SecureLog.\n - SecureLog Backup Path must be full pathname.");
  EXPECT_EQ(test::read_file(logs() + "/kvlog.02"), "second\n");

  write_kvopt("SecureLogBakDir\t" + bak() + "\n");
  // Ratio 0 backs up everything and then clears it.
  r = call(do_init_securelog, kCmdInitAuditlog, "0");
  ASSERT_TRUE(r.fin) << text(r);
  // A second one in the same second still gets a backup of its own.
  test::write_file(logs() + "/kvlog.01", "again\n");
  // Ratio 100 still makes a backup of its own, even within the same second as the one before.
  r = call(do_init_securelog, kCmdInitAuditlog, "100");
  ASSERT_TRUE(r.fin) << text(r);
  auto dated = entries(bak());
  ASSERT_EQ(dated.size(), 2u);
  // The names are dated, so sorting them puts the earlier backup first.
  std::sort(dated.begin(), dated.end());
  EXPECT_EQ(test::read_file(bak() + "/" + dated[0] + "/kvlog.02"), "second\n");
  EXPECT_EQ(test::read_file(bak() + "/" + dated[1] + "/kvlog.01"), "again\n");
  EXPECT_EQ(::access((logs() + "/kvlog.02").c_str(), F_OK), -1);
  // With ratio 100 the current file kvlog.01 is kept while the rest are cleared.
  EXPECT_EQ(test::read_file(logs() + "/kvlog.01"), "again\n") << "ratio 100 keeps the current file";
}

// A lowered SecureLogFileCount leaves older files above it: the clear
// removes them too, so the backup takes every one of them first.
TEST_F(LogOptCmds, InitBacksUpEveryFileItClears) {
  // The file count of 3 is below the six files written, so kvlog.04 to kvlog.06 lie above the
  // configured count.
  test::write_file(kvopt(),
                   "SecureLogDir\t" + logs() + "\nSecureLogBakDir\t" + bak() +
                       "\nSecureLogSize\t10\nSecureLogFileCount\t3\nMailEnable\tN\n",
                   0600);
  const std::vector<std::string> names = {"kvlog.01", "kvlog.02", "kvlog.03", "kvlog.04", "kvlog.05", "kvlog.06"};
  for (const std::string& name : names) test::write_file(logs() + "/" + name, "records of " + name + "\n");
  // After ratio 0 every one of the six files is gone from logs() and has a copy in the single
  // dated backup.
  const ConsoleReply r = call(do_init_securelog, kCmdInitAuditlog, "0");
  ASSERT_TRUE(r.fin) << text(r);
  const auto dated = entries(bak());
  ASSERT_EQ(dated.size(), 1u);
  for (const std::string& name : names) {
    EXPECT_EQ(::access((logs() + "/" + name).c_str(), F_OK), -1) << name;
    EXPECT_EQ(test::read_file(bak() + "/" + dated[0] + "/" + name), "records of " + name + "\n");
  }
}

// A SecureLog file the backup cannot copy: INIT_AUDITLOG answers that the
// backup failed, and clears nothing (no file removed or cut, no backup left).
TEST_F(LogOptCmds, InitWhoseBackupFailsClearsNothing) {
  // The backup directory is named, so this test reaches the copy step itself.
  write_kvopt("SecureLogBakDir\t" + bak() + "\n");
  test::write_file(logs() + "/kvlog.01", "first\n");
  test::write_file(logs() + "/kvlog.02", "second\n");
  // A directory named like a log file makes the copy fail.
  ASSERT_EQ(::mkdir((logs() + "/kvlog.03").c_str(), 0755), 0);  // cannot be copied
  for (const std::string ratio : {"0", "50"}) {
    const ConsoleReply r = call(do_init_securelog, kCmdInitAuditlog, ratio);
    // rfind with position 0 is a starts-with test; the rest of the text carries the errno.
    EXPECT_EQ(text(r).rfind("Fail to backup SecureLog. [errno = ", 0), 0u) << ratio << ": " << text(r);
    EXPECT_EQ(test::read_file(logs() + "/kvlog.01"), "first\n") << ratio;
    EXPECT_EQ(test::read_file(logs() + "/kvlog.02"), "second\n") << ratio;
    // A failed backup leaves no partial dated directory behind.
    EXPECT_TRUE(entries(bak()).empty()) << ratio;
  }
}

// The default options name no backup directory: the dated backup goes under
// "/" (the sysroot here), and the SecureLog is cleared.
TEST_F(LogOptCmds, InitWithTheDefaultOptionsBacksUpUnderTheRoot) {
  // The baseline file names no SecureLogBakDir.
  test::write_file(logs() + "/kvlog.01", "first\n");
  test::write_file(logs() + "/kvlog.02", "second\n");
  const std::string root = fx_.sys_path("/");
  // Names under the sysroot before the call, so the one new dated directory can be picked out
  // afterwards.
  const auto before = entries(root);
  const ConsoleReply r = call(do_init_securelog, kCmdInitAuditlog);
  ASSERT_TRUE(r.fin) << text(r);
  std::vector<std::string> dated;
  for (const std::string& e : entries(root))
    if (std::find(before.begin(), before.end(), e) == before.end()) dated.push_back(e);
  ASSERT_EQ(dated.size(), 1u);
  EXPECT_EQ(dated[0].size(), 15u);  // YYYYMMDD_HHMMSS
  EXPECT_EQ(dated[0][8], '_');
  // root + name relies on sys_path("/") ending in a slash.
  EXPECT_EQ(test::read_file(root + dated[0] + "/kvlog.01"), "first\n");
  EXPECT_EQ(test::read_file(root + dated[0] + "/kvlog.02"), "second\n");
  // After the backup both files have been removed from logs().
  EXPECT_EQ(::access((logs() + "/kvlog.01").c_str(), F_OK), -1);
  EXPECT_EQ(::access((logs() + "/kvlog.02").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace kv
