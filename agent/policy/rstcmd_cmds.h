// The restricted-command list commands: the console's edits run the command
// control list tool and judge its exit status; the distribution commands
// read cmd_file and load a whole new list into the module themselves.
#pragma once

#include <string>
#include <vector>

#include "core/dispatch.h"

namespace kv {

[[nodiscard]] int do_get_rstcmd(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_rstcmd(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_rstcmd(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_rstcmd_all(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_rstcmd_en(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_dp_tget_rstcmd(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_dp_tset_rstcmd(Connection& c, CommandPacket& packet, SessionContext& ctx);

// The library code a tool's exit status stands for: the statuses 59 to 67
// carry the low eight bits of 10043 to 10051; any other is the system's.
[[nodiscard]] int tool_status_code(int status);

}  // namespace kv
