// The rule-changing console commands against the real iptables in a
// private network namespace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/toolrun.h"
#include "firewall/fwcmds.h"
#include "firewall/fwctl_cmds.h"
#include "firewall/fwfile.h"
#include "fw_env.h"
#include "fw_netns.h"

namespace kv {
namespace {

using test::saved_rules;

constexpr char kServices[] = "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nSSH|6|0|0|0|NONE|22|0|EQ|0|\n"
                             "DNS|17|0|0|0|NONE|53|0|EQ|0|\n";
constexpr char kNetworks[] = "ANY|IPV4|0.0.0.0|0.0.0.0||\nLAN|IPV4|10.0.0.0|255.0.0.0||\n";

class FwRuleCommands : public test::RealFirewall {
 protected:
  void SetUp() override {
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    test::write_file(env_.fx().sys_path("/var/lock/subsys/iptables"), "");
    env_.put(kKvfwSrvFile, kServices);
    env_.put(kKvfwNwkFile, kNetworks);
    env_.put(kKvfwRuleFile, "");
  }
  // The console sends the fragments (the core has read the first header);
  // the handler answers.
  std::pair<int, test::ConsoleReply> send(int (*handler)(Connection&, CommandPacket&, SessionContext&), int id,
                                          const std::vector<std::string>& fragments) {
    test::ConsolePair cp;
    CommandPacket packet;
    packet.cmd_id = id;
    packet.flag = fragments.size() > 1 ? 1 : 0;
    packet.length = static_cast<int32_t>(fragments[0].size());
    cp.console->send_raw(fragments[0]);
    for (std::size_t i = 1; i < fragments.size(); ++i)
      cp.console->send(static_cast<uint32_t>(id), i + 1 < fragments.size() ? 1 : 0, fragments[i]);
    SessionContext ctx;
    return test::serve(cp, [&]() { return handler(cp.agent, packet, ctx); });
  }
  test::FwEnv env_;
};

TEST_P(FwRuleCommands, SetRulesInTwoFragmentsAppliesAllInOrder) {
  auto [result, reply] =
      send(do_set_ipf, 1231,
           {"1|1|1|1|SSH|LAN|ANY|0|0||0|0|\n1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n2|1|0",  // partial line dropped
            "2|2|0|1|TCP_ANY|ANY|LAN|0|0|eth1|0|0|\n"});
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"),
            (std::vector<std::string>{"-s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j LOG",
                                      "-s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j ACCEPT",
                                      "-p udp -m udp --dport 53 -j ACCEPT"}));
  const std::vector<std::string> output = saved_rules(GetParam(), "OUTPUT");
  ASSERT_EQ(output.size(), 1u);
  EXPECT_NE(output[0].find("-j REJECT"), std::string::npos) << output[0];
  EXPECT_EQ(env_.get(kKvfwRuleFile),
            "ACCEPT|IN|LOG|USER|SSH|LAN|ANY|NONE|NONE||0|0|\nACCEPT|IN|NOLOG|USER|DNS|ANY|ANY|NONE|NONE||0|0|\n"
            "REJECT|OUT|NOLOG|USER|TCP_ANY|ANY|LAN|NONE|NONE|eth1|0|0|\n");

  // A network in use changes: the rules follow before the FIN.
  auto [mod_result, mod] = send(do_mod_ipfnwk, 1238, {"LAN|4|172.16.0.0|255.255.0.0||\n"});
  EXPECT_EQ(mod_result, 1);
  EXPECT_TRUE(mod.fin);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT")[0], "-s 172.16.0.0/16 -p tcp -m tcp --dport 22 -j LOG");
  EXPECT_NE(saved_rules(GetParam(), "OUTPUT")[0].find("-d 172.16.0.0/16"), std::string::npos);
}

TEST_P(FwRuleCommands, SetRulesWithAnUnknownNameChangesNothing) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n"}).second.fin);
  const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
  const std::string file = env_.get(kKvfwRuleFile);
  // EUC-KR of "IPFilter 규칙 목록을 저장하는데 실패하였습니다"
  const std::string failed =
      "IPFilter \xb1\xd4\xc4\xa2 \xb8\xf1\xb7\xcf\xc0\xbb \xc0\xfa\xc0\xe5\xc7\xcf\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9";
  struct Case {
    const char* lines;
  } cases[] = {{"1|1|0|1|NOPE|ANY|ANY|0|0||0|0|\n"}, {"1|1|0|1|SSH|ANY|WAN|0|0||0|0|\n"},
               {"1|1|0|1|SSH|ANY|ANY|0|0|eth0;x|0|0|\n"}};
  for (const Case& c : cases) {
    auto [result, reply] = send(do_set_ipf, 1231, {c.lines});
    EXPECT_EQ(result, 0) << c.lines;
    ASSERT_TRUE(reply.text) << c.lines;
    EXPECT_EQ(reply.text->payload, failed);
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before) << c.lines;
    EXPECT_EQ(env_.get(kKvfwRuleFile), file);
  }
}

