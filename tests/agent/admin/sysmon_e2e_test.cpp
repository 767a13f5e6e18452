// The monitoring commands through the real agent: kvad -d in a fixture root
// whose host commands are stand-ins, one security officer logged in over
// loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "officer_session.h"
#include "sysmon_fixture.h"

namespace kv::test {
namespace {

class SysmonE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<OfficerSession>(root_.fx);
    ASSERT_TRUE(session_->logged_in());
  }

  ConsoleClient& c() { return session_->console(); }
  bool next_is(uint32_t id) {
    auto m = c().recv();
    return m && m->cmd_id == id;
  }

  SysmonRoot root_;
  std::unique_ptr<OfficerSession> session_;
};

TEST_F(SysmonE2e, ListReplacedThenReadWithTheDisks) {
  ASSERT_TRUE(c().send(918, 1, "/ 90\n"));
  ASSERT_TRUE(next_is(ConsoleClient::kFin));
  ASSERT_TRUE(c().send(918, 0, "/data 80\n"));
  ASSERT_TRUE(next_is(ConsoleClient::kFin));
  ASSERT_TRUE(c().send(ConsoleClient::kFin, 0));
  auto answer = c().recv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->cmd_id, 918u);
  EXPECT_EQ(answer->payload.rfind("PEND ", 0), 0u) << answer->payload;
  EXPECT_EQ(read_file(root_.conf("disk.conf")), "/ 90\n/data 80\n");

  const ConsoleReply disks = c().command(917);
  ASSERT_TRUE(disks.fin);
  EXPECT_EQ(disks.data,
            "RDSK100 /dev/sda1       10000000 5000000   5000000  50% /\n"
            "RDSK100 tmpfs             100000       0    100000   0% /dev/shm\n"
            "RDSK100 /dev/sdb1       20000000 1000000  19000000   5% /data\n"
            "DSYS100 / 90\nDSYS100 /data 80\n");

  // The live figures belong to the real-time connection; the session goes on.
  const ConsoleReply live = c().command(901);
  ASSERT_TRUE(live.text);
  EXPECT_EQ(live.text->payload, "Unknown Command ID is received.");
  const ConsoleReply unsupported = c().command(919);
  ASSERT_TRUE(unsupported.text);
  EXPECT_EQ(unsupported.text->payload, "Do not support in this version.");
}

}  // namespace
}  // namespace kv::test
