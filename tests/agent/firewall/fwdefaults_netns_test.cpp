// The firewall files made at the agent's start, against the real iptables
// in a private network namespace.
#include "firewall/fwdefaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/toolrun.h"
#include "firewall/fwfile.h"
#include "fw_env.h"
#include "fw_netns.h"
#include "kvad_launcher.h"

namespace kv {
namespace {

using test::saved_rules;

constexpr char kDefaultServices[] =
    "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\n"
    "UDP_ANY|17|0|0|0|NONE|0|0|NONE|0|\n"
    "Korvandel|6|0|0|0|NONE|5002|0|EQ|0|\n";
constexpr char kAnyNetwork[] = "ANY|IPV4|0.0.0.0|0.0.0.0||\n";
constexpr char kAgentRuleLine[] = "ACCEPT|IN|NOLOG|USER|Korvandel|ANY|ANY|NONE|NONE||0|0|\n";

class FwDefaults : public test::RealFirewall {
 protected:
  void SetUp() override {
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    agent_config().port = 5002;
  }
  void set_running() { test::write_file(env_.fx().sys_path("/var/lock/subsys/iptables"), ""); }
  bool running() {
    struct stat st {};
    return ::stat(env_.fx().sys_path("/var/lock/subsys/iptables").c_str(), &st) == 0;
  }
  void live(const std::string& args) { test::run_backend(GetParam(), "", args); }
  test::FwEnv env_;
};

TEST_P(FwDefaults, FirstStartOnAnEmptyFirewallAcceptsTheAgentsPort) {
  set_running();
  ASSERT_EQ(KVFWMakeDef(), 1);
  EXPECT_EQ(env_.get(kKvfwSrvFile), kDefaultServices);
  EXPECT_EQ(env_.get(kKvfwNwkFile), kAnyNetwork);
  EXPECT_EQ(env_.get(kKvfwRuleFile), "ACCEPT|IN|NOLOG|USER|Korvandel|ANY|ANY|NONE|NONE||0|0|\n");
  for (const char* name : {kKvfwSrvFile, kKvfwNwkFile, kKvfwRuleFile}) EXPECT_EQ(env_.mode(name), 0644u) << name;
  const std::vector<std::string> input = saved_rules(GetParam(), "INPUT");
  ASSERT_EQ(input.size(), 1u);
  EXPECT_EQ(input[0], "-p tcp -m tcp --dport 5002 -j ACCEPT");
  EXPECT_TRUE(running());
}

TEST_P(FwDefaults, LiveRulesBecomeNamedServicesAndTheRuleFile) {
  set_running();
  live("-A INPUT -p tcp --dport 22 -j ACCEPT");
  live("-A INPUT -p udp --dport 53 -j ACCEPT");
  ASSERT_EQ(KVFWMakeDef(), 1);
  EXPECT_EQ(env_.get(kKvfwSrvFile), std::string(kDefaultServices) +
                                        "SANY_D22_TCP|6|0|0|0|NONE|22|0|EQ|0|\n"
                                        "SANY_D53_UDP|17|0|0|0|NONE|53|0|EQ|0|\n");
  EXPECT_EQ(env_.get(kKvfwNwkFile), kAnyNetwork);
  EXPECT_EQ(env_.get(kKvfwRuleFile),
            "ACCEPT|IN|NOLOG|USER|SANY_D22_TCP|ANY|ANY|NONE|NONE||0|0|\n"
            "ACCEPT|IN|NOLOG|USER|SANY_D53_UDP|ANY|ANY|NONE|NONE||0|0|\n");
  // No agent rule: the live rules are the user's.
  EXPECT_EQ(saved_rules(GetParam(), "INPUT").size(), 2u);
}

// No rule of any chain accepts every packet without a match of its own.
void expect_no_accept_all(const std::string& backend) {
  for (const char* chain : {"INPUT", "OUTPUT"}) {
    for (const std::string& rule : saved_rules(backend, chain)) {
      EXPECT_NE(rule, "-j ACCEPT") << chain;
      EXPECT_EQ(rule.find("-p all"), std::string::npos) << chain << ": " << rule;
    }
  }
}

TEST_P(FwDefaults, FirstStartOverRulesItCannotRepresentLeavesThemAsTheyAre) {
  set_running();
  live("-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT");
  live("-A INPUT -p tcp --dport 22 -j ACCEPT");
  live("-A INPUT -j REJECT");
  const std::vector<std::string> before = {
      "-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT",
      "-p tcp -m tcp --dport 22 -j ACCEPT",
      "-j REJECT --reject-with icmp-port-unreachable",
  };
  ASSERT_EQ(saved_rules(GetParam(), "INPUT"), before);
  ASSERT_EQ(KVFWMakeDef(), 1);
  // The agent's own rule in its chain, at the top; the others as they were.
  std::vector<std::string> after = {"-p tcp -m tcp --dport 5002 -j ACCEPT"};
  after.insert(after.end(), before.begin(), before.end());
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), after);
  EXPECT_TRUE(saved_rules(GetParam(), "OUTPUT").empty());
  expect_no_accept_all(GetParam());
  // Nothing of the live chain is imported; the agent's rule is all of the file.
  EXPECT_EQ(env_.get(kKvfwRuleFile), kAgentRuleLine);
  EXPECT_EQ(env_.get(kKvfwSrvFile), kDefaultServices);
  EXPECT_EQ(env_.get(kKvfwNwkFile), kAnyNetwork);
  EXPECT_NE(env_.fx().read_syslog().find("Invalid match 'ctstate'"), std::string::npos);
  EXPECT_NE(env_.fx().read_syslog().find("cannot represent: nothing is imported or applied but the agent's own rule"),
            std::string::npos);
  EXPECT_TRUE(running());
}

