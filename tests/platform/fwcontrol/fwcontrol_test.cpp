// The firewall control stand-in, run as the agent runs it, over stub
// iptables programs in a throwaway sysroot: each action's effect and exit
// status, and a save that never leaves a partial table or writes through a
// link.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixture_root.h"
#include "proc_wait.h"

extern char** environ;

namespace kv {
namespace {

using test::read_file;
using test::write_file;

class Fwcontrol : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    ::mkdir(fx_.sys_path("/sbin").c_str(), 0755);
    // iptables logs its arguments; -save prints a table unless told to
    // fail; -restore records the file it loaded.
    // A check (-C) finds nothing; -restore --noflush records its input too;
    // -save prints an empty table once told it is one (a boot).
    stub("iptables", "echo \"$*\" >> " + log() + "\n[ \"$1\" != -C ]\n");
    stub("iptables-save", "[ -e " + fx_.base() + "/save-fails ] && { echo half; exit 1; }\n"
                          "[ -e " + fx_.base() + "/empty-table ] && { printf '*filter\\n:INPUT ACCEPT [0:0]\\nCOMMIT\\n'; exit 0; }\n"
                          "printf '*filter\\n-A INPUT -j ACCEPT\\nCOMMIT\\n'\n");
    stub("iptables-restore", "echo \"restore $*\" >> " + log() + "\n[ \"$1\" = --noflush ] && cat >> " + log() +
                                 "\nexit 0\n");
  }
  void stub(const std::string& name, const std::string& body) {
    write_file(fx_.sys_path("/sbin/" + name), "#!/bin/sh\n" + body, 0755);
  }
  std::string log() const { return fx_.base() + "/calls.log"; }
  std::string saved() const { return fx_.sys_path("/etc/sysconfig/iptables"); }
  std::string lock() const { return fx_.sys_path("/var/lock/subsys/iptables"); }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  // The stand-in's exit status for one action (-1 when it did not exit, or
  // did not within 60 s: it is killed then).
  static int fwcontrol(const char* action) {
    const std::string program = KV_BINARY_DIR "/platform/fwcontrol/fwcontrol";
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    if (action != nullptr) argv.push_back(const_cast<char*>(action));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (!kv::test::child_within(pid, ("the control program " + program).c_str(), &status, 0,
                                std::chrono::seconds(60)) ||
        !WIFEXITED(status))
      return -1;
    return WEXITSTATUS(status);
  }
  test::FixtureRoot fx_;
};

TEST_F(Fwcontrol, EachActionDoesItsStep) {
  EXPECT_EQ(fwcontrol("pkgcheck"), 0);
  EXPECT_EQ(fwcontrol("status"), 1);
  EXPECT_EQ(fwcontrol("start"), 0);  // nothing saved yet: nothing loaded
  EXPECT_TRUE(exists(lock()));
  EXPECT_EQ(fwcontrol("status"), 0);
  EXPECT_EQ(fwcontrol("save"), 0);
  EXPECT_EQ(read_file(saved()), "*filter\n-A INPUT -j ACCEPT\nCOMMIT\n");
  EXPECT_EQ(fwcontrol("stop"), 0);
  EXPECT_FALSE(exists(lock()));
  EXPECT_EQ(fwcontrol("status"), 1);
  // The stop empties only the agent's chains that are there; the saved
  // table holds none of them, so a reload beside other rules loads nothing.
  EXPECT_EQ(fwcontrol("reload"), 0);
  EXPECT_EQ(read_file(log()), "-n -L KVIN\n-F KVIN\n-n -L KVOUT\n-F KVOUT\n");
  // Beside other rules only the agent's chains of the saved table are
  // loaded, without a flush, and a missing jump is put at the top.
  write_file(saved(),
             "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD DROP [0:0]\n:KVIN - [0:0]\n:OTHER - [0:0]\n-A INPUT -j KVIN\n"
             "-A FORWARD -j OTHER\n-A KVIN -p tcp -m tcp --dport 22 -j ACCEPT\n-A OTHER -j ACCEPT\nCOMMIT\n",
             0600);
  ::unlink(log().c_str());
  EXPECT_EQ(fwcontrol("start"), 0);
  EXPECT_EQ(read_file(log()),
            "restore --noflush\n*filter\n:KVIN - [0:0]\n-A KVIN -p tcp -m tcp --dport 22 -j ACCEPT\nCOMMIT\n"
            "-C INPUT -j KVIN\n-I INPUT 1 -j KVIN\n");
  // Into a table that holds nothing (a boot) the whole saved table.
  write_file(fx_.base() + "/empty-table", "");
  ::unlink(log().c_str());
  EXPECT_EQ(fwcontrol("reload"), 0);
  EXPECT_EQ(read_file(log()), "restore " + saved() + "\n");
  for (const char* bad : std::vector<const char*>{"restart", "", nullptr}) EXPECT_EQ(fwcontrol(bad), 2) << (bad ? bad : "(none)");
  // Not installed while any of the three programs is missing.
  for (const char* name : {"iptables", "iptables-save", "iptables-restore"}) {
    const std::string path = fx_.sys_path(std::string("/sbin/") + name);
    ASSERT_EQ(::rename(path.c_str(), (path + ".off").c_str()), 0);
    EXPECT_EQ(fwcontrol("pkgcheck"), 1) << name;
    ASSERT_EQ(::rename((path + ".off").c_str(), path.c_str()), 0);
  }
}

