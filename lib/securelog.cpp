#include "kv/securelog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "kv/errors.h"
#include "kv/fileutil.h"
#include "kv/hostaddr.h"
#include "kv/kvopt.h"
#include "kv/pf.h"
#include "kv/privretry.h"
#include "kv/reza.h"
#include "kv/rotate.h"
#include "kv/seams.h"
#include "kv/syslog_sink.h"
#include "kv/textutil.h"

namespace kv {
namespace {

constexpr size_t kIdentMax = 255;
constexpr size_t kPathMax = 1023;
// A file is rotated once it is this far past the rotate size.
constexpr int64_t kRotateSlack = 2048;
// Files that securelog_clear removes: kvlog.10 down to kvlog.02.
constexpr int kClearHighest = 10;
// A backup is built under this fixed name in the backup directory and
// renamed to its dated name only once it is whole: a kill leaves no partial
// dated backup, and the next backup clears what the killed one left.
constexpr const char* kBackupStaging = ".kvlog.bak.kvtmp";

struct WriterState {
  bool initialised = false;
  std::string ident;
  std::string path;  // the current file (".01"); empty: no file, syslog instead
  int64_t rotate_size = 0;
  int count = 0;
  int overwrite = 0;
  std::string lock_path;
};

WriterState& writer() {
  static WriterState w;
  return w;
}

// A field as written: within its array, and with TAB, CR and LF made blanks
// so outside text can neither add fields nor start a new record.
template <std::size_t N>
std::string clean_field(const char (&field)[N]) {
  return one_line_field(std::string_view(field, strnlen(field, N - 1)));
}

std::string format_line(const SecureLogRecord& r, char sep) {
  std::string line;
  line.reserve(128 + sizeof r.message);
  for (int32_t n : {r.log_type, r.event_code, r.level, r.create_time, r.event_time}) {
    line += std::to_string(n);
    line += sep;
  }
  line += clean_field(r.source);
  line += sep;
  line += clean_field(r.host);
  line += sep;
  line += clean_field(r.message);
  line += '\n';
  return line;
}

template <std::size_t N>
void copy_field(char (&dst)[N], const char* src) {
  std::memset(dst, 0, N);
  if (src != nullptr) std::memcpy(dst, src, strnlen(src, N - 1));
}

std::string numbered(const std::string& base, int n) {
  char num[16];
  std::snprintf(num, sizeof num, "%02d", n);
  return base + num;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string p(dir);
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// The SecureLog base name in dir ("<dir>/kvlog."), to which numbers and
// "lock" are appended.
std::string dir_base(const char* dir) { return join(dir, "kvlog."); }

// Creates the file with exactly mode (whatever the umask) or opens the one
// that exists; never through a link planted at the name, and a FIFO there
// does not hold the writer up (the open fails and the write is reported).
int open_or_create(const std::string& path, int flags, mode_t mode) {
  return open_own_file(path.c_str(), flags | O_CREAT, mode, priv_open);
}

void report_rotation_failure(const SecureLogRecord* rec, const std::string& step);

// Rotation proper; the caller holds the lock. A file of the set that
// cannot be moved stops it with the set as it was: the current file then
// keeps taking the lines.
void rotate_locked(const WriterState& w, const SecureLogRecord* rec = nullptr) {
  if (w.path.size() < 2 || w.count < 1) return;
  const std::string base = w.path.substr(0, w.path.size() - 2);
  const std::string oldest = numbered(base, w.count);
  struct stat st{};
  if (w.overwrite == 0 && priv_stat(oldest.c_str(), &st) == 0) return;
  std::string failed;
  if (rotate_numbered_set(base, w.count, &failed) != 0) {
    report_rotation_failure(rec, failed);
    return;
  }
  if (!failed.empty()) report_rotation_failure(rec, failed);
  UniqueFd current(open_or_create(w.path, O_WRONLY | O_APPEND, 0644));
}

// Appends the file line under the lock. A write that fails or falls short
// is undone (the file is cut back to its old end, so no torn line is left)
// and reported; 0 when the line is in the file.
int append_locked(const WriterState& w, const SecureLogRecord& rec, const std::string& line,
                  const SecureLogPlaced* placed) {
  // A file with a second name or of another owner at the name is not the
  // SecureLog's own (a file outside linked there): its name is taken back.
  struct stat st{};
  UniqueFd fd(open_own_sole_file(w.path, O_WRONLY | O_APPEND, 0644, priv_open, &st, false));
  if (fd.get() < 0) {
    securelog_report_failure(kSecureLogOpenFail, rec);
    return -1;
  }
  const off_t before = st.st_size;
  if (placed != nullptr && *placed && before >= 0)
    (*placed)(SecureLogPlace{static_cast<int64_t>(st.st_ino), static_cast<int64_t>(before),
                             static_cast<int64_t>(line.size())});
  ssize_t n;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    if (n > 0 && before >= 0 && ::ftruncate(fd.get(), before) != 0) {
      // Nothing more can be done about the partial line; the report says so.
    }
    securelog_report_failure(kSecureLogWriteFail, rec);
    return -1;
  }
  // Every writer appends under the lock: the file ends where this line does.
  const off_t end = before + static_cast<off_t>(n);
  if (end > w.rotate_size + kRotateSlack) rotate_locked(w, &rec);
  return 0;
}

// A SecureLog file copied whole to dst (mode 0644). The source is read only
// when it is a regular file of its own: a link planted at its name is not
// followed into a copy anyone may read.
int copy_log_file(const std::string& src, int dst_dir, const std::string& dst) {
  UniqueFd in(priv_open_regular(src.c_str(), O_NOFOLLOW));
  if (in.get() < 0) return -1;
  StagedFile out;
  if (out.open(dst_dir, dst) != 0) return -1;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return -1;
      done += w;
    }
  }
  return out.commit(0644);
}

