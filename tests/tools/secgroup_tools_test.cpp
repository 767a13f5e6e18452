// The category tools run as programs against a crafted category tree.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kv/kmod.h"
#include "kv/mls_records.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

// The chain lists the ids from ROOT down to cid, and depth is its length minus one; the name copy
// keeps the last byte of the zero-initialised field as its terminator.
MlsCategoryEntry category(int cid, std::vector<int> chain, uint8_t type, const std::string& name) {
  MlsCategoryEntry e{};
  e.cid = cid;
  e.depth = static_cast<int8_t>(chain.size() - 1);
  e.type = type;
  std::strncpy(e.name, name.c_str(), sizeof e.name - 1);
  for (size_t i = 0; i < chain.size(); ++i) e.chain[i] = static_cast<uint8_t>(chain[i]);
  return e;
}

class SecGroupTools : public ::testing::Test {
 protected:
  std::string cat_path() const { return env_.fx.kv_path("data", "mls_cat"); }
  // Reads mls_cat as a packed array of entries; whole entries only, since the integer division
  // drops any trailing bytes.
  std::vector<MlsCategoryEntry> categories() const {
    std::string bytes = read_file(cat_path());
    std::vector<MlsCategoryEntry> out(bytes.size() / sizeof(MlsCategoryEntry));
    if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(MlsCategoryEntry));
    return out;
  }
  // Rereads the file into one static vector each call, so a returned pointer is valid only until
  // the next find; the tests therefore use each result before calling again.
  const MlsCategoryEntry* find(int cid) const {
    static std::vector<MlsCategoryEntry> keep;
    keep = categories();
    for (const auto& c : keep)
      if (c.cid == cid) return &c;
    return nullptr;
  }
  // Writes the entries' raw bytes read-only (0444), as ips.conf is written.
  void write_tree(const std::vector<MlsCategoryEntry>& cats) const {
    write_file(cat_path(), std::string(reinterpret_cast<const char*>(cats.data()), cats.size() * sizeof cats[0]), 0444);
  }
  // ROOT, System Admins, a line 10..24 reaching depth 15, and a subtree
  // 30 (depth 3) .. 35 (depth 6) under 31 and 32.
  void write_deep_tree() const {
    // ROOT has type 3 and System Admins type 2; every crafted child has type 1.
    std::vector<MlsCategoryEntry> cats = {category(1, {1}, 3, "ROOT"), category(2, {1, 2}, 2, "System Admins")};
    std::vector<int> chain = {1};
    // The chain grows by one each pass, so id 10 sits at depth 1 and id 24 at depth 15, named "d"
    // plus its depth; 20 is therefore "d11".
    for (int id = 10; id <= 24; ++id) {
      chain.push_back(id);
      cats.push_back(category(id, chain, 1, "d" + std::to_string(chain.size() - 1)));
    }
    cats.push_back(category(31, {1, 31}, 1, "top"));
    cats.push_back(category(32, {1, 31, 32}, 1, "mid"));
    // Id 30 is placed below 31 and 32 at depth 3, with 33..35 under it down to depth 6; the move
    // test relies on that span of three levels.
    cats.push_back(category(30, {1, 31, 32, 30}, 1, "moved"));
    cats.push_back(category(33, {1, 31, 32, 30, 33}, 1, "c4"));
    cats.push_back(category(34, {1, 31, 32, 30, 33, 34}, 1, "c5"));
    cats.push_back(category(35, {1, 31, 32, 30, 33, 34, 35}, 1, "c6"));
    write_tree(cats);
  }

  ToolEnv env_;
};

