#include "core/kvupdate_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kv {
namespace {

constexpr std::string_view kRunName = "kvupdate";

// Whether name in dir is still the directory open as fd.
bool names_dir(int dir, const std::string& name, int fd) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The runs' directories nobody holds: their names and the directories.
void clear_left_runs(int update_dir) {
  const int dup = ::fcntl(update_dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (d == nullptr) {
    if (dup >= 0) ::close(dup);
    return;
  }
  // Only a directory at a stamped name is a run's: a file there may be
  // the temporary of an upload named like the program.
  std::vector<std::string> runs;
  const std::string fixed = writer_temp_name(kRunName);
  while (const dirent* e = ::readdir(d))
    if (e->d_name != fixed && is_writer_temp_name(e->d_name, kRunName)) runs.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string& run_name : runs) {
    UniqueFd run(::openat(update_dir, run_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (run.get() < 0) continue;
    if (::flock(run.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its run goes on
    const int inner = ::fcntl(run.get(), F_DUPFD_CLOEXEC, 0);
    DIR* rd = inner >= 0 ? ::fdopendir(inner) : nullptr;
    if (rd == nullptr) {
      if (inner >= 0) ::close(inner);
      continue;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(rd))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(rd);
    for (const std::string& n : names) ::unlinkat(run.get(), n.c_str(), 0);
    if (names_dir(update_dir, run_name, run.get())) ::unlinkat(update_dir, run_name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

bool KvupdatePath::make(int update_dir, const std::string& update_path, int file, const std::string& name) {
  clear_left_runs(update_dir);
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    const std::string dir_name = writer_stamped_temp_name(kRunName);
    // Known by the descriptor it was made as: another user's directory
    // renamed in at its name since is refused (EPERM), never given the file.
    UniqueFd run(make_dir_at(update_dir, dir_name, 0700));
    // Taken already, or by another run's clearing before it was even opened.
    if (run.get() < 0 && (errno == EEXIST || errno == ENOENT)) continue;
    if (run.get() < 0) return false;
    // Another run's clearing may have found it between its making and
    // this lock: then it is gone (or going), and another is made.
    if (::flock(run.get(), LOCK_EX | LOCK_NB) != 0 || !names_dir(update_dir, dir_name, run.get())) continue;
    dir_ = update_dir;
    dir_name_ = dir_name;
    run_.reset(run.release());
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    if (::linkat(AT_FDCWD, self.c_str(), run_.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      const int err = errno;
      remove();
      errno = err;
      return false;
    }
    name_ = name;
    path_ = update_path + "/" + dir_name_ + "/" + name;
    return true;
  }
  errno = EEXIST;
  return false;
}

void KvupdatePath::remove() {
  if (run_.get() < 0) return;
  // What kvupdate left running in the background may still hold the lock
  // it was handed, and read the file by its path: then the run is not over,
  // and a later run clears it once nobody holds it.
  if (!name_.empty()) {
    run_.reset(::openat(dir_, dir_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (run_.get() < 0 || ::flock(run_.get(), LOCK_EX | LOCK_NB) != 0 || !names_dir(dir_, dir_name_, run_.get())) {
      run_.reset();
      name_.clear();
      path_.clear();
      return;
    }
    ::unlinkat(run_.get(), name_.c_str(), 0);
  }
  if (names_dir(dir_, dir_name_, run_.get())) ::unlinkat(dir_, dir_name_.c_str(), AT_REMOVEDIR);
  run_.reset();
  name_.clear();
  path_.clear();
}

}  // namespace kv
