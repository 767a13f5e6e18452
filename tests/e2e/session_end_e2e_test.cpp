// Every wait of the agent has a bound, and whatever a session starts ends
// with it: kvad -d in a fixture root with one officer, a holder of each lock
// the agent takes stopped while it holds it, and sessions ended every way
// while a program of theirs still runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
constexpr uint32_t kSetFiles = 152, kAddRtulist = 372, kProbe = 250;
constexpr uint32_t kIpfStart = 181, kIpfStop = 182;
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
    stopped_ = pid_ > 0 && child_within(pid_, "the lock holder's stop", &status, WUNTRACED) && WIFSTOPPED(status);
    if (!stopped_) pid_ = -1;  // it ended, or was killed and reaped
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
  // A change answered with its one record, which the console does not
  // acknowledge (an acknowledgement would be read as the next command).
  auto change_on_session = [&](uint32_t id, std::string payload) {
    return [&main, id, payload] {
      main->set_timeout(20);
      if (!main->send(id, 0, payload)) {
        ConsoleReply broken;
        broken.broken = true;
        return broken;
      }
      return main->read_reply(false);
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
    // The read's answer is the list (FIN, as with no lock held), not only
    // some answer.
    bool reads_the_list = false;
    // The change is done (its record answered) all the same.
    bool changes = false;
  };
  const Row rows[] = {
      {"SecureLog", lockf_of(fx_.kv_path("logs", "kvlog.lock")), "a new console's login", new_login},
      {"SecureLog", lockf_of(fx_.kv_path("logs", "kvlog.lock")), "ADD_SPACL",
       change_on_session(kAddSpacl, add_spacl), false, true},
      {"integrity", flock_of(fx_.kv_path("data", "fileint.lock")), "GET_INTEGRITY", on_session(kGetIntegrity, "")},
      {"setuid list", list_lock_of(fx_.kv_path("data", "acl_setuid")), "ADD_SPACL",
       on_session(kAddSpacl, add_spacl)},
      {"setuid list's readers' turn", read_turn_of(fx_.kv_path("data", "acl_setuid")), "GET_SPACL_ENTRY",
       on_session(kGetSpacl, ""), true},
      {"setuid list's reader", read_lock_of(fx_.kv_path("data", "acl_setuid")), "ADD_SPACL",
       on_session(kAddSpacl, add_spacl)},
      {"security passwords", write_lock_of(fx_.kv_path("etc", "kvpasswd")), "CH_SOPW",
       on_session(kChangeSopw, sopw)},
  };
  ASSERT_EQ(std::size(rows), static_cast<std::size_t>(kHeldLockCount));
  const Row& row = rows[GetParam()];
  SCOPED_TRACE(std::string(row.lock) + " held: " + row.command);
  // What the read answers with no lock held: the list's one entry.
  ConsoleReply unheld;
  if (row.reads_the_list) {
    write_file(fx_.kv_path("data", "acl_setuid"), "1:" + prog + "\n");
    unheld = row.run();
    ASSERT_TRUE(unheld.fin) << row.command << " was not answered done with no lock held: " << text_of(unheld);
    ASSERT_NE(unheld.data.find(prog), std::string::npos) << "the list's entry is not read: " << unheld.data;
  }
  StoppedHolder holder(row.take);
  ASSERT_TRUE(holder.stopped()) << "the holder never took the " << row.lock << " lock";
  const ConsoleReply r = row.run();
  // A change's one record is an answer too.
  EXPECT_TRUE(answered(r) || (!r.broken && !r.fragments.empty())) << "no answer to " << row.command << " within 20 s";
  if (row.reads_the_list) {
    // Its turn ran out: it reads without it, and answers the list.
    EXPECT_TRUE(r.fin) << row.command << " was not answered done: " << text_of(r);
    EXPECT_EQ(r.data, unheld.data) << "not the list it answers with no lock held";
  }
  if (row.changes) {
    EXPECT_FALSE(r.text) << row.command << " was refused: " << text_of(r);
    EXPECT_NE(r.data.find(prog), std::string::npos) << "the change's record is not the answer: " << r.data;
  }
}

