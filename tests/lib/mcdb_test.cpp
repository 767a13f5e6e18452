#include "kv/mcdb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "fixture_root.h"
#include "locked_writer.h"
#include "overtaken_read.h"
#include "kill_step.h"
#include "kmod_launcher.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/seams.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

constexpr int kOpLoadMc = 21;

MlsCategoryEntry cat(int cid, std::initializer_list<uint8_t> chain, uint8_t type = kCatTypeOrdinary,
                     const char* name = nullptr) {
  MlsCategoryEntry e{};
  e.cid = cid;
  e.depth = static_cast<int8_t>(chain.size() - 1);
  e.type = type;
  std::string n = name ? name : "cat" + std::to_string(cid);
  std::strncpy(e.name, n.c_str(), 32);
  size_t i = 0;
  for (uint8_t c : chain) e.chain[i++] = c;
  return e;
}

std::string bytes(const std::vector<MlsCategoryEntry>& recs) {
  return std::string(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(MlsCategoryEntry));
}

std::vector<MlsCategoryEntry> base() { return {mcdb_root_entry(), mcdb_sysadmins_entry()}; }

std::vector<MlsCategoryEntry> module_list() {
  std::vector<MlsCategoryEntry> buf(200);
  int n = static_cast<int>(buf.size());
  if (_sys_list_mc(buf.data(), &n) != 0) return {};
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The child under a parent, as the console hands it to mcdb_add.
MlsCategoryEntry child_of(const MlsCategoryEntry& parent, const char* name) {
  MlsCategoryEntry e{};
  std::strncpy(e.name, name, 32);
  e.type = kCatTypeOrdinary;
  e.depth = parent.depth;
  std::memcpy(e.chain, parent.chain, sizeof e.chain);
  return e;
}

class McdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    file_ = fx_.kv_path("data", "mls_cat");
    bak_ = fx_.kv_path("data", ".mls_cat_bak");
  }
  void TearDown() override {
    mcdb_iter_end();
  }
  void put(const std::vector<MlsCategoryEntry>& recs) { write_file(file_, bytes(recs), 0444); }

  test::FixtureRoot fx_;
  std::string file_, bak_;
};

class McdbModuleTest : public McdbTest {
 protected:
  void SetUp() override {
    McdbTest::SetUp();
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
  }
  void TearDown() override {
    kmod_.reset();
    McdbTest::TearDown();
  }
  std::unique_ptr<test::KmodLauncher> kmod_;
};

TEST_F(McdbModuleTest, EmptyModuleIsLoadedFromTheFile) {
  std::vector<MlsCategoryEntry> list;
  errno = 0;
  EXPECT_EQ(mcdb_get_all(list, 0), -1);
  EXPECT_EQ(errno, lerr::kMcEntryLoad);

  auto three = base();
  three.push_back(cat(3, {1, 3}));
  put(three);
  ASSERT_EQ(mcdb_get_all(list, 0), 1);
  EXPECT_EQ(bytes(list), bytes(three));
  EXPECT_EQ(mcdb_get_all(list, 2), 0);  // not loaded: nothing

  auto one = cat(1, {1}, kCatTypeRoot, "ROOT");
  ASSERT_EQ(_sys_load_mc(&one, 1), 0);
  EXPECT_EQ(mcdb_get_all(list, 0), -1);
  EXPECT_EQ(errno, lerr::kMcdbInvalid);
}

// A read of every category overtaken by a store between the module's count
// and its list answers the old list or the new one, never the new list cut
// to the old count.
TEST_F(McdbModuleTest, AReadOvertakenByAStoreAnswersOneVersion) {
  ASSERT_TRUE(test_seams_built());
  auto old_list = base(), new_list = base();
  old_list.push_back(cat(3, {1, 3}));
  for (int cid = 4; cid <= 6; ++cid) new_list.push_back(cat(cid, {1, static_cast<uint8_t>(cid)}));
  ASSERT_EQ(mcdb_store(old_list.data(), static_cast<int>(old_list.size())), 1);
  const auto got = test::read_overtaken(
      "policy_module_counted",
      [] {
        std::vector<MlsCategoryEntry> list;
        return mcdb_get_all(list, 0) == 1 ? bytes(list) : std::string("failed");
      },
      [&] { ASSERT_EQ(mcdb_store(new_list.data(), static_cast<int>(new_list.size())), 1); });
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == bytes(old_list) || *got == bytes(new_list)) << got->size() << " bytes";
}

