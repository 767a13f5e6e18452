#include "core/distsession.h"

#include "admin/secdb_cmds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <future>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "kv/spw.h"
#include "locked_writer.h"
#include "login_fixture.h"
#include "mls_wire.h"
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
// never rebuilt from nothing (which would take every user's password), and
// the change is answered as failed.
TEST_F(DistSession, AnUnreadablePasswordDatabaseIsNeverRebuiltFromNothing) {
  tools_.fx.add_account("mu1", 1201, 1201, "Pass-wd1");
  const SecPasswdEntry kept = test::token_record("mu1", "Sec-pass1", 5);
  const std::string path = tools_.fx.kv_path("etc", "kvpasswd");
  const std::string damaged = std::string(reinterpret_cast<const char*>(&kept), sizeof kept) + "x";
  test::write_file(path, damaged, 0400);
  const HandlerRun run = call(do_tset_user_list, 1, "1\n0|mu1|0|g|0|2|0|5|1|/home/mu1||0\n");
  EXPECT_NE(run.result, 1);
  EXPECT_TRUE(run.reply.text.has_value()) << "answered done";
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
    test::write_mls_users(tools_.fx, {test::security_user("mu1", 1201, kMuRoleMU, 2)});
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

// The names of kvpasswd's records and of the stored security users.
std::vector<std::string> password_names() {
  std::vector<std::string> names;
  if (spw_load() == 1)
    while (const SecPasswdEntry* r = spw_next_record()) names.emplace_back(r->name, ::strnlen(r->name, sizeof r->name));
  spw_close();
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> stored_names() {
  std::vector<std::string> names;
  if (mudb_iter_begin() == 1)
    while (MlsUserEntry* u = mudb_iter_next()) names.emplace_back(u->name, ::strnlen(u->name, sizeof u->name));
  mudb_iter_end();
  std::sort(names.begin(), names.end());
  return names;
}

bool fresh(const SecPasswdEntry* r) {
  const uint8_t zero[sizeof r->token] = {};
  return r != nullptr && r->flags == kSpwFlagMustSet && std::memcmp(r->token, zero, sizeof zero) == 0;
}

class UserListPasswords : public DistSession {
 protected:
  void SetUp() override {
    tools_.fx.add_account("so1", 1201, 1201, "Pass-wd1");
    tools_.fx.add_account("sa1", 1202, 1202, "Pass-wd2");
    tools_.fx.add_account("mu1", 1203, 1203, "Pass-wd3");
    ASSERT_EQ(mcdb_create_default(), 1);
  }
  // so1 and mu1 are security users with passwords; sa1 was one until a
  // purge, which kept its record.
  void start() {
    test::write_mls_users(tools_.fx, {test::security_user("so1", 1201, kMuRoleSO, 1),
                                      test::security_user("mu1", 1203, kMuRoleMU, 2)});
    test::write_kvpasswd(tools_.fx, {so1_, sa1_, mu1_});
    ::unlink(mark_.c_str());
  }
  // Records of other users make kvpasswd larger than mls_user, so a file
  // system with room for the users alone fails kvpasswd's writes only.
  void pad_kvpasswd() {
    std::vector<SecPasswdEntry> records = {so1_, sa1_, mu1_};
    for (int i = 0; i < 100; ++i) records.push_back(test::must_set_record("other" + std::to_string(i)));
    test::write_kvpasswd(tools_.fx, records);
  }
  // The change killed after it stored the users and before it rebuilt
  // kvpasswd (the mark left, sa1 and so1 stored); false when no step
  // leaves that.
  bool killed_before_rebuild() {
    for (int step = 1; step < 200; ++step) {
      start();
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
        auto packet = std::make_unique<CommandPacket>();
        packet->cmd_id = 5046;
        packet->length = static_cast<int32_t>(request_.size());
        std::copy(request_.begin(), request_.end(), packet->data.begin());
        (void)do_tset_user_list(pair_.agent, *packet, ctx_);
        ::_exit(0);
      }
      int status = 0;
      if (!test::child_within(pid, "the user list change", &status)) return false;
      while (!pair_.console->quiet_for(20) && pair_.console->recv()) {
      }
      if (!WIFSIGNALED(status)) return false;  // ran to its end
      if (::access(mark_.c_str(), F_OK) == 0 && stored_names() == std::vector<std::string>{"sa1", "so1"}) return true;
    }
    return false;
  }
  // The list stores so1 and sa1 again; mu1 goes.
  const std::string request_ = "2\n0|so1|0|g|1|1|0|5|0|/home/so1||0\n0|sa1|0|g|2|1|0|5|0|/home/sa1||0\n";
  const SecPasswdEntry so1_ = test::token_record("so1", "Sec-pass1", 3);
  const SecPasswdEntry sa1_ = test::token_record("sa1", "Sec-pass2", 4);
  const SecPasswdEntry mu1_ = test::token_record("mu1", "Sec-pass3", 6);
  const std::string mark_ = tools_.fx.kv_path("etc", ".kvpasswd_rebuild");
};

// A user stored again gets a fresh record, as an add writes it, never the
// removed user's; a kept user keeps its own; a user the list drops loses
// its record; and a whole change leaves no rebuild mark.
TEST_F(UserListPasswords, AUserStoredAgainGetsAFreshRecord) {
  start();
  const HandlerRun run = call(do_tset_user_list, 5046, request_);
  ASSERT_EQ(run.result, 1) << run.text();
  EXPECT_EQ(password_names(), (std::vector<std::string>{"sa1", "so1"}));
  EXPECT_TRUE(fresh(spw_find("sa1"))) << "sa1 got the removed user's record";
  const SecPasswdEntry* so1 = spw_find("so1");
  ASSERT_NE(so1, nullptr);
  EXPECT_EQ(std::memcmp(so1, &so1_, sizeof so1_), 0) << "so1's record changed";
  EXPECT_NE(::access(mark_.c_str(), F_OK), 0) << "the rebuild mark was left";
}

// With kvpasswd's file system full the change is refused: the users and
// kvpasswd stay as they were.
TEST_F(UserListPasswords, AFullFileSystemRefusesTheChange) {
  start();
  pad_kvpasswd();
  const std::string users = test::read_file(tools_.fx.kv_path("data", "mls_user"));
  const std::string kvpasswd_before = test::read_file(tools_.fx.kv_path("etc", "kvpasswd"));
  HandlerRun run;
  {
    // Every write of kvpasswd's records, or of its backup, fails.
    const test::FileSizeLimit full(kvpasswd_before.size() - 1);
    run = call(do_tset_user_list, 5046, request_);
  }
  EXPECT_NE(run.result, 1);
  EXPECT_TRUE(run.reply.text.has_value()) << "answered done";
  EXPECT_EQ(stored_names(), (std::vector<std::string>{"mu1", "so1"}));
  EXPECT_TRUE(test::read_file(tools_.fx.kv_path("etc", "kvpasswd")) == kvpasswd_before) << "kvpasswd changed";
}

// A refused change leaves kvpasswd as it was, the purged user's record
// under a name the change would store anew included.
TEST_F(UserListPasswords, ARefusedChangeKeepsThePurgedUsersRecord) {
  start();
  const std::string users = test::read_file(tools_.fx.kv_path("data", "mls_user"));
  const std::string kvpasswd_before = test::read_file(tools_.fx.kv_path("etc", "kvpasswd"));
  tools_.kmod->fail_next(17, EPERM);  // the module refuses the users' load
  const HandlerRun run = call(do_tset_user_list, 5046, request_);
  EXPECT_NE(run.result, 1);
  EXPECT_TRUE(run.reply.text.has_value()) << "answered done";
  EXPECT_TRUE(test::read_file(tools_.fx.kv_path("data", "mls_user")) == users) << "the users changed";
  // The records as they were (one put back comes after the others).
  const auto records = [](const std::string& file) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at + sizeof(SecPasswdEntry) <= file.size(); at += sizeof(SecPasswdEntry))
      out.push_back(file.substr(at, sizeof(SecPasswdEntry)));
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(records(test::read_file(tools_.fx.kv_path("etc", "kvpasswd"))) == records(kvpasswd_before))
      << "kvpasswd changed";
  EXPECT_NE(::access(mark_.c_str(), F_OK), 0) << "the rebuild mark was left";
}

// The change killed at any step: the very next command of any session
// finds kvpasswd holding exactly the stored users, the one stored again
// with a fresh record (the settle rebuilds by name, so the purged user's
// record is gone before the users are stored).
TEST_F(UserListPasswords, AKilledChangeIsSettledByTheNextCommand) {
  bool finished = false;
  for (int step = 1; step < 200 && !finished; ++step) {
    SCOPED_TRACE("killed at step " + std::to_string(step));
    start();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
      auto packet = std::make_unique<CommandPacket>();
      packet->cmd_id = 5046;
      packet->length = static_cast<int32_t>(request_.size());
      std::copy(request_.begin(), request_.end(), packet->data.begin());
      do_tset_user_list(pair_.agent, *packet, ctx_);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(test::child_within(pid, "the user list change", &status));
    finished = !WIFSIGNALED(status);
    while (!pair_.console->quiet_for(20) && pair_.console->recv()) {
    }
    // The next command: the distribution loop serves one and ends.
    auto loop = std::async(std::launch::async, [&] { return run_dist_session_loop(pair_.agent, ctx_); });
    pair_.console->command(kCmdCloseDistPolicy);
    loop.get();
    // The list as stored: the old one, or the new one with sa1's fresh
    // record and without mu1's.
    const std::vector<std::string> stored = stored_names(), records = password_names();
    for (const std::string& name : stored)
      EXPECT_TRUE(std::binary_search(records.begin(), records.end(), name)) << name << " has no record";
    if (stored == std::vector<std::string>{"sa1", "so1"}) {
      EXPECT_TRUE(fresh(spw_find("sa1"))) << "sa1 got the removed user's record";
      EXPECT_FALSE(std::binary_search(records.begin(), records.end(), "mu1")) << "mu1's record stayed";
    } else {
      EXPECT_EQ(stored, (std::vector<std::string>{"mu1", "so1"}));
    }
  }
  EXPECT_TRUE(finished) << "the change never ran to its end";
}

// After a change killed before its rebuild, later changes of a user (while
// another writer's hold of the users' lock keeps a command from settling,
// or by the tools, which never settle) are what the next command's settle
// finds: each user's record stays as the last change made it.
TEST_F(UserListPasswords, TheSettleOfAKilledChangeKeepsLaterChanges) {
  tools_.fx.add_account("mu2", 1204, 1204, "Pass-wd4");
  const std::string users_lock = tools_.fx.kv_path("data", "mls_user");
  const auto wire = [](MlsUserEntry u) { return test::bytes_of(test::wire_user(u)); };
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"ADD_MU, then MOD_MU locking the user",
       [&] {
         MlsUserEntry mu2 = test::security_user("mu2", 1204, kMuRoleMU, 2);
         mu2.cid = 0;
         HandlerRun run = call(do_add_mudb, 162, wire(mu2));
         ASSERT_EQ(run.result, 1) << run.text();
         mu2.flags = kMuFlagLocked;
         mu2.fail_limit = 7;
         run = call(do_mod_mudb, 163, wire(mu2));
         ASSERT_EQ(run.result, 1) << run.text();
         const SecPasswdEntry* r = spw_find("mu2");
         ASSERT_NE(r, nullptr);
         ASSERT_TRUE(r->flags & kSpwFlagLocked) << "MOD_MU did not lock the record";
       }},
      {"secuseradd, then the user's new password",
       [&] {
         const test::ToolResult added = tools_.run("secuseradd", {"mu2"});
         ASSERT_EQ(added.status, 0) << added.out << added.err;
         // What secpwchange stores: the token, the flags cleared.
         ASSERT_NE(spw_find("mu2"), nullptr) << "secuseradd wrote no record";
         const SecPasswdEntry set = test::token_record("mu2", "Sec-pass4", 5);
         ASSERT_EQ(spw_update(&set), 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(killed_before_rebuild()) << "no step leaves the change between its store and its rebuild";
    {
      // A command meets another writer holding the users' lock: no settle.
      int go[2];
      ASSERT_EQ(::pipe(go), 0);
      test::LockedWriter holder(test::list_lock(users_lock), [&] {
        char b;
        ::close(go[1]);
        return ::read(go[0], &b, 1) == 0;
      }, 0);
      settle_security_passwords();
      ::close(go[0]);
      ::close(go[1]);
      EXPECT_TRUE(holder.finish());
    }
    EXPECT_EQ(::access(mark_.c_str(), F_OK), 0) << "settled under another writer's lock";
    c.change();
    if (HasFatalFailure()) return;
    const std::string after_change = test::read_file(tools_.fx.kv_path("etc", "kvpasswd"));
    // The next command settles.
    auto loop = std::async(std::launch::async, [&] { return run_dist_session_loop(pair_.agent, ctx_); });
    pair_.console->command(kCmdCloseDistPolicy);
    loop.get();
    EXPECT_NE(::access(mark_.c_str(), F_OK), 0) << "the mark stayed";
    const std::vector<std::string> stored = stored_names(), records = password_names();
    EXPECT_EQ(stored, (std::vector<std::string>{"mu2", "sa1", "so1"}));
    EXPECT_EQ(records, stored);
    // The records of the users the killed change did not store anew, as
    // they were after the last change.
    for (std::size_t at = 0; at + sizeof(SecPasswdEntry) <= after_change.size(); at += sizeof(SecPasswdEntry)) {
      SecPasswdEntry want;
      std::memcpy(&want, after_change.data() + at, sizeof want);
      const std::string name(want.name, ::strnlen(want.name, sizeof want.name));
      if (name != "mu2" && name != "so1") continue;
      const SecPasswdEntry* got = spw_find(name.c_str());
      ASSERT_NE(got, nullptr) << name;
      EXPECT_EQ(std::memcmp(got, &want, sizeof want), 0) << name << "'s record was reset by the settle";
    }
  }
}

}  // namespace
}  // namespace kv
