// Console commands on the security users (161-165) and categories
// (171-175), the reset of a user's security password (167) and the change
// of the caller's own security password (130).
#pragma once

#include <span>

#include "core/dispatch.h"
#include "kv/mls_records.h"

namespace kv {

inline constexpr int kCmdChSopw = 130;
inline constexpr int kCmdGetMu = 161;
inline constexpr int kCmdAddMu = 162;
inline constexpr int kCmdModMu = 163;
inline constexpr int kCmdDelMu = 164;
inline constexpr int kCmdDelMuAll = 165;
inline constexpr int kCmdInitSecpass = 167;
inline constexpr int kCmdGetCat = 171;
inline constexpr int kCmdAddCat = 172;
inline constexpr int kCmdModCat = 173;
inline constexpr int kCmdDelCat = 174;
inline constexpr int kCmdDelCatAll = 175;

// List replies of whole records, at most 8191 bytes to a fragment, each
// acknowledged, then FIN; the records are turned to wire order in place.
// 1; 0 after the missing-acknowledgement reply; else the connection's failure.
[[nodiscard]] int send_mudb(Connection& c, int id, std::span<MlsUserEntry> records);
[[nodiscard]] int send_mcdb(Connection& c, int id, std::span<MlsCategoryEntry> records);

[[nodiscard]] int do_get_mudb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_mudb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_mudb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_mudb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_all_mudb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_init_secpass(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_mcdb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_mcdb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_mcdb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_mcdb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_all_mcdb(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ch_sopw(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
