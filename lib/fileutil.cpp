#include "kv/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <libgen.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "kv/seams.h"
#include "kv/syslog_sink.h"

namespace kv {

namespace {

// A step a test fails through the seam (errno set): true to fail it.
bool write_fault() { return seam_write_failed(); }

int write_all(int fd, std::string_view data) {
  if (write_fault()) return -1;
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

// Reads the whole file open as fd; -1 with errno on any failure (EINVAL for
// something other than a regular file).
int read_fd(int fd, std::string& out, struct stat* st_out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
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

// Reads a whole file; -1 with errno on any failure.
int read_whole_file(const char* path, std::string& out) {
  UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  return read_fd(fd.get(), out, nullptr);
}

// The directory of path, opened without following a link at its last step,
// and the name path has in it: every step of a rewrite works relative to it,
// so a link planted at the directory's name is never written through.
struct DirEntry {
  UniqueFd dir;
  std::string name;
};

// The directory's descriptor (or -1 with errno) and the name into name.
int open_parent(const std::string& path, std::string& name) {
  const std::size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  if (slash == 0) dir.assign(1, '/');
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}



// The temporary file tmp (open as fd, mode 0600) in tmp_dir filled: the
// content written and synced, the owner of owner_of kept (when it exists),
// the exact mode set, closed. owner_of being a link is refused (ELOOP). On
// failure tmp is removed; step, when given, tells where it stopped.
int fill_temp(UniqueFd& fd, int tmp_dir, const std::string& tmp, const DirEntry& owner_of, std::string_view content,
              mode_t mode, WriteStep* step = nullptr) {
  if (step != nullptr) *step = WriteStep::kWrite;
  auto fail = [&]() {
    int saved = errno;
    fd.reset();
    ::unlinkat(tmp_dir, tmp.c_str(), 0);
    errno = saved;
    return -1;
  };
  if (write_all(fd.get(), content) != 0) return fail();
  if (write_fault() || ::fsync(fd.get()) != 0) return fail();
  if (step != nullptr) *step = WriteStep::kInstall;
  struct stat old {};
  if (::fstatat(owner_of.dir.get(), owner_of.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(old.st_mode)) {
      errno = ELOOP;
      return fail();
    }
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      // Keep the owner a rewrite in place would have kept; only root may.
      if (::fchown(fd.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) return fail();
    }
  }
  // After the chown, which may clear set-id bits.
  if (::fchmod(fd.get(), mode & 07777) != 0) return fail();
  if (::close(fd.release()) != 0) return fail();
  return 0;
}

// The rest of every atomic write, once the temporary file tmp is open as fd
// (mode 0600) in tmp_dir: filled with the target's owner and the mode, then
// renamed over the target. A target that is a link is refused (ELOOP): the
// rename would not write through it, but neither would the caller get what
// it asked for. On failure tmp is removed.
// The rename of the temporary over the target; with only_new, only while
// there is no target (EEXIST otherwise), also where the file system knows
// no exclusive rename.
int install(int tmp_dir, const std::string& tmp, const DirEntry& target, bool only_new) {
  if (write_fault()) return -1;
  if (!only_new) return ::renameat(tmp_dir, tmp.c_str(), target.dir.get(), target.name.c_str());
  if (::renameat2(tmp_dir, tmp.c_str(), target.dir.get(), target.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat st {};
  if (::fstatat(target.dir.get(), target.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(tmp_dir, tmp.c_str(), target.dir.get(), target.name.c_str());
}

// The path of name in dir, for a message: the directory as the kernel
// names its descriptor.
std::string path_in(int dir, const std::string& name) {
  char buf[PATH_MAX];
  const std::string self = "/proc/self/fd/" + std::to_string(dir);
  const ssize_t n = ::readlink(self.c_str(), buf, sizeof buf);
  const std::string at = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string(".");
  return (at == "/" ? "" : at) + "/" + name;
}

// Whether name in dir is the file whose status is made.
bool entry_is(int dir, const std::string& name, const struct stat& made) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == made.st_dev &&
         st.st_ino == made.st_ino;
}

// The steps after the rename of the file made to name in dir. From the
// rename on the change is stored: a caller told otherwise would put its
// module or record back while the file holds the change. So what fails here
// (the directory's sync, or the name leading to another file already, put
// there by someone who can write the directory) is logged, never answered.
void after_install(int dir, const std::string& name, const struct stat& made) {
  seam_stop_point("installed");
  if (!entry_is(dir, name, made))
    syslog_sink_write(LOG_WARNING, "%s was replaced by another file right after it was written.",
                      path_in(dir, name).c_str());
  if (write_fault() || ::fsync(dir) != 0) {
    const int e = errno;
    syslog_sink_write(LOG_ERR, "%s was written, but its directory could not be synced [errno=%d].",
                      path_in(dir, name).c_str(), e);
  }
}

int replace_through(UniqueFd& fd, int tmp_dir, const std::string& tmp, const DirEntry& target,
                    std::string_view content, mode_t mode, WriteStep* step = nullptr,
                    const StagedCheck* check = nullptr, bool only_new = false) {
  // The temporary as it was made: only that file is ever moved over the
  // target (a file put at its name since, in a directory others can write,
  // is not), and the target must lead to it once moved.
  struct stat made {};
  if (fd.get() < 0 || ::fstat(fd.get(), &made) != 0) {
    const int saved = errno;
    fd.reset();
    ::unlinkat(tmp_dir, tmp.c_str(), 0);
    errno = saved;
    return -1;
  }
  if (fill_temp(fd, tmp_dir, tmp, target, content, mode, step) != 0) return -1;
  seam_kill_point();
  if (check != nullptr && *check) {
    UniqueFd staged(::openat(tmp_dir, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (staged.get() < 0 || (*check)(staged.get()) != 0) {
      const int saved = errno;
      ::unlinkat(tmp_dir, tmp.c_str(), 0);
      errno = saved;
      return -1;
    }
  }
  seam_stop_point("temp_filled");
  if (!entry_is(tmp_dir, tmp, made)) {
    // Not the temporary written here: left where it is, the target untouched.
    errno = ESTALE;
    return -1;
  }
  if (install(tmp_dir, tmp, target, only_new) != 0) {
    const int saved = errno;
    ::unlinkat(tmp_dir, tmp.c_str(), 0);
    errno = saved;
    return -1;
  }
  if (step != nullptr) *step = WriteStep::kNone;
  after_install(target.dir.get(), target.name, made);
  return 0;
}

// The copies of older writers beside the entry (is_writer_temp_name), left
// when they died. Only for a caller that holds the lock guarding the entry.
void remove_stale_temps(const DirEntry& e) {
  const int dup = ::fcntl(e.dir.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return;
  }
  const std::string fixed = writer_temp_name(e.name);
  while (const dirent* entry = ::readdir(d))
    if (entry->d_name != fixed && is_writer_temp_name(entry->d_name, e.name))
      ::unlinkat(e.dir.get(), entry->d_name, 0);
  ::closedir(d);
}

// The fixed temporary file of a writer that holds the lock guarding it:
// created O_EXCL|O_NOFOLLOW with mode 0600; a stale one (left by a writer
// that died, or anything planted there) is removed first.
int open_fixed_temp(int dir, const std::string& name) {
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int raw = ::openat(dir, name.c_str(), kFlags, 0600);
  if (raw < 0 && errno == EEXIST) {
    if (clear_non_regular(dir, name) != 0) return -1;
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return -1;
    raw = ::openat(dir, name.c_str(), kFlags, 0600);
  }
  if (raw < 0) return -1;
  if (::fchmod(raw, 0600) != 0) {
    const int saved = errno;
    ::close(raw);
    ::unlinkat(dir, name.c_str(), 0);
    errno = saved;
    return -1;
  }
  return raw;
}


}  // namespace

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number as "%ld", "%u" or "%lld" prints one: no sign, no leading zero.
bool printed_number(std::string_view s) { return all_digits(s) && (s.size() == 1 || s.front() != '0'); }


}  // namespace

std::string writer_temp_name(std::string_view name) {
  std::string out;
  out.reserve(1 + name.size() + kWriterTempMark.size());
  out.push_back('.');
  out.append(name);
  out.append(kWriterTempMark);
  return out;
}

std::string writer_temp_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return writer_temp_name(path);
  return path.substr(0, slash + 1) + writer_temp_name(path.substr(slash + 1));
}

std::string writer_stamped_temp_name(std::string_view name) {
  static std::atomic<unsigned> serial{0};
  char own[64];
  std::snprintf(own, sizeof own, ".%ld.%u.%lld", static_cast<long>(::getpid()), ++serial,
                static_cast<long long>(monotonic_ms()));
  return writer_temp_name(name) + own;
}

bool is_writer_temp_name(std::string_view entry, std::string_view name) {
  if (name.empty() || !entry.starts_with('.')) return false;
  entry.remove_prefix(1);
  if (!entry.starts_with(name)) return false;
  std::string_view rest = entry.substr(name.size());
  if (!rest.starts_with(kWriterTempMark)) return false;
  rest.remove_prefix(kWriterTempMark.size());
  if (rest.empty()) return true;
  // ".<pid>.<serial>.<ms>", each number as the writer prints it, or (the
  // password database's writer alone) the six characters mkstemp puts in
  // place of "XXXXXX": beside any other file those are an administrator's
  // name (".acl_file.kvtmp.backup").
  if (rest.front() != '.') return false;
  rest.remove_prefix(1);
  if (name == kMkstempWriterName && rest.size() == 6 && std::all_of(rest.begin(), rest.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      }))
    return true;
  for (int i = 0; i < 2; ++i) {
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !printed_number(rest.substr(0, dot))) return false;
    rest.remove_prefix(dot + 1);
  }
  return printed_number(rest);
}

bool carries_writer_temp_mark(std::string_view entry) {
  if (!entry.starts_with('.')) return false;
  for (std::size_t at = entry.find(kWriterTempMark, 1); at != std::string_view::npos;
       at = entry.find(kWriterTempMark, at + 1))
    if (at > 1 && is_writer_temp_name(entry, entry.substr(1, at - 1))) return true;
  return false;
}

bool names_file(const std::string& path, int fd, int (*stat_fn)(const char*, struct stat*)) {
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
  const int r = stat_fn != nullptr ? stat_fn(path.c_str(), &named) : ::lstat(path.c_str(), &named);
  return r == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

int lock_named_file(const std::string& path, const std::function<int()>& open, const std::function<int(int)>& take,
                    int64_t deadline_ms, int (*stat_fn)(const char*, struct stat*)) {
  for (;;) {
    UniqueFd fd(open());
    if (fd.get() < 0) return -1;
    const bool taken = take(fd.get()) == 0;
    const int e = errno;
    // A file gone from the name meanwhile (a holder removes it before it
    // lets go) answers nothing, whether its lock was had or not.
    if (names_file(path, fd.get(), stat_fn)) {
      if (taken) return fd.release();
      errno = e;
      return -1;
    }
    fd.reset();
    if (monotonic_ms() >= deadline_ms) {
      errno = taken ? EWOULDBLOCK : e;
      return -1;
    }
    const timespec pause{0, 1000000L};
    ::nanosleep(&pause, nullptr);
  }
}

int clear_non_regular(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : -1;
  if (S_ISREG(st.st_mode)) return 0;
  const bool is_dir = S_ISDIR(st.st_mode);
  if (::unlinkat(dir, name.c_str(), is_dir ? AT_REMOVEDIR : 0) == 0 || errno == ENOENT) return 0;
  const int e = errno;
  syslog_sink_write(LOG_ERR,
                    "%s is in the way of a file this program writes: it is %s that cannot be removed [errno=%d]. "
                    "Nothing is written there until it is taken away.",
                    path_in(dir, name).c_str(), is_dir ? "a directory" : "no regular file", e);
  errno = is_dir && (e == EEXIST || e == ENOTEMPTY) ? EISDIR : e;
  return -1;
}

namespace {

// The backup step of a writer under the lock guarding target: its content
// copied to backup_path with its owner and mode, through the fixed
// temporary (writer_temp_name) beside it. 0 also when the target does not
// exist; a target that is a link is refused (ELOOP), anything at the backup's
// name but a file goes first.
int keep_backup_via(const DirEntry& target, const std::string& backup_path) {
  UniqueFd in(::openat(target.dir.get(), target.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) return errno == ENOENT ? 0 : -1;
  std::string previous;
  struct stat st {};
  if (read_fd(in.get(), previous, &st) != 0) return -1;
  std::string name;
  const int dir = open_parent(backup_path, name);
  if (dir < 0) return -1;
  const DirEntry backup{UniqueFd(dir), name};
  // The backup's name is the writer's own: a link there is replaced, never
  // followed, and nothing planted there stops every later write.
  if (clear_non_regular(backup.dir.get(), backup.name) != 0) return -1;
  remove_stale_temps(backup);
  const std::string tmp = writer_temp_name(backup.name);
  UniqueFd fd(open_fixed_temp(backup.dir.get(), tmp));
  if (fd.get() < 0) return -1;
  struct stat made {};
  if (::fstat(fd.get(), &made) != 0) {
    const int saved = errno;
    fd.reset();
    ::unlinkat(backup.dir.get(), tmp.c_str(), 0);
    errno = saved;
    return -1;
  }
  if (fill_temp(fd, backup.dir.get(), tmp, target, previous, st.st_mode & 07777) != 0) return -1;
  // Only the temporary written here is moved, and the backup's name must
  // lead to it afterwards.
  if (!entry_is(backup.dir.get(), tmp, made)) {
    errno = ESTALE;
    return -1;
  }
  if (write_fault() || ::renameat(backup.dir.get(), tmp.c_str(), backup.dir.get(), backup.name.c_str()) != 0) {
    const int saved = errno;
    ::unlinkat(backup.dir.get(), tmp.c_str(), 0);
    errno = saved;
    return -1;
  }
  after_install(backup.dir.get(), backup.name, made);
  return 0;
}

// How long a writer waits for another one's temporary of the same target
// (its write and rename) before it gives up with EWOULDBLOCK.
constexpr int kTempClaimWaitMs = 5000;

// The same file at name in dir as the one open as fd.
bool same_entry(int dir, const std::string& name, int fd) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::fstatat(dir, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// The fixed temporary of a writer whose caller may not lock the target:
// claimed by an flock on the temporary itself, held (through hold) until
// its rename. A temporary there whose flock nobody holds is one a killed
// writer left (a link or other planted name likewise): removed, under its
// flock, and made again. Being 0600, no other user can open it to hold a
// write up, as anyone who can read a directory could with an flock of it.
// With nameless (a file opened O_TMPFILE, flocked here first), that very
// file is given the name instead of a new one being made: its content needs
// no room for a second copy. -1 with errno from the link when the file system
// cannot name it; the caller then copies.
int claim_fixed_temp(int dir, const std::string& name, UniqueFd& hold, int nameless = -1) {
  const int64_t deadline = monotonic_ms() + kTempClaimWaitMs;
  long step_ms = 1;
  for (bool first = true;; first = false) {
    // Every round, also one begun again at once after a leftover went: a
    // name that keeps coming back never holds the writer past the bound.
    if (!first && monotonic_ms() >= deadline) {
      errno = EWOULDBLOCK;
      return -1;
    }
    UniqueFd fd;
    if (nameless < 0) {
      fd.reset(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    } else {
      // Held before it has a name: no other writer takes it for a leftover.
      if (::flock(nameless, LOCK_EX | LOCK_NB) != 0) return -1;
      const std::string self = "/proc/self/fd/" + std::to_string(nameless);
      if (::linkat(AT_FDCWD, self.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        fd.reset(::fcntl(nameless, F_DUPFD_CLOEXEC, 0));
      else if (errno != EEXIST)
        return -1;
    }
    if (fd.get() >= 0) {
      // Lost when another writer took it between the create and the flock.
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && same_entry(dir, name, fd.get())) {
        hold.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
        if (hold.get() < 0 || ::fchmod(fd.get(), 0600) != 0) {
          const int saved = errno;
          ::unlinkat(dir, name.c_str(), 0);
          errno = saved;
          return -1;
        }
        return fd.release();
      }
    } else if (errno != EEXIST) {
      return -1;
    } else {
      // No writer's temporary is anything but a file: whatever else is
      // there goes (or the claim is refused, naming it).
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        if (clear_non_regular(dir, name) != 0) return -1;
        continue;
      }
      UniqueFd old(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (old.get() < 0) {
        if (errno != ENOENT && ::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return -1;
        continue;
      }
      if (::flock(old.get(), LOCK_EX | LOCK_NB) == 0) {
        if (same_entry(dir, name, old.get()) && ::unlinkat(dir, name.c_str(), 0) != 0) return -1;
        continue;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) return -1;
    }
    // A loaded machine oversleeps every pause: the deadline is the clock's.
    const int64_t left = deadline - monotonic_ms();
    if (left <= 0) {
      errno = EWOULDBLOCK;
      return -1;
    }
    const timespec pause{0, std::min<long>(step_ms, static_cast<long>(left)) * 1000000L};
    ::nanosleep(&pause, nullptr);
    step_ms = std::min(step_ms * 2, 20L);
  }
}

// The one temporary of a target: writer_temp_name beside it, claimed as above
// after the copies older writers left are removed (is_writer_temp_name).
int write_in(const DirEntry& target, std::string_view content, mode_t mode, WriteStep* step = nullptr,
             const StagedCheck* check = nullptr, bool only_new = false) {
  remove_stale_temps(target);
  const std::string tmp = writer_temp_name(target.name);
  UniqueFd hold;  // released only after the rename
  UniqueFd fd(claim_fixed_temp(target.dir.get(), tmp, hold));
  if (fd.get() < 0) return -1;
  seam_kill_point();
  return replace_through(fd, target.dir.get(), tmp, target, content, mode, step, check, only_new);
}

// The previous content of the target under backup_path, with the previous
// mode. 0 also when the target does not exist; a target that is a link or
// not a regular file is not read (ELOOP, EINVAL).
int keep_backup(const DirEntry& target, BackupWrite& backup) {
  UniqueFd fd(::openat(target.dir.get(), target.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? 0 : -1;
  std::string previous;
  struct stat st {};
  if (read_fd(fd.get(), previous, &st) != 0) return -1;
  std::string name;
  const UniqueFd dir(open_parent(backup.path(), name));
  if (dir.get() < 0 || clear_non_regular(dir.get(), name) != 0) return -1;
  return backup.write(previous, st.st_mode & 07777);
}

// Runs write on the target's directory, opened without following a link,
// and its name.
template <class Write>
int with_target(const std::string& path, Write&& write) {
  if (path.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::string name;
  const int dir = open_parent(path, name);
  if (dir < 0) return -1;
  const DirEntry target{UniqueFd(dir), name};
  if (carries_writer_temp_mark(name)) {
    errno = EINVAL;
    return -1;
  }
  return write(target);
}

}  // namespace

int atomic_write_file(const std::string& path, std::string_view content, mode_t mode) {
  return with_target(path, [&](const DirEntry& target) { return write_in(target, content, mode); });
}

int atomic_write_file(const std::string& path, std::string_view content, mode_t mode, WriteStep& step) {
  step = WriteStep::kCreate;
  return with_target(path, [&](const DirEntry& target) { return write_in(target, content, mode, &step); });
}

int atomic_write_file_new(const std::string& path, std::string_view content, mode_t mode) {
  return with_target(path,
                     [&](const DirEntry& target) { return write_in(target, content, mode, nullptr, nullptr, true); });
}

int atomic_write_file_staged(const std::string& path, std::string_view content, mode_t mode,
                             const StagedCheck& check, WriteStep& step) {
  step = WriteStep::kCreate;
  return with_target(path, [&](const DirEntry& target) { return write_in(target, content, mode, &step, &check); });
}

int BackupWrite::write(std::string_view content, mode_t mode) {
  return write_with([&] { return atomic_write_file(path_, content, mode); });
}

int BackupWrite::write_with(const std::function<int()>& writer) {
  if (!written_) {
    // Only a file is put back: anything else at the name (a link, a FIFO)
    // is no backup, and the writer clears it.
    UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() >= 0) {
      if (::fstat(fd.get(), &st) != 0) return -1;
      if (S_ISREG(st.st_mode)) {
        if (read_fd(fd.get(), previous_, &st) != 0) return -1;
        had_ = true;
        previous_mode_ = st.st_mode & 07777;
      }
    } else if (errno != ENOENT && errno != ELOOP) {
      return -1;
    }
  }
  if (writer() != 0) return -1;
  written_ = true;
  return 0;
}

void BackupWrite::undo() {
  if (!written_) return;
  const int saved = errno;
  written_ = false;
  const int r = had_ ? atomic_write_file(path_, previous_, previous_mode_)
                     : (::unlink(path_.c_str()) == 0 || errno == ENOENT ? 0 : -1);
  if (r != 0)
    syslog_sink_write(LOG_ERR, "%s cannot be put back (errno=%d); it holds a version that was not stored.",
                      path_.c_str(), errno);
  errno = saved;
}

int atomic_write_file(const std::string& path, std::string_view content, mode_t mode,
                      const std::string& backup_path) {
  return with_target(path, [&](const DirEntry& target) {
    // The backup only once the new content is whole beside the target, and
    // put back when the write still fails after it.
    BackupWrite kept(backup_path);
    const StagedCheck backup = [&](int) { return keep_backup(target, kept); };
    const int r = write_in(target, content, mode, nullptr, &backup);
    if (r != 0) kept.undo();
    return r;
  });
}

// A write through a fixed temporary name: the target and the temporary, each
// in its directory opened without following a link, and the temporary open.
struct FixedTempWrite {
  DirEntry target, tmp;
  UniqueFd fd;
};

// 0 with w filled, or -1 with errno.
int open_fixed_temp_write(const std::string& path, const std::string& tmp_path, FixedTempWrite& w) {
  if (path.empty() || tmp_path.empty()) {
    errno = EINVAL;
    return -1;
  }
  w.target.dir.reset(open_parent(path, w.target.name));
  if (w.target.dir.get() < 0) return -1;
  w.tmp.dir.reset(open_parent(tmp_path, w.tmp.name));
  if (w.tmp.dir.get() < 0) return -1;
  // Left by a writer that died: the caller's lock says no one else uses it.
  remove_stale_temps(w.target);
  w.fd.reset(open_fixed_temp(w.tmp.dir.get(), w.tmp.name));
  return w.fd.get() < 0 ? -1 : 0;
}

int StagedFile::open(int dir, const std::string& name) {
  abandon();
  // A name with the writers' mark would be another target's temporary.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      carries_writer_temp_mark(name)) {
    errno = EINVAL;
    return -1;
  }
  dir_.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (dir_.get() < 0) return -1;
  name_ = name;
  const DirEntry target{UniqueFd(::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0)), name_};
  if (target.dir.get() < 0) return -1;
  // Written first to a file without a name, so the fixed temporary is
  // claimed only for the copy and the rename at the end: a slow writer
  // (a console uploading) never holds other writers of the target up, and
  // a kill meanwhile leaves nothing behind.
  // A test may have it act as on a file system without such files.
  if (seam_env("KV_TEST_NO_NAMELESS_FILES") == nullptr)
    fd_.reset(::openat(dir_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  else
    errno = EOPNOTSUPP;
  if (fd_.get() >= 0) {
    seam_kill_point();
    return 0;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  // A file system without such files: a name of this writer's own, which
  // the commit gives the fixed temporary's name. The fixed temporary is a
  // claim: held while the content still comes (a console that stops
  // sending), it would shut every other writer of the target out. A kill
  // leaves a stamped copy (writer_stamped_temp_name) the next writer removes.
  for (int tries = 0; tries < 64; ++tries) {
    const std::string staged = writer_stamped_temp_name(name_);
    fd_.reset(::openat(dir_.get(), staged.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd_.get() >= 0) {
      own_ = staged;
      seam_kill_point();
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

void StagedFile::drop_own_name() {
  if (own_.empty()) return;
  const int saved = errno;
  // Only while the name still is this writer's file: another writer may
  // have removed it as a leftover.
  if (fd_.get() >= 0 && same_entry(dir_.get(), own_, fd_.get())) ::unlinkat(dir_.get(), own_.c_str(), 0);
  own_.clear();
  errno = saved;
}

int StagedFile::commit(mode_t mode) {
  if (fd_.get() < 0) {
    errno = EBADF;
    return -1;
  }
  const DirEntry target{UniqueFd(::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0)), name_};
  if (target.dir.get() < 0) {
    abandon();
    return -1;
  }
  if (tmp_.empty()) {
    // The staged content goes to the fixed temporary, claimed now.
    const std::string tmp = writer_temp_name(name_);
    // Named where it is: a target nearly the size of the free room is
    // replaced as it would be through the fixed temporary from the start.
    UniqueFd linked(claim_fixed_temp(dir_.get(), tmp, hold_, fd_.get()));
    const int claim_errno = errno;
    drop_own_name();
    remove_stale_temps(target);
    errno = claim_errno;
    if (linked.get() >= 0) {
      tmp_ = tmp;
      fd_.reset(linked.release());
      seam_kill_point();
      return commit(mode);
    }
    if (errno == EWOULDBLOCK) {
      abandon();
      return -1;
    }
    UniqueFd claimed(claim_fixed_temp(dir_.get(), tmp, hold_));
    if (claimed.get() < 0) {
      abandon();
      return -1;
    }
    tmp_ = tmp;
    char buf[65536];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) break;
      if (n < 0 || write_all(claimed.get(), std::string_view(buf, static_cast<std::size_t>(n))) != 0) {
        fd_.reset(claimed.release());
        abandon();
        return -1;
      }
      at += n;
    }
    fd_.reset(claimed.release());
    seam_kill_point();
  }
  // fill_temp and the rename remove the temporary on failure themselves.
  const std::string tmp = tmp_;
  tmp_.clear();
  const int r = replace_through(fd_, dir_.get(), tmp, target, {}, mode);
  fd_.reset();
  hold_.reset();  // UniqueFd keeps errno across its close
  return r;
}

void StagedFile::abandon() {
  drop_own_name();
  if (!tmp_.empty()) {
    const int saved = errno;
    fd_.reset();
    ::unlinkat(dir_.get(), tmp_.c_str(), 0);
    tmp_.clear();
    errno = saved;
  }
  fd_.reset();
  hold_.reset();
}

int clear_left_temps(int dir, const std::string& name) {
  const int dup = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return -1;
  const DirEntry e{UniqueFd(dup), name};
  remove_stale_temps(e);
  const std::string tmp = writer_temp_name(name);
  struct stat st {};
  if (::fstatat(dir, tmp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return clear_non_regular(dir, tmp);
  const UniqueFd old(::openat(dir, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (old.get() < 0) {
    if (errno == ENOENT) return 0;
    // A link or a name that cannot be opened is no writer's.
    return ::unlinkat(dir, tmp.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
  }
  // A writer that claimed it holds its flock until the rename.
  if (::flock(old.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? 0 : -1;
  if (same_entry(dir, tmp, old.get()) && ::unlinkat(dir, tmp.c_str(), 0) != 0 && errno != ENOENT) return -1;
  return 0;
}

int clear_left_temps(const std::string& path) {
  std::string name;
  const UniqueFd dir(open_parent(path, name));
  if (dir.get() < 0) return errno == ENOENT ? 0 : -1;
  return clear_left_temps(dir.get(), name);
}

int backup_file_via(const std::string& path, const std::string& backup_path) {
  if (path.empty() || backup_path.empty()) {
    errno = EINVAL;
    return -1;
  }
  std::string name;
  const int dir = open_parent(path, name);
  if (dir < 0) return -1;
  return keep_backup_via(DirEntry{UniqueFd(dir), name}, backup_path);
}

int prepare_file_via(const std::string& path, std::string_view content, mode_t mode, const std::string& tmp_path,
                     struct stat* made) {
  FixedTempWrite w;
  if (open_fixed_temp_write(path, tmp_path, w) != 0) return -1;
  if (made != nullptr && ::fstat(w.fd.get(), made) != 0) {
    const int saved = errno;
    w.fd.reset();
    ::unlinkat(w.tmp.dir.get(), w.tmp.name.c_str(), 0);
    errno = saved;
    return -1;
  }
  return fill_temp(w.fd, w.tmp.dir.get(), w.tmp.name, w.target, content, mode);
}

namespace {

// A file's name and its temporary's, each in its directory opened without
// following a link.
struct ViaNames {
  std::string name, tmp_name;
  UniqueFd dir, tmp_dir;
};

int open_via(const std::string& path, const std::string& tmp_path, ViaNames& v) {
  v.dir.reset(open_parent(path, v.name));
  if (v.dir.get() < 0) return -1;
  v.tmp_dir.reset(open_parent(tmp_path, v.tmp_name));
  return v.tmp_dir.get() < 0 ? -1 : 0;
}

}  // namespace

int install_file_via(const std::string& path, const std::string& tmp_path, const struct stat& made) {
  ViaNames v;
  if (open_via(path, tmp_path, v) != 0) return -1;
  const int dir = v.dir.get(), tmp_dir = v.tmp_dir.get();
  const std::string &name = v.name, &tmp_name = v.tmp_name;
  if (!entry_is(tmp_dir, tmp_name, made)) {
    errno = ESTALE;
    return -1;
  }
  if (write_fault() || ::renameat(tmp_dir, tmp_name.c_str(), dir, name.c_str()) != 0) {
    // Not installed: the temporary goes, as a failed prepare leaves none.
    const int saved = errno;
    if (entry_is(tmp_dir, tmp_name, made)) ::unlinkat(tmp_dir, tmp_name.c_str(), 0);
    errno = saved;
    return -1;
  }
  after_install(dir, name, made);
  return 0;
}

int swap_in_file_via(const std::string& path, const std::string& tmp_path, const struct stat& made, bool& had_old) {
  ViaNames v;
  if (open_via(path, tmp_path, v) != 0) return -1;
  const int dir = v.dir.get(), tmp_dir = v.tmp_dir.get();
  const std::string &name = v.name, &tmp_name = v.tmp_name;
  if (!entry_is(tmp_dir, tmp_name, made)) {
    errno = ESTALE;
    return -1;
  }
  struct stat old {};
  had_old = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (had_old && S_ISLNK(old.st_mode)) {
    errno = ELOOP;
    return -1;
  }
  if (write_fault()) return -1;
  const unsigned flags = had_old ? RENAME_EXCHANGE : RENAME_NOREPLACE;
  if (::renameat2(tmp_dir, tmp_name.c_str(), dir, name.c_str(), flags) != 0) return -1;
  after_install(dir, name, made);
  return 0;
}

int swap_back_file_via(const std::string& path, const std::string& tmp_path, const struct stat& made, bool had_old) {
  ViaNames v;
  if (open_via(path, tmp_path, v) != 0) return -1;
  const int dir = v.dir.get(), tmp_dir = v.tmp_dir.get();
  const std::string &name = v.name, &tmp_name = v.tmp_name;
  if (!entry_is(dir, name, made)) {
    errno = ESTALE;
    return -1;
  }
  if (had_old) {
    if (::renameat2(tmp_dir, tmp_name.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) return -1;
    ::unlinkat(tmp_dir, tmp_name.c_str(), 0);
  } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
    return -1;
  }
  (void)::fsync(dir);  // put back: a failed sync changes nothing to answer
  return 0;
}

int atomic_write_file_via(const std::string& path, std::string_view content, mode_t mode,
                          const std::string& tmp_path, const std::string& backup_path) {
  FixedTempWrite w;
  if (open_fixed_temp_write(path, tmp_path, w) != 0) return -1;
  // The backup only once the new content is whole beside the target: a
  // write that fails before (a full disk) leaves the previous backup too.
  // Not replaced after all, the backup is put back.
  BackupWrite kept(backup_path);
  const StagedCheck backup = [&](int) { return kept.write_with([&] { return keep_backup_via(w.target, backup_path); }); };
  if (replace_through(w.fd, w.tmp.dir.get(), w.tmp.name, w.target, content, mode, nullptr,
                      backup_path.empty() ? nullptr : &backup) == 0)
    return 0;
  kept.undo();
  return -1;
}

int copy_file(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr || *src == '\0' || *dst == '\0') {
    errno = EINVAL;
    return -1;
  }
  std::string content;
  if (read_whole_file(src, content) != 0) return -1;
  return atomic_write_file(dst, content, 0644);
}

char* dir_name(const char* path, char* dst, int len) {
  if (path == nullptr || dst == nullptr || len <= 0) return nullptr;
  std::string copy = path;
  const char* dir = ::dirname(copy.data());
  std::snprintf(dst, static_cast<std::size_t>(len), "%s", dir);
  return dst;
}

namespace {

// The mode and owner of the directory just made as name in dir, through a
// descriptor of it: never the name from the root again, so a link put at it
// or at any directory above it since the mkdir is never followed. That
// descriptor, or -1 with errno.
int open_made_dir_at(int dir, const std::string& name, mode_t mode, uid_t uid, gid_t gid) {
  seam_stop_point("made_dir");
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return -1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -1;
  // Another user's directory moved in meanwhile is not the one made here.
  if (st.st_uid != ::geteuid()) {
    errno = EPERM;
    return -1;
  }
  if (uid != static_cast<uid_t>(-1) && ::fchown(fd.get(), uid, gid) != 0) return -1;
  // After the chown, which may clear set-id bits; the umask must not narrow
  // what the caller asked for.
  if (::fchmod(fd.get(), mode & 07777) != 0) return -1;
  return fd.release();
}

int set_up_made_dir_at(int dir, const std::string& name, mode_t mode, uid_t uid, gid_t gid) {
  const UniqueFd fd(open_made_dir_at(dir, name, mode, uid, gid));
  return fd.get() < 0 ? -1 : 0;
}

// path's directory, opened once (the links on its way followed as mkdir
// would follow them), and its last name without trailing slashes.
int open_made_dir_parent(const char* path, std::string& name) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return -1;
  }
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const std::size_t slash = p.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || name == "/") {
    errno = EINVAL;
    return -1;
  }
  return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

}  // namespace

int set_up_made_dir(const char* path, mode_t mode, uid_t uid, gid_t gid) {
  std::string name;
  const UniqueFd dir(open_made_dir_parent(path, name));
  if (dir.get() < 0) return -1;
  return set_up_made_dir_at(dir.get(), name, mode, uid, gid);
}

int make_dir(const char* path, mode_t mode, uid_t uid, gid_t gid) {
  std::string name;
  const UniqueFd dir(open_made_dir_parent(path, name));
  if (dir.get() < 0) return -1;
  // Made and set up under the one descriptor of its parent.
  if (::mkdirat(dir.get(), name.c_str(), mode & 07777) != 0) return -1;
  return set_up_made_dir_at(dir.get(), name, mode, uid, gid);
}

int make_dir_at(int dir, const std::string& name, mode_t mode) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  if (::mkdirat(dir, name.c_str(), mode & 07777) != 0) return -1;
  return open_made_dir_at(dir, name, mode, static_cast<uid_t>(-1), static_cast<gid_t>(-1));
}

int make_dirs(const char* path, mode_t mode) {
  if (path == nullptr || *path == '\0') {
    errno = EINVAL;
    return -1;
  }
  if (make_dir(path, mode) == 0) return 0;
  if (errno != ENOENT) return -1;
  char parent[1024];
  if (dir_name(path, parent, sizeof parent) == nullptr || std::strcmp(parent, path) == 0 ||
      make_dirs(parent, mode) != 0) {
    errno = ENOENT;
    return -1;
  }
  return make_dir(path, mode);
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

int keep_regular(int fd, struct stat* st) {
  if (fd < 0) return -1;
  UniqueFd owned(fd);
  struct stat own {};
  struct stat& s = st != nullptr ? *st : own;
  if (::fstat(fd, &s) != 0) return -1;
  if (!S_ISREG(s.st_mode)) {
    errno = S_ISDIR(s.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  return owned.release();
}

int open_regular(const char* path, int flags, struct stat* st) {
  if (path == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return keep_regular(::open(path, kOpenReadNoWait | flags), st);
}

std::FILE* fopen_regular(const char* path) {
  UniqueFd fd(open_regular(path));
  if (fd.get() < 0) return nullptr;
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return nullptr;
  std::FILE* f = ::fdopen(fd.get(), "r");
  if (f != nullptr) fd.release();
  return f;
}

int64_t monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::string without_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace kv
