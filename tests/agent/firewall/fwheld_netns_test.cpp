// A session stopped while its iptables-restore has been fed but not ended:
// on legacy that restore holds the xtables lock as long as it reads. Its
// deadline holds all the same (the agent's watch of the program table keeps
// it, not the stopped session), so another console's SET_IPF_RULES, whose
// own restore waits for the lock, is answered FIN within that deadline and
// a margin.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <string>

#include "core/toolrun.h"
#include "firewall/fwcmds.h"
#include "firewall/fwfile.h"
#include "fw_env.h"
#include "fw_netns.h"
#include "kv/hostpath.h"
#include "proc_wait.h"

namespace kv {
namespace {

using namespace std::chrono_literals;

class FwHeldRestore : public test::RealFirewall {
 protected:
  void SetUp() override {
    if (!prepare(env_.fx())) GTEST_SKIP() << skip_reason_;
    test::write_file(env_.fx().sys_path("/var/lock/subsys/iptables"), "");
    env_.put(kKvfwSrvFile, "SSH|6|0|0|0|NONE|22|0|EQ|0|\nDNS|17|0|0|0|NONE|53|0|EQ|0|\n");
    env_.put(kKvfwNwkFile, "ANY|IPV4|0.0.0.0|0.0.0.0||\n");
    env_.put(kKvfwRuleFile, "");
  }
  test::FwEnv env_;
};

// Whether some process holds the xtables lock now.
bool xtables_lock_held() {
  const int fd = ::open("/run/xtables.lock", O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

TEST_P(FwHeldRestore, AStoppedSessionsFedRestoreHoldsNoOtherConsoleBeyondItsDeadline) {
  if (GetParam() != "legacy") GTEST_SKIP() << "only the legacy restore holds a lock while it reads";
  // This process is the agent: the table its sessions share, and its watch.
  install_program_table();
  constexpr int kHeldDeadlineMs = 2000;
  int fed[2];
  ASSERT_EQ(::pipe(fed), 0);
  const pid_t held = ::fork();
  ASSERT_GE(held, 0);
  if (held == 0) {
    // A session's change: a restore fed its first lines, then the session
    // is stopped before the rest.
    ::close(fed[0]);
    set_programs_change_state(true);
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) ::_exit(2);
    ToolProcess restore;
    if (!restore.start({host_path("/sbin/iptables-restore"), "--noflush"}, in[0], -1, -1, kHeldDeadlineMs))
      ::_exit(3);
    ::close(in[0]);
    static constexpr char kFirst[] = "*filter\n-A INPUT -p tcp --dport 7 -j ACCEPT\n";
    if (::write(in[1], kFirst, sizeof kFirst - 1) != sizeof kFirst - 1) ::_exit(4);
    while (!xtables_lock_held()) ::usleep(1000);
    (void)!::write(fed[1], "1", 1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  ::close(fed[1]);
  char c = 0;
  ASSERT_EQ(test::read_within(fed[0], &c, 1, 30000, "the xtables lock taken by the restore"), 1);
  ::close(fed[0]);
  int status = 0;
  ASSERT_TRUE(test::wait_child(held, &status, WUNTRACED, 30000, "the restore's stop"));
  ASSERT_TRUE(WIFSTOPPED(status));

  const auto asked = std::chrono::steady_clock::now();
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    test::ConsolePair cp;
    CommandPacket packet;
    packet.cmd_id = 1231;
    const std::string request = "1|1|1|1|DNS|ANY|ANY|0|0||0|0|\n";
    packet.length = static_cast<int32_t>(request.size());
    cp.console->send_raw(request);
    SessionContext ctx;
    auto [r, reply] = test::serve(cp, [&]() { return do_set_ipf(cp.agent, packet, ctx); });
    ::_exit(r == 1 && reply.fin ? 0 : 3);
  }
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(kHeldDeadlineMs) + 10s) {
    const int next = watch_program_deadlines();
    ended = ::waitpid(other, &status, WNOHANG) == other;
    if (!ended) ::usleep(static_cast<useconds_t>(std::min(next, 50)) * 1000);
  }
  if (!ended) {
    ::kill(other, SIGKILL);
    ::waitpid(other, &status, 0);
  }
  ::kill(held, SIGKILL);
  ::waitpid(held, nullptr, 0);
  ASSERT_TRUE(ended) << "SET_IPF_RULES was not answered within the held restore's deadline and 10 s";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "SET_IPF_RULES was not answered FIN";
}

INSTANTIATE_TEST_SUITE_P(Backends, FwHeldRestore, ::testing::Values("legacy"), test::backend_name);

}  // namespace
}  // namespace kv
