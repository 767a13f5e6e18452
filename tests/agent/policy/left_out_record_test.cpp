// What a load left out of the file policy (a file ACL whose path is gone, a
// file group's gone member) against the module stand-in: a change that
// fails, and a save that finds no record it can trust, keep it in the files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "policy/dp_facl_cmds.h"
#include "policy/facl_cmds.h"
#include "policy/fgroup_cmds.h"
#include "policy/polgrp_cmds.h"
#include "policy_env.h"
#include "kv/seams.h"
#include "swap_at_stop.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

constexpr int kAddFgroup = 1013, kAddFacl = 1023, kDelAllPolgrp = 1006, kDpSetFacl = 5052;
const std::string kAnyRead = "R|0|||0||4|0||\n";
// What the data directory takes per file while a change runs out of room.
constexpr rlim_t kDiskRoom = 16 * 1024;

class LeftOutRecord : public test::PolicyTest {
 protected:
  void SetUp() override {
    dir_ = fx_.base() + "/files";
    ::mkdir(dir_.c_str(), 0755);
  }
  std::string file(const char* name) const { return dir_ + "/" + name; }

  // File ACLs of gone (in policy group pgroup) and of kept, a file group of
  // policy group pgroup with members gone and kept; then gone's path goes
  // and the module restarts: its load leaves the ACL and the member out.
  void left_out_by_a_load(int pgroup) {
    kmod_->reset();
    for (const char* f : {"acl_file", "acl_fgroup", ".acl_file_left_out", ".acl_fgroup_left_out"})
      ::unlink(data(f).c_str());
    for (const char* f : {"gone", "kept", "other"}) write_file(file(f), "x");
    const std::string g = std::to_string(pgroup);
    for (const std::string& line : {"F|" + g + "|" + file("gone") + "|1|0|0|1\n", "F|0|" + file("kept") + "|1|0|0|1\n"})
      ASSERT_EQ(single(do_add_facl, kAddFacl, line + kAnyRead), line);
    ASSERT_EQ(single(do_add_fgroup, kAddFgroup,
                     "G|" + g + "|0|web|2|1|1\nf|0|" + file("gone") + "|0|0\nf|0|" + file("kept") + "|0|0\n" + kAnyRead),
              "G|" + g + "|1|web|2|1|1\n");
    ASSERT_EQ(::unlink(file("gone").c_str()), 0);
    kmod_->reset();
    FileGroupEntry h{};
    h.id = 1;
    std::vector<FileAclRule> rules;
    std::vector<FileGroupMember> members;
    ASSERT_EQ(fgroup_get(&h, &rules, &members), 0);
    ASSERT_EQ(members.size(), 1u) << "the load did not leave the member out";
  }

  // An ordinary change of each list, then: the files still hold what the
  // load left out, and once its path is back the module's next load holds
  // it again.
  void expect_left_out_kept() {
    const std::string acl = "F|0|" + file("other") + "|1|0|0|1\n";
    ASSERT_EQ(single(do_add_facl, kAddFacl, acl + kAnyRead), acl);
    ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|more|1|1|1\nf|0|" + file("other") + "|0|0\n" + kAnyRead),
              "G|0|2|more|1|1|1\n");
    const std::string acls = read_file(data("acl_file")), groups = read_file(data("acl_fgroup"));
    EXPECT_NE(acls.find("[ACL]\n" + file("gone") + "\n"), std::string::npos) << acls;
    EXPECT_NE(groups.find(file("gone") + "\n0\n" + file("kept") + "\n0\n[/FGROUP]\n"), std::string::npos) << groups;
    write_file(file("gone"), "x");
    kmod_->reset();
    FileAclEntry a{};
    std::snprintf(a.path, sizeof a.path, "%s", file("gone").c_str());
    std::vector<FileAclRule> rules;
    EXPECT_EQ(facl_get(&a, &rules), 0) << "the ACL of the path back is not loaded";
    FileGroupEntry h{};
    h.id = 1;
    std::vector<FileGroupMember> members;
    ASSERT_EQ(fgroup_get(&h, &rules, &members), 0);
    EXPECT_EQ(members.size(), 2u) << "the member of the path back is not loaded";
  }

  std::string dir_;
};