TEST_F(Fwcontrol, AFailedSaveKeepsTheSavedTableAndLeavesNoTemporary) {
  ASSERT_EQ(fwcontrol("save"), 0);
  const std::string before = read_file(saved());
  write_file(fx_.base() + "/save-fails", "");
  EXPECT_EQ(fwcontrol("save"), 1);
  EXPECT_EQ(read_file(saved()), before);
  EXPECT_FALSE(exists(saved() + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(saved().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A lock any user can take on the table's directory holds no save up: the
// saves lock a 0600 file of their own. A save held up by another save's
// lock gives up at its deadline, leaving no temporary.
TEST_F(Fwcontrol, ASaveWaitsForNoOtherLockThanItsOwnAndNotForEver) {
  ASSERT_EQ(fwcontrol("save"), 0);
  const int dir = ::open(fx_.sys_path("/etc/sysconfig").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(::flock(dir, LOCK_SH), 0);
  EXPECT_EQ(fwcontrol("save"), 0);
  ::close(dir);

  const std::string own = fx_.sys_path("/etc/sysconfig/.iptables_lock");
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const int held = ::open(own.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(fwcontrol("save"), 1);
  EXPECT_FALSE(exists(saved() + ".tmp"));
  ::close(held);
  EXPECT_EQ(fwcontrol("save"), 0);
}

// A link planted where the save writes its temporary, or at the lock file,
// is never written through.
TEST_F(Fwcontrol, NeverWritesThroughALink) {
  const std::string victim = fx_.base() + "/victim";
  write_file(victim, "precious\n");
  ASSERT_EQ(fwcontrol("save"), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (saved() + ".tmp").c_str()), 0);
  EXPECT_EQ(fwcontrol("save"), 0);
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(read_file(saved()), "*filter\n-A INPUT -j ACCEPT\nCOMMIT\n");
  EXPECT_FALSE(exists(saved() + ".tmp"));

  ::mkdir(fx_.sys_path("/var").c_str(), 0755);
  ::mkdir(fx_.sys_path("/var/lock").c_str(), 0755);
  ::mkdir(fx_.sys_path("/var/lock/subsys").c_str(), 0755);
  ASSERT_EQ(::symlink(victim.c_str(), lock().c_str()), 0);
  EXPECT_EQ(fwcontrol("start"), 1);
  EXPECT_EQ(read_file(victim), "precious\n");
  ::unlink(lock().c_str());
  ASSERT_EQ(::mkfifo(lock().c_str(), 0644), 0);
  EXPECT_EQ(fwcontrol("start"), 1);  // refused at once, not blocked on the FIFO
}

}  // namespace
}  // namespace kv
