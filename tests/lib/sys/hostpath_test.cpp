/*
 * Tests host path mapping and account reading under a sysroot. host_path prefixes absolute paths
 * with KV_SYSROOT, except paths under /proc. Account, group and shadow lookups read the fixture's
 * files through that mapping. Standalone line parsers reject malformed passwd, group and shadow
 * lines. A probe program run setuid or setgid must ignore the variable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "fixture_root.h"
#include "proc_wait.h"
#include "kv/accounts.h"
#include "kv/hostpath.h"

using kv::test::FixtureRoot;

TEST(HostPath, NoSysrootLeavesPathsAlone) {
  // With no KV_SYSROOT, paths are returned unchanged and sysroot() is empty.
  unsetenv("KV_SYSROOT");
  EXPECT_EQ(kv::host_path("/etc/.reza"), "/etc/.reza");
  EXPECT_EQ(kv::sysroot(), "");
}

TEST(HostPath, SysrootPrefixesAbsolutePathsButNotProc) {
  FixtureRoot fx;
  fx.activate();
  EXPECT_EQ(kv::host_path("/etc/.reza"), fx.sysroot() + "/etc/.reza");
  EXPECT_EQ(kv::host_path("/etc/shadow"), fx.sysroot() + "/etc/shadow");
  // /proc and paths below it keep their host path, but /procfs is prefixed: the exception matches
  // a whole path component, not a string prefix.
  EXPECT_EQ(kv::host_path("/proc/1/stat"), "/proc/1/stat");
  EXPECT_EQ(kv::host_path("/proc"), "/proc");
  EXPECT_EQ(kv::host_path("/procfs"), fx.sysroot() + "/procfs");
  EXPECT_EQ(kv::host_path("relative/x"), "relative/x");
  // Announced once at NOTICE through the sink.
  kv::host_path("/etc/group");
  std::string log = fx.read_syslog();
  EXPECT_NE(log.find("notice"), std::string::npos);
  // Several mapped calls leave exactly one line mentioning the sysroot, since find equals rfind.
  EXPECT_EQ(log.find("sysroot"), log.rfind("sysroot"));
}

TEST(Accounts, ReadFromSysroot) {
  FixtureRoot fx;
  fx.add_account("so1", 1001, 1001, "secret");
  fx.add_group("staff", 50, {"so1", "root"});
  fx.activate();
  auto a = kv::account_by_name("so1");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->uid, 1001u);
  EXPECT_EQ(a->home, "/home/so1");
  auto b = kv::account_by_uid(0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name, "root");
  EXPECT_FALSE(kv::account_by_name("nobody-here"));
  auto g = kv::group_by_gid(50);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "staff");
  EXPECT_EQ(g->members, (std::vector<std::string>{"so1", "root"}));
  auto s = kv::shadow_by_name("so1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->hash.rfind("$y$", 0), 0u);
  EXPECT_EQ(s->inactive_days, -1);
  // Only so1 and root exist in the fixture's passwd.
  EXPECT_EQ(kv::account_list().size(), 2u);
}

TEST(Accounts, LineParsersRejectMalformedLines) {
  // Six fields are one short of a passwd line.
  EXPECT_FALSE(kv::parse_passwd_line("a:x:1:2:g:/h"));
  // A negative uid is refused, and so is one with trailing text on the next line.
  EXPECT_FALSE(kv::parse_passwd_line("a:x:-1:2:g:/h:/bin/sh"));
  EXPECT_FALSE(kv::parse_passwd_line("a:x:1z:2:g:/h:/bin/sh"));
  // A group line needs a non-empty name.
  EXPECT_FALSE(kv::parse_group_line(":x:1:"));
  // Eight fields are one short of a shadow line.
  EXPECT_FALSE(kv::parse_shadow_line("a:h:1:2:3:4:5:6"));
  // Nine fields, with the min_days field empty, which parses as -1.
  auto s = kv::parse_shadow_line("a:h:1::3:4:::");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->min_days, -1);
  EXPECT_EQ(s->max_days, 3);
}

// A setuid or setgid program (AT_SECURE) must not honour KV_SYSROOT.
TEST(HostPath, SetgidProcessIgnoresSysroot) {
  FixtureRoot fx;
  std::string probe = std::string(KV_BINARY_DIR) + "/tests/sysroot_probe";
  // The copy lives under the fixture base, so chown and chmod never touch the built probe.
  std::string copy = fx.base() + "/probe";
  std::string bytes = kv::test::read_file(probe);
  ASSERT_FALSE(bytes.empty());
  kv::test::write_file(copy, bytes, 0755);

  // Runs the copy with the owner and mode given (mode 0: as it is) and returns what it printed.
  auto run = [&](uid_t owner, gid_t group, mode_t mode) {
    if (mode != 0) {
      // "?" marks a setup failure, so the comparison fails visibly.
      if (chown(copy.c_str(), owner, group) != 0 || chmod(copy.c_str(), mode) != 0) return std::string("?");
    }
    int fds[2];
    if (pipe(fds) != 0) return std::string("?");
    pid_t pid = fork();
    if (pid == 0) {
      // The child sends stdout into the pipe and sets KV_SYSROOT only in its own environment
      // before exec; 127 marks an exec failure.
      dup2(fds[1], 1);
      close(fds[0]);
      setenv("KV_SYSROOT", fx.sysroot().c_str(), 1);
      execl(copy.c_str(), copy.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent closes its write end so the read sees end of file once the child exits.
    close(fds[1]);
    std::string out;
    if (!kv::test::text_until_closed(fds[0], &out)) ADD_FAILURE() << "the copy's output did not end within 60 s";
    close(fds[0]);
    int st = 0;
    // Reaps the child so no zombie outlives the test.
    kv::test::child_within(pid, "the copy's end", &st);
    return out;
  };
  // An unprivileged copy honours the sysroot, which shows the variable reaches the child.
  EXPECT_EQ(run(0, 0, 0), fx.sysroot() + "/etc/.reza\n");
  // Handing the copy to uid 0 or 65534 needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make setuid and setgid copies";
  EXPECT_EQ(run(0, 65534, 02755), "/etc/.reza\n");  // setgid
  EXPECT_EQ(run(65534, 0, 04755), "/etc/.reza\n");  // setuid
}
