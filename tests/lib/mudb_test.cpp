/*
 * Tests how security users are kept in step across three places: the policy module's list, the
 * mls_user file with its backup, and the kvpasswd password records. Add, modify, delete, purge,
 * store and merged reads are each checked against all three. Every test runs in a fixture root
 * with five host accounts at uids 1001–1005. MudbModuleTest adds a launched module seeded with two
 * category entries, while MudbTest runs with no module or with a fake one on its socket. Record
 * vectors are turned into raw bytes so that file, backup and module contents compare byte for
 * byte. Failures are forced through the launcher's fail_next, seams that stop or kill a call at a
 * named step, and planted files.
 */
#include "kv/mudb.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_kmod.h"
#include "fixture_root.h"
#include "kill_step.h"
#include "kmod_launcher.h"
#include "overtaken_read.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/kmod_proto.h"
#include "kv/mcdb.h"
#include "kv/pf.h"
#include "kv/seams.h"
#include "kv/securelog.h"
#include "kv/spw.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

// Operation number handed to the launcher's fail_next; the tests that use it then expect the store
// to fail with lerr::kMudbUpload and nothing to change.
constexpr int kOpLoadMu = 17;

// Builds a record with gid equal to uid, a group named like the user and a home of /home/<name>;
// defaults are level 1, category 1 and a fail limit of 5.
MlsUserEntry user(int uid, const char* name, int role, int level = 1, int cid = 1, uint8_t limit = 5) {
  // Value-initialised, so every byte that the field assignments and strncpy calls below leave
  // alone stays zero, and the byte images compare equal.
  MlsUserEntry u{};
  u.uid = uid;
  u.gid = uid;
  u.level = level;
  u.cid = cid;
  u.fail_limit = limit;
  u.role = static_cast<uint8_t>(role);
  std::strncpy(u.name, name, 23);
  std::strncpy(u.group, name, 255);
  std::string home = std::string("/home/") + name;
  std::strncpy(u.home, home.c_str(), 1022);
  return u;
}

// Raw byte image of the records, the form mls_user is stored in on disk; two records give 2 *
// sizeof(MlsUserEntry) bytes.
std::string bytes(const std::vector<MlsUserEntry>& recs) {
  return std::string(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(MlsUserEntry));
}

// Asks the module for its count, then for that many records; n is passed in as the room and comes
// back as the number filled, so the vector is cut to what the list answered.
std::vector<MlsUserEntry> module_users() {
  int count = _sys_count_mu();
  // A zero or failed count gives an empty vector without a list call.
  if (count <= 0) return {};
  std::vector<MlsUserEntry> buf(static_cast<size_t>(count));
  int n = count;
  // A failed list also gives an empty vector, so callers cannot tell it apart from an empty
  // module.
  if (_sys_list_mu(buf.data(), &n) != 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// Returns a pointer into list, valid only while that vector lives; nullptr when no entry has the
// uid.
const MlsUserEntry* find(const std::vector<MlsUserEntry>& list, int uid) {
  for (const auto& e : list)
    if (e.uid == uid) return &e;
  return nullptr;
}

// Whole records only: the integer division drops any trailing bytes too short to make one more
// record.
std::vector<MlsUserEntry> file_users(const std::string& path) {
  std::string raw = read_file(path);
  std::vector<MlsUserEntry> out(raw.size() / sizeof(MlsUserEntry));
  if (!out.empty()) std::memcpy(out.data(), raw.data(), out.size() * sizeof(MlsUserEntry));
  return out;
}

// Counts the kvpasswd records named name by a full pass over the file; 0 when the file cannot be
// loaded.
size_t password_records(const std::string& name) {
  if (spw_load() != 1) return 0;
  size_t n = 0;
  while (SecPasswdEntry* r = spw_next_record()) n += name == r->name;
  spw_close();
  return n;
}

class MudbTest : public ::testing::Test {
 protected:
  // The five accounts are the host users the checks below rely on: so1, mu1 and sa1 get roles in
  // the tests, while plain1 and plain2 start as plain users.
  void SetUp() override {
    fx_.activate();
    fx_.add_account("so1", 1001, 1001, "");
    fx_.add_account("mu1", 1002, 1002, "");
    fx_.add_account("sa1", 1003, 1003, "");
    fx_.add_account("plain1", 1004, 1004, "");
    fx_.add_account("plain2", 1005, 1005, "");
    // The data file, its backup and the password file, all inside the fixture root.
    file_ = fx_.kv_path("data", "mls_user");
    bak_ = fx_.kv_path("data", ".mls_user_bak");
    kvpasswd_ = fx_.kv_path("etc", "kvpasswd");
  }
  // Ends any reading left open by a failed assertion, so the next test's mudb_iter_begin starts
  // fresh.
  void TearDown() override { mudb_iter_end(); }

  test::FixtureRoot fx_;
  std::string file_, bak_, kvpasswd_;
};

class MudbModuleTest : public MudbTest {
 protected:
  void SetUp() override {
    MudbTest::SetUp();
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
    // Stores the root and sysadmins categories; the cid checks in the adds below answer against
    // these two entries.
    auto cats = std::vector<MlsCategoryEntry>{mcdb_root_entry(), mcdb_sysadmins_entry()};
    ASSERT_EQ(mcdb_store(cats.data(), 2), 1);
  }
  void TearDown() override {
    kmod_.reset();
    MudbTest::TearDown();
  }
  // Replaces the module's whole user list and asserts that the store answered 1.
  void load(const std::vector<MlsUserEntry>& users) {
    ASSERT_EQ(mudb_store_raw(users.data(), static_cast<int>(users.size())), 1);
  }
  std::unique_ptr<test::KmodLauncher> kmod_;
};

// A read of the module's security users overtaken by a store between the
// module's count and its list answers the old list or the new one, never a
// failure nor a part.
TEST_F(MudbModuleTest, AReadOvertakenByAStoreAnswersOneVersion) {
  ASSERT_TRUE(test_seams_built());
  const std::vector<MlsUserEntry> old_list{user(1001, "so1", kMuRoleSO)};
  const std::vector<MlsUserEntry> new_list{user(1002, "so2", kMuRoleSO), user(1003, "so3", kMuRoleSO)};
  load(old_list);
  auto as_text = [](const std::vector<MlsUserEntry>& v) {
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(MlsUserEntry));
  };
  // Stops the reader at the "policy_module_counted" seam, after the count and before the list,
  // runs the store, then lets the reader finish.
  const auto got = test::read_overtaken(
      "policy_module_counted",
      [&] {
        std::vector<MlsUserEntry> list;
        // A failure becomes text carrying errno, so it can never compare equal to either list's
        // bytes and shows in the assertion message.
        return mudb_get_kernel(list, 0) == 1 ? as_text(list) : "failed " + std::to_string(errno);
      },
      [&] { load(new_list); });
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == as_text(old_list) || *got == as_text(new_list)) << *got;
}