// Rules the agent cannot represent in its own chains (files removed, the
// chains left from before), live on a running firewall or in the saved
// table of a stopped one: they stay as they are, the DROP in force, and
// the agent's rule is held in KVFW.Dat, never put in their place.
TEST_P(FwDefaults, FirstStartOverItsOwnChainsItCannotReadKeepsThem) {
  constexpr char kOwnSave[] =
      "*filter\n"
      ":INPUT ACCEPT [0:0]\n"
      ":FORWARD ACCEPT [0:0]\n"
      ":OUTPUT ACCEPT [0:0]\n"
      ":KVIN - [0:0]\n"
      ":KVOUT - [0:0]\n"
      "-A INPUT -j KVIN\n"
      "-A OUTPUT -j KVOUT\n"
      "-A KVIN -p tcp -m tcp --dport 23 -m conntrack --ctstate NEW -j DROP\n"
      "-A KVOUT -p tcp -m tcp --dport 25 -m conntrack --ctstate NEW -j REJECT --reject-with icmp-port-unreachable\n"
      "COMMIT\n";
  const std::string saved = env_.fx().sys_path("/etc/sysconfig/iptables");
  for (const bool was_running : {true, false}) {
    const char* what = was_running ? "running" : "stopped";
    flush();
    ::unlink(env_.fx().sys_path("/var/lock/subsys/iptables").c_str());
    for (const char* name : {kKvfwSrvFile, kKvfwNwkFile, kKvfwRuleFile}) ::unlink(env_.conf(name).c_str());
    std::filesystem::create_directories(env_.fx().sys_path("/etc/sysconfig"));
    test::write_file(saved, kOwnSave);
    if (was_running) {
      set_running();
      test::run_backend(GetParam(), "-restore", saved);
    }
    const std::string live_before = test::run_backend(GetParam(), "-save", "-t filter");
    const std::vector<std::string> input = saved_rules(GetParam(), "INPUT"),
                                   output = saved_rules(GetParam(), "OUTPUT");
    ASSERT_EQ(KVFWMakeDef(), 1) << what;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input) << what;
    EXPECT_EQ(saved_rules(GetParam(), "OUTPUT"), output) << what;
    EXPECT_EQ(test::read_file(saved), kOwnSave) << what;
    EXPECT_EQ(running(), was_running) << what;
    EXPECT_EQ(env_.get(kKvfwRuleFile), kAgentRuleLine) << what;
  }
}

// A host whose firewall counts as stopped (no lock file) while INPUT or
// OUTPUT holds rules another program loaded: the first start neither starts
// nor stops the firewall (which would empty both), imports nothing, applies
// nothing and says why; the agent's own rule is held in KVFW.Dat.
TEST_P(FwDefaults, FirstStartOverRulesOfAnotherProgramOnAStoppedFirewallLeavesThem) {
  for (const char* chain : {"INPUT", "OUTPUT"}) {
    flush();
    for (const char* name : {kKvfwSrvFile, kKvfwNwkFile, kKvfwRuleFile}) ::unlink(env_.conf(name).c_str());
    live(std::string("-A ") + chain + " -p tcp --dport 22 -j ACCEPT");
    live(std::string("-A ") + chain + " -j REJECT");
    const std::vector<std::string> input = saved_rules(GetParam(), "INPUT");
    const std::vector<std::string> output = saved_rules(GetParam(), "OUTPUT");
    ASSERT_EQ(KVFWMakeDef(), 1) << chain;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input) << chain;
    EXPECT_EQ(saved_rules(GetParam(), "OUTPUT"), output) << chain;
    EXPECT_FALSE(running()) << chain;
    EXPECT_EQ(env_.get(kKvfwRuleFile), kAgentRuleLine) << chain;
    EXPECT_EQ(env_.get(kKvfwSrvFile), kDefaultServices) << chain;
    EXPECT_EQ(env_.get(kKvfwNwkFile), kAnyNetwork) << chain;
    EXPECT_NE(env_.fx().read_syslog().find(std::string("The firewall is not running, yet ") + chain +
                                           " holds rules loaded by another program: they are not read."),
              std::string::npos)
        << chain;
  }
  EXPECT_NE(env_.fx().read_syslog().find("loaded by another program: nothing is imported or applied but the agent's own rule."),
            std::string::npos);
}

// The same through kvad's own first start.
TEST_P(FwDefaults, KvadsFirstStartLeavesTheRulesOfAStoppedFirewallAsTheyAre) {
  live("-A INPUT -p tcp --dport 22 -j ACCEPT");
  live("-A INPUT -s 10.0.0.0/8 -j REJECT");
  const std::vector<std::string> input = saved_rules(GetParam(), "INPUT");
  {
    test::KvadLauncher kvad(env_.fx());
    EXPECT_EQ(kvad.stop(), 0);
  }
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input);
  EXPECT_TRUE(saved_rules(GetParam(), "OUTPUT").empty());
  EXPECT_FALSE(running());
  // The files were made, and nothing of the chain went into them: the
  // agent's own rule alone, held for the firewall's first change once it runs.
  ASSERT_TRUE(env_.exists(kKvfwRuleFile));
  EXPECT_EQ(env_.get(kKvfwRuleFile), kAgentRuleLine);
  EXPECT_EQ(env_.get(kKvfwNwkFile), kAnyNetwork);
}

TEST_P(FwDefaults, AChainEndingInALogRuleIsNotImported) {
  set_running();
  live("-A INPUT -p tcp --dport 22 -j ACCEPT");
  live("-A INPUT -j LOG");
  const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
  ASSERT_EQ(KVFWMakeDef(), 1);
  // Only the agent's own rule goes in, in its chain at the top.
  std::vector<std::string> after = {"-p tcp -m tcp --dport 5002 -j ACCEPT"};
  after.insert(after.end(), before.begin(), before.end());
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), after);
  EXPECT_EQ(env_.get(kKvfwRuleFile), kAgentRuleLine);
  EXPECT_NE(env_.fx().read_syslog().find("A LOG rule without its rule is found at the end of INPUT."),
            std::string::npos);
}

TEST_P(FwDefaults, FirstStartWithoutTheAgentServiceAcceptsOnlyTheAgentsPort) {
  set_running();
  agent_config().port = 6123;
  env_.put(kKvfwSrvFile, "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\n");
  ASSERT_EQ(KVFWMakeDef(), 1);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), (std::vector<std::string>{"-p tcp -m tcp --dport 6123 -j ACCEPT"}));
  expect_no_accept_all(GetParam());
  // The rule file names what was applied; the service is named by its values.
  EXPECT_EQ(env_.get(kKvfwSrvFile), "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nSANY_D6123_TCP|6|0|0|0|NONE|6123|0|EQ|0|\n");
  EXPECT_EQ(env_.get(kKvfwRuleFile), "ACCEPT|IN|NOLOG|USER|SANY_D6123_TCP|ANY|ANY|NONE|NONE||0|0|\n");
}

TEST_P(FwDefaults, ExistingFilesAreLeftAlone) {
  env_.put(kKvfwSrvFile, "X|6|0|0|0|NONE|1|0|EQ|0|\n");
  env_.put(kKvfwNwkFile, "");
  ::mkdir(env_.conf(kKvfwRuleFile).c_str(), 0755);  // present, though not a file
  ASSERT_EQ(KVFWMakeDef(), 1);
  EXPECT_EQ(env_.get(kKvfwSrvFile), "X|6|0|0|0|NONE|1|0|EQ|0|\n");
  EXPECT_EQ(env_.get(kKvfwNwkFile), "");
  EXPECT_FALSE(running());  // never started: nothing of the live rules is needed
  EXPECT_TRUE(saved_rules(GetParam(), "INPUT").empty());
}

// A later start, all three files there, on a stopped firewall with a saved
// table: nothing of the live rules is needed, so the firewall is not started
// for a reading (its start would load the saved table over the rules other
// programs added since).
TEST_P(FwDefaults, ALaterStartOnAStoppedFirewallStartsNothing) {
  set_running();
  ASSERT_EQ(KVFWMakeDef(), 1);
  ASSERT_EQ(run_tool(env_.fx().kv_path("sbin", "fwcontrol") + " stop"), 1);
  ASSERT_FALSE(running());
  live("-A FORWARD -p tcp --dport 98 -j ACCEPT");
  live("-N KVOTHER");
  live("-A KVOTHER -p udp --dport 97 -j ACCEPT");
  const std::string files = env_.get(kKvfwSrvFile) + env_.get(kKvfwNwkFile) + env_.get(kKvfwRuleFile);
  ASSERT_EQ(KVFWMakeDef(), 1);
  EXPECT_EQ(saved_rules(GetParam(), "FORWARD"), std::vector<std::string>{"-p tcp -m tcp --dport 98 -j ACCEPT"});
  EXPECT_EQ(saved_rules(GetParam(), "KVOTHER"), std::vector<std::string>{"-p udp -m udp --dport 97 -j ACCEPT"});
  EXPECT_TRUE(saved_rules(GetParam(), "INPUT").empty());
  EXPECT_FALSE(running());
  EXPECT_EQ(env_.get(kKvfwSrvFile) + env_.get(kKvfwNwkFile) + env_.get(kKvfwRuleFile), files);
  live("-F FORWARD");
  live("-F KVOTHER");
  live("-X KVOTHER");
}

TEST_P(FwDefaults, TheFirewallDirectory) {
  const std::string dir = env_.fx().kv_path("conf");
  ASSERT_EQ(::rmdir(dir.c_str()), 0);
  ::umask(077);
  set_running();
  EXPECT_EQ(KVFWMakeDef(), 1);
  ::umask(022);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(env_.mode(kKvfwRuleFile), 0644u);

  std::filesystem::remove_all(dir);
  test::write_file(dir, "");
  EXPECT_EQ(KVFWMakeDef(), 0);
  EXPECT_NE(env_.fx().read_syslog().find("is file"), std::string::npos);

  agent_config().fw_conf_dir.clear();
  EXPECT_EQ(KVFWMakeDef(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, FwDefaults, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv
