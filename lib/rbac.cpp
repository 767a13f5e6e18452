// User roles in the module and the role profile.
#include "kv/rbac.h"

#include <cerrno>
#include <cstring>

#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/policy_list.h"

namespace kv {

int rbac_get_roles(std::vector<UserRoleEntry>* list) {
  if (list == nullptr) return err_set(EINVAL);
  if (policy_module_list(_sys_count_role, _sys_list_role, *list) != 0) return -1;
  return static_cast<int>(list->size());
}

int rbac_role_id_exists(int32_t id) {
  std::vector<UserRoleEntry> roles;
  if (rbac_get_roles(&roles) <= 0) return -1;
  for (const auto& r : roles)
    if (r.id == id) return 1;
  return err_set(lerr::kNoUserRole);
}

}  // namespace kv
