// The one list-file protocol of the policy lists the module holds (setuid
// and kill lists, file ACLs, file groups, allowed commands, service rules):
// where a list's file lives, the module-state gate, the load of a file into
// the module, ensure-loaded, the read-back of the module's list, and the save
// of a text policy file.
//
// The module is the master: a list is read into the module at module start
// and whenever the module's list of that kind is found empty; after each
// change the module's list is written back to the file.
//
// One writer at a time: a change holds the list's write lock (PfListLock on
// the list's file, kv/pf.h) from before it reads the module's list until its
// file is renamed into place, and ensure-loaded takes the same lock before it
// loads the file, so a read never loads a file a change has not yet written.
// A change is saved before anybody is told it is done; when the save fails the
// module's list is put back from a copy of its entries taken under the lock
// before the change (a load of the file would re-resolve names and refuse
// paths gone since), so module and file agree.
//
// A writer killed between its module calls and its save leaves the list's
// mark (kv/pf.h, pf_list_mark): the module may hold part of a change the
// file never got. Whoever next prepares the list makes the module's list
// what the file holds before anything reads, changes or saves it.
//
// Saving never writes in place: the whole text is formatted first, then goes
// to the target's fixed temporary (writer_temp_name) beside it (atomic_write_file:
// made O_EXCL|O_NOFOLLOW under its own flock, what a killed
// writer left removed first), is written and synced in full, and is renamed over the target with an
// explicit mode whatever the umask. Before the rename the current file can be
// kept under a backup name (mode 0444). A failed save removes the temporary
// file and leaves the old file (and the backup) as they were.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kv/errors.h"
#include "kv/pf.h"
#include "kv/seams.h"

namespace kv {

// Mode of a saved policy list file.
inline constexpr mode_t kPolicyFileMode = 0644;

// "<root>/<dir>/<name>": the root is looked up (reza_get_root) and one
// trailing '/' removed from the KV_ROOT buffer. 0; -1 with the lookup's code,
// 22 for missing arguments, ENAMETOOLONG when it does not fit in size (a
// path is never cut short).
[[nodiscard]] int root_path_join(char* out, size_t size, const char* dir, const char* name);

// A list file in the data directory and its backup ".<name>_bak" beside it.
struct PolicyFilePaths {
  std::string file;
  std::string backup;
};
// 0; -1 with the root lookup's code.
[[nodiscard]] int policy_file_paths(const char* name, PolicyFilePaths* out);

// 0 when the module is stopped or running (state 0 or 1); otherwise -1 with
// 10101 (not loaded, or the state cannot be read).
[[nodiscard]] int policy_module_ready();

// ---- load ---------------------------------------------------------------------

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

// Opens a list file for reading: 10072 when it does not exist, 10073 when it
// is not a regular file or cannot be opened for another reason.
UniqueFile policy_file_open(const std::string& path);

// The data-directory list file name opened for reading (policy_file_open):
// 0 with *out the file, or none when there is no file; -1 with errno.
[[nodiscard]] int policy_list_file_open(const char* name, UniqueFile* out);

// One step of a load: reads the next entry from the stream and adds it to the
// module. 1 one entry done (added or skipped), 0 end of file, -1 failure with
// the code in errno.
using PolicyLoadStep = std::function<int(std::FILE*)>;

// The write lock of the data-directory list file name: held() false (errno
// set) when the root cannot be looked up or the lock not had in time.
class PolicyListLock {
 public:
  explicit PolicyListLock(const char* name);
  [[nodiscard]] bool held() const { return lock_ && lock_->held(); }

 private:
  std::unique_ptr<PfListLock> lock_;
};

// Loads the data-directory file name into the module step by step, under
// the list's write lock, after the
// state gate (10101, nothing called then). The first
// failure closes the file, empties the module's list of that kind with clear
// and returns -1 with the step's code; a clear that fails keeps the list's
// mark (pf_list_mark_keep), so no save writes the part loaded over the
// file before the next one to prepare the list mends it. 0 at the end of the file; -1 with the
// code of the root lookup or of policy_file_open (nothing cleared then). The
// load does not remove entries the module already holds. The list is marked
// as changing while the entries go in (pf_list_mark), so a load killed
// half-way is mended by the next one who holds the lock.
[[nodiscard]] int policy_list_load(const char* name, int (*clear)(), const PolicyLoadStep& step);

// Ensure-loaded: first a change killed half-way is mended (the list's mark
// left behind, policy_list_recover with reload). Then, when the module's
// count is 0, the list's write lock is
// taken, the count asked again and, still 0, load runs (not while this
// process replaces the list, PolicyFileReplace); 0, or -1 with the
// load's code when it fails for another reason than a missing file (10072).
// A count that fails gives -1 with its errno; so does a lock not had.
[[nodiscard]] int policy_ensure_loaded(const char* name, int (*count)(), int (*load)(), int (*reload)());

// What every get, list, add, modify and delete of a list does first: the
// state gate (10101), then ensure-loaded. 0 / -1 with errno.
[[nodiscard]] int policy_list_prepare(const char* name, int (*count)(), int (*load)(), int (*reload)());

// ---- what a load left out ------------------------------------------------------

// A load that leaves an entry out (its path gone from the host) records it
// by its key in the list's record ".<name>_left_out" beside its file. The
// record proves what it was made from: its first line holds the
// fingerprint of the list's file it pairs with (the file the load read, or
// the one the save that wrote it renamed into place), and it is written
// with the list by every load and every save of it (written before the
// save's rename, put back when the rename fails) and put back with the list
// by a change of the file policy that fails. A save keeps in the file the
// entries the record names that the module does not hold and no change
// since removed; a file entry the module lacks for any other reason (a
// member or an ACL removed while its path was gone) goes. A record that is
// absent, unreadable, without its proof or of another version of the list
// proves nothing: the save then keeps every entry of the file the module
// lacks (and no change since removed), and its record names them.

// The record's path beside list_path.
std::string policy_left_out_path(const std::string& list_path);

// Collects what a load of the list name in this process leaves out while it
// lives (the outermost one only, when loads nest). The record a load of a
// list that keeps one would replace is removed when the load begins, so a
// load whose record cannot be written leaves none (nothing known).
// commit() writes the record for the file the load read (read_fd, a
// descriptor of it), or for the list's file as it stands: 0; -1 with errno.
class PolicyLeftOutLoad {
 public:
  explicit PolicyLeftOutLoad(const char* name);
  ~PolicyLeftOutLoad();
  PolicyLeftOutLoad(const PolicyLeftOutLoad&) = delete;
  PolicyLeftOutLoad& operator=(const PolicyLeftOutLoad&) = delete;
  [[nodiscard]] int commit(int read_fd = -1);
  // The record of an earlier load could not be removed: it may name what
  // this load did not leave out.
  bool stale() const { return stale_; }

 private:
  std::string name_;
  bool registered_ = false;
  bool stale_ = false;
};

// An entry a load of the list name left out, by its key (nothing when no
// load of it is collecting here).
void policy_left_out_note(const char* name, const std::string& key);

// The record of the list name as a save finds it.
struct PolicyLeftOut {
  std::set<std::string> keys;  // what it names
  bool known = false;          // it pairs with the list's file as it stands
  bool present = false;        // a regular file stood at its name
  bool unreadable = false;     // something stood there that cannot be read as one
  std::string bytes;           // its content then
};

// The list's record beside the list's file as it stands (the caller holds
// the list's lock). An unreadable record is logged and proves nothing. 0;
// -1 with the root lookup's code, or 22.
[[nodiscard]] int policy_left_out_read(const char* name, PolicyLeftOut* out);

// Writes the list's record naming keys for the list's file content (what a
// save is about to rename into place): 0; -1 with errno.
[[nodiscard]] int policy_left_out_write(const char* name, const std::set<std::string>& keys,
                                        std::string_view content);

// The record as read puts back (none when there was none): 0; -1 with errno
// (what stands there then proves nothing of the list).
[[nodiscard]] int policy_left_out_put_back(const char* name, const PolicyLeftOut& read);

// ---- a change killed half-way ---------------------------------------------------

// When a writer killed in the middle of a change left the list's mark
// (kv/pf.h, pf_list_mark_left), the module's list is made what the list's
// file holds again: under the list's lock (while a live process holds it,
// waited for as long as the mark stays: the mark may be the holder's own,
// or a killed writer's the holder dies without mending; the mark gone
// meanwhile leaves nothing to mend; the lock not had in time: -1 with
// EWOULDBLOCK, never a read of the list unmended; inside this process's
// pf_list_read of the list, which waits for writers itself and counts no
// pass while the mark is left: the lock only when it is free at once, else
// 0 with the mark left for the reader's next look), the mark looked at again
// and taken over, the temporaries the killed writer left (the file's and
// its backup's) removed, then reload. The mark goes as the lock is let go
// once reload ran. A reload that cannot finish (a file it cannot read or
// that holds a damaged entry, a module step refused) must leave the
// module's list as it was and give -1: the mark stays for the next one and
// the request fails with reload's errno. backup_path, when given, names the
// file's backup whose temporaries go too. 0 (nothing left, or mended); -1.
[[nodiscard]] int policy_list_recover(const std::string& list_path, const std::function<int()>& reload,
                        const std::string& backup_path = {});

// What a reader does before a pass it takes as one version of list_path
// (the mend of pf_list_read): a change of several files killed half-way
// puts the list's file back (policy_journal_recover), and a killed writer's
// mark makes the module's list what the file holds (mend: the list's
// policy_list_recover; none for a list no change marks, whose mark is
// never looked at). 0 nothing was left (the pass may count); 1
// something was, mended or a live writer's (the read begins again); -1 with
// errno when a mend failed.
[[nodiscard]] int policy_read_mend(const std::string& list_path, const std::function<int()>& mend);

// Marks the data-directory list name as changing for the rest of this
// process's hold of its lock (pf_list_mark): what a change of the module's
// list does before its first module call when it is not made through
// policy_list_change. 0 / -1 with errno (ENOLCK without the list's lock).
[[nodiscard]] int policy_list_mark(const char* name);
// The module's list could not be put back: the mark stays when the lock is
// let go (pf_list_mark_keep).
void policy_list_mark_keep(const char* name);

// The mend of a list keyed by path: the whole data-directory file name read
// through check (a step that reads one entry and calls no module) before
// the module's list is touched, then emptied (clear) and the file loaded
// into it (a missing file: an empty list). A file that cannot be read or
// holds a damaged entry gives -1 with nothing changed; a load the module
// refuses gives -1 after put_back, which makes the module's list what it
// was before (a copy the caller took). 0 / -1 with errno.
[[nodiscard]] int policy_list_reload(const char* name, int (*clear)(), int (*load)(), const PolicyLoadStep& check,
                       const std::function<int()>& put_back);

// The module's list through its count and list operations: 0 and the records
// in the module's order (none for a count of 0); -1 with the module's errno.
// Two module calls: a change of another process between them answers part
// of its list, so a reader goes through policy_module_list_read.
template <class T>
[[nodiscard]] int policy_module_list(int (*count)(), int (*list)(T*, int), std::vector<T>& out) {
  out.clear();
  const int n = count();
  if (n < 0) return -1;
  if (n == 0) return 0;
  seam_stop_point("policy_module_counted");
  std::vector<T> buf(static_cast<size_t>(n));
  const int got = list(buf.data(), n);
  if (got < 0) return -1;
  buf.resize(static_cast<size_t>(got));
  out = std::move(buf);
  return 0;
}

// The module's list of the data-directory list name as one version of it,
// beside its writers (pf_list_read): no lock a writer waits for, the read
// begun again until no change came during it. Under this process's own
// hold of the list's lock, its list as it stands. 0 / -1 with errno.
// A pass counts only with no killed writer's mark left (policy_read_mend
// with reload).
template <class T>
[[nodiscard]] int policy_module_list_read(const char* name, int (*count)(), int (*list)(T*, int), int (*reload)(),
                            std::vector<T>& out) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  return pf_list_read(
      {paths.file}, [&](const std::function<bool()>&) { return policy_module_list(count, list, out); },
      [&] { return policy_read_mend(paths.file, [&] { return policy_list_recover(paths.file, reload); }); });
}

// The get-list of a list: prepare (gate and ensure-loaded), then the module's
// list into out (policy_module_list_read) and its length into n. 22 for
// missing outputs.
template <class T>
[[nodiscard]] int policy_list_get(const char* name, int (*count)(), int (*list)(T*, int), int (*load)(), int (*reload)(),
                    std::vector<T>* out, int* n) {
  if (out == nullptr || n == nullptr) return err_set(EINVAL);
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0 ||
      pf_list_read_prepare({paths.file}, [&] { return policy_list_prepare(name, count, load, reload); }) != 0)
    return -1;
  if (policy_module_list_read(name, count, list, reload, *out) != 0) return -1;
  *n = static_cast<int>(out->size());
  return 0;
}

// One entry of the data-directory list name read whole: its header and what
// the module gives with it are calls of their own, so a change between them
// would answer parts of two versions, and a live change's entry is not yet
// committed. Prepared as a read (pf_list_read_prepare), then read (which
// starts from the asked entry each pass) as one version beside the list's
// writers through pf_list_read, never while a killed writer's mark is left.
// Under this process's own hold of the list's lock, read as it stands.
// read's result; -1 with errno.
[[nodiscard]] int policy_entry_read(const char* name, int (*count)(), int (*load)(), int (*reload)(),
                      const std::function<int()>& read);

