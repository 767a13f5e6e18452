// Protected files: the security databases and policy files. Read-only for
// everybody at rest, locked with a whole-file record lock while a process
// reads or writes them, and replaced as a whole when they change.
//
// Locks are open-file-description locks (F_OFD_*): they belong to the open
// file, not to the process, so closing a second descriptor of a file never
// drops a lock the process holds through the first. Two descriptions of one
// file conflict with each other even inside one process.
//
// Modes: 0444 at rest, 02444 read-locked, 02644 write-locked. The password
// database (kvpasswd, kvpasswd.old and its temporaries) holds
// password tokens and is kept private instead: 0400, 02400, 02600.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Keeps errno across cleanup steps (a release, a close, an unlink).
class ErrnoGuard {
 public:
  ErrnoGuard() : saved_(errno) {}
  ~ErrnoGuard() { errno = saved_; }
  ErrnoGuard(const ErrnoGuard&) = delete;
  ErrnoGuard& operator=(const ErrnoGuard&) = delete;

 private:
  int saved_;
};

// Results are 0 or a descriptor for success and -1 with the system's errno,
// unless said otherwise.

// F_GETFL, then F_SETFL with the union.
[[nodiscard]] int fd_add_flags(int fd, int flags);
// fcntl with a lock record built from the arguments. The classic commands
// F_SETLK, F_SETLKW and F_GETLK are carried out as their open-file-description
// forms, so every lock on a protected file is of one kind.
[[nodiscard]] int fd_lock_cmd(int fd, int cmd, int type, off_t start, int whence, off_t length);
// The lock type the kernel reports for a probe (F_UNLCK: no conflict), or -1.
[[nodiscard]] int fd_test_lock(int fd, int type, off_t start, int whence, off_t length);
// Whole-file unlock.
int fd_unlock(int fd);
// The one bounded wait for a lock, whatever its kind: try_once takes it
// without waiting (0, or -1 with errno); while it finds the lock held
// (EAGAIN, EACCES, EWOULDBLOCK, EINTR) it is tried again, the pauses
// growing to 20 ms, until deadline_ms (monotonic_ms()) has passed by the
// clock. 0 taken; -1 with errno EWOULDBLOCK once the bound ran out, or with
// try_once's errno. A test may stop the process at stop_point when the lock
// is first found held. A lock still held at the deadline while
// still_wait() says so is waited for up to past_ms longer.
[[nodiscard]] int lock_wait_until(const std::function<int()>& try_once, int64_t deadline_ms, const char* stop_point = nullptr,
                    const std::function<bool()>& still_wait = nullptr, int past_ms = 0);
// fchmod to the write-locked (read-locked) mode, then a whole-file write
// (read) lock. A failed fchmod takes no lock.
[[nodiscard]] int fd_lock_write(int fd);
[[nodiscard]] int fd_lock_read(int fd);
// Size from fstat, or -1.
off_t pf_file_size(int fd);
// fchmod to the at-rest mode, then close; close's result.
[[nodiscard]] int pf_close_readonly(int fd);
// Release: nothing for fd <= 0; else unlock, at-rest mode, close.
int pf_unlock_close(int fd);
// open with O_NONBLOCK (the open itself never waits, as on a FIFO), which
// stays on the descriptor; the descriptor or -1.
[[nodiscard]] int pf_open_nonblock(const char* path, int flags);
// open(O_RDWR|O_CREAT|O_TRUNC, 0644) plus O_NONBLOCK; never through a link,
// and only a regular file (a FIFO or device there: -1). A file with a
// second name or of another owner is not cut (-1, EMLINK).
[[nodiscard]] int pf_create(const char* path);
// kind 0 asks about a read lock, 1 about a write lock: 1 when another open
// file holds a conflicting lock, 0 when none does, -1 when the file cannot be
// opened or probed.
[[nodiscard]] int pf_lock_conflicts(const char* path, int kind);
// flags 0: read-only descriptor under a read lock (a missing file fails with
// ENOENT). Other flags (O_RDWR): write lock; a missing file is created. A
// lock held elsewhere fails at once with EWOULDBLOCK. Only a regular file is
// opened: anything else at the name fails (EISDIR, EINVAL).
[[nodiscard]] int pf_open_locked(const char* path, int flags);
// Copies src over dst in place under locks (dst keeps its inode): the new
// content is written from offset 0, then dst is cut to the new size and
// synced, so dst is never left empty. 1 copied, -1 failed.
[[nodiscard]] int pf_copy_locked(const char* src, const char* dst);

