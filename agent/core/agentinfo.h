// AgentInfo: the 604-byte record the console and the agent exchange at
// login, at a probe and on request. The console sends it to log in; the
// agent answers logins, probes (250 KV_PROBE) and information requests (251
// KV_SVRINFO) with its own copy.
//
// On the wire the 32-bit fields at 20, 324 and 356 and the 16-bit fields at
// 24 and 26 are big-endian (agent_info_swap); every other byte travels as
// stored. Offset 20 holds the address as inet_addr gives it, so after the
// swap its octets travel last first; the console expects exactly that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/conn.h"
#include "core/wire.h"
#include "kv/mls_records.h"

namespace kv {

struct AgentInfo {
  uint8_t agent_code;         // 0: 52 in replies
  char agent_address[16];     // 1: dotted text (probe reply only)
  int8_t major;               // 17
  int8_t minor;               // 18
  int8_t patch;               // 19
  uint32_t agent_ip;          // 20: inet_addr value (probe reply only)
  uint16_t port;              // 24
  uint16_t cmd_port;          // 26: 0
  uint8_t unused28[3];        // 28
  int8_t language;            // 31: request: 1 English, 2 Korean
  char host[128];             // 32: agent's / console's host name
  char os[128];               // 160: "sysname release"
  char module_extra[33];      // 288: the 32 bytes after the module's version text
  uint8_t unused321[3];       // 321
  uint32_t platform;          // 324: platform word
  char module_version[11];    // 328
  uint8_t spw_flag;           // 339
  uint8_t module_state;       // 340: 0 stopped, 1 running, 2 not loaded, 9 unknown
  uint8_t firewall;           // 341: 11 running, 10 stopped, 4 not installed, 9 unknown
  uint8_t logd;               // 342: 1 running, 0 stopped, 9 unknown
  uint8_t agent_type;         // 343: 1
  uint8_t fixed344[10];       // 344: 177, 1, 2, 1, 23, 1, 1, 0, 2, 0
  uint8_t session_kind;       // 354: 1, 3 or 6
  uint8_t role;               // 355: probe 255
  uint32_t main_session;      // 356: 8 when slot 0 holds a main session, else 2
  char main_address[16];      // 360
  uint8_t trans_mode;         // 376
  uint8_t zero377;            // 377
  uint8_t zero378;            // 378
  char main_user[32];         // 379
  char sec_password[16];      // 411: request only
  char user[32];              // 427
  char sys_password[16];      // 459: request only
  char token[65];             // 475: the session's slot token
  uint8_t b540;               // 540: 4
  uint8_t b541;               // 541: 1
  uint8_t unused542[2];       // 542
  uint8_t level;              // 544: security level (login reply)
  uint8_t b545;               // 545: 0
  uint8_t b546;               // 546: 0
  uint8_t unused547;          // 547
  uint8_t b548;               // 548: 0
  uint8_t unused549;          // 549
  uint8_t b550;               // 550: 0
  uint8_t b551;               // 551: 1
  uint8_t b552;               // 552: 1
  uint8_t b553;               // 553: 1
  uint8_t op_mode;            // 554: 0 DISABLE, 1 WARNING, 2 ENABLE
  uint8_t b555;               // 555: 1
  uint8_t unused556[48];      // 556
};
static_assert(sizeof(AgentInfo) == 604);
static_assert(offsetof(AgentInfo, agent_code) == 0);
static_assert(offsetof(AgentInfo, agent_address) == 1);
static_assert(offsetof(AgentInfo, major) == 17);
static_assert(offsetof(AgentInfo, minor) == 18);
static_assert(offsetof(AgentInfo, patch) == 19);
static_assert(offsetof(AgentInfo, agent_ip) == 20);
static_assert(offsetof(AgentInfo, port) == 24);
static_assert(offsetof(AgentInfo, cmd_port) == 26);
static_assert(offsetof(AgentInfo, unused28) == 28);
static_assert(offsetof(AgentInfo, language) == 31);
static_assert(offsetof(AgentInfo, host) == 32);
static_assert(offsetof(AgentInfo, os) == 160);
static_assert(offsetof(AgentInfo, module_extra) == 288);
static_assert(offsetof(AgentInfo, unused321) == 321);
static_assert(offsetof(AgentInfo, platform) == 324);
static_assert(offsetof(AgentInfo, module_version) == 328);
static_assert(offsetof(AgentInfo, spw_flag) == 339);
static_assert(offsetof(AgentInfo, module_state) == 340);
static_assert(offsetof(AgentInfo, firewall) == 341);
static_assert(offsetof(AgentInfo, logd) == 342);
static_assert(offsetof(AgentInfo, agent_type) == 343);
static_assert(offsetof(AgentInfo, fixed344) == 344);
static_assert(offsetof(AgentInfo, session_kind) == 354);
static_assert(offsetof(AgentInfo, role) == 355);
static_assert(offsetof(AgentInfo, main_session) == 356);
static_assert(offsetof(AgentInfo, main_address) == 360);
static_assert(offsetof(AgentInfo, trans_mode) == 376);
static_assert(offsetof(AgentInfo, zero377) == 377);
static_assert(offsetof(AgentInfo, zero378) == 378);
static_assert(offsetof(AgentInfo, main_user) == 379);
static_assert(offsetof(AgentInfo, sec_password) == 411);
static_assert(offsetof(AgentInfo, user) == 427);
static_assert(offsetof(AgentInfo, sys_password) == 459);
static_assert(offsetof(AgentInfo, token) == 475);
static_assert(offsetof(AgentInfo, b540) == 540);
static_assert(offsetof(AgentInfo, b541) == 541);
static_assert(offsetof(AgentInfo, unused542) == 542);
static_assert(offsetof(AgentInfo, level) == 544);
static_assert(offsetof(AgentInfo, b545) == 545);
static_assert(offsetof(AgentInfo, b546) == 546);
static_assert(offsetof(AgentInfo, unused547) == 547);
static_assert(offsetof(AgentInfo, b548) == 548);
static_assert(offsetof(AgentInfo, unused549) == 549);
static_assert(offsetof(AgentInfo, b550) == 550);
static_assert(offsetof(AgentInfo, b551) == 551);
static_assert(offsetof(AgentInfo, b552) == 552);
static_assert(offsetof(AgentInfo, b553) == 553);
static_assert(offsetof(AgentInfo, op_mode) == 554);
static_assert(offsetof(AgentInfo, b555) == 555);
static_assert(offsetof(AgentInfo, unused556) == 556);

inline constexpr uint8_t kAgentCode = 52;
inline constexpr int8_t kAgentMajor = 3;
inline constexpr int8_t kAgentMinor = 0;
inline constexpr int8_t kAgentPatch = 4;
inline constexpr uint8_t kRoleUnknown = 255;
inline constexpr uint32_t kMainSessionHeld = 8;
inline constexpr uint32_t kMainSessionFree = 2;

inline constexpr int kCmdProbe = 250;    // KV_PROBE
inline constexpr int kCmdSvrInfo = 251;  // KV_SVRINFO

// Host order <-> wire order of the five numeric fields; its own inverse.
void agent_info_swap(AgentInfo& rec);

// Fills a zeroed record for a probe reply.
void fill_probe_info(AgentInfo& rec);
// Fills the reply of a login or information request (rec may hold the
// console's record: the user at 427 is kept, else the main session's).
void fill_session_info(AgentInfo& rec);
// Offsets 288, 328, 340-353 from the module, the firewall and the log daemon.
void fill_module_status(AgentInfo& rec);
// Offsets 540-555.
void fill_agent_mode_bytes(AgentInfo& rec);

// Log line, swap, one reply {cmd_id, 0, 604}: the send result. The caller's
// record is left swapped.
[[nodiscard]] int send_probe_info(Connection& c, int cmd_id, AgentInfo& rec);
[[nodiscard]] int send_agent_info(Connection& c, int cmd_id, AgentInfo& rec);

// Handler of 250 and 251.
[[nodiscard]] int do_kv_probe(Connection& c, CommandPacket& packet, const char* peer);

// The console's security-user and category records are the library's
// records with their leading integers big-endian: the four of a user (uid,
// gid, level, cid), the cid of a category. In place; each pair undoes the
// other.
void mudb_rec_to_net(MlsUserEntry& rec);
void mudb_rec_to_host(MlsUserEntry& rec);
void mcdb_rec_to_net(MlsCategoryEntry& rec);
void mcdb_rec_to_host(MlsCategoryEntry& rec);

}  // namespace kv
