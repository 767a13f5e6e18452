// User roles: named sets of up to 8 uids, 8 gids, one category and one
// level that access-control rules can name as their subject. The module's
// list is the master; every change is made in the module first and the whole
// list is then written to rb_user_role.profile in the data directory (backup
// .rb_user_role.profile.bak, the version before the last save), which is
// read back at module start. A change, a save and a load hold the profile's
// list lock (PfListLock, kv/pf.h) from the first read to the rename; one not
// had in time fails with EWOULDBLOCK.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "kv/mls_records.h"

namespace kv {

inline constexpr const char* kRoleProfileName = "rb_user_role.profile";
inline constexpr const char* kRoleProfileBackupName = ".rb_user_role.profile.bak";
inline constexpr int kRoleNameMax = 23;

// Results: 0 success, -1 with the code in errno, unless said otherwise.

// The module's roles: their number (0 for none, the list left empty), or -1.
[[nodiscard]] int rbac_get_roles(std::vector<UserRoleEntry>* list);
// Zeroes the records and empties the list.
void rbac_free_roles(std::vector<UserRoleEntry>* list);
// The profile's roles (what the module gets at its start): 0 (none when
// neither the profile nor its backup exists); -1 when it cannot be read or
// ends in a part record.
[[nodiscard]] int rbac_stored_roles(std::vector<UserRoleEntry>* list);
// The role of the module with exactly record->name, copied over record: 0;
// -1 for no or an empty name, no roles or no such role.
[[nodiscard]] int rbac_find_role(UserRoleEntry* record);
// 1 when a role of the module has the id; -1 with 10095 when none has it;
// -1 when the module holds no roles.
[[nodiscard]] int rbac_role_id_exists(int32_t id);
// 0 when the named role (cut to 23 characters) holds value as a member of
// kind: 1 any uid slot, 2 any gid slot (unused slots hold -1), 4 the cid, 8
// the level. Otherwise -1 with errno 0 (not a member), 10016 (no name), 10095
// (no such role) or 10098 (another kind).
[[nodiscard]] int rbac_role_has(const char* name, int kind, int32_t value);
// The id for a new role named as record (the last listed role's id + 1, or 1
// with no roles) into record->id: 0; -1 with 17 when the name is taken, or
// when the list cannot be read.
[[nodiscard]] int rbac_next_role_id(UserRoleEntry* record);

// Changes. Each first makes sure the module holds the stored roles (a module
// without roles is loaded from the profile when that holds any), so a change
// right after a module restart neither wipes nor later duplicates them; each
// saves the profile after the module took the change; when the save fails
// the module gets its roles back and the change fails with the save's code.

// 22 for no, an empty or a too long name; 17 for a name taken. The new id.
[[nodiscard]] int rbac_create_role(const char* name);
// 22 as above; 10099 no such role. The deleted role's id.
[[nodiscard]] int rbac_delete_role(const char* name);
// Replaces the role of record->name by the whole record: 22 no record,
// 10099 no such role.
[[nodiscard]] int rbac_set_role(const UserRoleEntry* record);
// Adds (removes) the members the request's kinds name to (from) the role
// named in it; the edited role is copied back into the request. 10099 no such
// role. Adding answers 2, changing nothing, when a list would exceed 8.
[[nodiscard]] int rbac_add_members(UserRoleEntry* request);
[[nodiscard]] int rbac_remove_members(UserRoleEntry* request);

// The role table of the module, or "The List of User Role is empty." and
// two newlines when it holds none. 0; -1 when the list cannot be read.
[[nodiscard]] int rbac_print_roles(std::FILE* out = stdout);

// Loads the profile (restored from its backup when missing) into the module:
// 0; -1 for a profile shorter than one record, or a refusal.
[[nodiscard]] int rbac_load_profile();
// A change killed between its module call and the profile's write undone:
// the module's roles made what the profile holds (restored from its backup
// when missing; none for an empty or missing profile), ids as stored.
// Nothing when the module is not loaded (its start loads the profile). Every
// read of the roles does it first when a killed change left the list's mark
// (kv/pf.h). 0 / -1. The caller holds the profile's lock.
[[nodiscard]] int rbac_reload();
// Writes the module's list to the profile (the previous version kept in the
// backup): 0; -1 with 10017 / 10018 or when the module's list cannot be read.
[[nodiscard]] int rbac_save_profile();

}  // namespace kv
