// A firewall that is not running, as a boot leaves it (the filter table
// empty), with the stand-in control program as installed, on the real
// iptables of a private network namespace: every write on it leaves the live
// table exactly as it was, the saved table keeps every other program's line,
// and KVFW.Dat is the officer's or the request is refused with all three
// unchanged and the reason in the reply.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/messages.h"
#include "core/toolrun.h"
#include "firewall/fwcmds.h"
#include "firewall/fwctl_cmds.h"
#include "firewall/fwdefaults.h"
#include "firewall/fwfile.h"
#include "firewall/fwlegacy_rules.h"
#include "fw_env.h"
#include "fw_netns.h"
#include "fwlegacy_fixture.h"
#include "kv/euckr.h"
#include "kv/seams.h"
#include "proc_wait.h"

namespace kv {
namespace {

constexpr char kAgentRule[] = "ACCEPT|IN|NOLOG|USER|Korvandel|ANY|ANY|";

// Another program's plain rules in INPUT and OUTPUT, as its own save left them.
constexpr char kOthersSave[] =
    "*filter\n"
    ":INPUT ACCEPT [0:0]\n"
    ":FORWARD ACCEPT [0:0]\n"
    ":OUTPUT ACCEPT [0:0]\n"
    "-A INPUT -p tcp -m tcp --dport 2222 -j REJECT --reject-with icmp-port-unreachable\n"
    "-A OUTPUT -p tcp -m tcp --dport 2223 -j REJECT --reject-with icmp-port-unreachable\n"
    "COMMIT\n";
// The agent's chain alone, as the stand-in saves it.
constexpr const char* kAgentSave = test::kAgentOnlySave;
// The agent's chain beside a ban tool's chain.
constexpr char kBanSave[] =
    "*filter\n"
    ":INPUT ACCEPT [0:0]\n"
    ":FORWARD ACCEPT [0:0]\n"
    ":OUTPUT ACCEPT [0:0]\n"
    ":KVIN - [0:0]\n"
    ":KVOUT - [0:0]\n"
    ":f2b-sshd - [0:0]\n"
    "-A INPUT -j KVIN\n"
    "-A OUTPUT -j KVOUT\n"
    "-A f2b-sshd -s 203.0.113.7/32 -j REJECT --reject-with icmp-port-unreachable\n"
    "-A KVIN -p tcp -m tcp --dport 5002 -j ACCEPT\n"
    "COMMIT\n";

constexpr char kStartFirst[] = "start the firewall first";

// The rule lines of a saved table that are not the agent's.
std::vector<std::string> others_of(const std::string& table) {
  std::vector<std::string> out;
  std::size_t p = 0;
  while (p < table.size()) {
    std::size_t e = table.find('\n', p);
    if (e == std::string::npos) e = table.size();
    const std::string line = table.substr(p, e - p);
    p = e + 1;
    if (line.starts_with("-A ") && !line.starts_with("-A KV") && line.find("-j KV") == std::string::npos)
      out.push_back(line);
  }
  return out;
}

class FwBoot : public test::RealFirewall {
 protected:
  void SetUp() override {
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    agent_config().port = 5002;
    set_session_language(1);
    ::mkdir(env_.fx().sys_path("/etc").c_str(), 0755);
    ::mkdir(env_.fx().sys_path("/etc/sysconfig").c_str(), 0755);
    put_files();
  }
  void TearDown() override {
    if (!IsSkipped()) {
      iptables("-P FORWARD ACCEPT");
      set_session_language(1);
    }
    RealFirewall::TearDown();
  }
  void put_files() {
    env_.put(kKvfwSrvFile, test::kAgentServices);
    env_.put(kKvfwNwkFile, test::kAnyNetwork);
    env_.put(kKvfwRuleFile, test::kAgentRuleFile);
  }
  void iptables(const std::string& args) { test::run_backend(GetParam(), "", args); }
  std::string live() { return test::bare(test::run_backend(GetParam(), "-save", "-t filter")); }
  std::string saved_path() { return env_.fx().sys_path("/etc/sysconfig/iptables"); }
  std::string lock_path() { return env_.fx().sys_path("/var/lock/subsys/iptables"); }
  bool running() {
    struct stat st {};
    return ::lstat(lock_path().c_str(), &st) == 0;
  }
  test::FwEnv env_;
};

// Every write on a stopped firewall over each saved table (none, the
// agent's, another program's INPUT and OUTPUT rules, a ban chain behind a
// link at the saved table's name): the live table stays exactly as it was,
// the saved table keeps every other program's line, and KVFW.Dat is the
// officer's or the refusal changed nothing and says why.
TEST_P(FwBoot, EveryStoppedWriteLeavesTheLiveTableAsItWas) {
  struct Saved {
    const char* what;
    const char* table;  // null: none
    bool link;
    bool refused;
  } const saves[] = {
      {"no saved table", nullptr, false, false},
      {"the agent's saved chain", kAgentSave, false, false},
      {"another program's INPUT and OUTPUT rules", kOthersSave, false, true},
      {"a ban chain behind a link", kBanSave, true, true},
  };
  struct Write {
    const char* what;
    std::function<bool()> run;  // true when answered as done
    const char* file;           // the file it changes, and what it holds after
    std::string after;
  };
  const std::vector<Write> writes = {
      {"SET_IPF_RULES",
       [&] {
         auto [r, reply] = test::serve_request(do_set_ipf, 1231, "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
         if (!reply.fin) {
           EXPECT_NE(test::reply_text(reply).find(kStartFirst), std::string::npos) << test::reply_text(reply);
         }
         return reply.fin;
       },
       kKvfwRuleFile, "ACCEPT|IN|NOLOG|USER|SSH|ANY|ANY|NONE|NONE||0|0|\n"},
      {"MOD_IPF_SRV of a service in use",
       [&] {
         auto [r, reply] = test::serve_request(do_mod_fwsrv, 1234, "Korvandel|6|0|0|0|0|5003|0|1|0|\n");
         if (!reply.fin) {
           EXPECT_NE(test::reply_text(reply).find(kStartFirst), std::string::npos) << test::reply_text(reply);
         }
         return reply.fin;
       },
       kKvfwSrvFile,
       "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nSSH|6|0|0|0|NONE|22|0|EQ|0|\nKorvandel|6|0|0|0|NONE|5003|0|EQ|0|\n"},
      {"SAVE_IPF", [&] { return FWSetRule({test::rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 22, 0)}) == 1; }, nullptr,
       ""},
      {"the first start without files",
       [&] {
         for (const char* name : {kKvfwSrvFile, kKvfwNwkFile, kKvfwRuleFile}) ::unlink(env_.conf(name).c_str());
         return KVFWMakeDef() == 1;
       },
       nullptr, ""},
  };
  for (const Saved& s : saves) {
    for (const Write& w : writes) {
      const std::string what = std::string(w.what) + " over " + s.what;
      flush();
      ::unlink(lock_path().c_str());
      ::unlink(saved_path().c_str());
      ::unlink(env_.conf(kKvfwChangeMark).c_str());
      put_files();
      if (s.table != nullptr && s.link) {
        const std::string target = env_.fx().base() + "/elsewhere";
        test::write_file(target, s.table);
        ASSERT_EQ(::symlink(target.c_str(), saved_path().c_str()), 0);
      } else if (s.table != nullptr) {
        test::write_file(saved_path(), s.table);
      }
      const std::string before = live();
      const std::string rules_before = env_.get(kKvfwRuleFile), srv_before = env_.get(kKvfwSrvFile);
      const bool done = w.run();
      EXPECT_EQ(live(), before) << what;
      EXPECT_FALSE(running()) << what;
      const std::string saved_now = s.table != nullptr ? test::read_file(saved_path()) : std::string();
      for (const std::string& line : others_of(s.table != nullptr ? s.table : "")) {
        EXPECT_NE(saved_now.find(line + "\n"), std::string::npos) << what << ": the saved table lost " << line;
      }
      if (w.file == nullptr) continue;
      if (s.refused) {
        EXPECT_FALSE(done) << what;
        EXPECT_EQ(env_.get(kKvfwRuleFile), rules_before) << what;
        EXPECT_EQ(env_.get(kKvfwSrvFile), srv_before) << what;
        EXPECT_EQ(saved_now, s.table) << what;
      } else {
        EXPECT_TRUE(done) << what;
        EXPECT_EQ(env_.get(w.file), w.after) << what;
      }
    }
  }
}

// The refusal's reason in the console's language.
TEST_P(FwBoot, ARefusedStoppedWriteSaysWhyInTheSessionLanguage) {
  test::write_file(saved_path(), kOthersSave);
  for (const int language : {1, 2}) {
    set_session_language(language);
    auto [r, reply] = test::serve_request(do_set_ipf, 1231, "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
    ASSERT_TRUE(reply.text) << language;
    const std::string text = test::reply_text(reply);
    EXPECT_NE(text.find(language == 1 ? kStartFirst : euckr_text("먼저 방화벽을 시작하십시오")), std::string::npos)
        << language << ": " << text;
  }
}

// A start that fails inside a write (the xtables lock busy for the legacy
// backend, whose restore then waits until it is ended; a start that loads
// and then fails for nft): the write ends with
// the live table, the saved table and KVFW.Dat as they were, and the reply
// names the failed step.
TEST_P(FwBoot, AStartThatFailsInsideAWriteChangesNothingAndIsNamed) {
  test::write_file(saved_path(), kAgentSave);
  const std::string fwcontrol = env_.fx().kv_path("sbin", "fwcontrol");
  ASSERT_EQ(::rename(fwcontrol.c_str(), (fwcontrol + ".real").c_str()), 0);
  const std::string start = GetParam() == "legacy"
                                ? "flock /run/xtables.lock timeout 2 \"$0.real\" start; exit 1"
                                : "\"$0.real\" start; exit 1";
  test::write_file(fwcontrol,
                   "#!/bin/sh\nif [ \"$1\" = start ]; then " + start + "; fi\nexec \"$0.real\" \"$@\"\n", 0755);
  const std::string before = live();
  auto [r, reply] = test::serve_request(do_set_ipf, 1231, "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
  EXPECT_FALSE(reply.fin);
  EXPECT_NE(test::reply_text(reply).find("fwcontrol start"), std::string::npos) << test::reply_text(reply);
  EXPECT_EQ(live(), before);
  EXPECT_FALSE(running());
  EXPECT_EQ(test::read_file(saved_path()), kAgentSave);
  EXPECT_EQ(env_.get(kKvfwRuleFile), test::kAgentRuleFile);
}

// A first start beside a container runtime's and a ban tool's rules, on a
// stopped and on a running firewall: KVFW.Dat holds the agent's accept
// rule, and still does after IPF_START and another start of the agent;
// nothing of the others changes.
TEST_P(FwBoot, AFirstStartBesideOtherProgramsWritesTheAgentsRule) {
  for (const bool was_running : {false, true}) {
    const char* what = was_running ? "running" : "stopped";
    flush();
    ::unlink(saved_path().c_str());
    ::unlink(lock_path().c_str());
    for (const char* name : {kKvfwSrvFile, kKvfwNwkFile, kKvfwRuleFile}) ::unlink(env_.conf(name).c_str());
    if (was_running) {
      ::mkdir(env_.fx().sys_path("/var/lock").c_str(), 0755);
      ::mkdir(env_.fx().sys_path("/var/lock/subsys").c_str(), 0755);
      test::write_file(lock_path(), "");
    }
    for (const char* args : {"-N DOCKER", "-N DOCKER-USER", "-A FORWARD -j DOCKER-USER",
                             "-A FORWARD -o docker0 -j DOCKER", "-A DOCKER-USER -j RETURN", "-P FORWARD DROP",
                             "-N f2b-sshd", "-I INPUT 1 -p tcp -m tcp --dport 22 -j f2b-sshd",
                             "-A f2b-sshd -s 203.0.113.7/32 -j REJECT --reject-with icmp-port-unreachable",
                             "-A f2b-sshd -j RETURN"})
      iptables(args);
    const std::vector<std::string> others = others_of(live());
    EXPECT_EQ(KVFWMakeDef(), 1) << what;
    EXPECT_NE(env_.get(kKvfwRuleFile).find(kAgentRule), std::string::npos) << what << ": " << env_.get(kKvfwRuleFile);
    EXPECT_EQ(others_of(live()), others) << what;
    if (!was_running) {
      EXPECT_FALSE(running());
      auto [r, reply] = test::serve_request(do_ipf_start, 181, "");
      EXPECT_TRUE(reply.fin) << what;
    }
    EXPECT_EQ(KVFWMakeDef(), 1) << what;
    EXPECT_NE(env_.get(kKvfwRuleFile).find(kAgentRule), std::string::npos) << what << ": " << env_.get(kKvfwRuleFile);
    EXPECT_EQ(others_of(live()), others) << what;
    iptables("-P FORWARD ACCEPT");
  }
}

// A directory root planted at the saved table's name, on a stopped and on a
// running firewall: every write is refused with the live table and the
// files as they were, and the reply names the saved table and a way out
// that works; a read still answers the files.
TEST_P(FwBoot, ADirectoryAtTheSavedTablesNameIsNamedInTheReply) {
  ASSERT_EQ(::mkdir(saved_path().c_str(), 0755), 0);
  for (const bool was_running : {false, true}) {
    const char* what = was_running ? "running" : "stopped";
    if (was_running) {
      ::mkdir(env_.fx().sys_path("/var/lock").c_str(), 0755);
      ::mkdir(env_.fx().sys_path("/var/lock/subsys").c_str(), 0755);
      test::write_file(lock_path(), "");
    }
    const std::string before = live();
    auto [r, reply] = test::serve_request(do_set_ipf, 1231, "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
    EXPECT_FALSE(reply.fin) << what;
    const std::string text = test::reply_text(reply);
    EXPECT_NE(text.find(saved_path()), std::string::npos) << what << ": " << text;
    EXPECT_NE(text.find("not a regular file"), std::string::npos) << what << ": " << text;
    // Starting the firewall is no way out: its save still fails.
    EXPECT_EQ(text.find(kStartFirst), std::string::npos) << what << ": " << text;
    EXPECT_EQ(live(), before) << what;
    EXPECT_EQ(running(), was_running) << what;
    EXPECT_EQ(env_.get(kKvfwRuleFile), test::kAgentRuleFile) << what;
    auto [r2, read] = test::serve_request(do_get_ipf, 1230, "");
    EXPECT_TRUE(read.fin) << what << ": " << test::reply_text(read);
  }
}

// A change killed after its commit, before its file was written: what
// GET_IPF_RULES answers is what is in force.
TEST_P(FwBoot, GetRulesAfterAKilledChangeAnswersWhatIsInForce) {
  ASSERT_TRUE(test_seams_built());
  ::mkdir(env_.fx().sys_path("/var/lock").c_str(), 0755);
  ::mkdir(env_.fx().sys_path("/var/lock/subsys").c_str(), 0755);
  test::write_file(lock_path(), "");
  auto [r0, set] = test::serve_request(do_set_ipf, 1231, "1|1|0|1|Korvandel|ANY|ANY|0|0||0|0|\n");
  ASSERT_TRUE(set.fin);
  const std::vector<std::string> old_rules = test::chain_lines(live(), "KVIN");
  bool found = false;
  for (int n = 1; n < 40 && !found; ++n) {
    env_.put(kKvfwRuleFile, test::kAgentRuleFile);
    ASSERT_EQ(KVFWApplyFileRules(), 1);
    ::unlink(env_.conf(kKvfwChangeMark).c_str());
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(n).c_str(), 1);
      test::serve_request(do_set_ipf, 1231, "1|1|0|1|TCP_ANY|ANY|ANY|0|0||0|0|\n");
      ::_exit(3);
    }
    int status = 0;
    ASSERT_TRUE(test::child_within(child, "the killed change", &status));
    if (!WIFSIGNALED(status)) break;
    found = env_.exists(kKvfwChangeMark) && env_.get(kKvfwRuleFile) == test::kAgentRuleFile &&
            test::chain_lines(live(), "KVIN") != old_rules;
  }
  ASSERT_TRUE(found) << "no step where the chain changed before the file";
  auto [r, reply] = test::serve_request(do_get_ipf, 1230, "");
  ASSERT_TRUE(reply.fin) << test::reply_text(reply);
  const bool new_in_force = test::chain_lines(live(), "KVIN") != old_rules;
  EXPECT_EQ(reply.data.find("TCP_ANY") != std::string::npos, new_in_force) << reply.data;
  EXPECT_EQ(reply.data.find("Korvandel") != std::string::npos, !new_in_force) << reply.data;
}

// A stopped write killed half way, then another program's chain live and
// saved (the settle of a stopped firewall refused over it), then the
// officer's IPF_START: the firewall the officer started stays running
// through every later read and write; none takes it for the killed
// change's start and stops it.
TEST_P(FwBoot, AFirewallTheOfficerStartedAfterAKilledChangeStaysRunning) {
  ASSERT_TRUE(test_seams_built());
  bool found = false;
  for (int n = 1; n < 60 && !found; ++n) {
    flush();
    ::unlink(lock_path().c_str());
    ::unlink(env_.conf(kKvfwChangeMark).c_str());
    put_files();
    test::write_file(saved_path(), kAgentSave);
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(n).c_str(), 1);
      test::serve_request(do_set_ipf, 1231, "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
      ::_exit(3);
    }
    int status = 0;
    ASSERT_TRUE(test::child_within(child, "the killed change", &status));
    if (!WIFSIGNALED(status)) break;
    found = env_.exists(kKvfwChangeMark) && !running();
  }
  ASSERT_TRUE(found) << "no step that left a stopped firewall with the change's mark";
  for (const char* args : {"-N f2b-sshd", "-I INPUT 1 -p tcp -m tcp --dport 22 -j f2b-sshd",
                           "-A f2b-sshd -s 203.0.113.7/32 -j REJECT --reject-with icmp-port-unreachable"})
    iptables(args);
  test::write_file(saved_path(), test::run_backend(GetParam(), "-save", "-t filter"));
  auto [r0, start] = test::serve_request(do_ipf_start, 181, "");
  ASSERT_TRUE(start.fin) << test::reply_text(start);
  ASSERT_TRUE(running());
  auto [r1, read] = test::serve_request(do_get_ipf, 1230, "");
  EXPECT_TRUE(read.fin) << test::reply_text(read);
  EXPECT_TRUE(running()) << "after GET_IPF_RULES: " << test::reply_text(read);
  auto [r2, set] = test::serve_request(do_set_ipf, 1231, "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
  EXPECT_TRUE(set.fin) << test::reply_text(set);
  EXPECT_TRUE(running()) << "after SET_IPF_RULES: " << test::reply_text(set);
  EXPECT_NE(live().find("-A f2b-sshd -s 203.0.113.7/32"), std::string::npos);
}

// A stopped write over a boot's empty table killed at each step: the next
// read settles it, and the live table is what it was before the write
// (not the agent's empty chains and jumps its start and stop left), the
// firewall stopped and no mark left.
TEST_P(FwBoot, AStoppedWriteKilledAtEachStepEndsWithTheTableAsItWas) {
  ASSERT_TRUE(test_seams_built());
  int killed = 0;
  for (int n = 1; n < 60; ++n) {
    flush();
    ::unlink(lock_path().c_str());
    ::unlink(env_.conf(kKvfwChangeMark).c_str());
    put_files();
    test::write_file(saved_path(), kAgentSave);
    const std::string before = live();
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(n).c_str(), 1);
      test::serve_request(do_set_ipf, 1231, "1|1|0|1|SSH|ANY|ANY|0|0||0|0|\n");
      ::_exit(3);
    }
    int status = 0;
    ASSERT_TRUE(test::child_within(child, "the killed change", &status));
    if (!WIFSIGNALED(status)) break;
    ++killed;
    auto [r, read] = test::serve_request(do_get_ipf, 1230, "");
    EXPECT_TRUE(read.fin) << "step " << n << ": " << test::reply_text(read);
    EXPECT_EQ(live(), before) << "step " << n;
    EXPECT_FALSE(running()) << "step " << n;
    EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << "step " << n;
  }
  EXPECT_GT(killed, 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, FwBoot, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv
