/*
 * Tests the allowed-commands list against a running module and its file. Each fixture test
 * activates a fixture root, starts a module launcher and loads four MLS categories, so validation
 * can check new categories by cid. The tests then drive add, modify, delete, clear, read and
 * write, and compare three things: the file text, its mode, and the module's list as read back
 * through _sys_get_permitcmd. The last test checks the in-memory list operations alone, with no
 * module and no file.
 */
#include "kv/permitcmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/mcdb.h"
#include "kv/seams.h"
#include "locked_writer.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

// Every file the library writes starts with this header. Each entry follows as a path line and an
// "exec_role:new_role:new_level:new_cid" line, e.g. cmd("/bin/su", 1, 7, 1, 1) becomes
// "/bin/su\n1:7:1:1\n".
constexpr const char* kHeader = "#\n# Allowed Commands List\n#\n\n";

// Builds a zero-initialised entry. strncpy copies at most sizeof path - 1 bytes, so the last byte
// keeps its zero and a longer path is cut short instead of left unterminated.
AllowedCommandEntry cmd(const std::string& path, int exec_role, int new_role, int level, int cid) {
  AllowedCommandEntry e{};
  std::strncpy(e.path, path.c_str(), sizeof e.path - 1);
  e.exec_role = exec_role;
  // new_role is narrowed to int8_t here, so the table below passes it as an int.
  e.new_role = static_cast<int8_t>(new_role);
  e.new_level = level;
  e.new_cid = cid;
  return e;
}

std::vector<AllowedCommandEntry> module_list() {
  std::vector<AllowedCommandEntry> v(kPermitCmdMax);
  // Asks the module for up to kPermitCmdMax entries. A negative answer becomes an empty vector;
  // otherwise the vector shrinks to the count returned.
  const int n = _sys_get_permitcmd(v.data(), kPermitCmdMax);
  v.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return v;
}

std::vector<std::string> module_paths() {
  std::vector<std::string> out;
  // Keeps the module's order, so comparisons below check order as well as content.
  for (const auto& e : module_list()) out.emplace_back(e.path);
  return out;
}

class PermitcmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    file_ = fx_.kv_path("data", "permitcmd_file");
    // The launcher is made after activate(), once the fixture root is in place.
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
    // Categories: root, System Admins, an admin category 3 and an ordinary 4.
    MlsCategoryEntry cats[4] = {mcdb_root_entry(), mcdb_sysadmins_entry(), mcdb_sysadmins_entry(),
                                mcdb_sysadmins_entry()};
    // cats[2] starts as a copy of the System Admins entry and becomes cid 3 at depth 2. Its chain
    // ends in its own cid, so it sits under System Admins.
    cats[2].cid = 3;
    std::strcpy(cats[2].name, "ops");
    cats[2].depth = 2;
    cats[2].chain[2] = 3;
    // Copying cats[2] keeps its depth and the head of its chain. Only cid, name, chain[2] and type
    // change, giving ordinary category 4 beside admin category 3.
    cats[3] = cats[2];
    cats[3].cid = 4;
    std::strcpy(cats[3].name, "plain");
    cats[3].chain[2] = 4;
    cats[3].type = kCatTypeOrdinary;
    // A failed load is a fatal failure in SetUp, and gtest then skips the test body.
    ASSERT_EQ(_sys_load_mc(cats, 4), 0);
  }
  // The launcher is ended here, before the test object and its fixture root are destroyed.
  void TearDown() override { kmod_.reset(); }
  test::FixtureRoot fx_;
  std::string file_;
  std::unique_ptr<test::KmodLauncher> kmod_;
};

