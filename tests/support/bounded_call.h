// Runs a call that may block for ever (a read of a FIFO, a module that does
// not answer, a program past a deadline that never fires) in a forked child,
// so a test can fail instead of hanging; and the special files that make a
// reader block or read for ever.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kv::test {

// A call started in a forked child that a test waits for with a limit of its
// own: a call that hangs fails the test in seconds, never by ctest's
// time-out. The child takes in every orphan of what it starts, so a child
// that is too late is killed together with all it started and leaves
// nothing running (nothing that holds ctest's output open either).
class BoundedChild {
 public:
  // call(out) runs in the child; what it writes to out is text(), what it
  // returns (0..255) its exit status.
  template <typename Call>
  explicit BoundedChild(Call call) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_CHILD_SUBREAPER, 1);
      ::_exit(call(fds[1]) & 0xff);
    }
    ::close(fds[1]);
    out_ = fds[0];
    if (pid_ < 0) return;
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  }
  ~BoundedChild() {
    end();
    if (out_ >= 0) ::close(out_);
  }
  BoundedChild(const BoundedChild&) = delete;
  BoundedChild& operator=(const BoundedChild&) = delete;

  // The child's exit status once it ends within ms milliseconds; nullopt
  // when it was ended by a signal, or is still running then (it is killed).
  std::optional<int> wait(int ms) {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      read_out();
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        read_out();
        if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
        return status_;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p[2] = {{out_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
      ::poll(p, pidfd_ >= 0 ? 2 : 1, pidfd_ >= 0 ? static_cast<int>(std::min<long>(left.count(), 1000)) : 10);
    }
    end();
    return std::nullopt;
  }
  // What the child wrote to its out descriptor.
  const std::string& text() const { return text_; }

 private:
  void read_out() {
    if (out_ < 0) return;
    char buf[4096];
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return;
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The child and its descendants that have not ended, found through /proc.
  std::vector<pid_t> descendants() const {
    std::vector<pid_t> out{pid_};
    for (std::size_t i = 0; i < out.size(); ++i) {
      DIR* d = ::opendir("/proc");
      if (d == nullptr) break;
      while (const dirent* e = ::readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        const std::string stat = "/proc/" + std::string(e->d_name) + "/stat";
        const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char line[512];
        const ssize_t n = ::read(fd, line, sizeof line - 1);
        ::close(fd);
        if (n <= 0) continue;
        const std::string_view text(line, static_cast<std::size_t>(n));
        const std::size_t close = text.rfind(')');
        if (close == std::string_view::npos || close + 4 > text.size() || text[close + 2] == 'Z') continue;
        const long ppid = std::strtol(line + close + 4, nullptr, 10);
        if (ppid == out[i]) out.push_back(static_cast<pid_t>(pid));
      }
      ::closedir(d);
    }
    return out;
  }
  void end() {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
    if (pid_ <= 0) return;
    // Stopped first, so nothing more is started while its tree is killed;
    // orphans of the killed come back to the child, which is killed last.
    ::kill(pid_, SIGSTOP);
    for (int round = 0; round < 200; ++round) {
      const std::vector<pid_t> tree = descendants();
      if (tree.size() <= 1) break;
      for (std::size_t i = 1; i < tree.size(); ++i) ::kill(tree[i], SIGKILL);
      ::usleep(10000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_ = -1;
  std::string text_;
  std::optional<int> status_;
};

// The child's exit status (what call returned, 0..255), or nullopt when it
// did not end within ms milliseconds (it is then killed, with everything it
// started).
template <typename Call>
std::optional<int> call_within(int ms, Call call) {
  BoundedChild child([&](int) { return call(); });
  return child.wait(ms);
}

// What call returns (a text the test compares), worked out in a child with
// a limit of its own: nullopt when it did not end within ms milliseconds.
template <typename Call>
std::optional<std::string> text_within(int ms, Call call) {
  BoundedChild child([&](int out) {
    const std::string text = call();
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(out, text.data() + at, text.size() - at);
      if (n <= 0) return 1;
      at += static_cast<std::size_t>(n);
    }
    return 0;
  });
  if (child.wait(ms) != 0) return std::nullopt;
  return child.text();
}

// The value of call(), run on a thread of its own and waited for at most ms
// milliseconds: for a call on this process's own state (a follower, a
// collector) that a child could not hand back. A call still running then
// cannot be stopped: the test fails with what was late and the process ends
// at once, instead of at ctest's time-out. A call that ended has its thread
// joined before its value is handed back: a thread still ending could hold
// a lock (the allocator's, the thread list's) across a fork that follows,
// and the child would wait on it for ever.
template <typename Call>
auto on_thread_within(int ms, const char* what, Call call) -> decltype(call()) {
  using Result = decltype(call());
  auto done = std::make_shared<std::promise<Result>>();
  std::future<Result> result = done->get_future();
  std::thread worker([done, call]() mutable {
    if constexpr (std::is_void_v<Result>) {
      call();
      done->set_value();
    } else {
      done->set_value(call());
    }
  });
  if (result.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not end within " << ms << " ms";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  worker.join();
  return result.get();
}

// A settings file that is no regular file: what path is replaced with.
struct SpecialFile {
  const char* what;
  bool fifo;  // a FIFO; otherwise a link to /dev/zero
};
inline constexpr SpecialFile kSpecialFiles[] = {{"a link to /dev/zero", false}, {"a FIFO", true}};

// Replaces path with the special file: true when made.
inline bool make_special_file(const std::string& path, const SpecialFile& kind) {
  ::unlink(path.c_str());
  return kind.fifo ? ::mkfifo(path.c_str(), 0600) == 0 : ::symlink("/dev/zero", path.c_str()) == 0;
}

}  // namespace kv::test
