// Waits on what another process is doing, by events rather than by time: a
// child that has ended, or one that sits blocked in a given system call (a
// lock it waits for, a pause between its tries), as /proc shows it.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <string>

namespace kv::test {

// The number of the system call the process (its main thread) is blocked
// in, or -1 while it runs or cannot be read.
inline long blocked_syscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  char* end = nullptr;
  const long n = std::strtol(first.c_str(), &end, 10);
  return end != first.c_str() && *end == '\0' ? n : -1;
}

// What became of the child pid: it ended (its wait status in *status), or
// it was seen blocked in one of calls. Gives up after limit_ms (a test
// failure: kTimedOut).
enum class ChildSeen { kEnded, kBlocked, kTimedOut };
inline ChildSeen wait_ended_or_blocked(pid_t pid, std::initializer_list<long> calls, int* status,
                                       int limit_ms = 30000) {
  // By the clock: on a loaded machine every pause oversleeps.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  do {
    if (::waitpid(pid, status, WNOHANG) == pid) return ChildSeen::kEnded;
    const long now = blocked_syscall(pid);
    for (long c : calls)
      if (now == c) return ChildSeen::kBlocked;
    ::usleep(2000);
  } while (std::chrono::steady_clock::now() < deadline);
  return ChildSeen::kTimedOut;
}

// Whether the child pid ended within limit_ms (its wait status in *status);
// one that did not is killed and reaped: false.
inline bool ended_within(pid_t pid, int limit_ms, int* status) {
  if (wait_ended_or_blocked(pid, {}, status, limit_ms) == ChildSeen::kEnded) return true;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  return false;
}

// Waits for the child pid to end (with WUNTRACED in options: to end or
// stop), up to limit by the clock: true with *status its wait status. A
// child that does neither fails the test, naming what was waited for, and
// is killed and reaped.
inline bool child_within(pid_t pid, const char* what, int* status = nullptr, int options = 0,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (long pause_us = 500;; pause_us = std::min(pause_us * 2, 20000L)) {
    const pid_t r = ::waitpid(pid, &st, options | WNOHANG);
    if (r == pid) {
      if (status != nullptr) *status = st;
      return true;
    }
    if (r < 0 && errno != EINTR) {
      ADD_FAILURE() << what << ": no child to wait for (errno " << errno << ")";
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    ::usleep(static_cast<useconds_t>(pause_us));
  }
  ADD_FAILURE() << what << " did not happen within "
                << std::chrono::duration_cast<std::chrono::seconds>(limit).count() << " s";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return false;
}

// True as soon as done() is; false when it still is not once limit has
// passed by the clock (a loaded machine oversleeps every pause, so pauses
// are never counted).
template <typename Done>
bool true_within(std::chrono::milliseconds limit, Done done,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    ::usleep(static_cast<useconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(pause).count()));
  }
  return true;
}

// Up to n bytes from the pipe fd into buf, waited for up to limit by the
// clock: the count read (less than n once the pipe was closed), or -1 when
// limit passed first.
inline ssize_t bytes_within(int fd, void* buf, std::size_t n,
                            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t got = 0;
  while (got < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long>(left, 1000))) <= 0) continue;
    const ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

// One byte from the pipe fd, waited for up to limit by the clock: 1 it
// came (in *c), 0 the pipe was closed, -1 nothing came in time.
inline int byte_within(int fd, char* c, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return static_cast<int>(bytes_within(fd, c, 1, limit));
}

// What comes from the pipe fd until its writers close it, appended to
// *text: false when it was not closed within limit by the clock (or could
// not be read).
inline bool text_until_closed(int fd, std::string* text, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const ssize_t n = bytes_within(fd, buf, 1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   deadline - std::chrono::steady_clock::now()));
    if (n < 0) return false;
    if (n == 0) return true;
    text->push_back(buf[0]);
    // The rest of what is there now, without waiting.
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 0) == 1) {
      const ssize_t more = ::read(fd, buf, sizeof buf);
      if (more == 0) return true;
      if (more < 0 && errno == EINTR) continue;
      if (more < 0) return false;
      text->append(buf, static_cast<std::size_t>(more));
    }
  }
}

// Whether pid still runs: false once it is gone, or a zombie until whoever
// inherited it reaps it.
inline bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const std::size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// Whether every thread of pid has stopped (a SIGSTOP sent takes effect only
// as each thread next runs), waiting up to limit_ms for it.
inline bool wait_all_threads_stopped(pid_t pid, int limit_ms = 30000) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (bool last = false; !last;) {
    last = std::chrono::steady_clock::now() >= deadline;
    bool all = true, any = false;
    if (DIR* d = ::opendir(tasks.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        const std::size_t paren = line.rfind(')');
        if (paren == std::string::npos || paren + 2 >= line.size()) continue;
        any = true;
        const char state = line[paren + 2];
        if (state != 'T' && state != 't') all = false;
      }
      ::closedir(d);
    }
    if (any && all) return true;
    ::usleep(2000);
  }
  return false;
}

// Milliseconds of the monotonic clock: a loaded machine oversleeps every
// pause, so bounds are counted by the clock.
inline int64_t clock_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// waitpid(pid, status, flags) for at most limit_ms: child_within with the
// bound in milliseconds.
inline bool wait_child(pid_t pid, int* status, int flags, int limit_ms, const char* what) {
  return child_within(pid, what, status, flags, std::chrono::milliseconds(limit_ms));
}

// read(fd, buf, size) once fd is readable, within limit_ms: the read's
// result; -1 with a test failure naming what was waited for when nothing
// came in time.
inline ssize_t read_within(int fd, void* buf, size_t size, int limit_ms, const char* what) {
  const int64_t end = clock_ms() + limit_ms;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int64_t left = end - clock_ms();
    const int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
    if (r > 0) return ::read(fd, buf, size);
    if (r < 0 && errno == EINTR) continue;
    ADD_FAILURE() << what << " did not come within " << limit_ms << " ms";
    return -1;
  }
}

}  // namespace kv::test
