// The file policy's files changed as one (kv/policy_journal.h).
#include "kv/policy_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/fileutil.h"
#include "kv/pf.h"
#include "kv/pgroup.h"
#include "kv/policy_list.h"
#include "kv/seams.h"
#include "kv/sha1.h"
#include "kv/syslog_sink.h"

namespace kv {

namespace {

struct JournalList {
  const char* name;
  bool marked;       // a change marks it (pf_list_mark): the module holds it
  int (*reload)();   // the module's list made what its file holds
};
// In the order of their locks.
constexpr JournalList kLists[] = {
    {kFileGroupFileName, true, fgroup_reload}, {kFileAclFileName, true, facl_reload}, {kPolicyGroupFileName, false, nullptr}};

constexpr const char* kMark = ".file_policy_change";

// The pid whose journal lives (0: none): its own change is never mended.
pid_t g_live = 0;
bool live_here() { return g_live != 0 && g_live == ::getpid(); }

const JournalList* list_of(const char* name) {
  for (const JournalList& l : kLists)
    if (std::string_view(l.name) == name) return &l;
  return nullptr;
}

// A file of a list that is kept (the list's file or its backup) and the
// names it is kept under: its version before the change (a link, or the
// note that there was none), and the versions the change saved over it
// (the last one and the one before, written before each rename).
struct Item {
  std::string file, before, none, after, after_prev;
};
struct Items {
  Item at[2];
};
Item item_of(const std::string& f) {
  return {f, "." + f + "_before", "." + f + "_before_none", "." + f + "_after", "." + f + "_after_prev"};
}
Items items_of(const char* name) {
  const std::string n(name);
  return {{item_of(n), item_of("." + n + "_bak")}};
}

// The data directory, opened without following a link.
UniqueFd open_data_dir() {
  PolicyFilePaths paths;
  if (policy_file_paths(kPolicyGroupFileName, &paths) != 0) return UniqueFd();
  const std::string dir = paths.file.substr(0, paths.file.rfind('/'));
  return UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool there(int dfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// A name of the record goes, whatever is at it: an empty directory planted
// there would otherwise fail every mend and every change for good.
int remove_name(int dfd, const std::string& name) {
  if (::unlinkat(dfd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
  if (errno != EISDIR && errno != EPERM) return -1;
  return ::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT ? 0 : -1;
}

bool list_left(int dfd, const char* name) {
  for (const Item& i : items_of(name).at)
    if (there(dfd, i.before) || there(dfd, i.none) || there(dfd, i.after) || there(dfd, i.after_prev)) return true;
  return false;
}

// The content of a regular file at name: nullopt when there is none; a
// name that is no regular file or cannot be read reads as unreadable.
struct Content {
  bool readable = true;
  std::optional<std::string> bytes;
};
Content content_at(int dfd, const std::string& name) {
  Content c;
  const UniqueFd fd(::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    c.readable = errno == ENOENT;
    return c;
  }
  struct stat st {};
  std::vector<uint8_t> bytes;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || pf_read_all(fd.get(), bytes) != 0) {
    c.readable = false;
    return c;
  }
  c.bytes.emplace(bytes.begin(), bytes.end());
  return c;
}

// The fingerprint of a version: a link keeps the file's inode, which an
// edit in place changes along with the file, so the mark also holds what
// each kept version was when it was kept.
std::string fingerprint(const std::string& bytes) { return sha1_hex(bytes); }

// The mark's fingerprints by file name (none from a mark made before
// they were written, or by an older writer).
std::map<std::string, std::string> recorded(int dfd) {
  std::map<std::string, std::string> out;
  const Content mark = content_at(dfd, kMark);
  if (!mark.bytes) return out;
  std::string_view rest(*mark.bytes);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) break;  // a line cut by a kill
    const std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl + 1);
    const std::size_t sp = line.rfind(' ');
    if (sp != std::string_view::npos) out[std::string(line.substr(0, sp))] = std::string(line.substr(sp + 1));
  }
  return out;
}

// What a kept file holds now against the change's record of it: its
// version before, one the change saved, or neither (changed since by
// someone else: a hand edit, a restore). A file the change kept no
// version of (no regular file then) counts as before.
enum class Held { kBefore, kAfter, kNeither };
Held judge_version(int dfd, const Item& i, const std::map<std::string, std::string>& record) {
  const bool none = there(dfd, i.none);
  if (!none && !there(dfd, i.before)) return Held::kBefore;
  const Content now = content_at(dfd, i.file);
  seam_stop_point(("policy_journal_judging_" + i.file).c_str());
  if (!now.readable) return Held::kNeither;
  if (none) {
    if (!now.bytes) return Held::kBefore;
  } else {
    const Content before = content_at(dfd, i.before);
    if (!before.readable || !before.bytes) return Held::kNeither;
    // Changed in place since it was kept: the kept version is gone.
    if (const auto it = record.find(i.file); it != record.end() && it->second != fingerprint(*before.bytes))
      return Held::kNeither;
    if (now.bytes == before.bytes) return Held::kBefore;
  }
  for (const std::string& a : {i.after, i.after_prev}) {
    const Content after = content_at(dfd, a);
    if (after.readable && after.bytes && now.bytes == after.bytes) return Held::kAfter;
  }
  return Held::kNeither;
}

// A kept version gone between two looks was put back by its list's holder
// (one that drops the record takes the mark away first): the file holds it.
Held held_version(int dfd, const Item& i, const std::map<std::string, std::string>& record) {
  const Held h = judge_version(dfd, i, record);
  return h == Held::kNeither && !there(dfd, i.before) && !there(dfd, i.none) ? Held::kBefore : h;
}

// The first kept file of the whole change that holds neither its version
// before nor one the change saved, or nullptr.
const char* changed_since(int dfd, std::string& which) {
  const std::map<std::string, std::string> record = recorded(dfd);
  for (const JournalList& l : kLists)
    for (const Item& i : items_of(l.name).at)
      if (held_version(dfd, i, record) == Held::kNeither) {
        which = i.file;
        return which.c_str();
      }
  return nullptr;
}

bool any_list_left(int dfd) {
  for (const JournalList& l : kLists)
    if (list_left(dfd, l.name)) return true;
  return false;
}

// One rename or one removal, so a put-back killed half-way is finished by
// the next one: a kept file that is no longer there was put back already.
// A rename between two links of one file (a file the change never saved)
// leaves both names: the kept one is removed then.
int put_item_back(int dfd, const Item& i) {
  if (there(dfd, i.before))
    return ::renameat(dfd, i.before.c_str(), dfd, i.file.c_str()) == 0 ? remove_name(dfd, i.before) : -1;
  if (!there(dfd, i.none)) return 0;
  if (remove_name(dfd, i.file) != 0) return -1;
  return remove_name(dfd, i.none);
}


int drop_list(int dfd, const char* name) {
  // The temporaries first: once its names are gone, nothing brings the
  // list's next holder here to clear them.
  for (const Item& i : items_of(name).at) {
    // Best effort: a leftover not cleared now goes with the list's next write.
    (void)clear_left_temps(dfd, i.after);
    (void)clear_left_temps(dfd, i.after_prev);
  }
  int r = 0;
  for (const Item& i : items_of(name).at)
    if (remove_name(dfd, i.before) != 0 || remove_name(dfd, i.none) != 0 || remove_name(dfd, i.after) != 0 ||
        remove_name(dfd, i.after_prev) != 0)
      r = -1;
  return r;
}

int put_list_back(int dfd, const char* name) {
  for (const Item& i : items_of(name).at)
    if (put_item_back(dfd, i) != 0) return -1;
  // Each file is its version before again: what the change saved goes.
  return drop_list(dfd, name);
}

// Keeps the file as it is: a link, or the note that there is none. A name
// that is no regular file is left out: no save renames over it (a save
// refuses such a backup name, a load such a file).
int keep_item(int dfd, const Item& i) {
  struct stat st {};
  if (::fstatat(dfd, i.file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return -1;
    const UniqueFd fd(::openat(dfd, i.none.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    return fd.get() < 0 ? -1 : 0;
  }
  if (!S_ISREG(st.st_mode)) return 0;
  return ::linkat(dfd, i.file.c_str(), dfd, i.before.c_str(), 0);
}

// The list's part of a change killed half-way, under the list's lock. The
// module's list is not touched here: the change marked it before its first
// module call (policy_list_mark), and the mark gives the module what the
// file, put back first, holds.
//
// Every kept file of the change is looked at before one is touched: only
// when each holds its version before or one the change saved is the
// change undone. A file that holds neither was changed since (by hand, a
// restore): the files as they stand are the truth, the whole record goes,
// and the lists' marks have the module follow the files.
int mend_list(int dfd, const JournalList& l) {
  bool unfinished = there(dfd, kMark);
  // The killed writer's temporaries go too (the list may not be saved again
  // for a long time), before the names that bring its next holder here.
  for (const Item& i : items_of(l.name).at) (void)clear_left_temps(dfd, i.file);  // best effort, as above
  if (unfinished && list_left(dfd, l.name)) {
    std::string which;
    const bool changed = changed_since(dfd, which) != nullptr;
    if (!there(dfd, kMark)) {
      // Another list's holder dropped the record while this one looked:
      // this list's part is a finished record's now.
      unfinished = false;
      if (drop_list(dfd, l.name) != 0) return -1;
    } else if (changed) {
      syslog_sink_write(LOG_WARNING,
                        "A file policy change left half-way is dropped: %s was changed since; the files are kept "
                        "as they stand.",
                        which.c_str());
      // The module's lists follow the files: each is marked as a killed
      // writer's first (its next holder loads it from its file), then the
      // record goes.
      for (const JournalList& other : kLists) {
        if (!other.marked) continue;
        std::string mark = ".";  // appended piece by piece: GCC 12 -O3 misreads "." + string as overlapping
        mark.append(other.name).append("_replace");
        const UniqueFd fd(::openat(dfd, mark.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (fd.get() < 0) return -1;
      }
      seam_kill_point();
      // The record goes before any part of it: once begun, the drop is
      // never taken for a put-back by a holder who no longer sees the
      // changed file among the parts left. This list's part goes now;
      // another list's goes with its own next holder, under its lock, with
      // the temporaries its writer left (a list the module does not hold
      // has no mark to have them cleared).
      if (remove_name(dfd, kMark) != 0) return -1;
      seam_kill_point();
      if (drop_list(dfd, l.name) != 0) return -1;
      seam_kill_point();
      unfinished = false;
    } else {
      if (put_list_back(dfd, l.name) != 0) return -1;
      seam_kill_point();
    }
  } else if (drop_list(dfd, l.name) != 0) {
    return -1;
  }
  if (unfinished && !any_list_left(dfd)) return remove_name(dfd, kMark);
  return 0;
}

}  // namespace

int policy_journal_note_save(const std::string& path, std::string_view content) {
  if (!live_here()) return 0;
  const std::size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  bool kept = false;
  for (const JournalList& l : kLists)
    for (const Item& i : items_of(l.name).at) kept = kept || i.file == name;
  if (!kept) return 0;
  const UniqueFd dfd = open_data_dir();
  if (dfd.get() < 0) return -1;
  const Item i = item_of(name);
  // The file holds the last saved version now: it stays known as the one
  // before the next while that is written.
  if (there(dfd.get(), i.after) && ::renameat(dfd.get(), i.after.c_str(), dfd.get(), i.after_prev.c_str()) != 0)
    return -1;
  const std::string dir = path.substr(0, slash + 1);
  return atomic_write_file(dir + i.after, content, 0600);
}

int policy_journal_recover(const char* name) {
  const JournalList* l = name != nullptr ? list_of(name) : nullptr;
  if (l == nullptr || live_here()) return 0;
  const UniqueFd dfd = open_data_dir();
  if (dfd.get() < 0) return errno == ENOENT ? 0 : -1;
  if (!list_left(dfd.get(), l->name) && !there(dfd.get(), kMark)) return 0;
  PolicyFilePaths paths;
  if (policy_file_paths(l->name, &paths) != 0) return -1;
  // A holder that lives mends it itself before it reads or writes.
  const PfListLock lock(paths.file, 0);
  if (!lock.held()) return errno == EWOULDBLOCK ? 0 : -1;
  // The change is settled only as a whole: every other list with a part
  // of it left is mended too, under its own lock had at once (no wait out
  // of the locks' order). One that is held now leaves the whole change to
  // a later settle, and refuses this holder meanwhile (but a whole
  // replacement of this list, which always goes through).
  std::vector<std::unique_ptr<PfListLock>> others;
  std::vector<const JournalList*> parts;
  for (const JournalList& o : kLists) {
    if (&o != l && !list_left(dfd.get(), o.name)) continue;
    parts.push_back(&o);
    if (&o == l) continue;
    PolicyFilePaths other;
    if (policy_file_paths(o.name, &other) != 0) return -1;
    others.push_back(std::make_unique<PfListLock>(other.file, 0));
    if (others.back()->held()) continue;
    // A change bringing this list's whole content replaces its file: its
    // own part is put back first, alone, so the others' settle later still
    // finds every file it kept as the change left it.
    if (policy_whole_change_live(l->name)) return mend_list(dfd.get(), *l);
    return err_set(EWOULDBLOCK);
  }
  for (const JournalList* o : parts)
    if (mend_list(dfd.get(), *o) != 0) return -1;
  return 0;
}

int policy_journal_left(const char* name) {
  const JournalList* l = name != nullptr ? list_of(name) : nullptr;
  if (l == nullptr || live_here()) return 0;
  const UniqueFd dfd = open_data_dir();
  if (dfd.get() < 0) return errno == ENOENT ? 0 : -1;
  return there(dfd.get(), kMark) && list_left(dfd.get(), l->name) ? 1 : 0;
}

int policy_journal_recover_all() {
  int r = 0;
  int code = 0;
  for (const JournalList& l : kLists) {
    if (policy_journal_recover(l.name) == 0) continue;
    r = -1;
    code = errno;
  }
  return r == 0 ? 0 : err_set(code);
}

int policy_file_settle(int wait_ms) {
  if (live_here()) return 0;
  const UniqueFd dfd = open_data_dir();
  if (dfd.get() < 0) return errno == ENOENT ? 0 : -1;
  // The files of a change of several lists: every list's lock, in the one
  // order every writer of several takes them, then every list's part as
  // one (put back, or the record dropped when a file was changed since).
  std::vector<std::unique_ptr<PfListLock>> locks;
  if (there(dfd.get(), kMark) || any_list_left(dfd.get())) {
    for (const JournalList& l : kLists) {
      PolicyFilePaths paths;
      if (policy_file_paths(l.name, &paths) != 0) return -1;
      locks.push_back(std::make_unique<PfListLock>(paths.file, wait_ms));
      if (!locks.back()->held()) return -1;
    }
    for (const JournalList& l : kLists)
      if (mend_list(dfd.get(), l) != 0) return -1;
  }
  if (policy_module_ready() != 0) return 0;  // its start loads the files
  // Then each module's list follows its file where a killed writer left its
  // mark (a live writer's goes with its hold: waited for, in the same order).
  int r = 0;
  int code = 0;
  for (const JournalList& l : kLists) {
    PolicyFilePaths paths;
    if (!l.marked || policy_file_paths(l.name, &paths) != 0) continue;
    const int left = pf_list_mark_left(paths.file);
    if (left == 0) continue;
    std::unique_ptr<PfListLock> lock;
    if (left > 0 && wait_ms == 0) {
      lock = std::make_unique<PfListLock>(paths.file, 0);
      if (!lock->held()) {
        r = -1;
        code = errno;
        continue;
      }
    }
    if (left > 0 && policy_list_recover(paths.file, l.reload, paths.backup) == 0) continue;
    r = -1;
    code = errno;
  }
  return r == 0 ? 0 : err_set(code);
}

int policy_file_settle() {
  // Under a lock of its own a writer waits for no other (none out of the
  // locks' order).
  return policy_file_settle(pf_locks_held() == 0 ? pf_list_lock_wait_ms() : 0);
}

PolicyJournal::PolicyJournal() {
  if (live_here()) {
    errno = EBUSY;
    return;
  }
  if (policy_journal_recover_all() != 0) return;
  const UniqueFd dfd = open_data_dir();
  if (dfd.get() < 0) return;
  auto undo = [&] {
    const ErrnoGuard keep;
    for (const JournalList& l : kLists) drop_list(dfd.get(), l.name);
    return false;
  };
  // A mark whose links were all put back is the last of a killed put-back.
  if (remove_name(dfd.get(), kMark) != 0) return;
  for (const JournalList& l : kLists)
    for (const Item& i : items_of(l.name).at)
      if (keep_item(dfd.get(), i) != 0) {
        undo();
        return;
      }
  seam_kill_point();
  // Each kept version's fingerprint goes into the mark.
  std::string record;
  for (const JournalList& l : kLists)
    for (const Item& i : items_of(l.name).at)
      if (const Content kept = content_at(dfd.get(), i.before); kept.bytes)
        record += i.file + " " + fingerprint(*kept.bytes) + "\n";
  const UniqueFd mark(::openat(dfd.get(), kMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (mark.get() < 0 || ::write(mark.get(), record.data(), record.size()) != static_cast<ssize_t>(record.size()) ||
      ::fsync(mark.get()) != 0 || ::fsync(dfd.get()) != 0) {
    const ErrnoGuard keep;
    if (mark.get() >= 0) remove_name(dfd.get(), kMark);
    undo();
    return;
  }
  seam_kill_point();
  ok_ = true;
  g_live = ::getpid();
}

PolicyJournal::~PolicyJournal() {
  if (!ok_) return;
  g_live = 0;
  if (ended_) return;
  const ErrnoGuard keep;
  const UniqueFd dfd = open_data_dir();
  if (dfd.get() < 0 || remove_name(dfd.get(), kMark) != 0) return;
  seam_kill_point();
  for (const JournalList& l : kLists) drop_list(dfd.get(), l.name);
}

int PolicyJournal::put_back() {
  if (!ok_ || ended_) return err_set(EINVAL);
  // Whatever happens, the end is no completed change's: a put-back that
  // stops leaves mark and links for the next holder.
  ended_ = true;
  const UniqueFd dfd = open_data_dir();
  if (dfd.get() < 0) return -1;
  for (const JournalList& l : kLists) {
    if (put_list_back(dfd.get(), l.name) != 0) return -1;
    seam_kill_point();
  }
  return remove_name(dfd.get(), kMark);
}

}  // namespace kv
