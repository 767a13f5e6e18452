// Policy commands on a data directory out of room: a small tmpfs with few
// inodes mounted over it in a private mount namespace of the test process.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "policy/dp_facl_cmds.h"
#include "policy/facl_cmds.h"
#include "policy/polgrp_cmds.h"
#include "policy_env.h"
#include "same_inode.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

constexpr int kAddPolgrp = 1003, kModPolgrp = 1004, kAddFacl = 1023, kDpSetFacl = 5052;
const std::string kAnyRead = "R|0|||0||4|0||\n";

// A tmpfs of few inodes over dir, holding what dir held; filled with empty
// files until no inode is left, of which free_left() removes some again.
class FullDataDir {
 public:
  explicit FullDataDir(const std::string& dir) : dir_(dir) {
    why_ = test::enter_private_mount_ns();
    if (!why_.empty()) return;
    const std::string keep = dir + ".kept";
    std::error_code ec;
    std::filesystem::remove_all(keep, ec);
    std::filesystem::copy(dir, keep, std::filesystem::copy_options::recursive, ec);
    if (ec) {
      why_ = "copy of " + dir + ": " + ec.message();
      return;
    }
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755,nr_inodes=64,size=1m") != 0) {
      why_ = "tmpfs on " + dir + ": " + std::strerror(errno);
      return;
    }
    mounted_ = true;
    std::filesystem::copy(keep, dir, std::filesystem::copy_options::recursive, ec);
    if (ec) why_ = "copy into the tmpfs: " + ec.message();
  }
  ~FullDataDir() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FullDataDir(const FullDataDir&) = delete;
  FullDataDir& operator=(const FullDataDir&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

  // No inode left.
  void fill() {
    for (int i = 0;; ++i) {
      const std::string f = dir_ + "/fill" + std::to_string(i);
      const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        ASSERT_EQ(errno, ENOSPC) << f;
        break;
      }
      ::close(fd);
      fills_.push_back(f);
    }
  }
  // n inodes free again.
  void free_some(int n) {
    for (int i = 0; i < n && !fills_.empty(); ++i) {
      ::unlink(fills_.back().c_str());
      fills_.pop_back();
    }
  }
  void unfill() { free_some(static_cast<int>(fills_.size())); }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
  std::vector<std::string> fills_;
};

class FullDiskReplies : public test::PolicyTest {
 protected:
  // The one message a command answers with: its record, or a text reply.
  test::WireMessage answer(CommandHandler handler, int id, std::string_view payload) {
    auto agent = std::async(std::launch::async, [&] {
      CommandPacket packet;
      if (read_cmd(pair_.agent, packet) != 1) return -99;
      SessionContext ctx;
      return handler(pair_.agent, packet, ctx);
    });
    pair_.console->send(static_cast<uint32_t>(id), 0, payload);
    const auto m = pair_.console->recv();
    result_ = handler_result(agent);
    return m ? *m : test::WireMessage{};
  }
  // How many lines of policy_group name the group.
  int stored(const std::string& name) const {
    int n = 0;
    for (const std::string& line : test::lines_of(read_file(data("policy_group"))))
      if (line.size() > name.size() && line.ends_with(":" + name)) ++n;
    return n;
  }
  // Every lock and turn file of a list no writer has held yet goes: the
  // files readers make on their own.
  void forget_readers_files() {
    for (const char* f : {".acl_file_lock", ".acl_file_lock_read", ".acl_fgroup_lock", ".acl_fgroup_lock_read",
                          ".policy_group_lock_read"})
      ::unlink(data(f).c_str());
  }
};

