// The legacy service and network lists: FWSrv.dat and FWNwk.dat are arrays
// of fixed records, kept up to date with the agent's input chain, sent to the
// console by 340 and 341; 342 and 343 store the current firewall's service
// and network lists from the console's lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/dispatch.h"
#include "firewall/fwlegacy_rules.h"
#include "firewall/fwlist.h"

namespace kv {

inline constexpr char kFwSrvListFile[] = "FWSrv.dat";
inline constexpr char kFwNwkListFile[] = "FWNwk.dat";

// The link words carry nothing: always zero in memory, in files and on the
// wire.
struct FWNwkNode {
  uint32_t reserved;
  char name[50];
  char ip[20];
  char mask[20];
  uint8_t pad[2];
  uint32_t prev;
  uint32_t next;
};
static_assert(sizeof(FWNwkNode) == 104);
static_assert(offsetof(FWNwkNode, name) == 4);
static_assert(offsetof(FWNwkNode, ip) == 54);
static_assert(offsetof(FWNwkNode, mask) == 74);
static_assert(offsetof(FWNwkNode, prev) == 96);
static_assert(offsetof(FWNwkNode, next) == 100);

struct FWSrvNode {
  uint32_t reserved;
  char name[50];
  uint8_t pad[2];
  int32_t protocol;  // 0 TCP, 1 UDP, -1 other; big-endian in the 340 reply
  char sport[20];    // "1:65535" any, "N" or "N:M"
  char dport[20];
  uint32_t prev;
  uint32_t next;
};
static_assert(sizeof(FWSrvNode) == 108);
static_assert(offsetof(FWSrvNode, name) == 4);
static_assert(offsetof(FWSrvNode, protocol) == 56);
static_assert(offsetof(FWSrvNode, sport) == 60);
static_assert(offsetof(FWSrvNode, dport) == 80);
static_assert(offsetof(FWSrvNode, prev) == 100);
static_assert(offsetof(FWSrvNode, next) == 104);

// Paths: the firewall directory, or /var (services) and /etc (networks)
// while it is unset.
std::string fw_legacy_srv_path();
std::string fw_legacy_nwk_path();

// Lists of nodes (KVFWList elements).
KVFWList* FWSrvListInit(KVFWList* list);
KVFWList* FWNwkListInit(KVFWList* list);

// Whole records of the file appended to the list: 1, or 0 when the file
// cannot be opened. A trailing partial record is ignored.
[[nodiscard]] int ReadFWSrvList(KVFWList* list);
[[nodiscard]] int ReadFWNwkList(KVFWList* list);
// Replaces the file by the list's records: 1, or 0.
[[nodiscard]] int WriteFWSrvList(KVFWList* list);
[[nodiscard]] int WriteFWNwkList(KVFWList* list);
// Writes the default list over the file: 1, or 0.
[[nodiscard]] int FWSrvMakeDefault();
[[nodiscard]] int FWNwkMakeDefault();

// Adds a node for every network / service of the agent's input chain that the file
// lacks, new ones in front: 1, or 0.
[[nodiscard]] int FWNwkCheck();
[[nodiscard]] int FWSrvCheck();

// The scratch rule of a node, the comparisons and the nodes made from rules.
void FWNwkNodeToRule(const FWNwkNode& node, FWRule& r, int side);
[[nodiscard]] int CompRulesFWNwk(const FWRule& node_rule, const FWRule& rule, int side);
void FWSrvNodeToRule(const FWSrvNode& node, FWRule& r);
[[nodiscard]] int CompRulesFWSrv(const FWRule& a, const FWRule& b);
KVFWNode* FWNwkAddFromRule(const FWRule& r, KVFWList* list, int side);
KVFWNode* FWSrvAddFromRule(const FWRule& r, KVFWList* list);
// 1 valid, 0 invalid (logged).
[[nodiscard]] int FWSrvValChk(const FWSrvNode& node);

// Prefix length of a dotted mask and the dotted mask of a prefix length.
[[nodiscard]] int fw_mask_text_to_prefix(const char* mask);
std::string fw_prefix_to_mask_text(int prefix);

[[nodiscard]] int do_get_fw_service_list(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_fw_network_list(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_fw_service_list(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_fw_network_list(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