TEST_F(McdbModuleTest, AddDownToTheLastLevel) {
  auto start = base();
  ASSERT_EQ(mcdb_store(start.data(), 2), 1);
  MlsCategoryEntry parent = mcdb_root_entry();
  for (int depth = 1; depth <= 15; ++depth) {
    MlsCategoryEntry c = child_of(parent, ("level" + std::to_string(depth)).c_str());
    ASSERT_EQ(mcdb_add(&c, 0), 1) << depth;
    EXPECT_EQ(c.depth, depth);
    EXPECT_EQ(c.chain[depth], c.cid);
    EXPECT_EQ(c.chain[depth - 1], parent.cid);
    EXPECT_EQ(mcdb_chain_depth(c.chain), depth < 15 ? depth : -1);  // a full chain has no 0
    parent = c;
  }
  MlsCategoryEntry too_deep = child_of(parent, "sixteen");
  errno = 0;
  EXPECT_EQ(mcdb_add(&too_deep, 0), -1);
  EXPECT_EQ(errno, lerr::kCategoryChainFull);

  // The module and the file agree, and the file's backup is one step behind.
  EXPECT_EQ(module_list().size(), 17u);
  EXPECT_EQ(read_file(file_), bytes(module_list()));
  EXPECT_EQ(read_file(bak_).size(), 16 * sizeof(MlsCategoryEntry));
}

TEST_F(McdbModuleTest, IdsRunOutAndAreReused) {
  auto all = base();
  for (int id = 3; id <= 127; ++id) all.push_back(cat(id, {1, static_cast<uint8_t>(id)}));
  ASSERT_EQ(mcdb_store(all.data(), static_cast<int>(all.size())), 1);
  MlsCategoryEntry c = child_of(mcdb_root_entry(), "one more");
  errno = 0;
  EXPECT_EQ(mcdb_add(&c, 0), -1);
  EXPECT_EQ(errno, lerr::kCidCreate);

  MlsCategoryEntry gone = cat(50, {1, 50});
  ASSERT_EQ(mcdb_delete(&gone, 0), 1);
  MlsCategoryEntry c2 = child_of(mcdb_root_entry(), "reuse");
  ASSERT_EQ(mcdb_add(&c2, 0), 1);
  EXPECT_EQ(c2.cid, 50);
}

TEST_F(McdbModuleTest, AgentChecks) {
  auto start = base();
  start.push_back(cat(7, {1, 7}));
  ASSERT_EQ(mcdb_store(start.data(), 3), 1);
  struct Case {
    const char* what;
    std::function<int()> run;
    int code;
  } cases[] = {
      {"delete ROOT", [] { auto e = mcdb_root_entry(); return mcdb_delete(&e, 0); }, lerr::kCidReserved},
      {"delete SA", [] { auto e = mcdb_sysadmins_entry(); return mcdb_delete(&e, 0); }, lerr::kCidReserved},
      {"delete missing", [] { auto e = cat(9, {1, 9}); return mcdb_delete(&e, 0); }, lerr::kCidNotFound},
      {"modify missing", [] { auto e = cat(9, {1, 9}); return mcdb_modify(&e, 0); }, lerr::kCidNotFound},
      {"get missing", [] { auto e = cat(9, {1, 9}); return mcdb_get(&e, 0); }, lerr::kCidNotFound},
      {"parent missing", [] { auto e = child_of(cat(9, {1, 9}), "x"); return mcdb_add(&e, 0); }, lerr::kCidNotFound},
      {"parent out of range", [] { auto e = child_of(cat(200, {1, 200}), "x"); return mcdb_add(&e, 0); },
       lerr::kInvalidCategory},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.run(), -1) << c.what;
    EXPECT_EQ(errno, c.code) << c.what;
  }
  EXPECT_EQ(bytes(module_list()), bytes(start));

  MlsCategoryEntry seven = cat(7, {1, 7}, kCatTypeOrdinary, "renamed");
  ASSERT_EQ(mcdb_modify(&seven, 0), 1);
  MlsCategoryEntry got{};
  got.cid = 7;
  ASSERT_EQ(mcdb_get(&got, 0), 1);
  EXPECT_STREQ(got.name, "renamed");
  EXPECT_EQ(mcdb_exists(7, 0), 1);

  ASSERT_EQ(mcdb_create_default(), 1);
  EXPECT_EQ(bytes(module_list()), bytes(base()));
  EXPECT_EQ(read_file(file_), bytes(base()));
}

TEST(McdbRecord, Validity) {
  struct Case {
    const char* what;
    int depth;
    uint8_t type;
    std::vector<uint8_t> chain;
    int valid;
  } cases[] = {
      {"ROOT", 0, 3, {1}, 1},
      {"under System Admins", 2, 2, {1, 2, 9}, 1},
      {"deepest", 15, 1, {1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 127}, 1},
      {"depth -7", -7, 1, {1, 3}, 0},
      {"depth -1", -1, 1, {1, 3}, 0},
      {"depth 16", 16, 1, {1, 3}, 0},
      {"type 0", 1, 0, {1, 3}, 0},
      {"type 4", 1, 4, {1, 3}, 0},
      {"type 9", 1, 9, {1, 3}, 0},
      {"own id 128", 1, 1, {1, 128}, 0},
      {"own id 200", 1, 1, {1, 200}, 0},
      {"ancestor 255", 2, 1, {1, 255, 3}, 0},
      {"beyond the depth is not read", 1, 1, {1, 3, 200}, 1},
  };
  for (const auto& c : cases) {
    MlsCategoryEntry e{};
    e.depth = static_cast<int8_t>(c.depth);
    e.type = c.type;
    for (std::size_t i = 0; i < c.chain.size(); ++i) e.chain[i] = c.chain[i];
    EXPECT_EQ(mcdb_entry_valid(e), c.valid) << c.what;
  }
}

TEST_F(McdbModuleTest, RefusedRecordsChangeNothing) {
  auto start = base();
  start.push_back(cat(7, {1, 7}));
  ASSERT_EQ(mcdb_store(start.data(), 3), 1);
  const std::string file = read_file(file_);
  MlsCategoryEntry deep = cat(7, {1, 7});
  deep.depth = 16;
  MlsCategoryEntry typed = cat(7, {1, 7}, 9);
  MlsCategoryEntry far = cat(7, {1, 200});
  MlsCategoryEntry child = child_of(cat(7, {1, 7}), "typed child");
  child.type = 9;
  struct Case {
    const char* what;
    std::function<int()> run;
  } cases[] = {
      {"modify depth 16", [&] { return mcdb_modify(&deep, 0); }},
      {"modify type 9", [&] { return mcdb_modify(&typed, 0); }},
      {"modify chain 200", [&] { return mcdb_modify(&far, 0); }},
      {"add type 9", [&] { return mcdb_add(&child, 0); }},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(c.run(), -1) << c.what;
    EXPECT_EQ(errno, lerr::kInvalidCategory) << c.what;
    EXPECT_EQ(bytes(module_list()), bytes(start)) << c.what;
    EXPECT_EQ(read_file(file_), file) << c.what;
  }
  // The tools' add stores nothing that is no category either.
  errno = 0;
  EXPECT_EQ(mcdb_file_add(&typed), -1);
  EXPECT_EQ(errno, lerr::kInvalidCategory);
  EXPECT_EQ(read_file(file_), file);
}

