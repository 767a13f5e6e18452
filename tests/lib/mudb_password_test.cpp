// A security user's change and its security-password record go together:
// a change whose kvpasswd step cannot be made is refused whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "locked_writer.h"
#include "pf_internal.h"
#include "kv/kmod.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/spw.h"

namespace kv {
namespace {

using test::read_file;

MlsUserEntry user(int uid, const char* name, int role, int cid) {
  MlsUserEntry u{};
  u.uid = uid;
  u.gid = uid;
  u.level = 1;
  u.cid = cid;
  u.fail_limit = 5;
  u.role = static_cast<uint8_t>(role);
  std::strncpy(u.name, name, 23);
  std::strncpy(u.group, name, 255);
  return u;
}

std::string module_bytes() {
  int count = _sys_count_mu();
  if (count <= 0) return {};
  std::vector<MlsUserEntry> buf(static_cast<size_t>(count));
  int n = count;
  if (_sys_list_mu(buf.data(), &n) != 0) return {};
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n) * sizeof(MlsUserEntry));
}

std::vector<std::string> sorted_records(const std::string& file) {
  std::vector<std::string> out;
  for (size_t at = 0; at + sizeof(SecPasswdEntry) <= file.size(); at += sizeof(SecPasswdEntry))
    out.push_back(file.substr(at, sizeof(SecPasswdEntry)));
  std::sort(out.begin(), out.end());
  return out;
}

class MudbPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    fx_.add_account("so1", 1001, 1001, "");
    fx_.add_account("mu1", 1002, 1002, "");
    fx_.add_account("sa1", 1003, 1003, "");
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
    auto cats = std::vector<MlsCategoryEntry>{mcdb_root_entry(), mcdb_sysadmins_entry()};
    ASSERT_EQ(mcdb_store(cats.data(), 2), 1);
    file_ = fx_.kv_path("data", "mls_user");
    kvpasswd_ = fx_.kv_path("etc", "kvpasswd");
  }
  void TearDown() override {
    ::unsetenv("KV_TEST_LIST_LOCK_WAIT_MS");
    kmod_.reset();
  }
  // so1 and mu1 are security users; sa1 was one, removed by a purge that
  // kept its record (a password set, locked).
  void start() {
    ::unlink(file_.c_str());
    ::unlink(fx_.kv_path("data", ".mls_user_bak").c_str());
    ::unlink(kvpasswd_.c_str());
    auto so = user(1001, "so1", kMuRoleSO, 1), mu = user(1002, "mu1", kMuRoleMU, 0),
         sa = user(1003, "sa1", kMuRoleSA, 1);
    ASSERT_EQ(mudb_file_add(&so), 1);
    ASSERT_EQ(mudb_file_add(&sa), 1);
    ASSERT_EQ(mudb_file_purge(), 1);
    ASSERT_EQ(mudb_file_add(&mu), 1);
    SecPasswdEntry old = *spw_find("sa1");
    std::memset(old.token, 0x5a, 32);
    old.flags = kSpwFlagLocked;
    old.change_time = 1000;
    ASSERT_EQ(spw_update(&old), 1);
    // Records of other users make kvpasswd larger than mls_user, so a file
    // system with room for the users alone fails kvpasswd's writes only.
    for (int i = 0; i < 100; ++i) {
      SecPasswdEntry other = old;
      std::snprintf(other.name, sizeof other.name, "other%d", i);
      ASSERT_EQ(spw_append(&other), 1);
    }
  }

  test::FixtureRoot fx_;
  std::unique_ptr<test::KmodLauncher> kmod_;
  std::string file_, kvpasswd_;
};

// Every change of a security user, by the console or by the tools, with
// kvpasswd's write failing (a full file system, or its lock held by another
// writer past the wait's bound): refused, and the users (module and file)
// and kvpasswd are as they were.
TEST_F(MudbPasswordTest, AChangeWhosePasswordRecordCannotBeWrittenIsRefusedWhole) {
  const struct {
    const char* what;
    std::function<int()> change;
  } changes[] = {
      {"the console's add over a removed user's record",
       [] {
         auto u = user(1003, "sa1", kMuRoleSA, 1);
         return mudb_add(&u, 0);
       }},
      {"the console's lock and limit",
       [] {
         auto u = user(1002, "mu1", kMuRoleMU, 0);
         u.flags = kMuFlagLocked;
         u.fail_limit = 9;
         return mudb_modify(&u, 0);
       }},
      {"the console's delete",
       [] {
         auto u = user(1002, "mu1", kMuRoleMU, 0);
         return mudb_delete(&u, 0);
       }},
      {"the tools' add over a removed user's record",
       [] {
         auto u = user(1003, "sa1", kMuRoleSA, 1);
         return mudb_file_add(&u);
       }},
      {"the tools' lock and limit",
       [] {
         auto u = user(1002, "mu1", kMuRoleMU, 0);
         u.flags = kMuFlagLocked;
         u.fail_limit = 9;
         return mudb_file_modify(&u);
       }},
      {"the tools' delete",
       [] {
         auto u = user(1002, "mu1", kMuRoleMU, 0);
         return mudb_file_delete(&u);
       }},
  };
  const struct {
    const char* what;
    bool full;
  } failures[] = {{"a full file system", true}, {"a lock held past its bound", false}};
  for (const auto& f : failures) {
    for (const auto& c : changes) {
      SCOPED_TRACE(std::string(c.what) + " with " + f.what);
      start();
      const std::string module_before = module_bytes(), file_before = read_file(file_),
                        kvpasswd_before = read_file(kvpasswd_);
      int r = 0;
      if (f.full) {
        // Every write of kvpasswd's records, or of its backup, fails.
        const test::FileSizeLimit full(kvpasswd_before.size() - 1);
        r = c.change();
      } else {
        ::setenv("KV_TEST_LIST_LOCK_WAIT_MS", "100", 1);
        test::LockedWriter holder(
            [this] { return std::make_shared<PfListLock>(kvpasswd_); }, [] { return true; }, 1500);
        r = c.change();
        ::unsetenv("KV_TEST_LIST_LOCK_WAIT_MS");
      }
      EXPECT_NE(r, 1);
      EXPECT_TRUE(module_bytes() == module_before) << "the module's users changed";
      EXPECT_TRUE(read_file(file_) == file_before) << "mls_user changed";
      EXPECT_TRUE(read_file(kvpasswd_) == kvpasswd_before) << "kvpasswd changed";
    }
  }
}

// A modify whose store the module refuses leaves kvpasswd as it was: the
// lock and limit follow only a stored change.
TEST_F(MudbPasswordTest, ARefusedStoreLeavesThePasswordRecord) {
  start();
  const std::string kvpasswd_before = read_file(kvpasswd_);
  auto mu = user(1002, "mu1", kMuRoleMU, 0);
  mu.flags = kMuFlagLocked;
  mu.fail_limit = 9;
  kmod_->fail_next(17, EPERM);
  EXPECT_EQ(mudb_modify(&mu, 0), -1);
  EXPECT_TRUE(read_file(kvpasswd_) == kvpasswd_before) << "kvpasswd changed";
  // The delete's record comes back whole (after the others).
  auto again = user(1002, "mu1", kMuRoleMU, 0);
  kmod_->fail_next(17, EPERM);
  EXPECT_EQ(mudb_delete(&again, 0), -1);
  EXPECT_EQ(sorted_records(read_file(kvpasswd_)), sorted_records(kvpasswd_before));
}

// A refused change puts back only the record its own step wrote: a newer
// record another writer made meanwhile (the user's password set, a login's
// lock, a record made again under the name) stays as that writer left it.
TEST_F(MudbPasswordTest, APutBackKeepsAnotherWritersNewerRecord) {
  const time_t now = ::time(nullptr);
  const struct {
    const char* what;
    std::function<int(mls_detail::PasswordStep&)> step;
    std::function<int()> other;
  } cases[] = {
      {"the lock and limit, then the user's new password",
       [&](mls_detail::PasswordStep& s) {
         auto u = user(1002, "mu1", kMuRoleMU, 0);
         u.flags = kMuFlagLocked;
         u.fail_limit = 9;
         return s.sync(u, now);
       },
       [] {
         SecPasswdEntry r = *spw_find("mu1");
         std::memset(r.token, 0x77, 32);
         r.flags = 0;
         r.change_time = 2000;
         return spw_update(&r);
       }},
      {"an add over a removed user's record, then a login's lock",
       [&](mls_detail::PasswordStep& s) { return s.add(user(1003, "sa1", kMuRoleSA, 1), now); },
       [] { return spw_lock("sa1"); }},
      {"a delete, then a record made again under the name",
       [](mls_detail::PasswordStep& s) { return s.remove(user(1002, "mu1", kMuRoleMU, 0)); },
       [] {
         SecPasswdEntry r{};
         std::strncpy(r.name, "mu1", sizeof r.name - 1);
         r.fail_limit = 3;
         r.format_marker = kSpwFormatToken;
         r.flags = kSpwFlagMustSet;
         r.change_time = 3000;
         return spw_append(&r);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    const std::string before = read_file(kvpasswd_);
    mls_detail::PasswordStep step;
    ASSERT_EQ(c.step(step), 1);
    ASSERT_TRUE(read_file(kvpasswd_) != before) << "the step wrote nothing";
    ASSERT_EQ(c.other(), 1);
    const std::string newer = read_file(kvpasswd_);
    step.undo();  // the store was refused
    EXPECT_TRUE(read_file(kvpasswd_) == newer) << "the put-back undid the other writer's record";
  }
}

}  // namespace
}  // namespace kv
