// Programs the agent runs that never end, through the real agent with the
// deadline lowered by the test seam: the command gets its failure reply,
// and the session serves its next command. The console waits 30 s for a
// reply: far past the lowered deadline, well short of the standard one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "officer_session.h"

namespace kv::test {
namespace {

constexpr int kDeadlineMs = 1000;

class ToolDeadlineE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A log tool and an account program that never end.
    write_file(fx_.kv_path("sbin", "auditlog"), "#!/bin/sh\nexec sleep 600\n", 0755);
    ::mkdir(fx_.sys_path("/usr").c_str(), 0755);
    ::mkdir(fx_.sys_path("/usr/sbin").c_str(), 0755);
    write_file(fx_.sys_path("/usr/sbin/groupadd"), "#!/bin/sh\nexec sleep 600\n", 0755);
    session_ = std::make_unique<OfficerSession>(
        fx_, std::vector<std::string>{"KV_TEST_TOOL_DEADLINE_MS=" + std::to_string(kDeadlineMs)});
    ASSERT_TRUE(session_->logged_in());
  }
  ConsoleClient& c() { return session_->console(); }

  FixtureRoot fx_;
  std::unique_ptr<OfficerSession> session_;
};

TEST_F(ToolDeadlineE2e, AHungProgramGetsTheFailureReplyAndTheSessionGoesOn) {
  const struct {
    uint32_t id;
    std::string payload;
    std::string reply_start;
  } cases[] = {
      {213, "", std::string("Fail to execute a command : ") + std::strerror(ETIMEDOUT)},
      {1113, "\agx\a\a\ax", ""},  // ADD_SYS_GRP: groupadd
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.id);
    const ConsoleReply r = c().command(t.id, t.payload);
    ASSERT_FALSE(r.broken) << "no reply within the console's 30 s";
    EXPECT_FALSE(r.fin);
    ASSERT_TRUE(r.text);
    if (!t.reply_start.empty()) {
      EXPECT_EQ(r.text->payload, t.reply_start);
    }
    // The session serves its next command.
    const ConsoleReply next = c().command(1131);
    EXPECT_TRUE(next.fin) << (next.text ? next.text->payload : "<no text>");
  }
}

}  // namespace
}  // namespace kv::test
