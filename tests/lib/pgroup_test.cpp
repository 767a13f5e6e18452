/*
 * Tests for the policy-group list, a text file of "id:name" lines read by pgroup_read and changed
 * by pgroup_add, pgroup_rename, pgroup_delete and pgroup_delete_unused. Each test writes the
 * file's bytes directly under a fixture root, makes one call, and compares the return value, errno
 * and the file's bytes after. The cases cover parsing and rejecting lines, the 512-entry limit,
 * names the writer must refuse, and changes made while another process holds the list's lock or is
 * partway through a change of several lists.
 */
#include "kv/pgroup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/policy_journal.h"
#include "kv/policy_list.h"
#include "locked_writer.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

class PgroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    file_ = fx_.kv_path("data", "policy_group");
    bak_ = fx_.kv_path("data", ".policy_group_bak");
  }
  // Reads the list through pgroup_read and checks that the count it reports matches the vector; n
  // starts at -1, so a count that is never set fails the check.
  std::vector<PolicyGroupEntry> groups() {
    std::vector<PolicyGroupEntry> v;
    int n = -1;
    EXPECT_EQ(pgroup_read(&v, &n), 0);
    EXPECT_EQ(n, static_cast<int>(v.size()));
    return v;
  }
  test::FixtureRoot fx_;
  std::string file_, bak_;
};

TEST_F(PgroupTest, AddTakesTheLowestFreeId) {
  EXPECT_TRUE(groups().empty());  // no file yet
  ::umask(0);
  EXPECT_EQ(pgroup_add("Web"), 1);
  EXPECT_EQ(read_file(file_), "1:Web\n");
  // With the umask cleared above, the 0644 checked here is the mode the writer asks for, not one
  // narrowed by the process mask.
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // Ids 1, 2 and 4 are taken, so the lowest free id is 3, and the new line is appended after the
  // others rather than sorted in.
  write_file(file_, "1:a\n2:b\n4:d\n");
  EXPECT_EQ(pgroup_add("c"), 3);
  EXPECT_EQ(read_file(file_), "1:a\n2:b\n4:d\n3:c\n");
  EXPECT_EQ(read_file(bak_), "1:a\n2:b\n4:d\n");  // the previous version

  // Ids 1 to 512 are all taken, which leaves no free id, so the add fails with kListFull instead
  // of using 513.
  std::string all;
  for (int i = 1; i <= 512; ++i) all += std::to_string(i) + ":g" + std::to_string(i) + "\n";
  write_file(file_, all);
  errno = 0;
  EXPECT_EQ(pgroup_add("x"), -1);
  EXPECT_EQ(errno, lerr::kListFull);
}

TEST_F(PgroupTest, ReadingLines) {
  // Comment and blank lines are skipped and spaces around the id are trimmed; the name keeps its
  // inner colon and its leading spaces ("  lead") but loses trailing spaces ("Web:servers").
  write_file(file_, "# groups\n\n 7 :Web:servers  \n8:  lead\n");
  auto v = groups();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0].id, 7);
  EXPECT_STREQ(v[0].name, "Web:servers");
  EXPECT_STREQ(v[1].name, "  lead");

  // Each file is rejected as a whole: an empty name, no colon, a non-numeric id, a negative id, a
  // missing id, and an id beyond int range.
  for (const char* bad : {"7:\n", "7\n", "x:web\n", "-1:web\n", ":web\n", "99999999999:web\n"}) {
    write_file(file_, bad);
    std::vector<PolicyGroupEntry> out;
    int n = 0;
    errno = 0;
    EXPECT_EQ(pgroup_read(&out, &n), -1) << bad;
    EXPECT_EQ(errno, lerr::kRuleFileInvalid) << bad;
  }
  ::unlink(file_.c_str());
  // A directory where the file should be counts as invalid; it is not read as an empty list.
  ASSERT_EQ(::mkdir(file_.c_str(), 0755), 0);
  std::vector<PolicyGroupEntry> out;
  int n = 0;
  EXPECT_EQ(pgroup_read(&out, &n), -1);
  EXPECT_EQ(errno, lerr::kRuleFileInvalid);
}

