#include "policy/file_policy_undo.h"

#include <syslog.h>

#include <cerrno>

#include "kv/pf.h"
#include "kv/pgroup.h"
#include "kv/syslog_sink.h"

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
  facl_forget_deleted();
  journal_.emplace();
  if (!journal_->ok()) {
    failed_part_ = kUndoPgroups;
    code_ = errno;
    journal_.reset();
    return;
  }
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
  // Killed before a list is saved, the module holds part of the change: the
  // marks have the next one to prepare the lists load the files again.
  for (const PartFile& f : kPartFiles) {
    if (f.part == kUndoPgroups || (parts & f.part) == 0 || policy_list_mark(f.name) == 0) continue;
    failed_part_ = f.part;
    code_ = errno;
    return;
  }
  // A record that cannot be read is put back as none: it proved nothing.
  if ((parts & kUndoFgroups) != 0 && policy_left_out_read(kFileGroupFileName, &fgroup_record_) != 0) {
    failed_part_ = kUndoFgroups;
    code_ = errno;
    return;
  }
  if ((parts & kUndoFacls) != 0 && policy_left_out_read(kFileAclFileName, &facl_record_) != 0) {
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

void FilePolicyUndo::undo() {
  const ErrnoGuard keep;
  facl_forget_deleted();
  if (!copied()) return;
  // Files that cannot be put back stay with the journal's mark: the next
  // holder of a lock puts them back, then the lists' marks, kept, load the
  // module's lists from them.
  const bool files = journal_->put_back() == 0;
  // A record the saves inside the change wrote pairs with no file put
  // back; the one found before does, once the files are back. One that
  // cannot be put back proves nothing of them: every save keeps what the
  // module lacks then.
  const auto record_back = [&](int part, const char* name, const PolicyLeftOut& record) {
    if ((parts_ & part) == 0) return;
    if ((files ? policy_left_out_put_back(name, record) : policy_left_out_put_back(name, PolicyLeftOut{})) != 0)
      syslog_sink_write(LOG_ERR, "The record of what a load of %s left out cannot be put back (errno=%d).", name,
                        errno);
  };
  record_back(kUndoFgroups, kFileGroupFileName, fgroup_record_);
  record_back(kUndoFacls, kFileAclFileName, facl_record_);
  // Lists no mend could make their files' keep their marks too.
  if ((parts_ & kUndoFacls) != 0 &&
      (facl_put_back(facls_) != 0 || !files || policy_whole_change_unmended(kFileAclFileName)))
    policy_list_mark_keep(kFileAclFileName);
  if ((parts_ & kUndoFgroups) != 0 &&
      (fgroup_put_back(fgroups_) != 0 || !files || policy_whole_change_unmended(kFileGroupFileName)))
    policy_list_mark_keep(kFileGroupFileName);
}

}  // namespace kv
