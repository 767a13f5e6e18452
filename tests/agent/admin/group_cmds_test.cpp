#include "admin/group_cmds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../agent_env.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

std::string rec(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\a" : "") + fields[i];
  return out;
}

// A member list of n made-up names, each 9 characters and a comma.
std::string many_members(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "m%08d", i);
    out += (i ? "," : "") + std::string(name);
  }
  return out;
}

class GroupCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    packet_ = std::make_unique<CommandPacket>();
    write_file(fx_.sys_path("/etc/passwd"),
               "root:x:0:0:root:/root:/bin/bash\nalice:x:1500:100::/home/alice:/bin/sh\n"
               "bob:x:1501:100::/home/bob:/bin/sh\n");
    set_groups("root:x:0:\nusers:x:100:alice\nbig:x:300:" + many_members(2000) + "\nstaff:x:505:bob\n"
               "nogroup:x:65534:\n+:::\n");
    write_file(fx_.sys_path("/etc/gshadow"), "root:*::\nusers:!::alice\nstaff:!:bob:bob\n", 0640);
  }
  void set_groups(const std::string& text) { write_file(fx_.sys_path("/etc/group"), text, 0644); }
  std::string groups() const { return read_file(fx_.sys_path("/etc/group")); }
  std::string gshadow() const { return read_file(fx_.sys_path("/etc/gshadow")); }
  CommandPacket& packet(int id, const std::string& payload) {
    *packet_ = CommandPacket{};
    packet_->cmd_id = id;
    packet_->length = static_cast<int32_t>(payload.size());
    std::memcpy(packet_->data.data(), payload.data(), payload.size());
    return *packet_;
  }
  // The record a change is answered with.
  std::string change_record() {
    auto m = pair_.console->recv();
    return m && m->cmd_id != test::ConsoleClient::kText ? m->payload : "<text: " + (m ? m->payload : "") + ">";
  }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  Connection& conn_ = pair_.agent;
  SessionContext ctx_;
  std::unique_ptr<CommandPacket> packet_;
};

TEST_F(GroupCmds, NewGidsAboveTheHighestBelowTheSystemRange) {
  struct Case {
    std::string groups;
    int32_t gid;
  } cases[] = {
      {"root:x:0:\nusers:x:100:\n", 501},
      {"root:x:0:\nstaff:x:505:\nnogroup:x:65534:\n", 506},
      {"", 501},
      {"a:x:59998:\nnogroup:x:65534:\n", 59999},
      {"a:x:59999:\n", -1},
  };
  for (const Case& c : cases) {
    set_groups(c.groups);
    EXPECT_EQ(choose_new_gid(), c.gid) << c.groups;
  }
}

TEST_F(GroupCmds, AddWritesBeforeThePlusLine) {
  ASSERT_EQ(do_add_group(conn_, packet(kCmdAddSysGrp, rec({"", "g", "", "", ""})), ctx_), 1);
  EXPECT_NE(groups().find("\nstaff:x:505:bob\nnogroup:x:65534:\ng::506:\n+:::\n"), std::string::npos);
  EXPECT_EQ(change_record(), "506\ag\a-1\a\a\n");
  EXPECT_EQ(gshadow(), "root:*::\nusers:!::alice\nstaff:!:bob:bob\ng:!::\n");
  EXPECT_EQ(read_file(fx_.sys_path("/etc/group.old")).find("g::506:"), std::string::npos);

  ASSERT_EQ(do_add_group(conn_, packet(kCmdAddSysGrp, rec({"600", "h", "", "", "alice,bob"})), ctx_), 1);
  EXPECT_NE(groups().find("\ng::506:\nh::600:alice,bob\n+:::\n"), std::string::npos);
  EXPECT_EQ(change_record(), "600\ah\a-1\a\aalice,bob\n");
  ASSERT_EQ(do_add_group(conn_, packet(kCmdAddSysGrp, rec({"601", "i", "", "", "\"\""})), ctx_), 1);
  EXPECT_NE(groups().find("\ni::601:\n+:::\n"), std::string::npos);
  change_record();
}

TEST_F(GroupCmds, RefusedEditsLeaveTheFile) {
  const std::string before = groups();
  struct Case {
    int id;
    std::string payload;
    std::string reply;
  } cases[] = {
      {kCmdAddSysGrp, rec({"0", "g", "", "", ""}), "Fail to add a new system group [GroupName = g]\n - Invalid command syntax."},
      {kCmdAddSysGrp, rec({"505", "g", "", "", ""}), "Fail to add a new system group [GroupName = g]\n - The gid is not unique."},
      {kCmdAddSysGrp, rec({"", "users", "", "", ""}),
       "Fail to add a new system group [GroupName = users]\n - The group name is not unique."},
      {kCmdAddSysGrp, rec({"", "g", "", "", "alice,nobody"}),
       "Fail to add a new system group [GroupName = g]\n - User is not found in group member."},
      {kCmdAddSysGrp, rec({"", "-g", "", "", ""}), "Cannot add a new system group [UserName = -g]\n - Group Name is invalid."},
      {kCmdAddSysGrp, rec({"", "", "", "", ""}), "Cannot add a new system group [UserName = Unknown]\n - Group name is empty."},
      {kCmdAddSysGrp, rec({"-", "g", "", "", ""}), "Cannot add a new system group\n - Invalid inquiry request."},
      {kCmdModSysGrp, rec({"505", "", "505", "", "", "", ""}),
       "Fail to modify a system group [GID = 505 / GroupName = staff]\n - The gid is not unique."},
      {kCmdModSysGrp, rec({"777", "", "", "x", "", "", ""}),
       "Fail to modify a system group [GID = 777 / GroupName = Unknown]\n - Group does not exist."},
      {kCmdModSysGrp, rec({"-1", "", "", "x", "", "", ""}), "Cannot modify a system group\n - Empty gid and group name."},
      {kCmdDelSysGrp, rec({"", "nosuch"}), "Fail to remove a system group [GID = -1 / GroupName = nosuch]\n - Group does not exist."},
  };
  for (const Case& c : cases) {
    CommandPacket& p = packet(c.id, c.payload);
    if (c.id == kCmdAddSysGrp) do_add_group(conn_, p, ctx_);
    if (c.id == kCmdModSysGrp) do_mod_group(conn_, p, ctx_);
    if (c.id == kCmdDelSysGrp) do_del_group(conn_, p, ctx_);
    EXPECT_EQ(pair_.text_reply(), c.reply);
  }
  EXPECT_EQ(groups(), before);
}

TEST_F(GroupCmds, ModifyKeepsWhatItIsNotGiven) {
  const std::string big_line = "big:x:300:" + many_members(2000);
  ASSERT_GT(big_line.size(), 20000u);
  // Only members: name and GID kept; the password field is emptied.
  ASSERT_EQ(do_mod_group(conn_, packet(kCmdModSysGrp, rec({"505", "", "", "", "", "", "alice"})), ctx_), 1);
  EXPECT_EQ(change_record(), "505\astaff\a-1\a\aalice\n");
  EXPECT_NE(groups().find("\nstaff::505:alice\n"), std::string::npos);
  EXPECT_NE(groups().find("\n" + big_line + "\n"), std::string::npos);
  EXPECT_NE(gshadow().find("\nstaff:!:bob:alice\n"), std::string::npos);
  // Only the GID of the long line: its name and members stay whole.
  ASSERT_EQ(do_mod_group(conn_, packet(kCmdModSysGrp, rec({"", "big", "301", "", "", "", ""})), ctx_), 1);
  change_record();
  EXPECT_NE(groups().find("\nbig::301:" + many_members(2000) + "\nstaff::505:alice\n"), std::string::npos);
  // By name, no new GID: answered with that group; a rename reaches gshadow.
  ASSERT_EQ(do_mod_group(conn_, packet(kCmdModSysGrp, rec({"", "users", "", "people", "", "", ""})), ctx_), 1);
  EXPECT_EQ(change_record(), "100\apeople\a-1\a\aalice\n");
  EXPECT_NE(gshadow().find("\npeople:!::alice\n"), std::string::npos);
  EXPECT_EQ(groups().find("users"), std::string::npos);
}

TEST_F(GroupCmds, DeleteRemovesTheLineAndItsShadow) {
  ASSERT_EQ(do_del_group(conn_, packet(kCmdDelSysGrp, rec({"505", ""})), ctx_), 1);
  EXPECT_TRUE(pair_.fin());
  EXPECT_EQ(groups().find("staff"), std::string::npos);
  EXPECT_EQ(gshadow(), "root:*::\nusers:!::alice\n");
  EXPECT_NE(read_file(fx_.sys_path("/etc/group.old")).find("\nstaff:x:505:bob\n"), std::string::npos);
  EXPECT_NE(fx_.read_syslog().find("System group 'staff' is successfully removed."), std::string::npos);
}

TEST_F(GroupCmds, LongMemberListsAreCutOrRefused) {
  auto reply = std::async(std::launch::async, [&] { return pair_.console->read_reply(); });
  EXPECT_EQ(do_get_grp_entry(conn_, packet(kCmdGetGrpEntry, ""), ctx_), 1);
  const test::ConsoleReply all = reply.get();
  EXPECT_TRUE(all.fin);
  EXPECT_NE(all.data.find("300\abig\a-1\a\a" + many_members(2000).substr(0, 4064) + "\n505\astaff"), std::string::npos);
  EXPECT_NE(fx_.read_syslog().find("User Entry of Group 'big' is too long [Len=20000 / nUser=2000]."),
            std::string::npos);

  EXPECT_EQ(do_get_grp_info(conn_, packet(kCmdGetGrpInfo, rec({"300", ""})), ctx_), -1);
  EXPECT_EQ(pair_.text_reply(), "User entry of Group 'big' is too long.");
  EXPECT_EQ(do_get_grp_info(conn_, packet(kCmdGetGrpInfo, rec({"", "nosuch"})), ctx_), -1);
  EXPECT_EQ(pair_.text_reply(), "Group 'nosuch' is not found.");
  auto one = std::async(std::launch::async, [&] { return pair_.console->read_reply(); });
  EXPECT_EQ(do_get_grp_info(conn_, packet(kCmdGetGrpInfo, rec({"100", "ignored"})), ctx_), 1);
  const test::ConsoleReply r = one.get();
  EXPECT_TRUE(r.fin);
  EXPECT_EQ(r.data, "100\ausers\a-1\a\aalice\n");
}

}  // namespace
}  // namespace kv
