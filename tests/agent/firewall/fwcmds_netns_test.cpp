// The rule-changing console commands against the real iptables in a
// private network namespace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/toolrun.h"
#include "firewall/fwcmds.h"
#include "firewall/fwctl_cmds.h"
#include "firewall/fwfile.h"
#include "firewall/handlers.h"
#include "fw_env.h"
#include "fw_netns.h"
#include "proc_wait.h"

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

// EUC-KR of "IPFilter 규칙 목록을 저장하는데 실패하였습니다"
const std::string kRulesFailed =
    "IPFilter \xb1\xd4\xc4\xa2 \xb8\xf1\xb7\xcf\xc0\xbb \xc0\xfa\xc0\xe5\xc7\xcf\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9";
// EUC-KR of "서비스 목록을 저장하는데 실패하였습니다"
const std::string kListFailed =
    "\xbc\xad\xba\xf1\xbd\xba \xb8\xf1\xb7\xcf\xc0\xbb \xc0\xfa\xc0\xe5\xc7\xcf\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9";

// fwcontrol as a script that does what body says for save and runs the
// stand-in for everything else.
class FwRuleCommandsScripted : public FwRuleCommands {
 protected:
  void SetUp() override {
    FwRuleCommands::SetUp();
    if (IsSkipped()) return;
    const std::string control = env_.fx().kv_path("sbin", "fwcontrol");
    ASSERT_EQ(::rename(control.c_str(), (control + ".real").c_str()), 0);
    plain_save();
  }
  void TearDown() override {
    if (!IsSkipped()) {
      for (const char* args : {"-F FORWARD", "-F KV_OTHER", "-X KV_OTHER", "-t nat -F OUTPUT"})
        test::run_backend(GetParam(), "", args);
    }
    FwRuleCommands::TearDown();
  }
  void save_does(const std::string& body) {
    const std::string control = env_.fx().kv_path("sbin", "fwcontrol");
    test::write_file(control,
                     "#!/bin/sh\nif [ \"$1\" = save ]; then\n" + body + "\nfi\nexec " + control + ".real \"$@\"\n",
                     0755);
  }
  void plain_save() { save_does(":"); }
  std::string ipt() { return env_.fx().sys_path("/sbin/iptables"); }
  // The reply of a change whose save failed: the failed step named.
  std::string save_failed() {
    return kRulesFailed + " : the firewall's control program failed at '" + env_.fx().kv_path("sbin", "fwcontrol") +
           " save'";
  }
};

// The save fails after the commit while another program adds a FORWARD rule
// and a chain of its own: INPUT and OUTPUT go back, the rest stays.
TEST_P(FwRuleCommandsScripted, AFailedSavePutsBackOnlyTheChainsTheApplyReplaced) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n2|2|0|1|DNS|ANY|LAN|0|0||0|0|\n"}).second.fin);
  const std::vector<std::string> input = saved_rules(GetParam(), "INPUT"), output = saved_rules(GetParam(), "OUTPUT");
  ASSERT_EQ(input.size(), 1u);
  ASSERT_EQ(output.size(), 1u);
  const std::string file = env_.get(kKvfwRuleFile);

  save_does(ipt() + " -N KV_OTHER && " + ipt() + " -A KV_OTHER -j ACCEPT && " + ipt() +
            " -A FORWARD -p tcp --dport 99 -j ACCEPT\nexit 1");
  auto [result, reply] = send(do_set_ipf, 1231, {"1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n"});
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, save_failed());
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input);
  EXPECT_EQ(saved_rules(GetParam(), "OUTPUT"), output);
  EXPECT_EQ(saved_rules(GetParam(), "FORWARD"), (std::vector<std::string>{"-p tcp -m tcp --dport 99 -j ACCEPT"}));
  EXPECT_EQ(saved_rules(GetParam(), "KV_OTHER"), (std::vector<std::string>{"-j ACCEPT"}));
  EXPECT_EQ(env_.get(kKvfwRuleFile), file);
}

