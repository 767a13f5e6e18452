// The console commands that control the firewall as a whole: start, stop,
// reload and status through fwcontrol, the backup directory's listing and
// the host's interface names; and the discarding of pending console input.
#pragma once

#include <string>

#include "core/dispatch.h"

namespace kv {

[[nodiscard]] int do_ipf_start(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ipf_stop(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ipf_reload(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ipf_status(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_ipfbaklist(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_intlist_ipf(Connection& c, CommandPacket& packet, SessionContext& ctx);

// The names of the IPv4 interfaces but "lo", joined by ',' (one entry per
// address), at most limit characters: a name that would pass it is left
// out. false when the list cannot be read.
[[nodiscard]] bool fw_interface_names(std::string& out, std::size_t limit);

// Discards the input pending on the connection: 1, or 0 (logged).
[[nodiscard]] int SocketFlush(Connection& c);

}  // namespace kv
