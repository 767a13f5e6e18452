// The file policy's files changed as one (kv/policy_journal.h).
#include "kv/policy_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/fileutil.h"
#include "kv/pf.h"
#include "kv/pgroup.h"
#include "kv/policy_list.h"
#include "kv/seams.h"

namespace kv {

namespace {

struct JournalList {
  const char* name;
};
// In the order of their locks.
constexpr JournalList kLists[] = {{kFileGroupFileName}, {kFileAclFileName}, {kPolicyGroupFileName}};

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
// names it is kept under.
struct Item {
  std::string file, before, none;
};
struct Items {
  Item at[2];
};
Items items_of(const char* name) {
  const std::string n(name), bak = "." + n + "_bak";
  return {{{n, "." + n + "_before", "." + n + "_before_none"},
           {bak, "." + bak + "_before", "." + bak + "_before_none"}}};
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

int remove_name(int dfd, const std::string& name) {
  return ::unlinkat(dfd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : -1;
}

bool list_left(int dfd, const char* name) {
  for (const Item& i : items_of(name).at)
    if (there(dfd, i.before) || there(dfd, i.none)) return true;
  return false;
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

int put_list_back(int dfd, const char* name) {
  for (const Item& i : items_of(name).at)
    if (put_item_back(dfd, i) != 0) return -1;
  return 0;
}

int drop_list(int dfd, const char* name) {
  int r = 0;
  for (const Item& i : items_of(name).at)
    if (remove_name(dfd, i.before) != 0 || remove_name(dfd, i.none) != 0) r = -1;
  return r;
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
int mend_list(int dfd, const JournalList& l) {
  const bool unfinished = there(dfd, kMark);
  if (unfinished && list_left(dfd, l.name)) {
    if (put_list_back(dfd, l.name) != 0) return -1;
    seam_kill_point();
  } else if (drop_list(dfd, l.name) != 0) {
    return -1;
  }
  // The killed writer's temporaries go too: the list may not be saved again
  // for a long time.
  for (const Item& i : items_of(l.name).at) clear_left_temps(dfd, i.file);
  if (unfinished && !any_list_left(dfd)) return remove_name(dfd, kMark);
  return 0;
}

}  // namespace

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
  return mend_list(dfd.get(), *l);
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
  const UniqueFd mark(::openat(dfd.get(), kMark, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (mark.get() < 0 || ::fsync(dfd.get()) != 0) {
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
