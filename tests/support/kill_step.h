// A change killed between any two of its steps: a forked child runs it and
// kills itself (SIGKILL) at the step-th seam kill point (kv/seams.h), so a
// test walks step 1, 2, ... until the change completes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "proc_wait.h"

namespace kv::test {

// True when the child was killed at step; false when change ran to its end
// and said it succeeded. Anything else fails the test (and reads as done).
inline bool killed_at_step(int step, const std::function<bool()>& change) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
    ::_exit(change() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0) {
    ADD_FAILURE() << "the change's process could not be run";
    return false;
  }
  // One that hangs is killed: a failure, not a kill at the step.
  if (!child_within(pid, ("the change killed at step " + std::to_string(step)).c_str(), &status)) return false;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change failed unkilled at step " << step;
  return false;
}

}  // namespace kv::test
