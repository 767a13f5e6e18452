// kvad under load and faults, end to end: connections always waiting, a
// stop with connections open, idle and surplus connections, a stalled
// module, special files as settings, a killed agent.
//
// The agent takes about one connection a second, so the tests keep their
// connection counts small; the test build lowers the idle limit and the
// cap on connection children through its seams.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stop_token>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bounded_call.h"
#include "console_client.h"
#include "core/agentinfo.h"
#include "core/session.h"
#include "e2e_wait.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "proc_wait.h"
#include "kvad_launcher.h"
#include "login_fixture.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

class KvadLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<KmodLauncher>(fx_);
    add_officer_so1(fx_);
  }

  void start(std::vector<std::string> env = {}) {
    write_agent_conf(fx_, free_tcp_port());
    kvad_ = std::make_unique<KvadLauncher>(fx_, std::vector<std::string>{}, true, std::move(env));
  }
  ConsoleClient connect() { return ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port())); }
  static std::string login_record_of(const std::string& user) {
    return login_record({user, "Sys-pass1", "Sec-pass1"});
  }
  std::vector<SessionSlot> slots() const { return read_slots(kvad_->shmid()); }
  std::string securelog() const { return read_file(fx_.kv_path("logs", "kvlog.01")); }

  FixtureRoot fx_;
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
};

std::string text_of(const ConsoleReply& r) { return r.text ? r.text->payload : "<no text>"; }

TEST_F(KvadLoad, WithConnectionsAlwaysWaitingChildrenAreReapedAndALogoutFreesSlotZero) {
  start();
  ConsoleClient first = connect();
  ConsoleReply in = first.command(127, login_record_of("so1"));
  ASSERT_TRUE(in.fin) << text_of(in);

  // Zombies of the agent, sampled while connections keep waiting.
  std::atomic<std::size_t> most_zombies{0};
  const pid_t agent = kvad_->pid();
  std::jthread sampler([&most_zombies, agent](std::stop_token stop) {
    while (!stop.stop_requested()) {
      most_zombies = std::max(most_zombies.load(), zombie_children(agent).size());
      std::this_thread::sleep_for(50ms);
    }
  });

  // From here on connections queue up behind each other, so the agent always
  // has one waiting; the login comes behind three probes.
  std::vector<ConsoleClient> probes;
  for (int i = 0; i < 3; ++i) {
    probes.push_back(connect());
    ASSERT_TRUE(probes.back().send(250, 0));
  }
  ASSERT_TRUE(first.send(129, 0));
  ConsoleClient next = connect();
  ASSERT_TRUE(next.send(128, 0, login_record_of("so1")));
  for (int i = 0; i < 5; ++i) {
    probes.push_back(connect());
    ASSERT_TRUE(probes.back().send(250, 0));
  }

  next.set_timeout(30);
  ConsoleReply again = next.read_reply();
  EXPECT_TRUE(again.fin) << "the logged-out session still holds slot 0: " << text_of(again);
  ASSERT_EQ(again.fragments.size(), 1u);
  AgentInfo info{};
  std::memcpy(&info, again.fragments[0].payload.data(), std::min(again.fragments[0].payload.size(), sizeof info));
  EXPECT_EQ(info.token[0], 'A') << "a main session";

  for (auto& p : probes) {
    p.set_timeout(30);
    auto reply = p.recv();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->cmd_id, 250u);
  }
  sampler.request_stop();
  sampler.join();
  // A child is reaped on the pass after it ends: never more than about one
  // waits to be, however many connections came.
  EXPECT_LE(most_zombies.load(), 2u);
  EXPECT_TRUE(eventually([&] { return zombie_children(kvad_->pid()).empty(); }, 10s));
}

TEST_F(KvadLoad, StopEndsTheAgentsChildrenFirst) {
  start();
  ConsoleClient main = connect();
  ConsoleReply in = main.command(127, login_record_of("so1"));
  ASSERT_TRUE(in.fin) << text_of(in);
  std::vector<ConsoleClient> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(connect());
  ASSERT_TRUE(eventually([&] { return live_children(kvad_->pid()).size() == 4; }, 30s))
      << live_children(kvad_->pid()).size();
  const std::vector<pid_t> children = live_children(kvad_->pid());
  // One more may still wait to be accepted when the stop comes.
  ConsoleClient waiting = connect();

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(kvad_->stop(), 0);
  EXPECT_TRUE(eventually(
      [&] { return std::none_of(children.begin(), children.end(), [](pid_t p) { return ::kill(p, 0) == 0; }); }, 10s))
      << "a connection child outlived the stop";
  const auto took = std::chrono::steady_clock::now() - t0;
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_TRUE(closed_within(main.fd(), 10000));
  for (auto& c : idle) EXPECT_TRUE(closed_within(c.fd(), 10000));
  EXPECT_TRUE(closed_within(waiting.fd(), 10000));
  // The stop is reported after the children ended, each logging its close.
  const std::string log = kvad_->err();
  const std::size_t stopped = log.find("Korvandel Agent is successfully stopped.");
  ASSERT_NE(stopped, std::string::npos);
  EXPECT_NE(log.find("RM Session ["), std::string::npos) << log;
  EXPECT_LT(log.rfind(" is closesd."), stopped);
}

TEST_F(KvadLoad, IdleConnectionsAreClosedBeforeLoginButNotInASession) {
  start({"KV_TEST_PRELOGIN_IDLE=2"});
  ConsoleClient session = connect();
  ConsoleReply in = session.command(128, login_record_of("so1"));
  ASSERT_TRUE(in.fin) << text_of(in);

  ConsoleClient silent = connect();
  ConsoleClient half_header = connect();
  ASSERT_TRUE(half_header.send_raw(std::string("\0\0\0", 3)));
  ConsoleClient half_payload = connect();
  ASSERT_TRUE(half_payload.send_header(128, 0, 604));
  ASSERT_TRUE(half_payload.send_raw(std::string(100, 'x')));
  ConsoleClient keep_alive = connect();
  std::jthread beat([&keep_alive](std::stop_token stop) {
    while (!stop.stop_requested()) {
      keep_alive.keep_alive();
      std::this_thread::sleep_for(300ms);
    }
  });

  // Four connections at one a second, a second's wait in each child, then
  // two seconds: each is closed well within 20 seconds.
  EXPECT_TRUE(closed_within(silent.fd(), 20000)) << "nothing sent";
  EXPECT_TRUE(closed_within(half_header.fd(), 20000)) << "a started header";
  EXPECT_TRUE(closed_within(half_payload.fd(), 20000)) << "a started payload";
  EXPECT_TRUE(closed_within(keep_alive.fd(), 20000)) << "keep-alives only";
  beat.request_stop();
  beat.join();

  // The logged-in session has been idle all that time and still answers.
  ConsoleReply list = session.command(135);
  EXPECT_TRUE(list.fin) << text_of(list);
  EXPECT_NE(list.data.find("so1"), std::string::npos);
}

TEST_F(KvadLoad, ConnectionsPastTheCapAreClosedAtOnceAndLogged) {
  start({"KV_TEST_CONN_CHILDREN=2"});
  ConsoleClient a = connect();
  ConsoleClient b = connect();
  ASSERT_TRUE(eventually([&] { return live_children(kvad_->pid()).size() == 2; }, 30s));
  ConsoleClient c = connect();
  EXPECT_TRUE(closed_within(c.fd(), 10000)) << "a third connection is not served";
  EXPECT_TRUE(eventually(
      [&] {
        return securelog().find("Connection from [127.0.0.1] is refused : too many connections (MAX. 2).") !=
               std::string::npos;
      },
      10s));
  EXPECT_LE(live_children(kvad_->pid()).size(), 2u);

  // Once a connection ends, the next one is served.
  ::shutdown(a.fd(), SHUT_RDWR);
  ASSERT_TRUE(eventually([&] { return live_children(kvad_->pid()).size() < 2; }, 10s));
  ConsoleClient probe = connect();
  ASSERT_TRUE(probe.send(250, 0));
  probe.set_timeout(20);
  auto reply = probe.recv();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->cmd_id, 250u);
}

TEST_F(KvadLoad, AStalledModuleIsReportedAbsentWithinSeconds) {
  start();
  {
    // Once a probe is answered the agent is past its own module calls.
    ConsoleClient first = connect();
    ASSERT_TRUE(first.send(250, 0));
    first.set_timeout(30);
    ASSERT_TRUE(first.recv().has_value());
  }
  ASSERT_EQ(::kill(kmod_->pid(), SIGSTOP), 0);
  // It stops as it next runs: until then it may still answer.
  ASSERT_TRUE(wait_all_threads_stopped(kmod_->pid())) << "the stand-in did not stop";
  ConsoleClient probe = connect();
  ASSERT_TRUE(probe.send(250, 0));
  // The module's calls give up after a few seconds each: far less than the
  // console waits here.
  probe.set_timeout(20);
  const auto t0 = std::chrono::steady_clock::now();
  auto reply = probe.recv();
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(kmod_->pid(), SIGCONT);
  ASSERT_TRUE(reply.has_value()) << "no answer within 20 seconds";
  ASSERT_EQ(reply->payload.size(), sizeof(AgentInfo));
  AgentInfo info{};
  std::memcpy(&info, reply->payload.data(), sizeof info);
  EXPECT_EQ(info.module_state, 2) << "the module counts as not loaded";
  RecordProperty("answer_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

TEST_F(KvadLoad, DenyFileThatIsNoRegularFileRefusesTheLoginAtOnce) {
  start();
  const std::string deny = fx_.kv_path("etc", "kvad.deny");
  ConsoleClient c = connect();
  c.set_timeout(10);
  for (const SpecialFile& k : kSpecialFiles) {
    ASSERT_TRUE(make_special_file(deny, k)) << k.what;
    ConsoleReply r = c.command(128, login_record_of("so1"));
    EXPECT_EQ(text_of(r), "Cannot Login [so1/127.0.0.1] : Access is denied by ACL.") << k.what;
  }
  // The child is waiting for the next command, not reading the deny file.
  const std::vector<pid_t> children = live_children(kvad_->pid());
  ASSERT_EQ(children.size(), 1u);
  const std::string stat = read_file("/proc/" + std::to_string(children[0]) + "/stat");
  EXPECT_EQ(stat[stat.rfind(')') + 2], 'S') << stat;
}

TEST_F(KvadLoad, AKilledAgentLeavesNoSessionTable) {
  start();
  const int shmid = kvad_->shmid();
  ASSERT_TRUE(shm_segment_exists(shmid));
  // The table keeps working for the agent and its children.
  ConsoleClient c = connect();
  ConsoleReply in = c.command(128, login_record_of("so1"));
  ASSERT_TRUE(in.fin) << text_of(in);
  ASSERT_TRUE(eventually([&] { return (slots()[0].flags & kSlotMain) != 0; }, 10s));
  const std::vector<pid_t> children = live_children(kvad_->pid());

  ASSERT_EQ(::kill(kvad_->pid(), SIGKILL), 0);
  for (pid_t p : children) ::kill(p, SIGKILL);
  // Not reaped yet: the launcher's stop would remove the segment itself.
  EXPECT_TRUE(eventually([&] { return !shm_segment_exists(shmid); }, 10s)) << "the segment outlived its users";
}

}  // namespace
}  // namespace kv::test
