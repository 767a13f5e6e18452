// The directory made for one kvupdate run in the update directory: what is
// given to kvupdate is always in the directory the agent made itself.
#include "core/kvupdate_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kv/seams.h"
#include "swap_at_stop.h"

namespace kv {
namespace {

using test::FixtureRoot;

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Another user's directory renamed in at the run's name just after it was
// made (an update directory others may write): no file is linked into it,
// its owner and mode stay, and the run is refused, never given a path in it.
TEST(KvupdatePath, AnotherUsersDirectoryRenamedInAfterTheMkdirIsNeverTheRunsDirectory) {
  if (!test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory another owner";
  FixtureRoot fx;
  const std::string update = fx.base() + "/update", theirs = fx.base() + "/theirs";
  ASSERT_EQ(::mkdir(update.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(update.c_str(), 0777), 0);
  ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
  ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
  const std::string upload = fx.base() + "/upload";
  {
    const int fd = ::open(upload.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0700);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "#!/bin/sh\n", 10), 10);
    ::close(fd);
  }
  int status = -1;
  ASSERT_TRUE(test::swapped_at_stop(
      "made_dir",
      [&] {
        const int dir = ::open(update.c_str(), O_RDONLY | O_DIRECTORY);
        const int file = ::open(upload.c_str(), O_RDONLY);
        KvupdatePath given;
        const bool made = given.make(dir, update, file, "kvupdate.bin");
        // Held, as a run holds it, for the test to look at its end.
        ::_exit(made ? 1 : 0);
      },
      [&] {
        const std::vector<std::string> made = entries(update);
        ASSERT_EQ(made.size(), 1u);
        ASSERT_EQ(::rmdir((update + "/" + made[0]).c_str()), 0);
        ASSERT_EQ(::rename(theirs.c_str(), (update + "/" + made[0]).c_str()), 0);
      },
      &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a run was given a path in their directory";
  const std::vector<std::string> left = entries(update);
  ASSERT_EQ(left.size(), 1u);
  const std::string at = update + "/" + left[0];
  struct stat st {};
  ASSERT_EQ(::lstat(at.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_TRUE(entries(at).empty()) << "the upload was linked into their directory";
}

}  // namespace
}  // namespace kv
