// roleremove: deletes a user role from the module's role list and its
// profile.
#include <cstdio>

#include "kv/rbac.h"
#include "role_common.h"
#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kTool{.name = "roleremove", .version = {1, 0, 2}};

void usage() {
  kv::tool::print_banner();
  std::puts("  Delete user role from the User Role List\n");
  std::printf("  Usage : %s ROLE_NAME\n\n", kTool.name);
  std::puts("  ROLE_NAME");
  std::puts("     User role name that will be deleted.\n");
}

int roleremove_run(int argc, char** argv) {
  // role_name_argument returns a status of zero or more when the tool should end with that status;
  // a negative value means argv[1] holds the role name.
  const int early = kv::tool::role_name_argument(argc, argv, usage);
  if (early >= 0) return early;
  const char* name = argv[1];
  // Any result below 1 counts as a failure, including 0.
  if (kv::rbac_delete_role(name) < 1) {
    kv::tool::result("Fail to delete User Role [%s]  (errno=%s)", name, kv::tool::role_errno_text());
    return 255;
  }
  kv::tool::result("Successfully deleted User Role [%s]", name);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, roleremove_run); }
