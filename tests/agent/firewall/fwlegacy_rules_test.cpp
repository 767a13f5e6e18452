#include "firewall/fwlegacy_rules.h"

#include <arpa/inet.h>
#include <signal.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "core/toolrun.h"
#include "firewall/fwfield.h"
#include "firewall/fwfile.h"
#include "firewall/fwlegacy_lists.h"
#include "kv/pf.h"
#include "kv/seams.h"
#include "proc_wait.h"
#include "fw_env.h"
#include "fw_standin.h"
#include "fwlegacy_fixture.h"

namespace kv {
namespace {

using test::ConsolePair;
using test::FwEnv;
using test::FwLegacyRules;
using test::rule;
using test::same;
using test::join;

TEST(FwLegacyRuleText, MatchArgumentsTable) {
  struct Case {
    FWRule r;
    const char* args;
  } cases[] = {
      {rule(1, 17, nullptr, 0, nullptr, 0, 0, 0, 53, 0), "-p udp --dport 53"},
      {rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 0, 0), "-p tcp --syn"},
      {rule(2, 47, "10.1.2.3", 32, "10.9.9.9", 0, 0, 0, 0, 0), "-p 47 -s 10.1.2.3 -d 10.9.9.9"},
      {rule(1, 1, nullptr, 0, "10.0.0.0", 8, 0, 0, 0, 0), "-p 1 -d 10.0.0.0/8"},
      {rule(1, 0, nullptr, 0, nullptr, 0, 0, 0, 0, 0), "-p all"},
      {rule(1, 6, "10.0.0.0", 8, "192.168.1.0", 24, 1024, 65535, 20, 21),
       "-p tcp --syn -s 10.0.0.0/8 -d 192.168.1.0/24 --sport 1024:65535 --dport 20:21"},
      {rule(1, 17, nullptr, 0, nullptr, 0, 7, 0, 0, 0), "-p udp --sport 7"},
  };
  for (const Case& c : cases) EXPECT_EQ(join(fw_rule_match_args(c.r)), c.args);
  // What iptables cannot match exactly gives no arguments at all.
  const FWRule refused[] = {
      rule(1, 0, nullptr, 0, nullptr, 0, 0, 0, 80, 0),    // ports of all protocols
      rule(1, 47, nullptr, 0, nullptr, 0, 5, 0, 0, 0),    // ports of GRE
      rule(1, 256, nullptr, 0, nullptr, 0, 0, 0, 0, 0),   // no protocol
      rule(1, -1, nullptr, 0, nullptr, 0, 0, 0, 0, 0),
      rule(1, 6, "10.0.0.0", 33, nullptr, 0, 0, 0, 0, 0),  // no prefix
      rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 30, 20),   // a range backwards
  };
  for (const FWRule& r : refused) EXPECT_EQ(join(fw_rule_match_args(r)), "") << r.protocol;
  FWRule agent;
  FWRuleMakeAgentDefault(agent);
  EXPECT_EQ(join(fw_rule_match_args(agent)), "-p tcp --syn --dport 5002");
}

TEST(FwLegacyRuleText, SwapConvertsEveryIntegerButTheAddresses) {
  FWRule r = rule(2, 6, "10.1.2.3", 24, "10.0.0.1", 32, 1, 2, 3, 4, 1);
  const FWRule orig = r;
  FWRuleSwap(r);
  EXPECT_EQ(r.policy, static_cast<int32_t>(htonl(2)));
  EXPECT_EQ(r.dport_hi, htons(4));
  EXPECT_EQ(r.src_addr, orig.src_addr);
  EXPECT_EQ(r.dst_bits, static_cast<int32_t>(htonl(32)));
  FWRuleSwap(r);
  EXPECT_TRUE(same(r, orig));
}