// A change of several lists that fails at its last write, once its earlier
// saves went through: answered as failed, with the lists and the module put
// back, and what the load left out stays in the files through the next
// ordinary changes.
TEST_F(LeftOutRecord, AChangeFailingAtItsLastWriteKeepsWhatALoadLeftOut) {
  // A policy_group larger than the directory takes while it is full.
  std::string many;
  for (int i = 3; i <= 500; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%d:group-%03d-abcdefghijklmnopqrstu\n", i, i);
    many += line;
  }
  std::string big_rules;
  for (int i = 0; i < 32; ++i) big_rules += "R|0|||0|/p" + std::to_string(i) + std::string(1000, 'x') + "|4|0||\n";
  const struct {
    const char* what;
    int pgroup;  // of the entries left out
    std::string policy_groups;
    CommandHandler handler;
    int id;
    std::function<std::string()> request;
  } rows[] = {
      {"DEL_ALL_POLGRP, policy_group not saved", 3, many, do_del_all_polgrp, kDelAllPolgrp,
       [] { return std::string("P|0|3|three|0|0|0|0\n"); }},
      {"DP_TSET_FACL, acl_file not saved", 0, "3:three\n", do_dp_tset_facl, kDpSetFacl,
       [&] {
         return "P|0|0|Root Policy|0|0|0|0\nG|0|0|new|1|1|1\nf|0|" + file("kept") + "|0|0\n" + kAnyRead + "F|0|" +
                file("other") + "|32|0|0|1\n" + big_rules;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    write_file(data("policy_group"), row.policy_groups, 0644);
    left_out_by_a_load(row.pgroup);
    const std::string acls = read_file(data("acl_file")), groups = read_file(data("acl_fgroup"));
    test::ConsoleReply reply;
    {
      const test::FileSizeLimit full(kDiskRoom);
      reply = run(row.handler, row.id, row.request());
    }
    ASSERT_TRUE(reply.text) << "answered done";
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(read_file(data("acl_file")), acls);
    EXPECT_EQ(read_file(data("acl_fgroup")), groups);
    expect_left_out_kept();
  }
}

// A save whose record of what the load left out is gone (a module loaded
// by an agent that kept no record, a record removed) or proves nothing of
// the list as it stands (a record without its proof, a record of another
// version of the list, something that is no record) keeps every entry the
// module lacks; a change gets through what no record can be written over.
TEST_F(LeftOutRecord, ASaveWithoutATrustedRecordKeepsWhatALoadLeftOut) {
  const struct {
    const char* what;
    std::function<void(const std::string& record)> make;
  } rows[] = {
      {"removed", [](const std::string& at) { ::unlink(at.c_str()); }},
      {"empty, as an earlier agent left it", [](const std::string& at) { write_file(at, "", 0644); }},
      {"of another version of the list",
       [&](const std::string& at) {
         const std::string record = read_file(at);
         // The record as another version of the list would have it: the
         // list's file itself changed since.
         const std::string list = at.find("fgroup") != std::string::npos ? "acl_fgroup" : "acl_file";
         write_file(data(list), read_file(data(list)) + "\n", 0644);
         write_file(at, record, 0644);
       }},
      // Last: what stands there is never removed.
      {"a directory, which no save can replace",
       [](const std::string& at) {
         ::unlink(at.c_str());
         ASSERT_EQ(::mkdir(at.c_str(), 0700), 0);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    left_out_by_a_load(0);
    for (const char* f : {".acl_file_left_out", ".acl_fgroup_left_out"}) row.make(data(f));
    expect_left_out_kept();
  }
}

// A MOD_FGROUP that gives a group its members anew: a member a load left
// out (never shown to the console) stays in acl_fgroup whether its path is
// back yet or not, and a member the module held that the change leaves out
// goes, whether the record proves anything or not; once every path is back,
// the module's next load holds exactly that.
TEST_F(LeftOutRecord, AGroupsNewMembersKeepWhatALoadLeftOutAndDropWhatTheOfficerRemoved) {
  constexpr int kModFgroup = 1014;
  const struct {
    const char* what;
    bool path_back;      // gone's path is there again before the change
    bool record_gone;    // the record is removed before the change
    bool kept_removed;   // kept's path goes before the change, which removes it
  } rows[] = {
      {"left out, path back, record kept", true, false, false},
      {"left out, path back, record gone", true, true, false},
      {"left out, path still gone, record gone", false, true, false},
      {"removed while its path was gone, record gone", false, true, true},
      {"removed while its path was gone, record kept", false, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    left_out_by_a_load(0);
    if (row.path_back) write_file(file("gone"), "x");
    if (row.record_gone) ::unlink(data(".acl_fgroup_left_out").c_str());
    std::string members = "f|0|" + file("other") + "|0|0\n";
    if (row.kept_removed) {
      ASSERT_EQ(::unlink(file("kept").c_str()), 0);
    } else {
      members = "f|0|" + file("kept") + "|0|0\n" + members;
    }
    const std::string count = row.kept_removed ? "1" : "2";
    ASSERT_EQ(single(do_mod_fgroup, kModFgroup, "G|0|1|web|" + count + "|1|1\n" + members + kAnyRead),
              "G|0|1|web|" + count + "|1|1\n");
    const std::string groups = read_file(data("acl_fgroup"));
    EXPECT_NE(groups.find(file("gone") + "\n0\n"), std::string::npos) << "the left-out member was dropped\n" << groups;
    EXPECT_EQ(groups.find(file("kept") + "\n0\n") != std::string::npos, !row.kept_removed) << groups;
    for (const char* f : {"gone", "kept"}) write_file(file(f), "x");
    kmod_->reset();
    FileGroupEntry h{};
    h.id = 1;
    std::vector<FileAclRule> rules;
    std::vector<FileGroupMember> held;
    ASSERT_EQ(fgroup_get(&h, &rules, &held), 0);
    std::set<std::string> paths;
    for (const auto& m : held) paths.insert(m.path);
    std::set<std::string> want{file("gone"), file("other")};
    if (!row.kept_removed) want.insert(file("kept"));
    EXPECT_EQ(paths, want);
  }
}

// The list's file replaced while a load reads it (a hand edit renamed in):
// the record the load writes is of the file it read, so it proves nothing of
// the file at the name, and the next save keeps what the edit added.
TEST_F(LeftOutRecord, AFileReplacedDuringTheLoadIsNotTheOneItsRecordProves) {
  if (!test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  left_out_by_a_load(0);
  write_file(file("hand"), "x");
  const std::string hand = "[ACL]\n" + file("hand") + "\n";
  kmod_->reset();
  ASSERT_TRUE(test::swapped_at_stop(
      "policy_list_loaded",
      [&] {
        std::vector<FileAclEntry> list;
        int n = 0;
        ::_exit(facl_get_list(&list, &n) == 0 ? 0 : 1);
      },
      [&] {
        // An ACL added by hand, as an editor saves: a new file renamed in.
        const std::string acls = read_file(data("acl_file"));
        const size_t at = acls.find("[ACL]\n" + file("kept") + "\n");
        ASSERT_NE(at, std::string::npos) << acls;
        const size_t end = acls.find("[/ACL]\n", at);
        ASSERT_NE(end, std::string::npos) << acls;
        std::string edited = acls.substr(at, end + 7 - at);
        edited.replace(0, ("[ACL]\n" + file("kept") + "\n").size(), hand);
        write_file(data("acl_file.edit"), acls + edited, 0644);
        ASSERT_EQ(::rename(data("acl_file.edit").c_str(), data("acl_file").c_str()), 0);
      }));
  ASSERT_NE(read_file(data("acl_file")).find(hand), std::string::npos);
  const std::string acl = "F|0|" + file("other") + "|1|0|0|1\n";
  ASSERT_EQ(single(do_add_facl, kAddFacl, acl + kAnyRead), acl);
  const std::string acls = read_file(data("acl_file"));
  EXPECT_NE(acls.find(hand), std::string::npos) << "the hand-added ACL was dropped\n" << acls;
  EXPECT_NE(acls.find("[ACL]\n" + file("gone") + "\n"), std::string::npos) << acls;
}

}  // namespace
}  // namespace kv
