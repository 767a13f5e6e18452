// Writes on a stopped firewall beside other programs' rules, against the real
// iptables in a private network namespace, with an installation script like
// the usual service scripts: its start restores the whole saved table, its
// stop flushes INPUT and OUTPUT. Whatever the agent does, every line of the
// filter table that is not its own stays live exactly as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/toolrun.h"
#include "firewall/fwcmds.h"
#include "firewall/fwctl_cmds.h"
#include "firewall/fwdefaults.h"
#include "firewall/fwfile.h"
#include "firewall/fwlegacy_rules.h"
#include "fw_env.h"
#include "fw_netns.h"
#include "fwlegacy_fixture.h"
#include "kv/seams.h"
#include "proc_wait.h"

namespace kv {
namespace {

// The lines of a filter table that are not the agent's: every chain's line
// (counters dropped) and rule but those of its two chains and the jumps to
// them.
std::vector<std::string> others(const std::string& table) {
  std::vector<std::string> out;
  std::istringstream in(test::bare(table));
  for (std::string line; std::getline(in, line);) {
    const bool ours = line.starts_with(":KVIN") || line.starts_with(":KVOUT") || line.starts_with("-A KVIN ") ||
                      line.starts_with("-A KVOUT ") || line == "-A INPUT -j KVIN" || line == "-A OUTPUT -j KVOUT";
    if (!ours && (line.starts_with(":") || line.starts_with("-A "))) out.push_back(line);
  }
  return out;
}

class FwStopped : public test::RealFirewall {
 protected:
  void SetUp() override {
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    agent_config().port = 5002;
    test::install_usual_script(env_.fx());
    ::mkdir(env_.fx().sys_path("/etc/sysconfig").c_str(), 0755);
    test::write_file(env_.fx().sys_path("/etc/sysconfig/iptables"), test::kAgentOnlySave);
    // Started from the old save, then stopped: the agent's chains stay
    // behind, INPUT and OUTPUT are empty.
    ASSERT_EQ(run_tool(env_.fx().kv_path("sbin", "fwcontrol") + " start"), 1);
    ASSERT_EQ(run_tool(env_.fx().kv_path("sbin", "fwcontrol") + " stop"), 1);
    ASSERT_FALSE(running());
  }
  void TearDown() override {
    if (!IsSkipped()) iptables("-P FORWARD ACCEPT");
    RealFirewall::TearDown();
  }
  void iptables(const std::string& args) { test::run_backend(GetParam(), "", args); }
  std::string live() { return test::run_backend(GetParam(), "-save", "-t filter"); }
  bool running() {
    struct stat st {};
    return ::stat(env_.fx().sys_path("/var/lock/subsys/iptables").c_str(), &st) == 0;
  }
  // A container runtime's forwarding chains, and with ban a ban tool's chain
  // with its jump at the top of INPUT and one ban: loaded after the stop.
  std::vector<std::string> load_others(bool ban) {
    for (const char* args : {"-N DOCKER", "-N DOCKER-USER", "-A FORWARD -j DOCKER-USER",
                             "-A FORWARD -o docker0 -j DOCKER", "-A FORWARD -i docker0 ! -o docker0 -j ACCEPT",
                             "-A DOCKER -d 172.17.0.2/32 ! -i docker0 -o docker0 -p tcp -m tcp --dport 80 -j ACCEPT",
                             "-A DOCKER-USER -j RETURN", "-P FORWARD DROP"})
      iptables(args);
    if (ban) {
      for (const char* args : {"-N f2b-sshd", "-I INPUT 1 -p tcp -m tcp --dport 22 -j f2b-sshd",
                               "-A f2b-sshd -s 203.0.113.7/32 -j REJECT --reject-with icmp-port-unreachable",
                               "-A f2b-sshd -j RETURN"})
        iptables(args);
    }
    const std::vector<std::string> lines = others(live());
    EXPECT_EQ(lines.size(), ban ? 14u : 10u);
    return lines;
  }
  std::pair<int, test::ConsoleReply> set_rules(const std::string& wire) {
    test::ConsolePair cp;
    CommandPacket packet;
    packet.cmd_id = 1231;
    packet.length = static_cast<int32_t>(wire.size());
    cp.console->send_raw(wire);
    SessionContext ctx;
    return test::serve(cp, [&]() { return do_set_ipf(cp.agent, packet, ctx); });
  }
  test::FwEnv env_;
};

// SET_IPF_RULES and SAVE_IPF on a stopped firewall beside the others:
// their lines stay, the ban among them, the firewall stays stopped, and a
// refused request leaves KVFW.Dat as it was.
TEST_P(FwStopped, WritesKeepEveryOtherProgramsLine) {
  env_.put(kKvfwSrvFile, test::kAgentServices);
  env_.put(kKvfwNwkFile, test::kAnyNetwork);
  env_.put(kKvfwRuleFile, test::kAgentRuleFile);
  const std::vector<std::string> before = load_others(true);
  auto [r, reply] = set_rules("1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
  EXPECT_EQ(others(live()), before) << "after SET_IPF_RULES";
  EXPECT_FALSE(running());
  if (!reply.fin) {
    EXPECT_EQ(env_.get(kKvfwRuleFile), test::kAgentRuleFile) << "a refusal changes KVFW.Dat";
  }

  FWSetRule({test::rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 22, 0)});
  EXPECT_EQ(others(live()), before) << "after SAVE_IPF";
  EXPECT_FALSE(running());
  EXPECT_NE(env_.fx().read_syslog().find("The firewall is not running, yet its filter table holds another program's"),
            std::string::npos);
}

// A stopped firewall whose live table is the agent's alone, but whose saved
// table still holds other programs' lines that are no longer live (a ban
// tool stopped since, a forwarding policy set back): a write never starts
// it, for the start would load them and the usual stop leaves them live.
TEST_P(FwStopped, AWriteNeverLoadsOtherProgramsLinesFromTheSavedTable) {
  env_.put(kKvfwSrvFile, test::kAgentServices);
  env_.put(kKvfwNwkFile, test::kAnyNetwork);
  env_.put(kKvfwRuleFile, test::kAgentRuleFile);
  const std::vector<std::string> before = others(live());
  const std::string path = env_.fx().sys_path("/etc/sysconfig/iptables");
  struct Case {
    const char* what;
    const char* from;
    const char* to;
  } const cases[] = {
      {"a forwarding policy", ":FORWARD ACCEPT [0:0]\n", ":FORWARD DROP [0:0]\n"},
      {"a ban chain", "COMMIT\n", ":f2b-sshd - [0:0]\n-A f2b-sshd -s 203.0.113.7/32 -j REJECT\nCOMMIT\n"},
  };
  for (const Case& c : cases) {
    std::string saved = test::kAgentOnlySave;
    saved.replace(saved.find(c.from), std::string(c.from).size(), c.to);
    test::write_file(path, saved);
    auto [r, reply] = set_rules("1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
    EXPECT_EQ(others(live()), before) << c.what << ": after SET_IPF_RULES";
    EXPECT_FALSE(running()) << c.what;
    EXPECT_FALSE(reply.fin) << c.what;
    EXPECT_EQ(env_.get(kKvfwRuleFile), test::kAgentRuleFile) << c.what << ": a refusal changes KVFW.Dat";
    FWSetRule({test::rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 22, 0)});
    EXPECT_EQ(others(live()), before) << c.what << ": after SAVE_IPF";
    EXPECT_EQ(test::read_file(path), saved) << c.what << ": the saved table";
    iptables("-P FORWARD ACCEPT");
    iptables("-F");
  }
}

// The agent's first start without firewall files, where the other programs'
// chains are newer than the saved table: nothing of theirs goes.
TEST_P(FwStopped, AFirstStartWithoutFilesKeepsEveryOtherProgramsLine) {
  for (const bool ban : {false, true}) {
    for (const char* name : {kKvfwSrvFile, kKvfwNwkFile, kKvfwRuleFile}) ::unlink(env_.conf(name).c_str());
    flush();
    const std::vector<std::string> before = load_others(ban);
    EXPECT_EQ(KVFWMakeDef(), 1);
    EXPECT_EQ(others(live()), before) << (ban ? "with the ban" : "forwarding chains alone");
    EXPECT_FALSE(running());
  }
}

// A change killed after the start it made for its work, on a firewall that
// held nothing: another program saved its FORWARD rule into the saved table
// after the change looked at it, and the start loaded it. The next command
// settles the change on the running firewall (stopped first, the rule would
// make every later write refuse, the mark with it) and stops it again; the
// rule stays live.
TEST_P(FwStopped, AKilledChangeIsSettledThoughItsStartLoadedAnotherProgramsRule) {
  ASSERT_TRUE(test_seams_built());
  env_.put(kKvfwSrvFile, test::kAgentServices);
  env_.put(kKvfwNwkFile, test::kAnyNetwork);
  env_.put(kKvfwRuleFile, test::kAgentRuleFile);
  std::string saved = test::kAgentOnlySave;
  saved.insert(saved.find("COMMIT"), "-A FORWARD -p tcp -m tcp --dport 98 -j ACCEPT\n");
  const std::string fwcontrol = env_.fx().kv_path("sbin", "fwcontrol");
  const std::string late = env_.fx().base() + "/saved-by-another";
  test::write_file(late, saved);
  ASSERT_EQ(::rename(fwcontrol.c_str(), (fwcontrol + ".real").c_str()), 0);
  test::write_file(fwcontrol,
                   "#!/bin/sh\nif [ \"$1\" = start ]; then cp " + late + " " +
                       env_.fx().sys_path("/etc/sysconfig/iptables") + "; fi\nexec " + fwcontrol + ".real \"$@\"\n",
                   0755);
  // The first step of the change after its start: the mark is there and
  // the firewall runs.
  bool found = false;
  for (int n = 1; n < 40 && !found; ++n) {
    flush();
    ::unlink(env_.conf(kKvfwChangeMark).c_str());
    ::unlink(env_.fx().sys_path("/var/lock/subsys/iptables").c_str());
    env_.put(kKvfwRuleFile, test::kAgentRuleFile);
    test::write_file(env_.fx().sys_path("/etc/sysconfig/iptables"), test::kAgentOnlySave);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(n).c_str(), 1);
      set_rules("1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
      ::_exit(3);
    }
    int status = 0;
    ASSERT_TRUE(test::child_within(child, "the killed change", &status));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << n << ": " << status;
    found = env_.exists(kKvfwChangeMark) && running();
  }
  ASSERT_TRUE(found);
  for (const char* when : {"the settle", "the command after it"}) {
    test::ConsolePair cp;
    CommandPacket packet;
    packet.cmd_id = 1235;
    packet.length = 4;
    cp.console->send_raw("NOPE");
    SessionContext ctx;
    auto [r, reply] = test::serve(cp, [&]() { return do_del_fwsrv(cp.agent, packet, ctx); });
    ASSERT_TRUE(reply.text) << when;
    EXPECT_EQ(reply.text->payload, "Fail to delete : Not exist. NOPE") << when;
    EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
    EXPECT_FALSE(running()) << when;
    EXPECT_EQ(test::chain_lines(live(), "FORWARD"), std::vector<std::string>{"-p tcp -m tcp --dport 98 -j ACCEPT"})
        << when;
  }
}

// The stand-in of platform/fwcontrol: IPF_STOP, IPF_START and IPF_RELOAD
// touch only the agent's chains, so every other program's line loaded
// since the last save stays live as it was, and the agent's rules go and
// come back in their place.
class FwStandinControl : public FwStopped {
 protected:
  void SetUp() override {
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    agent_config().port = 5002;
    test::write_file(env_.fx().sys_path("/var/lock/subsys/iptables"), "");
    env_.put(kKvfwSrvFile, test::kAgentServices);
    env_.put(kKvfwNwkFile, test::kAnyNetwork);
    env_.put(kKvfwRuleFile, test::kAgentRuleFile);
  }
};

TEST_P(FwStandinControl, StopStartAndReloadKeepEveryOtherProgramsLine) {
  auto [r, set] = set_rules("1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
  ASSERT_TRUE(set.fin);
  const std::vector<std::string> before = load_others(true);
  iptables("-A INPUT -s 192.0.2.9/32 -j DROP");
  const std::vector<std::string> others_now = others(live());
  ASSERT_EQ(others_now.size(), before.size() + 1);
  const std::vector<std::string> agents = {"-p tcp -m tcp --dport 22 -j ACCEPT"};
  const std::vector<std::string> in_force = test::rules_in_force(live(), "INPUT");
  struct Step {
    const char* what;
    int (*handler)(Connection&, CommandPacket&, SessionContext&);
    int id;
    bool running;
  } const steps[] = {
      {"IPF_STOP", do_ipf_stop, 182, false},
      {"IPF_START", do_ipf_start, 181, true},
      {"IPF_STOP again", do_ipf_stop, 182, false},
      {"IPF_RELOAD of a stopped firewall", do_ipf_reload, 183, true},
      {"IPF_RELOAD of a running firewall", do_ipf_reload, 183, true},
  };
  for (const Step& step : steps) {
    auto [result, reply] = test::serve_request(step.handler, step.id);
    EXPECT_TRUE(reply.fin) << step.what;
    const std::string table = live();
    EXPECT_EQ(others(table), others_now) << step.what;
    EXPECT_EQ(running(), step.running) << step.what;
    EXPECT_EQ(test::chain_lines(table, "KVIN"), step.running ? agents : std::vector<std::string>{}) << step.what;
    if (step.running) {
      EXPECT_EQ(test::rules_in_force(table, "INPUT"), in_force) << step.what;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, FwStandinControl, ::testing::Values("nft", "legacy"), test::backend_name);

INSTANTIATE_TEST_SUITE_P(Backends, FwStopped, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv
