// The opens of the files a program writes under names of its own (a log,
// a database, a lock, a pid, state or index file): never through a link,
// never held up by a FIFO, and never into a file that is not its own alone.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kv/fileutil.h"
#include "kv/seams.h"
#include "kv/syslog_sink.h"

namespace kv {

int open_own_file(const char* path, int flags, mode_t mode, int (*open_fn)(const char*, int, mode_t), struct stat* st) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return -1;
  }
  auto open_as = [&](int f) {
    return open_fn != nullptr ? open_fn(path, f | kOpenOwnFile, mode) : ::open(path, f | kOpenOwnFile, mode);
  };
  int fd = -1;
  bool made = false;
  if ((flags & O_CREAT) == 0 || (flags & O_EXCL) != 0) {
    fd = open_as(flags);
    made = (flags & O_CREAT) != 0;
  } else {
    // Made here, or there already: only a file this call made takes mode.
    for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
      fd = open_as(flags | O_EXCL);
      made = fd >= 0;
      if (fd >= 0 || errno != EEXIST) break;
      fd = open_as(flags & ~O_CREAT);
      if (fd >= 0 || errno != ENOENT) break;
    }
  }
  UniqueFd own(keep_regular(fd, st));
  if (own.get() < 0) return -1;
  const int fl = ::fcntl(own.get(), F_GETFL);
  if (fl < 0 || ::fcntl(own.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return -1;
  if (made) {
    if (::fchmod(own.get(), mode & 07777) != 0) return -1;
    if (st != nullptr) st->st_mode = (st->st_mode & ~07777) | (mode & 07777);
  }
  return own.release();
}

int open_own_lock_file(const std::string& path, int flags, mode_t mode, int (*open_fn)(const char*, int, mode_t),
                       struct stat* st) {
  const int fd = open_own_file(path.c_str(), flags | O_CREAT, mode, open_fn, st);
  if (fd >= 0 || errno == ENOENT || errno == EACCES || errno == EPERM) return fd;
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0 || clear_non_regular(dfd.get(), path.substr(slash + 1)) != 0) return -1;
  return open_own_file(path.c_str(), flags | O_CREAT, mode, open_fn, st);
}

bool is_sole_own_file(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == 0 || st.st_uid == ::geteuid());
}

int remove_name_of(const std::string& path, int fd) {
  const std::size_t slash = path.rfind('/');
  const std::string dir_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) return errno == ENOENT ? 0 : -1;
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0) return -1;
  if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) return 0;
  seam_stop_point("remove_name_of_looked");
  return ::unlinkat(dir.get(), name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
}

int take_back_foreign_lock(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode) || st.st_uid == 0 || st.st_uid == ::geteuid()) return 0;
  if (st.st_nlink <= 1) {
    syslog_sink_write(LOG_ERR,
                      "%s has another owner: it is no lock file of this program's own, and nothing is written there "
                      "until it is given back or taken away.",
                      path.c_str());
    errno = EPERM;
    return -1;
  }
  syslog_sink_write(LOG_ERR,
                    "%s is another owner's file with another name: its name is taken back and a new lock file made "
                    "there; the file itself is left as it is.",
                    path.c_str());
  return remove_name_of(path, fd);
}

int open_own_sole_file(const std::string& path, int flags, mode_t mode, int (*open_fn)(const char*, int, mode_t),
                       struct stat* st, bool clear_plants) {
  // A name that keeps coming back as someone else's is given up after a
  // few rounds: the write is refused, never made into their file.
  for (int round = 0; round < 4; ++round) {
    struct stat got {};
    UniqueFd fd(clear_plants ? open_own_lock_file(path, flags, mode, open_fn, &got)
                             : open_own_file(path.c_str(), flags | O_CREAT, mode, open_fn, &got));
    if (fd.get() < 0) return -1;
    if (is_sole_own_file(got)) {
      if (st != nullptr) *st = got;
      return fd.release();
    }
    if (got.st_nlink <= 1) {
      // Another user's, with no other name: taking its name would remove
      // the file itself. Nothing is written there until it is given back.
      syslog_sink_write(LOG_ERR,
                        "%s has another owner: it is no file of this program's own, and nothing is written there "
                        "until it is given back or taken away.",
                        path.c_str());
      errno = EPERM;
      return -1;
    }
    syslog_sink_write(LOG_ERR,
                      "%s has another name: it is no file of this program's own alone, so its name is taken back "
                      "and a new file made there; the file itself is left as it is.",
                      path.c_str());
    if (remove_name_of(path, fd.get()) != 0) return -1;
  }
  errno = EBUSY;
  return -1;
}

}  // namespace kv
