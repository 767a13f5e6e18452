// Protected files and the update protocols of the security databases.
#include "kv/syslog_sink.h"
#include "kv/pf.h"

#include <syslog.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string_view>

#include "kv/errors.h"
#include "kv/syslog_sink.h"
#include "kv/fileutil.h"
#include "kv/seams.h"

namespace kv {
namespace {

// The modes a protected file goes through.
struct Modes {
  mode_t rest;     // nobody holds it
  mode_t rlock;    // read-locked
  mode_t wlock;    // write-locked
  mode_t writing;  // set before a write open
};

constexpr Modes kShared{0444, 02444, 02644, 0644};
// kvpasswd and its companions hold password tokens: never world-readable.
constexpr Modes kPrivate{0400, 02400, 02600, 0600};

// Private by name, so the first lock or release of an older world-readable
// password file already narrows it.
const Modes& modes_for_path(const char* path) {
  std::string_view p(path);
  auto slash = p.rfind('/');
  std::string_view base = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (base == "kvpasswd" || base == "kvpasswd.old" || is_writer_temp_name(base, kMkstempWriterName)) return kPrivate;
  return kShared;
}

// A descriptor alone carries no name: a file that nobody outside the owner
// may read stays that way.
const Modes& modes_for_fd(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) == 0 && (st.st_mode & 0044) == 0) return kPrivate;
  return kShared;
}

int ofd_cmd(int cmd) {
  switch (cmd) {
    case F_SETLK: return F_OFD_SETLK;
    case F_SETLKW: return F_OFD_SETLKW;
    case F_GETLK: return F_OFD_GETLK;
    default: return cmd;
  }
}

int lock_with_mode(int fd, int type, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return -1;
  return fd_lock_cmd(fd, F_OFD_SETLK, type, 0, SEEK_SET, 0);
}

int close_with_mode(int fd, mode_t mode) {
  ::fchmod(fd, mode);
  return ::close(fd);
}

void release(int fd, const Modes& m) {
  if (fd <= 0) return;
  ErrnoGuard keep;
  fd_unlock(fd);
  close_with_mode(fd, m.rest);
}

int lock_conflicts(const char* path, int kind, const Modes& m) {
  int fd = pf_open_nonblock(path, O_RDONLY | O_NOFOLLOW);
  if (fd < 0) return -1;
  int type = fd_test_lock(fd, kind == 0 ? F_RDLCK : F_WRLCK, 0, SEEK_SET, 0);
  {
    ErrnoGuard keep;
    close_with_mode(fd, m.rest);
  }
  if (type == -1) return -1;
  return type == F_UNLCK ? 0 : 1;
}

// The probe before a locked open: 0 free; -1 otherwise, EWOULDBLOCK when the
// file is held elsewhere.
int probe_free(const char* path, int kind, const Modes& m) {
  int c = lock_conflicts(path, kind, m);
  if (c == 1) errno = EWOULDBLOCK;
  return c == 0 ? 0 : -1;
}

// A fresh descriptor with O_NONBLOCK added; closed again when that fails.
int with_nonblock(int fd) {
  if (fd < 0 || fd_add_flags(fd, O_NONBLOCK) == 0) return fd;
  ErrnoGuard keep;
  ::close(fd);
  return -1;
}

