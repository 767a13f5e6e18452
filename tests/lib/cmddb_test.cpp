#include "kv/cmddb.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/reza.h"
#include "kv/seams.h"
#include "write_fail_seam.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

// The module operation that loads the list; the tests arm failures on it with fail_next and read
// its call count with count.
constexpr int kOpLoadRstcmd = 26;

// Starts from a zeroed record. strncpy copies up to the whole name field, so a name that fills the
// field is left without a terminator. The flag is cut to one byte.
RestrictedCommandEntry cmd(const std::string& name, int flag) {
  RestrictedCommandEntry e{};
  std::strncpy(e.name, name.c_str(), sizeof e.name);
  e.flag = static_cast<uint8_t>(flag);
  return e;
}

// Copies the vector's storage as it lies in memory, so the result is the on-disk form; with
// 64-byte records, three entries give 192 bytes.
std::string bytes(const std::vector<RestrictedCommandEntry>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(RestrictedCommandEntry));
}

// The names in file order, with their flags.
std::string order(const std::string& file) {
  // Only whole 64-byte records are rendered, and a trailing partial record is ignored. Each name
  // is read for at most 63 bytes, and a nonzero byte 63 gives "+": {Y1 flag 1, N1 flag 0} becomes
  // "Y1+,N1-".
  std::string out;
  for (size_t i = 0; i + 64 <= file.size(); i += 64) {
    if (!out.empty()) out += ',';
    out += std::string(file.data() + i, strnlen(file.data() + i, 63)) + (file[i + 63] ? "+" : "-");
  }
  return out;
}

