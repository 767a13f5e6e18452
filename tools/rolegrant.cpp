// rolegrant: adds a member (uid, gid, category or level) to a user role, or
// removes one.
#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "kv/accounts.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/rbac.h"
#include "kv/textutil.h"
#include "role_common.h"
#include "tool_frame.h"

namespace {

using kv::UserRoleEntry;

constexpr kv::tool::ToolInfo kTool{.name = "rolegrant", .version = {1, 0, 3}};
// Exit status of every refusal: usage errors, a missing role, a member already present or absent,
// and a member that fails its checks.
constexpr int kRefused = 255;

void usage() {
  const char* p = kTool.name;
  kv::tool::print_banner();
  std::puts("  User role attribute management tool\n");
  std::printf("  Usage : %s -a ROLE_NAME -u UID|-g GID|-c CID|-l LEVEL\n", p);
  std::printf("          %s -d ROLE_NAME -u UID|-g GID|-c CID|-l LEVEL\n\n", p);
  for (const char* line : {"  -a|-d ROLE_NAME", "     Add/Delete a attribute to/from the user role named ROLE_NAME.",
                           "     To add/delete the attribute, use the options -u, -g, -c or -l.\n", "  -c CID",
                           "     Security Category ID.\n", "  -g GID", "     Group ID.\n", "  -l LEVEL",
                           "     Security Level.\n", "  -u UID", "     User ID.\n"})
    std::puts(line);
}

int usage_refused() {
  usage();
  return kRefused;
}

// Compares only the first two characters, so "-uid" is taken as "-u" and "-help" as "-h".
bool starts(const char* arg, const char* prefix) { return std::strncmp(arg, prefix, 2) == 0; }

// The member kind named by -u, -g, -c or -l; 0 for anything else.
int member_kind(const char* arg) {
  if (starts(arg, "-u")) return kv::kRoleKindUid;
  if (starts(arg, "-g")) return kv::kRoleKindGid;
  if (starts(arg, "-c")) return kv::kRoleKindCid;
  if (starts(arg, "-l")) return kv::kRoleKindLevel;
  return 0;
}

// Every kind other than uid, gid and cid gets the word "security level", the same fallback
// request_of and member_acceptable use.
const char* kind_word(int kind) {
  switch (kind) {
    case kv::kRoleKindUid: return "user";
    case kv::kRoleKindGid: return "group";
    case kv::kRoleKindCid: return "category";
    default: return "security level";
  }
}

// The role's record under the given name (cut to 23 characters): false
// after the does-not-exist line.
bool find_role(const char* name, UserRoleEntry& role) {
  // The record is cleared so that every field except the name reaches rbac_find_role as zero; a
  // result of 0 counts as found.
  role = UserRoleEntry{};
  std::strncpy(role.name, name, kv::kRoleNameMax);
  if (kv::rbac_find_role(&role) == 0) return true;
  std::printf("User role [%s] does not exist\n", name);
  return false;
}

// The role's record reduced to one member of the kind.
UserRoleEntry request_of(const UserRoleEntry& role, int kind, int value) {
  // Starts from a copy of the whole role so the name and other fields go along. kinds then holds
  // only the one kind, and that kind's list is cut to a single entry; cid and level are single
  // slots. Example: kind uid with value 1001 gives uids[0] = 1001 and uid_count = 1.
  UserRoleEntry req = role;
  req.kinds = static_cast<uint8_t>(kind);
  switch (kind) {
    case kv::kRoleKindUid:
      req.uids[0] = value;
      req.uid_count = 1;
      break;
    case kv::kRoleKindGid:
      req.gids[0] = value;
      req.gid_count = 1;
      break;
    case kv::kRoleKindCid: req.cid = value; break;
    default: req.level = value; break;
  }
  return req;
}

bool list_has_room(int count) {
  // A list already holding kRoleMaxMembers entries is refused before the library is asked to add
  // to it.
  if (count < kv::kRoleMaxMembers) return true;
  std::printf("Assignable max count(%d) exceeded\n", kv::kRoleMaxMembers);
  return false;
}

// The checks of a new member; false after the refusal's line.
bool member_acceptable(const UserRoleEntry& role, int kind, int value) {
  switch (kind) {
    case kv::kRoleKindUid:
      if (!kv::account_by_uid(static_cast<uid_t>(value))) {
        std::printf("Invalid User Id :  %d\n", value);
        return false;
      }
      return list_has_room(role.uid_count);
    case kv::kRoleKindGid:
      if (!kv::group_by_gid(static_cast<gid_t>(value))) {
        std::printf("Invalid Group Id : %d\n", value);
        return false;
      }
      return list_has_room(role.gid_count);
    case kv::kRoleKindCid:
      if (kv::mcdb_find_id(value) == nullptr) {
        std::printf("Invalid Category Id : %d\n", value);
        return false;
      }
      // Category and level are single slots, so any nonzero value already stored refuses the new
      // one.
      if (role.cid != 0) {
        std::printf("Already assigned by %d\n", role.cid);
        return false;
      }
      return true;
    default:
      // Only levels 1 through 7 pass, so 0 is refused as well.
      if (value < 1 || value > 7) {
        std::printf("Invalid security level :  %d\n", value);
        return false;
      }
      if (role.level != 0) {
        std::printf("Already assigned by %d\n", role.level);
        return false;
      }
      return true;
  }
}

int rolegrant_assign(const char* name, int kind, int value) {
  UserRoleEntry role;
  if (!find_role(name, role)) return kRefused;
  // rbac_role_has returns 0 when the role already holds this member; any other result lets the add
  // go on.
  if (kv::rbac_role_has(name, kind, value) == 0) {
    std::printf("Role object already exists.\n");
    return kRefused;
  }
  if (!member_acceptable(role, kind, value)) return kRefused;
  UserRoleEntry req = request_of(role, kind, value);
  // The library's result becomes the exit status, so a failed add returns its own nonzero code
  // rather than kRefused.
  const int r = kv::rbac_add_members(&req);
  if (r == 0) {
    kv::tool::result("Successfully assigned %s object[%d] to Role [%s]", kind_word(kind), value, name);
  } else {
    kv::tool::result("Fail to assign to Role [%s] (errno=%s)", name, kv::tool::role_errno_text());
  }
  return r;
}

int rolegrant_deassign(const char* name, int kind, int value) {
  UserRoleEntry role;
  if (!find_role(name, role)) return kRefused;
  // The reverse of the test in assign: a nonzero answer means the member is absent, so nothing is
  // removed.
  if (kv::rbac_role_has(name, kind, value) != 0) {
    switch (kind) {
      case kv::kRoleKindUid: std::printf("%s role doesn't exist uid(%d).\n", name, value); break;
      case kv::kRoleKindGid: std::printf("%s role doesn't exist gid(%d).\n", name, value); break;
      case kv::kRoleKindCid: std::printf("%s role doesn't exist cid(%d).\n", name, value); break;
      default: std::printf("%s role doesn't exist security level(%d).\n", name, value); break;
    }
    return kRefused;
  }
  UserRoleEntry req = request_of(role, kind, value);
  const int r = kv::rbac_remove_members(&req);
  if (r == 0) {
    kv::tool::result("Successfully deassigned %s object[%d] to Role [%s]", kind_word(kind), value, name);
  } else {
    kv::tool::result("Fail to deassign from Role [%s] (errorno=%s)", name, kv::tool::role_errno_text());
  }
  return r;
}

// Accepts either a lone -h or -v, or exactly four arguments: -a or -d, ROLE_NAME, one of -u, -g,
// -c or -l, and an all-digit VALUE. Example: "rolegrant -a ops -u 1001" calls
// rolegrant_assign("ops", uid kind, 1001).
int rolegrant_run(int argc, char** argv) {
  if (argc == 2 && starts(argv[1], "-h")) {
    usage();
    return 0;
  }
  if (argc == 2 && starts(argv[1], "-v")) {
    kv::tool::print_banner();
    return 0;
  }
  if (argc != 5) return usage_refused();
  const bool add = starts(argv[1], "-a");
  if (!add && !starts(argv[1], "-d")) return usage_refused();
  const int kind = member_kind(argv[3]);
  // member_kind gives 0 for an unknown flag. The value must pass is_all_digits before
  // parse_decimal reads it, and a negative parse result is refused as well.
  if (kind == 0 || kv::is_all_digits(argv[4]) != 1) return usage_refused();
  const int value = kv::parse_decimal(argv[4]);
  if (value < 0) return usage_refused();
  return add ? rolegrant_assign(argv[2], kind, value) : rolegrant_deassign(argv[2], kind, value);
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, rolegrant_run); }
