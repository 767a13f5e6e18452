// File-integrity commands of the console: the watched list with its records
// (1141 get, 1142 check, 1143 accept as baseline, 1144 add, 1145 delete),
// the periodic check's schedule (1146, 1147) and the periodic-check flag of
// each listed file (1148, 1149).
#pragma once

#include <cstdint>
#include <string>

#include "core/dispatch.h"
#include "kv/fileint.h"

namespace kv {

inline constexpr int kCmdGetIntegrity = 1141;        // GET_INTEGRITY
inline constexpr int kCmdCheckIntegrity = 1142;      // CHECK_INTEGRITY
inline constexpr int kCmdUpdateIntegrity = 1143;     // UPDATE_INTEGRITY
inline constexpr int kCmdAddIntegrity = 1144;        // ADD_INTEGRITY
inline constexpr int kCmdDelIntegrity = 1145;        // DEL_INTEGRITY
inline constexpr int kCmdGetIntegritySched = 1146;   // GET_INTEGRITY_SCHED
inline constexpr int kCmdSetIntegritySched = 1147;   // SET_INTEGRITY_SCHED
inline constexpr int kCmdGetIntlistCflag = 1148;     // GET_INTLIST_CFLAG
inline constexpr int kCmdSetIntlistCflag = 1149;     // SET_INTLIST_CFLAG

// Upper-case hexadecimal, two digits per byte.
std::string digest_to_hex(const uint8_t* bytes, std::size_t count);
// 3 when the text, interval or a report value differs; else 0 unchanged,
// 1 switched on, 2 switched off.
[[nodiscard]] int compare_integrity_schedule(const IntegritySchedule& before, const IntegritySchedule& after);

[[nodiscard]] int do_get_integrity(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_check_integrity(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_update_integrity(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_integrity(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_integrity(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_integrity_sched(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_integrity_sched(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_intlist_cflag(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_intlist_cflag(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
