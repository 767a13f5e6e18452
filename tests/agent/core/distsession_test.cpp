#include "core/distsession.h"

#include <gtest/gtest.h>

#include <string>

#include "login_fixture.h"
#include "toolcmd_fixture.h"

namespace kv {
namespace {

using test::HandlerRun;

class DistSession : public test::ToolCmdTest {};

// A security user's numbers are held as sent: a level past 32 bits is
// refused and reported, never stored as what a 32-bit cut of it says (3).
TEST_F(DistSession, SecurityUserNumbersAreTakenWhole) {
  tools_.fx.add_account("mu1", 1201, 1201, "Pass-wd1");
  tools_.fx.add_account("mu2", 1202, 1202, "Pass-wd2");
  const auto user = [](const std::string& name, const std::string& level) {
    return "0|" + name + "|0|g|0|" + level + "|0|5|1|/home/" + name + "||0\n";
  };
  const HandlerRun run =
      call(do_tset_user_list, 1, "2\n" + user("mu1", "2") + user("mu2", "4294967299"));
  EXPECT_EQ(run.result, 1) << run.text();
  EXPECT_NE(run.reply.data.find("|mu2|"), std::string::npos) << run.reply.data;
  EXPECT_NE(run.reply.data.find("Invalid security level"), std::string::npos) << run.reply.data;
  EXPECT_EQ(run.reply.data.find("|mu1|"), std::string::npos) << run.reply.data;
}


// The security-password database is rebuilt from the users stored, each
// keeping its record: one that cannot be read back whole is left as it is,
// never rebuilt from nothing (which would take every user's password).
TEST_F(DistSession, AnUnreadablePasswordDatabaseIsNeverRebuiltFromNothing) {
  tools_.fx.add_account("mu1", 1201, 1201, "Pass-wd1");
  const SecPasswdEntry kept = test::token_record("mu1", "Sec-pass1", 5);
  const std::string path = tools_.fx.kv_path("etc", "kvpasswd");
  const std::string damaged = std::string(reinterpret_cast<const char*>(&kept), sizeof kept) + "x";
  test::write_file(path, damaged, 0400);
  const HandlerRun run = call(do_tset_user_list, 1, "1\n0|mu1|0|g|0|2|0|5|1|/home/mu1||0\n");
  EXPECT_EQ(run.result, 1) << run.text();
  EXPECT_TRUE(test::read_file(path) == damaged) << test::read_file(path).size() << " bytes";
}

}  // namespace
}  // namespace kv