// Copies src to dst whole: src read under its read lock, dst replaced
// through the atomic writer (fixed temporary, rename) with its resting mode,
// so a kill or a full disk leaves dst as it was or the whole copy, never a
// part. The copy of a file to its backup. 1 copied, -1 failed (dst as it
// was).
[[nodiscard]] int pf_copy_whole(const char* src, const char* dst);

// Writes content from offset 0, cuts the file to its size and syncs it, so
// the file never gets shorter than both its old and its new content: 0 / -1
// (EMLINK, nothing written, for a file with a second name or of another
// owner).
[[nodiscard]] int pf_overwrite(int fd, std::span<const uint8_t> content);

// ---- The write lock of a list ----------------------------------------------

// One writer at a time for a list that the agent and the tools both change:
// an open-file-description write lock on the fixed file ".<name>_lock" beside
// the list's file <dir>/<name> (created 0600 in the directory opened without
// following a link, never removed), so the lock outlives the rename that
// replaces the list's file. A read-modify-store holds it from its read (of
// the file or of the module's list) until the new file is renamed into place;
// a load that refills an empty module list from the file holds it too, so it
// never reads a file a change has not yet written. The lock is the file the
// name leads to once it is held (taken first, then the name looked at
// again): a regular file of this program's own there is never removed or
// replaced, whatever other names it has; a link, FIFO, device or directory
// planted there goes, and another user's file is never written
// (take_back_foreign_lock: its name taken back when it has another, the
// lock refused with EPERM when not).
//
// A process that already holds the lock of a path holds it again at once
// (nested holds share the first). Another process waits for it at most
// wait_ms (kPfListLockWaitMs unless said), sleeping between tries, then gets
// EWOULDBLOCK. A build with the test seams waits at most
// KV_TEST_LIST_LOCK_WAIT_MS when that is set.
inline constexpr int kPfListLockWaitMs = 5000;

// wait_ms, or KV_TEST_LIST_LOCK_WAIT_MS when a build with the test seams
// has it set and it is shorter.
[[nodiscard]] int pf_list_lock_wait_ms(int wait_ms = kPfListLockWaitMs);

class PfListLock {
 public:
  explicit PfListLock(const std::string& list_path, int wait_ms = kPfListLockWaitMs);
  ~PfListLock();
  PfListLock(const PfListLock&) = delete;
  PfListLock& operator=(const PfListLock&) = delete;
  // False when the lock could not be taken (errno says why).
  [[nodiscard]] bool held() const { return held_; }

 private:
  std::string key_;
  bool held_ = false;
};

// The descriptor this process holds list_path's lock on, or -1. A program
// that inherits it holds the lock as long as it runs.
[[nodiscard]] int pf_list_lock_fd(const std::string& list_path);

// The lock file of a list file: "<dir>/.<name>_lock".
std::string pf_list_lock_path(const std::string& list_path);

// True while this process reads list_path through pf_list_read (which waits
// for writers itself and counts no pass while a mark is left); inside its
// pass under the lists' read locks, its own take of the list's lock fails
// at once.
[[nodiscard]] bool pf_list_reading_here(const std::string& list_path);

// True inside this process's pass under list_path's read lock (the pass of
// pf_list_read under the lists' locks), where no wait for its lock can end.
[[nodiscard]] bool pf_list_read_locked_here(const std::string& list_path);

// prepare (making sure of the module's list before a read of it, mending
// a killed writer's mark) run as part of that read: this process counts as
// reading the lists meanwhile (as inside pf_list_read), so a mend takes a
// list's lock only when it is free at once and leaves a live holder's mark
// to the read, which waits for writers itself and counts no pass while a
// mark is left. prepare's result.
[[nodiscard]] int pf_list_read_prepare(const std::vector<std::string>& list_paths, const std::function<int()>& prepare);

// ---- A change under way ----------------------------------------------------