INSTANTIATE_TEST_SUITE_P(EachLock, SessionEndEachLock, ::testing::Range(0, kHeldLockCount),
                         [](const ::testing::TestParamInfo<int>& info) { return kHeldLocks[info.param]; });

// The session table's own lock, its holder a login stopped between its
// look at the main slot and its fill: a stopped child of the agent cannot
// let go, so it is killed instead of waited on. Another console's probe is
// answered, the agent still serves new connections and reaps its children,
// and its stop ends. Without that, every login and probe, and the agent's
// own loop at the next child it reaps, waits on the stopped login for ever.
TEST_F(SessionEndE2e, AStoppedHolderOfTheSessionTableHoldsNoLoginNorTheAgent) {
  start({"KV_TEST_STOP_AT=session_main_checked"});
  auto first = connect(20);
  ASSERT_TRUE(first->send(kMainLogin, 0, login_record({"so1", "Sys-pass1", "Sec-pass1"})));
  // The first login's child, stopped holding the table's lock.
  auto stopped_child = [&] {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string name = e.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::istringstream in(read_file("/proc/" + name + "/stat"));
      std::string line;
      std::getline(in, line);
      const std::size_t paren = line.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream rest(line.substr(paren + 2));
      char state = 0;
      pid_t ppid = 0;
      if (rest >> state >> ppid && ppid == kvad_->pid() && state == 'T') return static_cast<pid_t>(std::stoi(name));
    }
    return pid_t{0};
  };
  pid_t holder = 0;
  ASSERT_TRUE(eventually([&] { return (holder = stopped_child()) > 0; }, 10s))
      << "the first login never stopped holding the table";
  // A probe, which registers in the table (a second login would stop at
  // the same point itself).
  auto second = connect(20);
  ASSERT_TRUE(second->send(kProbe, 0));
  const auto reply = second->recv();
  EXPECT_TRUE(reply.has_value() && reply->cmd_id == kProbe)
      << "no answer to a probe within 20 s while a stopped login holds the table";
  EXPECT_TRUE(eventually([&] { return !running(holder); }, 10s)) << "the stopped holder lives on";
  // A new connection is served, and the agent reaps it when it ends.
  auto third = connect(20);
  EXPECT_TRUE(third->command(kSessionList).fin) << "a new connection was not served";
  third.reset();
  second.reset();
  EXPECT_EQ(kvad_->stop(), 0) << "the agent's stop did not end";
}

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
  start({"KV_TEST_STOP_AT=policy_list_committing"});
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
enum class Way { kClose, kTakeover, kDeadline, kStop, kKill, kKvadKilled, kStoppedTakeover, kStoppedDeadline };

