// The security-user database, file side: the mls_user reader, the tools'
// edits and the refresh from the host accounts, each an edit rewrite that
// loads the edited copy into the module before it replaces the file.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/spw.h"
#include "pf_internal.h"

namespace kv {
namespace {

using mls_detail::field_string;
using mls_detail::ModuleLoad;

// A file shorter than one record holds no whole record, so modify and delete below treat such a
// file as empty rather than reading it.
constexpr size_t kRec = sizeof(MlsUserEntry);
// The opens, stores and rewrites below all go through this one description of the file, its backup
// and the module calls, so the file and its backup are handled alike on every path that uses it.
constexpr mls_detail::RecordFile<MlsUserEntry> kUsers{mls_user_path, mls_user_backup_path, _sys_load_mu,
                                                      lerr::kMudbUpload, _sys_count_mu, _sys_list_mu};

// The reader only needs a descriptor, so whether the file was just restored from the backup is not
// passed on.
int open_for_reader() {
  bool restored;
  return kUsers.open(&restored);
}

// This is one reader per process, built on first use and shared by the iterator calls and both
// finds.
mls_detail::RecordReader<MlsUserEntry>& reader() {
  static mls_detail::RecordReader<MlsUserEntry> r(open_for_reader);
  return r;
}

}  // namespace

int mudb_file_records(std::vector<MlsUserEntry>& out) {
  // The stored records are returned only when root_paths() gives exactly 1; any other value
  // returns -1 with out untouched.
  if (mls_detail::root_paths() != 1) return -1;
  return mls_detail::stored_records(mls_user_path(), mls_user_backup_path(), out);
}

int mudb_load_fd(int fd, off_t size) { return kUsers.load_fd(fd, size); }

int mudb_reload() { return kUsers.reload(); }

int mls_detail::users_mend() { return kUsers.mend(); }

int mudb_store_raw(const MlsUserEntry* records, int count) { return kUsers.store(records, count); }

int mudb_write_file(const MlsUserEntry* records, int count) { return kUsers.write(records, count); }

// Under the list hold, each stored record is refreshed from its host account, and records whose
// account is gone are dropped from the rewrite.
int mudb_file_sync_passwd() {
  const mls_detail::ListHold hold(mls_user_path);
  if (!hold.held()) return -1;
  time_t now = ::time(nullptr);
  bool restored;
  int fd = kUsers.open(&restored);
  std::vector<MlsUserEntry> recs;
  if (fd < 0 || mls_detail::read_records(fd, recs, 1) != 0) return -1;
  std::vector<MlsUserEntry> out;
  for (MlsUserEntry r : recs) {
    auto acct = account_by_name(field_string(r.name, sizeof r.name));
    if (!acct) continue;  // the account is gone
    r.uid = static_cast<int32_t>(acct->uid);
    r.gid = static_cast<int32_t>(acct->gid);
    if (auto g = group_by_gid(acct->gid)) {
      std::memset(r.group, 0, sizeof r.group);
      // At most sizeof r.group - 1 bytes are copied after zeroing, so the group name always keeps
      // a terminator inside the field.
      std::memcpy(r.group, g->name.data(), std::min(g->name.size(), sizeof r.group - 1));
    }
    // Only records whose role is kMuRoleMU get their home refreshed.
    if (r.role == kMuRoleMU) {
      std::memset(r.home, 0, sizeof r.home);
      // Unlike the group name, home may fill the whole field with no terminator inside it.
      size_t n = std::min(acct->home.size(), sizeof r.home);
      std::memcpy(r.home, acct->home.data(), n);
      if (n == sizeof r.home) r.disabled = 0;  // the terminator's byte
    }
    out.push_back(r);
  }
  // Its callers use it while the module is loaded: the load is never skipped.
  return kUsers.rewrite(fd, out, now, ModuleLoad::kAlways) == 1 ? 0 : -1;
}

// ---- reader --------------------------------------------------------------

int mudb_iter_begin() { return reader().begin(); }
MlsUserEntry* mudb_iter_next() { return reader().next(); }
void mudb_iter_end() { reader().end(); }

MlsUserEntry* mudb_find_uid(int uid) {
  return reader().find([uid](const MlsUserEntry& e) { return e.uid == uid; });
}

// A null name finds nothing; otherwise the stored name field must equal the whole given string.
MlsUserEntry* mudb_find_name(const char* name) {
  if (name == nullptr) return nullptr;
  std::string_view want(name);
  return reader().find([want](const MlsUserEntry& e) { return field_string(e.name, sizeof e.name) == want; });
}

// ---- edits --------------------------------------------------------------

int mudb_file_add(const MlsUserEntry* record) {
  const mls_detail::ListHold hold(mls_user_path);
  if (!hold.held()) return -1;
  if (record == nullptr) return -1;
  time_t now = ::time(nullptr);
  bool restored;
  int fd = kUsers.open(&restored);
  // A missing file is no failure: the add goes on with fd -1 and an empty list.
  if (fd < 0 && errno != ENOENT) return -1;

  std::vector<MlsUserEntry> recs;  // neither file nor backup: the record alone
  if (fd >= 0 && mls_detail::read_records(fd, recs) != 0) return -1;
  if (restored) {
    // The caller checked the uid against the file it saw, which was missing.
    for (const auto& e : recs) {
      // A uid already present in the restored records refuses the add, and the descriptor is let
      // go first.
      if (e.uid != record->uid) continue;
      pf_unlock_close(fd);
      errno = 0;
      err_report("MLS user '%s' already in use. Choose another.", field_string(record->name, sizeof record->name).c_str());
      return -1;
    }
  }
  MlsUserEntry add = *record;
  // An out-of-range fail limit falls back to the default: 0 and 150 become kSpwDefaultFailLimit,
  // while 99 is kept.
  if (add.fail_limit == 0 || add.fail_limit >= 100) add.fail_limit = kSpwDefaultFailLimit;
  add.flags |= kMuFlagMustSet;
  recs.push_back(add);
  // The user's own fresh password record first, put back if the users'
  // rewrite is refused.
  mls_detail::PasswordStep password;
  // The password step runs before the users' rewrite; if it fails, the lock is dropped with errno
  // kept for the caller.
  if (password.add(add, now) != 1) {
    ErrnoGuard keep;
    if (fd >= 0) pf_unlock_close(fd);
    return -1;
  }
  if (kUsers.rewrite(fd, recs, now, ModuleLoad::kIfLoaded) != 1) {
    password.undo();
    return -1;
  }
  return 1;
}

int mudb_file_modify(const MlsUserEntry* record) {
  const mls_detail::ListHold hold(mls_user_path);
  if (!hold.held()) return -1;
  if (record == nullptr) return -1;
  time_t now = ::time(nullptr);
  // The -2 from open_unless_restored is returned as 2, kept apart from the -1 of a failed open.
  int fd = kUsers.open_unless_restored();
  if (fd == -2) return 2;
  if (fd < 0) return -1;
  std::vector<MlsUserEntry> recs;
  // A file shorter than one record is replaced by the given record alone.
  if (pf_file_size(fd) < static_cast<off_t>(kRec)) {
    recs.push_back(*record);
  } else {
    if (mls_detail::read_records(fd, recs) != 0) return -1;
    // Every record with the uid is overwritten. With no match the records are unchanged, but the
    // password is still synced and the file rewritten.
    for (auto& e : recs)
      if (e.uid == record->uid) e = *record;
  }
  mls_detail::PasswordStep password;
  if (password.sync(*record, now) != 1) {
    ErrnoGuard keep;
    pf_unlock_close(fd);
    return -1;
  }
  if (kUsers.rewrite(fd, recs, now, ModuleLoad::kIfLoaded) != 1) {
    password.undo();
    return -1;
  }
  return 1;
}

int mudb_file_delete(const MlsUserEntry* record) {
  const mls_detail::ListHold hold(mls_user_path);
  if (!hold.held()) return -1;
  if (record == nullptr) return -1;
  time_t now = ::time(nullptr);
  int fd = kUsers.open_unless_restored();
  if (fd == -2) return 2;
  if (fd < 0) return -1;
  std::vector<MlsUserEntry> recs;
  ModuleLoad load = ModuleLoad::kNever;  // less than one record: emptied without a load
  if (pf_file_size(fd) >= static_cast<off_t>(kRec)) {
    if (mls_detail::read_records(fd, recs) != 0) return -1;
    // Every record with the uid goes; with no match the list is rewritten as it was.
    std::erase_if(recs, [&](const MlsUserEntry& e) { return e.uid == record->uid; });
    load = ModuleLoad::kIfLoaded;
  }
  mls_detail::PasswordStep password;
  // The password record is removed first and put back by undo() if the users' rewrite is refused.
  if (password.remove(*record) != 1) {
    ErrnoGuard keep;
    pf_unlock_close(fd);
    return -1;
  }
  if (kUsers.rewrite(fd, recs, now, load) != 1) {
    password.undo();
    return -1;
  }
  return 1;
}

// Only kMuRoleSO records survive. The rewrite's own result (1 on success) is returned as is,
// unlike the sync, which maps it to 0.
int mudb_file_purge() {
  const mls_detail::ListHold hold(mls_user_path);
  if (!hold.held()) return -1;
  time_t now = ::time(nullptr);
  bool restored;
  int fd = kUsers.open(&restored);
  std::vector<MlsUserEntry> recs;
  if (fd < 0 || mls_detail::read_records(fd, recs, 1) != 0) return -1;
  std::erase_if(recs, [](const MlsUserEntry& e) { return e.role != kMuRoleSO; });
  return kUsers.rewrite(fd, recs, now, ModuleLoad::kIfLoaded);
}

}  // namespace kv
