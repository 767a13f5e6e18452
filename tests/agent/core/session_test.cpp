#include "core/session.h"
#include "kv/proc_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../agent_env.h"
#include "bounded_call.h"
#include "core/agentlog.h"
#include "core/agentstate.h"
#include "fixture_root.h"
#include "overtaken_read.h"
#include "proc_wait.h"

namespace kv {
namespace {

class SessionTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(install_session_manager(), 1);
    clear_session_table();
    conn_.fd = 7;
    conn_.mode = 1;
  }
  void TearDown() override { remove_session_manager(); }

  SessionSlot& slot(int i) { return session_slots()[static_cast<std::size_t>(i)]; }
  bool logged(const std::string& text) const { return fx_.read_syslog().find(text) != std::string::npos; }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  Connection conn_;
};

TEST_F(SessionTable, IsAPrivateRootOnlySegmentOfElevenSlots) {
  shmid_ds ds{};
  ASSERT_EQ(::shmctl(session_table_id(), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.__key, IPC_PRIVATE);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(ds.shm_segsz,
            11 * sizeof(SessionSlot) + sizeof(LoginGuardArea) + sizeof(SessionLockArea) + 11 * sizeof(SlotStarts));
  EXPECT_EQ(session_slots().size(), 11u);
  EXPECT_TRUE(logged("Session Manager is installed successfully."));

  const int id = session_table_id();
  remove_session_manager();
  EXPECT_TRUE(logged("Session Manager is successfully removed."));
  // Marked for removal: gone once the last attachment goes; no new process
  // can attach it.
  ASSERT_EQ(::shmctl(id, IPC_STAT, &ds), 0);
  EXPECT_NE(ds.shm_perm.mode & SHM_DEST, 0u);
  ASSERT_EQ(install_session_manager(), 1);
}

TEST_F(SessionTable, RegisteringFillsTheSlotWithAFreshToken) {
  slot(0).rt_pid = 555;
  slot(0).flags = kSlotRealTime;
  register_main_session(conn_, 4242, std::string(40, 'u').c_str(), "10.1.2.3", std::string(40, 'h').c_str());
  const SessionSlot& s = slot(0);
  EXPECT_EQ(s.flags, kSlotMain) << "the assignment drops the real-time bit";
  EXPECT_EQ(s.session_pid, 4242);
  EXPECT_EQ(s.rt_pid, 555) << "left as it was";
  EXPECT_EQ(s.session_conn.fd, 7);
  EXPECT_EQ(s.session_conn.mode, 1);
  EXPECT_EQ(std::string(s.user), std::string(31, 'u'));
  EXPECT_EQ(std::string(s.host), std::string(31, 'h'));
  EXPECT_STREQ(s.address, "10.1.2.3");
  EXPECT_NEAR(s.login_time, ::time(nullptr), 2);
  ASSERT_EQ(std::strlen(s.token), 64u);
  EXPECT_EQ(s.token[0], 'A');
  for (char c : std::string(s.token)) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));

  register_lv_session(3, conn_, 4343, "lv", "10.1.2.4", "h");
  EXPECT_EQ(slot(3).flags, kSlotLogView);
  EXPECT_EQ(slot(3).token[0], 'D');
  EXPECT_STRNE(slot(3).token + 1, s.token + 1);
}

