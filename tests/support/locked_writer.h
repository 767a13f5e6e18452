// A second writer for the one-writer-at-a-time tests: a forked child takes a
// file's write lock and, holding it, changes the file, so a change the test
// makes meanwhile must wait for it and must keep what it wrote.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "fixture_root.h"
#include "kv/pf.h"
#include "proc_wait.h"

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
    // The pipe's end: the child holds the lock, or gave up.
    if (pid_ > 0 && byte_within(ready[0], &c) < 0) {
      ADD_FAILURE() << "the second writer neither took the lock nor gave up within 60 s";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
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
    done_ = child_within(pid_, "the second writer's change", &status) && WIFEXITED(status) &&
            WEXITSTATUS(status) == 0;
    pid_ = -1;
    return done_;
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
};

// Two writers of one file interleaved at its lock, with no timing: a child
// takes the lock (take()) and holds it; a second child runs writer(), which
// stops itself (the "pf_list_lock_wait" seam, kv/seams.h) when it finds the
// lock held. Only once the writer is stopped there does the holder make its
// change (change()) and let go; then the writer goes on. A writer that
// takes no lock never stops and simply ends: waited stays false.
struct Interleaved {
  bool waited = false;   // the writer found the lock held and waited for it
  bool changed = false;  // the holder made its change
  int result = -1;       // writer()'s result (-1 when it did not end)
};

inline Interleaved interleave_at_lock(const std::function<std::shared_ptr<void>()>& take,
                                      const std::function<bool()>& change, const std::function<int()>& writer) {
  Interleaved out;
  int ready[2], go[2];
  if (::pipe(ready) != 0) return out;
  if (::pipe(go) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return out;
  }
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    std::shared_ptr<void> lock = take();
    if (!lock) ::_exit(2);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(3);
    if (::read(go[0], &c, 1) != 1) ::_exit(4);
    const bool ok = change();
    lock.reset();
    ::_exit(ok ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  const int took = holder > 0 ? byte_within(ready[0], &c) : 0;
  if (took < 0) ADD_FAILURE() << "the holder did not take the lock within 60 s";
  const bool held = took == 1;
  ::close(ready[0]);
  pid_t writer_pid = -1;
  int status = 0;
  if (held) {
    writer_pid = ::fork();
    if (writer_pid == 0) {
      ::setenv("KV_TEST_STOP_AT", "pf_list_lock_wait", 1);
      const int r = writer();
      ::_exit(r == 0 ? 0 : 1);
    }
    if (writer_pid > 0) {
      if (child_within(writer_pid, "the writer's stop at the held lock (or its end)", &status, WUNTRACED)) {
        out.waited = WIFSTOPPED(status);
        if (!WIFSTOPPED(status)) {
          out.result = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : -1;
          writer_pid = -1;
        }
      } else {
        writer_pid = -1;  // killed and reaped
      }
    }
  }
  // The holder's change, then its lock is let go.
  if (::write(go[1], &c, 1) != 1) c = 0;
  ::close(go[1]);
  if (holder > 0 && child_within(holder, "the holder's change and let-go", &status))
    out.changed = held && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (writer_pid > 0) {
    ::kill(writer_pid, SIGCONT);
    if (child_within(writer_pid, "the writer's end once the lock was let go", &status) && WIFEXITED(status))
      out.result = WEXITSTATUS(status) == 0 ? 0 : -1;
  }
  return out;
}

// take() of a file's list lock (PfListLock).
inline std::function<std::shared_ptr<void>()> list_lock(const std::string& path) {
  return [path]() -> std::shared_ptr<void> {
    auto lock = std::make_shared<PfListLock>(path);
    if (!lock->held()) return nullptr;
    return lock;
  };
}

}  // namespace kv::test
