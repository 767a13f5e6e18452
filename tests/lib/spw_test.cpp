/*
 * Tests kv's kvpasswd store: a file of 76-byte SecPasswdEntry records under a fixture root, read
 * through spw_load and spw_find. Appends, updates, deletes, locks and resets rewrite the file in
 * place, keeping its inode and mode, and first copy the previous content to kvpasswd.old. While a
 * rewrite is under way a marker file exists, and a later load uses it to bring back the last whole
 * version. Each SpwTest gets a fresh FixtureRoot with paths computed in SetUp, and TearDown calls
 * spw_close so no loaded table carries into the next test. Failures are provoked with a
 * write-fault seam, file-size limits in forked children and locks held by another process; later
 * tests cover crypt checks, password complexity and prompting on a pty.
 */
#include "kv/spw.h"

#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kv/errors.h"
#include "kv/pf.h"
#include "kv/seams.h"
#include "pf_test_util.h"
#include "proc_wait.h"
#include "write_fail_seam.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

// The record starts zeroed, so padding, token and unset fields are zero and files compare byte for
// byte. The name is copied to at most size-1 bytes, so it stays NUL-terminated.
SecPasswdEntry record(const std::string& name, uint8_t limit = 5, uint8_t flags = 1, int32_t when = 1000) {
  SecPasswdEntry r{};
  std::strncpy(r.name, name.c_str(), sizeof r.name - 1);
  r.fail_limit = limit;
  r.format_marker = kSpwFormatToken;
  r.flags = flags;
  r.change_time = when;
  return r;
}

// Raw record bytes, in order: the on-disk form the tests compare files against.
std::string bytes(std::initializer_list<SecPasswdEntry> recs) {
  std::string out;
  for (const auto& r : recs) out.append(reinterpret_cast<const char*>(&r), sizeof r);
  return out;
}

using test::inode_of;
using test::mode_of;

// Counts directory entries whose names start with prefix; used to prove no temporary file or
// marker is left behind.
int count_entries(const std::string& dir, const std::string& prefix) {
  int n = 0;
  for (const auto& e : test::dir_entries(dir)) n += e.starts_with(prefix);
  return n;
}

class SpwTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.activate();
    db_ = root_.kv_path("etc", "kvpasswd");
    old_ = root_.kv_path("etc", "kvpasswd.old");
  }
  void TearDown() override { spw_close(); }
  void put(const std::string& content) { write_file(db_, content, 0400); }

  test::FixtureRoot root_;
  std::string db_, old_;
};

TEST_F(SpwTest, AppendCreatesAndRewritesInPlace) {
  auto a = record("alice"), b = record("bob", 7, 3);
  // The first append creates kvpasswd with mode 0400. Every later rewrite keeps the same inode and
  // mode and leaves the pre-rewrite content in kvpasswd.old.
  ASSERT_EQ(spw_append(&a), 1);
  EXPECT_EQ(read_file(db_), bytes({a}));
  EXPECT_EQ(mode_of(db_), 0400u);
  ino_t ino = inode_of(db_);

  ASSERT_EQ(spw_append(&b), 1);
  EXPECT_EQ(read_file(db_), bytes({a, b}));
  EXPECT_EQ(read_file(old_), bytes({a}));
  EXPECT_EQ(inode_of(db_), ino);
  EXPECT_EQ(mode_of(db_), 0400u);
  EXPECT_EQ(mode_of(old_), 0400u);

  auto b2 = record("bob", 9, 0, 2000);
  ASSERT_EQ(spw_update(&b2), 1);
  EXPECT_EQ(read_file(db_), bytes({a, b2}));
  EXPECT_EQ(read_file(old_), bytes({a, b}));
  EXPECT_EQ(inode_of(db_), ino);

  ASSERT_EQ(spw_delete("alice"), 1);
  EXPECT_EQ(read_file(db_), bytes({b2}));
  EXPECT_EQ(read_file(old_), bytes({a, b2}));
  EXPECT_EQ(inode_of(db_), ino);
  // Neither a rewrite's temporary file nor the marker survives a successful rewrite.
  EXPECT_EQ(count_entries(root_.kv_path("etc"), ".kvpasswd.kvtmp."), 0);
  EXPECT_EQ(count_entries(root_.kv_path("etc"), ".kvpwd.lock"), 0);
}

// Each write, sync, link and rename of a rewrite failed in turn, for a
// rewrite of an existing file and for the first append: a failure leaves
// kvpasswd and kvpasswd.old as they were, a success the new records with
// the previous version kept.
TEST_F(SpwTest, ARewriteWithAFailedWriteChangesAllOrNothing) {
  if (!test_seams_built()) GTEST_SKIP() << "built without the test seams";
  test::WriteFailSeam seam(root_.base() + "/write-fail");
  const auto a = record("alice"), b = record("bob", 7, 3), b2 = record("bob", 9, 0, 2000);
  const struct {
    const char* what;
    std::optional<std::string> db, old;  // before
    std::function<int()> rewrite;
    std::string db_after;
  } cases[] = {
      {"update", bytes({a, b}), bytes({a}), [&] { return spw_update(&b2); }, bytes({a, b2})},
      {"first append", std::nullopt, bytes({a}), [&] { return spw_append(&b); }, bytes({b})},
  };
  const auto file_or_none = [](const std::string& path) {
    return ::access(path.c_str(), F_OK) == 0 ? std::optional<std::string>(read_file(path)) : std::nullopt;
  };
  for (const auto& c : cases) {
    // Fault n fails the nth write, sync, link or rename of the rewrite. n grows until a run
    // completes without reaching its fault (met false), so every fault position is tried once; 50
    // is a cap against a rewrite that never completes.
    for (int n = 1;; ++n) {
      ASSERT_LT(n, 50) << c.what << ": never completed";
      ::unlink(db_.c_str());
      // Restores the starting state before each attempt; the first-append case starts with no
      // kvpasswd at all.
      if (c.db) put(*c.db);
      write_file(old_, *c.old, 0400);
      seam.arm(n);
      const int r = c.rewrite();
      const bool met = seam.met();
      if (r == 1) {
        EXPECT_EQ(read_file(db_), c.db_after) << c.what << " at " << n;
        // On success kvpasswd.old holds the previous kvpasswd, or, when there was none, the
        // earlier backup untouched.
        EXPECT_EQ(read_file(old_), c.db ? *c.db : *c.old) << c.what << ": done answered at fault " << n;
      } else {
        EXPECT_TRUE(met) << c.what << ": failure with no fault";
        // On failure both files are exactly as before; for the first append, kvpasswd must still
        // not exist.
        EXPECT_EQ(file_or_none(db_), c.db) << c.what << ": failure answered at fault " << n;
        EXPECT_EQ(read_file(old_), *c.old) << c.what << ": failure answered at fault " << n;
      }
      EXPECT_EQ(count_entries(root_.kv_path("etc"), ".kvpwd.lock"), 0) << c.what << " at " << n;
      // Stops after the first failing check so messages do not repeat, or once no fault was met,
      // since a larger n would meet none either.
      if (HasFailure() || !met) break;
    }
  }
}

TEST_F(SpwTest, BadSizesAreRefused) {
  auto a = record("alice");
  struct Case {
    size_t size;
    int expect;
  } cases[] = {{0, -1}, {75, -1}, {77, -1}, {76, 1}, {152, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content(c.size, '\0');
    put(content);
    errno = 0;
    EXPECT_EQ(spw_load(), c.expect);
    if (c.expect == -1) {
      EXPECT_EQ(errno, lerr::kPasswdRecord);
    }
    spw_close();
    if (c.expect == -1) {
      EXPECT_EQ(spw_append(&a), -1);
      EXPECT_EQ(errno, lerr::kPasswdRecord);
      EXPECT_EQ(read_file(db_), content);
    }
  }
}

TEST_F(SpwTest, MissingFile) {
  auto a = record("alice");
  // kvpasswd.old exists, yet no operation recreates kvpasswd from it: each fails with ENOENT and
  // leaves kvpasswd absent.
  write_file(old_, bytes({a}), 0400);  // never brought back
  struct Op {
    const char* what;
    std::function<int()> run;
  } ops[] = {
      {"update", [&] { return spw_update(&a); }},
      {"delete", [] { return spw_delete("alice"); }},
      {"lock", [] { return spw_lock("alice"); }},
      {"limit", [] { return spw_get_fail_limit("alice"); }},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.what);
    errno = 0;
    EXPECT_EQ(op.run(), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::access(db_.c_str(), F_OK), -1);
  }
  EXPECT_EQ(spw_find("alice"), nullptr);
}

// A damaged /etc/.reza must never make a writer put kvpasswd under the host's
// /etc or the working directory.
TEST_F(SpwTest, EmptyOrRelativeRootWritesNothing) {
  auto a = record("alice");
  const std::string cwd = root_.base() + "/cwd";
  ASSERT_EQ(::mkdir(cwd.c_str(), 0700), 0);
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  // An empty KV_ROOT value, a relative path and a bare "etc" must all fail with kRezaRoot before
  // anything is created in the working directory.
  for (const char* reza : {"KV_ROOT\n", "KV_ROOT  data/kv\n", "KV_ROOT etc\n"}) {
    SCOPED_TRACE(reza);
    root_.write_reza(reza);
    errno = 0;
    EXPECT_EQ(spw_append(&a), -1);
    EXPECT_EQ(errno, lerr::kRezaRoot);
    EXPECT_TRUE(test::dir_entries(cwd).empty());
  }
  // Restores the working directory so later tests are unaffected.
  ASSERT_EQ(::chdir(before), 0);
}

TEST_F(SpwTest, DuplicateNames) {
  auto a1 = record("dup", 1), a2 = record("dup", 2), c = record("carol");
  put(bytes({a1, c, a2}));
  // With duplicate names the first record in file order is found (limit 1, not 2).
  SecPasswdEntry* found = spw_find("dup");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->fail_limit, 1);
  errno = 1234;
  // Names match exactly: a prefix or a different case finds nothing, and errno is left as it was.
  EXPECT_EQ(spw_find("du"), nullptr);
  EXPECT_EQ(errno, 1234);  // no record is not an error of its own
  EXPECT_EQ(spw_find("Dup"), nullptr);
  // Delete removes every record with the name, both dup records, and keeps the others in order.
  ASSERT_EQ(spw_delete("dup"), 1);
  EXPECT_EQ(read_file(db_), bytes({c}));
}

