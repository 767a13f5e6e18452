// The legacy rule set written to the real iptables, nft and legacy backends,
// in a private network namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "core/toolrun.h"
#include "firewall/fwlegacy_rules.h"
#include "fw_env.h"
#include "fw_netns.h"
#include "fwlegacy_fixture.h"
#include "kv/seams.h"
#include "overtaken_read.h"

namespace kv {
namespace {

using test::rule;
using test::saved_rules;

class FwLegacyLive : public test::RealFirewall {
 protected:
  void SetUp() override {
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    agent_config().port = 5002;
    test::write_file(env_.fx().sys_path("/var/lock/subsys/iptables"), "");
  }
  bool running() {
    struct stat st {};
    return ::stat(env_.fx().sys_path("/var/lock/subsys/iptables").c_str(), &st) == 0;
  }
  test::FwEnv env_;
};

TEST_P(FwLegacyLive, TheChainIsReplacedWholeOrNotAtAll) {
  test::run_backend(GetParam(), "", "-A INPUT -p tcp --dport 99 -j ACCEPT");
  test::run_backend(GetParam(), "", "-A FORWARD -p tcp --dport 98 -j ACCEPT");
  ASSERT_EQ(FWSetRule({rule(1, 6, "10.0.0.0", 8, nullptr, 0, 0, 0, 22, 0),
                       rule(2, 17, nullptr, 0, "10.1.2.3", 32, 0, 0, 53, 0, 1)}),
            1);
  // The agent's input chain, reached from the top of INPUT; another
  // program's rule in INPUT stays.
  const std::vector<std::string> written = {
      "-s 10.0.0.0/8 -p tcp -m tcp --dport 22 --tcp-flags FIN,SYN,RST,ACK SYN -j ACCEPT",
      "-d 10.1.2.3/32 -p udp -m udp --dport 53 -j LOG",
      "-d 10.1.2.3/32 -p udp -m udp --dport 53 -j REJECT --reject-with icmp-port-unreachable",
      "-p tcp -m tcp --dport 99 -j ACCEPT",
  };
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), written);
  EXPECT_EQ(saved_rules(GetParam(), "FORWARD"), std::vector<std::string>{"-p tcp -m tcp --dport 98 -j ACCEPT"});
  EXPECT_TRUE(running());

  // Ports without tcp or udp cannot be matched exactly: the second rule is
  // refused before anything changes, and the first is not left alone in the
  // chain either.
  EXPECT_EQ(FWSetRule({rule(1, 17, nullptr, 0, nullptr, 0, 0, 0, 7, 0), rule(1, 0, nullptr, 0, nullptr, 0, 0, 0, 80, 0)}),
            0);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), written);
  EXPECT_TRUE(running());
  EXPECT_NE(env_.fx().read_syslog().find(
                "A rule iptables cannot match exactly is refused: ports of a protocol other than tcp and udp."),
            std::string::npos);
  EXPECT_NE(env_.fx().read_syslog().find("Fail to create Firewall rule : KVIN 2."), std::string::npos);

  // A save that fails: the rules just committed (--syn and LOG among them)
  // are found and removed again, and the chain is as it was.
  const std::string conf = env_.fx().sys_path("/etc/sysconfig");
  test::remove_tree(conf);
  test::write_file(conf, "");
  EXPECT_EQ(FWSetRule({rule(1, 6, nullptr, 0, "10.9.0.0", 16, 1024, 65535, 0, 0, 1)}), 0);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), written);
  EXPECT_EQ(env_.fx().read_syslog().find("does not hold exactly the rules just applied"), std::string::npos);
}

// GET_IPF on a stopped firewall reads nothing and changes nothing: not the
// other chains (no flush of the table), nor rules another program loaded
// into INPUT and OUTPUT (no start and stop), nor the saved table.
TEST_P(FwLegacyLive, GetOnAStoppedFirewallLeavesEveryRuleAsItIs) {
  ASSERT_EQ(FWSetRule({rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 22, 0)}), 1);
  const std::string stop = env_.fx().kv_path("sbin", "fwcontrol") + " stop";
  ASSERT_EQ(run_tool(stop), 1);
  ASSERT_FALSE(running());
  const std::string saved = test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables"));
  ASSERT_NE(saved.find("--dport 22"), std::string::npos);
  test::run_backend(GetParam(), "", "-A FORWARD -p tcp --dport 98 -j ACCEPT");
  test::run_backend(GetParam(), "", "-N KVOTHER");
  test::run_backend(GetParam(), "", "-A KVOTHER -p udp --dport 97 -j ACCEPT");
  test::run_backend(GetParam(), "", "-A INPUT -p tcp --dport 96 -j ACCEPT");
  test::run_backend(GetParam(), "", "-A OUTPUT -p tcp --dport 95 -j ACCEPT");
  const auto table = [&] {
    std::vector<std::vector<std::string>> chains;
    for (const char* chain : {"INPUT", "OUTPUT", "FORWARD", "KVOTHER"})
      chains.push_back(saved_rules(GetParam(), chain));
    return chains;
  };
  const auto before = table();
  ASSERT_EQ(before[3], std::vector<std::string>{"-p udp -m udp --dport 97 -j ACCEPT"});

  test::ConsolePair cp;
  CommandPacket packet;
  packet.cmd_id = 186;
  SessionContext ctx;
  const auto [r, reply] = test::serve(cp, [&] { return do_get_ipf_legacy(cp.agent, packet, ctx); });
  EXPECT_EQ(table(), before);
  EXPECT_FALSE(running());
  EXPECT_EQ(test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables")), saved);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(reply.text ? reply.text->payload : "<none>", "Korvandel IP Filter module is not running.");
  test::run_backend(GetParam(), "", "-F FORWARD");
  test::run_backend(GetParam(), "", "-F KVOTHER");
  test::run_backend(GetParam(), "", "-X KVOTHER");
}

// The chain replaced by another writer while a read stands after its
// listing: the read gives one version of the chain, never a refusal.
TEST_P(FwLegacyLive, AReadOvertakenByAWriterGivesOneVersion) {
  ASSERT_TRUE(test_seams_built());
  ASSERT_EQ(FWSetRule({rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 22, 0)}), 1);
  const auto got = test::read_overtaken(
      "fw_legacy_listed",
      [] {
        std::vector<FWRule> rules;
        return std::to_string(FWGetRule(rules));
      },
      [] {
        EXPECT_EQ(FWSetRule({rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 22, 0),
                             rule(2, 17, nullptr, 0, nullptr, 0, 0, 0, 53, 0, 1)}),
                  1);
      });
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == "1" || *got == "2") << "the read gave " << *got;
}

INSTANTIATE_TEST_SUITE_P(Backends, FwLegacyLive, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv
