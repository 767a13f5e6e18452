// User roles: named sets of up to 8 uids, 8 gids, one category and one
// level that access-control rules can name as their subject. The module's
// list is the master; every change is made in the module first and the whole
// list is then written to rb_user_role.profile in the data directory (backup
// .rb_user_role.profile.bak), which is read back at module start.
#pragma once

#include <cstdint>
#include <vector>

#include "kv/mls_records.h"

namespace kv {

inline constexpr const char* kRoleProfileName = "rb_user_role.profile";
inline constexpr const char* kRoleProfileBackupName = ".rb_user_role.profile.bak";
inline constexpr int kRoleNameMax = 23;

// Results: 0 success, -1 with the code in errno, unless said otherwise.

// The module's roles: their number (0 for none, the list left empty), or -1.
int rbac_get_roles(std::vector<UserRoleEntry>* list);
// The role of the module with exactly record->name, copied over record: 0;
// -1 for no or an empty name, no roles or no such role.
int rbac_find_role(UserRoleEntry* record);
// 1 when a role of the module has the id; -1 with 10095 when none has it;
// -1 when the module holds no roles.
int rbac_role_id_exists(int32_t id);

}  // namespace kv
