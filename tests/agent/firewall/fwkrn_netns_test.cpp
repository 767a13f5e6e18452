// The translation against the real iptables, nft and legacy backends, in a
// private network namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "firewall/fwkrn.h"
#include "fw_env.h"
#include "fw_netns.h"
#include "fwkrn_fixture.h"

namespace kv {
namespace {

using test::krn;
using test::krn_text;
using test::saved_rules;

class FwKrnLive : public test::RealFirewall {
 protected:
  void SetUp() override {
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    KVFWKrnListInit(&list_);
  }
  void TearDown() override {
    KVFWListClear(&list_);
    RealFirewall::TearDown();
  }
  void add(const KVFWKrnRule& r) { KVFWListAppend(&list_, &r, sizeof r, 0); }
  void set_running() { test::write_file(env_.fx().sys_path("/var/lock/subsys/iptables"), ""); }
  bool running() {
    struct stat st {};
    return ::stat(env_.fx().sys_path("/var/lock/subsys/iptables").c_str(), &st) == 0;
  }
  test::FwEnv env_;
  KVFWList list_;
};

const KVFWKrnRule kR1 = krn({.proto = 6, .dport_op = kPortEq, .dport1 = 22, .src = "10.0.0.0", .src_mask = "255.0.0.0",
                             .log = 1});
const KVFWKrnRule kR2 = krn({.proto = 17, .sport_op = kPortEq, .sport1 = 1024, .dport_op = kPortRange, .dport1 = 20,
                             .dport2 = 21, .action = 2, .iface = "eth0"});
const KVFWKrnRule kR3 = krn({.proto = 0, .dst = "192.168.1.0", .dst_mask = "255.255.255.0", .direction = 2});

TEST_P(FwKrnLive, AppliedRulesReadBackEqual) {
  set_running();
  add(kR1);
  add(kR2);
  add(kR3);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 4);  // the LOG command counts
  const std::vector<std::string> input = saved_rules(GetParam(), "INPUT");
  ASSERT_EQ(input.size(), 3u);
  EXPECT_NE(input[0].find("--dport 22 -j LOG"), std::string::npos) << input[0];
  EXPECT_NE(input[1].find("--dport 22 -j ACCEPT"), std::string::npos) << input[1];
  EXPECT_NE(input[2].find("-i eth0"), std::string::npos) << input[2];
  EXPECT_NE(input[2].find("-j REJECT"), std::string::npos) << input[2];
  const std::vector<std::string> output = saved_rules(GetParam(), "OUTPUT");
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0], "-d 192.168.1.0/24 -j ACCEPT");
  EXPECT_TRUE(running());

  KVFWList back;
  KVFWKrnListInit(&back);
  FwListGuard guard(back);
  ASSERT_EQ(KVFWKrnInfoGet(&back), 3);
  std::vector<std::string> got;
  for (KVFWNode* n = back.head; n != nullptr; n = n->next) got.push_back(krn_text(*fw_elem<KVFWKrnRule>(n)));
  EXPECT_EQ(got, (std::vector<std::string>{krn_text(kR1), krn_text(kR2), krn_text(kR3)}));

  // Rebuilt from what was read, the chains come out the same.
  ASSERT_EQ(KVFWKrnInfoSet(&back), 4);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input);
}

TEST_P(FwKrnLive, ARefusedRulePutsTheChainsBack) {
  set_running();
  add(kR1);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 2);
  const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
  // Other chains are never flushed.
  test::run_backend(GetParam(), "", "-A FORWARD -p tcp --dport 99 -j ACCEPT");

  KVFWListClear(&list_);
  add(kR2);
  add(krn({.proto = 0, .dport_op = kPortEq, .dport1 = 80}));  // ports without tcp/udp: iptables refuses
  add(kR3);
  EXPECT_EQ(KVFWKrnInfoSet(&list_), -1);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before);
  EXPECT_TRUE(saved_rules(GetParam(), "OUTPUT").empty());
  EXPECT_EQ(saved_rules(GetParam(), "FORWARD").size(), 1u);
  EXPECT_TRUE(running());
  EXPECT_NE(env_.fx().read_syslog().find("Fail to create Firewall rule : "), std::string::npos);
}

TEST_P(FwKrnLive, AStoppedFirewallIsStartedForTheWorkAndStoppedAgain) {
  add(kR2);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 1);
  EXPECT_FALSE(running());
  EXPECT_TRUE(saved_rules(GetParam(), "INPUT").empty());  // stopped: the chain is empty

  KVFWList back;
  KVFWKrnListInit(&back);
  FwListGuard guard(back);
  ASSERT_EQ(KVFWKrnInfoGet(&back), 1);  // the saved rule, read from a started firewall
  EXPECT_EQ(krn_text(*fw_elem<KVFWKrnRule>(back.head)), krn_text(kR2));
  EXPECT_FALSE(running());
}

INSTANTIATE_TEST_SUITE_P(Backends, FwKrnLive, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv
