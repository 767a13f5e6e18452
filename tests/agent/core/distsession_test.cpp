#include "core/distsession.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kv/mudb.h"
#include "kv/spw.h"
#include "login_fixture.h"
#include "proc_wait.h"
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

// A user list change killed at any step, the rebuild of the password
// database after its FIN included: the next start settles it, so every
// security user stored has a password record (a new one must set its
// password), and those kept keep theirs.
TEST_F(DistSession, AKilledUserListChangeIsSettledAtTheNextStart) {
  tools_.fx.add_account("mu1", 1201, 1201, "Pass-wd1");
  tools_.fx.add_account("mu2", 1202, 1202, "Pass-wd2");
  tools_.fx.add_account("mu3", 1203, 1203, "Pass-wd3");
  const std::string request = "3\n0|mu1|0|g|0|2|0|5|1|/home/mu1||0\n0|mu2|0|g|0|2|0|5|1|/home/mu2||0\n"
                              "0|mu3|0|g|0|2|0|5|1|/home/mu3||0\n";
  const SecPasswdEntry kept = test::token_record("mu1", "Sec-pass1", 5);
  const auto record_names = [] {
    std::vector<std::string> names;
    if (spw_load() == 1) {
      while (const SecPasswdEntry* r = spw_next_record()) names.emplace_back(r->name, ::strnlen(r->name, sizeof r->name));
    }
    spw_close();
    return names;
  };
  bool finished = false;
  for (int step = 1; step < 200 && !finished; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    test::write_mls_users(tools_.fx, {});
    test::write_kvpasswd(tools_.fx, {kept});
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
      auto packet = std::make_unique<CommandPacket>();
      packet->cmd_id = 5046;
      packet->length = static_cast<int32_t>(request.size());
      std::copy(request.begin(), request.end(), packet->data.begin());
      do_tset_user_list(pair_.agent, *packet, ctx_);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(test::child_within(pid, "the user list change", &status));
    finished = !WIFSIGNALED(status);
    settle_security_passwords();  // as kvad's start does
    std::vector<std::string> stored;
    if (mudb_iter_begin() == 1) {
      while (MlsUserEntry* u = mudb_iter_next()) stored.emplace_back(u->name, ::strnlen(u->name, sizeof u->name));
    }
    mudb_iter_end();
    const std::vector<std::string> records = record_names();
    for (const std::string& name : stored)
      EXPECT_NE(std::find(records.begin(), records.end(), name), records.end()) << name << " has no password record";
    EXPECT_NE(std::find(records.begin(), records.end(), "mu1"), records.end()) << "mu1's record was lost";
    if (const SecPasswdEntry* r = spw_find("mu1")) {
      EXPECT_EQ(std::memcmp(r, &kept, sizeof kept), 0) << "mu1's record changed";
    }
    spw_close();
  }
  EXPECT_TRUE(finished) << "the change never ran to its end";
}

}  // namespace
}  // namespace kv