// ---- save ---------------------------------------------------------------------

// Writes the file's text to the stream: 0, or -1 with errno (a writer that
// meets an entry it cannot write sets its code; the save gives 10080 when no
// code is set).
using PolicyWriter = std::function<int(std::FILE*)>;

// Replaces path with what write produces, as described at the top. backup
// empty: none kept. 0; -1 with errno: 10017 when the backup name is taken by
// something other than a regular file; the writer's own code when it fails;
// 10080 when the file cannot be written or renamed.
// before_rename, when given, runs on the whole text once it is formatted,
// before anything on disk changes; its failure (-1 with errno) is the save's.
[[nodiscard]] int policy_file_write(const std::string& path, const std::string& backup, mode_t mode,
                                    const PolicyWriter& write,
                                    const std::function<int(std::string_view)>& before_rename = nullptr);

// Whether a save of the data-directory file name can begin: its temporary
// and backup names are free or regular files. 0; -1 with 10017 (the save
// would refuse) or the root lookup's code. A change of several files checks
// every one first, so a file that cannot be saved stops it before anything
// changed.
[[nodiscard]] int policy_file_writable(const char* name);

// Whether the module's list may be written over its file now (the caller
// holds the list's lock): not while a mark another writer left is there,
// nor while this hold keeps its own (pf_list_mark_keep), for the module's
// list may then hold what its file never had, or only part of the file.
// 0; -1 with 10080, or errno when the mark cannot be looked at.
[[nodiscard]] int policy_list_save_allowed(const std::string& list_path);

// The save of a list the module holds: the state gate (10101), refused
// while the list is marked (policy_list_save_allowed), then
// policy_file_write of the data-directory file name with its backup and
// kPolicyFileMode.
[[nodiscard]] int policy_list_save(const char* name, const PolicyWriter& write,
                                   const std::function<int(std::string_view)>& before_rename = nullptr);

// policy_list_save of a list the module hands out whole: each entry of the
// module's list in its order through write_entry (0, or -1 with errno).
template <class T, class WriteEntry>
[[nodiscard]] int policy_list_save_all(const char* name, int (*count)(), int (*list)(T*, int), WriteEntry write_entry,
                                       const std::function<int(std::string_view)>& before_rename = nullptr) {
  return policy_list_save(
      name,
      [&](std::FILE* f) {
        std::vector<T> entries;
        if (policy_module_list(count, list, entries) != 0) return -1;
        for (const auto& e : entries)
          if (write_entry(f, e) != 0) return -1;
        return 0;
      },
      before_rename);
}

// What a save writes when the file holds entries the module left out (a
// path gone from the host at the load): the module's entries in its order,
// each entry of the file that is to be kept right after the entry the file
// held before it (or first, with none before it), in the file's order. held
// gives the module's place of a file entry (or npos), keep whether a file
// entry not held stays. The order of the output: (true, module index) or
// (false, file index).
template <class FileEntry>
std::vector<std::pair<bool, std::size_t>> policy_merge_left_out(std::size_t module_count,
                                                                const std::vector<FileEntry>& file,
                                                                const std::function<std::size_t(const FileEntry&)>& held,
                                                                const std::function<bool(const FileEntry&)>& keep) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::vector<std::size_t>> after(module_count + 1);  // the last: before every module entry
  std::size_t anchor = module_count;
  for (std::size_t i = 0; i < file.size(); ++i) {
    const std::size_t at = held(file[i]);
    if (at != kNone && at < module_count) {
      anchor = at;
    } else if (keep(file[i])) {
      after[anchor].push_back(i);
    }
  }
  std::vector<std::pair<bool, std::size_t>> out;
  for (std::size_t i : after[module_count]) out.push_back({false, i});
  for (std::size_t m = 0; m < module_count; ++m) {
    out.push_back({true, m});
    for (std::size_t i : after[m]) out.push_back({false, i});
  }
  return out;
}

// ---- replacement --------------------------------------------------------------

