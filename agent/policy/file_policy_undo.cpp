#include "policy/file_policy_undo.h"

#include <cerrno>

#include "kv/pf.h"
#include "kv/pgroup.h"

namespace kv {

namespace {

struct PartFile {
  int part;
  const char* name;
};
constexpr PartFile kPartFiles[] = {
    {kUndoPgroups, kPolicyGroupFileName}, {kUndoFgroups, kFileGroupFileName}, {kUndoFacls, kFileAclFileName}};

}  // namespace

FilePolicyUndo::FilePolicyUndo(int parts) : parts_(parts) {
  if ((parts & kUndoFgroups) != 0 && fgroup_copy_all(&fgroups_) != 0) {
    failed_part_ = kUndoFgroups;
    code_ = errno;
    return;
  }
  if ((parts & kUndoFacls) != 0 && facl_copy_all(&facls_) != 0) {
    failed_part_ = kUndoFacls;
    code_ = errno;
    return;
  }
  copied_ = true;
  // The files only after the copies: while they are taken ensure-loaded
  // leaves an empty module list empty.
  if ((parts & kUndoPgroups) != 0) pgroup_file_.emplace(kPolicyGroupFileName);
  if ((parts & kUndoFgroups) != 0) fgroup_file_.emplace(kFileGroupFileName);
  if ((parts & kUndoFacls) != 0) facl_file_.emplace(kFileAclFileName);
}

int FilePolicyUndo::check_writable() {
  for (const PartFile& f : kPartFiles) {
    if ((parts_ & f.part) == 0 || policy_file_writable(f.name) == 0) continue;
    failed_part_ = f.part;
    code_ = errno;
    return -1;
  }
  return 0;
}

void FilePolicyUndo::undo() const {
  const ErrnoGuard keep;
  for (const auto* file : {&pgroup_file_, &fgroup_file_, &facl_file_})
    if (*file) (*file)->restore();
  if (!copied()) return;
  if ((parts_ & kUndoFacls) != 0) facl_put_back(facls_);
  if ((parts_ & kUndoFgroups) != 0) fgroup_put_back(fgroups_);
}

}  // namespace kv
