// Every wait of the agent has a bound, and whatever a session starts ends
// with it: kvad -d in a fixture root with one officer, a holder of each lock
// the agent takes stopped while it holds it, and sessions ended every way
// while a program of theirs still runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "console_client.h"
#include "e2e_wait.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/mls_records.h"
#include "kv/pf.h"
#include "kvad_launcher.h"
#include "login_fixture.h"
#include "proc_wait.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kLogin = 128, kMainLogin = 127, kChangeSopw = 130, kSessionList = 135, kGetSulog = 210;
constexpr uint32_t kGetSpacl = 1041, kAddSpacl = 1042, kGetIntegrity = 1141;

std::string text_of(const ConsoleReply& r) { return r.text ? r.text->payload : "<no text>"; }
// Done (FIN) or refused with a text: an answer.
bool answered(const ConsoleReply& r) { return !r.broken && (r.fin || r.text); }

// A process that takes a lock (take() true) and stops itself holding it;
// killed and reaped when the holder goes.
class StoppedHolder {
 public:
  explicit StoppedHolder(const std::function<bool()>& take) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!take()) ::_exit(1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    int status = 0;
    stopped_ = pid_ > 0 && ::waitpid(pid_, &status, WUNTRACED) == pid_ && WIFSTOPPED(status);
  }
  ~StoppedHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  StoppedHolder(const StoppedHolder&) = delete;
  StoppedHolder& operator=(const StoppedHolder&) = delete;
  bool stopped() const { return stopped_; }

 private:
  pid_t pid_ = -1;
  bool stopped_ = false;
};

class SessionEndE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<KmodLauncher>(fx_);
    add_officer_so1(fx_);
    write_agent_conf(fx_, free_tcp_port());
  }
  void start(std::vector<std::string> env = {}) {
    kvad_.reset();
    kvad_ = std::make_unique<KvadLauncher>(fx_, std::vector<std::string>{}, true, std::move(env));
  }
  std::unique_ptr<ConsoleClient> connect(int timeout_s) {
    auto c = std::make_unique<ConsoleClient>(
        ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port())));
    c->set_timeout(timeout_s);
    return c;
  }
  // A main session (taking over whatever holds it); nullptr when refused.
  std::unique_ptr<ConsoleClient> login(int timeout_s = 20) {
    auto c = connect(timeout_s);
    const ConsoleReply r = c->command(kMainLogin, login_record({"so1", "Sys-pass1", "Sec-pass1"}));
    EXPECT_TRUE(r.fin) << text_of(r);
    return r.fin ? std::move(c) : nullptr;
  }
  std::vector<SessionSlot> slots() const { return read_slots(kvad_->shmid()); }

  FixtureRoot fx_;
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
};

// Each lock the agent takes, its holder stopped while it holds it: every
// command that needs the lock is answered (done or refused with a text)
// long before the console would give up. One test per lock, each with its
// own agent, so ctest runs them side by side.
const char* const kHeldLocks[] = {"SecureLogLogin", "SecureLogAddSpacl", "Integrity",        "SetuidList",
                                  "SetuidReadersTurn", "SetuidReader",   "SecurityPasswords"};
constexpr int kHeldLockCount = static_cast<int>(std::size(kHeldLocks));

class SessionEndEachLock : public SessionEndE2e, public ::testing::WithParamInterface<int> {};

