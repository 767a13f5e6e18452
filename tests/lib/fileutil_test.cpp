#include "kv/fileutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "bounded_call.h"
#include "fixture_root.h"
#include "kill_step.h"
#include "planted.h"
#include "proc_wait.h"
#include "swap_at_stop.h"
#include "kv/seams.h"
#include "write_fail_seam.h"

using kv::test::FixtureRoot;
using kv::test::read_file;
using kv::test::write_file;

namespace {

// How long a test waits for another process at most (a loaded machine
// included): a fault that keeps it from coming fails the test, named.
constexpr int kWaitLimitMs = 60000;

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

TEST(AtomicWrite, ExactModeWhateverTheUmask) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const mode_t umasks[] = {077, 0, 022};
  const mode_t modes[] = {0644, 0600, 0444, 0666, 02644};
  for (mode_t um : umasks) {
    for (mode_t m : modes) {
      SCOPED_TRACE(testing::Message() << "umask " << std::oct << um << " mode " << m);
      UmaskGuard guard(um);
      const std::string path = dir + "/f";
      ASSERT_EQ(kv::atomic_write_file(path, "data\n", m), 0);
      EXPECT_EQ(mode_of(path), m);
      EXPECT_EQ(read_file(path), "data\n");
    }
  }
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

TEST(AtomicWrite, ReplacesContentAndLeavesNoTemporary) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/list";
  write_file(path, "old content that is longer\n", 0444);
  ASSERT_EQ(kv::atomic_write_file(path, "new\n", 0444), 0);
  EXPECT_EQ(read_file(path), "new\n");
  ASSERT_EQ(kv::atomic_write_file(path, "", 0444), 0);
  EXPECT_EQ(read_file(path), "");
  std::string big(1 << 20, 'b');
  ASSERT_EQ(kv::atomic_write_file(path, big, 0600), 0);
  EXPECT_EQ(read_file(path), big);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"list"});
}

// Content that comes in parts holds no claim on the target while it
// comes: another writer of the target goes through meanwhile (it would wait
// for a held temporary and then fail), and the commit replaces the target
// whole with its mode; one abandoned, or never committed, changes nothing
// and leaves nothing.
TEST(StagedFile, ClaimsTheTemporaryOnlyToCommit) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/tool";
  write_file(path, "old tool\n", 0750);
  kv::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  {
    kv::StagedFile staged;
    ASSERT_EQ(staged.open(dirfd.get(), "tool"), 0);
    ASSERT_EQ(::write(staged.fd(), "new ", 4), 4);
    ASSERT_EQ(kv::atomic_write_file(path, "another writer\n", 0644), 0);
    ASSERT_EQ(::write(staged.fd(), "tool\n", 5), 5);
    ASSERT_EQ(staged.commit(0555), 0);
  }
  EXPECT_EQ(read_file(path), "new tool\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"tool"});
  {
    kv::StagedFile staged;
    ASSERT_EQ(staged.open(dirfd.get(), "tool"), 0);
    ASSERT_EQ(::write(staged.fd(), "never", 5), 5);
  }
  EXPECT_EQ(read_file(path), "new tool\n");
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"tool"});
}

// Where the file system has no nameless files, the content that comes is
// staged under a name of the writer's own, not under the fixed temporary:
// another writer of the target goes through meanwhile, a second staged
// writer of the same name is not held up, the commit installs its own
// content whole, and a writer killed while the content came leaves a name
// the next writer removes.
TEST(StagedFile, WithoutNamelessFilesNoClaimIsHeldWhileTheContentComes) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/tool";
  write_file(path, "old tool\n", 0750);
  kv::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::setenv("KV_TEST_NO_NAMELESS_FILES", "1", 1), 0);
  {
    kv::StagedFile a, b;
    ASSERT_EQ(a.open(dirfd.get(), "tool"), 0);
    ASSERT_EQ(::write(a.fd(), "new ", 4), 4);
    EXPECT_EQ(kv::atomic_write_file(path, "another writer\n", 0644), 0) << std::strerror(errno);
    ASSERT_EQ(b.open(dirfd.get(), "tool"), 0) << std::strerror(errno);
    ASSERT_EQ(::write(b.fd(), "second\n", 7), 7);
    ASSERT_EQ(::write(a.fd(), "tool\n", 5), 5);
    EXPECT_EQ(b.commit(0500), 0);
    EXPECT_EQ(read_file(path), "second\n");
    EXPECT_EQ(a.commit(0555), 0);
  }
  EXPECT_EQ(read_file(path), "new tool\n");
  EXPECT_EQ(mode_of(path), 0555u);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"tool"});
  {
    kv::StagedFile staged;
    ASSERT_EQ(staged.open(dirfd.get(), "tool"), 0);
    ASSERT_EQ(::write(staged.fd(), "never", 5), 5);
  }
  EXPECT_EQ(read_file(path), "new tool\n");
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"tool"});
  const pid_t child = ::fork();
  if (child == 0) {
    kv::StagedFile staged;
    if (staged.open(dirfd.get(), "tool") == 0) (void)!::write(staged.fd(), "cut", 3);
    ::_exit(0);  // as killed: nothing abandoned
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(kv::test::wait_child(child, nullptr, 0, kWaitLimitMs, "the killed-at-once staging child to end"));
  EXPECT_EQ(kv::atomic_write_file(path, "next\n", 0644), 0);
  EXPECT_EQ(read_file(path), "next\n");
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"tool"});
  ::unsetenv("KV_TEST_NO_NAMELESS_FILES");
}

// The staged content is given the fixed temporary's name, not copied there:
// on a file system with room for the old target and the new file (but not
// for a third copy) the commit succeeds, as a write through the fixed
// temporary from the start would. Run in a private mount namespace with a
// 256 KB tmpfs; skipped where one cannot be made.
TEST(StagedFile, CommitNeedsNoRoomForASecondCopy) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/small";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  int verdict[2];
  ASSERT_EQ(::pipe(verdict), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(verdict[0]);
    char v = 'S';
    if (::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount("kvtest", dir.c_str(), "tmpfs", 0, "size=256k") == 0) {
      const std::string path = dir + "/tool";
      const std::string old_content(100000, 'o'), new_content(100000, 'n');
      kv::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      kv::StagedFile staged;
      bool ok = kv::atomic_write_file(path, old_content, 0555) == 0 && staged.open(dirfd.get(), "tool") == 0 &&
                ::write(staged.fd(), new_content.data(), new_content.size()) ==
                    static_cast<ssize_t>(new_content.size());
      v = !ok ? 'P' : staged.commit(0555) != 0 ? 'F' : read_file(path) != new_content ? 'C' : 'O';
      ::umount(dir.c_str());
    }
    (void)!::write(verdict[1], &v, 1);
    ::_exit(0);
  }
  ::close(verdict[1]);
  char v = 0;
  EXPECT_EQ(kv::test::read_within(verdict[0], &v, 1, 60000, "the child's verdict"), 1);
  ::close(verdict[0]);
  kv::test::child_within(child, "the child's end");
  if (v == 'S') GTEST_SKIP() << "no private tmpfs here";
  EXPECT_EQ(v, 'O') << "P: not prepared, F: commit failed, C: content wrong";
}

TEST(AtomicWrite, ShortWriteKeepsOldFile) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/db";
  write_file(path, "old\n", 0444);

  // A file-size limit makes the write stop part-way (EFBIG).
  struct sigaction ign {}, old_sa {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old_sa);
  rlimit old_lim{};
  ::getrlimit(RLIMIT_FSIZE, &old_lim);
  rlimit lim = old_lim;
  lim.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  errno = 0;
  int r = kv::atomic_write_file(path, std::string(100, 'n'), 0444);
  int err = errno;
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::sigaction(SIGXFSZ, &old_sa, nullptr);

  EXPECT_EQ(r, -1);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(read_file(path), "old\n");
  EXPECT_EQ(mode_of(path), 0444);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"db"});
}

TEST(AtomicWrite, FailedRenameOrMissingDirectory) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // The target is a non-empty directory: rename fails, nothing is left behind.
  const std::string target = dir + "/d";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  write_file(target + "/keep", "k");
  errno = 0;
  EXPECT_EQ(kv::atomic_write_file(target, "x", 0644), -1);
  EXPECT_NE(errno, 0);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"d"});
  EXPECT_EQ(read_file(target + "/keep"), "k");

  errno = 0;
  EXPECT_EQ(kv::atomic_write_file(dir + "/missing/f", "x", 0644), -1);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(kv::atomic_write_file("", "x", 0644), -1);
  EXPECT_EQ(errno, EINVAL);
}

// What a killed writer left beside the target (its fixed temporary, the
// random-name copies of older writers) is cleared by the next write; a link
// planted under the temporary's name is removed, never written through.
TEST(AtomicWrite, ClearsWhatAKilledWriterLeftAndNeverWritesThroughItsTemporary) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  write_file(dir + "/f", "old");
  write_file(dir + "/.f.kvtmp.4242.7.1700000000", "half");
  write_file(dir + "/other.tmp", "not ours");
  write_file(fx.base() + "/victim", "v");
  ASSERT_EQ(::symlink((fx.base() + "/victim").c_str(), (dir + "/.f.kvtmp").c_str()), 0);
  EXPECT_EQ(kv::atomic_write_file(dir + "/f", "new", 0644), 0);
  EXPECT_EQ(read_file(dir + "/f"), "new");
  EXPECT_EQ(read_file(fx.base() + "/victim"), "v");
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"f", "other.tmp"}));
}

// A killed writer's temporaries are cleared under the lock without a write:
// a left temporary, older copies and a planted link go (the link's target
// untouched); a live writer's temporary (its flock held) and other files'
// stay.
TEST(ClearLeftTemps, TakesOnlyWhatKilledWritersLeft) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  write_file(dir + "/f", "old");
  write_file(dir + "/.f.kvtmp", "half");
  write_file(dir + "/.f.kvtmp.AbCdEf", "an administrator's copy");
  write_file(dir + "/.kvpasswd.kvtmp.AbCdEf", "half");
  write_file(dir + "/other.tmp", "not ours");
  write_file(dir + "/.g.kvtmp", "live");
  write_file(fx.base() + "/victim", "v");
  ASSERT_EQ(::symlink((fx.base() + "/victim").c_str(), (dir + "/.h.kvtmp").c_str()), 0);
  const int live = ::open((dir + "/.g.kvtmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(live, 0);
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  for (const char* name : {"f", "g", "h", "kvpasswd", "missing"})
    EXPECT_EQ(kv::clear_left_temps(dir + "/" + name), 0) << name;
  ::close(live);
  EXPECT_EQ(read_file(dir + "/f"), "old");
  EXPECT_EQ(read_file(fx.base() + "/victim"), "v");
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{".f.kvtmp.AbCdEf", ".g.kvtmp", "f", "other.tmp"}));
}

// Anyone who can read a directory can flock it: a writer that locked the
// directory itself waited for ever behind nobody's flock.
TEST(AtomicWrite, NoUnprivilegedLockHoldsAWriteUp) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to lock as another user";
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(kv::atomic_write_file(dir + "/f", "old", 0644), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(3);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char b = 0;
  ASSERT_EQ(kv::test::read_within(ready[0], &b, 1, kWaitLimitMs, "the unprivileged holder's word that it locked the directory"), 1);
  const auto r = kv::test::call_within(10000, [&] { return kv::atomic_write_file(dir + "/f", "new", 0644) == 0 ? 0 : 1; });
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(r, std::optional<int>(0)) << "the write waited behind another user's flock of its directory";
  EXPECT_EQ(read_file(dir + "/f"), "new");
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"f"});
}

// A caller that answers each step differently learns where a write stopped.
TEST(AtomicWrite, ReportsTheStepItStoppedAt) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  kv::WriteStep step = kv::WriteStep::kInstall;
  EXPECT_EQ(kv::atomic_write_file(dir + "/f", "x", 0644, step), 0);
  EXPECT_EQ(step, kv::WriteStep::kNone);
  // The name fits, the temporary name ".<name>.kvtmp" beside it does not.
  EXPECT_EQ(kv::atomic_write_file(dir + "/" + std::string(253, 'n'), "x", 0644, step), -1);
  EXPECT_EQ(step, kv::WriteStep::kCreate);
  EXPECT_EQ(kv::atomic_write_file(dir + "/missing/f", "x", 0644, step), -1);
  EXPECT_EQ(step, kv::WriteStep::kCreate);
  ASSERT_EQ(::mkdir((dir + "/d").c_str(), 0755), 0);
  EXPECT_EQ(kv::atomic_write_file(dir + "/d", "x", 0644, step), -1);
  EXPECT_EQ(step, kv::WriteStep::kInstall);

  struct sigaction ign {}, old_sa {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old_sa);
  rlimit old_lim{};
  ::getrlimit(RLIMIT_FSIZE, &old_lim);
  rlimit lim = old_lim;
  lim.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  const int r = kv::atomic_write_file(dir + "/f", std::string(100, 'n'), 0644, step);
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::sigaction(SIGXFSZ, &old_sa, nullptr);
  EXPECT_EQ(r, -1);
  EXPECT_EQ(step, kv::WriteStep::kWrite);
  EXPECT_EQ(read_file(dir + "/f"), "x");
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"d", "f"}));
}

TEST(AtomicWrite, KeepsTheOwnerOfTheOldFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as another user";
  FixtureRoot fx;
  const std::string path = fx.base() + "/owned";
  write_file(path, "old", 0640);
  ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
  ASSERT_EQ(kv::atomic_write_file(path, "new", 02640), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_EQ(st.st_mode & 07777, 02640u);
}

TEST(AtomicWrite, BackupKeepsThePreviousVersion) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/acl_file";
  const std::string bak = dir + "/.acl_file_bak";

  // No previous file: no backup.
  ASSERT_EQ(kv::atomic_write_file(path, "v1\n", 0644, bak), 0);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"acl_file"});

  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(kv::atomic_write_file(path, "v2\n", 0644, bak), 0);
  EXPECT_EQ(read_file(path), "v2\n");
  EXPECT_EQ(read_file(bak), "v1\n");
  EXPECT_EQ(mode_of(bak), 0444);
  EXPECT_EQ(mode_of(path), 0644);

  // A backup that cannot be written leaves both files alone.
  const std::string badbak = dir + "/nodir/bak";
  EXPECT_EQ(kv::atomic_write_file(path, "v3\n", 0644, badbak), -1);
  EXPECT_EQ(read_file(path), "v2\n");
  EXPECT_EQ(read_file(bak), "v1\n");
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{".acl_file_bak", "acl_file"}));
}

// Each write, sync and rename of a writer that keeps a backup failed in
// turn: a failure leaves the file and its backup as they were; a success
// leaves the new file and the previous version as its backup.
TEST(AtomicWrite, AFailedStepLeavesTheBackupAsItWas) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "built without the test seams";
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/shadow", bak = dir + "/shadow.old", tmp = dir + "/stmp";
  kv::test::WriteFailSeam seam(fx.base() + "/write-fail");
  const struct {
    const char* what;
    std::function<int()> write;
  } writers[] = {
      {"with a backup", [&] { return kv::atomic_write_file(path, "new\n", 0644, bak); }},
      {"through a fixed temporary", [&] { return kv::atomic_write_file_via(path, "new\n", 0644, tmp, bak); }},
  };
  for (const auto& w : writers) {
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 50) << w.what << ": never completed";
      write_file(path, "old\n", 0644);
      write_file(bak, "older\n", 0644);
      seam.arm(n);
      const int r = w.write();
      const bool met = seam.met();
      if (r == 0) {
        EXPECT_EQ(read_file(path), "new\n") << w.what << " at " << n;
        EXPECT_EQ(read_file(bak), "old\n") << w.what << " at " << n;
      } else {
        EXPECT_TRUE(met) << w.what << ": failure with no fault";
        EXPECT_EQ(read_file(path), "old\n") << w.what << ": failure at fault " << n;
        EXPECT_EQ(read_file(bak), "older\n") << w.what << ": failure at fault " << n;
      }
      EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"shadow", "shadow.old"})) << w.what << " at " << n;
      if (::testing::Test::HasFailure() || !met) break;
    }
  }
}

TEST(CopyFile, CopiesWholeFiles) {
  FixtureRoot fx;
  UmaskGuard guard(077);
  const std::string src = fx.base() + "/src";
  const std::string dst = fx.base() + "/dst";
  write_file(src, "");
  ASSERT_EQ(kv::copy_file(src.c_str(), dst.c_str()), 0);
  EXPECT_EQ(read_file(dst), "");
  EXPECT_EQ(mode_of(dst), 0644);

  std::string content(200000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(src, content);
  ASSERT_EQ(kv::copy_file(src.c_str(), dst.c_str()), 0);
  EXPECT_EQ(read_file(dst), content);
}

TEST(CopyFile, FailuresLeaveTheDestination) {
  FixtureRoot fx;
  const std::string dst = fx.base() + "/dst";
  write_file(dst, "keep");
  errno = 0;
  EXPECT_EQ(kv::copy_file((fx.base() + "/none").c_str(), dst.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(read_file(dst), "keep");
  errno = 0;
  EXPECT_EQ(kv::copy_file(nullptr, dst.c_str()), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(kv::copy_file(dst.c_str(), nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(DirName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"file", "."}, {"/", "/"}, {"/top", "/"}, {"", "."},
  };
  for (const auto& [path, want] : cases) {
    char dst[64];
    EXPECT_STREQ(kv::dir_name(path, dst, sizeof dst), want) << path;
  }
  char small[4];
  EXPECT_STREQ(kv::dir_name("/abcdef/x", small, sizeof small), "/ab");
  EXPECT_EQ(kv::dir_name(nullptr, small, 4), nullptr);
  EXPECT_EQ(kv::dir_name("/a", small, 0), nullptr);
  EXPECT_EQ(kv::dir_name("/a", nullptr, 4), nullptr);
}

TEST(MakeDirs, CreatesMissingParentsWithTheMode) {
  FixtureRoot fx;
  UmaskGuard guard(077);
  const std::string a = fx.base() + "/a";
  ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(a.c_str(), 0755), 0);
  ASSERT_EQ(kv::make_dirs((a + "/b/c").c_str(), 0700), 0);
  EXPECT_EQ(mode_of(a + "/b"), 0700);
  EXPECT_EQ(mode_of(a + "/b/c"), 0700);
  EXPECT_EQ(mode_of(a), 0755);

  // The umask does not narrow the mode.
  ASSERT_EQ(kv::make_dirs((a + "/x/y").c_str(), 0755), 0);
  EXPECT_EQ(mode_of(a + "/x"), 0755);
  EXPECT_EQ(mode_of(a + "/x/y"), 0755);

  errno = 0;
  EXPECT_EQ(kv::make_dirs((a + "/b/c").c_str(), 0700), -1);
  EXPECT_EQ(errno, EEXIST);

  write_file(a + "/file", "");
  errno = 0;
  EXPECT_EQ(kv::make_dirs((a + "/file/sub").c_str(), 0700), -1);
  EXPECT_EQ(errno, ENOTDIR);
  // A parent that cannot be made (here a dangling link) gives ENOENT.
  ASSERT_EQ(::symlink((a + "/nowhere/x").c_str(), (a + "/dangling").c_str()), 0);
  errno = 0;
  EXPECT_EQ(kv::make_dirs((a + "/dangling/sub/deeper").c_str(), 0700), -1);
  EXPECT_EQ(errno, ENOENT);

  errno = 0;
  EXPECT_EQ(kv::make_dirs(nullptr, 0700), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(IsRegularFile, Types) {
  FixtureRoot fx;
  const std::string f = fx.base() + "/f";
  write_file(f, "x");
  EXPECT_EQ(kv::is_regular_file(f.c_str()), 1);
  EXPECT_EQ(kv::is_regular_file(fx.base().c_str()), 0);
  errno = 0;
  EXPECT_EQ(kv::is_regular_file((fx.base() + "/none").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

// What a non-blocking read open keeps: regular files only, and a link only
// when the caller lets it be followed. Each case runs in a child, so one
// that blocks fails instead of hanging.
TEST(OpenRegular, KeepsRegularFilesOnly) {
  FixtureRoot fx;
  const std::string dir = fx.base();
  write_file(dir + "/file", "data\n");
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/file").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/fifo").c_str(), (dir + "/fifolink").c_str()), 0);
  const struct {
    const char* name;
    int flags;
    int err;  // 0: opened
  } cases[] = {
      {"file", 0, 0},
      {"file", O_NOFOLLOW, 0},
      {"link", 0, 0},
      {"link", O_NOFOLLOW, ELOOP},
      {"fifo", 0, EINVAL},
      {"fifolink", 0, EINVAL},
      {"zero", 0, EINVAL},
      {"zero", O_NOFOLLOW, ELOOP},
      {".", 0, EISDIR},
      {"none", 0, ENOENT},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    const auto r = kv::test::call_within(10000, [&] {
      struct stat st {};
      errno = 0;
      const int fd = kv::open_regular(path.c_str(), c.flags, &st);
      if (fd < 0) return errno == c.err ? 0 : 1;
      char buf[8] = {};
      const bool whole = ::read(fd, buf, sizeof buf) == 5 && st.st_size == 5 && S_ISREG(st.st_mode);
      ::close(fd);
      return c.err == 0 && whole ? 0 : 2;
    });
    ASSERT_TRUE(r.has_value()) << c.name << " flags " << c.flags << ": the open did not end";
    EXPECT_EQ(*r, 0) << c.name << " flags " << c.flags;
  }
  errno = 0;
  EXPECT_EQ(kv::keep_regular(-1), -1);
  EXPECT_EQ(kv::open_regular(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The open of a file the system names itself: a file it makes gets exactly
// the mode asked for; one there keeps its own; a link, even one pointing
// nowhere, is refused without making anything at its end; a FIFO does not
// hold the open up; the descriptor kept is blocking again.
TEST(OpenOwnFile, RegularFilesOnlyNeverThroughALink) {
  FixtureRoot fx;
  const std::string dir = fx.base();
  write_file(dir + "/there", "old\n", 0640);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir + "/there").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/made-through-link").c_str(), (dir + "/dangling").c_str()), 0);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  const struct {
    const char* name;
    int flags;
    int err;      // 0: opened
    mode_t mode;  // the file's mode afterwards (0: not looked at)
  } cases[] = {
      {"there", O_WRONLY | O_APPEND | O_CREAT, 0, 0640},
      {"new", O_WRONLY | O_APPEND | O_CREAT, 0, 02600},
      {"new-excl", O_WRONLY | O_CREAT | O_EXCL, 0, 02600},
      {"there", O_WRONLY | O_APPEND, 0, 0640},
      {"link", O_WRONLY | O_APPEND | O_CREAT, ELOOP, 0},
      {"dangling", O_WRONLY | O_CREAT, ELOOP, 0},
      {"fifo", O_WRONLY | O_CREAT, ENXIO, 0},
      {"fifo", O_RDWR | O_CREAT, EINVAL, 0},
      {"sub", O_RDONLY, EISDIR, 0},
      {"none", O_WRONLY, ENOENT, 0},
  };
  UmaskGuard narrow(077);
  for (const auto& c : cases) {
    const std::string path = dir + "/" + c.name;
    const auto r = kv::test::call_within(10000, [&] {
      errno = 0;
      const int fd = kv::open_own_file(path.c_str(), c.flags, 02600);
      if (fd < 0) return errno == c.err ? 0 : 1;
      const int fl = ::fcntl(fd, F_GETFL);
      const bool ok = c.err == 0 && fl >= 0 && (fl & O_NONBLOCK) == 0 && ::write(fd, "x", 1) == 1;
      ::close(fd);
      return ok ? 0 : 2;
    });
    ASSERT_TRUE(r.has_value()) << c.name << ": the open did not end";
    EXPECT_EQ(*r, 0) << c.name << " flags " << c.flags;
    if (c.mode != 0) {
      EXPECT_EQ(mode_of(path), c.mode) << c.name;
    }
  }
  EXPECT_EQ(read_file(dir + "/there"), "old\nxx");
  EXPECT_NE(::access((dir + "/made-through-link").c_str(), F_OK), 0);
  // The caller's open is the one used, with the safe flags added.
  static int seen_flags;
  const int fd = kv::open_own_file((dir + "/there").c_str(), O_WRONLY, 0, [](const char* p, int f, mode_t m) {
    seen_flags = f;
    return ::open(p, f, m);
  });
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(seen_flags & (O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_ACCMODE), O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_WRONLY);
  errno = 0;
  EXPECT_EQ(kv::open_own_file(nullptr, O_WRONLY), -1);
  EXPECT_EQ(errno, EINVAL);
}

// The named temporary file of the host's account files: a stale one (even a
// link planted there) is replaced, never followed; the target keeps its
// owner and mode; the previous content is the backup.
TEST(AtomicWrite, ThroughANamedTemporaryFile) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/etc";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/shadow";
  const std::string tmp = dir + "/stmp";
  const std::string bak = dir + "/shadow.old";
  const std::string elsewhere = fx.base() + "/elsewhere";
  write_file(path, "v1\n", 0640);
  write_file(elsewhere, "keep\n", 0644);
  ASSERT_EQ(::symlink(elsewhere.c_str(), tmp.c_str()), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 0, 42), 0);
  }

  UmaskGuard guard(0);
  ASSERT_EQ(kv::atomic_write_file_via(path, "v2\n", 0640, tmp, bak), 0);
  EXPECT_EQ(read_file(path), "v2\n");
  EXPECT_EQ(read_file(bak), "v1\n");
  EXPECT_EQ(read_file(elsewhere), "keep\n");
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"shadow", "shadow.old"}));
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 42u);
  }

  // No backup asked for; a write that fails leaves the file and no temporary.
  ASSERT_EQ(kv::atomic_write_file_via(path, "v3\n", 0640, tmp, ""), 0);
  EXPECT_EQ(read_file(bak), "v1\n");
  EXPECT_EQ(kv::atomic_write_file_via(path, "v4\n", 0640, dir + "/nodir/stmp", bak), -1);
  EXPECT_EQ(read_file(path), "v3\n");
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"shadow", "shadow.old"}));
}

// Links planted inside the tree at the target or its directory: every
// writer refuses, and nothing outside changes. A link at the backup's name,
// the writer's own, is replaced by the backup, never written through.
TEST(AtomicWrite, NeverWritesThroughALink) {
  FixtureRoot fx;
  const std::string outside = fx.base() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string victim = outside + "/victim";

  struct Case {
    const char* what;
    int (*write)(const std::string& dir);
    bool backup_at_link = false;
  };
  const Case cases[] = {
      {"target link", [](const std::string& dir) { return kv::atomic_write_file(dir + "/lnk", "new\n", 0644); }},
      {"target link with backup",
       [](const std::string& dir) { return kv::atomic_write_file(dir + "/lnk", "new\n", 0644, dir + "/bak"); }},
      {"backup link",
       [](const std::string& dir) { return kv::atomic_write_file(dir + "/file", "new\n", 0644, dir + "/lnk"); },
       true},
      {"directory link", [](const std::string& dir) { return kv::atomic_write_file(dir + "/dlnk/f", "new\n", 0644); }},
      {"via, target link",
       [](const std::string& dir) { return kv::atomic_write_file_via(dir + "/lnk", "new\n", 0644, dir + "/t", ""); }},
      {"via, backup link",
       [](const std::string& dir) {
         return kv::atomic_write_file_via(dir + "/file", "new\n", 0644, dir + "/t", dir + "/lnk");
       },
       true},
      {"via, temporary in a linked directory",
       [](const std::string& dir) {
         return kv::atomic_write_file_via(dir + "/file", "new\n", 0644, dir + "/dlnk/t", "");
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = fx.base() + "/in" + std::to_string(n++);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    write_file(dir + "/file", "old\n", 0644);
    write_file(victim, "outside\n", 0600);
    ASSERT_EQ(::symlink(victim.c_str(), (dir + "/lnk").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (dir + "/dlnk").c_str()), 0);

    errno = 0;
    if (c.backup_at_link) {
      EXPECT_EQ(c.write(dir), 0);
    } else {
      EXPECT_EQ(c.write(dir), -1);
      // A directory opened O_DIRECTORY|O_NOFOLLOW through a link: ENOTDIR.
      EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << errno;
    }
    EXPECT_EQ(read_file(victim), "outside\n");
    EXPECT_EQ(mode_of(victim), 0600u);
    EXPECT_EQ(list_dir(outside), std::vector<std::string>{"victim"});
    EXPECT_EQ(read_file(dir + "/file"), c.backup_at_link ? "new\n" : "old\n");
    if (c.backup_at_link) {
      EXPECT_EQ(read_file(dir + "/lnk"), "old\n");
      EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"dlnk", "file", "lnk"}));
      continue;
    }
    EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"dlnk", "file", "lnk"}));
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/lnk").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// The backup step under the writer's lock goes through one fixed name: a
// stale copy there, and the stamped ones killed writers left
// name left, are gone after one good rewrite; the backup keeps the previous
// file's owner and mode.
TEST(AtomicWrite, BackupThroughAFixedNameClearsLeftCopies) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/etc";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/shadow";
  write_file(path, "v1\n", 0640);
  for (const char* left : {"/.shadow.old.kvtmp", "/.shadow.kvtmp.4242.1.1718000000", "/stmp"})
    write_file(dir + left, "old hashes\n", 0600);
  write_file(dir + "/shadow.older", "not ours\n", 0600);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 0, 42), 0);
  }
  UmaskGuard guard(0);
  ASSERT_EQ(kv::atomic_write_file_via(path, "v2\n", 0600, dir + "/stmp", dir + "/shadow.old"), 0);
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"shadow", "shadow.old", "shadow.older"}));
  EXPECT_EQ(read_file(dir + "/shadow.old"), "v1\n");
  EXPECT_EQ(mode_of(dir + "/shadow.old"), 0640u);
  EXPECT_EQ(mode_of(path), 0600u);
  if (::geteuid() == 0) {
    struct stat st {};
    ASSERT_EQ(::stat((dir + "/shadow.old").c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, 42u);
  }
  // A backup that cannot be made stops the rewrite before anything changed
  // (a directory that holds something is not removed).
  ASSERT_EQ(::mkdir((dir + "/.shadow.old.kvtmp").c_str(), 0700), 0);
  write_file(dir + "/.shadow.old.kvtmp/x", "x", 0600);
  EXPECT_EQ(kv::atomic_write_file_via(path, "v3\n", 0600, dir + "/stmp", dir + "/shadow.old"), -1);
  EXPECT_EQ(read_file(path), "v2\n");
  EXPECT_EQ(read_file(dir + "/shadow.old"), "v1\n");
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{".shadow.old.kvtmp", "shadow", "shadow.old", "shadow.older"}));
}

// Prepared files wait under their fixed names, complete, until the caller
// renames them; the target is not touched before that.
TEST(AtomicWrite, PreparedFilesWaitForTheirRename) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/etc";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  write_file(dir + "/group", "a:x:1:\n", 0644);
  write_file(dir + "/gtmp", "stale\n", 0600);
  UmaskGuard guard(0);
  ASSERT_EQ(kv::prepare_file_via(dir + "/group", "a:x:1:\nb::2:\n", 0644, dir + "/gtmp"), 0);
  EXPECT_EQ(read_file(dir + "/group"), "a:x:1:\n");
  EXPECT_EQ(read_file(dir + "/gtmp"), "a:x:1:\nb::2:\n");
  EXPECT_EQ(mode_of(dir + "/gtmp"), 0644u);
  // A failed one leaves nothing under its name.
  EXPECT_EQ(kv::prepare_file_via(dir + "/group", "x", 0644, dir + "/nodir/gtmp"), -1);
  EXPECT_EQ(list_dir(dir), (std::vector<std::string>{"group", "gtmp"}));
}

// Something other than a regular file at a name only the writer makes (a
// fixed temporary, a backup or its temporary): a link, a FIFO or an empty
// directory goes and the write goes through, the link's target untouched; a
// directory that holds something is refused, kept, and the log names it.
TEST(AtomicWrite, AnythingButAFileAtAWritersOwnNameGoesOrIsNamed) {
  FixtureRoot fx;
  fx.activate();
  const std::string dir = fx.base() + "/etc";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string path = dir + "/shadow", victim = fx.base() + "/victim";
  using Write = std::function<int()>;
  const Write via = [&] { return kv::atomic_write_file_via(path, "v2\n", 0600, dir + "/stmp", dir + "/shadow.old"); };
  const Write plain = [&] { return kv::atomic_write_file(path, "v2\n", 0600); };
  const Write with_backup = [&] { return kv::atomic_write_file(path, "v2\n", 0600, dir + "/shadow.old"); };
  const struct {
    const char* writer;
    Write write;
    const char* name;
    bool backup;  // the writer keeps v1 under shadow.old
  } writers[] = {
      {"fixed temporary", via, "stmp", true},
      {"fixed temporary's backup", via, "shadow.old", true},
      {"fixed temporary's backup temporary", via, ".shadow.old.kvtmp", true},
      {"own temporary", plain, ".shadow.kvtmp", false},
      {"own temporary's backup", with_backup, "shadow.old", true},
  };
  using kv::test::Planted;
  for (const auto& w : writers) {
    for (const Planted p : {kv::test::kPlantLink, kv::test::kPlantFifo, kv::test::kPlantEmptyDir, kv::test::kPlantFullDir}) {
      const std::string label = std::string(w.writer) + ", " + kv::test::planted_name(p);
      SCOPED_TRACE(label);
      for (const std::string& n : list_dir(dir)) kv::test::remove_tree(dir + "/" + n);
      write_file(path, "v1\n", 0640);
      write_file(victim, "victim\n", 0600);
      const std::string at = dir + "/" + w.name;
      ASSERT_TRUE(kv::test::plant(p, at, victim));
      const int r = w.write();
      EXPECT_EQ(read_file(victim), "victim\n");
      if (p == kv::test::kPlantFullDir) {
        EXPECT_EQ(r, -1);
        EXPECT_EQ(read_file(path), "v1\n");
        EXPECT_EQ(read_file(at + "/inside"), "inside\n");
        EXPECT_NE(fx.read_syslog().find(at), std::string::npos) << fx.read_syslog();
        continue;
      }
      EXPECT_EQ(r, 0);
      EXPECT_EQ(read_file(path), "v2\n");
      std::vector<std::string> left = {"shadow"};
      if (w.backup) left.push_back("shadow.old");
      EXPECT_EQ(list_dir(dir), left);
      if (w.backup) {
        EXPECT_EQ(read_file(dir + "/shadow.old"), "v1\n");
      }
    }
  }
}

// A lock whose holder removes its name before it lets go (a daemon that
// stops removes its pid file): the file found at the name is no lock anyone
// meets once it is gone, whether its lock was had (the holder gone first) or
// not (the holder still there). The lock is taken on the file the name leads
// to now, within the bound.
TEST(LockNamedFile, AFileRemovedFromTheNameIsNoAnswer) {
  FixtureRoot fx;
  const std::string path = fx.base() + "/daemon.pid";
  for (const bool holder_lets_go : {true, false}) {
    SCOPED_TRACE(holder_lets_go ? "the holder let go" : "the holder still holds");
    ::unlink(path.c_str());
    int cmd[2], ack[2];
    ASSERT_EQ(::pipe(cmd), 0);
    ASSERT_EQ(::pipe(ack), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
      ::close(cmd[1]);
      ::close(ack[0]);
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      char b = fd >= 0 && ::fcntl(fd, F_SETLK, &fl) == 0 ? 'y' : 'n';
      if (::write(ack[1], &b, 1) != 1 || ::read(cmd[0], &b, 1) != 1) ::_exit(2);
      ::unlink(path.c_str());
      if (holder_lets_go) ::close(fd);
      if (::write(ack[1], "u", 1) != 1) ::_exit(2);
      (void)!::read(cmd[0], &b, 1);  // until told to end
      ::_exit(0);
    }
    char b = 0;
    ASSERT_EQ(kv::test::read_within(ack[0], &b, 1, kWaitLimitMs, "the holder's word that it holds the lock"), 1);
    ASSERT_EQ(b, 'y');
    bool first = true;
    const auto open = [&] {
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (first && fd >= 0) {
        // The holder removes the name between this open and the take.
        first = false;
        if (::write(cmd[1], "u", 1) != 1 ||
            kv::test::read_within(ack[0], &b, 1, kWaitLimitMs, "the holder's word that it removed the name") != 1)
          ADD_FAILURE() << "the holder did not remove the name";
      }
      return fd;
    };
    const auto take = [](int fd) {
      struct flock fl {};
      fl.l_type = F_WRLCK;
      return ::fcntl(fd, F_SETLK, &fl);
    };
    const int fd = kv::lock_named_file(path, open, take, kv::monotonic_ms() + 5000);
    EXPECT_GE(fd, 0) << "no lock: " << std::strerror(errno);
    struct stat held {}, named {};
    if (fd >= 0) {
      ASSERT_EQ(::fstat(fd, &held), 0);
      ASSERT_EQ(::lstat(path.c_str(), &named), 0);
      // The removed file is still open here, so its number is not reused.
      EXPECT_TRUE(held.st_nlink == 1 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
          << "the lock is not on the file at the name";
      ::close(fd);
    }
    ::close(cmd[1]);
    EXPECT_TRUE(kv::test::wait_child(holder, nullptr, 0, kWaitLimitMs, "the holder to end"));
    for (const int p : {cmd[0], ack[0], ack[1]}) ::close(p);
  }
}

namespace {

// Names an administrator may keep beside a file "f": copies, editor files,
// dated copies and the older writers' forms with any numbers. No writer
// takes one for its own.
const std::vector<std::string> kAdminNames = {
    "f.tmp",      "f.tmp.2024.12.15", "f.tmp.1.2.3",        "f.tmp.1700000000.AbCdEf", "f~",
    ".f.swp",     "f.2026121603backup", "f.1765700000aB3xZ9", "f.old.tmp",               ".f.kvtmp.save",
    "f.kvtmp",    ".f.kvtmp.01.2.3",    ".f.kvtmp.backup",    ".f.kvtmp.AbC12z",
};

void plant_admin_names(const std::string& dir) {
  for (const std::string& n : kAdminNames) write_file(dir + "/" + n, "admin's " + n + "\n", 0600);
}

void expect_admin_names_whole(const std::string& dir) {
  for (const std::string& n : kAdminNames) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir + "/" + n).c_str(), &st), 0) << n << " is gone";
    EXPECT_TRUE(S_ISREG(st.st_mode)) << n;
    EXPECT_EQ(read_file(dir + "/" + n), "admin's " + n + "\n") << n;
  }
}