// A change of a list the module holds that takes more than one step (module
// calls, then the save of its file) marks the list while it runs: the file
// "<dir>/.<name>_replace", made under the list's lock before the first
// module call and removed as this process's hold of the lock ends, before
// anybody else can take it. A writer killed in between leaves it behind: the
// module's list may then hold part of a change its file never got, and the
// next holder of the lock makes the module's list what the file holds again
// before it trusts or saves it (kv/policy_list.h, policy_list_recover).

// "<dir>/.<name>_replace".
std::string pf_list_mark_path(const std::string& list_path);

// Marks list_path as changing for the rest of this process's hold of its
// lock: 0 (also when this hold marked it already, or a killed writer's mark
// is taken over); -1 with errno, ENOLCK when this process does not hold the
// lock. Made in the directory opened without following a link, never through
// a link at the name; a link, FIFO or empty directory at the name is removed
// first (none is a mark), anything else there refuses.
[[nodiscard]] int pf_list_mark(const std::string& list_path);

// The module's list could not be made to agree with its file again: the mark
// stays when the hold ends, for the next holder to mend.
void pf_list_mark_keep(const std::string& list_path);

// The module's list is the whole content just saved: a mark kept by this
// hold goes again as the hold ends.
void pf_list_mark_settle(const std::string& list_path);

// True when this process's hold of list_path's lock keeps its mark
// (pf_list_mark_keep): the module's list is known not to agree with its file.
[[nodiscard]] bool pf_list_mark_kept(const std::string& list_path);

// 1 when list_path's mark (a regular file) is there and no hold of this process made it (a
// killed writer's, when the caller holds the lock), 0 when there is none or
// it is this process's own, -1 with errno when it cannot be looked at.
[[nodiscard]] int pf_list_mark_left(const std::string& list_path);

// ---- Locks this process holds ------------------------------------------------

// The list locks (PfListLock) and the other file locks of the library that
// this process holds now. Nothing may wait on a console while one is held:
// the agent's wire layer holds its output back until the count is 0 again.
[[nodiscard]] int pf_locks_held();
// Called each time the count drops back to 0 (one hook per process).
void pf_set_locks_left_hook(void (*hook)());
// Called each time the count rises from 0, once the lock is held (one hook
// per process): what the process says from then on can be held back.
void pf_set_locks_taken_hook(void (*hook)());
// The count of a lock kept by another module: a hold begins, a hold ends.
void pf_lock_hold_begin();
void pf_lock_hold_end();

// ---- Reads beside the writers of a list ------------------------------------

// A reader of a list that never makes a writer fail: every writer bumps a
// change count kept in the list's lock file as it takes the lock, and the
// reader runs its read again until one ran whole with no writer holding the
// lock and the count unchanged from before its look for a writer to its
// end, the lock names still leading to the files it looked at: one version
// of the list. A lock file with more in it than a count (writers write no
// count over such content) is read under the read locks below from the
// first pass. While a writer holds a lock the reader waits
// (the writer goes first). Readers of a list take turns with each other (a
// lock file ".<name>_lock_read" no writer takes, made by the list's writers:
// a reader makes no file), so however many read at once, a writer's module
// calls queue behind one reader's at most.
//
// A reader held up by kPfListReadPassesFree writers (one it found holding a
// lock, or one that came during its pass) reads once under read locks of
// the lists' lock files, taken all at once when no writer holds one; from
// then on writers about to take a lock let it go first (at most
// 2 s, and not while they hold another list's lock), so a
// reader finishes within about one change and one pass beside a busy
// editor. A writer whose wait ends while only readers hold its lock waits
// on for their pass (at most kPfListReadPassMs more): no writer fails
// because of a reader. Inside its pass under the read locks (a mend), this
// process's own take of one of those lists' locks fails at once with
// EWOULDBLOCK instead of waiting on itself; a mend that fails so is done
// after the read locks are let go, before the pass counts.
//
// A pass counts only when no killed writer's mark is left on the lists
// (pf_list_mark_left): the module's list may then hold a change its file
// never got. Before each pass mend() looks for one and mends it: 0 nothing
// left, 1 something was left (mended, or a live writer's: the read begins
// again), -1 failed (errno; the read fails). Without mend, a mark is waited
// out like a writer.
//
// read(writer_came) gives 0 done, -1 failed (errno); it calls writer_came()
// between its steps and, when that is true, stops and gives -1: its work is
// thrown away and begun again. A failure while the count moved is begun
// again too. When this process already holds one of the locks, read runs
// once under it. The reader gives up (EWOULDBLOCK) only when writers kept
// it from one whole pass for kPfListReadWaitMs by the clock. A reader that
// does not have its turn within kPfListTurnWaitMs (the reader before it
// stopped in its turn) reads without it. 0; -1 with errno (the read's own,
// or EWOULDBLOCK).
inline constexpr int kPfListReadWaitMs = 60000;
inline constexpr int kPfListTurnWaitMs = kPfListLockWaitMs;
// The longest one reader's pass under its read locks is waited on by a
// writer (a reader stopped there holds no writer for longer).
inline constexpr int kPfListReadPassMs = 2 * kPfListLockWaitMs;
inline constexpr int kPfListReadPassesFree = 1;
[[nodiscard]] int pf_list_read(const std::vector<std::string>& list_paths,
                 const std::function<int(const std::function<bool()>& writer_came)>& read,
                 const std::function<int()>& mend = nullptr);