TEST_F(PgroupTest, SixHundredLinesReadAsTheFirst512) {
  std::string text;
  for (int i = 1; i <= 600; ++i) text += std::to_string(i) + ":g" + std::to_string(i) + "\n";
  write_file(file_, text);
  auto v = groups();
  ASSERT_EQ(v.size(), 512u);
  EXPECT_EQ(v.back().id, 512);
  ASSERT_EQ(pgroup_rename(1, "first"), 0);
  EXPECT_EQ(groups().size(), 512u);  // the rest is dropped by the write
  EXPECT_EQ(read_file(file_).find("513:"), std::string::npos);
}

TEST_F(PgroupTest, RenameAndDelete) {
  write_file(file_, "1:a\n2:b\n");
  // A 40-character name is stored cut to 31 characters; deleting every group leaves an empty file,
  // and deleting again gives kEntryNotFound.
  const std::string forty(40, 'n');
  ASSERT_EQ(pgroup_rename(2, forty.c_str()), 0);
  EXPECT_EQ(read_file(file_), "1:a\n2:" + std::string(31, 'n') + "\n");
  ASSERT_EQ(pgroup_delete(1), 0);
  ASSERT_EQ(pgroup_delete(2), 0);
  EXPECT_EQ(read_file(file_), "");
  errno = 0;
  EXPECT_EQ(pgroup_delete(2), -1);
  EXPECT_EQ(errno, lerr::kEntryNotFound);
  EXPECT_EQ(pgroup_rename(5, "x"), -1);
  EXPECT_EQ(errno, lerr::kEntryNotFound);
}

// An empty name, one with a newline, or one with a trailing space would read back differently, so
// add and rename refuse it with EINVAL and the file is left as it was.
TEST_F(PgroupTest, WriterRefusesNamesTheReaderWouldChange) {
  write_file(file_, "1:a\n");
  for (const char* bad : {"", "two\nlines", "trailing "}) {
    errno = 0;
    EXPECT_EQ(pgroup_add(bad), -1) << bad;
    EXPECT_EQ(errno, EINVAL) << bad;
    EXPECT_EQ(pgroup_rename(1, bad), -1) << bad;
  }
  EXPECT_EQ(read_file(file_), "1:a\n");
  PolicyGroupEntry g{};
  g.id = -3;
  std::strcpy(g.name, "x");
  EXPECT_EQ(pgroup_write(&g, 1), -1);
  EXPECT_EQ(pgroup_write(nullptr, 1), -1);
  EXPECT_EQ(pgroup_free_id(&g, 1), 1);
}

// A delete that looks first: whatever the look answers other than "unused"
// changes nothing, and its answer is the result.
TEST_F(PgroupTest, ADeleteThatFindsTheGroupInUseOrCannotLookChangesNothing) {
  // in_use is what the look returns (1 in use, 0 unused, -1 failed with errno set); code is
  // checked only when the expected result is negative.
  struct Case {
    const char* what;
    int id;
    int in_use;
    int result;
    int code;
    const char* after;
  };
  const Case cases[] = {
      {"unused", 2, 0, 0, 0, "1:a\n9:z\n"},
      {"in use", 2, 1, 1, 0, "1:a\n2:b\n9:z\n"},
      {"the look failed", 2, -1, -1, lerr::kModuleNotLoaded, "1:a\n2:b\n9:z\n"},
      {"not listed", 3, 0, -1, lerr::kEntryNotFound, "1:a\n2:b\n9:z\n"},
  };
  for (const Case& c : cases) {
    write_file(file_, "1:a\n2:b\n9:z\n");
    errno = 0;
    const int r = pgroup_delete_unused(c.id, [&] {
      if (c.in_use < 0) errno = lerr::kModuleNotLoaded;
      return c.in_use;
    });
    // errno is captured at once, since the checks and file reads after this may change it.
    const int code = errno;
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(c.result < 0 ? code : 0, c.code) << c.what;
    EXPECT_EQ(read_file(file_), c.after) << c.what;
  }
}

// Another writer holds the file's lock and adds a group while a change
// waits: the change reads the file only once it has the lock, so both stay.
TEST_F(PgroupTest, ChangeNeverWritesOverAGroupAddedWhileItWaited) {
  struct Case {
    const char* what;
    std::function<bool()> change;
    const char* after;
  };
  const Case cases[] = {
      {"add", [] { return pgroup_add("c") == 3; }, "1:a\n2:b\n9:z\n3:c\n"},
      {"rename", [] { return pgroup_rename(2, "B") == 0; }, "1:a\n2:B\n9:z\n"},
      {"rename the one added", [] { return pgroup_rename(9, "Z") == 0; }, "1:a\n2:b\n9:Z\n"},
      {"delete", [] { return pgroup_delete(1) == 0; }, "2:b\n9:z\n"},
  };
  // The writer's version swaps in by renaming a complete ".new" file. Every expected result keeps
  // 9:z, and the add takes 3, the lowest free id among 1, 2 and 9.
  for (const Case& c : cases) {
    write_file(file_, "1:a\n2:b\n");
    test::LockedWriter writer(test::list_lock(file_), [&] {
      write_file(file_ + ".new", "1:a\n2:b\n9:z\n");
      return ::rename((file_ + ".new").c_str(), file_.c_str()) == 0;
    });
    EXPECT_TRUE(c.change()) << c.what;
    ASSERT_TRUE(writer.finish()) << c.what;
    EXPECT_EQ(read_file(file_), c.after) << c.what;
  }
}

// A read of the policy groups beside a live change of several file-policy
// lists (all three locks held, the old files kept by its links and its
// mark, the new policy groups renamed in): what the change keeps is a live
// writer's, not a killed one's, so the read puts nothing back; the change
// then completes with its new file.
TEST_F(PgroupTest, AReadBesideALiveChangeOfSeveralListsLeavesItsFilesAlone) {
  write_file(file_, "1:old\n");
  const std::string kept = fx_.kv_path("data", ".policy_group_before");
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The exit code tells the parent which step failed: 2 for a lock or the journal, 3 for the
    // write, 4 for the pipe handshake.
    int code = 0;
    {
      // The inner block makes the locks and the journal go out of scope before _exit, which runs
      // no destructors; this is where the change completes.
      const PolicyListLock a(kFileGroupFileName), b(kFileAclFileName), c(kPolicyGroupFileName);
      const PolicyJournal journal;
      const PolicyGroupEntry g{2, "new"};
      char x = 1;
      if (!a.held() || !b.held() || !c.held() || !journal.ok())
        code = 2;
      else if (pgroup_write(&g, 1) != 0)
        code = 3;
      else if (::write(go[1], &x, 1) != 1 || ::read(done[0], &x, 1) != 1)
        code = 4;
    }  // the journal ends: the change is done
    ::_exit(code);
  }
  char x = 0;
  ASSERT_EQ(::kv::test::byte_within(go[0], &x), 1) << "the change did not begin within 60 s";
  // The kept link exists only while the change is live, so finding it proves the read below really
  // runs beside an unfinished change.
  ASSERT_EQ(::access(kept.c_str(), F_OK), 0) << "the change keeps no link";
  const auto v = groups();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_STREQ(v[0].name, "new") << "the read put the old file back under a live change";
  EXPECT_EQ(read_file(file_), "2:new\n");
  EXPECT_EQ(::access(kept.c_str(), F_OK), 0) << "the read took the live change's links";
  // Tells the child to leave its block, which ends the journal and releases the locks.
  ASSERT_EQ(::write(done[1], &x, 1), 1);
  int st = 0;
  ASSERT_TRUE(::kv::test::child_within(writer, "the writer's end", &st));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(read_file(file_), "2:new\n");
  EXPECT_NE(::access(kept.c_str(), F_OK), 0) << "the completed change left its link";
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace kv
