// The policy distribution session against the real agent: its opening (the
// officer's passwords, then the token there and back), the category lists,
// an unknown command, and the close.
#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "console_client.h"
#include "file_size_limit.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/kmod.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/spw.h"
#include "kvad_launcher.h"
#include "login_fixture.h"

namespace kv::test {
namespace {

// Command ids of the distribution session as the tests use them: 5001 to 5004 open the session,
// take the token and verify it, 5002 closes it, and the others read or store the category and user
// lists.
constexpr uint32_t kOpen = 5001, kClose = 5002, kToken = 5003, kVerify = 5004, kTgetMcdb = 5031,
                   kTsetCatList = 5036, kTgetMudb = 5041, kTsetUserList = 5046;

class DistE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<KmodLauncher>(fx_);
    fx_.add_account("so1", 1001, 1001, "Sys-pass1");
    fx_.add_account("user1", 2001, 2001, "User-pass1");
    write_mls_users(fx_, {security_user("so1", 1001, kMuRoleSO, 1), security_user("user1", 2001, kMuRoleMU, 1)});
    const MlsCategoryEntry cats[] = {mcdb_root_entry(), mcdb_sysadmins_entry()};
    // The category file is the raw bytes of the two entries, so its size is exactly 2 *
    // sizeof(MlsCategoryEntry); the wrong-password test relies on that size.
    write_file(fx_.kv_path("data", "mls_cat"), std::string(reinterpret_cast<const char*>(cats), sizeof cats), 0444);
    write_kvpasswd(fx_, {token_record("so1", "Sec-pass1"), token_record("user1", "Sec-pass2")});
    write_agent_conf(fx_, free_tcp_port());
    kvad_ = std::make_unique<KvadLauncher>(fx_, std::vector<std::string>{}, true);
    client_ = std::make_unique<ConsoleClient>(
        ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port())));
    client_->set_timeout(30);
  }

  // The opening up to the token: the probe reply must come.
  std::string open_and_take_token(const LoginFields& who) {
    // Sends the login record under kOpen and expects the agent's 604-byte probe reply, whose four
    // bytes at offset 475 must each be 0x01; only then does it ask for the token with an empty
    // kToken command.
    EXPECT_TRUE(client_->send(kOpen, 0, login_record(who)));
    auto probe = client_->recv();
    // A failure returns the agent's text or "none" wrapped in angle brackets, so callers detect a
    // refusal by a leading '<' and still see what the agent said.
    if (!probe || probe->cmd_id != kOpen) return "<" + (probe ? probe->payload : std::string("none")) + ">";
    EXPECT_EQ(probe->payload.size(), 604u);
    EXPECT_EQ(probe->payload.substr(475, 4), std::string(4, '\x01'));
    EXPECT_TRUE(client_->send(kToken, 0));
    auto token = client_->recv();
    if (!token || token->cmd_id != kToken) return "<no token>";
    return token->payload;
  }
  // Payload of the reply's text record, or "<no text>" when the reply carried none, so assertions
  // always have something to print.
  std::string text_of(const ConsoleReply& r) { return r.text ? r.text->payload : "<no text>"; }

  FixtureRoot fx_;
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
  std::unique_ptr<ConsoleClient> client_;
};

TEST_F(DistE2e, OpensWithTheTokenThenServesTheCategoryLists) {
  const std::string token = open_and_take_token({"so1", "Sys-pass1", "Sec-pass1"});
  ASSERT_EQ(token.size(), 64u) << token;
  const ConsoleReply opened = client_->command(kVerify, token);
  ASSERT_TRUE(opened.fin) << text_of(opened);

  // A category list is a count line followed by that many entry lines; this entry is accepted,
  // while the same entry with 16 in its fourth field is refused.
  ConsoleReply r = client_->command(kTsetCatList, "1\n7|Ops|1|2|1-2-7|0\n");
  EXPECT_TRUE(r.fin) << text_of(r);
  r = client_->command(kTsetCatList, "1\n7|Ops|1|16|1-2-7|0\n");
  EXPECT_EQ(text_of(r), "Cannot save global security category list\n - Invalid inquiry request.");
  // The count says 3 but only one line follows, so the store does not finish.
  r = client_->command(kTsetCatList, "3\n7|Ops|1|0||0\n");
  EXPECT_FALSE(r.fin) << "a count beyond the lines sent";
  r = client_->command(kTsetCatList, "0\n");
  EXPECT_TRUE(r.fin) << text_of(r);
  // After these stores the list read back holds just the two entries written in SetUp.
  r = client_->command(kTgetMcdb);
  ASSERT_TRUE(r.fin) << text_of(r);
  EXPECT_EQ(r.data, "1|ROOT|3|0|1|0\n2|System Admins|2|1|1-2|0\n");
  // An id the session does not serve is answered, and the session goes on.
  r = client_->command(9999);
  EXPECT_EQ(text_of(r), "Unknown Command ID is received.");
  r = client_->command(kClose);
  EXPECT_TRUE(r.fin);
}

TEST_F(DistE2e, UserListStoresTheValidEntriesAndReportsTheRefusedOnes) {
  const std::string token = open_and_take_token({"so1", "Sys-pass1", "Sec-pass1"});
  ASSERT_TRUE(client_->command(kVerify, token).fin);
  // so1's password record is the first SecPasswdEntry-sized block of kvpasswd; it is kept to
  // compare with the file once user1 is dropped.
  const std::string so1_password = read_file(fx_.kv_path("etc", "kvpasswd")).substr(0, sizeof(SecPasswdEntry));
  ASSERT_TRUE(client_->command(kTgetMcdb).fin);  // the module takes its categories from mls_cat
  // so1 in category 1 (an officer whatever its role field says), and an
  // account the host does not have.
  ConsoleReply r = client_->command(kTsetUserList, "2\n1|so1|1|g|1|1|0|||/home/so1||0\n9|ghost|9|g|2|1|2|||/h||0\n");
  ASSERT_TRUE(r.fin) << text_of(r);
  // Only the refused entries come back: a count, then ghost's line ending in F and the agent's
  // reason.
  EXPECT_EQ(r.data, "1\n0|ghost|0||0|0|-1|5|2|||0|F|User is not exist\n");
  r = client_->command(kTgetMudb);
  ASSERT_TRUE(r.fin) << text_of(r);
  EXPECT_EQ(r.data, "1001|so1|1001|so1|1|1|3|5|0|/home/so1||0\n");
  // user1 is no security user any more: its password record is gone, so1 keeps its own.
  EXPECT_EQ(read_file(fx_.kv_path("etc", "kvpasswd")), so1_password);

  // A list whose only entry is refused is not saved at all.
  r = client_->command(kTsetUserList, "1\n9|ghost|9|g|2|1|2|||/h||0\n");
  EXPECT_EQ(text_of(r), "Fail to save global security user list.");
}

// The module holds no categories and no security users, and the agent
// cannot write their files (the disk is full): each store is refused, and
// neither the module nor the file holds it afterwards (a module that holds
// nothing cannot be given its empty list back, so the file goes first).
TEST_F(DistE2e, AStoreIntoAnEmptyModuleThatCannotBeSavedIsRefused) {
  // The client goes first, then the agent, so the agent can be relaunched under the file-size
  // limit.
  client_.reset();
  kvad_.reset();
  {
    // The cap is two category entries plus one byte, so the three-entry list stored below cannot
    // be written; only the launch happens while the limit is held.
    const FileSizeLimit full(2 * sizeof(MlsCategoryEntry) + 1);
    kvad_ = std::make_unique<KvadLauncher>(fx_, std::vector<std::string>{}, true);
  }
  client_ = std::make_unique<ConsoleClient>(
      ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port())));
  client_->set_timeout(30);
  const std::string token = open_and_take_token({"so1", "Sys-pass1", "Sec-pass1"});
  ASSERT_TRUE(client_->command(kVerify, token).fin);
  const std::string cats = fx_.kv_path("data", "mls_cat"), users = fx_.kv_path("data", "mls_user");
  const std::string cats_before = read_file(cats), users_before = read_file(users);
  // Precondition: the module holds no categories and no security users before either store.
  ASSERT_EQ(_sys_count_mc(), 0);
  ASSERT_EQ(_sys_count_mu(), 0);

  ConsoleReply r = client_->command(kTsetCatList, "3\n1|ROOT|3|0|1|0\n2|System Admins|2|1|1-2|0\n7|Ops|1|2|1-2-7|0\n");
  EXPECT_EQ(text_of(r), "Faiil to save global security category list.");
  // After the refusal the module is still empty and the file is byte for byte as before.
  EXPECT_EQ(_sys_count_mc(), 0);
  EXPECT_EQ(read_file(cats), cats_before);

  r = client_->command(kTsetUserList, "1\n2001|user1|2001|g|0|1|0|||/home/user1||0\n");
  EXPECT_EQ(text_of(r), "Fail to save global security user list.");
  EXPECT_EQ(_sys_count_mu(), 0);
  EXPECT_EQ(read_file(users), users_before);
}

TEST_F(DistE2e, TokenExchangeInSeedMode) {
  client_.reset();
  kvad_.reset();
  const uint8_t key[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                           0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
  const uint8_t iv[16] = {0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88,
                          0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0x00};
  // The hex in kvseed.key spells the same bytes as key and iv, so the agent and the client encrypt
  // with one key and IV.
  write_file(fx_.kv_path("conf", "kvseed.key"),
             "SEED_KEY 00112233445566778899aabbccddeeff\nSEED_IV  ffeeddccbbaa99887766554433221100\n", 0600);
  write_agent_conf(fx_, free_tcp_port(), "TRANS_MODE\tseed\n");
  kvad_ = std::make_unique<KvadLauncher>(fx_, std::vector<std::string>{}, true);
  client_ = std::make_unique<ConsoleClient>(
      ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port()), 1, key, iv));
  client_->set_timeout(30);
  const std::string token = open_and_take_token({"so1", "Sys-pass1", "Sec-pass1"});
  ASSERT_EQ(token.size(), 64u) << token;
  // In seed mode the token is still 64 characters, all ASCII letters and digits.
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  const ConsoleReply opened = client_->command(kVerify, token);
  EXPECT_TRUE(opened.fin) << text_of(opened);
  ConsoleReply r = client_->command(kTgetMcdb);
  ASSERT_TRUE(r.fin) << text_of(r);
  EXPECT_EQ(r.data, "1|ROOT|3|0|1|0\n2|System Admins|2|1|1-2|0\n");
}

TEST_F(DistE2e, WrongPasswordIsRefusedBeforeAnyToken) {
  // A wrong security password gets no probe reply, so the helper returns a '<'-prefixed string.
  EXPECT_EQ(open_and_take_token({"so1", "Sys-pass1", "wrong"}).substr(0, 1), "<");
  // The refused opening leaves mls_cat at its two entries.
  EXPECT_EQ(read_file(fx_.kv_path("data", "mls_cat")).size(), 2 * sizeof(MlsCategoryEntry));
}

TEST_F(DistE2e, NotAnOfficerIsRefused) {
  // user1 has the plain user role, so its opening is refused even with correct passwords.
  EXPECT_EQ(open_and_take_token({"user1", "User-pass1", "Sec-pass2"}).substr(0, 1), "<");
}

TEST_F(DistE2e, TheTokenMustComeBackExactly) {
  std::string token = open_and_take_token({"so1", "Sys-pass1", "Sec-pass1"});
  ASSERT_EQ(token.size(), 64u);
  // Lowercasing every letter and adding a newline makes the token differ, and verification fails.
  for (char& ch : token) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const ConsoleReply r = client_->command(kVerify, token + "\n");
  EXPECT_EQ(text_of(r), "CMD_TAUTH_VRFY is failed.");
}

}  // namespace
}  // namespace kv::test
