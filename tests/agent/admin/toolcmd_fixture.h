// What the tests of the tool-backed handlers share: a tool root (module
// stand-in running, this process an SO of level 1 named like the agent, so
// the tools take it for the agent), the agent pointed at it, a console on a
// socket pair, and stand-ins for programs in the root's bin or sbin.
#pragma once

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../agent_env.h"
#include "core/dispatch.h"
#include "tool_launcher.h"

namespace kv::test {

inline const std::string kOutsideStandin = std::string(KV_TEST_FIXTURES) + "/../standins/outside_program.sh";

// A stand-in program (see tests/standins/outside_program.sh) at path.
class Standin {
 public:
  explicit Standin(std::string path) : path_(std::move(path)) { write_file(path_, read_file(kOutsideStandin), 0755); }
  void prints(const std::string& out) const { write_file(path_ + ".out", out); }
  void exits(const std::string& status) const { write_file(path_ + ".exit", status); }
  bool ran() const { return ::access((path_ + ".argv").c_str(), F_OK) == 0; }
  // Its arguments, argv[0] left out; {"<not run>"} when it did not run.
  std::vector<std::string> args() const {
    if (!ran()) return {"<not run>"};
    std::vector<std::string> out;
    std::istringstream in(read_file(path_ + ".argv"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void forget() const { ::unlink((path_ + ".argv").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The outcome of one handler call: its result and what the console got.
struct HandlerRun {
  int result = 0;
  ConsoleReply reply;
  std::string text() const { return reply.text ? reply.text->payload : "<no text reply>"; }
};

class ToolCmdTest : public ::testing::Test {
 protected:
  ToolCmdTest() {
    ::prctl(PR_GET_NAME, own_name_);
    ::prctl(PR_SET_NAME, "kvad");
  }
  ~ToolCmdTest() override { ::prctl(PR_SET_NAME, own_name_); }

  // <KV_ROOT>/<dir>/<name> as a stand-in.
  Standin standin(const std::string& dir, const std::string& name) const {
    return Standin(tools_.fx.kv_path(dir, name));
  }
  // The built tool in <KV_ROOT>/sbin: false when it is not built.
  bool install_tool(const std::string& name) const {
    const std::string built = tool_path(name);
    if (::access(built.c_str(), X_OK) != 0) return false;
    return ::symlink(built.c_str(), tools_.fx.kv_path("sbin", name).c_str()) == 0;
  }

  // Runs handler on command id with payload; the console reads the reply
  // (acknowledging every fragment).
  HandlerRun call(CommandHandler handler, int id, const std::string& payload = {}) {
    auto packet = std::make_unique<CommandPacket>();
    packet->cmd_id = id;
    packet->length = static_cast<int32_t>(payload.size());
    std::copy(payload.begin(), payload.end(), packet->data.begin());
    auto agent = std::async(std::launch::async, [&] { return handler(pair_.agent, *packet, ctx_); });
    HandlerRun run;
    run.reply = pair_.console->read_reply();
    run.result = agent.get();
    return run;
  }

  std::string log() const { return tools_.fx.read_syslog(); }
  const FixtureRoot& fx() const { return tools_.fx; }

  char own_name_[17] = {};
  ToolEnv tools_;
  AgentEnv env_{tools_.fx};
  ConsolePair pair_;
  SessionContext ctx_{.peer = "10.0.0.9", .login_record = {}};
};

}  // namespace kv::test