class SessionEndWays : public SessionEndE2e {
 protected:
  std::vector<pid_t> pids_in(const std::string& file) const {
    std::vector<pid_t> out;
    std::istringstream in(read_file(file));
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  }
  // Stops the session child and waits until it is.
  static void stop_session(pid_t session) {
    ::kill(session, SIGSTOP);
    ASSERT_TRUE(wait_all_threads_stopped(session, 10000)) << "the session never stopped";
  }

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
    auto program_pids = [&] { return pids_in(pids); };
    auto none_running = [&] {
      for (pid_t p : program_pids())
        if (running(p)) return false;
      return true;
    };
    // The deadline's own agent has a short one, so its rows do not wait long.
    const bool short_deadline = way == Way::kDeadline || way == Way::kStoppedDeadline;
    const std::vector<std::string> env =
        short_deadline ? std::vector<std::string>{"KV_TEST_TOOL_DEADLINE_MS=2000"} : std::vector<std::string>{};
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
      // The session ends once it waits on its program (or, past a short
      // deadline, on the console again): a session killed in the instant
      // between the program's start and its record in the program table
      // leaves the program running (a known fault).
      if (std::string(prog.mode) != "closed") {
        EXPECT_TRUE(eventually([&] {
          const long call = blocked_syscall(session);
          return call == SYS_poll || call == SYS_ppoll || (short_deadline && call == SYS_read);
        })) << "the session never came to wait on its program";
      }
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
        case Way::kKvadKilled:
          // The agent crashes; one started again is logged in to at once.
          kvad_->kill();
          start();
          next = login();
          ASSERT_TRUE(next);
          EXPECT_TRUE(eventually([&] { return !running(session); }, gone_within))
              << "the old agent's session outlived it";
          break;
        case Way::kStoppedTakeover: {
          stop_session(session);
          const auto asked = std::chrono::steady_clock::now();
          next = login(8);
          ASSERT_TRUE(next) << "the takeover of a stopped session was not answered within 8 s";
          EXPECT_LT(std::chrono::steady_clock::now() - asked, 8s);
          EXPECT_TRUE(eventually([&] { return !running(session); }, gone_within)) << "the stopped session lives on";
          break;
        }
        case Way::kStoppedDeadline:
          stop_session(session);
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
      if (way == Way::kKvadKilled && running(session)) ::kill(session, SIGKILL);
    }
  }

  // A program that changes state (the label tool on a tree, the su list
  // tool) is never cut short by its session's end, whichever way it comes,
  // nor does the end wait for it: a takeover is answered and kvad stops
  // while it works, and then it runs to its end, and nothing of it is left.
  void change_runs_to_its_end(Way way) {
    const std::string pids = fx_.base() + "/change.pids";
    const std::string done = fx_.base() + "/change.done";
    const std::string go = fx_.base() + "/change.go";
    // It works until the session's end has been answered (a minute at most).
    const std::string body = "#!/bin/sh\necho $$ >> " + pids + "\ni=0\nwhile [ ! -e " + go +
                             " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\necho \"$*\" >> " + done +
                             "\n";
    write_file(fx_.kv_path("sbin", "flabelset"), body, 0755);
    write_file(fx_.kv_path("sbin", "supermitedit"), body, 0755);
    const std::string tree = fx_.base() + "/tree";
    ::mkdir(tree.c_str(), 0755);
    // SET_FILES: level and category (big-endian 16 bits each), '1' for the
    // whole tree, the path.
    const std::string set_tree = std::string("\0\1\0\1", 4) + "1" + tree;
    struct Change {
      const char* name;
      uint32_t id;
      std::string request;
      const char* args;  // what the tool was given, as it wrote it
    };
    const Change changes[] = {
        {"SET_FILES -R", kSetFiles, set_tree, "-x -l 1 -c 1 -R "},
        {"ADD_RTULIST", kAddRtulist, "1user1", "-x -a user1"},
    };
    start();
    for (const Change& ch : changes) {
      SCOPED_TRACE(ch.name);
      ::unlink(pids.c_str());
      ::unlink(done.c_str());
      ::unlink(go.c_str());
      auto c = login();
      ASSERT_TRUE(c);
      ASSERT_TRUE(eventually([&] { return slots()[0].session_pid > 0; }));
      const pid_t session = slots()[0].session_pid;
      ASSERT_TRUE(c->send(ch.id, 0, ch.request));
      ASSERT_TRUE(eventually([&] { return pids_in(pids).size() == 1; })) << "the tool never started";
      ASSERT_TRUE(read_file(done).empty()) << "the tool ended before its session's end began";
      std::unique_ptr<ConsoleClient> next;
      switch (way) {
        case Way::kClose:
          // The console shuts its socket while the tool works.
          ::shutdown(c->fd(), SHUT_RDWR);
          c.reset();
          break;
        case Way::kTakeover:
          next = login(10);
          ASSERT_TRUE(next) << "the takeover was not answered within 10 s while the change works";
          break;
        case Way::kStop:
          EXPECT_EQ(kvad_->stop(), 0) << "kvad did not stop within 10 s while the change works";
          break;
        case Way::kKvadKilled:
          kvad_->kill();
          start();
          next = login();
          ASSERT_TRUE(next);
          break;
        case Way::kStoppedTakeover:
          stop_session(session);
          next = login(8);
          ASSERT_TRUE(next) << "the takeover of a stopped session was not answered within 8 s";
          break;
        default:
          FAIL() << "no such way here";
      }
      ASSERT_TRUE(read_file(done).empty()) << "the tool ended before the session's end was answered";
      write_file(go, "");
      EXPECT_TRUE(eventually([&] { return !read_file(done).empty(); }, 20s)) << "the change was cut short";
      EXPECT_NE(read_file(done).find(ch.args), std::string::npos) << read_file(done);
      EXPECT_TRUE(eventually([&] { return !running(pids_in(pids)[0]); }, 5s)) << "the tool outlived its end";
      EXPECT_TRUE(eventually([&] { return !running(session); }, 10s)) << "the session outlived the change";
      if (way == Way::kStop) start();
      if (!next) next = login();
      ASSERT_TRUE(next);
      next->set_timeout(5);
      EXPECT_TRUE(next->command(kSessionList).fin) << "the next command was not answered";
      if (running(session)) ::kill(session, SIGKILL);
    }
    // Every change has ended, reaped or not by whoever inherited it: the
    // agent's stop waits on none of them.
    EXPECT_EQ(kvad_->stop(), 0) << "the agent's stop waited on a change that had ended";
  }
};