// A save that never returns: its console gets the failure within the
// deadline, the hung program and what it started are ended, the chains and
// the file are as before, and a second session's change that waited for
// the files lock meanwhile goes through once the hang is gone.
TEST_P(FwRuleCommandsScripted, ASaveThatNeverReturnsIsEndedAtItsDeadline) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n"}).second.fin);
  const std::vector<std::string> input = saved_rules(GetParam(), "INPUT");
  const std::string base = env_.fx().base();
  save_does("if [ ! -e " + base + "/hung-once ]; then : > " + base + "/hung-once; sleep 600 & echo $! > " + base +
            "/sleeper.pid; wait; exit 0; fi");
  ::setenv("KV_TEST_TOOL_DEADLINE_MS", "2000", 1);
  const std::string outcome = base + "/first.outcome";
  const pid_t first = ::fork();
  if (first == 0) {
    // The first session, in a process of its own as every session is.
    const auto t0 = std::chrono::steady_clock::now();
    auto [result, reply] = send(do_set_ipf, 1231, {"1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n"});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    test::write_file(outcome, std::to_string(result) + " " + std::to_string(ms.count()) + " " +
                                  (reply.text ? reply.text->payload : reply.fin ? "FIN" : "none"));
    ::_exit(0);
  }
  ASSERT_GT(first, 0);
  // The lowered deadline is the first session's alone: the second one's
  // programs (a settle, the whole apply) are not under test, and on a
  // loaded machine they take longer than two seconds.
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
  // The pid file is whole once its line ends.
  const std::string pid_file = base + "/sleeper.pid";
  std::string pid_line;
  test::true_within(std::chrono::seconds(30),
                    [&] { return (pid_line = test::read_file(pid_file)).find('\n') != std::string::npos; });
  ASSERT_NE(pid_line.find('\n'), std::string::npos) << "the first session's save never started";
  const pid_t sleeper = static_cast<pid_t>(std::stol(pid_line));

  // The second session waits for the lock the hung apply holds.
  auto [result, reply] = send(do_set_ipf, 1231, {"1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n"});
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(first, "the first session's end", &status));
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), (std::vector<std::string>{"-p tcp -m tcp --dport 22 -j ACCEPT"}));
  EXPECT_EQ(env_.get(kKvfwRuleFile), "ACCEPT|IN|NOLOG|USER|SSH|ANY|ANY|NONE|NONE||0|0|\n");

  std::istringstream first_outcome(test::read_file(outcome));
  int first_result = -9;
  long first_ms = 0;
  std::string first_reply;
  first_outcome >> first_result >> first_ms;
  std::getline(first_outcome >> std::ws, first_reply);
  EXPECT_EQ(first_result, 0);
  EXPECT_EQ(first_reply, save_failed());
  // Ended by the lowered deadline: not before it, and long before the
  // standard one (60 s).
  EXPECT_GE(first_ms, 2000);
  EXPECT_LT(first_ms, 60000);
  // Killed: gone, or a zombie until whoever inherited it reaps it.
  const bool gone = test::true_within(std::chrono::seconds(30), [&] { return !test::running(sleeper); });
  EXPECT_TRUE(gone) << "the hung save's child still runs";
  (void)input;
}

// The save hangs; meanwhile another program inserts a DROP into the
// agent's input chain (or replaces the rule just applied); then the save
// fails. The chain no longer holds what the apply committed: it is left as
// it is, never put back over the other program's change, and the failure
// is answered.
TEST_P(FwRuleCommandsScripted, AFailedSaveNeverUndoesAnotherProgramsLaterChange) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n"}).second.fin);
  const std::string file = env_.get(kKvfwRuleFile);
  ::setenv("KV_TEST_TOOL_DEADLINE_MS", "1500", 1);
  struct Case {
    std::string other;
    std::vector<std::string> input;
  } cases[] = {
      {ipt() + " -I KVIN 1 -s 203.0.113.66 -j DROP",
       {"-s 203.0.113.66/32 -j DROP", "-p udp -m udp --dport 53 -j ACCEPT"}},
      {ipt() + " -R KVIN 1 -p udp --dport 99 -j ACCEPT", {"-p udp -m udp --dport 99 -j ACCEPT"}},
  };
  for (const Case& c : cases) {
    save_does(c.other + "\nsleep 600");
    auto [result, reply] = send(fw_budgeted<do_set_ipf>, 1231, {"1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n"});
    EXPECT_EQ(result, 0) << c.other;
    ASSERT_TRUE(reply.text) << c.other;
    EXPECT_EQ(reply.text->payload, save_failed()) << c.other;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), c.input) << c.other;
    EXPECT_EQ(env_.get(kKvfwRuleFile), file);
    flush();
  }
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
  EXPECT_NE(env_.fx().read_syslog().find("KVIN does not hold exactly the rules just applied"), std::string::npos);
}

// A stop asked for while another session's change waits on its save (the
// chains committed, not yet saved) waits for that change: stopping then
// would flush the chains, the change's save would keep empty chains, and
// the next start would load no rule at all while the rule file holds some.
TEST_P(FwRuleCommandsScripted, AStopNeverLandsBetweenAChangesCommitAndItsSave) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n"}).second.fin);
  const std::string base = env_.fx().base();
  save_does("if [ -e " + base + "/hold ]; then rm " + base + "/hold; : > " + base + "/held; while [ ! -e " + base +
            "/go ]; do sleep 0.01; done; fi");
  test::write_file(base + "/hold", "");
  ::setenv("KV_TEST_LIST_LOCK_WAIT_MS", "300", 1);
  const pid_t changer = ::fork();
  if (changer == 0) {
    send(do_set_ipf, 1231, {"1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n"});
    ::_exit(0);
  }
  ASSERT_GT(changer, 0);
  struct stat st {};
  EXPECT_TRUE(test::true_within(std::chrono::seconds(30), [&] { return ::stat((base + "/held").c_str(), &st) == 0; }))
      << "the change's save never began";
  send(do_ipf_stop, 1240, {""});
  test::write_file(base + "/go", "");
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(changer, "the changer's end", &status));
  ::unsetenv("KV_TEST_LIST_LOCK_WAIT_MS");
  send(do_ipf_start, 1239, {""});
  // Live after the start: what the rule file says, whichever version it holds.
  const std::string file = env_.get(kKvfwRuleFile);
  const std::vector<std::string> meant =
      file.find("|DNS|") != std::string::npos
          ? std::vector<std::string>{"-p udp -m udp --dport 53 -j ACCEPT"}
          : std::vector<std::string>{"-s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j ACCEPT"};
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), meant) << file;
}

// The rules are applied and saved, then KVFW.Dat cannot be written: the
// apply is undone and the old rules saved again, unless another program
// changed the chains meanwhile (here while the save ran): then they are left
// as they are, its DROP still live.
TEST_P(FwRuleCommandsScripted, AnApplyUndoneForItsFileNeverUndoesAnotherProgramsChange) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n"}).second.fin);
  const std::vector<std::string> input = saved_rules(GetParam(), "INPUT");
  const std::string file = env_.get(kKvfwRuleFile);
  // A directory where the rule file's temporary goes: its write fails.
  const std::string tmp = fw_path((std::string(".") + kKvfwRuleFile + ".kvtmp").c_str());
  ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
  test::write_file(tmp + "/x", "x");  // one that holds something stays
  auto [result, reply] = send(do_set_ipf, 1231, {"1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n"});
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, kRulesFailed);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input);
  EXPECT_EQ(env_.get(kKvfwRuleFile), file);
  const std::string saved = test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables"));
  EXPECT_NE(saved.find("--dport 22"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("--dport 53"), std::string::npos) << saved;

  save_does(ipt() + " -I KVIN 1 -s 203.0.113.66 -j DROP");
  auto [result2, reply2] = send(do_set_ipf, 1231, {"1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n"});
  EXPECT_EQ(result2, 0);
  ASSERT_TRUE(reply2.text);
  EXPECT_EQ(reply2.text->payload, kRulesFailed);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"),
            (std::vector<std::string>{"-s 203.0.113.66/32 -j DROP", "-p udp -m udp --dport 53 -j ACCEPT"}));
  EXPECT_EQ(env_.get(kKvfwRuleFile), file);
  ::rmdir(tmp.c_str());
}

// The restore hangs, and so does the put-back after it: the put-back gets
// what is left of the command's deadline and a quarter more, never a whole
// deadline of its own, and the chains and the file stay as they were.
TEST_P(FwRuleCommandsScripted, AHungRestoreAndAHungPutBackKeepTheCommandsDeadline) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n"}).second.fin);
  const std::vector<std::string> input = saved_rules(GetParam(), "INPUT");
  const std::string file = env_.get(kKvfwRuleFile);
  const std::string restore = env_.fx().sys_path("/sbin/iptables-restore");
  const std::string starts = env_.fx().base() + "/restore.starts";
  ASSERT_EQ(::unlink(restore.c_str()), 0);
  // Each run notes when it began (seconds since boot) and its pid.
  test::write_file(restore,
                   "#!/bin/sh\necho $(cut -d' ' -f1 /proc/uptime) $$ >> " + starts + "\nexec sleep 600\n", 0755);
  constexpr int kDeadlineMs = 5000;
  ::setenv("KV_TEST_TOOL_DEADLINE_MS", std::to_string(kDeadlineMs).c_str(), 1);
  const auto t0 = std::chrono::steady_clock::now();
  auto [result, reply] = send(fw_budgeted<do_set_ipf>, 1231, {"1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n"});
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  const double ended = std::stod(test::read_file("/proc/uptime"));
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, kRulesFailed);
  // Two runs: the change's restore, then the put-back's, each ended by the
  // deadline (killed, none left running).
  std::istringstream runs(test::read_file(starts));
  std::vector<std::pair<double, pid_t>> begun;
  for (double at; runs >> at;) {
    pid_t pid = 0;
    runs >> pid;
    begun.emplace_back(at, pid);
  }
  ASSERT_EQ(begun.size(), 2u) << test::read_file(starts);
  for (const auto& [at, pid] : begun) EXPECT_FALSE(test::running(pid)) << "a hung restore still runs";
  // The first ran until the command's deadline.
  EXPECT_GE(ms.count(), kDeadlineMs);
  // The put-back had a quarter of a deadline: with a whole one of its own
  // it would have run about a deadline, and half of one is far from both.
  EXPECT_LT(ended - begun[1].first, kDeadlineMs / 2000.0) << "the put-back was given a deadline of its own";
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input);
  EXPECT_EQ(env_.get(kKvfwRuleFile), file);
}

// Not installed (pkgcheck fails): a rule set, an empty one, and a change of
// a service rules use are refused, and neither the chains nor a file change.
TEST_P(FwRuleCommands, ARequestTheInstalledCheckRefusesChangesNothing) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n"}).second.fin);
  const std::vector<std::string> input = saved_rules(GetParam(), "INPUT");
  const std::string rules = env_.get(kKvfwRuleFile), services = env_.get(kKvfwSrvFile);
  const std::string ipt = env_.fx().sys_path("/sbin/iptables");
  ASSERT_EQ(::rename(ipt.c_str(), (ipt + ".off").c_str()), 0);
  struct Case {
    int (*handler)(Connection&, CommandPacket&, SessionContext&);
    int id;
    const char* line;
    const std::string& failed;
  } cases[] = {
      {do_set_ipf, 1231, "1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n", kRulesFailed},
      {do_set_ipf, 1231, "", kRulesFailed},
      {do_mod_fwsrv, 1234, "SSH|6|0|0|0|0|2222|0|1|0|\n", kListFailed},
  };
  for (const Case& c : cases) {
    auto [result, reply] = send(c.handler, c.id, {c.line});
    EXPECT_EQ(result, 0) << c.line;
    ASSERT_TRUE(reply.text) << c.line;
    EXPECT_EQ(reply.text->payload, c.failed) << c.line;
    EXPECT_EQ(env_.get(kKvfwRuleFile), rules) << c.line;
    EXPECT_EQ(env_.get(kKvfwSrvFile), services) << c.line;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input) << c.line;
  }
  ASSERT_EQ(::rename((ipt + ".off").c_str(), ipt.c_str()), 0);
}

// TCP flags (S/SA) on a service that is not tcp: the rule would accept
// every packet of its protocol. Refused, the live rules and the file as
// they were, alone or after a rule that could be applied.
TEST_P(FwRuleCommands, FlagsOnAServiceThatIsNotTcpAreRefusedWithNothingChanged) {
  env_.put(kKvfwSrvFile,
           std::string(kServices) + "all|0|0|0|0|NONE|0|0|NONE|0|\nUDP_ANY|17|0|0|0|NONE|0|0|NONE|0|\n");
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n"}).second.fin);
  const std::vector<std::string> input = saved_rules(GetParam(), "INPUT");
  const std::string file = env_.get(kKvfwRuleFile);
  // What reaches iptables is written down: a refused rule never gets there
  // (iptables itself might refuse a flag test on another protocol, or not).
  const std::string seen = env_.fx().base() + "/iptables.seen";
  for (const char* s : {"", "-restore"}) {
    const std::string prog = env_.fx().sys_path(std::string("/sbin/iptables") + s);
    const std::string real = test::backend_binary(GetParam(), s);
    ASSERT_EQ(::unlink(prog.c_str()), 0);
    // The restore's lines come on its standard input.
    test::write_file(prog,
                     *s == '\0' ? "#!/bin/sh\necho \"$*\" >> " + seen + "\nexec " + real + " \"$@\"\n"
                                : "#!/bin/sh\nin=" + seen + ".in\ncat > \"$in\"\n{ echo \"$*\"; cat \"$in\"; } >> " +
                                      seen + "\n" + real + " \"$@\" < \"$in\"\n",
                     0755);
  }
  // 4610 is 0x1202: SYN set, SYN and ACK examined.
  const char* cases[] = {"1|1|0|1|all|ANY|ANY|4610|0||0|0|\n", "1|1|0|1|UDP_ANY|ANY|ANY|4610|0||0|0|\n",
                         "1|1|0|1|DNS|ANY|ANY|4610|0||0|0|\n",
                         "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n2|1|1|1|all|ANY|ANY|4610|0||0|0|\n"};
  for (const char* lines : cases) {
    auto [result, reply] = send(do_set_ipf, 1231, {lines});
    EXPECT_EQ(result, 0) << lines;
    ASSERT_TRUE(reply.text) << lines;
    EXPECT_EQ(reply.text->payload, kRulesFailed) << lines;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input) << lines;
    EXPECT_TRUE(saved_rules(GetParam(), "OUTPUT").empty()) << lines;
    EXPECT_EQ(env_.get(kKvfwRuleFile), file) << lines;
    EXPECT_EQ(test::read_file(seen).find("--tcp-flags"), std::string::npos)
        << lines << "a flag test of another protocol reached iptables:\n" << test::read_file(seen);
  }
  // On tcp the same flags are the rule's flag match.
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|TCP_ANY|ANY|ANY|4610|0||0|0|\n"}).second.fin);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"),
            (std::vector<std::string>{"-p tcp -m tcp --tcp-flags SYN,ACK SYN -j ACCEPT"}));
  EXPECT_NE(test::read_file(seen).find("--tcp-flags SYN,ACK SYN"), std::string::npos) << test::read_file(seen);
}

