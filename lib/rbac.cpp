// User roles in the module and the role profile.
#include "kv/rbac.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "pf_internal.h"

namespace kv {

namespace {

constexpr size_t kRec = sizeof(UserRoleEntry);

struct ProfilePaths {
  std::string file;
  std::string backup;
};

int profile_paths(ProfilePaths* p) {
  char file[4096];
  char backup[4096];
  if (root_path_join(file, sizeof file, "data", kRoleProfileName) != 0) return -1;
  if (root_path_join(backup, sizeof backup, "data", kRoleProfileBackupName) != 0) return -1;
  p->file = file;
  p->backup = backup;
  return 0;
}

std::string role_name(const UserRoleEntry& r) { return field_str(r.name); }

// The profile's list lock: the agent and the role tools both change the
// roles, so a change holds it from its first read of the module (or of the
// profile) until the profile is renamed into place. nullptr when not had.
std::unique_ptr<PfListLock> profile_lock() {
  ProfilePaths p;
  if (profile_paths(&p) != 0) return nullptr;
  auto lock = std::make_unique<PfListLock>(p.file);
  if (!lock->held()) return nullptr;
  return lock;
}

// A name as the operations by name take it: at most 23 characters.
std::string key_of(const char* name) { return std::string(name, strnlen(name, kRoleNameMax)); }

UserRoleEntry new_role(const std::string& name) {
  UserRoleEntry r{};
  std::memcpy(r.name, name.data(), name.size());
  for (int i = 0; i < kRoleMaxMembers; ++i) r.uids[i] = r.gids[i] = -1;
  return r;
}

bool name_ok(const char* name) { return name != nullptr && name[0] != '\0' && std::strlen(name) <= kRoleNameMax; }

int in_use(uint8_t count) { return count > kRoleMaxMembers ? kRoleMaxMembers : count; }

// Loads the profile: 1 loaded, 0 nothing to load (no file, or less than one
// record), -1 failure (a refusal, an unreadable file).
int load_profile() {
  ProfilePaths p;
  if (profile_paths(&p) != 0) return -1;
  bool restored = false;
  const int fd = mls_detail::open_or_restore(p.file.c_str(), p.backup.c_str(), &restored);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  std::vector<uint8_t> bytes;
  const bool read_ok = pf_read_all(fd, bytes) == 0;
  {
    ErrnoGuard keep;
    pf_unlock_close(fd);
  }
  if (!read_ok) return -1;
  if (bytes.size() < kRec) return 0;
  const auto roles = mls_detail::as_records<UserRoleEntry>(bytes);
  errno = 0;
  if (_sys_add_role(roles.data(), static_cast<int>(roles.size())) != 0) return -1;
  return 1;
}

// The module's roles as they are, no killed change undone (what a change
// holding the mark reads).
int module_roles(std::vector<UserRoleEntry>* list) {
  return policy_module_list(_sys_count_role, _sys_list_role, *list);
}

// A killed change's roles undone when it left the list's mark: 0 / -1.
int mend() {
  ProfilePaths p;
  if (profile_paths(&p) != 0) return -1;
  return policy_list_recover(p.file, rbac_reload, p.backup);
}

// Before a change: a module without roles gets the stored ones first, so the
// save after the change keeps them.
int ensure_stored_roles() {
  const int n = _sys_count_role();
  if (n < 0) return -1;
  if (n > 0) return 0;
  return load_profile() < 0 ? -1 : 0;
}

// The module's role of that name into out; 10099 when there is none.
int role_by_name(const std::string& name, UserRoleEntry* out) {
  std::vector<UserRoleEntry> roles;
  if (rbac_get_roles(&roles) < 0) return -1;
  for (const auto& r : roles) {
    if (role_name(r) == name) {
      *out = r;
      return 0;
    }
  }
  return err_set(lerr::kRoleNotExists);
}

// The role replaced in the module (no save).
int replace_role(const UserRoleEntry& role) {
  UserRoleEntry held{};
  if (role_by_name(key_of(role.name), &held) != 0) return -1;
  return _sys_mod_role(&role, 1) == 0 ? 0 : -1;
}

bool holds(const int32_t* list, int count, int32_t value) {
  for (int i = 0; i < count; ++i)
    if (list[i] == value) return true;
  return false;
}

// Appends the requested ids the list lacks.
void add_ids(int32_t* list, uint8_t* count, const int32_t* wanted, int nwanted) {
  int n = in_use(*count);
  for (int i = 0; i < nwanted && n < kRoleMaxMembers; ++i)
    if (!holds(list, n, wanted[i])) list[n++] = wanted[i];
  *count = static_cast<uint8_t>(n);
}

// Drops the ids named in unwanted; the others keep their order.
void remove_ids(int32_t* list, uint8_t* count, const int32_t* unwanted, int nunwanted) {
  int kept = 0;
  for (int i = 0; i < in_use(*count); ++i)
    if (!holds(unwanted, nunwanted, list[i])) list[kept++] = list[i];
  for (int i = kept; i < kRoleMaxMembers; ++i) list[i] = -1;
  *count = static_cast<uint8_t>(kept);
}

// The module's roles emptied: 0 / -1.
int clear_roles() {
  std::vector<UserRoleEntry> now;
  if (module_roles(&now) != 0) return -1;
  for (const auto& r : now)
    if (_sys_del_role(&r, 1) != 0) return -1;
  return 0;
}

// The module's roles made what before holds again (order and ids kept): 0 / -1.
int put_roles_back(const std::vector<UserRoleEntry>& before) {
  if (clear_roles() != 0) return -1;
  if (!before.empty() && _sys_add_role(before.data(), static_cast<int>(before.size())) != 0) return -1;
  return 0;
}

// The roles before a change, so that a save that fails can put them back.
struct RolesBefore {
  std::vector<UserRoleEntry> roles;
  bool read() { return module_roles(&roles) == 0; }
  // The profile follows the module's change: 0; when it cannot, the module
  // gets its roles back and -1 comes with the save's code. A put-back that
  // fails keeps the list's mark for the next one to mend.
  int save() const {
    if (rbac_save_profile() == 0) return 0;
    const ErrnoGuard keep;
    if (put_roles_back(roles) != 0) {
      ProfilePaths p;
      if (profile_paths(&p) == 0) pf_list_mark_keep(p.file);
    }
    return -1;
  }
};

// A change's hold of the profile: its lock, a killed change undone first,
// the list's mark made before the first module call (killed before the
// profile is renamed, the change is undone by the next reader of the roles)
// and the stored roles in the module. nullptr when any of it fails.
std::unique_ptr<PfListLock> change_hold() {
  auto lock = profile_lock();
  if (!lock) return nullptr;
  ProfilePaths p;
  if (profile_paths(&p) != 0 || mend() != 0 || pf_list_mark(p.file) != 0 || ensure_stored_roles() != 0)
    return nullptr;
  return lock;
}

// Find, edit, replace, save, copy back.
template <class Edit>
int edit_members(UserRoleEntry* request, Edit edit) {
  if (request == nullptr) return err_set(EINVAL);
  const auto lock = change_hold();
  if (!lock) return -1;
  UserRoleEntry role{};
  if (role_by_name(key_of(request->name), &role) != 0) return -1;
  const int r = edit(role);
  if (r != 0) return r;
  RolesBefore before;
  if (!before.read() || replace_role(role) != 0) return -1;
  if (before.save() != 0) return -1;
  *request = role;
  return 0;
}

std::string joined(const int32_t* ids, int count) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    if (i > 0) s += ',';
    s += std::to_string(ids[i]);
  }
  return s;
}

}  // namespace

int rbac_get_roles(std::vector<UserRoleEntry>* list) {
  if (list == nullptr) return err_set(EINVAL);
  ProfilePaths p;
  if (profile_paths(&p) != 0 || pf_list_read_prepare({p.file}, mend) != 0) return -1;
  // The count and the list are two module calls: one version of the roles
  // beside their writers, never while a killed change's mark is left.
  if (pf_list_read({p.file}, [&](const std::function<bool()>&) { return module_roles(list); },
                   [&] { return policy_read_mend(p.file, mend); }) != 0)
    return -1;
  return static_cast<int>(list->size());
}

int rbac_stored_roles(std::vector<UserRoleEntry>* list) {
  if (list == nullptr) return err_set(EINVAL);
  ProfilePaths p;
  if (profile_paths(&p) != 0) return -1;
  return mls_detail::stored_records(p.file.c_str(), p.backup.c_str(), *list);
}

void rbac_free_roles(std::vector<UserRoleEntry>* list) {
  if (list == nullptr) return;
  if (!list->empty()) std::memset(list->data(), 0, list->size() * kRec);
  list->clear();
}

int rbac_find_role(UserRoleEntry* record) {
  if (record == nullptr || record->name[0] == '\0') return err_set(EINVAL);
  UserRoleEntry found{};
  if (role_by_name(field_str(record->name), &found) != 0) return -1;
  *record = found;
  return 0;
}

int rbac_role_id_exists(int32_t id) {
  std::vector<UserRoleEntry> roles;
  if (rbac_get_roles(&roles) <= 0) return -1;
  for (const auto& r : roles)
    if (r.id == id) return 1;
  return err_set(lerr::kNoUserRole);
}

int rbac_role_has(const char* name, int kind, int32_t value) {
  if (name == nullptr || name[0] == '\0') return err_set(lerr::kNullPointer);
  UserRoleEntry role{};
  if (role_by_name(key_of(name), &role) != 0) return err_set(lerr::kNoUserRole);
  bool member;
  switch (kind) {
    case kRoleKindUid: member = holds(role.uids, kRoleMaxMembers, value); break;
    case kRoleKindGid: member = holds(role.gids, kRoleMaxMembers, value); break;
    case kRoleKindCid: member = role.cid == value; break;
    case kRoleKindLevel: member = role.level == value; break;
    default: return err_set(lerr::kRoleObjectType);
  }
  if (member) return 0;
  errno = 0;
  return -1;
}

namespace {
constexpr int32_t kRoleSubject = 0x04;  // a rule's subject class of a role
}  // namespace

int rbac_next_role_id(UserRoleEntry* record) {
  if (record == nullptr) return err_set(EINVAL);
  std::vector<UserRoleEntry> roles;
  if (rbac_get_roles(&roles) < 0) return -1;
  const std::string name = key_of(record->name);
  for (const auto& r : roles)
    if (role_name(r) == name) return err_set(EEXIST);
  record->id = roles.empty() ? 1 : roles.back().id + 1;
  // An id a rule still names would inherit that rule's grant: skipped.
  for (;;) {
    const int named = acl_subject_named(kRoleSubject, record->id);
    if (named < 0) return -1;
    if (named == 0) return 0;
    ++record->id;
  }
}

int rbac_create_role(const char* name) {
  if (!name_ok(name)) return err_set(EINVAL);
  const auto lock = change_hold();
  if (!lock) return -1;
  UserRoleEntry role = new_role(name);
  if (rbac_next_role_id(&role) != 0) return -1;
  RolesBefore before;
  if (!before.read() || _sys_add_role(&role, 1) != 0) return -1;
  if (before.save() != 0) return -1;
  return role.id;
}

int rbac_delete_role(const char* name) {
  if (!name_ok(name)) return err_set(EINVAL);
  const auto lock = change_hold();
  if (!lock) return -1;
  UserRoleEntry role{};
  if (role_by_name(name, &role) != 0) return -1;
  RolesBefore before;
  if (!before.read() || _sys_del_role(&role, 1) != 0) return -1;
  if (before.save() != 0) return -1;
  return role.id;
}

int rbac_set_role(const UserRoleEntry* record) {
  if (record == nullptr) return err_set(EINVAL);
  const auto lock = change_hold();
  if (!lock) return -1;
  RolesBefore before;
  if (!before.read() || replace_role(*record) != 0) return -1;
  return before.save();
}

int rbac_add_members(UserRoleEntry* request) {
  const UserRoleEntry req = request != nullptr ? *request : UserRoleEntry{};
  return edit_members(request, [&](UserRoleEntry& role) {
    // Both lists are checked before either changes.
    if ((req.kinds & kRoleKindUid) != 0 &&
        (role.uid_count > kRoleMaxMembers || role.uid_count + req.uid_count > kRoleMaxMembers))
      return 2;
    if ((req.kinds & kRoleKindGid) != 0 &&
        (role.gid_count > kRoleMaxMembers || role.gid_count + req.gid_count > kRoleMaxMembers))
      return 2;
    if ((req.kinds & kRoleKindUid) != 0) {
      add_ids(role.uids, &role.uid_count, req.uids, req.uid_count);
      role.kinds |= kRoleKindUid;
    }
    if ((req.kinds & kRoleKindGid) != 0) {
      add_ids(role.gids, &role.gid_count, req.gids, req.gid_count);
      role.kinds |= kRoleKindGid;
    }
    if ((req.kinds & kRoleKindCid) != 0) {
      role.cid = req.cid;
      role.kinds |= kRoleKindCid;
    }
    if ((req.kinds & kRoleKindLevel) != 0) {
      role.level = req.level;
      role.kinds |= kRoleKindLevel;
    }
    return 0;
  });
}

