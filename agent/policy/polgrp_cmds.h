// The policy group commands and the helpers that look a policy group up and
// remove one or all groups with, or without, their file groups and file ACLs.
#pragma once

#include "core/dispatch.h"
#include "kv/policy_records.h"

namespace kv {

[[nodiscard]] int do_get_polgrp_entry(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_polgrp_info(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_polgrp(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_polgrp(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_polgrp(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_all_polgrp(Connection& c, CommandPacket& packet, SessionContext& ctx);

inline constexpr const char* kRootPolicyName = "Root Policy";

// g.id set: 1 found (name filled; 0 is the Root Policy), 0 not found, -1
// when policy_group cannot be read (errno set).
[[nodiscard]] int get_polgrp_by_id(PolicyGroupEntry& g);

// What happens to the members of a removed group.
inline constexpr int kRemoveMembers = 0;
inline constexpr int kMoveMembersToRoot = 1;
// 1 all done; 0 the group is gone but a member could not be handled; -1 the
// lists could not be read, a file cannot be saved or the group not deleted
// from the file (errno): then nothing changed, every step is put back.
[[nodiscard]] int remove_polgrp(const PolicyGroupEntry& g, int mode);
// remove_polgrp for every group of the file, as one change: 1, or -1 at the
// first -1, every group's removal put back.
[[nodiscard]] int remove_all_polgrp(int mode);

}  // namespace kv
