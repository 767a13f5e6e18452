#include "kv/proc_signal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>

#include "kv/procstat.h"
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
    const ProcessProof proof{static_cast<int64_t>(::time(nullptr)) + c.started_by_from_now, c.ruid, c.name, {}};
    EXPECT_EQ(signal_proven(w.pid, SIGTERM, proof), c.result) << c.what;
    if (c.result == 1)
      EXPECT_EQ(w.ended_by(), SIGTERM) << c.what;
    else
      EXPECT_TRUE(w.running()) << c.what;
  }
  const ProcessProof any{static_cast<int64_t>(::time(nullptr)) + 2, std::nullopt, nullptr, {}};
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
    const int got = signal_proven(w.pid, SIGTERM, ProcessProof{start - before, std::nullopt, nullptr, {}});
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
  EXPECT_EQ(signal_proven(young.pid, SIGKILL, ProcessProof{::time(nullptr) - 120, std::nullopt, nullptr, {}}, SignalReach::kSession, &group), 0);
  EXPECT_EQ(group, -1);
  EXPECT_EQ(::kill(young.other, 0), 0) << "the session of a younger process was signalled";

  Waiter w(true);
  ASSERT_GT(w.other, 0);
  EXPECT_EQ(signal_proven(w.pid, SIGKILL, ProcessProof{::time(nullptr) + 2, std::nullopt, nullptr, {}}, SignalReach::kSession, &group), 1);
  EXPECT_EQ(group, w.pid);
  EXPECT_EQ(w.ended_by(), SIGKILL);
  EXPECT_TRUE(test::true_within(
      std::chrono::seconds(10), [&] { return gone(w.other); },
      std::chrono::milliseconds(10)))
      << "the session's other process";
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
