// The role commands: the module's roles as text lines, a new role by name,
// a role replaced from its line, and a role deleted by name.
#pragma once

#include <string>
#include <string_view>

#include "core/dispatch.h"
#include "kv/mls_records.h"

namespace kv {

[[nodiscard]] int do_get_rbac(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_rbac(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_rbac(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_rbac(Connection& c, CommandPacket& packet, SessionContext& ctx);

// "id|name|kinds|uids|gids|category|level\n" with the member fields
// "kind,count,v1,v2...".
std::string format_rbac_line(const UserRoleEntry& role);
// A role line of a change request: 1 parsed (unused uid and gid slots -1), 0
// not.
[[nodiscard]] int parse_rbac_entry(std::string_view line, UserRoleEntry& out);
// The values of a member field after its kind and count, at most
// out.size(); -1 when a token is not a number.
[[nodiscard]] int parse_member_list(std::string_view field, std::span<int32_t> out);

}  // namespace kv
