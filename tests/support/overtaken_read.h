// A read overtaken by a change: a forked child runs the read and stops
// itself (SIGSTOP) where the seam stop point names (kv/seams.h), the change
// runs meanwhile, and the child goes on to the end of its read.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace kv::test {

// Waits up to limit_ms for the child pid to stop itself; one that does not
// is killed and reaped: false.
inline bool wait_stopped(pid_t pid, int limit_ms = 10000) {
  int status = 0;
  pid_t changed = 0;
  for (int waited = 0; pid > 0 && waited < limit_ms && changed == 0; waited += 10) {
    changed = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
    if (changed == 0) ::usleep(10000);
  }
  if (changed == pid && WIFSTOPPED(status)) return true;
  if (pid > 0 && changed == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return false;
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
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the read did not end whole";
    return std::nullopt;
  }
  return got;
}

}  // namespace kv::test
