// rolecreate: adds an empty user role to the module's role list and its
// profile.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kv/errors.h"
#include "kv/rbac.h"
#include "role_common.h"
#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kTool{.name = "rolecreate", .version = {1, 0, 2}};

void usage() {
  kv::tool::print_banner();
  std::printf("  Add new user role on the User Role List\n\n");
  std::printf("  Usage : %s ROLE_NAME\n\n", kTool.name);
  std::printf("  ROLE_NAME\n");
  std::printf("     User role name that will be added. Must be less than %d characters.\n\n", kv::kRoleNameMax);
}

int rolecreate_run(int argc, char** argv) {
  // Zero or more is the exit status to end with. -1 means argv[1] is a role name within
  // kRoleNameMax.
  const int early = kv::tool::role_name_argument(argc, argv, usage);
  if (early >= 0) return early;
  const char* name = argv[1];
  // Returns the new role's id; anything below 1 is a failure.
  const int id = kv::rbac_create_role(name);
  if (id < 1) {
    // role_errno_text is evaluated as an argument before result runs, so it reads the errno that
    // rbac_create_role left.
    kv::tool::result("Fail to add User Role [%s] (errno=%s)", name, kv::tool::role_errno_text());
    return 255;
  }
  kv::tool::result("Successfully added User Role [%s(%d)]", name, id);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, rolecreate_run); }
