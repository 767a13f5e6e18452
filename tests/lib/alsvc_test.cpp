#include "kv/alsvc.h"

#include <arpa/inet.h>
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
#include "kv/seams.h"
#include "locked_writer.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

ServiceRuleSet head(int id, const char* name, int count) {
  ServiceRuleSet s{};
  s.id = id;
  s.count = count;
  std::strncpy(s.name, name, sizeof s.name - 1);
  return s;
}

ServiceRuleEntry rule(const char* name, int v1, int v2, const char* addr) {
  ServiceRuleEntry e{};
  std::strncpy(e.name, name, sizeof e.name - 1);
  e.value1 = v1;
  e.value2 = v2;
  e.addr = inet_addr(addr);
  return e;
}

constexpr const char* kUserFile =
    "#\n# Service Restriction User Rules\n#\n\n"
    "[ALSVC]\n500:alice:2\ntelnet:1:0:10.0.0.0\nftp:0:1:192.168.1.20\n[/ALSVC]\n"
    "[ALSVC]\n501::1\nssh:3:4:0.0.0.0\n[/ALSVC]\n";

class AlsvcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    for (int t = 0; t < 3; ++t) files_[t] = fx_.kv_path("data", alsvc_file_name(t));
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
  }
  void TearDown() override { kmod_.reset(); }
  std::vector<ServiceRuleSet> module_sets(int type) {
    std::vector<ServiceRuleSet> v(16);
    int n = _sys_list_alsvc(type, 16, v.data());
    v.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return v;
  }
  test::FixtureRoot fx_;
  std::string files_[3];
  std::unique_ptr<test::KmodLauncher> kmod_;
};

TEST_F(AlsvcTest, ReadsSetsAndEntries) {
  write_file(files_[0], kUserFile);
  ServiceRuleList l;
  ASSERT_EQ(alsvc_read_file(kAlsvcUser, nullptr, &l), 0);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].head.id, 500);
  EXPECT_STREQ(l[0].head.name, "alice");
  EXPECT_EQ(l[0].head.count, 2);
  ASSERT_EQ(l[0].entries.size(), 2u);
  EXPECT_STREQ(l[0].entries[0].name, "telnet");
  EXPECT_EQ(l[0].entries[0].addr, htonl(0x0A000000));
  EXPECT_EQ(l[0].entries[1].value2, 1);
  EXPECT_STREQ(l[1].head.name, "");  // a set name may be empty

  // Names are cut to their fields; a bad address is kept as 255.255.255.255.
  write_file(files_[0], "[ALSVC]\n7:" + std::string(40, 'n') + ":1\n" + std::string(20, 'e') +
                            ":1:0:bad\n[/ALSVC]\n");
  ASSERT_EQ(alsvc_read_file(kAlsvcUser, nullptr, &l), 0);
  EXPECT_EQ(std::string(l[0].head.name), std::string(31, 'n'));
  EXPECT_EQ(std::string(l[0].entries[0].name), std::string(15, 'e'));
  EXPECT_EQ(l[0].entries[0].addr, 0xFFFFFFFFu);

  // A missing file is an empty list.
  ASSERT_EQ(alsvc_read_file(kAlsvcGroup, nullptr, &l), 0);
  EXPECT_TRUE(l.empty());
}

TEST_F(AlsvcTest, InvalidFiles) {
  const char* cases[] = {
      "[ALSVC]\n500:alice:2:x\ntelnet:1:0:10.0.0.0\nftp:1:0:10.0.0.1\n[/ALSVC]\n",  // extra header field
      "[ALSVC]\n500:alice:2\ntelnet:1:0:10.0.0.0\n[/ALSVC]\n",                     // one entry short
      "[ALSVC]\nx:alice:1\ntelnet:1:0:10.0.0.0\n[/ALSVC]\n",
      "[ALSVC]\n500:alice:1\ntelnet:-:0:10.0.0.0\n[/ALSVC]\n",    // a sign without digits
      "[ALSVC]\n500:alice:1\ntelnet:1:+2:10.0.0.0\n[/ALSVC]\n",   // only '-' may lead
      "[ALSVC]\n500:alice:1\ntelnet:1-:0:10.0.0.0\n[/ALSVC]\n",
      "[ALSVC]\n500:alice:1\ntelnet:-2147483649:0:10.0.0.0\n[/ALSVC]\n",
      "[ALSVC]\n-500:alice:1\ntelnet:1:0:10.0.0.0\n[/ALSVC]\n",   // ids stay unsigned
      "[ALSVC]\n500:alice:1\ntelnet:1:0:10.0.0.0:9\n[/ALSVC]\n",
      "[ALSVC]\n500:alice:1\ntelnet:1:0:10.0.0.0\n",                               // not closed
      "500:alice:1\ntelnet:1:0:10.0.0.0\n",                                        // no start line
      "[ALSVC]\n500:alice:99999\n[/ALSVC]\n",                                      // more entries than a set holds
  };
  for (const char* text : cases) {
    write_file(files_[0], text);
    ServiceRuleList l;
    errno = 0;
    EXPECT_EQ(alsvc_read_file(kAlsvcUser, nullptr, &l), -1) << text;
    EXPECT_EQ(errno, lerr::kRuleFileInvalid) << text;
  }
  ServiceRuleList l;
  EXPECT_EQ(alsvc_read_file(3, nullptr, &l), -1);
}

TEST_F(AlsvcTest, WriteRoundTrip) {
  ServiceRuleEntry a[2] = {rule("telnet", 1, 0, "10.0.0.0"), rule("ftp", 0, 1, "192.168.1.20")};
  ServiceRuleEntry b[1] = {rule("ssh", 3, 4, "0.0.0.0")};
  ServiceRuleSet ha = head(500, "alice", 2), hb = head(501, "", 1);
  ASSERT_EQ(alsvc_add_user(&ha, a), 0);
  ASSERT_EQ(alsvc_add_user(&hb, b), 0);
  ASSERT_EQ(alsvc_write(kAlsvcUser, nullptr), 0);
  EXPECT_EQ(read_file(files_[0]), kUserFile);
  struct stat st {};
  ASSERT_EQ(::stat(files_[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0444u);

  // Read back into an empty module: the same sets.
  kmod_->reset();
  EXPECT_EQ(alsvc_count_user(), 2);
  ServiceRuleEntry got[2]{};
  ASSERT_EQ(alsvc_entries_user(&ha, got), 2);
  EXPECT_EQ(std::memcmp(got, a, sizeof a), 0);

  // An empty type writes the header alone.
  ASSERT_EQ(alsvc_write(kAlsvcGroup, nullptr), 0);
  EXPECT_EQ(read_file(files_[1]), "#\n# Service Restriction Group Rules\n#\n\n");
}

// The module's values are signed: what is written with a '-' reads back,
// also into a module that lost its sets.
TEST_F(AlsvcTest, SignedValuesRoundTrip) {
  ServiceRuleEntry a[2] = {rule("ssh", -1, 2, "10.0.0.1"), rule("ftp", -2147483647 - 1, -7, "10.0.0.2")};
  ServiceRuleSet ha = head(500, "alice", 2);
  ASSERT_EQ(alsvc_add_user(&ha, a), 0);
  ASSERT_EQ(alsvc_write(kAlsvcUser, nullptr), 0);
  EXPECT_EQ(read_file(files_[0]),
            "#\n# Service Restriction User Rules\n#\n\n"
            "[ALSVC]\n500:alice:2\nssh:-1:2:10.0.0.1\nftp:-2147483648:-7:10.0.0.2\n[/ALSVC]\n");
  kmod_->reset();
  EXPECT_EQ(alsvc_count_user(), 1);
  ServiceRuleEntry got[2]{};
  ASSERT_EQ(alsvc_entries_user(&ha, got), 2);
  EXPECT_EQ(got[0].value1, -1);
  EXPECT_EQ(got[0].value2, 2);
  EXPECT_EQ(got[1].value1, INT32_MIN);
  EXPECT_EQ(got[1].value2, -7);
}

TEST_F(AlsvcTest, DefaultTypeHoldsExactlyOneSet) {
  ASSERT_EQ(alsvc_write(kAlsvcDefault, nullptr), 0);
  EXPECT_EQ(read_file(files_[2]), "#\n# Service Restriction Default Rules\n#\n\n");
  ServiceRuleEntry e[1] = {rule("any", 1, 1, "0.0.0.0")};
  ServiceRuleSet d0 = head(0, "default", 1);
  ASSERT_EQ(alsvc_add_def(&d0, e), 0);
  ASSERT_EQ(alsvc_write(kAlsvcDefault, nullptr), 0);
  const std::string one = read_file(files_[2]);
  EXPECT_NE(one.find("[ALSVC]\n0:default:1\nany:1:1:0.0.0.0\n[/ALSVC]\n"), std::string::npos);

  ServiceRuleSet d1 = head(1, "second", 1);
  ASSERT_EQ(alsvc_add_set(kAlsvcDefault, &d1, e), 0);
  EXPECT_EQ(alsvc_write(kAlsvcDefault, nullptr), -1);
  EXPECT_EQ(read_file(files_[2]), one);

  ASSERT_EQ(alsvc_delete_id(kAlsvcDefault, 1), 0);
  ASSERT_EQ(alsvc_delete_id_def(), 0);
  EXPECT_EQ(alsvc_count_sets(kAlsvcDefault), 0);
}

TEST_F(AlsvcTest, NamesThatWouldNotReadBackAreNotWritten) {
  ServiceRuleEntry e[1] = {rule("a:b", 1, 1, "0.0.0.0")};
  ServiceRuleSet s = head(5, "eve", 1);
  ASSERT_EQ(alsvc_add_set(kAlsvcGroup, &s, e), 0);
  write_file(files_[1], "old\n");
  errno = 0;
  EXPECT_EQ(alsvc_write(kAlsvcGroup, nullptr), -1);
  EXPECT_EQ(errno, lerr::kRuleEntryInvalid);
  EXPECT_EQ(read_file(files_[1]), "old\n");
}

// A write to another path reads the module only once a change of the list
// (holding the list's lock) is done, and renames its file only after any
// other writer of that file: it never saves half a change, nor lands inside
// another's.
TEST_F(AlsvcTest, WritesWaitForTheListsAndTheFilesWriters) {
  if (!test_seams_built()) GTEST_SKIP() << "the writer is stopped at its lock through a test seam";
  const std::string copy = fx_.kv_path("conf", "alsvc_user_copy");
  ServiceRuleEntry e[1] = {rule("ssh", 3, 4, "0.0.0.0")};
  const std::string one = "#\n# Service Restriction User Rules\n#\n\n[ALSVC]\n501:bob:1\nssh:3:4:0.0.0.0\n[/ALSVC]\n";
  struct Case {
    const char* name;
    std::string held;  // the file whose lock the other writer holds
  } cases[] = {{"the list's change", files_[0]}, {"the file's writer", copy}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kmod_->reset();
    const test::Interleaved run = test::interleave_at_lock(
        test::list_lock(c.held),
        [&] {
          ServiceRuleSet h = head(501, "bob", 1);
          return alsvc_add_set(kAlsvcUser, &h, e) == 0;
        },
        [&] { return alsvc_write(kAlsvcUser, copy.c_str()); });
    EXPECT_TRUE(run.waited);
    EXPECT_TRUE(run.changed);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(read_file(copy), one);
  }
}

TEST_F(AlsvcTest, EnsureLoadedAndDamagedFiles) {
  // No group file and an empty module: group operations see an empty type.
  EXPECT_EQ(alsvc_count_group(), 0);
  ServiceRuleSet buf[4];
  EXPECT_EQ(alsvc_list_group(4, buf), 0);

  // A damaged user file with an empty module: every user operation fails,
  // the module is left alone, until the file is mended.
  write_file(files_[0], "[ALSVC]\n500:alice:2:x\n");
  ServiceRuleEntry e[1] = {rule("ssh", 1, 1, "0.0.0.0")};
  ServiceRuleSet s = head(600, "bob", 1);
  EXPECT_EQ(alsvc_count_user(), -1);
  EXPECT_EQ(alsvc_add_user(&s, e), -1);
  EXPECT_EQ(alsvc_clear_user(), -1);
  EXPECT_EQ(alsvc_delete_id_user(500), -1);
  EXPECT_EQ(alsvc_count_sets(kAlsvcUser), 0);
  write_file(files_[0], kUserFile);
  EXPECT_EQ(alsvc_add_user(&s, e), 0);
  EXPECT_EQ(alsvc_count_user(), 3);

  // While the module holds sets the file is not read again.
  write_file(files_[0], "garbage\n");
  EXPECT_EQ(alsvc_count_user(), 3);
  EXPECT_EQ(alsvc_remove_user(&s), 0);
  EXPECT_EQ(alsvc_count_user(), 2);
}

TEST_F(AlsvcTest, RefusedSetEmptiesTheType) {
  // The second set has the first one's id: the module refuses it.
  write_file(files_[1], "[ALSVC]\n100:staff:1\nssh:1:1:0.0.0.0\n[/ALSVC]\n[ALSVC]\n100:again:1\nftp:1:1:0.0.0.0\n[/ALSVC]\n");
  ServiceRuleSet other = head(7, "keep", 1);
  ServiceRuleEntry e[1] = {rule("x", 1, 1, "0.0.0.0")};
  ASSERT_EQ(alsvc_add_set(kAlsvcUser, &other, e), 0);
  errno = 0;
  EXPECT_EQ(alsvc_load(kAlsvcGroup), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(alsvc_count_sets(kAlsvcGroup), 0);
  EXPECT_EQ(alsvc_count_sets(kAlsvcUser), 1);  // other types untouched

  // A file that cannot be read leaves the module as it was.
  ASSERT_EQ(alsvc_add_set(kAlsvcGroup, &other, e), 0);
  write_file(files_[1], "[ALSVC]\n");
  EXPECT_EQ(alsvc_load(kAlsvcGroup), -1);
  EXPECT_EQ(alsvc_count_sets(kAlsvcGroup), 1);
}

}  // namespace
}  // namespace kv