TEST_F(FwLegacyRules, AcceptLogRejectIsTwoRecordsAndWritesBackTheSameThreeLines) {
  const std::vector<FWRule> rules = {rule(1, 6, "10.0.0.0", 8, nullptr, 0, 0, 0, 22, 0),
                                     rule(2, 17, nullptr, 0, "10.1.2.3", 32, 0, 0, 53, 0, 1)};
  ASSERT_EQ(FWSetRule(rules), 1);
  const std::string written = test::read_file(state("saved"));
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
  EXPECT_NE(written.find("ACCEPT     tcp"), std::string::npos);
  EXPECT_EQ(written.find("LOG"), written.find('\n') + 1);  // LOG directly before its rule
  EXPECT_FALSE(running());  // stopped before: stopped after
  EXPECT_NE(test::read_file(state("calls.log")).find(":KVIN - [0:0]\n"), std::string::npos);

  // A stopped firewall is not read: its rules are what its start loads.
  std::vector<FWRule> back;
  EXPECT_EQ(RuleParse(back), -1);
  EXPECT_FALSE(running());
  EXPECT_NE(env_.fx().read_syslog().find("The firewall is not running: its rules are not read."), std::string::npos);
  ASSERT_EQ(::system((env_.fx().kv_path("sbin", "fwcontrol") + " start").c_str()), 0);
  ASSERT_EQ(RuleParse(back), 2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(same(back[0], rules[0]));
  EXPECT_TRUE(same(back[1], rules[1]));
  EXPECT_EQ(back[1].log, 1);
  EXPECT_EQ(back[1].policy, 2);
  ASSERT_EQ(FWSetRule(back), 1);
  EXPECT_EQ(test::read_file(state("saved")), written);

  // A running firewall stays running and keeps the chain it was given.
  set_running();
  ASSERT_EQ(FWSetRule(rules), 1);
  EXPECT_TRUE(running());
  EXPECT_EQ(chain(), written);
}

TEST_F(FwLegacyRules, ListingsThatAreNotOursFailTheRead) {
  const std::string row_accept = "ACCEPT     tcp  --  0.0.0.0/0            0.0.0.0/0            tcp dpt:22\n";
  const std::string row_log = "LOG        tcp  --  0.0.0.0/0            0.0.0.0/0            tcp dpt:22 LOG\n";
  struct Case {
    std::string chain;
    int count;
    const char* log;
  } cases[] = {
      {"DROP       all  --  0.0.0.0/0            0.0.0.0/0\n", -1, "Invalid policy 'DROP' is found"},
      {row_accept + row_log, -1, "(Total = 1 / Parsed = 2)"},
      // LOG rules alone are not an empty chain: read as one, the agent
      // rule would replace them.
      {row_log + row_log, -1, "A LOG rule without its rule"},
      {"ACCEPT     gre  --  0.0.0.0/0            0.0.0.0/0\n", -1, "Invalid protocal type 'gre'"},
      // Protocols by number, as the writer writes those other than tcp, udp
      // and all; a bare address is one host, and the host 0.0.0.0 has no record.
      {"ACCEPT     47   --  10.9.9.9             0.0.0.0/0\n", 1, nullptr},
      {"ACCEPT     256  --  0.0.0.0/0            0.0.0.0/0\n", -1, "Invalid protocal type '256'"},
      {"ACCEPT     all  --  0.0.0.0              0.0.0.0/0\n", -1, "Invalid address '0.0.0.0'"},
      {"ACCEPT     all  --  0.0.0.0/8            0.0.0.0/0\n", -1, "Invalid address '0.0.0.0/8'"},
      {"ACCEPT     tcp  --  0.0.0.0/0            0.0.0.0/0            tcp dpt22\n", -1, "':' is missing"},
      {"ACCEPT     tcp  --  host.example         0.0.0.0/0\n", -1, nullptr},
      {"ACCEPT     6    --  0.0.0.0/0            10.0.0.0/8           tcp spts:1:2 dpt:22\n", 1, nullptr},
      {"ACCEPT     tcp  --\n", -1, nullptr},
  };
  set_running();  // the chain is read as it stands
  for (const Case& c : cases) {
    test::write_file(state("INPUT"), c.chain);
    std::vector<FWRule> rules;
    EXPECT_EQ(RuleParse(rules), c.count) << c.chain;
    if (c.log != nullptr) {
      EXPECT_NE(env_.fx().read_syslog().find(c.log), std::string::npos) << c.log;
    }
    EXPECT_TRUE(running());
  }
  std::vector<FWRule> rules;
  test::write_file(state("INPUT"), "ACCEPT     6    --  0.0.0.0/0            10.0.0.0/8           tcp spts:1:2 dpt:22\n");
  ASSERT_EQ(RuleParse(rules), 1);
  EXPECT_TRUE(same(rules[0], rule(1, 6, nullptr, 0, "10.0.0.0", 8, 1, 2, 22, 0)));
}

TEST_F(FwLegacyRules, AFailedInsertIsReportedAndNothingIsSaved) {
  test::write_file(state("fail-insert"), "");
  EXPECT_EQ(FWSetRule({rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 22, 0)}), 0);
  EXPECT_FALSE(env_.fx().read_syslog().find("Fail to create Firewall rule") == std::string::npos);
  struct stat st {};
  EXPECT_NE(::stat(state("saved").c_str(), &st), 0);
  EXPECT_FALSE(running());

  // A running firewall keeps every rule it had: the chain is replaced in one
  // step or not at all, and not reloaded from the saved copy.
  set_running();
  const std::size_t controls = test::read_file(state("control.log")).size();
  const std::string live = "ACCEPT     udp  --  0.0.0.0/0            0.0.0.0/0            udp dpt:53\n";
  test::write_file(state("INPUT"), live);
  EXPECT_EQ(FWSetRule({rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 80, 0), rule(2, 17, nullptr, 0, nullptr, 0, 0, 0, 0, 0)}),
            0);
  EXPECT_EQ(chain(), live);
  EXPECT_TRUE(running());
  EXPECT_NE(env_.fx().read_syslog().find("Fail to create Firewall rule : " + env_.fx().sys_path("/sbin/iptables") +
                                          " -I KVIN 1 -p tcp --syn --dport 80 -j ACCEPT."),
            std::string::npos);
  EXPECT_EQ(test::read_file(state("control.log")).find("start", controls), std::string::npos);
  ::unlink(env_.fx().sys_path("/var/lock/subsys/iptables").c_str());

  test::write_file(state("not-installed"), "");
  ::unlink(state("fail-insert").c_str());
  const std::size_t calls_before = test::read_file(state("calls.log")).size();
  EXPECT_EQ(FWSetRule({}), 0);
  // Not installed: no restore was given any input.
  EXPECT_EQ(test::read_file(state("calls.log")).find("*filter", calls_before), std::string::npos);
  ConsolePair cp;
  CommandPacket packet;
  packet.cmd_id = 186;
  SessionContext ctx;
  EXPECT_EQ(do_get_ipf_legacy(cp.agent, packet, ctx), 0);
  EXPECT_EQ(cp.text_reply(), "Korvandel Firewall Package is NOT installed.");
}

// Read back after the commit: a backend that took a rule otherwise than it
// was given (here its save drops the ports) fails the change, which is put
// back; the saved copy is the chain put back, never the refused rule.
TEST_F(FwLegacyRules, ARuleLiveOtherwiseThanAppliedFailsAndIsPutBack) {
  set_running();
  const std::string live = "ACCEPT     all  -- 0.0.0.0/0            0.0.0.0/0            \n";
  test::write_file(state("INPUT"), live);
  test::write_file(state("saved"), live);
  test::write_file(state("save-drops-ports"), "");
  EXPECT_EQ(FWSetRule({rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 80, 0)}), 0);
  EXPECT_EQ(chain(), live);
  EXPECT_EQ(test::read_file(state("saved")), live);
  EXPECT_NE(env_.fx().read_syslog().find("KVIN holds at 1 another rule than the one applied"), std::string::npos);
  ::unlink(state("save-drops-ports").c_str());
  ::unlink(env_.fx().sys_path("/var/lock/subsys/iptables").c_str());
}

TEST_F(FwLegacyRules, GetOnAnEmptyChainWritesTheAgentRuleAndTheListFiles) {
  set_running();
  ConsolePair cp;
  CommandPacket packet;
  packet.cmd_id = 186;
  SessionContext ctx;
  const auto [r, reply] = test::serve(cp, [&] { return do_get_ipf_legacy(cp.agent, packet, ctx); });
  EXPECT_EQ(r, 1);
  ASSERT_TRUE(reply.fin);
  ASSERT_EQ(reply.data.size(), sizeof(FWRule));
  FWRule got;
  std::memcpy(&got, reply.data.data(), sizeof got);
  FWRuleSwap(got);
  FWRule agent;
  FWRuleMakeAgentDefault(agent);
  EXPECT_TRUE(same(got, agent));
  EXPECT_NE(test::read_file(state("saved")).find("dpt:5002"), std::string::npos);
  // The rule is live and saved: the running firewall is not started again,
  // which would load the saved table over what other programs added since.
  EXPECT_EQ(test::read_file(state("control.log")).find("start"), std::string::npos);

  // The lists hold the defaults, which already cover the agent's rule.
  packet.cmd_id = 340;
  const auto [r2, services] = test::serve(cp, [&] { return do_get_fw_service_list(cp.agent, packet, ctx); });
  EXPECT_EQ(r2, 1);
  ASSERT_TRUE(services.fin);
  ASSERT_EQ(services.data.size(), 3 * sizeof(FWSrvNode));
  std::vector<FWSrvNode> nodes(3);
  std::memcpy(nodes.data(), services.data.data(), services.data.size());
  EXPECT_STREQ(nodes[0].name, "ANY_TCP");
  EXPECT_EQ(nodes[1].protocol, static_cast<int32_t>(htonl(1)));
  EXPECT_STREQ(nodes[2].name, "KORVANDEL");
  EXPECT_EQ(env_.get(kFwNwkListFile).size(), sizeof(FWNwkNode));
}

// A network check lists the chain while another check writes an entry of
// its own: the first check's write keeps that entry.
TEST_F(FwLegacyRules, AListCheckKeepsWhatAnotherWroteWhileItListedTheChain) {
  set_running();
  ASSERT_EQ(FWSetRule({rule(1, 6, "10.1.2.3", 32, nullptr, 0, 0, 0, 22, 0)}), 1);
  ASSERT_EQ(FWNwkMakeDefault(), 1);
  const std::string base = env_.fx().base();
  // The listing with -v waits until the test says go.
  const std::string ipt = env_.fx().sys_path("/sbin/iptables");
  ASSERT_EQ(::unlink(ipt.c_str()), 0);
  test::write_file(ipt,
                   "#!/bin/bash\nif [ \"$1 $2 $3\" = \"-L KVIN -v\" ]; then : > " + base +
                       "/listing; i=0; while [ ! -e " + base +
                       "/go ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done; fi\nexec -a \"$0\" " KV_BINARY_DIR
                       "/tests/fake_iptables \"$@\"\n",
                   0755);
  const pid_t first = ::fork();
  if (first == 0) ::_exit(FWNwkCheck() == 1 ? 0 : 1);
  ASSERT_GT(first, 0);
  struct stat st {};
  ASSERT_TRUE(test::true_within(std::chrono::seconds(30),
                                [&] { return ::stat((base + "/listing").c_str(), &st) == 0; }))
      << "the first check's listing never began";
  {
    KVFWList list;
    FWNwkListInit(&list);
    FwListGuard guard(list);
    ASSERT_EQ(ReadFWNwkList(&list), 1);
    FWNwkNode other{};
    fw_set_text(other.name, "OTHER");
    fw_set_text(other.ip, "192.0.2.0");
    fw_set_text(other.mask, "255.255.255.0");
    KVFWListAppend(&list, &other, sizeof other, 0);
    ASSERT_EQ(WriteFWNwkList(&list), 1);
  }
  test::write_file(base + "/go", "");
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(first, "the first check's end", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  KVFWList list;
  FWNwkListInit(&list);
  FwListGuard guard(list);
  ASSERT_EQ(ReadFWNwkList(&list), 1);
  std::vector<std::string> names;
  for (KVFWNode* n = list.head; n != nullptr; n = n->next) names.emplace_back(fw_elem<FWNwkNode>(n)->name);
  EXPECT_EQ(names, (std::vector<std::string>{"10.1.2.3_255.255.255.255", "ANY", "OTHER"}));
}

// A log value other than 0 logs, as it does for the current firewall's rules.
TEST_F(FwLegacyRules, EveryLogValueButZeroGetsItsLogRule) {
  ASSERT_EQ(FWSetRule({rule(1, 17, nullptr, 0, nullptr, 0, 0, 0, 53, 0, 2)}), 1);
  const std::string written = test::read_file(state("saved"));
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
  EXPECT_EQ(written.find("LOG"), 0u) << written;
}

// A check whose list cannot be written says so: the list does not hold the
// live rule's entry.
TEST_F(FwLegacyRules, AListCheckThatCannotWriteItsListFails) {
  set_running();
  ASSERT_EQ(FWSetRule({rule(1, 17, "10.1.2.3", 32, nullptr, 0, 0, 0, 53, 0)}), 1);
  ASSERT_EQ(FWNwkMakeDefault(), 1);
  ASSERT_EQ(FWSrvMakeDefault(), 1);
  const std::string nwk = env_.get(kFwNwkListFile), srv = env_.get(kFwSrvListFile);
  // A directory at each fixed temporary name: no writer can make it.
  for (const char* name : {kFwNwkListFile, kFwSrvListFile}) {
    const std::string tmp = env_.conf("." + std::string(name) + ".kvtmp");
    ASSERT_EQ(::mkdir(tmp.c_str(), 0755), 0);
    test::write_file(tmp + "/x", "x");  // one that holds something stays
  }
  EXPECT_EQ(FWNwkCheck(), 0);
  EXPECT_EQ(FWSrvCheck(), 0);
  EXPECT_EQ(env_.get(kFwNwkListFile), nwk);
  EXPECT_EQ(env_.get(kFwSrvListFile), srv);
}

// Another process holds the files lock until each check has given up on
// it (its wait shortened to 1 ms), then lets it go: the check fails and
// writes nothing, rather than read without the lock and write under a hold
// of its own. With the lock free the same check adds the live rule's entry.
TEST_F(FwLegacyRules, AListCheckWithoutTheFilesLockFailsAndWritesNothing) {
  ASSERT_TRUE(test_seams_built());
  set_running();
  ASSERT_EQ(FWSetRule({rule(1, 17, "10.1.2.3", 32, nullptr, 0, 0, 0, 53, 0)}), 1);
  ASSERT_EQ(FWNwkMakeDefault(), 1);
  ASSERT_EQ(FWSrvMakeDefault(), 1);
  const std::string nwk = env_.get(kFwNwkListFile), srv = env_.get(kFwSrvListFile);
  for (int (*check)() : {FWNwkCheck, FWSrvCheck}) {
    // An open file of its own, as another process's hold is.
    const int fd = ::open(pf_list_lock_path(fw_dir() + "/KVFW").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct flock hold {};
    hold.l_type = F_WRLCK;
    hold.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &hold), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      // The hold stays with the test alone.
      ::close(fd);
      ::setenv("KV_TEST_LIST_LOCK_WAIT_MS", "1", 1);
      // Stops itself at its first try of the lock that fails.
      ::setenv("KV_TEST_STOP_AT", "pf_list_lock_wait", 1);
      ::_exit(check() == 1 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    ASSERT_TRUE(test::wait_all_threads_stopped(child));
    // Its 1 ms wait began before it stopped: over once 2 ms have passed since.
    ::usleep(2000);
    ::close(fd);
    ASSERT_EQ(::kill(child, SIGCONT), 0);
    int status = 0;
    ASSERT_TRUE(::kv::test::child_within(child, "the child's end", &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(env_.get(kFwNwkListFile), nwk);
    EXPECT_EQ(env_.get(kFwSrvListFile), srv);
  }
  EXPECT_EQ(FWNwkCheck(), 1);
  EXPECT_EQ(FWSrvCheck(), 1);
  EXPECT_NE(env_.get(kFwNwkListFile), nwk);
  EXPECT_NE(env_.get(kFwSrvListFile), srv);
}

TEST_F(FwLegacyRules, SaveOfNothingFlushesAndSavesAnEmptyChain) {
  set_running();
  test::write_file(state("INPUT"), "ACCEPT     all  --  0.0.0.0/0            0.0.0.0/0\n");
  ConsolePair cp;
  ASSERT_TRUE(cp.console->send(187, 0, ""));
  CommandPacket packet;
  ASSERT_EQ(read_cmd(cp.agent, packet), 1);
  SessionContext ctx;
  EXPECT_EQ(do_save_ipf(cp.agent, packet, ctx), 1);
  EXPECT_TRUE(cp.fin());
  EXPECT_EQ(chain(), "");
  EXPECT_EQ(test::read_file(state("saved")), "");
  EXPECT_NE(env_.fx().read_syslog().find("IPF 0 Rule(s) is(are) updated successfully."), std::string::npos);

  // A fragment of another command fails the upload.
  ASSERT_TRUE(cp.console->send(187, 1, std::string(300, '\0')));
  ASSERT_EQ(read_cmd(cp.agent, packet), 1);
  auto save = std::async(std::launch::async, [&] { return do_save_ipf(cp.agent, packet, ctx); });
  ASSERT_TRUE(cp.fin());
  ASSERT_TRUE(cp.console->send(188, 0, std::string(300, '\0')));
  EXPECT_EQ(save.get(), 0);
  EXPECT_EQ(cp.text_reply(), "Fail to save IP Filter configuration file ");
}

}  // namespace
}  // namespace kv