// A module answering a count no list can hold: refused with the list's
// out-of-memory code before anything is allocated or asked for, and the
// caller goes on.
TEST_F(MudbTest, ModuleCountBeyondOneAnswerIsRefused) {
  int count = 0;
  // The fake answers count requests with whatever count holds at the time and leaves every other
  // answer at its default.
  test::FakeModule fake(fx_.kmod_socket(), [&](const test::FakeCall& c) {
    test::FakeAnswer a;
    if (c.rq.op == kmod_op::kCountMu || c.rq.op == kmod_op::kCountMc) a.ret = count;
    return a;
  });
  struct Case {
    const char* what;
    std::function<int()> call;
    int code;
    int beyond;  // the smallest count no answer can carry
  };
  // beyond is one past the record count that fits in kKmodMaxPayload; if 10 records fit, 11 must
  // be refused.
  const Case cases[] = {
      {"users", [] { std::vector<MlsUserEntry> l; return mudb_get_kernel(l, 0); }, lerr::kMudbAllocK,
       static_cast<int>(kKmodMaxPayload / sizeof(MlsUserEntry)) + 1},
      {"categories", [] { std::vector<MlsCategoryEntry> l; return mcdb_get_all(l, 0); }, lerr::kMcdbAllocG,
       static_cast<int>(kKmodMaxPayload / sizeof(MlsCategoryEntry)) + 1},
  };
  for (const Case& c : cases) {
    // INT_MAX is tried as well as the first count too large, a count whose product with the record
    // size would not fit in an int.
    for (int n : {INT_MAX, c.beyond}) {
      SCOPED_TRACE(std::string(c.what) + " " + std::to_string(n));
      count = n;
      // Only calls made after this point belong to the current case, so earlier cases' calls are
      // skipped below.
      const size_t calls_before = fake.calls().size();
      errno = 0;
      EXPECT_EQ(c.call(), -1);
      EXPECT_EQ(errno, c.code);
      // No list request may follow the refused count: the refusal comes from the count alone.
      for (size_t i = calls_before; i < fake.calls().size(); ++i) {
        EXPECT_NE(fake.calls()[i].rq.op, kmod_op::kListMu);
        EXPECT_NE(fake.calls()[i].rq.op, kmod_op::kListMc);
      }
    }
  }
}

// Each refused console edit must return -1 with its own errno and leave the module's list and the
// password file untouched.
TEST_F(MudbModuleTest, ConsoleChecks) {
  load({user(1001, "so1", kMuRoleSO)});
  // Snapshot of the module's list taken before any refused edit, compared again after all of them.
  const std::string before = bytes(module_users());
  struct Case {
    const char* what;
    std::function<int()> run;
    int code;
  } cases[] = {
      {"add root", [] { auto u = user(0, "root", kMuRoleSA); return mudb_add(&u, 0); }, lerr::kRootNotMlsUser},
      {"add role 4", [] { auto u = user(1004, "plain1", 4); return mudb_add(&u, 0); }, lerr::kInvalidRole},
      {"add level 8", [] { auto u = user(1004, "plain1", kMuRoleSA, 8); return mudb_add(&u, 0); },
       lerr::kInvalidLevel},
      {"add cid 200", [] { auto u = user(1004, "plain1", kMuRoleSA, 1, 200); return mudb_add(&u, 0); },
       lerr::kInvalidCategory},
      {"SA in cid 0", [] { auto u = user(1004, "plain1", kMuRoleSA, 1, 0); return mudb_add(&u, 0); },
       lerr::kCidNotFound},
      {"MU in cid 50", [] { auto u = user(1004, "plain1", kMuRoleMU, 1, 50); return mudb_add(&u, 0); },
       lerr::kCidNotFound},
      {"add unknown uid", [] { auto u = user(5555, "ghost", kMuRoleMU, 1, 0); return mudb_add(&u, 0); },
       lerr::kUidNotFound},
      {"add wrong name", [] { auto u = user(1004, "other", kMuRoleMU, 1, 0); return mudb_add(&u, 0); },
       lerr::kUserNameMismatch},
      {"add twice", [] { auto u = user(1001, "so1", kMuRoleSO); return mudb_add(&u, 0); }, lerr::kNotUnixUser},
      {"modify plain", [] { auto u = user(1005, "plain2", kMuRoleMU, 1, 0); return mudb_modify(&u, 0); },
       lerr::kNotMlsUser},
      {"demote last SO", [] { auto u = user(1001, "so1", kMuRoleSA); return mudb_modify(&u, 0); },
       lerr::kNoSoUser},
      {"delete last SO", [] { auto u = user(1001, "so1", kMuRoleSO); return mudb_delete(&u, 0); },
       lerr::kNoSoUser},
      {"delete plain", [] { auto u = user(1005, "plain2", 0); return mudb_delete(&u, 0); }, lerr::kNotMlsUser},
      {"unknown mode",
       [] {
         std::vector<MlsUserEntry> list{user(1004, "plain1", 0)};
         return mudb_replace_entry(list, list[0], 3);
       },
       lerr::kMudbMode},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.run(), -1) << c.what;
    EXPECT_EQ(errno, c.code) << c.what;
  }
  // The module still holds only so1 after every refused case.
  EXPECT_EQ(bytes(module_users()), before);
  // No refused edit created kvpasswd.
  EXPECT_EQ(::access(kvpasswd_.c_str(), F_OK), -1);

  std::vector<MlsUserEntry> list{user(1004, "plain1", 0)};
  auto other = user(1009, "x", 1);
  // Mode add for a uid not in the list answers 0, not -1: nothing is done and no error is raised.
  EXPECT_EQ(mudb_replace_entry(list, other, kMudbModeAdd), 0);
  // With the 2 argument the add answers 0, which the comment ties to the module not being loaded.
  EXPECT_EQ(mudb_add(&other, 2), 0);  // module not loaded: nothing

  auto mu = user(1002, "mu1", kMuRoleMU, 1, 0);
  // uid 1002 named mu1, role MU in category 0, passes every check that the cases above failed.
  ASSERT_EQ(mudb_add(&mu, 0), 1);
  EXPECT_EQ(module_users().size(), 2u);
  // A successful console add writes the file, which then holds exactly the module's bytes.
  EXPECT_EQ(bytes(file_users(file_)), bytes(module_users()));
}

// Table of adds: a limit of 0 or 150 is stored as 5, while 12 and 99 are kept. su_root stays 1
// only for the SA and the level 2 SO; it is dropped for the MU and the level 1 SO. The password
// record's flags go from 1 to 3 when the added record is locked.
TEST_F(MudbModuleTest, LimitsRootSwitchAndPasswordRecords) {
  load({user(1001, "so1", kMuRoleSO)});
  struct Case {
    int uid;
    const char* name;
    int role, level;
    uint8_t limit, flags, su;
    uint8_t want_limit, want_su, want_pw_flags;
  } cases[] = {
      {1002, "mu1", kMuRoleMU, 1, 0, 0, 1, 5, 0, 1},
      {1003, "sa1", kMuRoleSA, 1, 150, kMuFlagLocked, 1, 5, 1, 3},
      {1004, "plain1", kMuRoleSO, 1, 12, 0, 1, 12, 0, 1},
      {1005, "plain2", kMuRoleSO, 2, 99, 0, 1, 99, 1, 1},
  };
  for (const auto& c : cases) {
    // MU records use category 0 and the other roles category 1, the pairings ConsoleChecks
    // accepts.
    auto u = user(c.uid, c.name, c.role, c.level, c.role == kMuRoleMU ? 0 : 1, c.limit);
    u.flags = c.flags;
    u.su_root = c.su;
    ASSERT_EQ(mudb_add(&u, 0), 1) << c.name;
    auto mod = module_users();
    const MlsUserEntry* m = find(mod, c.uid);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->fail_limit, c.want_limit) << c.name;
    EXPECT_EQ(m->su_root, c.want_su) << c.name;
    // The module's copy carries the must-set flag whatever flags the add was given.
    EXPECT_EQ(m->flags & kMuFlagMustSet, kMuFlagMustSet) << c.name;
    SecPasswdEntry* p = spw_find(c.name);
    ASSERT_NE(p, nullptr) << c.name;
    EXPECT_EQ(p->fail_limit, c.want_limit) << c.name;
    EXPECT_EQ(p->flags, c.want_pw_flags) << c.name;
    EXPECT_EQ(p->format_marker, ' ');
  }
  EXPECT_EQ(bytes(file_users(file_)), bytes(module_users()));

  // Modify: 255 keeps the password record's limit, the lock bit follows.
  auto sa = *find(module_users(), 1003);
  sa.fail_limit = 255;
  sa.flags = 0;
  ASSERT_EQ(mudb_modify(&sa, 0), 1);
  EXPECT_EQ(find(module_users(), 1003)->fail_limit, 255);
  // A module limit of 255 leaves the password record at its earlier 5, while clearing the lock
  // flag unlocks it.
  EXPECT_EQ(spw_find("sa1")->fail_limit, 5);
  EXPECT_EQ(spw_is_locked("sa1"), 0);
  sa.fail_limit = 150;
  sa.flags = kMuFlagLocked;
  ASSERT_EQ(mudb_modify(&sa, 0), 1);
  // 150 is brought back to 5 on modify too, as it was on add.
  EXPECT_EQ(find(module_users(), 1003)->fail_limit, 5);
  EXPECT_EQ(spw_is_locked("sa1"), 1);

  // Role 0 in the query; mudb_get fills the stored SA role in from the uid and name.
  auto got = user(1003, "sa1", 0);
  ASSERT_EQ(mudb_get(&got, 0), 1);
  EXPECT_EQ(got.role, kMuRoleSA);

  ASSERT_EQ(mudb_delete(&sa, 0), 1);
  EXPECT_EQ(find(module_users(), 1003), nullptr);
  EXPECT_EQ(find(file_users(file_), 1003), nullptr);
  EXPECT_EQ(spw_find("sa1"), nullptr);

  // Deleting all keeps the officers only.
  ASSERT_EQ(mudb_reset_all(0), 1);
  // so1, plain1 and plain2 were added as SOs, so exactly three remain after the reset.
  auto left = module_users();
  ASSERT_EQ(left.size(), 3u);
  for (const auto& e : left) EXPECT_EQ(e.role, kMuRoleSO);
  // The reset removes the removed users' password records but keeps the officers' ones.
  EXPECT_EQ(spw_find("mu1"), nullptr);
  EXPECT_NE(spw_find("plain1"), nullptr);
}

TEST_F(MudbModuleTest, PasswordRecordOnlyAfterAStoredAdd) {
  load({user(1001, "so1", kMuRoleSO)});
  // The next module load answers EPERM, so the add fails before any password record is written.
  kmod_->fail_next(kOpLoadMu, EPERM);
  auto mu = user(1002, "mu1", kMuRoleMU, 1, 0);
  errno = 0;
  EXPECT_EQ(mudb_add(&mu, 0), -1);
  EXPECT_EQ(errno, lerr::kMudbUpload);
  EXPECT_EQ(password_records("mu1"), 0u);
  EXPECT_EQ(module_users().size(), 1u);

  // A name that already has a record (a removed user's) has one record,
  // the add's own.
  SecPasswdEntry old{};
  std::strcpy(old.name, "mu1");
  old.fail_limit = 9;
  old.format_marker = ' ';
  // A stale mu1 record with limit 9 exists before the add.
  ASSERT_EQ(spw_append(&old), 1);
  mu = user(1002, "mu1", kMuRoleMU, 1, 0);
  ASSERT_EQ(mudb_add(&mu, 0), 1);
  EXPECT_EQ(password_records("mu1"), 1u);
  // The add replaced the stale record rather than adding a second one: its limit is the add's 5,
  // not 9.
  EXPECT_EQ(spw_find("mu1")->fail_limit, 5);
}

// A purge leaves the password records of the users it removes; an add of
// such a name again, by the tools or the console, writes its own fresh
// record in its place (token zero, must set, locked as the add says, the
// change time of the add), never the purged user's password, lock or time.
TEST_F(MudbModuleTest, AReAddAfterAPurgeWritesAFreshPasswordRecord) {
  // Three ways to add sa1 again, each expecting a fresh password record; only the locked add also
  // sets the lock flag.
  const struct {
    const char* what;
    uint8_t flags;  // the added record's
    std::function<int(MlsUserEntry*)> add;
    uint8_t want_flags;
  } adds[] = {
      {"the tools' add", 0, [](MlsUserEntry* u) { return mudb_file_add(u); }, kSpwFlagMustSet},
      {"the console's add", 0, [](MlsUserEntry* u) { return mudb_add(u, 0); }, kSpwFlagMustSet},
      {"a locked add", kMuFlagLocked, [](MlsUserEntry* u) { return mudb_add(u, 0); },
       kSpwFlagMustSet | kSpwFlagLocked},
  };
  for (const auto& a : adds) {
    SCOPED_TRACE(a.what);
    ::unlink(file_.c_str());
    ::unlink(bak_.c_str());
    ::unlink(kvpasswd_.c_str());
    // sa1 is added with a limit of 9 so its old record differs from the re-add's limit of 2.
    auto so = user(1001, "so1", kMuRoleSO), sa = user(1003, "sa1", kMuRoleSA, 1, 1, 9);
    ASSERT_EQ(mudb_file_add(&so), 1);
    ASSERT_EQ(mudb_file_add(&sa), 1);
    // sa1 set a password, and was locked since.
    SecPasswdEntry old = *spw_find("sa1");
    // A non-zero token, a lock, limit 9 and time 1000 mark the old record, so any of them leaking
    // into the new one shows.
    std::memset(old.token, 0x5a, 32);
    old.flags = kSpwFlagLocked;
    old.fail_limit = 9;
    old.change_time = 1000;
    ASSERT_EQ(spw_update(&old), 1);
    // The purge removes sa1 from the file, yet its password record stays, as the next line
    // asserts.
    ASSERT_EQ(mudb_file_purge(), 1);
    ASSERT_NE(spw_find("sa1"), nullptr);
    // Taken before the add, so the new record's change time must be this second or later.
    const auto began = static_cast<int32_t>(::time(nullptr));
    auto again = user(1003, "sa1", kMuRoleSA, 1, 1, 2);
    again.flags = a.flags;
    ASSERT_EQ(a.add(&again), 1);
    EXPECT_EQ(password_records("sa1"), 1u);
    const SecPasswdEntry* p = spw_find("sa1");
    ASSERT_NE(p, nullptr);
    // The token is compared against all zero bytes of the same size.
    const uint8_t zero[sizeof p->token] = {};
    EXPECT_EQ(std::memcmp(p->token, zero, sizeof zero), 0);
    EXPECT_EQ(p->flags, a.want_flags);
    EXPECT_EQ(p->fail_limit, 2);
    EXPECT_EQ(p->format_marker, ' ');
    EXPECT_GE(p->change_time, began);
  }
}

// A modify the module refuses changes nothing: the password record keeps
// its lock and limit too.
TEST_F(MudbModuleTest, RefusedModifyLeavesThePasswordRecord) {
  load({user(1001, "so1", kMuRoleSO)});
  auto mu = user(1002, "mu1", kMuRoleMU, 1, 0);
  ASSERT_EQ(mudb_add(&mu, 0), 1);
  const std::string module_before = bytes(module_users());

  mu.flags = kMuFlagLocked;
  mu.fail_limit = 9;
  mu.level = 3;
  // The module refuses the load behind the modify; the lock, limit and level changes must then
  // reach neither the module nor kvpasswd.
  kmod_->fail_next(kOpLoadMu, EPERM);
  errno = 0;
  EXPECT_EQ(mudb_modify(&mu, 0), -1);
  EXPECT_EQ(errno, lerr::kMudbUpload);
  // The module's bytes are unchanged, and the password record keeps lock 0 and limit 5.
  EXPECT_EQ(bytes(module_users()), module_before);
  EXPECT_EQ(spw_is_locked("mu1"), 0);
  EXPECT_EQ(spw_get_fail_limit("mu1"), 5);
}

TEST_F(MudbModuleTest, EditsWhileThisProcessReadsTheFile) {
  // The reader's read lock belongs to this process's own open file: a refresh
  // or an edit made meanwhile by the same process still goes through, and the
  // reading goes on over the content it began with.
  auto so = user(1001, "so1", kMuRoleSO), mu = user(1002, "mu1", kMuRoleMU, 1, 0);
  ASSERT_EQ(mudb_file_add(&so), 1);
  ASSERT_EQ(mudb_file_add(&mu), 1);
  const std::string before = read_file(file_);

  // The reading is opened on the file holding so1 and then mu1 at level 1.
  ASSERT_EQ(mudb_iter_begin(), 1);
  MlsUserEntry* first = mudb_iter_next();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->uid, 1001);
  // The refresh answers 0, its success value, even though this process holds a reader on the file.
  EXPECT_EQ(mudb_file_sync_passwd(), 0);
  auto mu4 = *find(file_users(file_), 1002);
  mu4.level = 4;
  // The edit reaches the file and the module while the reading is still open.
  EXPECT_EQ(mudb_file_modify(&mu4), 1);
  EXPECT_EQ(find(module_users(), 1002)->level, 4);
  MlsUserEntry* second = mudb_iter_next();
  ASSERT_NE(second, nullptr);
  // The second record comes from the content the reading began with, not from the edited file.
  EXPECT_EQ(second->level, 1);  // the version the reading began with
  EXPECT_EQ(mudb_iter_next(), nullptr);
  mudb_iter_end();

  EXPECT_NE(read_file(file_), before);
  EXPECT_EQ(mudb_find_uid(1002)->level, 4);
  // The edit left the backup equal to the new file.
  EXPECT_EQ(read_file(bak_), read_file(file_));
}

// With the file gone and a backup present, each call restores the file from the backup and still
// does its work. A refresh keeps both users and answers 0; a purge keeps only the SO and answers
// 1. With neither file the call fails and creates nothing.
TEST_F(MudbModuleTest, RefreshAndPurgeRestoreAMissingFile) {
  const std::string saved = bytes({user(1001, "so1", kMuRoleSO), user(1002, "mu1", kMuRoleMU, 1, 0)});
  struct Case {
    const char* what;
    std::function<int()> run;
    int ok;
    size_t left;
  } cases[] = {
      {"refresh", [] { return mudb_file_sync_passwd(); }, 0, 2},
      {"purge", [] { return mudb_file_purge(); }, 1, 1},
  };
  for (const auto& c : cases) {
    ::unlink(file_.c_str());
    // The backup is written read-only, 0444.
    write_file(bak_, saved, 0444);
    EXPECT_EQ(c.run(), c.ok) << c.what;  // restored, and the edit goes on
    EXPECT_EQ(file_users(file_).size(), c.left) << c.what;
    EXPECT_EQ(read_file(bak_), read_file(file_)) << c.what;

    ::unlink(file_.c_str());
    ::unlink(bak_.c_str());
    EXPECT_EQ(c.run(), -1) << c.what;
    EXPECT_EQ(::access(file_.c_str(), F_OK), -1) << c.what;
  }
}

