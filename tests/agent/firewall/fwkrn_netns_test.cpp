// The translation against the real iptables, nft and legacy backends, in a
// private network namespace.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/toolrun.h"

#include "firewall/fwkrn.h"
#include "firewall/fwlegacy_rules.h"
#include "fw_env.h"
#include "fw_netns.h"
#include "fwkrn_fixture.h"
#include "overtaken_read.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::krn;
using test::krn_text;
using test::saved_rules;

class FwKrnLive : public test::RealFirewall {
 protected:
  void SetUp() override {
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    KVFWKrnListInit(&list_);
  }
  void TearDown() override {
    KVFWListClear(&list_);
    RealFirewall::TearDown();
  }
  void add(const KVFWKrnRule& r) { KVFWListAppend(&list_, &r, sizeof r, 0); }
  void set_running() { test::write_file(env_.fx().sys_path("/var/lock/subsys/iptables"), ""); }
  bool running() {
    struct stat st {};
    return ::stat(env_.fx().sys_path("/var/lock/subsys/iptables").c_str(), &st) == 0;
  }
  test::FwEnv env_;
  KVFWList list_;
};

const KVFWKrnRule kR1 = krn({.proto = 6, .dport_op = kPortEq, .dport1 = 22, .src = "10.0.0.0", .src_mask = "255.0.0.0",
                             .log = 1});
const KVFWKrnRule kR2 = krn({.proto = 17, .sport_op = kPortEq, .sport1 = 1024, .dport_op = kPortRange, .dport1 = 20,
                             .dport2 = 21, .action = 2, .iface = "eth0"});
const KVFWKrnRule kR3 = krn({.proto = 0, .dst = "192.168.1.0", .dst_mask = "255.255.255.0", .direction = 2});

TEST_P(FwKrnLive, AppliedRulesReadBackEqual) {
  set_running();
  add(kR1);
  add(kR2);
  add(kR3);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 4);  // the LOG command counts
  const std::vector<std::string> input = saved_rules(GetParam(), "INPUT");
  ASSERT_EQ(input.size(), 3u);
  EXPECT_NE(input[0].find("--dport 22 -j LOG"), std::string::npos) << input[0];
  EXPECT_NE(input[1].find("--dport 22 -j ACCEPT"), std::string::npos) << input[1];
  EXPECT_NE(input[2].find("-i eth0"), std::string::npos) << input[2];
  EXPECT_NE(input[2].find("-j REJECT"), std::string::npos) << input[2];
  const std::vector<std::string> output = saved_rules(GetParam(), "OUTPUT");
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0], "-d 192.168.1.0/24 -j ACCEPT");
  EXPECT_TRUE(running());

  KVFWList back;
  KVFWKrnListInit(&back);
  FwListGuard guard(back);
  ASSERT_EQ(KVFWKrnInfoGet(&back), 3);
  std::vector<std::string> got;
  for (KVFWNode* n = back.head; n != nullptr; n = n->next) got.push_back(krn_text(*fw_elem<KVFWKrnRule>(n)));
  EXPECT_EQ(got, (std::vector<std::string>{krn_text(kR1), krn_text(kR2), krn_text(kR3)}));

  // Rebuilt from what was read, the chains come out the same.
  ASSERT_EQ(KVFWKrnInfoSet(&back), 4);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), input);
}

TEST_P(FwKrnLive, ARefusedRulePutsTheChainsBack) {
  set_running();
  add(kR1);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 2);
  const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
  // Other chains are never flushed.
  test::run_backend(GetParam(), "", "-A FORWARD -p tcp --dport 99 -j ACCEPT");

  KVFWListClear(&list_);
  add(kR2);
  add(krn({.proto = 6, .iface = "eth0123456789abcd"}));  // over 15 characters: iptables refuses
  add(kR3);
  EXPECT_EQ(KVFWKrnInfoSet(&list_), -1);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before);
  EXPECT_TRUE(saved_rules(GetParam(), "OUTPUT").empty());
  EXPECT_EQ(saved_rules(GetParam(), "FORWARD").size(), 1u);
  EXPECT_TRUE(running());
  EXPECT_NE(env_.fx().read_syslog().find("Fail to create Firewall rule : "), std::string::npos);
  // iptables names the line it refused: the log names that rule's command.
  EXPECT_NE(env_.fx().read_syslog().find("Fail to create Firewall rule : " + env_.fx().sys_path("/sbin/iptables") +
                                         " -I KVIN 2 -p tcp -j ACCEPT -i eth0123456789abcd."),
            std::string::npos);
}

