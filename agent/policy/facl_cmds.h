// The file ACL commands: lists and one file ACL as F blocks, add and modify
// from an uploaded F block, and the removals.
#pragma once

#include "core/dispatch.h"

namespace kv {

[[nodiscard]] int do_get_facl_entry(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_facl_info(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_facl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_facl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_facl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_all_facl(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
