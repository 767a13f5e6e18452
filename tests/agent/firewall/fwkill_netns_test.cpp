// A firewall change killed at each of its steps, against the real iptables
// in a private network namespace: the next changing command, or the agent's
// start, leaves the rule files, GET_IPF_RULES, the live chains and the saved
// table all at the version before the change or all at the one after it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "firewall/fwcmds.h"
#include "firewall/fwctl.h"
#include "firewall/fwctl_cmds.h"
#include "firewall/fwdefaults.h"
#include "firewall/fwfile.h"
#include "firewall/fwlegacy_lists.h"
#include "firewall/fwlegacy_rules.h"
#include "fw_env.h"
#include "fw_netns.h"
#include "kv/seams.h"
#include "overtaken_read.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::saved_rules;

constexpr char kServices[] = "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nSSH|6|0|0|0|NONE|22|0|EQ|0|\n"
                             "DNS|17|0|0|0|NONE|53|0|EQ|0|\n";
constexpr char kNetworks[] = "ANY|IPV4|0.0.0.0|0.0.0.0||\nLAN|IPV4|10.0.0.0|255.0.0.0||\n";
// The rules before every change: SSH from LAN.
constexpr char kRulesWire[] = "1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n";
constexpr char kRulesFile[] = "ACCEPT|IN|NOLOG|USER|SSH|LAN|ANY|NONE|NONE||0|0|\n";
constexpr char kRulesInput[] = "-s 10.0.0.0/8 -p tcp -m tcp --dport 22 -j ACCEPT";

using Handler = int (*)(Connection&, CommandPacket&, SessionContext&);

// One version of everything a change touches.
struct Version {
  std::string file;                // the content of the file the change rewrites
  std::string rules_wire;          // GET_IPF_RULES' answer
  std::vector<std::string> input;  // INPUT, live and in the saved table (OUTPUT stays empty)
};

struct Change {
  const char* name;
  Handler handler;
  int id;
  const char* request;
  const char* file;
  Version before, after;
};

const Change kChanges[] = {
    {"set rules", do_set_ipf, 1231, "1|1|1|1|DNS|ANY|ANY|0|0||0|0|\n", kKvfwRuleFile,
     {kRulesFile, kRulesWire, {kRulesInput}},
     {"ACCEPT|IN|LOG|USER|DNS|ANY|ANY|NONE|NONE||0|0|\n",
      "1|1|1|1|DNS|ANY|ANY|0|0||0|0|\n",
      {"-p udp -m udp --dport 53 -j LOG", "-p udp -m udp --dport 53 -j ACCEPT"}}},
    {"mod service in use", do_mod_fwsrv, 1234, "SSH|6|0|0|0|0|2222|0|1|0|\n", kKvfwSrvFile,
     {kServices, kRulesWire, {kRulesInput}},
     {"TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nSSH|6|0|0|0|NONE|2222|0|EQ|0|\nDNS|17|0|0|0|NONE|53|0|EQ|0|\n", kRulesWire,
      {"-s 10.0.0.0/8 -p tcp -m tcp --dport 2222 -j ACCEPT"}}},
    {"mod network in use", do_mod_ipfnwk, 1238, "LAN|4|172.16.0.0|255.255.0.0||\n", kKvfwNwkFile,
     {kNetworks, kRulesWire, {kRulesInput}},
     {"ANY|IPV4|0.0.0.0|0.0.0.0||\nLAN|IPV4|172.16.0.0|255.255.0.0||\n", kRulesWire,
      {"-s 172.16.0.0/16 -p tcp -m tcp --dport 22 -j ACCEPT"}}},
};

// The rules in force in chain of a table as iptables-save prints it.
std::vector<std::string> table_rules(const std::string& table, const std::string& chain) {
  return test::rules_in_force(table, chain);
}

class FwKilledChange : public test::RealFirewall {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_seams_built());
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    reset();
    names_ = names();
  }
  std::string run_lock() { return env_.fx().sys_path("/var/lock/subsys/iptables"); }
  // Every version at "before", the firewall running or stopped.
  void reset() {
    // A fresh start: no rule another program left, no saved table or change
    // of an earlier round (the files below are written as they are).
    flush();
    ::unlink(env_.fx().sys_path("/etc/sysconfig/iptables").c_str());
    ::unlink(env_.conf(kKvfwChangeMark).c_str());
    if (running_)
      test::write_file(run_lock(), "");
    else
      ::unlink(run_lock().c_str());
    env_.put(kKvfwSrvFile, kServices);
    env_.put(kKvfwNwkFile, kNetworks);
    env_.put(kKvfwRuleFile, "");
    auto [r, reply] = test::serve_request(do_set_ipf, 1231, kRulesWire);
    ASSERT_EQ(r, 1);
    ASSERT_TRUE(reply.fin);
  }
  // The change in a process of its own (as every session is), killed at
  // its step n: true when it was killed, false when it finished first.
  bool killed_at(const Change& c, int n) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(n).c_str(), 1);
      auto [r, reply] = test::serve_request(c.handler, c.id, c.request);
      ::_exit(r == 1 && reply.fin ? 0 : 3);
    }
    int status = 0;
    EXPECT_TRUE(::kv::test::child_within(child, "the child's end", &status));
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return true;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << " at step " << n << ": " << status;
    return false;
  }
  // The firewall directory's names but the backups.
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const std::string& n : env_.entries())
      if (!n.ends_with(".BAK")) out.insert(n);
    return out;
  }
  // Everything at one version of the change, the whole of it.
  void expect_one_version(const Change& c, const std::string& when) {
    const std::string file = env_.get(c.file);
    const Version* v = file == c.after.file ? &c.after : file == c.before.file ? &c.before : nullptr;
    ASSERT_NE(v, nullptr) << when << ": " << c.file << " is neither version:\n" << file;
    const char* which = v == &c.after ? "after" : "before";
    // A stopped firewall's chains are empty; it starts with its saved table.
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), running_ ? v->input : std::vector<std::string>{})
        << when << ": live INPUT, " << c.file << " " << which;
    EXPECT_EQ(::access(run_lock().c_str(), F_OK) == 0, running_) << when;
    EXPECT_TRUE(saved_rules(GetParam(), "OUTPUT").empty()) << when;
    const std::string table = test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables"));
    EXPECT_EQ(table_rules(table, "INPUT"), v->input) << when << ": saved INPUT, " << c.file << " " << which;
    EXPECT_TRUE(table_rules(table, "OUTPUT").empty()) << when;
    auto [r, reply] = test::serve_request(do_get_ipf, 1230, "");
    EXPECT_EQ(r, 1) << when;
    EXPECT_EQ(reply.data, v->rules_wire) << when << ": GET_IPF_RULES, " << c.file << " " << which;
    EXPECT_EQ(env_.get(kKvfwRuleFile), c.file == std::string(kKvfwRuleFile) ? v->file : kRulesFile) << when;
    // Neither a temporary nor the change's own traces are left.
    EXPECT_EQ(names(), names_) << when;
  }
  // The change killed at each of its steps in turn, each kill followed by
  // the next command or the agent's start.
  void kill_everywhere(const Change& c) {
    struct After {
      const char* name;
      bool start;
    } const afters[] = {{"the next command", false}, {"the agent's start", true}};
    for (const After& after : afters) {
      int n = 1;
      for (; n < 80; ++n) {
        const std::string when = std::string(c.name) + " killed at step " + std::to_string(n) + ", then " + after.name;
        ASSERT_NO_FATAL_FAILURE(reset()) << when;
        const bool killed = killed_at(c, n);
        if (!killed) {
          ASSERT_NO_FATAL_FAILURE(expect_one_version(c, when));
          EXPECT_EQ(env_.get(c.file), c.after.file) << when;
          break;
        }
        if (after.start) {
          EXPECT_EQ(KVFWMakeDef(), 1) << when;
        } else {
          auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
          EXPECT_EQ(r, 0) << when;
          ASSERT_TRUE(reply.text) << when;
          EXPECT_EQ(reply.text->payload, "Fail to delete : Not exist. NOPE") << when;
        }
        ASSERT_NO_FATAL_FAILURE(expect_one_version(c, when));
        if (HasFailure()) return;
      }
      EXPECT_LT(n, 80) << c.name << " never finished";
      // Killed at every step before the last one it has.
      EXPECT_GT(n, 4) << c.name;
    }
  }
  test::FwEnv env_;
  std::set<std::string> names_;
  bool running_ = true;
};

// A killed change followed by the next command (one that changes no rule:
// a delete of a service that is not there) or by the agent's start.
TEST_P(FwKilledChange, TheNextCommandOrTheAgentsStartLeavesOneVersionOfEverything) {
  for (const Change& c : kChanges) {
    ASSERT_NO_FATAL_FAILURE(kill_everywhere(c));
    if (HasFailure()) return;
  }
}

// The same on a stopped firewall, which each apply starts for its work and
// stops again: it stays stopped, its saved table at the files' version.
TEST_P(FwKilledChange, OnAStoppedFirewallTheSavedTableFollowsTheFiles) {
  running_ = false;
  kill_everywhere(kChanges[0]);
}

// A rule with neither a match nor a target, printed "-A INPUT" alone, that
// another program keeps in the chain before a change killed once its rules
// are live: putting the change back puts that rule back in its place too.
TEST_P(FwKilledChange, APutBackKeepsARuleWithoutMatchOrTarget) {
  const Change& c = kChanges[0];
  for (const bool start : {false, true}) {
    const std::string when = start ? "then the agent's start" : "then the next command";
    // The first step at which the change's rules are live.
    int n = 1;
    for (; n < 20; ++n) {
      ASSERT_NO_FATAL_FAILURE(reset()) << when;
      test::run_backend(GetParam(), "", "-I INPUT 1");
      ASSERT_TRUE(killed_at(c, n)) << when << " at step " << n;
      if (saved_rules(GetParam(), "INPUT") == c.after.input) break;
    }
    ASSERT_LT(n, 20) << when;
    ASSERT_EQ(env_.get(c.file), c.before.file) << when;
    if (start) {
      EXPECT_EQ(KVFWMakeDef(), 1) << when;
    } else {
      auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
      EXPECT_EQ(r, 0) << when;
    }
    const std::string table = test::run_backend(GetParam(), "-save", "-t filter");
    std::vector<std::string> input;
    for (std::size_t p = 0, e; p < table.size(); p = e + 1) {
      e = std::min(table.find('\n', p), table.size());
      if (table.compare(p, e - p, "-A INPUT") == 0 || table.compare(p, 9, "-A INPUT ") == 0)
        input.push_back(table.substr(p, e - p));
    }
    // INPUT as it was: the rule, then the jump to the agent's rules.
    EXPECT_EQ(input, (std::vector<std::string>{"-A INPUT", "-A INPUT -j KVIN"})) << when;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), (std::vector<std::string>{kRulesInput})) << when;
    EXPECT_NE(::access(env_.conf(kKvfwChangeMark).c_str(), F_OK), 0) << when;
  }
}

// A rule line deleted by hand from KVFW.Dat after a change of the service
// list was killed (once its rules were live, or once the list was written):
// the list holds a version of the change, but another file changed since,
// so the files as they stand are the truth and the rule is gone everywhere.
TEST_P(FwKilledChange, ARuleDeletedByHandFromAnotherFileIsGoneEverywhere) {
  const Change& c = kChanges[1];
  for (const bool written : {false, true}) {
    const std::string when = written ? "killed once the list was written" : "killed once its rules were live";
    int n = 1;
    for (; n < 80; ++n) {
      ASSERT_NO_FATAL_FAILURE(reset()) << when;
      ASSERT_TRUE(killed_at(c, n)) << when << ": the change finished first";
      if (written ? env_.get(c.file) == c.after.file : saved_rules(GetParam(), "INPUT") == c.after.input) break;
    }
    ASSERT_LT(n, 80) << when;
    ASSERT_TRUE(env_.exists(kKvfwChangeMark)) << when;
    env_.put(kKvfwRuleFile, "");
    auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
    EXPECT_EQ(r, 0) << when;
    ASSERT_TRUE(reply.text) << when;
    EXPECT_EQ(reply.text->payload, "Fail to delete : Not exist. NOPE") << when;
    EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), std::vector<std::string>{}) << when << ": live";
    EXPECT_EQ(table_rules(test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables")), "INPUT"),
              std::vector<std::string>{})
        << when << ": saved";
    auto [r2, reply2] = test::serve_request(do_get_ipf, 1230, "");
    EXPECT_EQ(r2, 1) << when;
    EXPECT_EQ(reply2.data, "") << when << ": GET_IPF_RULES";
  }
}

// EUC-KR of "서비스 목록을 저장하는데 실패하였습니다"
const std::string kListFailed =
    "\xbc\xad\xba\xf1\xbd\xba \xb8\xf1\xb7\xcf\xc0\xbb \xc0\xfa\xc0\xe5\xc7\xcf\xb4\xc2\xb5\xa5 \xbd\xc7\xc6\xd0\xc7\xcf\xbf\xb4\xbd\xc0\xb4\xcf\xb4\xd9";

// What lies at the mark's name and is no writer's mark (a link to a mark
// that would finish the change, a FIFO, an empty directory) is removed and
// the command goes on; a mark that cannot be read is stale (the files as
// they stand are applied) and goes; a directory that cannot be removed
// fails the command with nothing changed and stays.
TEST_P(FwKilledChange, WhatIsNoWholeMarkIsNeverTrusted) {
  const std::string mark = env_.conf(kKvfwChangeMark);
  const std::string elsewhere = env_.fx().base() + "/elsewhere";
  // A mark of a change to the rules the live chains do not hold.
  const std::string forged = "KVFW change 1\nfile KVFW.Dat\nrunning 1\nchains INPUT OUTPUT\nbefore 0\n\nafter " +
                             std::to_string(std::string(kRulesFile).size()) + "\n" + kRulesFile +
                             "\nlive-before 0\n\nlive-after 11\n-A INPUT -j\n\nend\n";
  struct Case {
    const char* what;
    void (*make)(const std::string& mark, const std::string& elsewhere, const std::string& forged);
    bool goes_on;
  } const cases[] = {
      {"a link to a mark",
       [](const std::string& m, const std::string& e, const std::string& f) {
         test::write_file(e, f);
         ASSERT_EQ(::symlink(e.c_str(), m.c_str()), 0);
       },
       true},
      {"a FIFO", [](const std::string& m, const std::string&, const std::string&) { ASSERT_EQ(::mkfifo(m.c_str(), 0600), 0); },
       true},
      {"an empty directory",
       [](const std::string& m, const std::string&, const std::string&) { ASSERT_EQ(::mkdir(m.c_str(), 0700), 0); },
       true},
      {"a directory with a file",
       [](const std::string& m, const std::string&, const std::string&) {
         ASSERT_EQ(::mkdir(m.c_str(), 0700), 0);
         test::write_file(m + "/x", "x");
       },
       false},
      {"a damaged mark",
       [](const std::string& m, const std::string&, const std::string& f) { test::write_file(m, f.substr(0, f.size() - 4)); },
       true},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(c.make(mark, elsewhere, forged)) << c.what;
    auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
    EXPECT_EQ(r, 0) << c.what;
    ASSERT_TRUE(reply.text) << c.what;
    EXPECT_EQ(reply.text->payload, c.goes_on ? "Fail to delete : Not exist. NOPE" : kListFailed) << c.what;
    struct stat st {};
    EXPECT_EQ(::lstat(mark.c_str(), &st) == 0, !c.goes_on) << c.what;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), std::vector<std::string>{kRulesInput}) << c.what;
    EXPECT_EQ(env_.get(kKvfwRuleFile), kRulesFile) << c.what;
    if (c.goes_on) continue;
    ASSERT_EQ(std::system(("rm -rf " + mark).c_str()), 0);
  }
  // The link's target was never touched.
  EXPECT_EQ(test::read_file(elsewhere), forged);
}

// A killed change whose file then holds neither of its versions (changed
// by hand): the files as they stand are the truth. The next command applies
// them as they stand, saves them and removes the mark, and every change
// goes through again.
TEST_P(FwKilledChange, AFileThatHoldsNeitherVersionIsTheTruth) {
  const Change& c = kChanges[0];
  // Killed once the new rules are live (and before the file is written).
  int n = 1;
  for (; n < 80; ++n) {
    ASSERT_NO_FATAL_FAILURE(reset());
    ASSERT_TRUE(killed_at(c, n)) << "the change finished before its rules were live";
    if (saved_rules(GetParam(), "INPUT") == c.after.input) break;
  }
  ASSERT_EQ(env_.get(kKvfwRuleFile), c.before.file);
  env_.put(kKvfwRuleFile, "ACCEPT|IN|NOLOG|USER|TCP_ANY|ANY|ANY|NONE|NONE||0|0|\n");
  auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Fail to delete : Not exist. NOPE");
  const std::vector<std::string> any_tcp = {"-p tcp -j ACCEPT"};
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), any_tcp);
  EXPECT_EQ(table_rules(test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables")), "INPUT"), any_tcp);
  EXPECT_FALSE(env_.exists(kKvfwChangeMark));
  auto [r2, reply2] = test::serve_request(do_set_ipf, 1231, kRulesWire);
  EXPECT_EQ(r2, 1);
  EXPECT_TRUE(reply2.fin);
  expect_one_version(c, "replaced");
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), c.before.input);
}

// A change that fails after its rules were live and whose put-back cannot
// finish either (a program refused at the put-back's step) leaves its mark:
// once the programs work again, the next command or the agent's start brings
// everything to one version, the saved table among it.
TEST_P(FwKilledChange, AChangeWhosePutBackCannotFinishIsSettledByTheNextWriter) {
  const std::string sbin = env_.fx().kv_path("sbin");
  const std::string fwcontrol = env_.fx().kv_path("sbin", "fwcontrol");
  const std::string restore = env_.fx().sys_path("/sbin/iptables-restore");
  ASSERT_EQ(::rename(fwcontrol.c_str(), (fwcontrol + ".real").c_str()), 0);
  ASSERT_EQ(::unlink(restore.c_str()), 0);
  // Each program runs while its allowance (a count in a file) lasts, then
  // fails, having done its work first when the file ".writes" is there;
  // without the allowance it always runs.
  const auto counted = [](const std::string& allow, const std::string& when, const std::string& real) {
    return "#!/bin/sh\nif " + when + " [ -f " + allow + " ]; then n=$(cat " + allow + "); if [ \"$n\" -le 0 ]; then " +
           "[ -f " + allow + ".writes ] && " + real + " \"$@\"; exit 1; fi; echo $((n-1)) > " + allow + "; fi\nexec " +
           real + " \"$@\"\n";
  };
  const std::string saves = sbin + "/saves.allow", restores = sbin + "/restores.allow";
  // While ".garbles" is there, a save answers success but its saved table
  // lost every rule (what the read-back then finds differs).
  const std::string garble = "if [ \"$1\" = save ] && [ -f " + saves + ".garbles ]; then " + fwcontrol +
                             ".real save || exit 1; sed -i '/^-A /d' " + env_.fx().sys_path("/etc/sysconfig/iptables") +
                             "; exit 0; fi\n";
  std::string control = counted(saves, "[ \"$1\" = save ] &&", fwcontrol + ".real");
  control.insert(control.find('\n') + 1, garble);
  test::write_file(fwcontrol, control, 0755);
  test::write_file(restore, counted(restores, "", test::backend_binary(GetParam(), "-restore")), 0755);
  struct Fault {
    const char* what;
    int saves, restores;  // allowed, -1 for any number
    bool save_writes;     // a refused save writes the saved table all the same
    bool file_blocked;    // the rewrite of the change's file fails
    bool save_garbles = false;  // the saved table differs from what was applied
  } const faults[] = {
      {"the file cannot be written and the put-back's save fails", 1, -1, false, true},
      {"the save fails and the put-back's restore is refused", 0, 1, false, false},
      {"the save writes the saved table and then fails", 0, -1, true, false},
      {"the saved table differs from the rules and the put-back's restore is refused", -1, 1, false, false, true},
  };
  const auto allow = [](const std::string& path, int n) {
    if (n < 0)
      ::unlink(path.c_str());
    else
      test::write_file(path, std::to_string(n));
  };
  for (const Change& c : kChanges) {
    for (const Fault& f : faults) {
      for (const bool start : {false, true}) {
        const std::string when = std::string(c.name) + ", " + f.what + ", then " +
                                 (start ? "the agent's start" : "the next command");
        ASSERT_NO_FATAL_FAILURE(reset()) << when;
        const std::string blocked = env_.conf("." + std::string(c.file) + ".kvtmp");
        if (f.file_blocked) {
          ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0) << when;
          test::write_file(blocked + "/x", "x");
        }
        allow(saves, f.saves);
        allow(restores, f.restores);
        if (f.save_writes) test::write_file(saves + ".writes", "");
        if (f.save_garbles) test::write_file(saves + ".garbles", "");
        auto [r, reply] = test::serve_request(c.handler, c.id, c.request);
        EXPECT_EQ(r, 0) << when;
        EXPECT_FALSE(reply.fin) << when;
        allow(saves, -1);
        allow(restores, -1);
        ::unlink((saves + ".writes").c_str());
        ::unlink((saves + ".garbles").c_str());
        ASSERT_EQ(std::system(("rm -rf " + blocked).c_str()), 0);
        if (start) {
          EXPECT_EQ(KVFWMakeDef(), 1) << when;
        } else {
          auto [r2, reply2] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
          EXPECT_EQ(r2, 0) << when;
          ASSERT_TRUE(reply2.text) << when;
          EXPECT_EQ(reply2.text->payload, "Fail to delete : Not exist. NOPE") << when;
        }
        ASSERT_NO_FATAL_FAILURE(expect_one_version(c, when));
        if (HasFailure()) return;
      }
    }
  }
}

// Every writer of the firewall files or chains settles a change a killed
// writer left marked before it writes: the older commands that upload a
// whole service list or replace INPUT too. Otherwise the file or the chains
// end at neither version of the change and every later change is refused.
TEST_P(FwKilledChange, EveryWriterSettlesAKilledChangeFirst) {
  struct Writer {
    const char* what;
    int change;  // of kChanges
    std::function<void()> write;
  } const writers[] = {
      {"an upload of the service list", 1,
       [this] {
         auto [r, reply] = test::serve_request(do_set_fw_service_list, 342,
                                  "TCP_ANY|6|0|0|0|0|0|0|0|0|\nSSH|6|0|0|0|0|22|0|1|0|\nDNS|17|0|0|0|0|53|0|1|0|\n"
                                  "WEB|6|0|0|0|0|80|0|1|0|\n");
         EXPECT_EQ(r, 1);
         EXPECT_TRUE(reply.fin);
         EXPECT_NE(env_.get(kKvfwSrvFile).find("WEB|"), std::string::npos);
       }},
      {"a replacement of INPUT by the older rule set", 0,
       [] {
         FWRule agent;
         FWRuleMakeAgentDefault(agent);
         EXPECT_EQ(FWSetRule({agent}), 1);
       }},
  };
  for (const Writer& w : writers) {
    const Change& c = kChanges[w.change];
    // Killed once the new rules are live (and before the file is written).
    int n = 1;
    for (; n < 80; ++n) {
      ASSERT_NO_FATAL_FAILURE(reset());
      ASSERT_TRUE(killed_at(c, n)) << w.what << ": the change finished before its rules were live";
      if (saved_rules(GetParam(), "INPUT") == c.after.input) break;
    }
    ASSERT_TRUE(env_.exists(kKvfwChangeMark)) << w.what;
    w.write();
    EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << w.what;
    // The change was put back before the writer wrote.
    EXPECT_EQ(env_.get(kKvfwRuleFile), kRulesFile) << w.what;
    auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
    EXPECT_EQ(r, 0) << w.what;
    ASSERT_TRUE(reply.text) << w.what;
    EXPECT_EQ(reply.text->payload, "Fail to delete : Not exist. NOPE") << w.what;
  }
}

// Another program's rule inserted above, among or below the agent's rules
// while an apply stands between its snapshot and its commit. The agent's
// rules head INPUT, so its restore was given their deletes before the
// snapshot, and iptables-nft reads the chain only at the commit: the rule
// stays, every rule of the old version goes (one of them is also a new
// rule) and the new ones stand in their order. On legacy the restore holds
// the xtables lock from its first line, so the other program waits and its
// rule lands after the commit; or it took the lock first, and its rule was
// there before the restore read the chains (or a restore that does not wait
// for the lock refused the apply, and said so). A refusal is settled by the
// next writer, the other program's rules kept.
TEST_P(FwKilledChange, ARuleInsertedBeforeTheCommitIsNeverTakenForTheAgents) {
  constexpr char kOld[] = "1|1|0|1|SSH|LAN|ANY|0|0||0|0|\n1|1|0|1|DNS|ANY|ANY|0|0||0|0|\n1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n";
  constexpr char kNew[] = "1|1|0|1|DNS|LAN|ANY|0|0||0|0|\n1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n";
  const std::vector<std::string> old_rules = {kRulesInput, "-p udp -m udp --dport 53 -j ACCEPT",
                                              "-p tcp -m tcp --dport 22 -j ACCEPT"};
  const std::vector<std::string> new_rules = {"-s 10.0.0.0/8 -p udp -m udp --dport 53 -j ACCEPT",
                                              "-p tcp -m tcp --dport 22 -j ACCEPT"};
  constexpr char kBehind[] = "-s 198.51.100.0/24 -j DROP";
  constexpr char kInserted[] = "-s 192.0.2.9/32 -j DROP";
  const bool legacy = GetParam() == "legacy";
  // Places in INPUT as it stands: the jump to the agent's rules, then the
  // other program's rule behind them. Where the inserted rule stands among
  // the rules in force (the agent's at the jump).
  for (const int place : {1, 2, 3}) {
    const auto in_force_at = [&](std::size_t agents) -> std::ptrdiff_t {
      return place == 1 ? 0 : place == 2 ? static_cast<std::ptrdiff_t>(agents) : static_cast<std::ptrdiff_t>(agents + 1);
    };
    const std::vector<std::string> others_meant =
        place == 3 ? std::vector<std::string>{kBehind, kInserted} : std::vector<std::string>{kInserted, kBehind};
    const std::string when = "inserted at " + std::to_string(place) + " of INPUT";
    ASSERT_NO_FATAL_FAILURE(reset()) << when;
    auto [r0, set] = test::serve_request(do_set_ipf, 1231, kOld);
    ASSERT_TRUE(set.fin) << when;
    test::run_backend(GetParam(), "", std::string("-A INPUT ") + kBehind);
    std::vector<std::string> live = old_rules;
    live.emplace_back(kBehind);
    ASSERT_EQ(saved_rules(GetParam(), "INPUT"), live) << when;
    const std::string insert = "-I INPUT " + std::to_string(place) + " " + kInserted;
    pid_t waiting = -1;
    const std::size_t logged = env_.fx().read_syslog().size();
    const auto got = test::read_overtaken(
        "fw_commit_due",
        [&] {
          auto [r, reply] = test::serve_request(do_set_ipf, 1231, kNew);
          return std::string(reply.fin ? "FIN" : "refused");
        },
        [&] {
          if (!legacy) {
            test::run_backend(GetParam(), "", insert);
            return;
          }
          waiting = ::fork();
          if (waiting == 0) {
            const std::string program = test::backend_binary(GetParam(), "");
            ::execl(program.c_str(), program.c_str(), "-w", "20", "-I", "INPUT", std::to_string(place).c_str(), "-s",
                    "192.0.2.9/32", "-j", "DROP", static_cast<char*>(nullptr));
            ::_exit(127);
          }
        });
    int status = -1;
    if (waiting > 0) ::kv::test::child_within(waiting, "the program waiting for the lock", &status);
    EXPECT_TRUE(waiting < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << when << ": " << status;
    ASSERT_TRUE(got.has_value()) << when;
    live = saved_rules(GetParam(), "INPUT");
    if (legacy) {
      const std::string log = env_.fx().read_syslog().substr(logged);
      const std::string saved_now = test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables"));
      // Inserted after the commit: at its place among what the apply left,
      // saved with it or just after the save.
      std::vector<std::string> after = new_rules;
      after.emplace_back(kBehind);
      after.insert(after.begin() + in_force_at(new_rules.size()), kInserted);
      if (live == after && *got == "FIN") {
        std::vector<std::string> unsaved = after;
        std::erase(unsaved, std::string(kInserted));
        const std::vector<std::string> saved = table_rules(saved_now, "INPUT");
        EXPECT_TRUE(saved == after || saved == unsaved) << when << ": saved " << ::testing::PrintToString(saved);
        EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
        continue;
      }
      // Between the new rules before the read-back, which refused the apply
      // and left the chains to the next writer: its settle puts the old rules
      // back and keeps the other program's.
      if (live == after && *got == "refused" && place == 2) {
        EXPECT_NE(log.find("does not hold the rules applied in their order"), std::string::npos) << when << "\n" << log;
        auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
        EXPECT_EQ(r, 0) << when;
        live = saved_rules(GetParam(), "INPUT");
        const auto at = std::search(live.begin(), live.end(), old_rules.begin(), old_rules.end());
        ASSERT_NE(at, live.end()) << when << ": the old rules are not live in their order after the settle: "
                                  << ::testing::PrintToString(live);
        std::vector<std::string> others(live.begin(), at);
        others.insert(others.end(), at + static_cast<std::ptrdiff_t>(old_rules.size()), live.end());
        EXPECT_EQ(others, others_meant) << when << ": after the settle";
        EXPECT_EQ(table_rules(test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables")), "INPUT"), live)
            << when << ": saved after the settle";
        EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
        auto [g, rules] = test::serve_request(do_get_ipf, 1230, "");
        EXPECT_EQ(rules.data, kOld) << when << ": GET_IPF_RULES after the settle";
        continue;
      }
      // The other program took the lock first and a restore that does not
      // wait for it refused the apply: nothing changed. Only that refusal:
      // any other one would pass here for a sound apply refused.
      std::vector<std::string> before = old_rules;
      before.emplace_back(kBehind);
      before.insert(before.begin() + in_force_at(old_rules.size()), kInserted);
      if (*got == "refused" && live == before && log.find("xtables lock") != std::string::npos) continue;
    }
    EXPECT_EQ(*got, "FIN") << when << ", INPUT: " << ::testing::PrintToString(live) << "\n" << env_.fx().read_syslog();
    // The new rules, in their order, once; beside them only the other
    // program's two, in theirs.
    const auto at = std::search(live.begin(), live.end(), new_rules.begin(), new_rules.end());
    ASSERT_NE(at, live.end()) << when << ": the new rules are not live in their order";
    std::vector<std::string> others(live.begin(), at);
    others.insert(others.end(), at + static_cast<std::ptrdiff_t>(new_rules.size()), live.end());
    EXPECT_EQ(others, others_meant) << when << ": live INPUT beside the agent's rules";
    EXPECT_EQ(table_rules(test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables")), "INPUT"), live)
        << when << ": saved";
    EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
  }
}

// What another program or an administrator does after a change was killed
// (once its rules were live, or while its restore still ran), then the next
// console command or the agent's start: the live chains, the saved table,
// KVFW.Dat and GET_IPF_RULES agree, with no mark left; another program's
// rule stays; a whole replacement by the console goes through.
class FwAfterTheKill : public FwKilledChange {
 protected:
  // A version of KVFW.Dat and what it makes.
  struct Known {
    std::string file, wire;
    std::vector<std::string> input;
  };
  static constexpr char kForeign[] = "-s 192.0.2.9/32 -j DROP";
  static constexpr char kHandLine[] = "ACCEPT|IN|NOLOG|USER|DNS|LAN|ANY|NONE|NONE||0|0|\n";
  static constexpr char kSetWire[] = "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n";
  std::vector<Known> known() const {
    const Change& c = kChanges[0];
    return {{c.before.file, c.before.rules_wire, c.before.input},
            {c.after.file, c.after.rules_wire, c.after.input},
            {std::string(kRulesFile) + kHandLine, std::string(kRulesWire) + "1|1|0|1|DNS|LAN|ANY|0|0||0|0|\n",
             {kRulesInput, "-s 10.0.0.0/8 -p udp -m udp --dport 53 -j ACCEPT"}},
            {"ACCEPT|IN|NOLOG|USER|SSH|ANY|ANY|NONE|NONE||0|0|\n", kSetWire, {"-p tcp -m tcp --dport 22 -j ACCEPT"}}};
  }
  // The first step of the rule change at which its rules are live.
  int live_step() {
    const Change& c = kChanges[0];
    for (int n = 1; n < 40; ++n) {
      reset();
      if (!killed_at(c, n)) return 0;
      if (saved_rules(GetParam(), "INPUT") == c.after.input) return n;
    }
    return 0;
  }
  void expect_agreement(const std::string& when, bool stopped, bool foreign) {
    EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
    const std::string file = env_.get(kKvfwRuleFile);
    const std::vector<Known> versions = known();
    const auto v = std::find_if(versions.begin(), versions.end(), [&](const Known& k) { return k.file == file; });
    ASSERT_NE(v, versions.end()) << when << ": KVFW.Dat is no known version:\n" << file;
    std::vector<std::string> input = v->input;
    if (foreign) input.emplace_back(kForeign);
    EXPECT_EQ(::access(run_lock().c_str(), F_OK) != 0, stopped) << when;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), stopped ? std::vector<std::string>{} : input) << when << ": live";
    const std::string table = test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables"));
    EXPECT_EQ(table_rules(table, "INPUT"), input) << when << ": saved";
    EXPECT_TRUE(saved_rules(GetParam(), "OUTPUT").empty()) << when;
    auto [r, reply] = test::serve_request(do_get_ipf, 1230, "");
    EXPECT_EQ(r, 1) << when;
    EXPECT_EQ(reply.data, v->wire) << when << ": GET_IPF_RULES";
  }
  // The killed change's restore held after it was given its whole input
  // (COMMIT too), its writer killed then; release() lets it go on.
  struct HeldRestore {
    std::string dir;
    pid_t pid = -1;
  };
  void hold_restores(const std::string& dir) {
    const std::string restore = env_.fx().sys_path("/sbin/iptables-restore");
    ::unlink(restore.c_str());
    ::mkfifo((dir + "/go").c_str(), 0600);
    ::mkfifo((dir + "/ready").c_str(), 0600);
    const std::string real = test::backend_binary(GetParam(), "-restore");
    test::write_file(restore,
                     "#!/bin/sh\nif mv " + dir + "/hold " + dir + "/held 2>/dev/null; then\n  cat > " + dir +
                         "/input\n  echo $$ > " + dir + "/ready\n  read x < " + dir + "/go\n  exec " + real +
                         " \"$@\" < " + dir + "/input\nfi\nexec " + real + " \"$@\"\n",
                     0755);
  }
  // The rule change killed while its restore, given COMMIT, is held: the pid
  // of the held restore, or -1.
  pid_t kill_with_restore_held(const std::string& dir) {
    test::write_file(dir + "/hold", "");
    const Change& c = kChanges[0];
    const pid_t child = ::fork();
    if (child == 0) {
      auto [r, reply] = test::serve_request(c.handler, c.id, c.request);
      ::_exit(r == 1 ? 0 : 3);
    }
    return kill_once_held(dir, child);
  }
  // Waits (60 s at most) for the held program to write its pid to dir/ready,
  // then kills child, the session that ran it: the held program's pid, or -1.
  static pid_t kill_once_held(const std::string& dir, pid_t child) {
    const int ready = ::open((dir + "/ready").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pollfd p{ready, POLLIN, 0};
    std::string text;
    if (ready >= 0 && ::poll(&p, 1, 60000) == 1) {
      char buf[32];
      const ssize_t n = ::read(ready, buf, sizeof buf);
      if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
    }
    if (ready >= 0) ::close(ready);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return text.empty() ? -1 : static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
  }
  // Lets a held restore go on (when it still runs) and waits for its end.
  void release(const std::string& dir, pid_t pid) {
    const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    const int go = ::open((dir + "/go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (go >= 0) {
      EXPECT_EQ(::write(go, "\n", 1), 1);
      ::close(go);
    }
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 60000), 1) << "the held restore never ended";
      ::close(pfd);
    }
  }
};

TEST_P(FwAfterTheKill, TheNextCommandOrTheAgentsStartAlwaysSettles) {
  const int step = live_step();
  ASSERT_GT(step, 0) << "the rule change never had its rules live";
  const std::string dir = env_.fx().base() + "/held";
  ::mkdir(dir.c_str(), 0700);
  enum What { kForeignRule, kHandRule, kNoJump, kHandEdit, kRemoved, kStop, kStartAgain, kRestoreRunning };
  struct After {
    const char* what;
    What kind;
  } const afters[] = {{"another program's rule appended to INPUT", kForeignRule},
                      {"a rule appended to the agent's input chain by hand", kHandRule},
                      {"the jump to the agent's input chain deleted", kNoJump},
                      {"a rule line added to KVFW.Dat by hand", kHandEdit},
                      {"KVFW.Dat removed", kRemoved},
                      {"IPF_STOP", kStop},
                      {"IPF_START", kStartAgain},
                      {"its restore still running", kRestoreRunning}};
  enum Next { kSet, kAdd, kStart };
  struct Then {
    const char* what;
    Next next;
  } const thens[] = {{"SET_IPF_RULES", kSet}, {"ADD_IPF_SRV", kAdd}, {"the agent's start", kStart}};
  for (const After& a : afters) {
    for (const Then& t : thens) {
      const std::string when = std::string("killed, ") + a.what + ", then " + t.what;
      ASSERT_NO_FATAL_FAILURE(reset()) << when;
      pid_t held = -1;
      if (a.kind == kRestoreRunning) {
        hold_restores(dir);
        held = kill_with_restore_held(dir);
        ASSERT_GT(held, 0) << when << ": the restore was never held";
      } else {
        ASSERT_TRUE(killed_at(kChanges[0], step)) << when;
        ASSERT_EQ(saved_rules(GetParam(), "INPUT"), kChanges[0].after.input) << when;
      }
      ASSERT_TRUE(env_.exists(kKvfwChangeMark)) << when;
      switch (a.kind) {
        case kForeignRule: test::run_backend(GetParam(), "", std::string("-A INPUT ") + kForeign); break;
        case kHandRule: test::run_backend(GetParam(), "", std::string("-A KVIN ") + kForeign); break;
        case kNoJump: test::run_backend(GetParam(), "", "-D INPUT -j KVIN"); break;
        case kHandEdit: env_.put(kKvfwRuleFile, env_.get(kKvfwRuleFile) + kHandLine); break;
        case kRemoved: ::unlink(env_.conf(kKvfwRuleFile).c_str()); break;
        case kStop:
        case kStartAgain: {
          auto [r, reply] = a.kind == kStop ? test::serve_request(do_ipf_stop, 182, "") : test::serve_request(do_ipf_start, 181, "");
          EXPECT_TRUE(reply.fin) << when;
          break;
        }
        case kRestoreRunning: break;
      }
      if (t.next == kStart) {
        EXPECT_EQ(KVFWMakeDef(), 1) << when;
      } else if (t.next == kAdd) {
        auto [r, reply] = test::serve_request(do_add_fwsrv, 1233, "WEB|6|0|0|0|0|80|0|1|0|\n");
        EXPECT_TRUE(reply.fin) << when << ": ADD_IPF_SRV refused";
        env_.put(kKvfwSrvFile, kServices);
      } else {
        auto [r, reply] = test::serve_request(do_set_ipf, 1231, kSetWire);
        // Without KVFW.Dat a replacement has no file to go to.
        EXPECT_EQ(reply.fin, a.kind != kRemoved) << when << ": SET_IPF_RULES";
      }
      if (held > 0) {
        release(dir, held);
        ::unlink(env_.fx().sys_path("/sbin/iptables-restore").c_str());
        ::symlink(test::backend_binary(GetParam(), "-restore").c_str(),
                  env_.fx().sys_path("/sbin/iptables-restore").c_str());
      }
      // A missing KVFW.Dat is made from the live rules by the agent's start.
      if (a.kind == kRemoved && t.next != kStart) {
        EXPECT_EQ(KVFWMakeDef(), 1) << when;
      }
      const bool foreign = a.kind == kForeignRule;
      ASSERT_NO_FATAL_FAILURE(expect_agreement(when, a.kind == kStop, foreign));
      if (HasFailure()) return;
    }
  }
}

// Another program's rule inserted above the agent's after a change was
// killed once its rules were live: the settle puts the agent's rules back
// where they stood, below it (a ban inserted on top stays in force).
TEST_P(FwAfterTheKill, ARuleInsertedAboveTheAgentsStaysAbove) {
  const int step = live_step();
  ASSERT_GT(step, 0) << "the rule change never had its rules live";
  for (const bool start : {false, true}) {
    const std::string when = start ? "then the agent's start" : "then the next command";
    ASSERT_NO_FATAL_FAILURE(reset()) << when;
    ASSERT_TRUE(killed_at(kChanges[0], step)) << when;
    test::run_backend(GetParam(), "", std::string("-I INPUT 1 ") + kForeign);
    if (start) {
      EXPECT_EQ(KVFWMakeDef(), 1) << when;
    } else {
      auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
      EXPECT_EQ(r, 0) << when;
    }
    const std::vector<std::string> want = {kForeign, kRulesInput};
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), want) << when << ": live";
    EXPECT_EQ(table_rules(test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables")), "INPUT"), want)
        << when << ": saved";
    EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
  }
}

// A process of another user that carries a killed writer's entry made it
// up: the settle neither ends it nor waits for it, and goes on.
TEST_P(FwAfterTheKill, AnotherUsersProcessIsNoProgramOfTheWriter) {
  const int step = live_step();
  ASSERT_GT(step, 0) << "the rule change never had its rules live";
  const std::string mark = env_.get(kKvfwChangeMark);
  const std::size_t at = mark.find("\nwriter ");
  ASSERT_NE(at, std::string::npos) << mark;
  const std::string entry = "KV_FW_WRITER=" + mark.substr(at + 8, mark.find('\n', at + 8) - at - 8);
  // Its end closes at the exec: then the program the scan reads runs.
  int execd[2];
  ASSERT_EQ(::pipe2(execd, O_CLOEXEC), 0);
  const pid_t forged = ::fork();
  if (forged == 0) {
    ::close(execd[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("300"), nullptr};
    char* const envp[] = {const_cast<char*>(entry.c_str()), nullptr};
    ::execve("/bin/sleep", argv, envp);
    ::_exit(2);
  }
  ASSERT_GT(forged, 0);
  ::close(execd[1]);
  char byte;
  EXPECT_EQ(::kv::test::byte_within(execd[0], &byte), 0) << "the forged program was not started within 60 s";
  ::close(execd[0]);
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, forged, 0));
  ASSERT_EQ(test::read_file("/proc/" + std::to_string(forged) + "/environ"), entry + '\0');
  auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Fail to delete : Not exist. NOPE");
  EXPECT_FALSE(env_.exists(kKvfwChangeMark));
  pollfd p{pfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "another user's process was ended";
  ::kill(forged, SIGKILL);
  ::waitpid(forged, nullptr, 0);
  ::close(pfd);
  ASSERT_NO_FATAL_FAILURE(expect_agreement("settled", false, false));
}

// A settle killed while a program it started still runs (the stop of a
// firewall the killed change started, its file changed since): the next
// settle ends that program before it acts, and everything agrees after it.
TEST_P(FwAfterTheKill, ASettleKilledInTurnHasItsProgramsEnded) {
  running_ = false;
  const int step = live_step();
  ASSERT_GT(step, 0) << "the rule change never had its rules live";
  ASSERT_TRUE(env_.exists(kKvfwChangeMark));
  env_.put(kKvfwRuleFile, env_.get(kKvfwRuleFile) + kHandLine);
  // The settle's "fwcontrol stop" held until released.
  const std::string dir = env_.fx().base() + "/held";
  ::mkdir(dir.c_str(), 0700);
  ::mkfifo((dir + "/go").c_str(), 0600);
  ::mkfifo((dir + "/ready").c_str(), 0600);
  const std::string fwcontrol = env_.fx().kv_path("sbin", "fwcontrol");
  ASSERT_EQ(::rename(fwcontrol.c_str(), (fwcontrol + ".real").c_str()), 0);
  test::write_file(fwcontrol,
                   "#!/bin/sh\nif [ \"$1\" = stop ] && mv " + dir + "/hold " + dir + "/held 2>/dev/null; then\n  echo $$ > " +
                       dir + "/ready\n  read x < " + dir + "/go\nfi\nexec " + fwcontrol + ".real \"$@\"\n",
                   0755);
  test::write_file(dir + "/hold", "");
  const pid_t settle = ::fork();
  if (settle == 0) {
    auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
    ::_exit(r == 0 ? 0 : 3);
  }
  const pid_t held = kill_once_held(dir, settle);
  ASSERT_GT(held, 0) << "the settle's stop was never held";
  const int pfd = static_cast<int>(::syscall(SYS_pidfd_open, held, 0));
  auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
  EXPECT_EQ(r, 0);
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Fail to delete : Not exist. NOPE");
  pollfd ended{pfd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 0), 1) << "the killed settle's stop still runs after the next settle";
  release(dir, held);
  ::close(pfd);
  ASSERT_NO_FATAL_FAILURE(expect_agreement("settled after a killed settle", true, false));
}

// Another program's rules in INPUT and OUTPUT, appended before a change
// that re-applies the agent's rules (after a change killed once its rules
// were live, or with none): the change goes through, the other program's
// rules stay live behind the agent's, which are exactly the ones given, and
// the live chains, the saved table, KVFW.Dat and GET_IPF_RULES agree. An
// empty rule list takes out the agent's rules alone.
TEST_P(FwAfterTheKill, AnotherProgramsRulesStayThroughEveryApply) {
  const int step = live_step();
  ASSERT_GT(step, 0) << "the rule change never had its rules live";
  static constexpr char kForeignOut[] = "-d 198.51.100.7/32 -p tcp -m tcp --dport 25 -j DROP";
  struct Apply {
    const char* what;
    Handler handler;
    int id;
    const char* request;
    bool fin;
    const char* file;  // KVFW.Dat afterwards
    const char* wire;  // GET_IPF_RULES afterwards
    std::vector<std::string> input;
  } const applies[] = {
      {"SET_IPF_RULES", do_set_ipf, 1231, "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n2|2|0|1|DNS|ANY|LAN|0|0||0|0|\n", true,
       "ACCEPT|IN|NOLOG|USER|SSH|ANY|ANY|NONE|NONE||0|0|\nREJECT|OUT|NOLOG|USER|DNS|ANY|LAN|NONE|NONE||0|0|\n",
       "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n2|2|0|1|DNS|ANY|LAN|0|0||0|0|\n", {"-p tcp -m tcp --dport 22 -j ACCEPT"}},
      {"MOD_IPF_SRV of a service in use", do_mod_fwsrv, 1234, "SSH|6|0|0|0|0|2222|0|1|0|\n", true, kRulesFile,
       kRulesWire, {"-s 10.0.0.0/8 -p tcp -m tcp --dport 2222 -j ACCEPT"}},
      {"SET_IPF_RULES of no rule", do_set_ipf, 1231, "", false, "", "", {}},
  };
  const std::vector<std::string> output_set = {
      "-d 10.0.0.0/8 -p udp -m udp --dport 53 -j REJECT --reject-with icmp-port-unreachable"};
  for (const bool killed : {false, true}) {
    for (const Apply& a : applies) {
      const std::string when = std::string(killed ? "a change killed, then " : "") + "another program's rules, then " + a.what;
      ASSERT_NO_FATAL_FAILURE(reset()) << when;
      if (killed) {
        ASSERT_TRUE(killed_at(kChanges[0], step)) << when;
        ASSERT_EQ(saved_rules(GetParam(), "INPUT"), kChanges[0].after.input) << when;
      }
      test::run_backend(GetParam(), "", std::string("-A INPUT ") + kForeign);
      test::run_backend(GetParam(), "", std::string("-A OUTPUT ") + kForeignOut);
      auto [r, reply] = test::serve_request(a.handler, a.id, a.request);
      EXPECT_EQ(reply.fin, a.fin) << when;
      std::vector<std::string> input = a.input, output = a.id == 1231 && a.fin ? output_set : std::vector<std::string>{};
      input.emplace_back(kForeign);
      output.emplace_back(kForeignOut);
      EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input) << when << ": live";
      EXPECT_EQ(saved_rules(GetParam(), "OUTPUT"), output) << when << ": live";
      const std::string table = test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables"));
      EXPECT_EQ(table_rules(table, "INPUT"), input) << when << ": saved";
      EXPECT_EQ(table_rules(table, "OUTPUT"), output) << when << ": saved";
      EXPECT_EQ(env_.get(kKvfwRuleFile), a.file) << when;
      auto [g, rules] = test::serve_request(do_get_ipf, 1230, "");
      EXPECT_EQ(rules.data, a.wire) << when << ": GET_IPF_RULES";
      EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
      if (HasFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, FwKilledChange, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv

namespace kv {
namespace {
INSTANTIATE_TEST_SUITE_P(Backends, FwAfterTheKill, ::testing::Values("nft", "legacy"), test::backend_name);
}  // namespace
}  // namespace kv

namespace kv {
namespace {
// Other programs' rules above and below the agent's, twins of the agent's
// among them, changed while an apply stands between its snapshot and its
// commit: every outcome keeps their place relative to the agent's rules,
// and the agent's rules are those of KVFW.Dat in its order, live and saved.
class FwBesideOthers : public FwAfterTheKill {
 protected:
  static constexpr char kAbove1[] = "-s 192.0.2.1/32 -j DROP";
  static constexpr char kAbove2[] = "-s 192.0.2.2/32 -j DROP";
  static constexpr char kBelow[] = "-s 198.51.100.0/24 -j DROP";
  static constexpr char kReject5555[] = "-p tcp -m tcp --dport 5555 -j REJECT --reject-with icmp-port-unreachable";
  static constexpr char kAccept5555[] = "-p tcp -m tcp --dport 5555 -j ACCEPT";
  static constexpr char kReject5556[] = "-p tcp -m tcp --dport 5556 -j REJECT --reject-with icmp-port-unreachable";
  static constexpr char kAccept5556[] = "-p tcp -m tcp --dport 5556 -j ACCEPT";
  void put_services() {
    env_.put(kKvfwSrvFile, std::string(kServices) + "P5555|6|0|0|0|NONE|5555|0|EQ|0|\nP5556|6|0|0|0|NONE|5556|0|EQ|0|\n");
  }
  void iptables(const std::string& args) { test::run_backend(GetParam(), "", args); }
  std::vector<std::string> live_input() { return saved_rules(GetParam(), "INPUT"); }
  std::vector<std::string> saved_input() {
    return table_rules(test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables")), "INPUT");
  }
  // How often rule stands in any chain of the live filter table.
  int copies(const std::string& rule) {
    const std::string table = test::run_backend(GetParam(), "-save", "-t filter");
    int n = 0;
    for (std::size_t p = table.find(" " + rule + "\n"); p != std::string::npos; p = table.find(" " + rule + "\n", p + 1))
      ++n;
    return n;
  }
};

// A twin of the agent's REJECT above its rules: the change to ACCEPT
// replaces the agent's own, the twin keeps rejecting first, live, after a
// stop and start, and after a reboot that loads the saved table.
TEST_P(FwBesideOthers, ATwinAboveIsNeverTakenForTheAgentsRule) {
  put_services();
  auto [r0, set] = test::serve_request(do_set_ipf, 1231, "2|1|0|1|P5555|ANY|ANY|0|0||0|0|\n");
  ASSERT_TRUE(set.fin);
  iptables(std::string("-I INPUT 1 ") + kReject5555);
  iptables(std::string("-A INPUT ") + kBelow);
  ASSERT_EQ(live_input(), (std::vector<std::string>{kReject5555, kReject5555, kBelow}));
  auto [r1, changed] = test::serve_request(do_set_ipf, 1231, "1|1|0|1|P5555|ANY|ANY|0|0||0|0|\n");
  EXPECT_TRUE(changed.fin);
  const std::vector<std::string> want = {kReject5555, kAccept5555, kBelow};
  EXPECT_EQ(live_input(), want) << "live";
  EXPECT_EQ(saved_input(), want) << "saved";
  EXPECT_EQ(FWStop(), 1);
  EXPECT_EQ(FWStart(), 1);
  EXPECT_EQ(live_input(), want) << "after fwcontrol stop and start";
  flush();
  EXPECT_EQ(FWStart(), 1);
  EXPECT_EQ(live_input(), want) << "after a reboot: the saved table loaded into an empty one";
}

// Another program deletes its rule above the agent's, or inserts a REJECT
// at the top, while a SET_IPF_RULES stands after its snapshot.
TEST_P(FwBesideOthers, AnotherProgramChangingTheChainDuringAnApplyKeepsItsPlace) {
  const bool legacy = GetParam() == "legacy";
  struct Case {
    const char* what;
    std::string args;
    std::vector<std::string> above;
  } const cases[] = {
      {"deletes its rule above", std::string("-D INPUT ") + kAbove1, {kAbove2}},
      {"inserts a REJECT at the top", std::string("-I INPUT 1 ") + kReject5556, {kReject5556, kAbove1, kAbove2}},
  };
  for (const Case& c : cases) {
    const std::string when = std::string("another program ") + c.what;
    ASSERT_NO_FATAL_FAILURE(reset()) << when;
    put_services();
    iptables(std::string("-I INPUT 1 ") + kAbove2);
    iptables(std::string("-I INPUT 1 ") + kAbove1);
    iptables(std::string("-A INPUT ") + kBelow);
    ASSERT_EQ(live_input(), (std::vector<std::string>{kAbove1, kAbove2, kRulesInput, kBelow})) << when;
    pid_t waiting = -1;
    const auto got = test::read_overtaken(
        "fw_commit_due",
        [&] {
          auto [r, reply] = test::serve_request(do_set_ipf, 1231, "1|1|0|1|P5556|ANY|ANY|0|0||0|0|\n");
          return std::string(reply.fin ? "FIN" : "refused");
        },
        [&] {
          if (!legacy) return iptables(c.args);
          // The restore may hold the xtables lock: the other program waits.
          waiting = ::fork();
          if (waiting == 0) {
            const std::string line = test::backend_binary(GetParam(), "") + " -w 20 " + c.args;
            ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
          }
        });
    int status = -1;
    if (waiting > 0) test::wait_child(waiting, &status, 0, 60000, "the waiting iptables's end");
    EXPECT_TRUE(waiting < 0 || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << when << ": " << status;
    ASSERT_TRUE(got.has_value()) << when;
    // A refusal leaves what it left to the next writer.
    if (*got != "FIN") test::serve_request(do_del_fwsrv, 1235, "NOPE");
    std::vector<std::string> want = c.above;
    want.emplace_back(*got == "FIN" ? kAccept5556 : kRulesInput);
    want.emplace_back(kBelow);
    EXPECT_EQ(live_input(), want) << when << " (" << *got << "): live";
    // The other program's change may land after the save (it waited for the
    // restore's lock): then the saved table is the one from before it.
    std::vector<std::string> unsaved = {kAbove1, kAbove2, want[want.size() - 2], kBelow};
    const std::vector<std::string> saved = saved_input();
    EXPECT_TRUE(saved == want || (legacy && saved == unsaved))
        << when << " (" << *got << "): saved " << ::testing::PrintToString(saved);
    EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
  }
}

// A rule the files no longer make goes with the next apply: a service's
// port edited by hand, or a rule of the older rule set.
TEST_P(FwBesideOthers, NoRuleTheFilesNoLongerMakeIsLeft) {
  struct Case {
    const char* what;
    std::function<void()> before;
    std::string gone;  // no rule of either table holds it
    std::string port;  // SSH's port afterwards
  } const cases[] = {
      {"a hand edit of SSH's port",
       [&] {
         env_.put(kKvfwSrvFile,
                  "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nSSH|6|0|0|0|NONE|2222|0|EQ|0|\nDNS|17|0|0|0|NONE|53|0|EQ|0|\n");
       },
       "--dport 22 ", "2222"},
      {"SAVE_IPF of ACCEPT 6666",
       [&] {
         FWRule rule{};
         rule.policy = 1;
         rule.protocol = 6;
         rule.mark1 = rule.mark2 = 1;
         rule.dport_lo = 6666;
         ASSERT_EQ(FWSetRule({rule}), 1);
       },
       "6666", "22"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(reset()) << c.what;
    iptables(std::string("-A INPUT ") + kBelow);
    c.before();
    auto [r, reply] = test::serve_request(do_set_ipf, 1231, kSetWire);
    EXPECT_TRUE(reply.fin) << c.what;
    const std::vector<std::string> want = {"-p tcp -m tcp --dport " + c.port + " -j ACCEPT", kBelow};
    EXPECT_EQ(live_input(), want) << c.what << ": live";
    EXPECT_EQ(saved_input(), want) << c.what << ": saved";
    for (const std::string& rule : saved_input()) EXPECT_EQ(rule.find(c.gone), std::string::npos) << c.what << ": " << rule;
  }
}

// A SET killed at each of its steps, its mark then short by 4 bytes, then
// the next changing command: live chains, saved table, KVFW.Dat and
// GET_IPF_RULES agree.
TEST_P(FwBesideOthers, ADamagedMarkLeavesNoRuleOfTheKilledChange) {
  int n = 1;
  for (; n < 60; ++n) {
    const std::string when = "killed at step " + std::to_string(n) + ", its mark short by 4 bytes";
    ASSERT_NO_FATAL_FAILURE(reset()) << when;
    if (!killed_at(kChanges[0], n)) break;
    if (env_.exists(kKvfwChangeMark)) {
      const std::string mark = env_.get(kKvfwChangeMark);
      env_.put(kKvfwChangeMark, mark.substr(0, mark.size() > 4 ? mark.size() - 4 : 0));
    }
    auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
    ASSERT_NO_FATAL_FAILURE(expect_agreement(when, false, false));
    if (HasFailure()) return;
  }
  EXPECT_LT(n, 60) << "the change never finished";
}

// An agent that finds its files and its rules in INPUT from before its
// chains (an upgrade): after its start no rule is in force twice, and a
// rule the console removes no longer matches. And a first start without
// files imports INPUT's rules and moves them, so no copy is left behind.
TEST_P(FwBesideOthers, AStartMovesTheAgentsRulesOutOfInputOnce) {
  constexpr char kDns[] = "-p udp -m udp --dport 53 -j ACCEPT";
  struct Case {
    const char* what;
    bool files;
    std::vector<std::string> input;  // INPUT as the start finds it
  } const cases[] = {
      {"an upgrade", true, {kAbove1, kRulesInput, kBelow}},
      {"a first start", false, {kRulesInput, kDns}},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(reset()) << c.what;
    flush();
    if (!c.files) {
      ::unlink(env_.conf(kKvfwRuleFile).c_str());
      ::unlink(env_.conf(kKvfwSrvFile).c_str());
      ::unlink(env_.conf(kKvfwNwkFile).c_str());
    }
    for (const std::string& rule : c.input) iptables("-A INPUT " + rule);
    ASSERT_EQ(FWSave(), 1) << c.what;
    EXPECT_EQ(KVFWMakeDef(), 1) << c.what;
    EXPECT_EQ(live_input(), c.input) << c.what << ": live after the start";
    for (const std::string& rule : c.input) EXPECT_EQ(copies(rule), 1) << c.what << ": " << rule;
    // The console's names for the next change (the import named its own).
    env_.put(kKvfwSrvFile, kServices);
    env_.put(kKvfwNwkFile, kNetworks);
    auto [r, reply] = test::serve_request(do_set_ipf, 1231, kSetWire);
    EXPECT_TRUE(reply.fin) << c.what << "\n" << env_.fx().read_syslog();
    std::vector<std::string> want = {"-p tcp -m tcp --dport 22 -j ACCEPT"};
    if (c.files) want = {kAbove1, want[0], kBelow};
    EXPECT_EQ(live_input(), want) << c.what << ": live after SET_IPF_RULES";
    EXPECT_EQ(saved_input(), want) << c.what << ": saved after SET_IPF_RULES";
  }
}


// A change killed once its file was written, then another program deletes
// the jump to the agent's input chain: the next command's settle finishes
// the change with the jump back at the top of INPUT, live and saved.
TEST_P(FwBesideOthers, TheSettlePutsBackAMissingJump) {
  const Change& c = kChanges[0];
  int n = 1;
  for (; n < 80; ++n) {
    ASSERT_NO_FATAL_FAILURE(reset());
    ASSERT_TRUE(killed_at(c, n)) << "the change finished before its file was written";
    if (env_.get(c.file) == c.after.file && env_.exists(kKvfwChangeMark)) break;
  }
  ASSERT_LT(n, 80);
  iptables(std::string("-I INPUT 1 ") + kAbove1);
  iptables("-D INPUT -j KVIN");
  auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
  EXPECT_FALSE(env_.exists(kKvfwChangeMark));
  std::vector<std::string> want = c.after.input;
  want.emplace_back(kAbove1);
  EXPECT_EQ(live_input(), want) << "live";
  EXPECT_EQ(saved_input(), want) << "saved";
}

// The agent's rules from before its chains still in INPUT after its start
// (the firewall was stopped then, and started afterwards): the older rule
// set's first command moves them as any apply does. GET_IPF keeps them in
// force, once; SAVE_IPF replaces them; no copy is left for a later change,
// and a later start of the agent keeps what that command left.
TEST_P(FwBesideOthers, TheOlderRuleSetMovesTheAgentsRulesOutOfInputToo) {
  constexpr char kAccept6666[] = "-p tcp -m tcp --dport 6666 --tcp-flags FIN,SYN,RST,ACK SYN -j ACCEPT";
  struct Case {
    const char* what;
    std::function<void()> first;
    std::vector<std::string> in_force;  // INPUT afterwards
  } const cases[] = {
      {"GET_IPF",
       [&] {
         auto [r, reply] = test::serve_request(do_get_ipf_legacy, 186, "");
         EXPECT_EQ(r, 1);
       },
       {kAbove1, kRulesInput, kBelow}},
      {"SAVE_IPF of ACCEPT 6666",
       [&] {
         FWRule rule{};
         rule.policy = 1;
         rule.protocol = 6;
         rule.mark1 = rule.mark2 = 1;
         rule.dport_lo = 6666;
         EXPECT_EQ(FWSetRule({rule}), 1);
       },
       {kAbove1, kAccept6666, kBelow}},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(reset()) << c.what;
    flush();
    for (const std::string rule : {kAbove1, kRulesInput, kBelow}) iptables("-A INPUT " + rule);
    ASSERT_EQ(FWSave(), 1) << c.what;
    ASSERT_EQ(FWStop(), 1) << c.what;
    EXPECT_EQ(KVFWMakeDef(), 1) << c.what;
    ASSERT_EQ(FWStart(), 1) << c.what;
    ASSERT_EQ(live_input(), (std::vector<std::string>{kAbove1, kRulesInput, kBelow})) << c.what;
    c.first();
    EXPECT_EQ(live_input(), c.in_force) << c.what << ": live";
    EXPECT_EQ(saved_input(), c.in_force) << c.what << ": saved";
    for (const std::string& rule : c.in_force) EXPECT_EQ(copies(rule), 1) << c.what << ": " << rule;
    // The agent's start again: its rules were moved once, and stay.
    EXPECT_EQ(KVFWMakeDef(), 1) << c.what;
    EXPECT_EQ(live_input(), c.in_force) << c.what << ": live after the agent's start";
    auto [r, reply] = test::serve_request(do_set_ipf, 1231, kSetWire);
    EXPECT_TRUE(reply.fin) << c.what;
    const std::vector<std::string> want = {kAbove1, "-p tcp -m tcp --dport 22 -j ACCEPT", kBelow};
    EXPECT_EQ(live_input(), want) << c.what << ": live after SET_IPF_RULES";
    EXPECT_EQ(saved_input(), want) << c.what << ": saved after SET_IPF_RULES";
  }
}

// The upgrade's move killed at each of its steps, then the next command or
// the agent's start: the agent's rules are in force once, where they stood
// (or replaced by the killed change's), live and in the saved table, with
// no mark left; a change by the console then replaces them whole. On a
// running firewall the agent's start moves them; on a stopped one (an
// installation from before the agent's chains runs a script like the usual
// service scripts, whose stop empties INPUT) whose saved table holds other
// programs' INPUT rules the first change is refused with nothing changed,
// and once the officer starts the firewall it moves them.
TEST_P(FwBesideOthers, AnUpgradeKilledAtEachStepIsSettled) {
  test::install_usual_script(env_.fx());
  const std::vector<std::string> input = {kAbove1, kRulesInput, kBelow};
  const std::vector<std::string> set = {kAbove1, "-p tcp -m tcp --dport 22 -j ACCEPT", kBelow};
  struct Case {
    const char* what;
    bool running;
    std::function<bool()> move;  // in the child: true when it went through
  } const cases[] = {
      {"the agent's start", true, [] { return KVFWMakeDef() == 1; }},
      {"SET_IPF_RULES on a stopped firewall", false,
       [this] {
         auto [r, reply] = test::serve_request(do_set_ipf, 1231, kSetWire);
         return reply.fin;
       }},
  };
  for (const Case& c : cases) {
    for (const bool start : {false, true}) {
      int n = 1;
      for (; n < 60; ++n) {
        const std::string when = std::string(c.what) + " killed at step " + std::to_string(n) +
                                 (start ? ", then the start" : ", then a command");
        ASSERT_NO_FATAL_FAILURE(reset()) << when;
        flush();
        for (const std::string& rule : input) iptables("-A INPUT " + rule);
        ASSERT_EQ(FWSave(), 1) << when;
        if (!c.running) {
          ASSERT_EQ(FWStop(), 1) << when;
          const std::string saved = test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables"));
          const std::string rules = env_.get(kKvfwRuleFile);
          auto [r, refused] = test::serve_request(do_set_ipf, 1231, kSetWire);
          ASSERT_TRUE(refused.text) << when;
          EXPECT_NE(refused.text->payload.find("start the firewall first"), std::string::npos) << when;
          EXPECT_TRUE(live_input().empty()) << when << ": refused on a stopped firewall";
          EXPECT_EQ(test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables")), saved) << when;
          EXPECT_EQ(env_.get(kKvfwRuleFile), rules) << when;
          ASSERT_EQ(FWStart(), 1) << when;
        }
        const pid_t child = ::fork();
        if (child == 0) {
          ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(n).c_str(), 1);
          ::_exit(c.move() ? 0 : 3);
        }
        int status = 0;
        ASSERT_TRUE(test::wait_child(child, &status, 0, 60000, "the move killed at its step")) << when;
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << when << ": " << status;
        if (start) {
          EXPECT_EQ(KVFWMakeDef(), 1) << when;
        } else {
          auto [r, reply] = test::serve_request(do_del_fwsrv, 1235, "NOPE");
          ASSERT_TRUE(reply.text) << when;
          EXPECT_EQ(reply.text->payload, "Fail to delete : Not exist. NOPE") << when;
        }
        EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
        const std::vector<std::string> live = live_input();
        EXPECT_TRUE(live == input || live == set) << when << ": live " << ::testing::PrintToString(live);
        EXPECT_EQ(saved_input(), live) << when << ": saved";
        for (const std::string& rule : live) EXPECT_EQ(copies(rule), 1) << when << ": " << rule;
        auto [r, reply] = test::serve_request(do_set_ipf, 1231, kSetWire);
        EXPECT_TRUE(reply.fin) << when;
        EXPECT_EQ(live_input(), set) << when << ": live after SET_IPF_RULES";
        EXPECT_EQ(saved_input(), set) << when << ": saved after SET_IPF_RULES";
        if (HasFailure() || !killed) break;
      }
      EXPECT_LT(n, 60) << c.what << " never finished";
      EXPECT_GT(n, 2) << c.what << " was never killed";
      if (HasFailure()) return;
    }
  }
}

// An upgrade that finds the agent's REJECT twice, neither at the top of
// INPUT where the agent put its rules (another program inserted above it):
// which is the agent's cannot be told, so neither moves, both stay as
// another program's, and the log says why once. The agent's chains are
// built all the same, so the console's next change goes through. On a
// running firewall the agent's start does it; on a stopped one (the usual
// service script: its stop empties INPUT) the first change is refused, for
// the saved table holds other programs' INPUT rules, and once the officer
// starts the firewall the change does it.
TEST_P(FwBesideOthers, AnUpgradeNeverMovesATwinAbove) {
  test::install_usual_script(env_.fx());
  constexpr char kWhy[] = "stand in INPUT more than once, none at its top";
  constexpr char kSsh[] = "-p tcp -m tcp --dport 22 -j ACCEPT";
  const std::vector<std::string> input = {kAbove2, kReject5555, kAbove1, kReject5555, kBelow};
  struct Case {
    const char* what;
    bool running;
    std::function<bool()> first;  // true when it went through
    const char* agents;           // the agent's input chain afterwards
  } const cases[] = {
      {"the agent's start", true, [] { return KVFWMakeDef() == 1; }, kReject5555},
      {"SET_IPF_RULES on a stopped firewall", false,
       [this] {
         auto [r, reply] = test::serve_request(do_set_ipf, 1231, kSetWire);
         return reply.fin;
       },
       kSsh},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(reset()) << c.what;
    put_services();
    env_.put(kKvfwRuleFile, "REJECT|IN|NOLOG|USER|P5555|ANY|ANY|NONE|NONE||0|0|\n");
    flush();
    for (const std::string& rule : input) iptables("-A INPUT " + rule);
    ASSERT_EQ(FWSave(), 1) << c.what;
    if (!c.running) {
      ASSERT_EQ(FWStop(), 1) << c.what;
      EXPECT_FALSE(c.first()) << c.what << ": refused on a stopped firewall";
      EXPECT_TRUE(live_input().empty()) << c.what;
      ASSERT_EQ(FWStart(), 1) << c.what;
    }
    const std::size_t from = env_.fx().read_syslog().size();
    EXPECT_TRUE(c.first()) << c.what << "\n" << env_.fx().read_syslog().substr(from);
    std::vector<std::string> want = {"-j KVIN"};
    want.insert(want.end(), input.begin(), input.end());
    const std::string table = test::run_backend(GetParam(), "-save", "-t filter");
    EXPECT_EQ(test::chain_lines(table, "INPUT"), want) << c.what << ": live INPUT";
    EXPECT_EQ(test::chain_lines(table, "KVIN"), std::vector<std::string>{c.agents}) << c.what << ": live KVIN";
    EXPECT_EQ(saved_input(), live_input()) << c.what << ": saved";
    const std::string log = env_.fx().read_syslog().substr(from);
    const std::size_t said = log.find(kWhy);
    EXPECT_NE(said, std::string::npos) << c.what << ": the log says why\n" << log;
    EXPECT_EQ(log.find(kWhy, said + 1), std::string::npos) << c.what << ": said once\n" << log;
    // The next change replaces the agent's chain and nothing else.
    auto [r, reply] = test::serve_request(do_set_ipf, 1231, kSetWire);
    EXPECT_TRUE(reply.fin) << c.what << "\n" << env_.fx().read_syslog().substr(from);
    want = {kSsh};
    want.insert(want.end(), input.begin(), input.end());
    EXPECT_EQ(live_input(), want) << c.what << ": live after SET_IPF_RULES";
    EXPECT_EQ(saved_input(), want) << c.what << ": saved after SET_IPF_RULES";
  }
}

// The upgrade with a twin below: the agent's old ACCEPT 5555 at the top of
// INPUT, another program's REJECT from 10/8 and its own ACCEPT 5555
// appended after it. The top one moves; when the console then drops 5555,
// the other program's two rules stand in INPUT in their order and no ACCEPT
// 5555 of the agent's is left, live or saved.
TEST_P(FwBesideOthers, AnUpgradeMovesTheRunAtTheTopAndLeavesATwinBelow) {
  put_services();
  env_.put(kKvfwRuleFile, "ACCEPT|IN|NOLOG|USER|P5555|ANY|ANY|NONE|NONE||0|0|\n");
  flush();
  const std::string reject = "-s 10.0.0.0/8 -p tcp -m tcp --dport 5555 -j REJECT --reject-with icmp-port-unreachable";
  for (const std::string& rule : {std::string(kAccept5555), reject, std::string(kAccept5555)})
    iptables("-A INPUT " + rule);
  ASSERT_EQ(FWSave(), 1);
  EXPECT_EQ(KVFWMakeDef(), 1);
  EXPECT_EQ(test::chain_lines(test::run_backend(GetParam(), "-save", "-t filter"), "INPUT"),
            (std::vector<std::string>{"-j KVIN", reject, kAccept5555}));
  auto [r, reply] = test::serve_request(do_set_ipf, 1231, "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
  EXPECT_TRUE(reply.fin);
  const std::vector<std::string> want = {"-p tcp -m tcp --dport 22 -j ACCEPT", reject, kAccept5555};
  EXPECT_EQ(live_input(), want) << "live after SET_IPF_RULES";
  EXPECT_EQ(saved_input(), want) << "saved after SET_IPF_RULES";
  EXPECT_EQ(copies(kAccept5555), 1);
}

// An upgrade whose save fails once: its move is put back whole, the
// agent's chains that it made taken out again, so the next change still
// finds and moves the agent's rules from before them, and none is left in
// INPUT.
TEST_P(FwBesideOthers, AnUpgradePutBackLeavesNoChainThatHidesTheRulesFromBefore) {
  const std::string fwcontrol = env_.fx().kv_path("sbin", "fwcontrol");
  const std::string once = env_.fx().base() + "/save-fails-once";
  ASSERT_EQ(::rename(fwcontrol.c_str(), (fwcontrol + ".real").c_str()), 0);
  test::write_file(fwcontrol,
                   "#!/bin/sh\nif [ \"$1\" = save ] && rm " + once + " 2>/dev/null; then exit 1; fi\nexec " +
                       fwcontrol + ".real \"$@\"\n",
                   0755);
  const std::vector<std::string> input = {kAbove1, kRulesInput, kBelow};
  flush();
  for (const std::string& rule : input) iptables("-A INPUT " + rule);
  ASSERT_EQ(FWSave(), 1);
  test::write_file(once, "");
  EXPECT_EQ(KVFWMakeDef(), 1);
  EXPECT_FALSE(env_.exists(once)) << "the start saved nothing";
  EXPECT_EQ(live_input(), input) << "live after the start";
  EXPECT_EQ(copies(kRulesInput), 1);
  auto [r, reply] = test::serve_request(do_set_ipf, 1231, kSetWire);
  EXPECT_TRUE(reply.fin);
  const std::vector<std::string> want = {kAbove1, "-p tcp -m tcp --dport 22 -j ACCEPT", kBelow};
  EXPECT_EQ(live_input(), want) << "live after SET_IPF_RULES";
  EXPECT_EQ(saved_input(), want) << "saved after SET_IPF_RULES";
}

INSTANTIATE_TEST_SUITE_P(Backends, FwBesideOthers, ::testing::Values("nft", "legacy"), test::backend_name);
}  // namespace
}  // namespace kv
