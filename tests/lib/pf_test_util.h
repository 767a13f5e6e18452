// Helpers of the protected-file and password-database tests: file modes,
// inodes, directory entries and another process that holds a lock.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "proc_wait.h"

namespace kv::test {

inline mode_t mode_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

inline ino_t inode_of(const std::string& path) {
  struct stat st{};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

inline std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// Another process that takes a lock (lock() >= 0: held) and keeps it until
// it is told to let go, then lets go with unlock(lock's result).
class LockHolder {
 public:
  LockHolder(const std::function<int()>& lock, const std::function<void(int)>& unlock = {}) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      int r = lock();
      char ok = r >= 0 ? 'y' : 'n';
      (void)!::write(up[1], &ok, 1);
      char c;
      (void)!::read(down[0], &c, 1);
      if (r >= 0 && unlock) unlock(r);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    release_ = down[1];
    char ok = 0;
    EXPECT_EQ(read_within(up[0], &ok, 1, 60000, "the holder's word whether it took the lock"), 1);
    ::close(up[0]);
    locked_ = ok == 'y';
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return locked_; }
  void release() {
    if (pid_ <= 0) return;
    ::close(release_);
    wait_child(pid_, nullptr, 0, 60000, "the holder to let go and end");
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool locked_ = false;
};

}  // namespace kv::test
