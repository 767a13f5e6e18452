// A read overtaken by a change: a forked child runs the read and stops
// itself (SIGSTOP) where the seam stop point names (kv/seams.h), the change
// runs meanwhile, and the child goes on to the end of its read.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "proc_wait.h"

namespace kv::test {

// Waits up to limit_ms, by the clock, for the child pid to stop itself:
// false when it ended instead, or did not stop in time (the test fails,
// and the child is killed and reaped).
inline bool wait_stopped(pid_t pid, int limit_ms = 60000) {
  int status = 0;
  return pid > 0 &&
         child_within(pid, "the child's stop at its stop point", &status, WUNTRACED,
                      std::chrono::milliseconds(limit_ms)) &&
         WIFSTOPPED(status);
}

// What read gave the child, or nullopt (a test failure) when it did not stop
// at the point within 10 s or did not end whole.
inline std::optional<std::string> read_overtaken(const char* stop, const std::function<std::string()>& read,
                                                 const std::function<void()>& change) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    ::setenv("KV_TEST_STOP_AT", stop, 1);
    const std::string got = read();
    const bool sent = ::write(out[1], got.data(), got.size()) == static_cast<ssize_t>(got.size());
    ::_exit(sent ? 0 : 1);
  }
  ::close(out[1]);
  if (!wait_stopped(pid)) {
    ADD_FAILURE() << "the read did not stop at " << stop;
    ::close(out[0]);
    return std::nullopt;
  }
  change();
  ::kill(pid, SIGCONT);
  int status = 0;
  std::string got;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool closed = false;
  while (!closed) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 1000))) <= 0) continue;
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) closed = true;
    else got.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (!closed) {
    ADD_FAILURE() << "the overtaken read did not hand back its answer within 60 s";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  if (!child_within(pid, "the overtaken read's end", &status) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the read did not end whole";
    return std::nullopt;
  }
  return got;
}

}  // namespace kv::test
