// Two files with one inode number on two devices, for tests of what is keyed
// by device and inode: two fresh tmpfs mounted in a private mount namespace
// of the test process (as "unshare -m" makes), each numbering its own
// inodes from the start, and one file made in each. The process stays in
// that namespace, so a program it starts afterwards (the module stand-in)
// sees the mounts too; they are detached when the object goes.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace kv::test {

// Enters a private mount namespace once per process: "" when done, else why not.
inline const std::string& enter_private_mount_ns() {
  static const std::string why = []() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare -m: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    return "";
  }();
  return why;
}

class SameInodeOnTwoDevices {
 public:
  // Mounts a tmpfs on <dir>/one and on <dir>/two and makes the empty file
  // <name> in each with mode. ok() is false (why() says why) where that cannot be
  // done here or the two files do not share their inode number.
  SameInodeOnTwoDevices(const std::string& dir, const std::string& name, mode_t mode = 0644) {
    why_ = enter_private_mount_ns();
    if (!why_.empty()) return;
    for (int i = 0; i < 2; ++i) {
      mounts_[i] = dir + (i == 0 ? "/one" : "/two");
      files_[i] = mounts_[i] + "/" + name;
      if (::mkdir(mounts_[i].c_str(), 0755) != 0 && errno != EEXIST) {
        why_ = "mkdir " + mounts_[i] + ": " + std::strerror(errno);
        return;
      }
      if (::mount("tmpfs", mounts_[i].c_str(), "tmpfs", 0, "mode=0755") != 0) {
        why_ = "tmpfs on " + mounts_[i] + ": " + std::strerror(errno);
        return;
      }
      mounted_[i] = true;
      const int fd = ::open(files_[i].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd < 0 || ::fchmod(fd, mode) != 0) why_ = "cannot make " + files_[i];
      if (fd >= 0) ::close(fd);
      if (!why_.empty()) return;
    }
    struct stat a {}, b {};
    if (::stat(files_[0].c_str(), &a) != 0 || ::stat(files_[1].c_str(), &b) != 0 || a.st_ino != b.st_ino ||
        a.st_dev == b.st_dev)
      why_ = "tmpfs here does not number each mount's inodes from the start";
  }
  ~SameInodeOnTwoDevices() {
    for (int i = 0; i < 2; ++i)
      if (mounted_[i]) ::umount2(mounts_[i].c_str(), MNT_DETACH);
  }
  SameInodeOnTwoDevices(const SameInodeOnTwoDevices&) = delete;
  SameInodeOnTwoDevices& operator=(const SameInodeOnTwoDevices&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // The file on the first device, on the second.
  const std::string& first() const { return files_[0]; }
  const std::string& second() const { return files_[1]; }

 private:
  std::string why_;
  std::string mounts_[2], files_[2];
  bool mounted_[2] = {false, false};
};

}  // namespace kv::test
