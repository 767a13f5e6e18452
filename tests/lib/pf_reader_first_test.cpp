#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "fixture_root.h"
#include "kv/fileutil.h"
#include "kv/pf.h"
#include "proc_wait.h"

namespace kv {
namespace {

// A reader overtaken by writers marks that it wants the list's lock for one
// pass (the second byte of the list's readers' turn file). A writer that
// comes then waits for that pass instead of taking the lock first, and takes
// it once the reader is through.
TEST(PfReaderFirst, AWriterLetsAReaderThatWantsTheLockGoFirst) {
  test::FixtureRoot root;
  const std::string file = root.kv_path("data") + "/mls_cat";
  test::write_file(file, "old content", 0444);
  const std::string lock_path = pf_list_lock_path(file);
  const UniqueFd turn(::open((lock_path + "_read").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  ASSERT_GE(turn.get(), 0);
  ASSERT_EQ(fd_lock_cmd(turn.get(), F_OFD_SETLK, F_WRLCK, 1, SEEK_SET, 1), 0) << "the reader's want";

  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const PfListLock lock(file, 10000);
    ::_exit(lock.held() ? 0 : 1);
  }
  int st = 0;
  const test::ChildSeen seen = test::wait_ended_or_blocked(writer, {SYS_nanosleep, SYS_clock_nanosleep}, &st);
  EXPECT_EQ(seen, test::ChildSeen::kBlocked) << "the writer took the lock a reader wanted first";
  if (seen == test::ChildSeen::kBlocked) {
    // Still waiting: nobody holds the list's lock, the reader may take it.
    const UniqueFd lock_fd(::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    ASSERT_GE(lock_fd.get(), 0);
    EXPECT_EQ(fd_test_lock(lock_fd.get(), F_RDLCK, 0, SEEK_SET, 0), F_UNLCK);
    // The reader is through: the writer goes on.
    ASSERT_EQ(fd_lock_cmd(turn.get(), F_OFD_SETLK, F_UNLCK, 1, SEEK_SET, 1), 0);
    ASSERT_TRUE(::kv::test::child_within(writer, "the writer's end", &st));
  } else if (seen == test::ChildSeen::kTimedOut) {
    ::kill(writer, SIGKILL);
    ::waitpid(writer, &st, 0);
  }
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "the writer did not get the lock";
}

}  // namespace
}  // namespace kv
