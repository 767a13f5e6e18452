// File ACLs and file groups against the module stand-in.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/kmod.h"
#include "kv/policy_list.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

// Parses a text rule through acl_parse_rule. A parse failure is recorded, but the rule is still
// returned.
FileAclRule rule(const std::string& line) {
  FileAclRule r{};
  EXPECT_EQ(acl_parse_rule(line.c_str(), &r), 0) << line;
  return r;
}

// The zeroed header and the copy bound of size minus one keep the path's last byte zero, so a long
// path is cut and always terminated.
FileAclEntry facl_header(const std::string& path, int rules, int mode = 1, int pgroup = 0) {
  FileAclEntry h{};
  std::strncpy(h.path, path.c_str(), sizeof h.path - 1);
  h.rule_count = rules;
  h.mode = mode;
  h.pgroup = pgroup;
  return h;
}

// The name is bounded like the path in facl_header, and the mode is always 1.
FileGroupEntry fgroup_header(int id, const std::string& name, int rules, int members) {
  FileGroupEntry h{};
  h.id = id;
  std::strncpy(h.name, name.c_str(), sizeof h.name - 1);
  h.rule_count = rules;
  h.member_count = members;
  h.mode = 1;
  return h;
}

FileGroupMember member(const std::string& path, int flag = 0) {
  FileGroupMember m{};
  std::strncpy(m.path, path.c_str(), sizeof m.path - 1);
  // The flag is cut to 16 bits.
  m.auto_trace = static_cast<uint16_t>(flag);
  return m;
}

class FaclTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    // The group "staff" gets gid 2500 before the launcher starts, so rules naming staff resolve to
    // 2500.
    fx_.add_group("staff", 2500);
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
    acl_ = fx_.kv_path("data", "acl_file");
    fg_ = fx_.kv_path("data", "acl_fgroup");
    dir_ = fx_.base();
  }
  test::FixtureRoot fx_;
  std::unique_ptr<test::KmodLauncher> kmod_;
  std::string acl_, fg_, dir_;
};

TEST_F(FaclTest, AclFileSaveThenLoadGivesTheSameBytes) {
  // Two blocks: the first has three rules and ends its header with 4, which facl_get later returns
  // as pgroup. The second has one rule with empty fields. Save must give back these exact bytes,
  // and write them to the backup too.
  const std::string text = "[ACL]\n" + dir_ + "/secret*\n3\n1\n0\n4\n"
                           "1:0:root:::rwx\n"
                           "16:2500:staff:/bin/sh:10.0.0.1:r\n"
                           "0:::/usr/bin/passwd::x\n"
                           "[/ACL]\n"
                           "[ACL]\n" + dir_ + "\n1\n2\n1\n0\n0:::::\n[/ACL]\n";
  write_file(acl_, text);
  ASSERT_EQ(facl_load(), 0);
  ASSERT_EQ(facl_save(), 0);
  EXPECT_EQ(read_file(acl_), text);
  EXPECT_EQ(read_file(fx_.kv_path("data", ".acl_file_bak")), text);
  // After a module reset, loading from the saved file gives the same bytes again.
  kmod_->reset();
  ASSERT_EQ(facl_load(), 0);
  ASSERT_EQ(facl_save(), 0);
  EXPECT_EQ(read_file(acl_), text);

  FileAclEntry h = facl_header(dir_ + "/secret*", 0);
  std::vector<FileAclRule> rules;
  ASSERT_EQ(facl_get(&h, &rules), 0);
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[1].id, 2500);
  EXPECT_EQ(h.pgroup, 4);
  FileAclEntry none = facl_header(dir_ + "/none", 0);
  errno = 0;
  EXPECT_EQ(facl_get(&none, &rules), -1);
  EXPECT_EQ(errno, lerr::kRuleNotExists);
}

TEST_F(FaclTest, GroupRulesTakeTheCurrentGid) {
  // The rule is stored with id 100 and permissions "xwr". Save writes the group's current gid,
  // 2500, and the letters as "rwx".
  write_file(acl_, "[ACL]\n" + dir_ + "\n1\n1\n0\n0\n16:100:staff:/bin/sh:10.0.0.1:xwr\n[/ACL]\n");
  ASSERT_EQ(facl_load(), 0);
  ASSERT_EQ(facl_save(), 0);
  EXPECT_EQ(read_file(acl_), "[ACL]\n" + dir_ + "\n1\n1\n0\n0\n16:2500:staff:/bin/sh:10.0.0.1:rwx\n[/ACL]\n");
}

TEST_F(FaclTest, BadAclBlocksEmptyTheModulesList) {
  const std::string ok = "[ACL]\n" + dir_ + "\n1\n1\n0\n0\n0:::::r\n[/ACL]\n";
  std::string rules33;
  for (int i = 0; i < 33; ++i) rules33 += "0:::::r\n";
  struct {
    std::string text;
    int code;
  } cases[] = {
      {"[ACL]\n" + dir_ + "\n0\n1\n0\n0\n[/ACL]\n", lerr::kRuleFileInvalid},         // no rules
      {"[ACL]\n" + dir_ + "\n33\n1\n0\n0\n" + rules33 + "[/ACL]\n", lerr::kRuleFileInvalid},
      {"[ACL]\n" + dir_ + "\n2147483647\n1\n0\n0\n[/ACL]\n", lerr::kRuleFileInvalid},
      {"[ACL]\n" + dir_ + "\n1\n3\n0\n0\n0:::::r\n[/ACL]\n", lerr::kAclHeaderInvalid},  // mode 3
      {"[ACL]\n" + dir_ + "\n1\n1\n65536\n0\n0:::::r\n[/ACL]\n", lerr::kRuleFileInvalid},
      {"[ACL]\n" + dir_ + "\n1\n1\n0\n0\n0:::::r\n", lerr::kRuleFileInvalid},
      {"[ACL]\nrelative\n1\n1\n0\n0\n0:::::r\n[/ACL]\n", lerr::kRuleFileInvalid},
      {"[ACL]\n" + dir_ + "\n1\n1\n0\n0\n1::root:::r\n[/ACL]\n", lerr::kRuleFileInvalid},
      {"junk\n", lerr::kRuleFileInvalid},
      {ok + ok, lerr::kRuleExists},
  };
  // Each case starts from a loaded good list. A refused load must report its code and leave the
  // module with no file ACLs, not the previous list.
  for (const auto& c : cases) {
    write_file(acl_, ok);
    kmod_->reset();
    ASSERT_EQ(facl_load(), 0);
    write_file(acl_, c.text);
    errno = 0;
    EXPECT_EQ(facl_load(), -1) << c.text;
    EXPECT_EQ(errno, c.code) << c.text;
    EXPECT_EQ(_sys_count_facl(), 0) << c.text;
  }
  // An ACL whose path is gone is left out, as a start leaves it out: the
  // rest of the list goes in.
  write_file(acl_, "[ACL]\n" + dir_ + "/missing/x\n1\n1\n0\n0\n0:::::r\n[/ACL]\n" + ok);
  kmod_->reset();
  EXPECT_EQ(facl_load(), 0);
  EXPECT_EQ(_sys_count_facl(), 1);
}

TEST_F(FaclTest, EditsCheckHeaderPatternAndRules) {
  auto any = rule("0:::::r");
  auto h = facl_header(dir_ + "/*/x", 1);
  errno = 0;
  // A "*" inside a directory part makes the header invalid, while a trailing "*" is accepted.
  EXPECT_EQ(facl_add(&h, &any), -1);
  EXPECT_EQ(errno, lerr::kAclHeaderInvalid);
  auto ok = facl_header(dir_ + "/x*", 1);
  ASSERT_EQ(facl_add(&ok, &any), 0);
  errno = 0;
  EXPECT_EQ(facl_add(&ok, &any), -1);
  EXPECT_EQ(errno, lerr::kRuleExists);

  auto wrong_user = rule("1:0:alice:::r");  // uid 0 is root
  errno = 0;
  EXPECT_EQ(facl_add(&ok, &wrong_user), -1);
  EXPECT_EQ(errno, lerr::kRuleEntryInvalid);
  // A program name holding ":" is refused, because the text form separates fields with colons.
  auto colon = any;
  std::strcpy(colon.program, "/bin/a:b");
  EXPECT_EQ(facl_modify(&ok, &colon), -1);
  EXPECT_EQ(errno, lerr::kRuleEntryInvalid);
  auto category = rule("2:9:x:::r");  // no such category
  EXPECT_EQ(facl_modify(&ok, &category), -1);
  EXPECT_EQ(errno, lerr::kRuleEntryInvalid);
  auto role = rule("4:1:x:::r");  // no roles
  EXPECT_EQ(facl_modify(&ok, &role), -1);
  EXPECT_EQ(errno, lerr::kRuleEntryInvalid);

  auto root = rule("1:0:root:::rwx");
  ASSERT_EQ(facl_modify(&ok, &root), 0);
  auto missing = facl_header(dir_ + "/y", 1);
  errno = 0;
  EXPECT_EQ(facl_modify(&missing, &root), -1);
  EXPECT_EQ(errno, lerr::kRuleNotExists);
  EXPECT_EQ(facl_delete(&missing), -1);
  EXPECT_EQ(errno, lerr::kRuleNotExists);
  // A relative path is refused as a bad header before any lookup.
  auto relative = facl_header("x", 1);
  EXPECT_EQ(facl_delete(&relative), -1);
  EXPECT_EQ(errno, lerr::kAclHeaderInvalid);
  ASSERT_EQ(facl_delete(&ok), 0);
}

TEST_F(FaclTest, TheFileAclAfterTheLastIsRefused) {
  std::string text;
  // Fills the list to kFaclMax, so one more add must report kListFull.
  for (int i = 0; i < kFaclMax; ++i) text += "[ACL]\n" + dir_ + "/f" + std::to_string(i) + "*\n1\n1\n0\n0\n0:::::r\n[/ACL]\n";
  write_file(acl_, text);
  ASSERT_EQ(facl_load(), 0);
  auto any = rule("0:::::r");
  auto h = facl_header(dir_ + "/g*", 1);
  errno = 0;
  EXPECT_EQ(facl_add(&h, &any), -1);
  EXPECT_EQ(errno, lerr::kListFull);
}

TEST_F(FaclTest, SaveRefusesARuleItsReaderWouldRefuse) {
  const std::string text = "[ACL]\n" + dir_ + "\n1\n1\n0\n0\n0:::::r\n[/ACL]\n";
  write_file(acl_, text);
  ASSERT_EQ(facl_load(), 0);
  auto bad = rule("1:0:root:::r");
  std::strcpy(bad.name, "ro:ot");  // the module takes it from elsewhere
  auto h = facl_header(dir_ + "/z*", 1);
  // _sys_add_facl puts the rule straight into the module, bypassing the checks an add makes.
  ASSERT_EQ(_sys_add_facl(&h, &bad), 0);
  errno = 0;
  // Save refuses the name with a colon and leaves the file as it was.
  EXPECT_EQ(facl_save(), -1);
  EXPECT_EQ(errno, lerr::kRuleEntryInvalid);
  EXPECT_EQ(read_file(acl_), text);
}