// The module holds uid 1001 under the old name oldso while the host calls it so1. The merged read
// renames the SO in module and file and logs the binding to the SecureLog. The MU whose name no
// longer matches its uid drops to a plain user.
TEST_F(MudbModuleTest, RenamedOfficerIsWrittenBack) {
  ASSERT_EQ(securelog_init("KVLog", fx_.kv_path("logs", "kvlog.01").c_str(), 1000000, 3, 0), 0);
  load({user(1001, "oldso", kMuRoleSO), user(1002, "oldmu", kMuRoleMU, 1, 0), user(1003, "sa1", kMuRoleSA)});
  std::vector<MlsUserEntry> merged;
  ASSERT_EQ(mudb_get_merged(merged, 0), 1);
  // Root plus the five fixture accounts.
  ASSERT_EQ(merged.size(), 6u);  // root and the five accounts
  const MlsUserEntry* so = find(merged, 1001);
  EXPECT_STREQ(so->name, "so1");
  EXPECT_EQ(so->role, kMuRoleSO);
  EXPECT_EQ(find(merged, 1002)->role, 0);  // an MU does not follow a rename

  auto mod = module_users();
  // so1 and sa1 stay; mu1's uid is gone from the module because oldmu did not follow the rename.
  ASSERT_EQ(mod.size(), 2u);
  EXPECT_STREQ(find(mod, 1001)->name, "so1");
  EXPECT_EQ(find(mod, 1002), nullptr);
  EXPECT_EQ(bytes(file_users(file_)), bytes(mod));

  std::string audit = read_file(fx_.kv_path("logs", "kvlog.01"));
  // The audit line names the uid, the new account and the old name.
  EXPECT_NE(audit.find("uid 1001 bound to account 'so1' (was 'oldso')"), std::string::npos) << audit;

  // The next read finds nothing stale and writes nothing.
  std::string file_before = read_file(file_);
  ::unlink(bak_.c_str());
  ASSERT_EQ(mudb_get_merged(merged, 0), 1);
  // A second merged read with nothing stale neither rewrites the file nor makes a backup.
  EXPECT_EQ(read_file(file_), file_before);
  EXPECT_EQ(::access(bak_.c_str(), F_OK), -1);
}

// A uid with no host account is dropped from the merged list, the module and the file, while the
// SO stays.
TEST_F(MudbModuleTest, DeletedAccountDisappears) {
  load({user(1001, "so1", kMuRoleSO), user(1099, "gone", kMuRoleMU, 1, 0)});
  std::vector<MlsUserEntry> merged;
  ASSERT_EQ(mudb_get_merged(merged, 0), 1);
  EXPECT_EQ(find(merged, 1099), nullptr);
  EXPECT_EQ(find(module_users(), 1099), nullptr);
  EXPECT_EQ(find(file_users(file_), 1099), nullptr);
  EXPECT_NE(find(module_users(), 1001), nullptr);
}

// The only SO's uid has no host account; the write-back would leave no officer.
TEST_F(MudbModuleTest, WriteBackNeverDropsEveryOfficer) {
  // The officer's account is not visible on the host right now.
  load({user(7777, "ghost", kMuRoleSO), user(1002, "mu1", kMuRoleMU, 1, 0)});
  const std::string before = bytes(module_users());
  std::vector<MlsUserEntry> merged;
  // The merged read still succeeds and still reports mu1 as an MU.
  ASSERT_EQ(mudb_get_merged(merged, 0), 1);
  EXPECT_EQ(find(merged, 1002)->role, kMuRoleMU);
  // The module is left as it was, and syslog records why.
  EXPECT_EQ(bytes(module_users()), before);
  EXPECT_NE(fx_.read_syslog().find("holds no security officer"), std::string::npos);
}

TEST_F(MudbModuleTest, EmptyModule) {
  // Running with no security users: the host accounts as plain ones, no file.
  std::vector<MlsUserEntry> merged;
  // With 1 as the argument and an empty module, the merged list is the six host accounts, all with
  // role 0.
  ASSERT_EQ(mudb_get_merged(merged, 1), 1);
  ASSERT_EQ(merged.size(), 6u);
  for (const auto& e : merged) EXPECT_EQ(e.role, 0);
  EXPECT_EQ(::access(file_.c_str(), F_OK), -1);

  // Stopped: mls_user is refreshed from the host accounts and loaded.
  auto stale = user(999, "so1", kMuRoleSO);
  stale.gid = 5;
  auto gone = user(1200, "nobody-here", kMuRoleMU, 1, 0);
  write_file(file_, bytes({stale, gone}), 0444);
  ASSERT_EQ(mudb_get_merged(merged, 0), 1);
  // so1 is found by name and rebound to its host uid and gid, 1001; the unknown user is dropped,
  // so the module holds only so1.
  const MlsUserEntry* so = find(merged, 1001);
  ASSERT_NE(so, nullptr);
  EXPECT_EQ(so->role, kMuRoleSO);
  EXPECT_EQ(so->gid, 1001);
  auto mod = module_users();
  // After the merged read the file holds exactly so1, and the backup equals it.
  ASSERT_EQ(mod.size(), 1u);
  EXPECT_EQ(mod[0].uid, 1001);
  EXPECT_EQ(bytes(file_users(bak_)), bytes(file_users(file_)));
}

TEST_F(MudbTest, FileReader) {
  // Two records followed by 100 stray bytes: the reader yields the two whole records and ignores
  // the tail.
  std::string content = bytes({user(1001, "so1", 3), user(1002, "mu1", 1)}) + std::string(100, 'x');
  write_file(file_, content, 0444);
  ASSERT_EQ(mudb_iter_begin(), 1);
  int n = 0;
  while (mudb_iter_next() != nullptr) ++n;
  EXPECT_EQ(n, 2);
  EXPECT_EQ(mudb_iter_next(), nullptr);
  EXPECT_EQ(mudb_iter_next(), nullptr);
  mudb_iter_end();
  // Once ended, the next call opens a new reading from the first record.
  EXPECT_NE(mudb_iter_next(), nullptr);  // ended: a fresh reading

  write_file(file_, bytes({user(1001, "same", 3), user(1002, "same", 1)}), 0444);
  // errno is set beforehand so the test can show a successful find clears it to 0.
  errno = 5;
  // Two records share the name; the find returns the first, uid 1001.
  MlsUserEntry* e = mudb_find_name("same");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->uid, 1001);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(mudb_find_uid(1002)->role, 1);
  // 3 is the SO record's role, not any uid, so a lookup by uid finds nothing.
  EXPECT_EQ(mudb_find_uid(3), nullptr);
}

// Edits through the file alone, with no module loaded, must still keep the backup and kvpasswd in
// step.
TEST_F(MudbTest, FileEditsWithoutModule) {
  // Neither file nor backup: the new file holds the record alone.
  auto so = user(1001, "so1", kMuRoleSO, 1, 1, 0);
  ASSERT_EQ(mudb_file_add(&so), 1);
  auto recs = file_users(file_);
  ASSERT_EQ(recs.size(), 1u);
  // A limit of 0 is stored as 5, and must-set is added.
  EXPECT_EQ(recs[0].fail_limit, 5);
  EXPECT_EQ(recs[0].flags & kMuFlagMustSet, kMuFlagMustSet);
  EXPECT_EQ(read_file(bak_), read_file(file_));
  ASSERT_NE(spw_find("so1"), nullptr);

  auto mu = user(1002, "mu1", kMuRoleMU, 1, 0), sa = user(1003, "sa1", kMuRoleSA);
  ASSERT_EQ(mudb_file_add(&mu), 1);
  ASSERT_EQ(mudb_file_add(&sa), 1);

  // Modify and delete on a missing file with a backup: restored, 2, then edit.
  ::unlink(file_.c_str());
  auto mu2 = mu;
  mu2.level = 4;
  mu2.flags = kMuFlagLocked;
  // 2 reports that the file was restored from the backup; the test then repeats the edit, which
  // answers 1 and lands in the restored file.
  EXPECT_EQ(mudb_file_modify(&mu2), 2);
  EXPECT_EQ(read_file(file_), read_file(bak_));
  EXPECT_EQ(mudb_file_modify(&mu2), 1);
  EXPECT_EQ(find(file_users(file_), 1002)->level, 4);
  EXPECT_EQ(spw_is_locked("mu1"), 1);

  ::unlink(file_.c_str());
  // The same restore-then-repeat sequence for a delete, which also removes sa1's password record.
  EXPECT_EQ(mudb_file_delete(&sa), 2);
  EXPECT_EQ(mudb_file_delete(&sa), 1);
  EXPECT_EQ(find(file_users(file_), 1003), nullptr);
  EXPECT_EQ(spw_find("sa1"), nullptr);

  // Add after a restore whose file already has the uid.
  ::unlink(file_.c_str());
  // The refusal is printed to stdout, and the restored file stays equal to the backup.
  testing::internal::CaptureStdout();
  EXPECT_EQ(mudb_file_add(&mu), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "KORVANDEL: MLS user 'mu1' already in use. Choose another.\n");
  EXPECT_EQ(read_file(file_), read_file(bak_));

  // Purge keeps the officers and leaves kvpasswd alone.
  const std::string kvp = read_file(kvpasswd_);
  // The purge keeps only the SO, and kvpasswd stays byte for byte, unlike mudb_reset_all, which
  // removes records.
  ASSERT_EQ(mudb_file_purge(), 1);
  recs = file_users(file_);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].uid, 1001);
  EXPECT_EQ(read_file(kvpasswd_), kvp);
}

TEST_F(MudbModuleTest, RefusedFileEditChangesNothing) {
  auto so = user(1001, "so1", kMuRoleSO);
  ASSERT_EQ(mudb_file_add(&so), 1);
  const std::string file_before = read_file(file_), bak_before = read_file(bak_);
  const std::string module_before = bytes(module_users());
  // With a module loaded, the file add left the module's bytes equal to the file's.
  EXPECT_EQ(module_before, file_before);
  const std::string kvp_before = read_file(kvpasswd_);

  struct Edit {
    const char* what;
    std::function<int()> run;
  } edits[] = {
      {"add", [] { auto u = user(1002, "mu1", kMuRoleMU, 1, 0); return mudb_file_add(&u); }},
      {"modify", [] { auto u = user(1001, "so1", kMuRoleSO, 3); return mudb_file_modify(&u); }},
      {"purge", [] { return mudb_file_purge(); }},
      {"sync", [] { return mudb_file_sync_passwd() == 0 ? 1 : -1; }},
  };
  // The sync's 0-on-success answer is mapped to 1 so that all four edits share the -1 failure
  // check.
  for (const auto& e : edits) {
    // Each edit is refused by the module's next load; afterwards the file, backup, module and
    // kvpasswd are all unchanged.
    kmod_->fail_next(kOpLoadMu, EPERM);
    EXPECT_EQ(e.run(), -1) << e.what;
    EXPECT_EQ(read_file(file_), file_before) << e.what;
    EXPECT_EQ(read_file(bak_), bak_before) << e.what;
    EXPECT_EQ(bytes(module_users()), module_before) << e.what;
    EXPECT_EQ(read_file(kvpasswd_), kvp_before) << e.what;
  }
}

