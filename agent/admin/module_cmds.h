// Console commands that control the security module: start (141), stop
// (142), status (143), its options (144, 145), the reset of every process
// label (160), the installation root (1250) and the operation mode (1320,
// 1321).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/dispatch.h"
#include "kv/kmod_records.h"

namespace kv {

inline constexpr int kCmdIpsStart = 141;
inline constexpr int kCmdIpsStop = 142;
inline constexpr int kCmdIpsStatus = 143;
inline constexpr int kCmdGetIps = 144;
inline constexpr int kCmdSetIps = 145;
inline constexpr int kCmdInitPs = 160;
inline constexpr int kCmdGetKvRoot = 1250;
inline constexpr int kCmdGetOprMode = 1320;
inline constexpr int kCmdSetOprMode = 1321;

// The 56-byte answer to IPS_STATUS, taken from the module's record.
struct IpsStatusRecord {
  char version[11];  // at most 10 characters
  char reserved[32];
  uint8_t reserved_low;  // low byte of the module record's second reserved word
  uint8_t state;         // 0 stopped, 1 running, 2 not loaded, 8 suspended
  char build[10];        // at most 9 characters
  uint8_t zero;
};
static_assert(sizeof(IpsStatusRecord) == 56);
static_assert(offsetof(IpsStatusRecord, version) == 0);
static_assert(offsetof(IpsStatusRecord, reserved) == 11);
static_assert(offsetof(IpsStatusRecord, reserved_low) == 43);
static_assert(offsetof(IpsStatusRecord, state) == 44);
static_assert(offsetof(IpsStatusRecord, build) == 45);
static_assert(offsetof(IpsStatusRecord, zero) == 55);

IpsStatusRecord ips_status_record(const ModuleInfo& info);

[[nodiscard]] int do_ips_start(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ips_stop(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_ips_status(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_ips(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_ips(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_init_ps(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_kv_root(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_oprmode(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_oprmode(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
