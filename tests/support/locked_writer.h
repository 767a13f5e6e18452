// A second writer for the one-writer-at-a-time tests: a forked child takes a
// file's write lock and, holding it, changes the file, so a change the test
// makes meanwhile must wait for it and must keep what it wrote.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "fixture_root.h"
#include "kv/pf.h"

namespace kv::test {

class LockedWriter {
 public:
  // take() returns the held lock (nullptr when it could not be had); write()
  // makes the change and says whether it did. Returns once the child holds
  // the lock (or has given up).
  LockedWriter(const std::function<std::shared_ptr<void>()>& take, const std::function<bool()>& write,
               int hold_ms = 300) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      const std::shared_ptr<void> lock = take();
      if (!lock) ::_exit(1);
      ::close(ready[1]);  // the lock is held
      sleep_ms(hold_ms);  // the test's change is under way meanwhile
      ::_exit(write() ? 0 : 1);
    }
    ::close(ready[1]);
    char c;
    while (::read(ready[0], &c, 1) > 0) {
    }
    ::close(ready[0]);
  }
  LockedWriter(const LockedWriter&) = delete;
  LockedWriter& operator=(const LockedWriter&) = delete;
  ~LockedWriter() { finish(); }

  // True when the child made its change.
  bool finish() {
    if (pid_ <= 0) return done_;
    int status = 0;
    done_ = ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    pid_ = -1;
    return done_;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

// take() of a file's list lock (PfListLock).
inline std::function<std::shared_ptr<void>()> list_lock(const std::string& path) {
  return [path]() -> std::shared_ptr<void> {
    auto lock = std::make_shared<PfListLock>(path);
    if (!lock->held()) return nullptr;
    return lock;
  };
}

}  // namespace kv::test