// Any log value but 0 is a logged rule: the LOG rule is live exactly when
// the file says LOG.
TEST_P(FwRuleCommands, ALogValueOtherThanOneIsLoggedLiveAndInTheFile) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|2|1|SSH|LAN|ANY|0|0||0|0|\n1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n"}).second.fin);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"),
            (std::vector<std::string>{"-s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j LOG",
                                      "-s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j ACCEPT",
                                      "-p udp -m udp --dport 53 -j ACCEPT"}));
  EXPECT_EQ(env_.get(kKvfwRuleFile),
            "ACCEPT|IN|LOG|USER|SSH|LAN|ANY|NONE|NONE||0|0|\nACCEPT|IN|NOLOG|USER|DNS|ANY|ANY|NONE|NONE||0|0|\n");
}

// Interface names ending in '+' (every interface whose name begins so; '+'
// alone is every interface, which iptables then prints without a name) are
// applied as given, in and out.
TEST_P(FwRuleCommands, WildcardInterfacesApplyAsGiven) {
  struct Case {
    const char* iface;
    const char* input;
    const char* output;
  } const cases[] = {
      {"+", "-p tcp -m tcp --dport 22 -j ACCEPT", "-p udp -m udp --dport 53 -j ACCEPT"},
      {"eth+", "-i eth+ -p tcp -m tcp --dport 22 -j ACCEPT", "-o eth+ -p udp -m udp --dport 53 -j ACCEPT"},
      {"l+", "-i l+ -p tcp -m tcp --dport 22 -j ACCEPT", "-o l+ -p udp -m udp --dport 53 -j ACCEPT"},
  };
  for (const Case& c : cases) {
    const std::string i = c.iface;
    auto [result, reply] =
        send(do_set_ipf, 1231, {"1|1|0|1|SSH|ANY|ANY|0|0|" + i + "|0|0|\n1|2|0|1|DNS|ANY|ANY|0|0|" + i + "|0|0|\n"});
    EXPECT_EQ(result, 1) << i;
    EXPECT_TRUE(reply.fin) << i;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), std::vector<std::string>{c.input}) << i;
    EXPECT_EQ(saved_rules(GetParam(), "OUTPUT"), std::vector<std::string>{c.output}) << i;
    EXPECT_EQ(env_.get(kKvfwRuleFile), "ACCEPT|IN|NOLOG|USER|SSH|ANY|ANY|NONE|NONE|" + i +
                                           "|0|0|\nACCEPT|OUT|NOLOG|USER|DNS|ANY|ANY|NONE|NONE|" + i + "|0|0|\n")
        << i;
  }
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

// A save that answers success but writes no saved table (its stamp stays):
// the rules are compared through the live chains, not through the table an
// earlier save left, and the change goes through.
TEST_P(FwRuleCommandsScripted, ASaveThatLeavesTheSavedTableAsItWasIsComparedThroughTheLiveChains) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n"}).second.fin);
  ASSERT_EQ(saved_rules(GetParam(), "INPUT").size(), 1u);
  save_does("exit 0");
  auto [result, reply] = send(do_set_ipf, 1231, {"1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n"});
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), (std::vector<std::string>{"-p udp -m udp --dport 53 -j ACCEPT"}));
  EXPECT_EQ(env_.get(kKvfwRuleFile), "ACCEPT|IN|NOLOG|USER|DNS|ANY|ANY|NONE|NONE||0|0|\n");
}

// A control program whose save writes every table (another program keeps a
// nat OUTPUT rule), or writes the rules with their counters: the read-back
// takes the filter section's rules alone, each after its counters, and the
// change goes through.
TEST_P(FwRuleCommandsScripted, ASaveOfEveryTableOrWithCountersReadsBackTheFilterRules) {
  const std::string saved = env_.fx().sys_path("/etc/sysconfig/iptables");
  const std::string write = " > " + saved + ".tmp && mv " + saved + ".tmp " + saved + "\nexit $?";
  ::mkdir(env_.fx().sys_path("/etc/sysconfig").c_str(), 0755);
  test::run_backend(GetParam(), "", "-t nat -A OUTPUT -d 10.9.9.9/32 -j ACCEPT");
  struct Case {
    const char* what;
    std::string save;
  } const cases[] = {
      {"every table", ipt() + "-save" + write},
      {"with counters", ipt() + "-save -c -t filter" + write},
  };
  const std::string wire[] = {"1|1|1|1|DNS|ANY|ANY|0|0||0|0|\n2|2|0|1|SSH|ANY|LAN|0|0||0|0|\n",
                              "1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n"};
  const std::vector<std::string> input[] = {
      {"-p udp -m udp --dport 53 -j LOG", "-p udp -m udp --dport 53 -j ACCEPT"},
      {"-s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j ACCEPT"}};
  const std::vector<std::string> output[] = {
      {"-d 10.0.0.0/8 -p tcp -m tcp --dport 22 -j REJECT --reject-with icmp-port-unreachable"}, {}};
  for (const Case& c : cases) {
    save_does(c.save);
    for (int i = 0; i < 2; ++i) {
      auto [result, reply] = send(do_set_ipf, 1231, {wire[i]});
      EXPECT_EQ(result, 1) << c.what << " " << i;
      EXPECT_TRUE(reply.fin) << c.what << " " << i;
      EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input[i]) << c.what << " " << i;
      EXPECT_EQ(saved_rules(GetParam(), "OUTPUT"), output[i]) << c.what << " " << i;
    }
  }
}

// With no kill at all: a save that fails while another program appends a
// rule to INPUT (once), then KVFW.Dat rewritten by an administrator. Every
// later change goes through.
TEST_P(FwRuleCommandsScripted, AFailedSaveBesideAnotherProgramsRuleNeverRefusesLaterChanges) {
  ASSERT_TRUE(send(do_set_ipf, 1231, {"1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n"}).second.fin);
  save_does(ipt() + " -C INPUT -s 192.0.2.9 -j DROP 2>/dev/null || " + ipt() + " -A INPUT -s 192.0.2.9 -j DROP\nexit 1");
  auto [result, reply] = send(do_set_ipf, 1231, {"1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n"});
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(reply.fin);
  plain_save();
  env_.put(kKvfwRuleFile, "ACCEPT|IN|NOLOG|USER|TCP_ANY|ANY|ANY|NONE|NONE||0|0|\n");
  auto [r2, reply2] = send(do_add_fwsrv, 1233, {"WEB|6|0|0|0|0|80|0|1|0|\n"});
  EXPECT_TRUE(reply2.fin);
  auto [r3, reply3] = send(do_set_ipf, 1231, {"1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n"});
  EXPECT_EQ(r3, 1);
  EXPECT_TRUE(reply3.fin);
  // The other program's rule stays, behind the agent's.
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"),
            (std::vector<std::string>{"-p tcp -m tcp --dport 22 -j ACCEPT", "-s 192.0.2.9/32 -j DROP"}));
  EXPECT_EQ(env_.get(kKvfwRuleFile), "ACCEPT|IN|NOLOG|USER|SSH|ANY|ANY|NONE|NONE||0|0|\n");
  EXPECT_FALSE(env_.exists(kKvfwChangeMark));
}

INSTANTIATE_TEST_SUITE_P(Backends, FwRuleCommands, ::testing::Values("nft", "legacy"), test::backend_name);
INSTANTIATE_TEST_SUITE_P(Backends, FwRuleCommandsScripted, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv
