// The security-user database, file side: the mls_user reader, the tools'
// edits and the refresh from the host accounts, each an edit rewrite that
// loads the edited copy into the module before it replaces the file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/spw.h"
#include "mls_internal.h"

namespace kv {
namespace {

constexpr size_t kRec = sizeof(MlsUserEntry);

std::string field_string(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

std::vector<MlsUserEntry> as_records(const std::vector<uint8_t>& bytes) {
  std::vector<MlsUserEntry> out(bytes.size() / kRec);
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * kRec);
  return out;
}

std::span<const uint8_t> as_bytes(const std::vector<MlsUserEntry>& recs) {
  return {reinterpret_cast<const uint8_t*>(recs.data()), recs.size() * kRec};
}

// The module load of an edit; none when the module is not loaded.
PfModuleLoad module_load(bool always) {
  if (!always && kmod_get_state() == 2) return {};
  return [](int fd, off_t size) {
    if (mudb_load_fd(fd, size) == 0) return 0;
    errno = lerr::kMudbUpload;
    return -1;
  };
}

int rewrite(int locked_fd, const std::vector<MlsUserEntry>& recs, time_t when, const PfModuleLoad& load) {
  return pf_edit_rewrite(mls_user_path(), mls_user_backup_path(), locked_fd, as_bytes(recs), when, load);
}

// kvpasswd follows a modified user: lock bit and, unless 255, the limit.
int sync_password_record(const MlsUserEntry& r) {
  std::string name = field_string(r.name, sizeof r.name);
  int result = (r.flags & kMuFlagLocked) ? spw_lock(name.c_str()) : spw_unlock(name.c_str());
  int saved = errno;
  if (r.fail_limit != 255) spw_set_fail_limit(name.c_str(), r.fail_limit);
  errno = saved;
  return result;
}

// The reader's process-wide state.
struct Reader {
  int fd = -1;
  std::vector<MlsUserEntry> records;
  size_t pos = 0;
  bool open = false;
  bool finished = false;  // after the last record, until begin or end
  MlsUserEntry current{};
};

Reader& reader() {
  static Reader r;
  return r;
}

void reader_close() {
  Reader& r = reader();
  if (r.fd >= 0) pf_unlock_close(r.fd);
  r.fd = -1;
  std::vector<MlsUserEntry>().swap(r.records);
  r.pos = 0;
  r.open = false;
}

int reader_open() {
  Reader& r = reader();
  reader_close();
  r.finished = false;
  if (mls_detail::root_paths() != 1) return -1;
  bool restored;
  int fd = mls_detail::open_or_restore(mls_user_path(), mls_user_backup_path(), &restored);
  if (fd < 0) return -1;
  std::vector<uint8_t> bytes;
  if (pf_read_all(fd, bytes) != 0 || bytes.size() < kRec) {
    pf_unlock_close(fd);
    return -1;
  }
  r.records = as_records(bytes);  // a trailing part record is ignored
  r.fd = fd;
  r.open = true;
  return 1;
}

}  // namespace

int mudb_load_fd(int fd, off_t size) {
  if (size < static_cast<off_t>(kRec)) return -1;
  std::vector<MlsUserEntry> recs(static_cast<size_t>(size) / kRec);
  size_t want = recs.size() * kRec;
  size_t got = 0;
  auto* p = reinterpret_cast<uint8_t*>(recs.data());
  while (got < want) {
    ssize_t n = ::read(fd, p + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    got += static_cast<size_t>(n);
  }
  return _sys_load_mu(recs.data(), static_cast<int>(recs.size()));
}

int mudb_file_sync_passwd() {
  time_t now = ::time(nullptr);
  if (mls_detail::root_paths() != 1) return -1;
  bool restored;
  int fd = mls_detail::open_or_restore(mls_user_path(), mls_user_backup_path(), &restored);
  if (fd < 0) return -1;
  std::vector<uint8_t> bytes;
  if (mls_detail::read_records(fd, kRec, bytes) != 0 || bytes.size() < kRec) {
    pf_unlock_close(fd);
    return -1;
  }
  std::vector<MlsUserEntry> out;
  for (MlsUserEntry r : as_records(bytes)) {
    auto acct = account_by_name(field_string(r.name, sizeof r.name));
    if (!acct) continue;  // the account is gone
    r.uid = static_cast<int32_t>(acct->uid);
    r.gid = static_cast<int32_t>(acct->gid);
    if (auto g = group_by_gid(acct->gid)) {
      std::memset(r.group, 0, sizeof r.group);
      std::memcpy(r.group, g->name.data(), std::min(g->name.size(), sizeof r.group - 1));
    }
    if (r.role == kMuRoleMU) {
      std::memset(r.home, 0, sizeof r.home);
      size_t n = std::min(acct->home.size(), sizeof r.home);
      std::memcpy(r.home, acct->home.data(), n);
      if (n == sizeof r.home) r.disabled = 0;  // the terminator's byte
    }
    out.push_back(r);
  }
  return rewrite(fd, out, now, module_load(true)) == 1 ? 0 : -1;
}

// ---- reader --------------------------------------------------------------

int mudb_iter_begin() { return reader_open(); }

MlsUserEntry* mudb_iter_next() {
  Reader& r = reader();
  if (r.finished) return nullptr;
  if (!r.open && reader_open() != 1) return nullptr;
  if (r.pos >= r.records.size()) {
    reader_close();
    r.finished = true;
    return nullptr;
  }
  r.current = r.records[r.pos++];
  return &r.current;
}

void mudb_iter_end() {
  reader_close();
  reader().finished = false;
  errno = 0;
}

MlsUserEntry* mudb_find_uid(int uid) {
  MlsUserEntry* found = nullptr;
  mudb_iter_begin();
  while (MlsUserEntry* e = mudb_iter_next()) {
    if (e->uid == uid) {
      found = e;
      break;
    }
  }
  mudb_iter_end();
  return found;
}

MlsUserEntry* mudb_find_name(const char* name) {
  if (name == nullptr) return nullptr;
  MlsUserEntry* found = nullptr;
  mudb_iter_begin();
  while (MlsUserEntry* e = mudb_iter_next()) {
    if (field_string(e->name, sizeof e->name) == name) {
      found = e;
      break;
    }
  }
  mudb_iter_end();
  return found;
}

// ---- edits --------------------------------------------------------------

int mudb_file_add(const MlsUserEntry* record) {
  if (record == nullptr) return -1;
  time_t now = ::time(nullptr);
  if (mls_detail::root_paths() != 1) return -1;
  bool restored;
  int fd = mls_detail::open_or_restore(mls_user_path(), mls_user_backup_path(), &restored);
  if (fd < 0 && errno != ENOENT) return -1;

  std::vector<MlsUserEntry> recs;
  if (fd >= 0) {
    std::vector<uint8_t> bytes;
    if (mls_detail::read_records(fd, kRec, bytes) != 0) {
      pf_unlock_close(fd);
      return -1;
    }
    recs = as_records(bytes);
  }
  if (restored) {
    // The caller checked the uid against the file it saw, which was missing.
    for (const auto& e : recs) {
      if (e.uid != record->uid) continue;
      pf_unlock_close(fd);
      errno = 0;
      err_report("MLS user '%s' already in use. Choose another.", field_string(record->name, sizeof record->name).c_str());
      return -1;
    }
  }
  MlsUserEntry add = *record;
  if (add.fail_limit == 0 || add.fail_limit >= 100) add.fail_limit = kSpwDefaultFailLimit;
  add.flags |= kMuFlagMustSet;
  recs.push_back(add);
  if (rewrite(fd, recs, now, module_load(false)) != 1) return -1;

  std::string name = field_string(add.name, sizeof add.name);
  if (spw_find(name.c_str()) == nullptr) {
    SecPasswdEntry p{};
    std::memcpy(p.name, name.data(), std::min(name.size(), sizeof p.name - 1));
    p.fail_limit = add.fail_limit;
    p.format_marker = kSpwFormatToken;
    p.flags = (add.flags & kMuFlagLocked) ? (kSpwFlagMustSet | kSpwFlagLocked) : kSpwFlagMustSet;
    p.change_time = static_cast<int32_t>(now);
    spw_append(&p);
  }
  return 1;
}

int mudb_file_modify(const MlsUserEntry* record) {
  if (record == nullptr) return -1;
  time_t now = ::time(nullptr);
  if (mls_detail::root_paths() != 1) return -1;
  bool restored;
  int fd = mls_detail::open_or_restore(mls_user_path(), mls_user_backup_path(), &restored);
  if (fd < 0) return -1;
  if (restored) {
    pf_unlock_close(fd);
    return 2;
  }
  std::vector<MlsUserEntry> recs;
  if (pf_file_size(fd) < static_cast<off_t>(kRec)) {
    recs.push_back(*record);
  } else {
    std::vector<uint8_t> bytes;
    if (mls_detail::read_records(fd, kRec, bytes) != 0) {
      pf_unlock_close(fd);
      return -1;
    }
    recs = as_records(bytes);
    for (auto& e : recs)
      if (e.uid == record->uid) e = *record;
  }
  if (rewrite(fd, recs, now, module_load(false)) != 1) return -1;
  return sync_password_record(*record);
}

int mudb_file_delete(const MlsUserEntry* record) {
  if (record == nullptr) return -1;
  time_t now = ::time(nullptr);
  if (mls_detail::root_paths() != 1) return -1;
  bool restored;
  int fd = mls_detail::open_or_restore(mls_user_path(), mls_user_backup_path(), &restored);
  if (fd < 0) return -1;
  if (restored) {
    pf_unlock_close(fd);
    return 2;
  }
  std::vector<MlsUserEntry> recs;
  PfModuleLoad load;
  if (pf_file_size(fd) >= static_cast<off_t>(kRec)) {
    std::vector<uint8_t> bytes;
    if (mls_detail::read_records(fd, kRec, bytes) != 0) {
      pf_unlock_close(fd);
      return -1;
    }
    for (const auto& e : as_records(bytes))
      if (e.uid != record->uid) recs.push_back(e);
    load = module_load(false);
  }
  if (rewrite(fd, recs, now, load) != 1) return -1;
  spw_delete(field_string(record->name, sizeof record->name).c_str());
  return 1;
}

int mudb_file_purge() {
  time_t now = ::time(nullptr);
  if (mls_detail::root_paths() != 1) return -1;
  bool restored;
  int fd = mls_detail::open_or_restore(mls_user_path(), mls_user_backup_path(), &restored);
  if (fd < 0) return -1;
  std::vector<uint8_t> bytes;
  if (mls_detail::read_records(fd, kRec, bytes) != 0 || bytes.size() < kRec) {
    pf_unlock_close(fd);
    return -1;
  }
  std::vector<MlsUserEntry> recs;
  for (const auto& e : as_records(bytes))
    if (e.role == kMuRoleSO) recs.push_back(e);
  return rewrite(fd, recs, now, module_load(false));
}

}  // namespace kv