TEST_F(SpwTest, FlagOperations) {
  auto locked = record("lk", 5, kSpwFlagLocked, 1234);
  // A nonzero token lets the test see reset clear it.
  std::memset(locked.token, 0xAB, 32);
  auto open = record("op", 5, 0);
  put(bytes({locked, open}));
  // "previous" reveals any rewrite, since a rewrite would replace kvpasswd.old.
  write_file(old_, "previous", 0400);

  // Already in the asked state: no rewrite at all.
  EXPECT_EQ(spw_lock("lk"), 1);
  EXPECT_EQ(spw_unlock("op"), 1);
  EXPECT_EQ(read_file(db_), bytes({locked, open}));
  EXPECT_EQ(read_file(old_), "previous");
  EXPECT_EQ(spw_is_locked("lk"), 1);
  EXPECT_EQ(spw_is_locked("op"), 0);

  EXPECT_EQ(spw_lock("op"), 1);
  EXPECT_EQ(spw_is_locked("op"), 1);
  EXPECT_EQ(spw_unlock("op"), 1);
  EXPECT_EQ(spw_is_locked("op"), 0);

  // A reset clears the lock with the token and keeps the rest.
  ASSERT_EQ(spw_reset("lk"), 1);
  SecPasswdEntry* r = spw_find("lk");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags, kSpwFlagMustSet);
  EXPECT_EQ(r->change_time, 1234);
  for (uint8_t b : r->token) EXPECT_EQ(b, 0);

  errno = 0;
  EXPECT_EQ(spw_reset("nobody"), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(SpwTest, FailLimits) {
  struct Case {
    uint8_t stored;
    int read;
  } cases[] = {{0, 5}, {1, 1}, {99, 99}, {100, 5}, {127, 5}, {255, 5}};
  for (const auto& c : cases) {
    auto r = record("u", c.stored);
    put(bytes({r}));
    EXPECT_EQ(spw_get_fail_limit("u"), c.read) << int(c.stored);
  }
  // Only the low byte is stored: 300 & 0xff is 44.
  ASSERT_EQ(spw_set_fail_limit("u", 300), 1);
  EXPECT_EQ(spw_find("u")->fail_limit, 300 & 0xff);
}

// Another process holding kvpasswd loaded (read-locked) or write-locked.
using Holder = test::LockHolder;

TEST_F(SpwTest, LockedByAnotherProcess) {
  auto a = record("alice"), b = record("bob");
  put(bytes({a}));
  {
    // The other process holds the table loaded. Readers share with it, but a writer fails at once
    // instead of waiting, and the file stays unchanged.
    Holder loaded([] { return spw_load(); }, [](int) { spw_close(); });
    ASSERT_TRUE(loaded.locked());
    EXPECT_NE(spw_find("alice"), nullptr);  // readers share
    EXPECT_EQ(spw_append(&b), -1);          // the writer does not wait
    EXPECT_EQ(read_file(db_), bytes({a}));
  }
  {
    // A write lock from pf_open_locked keeps readers out as well, so find returns null.
    Holder writer([&] { return pf_open_locked(db_.c_str(), O_RDWR); }, [](int fd) { pf_unlock_close(fd); });
    ASSERT_TRUE(writer.locked());
    EXPECT_EQ(spw_find("alice"), nullptr);
    EXPECT_EQ(spw_append(&b), -1);
  }
  // Once both holders have let go, the file is unchanged, no temporary was left, and an append
  // succeeds.
  EXPECT_EQ(read_file(db_), bytes({a}));
  EXPECT_EQ(count_entries(root_.kv_path("etc"), ".kvpasswd.kvtmp."), 0);
  EXPECT_EQ(spw_append(&b), 1);
}

// The lookups of the login keep why there is no answer: no record, a
// damaged file, a file another process is rewriting, no root.
TEST_F(SpwTest, LookupsKeepTheLoadsReason) {
  auto a = record("alice", 7, 3);
  // Both lookups must return -1 with the same errno, so a caller can tell an absent record from a
  // damaged, busy or rootless store.
  auto check = [&](const char* what, int want_errno) {
    SCOPED_TRACE(what);
    errno = 0;
    EXPECT_EQ(spw_is_locked("alice"), -1);
    EXPECT_EQ(errno, want_errno);
    errno = 0;
    EXPECT_EQ(spw_get_fail_limit("alice"), -1);
    EXPECT_EQ(errno, want_errno);
  };
  put(bytes({record("bob")}));
  check("no record", ENOENT);
  // 75 bytes is a truncated record.
  put(bytes({a}).substr(0, 75));
  check("damaged", lerr::kPasswdRecord);
  put(bytes({a}));
  ASSERT_EQ(spw_is_locked("alice"), 1);
  ASSERT_EQ(spw_get_fail_limit("alice"), 7);
  {
    Holder writer([&] { return pf_open_locked(db_.c_str(), O_RDWR); }, [](int fd) { pf_unlock_close(fd); });
    ASSERT_TRUE(writer.locked());
    errno = 0;
    // Whatever errno a load gets while the file is write-locked must differ from ENOENT and from
    // 0, and the lookups must report that same value.
    ASSERT_EQ(spw_load(), -1);
    const int busy = errno;
    spw_close();
    EXPECT_NE(busy, ENOENT);
    EXPECT_NE(busy, 0);
    check("busy", busy);
  }
  // A reza file with no KV_ROOT line leaves no root.
  root_.write_reza("KV_MODE WARNING\n");
  check("no root", lerr::kRezaRoot);
}

TEST_F(SpwTest, RewriteWhileThisProcessHoldsTheTable) {
  // A loaded table is this process's own read lock: the rewrite lets go of
  // it first instead of meeting it as a conflict.
  auto a = record("alice", 5, 0), b = record("bob");
  put(bytes({a}));
  ASSERT_EQ(spw_load(), 1);
  // Locking succeeds even with the table already loaded by this process.
  EXPECT_EQ(spw_lock("alice"), 1);
  EXPECT_EQ(spw_is_locked("alice"), 1);
  ASSERT_EQ(spw_load(), 1);
  EXPECT_EQ(spw_append(&b), 1);
  EXPECT_NE(spw_find("bob"), nullptr);

  // A caller that walks the table itself and installs before closing it.
  ASSERT_EQ(spw_load(), 1);
  // A manual rewrite: a mkstemp template from spw_temp_path, every record except bob copied into
  // it, then installed while the table is still loaded.
  std::string tmp = spw_temp_path();
  int tfd = ::mkstemp(tmp.data());
  ASSERT_GE(tfd, 0);
  while (SecPasswdEntry* r = spw_next_record()) {
    if (std::strcmp(r->name, "bob") != 0) {
      // Each written record is 76 bytes.
      ASSERT_EQ(spw_write_record(r, tfd), 76);
    }
  }
  EXPECT_EQ(spw_install_temp(tmp.c_str()), 1);
  ::close(tfd);
  ::unlink(tmp.c_str());
  EXPECT_EQ(spw_find("bob"), nullptr);
  EXPECT_NE(spw_find("alice"), nullptr);
  // kvpasswd.old holds both records from before the install: 2 * 76 = 152.
  EXPECT_EQ(read_file(old_).size(), 152u);
}

TEST_F(SpwTest, InterruptedRewriteIsUndone) {
  auto a = record("alice"), b = record("bob");
  put(bytes({a, b}));
  write_file(old_, bytes({a}), 0400);
  // What a writer killed halfway leaves: the marker and a torn file.
  write_file(root_.kv_path("etc", ".kvpwd.lock"), "", 0600);
  // A 152-byte kvpasswd, 100 bytes of two bob records followed by 52 'x', plus the marker. The
  // load must bring back kvpasswd.old ({a}) and remove the marker.
  put(bytes({b, b}).substr(0, 100) + std::string(52, 'x'));
  ASSERT_EQ(spw_load(), 1);
  spw_close();
  EXPECT_EQ(read_file(db_), bytes({a}));
  EXPECT_EQ(::access(root_.kv_path("etc", ".kvpwd.lock").c_str(), F_OK), -1);
}

TEST_F(SpwTest, StaleTemporariesAreRemovedByTheNextLoad) {
  put(bytes({record("alice")}));
  const std::string etc = root_.kv_path("etc");
  // Each file holds two valid records; old ones get a modification time of 1000 seconds after the
  // epoch, so they look long abandoned.
  auto make = [&](const std::string& name, bool old) {
    const std::string path = etc + "/" + name;
    write_file(path, bytes({record("alice"), record("bob")}), 0600);
    if (old) {
      const timespec times[2] = {{1000, 0}, {1000, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    return path;
  };
  // Left by rewrites killed part way.
  const std::string stale1 = make(".kvpasswd.kvtmp.AbCdEf", true);
  const std::string stale2 = make(".kvpasswd.kvtmp.GhIjKl", true);
  // A rewrite still running holds its file locked; another was just made.
  const std::string held = make(".kvpasswd.kvtmp.MnOpQr", true);
  int hfd = ::open(held.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hfd, 0);
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  // A write lock over the whole file (l_len 0) on an open file description; this file is old but
  // locked, so it must survive the load.
  ASSERT_EQ(::fcntl(hfd, F_OFD_SETLK, &fl), 0);
  const std::string fresh = make(".kvpasswd.kvtmp.StUvWx", false);
  const std::string other = make("kvpasswd.keep", true);
  // Only the exact name a rewrite makes: an administrator's copies stay.
  const std::string dated = make("kvptmp.20240101", true);
  const std::string named = make("kvptmp.save", true);
  const std::string older_form = make("kvptmp.1700000000AbCdEf", true);
  // A five-character suffix after the prefix is kept like the other names, so only the exact form
  // of a rewrite's name is removed.
  const std::string other_numbers = make(".kvpasswd.kvtmp.AbCdE", true);

  ASSERT_EQ(spw_load(), 1);
  spw_close();
  // Only old, unlocked files with the rewrite's exact name are removed.
  EXPECT_EQ(::access(stale1.c_str(), F_OK), -1);
  EXPECT_EQ(::access(stale2.c_str(), F_OK), -1);
  EXPECT_EQ(::access(held.c_str(), F_OK), 0);
  EXPECT_EQ(::access(fresh.c_str(), F_OK), 0);
  EXPECT_EQ(::access(other.c_str(), F_OK), 0);
  EXPECT_EQ(::access(dated.c_str(), F_OK), 0);
  EXPECT_EQ(::access(named.c_str(), F_OK), 0);
  EXPECT_EQ(::access(older_form.c_str(), F_OK), 0);
  EXPECT_EQ(::access(other_numbers.c_str(), F_OK), 0);
  ::close(hfd);
}

// A rewrite's temporary file, however long it takes to write, is never
// taken for one left by a killed rewrite; once closed, it is.
TEST_F(SpwTest, ARewritesOwnTemporaryIsNeverTakenForStale) {
  put(bytes({record("alice")}));
  std::string temp;
  const int fd = spw_open_temp(temp);
  ASSERT_GE(fd, 0);
  // The temporary path begins with the rewrite prefix under etc.
  EXPECT_EQ(temp.rfind(root_.kv_path("etc", ".kvpasswd.kvtmp."), 0), 0u) << temp;
  const timespec times[2] = {{1000, 0}, {1000, 0}};
  // Back-dating the open temporary makes it look stale by age. The load still keeps it while this
  // descriptor is open, and removes it once the descriptor is closed.
  ASSERT_EQ(::futimens(fd, times), 0);  // a write begun long ago
  ASSERT_EQ(spw_load(), 1);
  spw_close();
  EXPECT_EQ(::access(temp.c_str(), F_OK), 0);
  ::close(fd);
  ASSERT_EQ(spw_load(), 1);
  spw_close();
  EXPECT_EQ(::access(temp.c_str(), F_OK), -1);
}

TEST_F(SpwTest, FailedInstallLeavesTheOldContent) {
  auto a = record("alice"), b = record("bob"), c = record("carol");
  put(bytes({a, b}));
  std::string tmp = root_.kv_path("etc", "kvptmp.1XXXXXX");
  write_file(tmp, bytes({a, b, c}), 0600);

  // The file may not grow past 200 bytes: the in-place write fails halfway.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{200, 200};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(spw_install_temp(tmp.c_str()) == -1 ? 0 : 1);
  }
  int st;
  ::kv::test::child_within(pid, "the child's end", &st);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(read_file(db_), bytes({a, b}));
  EXPECT_EQ(::access(root_.kv_path("etc", ".kvpwd.lock").c_str(), F_OK), -1);

  // No usable kvpasswd.old: kvpasswd is not touched at all.
  ::unlink(old_.c_str());
  ::mkdir(old_.c_str(), 0700);
  EXPECT_EQ(spw_append(&c), -1);
  EXPECT_EQ(read_file(db_), bytes({a, b}));
  ::rmdir(old_.c_str());
  EXPECT_EQ(spw_append(&c), 1);
  EXPECT_EQ(read_file(db_), bytes({a, b, c}));
}

// kvpasswd.old is replaced whole or not at all: a backup that cannot be
// written in full (here the file may not grow past 200 bytes) leaves the
// previous backup as it was, and kvpasswd is not touched.
TEST_F(SpwTest, AFailedBackupLeavesThePreviousBackupWhole) {
  auto a = record("alice"), b = record("bob"), c = record("carol");
  put(bytes({a, b, c}));
  write_file(old_, "previous", 0400);
  std::string tmp = root_.kv_path("etc", "kvptmp.1XXXXXX");
  // Here the new content (76 bytes) would fit, but the backup of three records (228 bytes) passes
  // the 200-byte limit. The install fails before kvpasswd is touched, and no "kvpasswd.old."
  // temporary remains.
  write_file(tmp, bytes({a}), 0600);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{200, 200};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(spw_install_temp(tmp.c_str()) == -1 ? 0 : 1);
  }
  int st;
  ::kv::test::child_within(pid, "the child's end", &st);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(read_file(old_), "previous");
  EXPECT_EQ(mode_of(old_), 0400u);
  EXPECT_EQ(read_file(db_), bytes({a, b, c}));
  EXPECT_EQ(count_entries(root_.kv_path("etc"), "kvpasswd.old."), 0) << "a temporary was left";
}

// A writer that loops rewrites, growing and shrinking the file, is killed at
// random moments: kvpasswd must always read back as one whole version.
TEST_F(SpwTest, CrashDuringRewrites) {
  auto a = record("alice"), b = record("bob"), c = record("carol");
  const std::string small = bytes({a, b}), big = bytes({a, b, c});
  put(small);
  std::string marker = root_.kv_path("etc", ".kvpwd.lock");

  // Time one rewrite so the kills land inside rewrites.
  auto t0 = std::chrono::steady_clock::now();
  // Times 20 rewrites (10 appends, 10 deletes) in microseconds; the kill window is three times one
  // rewrite, at least 200 µs.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(spw_append(&c), 1);
    ASSERT_EQ(spw_delete("carol"), 1);
  }
  auto per_rewrite =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count() / 20;
  long window = std::max<long>(static_cast<long>(per_rewrite) * 3, 200);

  std::mt19937 rng(12345);
  int torn_seen = 0, marked_seen = 0;
  for (int i = 0; i < 200; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      // The child switches between the two versions by file size, forever, until it is killed with
      // SIGKILL after a random delay.
      for (;;) {
        struct stat st{};
        ::stat(db_.c_str(), &st);
        // A rewrite that fails (the lock is busy) is tried again.
        if (st.st_size == static_cast<off_t>(small.size())) (void)spw_append(&c);
        else (void)spw_delete("carol");
      }
    }
    ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<long>(0, window)(rng)));
    ::kill(pid, SIGKILL);
    int st;
    ::kv::test::child_within(pid, "the child's end", &st);

    std::string raw = read_file(db_);
    if (::access(marker.c_str(), F_OK) == 0) ++marked_seen;
    // A file that is neither version is allowed only while the marker exists, and after one load
    // it must be one of the two again.
    if (raw != small && raw != big) {
      // Torn only while the marker says a rewrite was under way.
      ASSERT_EQ(::access(marker.c_str(), F_OK), 0) << "iteration " << i;
      ++torn_seen;
    }
    ASSERT_EQ(spw_load(), 1) << "iteration " << i;
    spw_close();
    raw = read_file(db_);
    ASSERT_TRUE(raw == small || raw == big) << "iteration " << i << " size " << raw.size();
  }
  // Recorded so runs can show kills really landed inside rewrites; the test does not require
  // either count to be nonzero.
  RecordProperty("torn_seen", torn_seen);
  RecordProperty("marked_seen", marked_seen);
}

