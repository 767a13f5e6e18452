// The setuid control list commands: the list as S lines, its edits, a scan
// of a directory tree for setuid and setgid programs, and the whole-list
// distribution commands.
#pragma once

#include <string>
#include <string_view>

#include "core/dispatch.h"
#include "kv/policy_records.h"

namespace kv {

[[nodiscard]] int do_get_spacl_entry(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_spacl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_spacl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_spacl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_all_spacl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_find_suid_prog(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_dp_tget_spacl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_dp_tset_spacl(Connection& c, CommandPacket& packet, SessionContext& ctx);

// An S request line "S|path|flag": 1 parsed (an empty flag is -1), 0 not.
[[nodiscard]] int parse_spacl_line(std::string_view line, SetuidAclEntry& out);
// The 11-field reply line of an entry (stat and label of its path taken now).
std::string format_spacl_line(const SetuidAclEntry& entry);

}  // namespace kv
