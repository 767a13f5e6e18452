#include "kv/pf.h"

#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "fixture_root.h"
#include "kv/errors.h"
#include "kv/fileutil.h"
#include "kv/policy_list.h"
#include "kv/seams.h"
#include "pf_test_util.h"
#include "proc_wait.h"
#include "write_fail_seam.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

using test::dir_entries;
using test::inode_of;
using test::mode_of;

// How long a test waits for another process at most (a loaded machine
// included): a fault that keeps it from coming fails the test, named.
constexpr int kWaitLimitMs = 60000;

// Another process that holds a protected file open under a lock (flags as
// for pf_open_locked) until it is told to let go.
class Holder : public test::LockHolder {
 public:
  Holder(const std::string& path, int flags)
      : LockHolder([path, flags] { return pf_open_locked(path.c_str(), flags); },
                   [](int fd) { pf_unlock_close(fd); }) {}
};

class PfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = root_.kv_path("data");
    file_ = dir_ + "/mls_cat";
    backup_ = dir_ + "/.mls_cat_bak";
    write_file(file_, "old content", 0444);
  }
  // A writer in a child holds the list's lock until a reader asks writers
  // to let it go first (its turn file is made as it begins), so that
  // reader's next pass is the one under the read locks. Answers the child
  // once it holds the lock, or -1.
  pid_t hold_until_a_reader_asks() {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t writer = ::fork();
    if (writer == 0) {
      const PfListLock mine(file_);
      const char b = mine.held() ? '1' : '0';
      if (::write(ready[1], &b, 1) != 1) ::_exit(2);
      int turn = -1;
      for (int i = 0; i < 600000; ++i) {
        if (turn < 0) turn = ::open((pf_list_lock_path(file_) + "_read").c_str(), O_RDONLY | O_CLOEXEC);
        if (turn >= 0 && fd_test_lock(turn, F_RDLCK, 1, SEEK_SET, 1) == F_WRLCK) break;
        const timespec pause{0, 100000L};
        ::nanosleep(&pause, nullptr);
      }
      ::_exit(0);
    }
    char b = 0;
    const bool held = writer > 0 &&
                      test::read_within(ready[0], &b, 1, kWaitLimitMs, "the writer's word that it holds the lock") ==
                          1 &&
                      b == '1';
    ::close(ready[0]);
    ::close(ready[1]);
    if (writer > 0 && !held) {
      ::kill(writer, SIGKILL);
      ::waitpid(writer, nullptr, 0);
    }
    return held ? writer : -1;
  }
  // The reader child (run with a stop point where a lock take begins to
  // wait) must end with status 0 without ever stopping there.
  static void expect_reader_never_waited(pid_t reader, const char* waited, const char* failed) {
    int st = 0;
    ASSERT_TRUE(test::wait_child(reader, &st, WUNTRACED, kWaitLimitMs, "the reader to stop or end"));
    if (WIFSTOPPED(st)) {
      ::kill(reader, SIGKILL);
      ::waitpid(reader, &st, 0);
      ADD_FAILURE() << waited;
    } else {
      ASSERT_TRUE(WIFEXITED(st));
      EXPECT_EQ(WEXITSTATUS(st), 0) << failed;
    }
  }
  test::FixtureRoot root_;
  std::string dir_, file_, backup_;
};

TEST_F(PfTest, LockMatrixAcrossProcesses) {
  struct Case {
    int holder_flags;
    int request_flags;
    bool granted;
  } cases[] = {
      {0, 0, true},
      {0, O_RDWR, false},
      {O_RDWR, 0, false},
      {O_RDWR, O_RDWR, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("holder " + std::to_string(c.holder_flags) + " request " + std::to_string(c.request_flags));
    Holder h(file_, c.holder_flags);
    ASSERT_TRUE(h.locked());
    EXPECT_EQ(mode_of(file_), c.holder_flags ? 02644u : 02444u);
    errno = 0;
    int fd = pf_open_locked(file_.c_str(), c.request_flags);
    EXPECT_EQ(fd >= 0, c.granted);
    if (!c.granted) {
      EXPECT_EQ(errno, EWOULDBLOCK);
    }
    pf_unlock_close(fd);
    h.release();
    EXPECT_EQ(mode_of(file_), 0444u);
    EXPECT_EQ(read_file(file_), "old content");
  }
}

TEST_F(PfTest, ProbeKeepsOwnLock) {
  // Closing the probe descriptor must not drop the lock held through the
  // first descriptor: another process still cannot write-lock the file.
  int fd = pf_open_locked(file_.c_str(), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(pf_lock_conflicts(file_.c_str(), 0), 0);
  int fd2 = pf_open_locked(file_.c_str(), 0);  // a second reader in the same process
  ASSERT_GE(fd2, 0);
  pf_unlock_close(fd2);
  {
    Holder other(file_, O_RDWR);
    EXPECT_FALSE(other.locked());
  }
  // And the conflict is seen from this side too.
  {
    Holder reader(file_, 0);
    ASSERT_TRUE(reader.locked());
    EXPECT_EQ(pf_lock_conflicts(file_.c_str(), 1), 1);
    EXPECT_EQ(pf_lock_conflicts(file_.c_str(), 0), 0);
  }
  pf_unlock_close(fd);
  Holder other(file_, O_RDWR);
  EXPECT_TRUE(other.locked());
}

TEST_F(PfTest, OpenMissingFile) {
  std::string missing = dir_ + "/su_file";
  errno = 0;
  EXPECT_EQ(pf_open_locked(missing.c_str(), 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::access(missing.c_str(), F_OK), -1);

  int fd = pf_open_locked(missing.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mode_of(missing), 02644u);
  EXPECT_EQ(pf_file_size(fd), 0);
  pf_unlock_close(fd);
  EXPECT_EQ(mode_of(missing), 0444u);
}

TEST_F(PfTest, FailedWriteOpenLeavesTheFileAtRest) {
  // A directory in the file's place passes the probe but cannot be opened
  // for writing.
  std::string sub = dir_ + "/acl_file";
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  errno = 0;
  EXPECT_EQ(pf_open_locked(sub.c_str(), O_RDWR), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(mode_of(sub), 0444u);
}

TEST_F(PfTest, PasswordFilesStayPrivate) {
  std::string kvp = root_.kv_path("etc", "kvpasswd");
  // A file left world-readable by an older installation is narrowed too.
  write_file(kvp, std::string(76, 'a'), 0444);
  int fd = pf_open_locked(kvp.c_str(), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mode_of(kvp), 02400u);
  EXPECT_EQ(pf_lock_conflicts(kvp.c_str(), 0), 0);
  EXPECT_EQ(mode_of(kvp), 0400u);  // the probe leaves it at rest, not wider
  pf_unlock_close(fd);
  EXPECT_EQ(mode_of(kvp), 0400u);

  fd = pf_open_locked(kvp.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(mode_of(kvp), 02600u);
  pf_unlock_close(fd);
  EXPECT_EQ(mode_of(kvp), 0400u);

  std::string old = root_.kv_path("etc", "kvpasswd.old");
  ASSERT_EQ(pf_copy_locked(kvp.c_str(), old.c_str()), 1);
  EXPECT_EQ(mode_of(old), 0400u);
  EXPECT_EQ(mode_of(kvp), 0400u);
}

TEST_F(PfTest, CopyLocked) {
  std::string src = dir_ + "/src";
  write_file(backup_, "a much longer previous backup content", 0444);
  ino_t ino = inode_of(backup_);

  write_file(src, "new", 0444);
  EXPECT_EQ(pf_copy_locked(src.c_str(), backup_.c_str()), 1);
  EXPECT_EQ(read_file(backup_), "new");
  EXPECT_EQ(inode_of(backup_), ino);
  EXPECT_EQ(mode_of(backup_), 0444u);
  EXPECT_EQ(mode_of(src), 0444u);

  write_file(src, "", 0444);
  EXPECT_EQ(pf_copy_locked(src.c_str(), backup_.c_str()), 1);
  EXPECT_EQ(read_file(backup_), "");

  std::string missing = dir_ + "/missing";
  write_file(backup_, "keep", 0444);
  EXPECT_EQ(pf_copy_locked(missing.c_str(), backup_.c_str()), -1);
  EXPECT_EQ(read_file(backup_), "keep");

  std::string fresh = dir_ + "/fresh";
  EXPECT_EQ(pf_copy_locked(file_.c_str(), fresh.c_str()), 1);
  EXPECT_EQ(read_file(fresh), "old content");
  EXPECT_EQ(mode_of(fresh), 0444u);
}

// A missing file is restored from its backup whole or not at all: a
// restore stopped half-way (the disk takes less than the backup holds)
// leaves no file and no temporary, so the next reader finds it missing
// again instead of reading a part; one that goes through gives the whole
// backup at the file's resting mode; one a writer put there meanwhile stays.
TEST_F(PfTest, ARestoreFromTheBackupIsWholeOrNothing) {
  auto named_file = [&] {
    std::vector<std::string> out;
    for (const auto& e : dir_entries(dir_))
      if (e.rfind("mls_cat", 0) == 0) out.push_back(e);
    return out;
  };
  const std::string backup_content(64 * 1024, 'b');
  write_file(backup_, backup_content, 0444);
  ASSERT_EQ(::unlink(file_.c_str()), 0);
  {
    const test::FileSizeLimit full(16 * 1024);
    EXPECT_EQ(pf_restore_from_backup(file_.c_str(), backup_.c_str()), -1);
  }
  EXPECT_EQ(::access(file_.c_str(), F_OK), -1) << "a part of the backup became the file";
  EXPECT_EQ(named_file(), std::vector<std::string>{}) << "a temporary was left";
  EXPECT_EQ(read_file(backup_), backup_content);

  EXPECT_EQ(pf_restore_from_backup(file_.c_str(), backup_.c_str()), 1);
  EXPECT_EQ(read_file(file_), backup_content);
  EXPECT_EQ(mode_of(file_), 0444u);
  EXPECT_EQ(named_file(), std::vector<std::string>{"mls_cat"});

  // Found missing, written meanwhile by a writer: the restore keeps it.
  write_file(file_, "a writer's", 0444);
  EXPECT_EQ(pf_restore_from_backup(file_.c_str(), backup_.c_str()), 1);
  EXPECT_EQ(read_file(file_), "a writer's");
}

TEST_F(PfTest, CopyRefusedWhileDestinationIsRead) {
  std::string src = dir_ + "/src";
  write_file(src, "new", 0444);
  Holder reader(file_, 0);
  ASSERT_TRUE(reader.locked());
  EXPECT_EQ(pf_copy_locked(src.c_str(), file_.c_str()), -1);
  EXPECT_EQ(read_file(file_), "old content");
}

TEST_F(PfTest, ListRewrite) {
  write_file(backup_, "older", 0444);
  const std::string next = "next version";
  EXPECT_EQ(pf_list_rewrite(file_.c_str(), backup_.c_str(), next.data(), next.size(), 1000), 1);
  EXPECT_EQ(read_file(file_), next);
  EXPECT_EQ(read_file(backup_), "old content");  // the version before
  EXPECT_EQ(mode_of(file_), 0444u);

  errno = 0;
  EXPECT_EQ(pf_list_rewrite(file_.c_str(), backup_.c_str(), nullptr, 0, 1000), -1);
  EXPECT_EQ(errno, lerr::kNullPointer);

  // A missing file is created; the backup is not read.
  ::unlink(file_.c_str());
  EXPECT_EQ(pf_list_rewrite(file_.c_str(), backup_.c_str(), next.data(), next.size(), 1000), 1);
  EXPECT_EQ(read_file(file_), next);

  // No temporary file in a directory that is gone: 10017.
  std::string gone = dir_ + "/gone/f";
  EXPECT_EQ(pf_list_rewrite(gone.c_str(), (gone + ".b").c_str(), next.data(), next.size(), 1000), -1);
  EXPECT_EQ(errno, lerr::kTempCreate);
  // A directory in the file's place cannot be renamed over: 10018.
  std::string sub = dir_ + "/sub";
  ::mkdir(sub.c_str(), 0755);
  write_file(sub + "/x", "x");
  EXPECT_EQ(pf_list_rewrite(sub.c_str(), backup_.c_str(), next.data(), next.size(), 1000), -1);
  EXPECT_EQ(errno, lerr::kTempCopy);
  test::remove_tree(sub);

  auto entries = dir_entries(dir_);
  for (const auto& e : entries) EXPECT_EQ(e.find("XXXXXX"), std::string::npos) << e;
  EXPECT_EQ(entries.size(), 2u);  // mls_cat and its backup
}

// An edit the way the database modules do it: read-locked open, rewrite.
int edit(const std::string& file, const std::string& backup, const std::string& content, const PfModuleLoad& load) {
  int fd = pf_open_locked(file.c_str(), 0);
  if (fd < 0) return -1;
  return pf_edit_rewrite(file.c_str(), backup.c_str(), fd,
                         {reinterpret_cast<const uint8_t*>(content.data()), content.size()}, 1000, load);
}

// The module took the new content, but a directory took the file's name
// before the rename: the module gets the old content back through the same
// load, and the rewrite fails.
TEST_F(PfTest, EditRewriteThatCannotBeRenamedPutsTheOldContentBack) {
  write_file(file_, "old content", 0444);
  std::vector<std::string> loaded;
  auto load = [&](int fd, off_t size) {
    std::string got(static_cast<size_t>(size), '\0');
    if (::pread(fd, got.data(), got.size(), 0) != size) return -1;
    loaded.push_back(got);
    if (loaded.size() == 1) {
      ::unlink(file_.c_str());
      ::mkdir(file_.c_str(), 0755);
      write_file(file_ + "/x", "x");
    }
    return 0;
  };
  EXPECT_EQ(edit(file_, backup_, "edited", load), -1);
  EXPECT_EQ(loaded, (std::vector<std::string>{"edited", "old content"}));
  test::remove_tree(file_);
  for (const auto& e : dir_entries(dir_)) EXPECT_EQ(e.find("XXXXXX"), std::string::npos) << e;
}

TEST_F(PfTest, EditRewrite) {
  write_file(backup_, "old content", 0444);
  int calls = 0;
  std::string loaded;
  auto accept = [&](int fd, off_t size) {
    ++calls;
    loaded.assign(static_cast<size_t>(size), '\0');
    return ::read(fd, loaded.data(), loaded.size()) == size ? 0 : 1;
  };
  EXPECT_EQ(edit(file_, backup_, "edited", accept), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(loaded, "edited");
  EXPECT_EQ(read_file(file_), "edited");
  EXPECT_EQ(read_file(backup_), "edited");  // the version after
  EXPECT_EQ(mode_of(file_), 0444u);

  auto refuse = [&](int, off_t) {
    errno = lerr::kMcdbUpload;
    return -1;
  };
  EXPECT_EQ(edit(file_, backup_, "refused", refuse), -1);
  EXPECT_EQ(errno, lerr::kMcdbUpload);
  EXPECT_EQ(read_file(file_), "edited");
  EXPECT_EQ(read_file(backup_), "edited");
  EXPECT_EQ(mode_of(file_), 0444u);

  EXPECT_EQ(edit(file_, backup_, "no module", PfModuleLoad{}), 1);
  EXPECT_EQ(read_file(file_), "no module");
  EXPECT_EQ(dir_entries(dir_).size(), 2u);
}

// Each write, sync and rename of an edit failed in turn: a failure leaves
// file, backup and module as they were, a success leaves the file and its
// backup both the new version.
TEST_F(PfTest, EditRewriteWithAFailedWriteChangesAllOrNothing) {
  if (!test_seams_built()) GTEST_SKIP() << "built without the test seams";
  test::WriteFailSeam seam(root_.base() + "/write-fail");
  for (int n = 1;; ++n) {
    ASSERT_LT(n, 50) << "the edit never completed";
    write_file(file_, "old content", 0444);
    write_file(backup_, "old backup", 0444);
    std::string module = "old content";
    auto load = [&](int fd, off_t size) {
      std::string got(static_cast<size_t>(size), '\0');
      if (::pread(fd, got.data(), got.size(), 0) != size) return -1;
      module = got;
      return 0;
    };
    seam.arm(n);
    const int r = edit(file_, backup_, "edited", load);
    const bool met = seam.met();
    if (r == 1) {
      EXPECT_EQ(read_file(file_), "edited") << "fault " << n;
      EXPECT_EQ(read_file(backup_), "edited") << "done answered at fault " << n;
      EXPECT_EQ(module, "edited") << "fault " << n;
    } else {
      EXPECT_TRUE(met) << "failure with no fault";
      EXPECT_EQ(read_file(file_), "old content") << "failure answered at fault " << n;
      EXPECT_EQ(read_file(backup_), "old backup") << "failure answered at fault " << n;
      EXPECT_EQ(module, "old content") << "failure answered at fault " << n;
    }
    for (const auto& e : dir_entries(dir_)) EXPECT_TRUE(e == "mls_cat" || e == ".mls_cat_bak") << e << " at " << n;
    if (HasFailure() || !met) break;
  }
}

// What a killed writer left beside the file (a stamped temporary, a link
// planted at the fixed temporary name) is cleared by the next completed
// change of either rewriter; the link's target is never written and names
// that only look alike stay.
TEST_F(PfTest, RewritesLeaveNoTemporaryAndNeverWriteThroughOne) {
  const std::string outside = root_.base() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string victim = outside + "/victim";
  const std::string next = "next version";
  struct Case {
    const char* what;
    std::function<int()> change;
  } cases[] = {
      {"list rewrite", [&] { return pf_list_rewrite(file_.c_str(), backup_.c_str(), next.data(), next.size(), 7); }},
      {"edit rewrite", [&] { return edit(file_, backup_, next, [](int, off_t) { return 0; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(file_, "old content", 0444);
    write_file(victim, "outside\n", 0600);
    write_file(dir_ + "/.mls_cat.kvtmp.4242.7.1765700000", "stale", 0600);
    write_file(file_ + ".1aB3xZ", "not a stamp", 0600);
    write_file(file_ + ".x765700000aB3xZ9", "not a stamp", 0600);
    write_file(dir_ + "/.mls_catx.kvtmp.4242.7.1765700000", "another file's", 0600);
    ::unlink((dir_ + "/.mls_cat.kvtmp").c_str());
    ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/.mls_cat.kvtmp").c_str()), 0);

    EXPECT_EQ(c.change(), 1);
    EXPECT_EQ(read_file(file_), next);
    EXPECT_EQ(mode_of(file_), 0444u);
    EXPECT_EQ(read_file(victim), "outside\n");
    EXPECT_EQ(mode_of(victim), 0600u);
    auto entries = dir_entries(dir_);
    std::sort(entries.begin(), entries.end());
    const std::vector<std::string> want = {".mls_cat_bak", ".mls_catx.kvtmp.4242.7.1765700000", "mls_cat",
                                           "mls_cat.1aB3xZ", "mls_cat.x765700000aB3xZ9"};
    EXPECT_EQ(entries, want);
  }
}

// An administrator's names beside a list (dated copies, editor files, the
// older writers' forms with any numbers) are there byte for byte after a
// change by either rewriter.
TEST_F(PfTest, RewritesLeaveAnAdministratorsNamesBesideTheList) {
  const char* names[] = {"mls_cat.tmp",  "mls_cat.tmp.2024.12.15", "mls_cat.tmp.1.2.3", "mls_cat.2026121603backup",
                         "mls_cat~",     ".mls_cat.swp",           "mls_cat.1765700000aB3xZ9", ".mls_cat_bak.tmp"};
  for (const char* n : names) write_file(dir_ + "/" + n, std::string("admin's ") + n, 0600);
  const std::string next = "next version";
  EXPECT_EQ(pf_list_rewrite(file_.c_str(), backup_.c_str(), next.data(), next.size(), 7), 1);
  EXPECT_EQ(edit(file_, backup_, "edited", [](int, off_t) { return 0; }), 1);
  EXPECT_EQ(read_file(file_), "edited");
  for (const char* n : names) EXPECT_EQ(read_file(dir_ + "/" + n), std::string("admin's ") + n) << n;
}

TEST_F(PfTest, UpdateProtocolsAgainstOtherHolders) {
  const std::string next = "list";
  {
    // A reader keeps reading the old content; the list rewrite still lands.
    Holder reader(file_, 0);
    ASSERT_TRUE(reader.locked());
    EXPECT_EQ(pf_list_rewrite(file_.c_str(), backup_.c_str(), next.data(), next.size(), 1), 1);
    EXPECT_EQ(read_file(file_), next);
    EXPECT_EQ(edit(file_, backup_, "edit", {}), 1);
    EXPECT_EQ(read_file(file_), "edit");
  }
  {
    Holder writer(file_, O_RDWR);
    ASSERT_TRUE(writer.locked());
    EXPECT_EQ(edit(file_, backup_, "blocked", {}), -1);
    EXPECT_EQ(read_file(file_), "edit");
  }
}

// Four processes each add one to a counter file 25 times, reading it and
// renaming a new file over it under the list lock: no update is lost, though
// every rename replaces the file the lock would otherwise have been taken on.
TEST_F(PfTest, ListLockOneWriterAtATime) {
  const std::string counter = dir_ + "/counter";
  write_file(counter, "0", 0644);
  std::vector<pid_t> kids;
  for (int k = 0; k < 4; ++k) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 25; ++i) {
        const PfListLock lock(counter);
        if (!lock.held()) ::_exit(2);
        const int n = std::stoi(read_file(counter));
        sched_yield();
        if (atomic_write_file(counter, std::to_string(n + 1), 0644) != 0) ::_exit(3);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_TRUE(test::wait_child(pid, &st, 0, kWaitLimitMs, "a counting writer to end"));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  EXPECT_EQ(read_file(counter), "100");
  // The lock file stays beside the list, private, and with the readers'
  // turn file its writers make, is the only addition.
  EXPECT_EQ(mode_of(dir_ + "/.counter_lock"), 0600u);
  auto names = dir_entries(dir_);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".counter_lock", ".counter_lock_read", "counter", "mls_cat"}));
}

// A reader that takes no lock: a writer that takes the lock while it reads
// makes it read again, and a writer that holds the lock when it begins is
// waited for; every writer bumps the count in the lock file.
TEST_F(PfTest, ListReadBeginsAgainWhenAWriterCame) {
  int passes = 0;
  bool saw_writer = false;
  const int r = pf_list_read({file_}, [&](const std::function<bool()>& writer_came) {
    if (++passes == 1) {
      // Another open file takes the lock in the middle of the read (the
      // probe asks another open of the lock file).
      const PfListLock writer(file_);
      EXPECT_TRUE(writer.held());
      saw_writer = writer_came();
    }
    return 0;
  });
  EXPECT_EQ(r, 0);
  EXPECT_TRUE(saw_writer);
  EXPECT_EQ(passes, 2);
  const std::string count = read_file(pf_list_lock_path(file_));
  ASSERT_EQ(count.size(), sizeof(uint64_t));
  uint64_t n = 0;
  std::memcpy(&n, count.data(), sizeof n);
  EXPECT_EQ(n, 1u);

  // A failure with no writer about is the read's own, given at once.
  passes = 0;
  EXPECT_EQ(pf_list_read({file_}, [&](const std::function<bool()>&) {
              ++passes;
              errno = ENOENT;
              return -1;
            }),
            -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(passes, 1);

  // A writer in another process holds the lock: the read waits for it.
  const std::string left = dir_ + "/left";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const PfListLock mine(file_);
    char b = mine.held() ? '1' : '0';
    if (::write(ready[1], &b, 1) != 1) ::_exit(2);
    const timespec pause{0, 200 * 1000000L};
    ::nanosleep(&pause, nullptr);
    write_file(left, "", 0644);
    ::_exit(0);
  }
  char b = 0;
  ASSERT_EQ(test::read_within(ready[0], &b, 1, kWaitLimitMs, "the writer's word that it holds the lock"), 1);
  ASSERT_EQ(b, '1');
  bool after = false;
  EXPECT_EQ(pf_list_read({file_}, [&](const std::function<bool()>&) {
              after = ::access(left.c_str(), F_OK) == 0;
              return 0;
            }),
            0);
  EXPECT_TRUE(after) << "read while the writer held the lock";
  int st = 0;
  ASSERT_TRUE(test::wait_child(pid, &st, 0, kWaitLimitMs, "the writer to end"));
  ::close(ready[0]);
  ::close(ready[1]);
}

// A writer that comes and goes wholly inside one pass, between the reader's
// looks for a writer (it never sees it): the pass read half of the old list
// and half of the new one. Only the change count tells, and the read begins
// again and takes the new list whole.
TEST_F(PfTest, ListReadNeverTakesAPassAWriterCameAndWentIn) {
  struct Halves {
    int first = 0, second = 0;
  } list;
  int passes = 0;
  Halves seen;
  const int r = pf_list_read({file_}, [&](const std::function<bool()>& writer_came) {
    ++passes;
    if (writer_came()) return 0;
    seen.first = list.first;
    if (passes == 1) {
      // Another open file of the lock: a writer, done before the next look.
      const PfListLock writer(file_);
      EXPECT_TRUE(writer.held());
      list = Halves{1, 1};
    }
    seen.second = list.second;
    // Its last look: the writer is gone by now.
    return writer_came() ? -1 : 0;
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(passes, 2) << "a pass a writer came in was taken";
  EXPECT_EQ(seen.first, seen.second) << "half of one version and half of another";
  EXPECT_EQ(seen.first, 1);
}

// The same writer, wholly inside one pass, where the change count cannot
// tell: the lock file holds more than a count (an editor wrote into it, and
// writers never write their count over such content), or its name was
// removed or replaced in the pass, so the writer locked another file and
// bumped its count, also while the pass held the read locks of the first.
// The read is still one version, the newest.
TEST_F(PfTest, ListReadIsOneVersionWhereTheCountCannotTell) {
  const std::string lock = pf_list_lock_path(file_);
  const auto filled = [&] { write_file(lock, "an editor's note in the lock file\n", 0600); };
  const auto removed = [&] { ::unlink(lock.c_str()); };
  const auto replaced = [&] {
    write_file(dir_ + "/fresh", "", 0600);
    ::rename((dir_ + "/fresh").c_str(), lock.c_str());
  };
  const auto nothing = [] {};
  const struct {
    const char* what;
    std::function<void()> before_read;  // the state the read begins in
    std::function<void()> in_pass;      // done in the first pass, before the writer
  } cases[] = {
      {"a lock file with more than a count in it", filled, nothing},
      {"the lock name removed in the pass", nothing, removed},
      {"the lock file replaced in the pass", nothing, replaced},
      {"a lock file with more than a count in it, removed in the pass", filled, removed},
  };
  struct Halves {
    int first = 0, second = 0;
  };
  auto* list = static_cast<Halves*>(
      ::mmap(nullptr, sizeof(Halves), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(list, MAP_FAILED);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(lock.c_str());
    c.before_read();
    *list = Halves{};
    Halves seen;
    int passes = 0;
    const int r = pf_list_read({file_}, [&](const std::function<bool()>& writer_came) {
      ++passes;
      if (writer_came()) return 0;
      seen.first = list->first;
      if (passes == 1) {
        c.in_pass();
        // Another process's writer, done before the next look; it gets
        // nowhere while the pass holds the read lock of the file it finds.
        const pid_t writer = ::fork();
        if (writer == 0) {
          const PfListLock mine(file_, 0);
          if (mine.held()) *list = Halves{1, 1};
          ::_exit(0);
        }
        EXPECT_TRUE(writer > 0 && test::wait_child(writer, nullptr, 0, kWaitLimitMs, "the writer to end"));
      }
      seen.second = list->second;
      return writer_came() ? -1 : 0;
    });
    EXPECT_EQ(r, 0);
    EXPECT_EQ(seen.first, seen.second) << "half of one version and half of another, in " << passes << " passes";
    EXPECT_EQ(seen.first, list->first) << "not the newest version";
  }
  ::munmap(list, sizeof(Halves));
}

// A writer that takes the lock between the reader's first looks (after the
// reader read the counts, stopped there by the seam) and is still in the
// middle of its change: the reader never takes what it reads then for one
// version of the list; it waits for the writer and reads the change whole.
TEST_F(PfTest, ListReadNeverTakesAWriterThatCameBetweenItsFirstLooks) {
  struct Halves {
    long first;
    long second;
  };
  auto* list = static_cast<Halves*>(
      ::mmap(nullptr, sizeof(Halves), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(list, MAP_FAILED);
  *list = Halves{0, 0};
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::setenv("KV_TEST_STOP_AT", "pf_list_read_counted", 1);
    Halves seen{};
    const int r = pf_list_read({file_}, [&](const std::function<bool()>&) {
      seen = *list;
      return 0;
    });
    ::_exit(r != 0 ? 2 : seen.first == seen.second ? 0 : 1);
  }
  int st = 0;
  ASSERT_TRUE(test::wait_child(reader, &st, WUNTRACED, kWaitLimitMs, "the reader to stop or end"));
  ASSERT_TRUE(WIFSTOPPED(st)) << "the seam did not stop the reader";
  test::ChildSeen seen = test::ChildSeen::kTimedOut;
  {
    const PfListLock writer(file_);
    ASSERT_TRUE(writer.held());
    list->first = 1;  // half of the change made
    ::kill(reader, SIGCONT);
    // The change is finished only once the reader has either ended (having
    // taken the half-made change) or paused to wait for the writer.
    seen = test::wait_ended_or_blocked(reader, {SYS_nanosleep, SYS_clock_nanosleep}, &st);
    EXPECT_NE(seen, test::ChildSeen::kTimedOut) << "the reader neither ended nor waited";
    list->second = 1;
  }
  if (seen != test::ChildSeen::kEnded) {
    ASSERT_TRUE(test::wait_child(reader, &st, 0, kWaitLimitMs, "the reader to end"));
  }
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << (WEXITSTATUS(st) == 1 ? "a read overlapped by a writer was taken whole"
                                                         : "the read failed");
  ::munmap(list, sizeof(Halves));
}

// A reader overtaken by a writer reads once under read locks of the list's
// lock file. A writer killed between its look and those locks leaves a mark
// the mend finds under them; a mend that takes the list's lock then must
// not wait on the reader's own read lock (nor on its own request to go
// first): it fails at once, the read lets go, mends, and reads after.
TEST_F(PfTest, ListReadMendUnderItsReadLocksNeverWaitsOnItself) {
  const pid_t writer = hold_until_a_reader_asks();
  ASSERT_GT(writer, 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Stopped where a lock take finds the lock held and begins to wait.
    ::setenv("KV_TEST_STOP_AT", "pf_list_lock_wait", 1);
    int mends = 0;
    bool took = true;
    const int r = pf_list_read(
        {file_}, [](const std::function<bool()>&) { return 0; },
        [&] {
          // The second look is the one under the read locks: a mark left
          // by a writer killed just before, mended through the lock.
          if (++mends != 2) return 0;
          const PfListLock mend(file_);
          took = mend.held();
          return 1;
        });
    ::_exit(r == 0 && !took && mends >= 3 ? 0 : 1);
  }
  expect_reader_never_waited(reader, "the mend under the reader's read locks waited on them",
                             "the read failed or the mend took the lock under the read locks");
  int wst = 0;
  ASSERT_TRUE(test::wait_child(writer, &wst, 0, kWaitLimitMs, "the writer to end"));
}

// A pass counts only once no killed writer's mark is left on the list (the
// module's list may hold a change its file never got): a mend given runs
// first, and its failure is the read's; without one, the mark is waited out
// like a writer until someone mends it.
TEST_F(PfTest, ListReadNeverCountsAPassWhileAKilledWritersMarkIsLeft) {
  const std::string mark = pf_list_mark_path(file_);
  const auto mark_left = [&] { return ::access(mark.c_str(), F_OK) == 0; };
  const auto kill_a_writer = [&] {
    const pid_t w = ::fork();
    ASSERT_GE(w, 0);
    if (w == 0) {
      const PfListLock lock(file_);
      if (!lock.held() || pf_list_mark(file_) != 0) ::_exit(2);
      ::raise(SIGKILL);
    }
    int st = 0;
    ASSERT_TRUE(test::wait_child(w, &st, 0, kWaitLimitMs, "a writer to end"));
    ASSERT_TRUE(WIFSIGNALED(st)) << "the writer did not mark the list: " << st;
    ASSERT_TRUE(mark_left());
  };

  struct Case {
    const char* what;
    int mend_fails_with;  // 0: the mend removes the mark
    int result;
  } const cases[] = {{"the mend mends", 0, 0}, {"the mend fails", EIO, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_NO_FATAL_FAILURE(kill_a_writer());
    int passes = 0, passes_marked = 0, mends_found = 0;
    const int r = pf_list_read(
        {file_},
        [&](const std::function<bool()>&) {
          ++passes;
          if (mark_left()) ++passes_marked;
          return 0;
        },
        [&] {
          if (!mark_left()) return 0;
          ++mends_found;
          if (k.mend_fails_with != 0) {
            errno = k.mend_fails_with;
            return -1;
          }
          return ::unlink(mark.c_str());
        });
    const int e = errno;
    EXPECT_EQ(passes_marked, 0) << "a pass counted with the killed writer's mark left";
    EXPECT_EQ(mends_found, 1);
    EXPECT_EQ(r, k.result);
    if (k.result == 0) {
      EXPECT_EQ(passes, 1);
    } else {
      EXPECT_EQ(e, k.mend_fails_with);
      EXPECT_EQ(passes, 0) << "the read went on although the mend failed";
    }
    ::unlink(mark.c_str());
  }

  // No mend: the reader waits (its pause between looks) while the mark is
  // there, and reads once it is gone.
  ASSERT_NO_FATAL_FAILURE(kill_a_writer());
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    bool marked = false;
    const int r = pf_list_read({file_}, [&](const std::function<bool()>&) {
      marked = mark_left();
      return 0;
    });
    ::_exit(r != 0 ? 2 : marked ? 1 : 0);
  }
  int st = 0;
  const test::ChildSeen seen = test::wait_ended_or_blocked(reader, {SYS_nanosleep, SYS_clock_nanosleep}, &st);
  if (seen == test::ChildSeen::kTimedOut) ::kill(reader, SIGKILL);
  EXPECT_EQ(seen, test::ChildSeen::kBlocked) << "the reader did not wait for the mark to go";
  ::unlink(mark.c_str());
  if (seen != test::ChildSeen::kEnded) {
    ASSERT_TRUE(test::wait_child(reader, &st, 0, kWaitLimitMs, "the reader to end"));
  }
  ASSERT_TRUE(WIFEXITED(st)) << st;
  EXPECT_EQ(WEXITSTATUS(st), 0) << (WEXITSTATUS(st) == 1 ? "a pass counted with the killed writer's mark left"
                                                         : "the read failed");
}

// A writer killed between a reader's look and its pass under the read
// locks leaves its mark: the list's mend under those locks cannot have the
// lock before the pass ends, so it says "not now" at once (never a wait on
// the reader itself); the reader lets go, mends, and reads the mended list.
TEST_F(PfTest, AMarkFoundUnderTheReadersReadLocksIsMendedAfterItLetsGo) {
  ASSERT_TRUE(test_seams_built());
  const pid_t writer = hold_until_a_reader_asks();
  ASSERT_GT(writer, 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    // Stopped where a take of the lock would begin to wait.
    ::setenv("KV_TEST_STOP_AT", "pf_list_lock_wait", 1);
    int looks = 0, reloads = 0;
    bool read_marked = true;
    const int r = pf_list_read(
        {file_},
        [&](const std::function<bool()>&) {
          read_marked = pf_list_mark_left(file_) != 0;
          return 0;
        },
        [&] {
          if (++looks == 1) {
            // The look found nothing; a writer killed right after it
            // leaves its mark.
            const pid_t killed = ::fork();
            if (killed == 0) {
              ::unsetenv("KV_TEST_STOP_AT");
              const PfListLock lock(file_, 0);
              ::_exit(lock.held() && pf_list_mark(file_) == 0 ? 0 : 1);
            }
            int st = 0;
            if (::waitpid(killed, &st, 0) != killed || !WIFEXITED(st) || WEXITSTATUS(st) != 0) ::_exit(3);
            return 0;
          }
          return policy_read_mend(file_, [&] {
            return policy_list_recover(file_, [&] {
              ++reloads;
              return 0;
            });
          });
        });
    ::_exit(r == 0 && reloads == 1 && !read_marked && pf_list_mark_left(file_) == 0 ? 0 : 1);
  }
  expect_reader_never_waited(reader, "the mend under the reader's read locks waited for the list's lock",
                             "the read failed, read the unmended list, or never mended it");
  int wst = 0;
  ASSERT_TRUE(test::wait_child(writer, &wst, 0, kWaitLimitMs, "the writer to end"));
}

// A writer whose wait runs out while only a reader's one pass under the
// read locks holds the list's lock waits on for that pass (a writer never
// fails because of a reader), and takes the lock once the reader is through.
TEST_F(PfTest, AWriterWhoseWaitRunsOutInAReadersLockedPassWaitsForIt) {
  ASSERT_TRUE(test_seams_built());
  const pid_t first = hold_until_a_reader_asks();
  ASSERT_GT(first, 0);
  int in_pass[2], go[2];
  ASSERT_EQ(::pipe(in_pass), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t reader = ::fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    ::close(in_pass[0]);
    ::close(go[1]);
    // Overtaken by the first writer: its pass is the one under the read
    // locks, held there until the test lets it go on (or ends).
    const int r = pf_list_read({file_}, [&](const std::function<bool()>&) {
      char b = pf_list_read_locked_here(file_) ? '1' : '0';
      return ::write(in_pass[1], &b, 1) == 1 && ::read(go[0], &b, 1) == 1 ? 0 : -1;
    });
    ::_exit(r == 0 ? 0 : 1);
  }
  ::close(in_pass[1]);
  ::close(go[0]);
  struct Ends {
    int fds[2];
    ~Ends() {
      for (int fd : fds) ::close(fd);
    }
  } ends{{in_pass[0], go[1]}};
  int rst = 0;
  char b = 0;
  if (test::read_within(in_pass[0], &b, 1, kWaitLimitMs, "the reader's word that it is in its pass") != 1) {
    ::kill(reader, SIGKILL);
    ::kill(first, SIGKILL);
    ::waitpid(reader, &rst, 0);
    ::waitpid(first, nullptr, 0);
    FAIL() << "the reader ended before its pass: " << rst;
  }
  ASSERT_TRUE(test::wait_child(first, nullptr, 0, kWaitLimitMs, "the first to end"));
  if (b != '1') ADD_FAILURE() << "the reader's pass was not under the read locks";

  // A writer whose whole wait (1 ms) is over when it looks at the lock again.
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    // The reader's go comes from the test alone.
    ::close(go[1]);
    ::setenv("KV_TEST_LIST_LOCK_WAIT_MS", "1", 1);
    ::setenv("KV_TEST_STOP_AT", "pf_list_lock_wait", 1);
    const PfListLock lock(file_);
    ::_exit(lock.held() ? 0 : 1);
  }
  int st = 0;
  ASSERT_TRUE(test::wait_child(writer, &st, WUNTRACED, kWaitLimitMs, "the writer to stop or end"));
  test::ChildSeen seen = test::ChildSeen::kEnded;
  if (!WIFSTOPPED(st)) {
    ADD_FAILURE() << "the writer did not find the reader's read lock: " << st;
  } else {
    // Its bound is the clock's: a few ms pass before it goes on.
    const timespec pause{0, 5 * 1000000L};
    ::nanosleep(&pause, nullptr);
    ::kill(writer, SIGCONT);
    seen = test::wait_ended_or_blocked(writer, {SYS_nanosleep, SYS_clock_nanosleep}, &st);
    EXPECT_EQ(seen, test::ChildSeen::kBlocked) << "the writer gave up while only a reader's pass held the lock";
  }
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  if (seen == test::ChildSeen::kBlocked) {
    ASSERT_TRUE(test::wait_child(writer, &st, 0, kWaitLimitMs, "the writer to end"));
  } else if (seen == test::ChildSeen::kTimedOut) {
    ::kill(writer, SIGKILL);
    ::waitpid(writer, &st, 0);
  }
  ASSERT_TRUE(test::wait_child(reader, &rst, 0, kWaitLimitMs, "the reader to end"));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the writer did not take the lock after the pass: " << st;
  EXPECT_TRUE(WIFEXITED(rst) && WEXITSTATUS(rst) == 0) << "the read failed: " << rst;
}

// The module's count of the list in the test below, shared with its children.
int* g_module_count = nullptr;

// A wait for a list's lock that only a mend or a load needs ends as soon as
// the need is gone, while the holder still holds the lock: a mend of a live
// holder's mark once the mark went (nothing left to mend), a read's load of
// an emptied list once the holder filled the module's list again.
TEST_F(PfTest, AWaitForTheListsLockEndsOnceItIsNoLongerWanted) {
  root_.activate();  // the list by its name
  auto* count = static_cast<int*>(
      ::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(count, MAP_FAILED);
  g_module_count = count;
  struct Row {
    const char* what;
    bool mark;                         // the holder marks the list
    std::function<bool()> waiter;      // in a child: ended as it should
    std::function<void()> not_wanted;  // what the holder does meanwhile
  } const rows[] = {
      {"a mend of a live holder's mark", true,
       [&] {
         int reloads = 0;
         const int r = policy_list_recover(file_, [&] {
           ++reloads;
           return 0;
         });
         return r == 0 && reloads == 0;
       },
       [&] { ::unlink(pf_list_mark_path(file_).c_str()); }},
      {"a read's load of an emptied list", false,
       [&] {
         const auto loaded = [] {
           errno = EIO;
           return -1;
         };
         const int r = pf_list_read_prepare({file_}, [&] {
           return policy_ensure_loaded(
               "mls_cat", [] { return *g_module_count; }, +loaded, [] { return 0; });
         });
         return r == 0;
       },
       [&] { *count = 2; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    *count = 0;
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      const PfListLock lock(file_);
      char b = lock.held() && (!row.mark || pf_list_mark(file_) == 0) ? '1' : '0';
      if (::write(ready[1], &b, 1) != 1 || ::read(go[0], &b, 1) < 0) ::_exit(2);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char b = 0;
    const bool held =
        test::read_within(ready[0], &b, 1, kWaitLimitMs, "the holder's word that it holds the lock") == 1 && b == '1';
    ::close(ready[0]);
    pid_t waiter = -1;
    if (held) {
      waiter = ::fork();
      if (waiter == 0) {
        ::close(go[1]);
        ::_exit(row.waiter() ? 0 : 1);
      }
    }
    int st = 0;
    test::ChildSeen seen = test::ChildSeen::kTimedOut;
    if (waiter > 0) {
      seen = test::wait_ended_or_blocked(waiter, {SYS_nanosleep, SYS_clock_nanosleep}, &st);
      EXPECT_EQ(seen, test::ChildSeen::kBlocked) << "no wait for the held lock began (ended: " << st << ")";
    }
    if (seen == test::ChildSeen::kBlocked) {
      row.not_wanted();
      // The holder keeps the lock until the waiter ended.
      if (!test::ended_within(waiter, 10000, &st)) {
        ADD_FAILURE() << "the wait went on after the lock was no longer wanted";
      } else {
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0)
            << "the wait ended with a failure, or mended or loaded what needed it no more: " << st;
      }
    } else if (seen == test::ChildSeen::kTimedOut && waiter > 0) {
      ::kill(waiter, SIGKILL);
      ::waitpid(waiter, nullptr, 0);
    }
    ::close(go[1]);
    ASSERT_TRUE(test::wait_child(holder, &st, 0, kWaitLimitMs, "the holder to end"));
    ASSERT_TRUE(held) << "the holder did not take the lock";
    ::unlink(pf_list_mark_path(file_).c_str());
  }
  g_module_count = nullptr;
  ::munmap(count, sizeof(int));
}

// Readers take turns: while a reader in another process is in the middle of
// its read, a second reader waits for it (so many readers never crowd a
// writer's module calls out), and a writer still takes the lock at once.
TEST_F(PfTest, ListReadersTakeTurns) {
  const std::string left = dir_ + "/left";
  // The turn file is made by the list's writers (as the agent's load is one).
  ASSERT_TRUE(PfListLock(file_).held());
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    int passes = 0;
    const int r = pf_list_read({file_}, [&](const std::function<bool()>&) {
      if (++passes == 1) {
        // In the middle of its first pass until the test lets it go on.
        char b = '1';
        if (::write(ready[1], &b, 1) != 1 || ::read(go[0], &b, 1) != 1) ::_exit(2);
      }
      write_file(left, "", 0644);
      return 0;
    });
    ::_exit(r == 0 ? 0 : 3);
  }
  char b = 0;
  ASSERT_EQ(test::read_within(ready[0], &b, 1, kWaitLimitMs, "the reader's word that it is inside its first pass"), 1);
  {
    const PfListLock writer(file_);
    EXPECT_TRUE(writer.held()) << "a reader kept a writer out";
  }
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    bool after = false;
    const int r = pf_list_read({file_}, [&](const std::function<bool()>&) {
      after = ::access(left.c_str(), F_OK) == 0;
      return 0;
    });
    ::_exit(r != 0 ? 3 : after ? 0 : 1);
  }
  // The second reader waits for its turn (or, reading beside the first,
  // ends at once).
  int st2 = 0;
  const test::ChildSeen seen = test::wait_ended_or_blocked(second, {SYS_nanosleep, SYS_clock_nanosleep}, &st2);
  EXPECT_NE(seen, test::ChildSeen::kTimedOut);
  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int st1 = 0;
  ASSERT_TRUE(test::wait_child(first, &st1, 0, kWaitLimitMs, "the first to end"));
  // The first reader began again after the writer and finished.
  EXPECT_TRUE(WIFEXITED(st1) && WEXITSTATUS(st1) == 0) << st1;
  if (seen != test::ChildSeen::kEnded) {
    ASSERT_TRUE(test::wait_child(second, &st2, 0, kWaitLimitMs, "the second to end"));
  }
  ASSERT_TRUE(WIFEXITED(st2)) << st2;
  EXPECT_EQ(WEXITSTATUS(st2), 0) << (WEXITSTATUS(st2) == 1 ? "two readers at once" : "the second read failed");
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// Every lock counts while held, and leaving the last one calls the hook
// once (the agent sends the replies it held back from there).
TEST_F(PfTest, LeavingTheLastLockCallsTheHook) {
  static int calls = 0;
  calls = 0;
  pf_set_locks_left_hook([] { ++calls; });
  EXPECT_EQ(pf_locks_held(), 0);
  {
    const PfListLock a(file_);
    const PfListLock nested(file_);
    pf_lock_hold_begin();  // another kind of lock
    EXPECT_EQ(pf_locks_held(), 2);
    pf_lock_hold_end();
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(pf_locks_held(), 0);
  EXPECT_EQ(calls, 1);
  pf_set_locks_left_hook(nullptr);
}

// Nested holds in one process share the first; a child after fork does not
// own its parent's hold: it gets the lock only once the parent let go.
TEST_F(PfTest, ListLockNestedAndAcrossFork) {
  const std::string released = dir_ + "/released";
  auto outer = std::make_unique<PfListLock>(file_);
  ASSERT_TRUE(outer->held());
  // Whether another open of the lock file would find it taken, asked of
  // the lock itself.
  auto taken = [&] {
    const int fd = ::open(pf_list_lock_path(file_).c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    struct flock lk {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &lk), 0);
    ::close(fd);
    return lk.l_type != F_UNLCK;
  };
  {
    const PfListLock inner(file_);
    EXPECT_TRUE(inner.held());
  }
  EXPECT_TRUE(taken()) << "the inner hold's end released the outer hold";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const PfListLock mine(file_);
    ::_exit(mine.held() && ::access(released.c_str(), F_OK) == 0 ? 0 : 1);
  }
  // Still held after the inner hold ended: the child cannot have it yet.
  write_file(released, "", 0644);
  outer.reset();
  int st = 0;
  ASSERT_TRUE(test::wait_child(pid, &st, 0, kWaitLimitMs, "the forked holder to end"));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_FALSE(taken());
}

// Links planted at a protected file's name, or at the lock file's name,
// lead nowhere: every open refuses, the target outside keeps its content
// and mode.
TEST_F(PfTest, NeverThroughALink) {
  const std::string outside = root_.base() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string victim = outside + "/victim";
  const std::string link = dir_ + "/kvpasswd.old";
  const std::string missing_link = dir_ + "/su_file";
  struct Case {
    const char* what;
    std::function<bool()> refused;
  } cases[] = {
      {"read open", [&] { return pf_open_locked(link.c_str(), 0) == -1 && errno == ELOOP; }},
      {"write open", [&] { return pf_open_locked(link.c_str(), O_RDWR) == -1 && errno == ELOOP; }},
      {"write open of a dangling link",
       [&] { return pf_open_locked(missing_link.c_str(), O_RDWR) == -1 && errno == ELOOP; }},
      {"copy onto a link", [&] { return pf_copy_locked(file_.c_str(), link.c_str()) == -1; }},
      // A link at a list's lock name is no lock file of ours: it goes (not
      // what it points at) and the lock is had on a file made in its place.
      {"list lock file",
       [&] {
         struct stat st {};
         return PfListLock(dir_ + "/acl_kill").held() && ::lstat((dir_ + "/.acl_kill_lock").c_str(), &st) == 0 &&
                S_ISREG(st.st_mode);
       }},
      {"create onto a link", [&] { return pf_create(link.c_str()) == -1 && errno == ELOOP; }},
      {"create onto a dangling link", [&] { return pf_create(missing_link.c_str()) == -1 && errno == ELOOP; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(victim, "outside\n", 0600);
    ::unlink(link.c_str());
    ::unlink(missing_link.c_str());
    ::unlink((dir_ + "/.acl_kill_lock").c_str());
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/made").c_str(), missing_link.c_str()), 0);
    ASSERT_EQ(::symlink(victim.c_str(), (dir_ + "/.acl_kill_lock").c_str()), 0);
    errno = 0;
    EXPECT_TRUE(c.refused()) << errno;
    EXPECT_EQ(read_file(victim), "outside\n");
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_EQ(dir_entries(outside), std::vector<std::string>{"victim"});
  }
}

// A FIFO planted where a list's lock file or a created file goes neither
// holds the caller up nor passes for the file: at the lock name (a name
// the program owns) it goes and the lock is had on a file made in its place.
TEST_F(PfTest, AFifoIsNoLockFileAndNoCreatedFile) {
  const std::string lock = dir_ + "/.acl_kill_lock";
  const std::string made = dir_ + "/made";
  for (const std::string& fifo : {lock, made}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  EXPECT_TRUE(PfListLock(dir_ + "/acl_kill").held());
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  errno = 0;
  EXPECT_EQ(pf_create(made.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The readers' turn only spaces them out: a turn name nothing can free (a
// directory with something in it) never fails a read, and the readers still
// read one version beside a writer.
TEST_F(PfTest, ATurnNameThatCannotBeFreedFailsNoRead) {
  const std::string turn = pf_list_lock_path(file_) + "_read";
  ASSERT_EQ(::mkdir(turn.c_str(), 0700), 0);
  write_file(turn + "/kept", "", 0600);
  int passes = 0;
  EXPECT_EQ(pf_list_read({file_}, [&](const std::function<bool()>& writer_came) {
              if (++passes == 1) {
                const PfListLock writer(file_, 0);
                EXPECT_TRUE(writer.held());
              }
              return writer_came() ? -1 : 0;
            }),
            0)
      << std::strerror(errno);
  EXPECT_EQ(passes, 2) << "a pass a writer came in was taken";
  EXPECT_EQ(read_file(turn + "/kept"), "");
}

// A second name of a file outside planted at a list's lock name: the name
// leads to that file, so the lock is had on it, and nothing is removed (a
// holder may hold it); the file outside keeps every byte (only a lock file's
// own content, the change count, is written through the descriptor).
TEST_F(PfTest, AHardLinkAtTheLockNameIsNeverWrittenThrough) {
  const std::string outside = root_.base() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string victim = outside + "/victim";
  const std::string lock = dir_ + "/.acl_kill_lock";
  write_file(victim, "outside content\n", 0600);
  ASSERT_EQ(::link(victim.c_str(), lock.c_str()), 0);
  EXPECT_TRUE(PfListLock(dir_ + "/acl_kill").held()) << errno;
  EXPECT_EQ(read_file(victim), "outside content\n");
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_ino, inode_of(victim)) << "a regular file at the lock name was replaced";
}

// A rewrite clears what its killed writers left beside the file, known by
// the exact names they make: the fixed temporary ".<file>.kvtmp" and the
// stamped ".<file>.kvtmp.<pid>.<serial>.<ms>" (six mkstemp characters after
// the mark are the password database writer's alone). An administrator's
// copies, whatever numbers they carry, and anything else beside the file
// stay with their content.
TEST_F(PfTest, ARewriteRemovesOnlyTheNamesItsWritersMake) {
  const struct {
    const char* suffix;
    bool removed;
  } names[] = {
      {"/.mls_cat.kvtmp", true},
      {"/.mls_cat.kvtmp.4242.7.123456789", true},
      {"/.mls_cat.kvtmp.4242.0.0", true},
      {"/.mls_cat.kvtmp.aB3xZ9", false},
      {"/.mls_cat.kvtmp.backup", false},
      {"/.mls_cat.kvtmp.04242.7.123456789", false},
      {"/.mls_cat.kvtmp.4242.7.", false},
      {"/.mls_cat.kvtmp.save", false},
      {"/.mls_catx.kvtmp", false},
      {"/mls_cat.kvtmp", false},
      {"/mls_cat.1765700000aB3xZ9", false},
      {"/mls_cat.0000000000XXXXXX", false},
      {"/mls_cat.tmp", false},
      {"/mls_cat.tmp.1765700000.aB3xZ9", false},
      {"/mls_cat.tmp.4242.7.123456789", false},
      {"/mls_cat.20240101", false},
      {"/mls_cat.1765700000aB3xZ9.old", false},
      {"/mls_cat.tmp.save", false},
      {"/mls_cat.tmp.2024.01.01", false},
      {"/mls_cat.tmp.4242.0.0", false},
      {"/mls_cat.bak", false},
  };
  const std::string next = "next version";
  struct Case {
    const char* what;
    std::function<int()> change;
  } cases[] = {
      {"list rewrite", [&] { return pf_list_rewrite(file_.c_str(), backup_.c_str(), next.data(), next.size(), 7); }},
      {"edit rewrite", [&] { return edit(file_, backup_, next, [](int, off_t) { return 0; }); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& n : names) write_file(dir_ + n.suffix, std::string("copy ") + n.suffix, 0644);
    ASSERT_EQ(c.change(), 1);
    EXPECT_EQ(read_file(file_), next);
    for (const auto& n : names) {
      struct stat st {};
      const bool there = ::lstat((dir_ + n.suffix).c_str(), &st) == 0;
      EXPECT_EQ(there, !n.removed) << n.suffix;
      if (there) {
        EXPECT_EQ(read_file(dir_ + n.suffix), std::string("copy ") + n.suffix);
      }
    }
  }
}

// Two holders that both find a FIFO at the lock name: the one that looked
// first must not remove the lock file the other made in its place and
// holds (both would hold the lock at once). The first stops between its
// look and its removal; the second then comes.
TEST_F(PfTest, TwoHoldersFreeingTheLockNameNeverBothHoldTheLock) {
  const std::string list = dir_ + "/acl_kill";
  const std::string lock = dir_ + "/.acl_kill_lock";
  ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
  const pid_t first = ::fork();
  if (first == 0) {
    ::setenv("KV_TEST_STOP_AT", "pf_list_lock_name_freed", 1);
    const PfListLock mine(list, 0);
    ::_exit(mine.held() ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(test::wait_child(first, &status, WUNTRACED, kWaitLimitMs, "the first to stop or end"));
  ASSERT_TRUE(WIFSTOPPED(status)) << "the first holder never freed the name";
  bool second_held = false;
  ino_t second_ino = 0;
  {
    const PfListLock second(list, 200);
    second_held = second.held();
    if (second_held) second_ino = inode_of(lock);
    ::kill(first, SIGCONT);
    ASSERT_TRUE(test::wait_child(first, &status, 0, kWaitLimitMs, "the first to end"));
    const bool first_held = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    EXPECT_FALSE(first_held && second_held) << "both held the lock at once";
    if (second_held) {
      EXPECT_EQ(inode_of(lock), second_ino) << "the held lock file was removed";
    }
  }
  EXPECT_TRUE(PfListLock(list, 0).held());
  struct stat st {};
  ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A file outside given a second name (a hard link) at a protected file's
// name, or a file of another owner there, is never written in place: each
// writer refuses (EMLINK) and the file is byte for byte as it was.
TEST_F(PfTest, NeverWritesInPlaceIntoAFileWithASecondNameOrAnotherOwner) {
  const std::string outside = root_.base() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string victim = outside + "/victim";
  const std::string target = dir_ + "/kvpasswd.old";
  const std::string src = dir_ + "/copy_source";
  write_file(src, "new content that is longer than the old\n", 0600);
  struct Case {
    const char* what;
    std::function<int()> write;
  } cases[] = {
      {"create", [&] {
         const int fd = pf_create(target.c_str());
         if (fd >= 0) ::close(fd);
         return fd < 0 ? -1 : 0;
       }},
      {"copy", [&] { return pf_copy_locked(src.c_str(), target.c_str()) == 1 ? 0 : -1; }},
      {"overwrite", [&] {
         const int fd = pf_open_locked(target.c_str(), O_RDWR);
         if (fd < 0) return -2;
         const std::string text = "replaced\n";
         const int r = pf_overwrite(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
         const int e = errno;
         pf_unlock_close(fd);
         errno = e;
         return r;
       }},
  };
  for (const bool linked : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (linked ? ", a second name" : ", another owner"));
      ::unlink(target.c_str());
      write_file(victim, "outside\n", 0600);
      if (linked) {
        ASSERT_EQ(::link(victim.c_str(), target.c_str()), 0);
      } else {
        write_file(target, "outside\n", 0600);
        ASSERT_EQ(::chown(target.c_str(), 4321, 4321), 0);
      }
      errno = 0;
      EXPECT_EQ(c.write(), -1);
      EXPECT_EQ(errno, EMLINK);
      EXPECT_EQ(read_file(linked ? victim : target), "outside\n");
    }
  }
}

}  // namespace
}  // namespace kv
