/*
 * Parses the one ROLE_NAME argument that rolecreate and roleremove share, and gives the English
 * errno text used in their failure lines.
 */
#include "role_common.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kv/errors.h"
#include "kv/rbac.h"
#include "tool_frame.h"

namespace kv::tool {

int role_name_argument(int argc, char** argv, void (*usage)()) {
  if (argc != 2) {
    usage();
    return 255;
  }
  // Prefix comparison, so "-help" or "-hx" is also treated as -h; the same holds for -v.
  if (std::strncmp(argv[1], "-h", 2) == 0) {
    usage();
    return 0;
  }
  if (std::strncmp(argv[1], "-v", 2) == 0) {
    print_banner();
    return 0;
  }
  if (std::strlen(argv[1]) > static_cast<size_t>(kRoleNameMax)) {
    std::printf("Length of Role Name is too long. It must not exceed %d\n", kRoleNameMax);
    return 255;
  }
  return -1;
}

const char* role_errno_text() { return errtab_text(errno, kLangEnglish); }

}  // namespace kv::tool
