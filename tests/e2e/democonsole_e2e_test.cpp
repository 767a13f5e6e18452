// The demo's console against a real agent: every command's reply is taken
// the way the agent sends it, so nothing is acknowledged that the agent did
// not ask for, and each command prints its own reply.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include "../agent/admin/sysmon_fixture.h"
#include "console_client.h"
#include "e2e_wait.h"
#include "kmod_launcher.h"
#include "kvad_launcher.h"
#include "login_fixture.h"

namespace kv::test {
namespace {

const std::string kDemoConsole = std::string(KV_BINARY_DIR) + "/tests/democonsole";

class DemoConsoleE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureRoot& fx = root_.fx;
    kmod_ = std::make_unique<KmodLauncher>(fx);
    add_officer_so1(fx);
    kvad_ = std::make_unique<KvadLauncher>(fx);
  }

  // democonsole's output for commands (its -c arguments, shell-quoted),
  // within a minute; status gets its exit status.
  std::string console(const std::string& commands, int& status, const std::string& passwords = "Sys-pass1 Sec-pass1",
                      const std::string& env = "", const std::string& options = "") const {
    const std::string line = env + " timeout -k 5 60 " + kDemoConsole + " " + options + " " + std::to_string(kvad_->port()) +
                             " so1 " + passwords + " " + commands;
    std::string out;
    FILE* p = ::popen(line.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = ::pclose(p);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }

  SysmonRoot root_;
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
};

TEST_F(DemoConsoleE2e, EachReplyIsTakenAsTheAgentSendsItAndPrintedForItsOwnCommand) {
  int status = -1;
  // A change answered by its record alone; a monitoring list's write (the
  // agent's FIN for the fragment, the console's FIN, then the record); a
  // list, each of its fragments acknowledged, then FIN.
  const std::string out = console(
      "-c 1003 'P|0|0|demo|0|0|0|0\\n' -c 918 '/data 80\\n' -c 1001 ''", status);
  EXPECT_EQ(status, 0) << out;
  static const std::regex kExpected(
      "console> login \\(command 128\\) as so1\n"
      "agent> logged in: [^\n]*\n"
      "console> command 1003, payload \"P\\|0\\|0\\|demo\\|0\\|0\\|0\\|0\\\\n\"\n"
      "agent> P\\|0\\|1\\|demo\\|0\\|0\\|0\\|0\n"
      "console> command 918, payload \"/data 80\\\\n\"\n"
      "agent> PEND [^\n]*\n"
      "console> command 1001, payload \"\"\n"
      "agent> P\\|0\\|0\\|[^\n]*\nP\\|0\\|1\\|demo\\|0\\|0\\|0\\|0\n"
      "agent> \\(done\\)\n"
      "console> logout \\(command 129\\)\n");
  EXPECT_TRUE(std::regex_match(out, kExpected)) << out;
  EXPECT_EQ(read_file(root_.conf("disk.conf")), "/data 80\n");
  // Logged by the agent for anything it cannot take as a command, an
  // acknowledgement nobody asked for included.
  EXPECT_EQ(kvad_->err().find("Unknown Command ID"), std::string::npos) << kvad_->err();
}

// A password given as "-" comes from the environment, so the demo keeps
// both off the command line; a wrong one there is refused like any other.
TEST_F(DemoConsoleE2e, PasswordsGivenAsADashComeFromTheEnvironment) {
  const struct {
    const char* env;
    int status;
    const char* said;
  } cases[] = {
      {"KV_DEMO_SYSTEM_PASSWORD=Sys-pass1 KV_DEMO_SECURITY_PASSWORD=Sec-pass1", 0, "agent> logged in: "},
      {"KV_DEMO_SYSTEM_PASSWORD=Sys-pass1 KV_DEMO_SECURITY_PASSWORD=Sec-pass2", 1, "agent> login refused: "},
      {"KV_DEMO_SYSTEM_PASSWORD=Sys-pass1", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    int status = -1;
    const std::string out = console("-c 1001 ''", status, "- -", std::string("env -u KV_DEMO_SECURITY_PASSWORD ") + c.env);
    EXPECT_EQ(status, c.status) << out;
    if (*c.said != '\0') {
      EXPECT_NE(out.find(c.said), std::string::npos) << out;
    }
  }
}

// A main session left open (another console that never logged out) keeps
// the plain login out; -t takes the session over as the console's 127 does,
// and the connection that held it is ended.
TEST_F(DemoConsoleE2e, TakeOverEndsASessionLeftOpen) {
  ConsoleClient holder = ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port()));
  const ConsoleReply held =
      holder.command(128, login_record({.user = "so1", .os_password = "Sys-pass1", .sec_password = "Sec-pass1"}));
  ASSERT_TRUE(held.fin) << (held.text ? held.text->payload : "no reply");

  int status = -1;
  std::string out = console("-c 1001 ''", status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("agent> login refused: EXISTCONN|so1|127.0.0.1|"), std::string::npos) << out;
  EXPECT_NE(out.find("democonsole -t ... takes it over (command 127)"), std::string::npos) << out;
  EXPECT_TRUE(holder.command(135).fin) << "a refused login leaves the session alone";

  out = console("-c 1001 ''", status, "Sys-pass1 Sec-pass1", "", "-t");
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("console> login (command 127, taking the session over) as so1\nagent> logged in: ", 0), 0u)
      << out;
  EXPECT_NE(out.find("agent> (done)"), std::string::npos) << out;
  EXPECT_TRUE(closed_within(holder.fd(), 10000)) << "the session left open was not ended";
}

}  // namespace
}  // namespace kv::test
