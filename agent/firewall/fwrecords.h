// Records of the current firewall: services, networks, file rules (names)
// and kernel rules (names resolved into the records). Plain fixed-width
// structs, zero-filled before use, so bytes after a text are zero and two
// records compare byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// TCP flag bits of the low (comparison) byte; the mask byte holds the same
// bits shifted left by 8.
inline constexpr int kTcpFin = 1;
inline constexpr int kTcpSyn = 2;
inline constexpr int kTcpRst = 4;
inline constexpr int kTcpPsh = 8;
inline constexpr int kTcpAck = 16;
inline constexpr int kTcpUrg = 32;

// Port comparison operators.
inline constexpr int kPortNone = 0;
inline constexpr int kPortEq = 1;
inline constexpr int kPortLt = 2;
inline constexpr int kPortLe = 4;
inline constexpr int kPortGt = 8;
inline constexpr int kPortGe = 16;
inline constexpr int kPortRange = 32;
inline constexpr int kPortNoRange = 64;

// Rule option bits.
inline constexpr int kOptFrag = 1;
inline constexpr int kOptKeepState = 2;
inline constexpr int kOptNoneQuick = 4;
inline constexpr int kOptReturnRst = 0x10000;
inline constexpr int kOptReturnIcmp = 0x20000;
inline constexpr int kOptReturnIcmpAsDest = 0x40000;

inline constexpr std::size_t kFwNameSize = 52;   // at most 50 characters are stored
inline constexpr std::size_t kFwAddrSize = 64;   // at most 63
inline constexpr std::size_t kFwIfaceSize = 32;  // at most 30

struct KVFWSrv {
  char name[kFwNameSize];
  uint16_t proto;  // 6 tcp, 17 udp, 1 icmp, 0 all
  uint16_t aux;
  uint16_t sport1;
  uint16_t sport2;
  int32_t sport_op;
  uint16_t dport1;
  uint16_t dport2;
  int32_t dport_op;
  int32_t tcp_flags;
};
static_assert(sizeof(KVFWSrv) == 76);
static_assert(offsetof(KVFWSrv, proto) == 52);
static_assert(offsetof(KVFWSrv, aux) == 54);
static_assert(offsetof(KVFWSrv, sport1) == 56);
static_assert(offsetof(KVFWSrv, sport2) == 58);
static_assert(offsetof(KVFWSrv, sport_op) == 60);
static_assert(offsetof(KVFWSrv, dport1) == 64);
static_assert(offsetof(KVFWSrv, dport2) == 66);
static_assert(offsetof(KVFWSrv, dport_op) == 68);
static_assert(offsetof(KVFWSrv, tcp_flags) == 72);

struct KVFWNwk {
  char name[kFwNameSize];
  char addr[kFwAddrSize];
  char mask[kFwAddrSize];
  uint8_t ip_version;  // 4 or 6
  uint8_t pad[3];      // zero
};
static_assert(sizeof(KVFWNwk) == 184);
static_assert(offsetof(KVFWNwk, addr) == 52);
static_assert(offsetof(KVFWNwk, mask) == 116);
static_assert(offsetof(KVFWNwk, ip_version) == 180);

// action 1 ACCEPT, 2 REJECT; direction 1 IN, 2 OUT; log 1 logged; origin
// 1 USER, 0 DEFINED.
struct KVFWFileRule {
  uint8_t action;
  uint8_t direction;
  uint8_t log;
  uint8_t origin;
  char service[kFwNameSize];
  char source[kFwNameSize];
  char destination[kFwNameSize];
  int32_t tcp_flags;
  int32_t options;
  char iface[kFwIfaceSize];
  int32_t aux1;
  int32_t aux2;
};
static_assert(sizeof(KVFWFileRule) == 208);
static_assert(offsetof(KVFWFileRule, service) == 4);
static_assert(offsetof(KVFWFileRule, source) == 56);
static_assert(offsetof(KVFWFileRule, destination) == 108);
static_assert(offsetof(KVFWFileRule, tcp_flags) == 160);
static_assert(offsetof(KVFWFileRule, options) == 164);
static_assert(offsetof(KVFWFileRule, iface) == 168);
static_assert(offsetof(KVFWFileRule, aux1) == 200);
static_assert(offsetof(KVFWFileRule, aux2) == 204);

struct KVFWKrnRule {
  uint8_t action;
  uint8_t direction;
  uint8_t log;
  uint8_t origin;
  KVFWSrv service;
  KVFWNwk source;
  KVFWNwk destination;
  int32_t tcp_flags;
  int32_t options;
  char iface[kFwIfaceSize];
  int32_t aux1;
  int32_t aux2;
};
static_assert(sizeof(KVFWKrnRule) == 496);
static_assert(offsetof(KVFWKrnRule, service) == 4);
static_assert(offsetof(KVFWKrnRule, source) == 80);
static_assert(offsetof(KVFWKrnRule, destination) == 264);
static_assert(offsetof(KVFWKrnRule, tcp_flags) == 448);
static_assert(offsetof(KVFWKrnRule, iface) == 456);
static_assert(offsetof(KVFWKrnRule, aux2) == 492);

}  // namespace kv