// The distribution's store of the whole list (into a module that holds one,
// and into one that holds none) and a tool's add through the file, each
// killed after each of its steps in turn (module calls and the file's
// write): the next read of the module's list leaves the module holding what
// the file holds, and no mark. The file holds the old list or the new one.
TEST_F(MudbModuleTest, AStoreOrEditKilledAnywhereLeavesModuleAndFileAgreeing) {
  ASSERT_TRUE(test_seams_built());
  const std::vector<MlsUserEntry> one{user(1001, "so1", kMuRoleSO)};
  const std::vector<MlsUserEntry> two{user(1001, "so1", kMuRoleSO), user(1002, "mu1", kMuRoleMU, 1, 0)};
  struct Case {
    const char* what;
    bool module_empty;  // the module holds no list before
    std::function<int()> change;
  } cases[] = {
      {"store", false, [&] { return mudb_store_raw(two.data(), 2); }},
      {"store into an empty module", true, [&] { return mudb_store_raw(two.data(), 2); }},
      {"add through the file", false, [&] { return mudb_file_add(&two[1]); }},
  };
  const std::string kvpasswd = read_file(kvpasswd_);
  for (const auto& c : cases) {
    // Puts the file back to the single-record list and kvpasswd back as captured, restarts the
    // module, and loads one record unless the case starts with an empty module.
    auto reset = [&] {
      write_file(file_, bytes(one), 0444);
      // As it was: none, or its content.
      if (kvpasswd.empty())
        ::unlink(kvpasswd_.c_str());
      else
        write_file(kvpasswd_, kvpasswd, 0600);
      kmod_->reset();
      if (!c.module_empty) load(one);
    };
    reset();
    // An uninterrupted run first, whose resulting file is the "new" version the killed runs may
    // leave.
    ASSERT_EQ(c.change(), 1) << c.what;
    const std::string new_file = read_file(file_);
    bool killed = true;
    // Step 1, 2 and so on are each killed in turn until a run finishes with no kill left to make;
    // more than 39 steps fails the test.
    for (int step = 1; killed; ++step) {
      SCOPED_TRACE(std::string(c.what) + ", killed after step " + std::to_string(step));
      ASSERT_LT(step, 40) << "it never completed";
      reset();
      killed = test::killed_at_step(step, [&] { return c.change() == 1; });
      const std::string file = read_file(file_);
      // A killed run leaves the file either untouched or fully written.
      ASSERT_TRUE(file == bytes(one) || file == new_file);
      std::vector<MlsUserEntry> list;
      // A kernel read brings the module back to the file's content.
      ASSERT_EQ(mudb_get_kernel(list, 0), 1);
      EXPECT_EQ(bytes(module_users()), read_file(file_));
      // The reconciling read also leaves no list mark file at the mark path.
      EXPECT_NE(::access(pf_list_mark_path(file_).c_str(), F_OK), 0);
    }
  }
}

TEST_F(MudbTest, HostAccounts) {
  struct Case {
    const char* name;
    const char* hash;
    const char* expire;
    int disabled;
  } cases[] = {
      {"star", "*", "", 1},    {"bang2", "!!", "", 1}, {"np", "NP", "", 1},   {"expired", "$y$x", "1", 1},
      {"locked", "!", "", 0},  {"later", "$y$x", "99999", 0}, {"noshadow", nullptr, "", 0},
  };
  // Each case gets the next uid from 2000 and gid 4242, a group number with no entry in the group
  // file.
  int uid = 2000;
  for (const auto& c : cases) {
    test::append_file(fx_.sys_path("/etc/passwd"),
                      std::string(c.name) + ":x:" + std::to_string(uid++) + ":4242::/h/" + c.name + ":/bin/sh\n");
    if (c.hash)
      test::append_file(fx_.sys_path("/etc/shadow"),
                        std::string(c.name) + ":" + c.hash + ":19000:0:99999:7::" + c.expire + ":\n");
  }
  std::vector<MlsUserEntry> list;
  ASSERT_EQ(load_unix_accounts(list), 1);
  // root and the five fixture accounts come first, then the cases in the order they were appended.
  ASSERT_EQ(list.size(), 6u + std::size(cases));
  EXPECT_STREQ(list[0].name, "root");
  EXPECT_STREQ(list[1].name, "so1");
  EXPECT_STREQ(list[1].group, "so1");
  for (size_t i = 0; i < std::size(cases); ++i) {
    const MlsUserEntry& e = list[6 + i];
    EXPECT_STREQ(e.name, cases[i].name);
    // A hash of *, !!, NP, or an expiry day of 1 counts as disabled; "!", a distant expiry and no
    // shadow line do not.
    EXPECT_EQ(e.disabled, cases[i].disabled) << cases[i].name;
    EXPECT_STREQ(e.group, "4242");  // no such group: the number
    EXPECT_EQ(e.role, 0);
  }
}

TEST(MudbNames, Tables) {
  char out[8];
  // Role numbers 0–3 have names, and 4 gives an empty string.
  const char* roles[] = {"UX", "MU", "SA", "SO", ""};
  for (int r = 0; r <= 4; ++r) {
    mls_role_name(r, out);
    EXPECT_STREQ(out, roles[r]);
  }
  // Codes 0 and 8 both give " -- ".
  const char* codes[] = {" -- ", "UXR", "UX", "MU", "MSA", "MSO", "SA", "SO", " -- "};
  for (int c = 0; c <= 8; ++c) {
    role_code_name(c, out);
    EXPECT_STREQ(out, codes[c]);
  }
  EXPECT_EQ(check_role(3), 1);
  errno = 0;
  EXPECT_EQ(check_role(4), 0);
  // The errno values are checked as raw numbers here rather than through lerr names.
  EXPECT_EQ(errno, 10010);
  EXPECT_EQ(check_security_level(-1), 0);
  EXPECT_EQ(errno, 10011);
  EXPECT_EQ(check_category_id(128), 0);
  EXPECT_EQ(errno, 10012);
  // 127 passes the range check, while 128 is refused as a category id.
  EXPECT_EQ(check_cid_range(127), 1);
}

}  // namespace
}  // namespace kv
