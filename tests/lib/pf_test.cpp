#include "kv/pf.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kv/errors.h"
#include "pf_test_util.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

using test::dir_entries;
using test::inode_of;
using test::mode_of;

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

}  // namespace
}  // namespace kv
