// The monitoring commands through the real agent: kvad -d in a fixture root
// whose host commands are stand-ins, one security officer logged in over
// loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "console_client.h"
#include "kmod_launcher.h"
#include "kv/mls_records.h"
#include "kvad_launcher.h"
#include "login_fixture.h"
#include "sysmon_fixture.h"

namespace kv::test {
namespace {

class SysmonE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    FixtureRoot& fx = root_.fx;
    kmod_ = std::make_unique<KmodLauncher>(fx);
    fx.add_account("so1", 1001, 1001, "Sys-pass1");
    write_mls_users(fx, {security_user("so1", 1001, kMuRoleSO, 1)});
    write_kvpasswd(fx, {token_record("so1", "Sec-pass1", 3)});
    write_agent_conf(fx, free_tcp_port());
    kvad_ = std::make_unique<KvadLauncher>(fx, std::vector<std::string>{}, true);
    client_ = std::make_unique<ConsoleClient>(
        ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port())));
    client_->set_timeout(30);
    const ConsoleReply r = client_->command(128, login_record({"so1", "Sys-pass1", "Sec-pass1"}));
    ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "<no text>");
  }

  ConsoleClient& c() { return *client_; }
  bool next_is(uint32_t id) {
    auto m = c().recv();
    return m && m->cmd_id == id;
  }

  SysmonRoot root_;
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
  std::unique_ptr<ConsoleClient> client_;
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
