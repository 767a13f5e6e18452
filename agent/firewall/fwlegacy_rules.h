// The legacy rule set: the agent's input chain (kFwInChain) seen as an array of 300-byte
// FWRule records, read by parsing the chain's listing and written back in
// one transaction of insert commands (fwapply.h); the console's GET_IPF and
// SAVE_IPF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dispatch.h"

namespace kv {

struct FWRule {
  char name[256];  // never filled: zero
  int32_t policy;  // 1 ACCEPT, else REJECT
  int32_t protocol;  // 6 tcp, 17 udp, else all
  int32_t mark1;     // 1
  uint32_t src_addr;  // network order; 0 any
  int32_t src_bits;
  uint16_t sport_lo;
  uint16_t sport_hi;
  uint32_t dst_addr;
  int32_t dst_bits;
  uint16_t dport_lo;
  uint16_t dport_hi;
  int32_t log;    // 1: a LOG rule with the same match goes first
  int32_t mark2;  // 1
};
static_assert(sizeof(FWRule) == 300);
static_assert(offsetof(FWRule, policy) == 256);
static_assert(offsetof(FWRule, protocol) == 260);
static_assert(offsetof(FWRule, mark1) == 264);
static_assert(offsetof(FWRule, src_addr) == 268);
static_assert(offsetof(FWRule, src_bits) == 272);
static_assert(offsetof(FWRule, sport_lo) == 276);
static_assert(offsetof(FWRule, sport_hi) == 278);
static_assert(offsetof(FWRule, dst_addr) == 280);
static_assert(offsetof(FWRule, dst_bits) == 284);
static_assert(offsetof(FWRule, dport_lo) == 288);
static_assert(offsetof(FWRule, dport_hi) == 290);
static_assert(offsetof(FWRule, log) == 292);
static_assert(offsetof(FWRule, mark2) == 296);

// Host order <-> wire order (big-endian) of every integer but the addresses,
// in place; the same call converts both ways.
void FWRuleSwap(FWRule& r);
// The agent's own rule: TCP connections to the agent's port accepted.
void FWRuleMakeAgentDefault(FWRule& r);
// The iptables arguments of a rule after "-I <chain> <n>", without the target:
// protocols other than tcp, udp and all by number. Empty (logged) for a
// record iptables cannot match exactly: a protocol or prefix length out of
// range, ports of a protocol other than tcp and udp, a range whose first
// port is past its last.
std::vector<std::string> fw_rule_match_args(const FWRule& r);

// The agent's input chain of a running firewall: the count of rules (0 for an empty
// chain), or -1. A stopped firewall is not read (-1): its rules are those
// its start would load, and a read changes nothing.
[[nodiscard]] int RuleParse(std::vector<FWRule>& rules);
[[nodiscard]] int FWGetRule(std::vector<FWRule>& rules);
// Replaces the agent's input chain: 1, or 0 (a record that cannot be translated
// exactly refuses the whole array before anything changes).
[[nodiscard]] int FWSetRule(const std::vector<FWRule>& rules);
// 1, or -6 / -7 when the service / network list file cannot be created.
[[nodiscard]] int FWCreateListFiles();
// 1; -3 the agent rule could not be set; -4 / -5 the network / service
// list check failed; -1 the chain could not be read (nothing changed).
[[nodiscard]] int FWCheckAgentRule();

[[nodiscard]] int do_get_ipf_legacy(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_save_ipf(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
