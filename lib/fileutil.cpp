#include "kv/fileutil.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace kv {

namespace {

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Reads a whole file; -1 with errno on any failure.
int read_whole_file(const char* path, std::string& out, struct stat* st_out) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (st_out != nullptr) *st_out = st;
  return 0;
}

std::string parent_dir(const std::string& path) {
  std::string copy = path;
  return ::dirname(copy.data());
}

// Best effort: the rename is done already, so a failure here changes nothing
// the caller could act on.
void sync_dir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

}  // namespace

namespace {

// The rest of every atomic write, once the temporary file tmp is open as fd
// (mode 0600): the content written and synced, the target's owner kept, the
// exact mode set, then the rename over path. On failure tmp is removed.
int replace_through(UniqueFd& fd, const std::string& tmp, const std::string& path, std::string_view content,
                    mode_t mode) {
  auto fail = [&]() {
    int saved = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
  };
  if (write_all(fd.get(), content) != 0) return fail();
  if (::fsync(fd.get()) != 0) return fail();
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && (old.st_uid != ::geteuid() || old.st_gid != ::getegid())) {
    // Keep the owner a rewrite in place would have kept; only root may.
    if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail();
  }
  // After the chown, which may clear set-id bits.
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail();
  if (::close(fd.release()) != 0) return fail();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail();
  sync_dir(parent_dir(path));
  return 0;
}

// The previous content of path under backup_path, with the previous mode.
// 0 also when path does not exist.
int keep_backup(const std::string& path, const std::string& backup_path) {
  std::string previous;
  struct stat st {};
  if (read_whole_file(path.c_str(), previous, &st) == 0)
    return atomic_write_file(backup_path, previous, st.st_mode & 07777);
  return errno == ENOENT ? 0 : -1;
}

}  // namespace

int atomic_write_file(const std::string& path, std::string_view content, mode_t mode) {
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::string tmp = path + ".tmp." + std::to_string(std::time(nullptr)) + ".XXXXXX";
  // mkostemp creates with O_CREAT|O_EXCL and mode 0600.
  UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
  if (fd.get() < 0) return -1;
  return replace_through(fd, tmp, path, content, mode);
}

int atomic_write_file(const std::string& path, std::string_view content, mode_t mode,
                      const std::string& backup_path) {
  if (keep_backup(path, backup_path) != 0) return -1;
  return atomic_write_file(path, content, mode);
}

int atomic_write_file_via(const std::string& path, std::string_view content, mode_t mode,
                          const std::string& tmp_path, const std::string& backup_path) {
  if (path.empty() || tmp_path.empty()) {
    errno = EINVAL;
    return -1;
  }
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int raw = ::open(tmp_path.c_str(), kFlags, 0600);
  if (raw < 0 && errno == EEXIST) {
    // Left by a writer that died: the caller's lock says no one else uses it.
    if (::unlink(tmp_path.c_str()) != 0) return -1;
    raw = ::open(tmp_path.c_str(), kFlags, 0600);
  }
  UniqueFd fd(raw);
  if (fd.get() < 0) return -1;
  if (::fchmod(fd.get(), 0600) != 0 || (!backup_path.empty() && keep_backup(path, backup_path) != 0)) {
    const int saved = errno;
    fd.reset();
    ::unlink(tmp_path.c_str());
    errno = saved;
    return -1;
  }
  return replace_through(fd, tmp_path, path, content, mode);
}

int copy_file(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr || *src == '\0' || *dst == '\0') {
    errno = EINVAL;
    return -1;
  }
  std::string content;
  if (read_whole_file(src, content, nullptr) != 0) return -1;
  return atomic_write_file(dst, content, 0644);
}

char* dir_name(const char* path, char* dst, int len) {
  if (path == nullptr || dst == nullptr || len <= 0) return nullptr;
  std::string copy = path;
  const char* dir = ::dirname(copy.data());
  std::snprintf(dst, static_cast<std::size_t>(len), "%s", dir);
  return dst;
}

int make_dirs(const char* path, mode_t mode) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return -1;
  }
  if (::mkdir(path, mode) != 0) {
    if (errno != ENOENT) return -1;
    char parent[1024];
    if (dir_name(path, parent, sizeof parent) == nullptr || std::strcmp(parent, path) == 0 ||
        make_dirs(parent, mode) != 0) {
      errno = ENOENT;
      return -1;
    }
    if (::mkdir(path, mode) != 0) return -1;
  }
  // The umask must not narrow what the caller asked for.
  if (::chmod(path, mode) != 0) return -1;
  return 0;
}

int is_regular_file(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

std::FILE* fopen_regular(const char* path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // O_NONBLOCK: opening a FIFO without a writer must not wait for one.
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  std::FILE* f = ::fdopen(fd.get(), "r");
  if (f != nullptr) fd.release();
  return f;
}

}  // namespace kv