TEST_F(SpwTest, VerifyCrypt) {
  crypt_data data{};
  auto hash = [&](const char* prefix, const char* pw) {
    // The salt comes from the prefix, with the default cost and the library's own randomness; the
    // hash is made with crypt_rn.
    const char* salt = crypt_gensalt_rn(prefix, 0, nullptr, 0, data.setting, sizeof data.setting);
    return std::string(crypt_rn(pw, salt, &data, sizeof data));
  };
  std::string y = hash("$y$", "Secret#1"), six = hash("$6$", "Secret#1"), md5 = hash("$1$", "Secret#1");
  ASSERT_GT(y.size(), 44u);
  std::string y_tail = y;
  // The last character differs, which lies past position 44 because y is longer. Together with the
  // 44-character prefix case, this shows the whole stored string is compared.
  y_tail.back() = y_tail.back() == 'A' ? 'B' : 'A';  // differs only after character 44

  // A stored string crypt cannot use (locked, disabled) is a crypt failure,
  // not a mismatch: -1 with 10068.
  struct Case {
    std::string stored, plain;
    int result;
    int code;
  } cases[] = {
      {y, "Secret#1", 1, 0},          {y, "Secret#2", 0, 0},       {six, "Secret#1", 1, 0},
      {md5, "Secret#1", 1, 0},        {md5, "secret#1", 0, 0},     {"!" + y, "Secret#1", -1, lerr::kEncrypt},
      {"!!", "Secret#1", -1, lerr::kEncrypt}, {"*", "Secret#1", -1, lerr::kEncrypt},
      {y.substr(0, 44), "Secret#1", 0, 0},    {y_tail, "Secret#1", 0, 0},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(spw_verify_crypt(c.stored.c_str(), c.plain.c_str()), c.result) << c.stored;
    EXPECT_EQ(errno, c.code) << c.stored;
  }

  errno = 0;
  // An empty stored string is kNullPointer; an empty password fails too.
  EXPECT_EQ(spw_verify_crypt("", "x"), -1);
  EXPECT_EQ(errno, lerr::kNullPointer);
  EXPECT_EQ(spw_verify_crypt(y.c_str(), ""), -1);
}

TEST(SpwComplexity, Classes) {
  struct Case {
    const char* pw;
    int ok;
  } cases[] = {
      {"abc1!", 1}, {"A9.", 1}, {"abc123", 0}, {"abc!!", 0}, {"123!!", 0},
      {"", 0},      {"ab 1!", 0}, {"ab\t1!", 0}, {"ab1!\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(spw_check_complexity(c.pw), c.ok) << c.pw;
}

// Runs fn in a child whose controlling terminal is a new pty, answering each
// prompt (a text ending in " : ") with the next answer. Returns what the
// terminal showed, what fn returned, and whether echo was off at every prompt.
struct PtyResult {
  std::string transcript;
  std::string child;
  bool echo_off_at_prompts = true;
  bool echo_on_after = false;
};

PtyResult run_in_pty(const std::function<std::string()>& fn, const std::vector<std::string>& answers) {
  PtyResult res;
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  int master = -1;
  // forkpty makes the pty the child's controlling terminal, while fn's result comes back through
  // the pipe so it stays apart from the terminal output.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::close(out[0]);
    std::string r = fn();
    (void)!::write(out[1], r.data(), r.size());
    ::_exit(0);
  }
  ::close(out[1]);
  auto read_some = [&](int ms) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[512];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return false;
    res.transcript.append(buf, static_cast<size_t>(n));
    return true;
  };
  auto prompts_seen = [&] {
    size_t n = 0, pos = 0;
    while ((pos = res.transcript.find(" : ", pos)) != std::string::npos) ++n, pos += 3;
    return n;
  };
  for (size_t i = 0; i < answers.size(); ++i) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (prompts_seen() < i + 1 && std::chrono::steady_clock::now() < deadline) read_some(100);
    termios t{};
    ::tcgetattr(master, &t);
    if (t.c_lflag & ECHO) res.echo_off_at_prompts = false;
    std::string line = answers[i] + "\n";
    (void)!::write(master, line.data(), line.size());
  }
  int st;
  while (::waitpid(pid, &st, WNOHANG) == 0) read_some(50);
  while (read_some(50)) {
  }
  termios t{};
  ::tcgetattr(master, &t);
  // Echo read after the child exited shows whether the prompt restored it.
  res.echo_on_after = (t.c_lflag & ECHO) != 0;
  if (!::kv::test::text_until_closed(out[0], &res.child)) ADD_FAILURE() << "the child's output did not end within 60 s";
  ::close(out[0]);
  ::close(master);
  return res;
}