TEST_F(PermitcmdTest, Validity) {
  // Each row holds the expected result of permitcmd_entry_valid for that mode. For path length,
  // "/" plus 253 letters (254 characters) passes and "/" plus 254 letters fails.
  struct Case {
    AllowedCommandEntry e;
    int mode;
    int valid;
  } cases[] = {
      {cmd("/bin/su", 1, 0, 0, 0), kPermitAdd, 0},
      {cmd("/bin/su", 3, 1, 0, 0), kPermitAdd, 0},
      {cmd("/bin/su", 1, 1, 1, 0), kPermitAdd, -1},   // a UXR entry has no level
      {cmd("/bin/su", 1, 0, 0, 2), kPermitAdd, -1},
      {cmd("/bin/su", 0, 0, 0, 0), kPermitAdd, -1},   // execution role
      {cmd("/bin/su", 4, 0, 0, 0), kPermitAdd, -1},
      {cmd("/bin/su", 2, 7, 1, 1), kPermitAdd, 0},    // SO
      {cmd("/bin/su", 2, 7, 7, 1), kPermitModify, 0},
      {cmd("/bin/su", 2, 7, 0, 1), kPermitAdd, -1},
      {cmd("/bin/su", 2, 7, 8, 1), kPermitAdd, -1},
      {cmd("/bin/su", 2, 7, 3, 2), kPermitAdd, -1},
      {cmd("/bin/su", 2, 6, 1, 2), kPermitAdd, 0},    // SA under System Admins
      {cmd("/bin/su", 2, 6, 7, 3), kPermitRead, 0},   // a category of type 2
      {cmd("/bin/su", 2, 6, 8, 2), kPermitAdd, -1},
      {cmd("/bin/su", 2, 6, 3, 1), kPermitAdd, -1},
      {cmd("/bin/su", 2, 6, 3, 4), kPermitAdd, -1},   // ordinary category
      {cmd("/bin/su", 2, 6, 3, 99), kPermitAdd, -1},  // no such category
      {cmd("/bin/su", 1, 5, 0, 0), kPermitAdd, -1},   // no such new role
      {cmd("bin/su", 1, 0, 0, 0), kPermitAdd, -1},
      {cmd("/bin/s\nu", 1, 0, 0, 0), kPermitAdd, -1},  // would break the file
      {cmd("/" + std::string(254, 'a'), 1, 0, 0, 0), kPermitAdd, -1},
      {cmd("/" + std::string(253, 'a'), 1, 0, 0, 0), kPermitAdd, 0},
      {cmd("/bin/su", 9, 9, 9, 9), kPermitDelete, 0},  // delete looks at the path only
      {cmd("bin/su", 1, 0, 0, 0), kPermitDelete, -1},
  };
  // The message prints every field so a failing row can be found. new_role is cast to int because
  // an int8_t would print as a character.
  for (const auto& c : cases)
    EXPECT_EQ(permitcmd_entry_valid(c.mode, &c.e), c.valid)
        << c.e.path << " " << c.e.exec_role << ":" << int(c.e.new_role) << ":" << c.e.new_level << ":" << c.e.new_cid;
}

TEST_F(PermitcmdTest, FileLayoutAndEdits) {
  // Empty module, no file: the first add writes the header and the entry.
  AllowedCommandEntry su = cmd("/bin/su", 1, 7, 1, 1);
  su.pad[0] = 0x55;  // never reaches the module or the file
  ASSERT_EQ(permitcmd_add(&su), 0);
  EXPECT_EQ(read_file(file_), std::string(kHeader) + "/bin/su\n1:7:1:1\n");
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  // The file rests read-only for everyone after a write.
  EXPECT_EQ(st.st_mode & 07777, 0444u);
  ASSERT_EQ(module_list().size(), 1u);
  EXPECT_EQ(module_list()[0].pad[0], 0);

  AllowedCommandEntry sh = cmd("/bin/sh", 3, 6, 2, 3);
  ASSERT_EQ(permitcmd_add(&sh), 0);
  errno = 0;
  EXPECT_EQ(permitcmd_add(&sh), -1);  // listed already
  AllowedCommandEntry sh2 = cmd("/bin/sh", 2, 0, 0, 0);
  // Modify matches by path. /bin/sh goes from 3:6:2:3 to 2:0:0:0 and keeps its place after
  // /bin/su.
  ASSERT_EQ(permitcmd_modify(&sh2), 0);
  EXPECT_EQ(read_file(file_), std::string(kHeader) + "/bin/su\n1:7:1:1\n/bin/sh\n2:0:0:0\n");
  ASSERT_EQ(permitcmd_delete(&su), 0);
  ASSERT_EQ(permitcmd_delete(&sh2), 0);
  // Deleting the last entry leaves a header-only file, not a missing one.
  EXPECT_EQ(read_file(file_), kHeader);
  EXPECT_TRUE(module_list().empty());

  // Empty module, missing file: nothing to modify or delete.
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  EXPECT_EQ(permitcmd_modify(&sh2), -1);
  EXPECT_EQ(permitcmd_delete(&sh2), -1);
  EXPECT_NE(::access(file_.c_str(), F_OK), 0);
}

// A write to any path waits for the writer that holds that file's lock,
// and renames its file only after that one's: never inside another's change.
TEST_F(PermitcmdTest, WritersOfOneFileTakeTurns) {
  if (!test_seams_built()) GTEST_SKIP() << "the writer is stopped at its lock through a test seam";
  const std::string elsewhere = fx_.kv_path("conf", "permitcmd_copy");
  struct Case {
    const char* path;  // nullptr: the list's own file
    std::string file;
  } cases[] = {{elsewhere.c_str(), elsewhere}, {nullptr, file_}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    AllowedCommandList list{};
    list.entry[0] = cmd("/bin/su", 1, 7, 1, 1);
    list.count = 1;
    // The rival holds the file's lock, then writes and renames "theirs" over it while
    // permitcmd_write waits at the lock. The list's content must end up on top.
    const test::Interleaved run = test::interleave_at_lock(
        test::list_lock(c.file),
        [&] {
          write_file(c.file + ".new", "theirs\n", 0444);
          return ::rename((c.file + ".new").c_str(), c.file.c_str()) == 0;
        },
        [&] { return permitcmd_write(c.path, &list); });
    EXPECT_TRUE(run.waited);
    EXPECT_TRUE(run.changed);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(read_file(c.file), std::string(kHeader) + "/bin/su\n1:7:1:1\n");
  }
}

TEST_F(PermitcmdTest, FiftyAtMost) {
  for (int i = 0; i < kPermitCmdMax; ++i) {
    AllowedCommandEntry e = cmd("/bin/c" + std::to_string(i), 1, 0, 0, 0);
    ASSERT_EQ(permitcmd_add(&e), 0) << i;
  }
  // The fifty-first add is refused and the module keeps fifty entries.
  AllowedCommandEntry one_more = cmd("/bin/c50", 1, 0, 0, 0);
  EXPECT_EQ(permitcmd_add(&one_more), -1);
  EXPECT_EQ(module_list().size(), 50u);

  // A file of 60 entries reads as its first 50.
  std::string text = kHeader;
  for (int i = 0; i < 60; ++i) text += "/usr/bin/p" + std::to_string(i) + "\n1:0:0:0\n";
  write_file(file_, text);
  // Clear writes the file as well (it fails on an unwritable file in a later test), so the
  // sixty-entry text is written again after it.
  ASSERT_EQ(permitcmd_clear(), 0);
  write_file(file_, text);
  AllowedCommandList l{};
  ASSERT_EQ(permitcmd_read(&l), 0);
  EXPECT_EQ(l.count, 50);
  // Entry 49 is p49, so the first fifty entries are kept in file order.
  EXPECT_STREQ(l.entry[49].path, "/usr/bin/p49");
}

TEST_F(PermitcmdTest, DamagedFileIsIgnoredWhileTheModuleHoldsEntries) {
  const std::vector<std::string> damaged = {
      kHeader + std::string("bin/su\n1:0:0:0\n"),
      kHeader + std::string("/bin/su\n1:0:0\n"),
      kHeader + std::string("/bin/su\n1:0:0:0:0\n"),
      kHeader + std::string("/bin/su\n1:0:x:0\n"),
      kHeader + std::string("/bin/su\n1:7:0:1\n"),  // invalid entry
      kHeader + std::string("/bin/su\n"),           // second line missing
  };
  for (const auto& text : damaged) {
    AllowedCommandEntry none{};
    // Loading zero entries empties the module before each damaged text.
    ASSERT_EQ(_sys_load_permitcmd(&none, 0), 0);
    write_file(file_, text);
    AllowedCommandList l{};
    EXPECT_EQ(permitcmd_read(&l), -1) << text;
    AllowedCommandEntry e = cmd("/bin/ls", 1, 0, 0, 0);
    // With the module empty, a damaged file blocks edits and stays byte for byte as written.
    EXPECT_EQ(permitcmd_add(&e), -1) << text;  // edits fail until the file is mended
    EXPECT_EQ(read_file(file_), text);

    AllowedCommandEntry held = cmd("/bin/held", 1, 0, 0, 0);
    // Once the module holds an entry, reads and edits work from the module's list and ignore the
    // damaged file. The add appends /bin/ls after the held entry.
    ASSERT_EQ(_sys_load_permitcmd(&held, 1), 0);
    ASSERT_EQ(permitcmd_read(&l), 0) << text;
    EXPECT_EQ(l.count, 1);
    EXPECT_EQ(permitcmd_add(&e), 0) << text;
    EXPECT_EQ(module_paths(), (std::vector<std::string>{"/bin/held", "/bin/ls"}));
  }
}

TEST_F(PermitcmdTest, RefusedOrUnwrittenListsAreReported) {
  AllowedCommandEntry su = cmd("/bin/su", 1, 0, 0, 0);
  ASSERT_EQ(permitcmd_add(&su), 0);
  const std::string before = read_file(file_);

  // Makes the launcher fail a later module request with ENOMEM. The add must then report that
  // errno and leave both file and module unchanged.
  kmod_->fail_next(63, ENOMEM);
  AllowedCommandEntry ls = cmd("/bin/ls", 1, 0, 0, 0);
  errno = 0;
  EXPECT_EQ(permitcmd_add(&ls), -1);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(read_file(file_), before);
  EXPECT_EQ(module_paths(), std::vector<std::string>{"/bin/su"});

  // The module takes the list but the file cannot be replaced: said so, and
  // the module gets its previous list back, so module and file agree.
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  // A non-empty directory at the file's name cannot be renamed over, so the module's new list is
  // taken back.
  ASSERT_EQ(::mkdir(file_.c_str(), 0755), 0);
  write_file(file_ + "/keep", "");
  errno = 0;
  EXPECT_EQ(permitcmd_add(&ls), -1);
  EXPECT_EQ(errno, lerr::kRuleFileWrite);
  EXPECT_EQ(module_paths(), std::vector<std::string>{"/bin/su"});
  EXPECT_NE(fx_.read_syslog().find("is not written"), std::string::npos);
  errno = 0;
  EXPECT_EQ(permitcmd_clear(), -1);
  EXPECT_EQ(errno, lerr::kRuleFileWrite);
  EXPECT_EQ(module_paths(), std::vector<std::string>{"/bin/su"});
}

TEST_F(PermitcmdTest, ModuleNotLoaded) {
  kmod_->stop();
  AllowedCommandEntry su = cmd("/bin/su", 1, 0, 0, 0);
  AllowedCommandList l{};
  // All five calls run while the initializer list is built, before the loop checks them.
  for (int r : {permitcmd_add(&su), permitcmd_modify(&su), permitcmd_delete(&su), permitcmd_clear(),
                permitcmd_read(&l)}) {
    EXPECT_EQ(r, -1);
  }
  errno = 0;
  permitcmd_read(&l);
  EXPECT_EQ(errno, lerr::kModuleNotLoaded);
  // No operation created the file while the module was stopped.
  EXPECT_NE(::access(file_.c_str(), F_OK), 0);
}

TEST(PermitcmdList, Operations) {
  AllowedCommandList l{};
  AllowedCommandEntry a = cmd("/a", 1, 0, 0, 0), b = cmd("/b", 1, 0, 0, 0), c = cmd("/c", 1, 0, 0, 0);
  // Deleting from an empty list fails.
  EXPECT_EQ(permitcmd_list_delete("/a", &l), -1);
  for (auto* e : {&a, &b, &c}) ASSERT_EQ(permitcmd_list_add(e, &l), 0);
  // A second entry with the same path is refused.
  EXPECT_EQ(permitcmd_list_add(&b, &l), -1);
  AllowedCommandEntry b2 = cmd("/b", 3, 7, 2, 1);
  ASSERT_EQ(permitcmd_list_modify(&b2, &l), 0);
  EXPECT_EQ(l.entry[1].new_level, 2);
  AllowedCommandEntry d = cmd("/d", 1, 0, 0, 0);
  EXPECT_EQ(permitcmd_list_modify(&d, &l), -1);
  // Delete shifts the later entries down in order and zeroes the slot left at the end.
  ASSERT_EQ(permitcmd_list_delete("/a", &l), 0);
  EXPECT_EQ(l.count, 2);
  EXPECT_STREQ(l.entry[0].path, "/b");
  EXPECT_STREQ(l.entry[1].path, "/c");
  EXPECT_EQ(l.entry[2].path[0], '\0');  // the freed slot is zeroed
}

}  // namespace
}  // namespace kv
