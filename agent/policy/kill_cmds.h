// The kill deny list commands: the list as K lines, its edits, and the
// whole-list distribution commands.
#pragma once

#include <string>
#include <string_view>

#include "core/dispatch.h"
#include "kv/policy_records.h"

namespace kv {

[[nodiscard]] int do_get_kacl_entry(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_kacl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_kacl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_kacl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_all_kacl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_dp_tget_kacl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_dp_tset_kacl(Connection& c, CommandPacket& packet, SessionContext& ctx);

// A K line "K|path|permit|mask" (both numbers required): 1 parsed, 0 not.
[[nodiscard]] int parse_kacl_line(std::string_view line, KillAclEntry& out);
std::string format_kacl_line(const KillAclEntry& entry);

}  // namespace kv
