#include "firewall/fwapply.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fw_env.h"
#include "fw_standin.h"

namespace kv {
namespace {

FwCommand command(std::vector<std::string> argv) {
  FwCommand c;
  c.argv = std::move(argv);
  for (const std::string& a : c.argv) c.text += (c.text.empty() ? "" : " ") + a;
  return c;
}

TEST(FwApplyInput, TheChainsFlushedThenTheCommandsWithoutTheProgram) {
  const std::vector<FwCommand> commands = {
      command({"/sbin/iptables", "-I", "INPUT", "1", "-p", "tcp", "--dport", "22", "-j", "LOG"}),
      command({"/sbin/iptables", "-I", "INPUT", "2", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"}),
      command({"/sbin/iptables", "-I", "OUTPUT", "1", "-p", "all", "-j", "REJECT", "-o", "eth1"}),
  };
  EXPECT_EQ(fw_restore_input({"INPUT", "OUTPUT"}, commands),
            "*filter\n"
            "-F INPUT\n"
            "-F OUTPUT\n"
            "-A INPUT -p tcp --dport 22 -j LOG\n"
            "-A INPUT -p tcp --dport 22 -j ACCEPT\n"
            "-A OUTPUT -p all -j REJECT -o eth1\n"
            "COMMIT\n");
  EXPECT_EQ(fw_restore_input({"INPUT"}, {}), "*filter\n-F INPUT\nCOMMIT\n");
  // Only an insert after the last rule of a chain flushed here is an append.
  EXPECT_EQ(fw_restore_input({"INPUT"},
                             {command({"/sbin/iptables", "-I", "INPUT", "1", "-j", "ACCEPT"}),
                              command({"/sbin/iptables", "-I", "INPUT", "1", "-j", "REJECT"}),
                              command({"/sbin/iptables", "-I", "INPUT", "3", "-p", "udp", "-j", "ACCEPT"}),
                              command({"/sbin/iptables", "-I", "OUTPUT", "1", "-j", "ACCEPT"})}),
            "*filter\n-F INPUT\n-A INPUT -j ACCEPT\n-I INPUT 1 -j REJECT\n-A INPUT -p udp -j ACCEPT\n"
            "-I OUTPUT 1 -j ACCEPT\nCOMMIT\n");
}

// A field of a rule (an interface, an address, a mask) comes from a file: in
// a line of restore input it must stay one argument of its own rule.
TEST(FwApplyInput, AFieldThatWouldNotStayOneArgumentIsRefused) {
  test::FwEnv env;
  struct Case {
    std::string field;
    bool fits;
  } cases[] = {
      {"eth0", true},
      {"10.0.0.0/255.0.0.0", true},
      {"SYN,ACK", true},
      {"1024:65535", true},
      {"eth0\n-I INPUT 1 -j ACCEPT", false},
      {"eth0\r", false},
      {"eth0\t-s\t1.2.3.4", false},
      {"eth0 -s 1.2.3.4", false},
      {std::string("eth\0", 4), false},
      {"eth\x7f", false},
      {"\"eth0", false},
      {"eth0'", false},
      {"eth\\0", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const std::vector<FwCommand> commands = {
        command({"/sbin/iptables", "-I", "INPUT", "1", "-p", "all", "-j", "ACCEPT"}),
        command({"/sbin/iptables", "-I", "INPUT", "2", "-p", "all", "-j", "ACCEPT", "-i", c.field}),
    };
    EXPECT_EQ(fw_commands_fit(commands, "T"), c.fits ? 1 : 0) << c.field;
  }
  // The refusal names the rule, its control characters shown as '?'.
  EXPECT_NE(env.fx().read_syslog().find(
                "Fail to create Firewall rule : /sbin/iptables -I INPUT 2 -p all -j ACCEPT -i eth0?-I INPUT 1 -j ACCEPT."),
            std::string::npos);
}

class FwApplyStandin : public ::testing::Test {
 protected:
  void SetUp() override { test::install_fw_standins(env_.fx()); }
  std::string state(const std::string& name) { return test::fw_state_path(env_.fx(), name); }
  std::string calls() { return test::read_file(state("calls.log")); }
  test::FwEnv env_;
};

TEST_F(FwApplyStandin, OneRestoreRunReplacesTheChain) {
  test::write_file(state("INPUT"), "ACCEPT     all  --  0.0.0.0/0            0.0.0.0/0            \n");
  const std::string ipt = env_.fx().sys_path("/sbin/iptables");
  ASSERT_EQ(fw_apply_chains({"INPUT"},
                            {command({ipt, "-I", "INPUT", "1", "-p", "udp", "--dport", "53", "-j", "ACCEPT"}),
                             command({ipt, "-I", "INPUT", "2", "-p", "tcp", "-j", "REJECT"})},
                            "T"),
            1);
  EXPECT_EQ(test::read_file(state("INPUT")),
            "ACCEPT     udp  -- 0.0.0.0/0            0.0.0.0/0            udp dpt:53\n"
            "REJECT     tcp  -- 0.0.0.0/0            0.0.0.0/0            tcp\n");
  // One program run, the rules on its standard input.
  EXPECT_EQ(calls(),
            "iptables-restore --noflush\n*filter\n-F INPUT\n-A INPUT -p udp --dport 53 -j ACCEPT\n"
            "-A INPUT -p tcp -j REJECT\nCOMMIT\n");
  // Each rule's command is logged as it was when each ran on its own.
  EXPECT_NE(env_.fx().read_syslog().find(ipt + " -I INPUT 2 -p tcp -j REJECT"), std::string::npos);
}

TEST_F(FwApplyStandin, ARefusalChangesNothingAndARefusedFieldRunsNothing) {
  const std::string before = "ACCEPT     all  --  0.0.0.0/0            0.0.0.0/0            \n";
  test::write_file(state("INPUT"), before);
  const std::string ipt = env_.fx().sys_path("/sbin/iptables");
  test::write_file(state("fail-insert"), "");
  EXPECT_EQ(fw_apply_chains({"INPUT"}, {command({ipt, "-I", "INPUT", "1", "-p", "udp", "-j", "ACCEPT"})}, "T"), 0);
  EXPECT_EQ(test::read_file(state("INPUT")), before);
  // The stand-in names line 3: the first rule.
  EXPECT_NE(env_.fx().read_syslog().find("Fail to create Firewall rule : " + ipt + " -I INPUT 1 -p udp -j ACCEPT."),
            std::string::npos);
  EXPECT_NE(env_.fx().read_syslog().find("iptables-restore: refused"), std::string::npos);

  ::unlink(state("fail-insert").c_str());
  ::unlink(state("calls.log").c_str());
  EXPECT_EQ(fw_apply_chains({"INPUT"},
                            {command({ipt, "-I", "INPUT", "1", "-p", "udp", "-j", "ACCEPT"}),
                             command({ipt, "-I", "INPUT", "2", "-s", "1.2.3.4\n-F", "-j", "ACCEPT"})},
                            "T"),
            0);
  EXPECT_EQ(test::read_file(state("INPUT")), before);
  struct stat st {};
  EXPECT_NE(::stat(state("calls.log").c_str(), &st), 0);  // nothing ran
}

}  // namespace
}  // namespace kv