// The directory's names without the administrator's.
std::vector<std::string> writers_names(const std::string& dir) {
  std::vector<std::string> names;
  for (const std::string& n : list_dir(dir))
    if (std::find(kAdminNames.begin(), kAdminNames.end(), n) == kAdminNames.end()) names.push_back(n);
  return names;
}

}  // namespace

// Only the exact forms a writer makes are a writer's temporary; every name
// an administrator may give a copy is not.
TEST(WriterTemps, OnlyTheWritersOwnFormsAreTemporaries) {
  struct Case {
    const char* entry;
    bool writers;
  } cases[] = {
      {".f.kvtmp", true},          {".f.kvtmp.12.3.1765700000", true}, {".f.kvtmp.AbC12z", false},
      {".f.kvtmp.backup", false},
      {"f.tmp", false},            {"f.tmp.2024.12.15", false},        {"f.tmp.1.2.3", false},
      {"f.tmp.1700000000.AbCdEf", false}, {"f~", false},               {".f.swp", false},
      {"f.2026121603backup", false}, {".f.kvtmp.save", false},         {".f.kvtmp.01.2.3", false},
      {".f.kvtmp.1.2", false},     {".f.kvtmp.1.2.3.4", false},        {"f.kvtmp", false},
      {".fx.kvtmp", false},        {".g.kvtmp", false},                {"..f.kvtmp", false},
  };
  for (const Case& c : cases) EXPECT_EQ(kv::is_writer_temp_name(c.entry, "f"), c.writers) << c.entry;
  // The six characters of a mkstemp template: only the password database's
  // writer makes that form.
  const struct {
    const char* entry;
    const char* name;
    bool writers;
  } six[] = {
      {".kvpasswd.kvtmp.AbC12z", "kvpasswd", true}, {".kvpasswd.kvtmp.backup", "kvpasswd", true},
      {".acl_file.kvtmp.backup", "acl_file", false}, {".shadow.kvtmp.Ab12Cd", "shadow", false},
      {".kvpasswd.old.kvtmp.AbC12z", "kvpasswd.old", false},
  };
  for (const auto& c : six) EXPECT_EQ(kv::is_writer_temp_name(c.entry, c.name), c.writers) << c.entry;
}

// Every writer of "f" (whole, with a backup, through a fixed name, in parts)
// and the clean-up of what killed writers left leave an administrator's
// names beside it byte for byte.
TEST(WriterTemps, AnAdministratorsNamesBesideATargetStayWhateverWrites) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string f = dir + "/f";
  write_file(f, "v0\n", 0644);
  plant_admin_names(dir);
  kv::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto staged = [&](const char* content) {
    kv::StagedFile s;
    const std::size_t n = std::strlen(content);
    return s.open(dirfd.get(), "f") == 0 && ::write(s.fd(), content, n) == static_cast<ssize_t>(n) &&
           s.commit(0644) == 0;
  };
  EXPECT_EQ(kv::atomic_write_file(f, "v1\n", 0644), 0);
  EXPECT_EQ(kv::atomic_write_file(f, "v2\n", 0644, dir + "/.f_bak"), 0);
  EXPECT_EQ(kv::atomic_write_file_via(f, "v3\n", 0644, dir + "/ftmp", dir + "/f.old"), 0);
  EXPECT_TRUE(staged("v4\n"));
  if (kv::test_seams_built()) {
    ASSERT_EQ(::setenv("KV_TEST_NO_NAMELESS_FILES", "1", 1), 0);
    EXPECT_TRUE(staged("v5\n"));
    ::unsetenv("KV_TEST_NO_NAMELESS_FILES");
  }
  EXPECT_EQ(kv::clear_left_temps(f), 0);
  EXPECT_EQ(kv::clear_left_temps(dir + "/f.old"), 0);
  expect_admin_names_whole(dir);
  EXPECT_EQ(writers_names(dir), (std::vector<std::string>{".f_bak", "f", "f.old"}));
}

// A writer killed at any step leaves nothing the next writer of the target
// does not take away, and the administrator's names stay.
TEST(WriterTemps, WhatAKilledWriterLeftIsGoneAfterTheNextWrite) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  const std::string f = dir + "/f";
  write_file(f, "v0\n", 0644);
  plant_admin_names(dir);
  auto staged = [&](bool nameless) {
    if (!nameless) ::setenv("KV_TEST_NO_NAMELESS_FILES", "1", 1);
    kv::UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    kv::StagedFile s;
    return s.open(d.get(), "f") == 0 && ::write(s.fd(), "staged\n", 7) == 7 && s.commit(0644) == 0;
  };
  struct Case {
    const char* what;
    std::function<bool()> change;
  } cases[] = {
      {"whole", [&] { return kv::atomic_write_file(f, "whole\n", 0644) == 0; }},
      {"with a backup", [&] { return kv::atomic_write_file(f, "backed\n", 0644, dir + "/.f_bak") == 0; }},
      {"in parts", [&] { return staged(true); }},
      {"in parts, named", [&] { return staged(false); }},
  };
  for (const Case& c : cases) {
    for (int step = 1; step < 20; ++step) {
      SCOPED_TRACE(std::string(c.what) + " killed at step " + std::to_string(step));
      const bool killed = kv::test::killed_at_step(step, c.change);
      // The next holder: the same change, run to its end.
      EXPECT_TRUE(c.change());
      ::unsetenv("KV_TEST_NO_NAMELESS_FILES");
      std::vector<std::string> left = writers_names(dir);
      left.erase(std::remove(left.begin(), left.end(), ".f_bak"), left.end());
      EXPECT_EQ(left, std::vector<std::string>{"f"});
      expect_admin_names_whole(dir);
      if (!killed) break;
    }
  }
}

// An upload or copy is never given a name with the writers' mark: it would
// be another target's temporary.
TEST(StagedFile, NoTargetTakesAWritersMark) {
  FixtureRoot fx;
  const std::string dir = fx.base() + "/w";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  kv::UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct Case {
    const char* name;
    bool refused;
  } cases[] = {
      {".x.kvtmp", true},     {".x.kvtmp.1.2.3", true}, {".kvpasswd.kvtmp.AbC12z", true}, {"..x.kvtmp", true},
      {".x.kvtmp.save", false}, {"x.kvtmp", false},     {".kvtmp", false},          {"x.tmp", false},
  };
  for (const Case& c : cases) {
    kv::StagedFile s;
    errno = 0;
    const int r = s.open(dirfd.get(), c.name);
    EXPECT_EQ(r, c.refused ? -1 : 0) << c.name;
    if (c.refused) {
      EXPECT_EQ(errno, EINVAL) << c.name;
    }
    errno = 0;
    EXPECT_EQ(kv::atomic_write_file(dir + "/" + c.name, "x", 0644), c.refused ? -1 : 0) << c.name;
  }
}

// A link or another directory swapped in for a directory just made is never
// given its mode: whatever make_dirs answers, what the link leads to keeps
// its mode and content.
TEST(MakeDirs, ALinkSwappedInAfterTheMkdirIsNeverChanged) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  FixtureRoot fx;
  const std::string a = fx.base() + "/a";
  ASSERT_EQ(::mkdir(a.c_str(), 0777), 0);
  const std::string victim_file = fx.base() + "/victim", victim_dir = fx.base() + "/vdir";
  write_file(victim_file, "secret\n", 0640);
  ASSERT_EQ(::mkdir(victim_dir.c_str(), 0751), 0);
  ASSERT_EQ(::chmod(victim_dir.c_str(), 0751), 0);
  for (const std::string& victim : {victim_file, victim_dir}) {
    SCOPED_TRACE(victim);
    const std::string made = a + "/staging";
    ::rmdir(made.c_str());
    ::unlink(made.c_str());
    ASSERT_TRUE(kv::test::swapped_at_stop(
        "made_dir", [&] { kv::make_dirs(made.c_str(), 0700); },
        [&] {
          ASSERT_EQ(::rmdir(made.c_str()), 0);
          ASSERT_EQ(::symlink(victim.c_str(), made.c_str()), 0);
        }));
    EXPECT_EQ(mode_of(victim), victim == victim_file ? 0640u : 0751u);
    if (victim == victim_file) {
      EXPECT_EQ(read_file(victim), "secret\n");
    }
  }
}

// The directory above the one just made swapped for a link to where a
// directory of the same name stands: what the link leads to is never set up.
TEST(MakeDirs, AParentSwappedForALinkAfterTheMkdirLeadsNowhere) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  FixtureRoot fx;
  const std::string elsewhere = fx.base() + "/elsewhere", victim = elsewhere + "/home";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"make_dir with an owner", [](const std::string& p) { kv::make_dir(p.c_str(), 0755, 4321, 4321); }},
      {"make_dirs", [](const std::string& p) { kv::make_dirs(p.c_str(), 0755); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string parent = fx.base() + "/p", made = parent + "/home";
    std::filesystem::remove_all(parent);
    std::filesystem::remove_all(parent + ".away");
    ASSERT_EQ(::mkdir(parent.c_str(), 0777), 0);
    ::rmdir(victim.c_str());
    ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
    ASSERT_TRUE(kv::test::swapped_at_stop(
        "made_dir", [&] { c.make(made); },
        [&] {
          ASSERT_EQ(::rename(parent.c_str(), (parent + ".away").c_str()), 0);
          ASSERT_EQ(::symlink(elsewhere.c_str(), parent.c_str()), 0);
        }));
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ::unlink(parent.c_str());
  }
}

// Another user's directory renamed in at the name just made, before the
// mode and owner are set: it is refused (EPERM) and keeps its own owner
// and mode; only what this process made is ever set up.
TEST(MakeDirs, AnotherUsersDirectoryRenamedInAfterTheMkdirIsRefused) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  FixtureRoot fx;
  const std::string parent = fx.base() + "/open";
  ASSERT_EQ(::mkdir(parent.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
  const struct Case {
    const char* what;
    std::function<int(const std::string&)> make;
  } cases[] = {
      {"make_dir", [](const std::string& p) { return kv::make_dir(p.c_str(), 0700); }},
      {"make_dir with an owner", [](const std::string& p) { return kv::make_dir(p.c_str(), 0700, 0, 0); }},
      {"make_dirs", [](const std::string& p) { return kv::make_dirs(p.c_str(), 0700); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string made = parent + "/made", theirs = parent + "/theirs";
    std::filesystem::remove_all(made);
    ASSERT_EQ(::mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(theirs.c_str(), 0777), 0);
    write_file(theirs + "/inside", "theirs\n", 0644);
    ASSERT_EQ(::chown(theirs.c_str(), 4321, 4321), 0);
    int status = -1;
    ASSERT_TRUE(kv::test::swapped_at_stop(
        "made_dir", [&] { ::_exit(c.make(made) == -1 && errno == EPERM ? 0 : 1); },
        [&] {
          ASSERT_EQ(::rmdir(made.c_str()), 0);
          ASSERT_EQ(::rename(theirs.c_str(), made.c_str()), 0);
        },
        &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not refused with EPERM";
    struct stat st {};
    ASSERT_EQ(::lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4321u);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    EXPECT_EQ(read_file(made + "/inside"), "theirs\n");
  }
}

// Another file put at the writer's temporary name once the content is in
// it (the directory writable by others): it is never moved over the
// target. The write fails and the target keeps its content.
TEST(AtomicWrite, AFileSwappedInForTheTemporaryIsNeverInstalled) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  FixtureRoot fx;
  const std::string dir = fx.base() + "/open";
  ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const std::string target = dir + "/list", tmp = dir + "/" + kv::writer_temp_name("list");
  write_file(target, "old\n", 0644);
  int status = -1;
  ASSERT_TRUE(kv::test::swapped_at_stop(
      "temp_filled",
      [&] { ::_exit(kv::atomic_write_file(target, "new\n", 0644) == -1 && errno == ESTALE ? 0 : 1); },
      [&] {
        ASSERT_EQ(::rename(tmp.c_str(), (dir + "/moved").c_str()), 0);
        write_file(tmp, "forged\n", 0644);
      },
      &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not refused with ESTALE";
  EXPECT_EQ(read_file(target), "old\n");
}