// A whole-list replacement empties the module's list, adds the new entries
// and saves once, when the new list is complete: the file holds the old list
// or the new one entire, whenever the replacement stops. While a
// PolicyFileReplace of a list file lives, ensure-loaded does not load that
// file into the emptied module (this process replaces the list), and every
// save of the file through policy_file_write keeps the content the file had
// when the replace began as its backup, never an intermediate save.
// restore() puts that content back in place (and a backup it turned), for a
// replacement that is undone. The caller holds the list's lock for the whole
// replacement. One replace per file at a time: a second one of the same file
// while the first lives does nothing.
class PolicyFileReplace {
 public:
  // A data-directory list file by name, or a file by its path.
  explicit PolicyFileReplace(const char* name);
  explicit PolicyFileReplace(std::string path);
  ~PolicyFileReplace();
  PolicyFileReplace(const PolicyFileReplace&) = delete;
  PolicyFileReplace& operator=(const PolicyFileReplace&) = delete;
  // The file's previous content was read (or there was no file). False (errno
  // set) when it exists but cannot be read: no save under the replace then
  // keeps a backup, and restore() fails.
  [[nodiscard]] bool ok() const { return ok_; }
  // The file's path.
  const std::string& path() const { return path_; }
  // The file as it was: its content and mode again, or no file when there
  // was none; a backup a save under the replace turned is put back too.
  // Only a file that differs is written. 0; -1 with errno.
  [[nodiscard]] int restore() const;

 private:
  friend int policy_file_write(const std::string&, const std::string&, mode_t, const PolicyWriter&,
                               const std::function<int(std::string_view)>&);
  void take();
  std::string path_;
  bool ok_ = false;
  bool registered_ = false;
  bool existed_ = false;
  mode_t mode_ = kPolicyFileMode;
  std::string content_;
  // The backup a save turned, and what it held before (nullopt: none).
  mutable bool backup_kept_ = false;
  mutable std::string backup_path_;
  mutable std::optional<std::string> backup_before_;
};

// ---- put-back of a failed change --------------------------------------------

// How the entries of a list keyed by path are compared and set back.
template <class E>
struct EntryPutBackOps {
  std::function<bool(const E&, const E&)> same_key;
  std::function<bool(const E&, const E&)> same;  // every byte alike
  std::function<int(const E&)> del, mod, add;
};

// Makes the module's list (now) what before holds again, in before's order,
// touching only what changed: entries added since are removed, changed ones
// set back, removed ones added again in their place. The module adds at the
// end, so from the first entry it lost (or holds out of order) on, every
// entry of before goes out and comes back in before's order. A reload of the file would re-resolve
// names and flags and refuse paths gone since. 0 / -1 with errno.
template <class E>
[[nodiscard]] int policy_entries_put_back(const std::vector<E>& before, const std::vector<E>& now, const EntryPutBackOps<E>& ops) {
  auto find = [&](const std::vector<E>& in, const E& e) -> const E* {
    for (const auto& x : in)
      if (ops.same_key(x, e)) return &x;
    return nullptr;
  };
  for (const E& e : now)
    if (find(before, e) == nullptr && ops.del(e) != 0) return -1;
  // The first place where the module's entries of before are not before's
  // in its order (one missing, or one moved).
  std::vector<const E*> kept;
  for (const E& e : now)
    if (find(before, e) != nullptr) kept.push_back(&e);
  size_t lost = 0;
  while (lost < before.size() && lost < kept.size() && ops.same_key(*kept[lost], before[lost])) ++lost;
  // One entry the module refuses (its path gone since) keeps none of the
  // others from coming back.
  int r = 0;
  int code = 0;
  auto step = [&](bool ok) {
    if (ok) return;
    r = -1;
    code = errno;
  };
  for (size_t i = 0; i < lost; ++i) {
    const E* cur = find(now, before[i]);
    step(ops.same(*cur, before[i]) || ops.mod(before[i]) == 0);
  }
  for (size_t i = lost; i < before.size(); ++i)
    if (find(now, before[i]) != nullptr) step(ops.del(before[i]) == 0);
  for (size_t i = lost; i < before.size(); ++i) step(ops.add(before[i]) == 0);
  if (r != 0) errno = code;
  return r;
}

// A list of plain records keyed by their path field, as the module hands it
// out whole (setuid and kill lists).
template <class E>
[[nodiscard]] int policy_records_put_back(const std::vector<E>& before, int (*count)(), int (*list)(E*, int),
                            int (*del)(const E*), int (*mod)(const E*), int (*add)(const E*)) {
  std::vector<E> now;
  if (policy_module_list(count, list, now) != 0) return -1;
  EntryPutBackOps<E> ops{
      [](const E& a, const E& b) { return std::strncmp(a.path, b.path, sizeof a.path) == 0; },
      [](const E& a, const E& b) { return std::memcmp(&a, &b, sizeof a) == 0; },
      [&](const E& e) { return del(&e); }, [&](const E& e) { return mod(&e); }, [&](const E& e) { return add(&e); }};
  return policy_entries_put_back(before, now, ops);
}