// A change kvad's stop left running is still under its bound: one that
// hangs (no work at all) ends at its deadline (2 s here) though the agent
// that started it has gone.
TEST_F(SessionEndWays, AChangeKvadsStopLeftEndsAtItsDeadline) {
  const std::string pids = fx_.base() + "/hung.pids";
  const std::string body = "#!/bin/sh\necho $$ >> " + pids + "\nexec sleep 120\n";
  write_file(fx_.kv_path("sbin", "flabelset"), body, 0755);
  write_file(fx_.kv_path("sbin", "supermitedit"), body, 0755);
  const std::string tree = fx_.base() + "/tree";
  ::mkdir(tree.c_str(), 0755);
  const struct {
    const char* name;
    uint32_t id;
    std::string request;
  } changes[] = {{"SET_FILES -R", kSetFiles, std::string("\0\1\0\1", 4) + "1" + tree},
                 {"ADD_RTULIST", kAddRtulist, "1user1"}};
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.name);
    ::unlink(pids.c_str());
    start({"KV_TEST_TOOL_DEADLINE_MS=2000"});
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(ch.id, 0, ch.request));
    ASSERT_TRUE(eventually([&] { return pids_in(pids).size() == 1; })) << "the tool never started";
    const pid_t tool = pids_in(pids)[0];
    EXPECT_EQ(kvad_->stop(), 0);
    EXPECT_TRUE(eventually([&] { return !running(tool); }, 20s)) << "the hung change outlived its deadline";
    if (running(tool)) ::kill(tool, SIGKILL);
  }
}