// ---- Update protocols shared by the database modules -------------------

// When the backup exists, its content (read under its read lock) becomes
// the missing file, through the atomic writer: a kill leaves no file or the
// whole one, never a part. 1 restored (or a file was put there meanwhile,
// which is kept), 0 no backup, -1 the restore failed (no file made).
[[nodiscard]] int pf_restore_from_backup(const char* path, const char* backup);

// A file as it was before a change: its bytes and mode, or that there was
// none. Not readable (a failed read, or no regular file there): it cannot be
// put back.
struct PfFileCopy {
  bool readable = false;
  bool present = false;
  std::string bytes;
  mode_t mode = 0444;
};
PfFileCopy pf_file_copy(const std::string& path);

// Puts path back as copy held it, when it differs now (atomic_write_file,
// or an unlink when there was none): 0, or -1 with errno.
[[nodiscard]] int pf_put_file_back(const std::string& path, const PfFileCopy& copy);

// Reads the whole content of an open file from offset 0. A read that ends
// early is a failure (-1, errno EIO when the file shrank under us).
[[nodiscard]] int pf_read_all(int fd, std::vector<uint8_t>& out);

// List rewrite: data (size bytes) goes to the path's fixed temporary
// (atomic_write_file_staged), which is synced; the current file is copied to
// the backup (a failure refuses the rewrite; a rename that fails after puts
// the backup back); the temporary file is renamed over path,
// which is set to 0444. The caller holds the list's lock: temporaries a killed
// writer left (by their exact names, writer_temp_name) are removed.
// 1 installed; -1 with 10016 (no data), 10017 (temporary file not created or
// not written whole, file and backup unchanged), 10018 (rename failed).
[[nodiscard]] int pf_list_rewrite(const char* path, const char* backup, const void* data, size_t size, time_t when);

// Loads a finished temporary file into the module: the descriptor is at
// offset 0. Returns 0 when loaded; anything else refuses the new content
// (the callback sets errno).
using PfModuleLoad = std::function<int(int fd, off_t size)>;

// Edit rewrite, from step 3 on: content is the edited file. locked_fd is the
// file's read-locked descriptor (or -1 when there is none) and is released
// here in every case. The content goes to the path's fixed temporary
// (leftovers removed, as pf_list_rewrite) and is synced; the backup is
// written with it (a backup that cannot be written refuses the change);
// unless load is empty it is loaded into the module, and a refusal removes
// the temporary file and leaves file, backup and module unchanged; then the
// temporary file is renamed over path, which is set to 0444. When it cannot
// be renamed the backup gets its previous content and the module the old
// content back through load (locked_fd at offset 0), so load reads what it
// loads from the descriptor it is given. 1 done, -1 failed (errno of the
// failing step; the load's own errno for a refusal).
[[nodiscard]] int pf_edit_rewrite(const char* path, const char* backup, int locked_fd, std::span<const uint8_t> content,
                    time_t when, const PfModuleLoad& load);

}  // namespace kv
