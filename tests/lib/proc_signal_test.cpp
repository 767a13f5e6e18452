#include "kv/proc_signal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <sched.h>
#include <string>

#include "kv/procstat.h"
#include "fixture_root.h"
#include "proc_wait.h"

namespace kv {
namespace {

// A child that waits to be signalled, in a session of its own with a
// second process in it when session is set.
struct Waiter {
  pid_t pid = -1;
  pid_t other = -1;
  explicit Waiter(bool session = false) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      pid_t kid = -1;
      if (session) {
        ::setsid();
        kid = ::fork();
        if (kid == 0) {
          for (;;) ::pause();
        }
      }
      (void)!::write(ready[1], &kid, sizeof kid);
      for (;;) ::pause();
    }
    if (::read(ready[0], &other, sizeof other) != sizeof other) other = -1;
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~Waiter() {
    if (other > 0) ::kill(other, SIGKILL);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      int status = 0;
      test::child_within(pid, "the waiter's end", &status);
    }
  }
  // The signal that ended the child, or 0 while it runs.
  int ended_by() {
    int status = 0;
    if (!test::child_within(pid, "the signalled child", &status)) return 0;
    pid = -1;
    return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  bool running() const { return ::kill(pid, 0) == 0; }
};

// Ended: no longer there, or a zombie its new parent has not reaped yet.
bool gone(pid_t pid) {
  ProcStat st;
  return read_proc_stat(pid, st) != 1 || st.state == 'Z';
}

TEST(ProcSignal, OnlyAProcessStartedByTheTimeAndOfTheGivenUserAndNameIsSignalled) {
  struct Case {
    const char* what;
    int64_t started_by_from_now;
    std::optional<uid_t> ruid;
    const char* name;
    int result;
  } cases[] = {
      {"started before", 2, std::nullopt, nullptr, 1},
      {"the same second", 0, std::nullopt, nullptr, 1},
      {"younger than the event", -120, std::nullopt, nullptr, 0},
      {"a year younger", -31536000, std::nullopt, nullptr, 0},
      {"its user", 2, ::getuid(), nullptr, 1},
      {"another user", 2, ::getuid() + 1, nullptr, 0},
      {"another name", 2, std::nullopt, "no-such-name", 0},
  };
  for (const Case& c : cases) {
    Waiter w;
    ASSERT_GT(w.pid, 0);
    ProcessProof proof;
    proof.started_by = static_cast<int64_t>(::time(nullptr)) + c.started_by_from_now;
    proof.ruid = c.ruid;
    proof.name = c.name;
    EXPECT_EQ(signal_proven(w.pid, SIGTERM, proof), c.result) << c.what;
    if (c.result == 1)
      EXPECT_EQ(w.ended_by(), SIGTERM) << c.what;
    else
      EXPECT_TRUE(w.running()) << c.what;
  }
  ProcessProof any;
  any.started_by = static_cast<int64_t>(::time(nullptr)) + 2;
  EXPECT_EQ(signal_proven(1, SIGCONT, any), 0) << "never init";
  EXPECT_EQ(signal_proven(0, SIGCONT, any), 0);
  EXPECT_EQ(signal_proven(-5, SIGCONT, any), 0);
}

// Start and record times are whole seconds read from two clocks: a record
// dated within the stated slack before the start still reaches the
// process, one dated further before does not.
TEST(ProcSignal, AStartWithinTheSlackAfterItsRecordCounts) {
  for (const int64_t before : {int64_t{0}, kStartSlackSeconds, kStartSlackSeconds + 1}) {
    Waiter w;
    ASSERT_GT(w.pid, 0);
    int64_t start = 0;
    ASSERT_EQ(proc_start_time(w.pid, start), 1);
    const int want = before <= kStartSlackSeconds ? 1 : 0;
    ProcessProof proof;
    proof.started_by = start - before;
    const int got = signal_proven(w.pid, SIGTERM, proof);
    EXPECT_EQ(got, want) << "record " << before << " s before the start";
    if (got == 1)
      EXPECT_EQ(w.ended_by(), SIGTERM) << before;
    else
      EXPECT_TRUE(w.running()) << before;
  }
}

TEST(ProcSignal, TheSessionIsReachedThroughTheProvenProcessOnly) {
  Waiter young(true);
  ASSERT_GT(young.other, 0);
  pid_t group = 0;
  ProcessProof proof;
  proof.started_by = ::time(nullptr) - 120;
  EXPECT_EQ(signal_proven(young.pid, SIGKILL, proof, SignalReach::kSession, &group), 0);
  EXPECT_EQ(group, -1);
  EXPECT_EQ(::kill(young.other, 0), 0) << "the session of a younger process was signalled";

  Waiter w(true);
  ASSERT_GT(w.other, 0);
  proof.started_by = ::time(nullptr) + 2;
  EXPECT_EQ(signal_proven(w.pid, SIGKILL, proof, SignalReach::kSession, &group), 1);
  EXPECT_EQ(group, w.pid);
  EXPECT_EQ(w.ended_by(), SIGKILL);
  EXPECT_TRUE(test::true_within(
      std::chrono::seconds(10), [&] { return gone(w.other); },
      std::chrono::milliseconds(10)))
      << "the session's other process";
}

// A start recorded in clock ticks since boot proves the process exactly,
// whatever the wall clock did; a lock the process holds proves it too. A
// proof with neither a start nor a check proves nothing.
TEST(ProcSignal, ARecordedStartOrAHeldLockProvesTheProcess) {
  char lock_path[] = "/tmp/proc_signal_lock.XXXXXX";
  const int lock_fd = ::mkstemp(lock_path);
  ASSERT_GE(lock_fd, 0);
  ::unlink(lock_path);
  struct Case {
    const char* what;
    int ticks_off;  // added to the recorded start, when one is given
    bool ticks, lock, locked_by_it;
    int result;
  } cases[] = {
      {"its recorded start", 0, true, false, false, 1},
      {"another start under its pid", 1, true, false, false, 0},
      {"an earlier start under its pid", -1, true, false, false, 0},
      {"the holder of the lock", 0, false, true, true, 1},
      {"a process holding no lock", 0, false, true, false, 0},
      {"no start and no check", 0, false, false, false, 0},
  };
  for (const Case& c : cases) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      struct flock fl{};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      if (c.locked_by_it && ::fcntl(lock_fd, F_SETLK, &fl) != 0) ::_exit(1);
      (void)!::write(ready[1], "k", 1);
      for (;;) ::pause();
    }
    char k = 0;
    ASSERT_EQ(test::bytes_within(ready[0], &k, 1), 1) << c.what;
    ::close(ready[0]);
    ::close(ready[1]);
    ProcessProof proof;
    uint64_t ticks = 0;
    ASSERT_EQ(proc_start_ticks(pid, ticks), 1);
    if (c.ticks) proof.start_ticks = ticks + c.ticks_off;
    if (c.lock) proof.holds = [&](pid_t p) { return holds_file_lock(lock_fd, p) == 1; };
    EXPECT_EQ(signal_proven(pid, SIGTERM, proof), c.result) << c.what;
    if (c.result == 0) ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_TRUE(test::child_within(pid, "the child's end", &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == (c.result == 1 ? SIGTERM : SIGKILL)) << c.what;
  }
  ::close(lock_fd);
}