// The directory's names, without the list's lock file (".<name>_lock",
// which stays beside the list by design) and its readers' turn file.
std::vector<std::string> dir_entries(const std::string& dir) {
  // The names are sorted so that two listings compare equal whatever order readdir returns. The
  // backup ".cmd_file_bak" is kept, so a temporary file left behind shows up as an extra name.
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  while (dirent* e = ::readdir(d.get())) {
    const std::string n = e->d_name;
    if (n == "." || n == ".." || (n[0] == '.' && (n.ends_with("_lock") || n.ends_with("_lock_read")))) continue;
    names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

class CmddbTest : public ::testing::Test {
 protected:
  // The fixture is activated before the launcher is built from it and before cmddb_init_paths
  // runs. The test stops if reza_get_root does not report 1.
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
    ASSERT_EQ(reza_get_root(), 1);
    cmddb_init_paths();
    file_ = fx_.kv_path("data", "cmd_file");
    bak_ = fx_.kv_path("data", ".cmd_file_bak");
  }
  void TearDown() override { cmddb_iter_end(); }
  // Replaces the list file outright, with mode 0444, without going through cmddb or the module.
  void put(const std::vector<RestrictedCommandEntry>& v) { write_file(file_, bytes(v), 0444); }
  test::FixtureRoot fx_;
  std::unique_ptr<test::KmodLauncher> kmod_;
  std::string file_, bak_;
};

// The flags alternate with i, so the 25 odd-numbered commands carry flag 1. The 51st add is
// refused as full.
TEST_F(CmddbTest, FiftyThenFull) {
  for (int i = 0; i < 50; ++i) {
    auto e = cmd("/bin/c" + std::to_string(i), i % 2);
    ASSERT_EQ(cmddb_add(&e), 0) << i;
  }
  auto more = cmd("/bin/more", 1);
  errno = 0;
  EXPECT_EQ(cmddb_add(&more), -1);
  EXPECT_EQ(errno, lerr::kCmddbFull);
  // Flag-1 records stand ahead of every flag-0 record.
  const std::string file = read_file(file_);
  ASSERT_EQ(file.size(), 50 * 64u);
  // Records 0 to 24 must hold the flag-1 entries and records 25 to 49 the flag-0 ones.
  for (size_t i = 0; i < 50; ++i) EXPECT_EQ(file[i * 64 + 63], i < 25 ? 1 : 0) << i;
  EXPECT_EQ(read_file(bak_), file);
  auto dup = cmd("/bin/c3", 0);
  // Deleting one command frees a slot, so the refused add that follows is refused for the
  // duplicate name, not for lack of room.
  EXPECT_EQ(cmddb_delete("/bin/c4"), 0);
  errno = 0;
  EXPECT_EQ(cmddb_add(&dup), -1);
  EXPECT_EQ(errno, lerr::kCmdExists);
}

// Each case rewrites the same three records first. An add with flag 1 goes after the last flag-1
// record, and an add with flag 0 goes at the end. A modify moves the entry to the place an add
// with its new flag would take, so Y1 moves behind Y2.
TEST_F(CmddbTest, OrderOfAddAndModify) {
  put({cmd("Y1", 1), cmd("Y2", 1), cmd("N1", 0)});
  auto y = cmd("new", 1);
  ASSERT_EQ(cmddb_add(&y), 0);
  EXPECT_EQ(order(read_file(file_)), "Y1+,Y2+,new+,N1-");
  put({cmd("Y1", 1), cmd("Y2", 1), cmd("N1", 0)});
  auto n = cmd("new", 0);
  ASSERT_EQ(cmddb_add(&n), 0);
  EXPECT_EQ(order(read_file(file_)), "Y1+,Y2+,N1-,new-");

  put({cmd("Y1", 1), cmd("Y2", 1), cmd("N1", 0)});
  auto m1 = cmd("Y1", 1);
  ASSERT_EQ(cmddb_modify(&m1), 0);
  EXPECT_EQ(order(read_file(file_)), "Y2+,Y1+,N1-");
  put({cmd("Y1", 1), cmd("Y2", 1), cmd("N1", 0)});
  auto m0 = cmd("Y1", 0);
  ASSERT_EQ(cmddb_modify(&m0), 0);
  EXPECT_EQ(order(read_file(file_)), "Y2+,N1-,Y1-");
  auto absent = cmd("zz", 0);
  errno = 0;
  EXPECT_EQ(cmddb_modify(&absent), -1);
  EXPECT_EQ(errno, lerr::kCmdNotExists);
  EXPECT_EQ(cmddb_delete("zz"), -1);
  EXPECT_EQ(errno, lerr::kCmdNotExists);
  // A null entry is refused with kCmdArgEmpty.
  EXPECT_EQ(cmddb_add(nullptr), -1);
  EXPECT_EQ(errno, lerr::kCmdArgEmpty);
}

// With the list file gone, the read falls back to the backup, which holds two records where the
// removed file held one.
TEST_F(CmddbTest, RestoreFromBackupAndMissingLists) {
  put({cmd("a", 1)});
  write_file(bak_, bytes({cmd("a", 1), cmd("b", 0)}), 0444);
  ::unlink(file_.c_str());
  RestrictedCommandList* list = cmddb_read_all();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 2);
  EXPECT_STREQ(list->entry[1].name, "b");
  // Ends this read before both files are removed for the next part.
  cmddb_iter_end();

  ::unlink(file_.c_str());
  ::unlink(bak_.c_str());
  auto m = cmd("a", 0);
  errno = 0;
  EXPECT_EQ(cmddb_modify(&m), -1);
  EXPECT_EQ(errno, lerr::kCmdNotExists);
  EXPECT_EQ(cmddb_delete("a"), -1);
  EXPECT_EQ(errno, lerr::kCmdNotExists);
  EXPECT_EQ(cmddb_load(), -1);
  EXPECT_EQ(cmddb_read_all(), nullptr);
  // With no list and no backup, an add still succeeds and writes a file holding just that record.
  ASSERT_EQ(cmddb_add(&m), 0);  // a list of one
  EXPECT_EQ(read_file(file_), bytes({m}));

  // A clear leaves an empty file, and reading an empty list gives null with kCmddbEmpty.
  ASSERT_EQ(cmddb_clear(), 0);
  EXPECT_EQ(read_file(file_), "");
  errno = 0;
  EXPECT_EQ(cmddb_read_all(), nullptr);
  EXPECT_EQ(errno, lerr::kCmddbEmpty);
}

// Each edit meets a module load that fails with EIO. It must return kCmddbUpload and leave the
// file, the backup and the directory's names unchanged, so no temporary file remains. Because
// nothing changes, every pass starts from the same two records.
TEST_F(CmddbTest, ARefusedLoadLeavesFileAndBackupAndNoTemporary) {
  put({cmd("a", 1), cmd("b", 0)});
  write_file(bak_, bytes({cmd("a", 1), cmd("b", 0)}), 0444);
  const auto before = dir_entries(fx_.kv_path("data"));
  auto c = cmd("c", 1);
  struct {
    const char* what;
    std::function<int()> edit;
  } edits[] = {
      {"add", [&] { return cmddb_add(&c); }},
      {"modify", [&] { auto m = cmd("a", 0); return cmddb_modify(&m); }},
      {"delete", [&] { return cmddb_delete("b"); }},
      {"clear", [&] { return cmddb_clear(); }},
  };
  for (const auto& e : edits) {
    // Arms one failure for the next call of the load operation.
    kmod_->fail_next(kOpLoadRstcmd, EIO);
    errno = 0;
    EXPECT_EQ(e.edit(), -1) << e.what;
    EXPECT_EQ(errno, lerr::kCmddbUpload) << e.what;
    EXPECT_EQ(read_file(file_), bytes({cmd("a", 1), cmd("b", 0)})) << e.what;
    EXPECT_EQ(read_file(bak_), bytes({cmd("a", 1), cmd("b", 0)})) << e.what;
    EXPECT_EQ(dir_entries(fx_.kv_path("data")), before) << e.what;
  }
}

// The load copies the file to its backup whole or not at all: with less
// room than the file takes (a full disk) the backup stays the previous one,
// never the first part of the file.
TEST_F(CmddbTest, ALoadKeepsAWholeBackup) {
  // The 20 records take 1280 bytes, more than the 512-byte limit below.
  std::vector<RestrictedCommandEntry> list;
  for (int i = 0; i < 20; ++i) list.push_back(cmd("c" + std::to_string(i), i % 2));
  put(list);
  write_file(bak_, bytes({cmd("old", 1)}), 0444);
  {
    // The limit lasts only for this block. The load still reports success while the backup keeps
    // "old". The load after the block copies the whole list.
    const test::FileSizeLimit full(512);
    ASSERT_EQ(cmddb_load(), 0);
  }
  EXPECT_EQ(read_file(bak_), bytes({cmd("old", 1)}));
  ASSERT_EQ(cmddb_load(), 0);
  EXPECT_EQ(read_file(bak_), bytes(list));
}

// While the module is not loaded, edits change only the file; the load operation is never called.
TEST_F(CmddbTest, NotLoadedEditsWithoutAModuleCall) {
  kmod_->set_state(kModNotLoaded);
  auto a = cmd("a", 1);
  ASSERT_EQ(cmddb_add(&a), 0);
  ASSERT_EQ(cmddb_delete("a"), 0);
  ASSERT_EQ(cmddb_clear(), 0);
  EXPECT_EQ(kmod_->count(kOpLoadRstcmd), 0u);
}

// The file holds 60 records. The load accepts it, and the backup copies all 60, while read_all
// reports the 50 the module took.
TEST_F(CmddbTest, LoadReadsAtMostTheListAndBoundsNames) {
  std::vector<RestrictedCommandEntry> many;
  for (int i = 0; i < 60; ++i) many.push_back(cmd("/bin/x" + std::to_string(i), 1));
  // A 63-byte name with no terminator is read within its field.
  std::memset(many[0].name, 'n', sizeof many[0].name);
  put(many);
  ASSERT_EQ(cmddb_load(), 0);  // the module takes the first 50
  EXPECT_EQ(read_file(bak_), bytes(many));
  RestrictedCommandList* list = cmddb_read_all();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->count, 50);
  cmddb_iter_end();
  // The unterminated 63-byte name can be deleted by the same 63 characters, which leaves 59
  // records.
  EXPECT_EQ(cmddb_delete(std::string(63, 'n').c_str()), 0);
  EXPECT_EQ(read_file(file_).size(), 59 * 64u);

  // One stray byte after a whole record makes the file's size no multiple of 64, and an add is
  // then refused with kCmddbCountChanged.
  write_file(file_, bytes({cmd("a", 1)}) + "x", 0444);
  auto b = cmd("b", 1);
  errno = 0;
  EXPECT_EQ(cmddb_add(&b), -1);
  EXPECT_EQ(errno, lerr::kCmddbCountChanged);
}

// cmddb_write replaces the whole file, leaves the backup as the previous file and makes no module
// call. A count of 51 is refused.
TEST_F(CmddbTest, WholeListWriterKeepsThePreviousFile) {
  put({cmd("old", 1)});
  RestrictedCommandList list{};
  list.count = 2;
  list.entry[0] = cmd("p", 1);
  list.entry[1] = cmd("q", 0);
  ASSERT_EQ(cmddb_write(&list), 0);
  EXPECT_EQ(read_file(file_), bytes({cmd("p", 1), cmd("q", 0)}));
  EXPECT_EQ(read_file(bak_), bytes({cmd("old", 1)}));
  EXPECT_EQ(kmod_->count(kOpLoadRstcmd), 0u);
  list.count = 51;
  EXPECT_EQ(cmddb_write(&list), -1);
}

// Each edit with its first, second, ... write, sync or rename failing (the
// writers' fault seam), until one meets no failure: a failure leaves the
// file and its backup as they were, and done leaves the backup the mirror of
// the new file; the module always enforces what the file holds.
TEST_F(CmddbTest, AnEditWhoseBackupCannotFollowChangesNothing) {
  // Skips the test when the write-fail seam is not compiled in.
  if (!test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  const std::string control = fx_.base() + "/write_fail";
  const std::string old = bytes({cmd("cmd-alpha", 1), cmd("cmd-bravo", 0)});
  auto c = cmd("cmd-charlie", 1);
  const struct {
    const char* what;
    std::function<int()> edit;
    std::string after;
  } edits[] = {
      {"add", [&] { return cmddb_add(&c); }, bytes({cmd("cmd-alpha", 1), cmd("cmd-charlie", 1), cmd("cmd-bravo", 0)})},
      {"delete", [&] { return cmddb_delete("cmd-bravo"); }, bytes({cmd("cmd-alpha", 1)})},
  };
  test::WriteFailSeam seam(control);
  for (const auto& e : edits) {
    bool done = false;
    // Fault k fails the k-th write, sync or rename. Each pass restores the file and backup and
    // reloads the module. The loop stops once the armed fault is never reached, and it gives up
    // after 20 passes.
    for (int fault = 1; fault <= 20 && !done; ++fault) {
      SCOPED_TRACE(std::string(e.what) + ", fault " + std::to_string(fault));
      put({cmd("cmd-alpha", 1), cmd("cmd-bravo", 0)});
      write_file(bak_, old, 0444);
      ASSERT_EQ(cmddb_reload(), 0);
      seam.arm(fault, EIO);
      const int r = e.edit();
      // When the seam was not met, the edit ran every step without a fault, so this is the last
      // pass.
      done = !seam.met();  // the fault was never reached
      if (r == 0) {
        EXPECT_EQ(read_file(file_), e.after);
        EXPECT_EQ(read_file(bak_), e.after) << "done, with the backup left behind";
      } else {
        EXPECT_EQ(read_file(file_), old);
        EXPECT_EQ(read_file(bak_), old);
      }
      // Whatever the outcome, the module holds each name exactly when the file does.
      const std::string module = kmod_->dump(), file = read_file(file_);
      for (const char* name : {"cmd-bravo", "cmd-charlie"})
        EXPECT_EQ(module.find(name) != std::string::npos, file.find(name) != std::string::npos) << name << "\n" << module;
    }
    EXPECT_TRUE(done) << e.what << " still meets a fault after 20 steps";
  }
}

}  // namespace
}  // namespace kv
