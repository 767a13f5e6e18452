// rolelist: prints the user roles of the module.
#include <cstdio>
#include <cstring>

#include "kv/errors.h"
#include "kv/rbac.h"
#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kTool{.name = "rolelist", .version = {1, 0, 2}};

void usage() {
  kv::tool::print_banner();
  std::puts("  Query the User Role List\n");
  std::printf("  Usage : %s\n\n", kTool.name);
}

int rolelist_run(int argc, char** argv) {
  if (argc > 2) {
    usage();
  } else if (argc == 2 && std::strncmp(argv[1], "-h", 2) == 0) {
    usage();
  } else if (argc == 2 && std::strncmp(argv[1], "-v", 2) == 0) {
    kv::tool::print_banner();
  } else if (kv::rbac_print_roles(stdout) != 0) {
    // An unreadable list is not an empty one.
    kv::err_report("%s", kTool.name);
    return 255;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, rolelist_run); }
