// The whole file policy in one exchange: policy groups, file groups with
// their members and rules, and file ACLs with their rules, read as one list
// of P, G and F blocks and replaced from one.
#pragma once

#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kv {

[[nodiscard]] int do_dp_tget_facl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_dp_tset_facl(Connection& c, CommandPacket& packet, SessionContext& ctx);

// The blocks of a whole-policy text: each starts at a line start with "P|",
// "G|" or "F|" and runs, with its last '\n', up to the next block start;
// text before the first block is ignored.
struct PolicyBlocks {
  std::vector<std::string_view> p, g, f;
};
PolicyBlocks find_policy_blocks(std::string_view text);

}  // namespace kv
