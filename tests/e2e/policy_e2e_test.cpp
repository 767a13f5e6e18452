// The access-control policy commands through kvad: a security officer
// logged in over loopback reaches the policy handlers by their command ids,
// the upload ids included, in a fixture root with the module stand-in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>

#include "console_client.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kvad_launcher.h"
#include "login_fixture.h"

namespace kv::test {
namespace {

class PolicyE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<KmodLauncher>(fx_);
    add_officer_so1(fx_);
    write_agent_conf(fx_, free_tcp_port());
    kvad_ = std::make_unique<KvadLauncher>(fx_, std::vector<std::string>{}, true);
    client_ = std::make_unique<ConsoleClient>(
        ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port())));
    client_->set_timeout(30);
    const ConsoleReply r = client_->command(128, login_record({"so1", "Sys-pass1", "Sec-pass1"}));
    ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  }

  FixtureRoot fx_;
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
  std::unique_ptr<ConsoleClient> client_;
};

TEST_F(PolicyE2e, KillListUploadAndReadBack) {
  ConsoleClient& c = *client_;
  // An upload in two fragments, each acknowledged by the agent.
  std::string payload = "2\nK|/opt/a|0|1\n" + std::string(9000, '\n') + "K|/opt/b|1|-2147483521\n";
  ASSERT_TRUE(c.upload(5057, payload, 8192));
  ConsoleReply r = c.read_reply();
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  r = c.command(1031);
  ASSERT_TRUE(r.fin);
  EXPECT_EQ(r.data, "K|/opt/a|0|1\nK|/opt/b|1|-2147483521\n");
  EXPECT_NE(read_file(fx_.kv_path("data", "acl_kill")).find("/opt/b"), std::string::npos);
  // The session goes on after a refused request.
  r = c.command(1032, "K|/opt/c\n");
  ASSERT_TRUE(r.text);
  EXPECT_EQ(r.text->payload, "Cannot add a new Kill ACL\n - Invalid inquiry request.");
  r = c.command(1001);
  EXPECT_TRUE(r.fin);
  EXPECT_EQ(r.data, "P|0|0|Root Policy|0|0|0|0\n");
}

// What a replacement leaves: a signed route rule survives the module's loss
// of its sets, and a refused setuid list changes nothing.
TEST_F(PolicyE2e, ReplacementsKeepModuleAndFileInStep) {
  ConsoleClient& c = *client_;
  ConsoleReply r = c.command(1172, "0:root\n::ssh:-1:2:10.0.0.1\n");
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  kmod_->reset();
  r = c.command(1171, "root");
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  EXPECT_EQ(r.data, "0:root:ssh:-1:2:10.0.0.1\n");
  r = c.command(1172, "0:root\n::ssh:-1:3:10.0.0.1\n");
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");

  const std::string sa = fx_.base() + "/sa", sb = fx_.base() + "/sb", sc = fx_.base() + "/sc";
  for (const std::string& p : {sa, sb, sc}) write_file(p, "x", 0755);
  ASSERT_TRUE(c.upload(5062, "2\nS|" + sa + "|0\nS|" + sb + "|1\n", 8192));
  ASSERT_TRUE(c.read_reply().fin);
  const std::string file = read_file(fx_.kv_path("data", "acl_setuid"));
  const std::string backup = read_file(fx_.kv_path("data", ".acl_setuid_bak"));
  ASSERT_EQ(file, "0:" + sa + "\n1:" + sb + "\n");
  ASSERT_TRUE(c.upload(5062, "2\nS|" + sc + "|0\nS|broken\n", 8192));
  r = c.read_reply();
  ASSERT_TRUE(r.text);
  EXPECT_EQ(r.text->payload, "Cannot set entire Setuid Program ACL entry from policy distribution\n"
                             " - Invalid inquiry request.");
  r = c.command(5061);
  ASSERT_TRUE(r.fin);
  EXPECT_EQ(r.data.substr(0, 2), "2\n");
  EXPECT_NE(r.data.find("S|" + sb + "|"), std::string::npos);
  EXPECT_EQ(r.data.find(sc), std::string::npos);
  EXPECT_EQ(read_file(fx_.kv_path("data", "acl_setuid")), file);
  EXPECT_EQ(read_file(fx_.kv_path("data", ".acl_setuid_bak")), backup);
}

TEST_F(PolicyE2e, AnUploadLongerThanOneFragmentEndsTheSession) {
  ConsoleClient& c = *client_;
  ASSERT_TRUE(c.send_header(5062, 0, 9000));
  const auto m = c.recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, ConsoleClient::kText);
  EXPECT_EQ(m->payload, "Cannot set entire Setuid Program ACL entry from policy distribution\n - Data reading error.");
  EXPECT_FALSE(c.recv());  // the agent closed the connection
}

}  // namespace
}  // namespace kv::test

namespace kv::test {
namespace {

// The restricted-command edits run the installation's own list tool.
TEST_F(PolicyE2e, RestrictedCommandsThroughTheListTool) {
  const std::string built = std::string(KV_BINARY_DIR) + "/tools/cmdlistedit";
  ASSERT_EQ(::symlink(built.c_str(), fx_.kv_path("sbin", "cmdlistedit").c_str()), 0);
  ConsoleClient& c = *client_;
  ConsoleReply r = c.command(362, "1vi");
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  r = c.command(362, "0foo -i");
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  r = c.command(361);
  EXPECT_TRUE(r.fin);
  EXPECT_EQ(r.data, "vi|1\nfoo -i|0\n");
  r = c.command(362, "1vi");
  ASSERT_TRUE(r.text);
  EXPECT_EQ(r.text->payload, "Fail to add a restricted command into lists : RST CMD is exists.");
  EXPECT_TRUE(c.command(363, "foo -i").fin);
  EXPECT_EQ(c.command(5076).data, "1\nvi|1\n");
}

}  // namespace
}  // namespace kv::test
