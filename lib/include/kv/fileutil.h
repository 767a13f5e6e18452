// Path and file helpers, and the one atomic-write helper every file writer
// goes through: nothing is rewritten in place.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// Owns one descriptor: closed when it goes out of scope, errno kept across
// that close so a failure path reports the call that failed.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Hands the descriptor back without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) {
      const int e = errno;
      ::close(fd_);
      errno = e;
    }
    fd_ = -1;
  }
  // Owns fd from now on, the one held before closed.
  void reset(int fd) {
    reset();
    fd_ = fd;
  }

 private:
  int fd_;
};

// Replaces path with content: its fixed temporary (writer_temp_name) beside it,
// written in full, synced, renamed over path, the directory synced. The
// temporary has that fixed name: it is made (O_EXCL|O_NOFOLLOW, the exact
// mode whatever the umask) and renamed under its own flock (mode 0600: no
// other user can open it to hold a write up; another writer of the same
// target is waited for 5 s at most, then EWOULDBLOCK), so no two writers
// share it, and one found there whose flock nobody holds is what a killed
// writer left: removed first, with the stamped ones killed writers left.
// A target whose name carries the writers' mark is refused (EINVAL). A kill at any step leaves the old file or the new one whole. An existing target's owner is kept where permitted.
// Nothing is written through a link: the directory is opened O_DIRECTORY|
// O_NOFOLLOW and every step works relative to it, and a target that is
// itself a link is refused with ELOOP. Anything but a file at the
// temporary's or the backup's name goes first (clear_non_regular).
// 0; on failure -1 with errno, the temporary file removed and the old file
// untouched. Once renamed the content is stored and the answer is 0: a
// failed sync of the directory, or another file put at path right after the
// rename, is logged.
[[nodiscard]] int atomic_write_file(const std::string& path, std::string_view content, mode_t mode);

// atomic_write_file of a file that is not there: installed only while
// there is still none, so a file another writer put there meanwhile is never
// replaced (EEXIST, nothing changed).
[[nodiscard]] int atomic_write_file_new(const std::string& path, std::string_view content, mode_t mode);

// The step a write stopped at, for a caller that answers each differently:
// the temporary file could not be made, its content could not be written
// in full, or it could not be renamed into place.
enum class WriteStep { kNone, kCreate, kWrite, kInstall };
// atomic_write_file, with the step it stopped at in step (kNone when done).
[[nodiscard]] int atomic_write_file(const std::string& path, std::string_view content, mode_t mode, WriteStep& step);

// atomic_write_file with a last step before the rename: once the temporary
// holds content in full (synced, with the mode), check gets a read-only
// descriptor of it at offset 0, while the temporary is still claimed. Anything
// but 0 refuses: the temporary is removed, path untouched, errno as check
// left it (step kInstall).
using StagedCheck = std::function<int(int fd)>;
[[nodiscard]] int atomic_write_file_staged(const std::string& path, std::string_view content, mode_t mode,
                             const StagedCheck& check, WriteStep& step);

// The same, keeping the previous content of path (when there is one) under
// backup_path with the previous file's owner and mode, once the new content
// is whole beside path. A write that fails leaves both files as they were:
// a backup made before the failure is taken back, the previous one put back.
[[nodiscard]] int atomic_write_file(const std::string& path, std::string_view content, mode_t mode,
                      const std::string& backup_path);

// The same through a temporary file of a fixed name, as the host's account
// files are written: tmp_path is created O_EXCL|O_NOFOLLOW with mode 0600
// and keeps it until it is complete (a stale one is removed first, so the
// caller must hold the lock that guards the name); once it is whole, the
// previous content goes to backup_path (backup_file_via) unless that is
// empty, so a write that fails before keeps the previous backup, and one
// that fails after puts it back. Path is never
// absent. Stamped temporaries killed writers of path left are removed.
[[nodiscard]] int atomic_write_file_via(const std::string& path, std::string_view content, mode_t mode,
                          const std::string& tmp_path, const std::string& backup_path);

// The backup step of such a writer, under the same lock: the current
// content of path copied to backup_path with path's owner and mode, through
// the backup's fixed temporary (writer_temp_name), so a writer that dies
// leaves no more than that one name, which the next backup replaces (its
// stamped ones are removed too). 0, also when path does not exist;
// -1 with errno, backup_path as it was.
[[nodiscard]] int backup_file_via(const std::string& path, const std::string& backup_path);

// A backup written before the replacement it belongs to is stored: what
// stood at the backup's name (or that nothing did) is read first, and undo()
// puts it back when the replacement then fails, so a failed replacement
// leaves its backup as it was.
class BackupWrite {
 public:
  explicit BackupWrite(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // The backup replaced whole with content (atomic_write_file): 0; -1 with
  // errno and the backup as it was (also when the previous one cannot be
  // read, for it could not be put back).
  [[nodiscard]] int write(std::string_view content, mode_t mode);
  // The same through a writer of the caller's (0 written, else -1 with errno).
  [[nodiscard]] int write_with(const std::function<int()>& writer);
  // The previous backup back, when write() replaced it; errno is kept, and a
  // put-back that fails is logged.
  void undo();

 private:
  std::string path_;
  bool written_ = false;
  bool had_ = false;
  std::string previous_;
  mode_t previous_mode_ = 0;
};

// The atomic writer for content that comes in parts (an upload, a copy),
// for a target named in a directory the caller opened without following a
// link: the content is written through fd() to a file without a name in
// that directory (O_TMPFILE), and either committed or abandoned. The commit
// claims the target's fixed temporary (writer_temp_name) as
// atomic_write_file claims it (the stamped ones killed writers left
// removed), copies the content there and installs it (synced, the existing
// target's owner kept where permitted, exactly mode, renamed over name; a
// target that is a link is refused with ELOOP). So the claim is held only
// for the commit, never while the content still comes. Where the file
// system has no nameless files, the content is written under a name of the
// writer's own (writer_stamped_temp_name, which the next writer removes
// after a kill), linked to the fixed temporary's name at the commit. One not committed is abandoned when it goes, so on any
// failure the target is untouched and no temporary is left; a kill leaves
// the old file or the new one whole, and at most the fixed temporary or a
// stamped one, which the next writer removes. A name with the writers' mark
// is refused (EINVAL): an upload never takes another target's temporary.
class StagedFile {
 public:
  StagedFile() = default;
  ~StagedFile() { abandon(); }
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // dir is used, not kept: it is duplicated. 0; -1 with errno.
  [[nodiscard]] int open(int dir, const std::string& name);
  // The temporary's descriptor (-1 when none is open).
  [[nodiscard]] int fd() const { return fd_.get(); }
  // 0 installed; -1 with errno, the temporary removed, the target as it was.
  [[nodiscard]] int commit(mode_t mode);
  void abandon();

 private:
  void drop_own_name();

