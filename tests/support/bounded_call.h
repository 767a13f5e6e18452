// Runs a call that may block for ever (a read of a FIFO, a module that does
// not answer) in a forked child, so a test can fail instead of hanging; and
// the special files that make a reader block or read for ever.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace kv::test {

// The child's exit status (what call returned, 0..255), or nullopt when it
// did not end within ms milliseconds (it is then killed).
template <typename Call>
std::optional<int> call_within(int ms, Call call) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) ::_exit(call() & 0xff);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return std::nullopt;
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