// Rule fields come from files: one that would end or split its line of the
// transaction is refused before anything changes.
TEST_P(FwKrnLive, AFieldThatWouldInjectIntoTheTransactionChangesNothing) {
  set_running();
  add(kR1);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 2);
  const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
  const char* injections[] = {"eth0\n-I INPUT 1 -j ACCEPT\n", "eth0\t-s\t0.0.0.0/0", "eth0 -j ACCEPT",
                              "eth0\r"};
  for (const char* iface : injections) {
    KVFWListClear(&list_);
    add(kR2);
    add(krn({.proto = 6, .iface = iface}));
    EXPECT_EQ(KVFWKrnInfoSet(&list_), -1) << iface;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before) << iface;
  }
  // The address fields alike.
  KVFWListClear(&list_);
  add(krn({.proto = 0, .src = "10.0.0.0", .src_mask = "255.0.0.0\n-I INPUT 1 -p all"}));
  EXPECT_EQ(KVFWKrnInfoSet(&list_), -1);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before);
}

// A second process lists INPUT again and again while 500 rules replace 100:
// every listing is the whole old set or the whole new one.
TEST_P(FwKrnLive, ASetOf500RulesIsNeverSeenInPart) {
  set_running();
  const auto rules = [](int n, int first_port) {
    std::vector<KVFWKrnRule> out;
    for (int i = 0; i < n; ++i)
      out.push_back(krn({.proto = i % 2 == 0 ? 6 : 17, .dport_op = kPortEq, .dport1 = first_port + i,
                         .action = i % 7 == 0 ? 2 : 1, .direction = i % 5 == 0 ? 2 : 1}));
    return out;
  };
  for (const KVFWKrnRule& r : rules(100, 20000)) add(r);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 100);
  const std::string listing = test::backend_binary(GetParam(), "") + " -S KVIN";
  std::string old_set;
  ASSERT_EQ(run_tool_output(listing, old_set, 1u << 20), 1);
  KVFWListClear(&list_);
  for (const KVFWKrnRule& r : rules(500, 1000)) add(r);

  std::atomic<bool> stop{false};
  std::promise<void> first;
  std::vector<std::string> seen;
  std::thread sampler([&] {
    const auto sample = [&] {
      std::string out;
      if (run_tool_output(listing, out, 1u << 20) == 1) seen.push_back(out);
    };
    sample();
    first.set_value();
    while (!stop) sample();
    sample();  // begun after the apply returned
  });
  first.get_future().wait();
  const int applied = KVFWKrnInfoSet(&list_);
  stop = true;
  sampler.join();
  ASSERT_EQ(applied, 500);
  std::string new_set;
  ASSERT_EQ(run_tool_output(listing, new_set, 1u << 20), 1);
  ASSERT_NE(new_set, old_set);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), old_set);
  EXPECT_EQ(seen.back(), new_set);
  int partial = 0;
  for (const std::string& s : seen)
    if (s != old_set && s != new_set) ++partial;
  EXPECT_EQ(partial, 0) << "of " << seen.size() << " listings";
}

// A running firewall's rules reach the restore before pkgcheck answers and
// before the snapshot is taken; it commits only after both.
TEST_P(FwKrnLive, RulesGivenEarlyAreNeverCommittedUnchecked) {
  set_running();
  add(kR1);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 2);
  const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
  KVFWListClear(&list_);
  add(kR2);
  add(kR3);

  // Not installed (pkgcheck fails, the restore is still there): nothing changes.
  const std::string ipt = env_.fx().sys_path("/sbin/iptables");
  ASSERT_EQ(::rename(ipt.c_str(), (ipt + ".off").c_str()), 0);
  EXPECT_EQ(KVFWKrnInfoSet(&list_), 0);
  ASSERT_EQ(::rename((ipt + ".off").c_str(), ipt.c_str()), 0);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before);
  EXPECT_TRUE(saved_rules(GetParam(), "OUTPUT").empty());

  // A save that fails: the snapshot, taken before the commit, is put back.
  const std::string conf = env_.fx().sys_path("/etc/sysconfig");
  test::remove_tree(conf);
  test::write_file(conf, "");
  EXPECT_EQ(KVFWKrnInfoSet(&list_), -1);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before);
  EXPECT_TRUE(saved_rules(GetParam(), "OUTPUT").empty());
  EXPECT_TRUE(running());
  EXPECT_NE(env_.fx().read_syslog().find("Fail to save Firewall Rule : "), std::string::npos);
}

