// Kernel rules to build in firewall tests, and a field-wise comparison of
// two of them (the parts a rule read back from iptables can carry).
#pragma once

#include <cstring>
#include <ostream>
#include <string>

#include "firewall/fwfield.h"
#include "firewall/fwrecords.h"

namespace kv::test {

// Field values for krn. Each default gives a TCP (protocol 6) rule with no port test, any-address
// source and destination, action 1, direction 1, no log and no interface, so a test names only the
// fields it changes.
struct KrnFields {
  int proto = 6;
  int sport_op = 0, sport1 = 0, sport2 = 0;
  int dport_op = 0, dport1 = 0, dport2 = 0;
  const char* src = "0.0.0.0";
  const char* src_mask = "0.0.0.0";
  const char* dst = "0.0.0.0";
  const char* dst_mask = "0.0.0.0";
  int action = 1, direction = 1, log = 0;
  int tcp_flags = 0, options = 0;
  const char* iface = "";
};

// Builds a kernel rule from s, narrowing each int to the record's width. The record starts zeroed,
// so its names and every field not set here stay empty.
inline KVFWKrnRule krn(const KrnFields& s) {
  KVFWKrnRule r{};
  r.action = static_cast<uint8_t>(s.action);
  r.direction = static_cast<uint8_t>(s.direction);
  r.log = static_cast<uint8_t>(s.log);
  // Every built rule gets origin 1, which krn_text prints, so rules read back must carry it too.
  r.origin = 1;
  r.service.proto = static_cast<uint16_t>(s.proto);
  r.service.sport_op = s.sport_op;
  r.service.sport1 = static_cast<uint16_t>(s.sport1);
  r.service.sport2 = static_cast<uint16_t>(s.sport2);
  r.service.dport_op = s.dport_op;
  r.service.dport1 = static_cast<uint16_t>(s.dport1);
  r.service.dport2 = static_cast<uint16_t>(s.dport2);
  fw_set_text(r.source.addr, s.src);
  fw_set_text(r.source.mask, s.src_mask);
  // Both addresses are always marked IPv4, whatever text s holds.
  r.source.ip_version = 4;
  fw_set_text(r.destination.addr, s.dst);
  fw_set_text(r.destination.mask, s.dst_mask);
  r.destination.ip_version = 4;
  r.tcp_flags = s.tcp_flags;
  r.options = s.options;
  fw_set_text(r.iface, s.iface);
  return r;
}

// Everything but the record names.
inline std::string krn_text(const KVFWKrnRule& r) {
  // Ports print as op:first:second and addresses as addr/mask, so equal texts mean every listed
  // field agrees, and a mismatch shows which one.
  const KVFWSrv& s = r.service;
  return "act=" + std::to_string(r.action) + " dir=" + std::to_string(r.direction) + " log=" +
         std::to_string(r.log) + " origin=" + std::to_string(r.origin) + " proto=" + std::to_string(s.proto) +
         " sport=" + std::to_string(s.sport_op) + ":" + std::to_string(s.sport1) + ":" + std::to_string(s.sport2) +
         " dport=" + std::to_string(s.dport_op) + ":" + std::to_string(s.dport1) + ":" + std::to_string(s.dport2) +
         " src=" + fw_text(r.source.addr) + "/" + fw_text(r.source.mask) + " dst=" + fw_text(r.destination.addr) +
         "/" + fw_text(r.destination.mask) + " flags=" + std::to_string(r.tcp_flags) +
         " opt=" + std::to_string(r.options) + " if=" + fw_text(r.iface);
}

}  // namespace kv::test