// ---- change -------------------------------------------------------------------

// A change that brings a list's whole new content (a replacement of the
// whole list, a clear of it), while it lives in this process. The list's
// mend before it (a killed writer's mark, the file policy's journal) that
// cannot finish (a damaged or unreadable file, an entry the module refuses)
// does not refuse it: the module keeps what it holds, the change replaces
// it, and its save settles the mark. A change that fails then and puts the
// module's list back keeps the mark for the next one to mend.
class PolicyWholeChange {
 public:
  explicit PolicyWholeChange(const char* name);
  ~PolicyWholeChange();
  PolicyWholeChange(const PolicyWholeChange&) = delete;
  PolicyWholeChange& operator=(const PolicyWholeChange&) = delete;

 private:
  friend int policy_whole_change_goes_on(const std::string& list_path);
  friend bool policy_whole_change_unmended(const char* name);
  std::string path_;
  bool registered_ = false;
  bool unmended_ = false;  // the mend before it could not finish
};

// True while a PolicyWholeChange of the list name lives in this process.
[[nodiscard]] bool policy_whole_change_live(const char* name);

// True while a PolicyWholeChange of the list name lives whose mend could
// not finish: what the module held then is no list its file holds, and a
// put-back of it keeps the mark.
[[nodiscard]] bool policy_whole_change_unmended(const char* name);

// A mend of list_path that could not finish (policy_list_recover, the file
// policy's journal, a load of a damaged file): 0 while a PolicyWholeChange
// of the list lives here, which goes on and is marked unmended (the mark
// stays until its save); -1, errno kept, when none lives.
[[nodiscard]] int policy_whole_change_goes_on(const std::string& list_path);

// What the change of one list needs besides the change itself.
struct PolicyListOps {
  const char* name;  // the file in the data directory
  int (*count)();
  int (*load)();   // the file into the module
  int (*clear)();  // empties the module's list
  int (*save)();   // the module's list into the file
  int (*reload)();  // the module's list made what the file holds (policy_list_recover)
};

// The save of a change made under the list's write lock: 0; when the save
// fails, the module's list is put back from the file, which the failed save
// left as it was (clear, then load), and -1 with the save's code.
// A list whose load does not give back what the module held (a clear and a
// load would leave the module without the list for a while, and re-resolve
// names) passes put_back instead, which makes the module's list what it
// was before the change from a copy taken then. A put-back that fails keeps
// the list's mark (pf_list_mark_keep), so the next holder of the lock mends
// the module's list from the file.
[[nodiscard]] int policy_list_commit(const PolicyListOps& ops, const std::function<int()>& put_back = nullptr);

// One change of a list and its save as one step, before any reply: under the
// list's write lock, the state gate and ensure-loaded, a list file that is
// there but cannot be read refused (nothing to put back from), the list
// marked as changing (pf_list_mark: a mark that cannot be made refuses the
// change), then change (0 changed,
// 1 nothing to save, or -1 with errno), then save. When
// the save fails, the
// module's list is put back from the file (clear, then load) and the save's
// code is returned. 0 / -1 with errno.
// put_back, when given, replaces clear and load (policy_list_commit), and
// also undoes a change that gives -1 after some of its steps went through;
// without it, a change that gives -1 must have left the module unchanged.
[[nodiscard]] int policy_list_change(const PolicyListOps& ops, const std::function<int()>& change,
                       const std::function<int()>& put_back = nullptr);

// The change of a list of plain records (policy_list_change), put back from
// the module's records as they were before the change, never from the file.
template <class E>
[[nodiscard]] int policy_records_change(const PolicyListOps& ops, int (*list)(E*, int), int (*del)(const E*),
                          int (*mod)(const E*), int (*add)(const E*), const std::function<int()>& change) {
  // Nothing is put back before the copy is whole.
  std::optional<std::vector<E>> before;
  return policy_list_change(
      ops,
      [&] {
        std::vector<E> copy;
        if (policy_module_list(ops.count, list, copy) != 0) return -1;
        before = std::move(copy);
        return change();
      },
      [&] { return before ? policy_records_put_back(*before, ops.count, list, del, mod, add) : 0; });
}

}  // namespace kv