TEST(SpwPrompt, NoEchoLineCutTo256) {
  std::string line;
  // 300 letters with a 'Q' at index 10, so the first 16 characters appear nowhere else. The answer
  // must come back cut to 256 characters, and with echo off it must not appear in the transcript.
  for (int i = 0; i < 300; ++i) line += static_cast<char>('a' + i % 26);
  line[10] = 'Q';
  auto res = run_in_pty(
      [] {
        char* s = prompt_no_echo("Enter Security Passwd : ");
        return s ? std::string(s) : std::string("<none>");
      },
      {line});
  EXPECT_EQ(res.child, line.substr(0, 256));
  EXPECT_TRUE(res.echo_off_at_prompts);
  EXPECT_TRUE(res.echo_on_after);
  EXPECT_NE(res.transcript.find("Enter Security Passwd : "), std::string::npos);
  EXPECT_EQ(res.transcript.find(line.substr(0, 16)), std::string::npos) << res.transcript;
}

TEST(SpwPrompt, NewPasswordRules) {
  auto run_new = [] {
    // "untouched" shows that out is left alone on failure; the child reports result, errno and
    // out.
    char out[16] = "untouched";
    errno = 0;
    int r = spw_prompt_new(out);
    return std::to_string(r) + " " + std::to_string(errno) + " " + out;
  };
  struct Case {
    std::vector<std::string> answers;
    std::string child;
  } cases[] = {
      {{"Abcdefg", "Abcdefg"}, "-1 10070 untouched"},
      {{"Abcdefg1!", "Abcdefg1?"}, "-1 10071 untouched"},
      {{"ABCDEFGHIJKLMNOpqrst", "ABCDEFGHIJKLMNOzzzzz"}, "1 0 ABCDEFGHIJKLMNO"},
  };
  for (const auto& c : cases) {
    auto res = run_in_pty(run_new, c.answers);
    EXPECT_EQ(res.child, c.child);
    EXPECT_TRUE(res.echo_off_at_prompts);
    EXPECT_NE(res.transcript.find("Re-enter New Security Passwd : "), std::string::npos);
    for (const auto& a : c.answers) EXPECT_EQ(res.transcript.find(a), std::string::npos);
  }

  auto res = run_in_pty(
      [] {
        char out[16] = {};
        int r = spw_prompt(out);
        return std::to_string(r) + " " + out;
      },
      {"0123456789abcdefghij"});
  // spw_prompt also cuts the answer to 15 characters plus the terminator.
  EXPECT_EQ(res.child, "1 0123456789abcde");
}

TEST(SpwPrompt, EndOfInputIsNoAnswer) {
  auto res = run_in_pty(
      [] {
        char out[16] = "keep";
        int r = spw_prompt(out);
        return std::to_string(r) + " " + out;
      },
      {"\x04"});
  EXPECT_EQ(res.child, "0 keep");
  EXPECT_TRUE(res.echo_on_after);
}

TEST(SpwPrompt, NoTerminal) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no controlling terminal any more
    char out[16] = "keep";
    int r = spw_prompt(out);
    ::_exit(r == 0 && std::strcmp(out, "keep") == 0 && prompt_no_echo("x") == nullptr ? 0 : 1);
  }
  int st;
  ::kv::test::child_within(pid, "the child's end", &st);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A file outside given a second name at kvpasswd is never written by a
// rewrite: it is refused (EMLINK) and leaves no marker, so the next load
// still reads.
TEST_F(SpwTest, AFileWithASecondNameIsNeverWrittenByARewrite) {
  const std::string outside = root_.base() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
  const std::string victim = outside + "/victim";
  auto a = record("alice"), b = record("bob", 7, 3);
  write_file(victim, bytes({a}), 0400);
  // A hard link makes kvpasswd a second name for a file outside the root.
  ASSERT_EQ(::link(victim.c_str(), db_.c_str()), 0);
  EXPECT_EQ(spw_append(&b), -1);
  EXPECT_EQ(errno, EMLINK);
  EXPECT_EQ(read_file(victim), bytes({a}));
  EXPECT_NE(::access(root_.kv_path("etc", ".kvpwd.lock").c_str(), F_OK), 0) << "a marker left for the next load";
  spw_close();
  // No marker was left, so a load reads normally.
  EXPECT_EQ(spw_load(), 1);
}

}  // namespace
}  // namespace kv
