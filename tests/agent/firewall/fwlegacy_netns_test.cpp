// The legacy rule set written to the real iptables, nft and legacy backends,
// in a private network namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "core/config.h"
#include "firewall/fwlegacy_rules.h"
#include "fw_env.h"
#include "fw_netns.h"
#include "fwlegacy_fixture.h"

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
  const std::vector<std::string> written = {
      "-s 10.0.0.0/8 -p tcp -m tcp --dport 22 --tcp-flags FIN,SYN,RST,ACK SYN -j ACCEPT",
      "-d 10.1.2.3/32 -p udp -m udp --dport 53 -j LOG",
      "-d 10.1.2.3/32 -p udp -m udp --dport 53 -j REJECT --reject-with icmp-port-unreachable",
  };
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), written);
  EXPECT_EQ(saved_rules(GetParam(), "FORWARD"), std::vector<std::string>{"-p tcp -m tcp --dport 98 -j ACCEPT"});
  EXPECT_TRUE(running());

  // Ports without tcp or udp: iptables refuses the second rule, and the
  // first is not left alone in the chain either.
  EXPECT_EQ(FWSetRule({rule(1, 17, nullptr, 0, nullptr, 0, 0, 0, 7, 0), rule(1, 0, nullptr, 0, nullptr, 0, 0, 0, 80, 0)}),
            0);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), written);
  EXPECT_TRUE(running());
  EXPECT_NE(env_.fx().read_syslog().find("Fail to create Firewall rule : " + env_.fx().sys_path("/sbin/iptables") +
                                         " -I INPUT 2 -p all --dport 80 -j ACCEPT."),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, FwLegacyLive, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv
