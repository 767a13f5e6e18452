// A change stopped at a seam stop point (kv/seams.h) while the test swaps
// something under it: a forked child runs the change with KV_TEST_STOP_AT
// set, the test acts once it has stopped there, and the child goes on.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "proc_wait.h"

namespace kv::test {

// True when change stopped at stop, swap ran, and the child then ended;
// anything else fails the test, named. The child's wait status goes to
// status_out when given.
inline bool swapped_at_stop(const char* stop, const std::function<void()>& change, const std::function<void()>& swap,
                            int* status_out = nullptr) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KV_TEST_STOP_AT", stop, 1);
    change();
    ::_exit(0);
  }
  if (pid < 0) {
    ADD_FAILURE() << "the change's process could not be run";
    return false;
  }
  int status = 0;
  if (!child_within(pid, "the change's stop", &status, WUNTRACED)) return false;
  if (!WIFSTOPPED(status)) {
    ADD_FAILURE() << "the change ended without stopping at " << stop;
    return false;
  }
  swap();
  ::kill(pid, SIGCONT);
  if (!child_within(pid, "the change's end", &status)) return false;
  EXPECT_TRUE(WIFEXITED(status)) << "the change did not end by itself";
  if (status_out != nullptr) *status_out = status;
  return true;
}

}  // namespace kv::test
