// The security-user database, agent side: the module's list merged with the
// host accounts, the console's changes, validation, paths and roles.
#include "kv/mudb.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/label.h"
#include "kv/mcdb.h"
#include "kv/pf.h"
#include "kv/reza.h"
#include "kv/seams.h"
#include "kv/securelog.h"
#include "kv/spw.h"
#include "kv/syslog_sink.h"
#include "pf_internal.h"

namespace kv {
namespace {

using mls_detail::field_string;

// Home directories are copied at most this many characters long, and the merge writes a terminator
// at this index into each module record, so module and host homes are cut to the same length.
constexpr size_t kHomeMergedMax = 1022;

// The user and category files with their backups, empty until mls_init_paths fills them;
// mls_db_exists reports 0 while the user path is still empty.
struct MlsPaths {
  std::string user, user_bak, cat, cat_bak;
};

// One instance for the whole process: the c_str pointers the path getters hand out point into
// these strings and change when mls_init_paths assigns them again.
MlsPaths& mls_paths() {
  static MlsPaths p;
  return p;
}

bool is_security_user(const MlsUserEntry& e) { return e.role >= kMuRoleMU && e.role <= kMuRoleSO; }

// Copies text into a fixed field of size bytes: at most max characters,
// the rest of the field zero.
void set_field(char* field, size_t size, const char* text, size_t max) {
  // The field is zeroed first, so a shorter text leaves no old bytes and a null text gives an
  // all-zero field. With size 8, max 7 and a ten-character text, seven bytes are copied and the
  // last stays zero; a max of size or more can leave no terminator.
  std::memset(field, 0, size);
  if (text == nullptr) return;
  std::memcpy(field, text, strnlen(text, std::min(max, size)));
}

// Example: 5 stays 5, while 0, 100, 150 and 255 all become the default; modify uses its own rule,
// which keeps 255.
uint8_t sane_fail_limit(uint8_t limit) { return (limit == 0 || limit >= 100) ? kSpwDefaultFailLimit : limit; }

// su_root survives only for SA, and for SO off level 1.
void settle_su_root(MlsUserEntry& r) {
  // An SO at level 1 with su_root 1 ends with 0, an SA keeps 1 at any level, and any su_root value
  // other than 1 becomes 0.
  bool keep = r.su_root == 1 && (r.role == kMuRoleSA || (r.role == kMuRoleSO && r.level != 1));
  r.su_root = keep ? 1 : 0;
}

// Steps shared by add and modify: ranges, category, root switch.
int check_new_label(MlsUserEntry& r, int state) {
  // Role, level and category range checks; a failure returns -1 with the checker's errno.
  if (mudb_validate_entry(&r) != 1) return -1;
  // A nonzero category must exist in the category database read in the same state; its result (0
  // or -1) is passed back unchanged. Only an MU may carry category 0.
  if (r.cid != 0) {
    int e = mcdb_exists(r.cid, state);
    if (e != 1) return e;
  } else if (r.role != kMuRoleMU) {
    return err_set(lerr::kCidNotFound);
  }
  // Changes the caller's record in place, so the stored entry and the caller's copy agree on
  // su_root.
  settle_su_root(r);
  return 1;
}

}  // namespace

// ---- shared helpers ------------------------------------------------------------

namespace mls_detail {

// mls_init_paths always returns 1, so this is 1 exactly when the root lookup succeeded.
int root_paths() {
  if (reza_get_root() != 1) return -1;
  return mls_init_paths();
}

// The syslog line is written before the SecureLog event, so it is there even when the event cannot
// be recorded.
void audit_warning(const char* message) {
  syslog_sink_write(LOG_WARNING, "%s", message);
  securelog_event(3, "mudb", message);
}

int open_or_restore(const char* path, const char* backup, bool* restored) {
  *restored = false;
  // Any failure other than a missing file is returned as it is; only ENOENT leads to the backup.
  int fd = pf_open_locked(path, 0);
  if (fd >= 0 || errno != ENOENT) return fd;
  // 0 means no backup was there (reported as ENOENT), negative means the restore failed, and
  // positive means the file is back and is opened again. restored is set before that second open,
  // so it can be true even when the open fails.
  int r = pf_restore_from_backup(path, backup);
  if (r == 0) {
    errno = ENOENT;
    return -1;
  }
  if (r < 0) return -1;
  *restored = true;
  return pf_open_locked(path, 0);
}

// A failed state query (-1) counts as loaded here.
bool module_not_loaded() { return kmod_get_state() == 2; }

// The user's kvpasswd record goes after the user is stored: one that cannot
// go is told to the log (a record left under a name is replaced when the
// name comes back).
void drop_password_record(const MlsUserEntry& user) {
  const std::string name = field_string(user.name, sizeof user.name);
  // Only a return of 1 counts as deleted. A failure is just logged, and errno is left as
  // spw_delete set it, so callers that need their own errno save it around this call.
  if (spw_delete(name.c_str()) != 1)
    syslog_sink_write(LOG_WARNING, "kvpasswd keeps the record of %s [errno=%d].", name.c_str(), errno);
}

int sync_password_record(const MlsUserEntry& user) {
  std::string name = field_string(user.name, sizeof user.name);
  // The lock or unlock result is the function's result, and the guard taken after it keeps that
  // step's errno across the failure-limit write.
  int result = (user.flags & kMuFlagLocked) ? spw_lock(name.c_str()) : spw_unlock(name.c_str());
  ErrnoGuard keep;
  // 255 leaves kvpasswd's limit as it is; modify passes 255 through unchanged for that reason.
  if (user.fail_limit != 255 && spw_set_fail_limit(name.c_str(), user.fail_limit) != 1)
    syslog_sink_write(LOG_WARNING, "kvpasswd keeps the old failure limit of %s [errno=%d].", name.c_str(), errno);
  return result;
}

void add_password_record(const MlsUserEntry& user, time_t now) {
  ErrnoGuard keep;
  std::string name = field_string(user.name, sizeof user.name);
  SecPasswdEntry p{};
  set_field(p.name, sizeof p.name, name.c_str(), sizeof p.name - 1);
  p.fail_limit = sane_fail_limit(user.fail_limit);
  p.format_marker = kSpwFormatToken;
  // Every new record must be set before use, and the locked flag is copied from the security user;
  // change_time is the current time cut to 32 bits.
  p.flags = (user.flags & kMuFlagLocked) ? (kSpwFlagMustSet | kSpwFlagLocked) : kSpwFlagMustSet;
  p.change_time = static_cast<int32_t>(now);
  // A record left under the name (a purge keeps them) is a removed user's:
  // the new user gets its own in its place, never its password or lock.
  const int stored = spw_find(name.c_str()) != nullptr ? spw_update(&p) : spw_append(&p);
  if (stored != 1) syslog_sink_write(LOG_WARNING, "kvpasswd holds no new record for %s [errno=%d].", name.c_str(), errno);
}

}  // namespace mls_detail

// ---- paths ----------------------------------------------------------------

int mls_init_paths() {
  // Strips one trailing slash from the shared root buffer itself. A root "/opt/kv/" gives
  // "/opt/kv/data/<name>" and "/opt/kv/data/.<name>_bak"; a second trailing slash would stay.
  char* root = kv_root_buffer();
  size_t len = std::strlen(root);
  if (len > 0 && root[len - 1] == '/') root[len - 1] = '\0';
  std::string base = std::string(root) + "/" + "data/";
  MlsPaths& p = mls_paths();
  p.user = base + kMlsUserFileName;
  p.user_bak = base + "." + kMlsUserFileName + "_bak";
  p.cat = base + kMlsCatFileName;
  p.cat_bak = base + "." + kMlsCatFileName + "_bak";
  return 1;
}

// Valid until the next mls_init_paths; empty strings before the first one.
const char* mls_user_path() { return mls_paths().user.c_str(); }
const char* mls_user_backup_path() { return mls_paths().user_bak.c_str(); }
const char* mls_cat_path() { return mls_paths().cat.c_str(); }
const char* mls_cat_backup_path() { return mls_paths().cat_bak.c_str(); }

int mls_db_exists(int which) {
  const MlsPaths& p = mls_paths();
  // which 0 picks the user files and any other value the category files; either the file or its
  // backup being present gives 1.
  const std::string& file = which == 0 ? p.user : p.cat;
  const std::string& bak = which == 0 ? p.user_bak : p.cat_bak;
  if (file.empty()) return 0;
  return (::access(file.c_str(), F_OK) == 0 || ::access(bak.c_str(), F_OK) == 0) ? 1 : 0;
}

// ---- host accounts ------------------------------------------------------------

int count_passwd_entries() { return static_cast<int>(account_list().size()); }

namespace {

int load_unix_accounts_into(std::vector<MlsUserEntry>& list) {
  // Days since the epoch, the unit of the shadow expiry field.
  long today = static_cast<long>(::time(nullptr) / 86400);
  // passwd, group and shadow read once for the whole list.
  const AccountTables tables = AccountTables::load();
  const std::vector<Account>& accounts = tables.accounts();
  if (accounts.empty()) return err_set(lerr::kNotNumeric);  // 10001: no account
  // Built in a separate vector and moved into list only on success, so a failed read leaves the
  // caller's list untouched.
  std::vector<MlsUserEntry> out(accounts.size(), MlsUserEntry{});
  for (size_t i = 0; i < accounts.size(); ++i) {
    const Account& a = accounts[i];
    MlsUserEntry& e = out[i];
    e.uid = static_cast<int32_t>(a.uid);
    e.gid = static_cast<int32_t>(a.gid);
    set_field(e.name, sizeof e.name, a.name.c_str(), sizeof e.name - 1);
    const GroupInfo* g = tables.group_by_gid(a.gid);
    // A gid with no group entry is shown as its number, e.g. gid 1500 becomes "1500".
    std::string group = g ? g->name : std::to_string(static_cast<long>(a.gid));
    set_field(e.group, sizeof e.group, group.c_str(), sizeof e.group - 1);
    set_field(e.home, sizeof e.home, a.home.c_str(), kHomeMergedMax);
    if (const ShadowInfo* sh = tables.shadow_by_name(a.name)) {
      const std::string& pw = sh->hash;
      // An expiry of 0 or less means none. Example: expire 19000 and today 19500 give expired, so
      // the account is marked disabled; an account with no shadow entry keeps 0.
      bool expired = sh->expire > 0 && today > 0 && sh->expire < today;
      e.disabled = (pw == "*" || pw == "!!" || pw == "NP" || expired) ? 1 : 0;
    }
  }
  list = std::move(out);
  return 1;
}

int get_kernel_into(std::vector<MlsUserEntry>& list, int state) {
  // Cleared first, so every failure below leaves the list empty.
  list.clear();
  if (mls_detail::root_paths() != 1 || pf_list_read_prepare({mls_user_path()}, mls_detail::users_mend) != 0)
    return -1;
  int count = _sys_count_mu();
  if (count < 0) return -1;
  // An empty module is refilled from the file under the list's lock, so
  // never before a change that emptied it has written the file; the count
  // is asked again there.
  std::optional<mls_detail::ListHold> hold;
  // State 1 never refills: an empty module returns 0 there without taking the list's hold.
  if (count == 0 && state != 1) {
    hold.emplace(mls_user_path);
    if (!hold->held()) return -1;
    count = _sys_count_mu();
    if (count < 0) return -1;
  }
  if (count == 0) {
    if (state == 1) return 0;
    // The module is filled from the user file, then counted again; still empty means 0, not an
    // error.
    if (mudb_file_sync_passwd() != 0) return err_set(lerr::kMuEntryLoad);
    count = _sys_count_mu();
    if (count < 0) return -1;
    if (count == 0) return 0;
  }
  // The count and the list are two module calls: they are read beside the
  // list's writers (pf_list_read, begun again when a store came between).
  std::vector<MlsUserEntry> buf;
  if (pf_list_read({mls_user_path()}, [&](const std::function<bool()>&) {
        buf.clear();
        const int now = _sys_count_mu();
        // A count of 0 ends the read with an empty list (result 0); a negative count is the read's
        // failure.
        if (now <= 0) return now;
        if (!mls_detail::module_count_fits<MlsUserEntry>(now)) return err_set(lerr::kMudbAllocK);
        seam_stop_point("policy_module_counted");
        buf.assign(static_cast<size_t>(now), MlsUserEntry{});
        int n = now;
        if (_sys_list_mu(buf.data(), &n) != 0) {
          // More records than counted: the list changed under us.
          return err_set(errno == EOVERFLOW ? lerr::kMudbCountChanged : lerr::kMudbRead);
        }
        // Fewer records than counted is also a changed list; the caller may read once more.
        if (n != now) return err_set(lerr::kMudbCountChanged);
        return 0;
      }, [] { return policy_read_mend(mls_user_path(), mls_detail::users_mend); }) != 0)
    return -1;
  list = std::move(buf);
  return list.empty() ? 0 : 1;
}

}  // namespace

int load_unix_accounts(std::vector<MlsUserEntry>& list) {
  return mls_detail::with_memory(lerr::kMudbAllocU, [&] { return load_unix_accounts_into(list); });
}

// ---- module side -------------------------------------------------------------

int mudb_get_kernel(std::vector<MlsUserEntry>& list, int state) {
  return mls_detail::with_memory(lerr::kMudbAllocK, [&] { return get_kernel_into(list, state); });
}

// Returns 1 only when every module entry was matched and no field differed, 0 otherwise (also for
// an empty side); matched gets the number of host entries that took a module record.
int mudb_merge_kernel(std::span<MlsUserEntry> host, std::span<MlsUserEntry> module, int* matched) {
  int count = 0;
  if (matched) *matched = 0;
  if (host.empty() || module.empty()) return 0;
  bool changed = false;
  // The module's security users by UID, in the module's order: one pass
  // over the accounts, not one over the module per account.
  std::unordered_map<int32_t, std::vector<MlsUserEntry*>> by_uid;
  for (MlsUserEntry& m : module)
    if (is_security_user(m)) by_uid[m.uid].push_back(&m);
  static const std::vector<MlsUserEntry*> kNone;
  for (MlsUserEntry& h : host) {
    MlsUserEntry* match = nullptr;
    const auto found = by_uid.find(h.uid);
    // Same-UID records are tried in module order; a name mismatch marks the list changed even when
    // a later record of that UID matches.
    for (MlsUserEntry* mp : found == by_uid.end() ? kNone : found->second) {
      MlsUserEntry& m = *mp;
      // Names are compared over their first 23 characters only.
      if (std::strncmp(m.name, h.name, 23) == 0) {
        match = &m;
        break;
      }
      changed = true;
      if (m.role == kMuRoleSO) {
        // The officer's account got another name: the record follows it.
        std::string was = field_string(m.name, sizeof m.name);
        set_field(m.name, sizeof m.name, h.name, sizeof m.name - 1);
        std::string msg = "Security officer record of uid " + std::to_string(h.uid) + " bound to account '" +
                          field_string(h.name, sizeof h.name) + "' (was '" + was + "')";
        mls_detail::audit_warning(msg.c_str());
        match = &m;
        break;
      }
    }
    if (match == nullptr) continue;
    MlsUserEntry& m = *match;
    // gid and group follow the host account; any difference makes the result 0 so the caller
    // writes the list back.
    if (m.gid != h.gid) changed = true;
    m.gid = h.gid;
    if (std::strncmp(m.group, h.group, sizeof m.group) != 0) changed = true;
    set_field(m.group, sizeof m.group, h.group, sizeof m.group - 1);
    m.home[kHomeMergedMax] = '\0';
    uint8_t disabled = h.disabled;
    // The host entry becomes the module record (role, level, category and flags), keeping only the
    // host's disabled state. Example: module UID 1001 "alice" gid 100 and host UID 1001 "alice"
    // gid 200 give an entry with gid 200 and alice's label.
    h = m;
    h.disabled = disabled;
    ++count;
  }
  if (matched) *matched = count;
  return (count == static_cast<int>(module.size()) && !changed) ? 1 : 0;
}

int mudb_get_merged(std::vector<MlsUserEntry>& list, int state) {
  // States outside 0 to 1 return 0 with the list untouched.
  if (state > 1 || state < 0) return 0;
  // The read and the write-back of stale module data under one hold.
  const mls_detail::ListHold hold(mls_user_path);
  if (!hold.held()) return -1;
  std::vector<MlsUserEntry> host;
  if (load_unix_accounts(host) != 1) return -1;
  std::vector<MlsUserEntry> module;
  int r = mudb_get_kernel(module, state);
  // One retry only, for a list that changed between count and read.
  if (r < 0 && errno == lerr::kMudbCountChanged) r = mudb_get_kernel(module, state);
  if (r < 0) return -1;

  int matched = 0;
  int same = mudb_merge_kernel(host, module, &matched);
  // Written back only when something differed and at least one module record matched; the store's
  // capacity is the matched count.
  if (same == 0 && matched > 0 && !host.empty()) {
    if (mudb_count_so(host) == 0 && mudb_count_so(module) > 0) {
      // Host accounts only partly visible (a name service down, say): storing
      // this list would lock every officer out.
      mls_detail::audit_warning(
          "Security users not written back: the merged list holds no security officer");
    } else if (mudb_store(host, matched) != 1 &&
               (errno == lerr::kMudbUpload || errno == lerr::kMudbAllocS)) {
      return -1;
    }
  }
  list = std::move(host);
  return 1;
}

// Only the first entry with the UID is looked at. Add needs a plain account, modify and delete a
// security user; a missing UID returns 0.
int mudb_replace_entry(std::span<MlsUserEntry> list, const MlsUserEntry& record, int mode) {
  for (MlsUserEntry& e : list) {
    if (e.uid != record.uid) continue;
    if (std::strncmp(e.name, record.name, sizeof e.name) != 0) return err_set(lerr::kUserNameMismatch);
    if (mode == kMudbModeAdd) {
      if (e.role != kMuRolePlain) return err_set(lerr::kNotUnixUser);
    } else if (mode == kMudbModeModify || mode == kMudbModeDelete) {
      if (!is_security_user(e)) return err_set(lerr::kNotMlsUser);
    } else {
      return err_set(lerr::kMudbMode);
    }
    e = record;
    return 1;
  }
  return 0;
}

int mudb_count_so(std::span<const MlsUserEntry> list) {
  int n = 0;
  for (const auto& e : list) n += e.role == kMuRoleSO;
  return n;
}

int mudb_count_mls(std::span<const MlsUserEntry> list) {
  int n = 0;
  for (const auto& e : list) n += is_security_user(e);
  return n;
}

// Every MU and SA becomes a plain account at level 0 with no category, and its kvpasswd record is
// dropped; SOs stay.
int mudb_demote_non_so(std::span<MlsUserEntry> list) {
  for (MlsUserEntry& e : list) {
    if (e.role == kMuRolePlain || e.role == kMuRoleSO) continue;
    e.role = kMuRolePlain;
    e.level = 0;
    e.cid = 0;
    mls_detail::drop_password_record(e);
  }
  return 1;
}

int mudb_store(std::span<const MlsUserEntry> list, int capacity) {
  return mls_detail::with_memory(lerr::kMudbAllocS, [&] {
    std::vector<MlsUserEntry> copy;
    // A negative capacity reserves nothing and stores no entry.
    copy.reserve(std::min(static_cast<size_t>(std::max(capacity, 0)), list.size()));
    int found = 0;
    for (const auto& e : list) {
      // Only roles 1 to 254 are stored, at most capacity of them. Example: capacity 3 and four
      // such entries store the first three, and errno is set to the mismatch code before the raw
      // store, which may set its own.
      if (e.role < 1 || e.role > 254) continue;
      ++found;
      if (static_cast<int>(copy.size()) < capacity) copy.push_back(e);
    }
    if (found > capacity) errno = lerr::kMuCountMismatch;
    return mudb_store_raw(copy.data(), static_cast<int>(copy.size()));
  });
}

int mudb_get(MlsUserEntry* record, int state) {
  if (record == nullptr) return err_set(lerr::kNullPointer);
  std::vector<MlsUserEntry> list;
  int r = mudb_get_merged(list, state);
  if (r != 1) return r;
  for (const auto& e : list) {
    if (e.uid != record->uid) continue;
    // Found by UID, then the name must match over the whole field; the record gets the merged
    // entry.
    if (std::strncmp(e.name, record->name, sizeof e.name) != 0) return err_set(lerr::kUserNameMismatch);
    *record = e;
    return 1;
  }
  return err_set(lerr::kUidNotFound);
}

int mudb_add(MlsUserEntry* record, int state) {
  // The hold is taken before the null check and is held through the merge and the store.
  const mls_detail::ListHold hold(mls_user_path);
  if (!hold.held()) return -1;
  if (record == nullptr) return err_set(lerr::kNullPointer);
  MlsUserEntry& r = *record;
  // UID 0 can never be added as a security user.
  if (r.uid == 0) return err_set(lerr::kRootNotMlsUser);
  int c = check_new_label(r, state);
  if (c != 1) return c;
  std::vector<MlsUserEntry> list;
  int m = mudb_get_merged(list, state);
  if (m != 1) return m;

  r.fail_limit = sane_fail_limit(r.fail_limit);
  r.flags |= kMuFlagMustSet;
  int rep = mudb_replace_entry(list, r, kMudbModeAdd);
  if (rep == 0) return err_set(lerr::kUidNotFound);
  if (rep < 0) return -1;

  // The count is taken after the replacement, so it includes the new user.
  int stored = mudb_store(list, mudb_count_mls(list));
  // A refused store adds nobody: no password record for it.
  if (stored == 1) mls_detail::add_password_record(r, ::time(nullptr));
  return stored;
}

int mudb_modify(MlsUserEntry* record, int state) {
  const mls_detail::ListHold hold(mls_user_path);
  if (!hold.held()) return -1;
  if (record == nullptr) return err_set(lerr::kNullPointer);
  MlsUserEntry& r = *record;
  int c = check_new_label(r, state);
  if (c != 1) return c;
  std::vector<MlsUserEntry> list;
  int m = mudb_get_merged(list, state);
  if (m != 1) return m;

  // 0 and 100 to 254 become the default, while 255 is kept so the password step leaves kvpasswd's
  // limit unchanged.
  if (r.fail_limit == 0 || (r.fail_limit >= 100 && r.fail_limit <= 254)) r.fail_limit = kSpwDefaultFailLimit;
  int rep = mudb_replace_entry(list, r, kMudbModeModify);
  if (rep == 0) return err_set(lerr::kUidNotFound);
  if (rep < 0) return -1;
  // Refused before any store when the change would leave no SO, e.g. the only SO made an SA.
  if (mudb_count_so(list) == 0) return err_set(lerr::kNoSoUser);

  int stored = mudb_store(list, mudb_count_mls(list));
  int store_errno = errno;
  // The password record follows even a refused store; the store's failure
  // is the result then.
  int result = mls_detail::sync_password_record(r);
  if (stored != 1) {
    errno = store_errno;
    return -1;
  }
  return result;
}

int mudb_delete(MlsUserEntry* record, int state) {
  const mls_detail::ListHold hold(mls_user_path);
  if (!hold.held()) return -1;
  if (record == nullptr) return err_set(lerr::kNullPointer);
  MlsUserEntry& r = *record;
  std::vector<MlsUserEntry> list;
  int m = mudb_get_merged(list, state);
  if (m != 1) return m;
  // The caller's record is turned into a plain account before the replacement; its name must still
  // match the stored one.
  r.role = kMuRolePlain;
  r.level = 0;
  r.cid = 0;
  int rep = mudb_replace_entry(list, r, kMudbModeDelete);
  if (rep == 0) return err_set(lerr::kUidNotFound);
  if (rep < 0) return -1;
  if (mudb_count_so(list) == 0) return err_set(lerr::kNoSoUser);

  int stored = mudb_store(list, mudb_count_mls(list));
  int saved = errno;
  // Dropped even when the store failed; the store's errno is restored afterwards.
  mls_detail::drop_password_record(r);
  errno = saved;
  return stored;
}

int mudb_reset_all(int state) {
  const mls_detail::ListHold hold(mls_user_path);
  if (!hold.held()) return -1;
  std::vector<MlsUserEntry> list;
  int m = mudb_get_merged(list, state);
  if (m != 1) return m;
  (void)mudb_demote_non_so(list);  // always 1
  return mudb_store(list, mudb_count_mls(list));
}

// ---- validation -----------------------------------------------------------

int check_db_role_range(int role) { return (role & 0xff) <= 3 ? 1 : err_set(lerr::kInvalidRole); }
// The unsigned cast makes negative values fail too: -1 becomes a huge value and is rejected.
int check_level_range(int level) { return static_cast<unsigned>(level) <= 7 ? 1 : err_set(lerr::kInvalidLevel); }
// Categories 0 to 127.
int check_cid_range(int cid) { return static_cast<unsigned>(cid) < 128 ? 1 : err_set(lerr::kInvalidCategory); }

// Role, then level, then category: the first failure's errno is kept.
int mudb_validate_entry(const MlsUserEntry* record) {
  if (record == nullptr) return err_set(lerr::kNullPointer);
  if (check_db_role_range(record->role) != 1) return -1;
  if (check_level_range(record->level) != 1) return -1;
  if (check_cid_range(record->cid) != 1) return -1;
  return 1;
}

// Only the low byte is checked, so 259 (0x103) passes as 3. Unlike the range checks, failure
// returns 0.
int check_role(int role) {
  if ((role & 0xff) <= 3) return 1;
  errno = lerr::kMudbEmpty;  // 10010: the tools' "role out of range"
  return 0;
}

int check_security_level(int level) {
  if (static_cast<unsigned>(level) <= 7) return 1;
  errno = lerr::kMudbCountChanged;  // 10011
  return 0;
}

int check_category_id(int cid) {
  if (static_cast<unsigned>(cid) < 128) return 1;
  errno = lerr::kMudbRead;  // 10012
  return 0;
}

// ---- roles --------------------------------------------------------------

void mls_role_name(int role, char* out) {
  static const char* const names[] = {"UX", "MU", "SA", "SO"};
  // out must hold at least three bytes; roles outside 0 to 3 give an empty string.
  std::strcpy(out, (role >= 0 && role <= 3) ? names[role] : "");
}

void role_code_name(int code, char* out) {
  static const char* const names[] = {"UXR", "UX", "MU", "MSA", "MSO", "SA", "SO"};
  // Codes are 1-based; anything outside 1 to 7 writes " -- ", so out needs five bytes.
  std::strcpy(out, (code >= 1 && code <= 7) ? names[code - 1] : " -- ");
}

void print_version_banner(const char* program, int major, int minor, int patch) {
  // A null program name prints as an empty name.
  std::printf("\n  %s v%d.%d.%d\n\n", program ? program : "", major, minor, patch);
}

}  // namespace kv