int rbac_remove_members(UserRoleEntry* request) {
  const UserRoleEntry req = request != nullptr ? *request : UserRoleEntry{};
  return edit_members(request, [&](UserRoleEntry& role) {
    auto drop = [](int32_t* list, uint8_t* count, const int32_t* unwanted, uint8_t n, uint8_t& kinds,
                   uint8_t kind) {
      remove_ids(list, count, unwanted, in_use(n));
      if (*count > 0)
        kinds |= kind;
      else
        kinds &= static_cast<uint8_t>(~kind);
    };
    if ((req.kinds & kRoleKindUid) != 0) drop(role.uids, &role.uid_count, req.uids, req.uid_count, role.kinds, kRoleKindUid);
    if ((req.kinds & kRoleKindGid) != 0) drop(role.gids, &role.gid_count, req.gids, req.gid_count, role.kinds, kRoleKindGid);
    if ((req.kinds & kRoleKindCid) != 0) {
      role.cid = 0;
      role.kinds &= static_cast<uint8_t>(~kRoleKindCid);
    }
    if ((req.kinds & kRoleKindLevel) != 0) {
      role.level = 0;
      role.kinds &= static_cast<uint8_t>(~kRoleKindLevel);
    }
    return 0;
  });
}

int rbac_print_roles(std::FILE* out) {
  if (out == nullptr) return err_set(EINVAL);
  std::vector<UserRoleEntry> roles;
  if (rbac_get_roles(&roles) < 0) return -1;
  if (roles.empty()) {
    std::fputs("The List of User Role is empty.\n\n", out);
    return 0;
  }
  std::fprintf(out, "%-7s  %-*s %-*s %-*s \n", "ID", kRoleNameMax, "Role Name", 6, "Type ", 30,
               "Role Assignment(uid:gid:cid:level)");
  for (const auto& r : roles) {
    std::fprintf(out, " %-7d  ", r.id);
    const std::string name = role_name(r);
    if (name.empty())
      std::fputs(" ", out);
    else
      std::fprintf(out, "%-*s ", kRoleNameMax, name.c_str());
    if (r.kinds == 0) {
      std::fputs("\n", out);
      continue;
    }
    char letters[5] = {(r.kinds & kRoleKindUid) ? 'U' : '-', (r.kinds & kRoleKindGid) ? 'G' : '-',
                       (r.kinds & kRoleKindCid) ? 'C' : '-', (r.kinds & kRoleKindLevel) ? 'L' : '-', '\0'};
    std::fprintf(out, "%-*s  ", 6, letters);
    std::string assignment;
    if (r.kinds & kRoleKindUid) assignment += joined(r.uids, in_use(r.uid_count));
    assignment += ':';
    if (r.kinds & kRoleKindGid) assignment += joined(r.gids, in_use(r.gid_count));
    assignment += ':';
    if ((r.kinds & kRoleKindCid) && r.cid > 0) assignment += std::to_string(r.cid);
    assignment += ':';
    if (r.kinds & kRoleKindLevel) assignment += std::to_string(r.level);
    std::fprintf(out, "%s\n", assignment.c_str());
  }
  return 0;
}

int rbac_reload() {
  if (kmod_get_state() == kModNotLoaded) return 0;  // its start loads the profile
  // The whole profile is read and checked before the module is touched: a
  // profile that cannot be read or ends in a part record changes nothing.
  ProfilePaths p;
  if (profile_paths(&p) != 0) return -1;
  bool restored = false;
  std::vector<UserRoleEntry> stored;
  const int fd = mls_detail::open_or_restore(p.file.c_str(), p.backup.c_str(), &restored);
  if (fd < 0) {
    if (errno != ENOENT) return -1;
  } else {
    std::vector<uint8_t> bytes;
    const bool read_ok = pf_read_all(fd, bytes) == 0;
    {
      ErrnoGuard keep;
      pf_unlock_close(fd);
    }
    if (!read_ok) return -1;
    if (bytes.size() % kRec != 0) return err_set(lerr::kRuleFileInvalid);
    stored = mls_detail::as_records<UserRoleEntry>(bytes);
  }
  std::vector<UserRoleEntry> before;
  if (module_roles(&before) != 0) return -1;
  if (put_roles_back(stored) == 0) return 0;
  // A step the module refused: its roles go back to what they were.
  const int code = errno;
  put_roles_back(before);
  return err_set(code);
}

int rbac_load_profile() {
  const auto lock = profile_lock();
  if (!lock) return -1;
  const int r = load_profile();
  if (r == 0) return err_set(lerr::kNoUserRole);
  return r < 0 ? -1 : 0;
}

int rbac_save_profile() {
  ProfilePaths p;
  if (profile_paths(&p) != 0) return -1;
  const PfListLock lock(p.file);
  if (!lock.held()) return -1;
  std::vector<UserRoleEntry> roles;
  // A list that cannot be read must not become an empty profile.
  if (rbac_get_roles(&roles) < 0) return -1;
  static const UserRoleEntry kNone{};
  const void* data = roles.empty() ? static_cast<const void*>(&kNone) : roles.data();
  if (pf_list_rewrite(p.file.c_str(), p.backup.c_str(), data, roles.size() * kRec, ::time(nullptr)) != 1)
    return -1;
  return 0;
}

}  // namespace kv