TEST_F(SessionTable, LogViewSlotsAreTakenLowestFirstAndFreedByTheReaper) {
  EXPECT_EQ(find_free_lv_slot(), 1);
  register_lv_session(1, conn_, 101, "a", "10.0.0.1", "h");
  EXPECT_EQ(find_free_lv_slot(), 2);
  register_lv_session(2, conn_, 102, "b", "10.0.0.2", "h");
  clear_session_by_pid(101);
  EXPECT_EQ(slot(1).flags, 0u);
  EXPECT_EQ(find_free_lv_slot(), 1);

  for (int i = 1; i <= 8; ++i) register_lv_session(i, conn_, 100 + i, "x", "10.0.0.9", "h");
  EXPECT_EQ(find_free_lv_slot(), 9) << "the ninth log view gets the last slot";
  register_lv_session(9, conn_, 109, "x", "10.0.0.9", "h");
  EXPECT_NE(slot(9).flags & kSlotLogView, 0u);
  EXPECT_EQ(find_free_lv_slot(), -1) << "a tenth log view finds no slot";

  // A slot whose session ended while its real-time child runs is not free.
  attach_rt_session(4, conn_, 904);
  clear_session_by_pid(104);
  EXPECT_EQ(slot(4).flags, kSlotRealTime);
  clear_session_by_pid(105);
  EXPECT_EQ(find_free_lv_slot(), 5);
}

TEST_F(SessionTable, MainSessionEndingUnderARealTimeChild) {
  register_main_session(conn_, 200, "so", "10.0.0.5", "console");
  attach_rt_session(0, conn_, 201);
  EXPECT_EQ(slot(0).flags, kSlotMain | kSlotRealTime);
  clear_session_by_pid(200);
  const SessionSlot& s = slot(0);
  EXPECT_EQ(s.flags, kSlotRealTime);
  EXPECT_EQ(s.session_pid, 0);
  EXPECT_STREQ(s.address, "10.0.0.5") << "kept while the real-time child runs";
  EXPECT_STREQ(s.token, "");
  EXPECT_STREQ(s.user, "");
  EXPECT_STREQ(s.host, "console");
  EXPECT_EQ(s.login_time, 0);
  EXPECT_EQ(s.rt_pid, 201);
  clear_session_by_pid(201);
  EXPECT_EQ(slot(0).flags, 0u);
  EXPECT_EQ(slot(0).rt_pid, 0);
  EXPECT_EQ(slot(0).rt_conn.fd, 0);
}

TEST_F(SessionTable, ProbeSlotIsClearedWhole) {
  mark_takeover_notice("taker", "10.0.0.8", "th");
  register_probe_session(conn_, "10.0.0.9", 300);
  EXPECT_EQ(slot(kProbeSlot).flags, kSlotProbe);
  EXPECT_STREQ(slot(kProbeSlot).address, "10.0.0.9");
  EXPECT_STREQ(slot(kProbeSlot).user, "taker") << "other fields keep their values";
  clear_session_by_pid(300);
  const SessionSlot zero{};
  EXPECT_EQ(std::memcmp(&slot(kProbeSlot), &zero, sizeof zero), 0);
  clear_session_by_pid(999);  // found nowhere: nothing changes
}

TEST_F(SessionTable, TokenCheck) {
  register_main_session(conn_, 400, "so", "10.0.0.5", "h");
  register_lv_session(2, conn_, 401, "lv", "10.0.0.6", "h");
  const std::string main_token = slot(0).token;
  const std::string lv_token = slot(2).token;
  std::string wrong = main_token;
  wrong[40] = wrong[40] == 'x' ? 'y' : 'x';
  struct Case {
    std::string address;
    std::string token;
    int length;
    int result;
    int err;
  };
  const Case cases[] = {
      {"10.0.0.5", main_token, 64, 1, 0},
      {"10.0.0.6", lv_token, 64, 1, 0},
      {"10.0.0.5", "Z" + main_token.substr(1), 64, -1, 10025},
      {"10.0.0.5", "a" + main_token.substr(1), 64, -1, 10025},
      {"10.0.0.5", "B" + main_token.substr(1), 63, -1, 10025},  // empty slot: before the length
      {"10.0.0.5", "K" + main_token.substr(1), 64, -1, 10025},  // slot 10 is never a session
      {"10.0.0.5", main_token, 63, -1, 10024},
      {"10.0.0.5", main_token + "x", 65, -1, 10024},
      {"10.0.0.5", wrong, 64, -1, 10025},
      {"10.0.0.6", main_token, 64, -1, 10026},
  };
  for (const Case& c : cases) {
    errno = 0;
    EXPECT_EQ(check_session_token(c.address.c_str(), c.length, c.token.c_str()), c.result) << c.token;
    if (c.result == -1) {
      EXPECT_EQ(errno, c.err) << c.token;
    }
  }
}

