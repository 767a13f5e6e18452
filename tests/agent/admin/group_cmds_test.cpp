#include "admin/group_cmds.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "../agent_env.h"
#include "kill_step.h"
#include "planted.h"
#include "proc_wait.h"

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

// Group names of an account file in its order (the first field of each line).
std::vector<std::string> names_in(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    if (!line.empty() && line[0] != '+' && line[0] != '-') out.push_back(line.substr(0, line.find(':')));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST_F(GroupCmds, GidsAboveTwoToThe31StayAsTheSystemHasThem) {
  set_groups("root:x:0:\nusers:x:100:alice\nnfsnobody:x:4294967294:\nhigh:x:3000000000:\n");
  // Members only: the line keeps 4294967294, and the group is still found.
  ASSERT_EQ(do_mod_group(conn_, packet(kCmdModSysGrp, rec({"", "nfsnobody", "", "", "", "", "alice"})), ctx_), 1);
  EXPECT_EQ(change_record(), "-2\anfsnobody\a-1\a\aalice\n");
  EXPECT_NE(groups().find("\nnfsnobody::4294967294:alice\n"), std::string::npos);
  auto one = std::async(std::launch::async, [&] { return pair_.console->read_reply(); });
  EXPECT_EQ(do_get_grp_info(conn_, packet(kCmdGetGrpInfo, rec({"-2", ""})), ctx_), 1);
  EXPECT_EQ(one.get().data, "-2\anfsnobody\a-1\a\aalice\n");

  // The console's 32-bit field names GIDs past 2^31 as negative numbers.
  struct Case {
    std::string payload;
    std::string line;
    std::string record;
  } cases[] = {
      {rec({"", "high", "", "", "", "", "bob"}), "\nhigh::3000000000:bob\n", "-1294967296\ahigh\a-1\a\abob\n"},
      {rec({"", "users", "-3", "", "", "", ""}), "\nusers::4294967293:alice\n", "-3\ausers\a-1\a\aalice\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(do_mod_group(conn_, packet(kCmdModSysGrp, c.payload), ctx_), 1) << c.line;
    EXPECT_EQ(change_record(), c.record);
    EXPECT_NE(groups().find(c.line), std::string::npos) << groups();
  }
  ASSERT_EQ(do_add_group(conn_, packet(kCmdAddSysGrp, rec({"-10", "big2", "", "", ""})), ctx_), 1);
  EXPECT_EQ(change_record(), "-10\abig2\a-1\a\a\n");
  EXPECT_NE(groups().find("\nbig2::4294967286:\n"), std::string::npos);
  // -2 is the system's nobody group: refused like 0.
  EXPECT_EQ(do_add_group(conn_, packet(kCmdAddSysGrp, rec({"-2", "nb", "", "", ""})), ctx_), -1);
  EXPECT_EQ(pair_.text_reply(), "Fail to add a new system group [GroupName = nb]\n - Invalid command syntax.");
}

TEST_F(GroupCmds, GshadowKeepsItsOwnMembersUnlessTheRequestGivesSome) {
  // gshadow's list of staff differs from /etc/group's on purpose.
  write_file(fx_.sys_path("/etc/gshadow"), "root:*::\nusers:!::alice\nstaff:!:bob:alice,bob\n", 0640);
  struct Case {
    std::string payload;
    std::string group_line;
    std::string gshadow_line;
  } cases[] = {
      {rec({"505", "", "506", "", "", "", ""}), "\nstaff::506:bob\n", "\nstaff:!:bob:alice,bob\n"},
      {rec({"506", "", "", "crew", "", "", ""}), "\ncrew::506:bob\n", "\ncrew:!:bob:alice,bob\n"},
      {rec({"506", "", "", "", "", "", "alice"}), "\ncrew::506:alice\n", "\ncrew:!:bob:alice\n"},
      {rec({"506", "", "", "", "", "", "\"\""}), "\ncrew::506:\n", "\ncrew:!:bob:\n"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(do_mod_group(conn_, packet(kCmdModSysGrp, c.payload), ctx_), 1) << c.group_line;
    change_record();
    EXPECT_NE(groups().find(c.group_line), std::string::npos) << groups();
    EXPECT_NE(gshadow().find(c.gshadow_line), std::string::npos) << gshadow();
  }
}

// Files grow past the limit: writes fail as on a full disk.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_ = nullptr;
};

TEST_F(GroupCmds, ANearlyFullDiskChangesNeitherFile) {
  // A gshadow that only just fits: its backup can be written, its new
  // text, one member longer, cannot; /etc/group's new text fits.
  set_groups("root:x:0:\nusers:x:100:alice\nstaff:x:505:bob\n");
  std::string big;
  for (int i = 0; i < 400; ++i) big += "g" + std::to_string(i) + ":!::\n";
  const std::string gshadow_before = "staff:!:bob:bob\n" + big;
  write_file(fx_.sys_path("/etc/gshadow"), gshadow_before, 0640);
  const std::string group_before = groups();
  // The backups of an earlier change stay: this one never happened.
  write_file(fx_.sys_path("/etc/group.old"), "older group\n", 0644);
  write_file(fx_.sys_path("/etc/gshadow.old"), "older gshadow\n", 0640);
  {
    FileSizeLimit limit(gshadow_before.size() + 3);
    EXPECT_EQ(do_mod_group(conn_, packet(kCmdModSysGrp, rec({"505", "", "", "", "", "", "alice,bob"})), ctx_), -1);
  }
  EXPECT_EQ(pair_.text_reply(),
            "Fail to modify a system group [GID = 505 / GroupName = staff]\n - The /etc/group file cannot be updated.");
  EXPECT_EQ(groups(), group_before);
  EXPECT_EQ(gshadow(), gshadow_before);
  EXPECT_EQ(read_file(fx_.sys_path("/etc/group.old")), "older group\n");
  EXPECT_EQ(read_file(fx_.sys_path("/etc/gshadow.old")), "older gshadow\n");
  for (const char* tmp : {"/etc/gtmp", "/etc/gstmp"}) EXPECT_FALSE(exists(fx_.sys_path(tmp))) << tmp;
  // With room again the same change goes through to both.
  ASSERT_EQ(do_mod_group(conn_, packet(kCmdModSysGrp, rec({"505", "", "", "", "", "", "alice,bob"})), ctx_), 1);
  change_record();
  EXPECT_NE(groups().find("\nstaff::505:alice,bob\n"), std::string::npos);
  EXPECT_EQ(gshadow().substr(0, 22), "staff:!:bob:alice,bob\n");
}

// What a writer killed before its record leaves, and what the next edit
// makes of it before its own change: the temporaries go, never installed.
TEST_F(GroupCmds, AChangeAWriterLeftIsFinishedOrUndone) {
  const std::string group_before = groups();
  const std::string gshadow_before = gshadow();
  const std::string group_new = group_before + "late::700:\n";
  const std::string gshadow_new = gshadow_before + "late:!::\n";
  struct Case {
    const char* what;
    std::string gtmp, gstmp;  // "-": absent
    std::string gshadow_live;
    bool late_group;  // the group the dead writer added is there afterwards
  } cases[] = {
      {"killed writing /etc/gstmp", "-", gshadow_new.substr(0, 20), gshadow_before, false},
      {"killed writing /etc/gtmp", group_new.substr(0, 30), gshadow_new, gshadow_before, false},
      {"killed before any rename", group_new, gshadow_new, gshadow_before, false},
      // Between the renames a writer has its record there (see the kill
      // tests); a complete /etc/gtmp without one is no proof of anything.
      {"a complete /etc/gtmp alone", group_new, "-", gshadow_before, false},
      {"killed alone without gshadow's change", group_new.substr(0, 30), "", gshadow_before, false},
  };
  for (const Case& c : cases) {
    set_groups(group_before);
    write_file(fx_.sys_path("/etc/gshadow"), c.gshadow_live, 0640);
    if (c.gtmp != "-") write_file(fx_.sys_path("/etc/gtmp"), c.gtmp, 0600);
    if (c.gstmp != "-") write_file(fx_.sys_path("/etc/gstmp"), c.gstmp, 0600);
    // The next edit: users gets bob.
    ASSERT_EQ(do_mod_group(conn_, packet(kCmdModSysGrp, rec({"100", "", "", "", "", "", "alice,bob"})), ctx_), 1)
        << c.what;
    change_record();
    EXPECT_FALSE(exists(fx_.sys_path("/etc/gtmp"))) << c.what;
    EXPECT_FALSE(exists(fx_.sys_path("/etc/gstmp"))) << c.what;
    EXPECT_EQ(names_in(groups()), (c.late_group ? std::vector<std::string>{"root", "users", "big", "staff", "nogroup",
                                                                          "late"}
                                                : std::vector<std::string>{"root", "users", "big", "staff", "nogroup"}))
        << c.what;
    EXPECT_EQ(names_in(gshadow()), (c.late_group ? std::vector<std::string>{"root", "users", "staff", "late"}
                                                 : std::vector<std::string>{"root", "users", "staff"}))
        << c.what;
    EXPECT_NE(groups().find("\nusers::100:alice,bob\n"), std::string::npos) << c.what;
    EXPECT_NE(gshadow().find("\nusers:!::alice,bob\n"), std::string::npos) << c.what;
  }
}

// /etc/group refuses its new text after /etc/gshadow took its own: gshadow
// is put back and nothing changed; when that fails too, gshadow keeps the
// change, /etc/gtmp stays for the next edit, the log says so, and the next
// edit completes /etc/group before its own change.
TEST_F(GroupCmds, AGroupFileThatCannotTakeItsChangeIsUndoneOrLeftToFinish) {
  const std::string group_before = groups();
  const std::string gshadow_before = gshadow();
  const std::string fail_text =
      "Fail to modify a system group [GID = 505 / GroupName = staff]\n - The /etc/group file cannot be updated.";
  const struct {
    const char* fail_at;
    bool left;  // the change stays in gshadow, for the next edit to finish
  } cases[] = {{"group-rename", false}, {"group-rename,gshadow-put-back", true}};
  for (const auto& c : cases) {
    set_groups(group_before);
    write_file(fx_.sys_path("/etc/gshadow"), gshadow_before, 0640);
    // Backups of an earlier change, unlike either file.
    write_file(fx_.sys_path("/etc/group.old"), "root:x:0:\n", 0644);
    write_file(fx_.sys_path("/etc/gshadow.old"), "root:*::\n", 0600);
    ::setenv("KV_TEST_FAIL_AT", c.fail_at, 1);
    const int r = do_mod_group(conn_, packet(kCmdModSysGrp, rec({"505", "", "", "", "", "", "alice,bob"})), ctx_);
    ::unsetenv("KV_TEST_FAIL_AT");
    EXPECT_EQ(r, -1) << c.fail_at;
    EXPECT_EQ(pair_.text_reply(), fail_text) << c.fail_at;
    EXPECT_EQ(groups(), group_before) << c.fail_at;
    EXPECT_FALSE(exists(fx_.sys_path("/etc/gstmp"))) << c.fail_at;
    const bool note = fx_.read_syslog().find("[MOD_GROUP.ERROR] /etc/group cannot be updated and /etc/gshadow cannot "
                                             "be put back") != std::string::npos;
    EXPECT_EQ(note, c.left) << c.fail_at;
    if (!c.left) {
      EXPECT_EQ(gshadow(), gshadow_before) << c.fail_at;
      EXPECT_FALSE(exists(fx_.sys_path("/etc/gtmp"))) << c.fail_at;
      // Nothing changed: the backups are the earlier change's still.
      EXPECT_EQ(read_file(fx_.sys_path("/etc/group.old")), "root:x:0:\n") << c.fail_at;
      EXPECT_EQ(read_file(fx_.sys_path("/etc/gshadow.old")), "root:*::\n") << c.fail_at;
    } else {
      EXPECT_NE(gshadow().find("\nstaff:!:bob:alice,bob\n"), std::string::npos) << gshadow();
      EXPECT_NE(read_file(fx_.sys_path("/etc/gtmp")).find("\nstaff::505:alice,bob\n"), std::string::npos);
    }
    // The next edit: users gets bob.
    ASSERT_EQ(do_mod_group(conn_, packet(kCmdModSysGrp, rec({"100", "", "", "", "", "", "alice,bob"})), ctx_), 1)
        << c.fail_at;
    change_record();
    EXPECT_FALSE(exists(fx_.sys_path("/etc/gtmp"))) << c.fail_at;
    EXPECT_NE(groups().find("\nusers::100:alice,bob\n"), std::string::npos) << c.fail_at;
    EXPECT_NE(gshadow().find("\nusers:!::alice,bob\n"), std::string::npos) << c.fail_at;
    // staff has the first change in both files or in neither.
    EXPECT_EQ(groups().find("\nstaff::505:alice,bob\n") != std::string::npos, c.left) << groups();
    EXPECT_EQ(gshadow().find("\nstaff:!:bob:alice,bob\n") != std::string::npos, c.left) << gshadow();
  }
}


// ---- leftovers at the writer's names, stale entries, kills ----

// The edits the leftover and kill tables run, each on the small host below:
// what it asks and what the two files hold after it.
constexpr const char* kSmallGroup = "root:x:0:\nusers:x:100:alice\nstaff:x:505:bob\n";
constexpr const char* kSmallGshadow = "root:*::\nusers:!::alice\nstaff:!:bob:bob\n";

struct GroupEdit {
  const char* what;
  std::function<int()> run;  // 1 done
  std::string group_after, gshadow_after;
};

std::vector<GroupEdit> small_host_edits() {
  return {
      {"add opsgrp",
       [] {
         GroupRequest r;
         r.gid = 600;
         r.name = "opsgrp";
         r.members = "alice";
         return add_group_entry(r);
       },
       std::string(kSmallGroup) + "opsgrp::600:alice\n", std::string(kSmallGshadow) + "opsgrp:!::alice\n"},
      {"modify users",
       [] {
         GroupKey k{100, ""};
         GroupRequest r;
         r.members = "alice,bob";
         return mod_group_entry(k, r);
       },
       "root:x:0:\nusers::100:alice,bob\nstaff:x:505:bob\n", "root:*::\nusers:!::alice,bob\nstaff:!:bob:bob\n"},
      {"delete staff",
       [] {
         GroupKey k{505, ""};
         return del_group_entry(k);
       },
       "root:x:0:\nusers:x:100:alice\n", "root:*::\nusers:!::alice\n"},
  };
}

// The names of the entries of an account file, each once: duplicates are
// reported by the caller comparing with the full list.
std::vector<std::string> entry_names(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    if (!line.empty()) out.push_back(line.substr(0, line.find(':')));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

bool one_entry_per_name(const std::string& text) {
  std::vector<std::string> names = entry_names(text);
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// Every name the group writer may leave beside the files.
const std::vector<std::string> kGroupWriterNames = {"/etc/gtmp", "/etc/gstmp", "/etc/group.commit",
                                                    "/etc/.group.old.kvtmp", "/etc/.gshadow.old.kvtmp"};

// What is planted at a writer's fixed name before an edit: a file of some
// content, a link to a file outside, an empty directory, or one that holds
// a file.
struct Leftover {
  const char* what;
  enum Kind { kFile, kLink, kDir, kFullDir } kind;
  std::string content;
};

TEST_F(GroupCmds, LeftoversAtTheWritersNamesAreNeverInstalled) {
  const std::string victim = fx_.sys_path("/victim");
  const std::vector<Leftover> leftovers = {
      {"empty", Leftover::kFile, ""},
      {"partial", Leftover::kFile, "root:x:0:\nus"},
      {"foreign but complete", Leftover::kFile, "root:x:0:\nevil:x:66:eve\n"},
      {"link", Leftover::kLink, ""},
      {"empty directory", Leftover::kDir, ""},
      {"directory with a file in it", Leftover::kFullDir, ""},
  };
  // Names where a leftover is removed and the edit goes on; a directory
  // that holds something is no one's to empty: the edit is refused, nothing
  // changed, and the log names it.
  for (const GroupEdit& edit : small_host_edits()) {
    for (const std::string& at : kGroupWriterNames) {
      for (const Leftover& left : leftovers) {
        const std::string label = std::string(edit.what) + ", " + left.what + " at " + at;
        set_groups(kSmallGroup);
        write_file(fx_.sys_path("/etc/gshadow"), kSmallGshadow, 0640);
        write_file(fx_.sys_path("/etc/group.old"), "older group\n", 0644);
        write_file(fx_.sys_path("/etc/gshadow.old"), "older gshadow\n", 0640);
        write_file(victim, "victim\n", 0644);
        for (const std::string& name : kGroupWriterNames) {
          ::unlink(fx_.sys_path(name).c_str());
          ::rmdir(fx_.sys_path(name).c_str());
        }
        const std::string path = fx_.sys_path(at);
        if (left.kind == Leftover::kFile) write_file(path, left.content, 0600);
        if (left.kind == Leftover::kLink) {
          ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0) << label;
        }
        if (left.kind == Leftover::kDir || left.kind == Leftover::kFullDir) {
          ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << label;
        }
        if (left.kind == Leftover::kFullDir) write_file(path + "/inside", "inside\n", 0600);
        const int r = edit.run();
        const bool changed = left.kind != Leftover::kFullDir;
        EXPECT_EQ(r, changed ? 1 : -1) << label;
        EXPECT_EQ(groups(), changed ? edit.group_after : kSmallGroup) << label;
        EXPECT_EQ(gshadow(), changed ? edit.gshadow_after : kSmallGshadow) << label;
        EXPECT_EQ(read_file(fx_.sys_path("/etc/group.old")), changed ? kSmallGroup : "older group\n") << label;
        EXPECT_EQ(read_file(fx_.sys_path("/etc/gshadow.old")), changed ? kSmallGshadow : "older gshadow\n") << label;
        EXPECT_EQ(read_file(victim), "victim\n") << label;
        if (!changed) {
          EXPECT_NE(fx_.read_syslog().find(at + ", a name the group edits write through, is a directory that "
                                                "cannot be removed"),
                    std::string::npos)
              << label;
          EXPECT_EQ(read_file(path + "/inside"), "inside\n") << label;
        }
        for (const std::string& name : kGroupWriterNames)
          if (!(!changed && name == at)) {
            EXPECT_FALSE(exists(fx_.sys_path(name))) << label << ": " << name;
          }
        ::unlink((path + "/inside").c_str());
        ::rmdir(path.c_str());
      }
    }
  }
}

// Something other than a file at the backups' or the lock's name, names
// only the writers make: a link, a FIFO or an empty directory goes and the
// edit goes through, the link's target untouched; a directory that holds
// something refuses the edit, is kept, and the log names it.
TEST_F(GroupCmds, AnythingButAFileAtTheBackupsOrTheLockGoesOrIsNamed) {
  const std::string victim = fx_.sys_path("/victim");
  const char* const kNames[] = {"/etc/group.old", "/etc/gshadow.old", "/etc/.pwd.lock"};
  for (const GroupEdit& edit : small_host_edits()) {
    for (const char* name : kNames) {
      for (int p = 0; p < 4; ++p) {
        SCOPED_TRACE(std::string(edit.what) + ", " + test::planted_name(p) + " at " + name);
        set_groups(kSmallGroup);
        write_file(fx_.sys_path("/etc/gshadow"), kSmallGshadow, 0640);
        for (const char* n : kNames) test::remove_tree(fx_.sys_path(n));
        write_file(victim, "victim\n", 0644);
        const std::string at = fx_.sys_path(name);
        ASSERT_TRUE(test::plant(p, at, victim));
        const bool refused = p == test::kPlantFullDir;
        EXPECT_EQ(edit.run(), refused ? -1 : 1);
        EXPECT_EQ(read_file(victim), "victim\n");
        EXPECT_EQ(groups(), refused ? kSmallGroup : edit.group_after);
        EXPECT_EQ(gshadow(), refused ? kSmallGshadow : edit.gshadow_after);
        if (refused) {
          EXPECT_EQ(read_file(at + "/inside"), "inside\n");
          EXPECT_NE(fx_.read_syslog().find(at), std::string::npos);
        } else {
          EXPECT_EQ(read_file(fx_.sys_path("/etc/group.old")), kSmallGroup);
          EXPECT_EQ(read_file(fx_.sys_path("/etc/gshadow.old")), kSmallGshadow);
        }
        for (const std::string& n : kGroupWriterNames) {
          EXPECT_FALSE(exists(fx_.sys_path(n))) << n;
        }
      }
    }
  }
}

// An entry of the new name that /etc/group or /etc/gshadow still holds
// (its sibling line removed by hand) never comes back into force: the name
// is refused as in use, and nothing changes.
TEST_F(GroupCmds, AStaleEntryOfTheNameRefusesIt) {
  struct Case {
    const char* what;
    std::string group, gshadow;
    int id;
    std::string payload;
    std::string reply;
  } cases[] = {
      {"add, stale in gshadow", kSmallGroup, std::string(kSmallGshadow) + "opsgrp:$1$secret:bob:bob\n", kCmdAddSysGrp,
       rec({"600", "opsgrp", "", "", "alice"}),
       "Fail to add a new system group [GroupName = opsgrp]\n - The group name is not unique."},
      {"add, stale first in gshadow", kSmallGroup, "opsgrp:$1$secret:bob:bob\n" + std::string(kSmallGshadow),
       kCmdAddSysGrp, rec({"", "opsgrp", "", "", ""}),
       "Fail to add a new system group [GroupName = opsgrp]\n - The group name is not unique."},
      {"add, in group only", std::string(kSmallGroup) + "opsgrp:x:700:\n", kSmallGshadow, kCmdAddSysGrp,
       rec({"600", "opsgrp", "", "", ""}),
       "Fail to add a new system group [GroupName = opsgrp]\n - The group name is not unique."},
      {"rename, stale in gshadow", kSmallGroup, std::string(kSmallGshadow) + "opsgrp:$1$secret:bob:bob\n",
       kCmdModSysGrp, rec({"505", "", "", "opsgrp", "", "", ""}),
       "Fail to modify a system group [GID = 505 / GroupName = staff]\n - The group name is not unique."},
  };
  for (const Case& c : cases) {
    set_groups(c.group);
    write_file(fx_.sys_path("/etc/gshadow"), c.gshadow, 0640);
    CommandPacket& p = packet(c.id, c.payload);
    const int r = c.id == kCmdAddSysGrp ? do_add_group(conn_, p, ctx_) : do_mod_group(conn_, p, ctx_);
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_EQ(pair_.text_reply(), c.reply) << c.what;
    EXPECT_EQ(groups(), c.group) << c.what;
    EXPECT_EQ(gshadow(), c.gshadow) << c.what;
  }
}

// A writer killed at every step of each edit: the next edit completes its
// change or none of it, the two files agree, every other line stays, one
// entry per name, and no name of the writer's is left.
TEST_F(GroupCmds, AKillAtEveryStepLeavesTheChangeWholeOrAbsent) {
  const std::string next_group = "next::700:\n", next_gshadow = "next:!::\n";
  for (const GroupEdit& edit : small_host_edits()) {
    bool done = false;
    int kills = 0;
    for (int step = 1; !done && step < 40; ++step) {
      set_groups(kSmallGroup);
      write_file(fx_.sys_path("/etc/gshadow"), kSmallGshadow, 0640);
      done = !test::killed_at_step(step, [&] { return edit.run() == 1; });
      if (!done) ++kills;
      const std::string label = std::string(edit.what) + ", killed at step " + std::to_string(step);
      GroupRequest next;
      next.gid = 700;
      next.name = "next";
      ASSERT_EQ(add_group_entry(next), 1) << label;
      const std::string g = groups(), gs = gshadow();
      const bool completed = g == edit.group_after + next_group;
      EXPECT_TRUE(completed || g == kSmallGroup + next_group) << label << ":\n" << g;
      EXPECT_EQ(gs, (completed ? edit.gshadow_after : std::string(kSmallGshadow)) + next_gshadow) << label;
      EXPECT_TRUE(one_entry_per_name(g) && one_entry_per_name(gs)) << label;
      if (done) {
        EXPECT_TRUE(completed) << label;
      }
      for (const std::string& name : kGroupWriterNames) EXPECT_FALSE(exists(fx_.sys_path(name))) << label << ": " << name;
    }
    EXPECT_TRUE(done) << edit.what;
    EXPECT_GE(kills, 4) << edit.what;
  }
  // The named points, the one between the two renames first.
  for (const char* at : {"gshadow-renamed", "group-files-prepared", "group-renamed"}) {
    set_groups(kSmallGroup);
    write_file(fx_.sys_path("/etc/gshadow"), kSmallGshadow, 0640);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KV_TEST_CRASH_AT", at, 1);
      ::_exit(small_host_edits()[0].run() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
    ASSERT_TRUE(WIFSIGNALED(status)) << at;
    GroupRequest next;
    next.gid = 700;
    next.name = "next";
    ASSERT_EQ(add_group_entry(next), 1) << at;
    const bool forward = std::string(at) != "group-files-prepared";
    if (forward) {
      EXPECT_EQ(groups(), small_host_edits()[0].group_after + next_group) << at;
      EXPECT_EQ(gshadow(), small_host_edits()[0].gshadow_after + next_gshadow) << at;
    } else {
      // Killed before its commit: nothing of the change.
      EXPECT_EQ(groups(), kSmallGroup + next_group) << at;
      EXPECT_EQ(gshadow(), kSmallGshadow + next_gshadow) << at;
    }
  }
}


// A record as the writer leaves it between its renames, with what the
// temporaries and files hold: completed only when each file is proved;
// else the change, never answered, is taken back from the file it reached,
// the log says so, and the edit goes on.
TEST_F(GroupCmds, ARecordedChangeIsCompletedOnlyWhenEachFileIsProved) {
  const std::string g0 = kSmallGroup, gs0 = kSmallGshadow;
  const std::string g1 = g0 + "late::700:\n", gs1 = gs0 + "late:!::\n";
  const std::string record = group_change_record(GroupFileChange{gs0, gs1}, GroupFileChange{g0, g1});
  struct Case {
    const char* what;
    std::string gshadow_live, gtmp;  // "-": no /etc/gtmp
    bool late;                       // the change is there afterwards
    bool taken_back;                 // taken back from /etc/gshadow, the log says
  } cases[] = {
      {"between the renames", gs1, g1, true, false},
      {"/etc/gtmp not the recorded one", gs1, g1 + "x:1:\n", false, true},
      {"/etc/gtmp gone, /etc/group not the recorded one", gs1, "-", false, true},
      {"/etc/gshadow put back", gs0, g1, false, false},
  };
  for (const Case& c : cases) {
    set_groups(g0);
    write_file(fx_.sys_path("/etc/gshadow"), c.gshadow_live, 0640);
    write_file(fx_.sys_path("/etc/group.commit"), record, 0600);
    if (c.gtmp != "-") write_file(fx_.sys_path("/etc/gtmp"), c.gtmp, 0600);
    GroupKey k{100, ""};
    GroupRequest r;
    r.members = "alice,bob";
    const std::size_t log_before = fx_.read_syslog().size();
    EXPECT_EQ(mod_group_entry(k, r), 1) << c.what;
    const std::string base_g = c.late ? g1 : g0, base_gs = c.late ? gs1 : gs0;
    EXPECT_EQ(groups(), "root:x:0:\nusers::100:alice,bob\nstaff:x:505:bob\n" + base_g.substr(g0.size())) << c.what;
    EXPECT_EQ(gshadow(), "root:*::\nusers:!::alice,bob\nstaff:!:bob:bob\n" + base_gs.substr(gs0.size())) << c.what;
    EXPECT_EQ(fx_.read_syslog().find("[MOD_GROUP.WARN] The group change recorded in /etc/group.commit, never "
                                     "answered, had reached only part of the files",
                                     log_before) != std::string::npos,
              c.taken_back)
        << c.what;
    for (const std::string& name : kGroupWriterNames) EXPECT_FALSE(exists(fx_.sys_path(name))) << c.what << ": " << name;
  }
}

// A record left between or before the renames, with something else lying at
// a temporary name or a file changed by another writer since: a file is
// installed only over the content it was made from, a file whose content is
// already the recorded one counts as done whatever lies at its temporary
// name, and nothing of the other writer's is overwritten.
TEST_F(GroupCmds, ARecordedChangeNeverOverwritesAnotherWritersFile) {
  const std::string g0 = kSmallGroup, gs0 = kSmallGshadow;
  const std::string g1 = g0 + "late::700:\n", gs1 = gs0 + "late:!::\n";
  const std::string record = group_change_record(GroupFileChange{gs0, gs1}, GroupFileChange{g0, g1});
  // Another writer's change after the kill: bob taken out of staff.
  const std::string g0_other = "root:x:0:\nusers:x:100:alice\nstaff:x:505:\n";
  const std::string gs0_other = "root:*::\nusers:!::alice\nstaff:!:bob:\n";
  const std::string edited_g = "root:x:0:\nusers::100:alice,bob\nstaff:x:505:bob\n";
  const std::string edited_gs = "root:*::\nusers:!::alice,bob\nstaff:!:bob:bob\n";
  enum Plant { kNone, kFile, kLink, kDir };
  struct Case {
    const char* what;
    std::string group_live, gshadow_live;
    std::string gtmp, gstmp;  // "-": nothing there
    Plant plant;              // what else lies at plant_at
    const char* plant_at;
    int result;
    std::string group_after, gshadow_after;
    bool record_kept;
  } cases[] = {
      {"between the renames, a link at gstmp", g0, gs1, g1, "-", kLink, "/etc/gstmp", 1,
       edited_g + "late::700:\n", edited_gs + "late:!::\n", false},
      {"between the renames, a foreign file at gstmp", g0, gs1, g1, "-", kFile, "/etc/gstmp", 1,
       edited_g + "late::700:\n", edited_gs + "late:!::\n", false},
      // The change is completed; the empty directory is removed.
      {"between the renames, a directory at gstmp", g0, gs1, g1, "-", kDir, "/etc/gstmp", 1,
       edited_g + "late::700:\n", edited_gs + "late:!::\n", false},
      {"both renamed, a foreign file at gtmp", g1, gs1, "-", "-", kFile, "/etc/gtmp", 1, edited_g + "late::700:\n",
       edited_gs + "late:!::\n", false},
      // The change never reached /etc/group: taken back from /etc/gshadow.
      {"between the renames, /etc/group changed since", g0_other, gs1, g1, "-", kNone, "", 1,
       "root:x:0:\nusers::100:alice,bob\nstaff:x:505:\n", edited_gs, false},
      {"before the renames, /etc/gshadow changed since", g0, gs0_other, g1, gs1, kNone, "", 1, edited_g,
       "root:*::\nusers:!::alice,bob\nstaff:!:bob:\n", false},
  };
  const std::string victim = fx_.sys_path("/victim");
  for (const Case& c : cases) {
    for (const std::string& name : kGroupWriterNames) {
      ::unlink(fx_.sys_path(name).c_str());
      ::rmdir(fx_.sys_path(name).c_str());
    }
    write_file(victim, "victim\n", 0644);
    set_groups(c.group_live);
    write_file(fx_.sys_path("/etc/gshadow"), c.gshadow_live, 0640);
    write_file(fx_.sys_path("/etc/group.commit"), record, 0600);
    if (c.gtmp != "-") write_file(fx_.sys_path("/etc/gtmp"), c.gtmp, 0600);
    if (c.gstmp != "-") write_file(fx_.sys_path("/etc/gstmp"), c.gstmp, 0600);
    const std::string at = c.plant == kNone ? "" : fx_.sys_path(c.plant_at);
    if (c.plant == kFile) write_file(at, "", 0600);
    if (c.plant == kLink) {
      ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0) << c.what;
    }
    if (c.plant == kDir) {
      ASSERT_EQ(::mkdir(at.c_str(), 0700), 0) << c.what;
    }
    GroupKey k{100, ""};
    GroupRequest r;
    r.members = "alice,bob";
    EXPECT_EQ(mod_group_entry(k, r), c.result) << c.what;
    EXPECT_EQ(groups(), c.group_after) << c.what;
    EXPECT_EQ(gshadow(), c.gshadow_after) << c.what;
    EXPECT_EQ(exists(fx_.sys_path("/etc/group.commit")), c.record_kept) << c.what;
    EXPECT_EQ(read_file(victim), "victim\n") << c.what;
    if (c.plant == kDir) ::rmdir(at.c_str());
  }
  for (const std::string& name : kGroupWriterNames) ::unlink(fx_.sys_path(name).c_str());
}

// Two lines of one name in /etc/group (the second added by hand): a group
// named by its GID is the line of that name with that GID, so a change or
// a removal never reaches the other one, and the gshadow entry stays while
// a line of its name does.
TEST_F(GroupCmds, AGroupNamedByGidIsItsOwnLineWhenANameIsTwice) {
  const std::string g0 = "root:x:0:\nops:x:600:alice\nstaff:x:505:bob\nops:x:601:bob\n";
  const std::string gs0 = "root:*::\nops:$1$s:alice:alice\nstaff:!:bob:bob\n";
  struct Case {
    const char* what;
    std::function<int()> run;
    std::string group_after, gshadow_after;
  } cases[] = {
      {"delete GID 601",
       [] {
         GroupKey k{601, ""};
         return del_group_entry(k);
       },
       "root:x:0:\nops:x:600:alice\nstaff:x:505:bob\n", gs0},
      {"delete GID 600",
       [] {
         GroupKey k{600, ""};
         return del_group_entry(k);
       },
       "root:x:0:\nstaff:x:505:bob\nops:x:601:bob\n", gs0},
      {"modify GID 601's members",
       [] {
         GroupKey k{601, ""};
         GroupRequest r;
         r.members = "alice";
         return mod_group_entry(k, r);
       },
       "root:x:0:\nops:x:600:alice\nstaff:x:505:bob\nops::601:alice\n", gs0},
      {"move GID 601 to 602",
       [] {
         GroupKey k{601, ""};
         GroupRequest r;
         r.gid = 602;
         return mod_group_entry(k, r);
       },
       "root:x:0:\nops:x:600:alice\nstaff:x:505:bob\nops::602:bob\n", gs0},
  };
  for (const Case& c : cases) {
    set_groups(g0);
    write_file(fx_.sys_path("/etc/gshadow"), gs0, 0640);
    EXPECT_EQ(c.run(), 1) << c.what;
    EXPECT_EQ(groups(), c.group_after) << c.what;
    EXPECT_EQ(gshadow(), c.gshadow_after) << c.what;
  }
}

// A writer killed between its renames, then the next edit killed at every
// step, its completion of the change included: the edit after that finds
// the change completed, the two files agree, and no name of the writer's
// is left.
TEST_F(GroupCmds, AKillWhileAChangeIsCompletedLeavesItToTheNextEdit) {
  const std::string g0 = kSmallGroup, gs0 = kSmallGshadow;
  const std::string g1 = g0 + "late::700:\n", gs1 = gs0 + "late:!::\n";
  const std::string record = group_change_record(GroupFileChange{gs0, gs1}, GroupFileChange{g0, g1});
  const std::string edited_g = "root:x:0:\nusers::100:alice,bob\nstaff:x:505:bob\nlate::700:\n";
  const std::string edited_gs = "root:*::\nusers:!::alice,bob\nstaff:!:bob:bob\nlate:!::\n";
  bool done = false;
  int kills = 0;
  for (int step = 1; !done && step < 40; ++step) {
    const std::string label = "killed at step " + std::to_string(step);
    set_groups(g0);
    write_file(fx_.sys_path("/etc/gshadow"), gs1, 0640);
    write_file(fx_.sys_path("/etc/gtmp"), g1, 0600);
    write_file(fx_.sys_path("/etc/group.commit"), record, 0600);
    done = !test::killed_at_step(step, [] {
      GroupKey k{100, ""};
      GroupRequest r;
      r.members = "alice,bob";
      return mod_group_entry(k, r) == 1;
    });
    if (!done) ++kills;
    GroupRequest next;
    next.gid = 800;
    next.name = "next";
    ASSERT_EQ(add_group_entry(next), 1) << label;
    const bool completed = groups() == edited_g + "next::800:\n";
    EXPECT_TRUE(completed || groups() == g1 + "next::800:\n") << label << ":\n" << groups();
    EXPECT_EQ(gshadow(), (completed ? edited_gs : gs1) + "next:!::\n") << label;
    if (done) {
      EXPECT_TRUE(completed) << label;
    }
    for (const std::string& name : kGroupWriterNames) EXPECT_FALSE(exists(fx_.sys_path(name))) << label << ": " << name;
  }
  EXPECT_TRUE(done);
  EXPECT_GE(kills, 3);
}

// Every prefix of a whole record, as a kill while it is written leaves it,
// with both temporaries whole beside it: only the whole record installs
// anything; any shorter one is torn, and both files stay as they were.
TEST_F(GroupCmds, OnlyAWholeRecordInstallsItsChange) {
  const std::string g0 = kSmallGroup, gs0 = kSmallGshadow;
  const std::string g1 = g0 + "late::700:\n", gs1 = gs0 + "late:!::\n";
  const std::string record = group_change_record(GroupFileChange{gs0, gs1}, GroupFileChange{g0, g1});
  for (std::size_t n = 0; n <= record.size(); ++n) {
    const std::string label = "the record's first " + std::to_string(n) + " of " + std::to_string(record.size()) +
                              " bytes: \"" + record.substr(0, n) + "\"";
    set_groups(g0);
    write_file(fx_.sys_path("/etc/gshadow"), gs0, 0640);
    write_file(fx_.sys_path("/etc/gtmp"), g1, 0600);
    write_file(fx_.sys_path("/etc/gstmp"), gs1, 0600);
    write_file(fx_.sys_path("/etc/group.commit"), record.substr(0, n), 0600);
    ASSERT_EQ(finish_pending_group_change("TEST"), 0) << label;
    const bool whole = n == record.size();
    ASSERT_EQ(groups(), whole ? g1 : g0) << label;
    ASSERT_EQ(gshadow(), whole ? gs1 : gs0) << label;
    for (const std::string& name : kGroupWriterNames) ASSERT_FALSE(exists(fx_.sys_path(name))) << label << ": " << name;
  }
}

// A record whole to its end whose lines of the touched groups cannot be
// read back (a word of them damaged: a digit that is none, half a byte,
// neither "-" nor hex) is no record either: nothing of it is installed.
TEST_F(GroupCmds, ARecordWithADamagedLinesWordInstallsNothing) {
  const std::string g0 = kSmallGroup, gs0 = kSmallGshadow;
  const std::string g1 = g0 + "late::700:\n", gs1 = gs0 + "late:!::\n";
  const std::string record = group_change_record(GroupFileChange{gs0, gs1}, GroupFileChange{g0, g1});
  const struct {
    const char* what;
    std::string (*damage)(const std::string& word);
  } kDamages[] = {
      {"a digit that is none", [](const std::string& w) { return w == "-" ? std::string("xzz") : w.substr(0, w.size() - 2) + "zz"; }},
      {"half a byte", [](const std::string& w) { return w == "-" ? std::string("x0") : w.substr(0, w.size() - 1); }},
      {"neither - nor hex", [](const std::string&) { return std::string("--"); }},
  };
  // "group change 1", then each file's "<live> <tmp> <size> <sha1> <size>
  // <sha1> <lines before> <lines after>", then "end".
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = record.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(record.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u) << record;
  for (std::size_t line = 1; line <= 2; ++line) {
    for (std::size_t word = 6; word <= 7; ++word) {
      for (const auto& d : kDamages) {
        std::vector<std::string> words;
        std::size_t at = 0;
        for (std::size_t sp; (sp = lines[line].find(' ', at)) != std::string::npos; at = sp + 1)
          words.push_back(lines[line].substr(at, sp - at));
        words.push_back(lines[line].substr(at));
        ASSERT_EQ(words.size(), 8u) << lines[line];
        words[word] = d.damage(words[word]);
        std::string damaged;
        for (std::size_t i = 0; i < lines.size(); ++i) {
          std::string text = lines[i];
          if (i == line) {
            text.clear();
            for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
          }
          damaged += text + "\n";
        }
        const std::string label = std::string(d.what) + " in word " + std::to_string(word + 1) + " of line " +
                                  std::to_string(line + 1) + ": " + damaged;
        set_groups(g0);
        write_file(fx_.sys_path("/etc/gshadow"), gs0, 0640);
        write_file(fx_.sys_path("/etc/gtmp"), g1, 0600);
        write_file(fx_.sys_path("/etc/gstmp"), gs1, 0600);
        write_file(fx_.sys_path("/etc/group.commit"), damaged, 0600);
        ASSERT_EQ(finish_pending_group_change("TEST"), 0) << label;
        EXPECT_EQ(groups(), g0) << label;
        EXPECT_EQ(gshadow(), gs0) << label;
        for (const std::string& name : kGroupWriterNames) EXPECT_FALSE(exists(fx_.sys_path(name))) << label << ": " << name;
      }
    }
  }
}

// A change that reached /etc/group only, whose lines there were put in
// another order by hand since (a name held twice): the lines of the group
// are the change's after it in any order, so it is taken back there, and
// the files agree again.
TEST_F(GroupCmds, AChangeReachedOneFileIsTakenBackThereWhateverTheOrderOfItsLines) {
  const std::string g0 = "root:x:0:\nops:x:600:alice\nstaff:x:505:bob\nops:x:601:bob\n";
  const std::string g1 = "root:x:0:\nops:x:600:alice\nstaff:x:505:bob\nops:x:601:alice\n";
  const std::string gs0 = "root:*::\nops:$1$s:alice:alice\nstaff:!:bob:bob\n";
  const std::string gs1 = "root:*::\nops:$1$s:alice:alice,bob\nstaff:!:bob:bob\n";
  set_groups("root:x:0:\nops:x:601:alice\nops:x:600:alice\nstaff:x:505:bob\n");
  write_file(fx_.sys_path("/etc/gshadow"), gs0, 0640);
  write_file(fx_.sys_path("/etc/group.commit"),
             group_change_record(GroupFileChange{gs0, gs1}, GroupFileChange{g0, g1}), 0600);
  ASSERT_EQ(finish_pending_group_change("TEST"), 0);
  EXPECT_EQ(groups(), "root:x:0:\nops:x:600:alice\nops:x:601:bob\nstaff:x:505:bob\n");
  EXPECT_EQ(gshadow(), gs0);
  for (const std::string& name : kGroupWriterNames) EXPECT_FALSE(exists(fx_.sys_path(name))) << name;
}

// ADD_SYS_GRP of flip (GID 777, member alice) in a child killed at the
// point KV_TEST_CRASH_AT names: true once it was killed there.
bool add_killed_at(const char* point) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    ::setenv("KV_TEST_CRASH_AT", point, 1);
    GroupRequest r;
    r.gid = 777;
    r.name = "flip";
    r.members = "alice";
    add_group_entry(r);
    ::_exit(3);
  }
  int status = 0;
  return test::child_within(child, "the add killed at its point", &status) && WIFSIGNALED(status) &&
         WTERMSIG(status) == SIGKILL;
}

// ADD_SYS_GRP killed at each point its record names, then a line or a group
// added by hand (as groupadd adds one, to both files): the next ADD_SYS_GRP
// answers its record, every line written by hand is kept, and the killed
// group is in both files or in neither.
TEST_F(GroupCmds, AnAddAfterAKilledAddAndAChangeByHandGoesThrough) {
  const std::string g0 = kSmallGroup, gs0 = kSmallGshadow;
  const struct Case {
    const char* point;
    std::string group_add, gshadow_add;  // by hand, after the kill
    std::string group_after, gshadow_after;
  } cases[] = {
      {"group-commit-written", "hand:x:900:alice\n", "", g0 + "hand:x:900:alice\nnext::800:\n", gs0 + "next:!::\n"},
      {"gshadow-renamed", "hand:x:900:\n", "hand:!::\n", g0 + "hand:x:900:\nnext::800:\n",
       gs0 + "hand:!::\nnext:!::\n"},
      {"group-renamed", "hand:x:900:\n", "hand:!::\n", g0 + "flip::777:alice\nhand:x:900:\nnext::800:\n",
       gs0 + "flip:!::alice\nhand:!::\nnext:!::\n"},
  };
  for (const Case& c : cases) {
    set_groups(g0);
    write_file(fx_.sys_path("/etc/gshadow"), gs0, 0640);
    ASSERT_TRUE(add_killed_at(c.point)) << c.point;
    ASSERT_TRUE(exists(fx_.sys_path("/etc/group.commit"))) << c.point;
    set_groups(groups() + c.group_add);
    write_file(fx_.sys_path("/etc/gshadow"), gshadow() + c.gshadow_add, 0640);
    ASSERT_EQ(do_add_group(conn_, packet(kCmdAddSysGrp, rec({"800", "next", "", "", ""})), ctx_), 1) << c.point;
    EXPECT_EQ(change_record(), "800\anext\a-1\a\a\n") << c.point;
    EXPECT_EQ(groups(), c.group_after) << c.point;
    EXPECT_EQ(gshadow(), c.gshadow_after) << c.point;
    for (const std::string& name : kGroupWriterNames) EXPECT_FALSE(exists(fx_.sys_path(name))) << c.point << ": " << name;
  }
}

using test::mode_owner;

// A group add killed at each point its record names, then (by hand) a line
// of another group added to one file, and the settle the next edit runs
// first: completed, taken back from /etc/gshadow only or from /etc/group
// only, or dropped. Each file keeps its mode and owner through it, as the
// host's tools left them (/etc/gshadow 0640 root:shadow).
TEST_F(GroupCmds, EverySettleOfARecordedChangeKeepsEachFilesModeAndOwner) {
  const std::string g0 = kSmallGroup, gs0 = kSmallGshadow;
  const std::string group_mo = "0644 0:4301", gshadow_mo = "0640 0:42";
  const struct Case {
    const char* what;
    const char* point;                   // where the add is killed; nullptr: a record written here
    std::string group_hand, gshadow_hand;  // added by hand after the kill
    bool flip;                           // the killed add is in both files afterwards
  } cases[] = {
      {"completed between the renames", "gshadow-renamed", "", "", true},
      {"taken back from /etc/gshadow only", "gshadow-renamed", "hand:x:900:\n", "", false},
      {"taken back from /etc/group only", nullptr, "", "hand:!::\n", false},
      {"both renamed, the record left", "group-renamed", "", "hand:!::\n", true},
      {"dropped before any rename", "group-commit-written", "hand:x:900:\n", "hand:!::\n", false},
  };
  const std::string group = fx_.sys_path("/etc/group"), gs = fx_.sys_path("/etc/gshadow");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : kGroupWriterNames) ::unlink(fx_.sys_path(name).c_str());
    set_groups(g0);
    write_file(gs, gs0, 0640);
    ASSERT_EQ(::chown(group.c_str(), 0, 4301), 0);
    ASSERT_EQ(::chown(gs.c_str(), 0, 42), 0);
    if (c.point != nullptr) {
      ASSERT_TRUE(add_killed_at(c.point));
    } else {
      // /etc/group took the change and /etc/gshadow did not (put back by
      // hand): only a record shows it.
      const std::string g1 = g0 + "flip::777:alice\n", gs1 = gs0 + "flip:!::alice\n";
      write_file(fx_.sys_path("/etc/group.commit"),
                 group_change_record(GroupFileChange{gs0, gs1}, GroupFileChange{g0, g1}), 0600);
      write_file(group, g1, 0644);
      ASSERT_EQ(::chown(group.c_str(), 0, 4301), 0);
    }
    ASSERT_TRUE(exists(fx_.sys_path("/etc/group.commit")));
    ASSERT_EQ(mode_owner(group), group_mo);
    ASSERT_EQ(mode_owner(gs), gshadow_mo);
    // By hand, in place, as an editor that keeps the file's inode.
    test::append_file(group, c.group_hand);
    test::append_file(gs, c.gshadow_hand);
    ASSERT_EQ(finish_pending_group_change("TEST"), 0);
    EXPECT_FALSE(exists(fx_.sys_path("/etc/group.commit")));
    EXPECT_EQ(groups().find("flip:") != std::string::npos, c.flip) << groups();
    EXPECT_EQ(gshadow().find("flip:") != std::string::npos, c.flip) << gshadow();
    EXPECT_EQ(mode_owner(group), group_mo) << "/etc/group";
    EXPECT_EQ(mode_owner(gs), gshadow_mo) << "/etc/gshadow";
  }
}