TEST_P(FwRuleCommands, SetAnEmptyListFlushesAndSaysSo) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n"}).second.fin);
  auto [result, reply] = send(do_set_ipf, 1231, {""});
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(reply.text);
  // EUC-KR of "IPFilter 규칙 목록을 저장하는데 실패하였습니다"
  EXPECT_EQ(reply.text->payload,
            "IPFilter \xb1\xd4\xc4\xa2 \xb8\xf1\xb7\xcf\xc0\xbb \xc0\xfa\xc0\xe5\xc7\xcf\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9");
  EXPECT_TRUE(saved_rules(GetParam(), "INPUT").empty());
  EXPECT_EQ(env_.get(kKvfwRuleFile), "");
}

TEST_P(FwRuleCommands, AChangeInUseThatIptablesRefusesChangesNothing) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n"}).second.fin);
  const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
  ASSERT_EQ(before, (std::vector<std::string>{"-s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j ACCEPT"}));
  // EUC-KR of "서비스 목록을 저장하는데 실패하였습니다"
  const std::string failed =
      "\xbc\xad\xba\xf1\xbd\xba \xb8\xf1\xb7\xcf\xc0\xbb \xc0\xfa\xc0\xe5\xc7\xcf\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9";
  struct Case {
    int (*handler)(Connection&, CommandPacket&, SessionContext&);
    int id;
    const char* line;
    const char* file;
  } cases[] = {
      // A port without tcp or udp, and an address iptables cannot take.
      {do_mod_fwsrv, 1234, "SSH|0|0|0|0|0|22|0|1|0|\n", kKvfwSrvFile},
      // Ports below 0 match no port.
      {do_mod_fwsrv, 1234, "SSH|6|0|0|0|0|0|0|2|0|\n", kKvfwSrvFile},
      {do_mod_ipfnwk, 1238, "LAN|6|fe80::|ffff::||\n", kKvfwNwkFile},
  };
  for (const Case& c : cases) {
    const std::string file = env_.get(c.file);
    auto [result, reply] = send(c.handler, c.id, {c.line});
    EXPECT_EQ(result, 0) << c.line;
    ASSERT_TRUE(reply.text) << c.line;
    EXPECT_EQ(reply.text->payload, failed) << c.line;
    EXPECT_EQ(env_.get(c.file), file) << c.line;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before) << c.line;
  }
}

// Services and a network as the console stores them, each in an ACCEPT
// rule: the live rules match exactly that (ports below 1024, protocol 47,
// one host); what cannot be matched exactly is refused, nothing changed.
TEST_P(FwRuleCommands, OperatorsProtocolsAndHostsApplyExactly) {
  env_.put(kKvfwSrvFile, std::string(kServices) +
                             "LOW|6|0|0|0|NONE|1024|0|LT|0|\nGRE|47|0|0|0|NONE|0|0|NONE|0|\n"
                             "ALL|0|0|0|0|NONE|0|0|NONE|0|\nGRE22|47|0|0|0|NONE|22|0|EQ|0|\n");
  env_.put(kKvfwNwkFile, std::string(kNetworks) + "HOST|IPV4|10.9.9.9|||\n");
  auto [result, reply] = send(do_set_ipf, 1231,
                              {"1|1|0|1|LOW|ANY|ANY|0|0||0|0|\n1|1|0|1|GRE|ANY|ANY|0|0||0|0|\n"
                               "1|1|0|1|ALL|HOST|ANY|0|0||0|0|\n"});
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  const std::vector<std::string> written = {"-p tcp -m tcp --dport 0:1023 -j ACCEPT", "-p gre -j ACCEPT",
                                            "-s 10.9.9.9/32 -j ACCEPT"};
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), written);
  const std::string file = env_.get(kKvfwRuleFile);

  // EUC-KR of "IPFilter 규칙 목록을 저장하는데 실패하였습니다"
  const std::string failed =
      "IPFilter \xb1\xd4\xc4\xa2 \xb8\xf1\xb7\xcf\xc0\xbb \xc0\xfa\xc0\xe5\xc7\xcf\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9";
  auto [refused, answer] = send(do_set_ipf, 1231, {"1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n1|1|0|1|GRE22|ANY|ANY|0|0||0|0|\n"});
  EXPECT_EQ(refused, 0);
  ASSERT_TRUE(answer.text);
  EXPECT_EQ(answer.text->payload, failed);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), written);
  EXPECT_EQ(env_.get(kKvfwRuleFile), file);
}