TEST_F(SessionTable, CloseLinesNameTheSlotsAddress) {
  register_main_session(conn_, 500, "so", "10.0.0.1", "h");
  attach_rt_session(0, conn_, 501);
  register_probe_session(conn_, "10.0.0.10", 502);
  register_lv_session(3, conn_, 503, "lv", "10.0.0.3", "h");
  attach_rt_session(3, conn_, 504);
  agent_state().peer_address = "10.0.0.99";
  for (pid_t p : {500, 501, 502, 503, 504, 505}) log_session_close(p);
  EXPECT_TRUE(logged("RM Session [500] from [10.0.0.1] is closesd."));
  EXPECT_TRUE(logged("RT Session [501] from [10.0.0.1] is closesd."));
  EXPECT_TRUE(logged("Probing Session [502] from [10.0.0.10] is closesd."));
  EXPECT_TRUE(logged("LV Session [503] from [10.0.0.3] is closesd."));
  EXPECT_TRUE(logged("RT Session [504] from [10.0.0.3] is closesd."));
  EXPECT_TRUE(logged("Unauthenticated Session [505] from [10.0.0.99] is closesd."));
}

TEST_F(SessionTable, LoggerNamesProcessesByTheirSlots) {
  agent_state().daemon_pid = 1;
  register_main_session(conn_, ::getpid(), "so", "10.0.0.1", "h");
  agent_log("CMD_LOGIN", LogLevel::Warn, "hello");
  EXPECT_TRUE(logged("[RM" + std::to_string(::getpid()) + "] [CMD_LOGIN.WARN] hello"));
}

TEST_F(SessionTable, TakeoverEndsTheMainSessionChild) {
  agent_state().daemon_pid = ::getpid();  // this process stands for the listening agent
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  register_main_session(conn_, child, "old", "10.0.0.1", "oldhost");
  force_clear_main_session("new", "10.0.0.2", "newhost");
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(child, "the child's end", &status));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  const SessionSlot zero{};
  EXPECT_EQ(std::memcmp(&slot(0), &zero, sizeof zero), 0);
  EXPECT_EQ(slot(kProbeSlot).flags, kSlotTakeover);
  EXPECT_STREQ(slot(kProbeSlot).user, "new");
  EXPECT_STREQ(slot(kProbeSlot).address, "10.0.0.2");
  EXPECT_STREQ(slot(kProbeSlot).host, "newhost");
  EXPECT_TRUE(logged("Connection from [IP=10.0.0.1(oldhost), User=old] is disconnected by [10.0.0.2(newhost)] forcely."));

  // No main session: nothing happens.
  force_clear_main_session("x", "10.0.0.3", "y");
  EXPECT_STREQ(slot(kProbeSlot).user, "new");
}

// Slot 0 names a live process that the agent did not start (its session has
// ended and the pid went to another program): it is not signalled, the slot
// is emptied for the taker and the log says the old session was gone.
TEST_F(SessionTable, TakeoverLeavesAStrangerRunning) {
  test::NamedProcess stranger(fx_, "stranger");
  agent_state().daemon_pid = ::getppid();  // the stranger's parent is not the agent
  register_main_session(conn_, stranger.pid(), "old", "10.0.0.1", "oldhost");
  attach_rt_session(kMainSlot, conn_, stranger.pid());
  force_clear_main_session("new", "10.0.0.2", "newhost");
  EXPECT_EQ(stranger.end(), SIGKILL) << "the stranger was signalled";
  const SessionSlot zero{};
  EXPECT_EQ(std::memcmp(&slot(0), &zero, sizeof zero), 0);
  EXPECT_NE(slot(kProbeSlot).flags, kSlotTakeover);
  EXPECT_TRUE(logged("[CLEAR_SESSION.INFO] Main session of [IP=10.0.0.1(oldhost), User=old] was already gone. Its "
                     "slot is cleared."));
  EXPECT_FALSE(logged("forcely"));
}

// A child of this process (standing for the agent) that waits for SIGTERM,
// then runs then() and exits: what a session child does between the
// takeover's signal and its end, here in slow motion.
template <typename Then>
pid_t waiting_child(Then then) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigset_t old;
  ::sigprocmask(SIG_BLOCK, &term, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int sig = 0;
    ::sigwait(&term, &sig);
    then();
    ::_exit(0);
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  return pid;
}

bool ended_by_sigterm_or_exit(pid_t pid) {
  int status = 0;
  if (!::kv::test::child_within(pid, "the child's end", &status)) return false;
  return WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// A main session registers while the holder ends (a 128 that found slot 0
// free once the daemon had cleared it): the taker does not wipe it and
// leave it serving unlisted; it ends that session too, then holds slot 0
// alone.
TEST_F(SessionTable, TakeoverEndsASessionRegisteredMeanwhile) {
  agent_state().daemon_pid = ::getpid();
  const pid_t late = waiting_child([] {});
  ASSERT_GT(late, 0);
  const pid_t old = waiting_child([&] {
    clear_session_by_pid(::getpid());  // the daemon reaps the old child
    register_main_session(Connection{}, late, "late", "10.0.0.7", "latehost");
  });
  ASSERT_GT(old, 0);
  register_main_session(conn_, old, "old", "10.0.0.1", "oldhost");

  ASSERT_EQ(take_main_session(conn_, ::getpid(), "new", "10.0.0.2", "newhost"), 1);
  EXPECT_TRUE(ended_by_sigterm_or_exit(old));
  EXPECT_TRUE(ended_by_sigterm_or_exit(late)) << "the session registered meanwhile was ended";
  EXPECT_EQ(slot(0).flags, kSlotMain);
  EXPECT_EQ(slot(0).session_pid, ::getpid());
  EXPECT_STREQ(slot(0).user, "new");
  EXPECT_TRUE(logged("Connection from [IP=10.0.0.7(latehost), User=late] is disconnected by [10.0.0.2(newhost)] "
                     "forcely."));
}

// True when pid ends (SIGTERM or an exit) within ms; a child still running
// then is killed and reaped, so a failing test leaves nothing behind.
bool ended_within(pid_t pid, int ms) {
  for (int waited = 0;; waited += 10) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    if (waited >= ms) break;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

// The old console attaches a real-time connection while the takeover waits
// for its session to end (the session child, on SIGTERM, stands for that
// moment; this process reaps it only later, as a busy daemon does). With the
// old token the attach is refused; a child recorded all the same is ended
// by the takeover. No real-time child outlives the session it belongs to.
TEST_F(SessionTable, TakeoverLeavesNoRealTimeChildAttachedMeanwhile) {
  agent_state().daemon_pid = ::getpid();
  for (const bool by_token : {true, false}) {
    SCOPED_TRACE(by_token ? "attach by the old token" : "real-time child recorded");
    clear_session_table();
    register_main_session(conn_, 4242, "old", "10.0.0.1", "oldhost");
    const std::string token(slot(0).token);
    const pid_t stray = waiting_child([] {});
    ASSERT_GT(stray, 0);
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    const pid_t old = waiting_child([&] {
      int got[2] = {0, 0};
      if (by_token) {
        got[0] = attach_rt_by_token("10.0.0.1", 64, token.c_str(), Connection{}, stray);
        got[1] = errno;
      } else {
        attach_rt_session(kMainSlot, Connection{}, stray);
      }
      (void)!::write(answer[1], got, sizeof got);
    });
    ASSERT_GT(old, 0);
    ::close(answer[1]);
    slot(0).session_pid = old;
    uint64_t ticks = 0;
    ASSERT_EQ(proc_start_ticks(old, ticks), 1);
    session_slot_starts()[0].session = ticks;

    force_clear_main_session("new", "10.0.0.2", "newhost");
    int got[2] = {1, 0};
    EXPECT_EQ(::kv::test::bytes_within(answer[0], got, sizeof got), static_cast<ssize_t>(sizeof got))
        << "the old session's answer did not come within 60 s";
    ::close(answer[0]);
    EXPECT_TRUE(ended_by_sigterm_or_exit(old));
    if (by_token) {
      EXPECT_EQ(got[0], -1) << "the old token attached a real-time child to a session being ended";
      EXPECT_EQ(got[1], 10025);
    }
    const bool refused = by_token && got[0] == -1;
    const bool ended = ended_within(stray, refused ? 0 : 10000);
    if (!refused) {
      EXPECT_TRUE(ended) << "the real-time child outlived its session";
    }
    const SessionSlot zero{};
    EXPECT_EQ(std::memcmp(&slot(0), &zero, sizeof zero), 0);
  }
}

// The takeover empties slot 0 only while it names the child it ended.
TEST_F(SessionTable, TakeoverLeavesASlotThatChangedHands) {
  agent_state().daemon_pid = ::getpid();
  const pid_t old = waiting_child([] { register_main_session(Connection{}, 4242, "late", "10.0.0.7", "h"); });
  ASSERT_GT(old, 0);
  register_main_session(conn_, old, "old", "10.0.0.1", "oldhost");
  force_clear_main_session("new", "10.0.0.2", "newhost");
  EXPECT_TRUE(ended_by_sigterm_or_exit(old));
  EXPECT_EQ(slot(0).flags, kSlotMain);
  EXPECT_EQ(slot(0).session_pid, 4242);
  EXPECT_STREQ(slot(0).user, "late");
}

// Many logins at once: one main session, every log view in its own slot.
TEST_F(SessionTable, SlotsAreClaimedInOneStep) {
  constexpr int kLogins = 12;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> kids;
  for (int i = 0; i < kLogins; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      char b;
      ::close(go[1]);
      (void)!::read(go[0], &b, 1);
      SessionSlot holder;
      if (claim_main_session(Connection{}, ::getpid(), "so", "10.0.0.1", "h", holder) == 1) ::_exit(1);
      claim_lv_session(Connection{}, ::getpid(), "lv", "10.0.0.2", "h");
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // all start at once
  int main_claims = 0;
  for (pid_t p : kids) {
    int st = 0;
    ASSERT_TRUE(::kv::test::child_within(p, "the child's end", &st));
    ASSERT_TRUE(WIFEXITED(st));
    main_claims += WEXITSTATUS(st);
  }
  // A second claim would overwrite the first's slot unseen.
  EXPECT_EQ(main_claims, 1) << "main-session claims that succeeded";
  std::set<pid_t> owners;
  for (int i = 0; i <= 9; ++i) {
    const uint32_t bit = i == 0 ? kSlotMain : kSlotLogView;
    ASSERT_EQ(slot(i).flags, bit) << i;
    EXPECT_TRUE(owners.insert(slot(i).session_pid).second) << "pid in two slots";
  }
  EXPECT_EQ(owners.size(), 10u) << "two logins shared a slot";
}

// Two logins claim the main session while the first has seen slot 0 free
// and not yet filled it (stopped there): the second waits for the fill and
// finds the slot taken. Exactly one claim succeeds, and slot 0 names it.
TEST_F(SessionTable, OnlyOneOfTwoMainSessionClaimsSucceeds) {
  const auto claimer = [](bool stop) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (stop) ::setenv("KV_TEST_STOP_AT", "session_main_checked", 1);
      SessionSlot holder;
      ::_exit(claim_main_session(Connection{}, ::getpid(), "so", "10.0.0.1", "h", holder) == 1 ? 1 : 0);
    }
    return pid;
  };
  const pid_t first = claimer(true);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(test::wait_stopped(first)) << "the first claim did not stop between its look and its fill";
  const pid_t second = claimer(false);
  ASSERT_GT(second, 0);
  // The second claim either waits for the table (as it must) or is done.
  int st2 = 0;
  const test::ChildSeen seen = test::wait_ended_or_blocked(second, {SYS_futex}, &st2);
  ::kill(first, SIGCONT);
  int st1 = 0;
  ASSERT_TRUE(::kv::test::child_within(first, "the first claim's end", &st1));
  if (seen != test::ChildSeen::kEnded) {
    ASSERT_TRUE(::kv::test::child_within(second, "the second claim's end", &st2));
  }
  ASSERT_TRUE(WIFEXITED(st1) && WIFEXITED(st2));
  EXPECT_EQ(WEXITSTATUS(st1) + WEXITSTATUS(st2), 1) << "main-session claims that succeeded";
  const pid_t owner = WEXITSTATUS(st1) == 1 ? first : second;
  EXPECT_EQ(slot(0).session_pid, owner);
  EXPECT_EQ(slot(0).flags, kSlotMain);
}

// A lock the agent's processes share (the table's, the login records'),
// its holder stopped: a stopped child of the agent cannot let go, so the
// next taker kills it and goes on; a stopped process that is not the
// agent's child is never killed, it is waited for.
TEST_F(SessionTable, ASharedLockIsNeverWaitedOnWhileItsHolderIsAStoppedChildOfTheAgent) {
  struct Shared {
    pthread_mutex_t mutex;
    MutexHolder holder;
  };
  for (const bool agents_child : {true, false}) {
    SCOPED_TRACE(agents_child ? "the agent's child" : "a stranger");
    void* at = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(at, MAP_FAILED);
    auto* sh = new (at) Shared{};
    pthread_mutexattr_t attr;
    ::pthread_mutexattr_init(&attr);
    ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    ::pthread_mutex_init(&sh->mutex, &attr);
    ::pthread_mutexattr_destroy(&attr);
    // This process plays the agent: its children are its sessions.
    agent_state().daemon_pid = agents_child ? ::getpid() : ::getppid();
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      if (lock_shared_mutex(sh->mutex, sh->holder)) ::raise(SIGSTOP);
      ::_exit(1);
    }
    ASSERT_TRUE(test::wait_stopped(holder)) << "the holder never stopped holding the lock";
    test::BoundedChild taker([&](int) { return lock_shared_mutex(sh->mutex, sh->holder) ? 0 : 1; });
    if (agents_child) {
      EXPECT_EQ(taker.wait(10000), std::optional<int>(0)) << "the lock was not taken within 10 s";
      int st = 0;
      if (test::wait_child(holder, &st, 0, 10000, "the stopped holder's end")) {
        EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << "the stopped holder was not killed";
      }
    } else {
      // Several looks at the holder later, it still waits, and the stranger lives.
      EXPECT_EQ(taker.wait(1500), std::nullopt) << "the taker did not wait for a stranger's lock";
      EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0) << "a stranger was killed";
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    ::munmap(at, sizeof(Shared));
  }
}

// A session has one real-time connection: a second attach with its token
// ends the first child, and the session's end ends the second.
TEST_F(SessionTable, RealTimeChildrenEndWithTheirSession) {
  agent_state().daemon_pid = ::getpid();
  register_lv_session(3, conn_, 4343, "so", "10.0.0.3", "h");
  const std::string token = slot(3).token;
  const pid_t first = waiting_child([] {});
  const pid_t second = waiting_child([] {});
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  EXPECT_EQ(attach_rt_by_token("10.0.0.3", 64, token.c_str(), conn_, first), 3);
  EXPECT_EQ(attach_rt_by_token("10.0.0.3", 64, token.c_str(), conn_, second), 3);
  EXPECT_TRUE(ended_by_sigterm_or_exit(first));
  EXPECT_EQ(slot(3).rt_pid, second);
  EXPECT_EQ(::waitpid(second, nullptr, WNOHANG), 0) << "the attached child runs";

  clear_session_by_pid(4343);
  EXPECT_TRUE(ended_by_sigterm_or_exit(second));

  EXPECT_EQ(attach_rt_by_token("10.0.0.3", 64, token.c_str(), conn_, 999), -1) << "the session is gone";
  EXPECT_EQ(errno, 10025);
}

TEST_F(SessionTable, EndSlotSessionSignalsOnlyTheAgentsChildren) {
  agent_state().daemon_pid = ::getpid();
  auto child = [] {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    return pid;
  };
  const pid_t own = child();
  const pid_t rt = child();
  ASSERT_GT(own, 0);
  ASSERT_GT(rt, 0);
  register_lv_session(3, conn_, own, "so", "10.0.0.3", "h");
  attach_rt_session(3, conn_, rt);
  EXPECT_EQ(end_slot_session(3, false), 2);
  for (pid_t p : {own, rt}) {
    int status = 0;
    ASSERT_TRUE(::kv::test::child_within(p, "the child's end", &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  }
  // Their pids name no child of the agent now: nothing is signalled.
  EXPECT_EQ(end_slot_session(3, false), 0);
  EXPECT_EQ(slot(3).flags, kSlotLogView | kSlotRealTime) << "the slot is the daemon's to clear";
  EXPECT_EQ(end_slot_session(11, false), 0);
}

// A table entry of another process than the agent's child now under its
// pid (the session's own child ended and the pid went to a younger one):
// neither a takeover nor the slot's end signals it; the same entry made by
// the child itself ends it, also after the wall clock was stepped.
TEST_F(SessionTable, NoChildYoungerThanItsTableEntryIsSignalled) {
  agent_state().daemon_pid = ::getpid();
  struct Case {
    const char* what;
    bool takeover;
    int64_t login_before_start;  // the entry's login time moved back, as by a forward clock step
    int start_off;               // the entry's recorded start moved: another process holds the pid
    bool signalled;
  } cases[] = {
      {"takeover, an entry of another start", true, 0, 1, false},
      {"slot end, an entry of another start", false, 0, -1, false},
      {"takeover, its own entry", true, 0, 0, true},
      {"slot end, its own entry", false, 0, 0, true},
      {"takeover, the clock stepped 60 s forward since the login", true, 60, 0, true},
      {"slot end, the clock stepped 60 s forward since the login", false, 60, 0, true},
  };
  for (const Case& c : cases) {
    clear_session_table();
    const pid_t child = waiting_child([] {});
    ASSERT_GT(child, 0) << c.what;
    const int at = c.takeover ? kMainSlot : 3;
    if (c.takeover)
      register_main_session(conn_, child, "old", "10.0.0.1", "oldhost");
    else
      register_lv_session(at, conn_, child, "so", "10.0.0.3", "h");
    slot(at).login_time -= static_cast<int32_t>(c.login_before_start);
    if (!session_slot_starts().empty()) session_slot_starts()[static_cast<std::size_t>(at)].session += c.start_off;
    if (c.takeover)
      force_clear_main_session("new", "10.0.0.2", "newhost");
    else
      end_slot_session(at, false);
    if (c.signalled) {
      EXPECT_TRUE(ended_by_sigterm_or_exit(child)) << c.what;
    } else {
      ::usleep(300000);  // a SIGTERM sent would have ended it by now
      EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << c.what << ": the younger child was signalled";
      ::kill(child, SIGKILL);
      int status = 0;
      test::child_within(child, "the younger child's end", &status);
    }
  }
}

TEST_F(SessionTable, SoProcessNeedsTheModule) {
  // No stand-in on the fixture's socket: the module is not loaded.
  EXPECT_EQ(set_so_process(), 0);
  EXPECT_TRUE(logged("Check Module : Module is not loaded (Status = 2). SET_SO_PROC is cancelled."));
}

}  // namespace
}  // namespace kv
