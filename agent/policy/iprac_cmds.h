// IP route access control: the service-rule sets of a user, a group and the
// default set, read as rule lines and replaced from them.
#pragma once

#include <string_view>
#include <vector>

#include "core/dispatch.h"
#include "kv/policy_records.h"

namespace kv {

[[nodiscard]] int do_get_iprac_user(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_iprac_user(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_iprac_group(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_iprac_group(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_iprac_dflt(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_iprac_dflt(Connection& c, CommandPacket& packet, SessionContext& ctx);

// Rule lines "id:name:service:value1:value2:address", each ended by '\n'
// (at most 512; text after the last '\n' is ignored): 1 with the rules, 0
// when a line is empty or does not parse (an address that is no dotted quad
// included).
[[nodiscard]] int parse_iprac(std::string_view text, std::vector<ServiceRuleEntry>& out);

}  // namespace kv
