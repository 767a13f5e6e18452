// A hardened host (INPUT policy DROP with root's own accepts) and a stopped
// firewall started for the agent's work, on the real iptables of a private
// network namespace with the stand-in control program: a stop never closes
// what accepted before the agent's first start, nor the console's port; a
// write or a reading that started a stopped firewall, killed or with its stop
// failing, is settled by the next read or start, the firewall stopped again
// and its saved table as it was or as the reply said.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/messages.h"
#include "core/toolrun.h"
#include "firewall/fwcmds.h"
#include "firewall/fwctl.h"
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

constexpr int kConsolePort = 5002;
constexpr char kAgentRuleLive[] = "-p tcp -m tcp --dport 5002 -j ACCEPT";
constexpr char kSshSynLive[] = "-p tcp -m tcp --dport 22 --tcp-flags FIN,SYN,RST,ACK SYN -j ACCEPT";

// The loopback up: a new namespace has it down.
void loopback_up() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFFLAGS, &req) == 0) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ::ioctl(s, SIOCSIFFLAGS, &req);
  }
  ::close(s);
}

// A listener on 127.0.0.1:port, or -1.
int listen_on(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Whether a TCP connection to 127.0.0.1:port is accepted. A dropped SYN is
// never answered: 10 s is far past a loopback handshake, however loaded.
bool connects(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    ok = ::poll(&p, 1, 10000) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(s);
  return ok;
}


class FwHardened : public test::RealFirewall {
 protected:
  void SetUp() override {
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    agent_config().port = kConsolePort;
    set_session_language(1);
    loopback_up();
    ::mkdir(env_.fx().sys_path("/etc").c_str(), 0755);
    ::mkdir(env_.fx().sys_path("/etc/sysconfig").c_str(), 0755);
    ::mkdir(env_.fx().sys_path("/var/lock").c_str(), 0755);
    ::mkdir(env_.fx().sys_path("/var/lock/subsys").c_str(), 0755);
  }
  void TearDown() override {
    if (!IsSkipped()) {
      iptables("-P INPUT ACCEPT");
      set_session_language(1);
    }
    RealFirewall::TearDown();
  }
  void iptables(const std::string& args) { test::run_backend(GetParam(), "", args); }
  std::string live() { return test::bare(test::run_backend(GetParam(), "-save", "-t filter")); }
  std::string saved_path() { return env_.fx().sys_path("/etc/sysconfig/iptables"); }
  std::string lock_path() { return env_.fx().sys_path("/var/lock/subsys/iptables"); }
  std::vector<std::string> saved_kvin() { return test::chain_lines(test::read_file(saved_path()), "KVIN"); }
  bool running() {
    struct stat st {};
    return ::lstat(lock_path().c_str(), &st) == 0;
  }
  void put_files() {
    env_.put(kKvfwSrvFile, test::kAgentServices);
    env_.put(kKvfwNwkFile, test::kAnyNetwork);
    env_.put(kKvfwRuleFile, test::kAgentRuleFile);
  }
  void no_files() {
    for (const char* name : {kKvfwSrvFile, kKvfwNwkFile, kKvfwRuleFile, kKvfwChangeMark})
      ::unlink(env_.conf(name).c_str());
  }
  // A stopped firewall whose saved table is the agent's chain alone, as the
  // stand-in's stop leaves it, and the agent's files.
  void stopped_with_agent_save(const std::string& save = test::kAgentOnlySave) {
    flush();
    iptables("-P INPUT ACCEPT");
    ::unlink(lock_path().c_str());
    ::unlink(env_.conf(kKvfwChangeMark).c_str());
    put_files();
    test::write_file(saved_path(), save);
    const std::string fwcontrol = env_.fx().kv_path("sbin", "fwcontrol");
    ASSERT_EQ(run_tool(fwcontrol + " start"), 1);
    ASSERT_EQ(run_tool(fwcontrol + " stop"), 1);
    ASSERT_FALSE(running());
  }
  // fwcontrol wrapped so that, while "<once>.arm" stands, its next stop
  // fails and leaves <once>: that path, "" when fwcontrol could not be moved.
  std::string wrap_stop_failing_once() {
    const std::string fwcontrol = env_.fx().kv_path("sbin", "fwcontrol");
    if (::rename(fwcontrol.c_str(), (fwcontrol + ".real").c_str()) != 0) return {};
    const std::string once = env_.fx().base() + "/stop-failed";
    test::write_file(fwcontrol,
                     "#!/bin/sh\nif [ \"$1\" = stop ] && [ -e " + once + ".arm ] && [ ! -e " + once + " ]; then : > " +
                         once + "; exit 1; fi\nexec \"$0.real\" \"$@\"\n",
                     0755);
    return once;
  }
  // What may come after a killed change: each settles it.
  struct Next {
    const char* name;
    std::function<void()> run;
  };
  std::vector<Next> nexts() {
    return {{"GET_IPF_RULES", [this] { (void)test::serve_request(do_get_ipf, 1230); }},
            {"GET_IPF", [this] { (void)test::serve_request(do_get_ipf_legacy, 186); }},
            {"the agent's start", [] { EXPECT_EQ(KVFWMakeDef(), 1); }}};
  }
  // Runs change in a process of its own killed at its step n: true when it
  // was killed there, false when it ran to its end.
  static bool killed_at(int n, const std::function<void()>& change) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(n).c_str(), 1);
      change();
      ::_exit(0);
    }
    int status = 0;
    EXPECT_TRUE(test::child_within(child, "the killed change", &status));
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }
  test::FwEnv env_;
};

// A hardened host: INPUT's policy DROP, root's own accepts in INPUT (for the
// loopback and port 22; or for port 22 and established connections, which
// the agent cannot represent and so imports nothing), the firewall running.
// After the agent's first start over it and IPF_STOP, port 22 and the
// console's port still accept: the stop is refused with its reason and the
// table is as it was, or it went through and closed nothing.
TEST_P(FwHardened, AStopNeverClosesPort22NorTheConsolesPort) {
  const int ssh = listen_on(22), console = listen_on(kConsolePort);
  ASSERT_GE(ssh, 0);
  ASSERT_GE(console, 0);
  struct Case {
    const char* what;
    std::vector<const char*> rules;
  } const cases[] = {
      {"loopback and port 22, imported", {"-A INPUT -i lo -j ACCEPT", "-A INPUT -p tcp --dport 22 -j ACCEPT"}},
      {"port 22 and established, nothing imported",
       {"-A INPUT -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT", "-A INPUT -p tcp --dport 22 -j ACCEPT"}},
  };
  for (const Case& c : cases) {
    flush();
    iptables("-P INPUT ACCEPT");
    no_files();
    ::unlink(saved_path().c_str());
    test::write_file(lock_path(), "");
    for (const char* rule : c.rules) iptables(rule);
    iptables("-P INPUT DROP");
    ASSERT_EQ(FWSave(), 1) << c.what;
    ASSERT_TRUE(connects(22)) << c.what << ": before the agent";
    EXPECT_EQ(KVFWMakeDef(), 1) << c.what;
    ASSERT_TRUE(connects(22)) << c.what << ": after the agent's first start";
    ASSERT_TRUE(connects(kConsolePort)) << c.what << ": after the agent's first start";
    const std::string before = live();
    auto [r, reply] = test::serve_request(do_ipf_stop, 182);
    EXPECT_TRUE(connects(22)) << c.what << ": port 22 after IPF_STOP (" << test::reply_text(reply) << ")";
    EXPECT_TRUE(connects(kConsolePort)) << c.what << ": the console's port after IPF_STOP (" << test::reply_text(reply) << ")";
    if (!reply.fin) {
      EXPECT_EQ(r, 0) << c.what;
      EXPECT_NE(test::reply_text(reply).find("Fail to stop IP Filter module : INPUT's policy"), std::string::npos)
          << c.what << ": " << test::reply_text(reply);
      EXPECT_NE(test::reply_text(reply).find("nothing is changed; set the policy to ACCEPT"), std::string::npos)
          << c.what << ": " << test::reply_text(reply);
      EXPECT_EQ(live(), before) << c.what;
      EXPECT_TRUE(running()) << c.what;
    }
  }
  ::close(ssh);
  ::close(console);
}

// The refusal's reason and way out in the console's language; once INPUT
// accepts what passes the agent's chain, the stop goes through.
TEST_P(FwHardened, ARefusedStopSaysWhyInTheSessionLanguage) {
  flush();
  put_files();
  test::write_file(lock_path(), "");
  ASSERT_TRUE(test::serve_request(do_set_ipf, 1231, "1|1|0|1|Korvandel|ANY|ANY|0|0||0|0|\n").second.fin);
  iptables("-P INPUT DROP");
  const std::string before = live();
  for (const int language : {1, 2}) {
    set_session_language(language);
    auto [r, reply] = test::serve_request(do_ipf_stop, 182);
    const std::string text = test::reply_text(reply);
    EXPECT_NE(text.find(message_text_session(10002)), std::string::npos) << language << ": " << text;
    EXPECT_NE(text.find(language == 1 ? "set the policy to ACCEPT"
                                      : euckr_text("먼저 정책을 ACCEPT로 바꾸고")),
              std::string::npos)
        << language << ": " << text;
    EXPECT_EQ(live(), before) << language;
    EXPECT_TRUE(running()) << language;
  }
  // A REJECT after the jump closes as a policy does.
  iptables("-P INPUT ACCEPT");
  iptables("-A INPUT -j REJECT");
  EXPECT_FALSE(test::serve_request(do_ipf_stop, 182).second.fin);
  EXPECT_TRUE(running());
  iptables("-D INPUT -j REJECT");
  EXPECT_TRUE(test::serve_request(do_ipf_stop, 182).second.fin);
  EXPECT_FALSE(running());
  EXPECT_TRUE(test::chain_lines(live(), "KVIN").empty());
}

// The rules after the jump that a stop leaves to judge what the agent's
// chain accepted: a DROP or REJECT whose match takes in the console's
// connection closes it as a policy does, and the stop is refused with the
// table as it was; a ban, or a drop of another port, is the host's own
// choice and the stop goes through.
TEST_P(FwHardened, AStopIsRefusedOnlyWhereALaterRuleDropsWhatTheChainAccepted) {
  struct Case {
    const char* what;
    std::vector<const char*> rules;
    bool stops;
  } const cases[] = {
      {"a plain host", {}, true},
      {"a ban by source", {"-A INPUT -s 192.0.2.1/32 -j DROP"}, true},
      {"a drop of another port", {"-A INPUT -p tcp -m tcp --dport 23 -j DROP"}, true},
      {"a drop of invalid packets", {"-A INPUT -m conntrack --ctstate INVALID -j DROP"}, true},
      {"a ban in a chain of the host's own", {"-N BANS", "-A BANS -s 192.0.2.1/32 -j REJECT", "-A INPUT -j BANS"}, true},
      {"a REJECT of new TCP connections", {"-A INPUT -p tcp --syn -j REJECT --reject-with tcp-reset"}, false},
      {"a DROP of new connections", {"-A INPUT -m conntrack --ctstate NEW -j DROP"}, false},
      {"a DROP of the console's port", {"-A INPUT -p tcp -m tcp --dport 5002 -j DROP"}, false},
      {"a DROP in a chain of the host's own", {"-N LOGDROP", "-A LOGDROP -j DROP", "-A INPUT -p tcp --syn -j LOGDROP"}, false},
  };
  for (const Case& c : cases) {
    // A listener of its own: the connections of earlier cases fill no backlog.
    const int console = listen_on(kConsolePort);
    ASSERT_GE(console, 0) << c.what;
    flush();
    iptables("-P INPUT ACCEPT");
    put_files();
    test::write_file(lock_path(), "");
    ASSERT_TRUE(test::serve_request(do_set_ipf, 1231, "1|1|0|1|Korvandel|ANY|ANY|0|0||0|0|\n").second.fin) << c.what;
    for (const char* rule : c.rules) iptables(rule);
    const std::string before = live();
    ASSERT_TRUE(connects(kConsolePort)) << c.what << ": before IPF_STOP";
    auto [r, reply] = test::serve_request(do_ipf_stop, 182);
    EXPECT_EQ(reply.fin, c.stops) << c.what << ": " << test::reply_text(reply);
    EXPECT_TRUE(connects(kConsolePort) || c.stops) << c.what << ": the console's port after IPF_STOP";
    if (!c.stops) {
      EXPECT_EQ(live(), before) << c.what;
      EXPECT_TRUE(running()) << c.what;
    }
    ::close(console);
  }
}

// SAVE_IPF on a stopped firewall killed at each step, then a read or the
// agent's start: the firewall is stopped, its table as it was, no mark is
// left, and the saved table holds the rules before or the ones sent.
TEST_P(FwHardened, ASaveOnAStoppedFirewallKilledAtEachStepIsSettled) {
  ASSERT_TRUE(test_seams_built());
  const std::vector<std::string> old_rules = {kAgentRuleLive}, new_rules = {kSshSynLive};
  for (const Next& next : nexts()) {
    int killed = 0;
    for (int n = 1; n < 60; ++n) {
      ASSERT_NO_FATAL_FAILURE(stopped_with_agent_save());
      const std::string before = live();
      const std::string when = std::string("step ") + std::to_string(n) + ", then " + next.name;
      if (!killed_at(n, [] { (void)FWSetRule({test::rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 22, 0)}); })) break;
      ++killed;
      next.run();
      EXPECT_FALSE(running()) << when;
      EXPECT_EQ(live(), before) << when;
      EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
      const std::vector<std::string> saved = saved_kvin();
      EXPECT_TRUE(saved == old_rules || saved == new_rules) << when << ": " << test::read_file(saved_path());
      if (HasFailure()) return;
    }
    EXPECT_GT(killed, 2) << next.name;
  }
}

// SAVE_IPF on a stopped firewall whose stop fails once: it answers failure,
// and the next read or start leaves the firewall stopped, its table and its
// saved table as they were.
TEST_P(FwHardened, ASaveWhoseStopFailsIsSettledByTheNextReadOrStart) {
  const std::string once = wrap_stop_failing_once();
  ASSERT_FALSE(once.empty());
  for (const Next& next : nexts()) {
    ASSERT_NO_FATAL_FAILURE(stopped_with_agent_save());
    ::unlink(once.c_str());
    test::write_file(once + ".arm", "");
    const std::string before = live();
    EXPECT_EQ(FWSetRule({test::rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 22, 0)}), 0) << next.name;
    ASSERT_TRUE(test::read_file(once).empty() && ::access(once.c_str(), F_OK) == 0) << next.name;
    next.run();
    EXPECT_FALSE(running()) << next.name;
    EXPECT_EQ(live(), before) << next.name;
    EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << next.name;
    EXPECT_EQ(saved_kvin(), std::vector<std::string>{kAgentRuleLive}) << next.name;
    ::unlink((once + ".arm").c_str());
  }
}

// The saved table's rules as SAVE_IPF left them, which the firewall files
// do not hold (those keep the console's rule alone): another SAVE_IPF on
// the stopped firewall, killed at each step or with its stop failing once,
// then a read or the agent's start: the saved table holds the rules before
// or the ones sent, never the files' rules in their place.
TEST_P(FwHardened, ASaveOverRulesTheFilesDoNotHoldIsSettledToTheRulesBeforeOrSent) {
  ASSERT_TRUE(test_seams_built());
  std::string save = test::kAgentOnlySave;
  save.replace(save.find(kAgentRuleLive), std::strlen(kAgentRuleLive), kSshSynLive);
  const auto as_before_or_sent = [](const std::vector<std::string>& saved) {
    return saved == std::vector<std::string>{kSshSynLive} ||
           (saved.size() == 1 && saved[0].find("--dport 80 ") != std::string::npos);
  };
  const auto save_port_80 = [] { return FWSetRule({test::rule(1, 6, nullptr, 0, nullptr, 0, 0, 0, 80, 0)}); };
  for (const Next& next : nexts()) {
    int killed = 0;
    for (int n = 1; n < 60; ++n) {
      ASSERT_NO_FATAL_FAILURE(stopped_with_agent_save(save));
      const std::string before = live();
      const std::string when = std::string("step ") + std::to_string(n) + ", then " + next.name;
      if (!killed_at(n, [&] { (void)save_port_80(); })) break;
      ++killed;
      next.run();
      EXPECT_FALSE(running()) << when;
      EXPECT_EQ(live(), before) << when;
      EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
      EXPECT_TRUE(as_before_or_sent(saved_kvin())) << when << ": " << test::read_file(saved_path());
      if (HasFailure()) return;
    }
    EXPECT_GT(killed, 2) << next.name;
  }
  // Its stop failing once: the reply says it failed, and the saved table
  // keeps the rules before.
  const std::string once = wrap_stop_failing_once();
  ASSERT_FALSE(once.empty());
  for (const Next& next : nexts()) {
    ASSERT_NO_FATAL_FAILURE(stopped_with_agent_save(save));
    ::unlink(once.c_str());
    test::write_file(once + ".arm", "");
    const std::string before = live();
    EXPECT_EQ(save_port_80(), 0) << next.name;
    ASSERT_EQ(::access(once.c_str(), F_OK), 0) << next.name;
    next.run();
    EXPECT_FALSE(running()) << next.name;
    EXPECT_EQ(live(), before) << next.name;
    EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << next.name;
    EXPECT_EQ(saved_kvin(), std::vector<std::string>{kSshSynLive}) << next.name;
    ::unlink((once + ".arm").c_str());
  }
}

// The agent's first start on a stopped firewall, killed at each step (once
// it started the firewall to read it among them), then the agent's start
// again: the firewall is stopped, its table and its saved table as they
// were, no mark left.
TEST_P(FwHardened, AFirstStartKilledAtEachStepLeavesTheFirewallStopped) {
  ASSERT_TRUE(test_seams_built());
  int killed = 0;
  for (int n = 1; n < 80; ++n) {
    ASSERT_NO_FATAL_FAILURE(stopped_with_agent_save());
    no_files();
    const std::string before = live();
    const std::string when = "step " + std::to_string(n);
    if (!killed_at(n, [] { (void)KVFWMakeDef(); })) break;
    ++killed;
    EXPECT_EQ(KVFWMakeDef(), 1) << when;
    EXPECT_FALSE(running()) << when;
    EXPECT_EQ(live(), before) << when;
    EXPECT_FALSE(env_.exists(kKvfwChangeMark)) << when;
    EXPECT_EQ(saved_kvin(), std::vector<std::string>{kAgentRuleLive}) << when;
    if (HasFailure()) return;
  }
  EXPECT_GT(killed, 2);
}

INSTANTIATE_TEST_SUITE_P(Backends, FwHardened, ::testing::Values("nft", "legacy"), test::backend_name);

}  // namespace
}  // namespace kv