// A record written here as a writer writes one ("group change 1", a line
// per file: its name, its temporary, the size and SHA-1 of its text before
// and after, the lines of the touched groups before and after in hex, then
// "end"), not by the writer's own code.
std::string sha1_hex(const std::string& text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  std::string out;
  char b[3];
  for (unsigned char x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    out += b;
  }
  return out;
}
std::string hex_lines(const std::string& lines) {
  if (lines.empty()) return "-";
  std::string out = "x";
  char b[3];
  for (unsigned char x : lines) {
    std::snprintf(b, sizeof b, "%02x", x);
    out += b;
  }
  return out;
}
struct HandFile {
  const char* live;
  const char* tmp;
  std::string from, to, line_before, line_after;
};
std::string hand_record(const std::vector<HandFile>& files) {
  std::string out = "group change 1\n";
  for (const HandFile& f : files)
    out += std::string(f.live) + " " + f.tmp + " " + std::to_string(f.from.size()) + " " + sha1_hex(f.from) + " " +
           std::to_string(f.to.size()) + " " + sha1_hex(f.to) + " " + hex_lines(f.line_before) + " " +
           hex_lines(f.line_after) + "\n";
  return out + "end\n";
}

// Two groups whose names share a prefix (ops, opsadm): a change of one that
// reached /etc/gshadow only, or both files, beside a hand edit of the
// other. The settle judges and takes back only the changed group's lines:
// the other's hand edit is kept, never dropped, put back or counted
// against the change.
TEST_F(GroupCmds, AHandEditOfAGroupWhoseNameSharesAPrefixNeverMovesTheSettle) {
  const std::string g0 = "root:x:0:\nops:x:600:alice\nopsadm:x:601:bob\n";
  const std::string gs0 = "root:*::\nops:!::alice\nopsadm:!:bob:bob\n";
  struct Case {
    const char* what;
    std::string changed;                   // the group the record's change touched
    std::string g1, gs1;                   // the files after that change
    std::string group_now, gshadow_now;    // as the settle finds them
    std::string group_after, gshadow_after;
  };
  const std::vector<Case> cases = {
      {"ops changed in gshadow only, opsadm edited by hand in both", "ops",
       "root:x:0:\nops::600:alice,bob\nopsadm:x:601:bob\n", "root:*::\nops:!::alice,bob\nopsadm:!:bob:bob\n",
       "root:x:0:\nops:x:600:alice\nopsadm:x:601:carol\n", "root:*::\nops:!::alice,bob\nopsadm:!:bob:carol\n",
       "root:x:0:\nops:x:600:alice\nopsadm:x:601:carol\n", "root:*::\nops:!::alice\nopsadm:!:bob:carol\n"},
      {"opsadm changed in gshadow only, ops edited by hand in both", "opsadm",
       "root:x:0:\nops:x:600:alice\nopsadm::601:alice\n", "root:*::\nops:!::alice\nopsadm:!:bob:alice\n",
       "root:x:0:\nops:x:600:carol\nopsadm:x:601:bob\n", "root:*::\nops:!::carol\nopsadm:!:bob:alice\n",
       "root:x:0:\nops:x:600:carol\nopsadm:x:601:bob\n", "root:*::\nops:!::carol\nopsadm:!:bob:bob\n"},
      {"ops changed in gshadow only, opsadm removed by hand from /etc/group", "ops",
       "root:x:0:\nops::600:alice,bob\nopsadm:x:601:bob\n", "root:*::\nops:!::alice,bob\nopsadm:!:bob:bob\n",
       "root:x:0:\nops:x:600:alice\n", "root:*::\nops:!::alice,bob\nopsadm:!:bob:bob\n",
       "root:x:0:\nops:x:600:alice\n", "root:*::\nops:!::alice\nopsadm:!:bob:bob\n"},
      {"ops changed in both, opsadm edited by hand in gshadow", "ops",
       "root:x:0:\nops::600:alice,bob\nopsadm:x:601:bob\n", "root:*::\nops:!::alice,bob\nopsadm:!:bob:bob\n",
       "root:x:0:\nops::600:alice,bob\nopsadm:x:601:bob\n", "root:*::\nops:!::alice,bob\nopsadm:!:bob:carol\n",
       "root:x:0:\nops::600:alice,bob\nopsadm:x:601:bob\n", "root:*::\nops:!::alice,bob\nopsadm:!:bob:carol\n"},
  };
  // The line of name in text, with its newline cut.
  auto line_of = [](const std::string& text, const std::string& name) {
    const std::size_t at = text.find("\n" + name + ":");
    if (at == std::string::npos) return std::string();
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : kGroupWriterNames) ::unlink(fx_.sys_path(name).c_str());
    write_file(fx_.sys_path("/etc/group.commit"),
               hand_record({{"gshadow", "gstmp", gs0, c.gs1, line_of(gs0, c.changed), line_of(c.gs1, c.changed)},
                            {"group", "gtmp", g0, c.g1, line_of(g0, c.changed), line_of(c.g1, c.changed)}}),
               0600);
    set_groups(c.group_now);
    write_file(fx_.sys_path("/etc/gshadow"), c.gshadow_now, 0640);
    ASSERT_EQ(finish_pending_group_change("TEST"), 0);
    EXPECT_EQ(groups(), c.group_after);
    EXPECT_EQ(gshadow(), c.gshadow_after);
    for (const std::string& name : kGroupWriterNames) EXPECT_FALSE(exists(fx_.sys_path(name))) << name;
  }
}

}  // namespace
}  // namespace kv