// The processes still running whose command line names path.
std::vector<pid_t> running_from(const std::string& path) {
  std::vector<pid_t> found;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0 || pid == ::getpid()) continue;
    std::string cmdline = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(path) != std::string::npos && test::running(pid)) found.push_back(pid);
  }
  ::closedir(d);
  return found;
}

// The restore runs, given every rule but the COMMIT, while the snapshot is
// taken: a snapshot that fails, or hangs (a child of it holding its output)
// until the deadline, ends the apply with nothing committed, the restore
// and what the snapshot started ended, and the next apply goes through (on
// legacy no restore is left holding the xtables lock).
TEST_P(FwKrnLive, ASnapshotThatFailsOrHangsCommitsNothingTheRestoreWasGiven) {
  set_running();
  add(kR1);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 2);
  const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
  const std::string saved_path = env_.fx().sys_path("/etc/sysconfig/iptables");
  const std::string saved = test::read_file(saved_path);
  const std::string save = env_.fx().sys_path("/sbin/iptables-save");
  const std::string real_save = test::backend_binary(GetParam(), "-save");
  const std::string sleeper_pid = env_.fx().base() + "/sleeper.pid";
  struct Case {
    const char* name;
    std::string snapshot;  // what the snapshot's iptables-save does
  } cases[] = {
      {"fails", "exit 1"},
      {"hangs", "sleep 20 & echo $! > " + sleeper_pid + "; wait; exit 0"},
  };
  ::setenv("KV_TEST_TOOL_DEADLINE_MS", "1000", 1);
  for (const Case& c : cases) {
    ::unlink(save.c_str());
    ::unlink(sleeper_pid.c_str());
    // fwcontrol's save (after a commit) still gets the real one.
    test::write_file(save,
                     "#!/bin/bash\nif [ \"$(cat /proc/$PPID/comm)\" = fwcontrol ]; then exec " + real_save +
                         " \"$@\"; fi\n" + c.snapshot + "\n",
                     0755);
    KVFWListClear(&list_);
    add(kR2);
    add(kR3);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(KVFWKrnInfoSet(&list_), -1) << c.name;
    const auto took = std::chrono::steady_clock::now() - t0;
    // Within the lowered deadline's reach, never the hang's 20 s.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before) << c.name;
    EXPECT_TRUE(saved_rules(GetParam(), "OUTPUT").empty()) << c.name;
    EXPECT_EQ(test::read_file(saved_path), saved) << c.name;
    EXPECT_TRUE(running()) << c.name;
    EXPECT_NE(env_.fx().read_syslog().find("Fail to save current Firewall Rulesets : "), std::string::npos)
        << c.name;
    EXPECT_EQ(running_from(env_.fx().sys_path("/sbin/")), std::vector<pid_t>{}) << c.name;
    const std::string pid_line = test::read_file(sleeper_pid);
    if (!pid_line.empty()) {
      EXPECT_FALSE(test::running(static_cast<pid_t>(std::stol(pid_line)))) << c.name;
    }
  }
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
  ::unlink(save.c_str());
  ASSERT_EQ(::symlink(real_save.c_str(), save.c_str()), 0);
  EXPECT_EQ(KVFWKrnInfoSet(&list_), 2);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT").size(), 1u);
  EXPECT_EQ(saved_rules(GetParam(), "OUTPUT").size(), 1u);
}

// The apply's programs start before the list is translated: a list refused
// there ends and reaps them all, commits nothing, and the next apply goes
// through, running firewall or stopped.
TEST_P(FwKrnLive, AListRefusedInTranslationEndsTheProgramsStartedForIt) {
  for (const bool was_running : {true, false}) {
    if (was_running) set_running();
    KVFWListClear(&list_);
    add(kR1);
    ASSERT_EQ(KVFWKrnInfoSet(&list_), 2) << was_running;
    const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
    const std::string saved = test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables"));
    KVFWListClear(&list_);
    add(kR2);
    add(krn({.proto = 256}));  // no protocol iptables can name
    EXPECT_EQ(KVFWKrnInfoSet(&list_), -1) << was_running;
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before) << was_running;
    EXPECT_EQ(test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables")), saved) << was_running;
    EXPECT_EQ(running(), was_running);
    EXPECT_EQ(running_from(env_.fx().sys_path("/sbin/")), std::vector<pid_t>{}) << was_running;
    KVFWListClear(&list_);
    add(kR2);
    EXPECT_EQ(KVFWKrnInfoSet(&list_), 1) << was_running;
    ::unlink(env_.fx().sys_path("/var/lock/subsys/iptables").c_str());
  }
}

// A rule another program appends between the put-back's check and its
// restore stays behind the rules put back, which keep their places.
TEST_P(FwKrnLive, APutBackKeepsTheRulesBeforeOneAppendedMeanwhile) {
  set_running();
  add(kR1);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 2);
  std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
  KVFWListClear(&list_);
  add(kR2);
  const std::string conf = env_.fx().sys_path("/etc/sysconfig");
  test::remove_tree(conf);
  test::write_file(conf, "");
  const auto got = test::read_overtaken(
      "fw_put_back", [&] { return std::to_string(KVFWKrnInfoSet(&list_)); },
      [&] { test::run_backend(GetParam(), "", "-A INPUT -p tcp -j ACCEPT"); });
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "-1");
  before.push_back("-p tcp -j ACCEPT");
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before);
}

// The saved table the next start loads is compared as the live chains are:
// one that says otherwise than the rules applied (here fwcontrol's own
// iptables-save drops a port; the agent's read of the live chains would not)
// fails the change, which is put back and saved again.
TEST_P(FwKrnLive, ASavedTableOtherThanTheRulesAppliedFailsAndIsSavedAgain) {
  set_running();
  add(kR1);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 2);
  const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
  const std::string save = env_.fx().sys_path("/sbin/iptables-save");
  ASSERT_EQ(::unlink(save.c_str()), 0);
  test::write_file(save,
                   "#!/bin/bash\nif [ \"$(cat /proc/$PPID/comm)\" = fwcontrol ]; then " +
                       test::backend_binary(GetParam(), "-save") + " \"$@\" | sed 's/ --sport 1024//'; exit; fi\nexec " +
                       test::backend_binary(GetParam(), "-save") + " \"$@\"\n",
                   0755);
  KVFWListClear(&list_);
  add(kR2);
  EXPECT_EQ(KVFWKrnInfoSet(&list_), -1);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before);
  std::vector<std::string> in_saved;
  const std::string table = test::read_file(env_.fx().sys_path("/etc/sysconfig/iptables"));
  in_saved = test::rules_in_force(table, "INPUT");
  EXPECT_EQ(in_saved, before);
  EXPECT_NE(env_.fx().read_syslog().find("KVIN holds at 1 another rule than the one applied"), std::string::npos);
}

// The put-back removes each committed rule by what it is: every form a rule
// can take (LOG, REJECT, fragments, flags, negated and open ranges, other
// protocols, hosts, interfaces) is found again, so a failed save puts the
// chains back whole.
TEST_P(FwKrnLive, AFailedSavePutsBackEveryFormOfRule) {
  set_running();
  add(kR1);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 2);
  const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
  KVFWListClear(&list_);
  add(kR1);
  add(kR2);
  add(kR3);
  add(krn({.proto = 6, .dport_op = kPortNoRange, .dport1 = 20, .dport2 = 21, .log = 1, .tcp_flags = 0x3F02}));
  add(krn({.proto = 6, .sport_op = kPortGe, .sport1 = 1024, .action = 2, .tcp_flags = 0x1202}));
  add(krn({.proto = 47, .src = "10.9.9.9", .src_mask = "", .direction = 2, .options = kOptFrag, .iface = "eth1"}));
  add(krn({.proto = 1, .src = "", .src_mask = "255.255.255.0", .dst = "10.1.2.3", .dst_mask = "255.255.0.0"}));
  add(krn({.proto = 0}));
  const std::string conf = env_.fx().sys_path("/etc/sysconfig");
  test::remove_tree(conf);
  test::write_file(conf, "");
  EXPECT_EQ(KVFWKrnInfoSet(&list_), -1);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before);
  EXPECT_TRUE(saved_rules(GetParam(), "OUTPUT").empty());
  EXPECT_EQ(env_.fx().read_syslog().find("does not hold exactly the rules just applied"), std::string::npos);
}

// A restore that refuses its input and ends while it is still being given
// the rules (here one whose child keeps its input open, so its end is seen
// before the send fails): the log names the refused rule and iptables'
// reason, as for a refusal seen at the COMMIT.
TEST_P(FwKrnLive, ARestoreEndedWhileGivenItsRulesNamesTheRuleItRefused) {
  set_running();
  const std::string restore = env_.fx().sys_path("/sbin/iptables-restore");
  const std::string real_restore = test::backend_binary(GetParam(), "-restore");
  ASSERT_EQ(::unlink(restore.c_str()), 0);
  // Line 5 of the transaction: the table, two flushes, then the second rule.
  test::write_file(restore,
                   "#!/bin/bash\nif [ -S /dev/stdin ]; then echo 'Bad argument: Error occurred at line: 5' >&2; "
                   "sleep 3 <&0 & exit 2; fi\nexec " +
                       real_restore + " \"$@\"\n",
                   0755);
  // More than a socket's buffer: the apply is still sending when the restore ends.
  for (int i = 0; i < 8000; ++i) add(krn({.proto = 6, .dport_op = kPortEq, .dport1 = 1000 + i}));
  EXPECT_EQ(KVFWKrnInfoSet(&list_), -1);
  EXPECT_TRUE(saved_rules(GetParam(), "INPUT").empty());
  const std::string log = env_.fx().read_syslog();
  const std::size_t at = log.find("Fail to create Firewall rule : ");
  ASSERT_NE(at, std::string::npos);
  const std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find(env_.fx().sys_path("/sbin/iptables") + " -I KVIN 2 "), std::string::npos) << line;
  EXPECT_NE(log.find("Bad argument: Error occurred at line: 5"), std::string::npos);
  ::unlink(restore.c_str());
  ASSERT_EQ(::symlink(real_restore.c_str(), restore.c_str()), 0);
}

// Every rule line of chain in an iptables-save text, whole: a rule with
// neither a match nor a target is printed as "-A <chain>" alone.
std::vector<std::string> chain_lines_of(const std::string& table, const std::string& chain) {
  std::vector<std::string> lines;
  for (std::size_t p = 0, e; p < table.size(); p = e + 1) {
    e = std::min(table.find('\n', p), table.size());
    const std::string line = table.substr(p, e - p);
    if (line == "-A " + chain || line.starts_with("-A " + chain + " ")) lines.push_back(line);
  }
  return lines;
}

// A rule with neither a match nor a target (a counter another program keeps)
// is a rule like any other: a put-back restores it in its place, and a saved
// table that holds one more such rule than was applied is not what was
// applied; nor is one whose INPUT lacks the jump to the agent's chain.
TEST_P(FwKrnLive, ARuleWithoutMatchOrTargetIsARuleOfItsChain) {
  const std::string conf = env_.fx().sys_path("/etc/sysconfig");
  const std::string save = env_.fx().sys_path("/sbin/iptables-save");
  const std::string real_save = test::backend_binary(GetParam(), "-save");
  struct Case {
    const char* name;
    std::function<void()> fault;  // makes the change fail once its rules are live
  } cases[] = {
      {"a failed save", [&] {
         test::remove_tree(conf);
         test::write_file(conf, "");
       }},
      {"a saved table with one more rule", [&] {
         ::unlink(save.c_str());
         test::write_file(save,
                          "#!/bin/bash\nif [ \"$(cat /proc/$PPID/comm)\" = fwcontrol ]; then " + real_save +
                              " \"$@\" | sed 's/^COMMIT$/-A KVIN\\nCOMMIT/'; exit; fi\nexec " + real_save +
                              " \"$@\"\n",
                          0755);
       }},
      {"a saved table without the jump to the agent's input chain", [&] {
         ::unlink(save.c_str());
         test::write_file(save,
                          "#!/bin/bash\nif [ \"$(cat /proc/$PPID/comm)\" = fwcontrol ]; then " + real_save +
                              " \"$@\" | sed '/^-A INPUT -j KVIN$/d'; exit; fi\nexec " + real_save + " \"$@\"\n",
                          0755);
       }},
  };
  for (const Case& c : cases) {
    set_running();
    KVFWListClear(&list_);
    add(kR1);
    ASSERT_EQ(KVFWKrnInfoSet(&list_), 2) << c.name;
    test::run_backend(GetParam(), "", "-I KVIN 2");
    const std::vector<std::string> before = chain_lines_of(test::run_backend(GetParam(), "-save", "-t filter"), "KVIN");
    ASSERT_EQ(before.size(), 3u) << c.name;
    ASSERT_EQ(before[1], "-A KVIN") << c.name;
    c.fault();
    KVFWListClear(&list_);
    add(kR2);
    EXPECT_EQ(KVFWKrnInfoSet(&list_), -1) << c.name;
    EXPECT_EQ(chain_lines_of(test::run_backend(GetParam(), "-save", "-t filter"), "KVIN"), before) << c.name;
    // Every case from the same start.
    test::remove_tree(conf);
    ::unlink(save.c_str());
    ASSERT_EQ(::symlink(real_save.c_str(), save.c_str()), 0);
    flush();
  }
}

TEST_P(FwKrnLive, AStoppedFirewallIsStartedForTheWorkAndStoppedAgain) {
  add(kR2);
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 1);
  EXPECT_FALSE(running());
  EXPECT_TRUE(saved_rules(GetParam(), "INPUT").empty());  // stopped: the chain is empty

  KVFWList back;
  KVFWKrnListInit(&back);
  FwListGuard guard(back);
  ASSERT_EQ(KVFWKrnInfoGet(&back), 1);  // the saved rule, read from a started firewall
  EXPECT_EQ(krn_text(*fw_elem<KVFWKrnRule>(back.head)), krn_text(kR2));
  EXPECT_FALSE(running());
}

// Live chains the readers cannot represent: each read fails, tells why, and
// leaves the chain as it was. The legacy reader also refuses what its
// records cannot hold (an interface, the fragment mark).
TEST_P(FwKrnLive, ChainsTheReadersCannotRepresent) {
  set_running();
  struct Case {
    std::vector<const char*> rules;
    bool current, legacy;  // readable
  } cases[] = {
      {{"-m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT"}, false, false},
      {{"-p tcp -m multiport --dports 22,80 -j ACCEPT"}, false, false},
      {{"-p tcp ! --dport 22 -j ACCEPT"}, true, false},  // NORANGE 22:22 for the current reader
      {{"-m comment --comment x -j ACCEPT"}, false, false},
      {{"-p tcp --dport 22 -j ACCEPT", "-j LOG"}, false, false},
      {{"-j LOG --log-prefix x", "-j ACCEPT"}, false, false},
      {{"-p udp --dport 53 -j LOG", "-p udp --dport 54 -j ACCEPT"}, false, false},
      {{"-p tcp -j REJECT --reject-with tcp-reset"}, false, false},
      {{"-i lo -j ACCEPT"}, true, false},
      {{"-p udp -j LOG", "-p udp -j REJECT"}, true, true},
  };
  for (const Case& c : cases) {
    flush();
    // In the agent's chains, as its apply leaves them.
    test::run_backend(GetParam(), "", "-N KVIN");
    test::run_backend(GetParam(), "", "-N KVOUT");
    test::run_backend(GetParam(), "", "-A INPUT -j KVIN");
    for (const char* r : c.rules) test::run_backend(GetParam(), "", std::string("-A KVIN ") + r);
    const std::vector<std::string> before = saved_rules(GetParam(), "INPUT");
    ASSERT_EQ(before.size(), c.rules.size()) << c.rules[0];
    KVFWList back;
    KVFWKrnListInit(&back);
    FwListGuard guard(back);
    FwReadFailure why = FwReadFailure::kFailed;
    const int n = KVFWKrnInfoGet(&back, &why);
    EXPECT_EQ(n, c.current ? 1 : -1) << c.rules[0];
    if (!c.current) {
      EXPECT_EQ(why, FwReadFailure::kUnreadable) << c.rules[0];
    }
    std::vector<FWRule> legacy;
    EXPECT_EQ(RuleParse(legacy), c.legacy ? 1 : -1) << c.rules[0];
    EXPECT_EQ(saved_rules(GetParam(), "INPUT"), before);
    EXPECT_TRUE(running());
  }
}

// Packets through the loopback of the private namespace, with the sources
// 10.9.9.8 and 10.9.9.9 on it.
class Loopback {
 public:
  Loopback() {
    run_tool("/usr/sbin/ip link set lo up");
    for (const char* a : {"10.9.9.8/32", "10.9.9.9/32"})
      run_tool(std::string("/usr/sbin/ip addr replace ") + a + " dev lo");
    // Datagrams to 10.9.9.9:9999 are received: no error comes back.
    sink_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in a = addr("10.9.9.9", 9999);
    ok_ = sink_ >= 0 && ::bind(sink_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  ~Loopback() {
    if (sink_ >= 0) ::close(sink_);
  }
  bool ok() const { return ok_; }
  static sockaddr_in addr(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }
  static void udp(const char* from, const char* to, int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in src = addr(from, 0), dst = addr(to, port);
    ::bind(fd, reinterpret_cast<const sockaddr*>(&src), sizeof src);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    ::close(fd);
  }
  // One connection-opening segment; the reset that answers it goes to a
  // port above 1023.
  static void tcp(const char* to, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const sockaddr_in dst = addr(to, port);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    ::close(fd);
  }
  static void raw(int proto, const char* to) {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, proto);
    const sockaddr_in dst = addr(to, 0);
    const char payload[8] = {};
    ::sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst);
    ::close(fd);
  }

 private:
  int sink_ = -1;
  bool ok_ = false;
};

// The packet counts of a chain's rules, in order.
std::vector<long> packet_counts(const std::string& backend, const char* chain) {
  std::vector<long> counts;
  const std::string out = test::run_backend(backend, "", std::string("-L ") + chain + " -v -x -n --line-numbers");
  std::size_t p = 0;
  while (p < out.size()) {
    std::size_t e = out.find('\n', p);
    if (e == std::string::npos) e = out.size();
    const std::string line = out.substr(p, e - p);
    p = e + 1;
    char* end = nullptr;
    if (std::strtol(line.c_str(), &end, 10) > 0) counts.push_back(std::strtol(end, nullptr, 10));
  }
  return counts;
}

// Ports below 1024, protocol 47 and one host, each in an ACCEPT rule (and a
// negated range): the live rules match exactly those packets, and read back
// they build the same rules again. A rule that cannot be matched exactly is
// refused with nothing changed.
TEST_P(FwKrnLive, OperatorsProtocolsAndHostsMatchExactlyWhatTheySay) {
  set_running();
  add(krn({.proto = 6, .dport_op = kPortLt, .dport1 = 1024}));
  add(krn({.proto = 47}));
  add(krn({.proto = 0, .src = "10.9.9.9", .src_mask = ""}));
  add(krn({.proto = 17, .dport_op = kPortNoRange, .dport1 = 1, .dport2 = 1023}));
  ASSERT_EQ(KVFWKrnInfoSet(&list_), 4);
  const std::vector<std::string> written = {
      "-p tcp -m tcp --dport 0:1023 -j ACCEPT",
      "-p gre -j ACCEPT",
      "-s 10.9.9.9/32 -j ACCEPT",
      "-p udp -m udp ! --dport 1:1023 -j ACCEPT",
  };
  ASSERT_EQ(saved_rules(GetParam(), "INPUT"), written);

  Loopback lo;
  ASSERT_TRUE(lo.ok());
  Loopback::tcp("127.0.0.1", 80);            // rule 1
  Loopback::tcp("127.0.0.1", 2000);          // none
  Loopback::raw(47, "127.0.0.1");            // rule 2
  Loopback::raw(50, "127.0.0.1");            // none
  Loopback::udp("10.9.9.9", "10.9.9.9", 9999);  // rule 3
  Loopback::udp("10.9.9.8", "10.9.9.8", 53);    // none: from another host, to a port below 1024
  Loopback::udp("10.9.9.8", "10.9.9.9", 9999);  // rule 4
  const std::vector<long> want = {1, 1, 1, 1};
  std::vector<long> got;
  test::true_within(std::chrono::seconds(60), [&] { return (got = packet_counts(GetParam(), "KVIN")) == want; },
                    std::chrono::milliseconds(20));
  EXPECT_EQ(got, want) << "the packets' counts within 60 s";

  KVFWList back;
  KVFWKrnListInit(&back);
  FwListGuard guard(back);
  ASSERT_EQ(KVFWKrnInfoGet(&back), 4);
  ASSERT_EQ(KVFWKrnInfoSet(&back), 4);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), written);

  // Ports of protocol 47 have no exact match: refused, nothing changes.
  KVFWListClear(&list_);
  add(kR1);
  add(krn({.proto = 47, .dport_op = kPortEq, .dport1 = 22}));
  EXPECT_EQ(KVFWKrnInfoSet(&list_), -1);
  EXPECT_EQ(saved_rules(GetParam(), "INPUT"), written);
  EXPECT_TRUE(running());
}

INSTANTIATE_TEST_SUITE_P(Backends, FwKrnLive, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv
