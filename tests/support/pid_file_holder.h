// What an ordinary user, or root's other process, can leave at a gone
// daemon's pid file: a read lock on it (the user only while it can open the
// file), or a process called kvlogd under the pid it names.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace kv::test {

class PidFileHolder {
 public:
  enum Kind { kReadLock, kNamedProcess };
  // A child of uid that holds a read lock on the pid file, or runs under
  // the name kvlogd. What it could do (said()): 'l' locked, 'n' could not
  // open it, 'f' opened but not locked, 'r' renamed, '?' not started.
  PidFileHolder(Kind kind, uid_t uid, const std::string& pid_file) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      // A user keeps none of root's groups.
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
      char said = 'r';
      if (kind == kReadLock) {
        const int fd = ::open(pid_file.c_str(), O_RDONLY);
        struct flock fl{};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        said = fd < 0 ? 'n' : ::fcntl(fd, F_SETLK, &fl) == 0 ? 'l' : 'f';
      } else {
        ::prctl(PR_SET_NAME, "kvlogd", 0, 0, 0);
      }
      if (::write(ready[1], &said, 1) != 1) ::_exit(1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    if (pid_ < 0 || ::read(ready[0], &said_, 1) != 1) said_ = '?';
    ::close(ready[0]);
  }
  ~PidFileHolder() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  PidFileHolder(const PidFileHolder&) = delete;
  PidFileHolder& operator=(const PidFileHolder&) = delete;
  pid_t pid() const { return pid_; }
  char said() const { return said_; }

 private:
  pid_t pid_ = -1;
  char said_ = '?';
};

}  // namespace kv::test