TEST_P(SessionEndEachLock, AStoppedLockHolderHoldsNoCommand) {
  start();
  auto main = login();
  ASSERT_TRUE(main);
  const std::string prog = fx_.base() + "/prog";
  write_file(prog, "#!/bin/sh\n", 0755);
  const std::string add_spacl = "S|" + prog + "|0\n";
  std::string sopw(32, '\0');
  sopw.replace(0, 9, "Sec-pass1");
  sopw.replace(16, 9, "Sec-pass2");

  auto lockf_of = [](const std::string& path) {
    return [path] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      return fd >= 0 && ::lockf(fd, F_LOCK, 1) == 0;
    };
  };
  auto flock_of = [](const std::string& path) {
    return [path] {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
      return fd >= 0 && ::flock(fd, LOCK_EX) == 0;
    };
  };
  auto list_lock_of = [](const std::string& list) {
    return [list] {
      static std::unique_ptr<PfListLock> held;  // lives until the stop
      held = std::make_unique<PfListLock>(list);
      return held->held();
    };
  };
  // The readers' turn of a list: byte 0 of its lock file's "_read" file.
  auto read_turn_of = [](const std::string& list) {
    return [list] {
      const int fd = ::open((pf_list_lock_path(list) + "_read").c_str(), O_RDWR | O_CREAT, 0600);
      return fd >= 0 && fd_lock_cmd(fd, F_OFD_SETLK, F_WRLCK, 0, SEEK_SET, 1) == 0;
    };
  };
  // A reader in its one pass under the list's lock file's read lock.
  auto read_lock_of = [](const std::string& list) {
    return [list] {
      const int fd = ::open(pf_list_lock_path(list).c_str(), O_RDWR | O_CREAT, 0600);
      return fd >= 0 && fd_lock_cmd(fd, F_OFD_SETLK, F_RDLCK, 0, SEEK_SET, 0) == 0;
    };
  };
  auto write_lock_of = [](const std::string& path) {
    return [path] { return pf_open_locked(path.c_str(), O_RDWR) >= 0; };
  };
  // The session's own command, or a new console's login.
  auto on_session = [&](uint32_t id, std::string payload) {
    return [&main, id, payload] {
      main->set_timeout(20);
      return main->command(id, payload);
    };
  };
  auto new_login = [&] {
    auto c = connect(20);
    return c->command(kLogin, login_record({"so1", "Sys-pass1", "Sec-pass1"}));
  };
  struct Row {
    const char* lock;
    std::function<bool()> take;
    const char* command;
    std::function<ConsoleReply()> run;
  };
  const Row rows[] = {
      {"SecureLog", lockf_of(fx_.kv_path("logs", "kvlog.lock")), "a new console's login", new_login},
      {"SecureLog", lockf_of(fx_.kv_path("logs", "kvlog.lock")), "ADD_SPACL", on_session(kAddSpacl, add_spacl)},
      {"integrity", flock_of(fx_.kv_path("data", "fileint.lock")), "GET_INTEGRITY", on_session(kGetIntegrity, "")},
      {"setuid list", list_lock_of(fx_.kv_path("data", "acl_setuid")), "ADD_SPACL",
       on_session(kAddSpacl, add_spacl)},
      {"setuid list's readers' turn", read_turn_of(fx_.kv_path("data", "acl_setuid")), "GET_SPACL_ENTRY",
       on_session(kGetSpacl, "")},
      {"setuid list's reader", read_lock_of(fx_.kv_path("data", "acl_setuid")), "ADD_SPACL",
       on_session(kAddSpacl, add_spacl)},
      {"security passwords", write_lock_of(fx_.kv_path("etc", "kvpasswd")), "CH_SOPW",
       on_session(kChangeSopw, sopw)},
  };
  ASSERT_EQ(std::size(rows), static_cast<std::size_t>(kHeldLockCount));
  const Row& row = rows[GetParam()];
  SCOPED_TRACE(std::string(row.lock) + " held: " + row.command);
  StoppedHolder holder(row.take);
  ASSERT_TRUE(holder.stopped()) << "the holder never took the " << row.lock << " lock";
  const ConsoleReply r = row.run();
  EXPECT_TRUE(answered(r)) << "no answer to " << row.command << " within 20 s";
}

INSTANTIATE_TEST_SUITE_P(EachLock, SessionEndEachLock, ::testing::Range(0, kHeldLockCount),
                         [](const ::testing::TestParamInfo<int>& info) { return kHeldLocks[info.param]; });

// A session killed in a change of the file policy, after the module dropped
// a file group and before acl_fgroup was saved: the agent's reap of it
// settles the change, so the module holds the file's groups again before
// any command of the file policy comes.
TEST_F(SessionEndE2e, AKilledSessionsFilePolicyChangeIsSettledByItsReap) {
  constexpr uint32_t kDelFgroup = 1015;
  const std::string member = fx_.base() + "/member";
  write_file(member, "x");
  write_file(fx_.kv_path("data", "acl_fgroup"),
             "[FGROUP]\n1\nweb\n0\n1\n1\n0\n" + member + "\n0\n[/FGROUP]\n[FGROUP]\n2\nother\n0\n0\n1\n0\n[/FGROUP]\n",
             0644);
  start({"KV_TEST_STOP_AT=policy_list_saving"});
  auto c = login();
  ASSERT_TRUE(c);
  ASSERT_TRUE(eventually([&] { return slots()[0].session_pid > 0; }));
  const pid_t session = slots()[0].session_pid;
  ASSERT_TRUE(c->send(kDelFgroup, 0, "G|0|1|web|1|0|1\n"));
  ASSERT_TRUE(wait_all_threads_stopped(session)) << "the session never stopped before its save";
  const auto web_held = [&] { return kmod_->dump().find("name 'web'") != std::string::npos; };
  ASSERT_FALSE(web_held()) << kmod_->dump();
  ::kill(session, SIGKILL);
  EXPECT_TRUE(eventually(web_held)) << "the module's file groups are not the file's 10 s after the reap:\n"
                                    << kmod_->dump();
  EXPECT_NE(read_file(fx_.kv_path("data", "acl_fgroup")).find("web"), std::string::npos);
}