// The firewall's start a takeover or kvad's stop left running keeps the
// firewall files' lock until it ends: the next firewall command is refused
// meanwhile (its own program never runs beside it), and goes through once
// the start has ended.
TEST_F(SessionEndWays, AFirewallStartLeftRunningHoldsTheNextFirewallCommand) {
  const std::string log = fx_.base() + "/fw.log";
  const std::string go = fx_.base() + "/fw.go";
  const std::string noinst = fx_.base() + "/fw.noinst";
  for (const Way way : {Way::kTakeover, Way::kStop}) {
    SCOPED_TRACE(way == Way::kTakeover ? "takeover" : "stop");
    ::unlink(log.c_str());
    ::unlink(go.c_str());
    // Not installed while the agent starts (nothing of the host's firewall
    // is read), installed for the commands.
    write_file(noinst, "");
    start();
    ::unlink(noinst.c_str());
    write_file(fx_.kv_path("sbin", "fwcontrol"),
               "#!/bin/sh\n"
               "case \"$1\" in\n"
               "  pkgcheck) [ ! -e " + noinst + " ] ;;\n"
               "  start|stop) echo \"$1 begin\" >> " + log + "\n"
               "    i=0\n"
               "    while [ \"$1\" = start ] && [ ! -e " + go + " ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\n"
               "    echo \"$1 end\" >> " + log + " ;;\n"
               "  *) exit 0 ;;\n"
               "esac\n",
               0755);
    // The table a stop reads first: every policy ACCEPT, so it may stop.
    ::mkdir(fx_.sys_path("/sbin").c_str(), 0755);
    write_file(fx_.sys_path("/sbin/iptables-save"),
               "#!/bin/sh\n"
               "printf '*filter\\n:INPUT ACCEPT [0:0]\\n:FORWARD ACCEPT [0:0]\\n:OUTPUT ACCEPT [0:0]\\nCOMMIT\\n'\n",
               0755);
    auto c = login();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send(kIpfStart, 0, ""));
    ASSERT_TRUE(eventually([&] { return read_file(log) == "start begin\n"; })) << read_file(log);
    std::unique_ptr<ConsoleClient> next;
    if (way == Way::kTakeover) {
      next = login(10);
      ASSERT_TRUE(next) << "the takeover was not answered within 10 s while the start works";
    } else {
      ASSERT_EQ(kvad_->stop(), 0) << "kvad did not stop within 10 s while the start works";
      write_file(noinst, "");
      start();
      ::unlink(noinst.c_str());
      next = login();
      ASSERT_TRUE(next);
    }
    next->set_timeout(20);
    const ConsoleReply stop = next->command(kIpfStop);
    EXPECT_TRUE(answered(stop));
    EXPECT_FALSE(stop.fin) << "IPF_STOP answered done while the start still works";
    EXPECT_EQ(read_file(log), "start begin\n") << "the stop ran beside the start left running";
    write_file(go, "");
    ASSERT_TRUE(eventually([&] { return read_file(log) == "start begin\nstart end\n"; }, 20s)) << read_file(log);
    EXPECT_TRUE(eventually([&] { return next->command(kIpfStop).fin; }, 20s)) << "the lock outlived the start";
    EXPECT_EQ(read_file(log), "start begin\nstart end\nstop begin\nstop end\n");
  }
}

TEST_F(SessionEndWays, ConsoleCloses) { end_each_program(Way::kClose, 10s); }
TEST_F(SessionEndWays, Takeover) { end_each_program(Way::kTakeover, 15s); }
TEST_F(SessionEndWays, Deadline) { end_each_program(Way::kDeadline, 10s); }
TEST_F(SessionEndWays, KvadStops) { end_each_program(Way::kStop, 10s); }
TEST_F(SessionEndWays, SessionKilled) { end_each_program(Way::kKill, 5s); }
TEST_F(SessionEndWays, KvadKilled) { end_each_program(Way::kKvadKilled, 8s); }
TEST_F(SessionEndWays, StoppedSessionTakenOver) { end_each_program(Way::kStoppedTakeover, 8s); }
// The deadline (2 s) holds though the session that keeps it is stopped.
TEST_F(SessionEndWays, StoppedSessionsDeadline) { end_each_program(Way::kStoppedDeadline, 12s); }

TEST_F(SessionEndWays, AChangeOutlivesItsConsole) { change_runs_to_its_end(Way::kClose); }
TEST_F(SessionEndWays, AChangeOutlivesATakeover) { change_runs_to_its_end(Way::kTakeover); }
TEST_F(SessionEndWays, AChangeOutlivesKvadsStop) { change_runs_to_its_end(Way::kStop); }
TEST_F(SessionEndWays, AChangeOutlivesKvadKilled) { change_runs_to_its_end(Way::kKvadKilled); }
TEST_F(SessionEndWays, AChangeOutlivesAStoppedSessionsTakeover) { change_runs_to_its_end(Way::kStoppedTakeover); }

}  // namespace
}  // namespace kv::test
