// The role tools run as programs against the module stand-in: what they
// print, their exit statuses, the roles the module and the profile hold, and
// the SecureLog lines (failures are logged too).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kv/mls_records.h"
#include "kv/rbac.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

// Nine accounts u0..u8 with uid and gid 3000..3008 give rolegrant real ids to assign; 4242 belongs
// to no account.
class RoleTools : public ::testing::Test {
 protected:
  RoleTools() {
    for (int i = 0; i < 9; ++i) env_.fx.add_account("u" + std::to_string(i), 3000 + i, 3000 + i, "");
  }
  // Looks a role up by name through rbac_find_role; snprintf truncates the name to the field and
  // terminates it. A failed lookup counts as a test failure, but the entry is returned either way.
  UserRoleEntry role(const std::string& name) const {
    UserRoleEntry r{};
    std::snprintf(r.name, sizeof r.name, "%s", name.c_str());
    EXPECT_EQ(rbac_find_role(&r), 0) << name;
    return r;
  }

  ToolEnv env_;
};

TEST_F(RoleTools, CreateAndRemoveWithNameLimits) {
  // Twenty-three characters is the longest name rolecreate takes; n23 plus "x" is 24 and is
  // refused.
  const std::string n23(23, 'r');
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {"rolelist", {}, 0, "The List of User Role is empty.\n\n"},
      {"rolecreate", {n23}, 0, "Successfully added User Role [" + n23 + "(1)]\n"},
      {"rolecreate", {n23 + "x"}, 255, "Length of Role Name is too long. It must not exceed 23\n"},
      {"rolecreate", {"ops"}, 0, "Successfully added User Role [ops(2)]\n"},
      {"rolecreate", {"ops"}, 255, "Fail to add User Role [ops] (errno=File exists)\n"},
      {"roleremove", {"nosuch"}, 255, "Fail to delete User Role [nosuch]  (errno=Role not exists)\n"},
      {"roleremove", {n23}, 0, "Successfully deleted User Role [" + n23 + "]\n"},
      {"rolecreate", {}, 255, ""},
      {"rolecreate", {"-v"}, 0, "\n  rolecreate v1.0.2\n\n"},
      {"roleremove", {"-help"}, 0, ""},
  };
  // Cases run in order on one role list: ops is created second, so it gets id 2. An empty expected
  // output means only the status is checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + (c.args.empty() ? "" : c.args[0]));
    auto r = env_.run(c.tool, c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  // Two role names draw the usage text; rfind(..., 0) == 0 checks that the output starts with it.
  EXPECT_EQ(env_.run("rolecreate", {"a", "b"}).out.rfind("\n  rolecreate v1.0.2\n\n  Add new user role on the User Role List\n\n  Usage : rolecreate ROLE_NAME\n", 0), 0u);
  EXPECT_EQ(env_.run("roleremove", {"-h"}).out,
            "\n  roleremove v1.0.2\n\n  Delete user role from the User Role List\n\n  Usage : roleremove ROLE_NAME\n\n"
            "  ROLE_NAME\n     User role name that will be deleted.\n\n");
  EXPECT_EQ(role("ops").id, 2);

  // Results, failures included, are in the SecureLog; the length refusal is not.
  auto log = env_.securelog_lines();
  // Traced: add n23 (0), add ops (1), failed ops add (2), failed remove of nosuch (3), remove n23
  // (4); the length refusal writes nothing, which gives five lines.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_NE(log[2].find("Fail to add User Role [ops]"), std::string::npos);
  EXPECT_NE(log[2].find("\trolecreate\t"), std::string::npos);
  EXPECT_NE(log[3].find("\troleremove\t"), std::string::npos);
}

TEST_F(RoleTools, GrantUidsUpToEightAndNoNinth) {
  ASSERT_EQ(env_.run("rolecreate", {"ops"}).status, 0);
  for (int i = 0; i < 8; ++i) {
    // Fills the role with uids 3000..3007, the limit of eight.
    auto r = env_.run("rolegrant", {"-a", "ops", "-u", std::to_string(3000 + i)});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "Successfully assigned user object[" + std::to_string(3000 + i) + "] to Role [ops]\n");
  }
  // With eight uids held, 3008 is refused by the count check.
  auto r = env_.run("rolegrant", {"-a", "ops", "-u", "3008"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Assignable max count(8) exceeded\n");
  UserRoleEntry ops = role("ops");
  EXPECT_EQ(ops.uid_count, 8);
  EXPECT_EQ(ops.uids[7], 3007);

  // At the limit a uid already held draws "already exists" rather than the count message.
  r = env_.run("rolegrant", {"-a", "ops", "-u", "3003"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Role object already exists.\n");

  r = env_.run("rolegrant", {"-d", "ops", "-u", "3003"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Successfully deassigned user object[3003] to Role [ops]\n");
  ops = role("ops");
  EXPECT_EQ(ops.uid_count, 7);
  // Removing 3003 frees a slot, so 3008 now fits and the count is back to 8.
  r = env_.run("rolegrant", {"-a", "ops", "-u", "3008"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(role("ops").uid_count, 8);
  // The profile holds exactly one UserRoleEntry, the role ops.
  EXPECT_EQ(read_file(env_.fx.kv_path("data", kRoleProfileName)).size(), sizeof(UserRoleEntry));
}

TEST_F(RoleTools, GrantRefusalsAndRemovals) {
  ASSERT_EQ(env_.run("rolecreate", {"ops"}).status, 0);
  // Seeds category 2 and level 3 so that the cases below meet a held value.
  ASSERT_EQ(env_.run("rolegrant", {"-a", "ops", "-c", "2"}).status, 0);
  ASSERT_EQ(env_.run("rolegrant", {"-a", "ops", "-l", "3"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-a", "ops", "-c", "1"}, 255, "Already assigned by 2\n"},
      {{"-a", "ops", "-c", "77"}, 255, "Invalid Category Id : 77\n"},
      {{"-a", "ops", "-l", "5"}, 255, "Already assigned by 3\n"},
      {{"-a", "ops", "-l", "8"}, 255, "Invalid security level :  8\n"},
      {{"-a", "ops", "-u", "4242"}, 255, "Invalid User Id :  4242\n"},
      {{"-a", "ops", "-g", "4242"}, 255, "Invalid Group Id : 4242\n"},
      {{"-a", "ghost", "-u", "3000"}, 255, "User role [ghost] does not exist\n"},
      {{"-d", "ops", "-g", "3001"}, 255, "ops role doesn't exist gid(3001).\n"},
      {{"-d", "ops", "-l", "4"}, 255, "ops role doesn't exist security level(4).\n"},
      {{"-a", "ops", "-g", "3001"}, 0, "Successfully assigned group object[3001] to Role [ops]\n"},
      {{"-d", "ops", "-c", "2"}, 0, "Successfully deassigned category object[2] to Role [ops]\n"},
      {{"-a", "ops", "-c", "1"}, 0, "Successfully assigned category object[1] to Role [ops]\n"},
      {{"-d", "ops", "-l", "3"}, 0, "Successfully deassigned security level object[3] to Role [ops]\n"},
  };
  // The order matters: category 1 is refused while 2 is held and taken once 2 is removed; level 5
  // is refused while 3 is held.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
    auto r = env_.run("rolegrant", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  // End state: category 1 and one gid remain, the level is cleared to 0, and kinds keeps only the
  // Cid and Gid bits.
  const UserRoleEntry ops = role("ops");
  EXPECT_EQ(ops.cid, 1);
  EXPECT_EQ(ops.level, 0);
  EXPECT_EQ(ops.gid_count, 1);
  EXPECT_EQ(ops.kinds, kRoleKindCid | kRoleKindGid);

  const std::string usage_head = "\n  rolegrant v1.0.3\n\n  User role attribute management tool\n\n";
  // Covers missing arguments, an unknown option, a negative or non-numeric id, an unknown action
  // and an extra argument; each prints the usage and ends with 255.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-a"}, {"-a", "ops", "-u"}, {"-a", "ops", "-x", "1"}, {"-a", "ops", "-u", "-1"},
           {"-a", "ops", "-u", "1x"}, {"-q", "ops", "-u", "1"}, {"-a", "ops", "-u", "1", "2"}}) {
    auto r = env_.run("rolegrant", args);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(usage_head, 0), 0u) << r.out;
  }
  // Asked for directly with -h, the usage ends with 0, unlike the error cases.
  auto r = env_.run("rolegrant", {"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  -u UID\n     User ID.\n\n"), std::string::npos);
}

TEST_F(RoleTools, ListAndFrame) {
  ASSERT_EQ(env_.run("rolecreate", {"ops"}).status, 0);
  ASSERT_EQ(env_.run("rolegrant", {"-a", "ops", "-u", "3001"}).status, 0);
  // rolelist ignores an extra argument.
  auto r = env_.run("rolelist", {"anything"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Role Name"), std::string::npos);
  EXPECT_NE(r.out.find("ops"), std::string::npos);
  EXPECT_EQ(env_.run("rolelist", {"-v"}).out, "\n  rolelist v1.0.2\n\n");
  EXPECT_EQ(env_.run("rolelist", {"-h"}).out, "\n  rolelist v1.0.2\n\n  Query the User Role List\n\n  Usage : rolelist\n\n");

  // An argv[0] the tool does not recognise is refused with status 1 before anything is assigned.
  r = env_.run("rolegrant", ToolCall{.args = {"-a", "ops", "-u", "3002"}, .argv0 = "/tmp/grant"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "KORVANDEL: /tmp/grant is not an understood name.\n\n");
  r = env_.run("rolecreate", ToolCall{.args = {"x"}, .in = ToolStdin::kOtherTty});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "rolecreate: Permission denied\n");
  EXPECT_EQ(role("ops").uid_count, 1);
}

}  // namespace
}  // namespace kv::test
