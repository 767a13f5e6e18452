// Once a writer has renamed its file into place the change is stored: what
// it finds after (a failed sync of the directory, another file already at the
// name) never turns that into a failure, or the caller would put its module
// or record back while the file holds the change.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kv/fileutil.h"
#include "kv/seams.h"
#include "swap_at_stop.h"
#include "write_fail_seam.h"

using kv::test::FixtureRoot;
using kv::test::read_file;
using kv::test::write_file;

namespace {

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A writer of the file dir/list with the content "new\n", keeping its
// previous content at the backup dir/list.old where it keeps one.
struct Writer {
  const char* name;
  std::function<int(const std::string& dir)> write;
  bool keeps_backup;
  // The name the first rename of the write goes to ("list" or "list.old").
  const char* first_installed;
};

int staged_write(const std::string& dir) {
  const kv::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  kv::StagedFile f;
  if (f.open(d.get(), "list") != 0) return -1;
  if (::write(f.fd(), "new\n", 4) != 4) return -1;
  return f.commit(0644);
}

int prepared_write(const std::string& dir) {
  struct stat made {};
  if (kv::prepare_file_via(dir + "/list", "new\n", 0644, dir + "/ltmp", &made) != 0) return -1;
  return kv::install_file_via(dir + "/list", dir + "/ltmp", made);
}

const Writer kWriters[] = {
    {"atomic_write_file", [](const std::string& d) { return kv::atomic_write_file(d + "/list", "new\n", 0644); },
     false, "list"},
    {"atomic_write_file with a backup",
     [](const std::string& d) { return kv::atomic_write_file(d + "/list", "new\n", 0644, d + "/list.old"); }, true,
     "list.old"},
    {"atomic_write_file_via with a backup",
     [](const std::string& d) {
       return kv::atomic_write_file_via(d + "/list", "new\n", 0644, d + "/ltmp", d + "/list.old");
     },
     true, "list.old"},
    {"StagedFile", staged_write, false, "list"},
    {"prepare_file_via and install_file_via", prepared_write, false, "list"},
};

}  // namespace

// Another file put at the installed name right after the rename (a directory
// others can write): the write answers done, and that file is left alone.
TEST(AtomicWriteStored, AFileAtTheNameRightAfterTheRenameIsNoFailure) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    FixtureRoot fx;
    const std::string dir = fx.base() + "/open";
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    write_file(dir + "/list", "old\n", 0644);
    const std::string swapped = dir + "/" + w.first_installed;
    int status = -1;
    ASSERT_TRUE(kv::test::swapped_at_stop(
        "installed", [&] { ::_exit(w.write(dir) == 0 ? 0 : errno == ESTALE ? 1 : 2); },
        [&] {
          write_file(dir + "/other", "other\n", 0644);
          ASSERT_EQ(::rename((dir + "/other").c_str(), swapped.c_str()), 0);
        },
        &status));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a stored change answered failure (1: ESTALE)";
    EXPECT_EQ(read_file(swapped), "other\n");
    if (w.keeps_backup) {
      EXPECT_EQ(read_file(dir + "/list"), "new\n");
    }
  }
}

// Every write, sync and rename of each writer failed in turn: a failure
// before the rename answers failure with the file and its backup as they
// were (a backup made already put back), one after it (the directory's
// sync) answers done, and is logged; no temporary is left either way.
TEST(AtomicWriteStored, EachFailedStepIsAnsweredByWhetherTheFileIsStored) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  for (const Writer& w : kWriters) {
    SCOPED_TRACE(w.name);
    FixtureRoot fx;
    fx.activate();
    kv::test::WriteFailSeam seam(fx.base() + "/fail");
    bool sync_failure_answered_done = false;
    for (int n = 1; n < 20; ++n) {
      SCOPED_TRACE("step " + std::to_string(n));
      const std::string dir = fx.base() + "/d" + std::to_string(n);
      ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
      write_file(dir + "/list", "old\n", 0644);
      write_file(dir + "/list.old", "older\n", 0644);
      seam.arm(n, EIO);
      const std::string log_before = fx.read_syslog();
      const int r = w.write(dir);
      const bool failed_a_step = seam.met();
      EXPECT_EQ(names_in(dir), (std::vector<std::string>{"list", "list.old"})) << "a temporary or copy was left";
      if (r != 0) {
        ASSERT_TRUE(failed_a_step) << "failed with no step failed, errno " << errno;
        EXPECT_EQ(read_file(dir + "/list"), "old\n");
        EXPECT_EQ(read_file(dir + "/list.old"), "older\n");
        continue;
      }
      EXPECT_EQ(read_file(dir + "/list"), "new\n");
      EXPECT_EQ(read_file(dir + "/list.old"), w.keeps_backup ? "old\n" : "older\n");
      if (!failed_a_step) break;
      const std::string logged = fx.read_syslog().substr(log_before.size());
      EXPECT_NE(logged.find("could not be synced"), std::string::npos) << logged;
      sync_failure_answered_done = true;
    }
    EXPECT_TRUE(sync_failure_answered_done) << "no failed directory sync was met";
  }
}