// A host with many processors and interrupts has a kernel statistics file
// of many kilobytes before its boot time line: a wall-clock record still
// proves its process there, and a start is still read. Shown in a mount
// namespace of its own, where a copy with a long interrupt line stands in.
TEST(ProcSignal, AWallClockRecordIsProvenWhateverTheSizeOfTheKernelsStatistics) {
  char dir[] = "/tmp/proc_signal_stat.XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string copy = std::string(dir) + "/stat";
  std::string stat = test::read_file("/proc/stat");
  const std::size_t intr = stat.find("\nintr ");
  ASSERT_NE(intr, std::string::npos);
  std::string zeros;
  for (int i = 0; i < 8000; ++i) zeros += " 0";
  stat.insert(stat.find('\n', intr + 1), zeros);
  ASSERT_GT(stat.find("\nbtime "), 16000u);
  test::write_file(copy, stat);
  int verdict[2];
  ASSERT_EQ(::pipe(verdict), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(verdict[0]);
    char v = 'S';
    if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(copy.c_str(), "/proc/stat", nullptr, MS_BIND, nullptr) == 0) {
      Waiter w;
      int64_t start = 0;
      ProcessProof proof;
      proof.started_by = static_cast<int64_t>(::time(nullptr)) + 2;
      v = w.pid <= 0                                                ? 'E'
          : proc_start_time(w.pid, start) != 1                       ? 'T'
          : start > static_cast<int64_t>(::time(nullptr))            ? 'L'
          : signal_proven(w.pid, SIGTERM, proof) != 1               ? 'N'
          : w.ended_by() != SIGTERM                                  ? 'R'
                                                                     : 'O';
    }
    (void)!::write(verdict[1], &v, 1);
    ::_exit(0);
  }
  ::close(verdict[1]);
  char v = 0;
  EXPECT_EQ(test::read_within(verdict[0], &v, 1, 60000, "the child's verdict"), 1);
  ::close(verdict[0]);
  test::child_within(child, "the child's end");
  ::unlink(copy.c_str());
  ::rmdir(dir);
  if (v == 'S') GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(v, 'O') << "T: no start read, L: a start after now, N: the process started before its record was not "
                       "signalled, R: it did not end by the signal";
}

TEST(ProcSignal, StartTimeIsNoLaterThanNow) {
  int64_t start = 0;
  ASSERT_EQ(proc_start_time(::getpid(), start), 1);
  EXPECT_LE(start, static_cast<int64_t>(::time(nullptr)));
  EXPECT_GT(start, static_cast<int64_t>(::time(nullptr)) - 3600);
  EXPECT_EQ(proc_start_time(-1, start), -1);
}

}  // namespace
}  // namespace kv