// ADD_POLGRP and MOD_POLGRP whose change the data directory still takes,
// but not a lock file for the reader of the reply's counts: answered done
// with the stored group, stored once.
TEST_F(FullDiskReplies, AStoredChangeIsAnsweredDoneWhateverItsReaderCannotMake) {
  ASSERT_EQ(single(do_add_polgrp, kAddPolgrp, "P|0|0|first|0|0|0|0\n"), "P|0|1|first|0|0|0|0\n");
  FullDataDir full(data(""));
  if (!full.ok()) GTEST_SKIP() << "needs a tmpfs in a private mount namespace: " << full.why();
  const struct {
    const char* what;
    CommandHandler handler;
    int id;
    const char* request;
    const char* answer;
    const char* name;
  } rows[] = {
      {"ADD_POLGRP", do_add_polgrp, kAddPolgrp, "P|0|0|second|0|0|0|0\n", "P|0|2|second|0|0|0|0\n", "second"},
      {"MOD_POLGRP", do_mod_polgrp, kModPolgrp, "P|0|1|renamed|0|0|0|0\n", "P|0|1|renamed|0|0|0|0\n", "renamed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // One more inode free each time, until the change is stored: answered
    // as failed with nothing stored, or done with the group stored once.
    bool done = false;
    for (int room = 0; room <= 12 && !done; ++room) {
      SCOPED_TRACE("inodes free: " + std::to_string(room));
      forget_readers_files();
      full.fill();
      full.free_some(room);
      const test::WireMessage reply = answer(row.handler, row.id, row.request);
      const int result = result_;
      full.unfill();
      done = stored(row.name) == 1;
      EXPECT_LE(stored(row.name), 1) << read_file(data("policy_group"));
      if (done) {
        EXPECT_EQ(reply.payload, row.answer) << "a stored change answered otherwise";
        EXPECT_EQ(result, 1);
      } else {
        EXPECT_NE(reply.cmd_id, static_cast<uint32_t>(row.id)) << "answered done, nothing stored";
      }
    }
    EXPECT_TRUE(done) << "never stored";
  }
}

// With no inode left a change of the policy groups is refused for want of
// space, and changes nothing.
TEST_F(FullDiskReplies, NoFreeInodeIsAnsweredAsNoSpace) {
  ASSERT_EQ(single(do_add_polgrp, kAddPolgrp, "P|0|0|first|0|0|0|0\n"), "P|0|1|first|0|0|0|0\n");
  FullDataDir full(data(""));
  if (!full.ok()) GTEST_SKIP() << "needs a tmpfs in a private mount namespace: " << full.why();
  const std::string before = read_file(data("policy_group"));
  const struct {
    const char* what;
    CommandHandler handler;
    int id;
    const char* request;
  } rows[] = {
      {"ADD_POLGRP", do_add_polgrp, kAddPolgrp, "P|0|0|second|0|0|0|0\n"},
      {"MOD_POLGRP", do_mod_polgrp, kModPolgrp, "P|0|1|renamed|0|0|0|0\n"},
  };
  full.fill();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const test::WireMessage reply = answer(row.handler, row.id, row.request);
    ASSERT_NE(reply.cmd_id, static_cast<uint32_t>(row.id)) << "answered done";
    EXPECT_NE(reply.payload.find(std::strerror(ENOSPC)), std::string::npos) << reply.payload;
    EXPECT_EQ(read_file(data("policy_group")), before);
  }
  full.unfill();
}

// A whole replacement of the file policy whose new file ACLs the data
// directory takes, but not the copy of the old ones as their backup (a
// file larger than what may be written): answered as failed with the list
// as it was, or done with the old list as its backup; never done without it.
TEST_F(FullDiskReplies, AReplacementIsNeverStoredWithoutItsBackup) {
  const std::string dir = fx_.base() + "/files";
  ::mkdir(dir.c_str(), 0755);
  const std::string path = dir + "/a";
  write_file(path, "x");
  std::string big_rules;
  for (int i = 0; i < 32; ++i) big_rules += "R|0|||0|/p" + std::to_string(i) + std::string(1000, 'x') + "|4|0||\n";
  const std::string big = "F|0|" + path + "|32|0|0|1\n";
  ASSERT_EQ(single(do_add_facl, kAddFacl, big + big_rules), big);
  const std::string before = read_file(data("acl_file"));
  ASSERT_GT(before.size(), 16u * 1024);
  test::ConsoleReply reply;
  {
    const test::FileSizeLimit full(16 * 1024);
    reply = run(do_dp_tset_facl, kDpSetFacl,
                "P|0|0|Root Policy|0|0|0|0\nF|0|" + path + "|1|0|0|1\n" + kAnyRead);
  }
  if (reply.fin) {
    EXPECT_TRUE(read_file(data("acl_file")) != before) << "answered done, not stored";
    EXPECT_TRUE(read_file(data(".acl_file_bak")) == before) << "stored without the old list as its backup";
  } else {
    EXPECT_TRUE(read_file(data("acl_file")) == before) << "answered failed, stored";
  }
}

}  // namespace
}  // namespace kv
