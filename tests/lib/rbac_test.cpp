/*
 * Tests role management through the module that the fixture launches. Every successful change
 * leaves the profile equal, byte for byte, to the module's role list stored as raw UserRoleEntry
 * records, and the previous profile is kept as a backup. The helpers read the module's list, turn
 * it into profile bytes, build requests and capture the printed table, so each test can compare
 * module, file and output directly. The later tests fail, interrupt or race a change and check
 * that module and profile still agree.
 */
#include "kv/rbac.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/seams.h"
#include "kill_step.h"
#include "locked_writer.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

std::vector<UserRoleEntry> module_roles() {
  std::vector<UserRoleEntry> v;
  EXPECT_GE(rbac_get_roles(&v), 0);
  return v;
}

// These are the raw record bytes, the same format as the profile file, so a file can be compared
// with the module's list as a string.
std::string bytes(const std::vector<UserRoleEntry>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(UserRoleEntry));
}

// The request is zero-filled, and the name is cut to leave a terminating NUL in the field.
UserRoleEntry request(const char* name) {
  UserRoleEntry r{};
  std::strncpy(r.name, name, sizeof r.name - 1);
  return r;
}

// uid_count takes the whole vector size, but at most 8 uids are copied into the fixed slots.
UserRoleEntry uids_request(const char* name, std::vector<int32_t> uids) {
  UserRoleEntry r = request(name);
  r.kinds = kRoleKindUid;
  r.uid_count = static_cast<uint8_t>(uids.size());
  for (size_t i = 0; i < uids.size() && i < 8; ++i) r.uids[i] = uids[i];
  return r;
}

std::string printed() {
  char* buf = nullptr;
  size_t len = 0;
  // open_memstream collects the printed table in memory. buf and len are valid only after fclose.
  std::FILE* f = open_memstream(&buf, &len);
  EXPECT_EQ(rbac_print_roles(f), 0);
  std::fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

class RbacTest : public ::testing::Test {
 protected:
  // The fixture root is activated before the launcher is built on it. The profile and backup paths
  // sit under its data directory.
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
    profile_ = fx_.kv_path("data", "rb_user_role.profile");
    backup_ = fx_.kv_path("data", ".rb_user_role.profile.bak");
  }
  test::FixtureRoot fx_;
  std::unique_ptr<test::KmodLauncher> kmod_;
  std::string profile_, backup_;
};

TEST_F(RbacTest, IdsGrowFromTheLastRole) {
  // A new id is one past the last role's id, not the count: after "first" is deleted, one role is
  // left, yet "third" gets 3.
  EXPECT_EQ(rbac_create_role("first"), 1);
  EXPECT_EQ(rbac_create_role("second"), 2);
  EXPECT_EQ(rbac_delete_role("first"), 1);
  EXPECT_EQ(rbac_create_role("third"), 3);
  auto roles = module_roles();
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_STREQ(roles[0].name, "second");
  // A new role has no members: every uid and gid slot is -1.
  const UserRoleEntry& r = roles[1];
  EXPECT_EQ(r.kinds, 0);
  EXPECT_EQ(r.uid_count, 0);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(r.uids[i], -1);
    EXPECT_EQ(r.gids[i], -1);
  }
  EXPECT_EQ(r.cid, 0);
  EXPECT_EQ(r.level, 0);
  EXPECT_EQ(read_file(profile_), bytes(roles));

  errno = 0;
  EXPECT_EQ(rbac_create_role("second"), -1);
  EXPECT_EQ(errno, EEXIST);
  // An empty name and a 24-character name are both refused with EINVAL.
  for (const char* bad : {"", "abcdefghijklmnopqrstuvwx"}) {
    errno = 0;
    EXPECT_EQ(rbac_create_role(bad), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
  }
  EXPECT_EQ(rbac_create_role(nullptr), -1);
  EXPECT_EQ(rbac_create_role("abcdefghijklmnopqrstuvw"), 4);  // 23 characters
  errno = 0;
  EXPECT_EQ(rbac_delete_role("nobody"), -1);
  EXPECT_EQ(errno, lerr::kRoleNotExists);
}

TEST_F(RbacTest, MemberLimitsAndEdits) {
  ASSERT_EQ(rbac_create_role("ops"), 1);
  auto six = uids_request("ops", {10, 11, 12, 13, 14, 15});
  // On success the request is filled in with the role's whole state, so uid_count and kinds read
  // back from it.
  ASSERT_EQ(rbac_add_members(&six), 0);
  EXPECT_EQ(six.uid_count, 6);
  EXPECT_EQ(six.kinds, kRoleKindUid);

  auto three = uids_request("ops", {20, 21, 22});
  // Six held plus three new would be nine, so the add returns 2 and the role keeps its six uids.
  EXPECT_EQ(rbac_add_members(&three), 2);
  auto held = request("ops");
  ASSERT_EQ(rbac_find_role(&held), 0);
  EXPECT_EQ(held.uid_count, 6);

  // With uid_count 2 the third entry is never read. 15 is already held, so only 16 is added, into
  // slot 6, making seven.
  auto two = uids_request("ops", {15, 16, 16});
  two.uid_count = 2;  // 15 (held) and 16
  ASSERT_EQ(rbac_add_members(&two), 0);
  EXPECT_EQ(two.uid_count, 7);
  EXPECT_EQ(two.uids[6], 16);
  EXPECT_EQ(two.uids[7], -1);

  auto eighth = uids_request("ops", {30});
  ASSERT_EQ(rbac_add_members(&eighth), 0);
  auto ninth = uids_request("ops", {31});
  EXPECT_EQ(rbac_add_members(&ninth), 2);  // a ninth member is refused

  // A gid list over 8 refuses the whole request, the uid part too.
  auto mixed = uids_request("ops", {});
  mixed.kinds = kRoleKindUid | kRoleKindGid;
  mixed.gid_count = 9;
  EXPECT_EQ(rbac_add_members(&mixed), 2);

  auto cl = request("ops");
  // Cid and level are added next to the uid kind. Level 0 still sets its kind bit.
  cl.kinds = kRoleKindCid | kRoleKindLevel;
  cl.cid = 5;
  cl.level = 0;
  ASSERT_EQ(rbac_add_members(&cl), 0);
  EXPECT_EQ(cl.kinds, kRoleKindUid | kRoleKindCid | kRoleKindLevel);

  EXPECT_EQ(rbac_role_has("ops", kRoleKindUid, 16), 0);
  // errno is set to 5 first, to show that a member not held clears it to 0 while returning -1.
  errno = 5;
  EXPECT_EQ(rbac_role_has("ops", kRoleKindUid, 99), -1);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(rbac_role_has("ops", kRoleKindGid, -1), 0);  // unused slots hold -1
  EXPECT_EQ(rbac_role_has("ops", kRoleKindCid, 5), 0);
  EXPECT_EQ(rbac_role_has("ops", kRoleKindLevel, 0), 0);
  // Kind 3 combines two kinds and is refused as an object type. An empty name counts as a null
  // pointer, and an unknown role as no such role.
  EXPECT_EQ(rbac_role_has("ops", 3, 0), -1);
  EXPECT_EQ(errno, lerr::kRoleObjectType);
  EXPECT_EQ(rbac_role_has("", 1, 0), -1);
  EXPECT_EQ(errno, lerr::kNullPointer);
  EXPECT_EQ(rbac_role_has("none", 1, 0), -1);
  EXPECT_EQ(errno, lerr::kNoUserRole);

  // Removing keeps the order of the rest; the cid goes whatever the request says.
  auto rm = uids_request("ops", {11, 14, 99});
  // The request carries cid 77, which the role does not hold, yet the role's cid is removed.
  rm.kinds |= kRoleKindCid;
  rm.cid = 77;
  // Uids 11 and 14 go, 99 is not held and is ignored, and the remaining six move up in order with
  // -1 after them.
  ASSERT_EQ(rbac_remove_members(&rm), 0);
  EXPECT_EQ(rm.uid_count, 6);
  const int32_t expect[8] = {10, 12, 13, 15, 16, 30, -1, -1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rm.uids[i], expect[i]) << i;
  EXPECT_EQ(rm.cid, 0);
  EXPECT_EQ(rm.kinds & kRoleKindCid, 0);

  auto all = uids_request("ops", {10, 12, 13, 15, 16, 30});
  ASSERT_EQ(rbac_remove_members(&all), 0);
  EXPECT_EQ(all.uid_count, 0);
  // Removing the last uid also clears the uid kind bit.
  EXPECT_EQ(all.kinds & kRoleKindUid, 0);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(all.uids[i], -1);

  auto missing = uids_request("nobody", {1});
  errno = 0;
  EXPECT_EQ(rbac_add_members(&missing), -1);
  EXPECT_EQ(errno, lerr::kRoleNotExists);
  // Every change was saved.
  EXPECT_EQ(read_file(profile_), bytes(module_roles()));
}

TEST_F(RbacTest, PrintedTable) {
  // An empty list prints one line and a blank line.
  EXPECT_EQ(printed(), "The List of User Role is empty.\n\n");
  ASSERT_EQ(rbac_create_role("plain"), 1);
  ASSERT_EQ(rbac_create_role("admins"), 2);
  auto r = uids_request("admins", {0, 500});
  r.kinds |= kRoleKindGid | kRoleKindCid | kRoleKindLevel;
  r.gid_count = 1;
  r.gids[0] = 100;
  r.cid = 3;
  r.level = 0;
  ASSERT_EQ(rbac_add_members(&r), 0);
  ASSERT_EQ(rbac_create_role("catzero"), 3);
  auto c = request("catzero");
  c.kinds = kRoleKindCid;
  c.cid = 0;
  ASSERT_EQ(rbac_add_members(&c), 0);

  // Type letters U, G, C and L mark each kind held, with '-' for any not held. A role with no
  // kinds prints nothing after its name, and catzero's cid 0 prints as an empty field.
  const std::string expected =
      "ID       Role Name               Type   Role Assignment(uid:gid:cid:level) \n"
      " 1        plain                   \n"
      " 2        admins                  UGCL    0,500:100:3:0\n"
      " 3        catzero                 --C-    :::\n";
  EXPECT_EQ(printed(), expected);
}

TEST_F(RbacTest, ProfileSaveKeepsThePreviousVersionAndLoadsBack) {
  ::umask(0);
  ASSERT_EQ(rbac_create_role("a"), 1);
  const std::string one = read_file(profile_);
  ASSERT_EQ(one.size(), sizeof(UserRoleEntry));
  ASSERT_EQ(rbac_create_role("b"), 2);
  // Saving the second role moves the one-record profile to the backup.
  EXPECT_EQ(read_file(backup_), one);
  EXPECT_EQ(read_file(profile_).size(), 2 * sizeof(UserRoleEntry));
  struct stat st {};
  ASSERT_EQ(::stat(profile_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);

  const auto before = module_roles();
  // After reset the module is empty, and loading the profile brings back the same bytes.
  kmod_->reset();
  ASSERT_EQ(rbac_load_profile(), 0);
  EXPECT_EQ(bytes(module_roles()), bytes(before));

  // A missing profile comes back from its backup.
  kmod_->reset();
  ::unlink(profile_.c_str());
  ASSERT_EQ(rbac_load_profile(), 0);
  // The backup holds the version before "b", so one role comes back.
  EXPECT_EQ(module_roles().size(), 1u);

  // Less than one record loads nothing.
  kmod_->reset();
  write_file(profile_, std::string(100, 'x'));
  EXPECT_EQ(rbac_load_profile(), -1);
  // A failed load leaves the module with no roles.
  EXPECT_EQ(_sys_count_role(), 0);
}

TEST_F(RbacTest, FirstChangeAfterAModuleRestartKeepsTheStoredRoles) {
  ASSERT_EQ(rbac_create_role("a"), 1);
  ASSERT_EQ(rbac_create_role("b"), 2);
  const std::string stored = read_file(profile_);
  kmod_->reset();  // the module comes back empty; the profile is not loaded yet

  // The first change after the reset brings the stored roles back in first, so "c" gets id 3 after
  // "a" and "b", and the stored records head the new profile.
  EXPECT_EQ(rbac_create_role("c"), 3);
  auto roles = module_roles();
  ASSERT_EQ(roles.size(), 3u);
  EXPECT_STREQ(roles[0].name, "a");
  EXPECT_STREQ(roles[2].name, "c");
  EXPECT_EQ(read_file(profile_).substr(0, stored.size()), stored);
  EXPECT_EQ(read_file(profile_).size(), 3 * sizeof(UserRoleEntry));

  // The next module start loads the three without a clash.
  kmod_->reset();
  ASSERT_EQ(rbac_load_profile(), 0);
  EXPECT_EQ(module_roles().size(), 3u);

  // Deleting the last role leaves an empty profile, and it stays deleted.
  ASSERT_EQ(rbac_delete_role("a"), 1);
  ASSERT_EQ(rbac_delete_role("b"), 2);
  ASSERT_EQ(rbac_delete_role("c"), 3);
  EXPECT_EQ(read_file(profile_), "");
  EXPECT_EQ(rbac_create_role("d"), 1);
  EXPECT_EQ(module_roles().size(), 1u);
}

TEST_F(RbacTest, ARefusedChangeLeavesModuleAndProfile) {
  ASSERT_EQ(rbac_create_role("a"), 1);
  const std::string stored = read_file(profile_);
  kmod_->fail_next(91, EIO);  // the add
  // The refused add leaves one role in the module and the profile byte for byte as before.
  EXPECT_EQ(rbac_create_role("b"), -1);
  EXPECT_EQ(module_roles().size(), 1u);
  EXPECT_EQ(read_file(profile_), stored);
  // A module list that cannot be read is not saved as an empty profile.
  kmod_->fail_next(90, EIO);
  // A save whose list read fails returns -1 and leaves the stored profile alone.
  EXPECT_EQ(rbac_save_profile(), -1);
  EXPECT_EQ(read_file(profile_), stored);
}

// The profile cannot be replaced (a directory holds its name): every change
// fails and the module's roles stay as they were, ids and order too.
TEST_F(RbacTest, AChangeThatCannotBeSavedIsPutBack) {
  ASSERT_EQ(rbac_create_role("a"), 1);
  ASSERT_EQ(rbac_create_role("b"), 2);
  ASSERT_EQ(rbac_create_role("c"), 3);
  UserRoleEntry req = uids_request("b", {500});
  ASSERT_EQ(rbac_add_members(&req), 0);
  const std::string before = bytes(module_roles());
  ASSERT_EQ(::unlink(profile_.c_str()), 0);
  // A directory at the profile's path makes every save of a change fail.
  ASSERT_EQ(::mkdir(profile_.c_str(), 0755), 0);

  EXPECT_EQ(rbac_create_role("d"), -1);
  EXPECT_EQ(bytes(module_roles()), before);
  EXPECT_EQ(rbac_delete_role("b"), -1);
  EXPECT_EQ(bytes(module_roles()), before);
  // A copy of role "b" with a level added, so set would change something if it were saved.
  UserRoleEntry changed = module_roles()[1];
  changed.kinds |= kRoleKindLevel;
  changed.level = 3;
  EXPECT_EQ(rbac_set_role(&changed), -1);
  EXPECT_EQ(bytes(module_roles()), before);
  req = uids_request("a", {7});
  EXPECT_EQ(rbac_add_members(&req), -1);
  EXPECT_EQ(bytes(module_roles()), before);
  req = uids_request("b", {500});
  EXPECT_EQ(rbac_remove_members(&req), -1);
  EXPECT_EQ(bytes(module_roles()), before);
}

// Another writer holds the profile's lock: it has read the module's roles
// and writes them while a change waits. The change reads the module only
// once it has the lock, so the profile ends up holding both roles.
TEST_F(RbacTest, ChangeNeverWritesOverASaveMadeWhileItWaited) {
  ASSERT_EQ(rbac_create_role("a"), 1);
  std::string seen;
  test::LockedWriter writer(
      [&]() -> std::shared_ptr<void> {
        // The first step takes the profile's lock and snapshots the module, which holds only "a",
        // before the change begins.
        auto lock = test::list_lock(profile_)();
        seen = bytes(module_roles());
        return lock;
      },
      [&] {
        // The snapshot is written under a temporary name with mode 0444 and renamed over the
        // profile, so the profile is replaced whole.
        write_file(profile_ + ".new", seen, 0444);
        return ::rename((profile_ + ".new").c_str(), profile_.c_str()) == 0;
      });
  EXPECT_EQ(rbac_create_role("b"), 2);
  // finish reports whether the writer's rename succeeded.
  ASSERT_TRUE(writer.finish());
  const auto roles = module_roles();
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(read_file(profile_), bytes(roles));
}

// Each role change, killed after each of its steps in turn (module calls and
// the profile's write): the next read of the roles leaves the module holding
// what the profile holds, the old roles or the new ones, and no mark.
TEST_F(RbacTest, AChangeKilledAnywhereLeavesModuleAndProfileAgreeing) {
  // killed_at_step needs the test seams compiled in.
  ASSERT_TRUE(test_seams_built());
  ASSERT_EQ(rbac_create_role("a"), 1);
  ASSERT_EQ(rbac_create_role("b"), 2);
  UserRoleEntry req = uids_request("b", {500, 501});
  ASSERT_EQ(rbac_add_members(&req), 0);
  const std::string stored = read_file(profile_);
  // The mark file at this path must be gone after every interrupted or finished run.
  const std::string mark = pf_list_mark_path(profile_);
  struct Case {
    const char* what;
    std::function<bool()> change;
  } cases[] = {
      {"create", [] { return rbac_create_role("c") == 3; }},
      {"delete", [] { return rbac_delete_role("a") == 1; }},
      {"set",
       [] {
         UserRoleEntry r = request("b");
         if (rbac_find_role(&r) != 0) return false;
         r.kinds |= kRoleKindLevel;
         r.level = 4;
         return rbac_set_role(&r) == 0;
       }},
      {"add members",
       [] {
         UserRoleEntry r = uids_request("a", {7});
         return rbac_add_members(&r) == 0;
       }},
      {"remove members",
       [] {
         UserRoleEntry r = uids_request("b", {500});
         return rbac_remove_members(&r) == 0;
       }},
  };
  // Each attempt starts from the same mark-free profile and a module loaded from it.
  auto start = [&] {
    ::unlink(mark.c_str());
    write_file(profile_, stored, 0444);
    kmod_->reset();
    ASSERT_EQ(rbac_load_profile(), 0);
  };
  for (const auto& c : cases) {
    start();
    // A full run first records the changed profile, the only other state an interrupted run may
    // leave.
    ASSERT_TRUE(c.change()) << c.what;
    const std::string changed = read_file(profile_);
    ASSERT_NE(changed, stored);
    bool killed = true;
    // Each pass kills the change one step later, until a run completes before the kill. 40 steps
    // bound a change that never completes.
    for (int step = 1; killed; ++step) {
      SCOPED_TRACE(std::string(c.what) + ", killed after step " + std::to_string(step));
      ASSERT_LT(step, 40) << "it never completed";
      start();
      killed = test::killed_at_step(step, c.change);
      const std::string file = read_file(profile_);
      ASSERT_TRUE(file == stored || file == changed);
      // module_roles is the next read of the roles, and it must leave the module holding exactly
      // what the file holds.
      EXPECT_EQ(bytes(module_roles()), file);
      EXPECT_NE(::access(mark.c_str(), F_OK), 0);
    }
  }
}

}  // namespace
}  // namespace kv
