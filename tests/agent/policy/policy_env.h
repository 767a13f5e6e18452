// What the policy handler tests share: a fixture root with its own module
// stand-in and the agent pointed at it, a console on a socket pair, and one
// command run through the agent's side the way the session loop does it
// (read_cmd, then the handler) while the console sends and gathers.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>

#include "../agent_env.h"
#include "core/dispatch.h"
#include "core/wire.h"
#include "kmod_launcher.h"

namespace kv::test {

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
    result_ = agent.get();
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
    result_ = agent.get();
    EXPECT_TRUE(pair_.console->quiet_for(100)) << "something followed the record";
    if (!m) return "<none>";
    EXPECT_EQ(m->cmd_id, static_cast<uint32_t>(id)) << m->payload;
    EXPECT_EQ(m->flag, 0u);
    return m->payload;
  }

  std::string data(const std::string& name) const { return fx_.kv_path("data", name); }

  FixtureRoot fx_;
  AgentEnv env_;
  std::unique_ptr<KmodLauncher> kmod_;
  ConsolePair pair_;
  int result_ = 0;
};

}  // namespace kv::test