TEST_F(McdbModuleTest, RefusedLoadChangesNothing) {
  auto start = base();
  start.push_back(cat(3, {1, 3}));
  ASSERT_EQ(mcdb_store(start.data(), 3), 1);
  // A second store makes the backup a copy of the current file.
  ASSERT_EQ(mcdb_store(start.data(), 3), 1);
  const std::string file_before = read_file(file_), bak_before = read_file(bak_);

  // The agent's store.
  kmod_->fail_next(kOpLoadMc, EPERM);
  MlsCategoryEntry c = child_of(mcdb_root_entry(), "refused");
  errno = 0;
  EXPECT_EQ(mcdb_add(&c, 0), -1);
  EXPECT_EQ(errno, lerr::kMcdbUpload);
  EXPECT_EQ(bytes(module_list()), bytes(start));
  EXPECT_EQ(read_file(file_), file_before);
  EXPECT_EQ(read_file(bak_), bak_before);

  // The tools' edits.
  struct Edit {
    const char* what;
    std::function<int()> run;
  } edits[] = {
      {"add", [] { auto e = cat(4, {1, 4}); return mcdb_file_add(&e); }},
      {"delete", [] { auto e = cat(3, {1, 3}); return mcdb_file_delete(&e); }},
      {"rename", [] { auto e = cat(3, {1, 3}); return mcdb_file_modify(-1, "new", &e, nullptr); }},
      {"default", [] { return mcdb_write_default(); }},
  };
  for (const auto& e : edits) {
    kmod_->fail_next(kOpLoadMc, EPERM);
    errno = 0;
    EXPECT_EQ(e.run(), -1) << e.what;
    EXPECT_EQ(errno, lerr::kMcdbUpload) << e.what;
    EXPECT_EQ(bytes(module_list()), bytes(start)) << e.what;
    EXPECT_EQ(read_file(file_), file_before) << e.what;
    EXPECT_EQ(read_file(bak_), bak_before) << e.what;
  }

  // Without the injected failure the edit goes through everywhere.
  auto four = cat(4, {1, 4});
  ASSERT_EQ(mcdb_file_add(&four), 1);
  start.push_back(four);
  EXPECT_EQ(bytes(module_list()), bytes(start));
  EXPECT_EQ(read_file(file_), bytes(start));
  EXPECT_EQ(read_file(bak_), bytes(start));
}

// A module without categories cannot be given an empty list back, so a
// store into it writes the file first: a file that cannot be written leaves
// the module empty, and a list the module refuses is taken out of the file
// and its backup again. Either way the store fails and neither holds it.
TEST_F(McdbModuleTest, AStoreIntoAnEmptyModuleNeverStaysHalfDone) {
  auto three = base();
  three.push_back(cat(3, {1, 3}));
  put(base());
  write_file(bak_, bytes({mcdb_root_entry()}), 0444);
  const std::string file_before = read_file(file_);
  const std::string bak_before = read_file(bak_);
  struct Case {
    const char* what;
    std::function<void()> fail;
    int code;
  } cases[] = {
      {"the file write fails", nullptr, lerr::kTempCreate},
      {"the module refuses the list", [&] { kmod_->fail_next(kOpLoadMc, EIO); }, lerr::kMcdbUpload},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(_sys_count_mc(), 0);
    int r = 0, err = 0;
    if (c.fail) {
      c.fail();
      errno = 0;
      r = mcdb_store(three.data(), 3);
      err = errno;
    } else {
      const test::FileSizeLimit full(sizeof(MlsCategoryEntry) * 3 - 1);
      errno = 0;
      r = mcdb_store(three.data(), 3);
      err = errno;
    }
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, c.code);
    EXPECT_EQ(_sys_count_mc(), 0);
    EXPECT_EQ(read_file(file_), file_before);
    EXPECT_EQ(read_file(bak_), bak_before);
  }
  // Nothing in the way: module, file and backup (the previous file) follow.
  ASSERT_EQ(mcdb_store(three.data(), 3), 1);
  EXPECT_EQ(bytes(module_list()), bytes(three));
  EXPECT_EQ(read_file(file_), bytes(three));
  EXPECT_EQ(read_file(bak_), file_before);
}

// The distribution's store of the whole list (into a module that holds one,
// and into one that holds none), the agent's add and a tool's add through
// the file, each killed after each of its steps in turn (module calls and
// the file's write): the next read of the module's list leaves the module
// holding what the file holds, the old list or the new one, and no mark.
TEST_F(McdbModuleTest, AStoreOrEditKilledAnywhereLeavesModuleAndFileAgreeing) {
  ASSERT_TRUE(test_seams_built());
  auto three = base();
  three.push_back(cat(3, {1, 3}, kCatTypeOrdinary, "room"));
  struct Case {
    const char* what;
    bool module_empty;  // the module holds no list before
    std::function<int()> change;
  } cases[] = {
      {"store", false, [&] { return mcdb_store(three.data(), 3); }},
      {"store into an empty module", true, [&] { return mcdb_store(three.data(), 3); }},
      {"agent's add", false,
       [] {
         MlsCategoryEntry c = child_of(mcdb_root_entry(), "room");
         return mcdb_add(&c, 0);
       }},
      {"add through the file", false, [&] { return mcdb_file_add(&three[2]); }},
  };
  for (const auto& c : cases) {
    bool killed = true;
    for (int step = 1; killed; ++step) {
      SCOPED_TRACE(std::string(c.what) + ", killed after step " + std::to_string(step));
      ASSERT_LT(step, 40) << "it never completed";
      put(base());
      kmod_->reset();
      if (!c.module_empty) {
        ASSERT_EQ(mcdb_load_file(), 0);
      }
      killed = test::killed_at_step(step, [&] { return c.change() == 1; });
      const std::string file = read_file(file_);
      ASSERT_TRUE(file == bytes(base()) || file == bytes(three));
      std::vector<MlsCategoryEntry> list;
      ASSERT_EQ(mcdb_get_all(list, 0), 1);
      EXPECT_EQ(bytes(module_list()), file);
      EXPECT_NE(::access(pf_list_mark_path(file_).c_str(), F_OK), 0);
    }
  }
}

// A file that cannot be written (a file-size limit stops the write part-way)
// fails the agent's store with the write's code and puts the module's list
// back: module and file agree. Without the limit the same add lands in both.
TEST_F(McdbModuleTest, AFailedFileWriteIsAFailure) {
  put(base());
  std::vector<MlsCategoryEntry> list;
  ASSERT_EQ(mcdb_get_all(list, 0), 1);
  const std::string file_before = read_file(file_);

  struct sigaction ign {}, old_sa {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old_sa);
  rlimit old_lim{};
  ::getrlimit(RLIMIT_FSIZE, &old_lim);
  rlimit lim = old_lim;
  lim.rlim_cur = 2 * sizeof(MlsCategoryEntry) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  MlsCategoryEntry c = child_of(mcdb_root_entry(), "full");
  errno = 0;
  const int r = mcdb_add(&c, 0);
  const int err = errno;
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::sigaction(SIGXFSZ, &old_sa, nullptr);

  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, lerr::kTempCreate);
  EXPECT_EQ(bytes(module_list()), bytes(base()));
  EXPECT_EQ(read_file(file_), file_before);

  c = child_of(mcdb_root_entry(), "room");
  ASSERT_EQ(mcdb_add(&c, 0), 1);
  auto three = base();
  three.push_back(cat(3, {1, 3}, kCatTypeOrdinary, "room"));
  EXPECT_EQ(bytes(module_list()), bytes(three));
  EXPECT_EQ(read_file(file_), bytes(three));
}

TEST_F(McdbTest, MoveRules) {
  auto five = cat(5, {1, 5}), nine = cat(9, {1, 5, 9}), other = cat(6, {1, 6});
  put({mcdb_root_entry(), mcdb_sysadmins_entry(), five, other, nine});

  auto sa = mcdb_sysadmins_entry();
  MlsCategoryEntry moving = five;
  ASSERT_EQ(mcdb_file_modify(2, "", &moving, &sa), 1);
  EXPECT_EQ(moving.depth, 2);
  struct Want {
    int cid;
    std::vector<uint8_t> chain;
    int depth, type;
  };
  auto check = [&](const std::vector<Want>& wants) {
    for (const auto& w : wants) {
      MlsCategoryEntry* e = mcdb_find_id(w.cid);
      ASSERT_NE(e, nullptr) << w.cid;
      std::vector<uint8_t> chain(e->chain, e->chain + 16);
      std::vector<uint8_t> want = w.chain;
      want.resize(16, 0);
      EXPECT_EQ(chain, want) << w.cid;
      EXPECT_EQ(e->depth, w.depth) << w.cid;
      EXPECT_EQ(e->type, w.type) << w.cid;
    }
  };
  check({{5, {1, 2, 5}, 2, 2}, {9, {1, 2, 5, 9}, 3, 2}, {6, {1, 6}, 1, 1}});
  EXPECT_EQ(read_file(bak_), read_file(file_));  // an edit's backup mirrors it

  MlsCategoryEntry back = *mcdb_find_id(5);
  auto root = mcdb_root_entry();
  ASSERT_EQ(mcdb_file_modify(1, "again", &back, &root), 1);
  check({{5, {1, 5}, 1, 1}, {9, {1, 5, 9}, 2, 1}});
  EXPECT_STREQ(mcdb_find_id(5)->name, "again");
  EXPECT_STREQ(mcdb_find_id(9)->name, "cat9");

  MlsCategoryEntry r = *mcdb_find_id(9);
  ASSERT_EQ(mcdb_file_modify(-1, "renamed nine", &r, nullptr), 1);
  EXPECT_STREQ(mcdb_find_id(9)->name, "renamed nine");
  EXPECT_EQ(mcdb_file_modify(-1, "", &r, nullptr), -1);

  // A move that ends at depth 15 keeps a real depth.
  std::vector<uint8_t> deep_chain = {1};
  for (uint8_t id = 30; id < 44; ++id) deep_chain.push_back(id);
  MlsCategoryEntry deep{};
  deep.cid = 43;
  deep.depth = 14;
  deep.type = 1;
  std::copy(deep_chain.begin(), deep_chain.end(), deep.chain);
  auto leaf = cat(20, {1, 20});
  put({mcdb_root_entry(), mcdb_sysadmins_entry(), deep, leaf});
  ASSERT_EQ(mcdb_file_modify(43, "", &leaf, &deep), 1);
  EXPECT_EQ(leaf.depth, 15);
  EXPECT_EQ(mcdb_find_id(20)->depth, 15);
  EXPECT_EQ(mcdb_find_id(20)->chain[15], 20);
}

TEST_F(McdbTest, FileLookups) {
  put({mcdb_root_entry(), mcdb_sysadmins_entry(), cat(3, {1, 3}, 1, "ops"), cat(4, {1, 2, 4}, 2, "ops"),
       cat(5, {1, 5}, 1, "dev")});
  EXPECT_EQ(mcdb_name_free(1, 1, "ops"), 0);
  EXPECT_EQ(mcdb_name_free(2, 2, "ops"), 0);
  EXPECT_EQ(mcdb_name_free(1, 2, "dev"), 1);
  EXPECT_EQ(mcdb_name_free(1, 1, "new"), 1);
  EXPECT_EQ(mcdb_name_free(1, 1, nullptr), -1);
  EXPECT_EQ(mcdb_find_name("ops")->cid, 3);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(mcdb_find_name("nope"), nullptr);
  EXPECT_EQ(mcdb_find_id(0), nullptr);
  EXPECT_EQ(mcdb_free_id(), 6);

  // The iterator keeps answering none after the end until begun again.
  ASSERT_EQ(mcdb_iter_begin(), 1);
  int n = 0;
  while (mcdb_iter_next() != nullptr) ++n;
  EXPECT_EQ(n, 5);
  EXPECT_EQ(mcdb_iter_next(), nullptr);
  EXPECT_EQ(mcdb_iter_begin(), 1);
  EXPECT_NE(mcdb_iter_next(), nullptr);
  mcdb_iter_end();
}

TEST_F(McdbModuleTest, EditWhileThisProcessIterates) {
  auto start = base();
  ASSERT_EQ(mcdb_store(start.data(), 2), 1);
  ASSERT_EQ(mcdb_iter_begin(), 1);
  ASSERT_NE(mcdb_iter_next(), nullptr);
  auto three = cat(3, {1, 3});
  EXPECT_EQ(mcdb_file_add(&three), 1);  // this process's own read lock is no conflict
  EXPECT_NE(mcdb_iter_next(), nullptr);
  EXPECT_EQ(mcdb_iter_next(), nullptr);  // the reading keeps its two records
  mcdb_iter_end();
  start.push_back(three);
  EXPECT_EQ(bytes(module_list()), bytes(start));
  EXPECT_EQ(mcdb_find_id(3)->cid, 3);
}

TEST(McdbChain, Depth) {
  struct Case {
    std::vector<uint8_t> chain;
    int depth;
  } cases[] = {{{1, 2, 5}, 2}, {{1}, 0}, {{0, 2}, -1}, {std::vector<uint8_t>(16, 7), -1}, {{1, 0, 5}, 0}};
  for (const auto& c : cases) {
    uint8_t chain[16] = {};
    std::copy(c.chain.begin(), c.chain.end(), chain);
    EXPECT_EQ(mcdb_chain_depth(chain), c.depth);
  }
}

TEST_F(McdbTest, MissingFiles) {
  // The iterator writes the default file when neither file nor backup exists.
  EXPECT_EQ(mcdb_find_id(2)->cid, 2);
  EXPECT_EQ(read_file(file_), bytes(base()));
  EXPECT_EQ(read_file(bak_), bytes(base()));

  // Add with neither: the default file, and no category added.
  ::unlink(file_.c_str());
  ::unlink(bak_.c_str());
  auto c = cat(3, {1, 3});
  EXPECT_EQ(mcdb_file_add(&c), -1);
  EXPECT_EQ(read_file(file_), bytes(base()));

  // Delete with only the backup: restored, 2, then the edit on the next call.
  auto with3 = base();
  with3.push_back(c);
  ::unlink(file_.c_str());
  write_file(bak_, bytes(with3), 0444);
  EXPECT_EQ(mcdb_file_delete(&c), 2);
  EXPECT_EQ(read_file(file_), bytes(with3));
  EXPECT_EQ(mcdb_file_delete(&c), 1);
  EXPECT_EQ(read_file(file_), bytes(base()));

  // A rename the same way: 2 after the restore, nothing renamed yet.
  ::unlink(file_.c_str());
  write_file(bak_, bytes(with3), 0444);
  auto renamed = c;
  EXPECT_EQ(mcdb_file_modify(-1, "renamed", &renamed, nullptr), 2);
  EXPECT_EQ(read_file(file_), bytes(with3));
  EXPECT_EQ(mcdb_file_modify(-1, "renamed", &renamed, nullptr), 1);
  EXPECT_STREQ(mcdb_find_id(3)->name, "renamed");
  ::unlink(file_.c_str());
  ::unlink(bak_.c_str());
  EXPECT_EQ(mcdb_file_modify(-1, "again", &renamed, nullptr), -1);
  EXPECT_EQ(::access(file_.c_str(), F_OK), -1);

  // Add after a restore whose file already has the id.
  ::unlink(file_.c_str());
  write_file(bak_, bytes(with3), 0444);
  testing::internal::CaptureStdout();
  EXPECT_EQ(mcdb_file_add(&c), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "KORVANDEL: Category '3' already in use. Choose another.\n");
  EXPECT_EQ(read_file(file_), bytes(with3));

  // A file holding no whole record is replaced by the default one.
  write_file(file_, "short", 0444);
  auto c4 = cat(4, {1, 4});
  EXPECT_EQ(mcdb_file_add(&c4), -1);
  EXPECT_EQ(read_file(file_), bytes(base()));
}

// Neither file nor backup while another writer holds the list's lock and
// makes the file: the reader looks again once it has the lock and reads that
// file, never replacing it with the default one.
TEST_F(McdbTest, TheDefaultFileNeverReplacesOneMadeWhileTheReaderWaited) {
  auto with3 = base();
  with3.push_back(cat(3, {1, 3}));
  test::LockedWriter writer(test::list_lock(file_), [&] {
    write_file(file_ + ".new", bytes(with3), 0444);
    return ::rename((file_ + ".new").c_str(), file_.c_str()) == 0;
  });
  const MlsCategoryEntry* found = mcdb_find_id(3);
  ASSERT_TRUE(writer.finish());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->cid, 3);
  EXPECT_EQ(read_file(file_), bytes(with3));
}

}  // namespace
}  // namespace kv
