// The file policy (policy groups, file groups, file ACLs) as it was before a
// change of several of its lists, and what puts it back when a later step
// fails: a refused change leaves nothing of its earlier steps.
#pragma once

#include <optional>
#include <vector>

#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/policy_journal.h"
#include "kv/policy_list.h"

namespace kv {

// The lists of the file policy a change touches.
inline constexpr int kUndoPgroups = 1;
inline constexpr int kUndoFgroups = 2;
inline constexpr int kUndoFacls = 4;
inline constexpr int kUndoFilePolicy = kUndoPgroups | kUndoFgroups | kUndoFacls;

// Taken under the locks of all three lists, which the caller holds until it
// is done: first the files and backups kept (PolicyJournal: a change killed
// half-way is put back as a whole by the next holder of a lock), then the
// module's lists whole (loaded from their files where the module held none,
// mended where a killed change left them half-way), then the lists marked
// as changing (policy_list_mark). While it lives every save of those files
// keeps the file as it was here as its backup (one backup turn for the
// whole change), and an emptied module's list is not loaded from its old
// file again. Its end is the change's end: the kept files go.
class FilePolicyUndo {
 public:
  explicit FilePolicyUndo(int parts);
  FilePolicyUndo(const FilePolicyUndo&) = delete;
  FilePolicyUndo& operator=(const FilePolicyUndo&) = delete;

  // The files were kept and the module's lists read whole: nothing may
  // change otherwise.
  [[nodiscard]] bool copied() const { return copied_; }
  // The list that could not be read, or the file that cannot be kept or
  // written (kUndoPgroups, kUndoFgroups, kUndoFacls), and errno.
  [[nodiscard]] int failed_part() const { return failed_part_; }
  [[nodiscard]] int code() const { return code_; }

  // Every file of the parts can be saved as far as can be known before
  // (policy_file_writable): 0; -1 with errno (10017) and the part in
  // failed_part().
  [[nodiscard]] int check_writable();

  // Files and backups as they were (renamed back: no free space needed),
  // with the records of what a load left out that paired with them, then
  // the module's lists: their records byte for byte (a load of the
  // files would re-resolve them), the file groups under the ids the console
  // was shown. What cannot be put back is left marked for the next holder
  // of a lock. errno is kept.
  void undo();

  const std::vector<FileGroupCopy>& fgroups() const { return fgroups_; }
  const std::vector<FileAclCopy>& facls() const { return facls_; }

 private:
  int parts_;
  bool copied_ = false;
  int failed_part_ = 0;
  int code_ = 0;
  std::vector<FileGroupCopy> fgroups_;
  std::vector<FileAclCopy> facls_;
  std::optional<PolicyJournal> journal_;
  // The records of what a load left out, as they paired with the files
  // kept: put back with them.
  PolicyLeftOut fgroup_record_, facl_record_;
  std::optional<PolicyFileReplace> pgroup_file_, fgroup_file_, facl_file_;
};

}  // namespace kv