// Removes kvlog.10 .. kvlog.02 of base, then removes (0), keeps (100) or
// cuts (1..99) kvlog.01; the caller holds the lock.
int clear_locked(const std::string& base, int64_t size, int percent) {
  for (int n = kClearHighest; n >= 2; --n)
    if (priv_unlink(numbered(base, n).c_str()) != 0 && errno != ENOENT) return -1;
  const std::string current = numbered(base, 1);
  if (percent == 0) return priv_unlink(current.c_str()) != 0 && errno != ENOENT ? -1 : 0;
  if (percent == 100) return 0;
  return securelog_cut_file(current.c_str(), size, percent);
}

// The dated name of a backup made now: bakdir/YYYYMMDD_HHMMSS (local time).
int backup_target(const char* bakdir, std::string& target) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  char stamp[32];
  if (localtime_r(&now, &tm) == nullptr || std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm) == 0)
    return err_set(EINVAL);
  target = join(bakdir, stamp);
  return 0;
}

// The staging directory's entries removed (its backup directory within
// too), then the directory itself; what is not a directory goes by unlink,
// never followed. Only a directory of this process's user is emptied:
// another user's put at the name (in a backup directory others can write)
// holds nothing of ours, so it goes only when empty, as a link or FIFO
// there does (clear_non_regular). 0, or -1 with errno.
int remove_tree_at(int parent, const char* name, int depth);

// The entries of the directory open as fd (taken over, closed here)
// removed, those of its directories down to depth too. 0, or -1 with errno.
int empty_dir(int fd, int depth) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return -1;
  }
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) != 0 && errno == EISDIR) {
      if (depth > 0)
        remove_tree_at(::dirfd(d), e->d_name, depth - 1);
      else
        ::unlinkat(::dirfd(d), e->d_name, AT_REMOVEDIR);
    }
  }
  ::closedir(d);
  return 0;
}

int remove_tree_at(int parent, const char* name, int depth) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return 0;
    if (errno != ENOTDIR && errno != ELOOP) return -1;
    return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT ? 0 : -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return clear_non_regular(parent, name);
  }
  if (empty_dir(fd, depth) != 0) return -1;
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

// The name, within the staging directory, of the backup being built.
constexpr const char* kBackupBuilt = "kvlog.bak";

// Whether name is a SecureLog file's ("kvlog.NN") or a writer's temporary of one.
bool is_log_copy_name(const char* name) {
  std::string_view n(name);
  if (carries_writer_temp_mark(n)) {
    if (n.size() < 2 || n.front() != '.') return false;
    n.remove_prefix(1);
    n = n.substr(0, n.find(kWriterTempMark));
  }
  return n.size() == 8 && n.substr(0, 6) == "kvlog." && std::isdigit(static_cast<unsigned char>(n[6])) != 0 &&
         std::isdigit(static_cast<unsigned char>(n[7])) != 0;
}

// Whether the directory open as fd holds nothing but what a backup builds
// in its staging directory (depth 0: the built directory alone, or nothing)
// or in the built directory (depth 1: copies of SecureLog files and their
// temporaries). A dated backup, which holds the copies themselves, is never
// taken for a staging directory a backup left.
bool holds_only_staged(int fd, int depth) {
  // An open of its own: a duplicate would share the offset the caller reads from.
  const int dup = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return false;
  }
  bool only = true;
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      only = false;
      break;
    }
    if (depth == 0) {
      const UniqueFd built(std::strcmp(e->d_name, kBackupBuilt) == 0 && S_ISDIR(st.st_mode)
                               ? ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                               : -1);
      only = built.get() >= 0 && holds_only_staged(built.get(), 1);
    } else {
      only = S_ISREG(st.st_mode) && is_log_copy_name(e->d_name);
    }
    if (!only) break;
  }
  ::closedir(d);
  return only;
}

// Removes the staging directory of the backup directory open as bak with
// what is in it (what a killed or failed backup left); something else at
// its name (a link) is removed, never followed. A directory of this
// process's user that holds more than a backup builds there (a dated backup
// renamed to the staging name, in a backup directory others can write, or
// what an earlier layout left) is neither emptied nor cut: it is moved aside
// whole, to a name of its own, and logged. 0 when none is left, or -1 with
// errno.
int clear_staging(int bak) {
  UniqueFd staging(::openat(bak, kBackupStaging, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (staging.get() < 0 || ::fstat(staging.get(), &st) != 0 || st.st_uid != ::geteuid())
    return remove_tree_at(bak, kBackupStaging, 1);
  if (holds_only_staged(staging.get(), 0)) {
    // Emptied through the descriptor judged: a directory swapped in at the
    // name since is not, and is not removed either while it holds anything.
    if (empty_dir(staging.release(), 1) != 0) return -1;
    return ::unlinkat(bak, kBackupStaging, AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
  }
  std::string stamp;
  if (backup_target("", stamp) != 0) return -1;
  const std::string base = std::string(".kvlog.bak.found.") + stamp.substr(stamp.rfind('/') + 1);
  for (int n = 0; n < 100; ++n) {
    const std::string aside = n == 0 ? base : base + "." + std::to_string(n);
    if (::renameat2(bak, kBackupStaging, bak, aside.c_str(), RENAME_NOREPLACE) == 0) {
      syslog_sink_write(LOG_WARNING,
                        "A directory that holds more than a SecureLog backup leaves was found at the backup's "
                        "staging name; it is kept whole as %s.",
                        aside.c_str());
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  return -1;
}

// A failed backup leaves nothing: its staging directory is removed, while
// its name still leads to the one this backup made (one put there since is
// not this backup's to empty). Always -1, errno kept.
int drop_staging(int bak, int staging) {
  const int e = errno;
  struct stat held {}, named {};
  if (staging >= 0 && ::fstat(staging, &held) == 0 &&
      ::fstatat(bak, kBackupStaging, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
      held.st_ino == named.st_ino)
    clear_staging(bak);
  errno = e;
  return -1;
}

// Whether name in dir is the directory open as fd.
bool names_dir(int dir, const char* name, int fd) {
  struct stat held {}, named {};
  return ::fstat(fd, &held) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Copies kvlog.01 .. kvlog.<highest> of base (missing ones skipped) into a
// directory built inside the staging directory of bakdir (both mode 0700,
// bakdir made when missing), then moves it to its dated name (EEXIST when
// one of this second is there); the caller holds the lock. 0, or -1 with
// errno and no backup left.
//
// Everything goes through descriptors of what this backup made: the
// staging directory is this process's own (mode 0700), so no other user can
// put anything at the built directory's name inside it, and the move is made
// from there. Where the backup directory is writable by others, a directory
// swapped in at the staging name is never moved; a dated name that does not
// lead to the built directory once it is moved fails the backup (so
// INIT_AUDITLOG clears nothing).
int backup_locked(const std::string& base, const char* bakdir, int highest) {
  std::string target;
  if (backup_target(bakdir, target) != 0) return -1;
  const std::string stamp = target.substr(target.rfind('/') + 1);
  UniqueFd bak(::open(bakdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (bak.get() < 0 && errno == ENOENT) {
    if (make_dirs(bakdir, 0700) != 0 && errno != EEXIST) return -1;
    bak.reset(::open(bakdir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (bak.get() < 0) return -1;
  if (clear_staging(bak.get()) != 0) return -1;
  const UniqueFd staging(make_dir_at(bak.get(), kBackupStaging, 0700));
  if (staging.get() < 0) return drop_staging(bak.get(), -1);
  seam_stop_point("backup_staged");
  const UniqueFd built(make_dir_at(staging.get(), kBackupBuilt, 0700));
  if (built.get() < 0) return drop_staging(bak.get(), staging.get());
  for (int n = 1; n <= highest; ++n) {
    const std::string src = numbered(base, n);
    struct stat st{};
    if (priv_stat(src.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return drop_staging(bak.get(), staging.get());
    }
    if (copy_log_file(src, built.get(), numbered("kvlog.", n)) != 0) return drop_staging(bak.get(), staging.get());
  }
  seam_stop_point("backup_copied");
  seam_kill_point();
  if (!names_dir(staging.get(), kBackupBuilt, built.get())) {
    errno = ESTALE;
    return drop_staging(bak.get(), staging.get());
  }
  if (seam_write_failed() || ::renameat2(staging.get(), kBackupBuilt, bak.get(), stamp.c_str(), RENAME_NOREPLACE) != 0)
    return drop_staging(bak.get(), staging.get());
  drop_staging(bak.get(), staging.get());
  if (!names_dir(bak.get(), stamp.c_str(), built.get())) {
    // Moved away and something else put at the dated name since: no backup
    // this process can vouch for.
    errno = ESTALE;
    return -1;
  }
  return 0;
}

// A place to settle is no longer than a record's line can be.
constexpr std::size_t kSettleLineMax = 8192;

// This host's address for tool events, looked up once per process.
const std::string& local_host_address() {
  static const std::string address = [] {
    char buf[16] = {};
    return local_host_ip(buf, sizeof buf) == -1 ? std::string("127.0.0.1") : std::string(buf);
  }();
  return address;
}

}  // namespace

int securelog_init(const char* ident, const char* path, int64_t size, int count, int overwrite) {
  if (ident == nullptr || *ident == '\0') return err_set(EINVAL);
  WriterState& w = writer();
  if (path != nullptr && *path != '\0') {
    if (size <= 0 || count <= 0 || (overwrite != 0 && overwrite != 1)) return err_set(EINVAL);
    w.path.assign(path, strnlen(path, kPathMax));
    w.rotate_size = size;
    w.count = count;
    w.overwrite = overwrite;
    w.lock_path = w.path.substr(0, w.path.size() >= 2 ? w.path.size() - 2 : 0) + "lock";
  }
  w.ident.assign(ident, strnlen(ident, kIdentMax));
  w.initialised = true;
  return 0;
}

int securelog_init_default() {
  char root[kKvRootSize];
  if (reza_read_root(root, sizeof root) != 0) return -1;
  const std::string conf = std::string(root) + "/conf/" + kKvoptFileName;
  OptRecord opt;
  if (kvopt_read(conf.c_str(), &opt) != 0) return -1;
  const std::string path = join(opt.SecureLogDir, "kvlog.01");
  return securelog_init(kSecureLogIdent, path.c_str(), static_cast<int64_t>(opt.SecureLogSize) * 1000000,
                        opt.SecureLogFileCount, 0);
}

namespace {

// The record's lines; placed (when given) learns where the file line goes.
int write_record(int flags, SecureLogRecord& rec, const SecureLogPlaced* placed) {
  const WriterState& w = writer();
  if (!w.initialised) return err_set(EINVAL);
  rec.create_time = static_cast<int32_t>(std::time(nullptr));
  const std::string file_line = format_line(rec, '\t');
  const std::string echo_line = format_line(rec, '|');

  if (flags & kSecureLogToStdout) std::fputs(echo_line.c_str(), stdout);
  if (flags & kSecureLogToSyslog) securelog_syslog(echo_line.c_str());
  if (!(flags & kSecureLogToFile)) return 0;
  if (w.path.empty()) {
    if (!(flags & kSecureLogToSyslog)) securelog_syslog(echo_line.c_str());
    return 0;
  }

  UniqueFd lock(securelog_lock(w.lock_path.c_str()));
  if (lock.get() < 0) {
    securelog_report_failure(kSecureLogLockFail, rec);
    securelog_syslog(echo_line.c_str());
    return 0;
  }
  // Not written to the file: the event itself still reaches syslog.
  if (append_locked(w, rec, file_line, placed) != 0) securelog_syslog(echo_line.c_str());
  return 0;
}

}  // namespace

int securelog_write(int flags, SecureLogRecord& rec) { return write_record(flags, rec, nullptr); }

int securelog_write_placed(SecureLogRecord& rec, const SecureLogPlaced& placed) {
  return write_record(kSecureLogToFile, rec, &placed);
}

int securelog_settle_line(const SecureLogPlace& place, int32_t log_type) {
  const WriterState& w = writer();
  if (!w.initialised || w.path.size() < 2 || place.offset < 0 || place.length <= 0 ||
      place.length > static_cast<int64_t>(kSettleLineMax))
    return 0;
  UniqueFd lock(securelog_lock(w.lock_path.c_str()));
  if (lock.get() < 0) return 0;
  // Rotated on since, the file keeps its inode under a higher number.
  const std::string base = w.path.substr(0, w.path.size() - 2);
  for (int n = 1; n <= std::max(w.count, kClearHighest); ++n) {
    const std::string path = numbered(base, n);
    struct stat st{};
    UniqueFd fd(open_own_file(path.c_str(), O_RDWR | O_NOFOLLOW, 0, priv_open, &st));
    // Never cut a file that is not the SecureLog's alone.
    if (fd.get() < 0 || static_cast<int64_t>(st.st_ino) != place.inode || !is_sole_own_file(st)) continue;
    if (st.st_size <= place.offset) return 0;
    std::string got(static_cast<std::size_t>(std::min<int64_t>(st.st_size - place.offset, place.length)), '\0');
    std::size_t have = 0;
    while (have < got.size()) {
      const ssize_t r = ::pread(fd.get(), got.data() + have, got.size() - have,
                                static_cast<off_t>(place.offset) + static_cast<off_t>(have));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return 0;
      have += static_cast<std::size_t>(r);
    }
    const std::string_view line(got);
    if (st.st_size < place.offset + place.length) {
      // The file ends inside the place with an unfinished line: the part of
      // the line a kill left is cut off, so the line is written whole once.
      if (line.find('\n') == std::string_view::npos && ::ftruncate(fd.get(), static_cast<off_t>(place.offset)) != 0) {
        // The part stays; the line is written after it all the same.
      }
      return 0;
    }
    const std::string type = std::to_string(log_type) + "\t";
    return line.back() == '\n' && line.find('\n') == line.size() - 1 && line.substr(0, type.size()) == type ? 1 : 0;
  }
  return 0;
}

int securelog_event(int level, const char* source, const char* message) {
  if (level < 1 || level > 6) return 1;
  const std::time_t now = std::time(nullptr);
  if (now == static_cast<std::time_t>(-1)) return 0;
  SecureLogRecord rec{};
  rec.log_type = kSecureLogTools;
  rec.event_code = 0;
  rec.level = level;
  rec.event_time = static_cast<int32_t>(now);
  copy_field(rec.source, source);
  copy_field(rec.host, local_host_address().c_str());
  copy_field(rec.message, message);
  return securelog_write(kSecureLogToFile, rec);
}

bool suite_syslog_tag(std::string_view tag) {
  for (const char* ident : {kSecureLogIdent, kAgentSyslogIdent, kDefaultSyslogIdent})
    if (syslog_tag_is(tag, ident)) return true;
  return false;
}

void securelog_syslog(const char* line) {
  if (line == nullptr) return;
  syslog_sink_write_as(writer().ident.c_str(), LOG_USER | LOG_ERR, "%s", line);
}

void securelog_report_failure(int kind, const SecureLogRecord& rec) {
  const int saved = errno;
  char text[sizeof rec.message + 64];
  if (kind == kSecureLogOpenFail)
    std::snprintf(text, sizeof text, "Failed to write SecureLog. [open fail - %s]", writer().path.c_str());
  else if (kind == kSecureLogLockFail)
    std::snprintf(text, sizeof text, "Failed to write SecureLog. [lock fail - %d]", saved);
  else
    std::snprintf(text, sizeof text, "Failed to write SecureLog.");
  SecureLogRecord report{};
  const std::time_t now = std::time(nullptr);
  report.log_type = rec.log_type;
  report.event_code = 1;
  report.level = 4;
  report.create_time = static_cast<int32_t>(now);
  report.event_time = static_cast<int32_t>(now);
  std::memcpy(report.source, rec.source, sizeof report.source);
  std::memcpy(report.host, rec.host, sizeof report.host);
  copy_field(report.message, text);
  securelog_syslog(format_line(report, '|').c_str());
  errno = saved;
}

namespace {

void report_rotation_failure(const SecureLogRecord* rec, const std::string& step) {
  const int saved = errno;
  SecureLogRecord report{};
  const std::time_t now = std::time(nullptr);
  report.log_type = rec != nullptr ? rec->log_type : 0;
  report.event_code = 1;
  report.level = 4;
  report.create_time = static_cast<int32_t>(now);
  report.event_time = static_cast<int32_t>(now);
  if (rec != nullptr) {
    std::memcpy(report.source, rec->source, sizeof report.source);
    std::memcpy(report.host, rec->host, sizeof report.host);
  }
  const std::string text = "Failed to rotate SecureLog. [" + step + " - " + std::strerror(saved) + "]";
  copy_field(report.message, text.c_str());
  securelog_syslog(format_line(report, '|').c_str());
  errno = saved;
}

// The lock file whose last wait ran out in this process. A holder that kept
// the lock for a whole bound is taken for stuck (stopped, or hung): the
// next writes try once and fall back at once, until one has the lock again,
// so a stopped holder costs a process one bound, not one per record.
std::string& stuck_lock_path() {
  static std::string path;
  return path;
}

}  // namespace

int securelog_lock(const char* lock_path) {
  if (lock_path == nullptr || *lock_path == '\0') return err_set(EINVAL);
  const auto open = [lock_path] {
    int fd;
    do {
      fd = open_or_create(lock_path, O_WRONLY, 02600);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
    return fd;
  };
  // The holder keeps it for one append or one maintenance step; one that
  // is stopped or hung never holds a writer past the bound.
  const int wait_ms = stuck_lock_path() == lock_path ? 0 : kSecureLogLockWaitMs;
  const int64_t deadline = monotonic_ms() + wait_ms;
  const auto take = [deadline](int fd) {
    return lock_wait_until([fd] { return ::lseek(fd, 0, SEEK_SET) < 0 ? -1 : ::lockf(fd, F_TLOCK, 1); }, deadline);
  };
  // Held on the file the name leads to once locked.
  const int fd = lock_named_file(lock_path, open, take, deadline, priv_stat);
  if (fd < 0) {
    const int e = errno;
    if (e == EWOULDBLOCK) stuck_lock_path() = lock_path;
    return err_set(e);
  }
  if (stuck_lock_path() == lock_path) stuck_lock_path().clear();
  return fd;
}

void close_lock_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

int securelog_rotate() {
  const WriterState& w = writer();
  if (!w.initialised || w.path.empty()) return 0;
  UniqueFd lock(securelog_lock(w.lock_path.c_str()));
  if (lock.get() < 0) return -1;
  rotate_locked(w);
  return 0;
}

int securelog_cut_file(const char* path, int64_t size, int percent) {
  if (path == nullptr || *path == '\0' || size <= 0 || percent < 1 || percent > 99) return err_set(EINVAL);
  const int64_t keep = (size / 100) * percent + (size % 100) * percent / 100;
  struct stat st{};
  if (priv_stat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
  if (st.st_size <= keep) return 0;

  std::string tail(static_cast<size_t>(keep), '\0');
  {
    UniqueFd in(priv_open_regular(path, O_NOFOLLOW));
    if (in.get() < 0) return -1;
    size_t got = 0;
    while (got < tail.size()) {
      ssize_t n = ::pread(in.get(), tail.data() + got, tail.size() - got,
                          static_cast<off_t>(st.st_size - keep + static_cast<int64_t>(got)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return -1;
      if (n == 0) break;  // the file shrank meanwhile: keep what there is
      got += static_cast<size_t>(n);
    }
    tail.resize(got);
  }
  // The first of the kept lines may be partial.
  const size_t nl = tail.find('\n');
  std::string_view rest = nl == std::string::npos ? std::string_view() : std::string_view(tail).substr(nl + 1);
  return atomic_write_file(path, rest, 0644) == 0 ? 0 : -1;
}

int securelog_clear(const char* dir, int64_t size, int percent) {
  if (dir == nullptr || dir[0] != '/' || size <= 0 || percent < 0 || percent > 100) return err_set(EINVAL);
  const std::string base = dir_base(dir);
  UniqueFd lock(securelog_lock((base + "lock").c_str()));
  if (lock.get() < 0) return -1;
  return clear_locked(base, size, percent);
}

int securelog_backup(const char* dir, const char* bakdir, int count) {
  if (dir == nullptr || *dir == '\0' || bakdir == nullptr || *bakdir == '\0' || count <= 0) return err_set(EINVAL);
  const std::string base = dir_base(dir);
  UniqueFd lock(securelog_lock((base + "lock").c_str()));
  if (lock.get() < 0) return -1;
  return backup_locked(base, bakdir, count);
}

int securelog_backup_and_clear(const char* dir, const char* bakdir, int count, int64_t size, int percent,
                               bool* backed_up) {
  if (backed_up != nullptr) *backed_up = false;
  if (dir == nullptr || dir[0] != '/' || bakdir == nullptr || *bakdir == '\0' || count <= 0 || size <= 0 ||
      percent < 0 || percent > 100)
    return err_set(EINVAL);
  // Every file the clear removes or cuts is in the copy, also those left
  // above a count that was lowered since they were written.
  const int highest = std::max(count, kClearHighest);
  const std::string base = dir_base(dir);
  // One hold of the lock: nothing is written between the copy and the clear.
  UniqueFd lock(securelog_lock((base + "lock").c_str()));
  if (lock.get() < 0) return -1;
  if (backup_locked(base, bakdir, highest) != 0) return -1;
  if (backed_up != nullptr) *backed_up = true;
  return clear_locked(base, size, percent);
}

int64_t securelog_total_size(const char* dir, int count) {
  if (dir == nullptr || *dir == '\0' || count <= 0) return err_set(EINVAL);
  const std::string base = dir_base(dir);
  int64_t total = 0;
  for (int n = 1; n <= count; ++n) {
    struct stat st{};
    if (priv_stat(numbered(base, n).c_str(), &st) == 0)
      total += st.st_size;
    else if (errno != ENOENT)
      return -1;
  }
  return total;
}

}  // namespace kv
