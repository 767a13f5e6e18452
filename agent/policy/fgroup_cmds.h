// The file group commands: lists and one group as G blocks, add and modify
// from an uploaded G block, and the removals.
#pragma once

#include "core/dispatch.h"

namespace kv {

[[nodiscard]] int do_get_fgrp_entry(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_fgrp_info(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_fgroup(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_fgroup(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_fgroup(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_all_fgroup(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
