// The label and log commands through the real agent: kvad -d in a fixture
// root, one security officer logged in over loopback; the tools run as the
// agent's children, so their agent-caller check sees the real agent.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "officer_session.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

class LabelsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<OfficerSession>(fx_);
    ASSERT_TRUE(session_->logged_in());
  }
  ConsoleClient& c() { return session_->console(); }

  FixtureRoot fx_;
  std::unique_ptr<OfficerSession> session_;
};

TEST_F(LabelsE2e, KillSparesTheListenerAndEndsAnotherProcess) {
  const auto listener = static_cast<uint32_t>(session_->kvad_pid());
  ConsoleReply r = c().command(157, be32(listener) + be32(SIGTERM));
  ASSERT_TRUE(r.text) << "no refusal";
  EXPECT_EQ(r.text->payload, "Fail to send signal to process [PID=" + std::to_string(listener) +
                                 "] : Cannot send signal to KorManager.");
  EXPECT_EQ(::kill(session_->kvad_pid(), 0), 0);

  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  r = c().command(157, be32(static_cast<uint32_t>(child)) + be32(SIGTERM));
  EXPECT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(LabelsE2e, SecureLogQueryRunsTheRealToolUnderTheAgent) {
  std::string lines;
  for (int i = 1; i <= 5; ++i)
    lines += "4\t0\t1\t170000000" + std::to_string(i) + "\t170000000" + std::to_string(i) +
             "\tsecuseradd\t127.0.0.1\tplanted " + std::to_string(i) + "\n";
  append_file(fx_.kv_path("logs", "kvlog.01"), lines);
  ASSERT_EQ(::symlink(tool_path("auditlog").c_str(), fx_.kv_path("sbin", "auditlog").c_str()), 0);
  const ConsoleReply r = c().command(213, "-y 4 -s 50");
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  for (int i = 1; i <= 5; ++i)
    EXPECT_NE(r.data.find("|secuseradd|127.0.0.1|planted " + std::to_string(i) + "\n"), std::string::npos) << r.data;
}

}  // namespace
}  // namespace kv::test