bool write_all_at(int fd, const uint8_t* data, size_t size, off_t offset) {
  if (seam_write_failed()) return false;
  while (size > 0) {
    ssize_t n = ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// The list locks this process holds: one descriptor per lock file, shared by
// nested holds. A child after fork does not own its parent's holds.
struct HeldListLock {
  int fd = -1;
  int depth = 0;
  pid_t pid = 0;
  // The list's change mark this hold made (pf_list_mark), and whether it
  // stays when the hold ends.
  std::string mark;
  bool keep_mark = false;
};

std::map<std::string, HeldListLock>& held_list_locks() {
  static std::map<std::string, HeldListLock> held;
  return held;
}

// The directory of a lock name, opened without following a link at it and
// locked (flock) for freeing the name, until deadline: the descriptor, or -1.
// Held on the directory the name leads to once locked.
int lock_dir_for_freeing(const std::string& dir, int64_t deadline) {
  return lock_named_file(
      dir, [&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); },
      [&](int fd) { return lock_wait_until([fd] { return ::flock(fd, LOCK_EX | LOCK_NB); }, deadline); }, deadline);
}

// Opens (creating when missing) the lock file at lock_path without following
// a link at the directory or the file: a descriptor of the regular file the
// name leads to now, or -1. Nothing is locked here: the caller locks it and
// then checks the name still leads to it (lock_named_file).
int open_list_lock_file(const std::string& lock_path, int64_t deadline) {
  const std::size_t slash = lock_path.rfind('/');
  const std::string dir = slash == 0 ? "/" : lock_path.substr(0, slash);
  const std::string name = lock_path.substr(slash + 1);
  const UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) return -1;
  const auto open_in = [&](int in) {
    return keep_regular(::openat(in, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  };
  const int fd = open_in(dfd.get());
  if (fd >= 0) return fd;
  // A FIFO, device, directory or link planted at the name is no lock file:
  // nobody holds a lock on it. It goes, and the lock file is made in its
  // place (a name that cannot be freed refuses this holder with EEXIST,
  // never a later one). A regular file there is never removed, whatever
  // other names it has: someone may hold it. One holder frees the name at
  // a time, under the directory's lock, and looks again under it: one that
  // looked before another made the lock file would remove the file the
  // other holds.
  struct stat st {};
  if (::fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (S_ISREG(st.st_mode)) return open_in(dfd.get());
  const UniqueFd locked_dir(lock_dir_for_freeing(dir, deadline));
  if (locked_dir.get() < 0) return -1;
  if (::fstatat(locked_dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    seam_stop_point("pf_list_lock_name_freed");
    if (::unlinkat(locked_dir.get(), name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
      return err_set(EEXIST);
  }
  return open_in(locked_dir.get());
}

// Takes the write lock of fd, waiting until deadline by the clock: 0 / -1.
// With readers_last_ms, a lock that only readers hold past the deadline
// (a reader's one pass under the lock) is waited for on, up to that much
// longer: a writer never fails because of a reader.
int take_lock_until(int fd, int64_t deadline, const char* stop_point = nullptr, off_t start = 0, off_t length = 0,
                    int readers_last_ms = 0) {
  const auto readers_only = [&] { return fd_test_lock(fd, F_WRLCK, start, SEEK_SET, length) == F_RDLCK; };
  return lock_wait_until([&] { return fd_lock_cmd(fd, F_OFD_SETLK, F_WRLCK, start, SEEK_SET, length); }, deadline,
                         stop_point, readers_last_ms > 0 ? std::function<bool()>(readers_only) : nullptr,
                         readers_last_ms);
}

// A take that does not wait is no wait a test stops at.
int take_list_lock(int fd, int wait_ms) {
  return take_lock_until(fd, monotonic_ms() + wait_ms, wait_ms > 0 ? "pf_list_lock_wait" : nullptr, 0, 0,
                         wait_ms > 0 ? kPfListReadPassMs : 0);
}

// The change count kept at the start of a list's lock file (0 while the
// file is empty), and its bump by a writer that has just taken the lock.
uint64_t read_change_count(int fd) {
  uint64_t n = 0;
  if (::pread(fd, &n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) n = 0;
  return n;
}

int bump_change_count(int fd) {
  // Only a lock file's own content: a file with more in it, planted at the
  // lock name under a second name of its own, keeps its bytes.
  if (pf_file_size(fd) > static_cast<off_t>(sizeof(uint64_t))) return 0;
  const uint64_t n = read_change_count(fd) + 1;
  if (::pwrite(fd, &n, sizeof n, 0) == static_cast<ssize_t>(sizeof n)) return 0;
  if (errno == 0) errno = EIO;
  return -1;
}

// True when another open file holds the write lock of fd's file.
bool writer_holds(int fd) {
  const int t = fd_test_lock(fd, F_RDLCK, 0, SEEK_SET, 0);
  return t != F_UNLCK;
}

// The readers' turn file of a list's lock file: its byte 0 is the turn
// readers take one after the other; byte 1 is held by the reader whose turn
// it is while it waits for the list's lock, and holds it, for its one pass
// under the lock (a reader overtaken again and again).
std::string turn_path(const std::string& lock_path) { return lock_path + "_read"; }
constexpr off_t kTurnByte = 0;
constexpr off_t kWantByte = 1;

// A writer about to take a list's lock lets a reader that waits for it for
// its one pass go first, until at most until: the writer only waits, and no
// longer than the reader's pass.
void yield_to_reader(const std::string& lock_path, int64_t until) {
  const UniqueFd fd(::open(turn_path(lock_path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return;
  while (fd_test_lock(fd.get(), F_RDLCK, kWantByte, SEEK_SET, 1) == F_WRLCK && monotonic_ms() < until) {
    const timespec pause{0, 1000000L};
    ::nanosleep(&pause, nullptr);
  }
}

// How long a writer lets a waiting reader go first, at most.
constexpr int kYieldToReaderMs = 2000;

struct HoldCount {
  int count = 0;
  pid_t pid = 0;
  void (*hook)() = nullptr;
  void (*taken)() = nullptr;
};

HoldCount& hold_count() {
  static HoldCount h;
  if (h.pid != ::getpid()) {  // a child does not hold its parent's locks
    h.pid = ::getpid();
    h.count = 0;
  }
  return h;
}

// The lock files this process's reader holds read locks of (its one pass
// under the lists' locks), or asks writers to let it go first on. A lock
// this process takes on such a file would wait on the reader itself.
struct ReaderHolds {
  pid_t pid = 0;
  std::map<std::string, int> read_locked;
  std::map<std::string, int> wanted;
  std::map<std::string, int> reading;  // inside pf_list_read
};

ReaderHolds& reader_holds() {
  static ReaderHolds r;
  if (r.pid != ::getpid()) {  // a child holds none of its parent's
    r.pid = ::getpid();
    r.read_locked.clear();
    r.wanted.clear();
    r.reading.clear();
  }
  return r;
}

// Adds keys to one of the maps for the life of the guard.
class ReaderHoldGuard {
 public:
  ReaderHoldGuard(std::map<std::string, int> ReaderHolds::*which, const std::vector<std::string>& keys)
      : which_(which), keys_(keys) {
    for (const std::string& k : keys_) ++(reader_holds().*which_)[k];
  }
  ~ReaderHoldGuard() {
    auto& m = reader_holds().*which_;
    for (const std::string& k : keys_)
      if (auto it = m.find(k); it != m.end() && --it->second <= 0) m.erase(it);
  }
  ReaderHoldGuard(const ReaderHoldGuard&) = delete;
  ReaderHoldGuard& operator=(const ReaderHoldGuard&) = delete;

 private:
  std::map<std::string, int> ReaderHolds::*which_;
  std::vector<std::string> keys_;
};

}  // namespace

std::string pf_list_lock_path(const std::string& list_path) {
  const std::size_t slash = list_path.rfind('/');
  if (slash == std::string::npos) return "." + list_path + "_lock";
  return list_path.substr(0, slash + 1) + "." + list_path.substr(slash + 1) + "_lock";
}

bool pf_list_reading_here(const std::string& list_path) {
  return reader_holds().reading.contains(pf_list_lock_path(list_path));
}

bool pf_list_read_locked_here(const std::string& list_path) {
  return reader_holds().read_locked.contains(pf_list_lock_path(list_path));
}

int pf_list_read_prepare(const std::vector<std::string>& list_paths, const std::function<int()>& prepare) {
  std::vector<std::string> keys;
  for (const std::string& p : list_paths) keys.push_back(pf_list_lock_path(p));
  const ReaderHoldGuard reading(&ReaderHolds::reading, keys);
  return prepare();
}

int pf_list_lock_wait_ms(int wait_ms) {
  // A test may shorten the wait (only a build with the seams reads it).
  if (const char* w = seam_env("KV_TEST_LIST_LOCK_WAIT_MS"); w != nullptr)
    wait_ms = std::min(wait_ms, static_cast<int>(std::strtol(w, nullptr, 10)));
  return wait_ms;
}

PfListLock::PfListLock(const std::string& list_path, int wait_ms) {
  if (list_path.empty() || list_path.back() == '/') {
    errno = EINVAL;
    return;
  }
  key_ = pf_list_lock_path(list_path);
  auto& held = held_list_locks();
  auto it = held.find(key_);
  if (it != held.end() && it->second.pid == ::getpid()) {
    ++it->second.depth;
    held_ = true;
    return;
  }
  if (it != held.end()) held.erase(it);  // inherited across fork: not ours
  // Under this process's own read lock of the file (a mend inside a
  // reader's pass under the lock): the lock is not to be had now, and
  // waiting would be waiting on the reader itself.
  if (reader_holds().read_locked.contains(key_)) {
    errno = EWOULDBLOCK;
    return;
  }
  wait_ms = pf_list_lock_wait_ms(wait_ms);
  const int64_t deadline = monotonic_ms() + wait_ms;
  bool yielded = false;
  // The lock is the file the name leads to once it is held: taken first,
  // judged after.
  const auto take = [&](int fd) {
    // Not while holding another list's lock: the reader may want that one
    // too. Nor for this process's own reader.
    if (!yielded && wait_ms > 0 && hold_count().count == 0 && !reader_holds().wanted.contains(key_))
      yield_to_reader(key_, monotonic_ms() + std::min(wait_ms / 2, kYieldToReaderMs));
    yielded = true;
    if (take_list_lock(fd, static_cast<int>(std::max<int64_t>(deadline - monotonic_ms(), wait_ms > 0 ? 1 : 0))) != 0)
      return -1;
    // Held, so judged now: the change count is written into it.
    return take_back_foreign_lock(key_, fd);
  };
  const int fd = lock_named_file(key_, [&] { return open_list_lock_file(key_, deadline); }, take, deadline);
  if (fd < 0) return;
  // Readers that take no lock see by the count that a change came; it is
  // written only through the descriptor the lock was taken on.
  if (bump_change_count(fd) != 0) {
    ErrnoGuard keep;
    fd_unlock(fd);
    ::close(fd);
    return;
  }
  // The readers' turn file is made by the list's writers, never by a reader
  // (a read makes no file). Without it readers only do not take turns, so a
  // turn file that cannot be made (a full disk) fails no change.
  (void)UniqueFd(open_list_lock_file(turn_path(key_), deadline));
  held[key_] = HeldListLock{fd, 1, ::getpid(), {}, false};
  held_ = true;
  pf_lock_hold_begin();
}

PfListLock::~PfListLock() {
  if (!held_) return;
  ErrnoGuard keep;
  auto& held = held_list_locks();
  auto it = held.find(key_);
  if (it == held.end() || --it->second.depth > 0) return;
  // The change is over before another writer can take the lock.
  if (!it->second.mark.empty() && !it->second.keep_mark) ::unlink(it->second.mark.c_str());
  fd_unlock(it->second.fd);
  ::close(it->second.fd);
  held.erase(it);
  pf_lock_hold_end();
}

namespace {

// This process's hold of list_path's lock, or nullptr.
HeldListLock* own_hold(const std::string& list_path) {
  auto& held = held_list_locks();
  const auto it = held.find(pf_list_lock_path(list_path));
  return it != held.end() && it->second.pid == ::getpid() ? &it->second : nullptr;
}

}  // namespace

int pf_list_lock_fd(const std::string& list_path) {
  const HeldListLock* hold = own_hold(list_path);
  return hold != nullptr ? hold->fd : -1;
}

std::string pf_list_mark_path(const std::string& list_path) {
  const std::size_t slash = list_path.rfind('/');
  if (slash == std::string::npos) return "." + list_path + "_replace";
  return list_path.substr(0, slash + 1) + "." + list_path.substr(slash + 1) + "_replace";
}

int pf_list_mark(const std::string& list_path) {
  HeldListLock* hold = own_hold(list_path);
  if (hold == nullptr) return err_set(ENOLCK);
  if (!hold->mark.empty()) return 0;
  const std::string mark = pf_list_mark_path(list_path);
  const std::size_t slash = mark.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : mark.substr(0, slash);
  const UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dfd.get() < 0) return -1;
  // Only its name counts; what a killed writer left there is taken over.
  // Anything but a regular file at the name is no writer's mark: it goes
  // (an empty directory, a link, a FIFO), or the change is refused before
  // it touches anything.
  const std::string base = mark.substr(slash + 1);
  struct stat st {};
  if (::fstatat(dfd.get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      ::unlinkat(dfd.get(), base.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return -1;
  const UniqueFd fd(keep_regular(::openat(dfd.get(), base.c_str(),
                                          O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)));
  if (fd.get() < 0) return -1;
  hold->mark = mark;
  hold->keep_mark = false;
  return 0;
}

void pf_list_mark_keep(const std::string& list_path) {
  if (HeldListLock* hold = own_hold(list_path); hold != nullptr && !hold->mark.empty()) hold->keep_mark = true;
}

void pf_list_mark_settle(const std::string& list_path) {
  if (HeldListLock* hold = own_hold(list_path); hold != nullptr && !hold->mark.empty()) hold->keep_mark = false;
}

bool pf_list_mark_kept(const std::string& list_path) {
  const HeldListLock* hold = own_hold(list_path);
  return hold != nullptr && !hold->mark.empty() && hold->keep_mark;
}

int pf_list_mark_left(const std::string& list_path) {
  if (const HeldListLock* hold = own_hold(list_path); hold != nullptr && !hold->mark.empty()) return 0;
  // Only a regular file is a writer's mark; anything else there is no
  // change under way (the next writer removes it).
  struct stat st {};
  if (::lstat(pf_list_mark_path(list_path).c_str(), &st) == 0) return S_ISREG(st.st_mode) ? 1 : 0;
  return errno == ENOENT ? 0 : -1;
}

int pf_locks_held() { return hold_count().count; }

void pf_set_locks_left_hook(void (*hook)()) { hold_count().hook = hook; }

void pf_set_locks_taken_hook(void (*hook)()) { hold_count().taken = hook; }

void pf_lock_hold_begin() {
  HoldCount& h = hold_count();
  if (h.count++ == 0 && h.taken != nullptr) {
    ErrnoGuard keep;
    h.taken();
  }
}

void pf_lock_hold_end() {
  HoldCount& h = hold_count();
  if (h.count > 0 && --h.count == 0 && h.hook != nullptr) {
    ErrnoGuard keep;
    h.hook();
  }
}

namespace {

// A killed writer's mark on one of the lists (no mend given): 1, 0, -1.
int marks_left(const std::vector<std::string>& list_paths) {
  for (const std::string& p : list_paths) {
    const int left = pf_list_mark_left(p);
    if (left != 0) return left;
  }
  return 0;
}

// Read locks on every lock file at once, or none: a reader never holds one
// while it waits for another (a writer of several lists takes them one by
// one and must not wait on a reader that waits on it).
bool take_read_locks(const std::vector<UniqueFd>& fds) {
  for (std::size_t i = 0; i < fds.size(); ++i) {
    // No lock file at the name: nobody to keep out (the name is looked at
    // again after the pass).
    if (fds[i].get() < 0 || fd_lock_cmd(fds[i].get(), F_OFD_SETLK, F_RDLCK, 0, SEEK_SET, 0) == 0) continue;
    const ErrnoGuard keep;
    for (std::size_t k = 0; k < i; ++k)
      if (fds[k].get() >= 0) fd_unlock(fds[k].get());
    return false;
  }
  return true;
}

void drop_read_locks(const std::vector<UniqueFd>& fds) {
  const ErrnoGuard keep;
  for (const UniqueFd& fd : fds)
    if (fd.get() >= 0) fd_unlock(fd.get());
}

void pause_ms(long ms) {
  const timespec pause{0, ms * 1000000L};
  ::nanosleep(&pause, nullptr);
}

}  // namespace

int pf_list_read(const std::vector<std::string>& list_paths,
                 const std::function<int(const std::function<bool()>& writer_came)>& read,
                 const std::function<int()>& mend) {
  const auto no_writer = [] { return false; };
  // A process that holds one of the locks reads under it: its own change
  // is not another writer's.
  auto& held = held_list_locks();
  for (const std::string& p : list_paths) {
    auto it = held.find(pf_list_lock_path(p));
    if (it != held.end() && it->second.pid == ::getpid()) return read(no_writer);
  }
  const int64_t deadline = monotonic_ms() + kPfListReadWaitMs;
  std::vector<std::string> keys;
  for (const std::string& p : list_paths) keys.push_back(pf_list_lock_path(p));
  std::vector<UniqueFd> fds(list_paths.size());
  // Without a lock file (-1): what stood at the name when it was looked at,
  // nothing (st_ino 0) or something no lock is ever held on.
  std::vector<struct stat> none(list_paths.size());
  // Whether the name leads to the lock file read, or still to what stood
  // there without one.
  const auto at_name = [&](std::size_t i) {
    if (fds[i].get() >= 0) return names_file(keys[i], fds[i].get());
    struct stat st {};
    if (::lstat(keys[i].c_str(), &st) != 0) return errno == ENOENT && none[i].st_ino == 0;
    return !S_ISREG(st.st_mode) && st.st_dev == none[i].st_dev && st.st_ino == none[i].st_ino;
  };
  // The lock files the names lead to now: one removed or replaced since it
  // was opened is no lock the writers meet. A name with no file, or with
  // anything but a regular file (which a writer replaces), is a list no
  // writer holds: a reader makes and frees nothing there (a full disk never
  // fails a read); a writer that makes the lock file meanwhile moves the
  // name, and the pass begins again. false when one cannot be opened.
  const auto follow_names = [&] {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (at_name(i)) continue;
      const int fd = keep_regular(::open(keys[i].c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd >= 0) {
        fds[i].reset(fd);
        continue;
      }
      const int e = errno;
      fds[i].reset(-1);
      struct stat st {};
      if (::lstat(keys[i].c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        none[i] = {};
        continue;
      }
      if (S_ISREG(st.st_mode)) {
        errno = e;
        return false;
      }
      none[i] = st;
    }
    return true;
  };
  if (!follow_names()) return -1;
  const ReaderHoldGuard reading(&ReaderHolds::reading, keys);
  std::optional<ReaderHoldGuard> wanted;
  // Readers of a list take turns (in one order of the lists, so two never
  // wait for each other): a reader makes a module call per entry, and many
  // at once would keep a writer's calls queued past their deadline. The turn
  // lives in a file of its own, so a writer never waits for it; a turn lasts
  // a few passes at most, so the readers behind it get theirs.
  std::vector<std::string> turn_paths;
  for (const std::string& p : list_paths) turn_paths.push_back(turn_path(pf_list_lock_path(p)));
  std::sort(turn_paths.begin(), turn_paths.end());
  turn_paths.erase(std::unique(turn_paths.begin(), turn_paths.end()), turn_paths.end());
  std::vector<UniqueFd> turns(turn_paths.size());
  for (std::size_t i = 0; i < turn_paths.size(); ++i) {
    // The turn only spaces readers out: a reader stopped or hung in its
    // turn never holds the ones behind it for long, and a turn file that is
    // not there (the list's writers make it) or cannot be had fails no read.
    // It is taken on the file the name leads to once held.
    const int64_t turn_deadline = std::min(deadline, monotonic_ms() + kPfListTurnWaitMs);
    turns[i].reset(lock_named_file(
        turn_paths[i],
        [&] { return keep_regular(::open(turn_paths[i].c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)); },
        [&](int fd) { return take_lock_until(fd, turn_deadline, nullptr, kTurnByte, 1); }, turn_deadline));
  }
  // A lock file made at a name that had none is a writer's: readers make
  // none.
  const auto any_writer = [&] {
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (fds[i].get() >= 0 ? writer_holds(fds[i].get()) : !at_name(i)) return true;
    return false;
  };
  const auto counts = [&] {
    std::vector<uint64_t> out;
    for (const UniqueFd& fd : fds) out.push_back(read_change_count(fd.get()));
    return out;
  };
  // Whether the names still lead to the lock files read: a writer that
  // came to a file made at a name since bumped another file's count.
  const auto at_names = [&] {
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (!at_name(i)) return false;
    return true;
  };
  // A lock file with more in it than a count keeps its bytes: writers bump
  // no count there, so only a pass under the read locks is one version.
  const auto counted = [&] {
    return std::all_of(fds.begin(), fds.end(),
                       [](const UniqueFd& fd) { return pf_file_size(fd.get()) <= static_cast<off_t>(sizeof(uint64_t)); });
  };
  // What a killed writer left (its mark) is mended before a pass counts:
  // the module's list may hold a change its file never got.
  const auto left = [&] { return mend ? mend() : marks_left(list_paths); };
  // Every writer that held the reader up counts, whether the look found it
  // holding the lock or it came during a pass: waiting for a gap between a
  // steady editor's changes is being overtaken too.
  int overtaken = 0;
  bool wants_lock = false;
  // The counts when a writer last held it up (none yet).
  std::vector<uint64_t> seen;
  while (monotonic_ms() < deadline) {
    if (!follow_names()) return -1;
    // The counts before the look for a writer: a writer bumps them as it
    // takes the lock, so one that comes after the counts were read has
    // moved them by the end of the pass, even when the look missed it.
    const std::vector<uint64_t> before = counts();
    const bool writer_in_the_way = any_writer();
    if (writer_in_the_way && before != seen) {
      ++overtaken;
      seen = before;
    }
    if (!counted()) overtaken = std::max(overtaken, kPfListReadPassesFree);
    if (overtaken >= kPfListReadPassesFree && !wants_lock) {
      // Writers about to take a lock let this reader go first from now on.
      for (const UniqueFd& t : turns)
        // Only a wish: a reader whose wish is not had is overtaken a little longer.
        if (t.get() >= 0) (void)fd_lock_cmd(t.get(), F_OFD_SETLK, F_WRLCK, kWantByte, SEEK_SET, 1);
      wanted.emplace(&ReaderHolds::wanted, keys);
      wants_lock = true;
    }
    seam_stop_point("pf_list_read_counted");
    if (writer_in_the_way || any_writer()) {
      pause_ms(wants_lock ? 1 : 2);
      continue;
    }
    const int l = left();
    if (l < 0) return -1;
    if (l > 0) {
      // Mended (the counts moved), or a live writer's to mend: again.
      pause_ms(1);
      continue;
    }
    if (wants_lock) {
      // Overtaken again and again by a steady writer: one pass under the
      // lists' locks (read locks, which no reader waits for), the writers
      // asked to let it go first.
      if (!take_read_locks(fds)) {
        pause_ms(1);
        continue;
      }
      // Held on the files the names lead to, or looked at again.
      if (!at_names()) {
        drop_read_locks(fds);
        continue;
      }
      std::optional<ReaderHoldGuard> read_locked(std::in_place, &ReaderHolds::read_locked, keys);
      // A writer killed between the look and the lock left its mark: it is
      // mended once the lock is let go (a mend that needs the lock cannot
      // have it under the read lock, and is tried again after).
      const int l2 = left();
      if (l2 != 0) {
        const int e = errno;
        read_locked.reset();
        drop_read_locks(fds);
        if (l2 < 0 && e != EWOULDBLOCK && e != EAGAIN) {
          errno = e;
          return -1;
        }
        continue;
      }
      const int r = read(no_writer);
      const int e = errno;
      // A name that led elsewhere meanwhile let a writer of another file in.
      const bool held_at_names = at_names();
      read_locked.reset();
      drop_read_locks(fds);
      if (!held_at_names) continue;
      errno = e;
      return r;
    }
    bool came = false;
    const int r = read([&] { return came = came || any_writer(); });
    const int e = errno;
    const std::vector<uint64_t> after = counts();
    if (!came && after == before && at_names()) {
      errno = e;
      return r;
    }
    ++overtaken;
    seen = after;
  }
  errno = EWOULDBLOCK;
  return -1;
}

int fd_add_flags(int fd, int flags) {
  int cur = ::fcntl(fd, F_GETFL);
  if (cur == -1) return -1;
  return ::fcntl(fd, F_SETFL, cur | flags) == -1 ? -1 : 0;
}

int fd_lock_cmd(int fd, int cmd, int type, off_t start, int whence, off_t length) {
  struct flock lk{};
  lk.l_type = static_cast<short>(type);
  lk.l_whence = static_cast<short>(whence);
  lk.l_start = start;
  lk.l_len = length;
  lk.l_pid = 0;  // must be 0 for open-file-description locks
  return ::fcntl(fd, ofd_cmd(cmd), &lk);
}

int fd_test_lock(int fd, int type, off_t start, int whence, off_t length) {
  struct flock lk{};
  lk.l_type = static_cast<short>(type);
  lk.l_whence = static_cast<short>(whence);
  lk.l_start = start;
  lk.l_len = length;
  lk.l_pid = 0;
  if (::fcntl(fd, F_OFD_GETLK, &lk) == -1) return -1;
  return lk.l_type;
}

int fd_unlock(int fd) { return fd_lock_cmd(fd, F_OFD_SETLK, F_UNLCK, 0, SEEK_SET, 0); }

int lock_wait_until(const std::function<int()>& try_once, int64_t deadline_ms, const char* stop_point,
                    const std::function<bool()>& still_wait, int past_ms) {
  long step_ms = 1;
  for (;;) {
    if (try_once() == 0) return 0;
    if (errno != EAGAIN && errno != EACCES && errno != EWOULDBLOCK && errno != EINTR) return -1;
    if (step_ms == 1 && stop_point != nullptr) seam_stop_point(stop_point);
    // A loaded machine oversleeps every pause: the clock decides.
    int64_t left = deadline_ms - monotonic_ms();
    if (left <= 0 && past_ms > 0 && still_wait && still_wait()) left = deadline_ms + past_ms - monotonic_ms();
    if (left <= 0) {
      errno = EWOULDBLOCK;
      return -1;
    }
    const long pause_ms = std::min<long>(step_ms, static_cast<long>(left));
    const timespec pause{0, pause_ms * 1000000L};
    ::nanosleep(&pause, nullptr);
    step_ms = std::min(step_ms * 2, 20L);
  }
}

int fd_lock_write(int fd) { return lock_with_mode(fd, F_WRLCK, modes_for_fd(fd).wlock); }

int fd_lock_read(int fd) { return lock_with_mode(fd, F_RDLCK, modes_for_fd(fd).rlock); }

off_t pf_file_size(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

int pf_close_readonly(int fd) { return close_with_mode(fd, modes_for_fd(fd).rest); }

int pf_unlock_close(int fd) {
  if (fd <= 0) return 0;
  release(fd, modes_for_fd(fd));
  return 0;
}

// Not waiting in the open itself: a FIFO planted at the name would hold it
// until a writer came.
int pf_open_nonblock(const char* path, int flags) {
  return with_nonblock(::open(path, flags | O_NONBLOCK | O_CLOEXEC));
}

int pf_create(const char* path) {
  const int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  struct stat st {};
  UniqueFd fd(with_nonblock(keep_regular(::open(path, flags, 0644), &st)));
  if (fd.get() < 0) return -1;
  // Cut only when it is this program's file alone: a file outside given a
  // second name here is never emptied through it.
  if (!is_sole_own_file(st)) return err_set(EMLINK);
  if (::ftruncate(fd.get(), 0) != 0) return -1;
  return fd.release();
}

int pf_lock_conflicts(const char* path, int kind) {
  if (path == nullptr) {
    errno = ENOENT;
    return -1;
  }
  return lock_conflicts(path, kind, modes_for_path(path));
}

namespace {

// The open of a protected file: never through a link at its name, and only
// a regular file (a FIFO or device there is no file of ours to read).
int open_nofollow(const char* path, int flags) { return keep_regular(pf_open_nonblock(path, flags | O_NOFOLLOW)); }

}  // namespace

int pf_open_locked(const char* path, int flags) {
  if (path == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const Modes& m = modes_for_path(path);
  bool write_mode = flags != 0;
  struct stat st {};
  if (::lstat(path, &st) != 0) {
    if (!write_mode) return -1;
    // A private file is narrowed at once; it is still empty then. O_EXCL:
    // a link planted under the name is not followed to make its target.
    int fd = open_nofollow(path, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0) return -1;
    close_with_mode(fd, m.rest);
  }

  int fd = -1;
  if (write_mode) {
    if (probe_free(path, 1, m) != 0) return -1;
    fd = open_nofollow(path, flags);
    if (fd < 0 && errno == EACCES) {
      // At rest the file is read-only: widen it through a descriptor first.
      int rfd = open_nofollow(path, O_RDONLY);
      if (rfd >= 0 && ::fchmod(rfd, m.writing) == 0) fd = open_nofollow(path, flags);
      if (rfd >= 0) {
        ErrnoGuard keep;
        if (fd < 0) ::fchmod(rfd, m.rest);
        ::close(rfd);
      }
    }
    if (fd >= 0 && lock_with_mode(fd, F_WRLCK, m.wlock) == 0) return fd;
  } else {
    if (probe_free(path, 0, m) != 0) return -1;
    fd = open_nofollow(path, O_RDONLY);
    if (fd >= 0 && lock_with_mode(fd, F_RDLCK, m.rlock) == 0) return fd;
  }
  ErrnoGuard keep;
  if (fd >= 0) close_with_mode(fd, m.rest);
  return -1;
}

int pf_copy_locked(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) {
    errno = ENOENT;
    return -1;
  }
  const Modes& sm = modes_for_path(src);
  const Modes& dm = modes_for_path(dst);
  int sfd = pf_open_locked(src, 0);
  if (sfd < 0) return -1;
  int dfd = pf_open_locked(dst, O_RDWR);
  if (dfd < 0) {
    release(sfd, sm);
    return -1;
  }
  auto fail = [&] {
    release(sfd, sm);
    release(dfd, dm);
    return -1;
  };

  std::vector<uint8_t> buf;
  if (pf_read_all(sfd, buf) != 0) return fail();
  if (pf_overwrite(dfd, buf) != 0) return fail();

  release(sfd, sm);
  release(dfd, dm);  // at rest mode through the descriptor
  return 1;
}

int pf_overwrite(int fd, std::span<const uint8_t> content) {
  // Written in place only while it is this program's file alone: one with a
  // second name (a file outside linked at the name) or of another owner is
  // left as it is, and the write refused.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  if (!is_sole_own_file(st)) return err_set(EMLINK);
  // Write first, cut afterwards: never an empty file in between.
  if (!write_all_at(fd, content.data(), content.size(), 0)) return -1;
  if (::ftruncate(fd, static_cast<off_t>(content.size())) != 0) return -1;
  return seam_write_failed() ? -1 : ::fsync(fd);
}

namespace {

// The whole content of src, read under its read lock: 0 / -1.
int read_locked(const char* src, std::vector<uint8_t>& out) {
  const int fd = pf_open_locked(src, 0);
  if (fd < 0) return -1;
  const int got = pf_read_all(fd, out);
  const ErrnoGuard keep;
  release(fd, modes_for_path(src));
  return got;
}

std::string_view text_of(const std::vector<uint8_t>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

int pf_copy_whole(const char* src, const char* dst) {
  if (src == nullptr || dst == nullptr) return err_set(ENOENT);
  std::vector<uint8_t> bytes;
  if (read_locked(src, bytes) != 0) return -1;
  return atomic_write_file(dst, text_of(bytes), modes_for_path(dst).rest) == 0 ? 1 : -1;
}

int pf_restore_from_backup(const char* path, const char* backup) {
  if (path == nullptr || backup == nullptr) return err_set(ENOENT);
  if (::access(backup, F_OK) != 0) return 0;
  std::vector<uint8_t> bytes;
  if (read_locked(backup, bytes) != 0) return -1;
  // Installed whole through the fixed temporary, never copied in place: a
  // kill leaves no file or the whole one. One a writer put there meanwhile
  // stays.
  if (atomic_write_file_new(path, text_of(bytes), modes_for_path(path).rest) == 0) return 1;
  return errno == EEXIST ? 1 : -1;
}

PfFileCopy pf_file_copy(const std::string& path) {
  PfFileCopy c;
  struct stat st {};
  UniqueFd fd(open_regular(path.c_str(), O_NOFOLLOW, &st));
  if (fd.get() < 0) {
    c.readable = errno == ENOENT;
    return c;
  }
  std::vector<uint8_t> data;
  if (pf_read_all(fd.get(), data) != 0) return c;
  c.readable = c.present = true;
  c.bytes.assign(data.begin(), data.end());
  c.mode = st.st_mode & 07777;
  return c;
}

int pf_put_file_back(const std::string& path, const PfFileCopy& copy) {
  if (!copy.readable) return err_set(EINVAL);
  const PfFileCopy now = pf_file_copy(path);
  if (now.readable && now.present == copy.present && now.bytes == copy.bytes) return 0;
  if (!copy.present) return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : -1;
  return atomic_write_file(path, copy.bytes, copy.mode);
}

int pf_read_all(int fd, std::vector<uint8_t>& out) {
  off_t size = pf_file_size(fd);
  if (size < 0) return -1;
  out.assign(static_cast<size_t>(size), 0);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && (errno == EINTR)) continue;
    if (n < 0) return -1;
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

int pf_list_rewrite(const char* path, const char* backup, const void* data, size_t size, time_t /*when*/) {
  if (data == nullptr) return err_set(lerr::kNullPointer);
  // The backup keeps the previous version; it is written once the new file
  // is staged whole, and a list whose previous version cannot be kept is
  // not replaced. Not replaced after all, the backup is put back.
  BackupWrite kept(backup);
  auto keep_previous = [&](int) {
    const PfFileCopy previous = pf_file_copy(path);
    if (!previous.readable) return -1;
    if (!previous.present) return 0;
    return kept.write(previous.bytes, modes_for_path(backup).rest);
  };
  WriteStep step = WriteStep::kNone;
  if (atomic_write_file_staged(path, {static_cast<const char*>(data), size}, modes_for_path(path).rest, keep_previous,
                               step) != 0) {
    kept.undo();
    return err_set(write_fail_code(errno, step == WriteStep::kInstall ? lerr::kTempCopy : lerr::kTempCreate));
  }
  return 1;
}

int pf_edit_rewrite(const char* path, const char* backup, int locked_fd, std::span<const uint8_t> content,
                    time_t /*when*/, const PfModuleLoad& load) {
  const Modes& m = modes_for_path(path);
  // The backup mirrors the new version and is written before the rename:
  // a backup that cannot be written refuses the change, and one written
  // for a change that is then not stored gets its previous content back.
  BackupWrite mirror(backup);
  const std::string_view bytes{reinterpret_cast<const char*>(content.data()), content.size()};
  bool loaded = false;
  auto before_rename = [&](int fd) {
    if (mirror.write(bytes, modes_for_path(backup).rest) != 0) return -1;
    if (!load) return 0;
    if (load(fd, static_cast<off_t>(content.size())) != 0) return -1;
    loaded = true;
    return 0;
  };
  // The new file is renamed into place before the old one is let go, so no
  // writer ever reads the old content once this one has read it.
  WriteStep step = WriteStep::kNone;
  if (atomic_write_file_staged(path, bytes, m.rest, before_rename, step) != 0) {
    ErrnoGuard keep;
    // The module took content the file did not: it gets the old file's
    // content back, so the two agree. When it cannot, the list's mark (if
    // the caller made one) stays for the next holder to mend.
    if (loaded) {
      const off_t size = locked_fd >= 0 ? pf_file_size(locked_fd) : -1;
      if (size < 0 || ::lseek(locked_fd, 0, SEEK_SET) != 0 || load(locked_fd, size) != 0) pf_list_mark_keep(path);
    }
    mirror.undo();
    release(locked_fd, m);
    return -1;
  }
  release(locked_fd, m);
  return 1;
}

}  // namespace kv
