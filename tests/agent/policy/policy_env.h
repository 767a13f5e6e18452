// What the policy handler tests share: a fixture root with its own module
// stand-in and the agent pointed at it, a console on a socket pair, and one
// command run through the agent's side the way the session loop does it
// (read_cmd, then the handler) while the console sends and gathers.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../agent_env.h"
#include "core/dispatch.h"
#include "core/wire.h"
#include "kmod_launcher.h"
#include "overtaken_read.h"
#include "proc_wait.h"

namespace kv::test {

// The lines of a reply's text, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class PolicyTest : public ::testing::Test {
 protected:
  PolicyTest() : env_(fx_), kmod_(std::make_unique<KmodLauncher>(fx_)) {}

  // Sends payload as one command (upload: in fragments of fragment bytes),
  // runs handler on the agent's side and gathers the console's reply.
  ConsoleReply run(CommandHandler handler, int id, std::string_view payload = {}, std::size_t fragment = 8191) {
    auto agent = std::async(std::launch::async, [&] {
      CommandPacket packet;
      if (read_cmd(pair_.agent, packet) != 1) return -99;
      SessionContext ctx;
      return handler(pair_.agent, packet, ctx);
    });
    if (payload.size() <= fragment)
      pair_.console->send(static_cast<uint32_t>(id), 0, payload);
    else
      EXPECT_TRUE(pair_.console->upload(static_cast<uint32_t>(id), payload, fragment));
    ConsoleReply reply = pair_.console->read_reply();
    result_ = handler_result(agent);
    return reply;
  }

  // The single record a one-record reply carries (no FIN behind it).
  std::string single(CommandHandler handler, int id, std::string_view payload, std::size_t fragment = 8191) {
    auto agent = std::async(std::launch::async, [&] {
      CommandPacket packet;
      if (read_cmd(pair_.agent, packet) != 1) return -99;
      SessionContext ctx;
      return handler(pair_.agent, packet, ctx);
    });
    if (payload.size() <= fragment)
      pair_.console->send(static_cast<uint32_t>(id), 0, payload);
    else
      EXPECT_TRUE(pair_.console->upload(static_cast<uint32_t>(id), payload, fragment));
    auto m = pair_.console->recv();
    result_ = handler_result(agent);
    EXPECT_TRUE(pair_.console->quiet_for(100)) << "something followed the record";
    if (!m) return "<none>";
    EXPECT_EQ(m->cmd_id, static_cast<uint32_t>(id)) << m->payload;
    EXPECT_EQ(m->flag, 0u);
    return m->payload;
  }

  // The handler's result once the console stopped reading. A handler that
  // still waits on the console then (it sent what the console did not take
  // as the reply) fails the test instead of holding it until ctest's
  // time-out: after a bound far above any handler's time, its end of the
  // pair is shut, which ends its wait.
  int handler_result(std::future<int>& agent) {
    if (agent.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "the handler still waits on the console 60 s after the console's last read";
      ::shutdown(pair_.agent.fd, SHUT_RDWR);
    }
    return agent.get();
  }

  std::string data(const std::string& name) const { return fx_.kv_path("data", name); }

  // handler run in a child that stops itself at stop (a build with the test
  // seams): with a request, that is sent first and the child reads it;
  // without, the packet carries only id. The child exits 0 when the handler
  // answered want. Its pid once it stopped there; -1 when it did not (it is
  // then reaped).
  pid_t handler_stopped_at(const char* stop, CommandHandler handler, int id,
                           std::optional<std::string_view> request = std::nullopt, int want = 1) {
    if (request) pair_.console->send(static_cast<uint32_t>(id), 0, *request);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KV_TEST_STOP_AT", stop, 1);
      CommandPacket packet;
      packet.cmd_id = static_cast<uint32_t>(id);
      SessionContext ctx;
      const bool read = !request || read_cmd(pair_.agent, packet) == 1;
      ::_exit(read && handler(pair_.agent, packet, ctx) == want ? 0 : 1);
    }
    return pid > 0 && wait_stopped(pid) ? pid : -1;
  }

  // Runs handler with request in a child killed at its step-th step (a
  // build with the test seams): true when it was killed, false when it
  // completed.
  bool killed_at(int step, CommandHandler handler, int id, const std::string& request) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
      ConsolePair p;
      p.console->send(static_cast<uint32_t>(id), 0, request);
      // The console acknowledges what comes, as a console does: a writer
      // that completed waits for that (a one-record reply) before it ends.
      std::thread console([&] {
        while (const auto m = p.console->recv())
          if (!p.console->ack()) break;
      });
      console.detach();
      CommandPacket packet;
      SessionContext ctx;
      const int r = read_cmd(p.agent, packet) == 1 ? handler(p.agent, packet, ctx) : -99;
      ::_exit(r == 1 ? 0 : 1);
    }
    int status = 0;
    if (!child_within(pid, ("the command killed at step " + std::to_string(step)).c_str(), &status)) return false;
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "step " << step;
    return killed;
  }

  FixtureRoot fx_;
  AgentEnv env_;
  std::unique_ptr<KmodLauncher> kmod_;
  ConsolePair pair_;
  int result_ = 0;
};

}  // namespace kv::test