  UniqueFd dir_;
  std::string name_, tmp_;
  std::string own_;  // the staging name, where the file system has no nameless files
  UniqueFd fd_;
  UniqueFd hold_;  // the temporary's claim, until its rename
};

// Anything but a regular file at name in dir, a name only its writer makes
// (a fixed temporary, a backup, a lock): a link or another special file is
// removed, never followed, and an empty directory too, so nothing planted
// there stops the writer for good. 0 when nothing or a regular file is there
// now; -1 with errno when it cannot go (EISDIR: a directory that holds
// something is no one's to empty), the log naming its path.
[[nodiscard]] int clear_non_regular(int dir, const std::string& name);

// The mark of every temporary this system's writers make beside a file:
// hidden, with a tag of the system's own, so no administrator's copy
// ("acl_file.tmp", "acl_file.tmp.2024.12.15", "acl_file~") and no name a
// console gives has it by chance. Only a name with the mark is ever taken
// for a leftover.
inline constexpr std::string_view kWriterTempMark = ".kvtmp";
// The fixed temporary of a writer of name: ".<name>.kvtmp".
std::string writer_temp_name(std::string_view name);
// The same for the file at path, in path's directory.
std::string writer_temp_path(const std::string& path);
// A fresh stamped temporary of a writer of name, for a writer that cannot
// claim the fixed one: ".<name>.kvtmp.<pid>.<serial>.<ms>".
std::string writer_stamped_temp_name(std::string_view name);

// The one file whose writer names its temporaries from a mkstemp template
// (writer_temp_name and ".XXXXXX"): the password database.
inline constexpr std::string_view kMkstempWriterName = "kvpasswd";

// Whether entry is a temporary a writer of name makes (and a killed one
// leaves): exactly writer_temp_name(name), or a stamped one: that and
// ".<pid>.<serial>.<ms>" (numbers as printed: no sign, no leading zero), or,
// for kMkstempWriterName alone, "." and the six characters of a mkstemp
// template "XXXXXX". Nothing else: "<name>.tmp", "<name>.tmp.1.2.3",
// ".<name>.swp" or ".<name>.kvtmp.backup" are no writer's.
[[nodiscard]] bool is_writer_temp_name(std::string_view entry, std::string_view name);
// Whether entry is the temporary of a writer of some name: no target, upload
// or copy is ever given such a name.
[[nodiscard]] bool carries_writer_temp_mark(std::string_view entry);

// Whether path (its last step not followed, unless stat_fn follows it)
// still names the file open as fd.
[[nodiscard]] bool names_file(const std::string& path, int fd, int (*stat_fn)(const char*, struct stat*) = nullptr);

// A lock on the file a name leads to. open gives a descriptor of what is at
// path now (or -1 with errno); take locks it (0, or -1 with errno, its own
// wait bounded by the caller). Once the lock is held, path must still name
// the locked file (names_file): one removed or replaced meanwhile is no
// lock the next holder meets, so the descriptor is closed (which lets that
// lock go) and the lock taken again on what the name leads to now, until
// deadline_ms by the monotonic clock (then EWOULDBLOCK). A take that failed
// on a file no longer at the name is tried again the same way. The locked
// descriptor, or -1 with errno.
[[nodiscard]] int lock_named_file(const std::string& path, const std::function<int()>& open, const std::function<int(int)>& take,
                    int64_t deadline_ms, int (*stat_fn)(const char*, struct stat*) = nullptr);

// What writers of name in dir killed before their rename left: its fixed
// temporary (unless a live writer holds its flock) and the
// copies is_writer_temp_name knows. Only for a caller that holds the lock
// guarding name. 0; -1 with errno.
[[nodiscard]] int clear_left_temps(int dir, const std::string& name);
// The same for the file at path.
[[nodiscard]] int clear_left_temps(const std::string& path);

// The first half of atomic_write_file_via, for a caller that replaces
// several files together: tmp_path holds content in full, synced, with
// path's owner and the mode; the caller renames it over path once every
// file is prepared. 0; -1 with errno, tmp_path removed.
// The temporary's status goes to made when given, for install_file_via.
[[nodiscard]] int prepare_file_via(const std::string& path, std::string_view content, mode_t mode, const std::string& tmp_path,
                     struct stat* made = nullptr);

// The rename of such a temporary over path: only while tmp_path still leads
// to the file prepare_file_via filled (made). 0 once renamed (a file put at
// path right after, or a failed sync of its directory, is only logged);
// -1 with errno, the temporary removed (ESTALE when another file stood at
// tmp_path, which is left where it is).
[[nodiscard]] int install_file_via(const std::string& path, const std::string& tmp_path, const struct stat& made);

// install_file_via for the first of several files replaced together: the
// file that stood at path is swapped to tmp_path in the same step, so a
// later file's failure can put it back (swap_back_file_via); had_old tells
// whether one stood there. The caller removes tmp_path once all are in.
[[nodiscard]] int swap_in_file_via(const std::string& path, const std::string& tmp_path, const struct stat& made,
                                   bool& had_old);

// Takes back what swap_in_file_via did: the kept file back at path (or,
// with no old file, the new one removed), only while path still leads to
// the file made. 0; -1 with errno.
[[nodiscard]] int swap_back_file_via(const std::string& path, const std::string& tmp_path, const struct stat& made,
                                     bool had_old);

// Whole-file copy of src over dst (mode 0644) through atomic_write_file: 0;
// -1 with errno (22 for a missing path); on failure dst is left as it was.
[[nodiscard]] int copy_file(const char* src, const char* dst);

// The directory part of path as POSIX dirname gives it, into dst (cut to
// len - 1 characters): dst, or nullptr for bad arguments.
char* dir_name(const char* path, char* dst, int len);

// The exact mode (and the owner, unless uid is -1) of a directory this
// process has just made at path, set through a descriptor of it opened
// O_DIRECTORY|O_NOFOLLOW, never through the name: a link put at the name
// since the mkdir is never followed (ELOOP), nor is another user's directory
// moved there set up (EPERM). 0; -1 with errno.
[[nodiscard]] int set_up_made_dir(const char* path, mode_t mode, uid_t uid = static_cast<uid_t>(-1),
                    gid_t gid = static_cast<gid_t>(-1));
// mkdir of path, then its mode and owner as set_up_made_dir sets them, both
// under one descriptor of its parent: a link swapped in for the parent since
// is never followed either. 0; -1 with errno (EEXIST when path exists).
[[nodiscard]] int make_dir(const char* path, mode_t mode, uid_t uid = static_cast<uid_t>(-1), gid_t gid = static_cast<gid_t>(-1));

// make_dir of name in the directory open as dir: the made directory's
// descriptor (its mode set through it, another user's directory renamed in
// since refused with EPERM), or -1 with errno.
[[nodiscard]] int make_dir_at(int dir, const std::string& name, mode_t mode);

// mkdir, creating missing parents with the same mode; each directory made is
// given mode as make_dir gives it. 0; -1 with errno (EEXIST when path exists, ENOENT when a
// parent cannot be made, 22 for nullptr).
[[nodiscard]] int make_dirs(const char* path, mode_t mode);

// Milliseconds of the monotonic clock, for deadlines.
[[nodiscard]] int64_t monotonic_ms();

// 1 regular file, 0 another type, -1 when stat fails (errno kept).
[[nodiscard]] int is_regular_file(const char* path);

// Flags of a read that must not wait: opening a FIFO without a writer
// returns at once. Add O_NOFOLLOW where a link is not to be followed.
inline constexpr int kOpenReadNoWait = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// Keeps a descriptor just opened only when it is a regular file: a FIFO
// would block its reader and a device such as /dev/zero never ends. fd,
// with its status in st when st is given; otherwise fd is closed and -1
// returned with errno (that of open when fd is -1; EISDIR for a directory,
// EINVAL for another type).
[[nodiscard]] int keep_regular(int fd, struct stat* st = nullptr);

// open(path, kOpenReadNoWait | flags) through keep_regular.
[[nodiscard]] int open_regular(const char* path, int flags = 0, struct stat* st = nullptr);

// Opens a settings file for reading only when it is a regular file (as
// open_regular). The stream, or nullptr with errno as open_regular.
std::FILE* fopen_regular(const char* path);

// Flags of an open of a file the system itself names and writes in place (a
// log it appends to, a database, a lock or pid file): never through a link,
// and a FIFO planted there does not hold the open up.
inline constexpr int kOpenOwnFile = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The open of such a file: open_fn(path, flags | kOpenOwnFile, mode) (::open
// when open_fn is nullptr), kept only when it is a regular file
// (keep_regular), then made blocking again for its writes. With O_CREAT a
// file this call makes gets exactly mode (fchmod, whatever the umask); one
// that exists keeps its own. The descriptor, with its status in st when
// given, or -1 with errno (ELOOP for a link, ENXIO or EINVAL for a FIFO,
// EINVAL for another type, EISDIR for a directory).
[[nodiscard]] int open_own_file(const char* path, int flags, mode_t mode = 0,
                  int (*open_fn)(const char*, int, mode_t) = nullptr, struct stat* st = nullptr);

// open_own_file (path, O_CREAT added) for a lock a program keeps under a name
// of its own: anything but a regular file at the name is no one's lock, so
// it goes (clear_non_regular) and the file is made again. A regular file
// there is never removed: someone may hold it.
[[nodiscard]] int open_own_lock_file(const std::string& path, int flags, mode_t mode,
                       int (*open_fn)(const char*, int, mode_t) = nullptr, struct stat* st = nullptr);

// Whether a file open for writing (its status in st) is this program's own
// alone: a regular file with no other name (a second name may be a file
// outside put there by a hard link, or one a backup shares) and owned by
// this process's user or root.
[[nodiscard]] bool is_sole_own_file(const struct stat& st);

// Removes path's name, but only while it still leads to the file open as
// fd (one put there since stays). 0 also when it leads elsewhere or
// nowhere; -1 with errno.
[[nodiscard]] int remove_name_of(const std::string& path, int fd);

// For a lock file a program keeps under a name of its own and writes into
// (a change count), once its lock is held as fd: 0 to keep it (the
// program's own, also with a second name, as a hard-linked copy of the
// installation gives it). Another user's file with a second name (one
// linked there from elsewhere) has its name taken back (remove_name_of,
// logged) and 0 is answered: the name no longer leads to fd, so
// lock_named_file takes the lock again on a file made there. Another user's
// file with no other name is left at its name: -1 with errno EPERM, logged.
[[nodiscard]] int take_back_foreign_lock(const std::string& path, int fd);

// open_own_lock_file (open_own_file with O_CREAT when not clear_plants: a
// link, FIFO or directory there is refused, not removed) for a file the
// program writes under a name of its own (a state, index or log file it
// holds no lock on): a file there with a second name or of another owner
// (is_sole_own_file) is never written. One with a second name has its name
// taken back (remove_name_of, logged) and a new file made; another user's
// file with no other name is left at its name (removing the name would
// remove the file) and the open refused (EPERM, logged). The descriptor,
// with its status in st when given, or -1 with errno (EBUSY when the name
// kept leading to such a file).
[[nodiscard]] int open_own_sole_file(const std::string& path, int flags, mode_t mode,
                       int (*open_fn)(const char*, int, mode_t) = nullptr, struct stat* st = nullptr,
                       bool clear_plants = true);

// The path text without its trailing '/' (a lone "/" kept): a name that
// ends in '/' has its final link followed even under O_NOFOLLOW, so a path
// examined without following a final link is opened by this text.
std::string without_trailing_slash(std::string path);

}  // namespace kv