TEST_P(FwRuleCommands, ARuleWithALongInterfaceNameIsKeptAndRefusedOnlyByIptables) {
  const std::string iface(20, 'v');
  const std::string kept = "ACCEPT|IN|NOLOG|USER|SSH|ANY|ANY|NONE|NONE|" + iface + "|0|0|\n";
  env_.put(kKvfwRuleFile, kept);
  // The console sees the rule as the file holds it ...
  test::ConsolePair cp;
  CommandPacket get;
  get.cmd_id = 1230;
  SessionContext ctx;
  auto [r_get, listed] = test::serve(cp, [&]() { return do_get_ipf(cp.agent, get, ctx); });
  EXPECT_EQ(r_get, 1);
  EXPECT_EQ(listed.data, "1|1|0|1|SSH|ANY|ANY|0|0|" + iface + "|0|0|\n");
  // ... and adding a rule to it sends the list back: iptables refuses the
  // name, and nothing changes.
  auto [result, reply] = send(do_set_ipf, 1231, {listed.data + "1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n"});
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(reply.text);
  // EUC-KR of "IPFilter 규칙 목록을 저장하는데 실패하였습니다"
  EXPECT_EQ(reply.text->payload,
            "IPFilter \xb1\xd4\xc4\xa2 \xb8\xf1\xb7\xcf\xc0\xbb \xc0\xfa\xc0\xe5\xc7\xcf\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9");
  EXPECT_EQ(env_.get(kKvfwRuleFile), kept);
  EXPECT_TRUE(saved_rules(GetParam(), "INPUT").empty());
}

TEST(FwInterfaceNames, Ipv4InterfacesButLoOncePerAddress) {
  if (const std::string& why = test::enter_private_netns(); !why.empty())
    GTEST_SKIP() << "needs a private network namespace (unshare -n -m), refused here: " << why;
  test::FwEnv env;
  const auto ask = [&]() {
    test::ConsolePair cp;
    CommandPacket packet;
    packet.cmd_id = 1241;
    SessionContext ctx;
    return test::serve(cp, [&]() { return do_get_intlist_ipf(cp.agent, packet, ctx); });
  };
  ASSERT_EQ(run_tool("/usr/sbin/ip addr add 127.0.0.1/8 dev lo"), 1);
  auto [r_lo, lo_only] = ask();
  EXPECT_EQ(r_lo, 1);
  ASSERT_EQ(lo_only.fragments.size(), 1u);
  EXPECT_EQ(lo_only.fragments[0].length, 0u);
  EXPECT_TRUE(lo_only.fin);

  if (run_tool("/usr/sbin/ip link add lo0 type veth peer name eth7") != 1) GTEST_SKIP() << "no veth here";
  for (const char* cmd : {"/usr/sbin/ip addr add 10.9.0.1/24 dev lo0", "/usr/sbin/ip addr add 10.9.1.1/24 dev eth7",
                          "/usr/sbin/ip addr add 10.9.2.1/24 dev eth7", "/usr/sbin/ip -6 addr add fd00::1/64 dev eth7"})
    ASSERT_EQ(run_tool(cmd), 1) << cmd;
  auto [r, names] = ask();
  EXPECT_EQ(r, 1);
  EXPECT_EQ(names.data, "eth7,eth7,lo0");
  EXPECT_TRUE(names.fin);

  // A name that would pass the limit is left out.
  std::string out;
  ASSERT_TRUE(fw_interface_names(out, 9));
  EXPECT_EQ(out, "eth7,eth7");
}

INSTANTIATE_TEST_SUITE_P(Backends, FwRuleCommands, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv
