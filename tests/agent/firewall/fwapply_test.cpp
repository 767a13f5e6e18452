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

// The read-back: an iptables-save line holds the rule applied when it is the
// same rule in any spelling, and only then.
TEST(FwApplyReadBack, ASavedLineHoldsTheRuleOnlyWhenItIsTheSameRule) {
  struct Case {
    std::vector<std::string> applied;
    const char* saved;
    bool holds;
  };
  const Case cases[] = {
      {{"-p", "tcp", "--dport", "22", "-j", "ACCEPT"}, "-p tcp -m tcp --dport 22 -j ACCEPT", true},
      {{"-p", "tcp", "--sport", "5:5", "-j", "ACCEPT"}, "-p tcp -m tcp --sport 5 -j ACCEPT", true},
      {{"-p", "udp", "!", "--sport", "0:2000", "-j", "ACCEPT"}, "-p udp -m udp --sport 2001:65535 -j ACCEPT", true},
      {{"-p", "udp", "!", "--sport", "7:65535", "-j", "ACCEPT"}, "-p udp -m udp --sport 0:6 -j ACCEPT", true},
      {{"-p", "tcp", "--sport", "0:65535", "-j", "ACCEPT"}, "-p tcp -m tcp -j ACCEPT", true},
      {{"-p", "tcp", "!", "--sport", "0:65535", "-j", "ACCEPT"}, "-p tcp -j ACCEPT", false},
      {{"-p", "tcp", "!", "--sport", "0:65535", "-j", "ACCEPT"}, "-p tcp -m tcp -j ACCEPT", false},
      {{"-p", "tcp", "!", "--sport", "5:9", "-j", "ACCEPT"}, "-p tcp -m tcp ! --sport 5:9 -j ACCEPT", true},
      {{"-p", "tcp", "!", "--sport", "5:9", "-j", "ACCEPT"}, "-p tcp -m tcp --sport 5:9 -j ACCEPT", false},
      {{"-p", "tcp", "--tcp-flags", "ALL", "SYN", "-j", "ACCEPT"},
       "-p tcp -m tcp --tcp-flags FIN,SYN,RST,PSH,ACK,URG SYN -j ACCEPT", true},
      {{"-p", "tcp", "--tcp-flags", "SYN,ACK", "NONE", "-j", "ACCEPT"}, "-p tcp -m tcp --tcp-flags SYN,ACK NONE -j ACCEPT",
       true},
      {{"-p", "tcp", "--tcp-flags", "SYN,ACK", "SYN", "-j", "ACCEPT"}, "-p tcp -m tcp -j ACCEPT", false},
      {{"-p", "all", "-s", "10.1.2.3/255.0.0.0", "-j", "REJECT"}, "-s 10.0.0.0/8 -j REJECT --reject-with icmp-port-unreachable",
       true},
      {{"-p", "all", "-s", "127.1.0.0/255.0.255.0", "-j", "ACCEPT"}, "-s 127.1.0.0/255.0.255.0 -j ACCEPT", true},
      {{"-p", "all", "-d", "10.0.0.1/32", "-j", "ACCEPT"}, "-d 10.0.0.1/32 -j ACCEPT", true},
      {{"-p", "all", "-d", "10.0.0.1/32", "-j", "ACCEPT"}, "-d 10.0.0.0/24 -j ACCEPT", false},
      {{"-p", "132", "-j", "ACCEPT"}, "-p sctp -j ACCEPT", true},
      {{"-p", "all", "-f", "-j", "ACCEPT", "-i", "eth0"}, "-i eth0 -f -j ACCEPT", true},
      {{"-p", "all", "-j", "ACCEPT", "-i", "eth0"}, "-i eth1 -j ACCEPT", false},
      {{"-p", "all", "-j", "ACCEPT"}, "-j REJECT --reject-with icmp-port-unreachable", false},
      {{"-p", "all", "-j", "REJECT"}, "-j REJECT --reject-with tcp-reset", false},
      {{"-p", "all", "-j", "ACCEPT"}, "-m comment --comment x -j ACCEPT", false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"/sbin/iptables", "-I", "INPUT", "1"};
    argv.insert(argv.end(), c.applied.begin(), c.applied.end());
    const std::string table = std::string("*filter\n:INPUT ACCEPT [0:0]\n-A INPUT ") + c.saved + "\nCOMMIT\n";
    EXPECT_EQ(fw_chains_hold({"INPUT"}, {command(argv)}, table, "test"), c.holds ? 1 : 0) << c.saved;
    // The same verdict where the line's form is known from the chain before.
    const FwKnownForms known = fw_taken_forms(fw_take_rules({"INPUT"}, table));
    EXPECT_EQ(fw_chains_hold({"INPUT"}, fw_command_forms({"INPUT"}, {command(argv)}), table, "test", &known),
              c.holds ? 1 : 0)
        << c.saved;
  }
  // Known by the rule's text as the chain held it.
  EXPECT_TRUE(fw_taken_forms(fw_take_rules({"INPUT"}, "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n"))
                  .contains("-p tcp -m tcp --dport 22 -j ACCEPT"));
  // The number of rules counts too, chain by chain.
  const FwCommand one = command({"/sbin/iptables", "-I", "INPUT", "1", "-p", "all", "-j", "ACCEPT"});
  EXPECT_EQ(fw_chains_hold({"INPUT"}, {one}, "-A INPUT -j ACCEPT\n-A INPUT -j ACCEPT\n", "test"), 0);
  EXPECT_EQ(fw_chains_hold({"INPUT"}, {one, one}, "-A INPUT -j ACCEPT\n", "test"), 0);
  EXPECT_EQ(fw_chains_hold({"INPUT", "OUTPUT"}, {one}, "-A INPUT -j ACCEPT\n-A OUTPUT -j ACCEPT\n", "test"), 0);
}

// Forms known from the chains before the apply never make the read-back
// take one rule for another: a rule moved to the other chain, one left twice,
// one whose text differs by a character.
TEST(FwApplyReadBack, FormsKnownFromBeforeGiveTheVerdictOfTheLiveText) {
  const std::vector<std::string> chains = {"KVIN", "KVOUT"};
  const std::string before =
      "*filter\n-A KVIN -p tcp -m tcp --dport 22 -j ACCEPT\n-A KVOUT -p tcp -m tcp --dport 23 -j ACCEPT\n"
      "-A KVIN -s 10.0.0.0/8 -p udp -m udp --sport 53 -j ACCEPT\nCOMMIT\n";
  const FwKnownForms known = fw_taken_forms(fw_take_rules(chains, before));
  const FwCommand in22 = command({"/sbin/iptables", "-I", "KVIN", "1", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"});
  const FwCommand out23 =
      command({"/sbin/iptables", "-I", "KVOUT", "1", "-p", "tcp", "--dport", "23", "-j", "ACCEPT"});
  struct Case {
    const char* live;
    bool holds;
  };
  const Case cases[] = {
      {"-A KVIN -p tcp -m tcp --dport 22 -j ACCEPT\n-A KVOUT -p tcp -m tcp --dport 23 -j ACCEPT\n", true},
      {"-A KVIN -p tcp -m tcp --dport 23 -j ACCEPT\n-A KVOUT -p tcp -m tcp --dport 22 -j ACCEPT\n", false},
      {"-A KVIN -p tcp -m tcp --dport 22 -j ACCEPT\n-A KVIN -p tcp -m tcp --dport 22 -j ACCEPT\n"
       "-A KVOUT -p tcp -m tcp --dport 23 -j ACCEPT\n",
       false},
      {"-A KVIN -p tcp -m tcp --dport 222 -j ACCEPT\n-A KVOUT -p tcp -m tcp --dport 23 -j ACCEPT\n", false},
      {"-A KVIN -p tcp -m tcp --dport 22 -j ACCEPT\n-A KVOUT -p udp -m udp --dport 23 -j ACCEPT\n", false},
      {"-A KVIN -p tcp -m tcp --dport 22 -j ACCEPT\n-A KVOUTX -p tcp -m tcp --dport 23 -j ACCEPT\n", false},
  };
  const FwChainForms meant = fw_command_forms(chains, {in22, out23});
  for (const Case& c : cases) {
    const std::string live = std::string("*filter\n") + c.live + "COMMIT\n";
    EXPECT_EQ(fw_chains_hold(chains, meant, live, "test"), c.holds ? 1 : 0) << c.live;
    EXPECT_EQ(fw_chains_hold(chains, meant, live, "test", &known), c.holds ? 1 : 0) << c.live;
  }
}

TEST(FwApplyInput, TheChainsDeclaredThenTheirRulesAppended) {
  const std::vector<FwCommand> commands = {
      command({"/sbin/iptables", "-I", "KVIN", "1", "-p", "tcp", "--dport", "22", "-j", "LOG"}),
      command({"/sbin/iptables", "-I", "KVIN", "2", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"}),
      command({"/sbin/iptables", "-I", "KVOUT", "1", "-p", "all", "-j", "REJECT", "-o", "eth1"}),
  };
  EXPECT_EQ(fw_restore_input({"KVIN", "KVOUT"}, commands),
            "*filter\n"
            ":KVIN - [0:0]\n"
            ":KVOUT - [0:0]\n"
            "-A KVIN -p tcp --dport 22 -j LOG\n"
            "-A KVIN -p tcp --dport 22 -j ACCEPT\n"
            "-A KVOUT -p all -j REJECT -o eth1\n"
            "COMMIT\n");
  EXPECT_EQ(fw_restore_input({"KVIN"}, {}), "*filter\n:KVIN - [0:0]\nCOMMIT\n");
}

// The jumps to the agent's chains: put at the top where missing, never
// moved where there. Where an agent chain is missing, its rules from before
// (the files' rules) are taken out of the built-in chain only where they
// stand one after another, in order, each matched exactly: the jump goes
// where the first of them stood, and a twin elsewhere stays. Each goes by
// what it is, or by its number where a twin stands above it.
TEST(FwApplyInput, AJumpIsPutWhereMissingAndTheRulesFromBeforeMoveOnce) {
  constexpr char kR1[] = "-p tcp -m tcp --dport 22 -j ACCEPT";
  constexpr char kR2[] = "-p udp -m udp --dport 53 -j ACCEPT";
  const std::string moved = std::string("-A KVIN -p tcp --dport 22 -j ACCEPT\n-A KVIN ") + kR2 + "\n";
  struct Case {
    const char* what;
    std::string table;
    std::string input;  // the lines the jumps add
    std::string moved;  // the rules they take, as lines of the agent's chains
  } const cases[] = {
      {"both jumps there", "*filter\n:KVIN - [0:0]\n:KVOUT - [0:0]\n-A INPUT -s 192.0.2.1/32 -j DROP\n-A INPUT -j KVIN\n"
                           "-A OUTPUT -j KVOUT\nCOMMIT\n",
       "", ""},
      {"the chains there without their jumps",
       std::string("*filter\n:KVIN - [0:0]\n:KVOUT - [0:0]\n-A INPUT -s 192.0.2.1/32 -j DROP\n-A INPUT ") + kR1 +
           "\nCOMMIT\n",
       "-I INPUT 1 -j KVIN\n-I OUTPUT 1 -j KVOUT\n", ""},
      {"the rules from before in a run, a twin above",
       std::string("*filter\n-A INPUT ") + kR1 + "\n-A INPUT -s 192.0.2.1/32 -j DROP\n-A INPUT " + kR1 + "\n-A INPUT " +
           kR2 + "\n-A INPUT\nCOMMIT\n",
       std::string("-D INPUT 3\n-D INPUT ") + kR2 + "\n-I INPUT 3 -j KVIN\n-I OUTPUT 1 -j KVOUT\n",
       std::string("-A KVIN ") + kR1 + "\n-A KVIN " + kR2 + "\n"},
      {"the rules from before not one after another",
       std::string("*filter\n-A INPUT ") + kR1 + "\n-A INPUT -s 192.0.2.1/32 -j DROP\n-A INPUT " + kR2 + "\nCOMMIT\n",
       "-I INPUT 1 -j KVIN\n-I OUTPUT 1 -j KVOUT\n", ""},
  };
  for (const Case& c : cases) {
    const FwJumps j = fw_jumps({"KVIN", "KVOUT"}, c.table, moved);
    EXPECT_EQ(j.input, c.input) << c.what;
    EXPECT_EQ(j.moved, c.moved) << c.what;
  }
  // The put-back of the move: the jumps deleted, the rules back where they stood.
  const FwJumps j = fw_jumps({"KVIN", "KVOUT"}, cases[2].table, moved);
  EXPECT_EQ(fw_put_back_input(j.taken, j.commands),
            std::string("*filter\n-D INPUT -j KVIN\n-D OUTPUT -j KVOUT\n-I INPUT 3 ") + kR1 + "\n-I INPUT 4 " + kR2 +
                "\nCOMMIT\n");
  // Without rules from before nothing is taken.
  EXPECT_EQ(fw_jumps({"KVIN"}, cases[2].table).input, "-I INPUT 1 -j KVIN\n");
  // The agent put its rules at the top: a twin run below is another
  // program's and stays. Twin runs with none at the top cannot be told
  // apart: nothing is taken, and the jump says so.
  const std::string twin_below = std::string("*filter\n-A INPUT ") + kR1 + "\n-A INPUT " + kR2 +
                                 "\n-A INPUT -s 192.0.2.1/32 -j DROP\n-A INPUT " + kR1 + "\n-A INPUT " + kR2 +
                                 "\nCOMMIT\n";
  const FwJumps below = fw_jumps({"KVIN", "KVOUT"}, twin_below, moved);
  EXPECT_EQ(below.input, std::string("-D INPUT ") + kR1 + "\n-D INPUT " + kR2 + "\n-I INPUT 1 -j KVIN\n-I OUTPUT 1 -j KVOUT\n");
  EXPECT_EQ(below.moved, std::string("-A KVIN ") + kR1 + "\n-A KVIN " + kR2 + "\n");
  EXPECT_TRUE(below.unsure.empty());
  const std::string neither_top = std::string("*filter\n-A INPUT -s 192.0.2.2/32 -j DROP\n-A INPUT ") + kR1 +
                                  "\n-A INPUT " + kR2 + "\n-A INPUT -s 192.0.2.1/32 -j DROP\n-A INPUT " + kR1 +
                                  "\n-A INPUT " + kR2 + "\nCOMMIT\n";
  const FwJumps unsure = fw_jumps({"KVIN", "KVOUT"}, neither_top, moved);
  EXPECT_EQ(unsure.moved, "");
  EXPECT_EQ(unsure.unsure, "INPUT");
  EXPECT_EQ(unsure.input, "-I INPUT 1 -j KVIN\n-I OUTPUT 1 -j KVOUT\n");
  const std::string both = std::string("*filter\n-A INPUT -s 192.0.2.2/32 -j DROP\n-A INPUT ") + kR1 + "\n-A INPUT " +
                           kR1 + "\n-A OUTPUT -d 192.0.2.2/32 -j DROP\n-A OUTPUT " + kR2 + "\n-A OUTPUT " + kR2 +
                           "\nCOMMIT\n";
  EXPECT_EQ(fw_jumps({"KVIN", "KVOUT"}, both, std::string("-A KVIN ") + kR1 + "\n-A KVOUT " + kR2 + "\n").unsure,
            "INPUT and OUTPUT");
  EXPECT_EQ(fw_chains_input({"KVIN"}, {command({"iptables", "-I", "KVIN", "1", "-j", "ACCEPT"})}, cases[1].table),
            "*filter\n:KVIN - [0:0]\n-A KVIN -j ACCEPT\n-I INPUT 1 -j KVIN\nCOMMIT\n");
}

// What a stopped firewall may hold for a write to start and stop it: the
// agent's two chains, their rules and one jump each, built-in chains that
// accept; the first other line of the filter table is named.
TEST(FwApplyInput, AStoppedFirewallsTableIsTheAgentsOrNamesTheFirstOtherLine) {
  const std::string own = "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [3:180]\n:OUTPUT ACCEPT [0:0]\n"
                          ":KVIN - [0:0]\n:KVOUT - [0:0]\n-A INPUT -j KVIN\n-A OUTPUT -j KVOUT\n"
                          "-A KVIN -p tcp -m tcp --dport 22 -j ACCEPT\n-A KVOUT -j REJECT\nCOMMIT\n";
  struct Case {
    const char* what;
    std::string table;
    const char* first;
  } const cases[] = {
      {"the agent's alone", own, ""},
      {"an empty table", "*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n", ""},
      {"another table's rule", "*nat\n:DOCKER - [0:0]\n-A PREROUTING -j DOCKER\nCOMMIT\n" + own, ""},
      {"a policy that drops", "*filter\n:FORWARD DROP [0:0]\nCOMMIT\n", ":FORWARD DROP"},
      {"another program's chain", "*filter\n:f2b-sshd - [0:0]\nCOMMIT\n", ":f2b-sshd -"},
      {"a rule in INPUT beside the jump", "*filter\n-A INPUT -j KVIN\n-A INPUT -p tcp -j f2b\nCOMMIT\n",
       "-A INPUT -p tcp -j f2b"},
      {"a jump to the agent's chain from FORWARD", "*filter\n-A FORWARD -j KVIN\nCOMMIT\n", "-A FORWARD -j KVIN"},
      {"a jump with a match", "*filter\n-A INPUT -i eth0 -j KVIN\nCOMMIT\n", "-A INPUT -i eth0 -j KVIN"},
      {"counters before a rule", "*filter\n[5:300] -A INPUT -j KVIN\n[1:60] -A OUTPUT -j DROP\nCOMMIT\n",
       "-A OUTPUT -j DROP"},
  };
  for (const Case& c : cases) EXPECT_EQ(fw_foreign_line(c.table), c.first) << c.what;
  EXPECT_EQ(fw_foreign_lines("*filter\n:X - [0:0]\n-A X -j ACCEPT\n-A INPUT -j KVIN\nCOMMIT\n"),
            (std::vector<std::string>{":X -", "-A X -j ACCEPT"}));
}

TEST(FwApplyInput, ThePutBackNamesOnlyTheReplacedChains) {
  const std::string snapshot =
      "# Generated by iptables-save\n"
      "*filter\n"
      ":INPUT DROP [0:0]\n"
      ":FORWARD ACCEPT [0:0]\n"
      ":OUTPUT ACCEPT [0:0]\n"
      ":INPUT_X - [0:0]\n"
      "-A INPUT -s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j ACCEPT\n"
      "-A INPUT -m comment --comment \"two words\" -j INPUT_X\n"
      "-A FORWARD -j ACCEPT\n"
      "-A OUTPUT -d 192.168.1.0/24 -j REJECT --reject-with icmp-port-unreachable\n"
      "-A INPUT_X -j ACCEPT\n"
      "COMMIT\n"
      "# Completed\n";
  const std::vector<FwCommand> committed = {
      command({"/sbin/iptables", "-I", "INPUT", "1", "-p", "udp", "--dport", "53", "-j", "LOG"}),
      command({"/sbin/iptables", "-I", "INPUT", "2", "-p", "udp", "--dport", "53", "-j", "ACCEPT"}),
      command({"/sbin/iptables", "-I", "OUTPUT", "1", "-p", "all", "-j", "ACCEPT", "-o", "eth0"})};
  EXPECT_EQ(fw_put_back_input({"INPUT", "OUTPUT"}, committed, snapshot),
            "*filter\n"
            "-D INPUT -p udp --dport 53 -j LOG\n"
            "-D INPUT -p udp --dport 53 -j ACCEPT\n"
            "-D OUTPUT -p all -j ACCEPT -o eth0\n"
            "-I INPUT 1 -s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j ACCEPT\n"
            "-I INPUT 2 -m comment --comment \"two words\" -j INPUT_X\n"
            "-I OUTPUT 1 -d 192.168.1.0/24 -j REJECT --reject-with icmp-port-unreachable\n"
            "COMMIT\n");
  EXPECT_EQ(fw_put_back_input({"INPUT"}, {committed[1]}, snapshot),
            "*filter\n-D INPUT -p udp --dport 53 -j ACCEPT\n-I INPUT 1 -s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j ACCEPT\n"
            "-I INPUT 2 -m comment --comment \"two words\" -j INPUT_X\nCOMMIT\n");
  // Nothing committed and nothing before: no line but the table's.
  EXPECT_EQ(fw_put_back_input({"INPUT", "OUTPUT"}, {}, "*filter\n:INPUT ACCEPT [0:0]\nCOMMIT\n"), "*filter\nCOMMIT\n");
  EXPECT_EQ(fw_chain_rules(snapshot, "INPUT"), 2);
  EXPECT_EQ(fw_chain_rules(snapshot, "OUTPUT"), 1);
  EXPECT_EQ(fw_chain_rules(snapshot, "INPUT_Y"), 0);
}

// iptables-save prints a rule with neither a match nor a target as "-A
// <chain>" alone: it is counted, compared and put back as a rule of that
// chain, and never of a chain whose name merely starts the same.
TEST(FwApplyInput, ARuleWithoutMatchOrTargetIsARuleOfItsChain) {
  const std::string snapshot =
      "*filter\n-A INPUT\n-A INPUT2\n-A INPUT2 -j ACCEPT\n-A INPUT -j ACCEPT\n-A INPUTX\n-A OUTPUT\nCOMMIT\n";
  EXPECT_EQ(fw_chain_rules(snapshot, "INPUT"), 2);
  EXPECT_EQ(fw_chain_rules(snapshot, "INPUT2"), 2);
  EXPECT_EQ(fw_chain_rules(snapshot, "OUTPUT"), 1);
  EXPECT_EQ(fw_put_back_input({"INPUT", "OUTPUT"}, {}, snapshot),
            "*filter\n-I INPUT 1\n-I INPUT 2 -j ACCEPT\n-I OUTPUT 1\nCOMMIT\n");
  const FwCommand one = command({"/sbin/iptables", "-I", "INPUT", "1", "-p", "all", "-j", "ACCEPT"});
  EXPECT_EQ(fw_chains_hold({"INPUT"}, {one}, "-A INPUT -j ACCEPT\n-A INPUT\n", "test"), 0);
  EXPECT_EQ(fw_chains_hold({"INPUT"}, {one}, "-A INPUT2\n-A INPUT -j ACCEPT\n-A INPUTX\n", "test"), 1);
}

// A saved table of every table, or saved with counters: only the filter
// section's rules are compared, each as the rule after its counters.
TEST(FwApplyInput, TheReadBackTakesOnlyTheFilterSectionsRules) {
  const FwCommand one = command({"/sbin/iptables", "-I", "INPUT", "1", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"});
  const FwCommand out = command({"/sbin/iptables", "-I", "OUTPUT", "1", "-p", "all", "-j", "REJECT"});
  struct Case {
    const char* what;
    std::string table;
    int holds;
  } const cases[] = {
      {"nat and mangle around filter",
       "*nat\n:OUTPUT ACCEPT [0:0]\n-A OUTPUT -d 10.9.9.9/32 -j ACCEPT\n-A INPUT -j ACCEPT\nCOMMIT\n"
       "*filter\n:INPUT ACCEPT [0:0]\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n-A OUTPUT -j REJECT\nCOMMIT\n"
       "*mangle\n-A OUTPUT -j ACCEPT\nCOMMIT\n",
       1},
      {"counters in front of each rule",
       "*filter\n:INPUT ACCEPT [5:300]\n[12:720] -A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n"
       "[0:0] -A OUTPUT -j REJECT --reject-with icmp-port-unreachable\nCOMMIT\n",
       1},
      {"a rule of filter missing, the same rule in nat", "*nat\n-A OUTPUT -j REJECT\nCOMMIT\n*filter\n"
       "-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\nCOMMIT\n", 0},
      {"another rule of filter after its counters",
       "*filter\n[1:2] -A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n[0:0] -A INPUT -j ACCEPT\n"
       "[0:0] -A OUTPUT -j REJECT\nCOMMIT\n",
       0},
      // What the next start loads of a table iptables-save would not write.
      {"the filter section without its COMMIT",
       "*filter\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n-A OUTPUT -j REJECT\n", 0},
      {"the filter section cut by the next heading",
       "*filter\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n-A OUTPUT -j REJECT\n*nat\nCOMMIT\n", 0},
      {"an empty filter section after the rules",
       "*filter\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n-A OUTPUT -j REJECT\nCOMMIT\n*filter\nCOMMIT\n", 0},
      {"the rules in the later of two filter sections",
       "*filter\n-A INPUT -j DROP\nCOMMIT\n*filter\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n"
       "-A OUTPUT -j REJECT\nCOMMIT\n",
       1},
      {"an insert after the rules",
       "*filter\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n-A OUTPUT -j REJECT\n-I INPUT 1 -j DROP\nCOMMIT\n", 0},
      {"a flush after the rules",
       "*filter\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n-A OUTPUT -j REJECT\n-F OUTPUT\nCOMMIT\n", 0},
      {"counters before no rule",
       "*filter\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n-A OUTPUT -j REJECT\n[0:0] -F OUTPUT\nCOMMIT\n", 0},
      {"a NUL in a rule",
       std::string("*filter\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\0 -j DROP\n-A OUTPUT -j REJECT\nCOMMIT\n", 88),
       0},
      {"a rule of 10,000 characters",
       "*filter\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n-A OUTPUT -j REJECT\n-A OUTPUT " +
           std::string(10000, 'x') + "\nCOMMIT\n",
       0},
      {"comments, chains and blank lines",
       "# saved\n*filter\n:INPUT ACCEPT [0:0]\n\n# a comment\n-A INPUT -p tcp -m tcp --dport 22 -j ACCEPT\n"
       "-A OUTPUT -j REJECT\nCOMMIT\n# done\n",
       1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fw_chains_hold({"INPUT", "OUTPUT"}, {one, out}, c.table, "test"), c.holds) << c.what;
  // An apply of no rules too: the chains hold none only in a table the
  // next start loads as it is.
  const Case no_rules[] = {
      {"an empty filter section", "*filter\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\nCOMMIT\n", 1},
      {"the filter section without its COMMIT", "*filter\n:INPUT ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n", 0},
      {"the filter section cut by the next heading", "*filter\n:INPUT ACCEPT [0:0]\n*nat\nCOMMIT\n", 0},
  };
  for (const Case& c : no_rules)
    EXPECT_EQ(fw_chains_hold({"INPUT", "OUTPUT"}, std::vector<FwCommand>{}, c.table, "test"), c.holds) << c.what;
  EXPECT_EQ(fw_chain_rules(cases[0].table, "OUTPUT"), 1);
  EXPECT_EQ(fw_chain_rules(cases[1].table, "INPUT"), 1);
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
  ASSERT_EQ(fw_apply_chains({"KVIN"},
                            {command({ipt, "-I", "KVIN", "1", "-p", "udp", "--dport", "53", "-j", "ACCEPT"}),
                             command({ipt, "-I", "KVIN", "2", "-p", "tcp", "-j", "REJECT"})},
                            "T"),
            1);
  EXPECT_EQ(test::read_file(state("INPUT")),
            "ACCEPT     udp  -- 0.0.0.0/0            0.0.0.0/0            udp dpt:53\n"
            "REJECT     tcp  -- 0.0.0.0/0            0.0.0.0/0            tcp\n");
  // One program run, the rules on its standard input.
  EXPECT_EQ(calls(),
            "iptables-restore --noflush\n*filter\n:KVIN - [0:0]\n-A KVIN -p udp --dport 53 -j ACCEPT\n"
            "-A KVIN -p tcp -j REJECT\nCOMMIT\n");
  // Each rule's command is logged as it was when each ran on its own.
  EXPECT_NE(env_.fx().read_syslog().find(ipt + " -I KVIN 2 -p tcp -j REJECT"), std::string::npos);
}

TEST_F(FwApplyStandin, ARefusalChangesNothingAndARefusedFieldRunsNothing) {
  const std::string before = "ACCEPT     all  --  0.0.0.0/0            0.0.0.0/0            \n";
  test::write_file(state("INPUT"), before);
  const std::string ipt = env_.fx().sys_path("/sbin/iptables");
  test::write_file(state("fail-insert"), "");
  EXPECT_EQ(fw_apply_chains({"KVIN"}, {command({ipt, "-I", "KVIN", "1", "-p", "udp", "-j", "ACCEPT"})}, "T"), 0);
  EXPECT_EQ(test::read_file(state("INPUT")), before);
  // The stand-in names line 3: the first rule.
  EXPECT_NE(env_.fx().read_syslog().find("Fail to create Firewall rule : " + ipt + " -I KVIN 1 -p udp -j ACCEPT."),
            std::string::npos);
  EXPECT_NE(env_.fx().read_syslog().find("iptables-restore: refused"), std::string::npos);

  ::unlink(state("fail-insert").c_str());
  ::unlink(state("calls.log").c_str());
  EXPECT_EQ(fw_apply_chains({"KVIN"},
                            {command({ipt, "-I", "KVIN", "1", "-p", "udp", "-j", "ACCEPT"}),
                             command({ipt, "-I", "KVIN", "2", "-s", "1.2.3.4\n-F", "-j", "ACCEPT"})},
                            "T"),
            0);
  EXPECT_EQ(test::read_file(state("INPUT")), before);
  struct stat st {};
  EXPECT_NE(::stat(state("calls.log").c_str(), &st), 0);  // nothing ran
}

}  // namespace
}  // namespace kv
