// The console's security user and security password commands answer
// failure when kvpasswd could not be written, and change nothing then.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admin/secdb_cmds.h"
#include "file_size_limit.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/mudb.h"
#include "kv/spw.h"
#include "login_fixture.h"
#include "toolcmd_fixture.h"

namespace kv {
namespace {

using test::HandlerRun;

std::string wire(MlsUserEntry u) {
  u.uid = static_cast<int32_t>(htonl(static_cast<uint32_t>(u.uid)));
  u.gid = static_cast<int32_t>(htonl(static_cast<uint32_t>(u.gid)));
  u.level = static_cast<int32_t>(htonl(static_cast<uint32_t>(u.level)));
  u.cid = static_cast<int32_t>(htonl(static_cast<uint32_t>(u.cid)));
  return std::string(reinterpret_cast<const char*>(&u), sizeof u);
}

class SecpassCmds : public test::ToolCmdTest {
 protected:
  void SetUp() override {
    tools_.fx.add_account("so1", 1001, 1001, "Sys-pass1");
    tools_.fx.add_account("mu1", 1002, 1002, "Sys-pass2");
    tools_.fx.add_account("sa1", 1003, 1003, "Sys-pass3");
    ASSERT_EQ(mcdb_create_default(), 1);
    const MlsUserEntry users[] = {test::security_user("so1", 1001, kMuRoleSO, 1),
                                  test::security_user("mu1", 1002, kMuRoleSA, 1)};
    ASSERT_EQ(mudb_store_raw(users, 2), 1);
    // sa1 is a removed user whose record a purge kept.
    // Records of other users make kvpasswd larger than mls_user, so a file
    // system with room for the users alone fails kvpasswd's writes only.
    std::vector<SecPasswdEntry> records = {test::token_record("so1", "Sec-pass1", 3),
                                           test::token_record("mu1", "Sec-pass2", 4),
                                           test::token_record("sa1", "Sec-pass3", 6)};
    for (int i = 0; i < 100; ++i) records.push_back(test::must_set_record("other" + std::to_string(i)));
    test::write_kvpasswd(tools_.fx, records);
    kvpasswd_ = tools_.fx.kv_path("etc", "kvpasswd");
  }
  std::string kvpasswd_;
};

// With kvpasswd's file system full, each command answers failure (a text
// reply, no FIN) and kvpasswd keeps every byte.
TEST_F(SecpassCmds, AFullFileSystemIsAnsweredAsAFailure) {
  MlsUserEntry locked = test::security_user("mu1", 1002, kMuRoleSA, 1);
  locked.flags = kMuFlagLocked;
  const struct {
    const char* what;
    CommandHandler handler;
    int id;
    std::string payload;
  } cases[] = {
      {"INIT_SECPASS", do_init_secpass, 167, "mu1"},
      {"ADD_MU over a removed user's record", do_add_mudb, 162, wire(test::security_user("sa1", 1003, kMuRoleSA, 1))},
      {"MOD_MU", do_mod_mudb, 163, wire(locked)},
      {"DEL_MU", do_del_mudb, 164, wire(test::security_user("mu1", 1002, kMuRoleSA, 1))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string kvpasswd_before = test::read_file(kvpasswd_);
    HandlerRun run;
    {
      // Every write of kvpasswd's records, or of its backup, fails.
      const test::FileSizeLimit full(kvpasswd_before.size() - 1);
      run = call(c.handler, c.id, c.payload);
    }
    EXPECT_NE(run.result, 1) << run.text();
    EXPECT_TRUE(run.reply.text.has_value()) << "answered done";
    EXPECT_TRUE(test::read_file(kvpasswd_) == kvpasswd_before) << "kvpasswd changed";
  }
}

}  // namespace
}  // namespace kv
