// Parser of IP Filter rule lines into one fixed 296-byte rule record, and
// a list of rule lines. Every field is bounded: at most 512 bytes of a line
// and 30 words are looked at, names are cut or refused at their field's
// width, numbers are checked against their field's range.
#pragma once

#include <cstddef>
#include <cstdint>

#include "firewall/fwlist.h"

namespace kv {

// Target of "to" and "dup-to".
struct IpfTarget {
  uint32_t zero;
  uint8_t addr[16];  // IPv4, network order, in the first 4 bytes
  char iface[16];
};
static_assert(sizeof(IpfTarget) == 36);

struct IpfRule {
  int32_t position;  // "@N" gives N + 1
  uint8_t pad0[4];
  int32_t state_age1;
  int32_t state_age2;
  uint8_t tcp_mask;
  uint8_t tcp_flags;
  uint8_t pad1[2];
  int32_t sport_cmp;
  uint16_t sport1;
  uint16_t sport2;
  int32_t dport_cmp;
  uint16_t dport1;
  uint16_t dport2;
  uint8_t pad2[4];
  uint32_t group;
  uint32_t flags;
  uint32_t skip;
  int32_t log_level;  // 0xffff when none
  uint8_t props;      // low 4 bits the IP version; kIpfProp* bits
  uint8_t tos;
  uint8_t pad3;
  uint8_t proto;
  uint8_t src[16];
  uint8_t dst[16];
  uint32_t ipopts;
  uint16_t secclass;
  uint8_t pad4[2];
  uint8_t props_mask;
  uint8_t tos_mask;
  uint8_t pad5;
  uint8_t proto_mask;
  uint8_t src_mask[16];
  uint8_t dst_mask[16];
  uint32_t ipopts_mask;
  uint16_t secclass_mask;
  uint8_t pad6[2];
  uint16_t icmp_mask;  // network order
  uint16_t icmp;       // network order: type high byte, code low byte
  uint8_t pad7[4];
  uint8_t return_icmp_code;
  char on_if[16];
  char on_if2[16];
  char via_if[16];
  char via_if2[16];
  uint8_t pad8[3];
  IpfTarget to;
  IpfTarget dup_to;
  uint8_t pad9[4];
};
static_assert(sizeof(IpfRule) == 296);
static_assert(offsetof(IpfRule, state_age1) == 8);
static_assert(offsetof(IpfRule, tcp_mask) == 16);
static_assert(offsetof(IpfRule, tcp_flags) == 17);
static_assert(offsetof(IpfRule, sport_cmp) == 20);
static_assert(offsetof(IpfRule, sport1) == 24);
static_assert(offsetof(IpfRule, dport_cmp) == 28);
static_assert(offsetof(IpfRule, dport2) == 34);
static_assert(offsetof(IpfRule, group) == 40);
static_assert(offsetof(IpfRule, flags) == 44);
static_assert(offsetof(IpfRule, skip) == 48);
static_assert(offsetof(IpfRule, log_level) == 52);
static_assert(offsetof(IpfRule, props) == 56);
static_assert(offsetof(IpfRule, proto) == 59);
static_assert(offsetof(IpfRule, src) == 60);
static_assert(offsetof(IpfRule, dst) == 76);
static_assert(offsetof(IpfRule, ipopts) == 92);
static_assert(offsetof(IpfRule, secclass) == 96);
static_assert(offsetof(IpfRule, props_mask) == 100);
static_assert(offsetof(IpfRule, proto_mask) == 103);
static_assert(offsetof(IpfRule, src_mask) == 104);
static_assert(offsetof(IpfRule, dst_mask) == 120);
static_assert(offsetof(IpfRule, ipopts_mask) == 136);
static_assert(offsetof(IpfRule, secclass_mask) == 140);
static_assert(offsetof(IpfRule, icmp_mask) == 144);
static_assert(offsetof(IpfRule, icmp) == 146);
static_assert(offsetof(IpfRule, return_icmp_code) == 152);
static_assert(offsetof(IpfRule, on_if) == 153);
static_assert(offsetof(IpfRule, on_if2) == 169);
static_assert(offsetof(IpfRule, via_if) == 185);
static_assert(offsetof(IpfRule, via_if2) == 201);
static_assert(offsetof(IpfRule, to) == 220);
static_assert(offsetof(IpfRule, dup_to) == 256);

// Rule flag bits.
inline constexpr uint32_t kIpfBlock = 0x1;
inline constexpr uint32_t kIpfPass = 0x2;
inline constexpr uint32_t kIpfOut = 0x4;
inline constexpr uint32_t kIpfIn = 0x8;
inline constexpr uint32_t kIpfLog = 0x10;
inline constexpr uint32_t kIpfNotSrc = 0x20;
inline constexpr uint32_t kIpfNotDst = 0x40;
inline constexpr uint32_t kIpfReturnRst = 0x80;
inline constexpr uint32_t kIpfReturnIcmp = 0x100;
inline constexpr uint32_t kIpfReturnIcmpAsDest = 0x180;
inline constexpr uint32_t kIpfNoMatch = 0x200;
inline constexpr uint32_t kIpfCount = 0x400;
inline constexpr uint32_t kIpfKeepFrag = 0x800;
inline constexpr uint32_t kIpfKeepState = 0x1000;
inline constexpr uint32_t kIpfQuick = 0x4000;
inline constexpr uint32_t kIpfFastRoute = 0x8000;
inline constexpr uint32_t kIpfLogOrBlock = 0x40000;
inline constexpr uint32_t kIpfLogBody = 0x80000;
inline constexpr uint32_t kIpfLogFirst = 0x100000;
inline constexpr uint32_t kIpfAuth = 0x200000;
inline constexpr uint32_t kIpfPreAuth = 0x400000;

// Property bits of byte 56 and its mask.
inline constexpr uint8_t kIpfPropOpts = 0x10;
inline constexpr uint8_t kIpfPropTcpUdp = 0x20;
inline constexpr uint8_t kIpfPropFrag = 0x40;
inline constexpr uint8_t kIpfPropShort = 0x80;

// Parses one rule line. The record is the parser's own and is cleared and
// filled again by every call; nullptr when the line is not a valid rule.
// line_no only appears in messages.
const IpfRule* IpfParse(const char* line, int line_no);

// Host names ("<thishost>" and names that are not dotted addresses) are
// looked up through this function: 1 with the IPv4 address in network order,
// 0 when unknown. The default asks the system's host database.
using IpfHostLookup = int (*)(const char* name, uint32_t* addr);
void ipf_set_host_lookup(IpfHostLookup lookup);

// A list of rule lines: a KVFWList of IpfLine elements.
struct IpfLine {
  uint32_t word;
  char text[512];
};
KVFWList* IpfLineListInit(KVFWList* list);
void IpfLineListFree(KVFWList* list);

}  // namespace kv