// The ids of acl_fgroup are those the console was shown: a load keeps them,
// whatever their order and gaps, with no placeholder left in the module.
TEST_F(FaclTest, FileGroupsLoadUnderTheIdsTheFileGives) {
  const std::string empty_group = "[FGROUP]\n7\nempty\n0\n0\n1\n0\n[/FGROUP]\n";
  const std::string web = "[FGROUP]\n3\nweb servers\n1\n2\n2\n3\n1:0:root:::rw\n" + dir_ + "/www*\n1\n" + dir_ +
                          "\n0\n[/FGROUP]\n";
  // The comment line and the blank line between blocks are accepted on load and dropped on save.
  // Save writes the groups in the module's order, id 3 before id 7.
  write_file(fg_, "# groups\n" + empty_group + "\n" + web);
  ASSERT_EQ(fgroup_load(), 0);
  EXPECT_EQ(_sys_count_fgroup(), 2);
  ASSERT_EQ(fgroup_save(), 0);
  const std::string saved = web + empty_group;  // in the module's order
  EXPECT_EQ(read_file(fg_), saved);

  FileGroupEntry h{};
  h.id = 3;
  std::vector<FileAclRule> rules;
  std::vector<FileGroupMember> members;
  ASSERT_EQ(fgroup_get(&h, &rules, &members), 0);
  EXPECT_STREQ(h.name, "web servers");
  ASSERT_EQ(members.size(), 2u);
  // The "1" after the first member's path is read back as its auto_trace flag.
  EXPECT_EQ(members[0].auto_trace, 1);

  kmod_->reset();
  ASSERT_EQ(fgroup_load(), 0);
  ASSERT_EQ(fgroup_save(), 0);
  EXPECT_EQ(read_file(fg_), saved);
  EXPECT_EQ(fgroup_delete(3), 0);
  ASSERT_EQ(fgroup_save(), 0);  // a delete is saved under the same lock
  errno = 0;
  EXPECT_EQ(fgroup_delete(3), -1);
  EXPECT_EQ(errno, lerr::kRuleNotExists);
  // Ids outside 1 to 512 are refused with EINVAL before any lookup.
  EXPECT_EQ(fgroup_delete(513), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Ids as a file may give them ("name=id" in file order) and the module's
// ids after the load. An id that cannot be kept (outside 1..512, given
// twice) goes in last, under the lowest id no other group of the file has.
TEST_F(FaclTest, FileGroupIdsALoadKeeps) {
  const struct {
    std::vector<std::pair<const char*, int>> file;
    const char* held;
  } cases[] = {
      {{{"g1", 1}, {"g3", 3}, {"g4", 4}}, "1=g1 3=g3 4=g4 "},
      {{{"g4", 4}, {"g1", 1}, {"g3", 3}}, "1=g1 3=g3 4=g4 "},
      {{{"top", 512}, {"low", 2}}, "2=low 512=top "},
      {{{"a", 5}, {"b", 5}, {"c", 0}, {"d", 600}, {"e", 2}}, "1=b 2=e 3=c 4=d 5=a "},
  };
  // Worked through the last case: a keeps 5 and e keeps 2. b repeats 5, c has 0 and d has 600, so
  // these go in last under the lowest ids the file leaves free: 1, 3 and 4.
  for (const auto& c : cases) {
    std::string text;
    for (const auto& [name, id] : c.file)
      text += "[FGROUP]\n" + std::to_string(id) + "\n" + name + "\n0\n0\n1\n0\n[/FGROUP]\n";
    SCOPED_TRACE(text);
    kmod_->reset();
    write_file(fg_, text);
    ASSERT_EQ(fgroup_load(), 0);
    std::vector<FileGroupEntry> held;
    ASSERT_EQ(policy_module_list(_sys_count_fgroup, _sys_list_fgroup, held), 0);  // placeholders too
    std::string ids;
    for (const auto& g : held) ids += std::to_string(g.id) + "=" + g.name + " ";
    EXPECT_EQ(ids, c.held);
  }
}

TEST_F(FaclTest, HugeCountsAreRefusedBeforeAnyAllocation) {
  // Each pair gives the rule count, then the member count. Either count at the largest int, 33
  // rules or 1025 members makes the load refuse the block.
  for (const std::string counts : {"0\n2147483647\n", "2147483647\n0\n", "33\n0\n", "0\n1025\n"}) {
    write_file(fg_, "[FGROUP]\n1\nbig\n" + counts + "1\n0\n[/FGROUP]\n");
    errno = 0;
    EXPECT_EQ(fgroup_load(), -1) << counts;
    EXPECT_EQ(errno, lerr::kRuleFileInvalid) << counts;
  }
  // fgroup_read_entry is fed one block from an in-memory stream, with no enclosing tags, and a
  // member count at the largest int.
  std::FILE* f = fmemopen(nullptr, 64, "w+");
  std::fputs("1\nbig\n0\n2147483647\n1\n0\n", f);
  std::rewind(f);
  FileGroupEntry h{};
  std::vector<FileAclRule> rules;
  std::vector<FileGroupMember> members;
  EXPECT_EQ(fgroup_read_entry(f, &h, &rules, &members), -1);
  std::fclose(f);
}

TEST_F(FaclTest, FileGroupSetChecks) {
  auto any = rule("0:::::r");
  auto m = member(dir_ + "/a*");
  struct {
    const char* what;
    FileGroupEntry h;
    FileGroupMember m;
    int mode;
    int code;
  } cases[] = {
      {"add with an id", fgroup_header(5, "g", 1, 1), m, kFgroupAdd, lerr::kAclHeaderInvalid},
      {"replace id 0", fgroup_header(0, "g", 1, 1), m, kFgroupReplace, lerr::kAclHeaderInvalid},
      {"replace id 513", fgroup_header(513, "g", 1, 1), m, kFgroupReplace, lerr::kAclHeaderInvalid},
      {"mode 3", fgroup_header(0, "g", 1, 1), m, 3, EINVAL},
      {"member dir", fgroup_header(0, "g", 1, 1), member("/tmp/"), kFgroupAdd, lerr::kFileGroupMember},
      {"member pattern", fgroup_header(0, "g", 1, 1), member("/a/*/b"), kFgroupAdd, lerr::kFileGroupMember},
      {"member newline", fgroup_header(0, "g", 1, 1), member("/a\nb"), kFgroupAdd, lerr::kFileGroupMember},
      {"name newline", fgroup_header(0, "g\nh", 1, 1), m, kFgroupAdd, lerr::kAclHeaderInvalid},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(fgroup_set(&c.h, &any, &c.m, c.mode), -1) << c.what;
    EXPECT_EQ(errno, c.code) << c.what;
  }
  auto h = fgroup_header(0, "g", 1, 1);
  // Ids are handed out from 1, and a group with no rules or members takes the next one, 2.
  const int id = fgroup_set(&h, &any, &m, kFgroupAdd);
  ASSERT_EQ(id, 1);
  auto empty = fgroup_header(0, "none", 0, 0);
  EXPECT_EQ(fgroup_set(&empty, nullptr, nullptr, kFgroupAdd), 2);
  errno = 0;
  EXPECT_EQ(fgroup_set(&h, &any, &m, kFgroupAdd), -1);  // the name is taken
  EXPECT_EQ(errno, lerr::kRuleExists);
  auto again = fgroup_header(1, "g2", 1, 1);
  // A replace returns the id it replaced, here under a new name.
  EXPECT_EQ(fgroup_set(&again, &any, &m, kFgroupReplace), 1);
}

TEST_F(FaclTest, ModuleNotLoaded) {
  kmod_->set_state(kModNotLoaded);
  auto any = rule("0:::::r");
  auto h = facl_header(dir_ + "/x*", 1);
  auto g = fgroup_header(0, "g", 0, 0);
  std::vector<FileAclEntry> fl;
  std::vector<FileGroupEntry> gl;
  int n = 0;
  std::function<int()> ops[] = {
      [] { return facl_load(); },        [] { return facl_save(); },
      [&] { return facl_add(&h, &any); }, [&] { return facl_modify(&h, &any); },
      [&] { return facl_delete(&h); },    [&] { return facl_get_list(&fl, &n); },
      [] { return fgroup_load(); },      [] { return fgroup_save(); },
      [&] { return fgroup_set(&g, nullptr, nullptr, kFgroupAdd); },
      [] { return fgroup_delete(1); },   [&] { return fgroup_get_list(&gl, &n); },
  };
  // Every call must fail with kModuleNotLoaded before reaching the module.
  for (auto& op : ops) {
    errno = 0;
    EXPECT_EQ(op(), -1);
    EXPECT_EQ(errno, lerr::kModuleNotLoaded);
  }
  uint64_t calls = 0;
  // Adds up the launcher's counts for operations 29 to 43, which must all stay at zero.
  for (int op = 29; op <= 43; ++op) calls += kmod_->count(op);
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace kv
