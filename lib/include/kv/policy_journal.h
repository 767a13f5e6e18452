// A change of the file policy's files (policy groups, file groups, file
// ACLs) as one: whenever it stops, the three files and their backups are
// all the old ones or all the new ones.
//
// Before the change writes anything, each file and its backup as they are
// are kept under a second name by a hard link, ".<file>_before" (or
// ".<file>_before_none" where there is no such file): a link needs no data
// space, so putting a file back never needs free space. Then the mark
// ".file_policy_change" is made, holding each kept version's fingerprint
// (a link shares the file's inode, which an edit in place changes too).
// Each save first keeps the version it writes under ".<file>_after" (the
// one before it under ".<file>_after_prev"), then renames it over the name;
// the links keep the old ones. A completed change removes the mark (the
// change is done from then on), then the links. A change that fails renames
// the links back over the files and backups and removes the mark.
//
// A change killed with its mark made leaves mark and links behind: whoever
// next holds a list's lock (its next prepare, a save, a read of the policy
// groups, the module start, the agent's start) looks at every kept file of
// the change first. When each holds its version before or one the change
// saved, that list's links are renamed back, and the module gets the list
// its file holds again (the list is marked while it does, kv/pf.h), before
// anything else. When one holds neither (changed since: by hand, a
// restore), the files as they stand are the truth: the lists are marked
// for their next holders to load from their files, the whole record goes,
// and what was found is logged. Links without a mark are a completed
// change's, or a change's killed before it wrote anything: they are removed.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// Taken while this process holds the write locks (PolicyListLock) of all
// three lists, and held no longer than them. What a killed change left is
// mended first. ok() false (errno set) when the old files cannot be kept:
// nothing may change then.
class PolicyJournal {
 public:
  PolicyJournal();
  // The change is done: the mark goes, then the links (unless put back, or
  // a put-back failed: then everything stays for the next holder).
  ~PolicyJournal();
  PolicyJournal(const PolicyJournal&) = delete;
  PolicyJournal& operator=(const PolicyJournal&) = delete;

  [[nodiscard]] bool ok() const { return ok_; }

  // The files and backups as they were when the journal was taken, by
  // renames only. The module's lists are the caller's. 0; -1 with errno
  // (the mark stays, so the next holder of a lock finishes it).
  [[nodiscard]] int put_back();

 private:
  bool ok_ = false;
  bool ended_ = false;
};

// The list name's part of a change killed half-way (a mark or links left
// behind), under its lock taken without a wait (a live holder mends it
// itself): its files put back when the mark is there, its links removed.
// Nothing for a name outside the file policy, or while this process's own
// journal lives. 0; -1 with errno.
[[nodiscard]] int policy_journal_recover(const char* name);

// 1 when a change of the file policy killed half-way left the list name's
// part behind (the change's mark and the list's kept files), so its file
// may hold what was never committed; 0 when not (also while this process's
// own journal lives, and for a name outside the file policy); -1 with errno.
[[nodiscard]] int policy_journal_left(const char* name);

// A change of the file policy killed half-way settled as one before
// anything else: when the journal's record or a list's part of it is
// left, every list's lock is taken in the fixed order (file groups, file
// ACLs, policy groups; each waited for at most wait_ms) and every list's
// part is put back (or the record dropped when a file was changed since);
// then each list a killed writer left marked gets the module's list its
// file holds (policy_list_recover; with wait_ms 0 only when its lock is
// free at once). Nothing left: 0 at once, no lock taken. 0; -1 with errno
// (EWOULDBLOCK when a lock was not had in time): what is left stays for
// the next one, whose own list's mend still runs.
[[nodiscard]] int policy_file_settle(int wait_ms);
// The same with the list lock's wait, or none while this process holds a
// list lock already (no wait out of the locks' order).
[[nodiscard]] int policy_file_settle();

// policy_journal_recover of every list of the file policy.
[[nodiscard]] int policy_journal_recover_all();

// Before a save renames content over path while this process's journal
// lives: the version the change saves is kept beside the file, so a mend
// knows the killed change's own versions from a file changed since. 0 for
// a file the journal does not keep; -1 with errno (the save must not go on).
[[nodiscard]] int policy_journal_note_save(const std::string& path, std::string_view content);

}  // namespace kv
