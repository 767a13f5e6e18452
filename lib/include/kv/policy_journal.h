// A change of the file policy's files (policy groups, file groups, file
// ACLs) as one: whenever it stops, the three files and their backups are
// all the old ones or all the new ones.
//
// Before the change writes anything, each file and its backup as they are
// are kept under a second name by a hard link, ".<file>_before" (or
// ".<file>_before_none" where there is no such file): a link needs no data
// space, so putting a file back never needs free space. Then the mark
// ".file_policy_change" is made. The saves rename new files over the names;
// the links keep the old ones. A completed change removes the mark (the
// change is done from then on), then the links. A change that fails renames
// the links back over the files and backups and removes the mark.
//
// A change killed with its mark made leaves mark and links behind: whoever
// next holds a list's lock (its next prepare, a save, a read of the policy
// groups, the module start, the agent's start) renames that list's links
// back, and gives the module the list its file holds again (the list is
// marked while it does, kv/pf.h), before anything else. Links without a
// mark are a completed change's, or a change's killed before it wrote
// anything: they are removed.
#pragma once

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

  bool ok() const { return ok_; }

  // The files and backups as they were when the journal was taken, by
  // renames only. The module's lists are the caller's. 0; -1 with errno
  // (the mark stays, so the next holder of a lock finishes it).
  int put_back();

 private:
  bool ok_ = false;
  bool ended_ = false;
};

// The list name's part of a change killed half-way (a mark or links left
// behind), under its lock taken without a wait (a live holder mends it
// itself): its files put back when the mark is there, its links removed.
// Nothing for a name outside the file policy, or while this process's own
// journal lives. 0; -1 with errno.
int policy_journal_recover(const char* name);

// 1 when a change of the file policy killed half-way left the list name's
// part behind (the change's mark and the list's kept files), so its file
// may hold what was never committed; 0 when not (also while this process's
// own journal lives, and for a name outside the file policy); -1 with errno.
int policy_journal_left(const char* name);

// policy_journal_recover of every list of the file policy.
int policy_journal_recover_all();

}  // namespace kv