// How a session ends, and how soon after it no process of its program may
// be left.
enum class Way { kClose, kTakeover, kDeadline, kStop, kKill };

class SessionEndWays : public SessionEndE2e {
 protected:
  // A program that sleeps, one that forks a child, and one that closed its
  // output, each ended with its session when the session ends that way;
  // the next command is answered at once.
  void end_each_program(Way way, std::chrono::milliseconds gone_within) {
    const std::string pids = fx_.base() + "/pids";
    // GET_SULOG runs sulog with "-x" and the console's words.
    write_file(fx_.kv_path("sbin", "sulog"),
               "#!/bin/sh\n"
               "case \"$2\" in\n"
               "  sleeps) echo $$ >> " + pids + "; exec sleep 60 ;;\n"
               "  forks) sleep 60 & echo $! >> " + pids + "; echo $$ >> " + pids + "; wait ;;\n"
               "  closed) echo $$ >> " + pids + "; exec >&- ; exec sleep 60 ;;\n"
               "esac\n",
               0755);
    struct Program {
      const char* mode;
      std::size_t processes;
    };
    const Program programs[] = {{"sleeps", 1}, {"forks", 2}, {"closed", 1}};
    auto program_pids = [&] {
      std::vector<pid_t> out;
      std::istringstream in(read_file(pids));
      for (pid_t p; in >> p;) out.push_back(p);
      return out;
    };
    auto none_running = [&] {
      for (pid_t p : program_pids())
        if (running(p)) return false;
      return true;
    };
    // The deadline's own agent has a short one, so its rows do not wait long.
    const std::vector<std::string> env =
        way == Way::kDeadline ? std::vector<std::string>{"KV_TEST_TOOL_DEADLINE_MS=2000"} : std::vector<std::string>{};
    start(env);
    for (const Program& prog : programs) {
      SCOPED_TRACE(prog.mode);
      ::unlink(pids.c_str());
      auto c = login();
      ASSERT_TRUE(c);
      ASSERT_TRUE(eventually([&] { return slots()[0].session_pid > 0; }));
      const pid_t session = slots()[0].session_pid;
      ASSERT_TRUE(c->send(kGetSulog, 0, prog.mode));
      ASSERT_TRUE(eventually([&] { return program_pids().size() == prog.processes; }));
      if (std::string(prog.mode) == "closed") {
        // The output's end ends the program: the session is free at once.
        c->set_timeout(20);
        EXPECT_TRUE(c->read_reply().fin);
        c->set_timeout(2);
        EXPECT_TRUE(c->command(kSessionList).fin) << "not answered within 2 s of the FIN";
        EXPECT_TRUE(none_running()) << "the program outlived its output";
      }
      std::unique_ptr<ConsoleClient> next;
      switch (way) {
        case Way::kClose:
          c.reset();
          break;
        case Way::kTakeover:
          next = login(15);
          ASSERT_TRUE(next);
          break;
        case Way::kDeadline:
          c->set_timeout(20);
          if (std::string(prog.mode) != "closed") {
            EXPECT_TRUE(answered(c->read_reply())) << "no answer at the deadline";
          }
          next = std::move(c);
          break;
        case Way::kStop:
          kvad_->stop();
          break;
        case Way::kKill:
          ::kill(session, SIGKILL);
          break;
      }
      EXPECT_TRUE(eventually(none_running, gone_within)) << "a process of the program outlived its session";
      if (way == Way::kStop) start();
      if (!next) next = login();
      ASSERT_TRUE(next);
      next->set_timeout(5);
      EXPECT_TRUE(next->command(kSessionList).fin) << "the next command was not answered";
      // Left over from a failed row: gone before the next one.
      for (pid_t p : program_pids()) ::kill(p, SIGKILL);
    }
  }
};

TEST_F(SessionEndWays, ConsoleCloses) { end_each_program(Way::kClose, 10s); }
TEST_F(SessionEndWays, Takeover) { end_each_program(Way::kTakeover, 15s); }
TEST_F(SessionEndWays, Deadline) { end_each_program(Way::kDeadline, 10s); }
TEST_F(SessionEndWays, KvadStops) { end_each_program(Way::kStop, 10s); }
TEST_F(SessionEndWays, SessionKilled) { end_each_program(Way::kKill, 5s); }

}  // namespace
}  // namespace kv::test
