// What the legacy rule-set tests share: FWRule records to build and
// compare, and a fixture root with the iptables and fwcontrol stand-ins.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "firewall/fwlegacy_rules.h"
#include "fw_env.h"
#include "fw_standin.h"

namespace kv::test {

// Starts from a zeroed record, so a null address stays all-zero, and sets both marks to 1.
// Addresses are parsed by inet_pton into network byte order.
inline FWRule rule(int policy, int proto, const char* src, int src_bits, const char* dst, int dst_bits, uint16_t sp_lo,
                   uint16_t sp_hi, uint16_t dp_lo, uint16_t dp_hi, int log = 0) {
  FWRule r{};
  r.policy = policy;
  r.protocol = proto;
  if (src != nullptr) ::inet_pton(AF_INET, src, &r.src_addr);
  r.src_bits = src_bits;
  if (dst != nullptr) ::inet_pton(AF_INET, dst, &r.dst_addr);
  r.dst_bits = dst_bits;
  r.sport_lo = sp_lo;
  r.sport_hi = sp_hi;
  r.dport_lo = dp_lo;
  r.dport_hi = dp_hi;
  r.log = log;
  r.mark1 = r.mark2 = 1;
  return r;
}

// Separates the strings with single spaces and adds none at either end; an empty vector gives an
// empty string.
inline std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : " ") + s;
  return out;
}

// Compares every byte of both records, padding included, so both should start zeroed as rule()
// does.
inline bool same(const FWRule& a, const FWRule& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class FwLegacyRules : public ::testing::Test {
 protected:
  // SetUp installs the firewall tools into this test's FwEnv root and fixes the agent port at
  // 5002.
  void SetUp() override {
    test::install_fw_standins(env_.fx());
    agent_config().port = 5002;
  }
  std::string chain() { return test::read_file(state("INPUT")); }
  std::string state(const std::string& name) { return test::fw_state_path(env_.fx(), name); }
  // Only the lock file's presence matters to running(), not its content.
  void set_running() { test::write_file(env_.fx().sys_path("/var/lock/subsys/iptables"), ""); }
  bool running() {
    struct stat st {};
    return ::stat(env_.fx().sys_path("/var/lock/subsys/iptables").c_str(), &st) == 0;
  }
  FwEnv env_;
};

}  // namespace kv::test