TEST_F(SecGroupTools, FreshDatabaseListing) {
  // -x prints one line per category as cid, name, type and chain joined by '-'.
  auto r = env_.run("secgroupget", {"-x"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "1|ROOT|3|1\n2|System Admins|2|1-2\n\n");
  EXPECT_EQ(categories().size(), 2u);

  // pad assumes n is at least the string's length.
  auto pad = [](std::string s, size_t n) { return s + std::string(n - s.size(), ' '); };
  const std::string header = "CID  Group Name  " + std::string(22, ' ') + "Hierarchy\n";
  // The number in parentheses is the depth: 0 for ROOT, 1 for System Admins.
  const std::string root = "  1  " + pad("ROOT", 32) + "  1 (0)\n";
  const std::string admins = "  2  " + pad("System Admins", 32) + "  1-2 (1)\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{}, 0, header + root + admins + "\n"},
      {{"2"}, 0, header + admins + "\n"},
      {{"9"}, 1, "KORVANDEL: Group ID '9' does not exist.\n"},
      {{"abc"}, 1, "KORVANDEL: secgroupget abc: Error:The value must be numeric.\n"},
      {{"200"}, 1, "KORVANDEL: secgroupget: Error:The Category ID is out of range.\n"},
      {{"-v"}, 1, "\n  secgroupget v3.0.2\n\n"},
  };
  for (const auto& c : cases) {
    r = env_.run("secgroupget", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  // Listing writes nothing to the SecureLog.
  EXPECT_TRUE(env_.securelog_lines().empty());
}

TEST_F(SecGroupTools, AddUnderAParent) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-p", "1", "-n", "Sales"}, 0, "A Group [Sales(3)] is added to parent [ROOT(1)].\n"},
      {{"-p", "2", "-n", "Ops"}, 0, "A Group [Ops(4)] is added to parent [System Admins(2)].\n"},
      {{"-n", "Sales", "-p", "1"}, 1, "KORVANDEL: Duplicate group name Sales.\n"},
      {{"-p", "3", "-n", "Sales"}, 0, "A Group [Sales(5)] is added to parent [Sales(3)].\n"},
      {{"-p", "99", "-n", "X"}, 1, "KORVANDEL: Parent Group ID 99 does not exist.\n"},
      {{"-p", "200", "-n", "X"}, 1, "KORVANDEL: secgroupadd: Error:The Category ID is out of range.\n"},
      {{"-p", "x", "-n", "X"}, 1, "KORVANDEL: secgroupadd -p x: Error:The value must be numeric.\n"},
      {{"-p", "1", "-n", "a|b"}, 1, "KORVANDEL: secgroupadd -n a|b: Error:The name should be all alphanumeric,'-','_','.'.\n"},
  };
  // Ids are handed out in order, 3, 4, 5; the name Sales is refused again under ROOT but taken
  // under Sales(3), so names only clash within one parent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[3]);
    auto r = env_.run("secgroupadd", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  const MlsCategoryEntry* sales = find(3);
  ASSERT_NE(sales, nullptr);
  EXPECT_EQ(sales->type, 1);
  EXPECT_EQ(sales->depth, 1);
  // Chain slots past the depth stay 0, giving {1, 3, 0}.
  EXPECT_EQ(std::vector<int>(sales->chain, sales->chain + 3), (std::vector<int>{1, 3, 0}));
  ASSERT_NE(find(4), nullptr);
  // Ops, under System Admins, takes type 2, while Sales under ROOT has type 1.
  EXPECT_EQ(find(4)->type, 2);
  EXPECT_EQ(find(5)->depth, 2);
  EXPECT_EQ(find(5)->chain[2], 5);
  EXPECT_EQ(_sys_count_mc(), 5) << "the module holds the new tree";
  auto log = env_.securelog_lines();
  // Only the three successful adds are logged.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find("\tsecgroupadd\t"), std::string::npos);

  // A missing -n, a missing value, an unknown option and -h all print the usage with status 1.
  for (const auto& args : std::vector<std::vector<std::string>>{{"-p", "1"}, {"-p", "1", "-n"}, {"-p", "1", "-q", "x"}, {"-h"}}) {
    auto r = env_.run("secgroupadd", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("\n  secgroupadd v3.0.2\n\n  Add new security group on Security Group List\n\n", 0), 0u)
        << r.out;
  }
}

TEST_F(SecGroupTools, AddStopsAtTheDeepestLevelAndWhenIdsRunOut) {
  write_deep_tree();
  // 24 sits at depth 15, so a child would be at 16 and is refused; 23 at depth 14 gives a child at
  // 15, which is accepted.
  auto r = env_.run("secgroupadd", {"-p", "24", "-n", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "KORVANDEL: Reached the end of group hierarchy.\n");
  r = env_.run("secgroupadd", {"-p", "23", "-n", "x"});
  EXPECT_EQ(r.status, 0) << r.out;

  // Ids 1..127 are all taken, so a new group has no free id and the file keeps its 127 entries.
  std::vector<MlsCategoryEntry> full = {category(1, {1}, 3, "ROOT"), category(2, {1, 2}, 2, "System Admins")};
  for (int id = 3; id <= 127; ++id) full.push_back(category(id, {1, id}, 1, "c" + std::to_string(id)));
  write_tree(full);
  r = env_.run("secgroupadd", {"-p", "1", "-n", "more"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "KORVANDEL: Cannot add a group: every group ID is in use.\n");
  EXPECT_EQ(categories().size(), 127u);
}

TEST_F(SecGroupTools, MoveKeepsTheSubtreeWithinFifteenLevels) {
  write_deep_tree();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-p", "21", "30"}, 1, "KORVANDEL: Reached the end of group hierarchy.\n"},  // 6 + 12 - 3 + 1 = 16
      {{"-p", "33", "30"}, 1, "KORVANDEL: Cannot move group, '30' is parent of '33'.\n"},
      {{"-p", "30", "30"}, 1, "KORVANDEL: Group itself can not be parent group.\n"},
      {{"-p", "10", "2"}, 1, "KORVANDEL: Cannot move group which id is 1 or 2\n"},
      {{"-p", "99", "30"}, 1, "KORVANDEL: Parent Group ID 99 does not exist.\n"},
      {{"-p", "10", "99"}, 1, "KORVANDEL: Group ID 99 does not exist.\n"},
      {{"-p", "20", "30"}, 0, "A Group [moved(30)] is moved under a [d11].\n"},  // 6 + 11 - 3 + 1 = 15
  };
  // Besides the depth sum, the cases cover a descendant as the new parent, the group itself as
  // parent, ids 1 and 2, and missing ids.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    auto r = env_.run("secgroupmod", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  const MlsCategoryEntry* moved = find(30);
  ASSERT_NE(moved, nullptr);
  // Under 20 (depth 11) group 30 lands at depth 12, and its chain ends 20, 30.
  EXPECT_EQ(moved->depth, 12);
  EXPECT_EQ(moved->chain[11], 20);
  EXPECT_EQ(moved->chain[12], 30);
  const MlsCategoryEntry* deepest = find(35);
  ASSERT_NE(deepest, nullptr);
  // Its descendants move with it: 35 goes from depth 6 to 6 + 9 = 15, with its chain rewritten
  // through 33.
  EXPECT_EQ(deepest->depth, 15);
  EXPECT_EQ(deepest->chain[13], 33);
  EXPECT_EQ(deepest->chain[15], 35);
  // Only the one successful move is logged.
  EXPECT_EQ(env_.securelog_lines().size(), 1u);
}

TEST_F(SecGroupTools, RenameAndNamesAmongSiblings) {
  write_deep_tree();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-n", "mid", "31"}, 0, "A Group Name is modified to [mid(31)].\n"},     // the sibling "mid" is one level down
      {{"-n", "d1", "31"}, 1, "KORVANDEL: Duplicate group name d1.\n"},         // 10 is another child of ROOT
      {{"-n", "mid", "31"}, 0, "A Group Name is modified to [mid(31)].\n"},     // its own name again
      {{"-p", "1", "-n", "d1", "30"}, 1, "KORVANDEL: Duplicate group name d1.\n"},  // under its new parent
      {{"-n", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", "32"}, 0,
       "A Group Name is modified to [ABCDEFGHIJKLMNOPQRSTUVW(32)].\n"},
      {{"-q", "32"}, 1, ""},
  };
  // Cases run in order on one tree: the duplicate checks compare siblings only, so 31 may share
  // "mid" with its child 32.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = env_.run("secgroupmod", c.args);
    EXPECT_EQ(r.status, c.status);
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  // The file keeps all 32 characters, while the message above showed only the first 23.
  EXPECT_STREQ(find(32)->name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345");
  // The refused move to parent 1 left 30 where it was, at depth 3.
  EXPECT_EQ(find(30)->depth, 3);
}

TEST_F(SecGroupTools, DeleteOnlyUnusedLeaves) {
  write_deep_tree();
  env_.fx.add_account("alice", 1001, 1001, "");
  // Placing alice in category 34 makes it a group in use.
  ASSERT_EQ(env_.run("secuseradd", {"-c", "34", "alice"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"35"}, 0, "A Group [c6(35)] is removed from parent [c5].\n"},
      {{"35"}, 1, "KORVANDEL: Group ID 35 does not exist.\n"},
      {{"34"}, 1, "KORVANDEL: Security User exists in Group.\n"},
      {{"33"}, 1, "KORVANDEL: The category has child(s) cannot be deleted.\n"},
      {{"2"}, 1, "KORVANDEL: Cannot delete category which id is 1 or 2\n"},
      {{"1"}, 1, "KORVANDEL: Cannot delete category which id is 1 or 2\n"},
      {{"x"}, 1, "KORVANDEL: secgroupdel x: Error:The value must be numeric.\n"},
      {{"-v"}, 1, "\n  secgroupdel v3.0.3\n\n"},
  };
  // 35, a leaf, goes first; after that 34 is refused for its user and 33 for its child 34.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = env_.run("secgroupdel", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(find(35), nullptr);
  ASSERT_NE(find(34), nullptr);
  auto log = env_.securelog_lines();
  // One line for the secuseradd in setup and one for the single delete; the refusals log nothing.
  ASSERT_EQ(log.size(), 2u);  // the user added, the category removed
  EXPECT_NE(log[1].find("\tsecgroupdel\t"), std::string::npos) << log[1];
  // The log line ends with the same message the tool printed.
  EXPECT_TRUE(log[1].ends_with("\tA Group [c6(35)] is removed from parent [c5].")) << log[1];
}

}  // namespace
}  // namespace kv::test
