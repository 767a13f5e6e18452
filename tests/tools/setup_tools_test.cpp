// The set-up and host tools run as programs: basesetup (initial data at the
// fixed installation root of the sysroot), intdbinit (integrity list of
// the installation's programs) and hostinfo (host facts by class).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kv/fileint.h"
#include "kv/mls_records.h"
#include "kv/spw.h"
#include "locked_writer.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

// Returns the permission bits, including setuid, setgid and sticky, of the path itself without
// following a symlink. Returns 0 when lstat fails.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
// Uses lstat, so a symlink counts as existing even if its target does not.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}
// Creates each prefix of the path that ends before a '/', and then the full path, like mkdir -p.
// Errors such as an already existing directory are ignored.
void make_dir(const std::string& path) {
  std::string part;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0755);
  }
}
// chmod sets the mode explicitly after writing, so the setuid and setgid bits of 04755 and 02755
// are in place for the scan.
void write_program(const std::string& path, const std::string& body, mode_t mode = 0755) {
  write_file(path, body, mode);
  ::chmod(path.c_str(), mode);
}

// ---- basesetup -------------------------------------------------------------------

class BaseSetup : public ::testing::Test {
 protected:
  // The installation root lives under the fixture's sysroot. The eight directories are the ones
  // basesetup records, in this order, in mls_dir.
  BaseSetup() : root_(env_.fx.sys_path("/usr/share/korvandel")) {
    for (const char* d : {"conf", "data", "etc", "inst", "lib", "logdbs", "logs", "sbin"}) make_dir(root_ + "/" + d);
    // Two programs in the root's sbin are there for intdbinit to list once basesetup runs it.
    write_program(root_ + "/sbin/kvlogd", "daemon");
    write_program(root_ + "/sbin/kvad", "daemon");
    ::symlink(tool_path("intdbinit").c_str(), (root_ + "/sbin/intdbinit").c_str());
    // An installation's /etc/.reza names the fixed root.
    env_.fx.write_reza("KV_ROOT\t\t" + root_ + "\nKV_MODE\t\tDISABLE\n");
    env_.fx.add_group("officers", 1600);
    // The administrator account named by -u in the tests: uid 1500 with primary group "officers"
    // (gid 1600).
    env_.fx.add_account("tuser", 1500, 1600, "tpw");
    // Setuid programs: one deep under /usr/lib, a setgid one in /sbin, and
    // a link to a directory that must not be followed.
    make_dir(env_.fx.sys_path("/usr/lib/x/y"));
    make_dir(env_.fx.sys_path("/sbin"));
    make_dir(env_.fx.sys_path("/usr/bin"));
    write_program(env_.fx.sys_path("/usr/lib/x/y/prog"), "p", 04755);
    write_program(env_.fx.sys_path("/sbin/sg"), "g", 02755);
    // A plain 0755 program, which must not show up in the setuid list.
    write_program(env_.fx.sys_path("/sbin/plain"), "n", 0755);
    ::symlink(env_.fx.sys_path("/usr/lib/x").c_str(), env_.fx.sys_path("/usr/bin/linked").c_str());
    // basesetup refuses to write while the module is loaded (see RefusalsAndUsage), so every test
    // here starts unloaded.
    env_.unload();
  }
  std::string data(const std::string& name) const { return root_ + "/data/" + name; }

  ToolEnv env_;
  std::string root_;
};

TEST_F(BaseSetup, GeneratesAndDeletesTheInitialData) {
  auto r = env_.run("basesetup", {"-u", "tuser", "-m", "warn"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("\nGenerate initial data\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("/sbin/chkconfig not found"), std::string::npos) << r.out;

  // The setuid list is sorted by path. It holds the setgid /sbin/sg and the deep /usr/lib program
  // once, by its real path and not through /usr/bin/linked, and leaves out /sbin/plain.
  EXPECT_EQ(read_file(data("acl_setuid")), "0:/bin/secpwchange\n0:/sbin/sg\n0:/usr/lib/x/y/prog\n");
  EXPECT_EQ(mode_of(data("acl_setuid")), 0444u);

  const std::string dirs = read_file(data("mls_dir"));
  // mls_dir holds one 24-byte record per directory: an 8-byte device, an 8-byte inode, a 4-byte
  // label and 4 zero bytes.
  ASSERT_EQ(dirs.size(), 8u * 24u);
  const char* names[] = {"conf", "data", "etc", "inst", "lib", "logdbs", "logs", "sbin"};
  for (size_t i = 0; i < 8; ++i) {
    uint64_t dev = 0, ino = 0;
    uint32_t label = 0, zero = 1;
    std::memcpy(&dev, dirs.data() + i * 24, 8);
    std::memcpy(&ino, dirs.data() + i * 24 + 8, 8);
    std::memcpy(&label, dirs.data() + i * 24 + 16, 4);
    std::memcpy(&zero, dirs.data() + i * 24 + 20, 4);
    struct stat st{};
    ASSERT_EQ(::lstat((root_ + "/" + names[i]).c_str(), &st), 0);
    // The inode is stored truncated to its low 32 bits.
    EXPECT_EQ(ino, static_cast<uint32_t>(st.st_ino)) << names[i];
    const uint32_t d = st.st_dev & 0xFFFF;
    // The device is rebuilt from the low 16 bits of st_dev: the low byte stays in bits 0-7 and the
    // next byte moves to bit 20. For example, 0x0803 gives 3 | 8 << 20 = 0x800003.
    EXPECT_EQ(dev, (d & 0xFF) | (static_cast<uint64_t>(d >> 8) << 20));
    EXPECT_EQ(label, 0xC101u);
    EXPECT_EQ(zero, 0u);
  }
  EXPECT_EQ(mode_of(data("mls_dir")), 0600u);
  // mls_file gets two records of the same 24-byte size.
  EXPECT_EQ(read_file(data("mls_file")).size(), 2u * 24u);

  // The administrator becomes the only record: an SO at level 1 in category 1, su enabled, and
  // flagged so that a password must be set.
  const std::string user = read_file(data("mls_user"));
  ASSERT_EQ(user.size(), sizeof(MlsUserEntry));
  MlsUserEntry u{};
  std::memcpy(&u, user.data(), sizeof u);
  EXPECT_STREQ(u.name, "tuser");
  EXPECT_STREQ(u.group, "officers");
  EXPECT_STREQ(u.home, "/home/tuser");
  EXPECT_EQ(u.uid, 1500);
  EXPECT_EQ(u.gid, 1600);
  EXPECT_EQ(u.role, kMuRoleSO);
  EXPECT_EQ(u.level, 1);
  EXPECT_EQ(u.cid, 1);
  EXPECT_EQ(u.su_root, 1);
  EXPECT_EQ(u.fail_limit, 5);
  EXPECT_EQ(u.flags, kMuFlagMustSet);
  const std::string pw = read_file(root_ + "/etc/kvpasswd");
  ASSERT_EQ(pw.size(), sizeof(SecPasswdEntry));
  SecPasswdEntry p{};
  std::memcpy(&p, pw.data(), sizeof p);
  EXPECT_STREQ(p.name, "tuser");
  EXPECT_EQ(p.flags, kSpwFlagMustSet);
  EXPECT_EQ(p.format_marker, ' ');
  EXPECT_EQ(mode_of(root_ + "/etc/kvpasswd"), 0444u);

  // The mode line in /etc/.reza is rewritten from DISABLE to WARNING for -m warn, and the file is
  // left read-only.
  EXPECT_EQ(read_file(env_.fx.sys_path("/etc/.reza")), "KV_ROOT\t\t" + root_ + "\nKV_MODE\t\tWARNING\n");
  EXPECT_EQ(mode_of(env_.fx.sys_path("/etc/.reza")), 0444u);
  // intdbinit ran: the daemons are listed, its own link is not.
  const std::string list = read_file(data("fileint.lst"));
  EXPECT_NE(list.find(root_ + "/sbin/kvad\n"), std::string::npos) << list;
  EXPECT_EQ(list.find("intdbinit"), std::string::npos) << list;

  // A second run leaves exactly one run's content.
  ASSERT_EQ(env_.run("basesetup", {"-u", "tuser", "-m", "warn", "-m", "enable"}).status, 0);
  EXPECT_EQ(read_file(data("mls_dir")).size(), 8u * 24u);
  EXPECT_EQ(read_file(data("mls_user")).size(), sizeof(MlsUserEntry));
  EXPECT_EQ(read_file(env_.fx.sys_path("/etc/.reza")), "KV_ROOT\t\t" + root_ + "\nKV_MODE\t\tENABLE\n");

  // -d sets .reza back to DISABLE and deletes the data files and the integrity DB. With no
  // chkconfig present it only reports that the services stay registered.
  r = env_.run("basesetup", {"-d"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "\nDelete initial data\n.reza : DISABLE\n"
            "delete : acl_setuid, mls_dir, mls_file, mls_user, .mls_user_bak and kvpasswd\n"
            "delete : symbolic link\n"
            "/sbin/chkconfig not found: services korvandel and kormanager not unregistered\n"
            "delete : integrity DB\n");
  for (const std::string& f : {data("acl_setuid"), data("mls_dir"), data("mls_file"), data("mls_user"),
                               root_ + "/etc/kvpasswd", data("fileint.lst"), data("fileint.idb")})
    EXPECT_FALSE(exists(f)) << f;
  EXPECT_EQ(read_file(env_.fx.sys_path("/etc/.reza")), "KV_ROOT\t\t" + root_ + "\nKV_MODE\t\tDISABLE\n");
  // Deleting again with nothing left still ends with status 0.
  EXPECT_EQ(env_.run("basesetup", {"-d"}).status, 0) << "nothing left to delete";
}

TEST_F(BaseSetup, ServicesRegisteredThroughChkconfig) {
  const std::string calls = env_.fx.base() + "/chkconfig.calls";
  write_program(env_.fx.sys_path("/sbin/chkconfig"), "#!/bin/sh\necho \"chkconfig $*\" >> " + calls + "\n");
  ASSERT_EQ(env_.run("basesetup", {"-u", "tuser", "-m", "enable"}).status, 0);
  EXPECT_EQ(read_file(calls),
            "chkconfig --add korvandel\nchkconfig --level 2345 korvandel on\n"
            "chkconfig --add kormanager\nchkconfig --level 2345 kormanager on\n");
  ASSERT_EQ(env_.run("basesetup", {"-d"}).status, 0);
  // -d unregisters both services, in the same order.
  EXPECT_NE(read_file(calls).find("chkconfig --del korvandel\nchkconfig --del kormanager\n"), std::string::npos);
}

TEST_F(BaseSetup, RefusalsAndUsage) {
  const std::string usage_head = "\n  basesetup v1.0.1\n\n  Create and delete Korvandel initial data\n\n";
  struct Case {
    std::vector<std::string> args;
    // Empty for the cases that print the usage alone.
    std::string first;  // what comes before the usage
  } cases[] = {
      {{"-u", "root", "-m", "warn"}, "root : non-exist user or root\n"},
      {{"-u", "nobody", "-m", "warn"}, "nobody : non-exist user or root\n"},
      {{"-u", "tuser", "-m", "on"}, "on : use enable or warn\n"},
      {{"-d", "-u", "tuser"}, "-d option : can't be used with -u and -m\n"},
      {{"-u", "tuser"}, "need more information\n"},
      {{"-m", "warn"}, "need more information\n"},
      {{}, ""},
      {{"-q"}, ""},
      {{"-h"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = env_.run("basesetup", c.args);
    // Every refusal here ends with status 255, and its message comes before the usage.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out.rfind(c.first + usage_head, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  -u USER\n     Korvandel administrator account.\n\n"), std::string::npos);
  }
  EXPECT_FALSE(exists(data("mls_user")));
  auto r = env_.run("basesetup", {"-v"});
  // basesetup's -v ends with status 0, unlike the security-user tools.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n  basesetup v1.0.1\n\n");

  const std::string copy = env_.fx.base() + "/setup";
  ASSERT_EQ(::symlink(tool_path("basesetup").c_str(), copy.c_str()), 0);
  r = env_.run("basesetup", ToolCall{.args = {"-d"}, .argv0 = copy});
  EXPECT_EQ(r.status, 1);
  // Started under another name, basesetup refuses with status 1, and this message has no
  // "KORVANDEL: " prefix.
  EXPECT_EQ(r.out, copy + " is not an understood name.\n");

  // With the module loaded nothing is written.
  KmodLauncher loaded(env_.fx);
  r = env_.run("basesetup", {"-u", "tuser", "-m", "warn"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Not root or Korvandel loaded\n");
  EXPECT_FALSE(exists(data("acl_setuid")));
}

// ---- intdbinit -------------------------------------------------------------------

TEST(IntDbInit, ListsTheInstallationsPrograms) {
  ToolEnv env;
  const std::string bin = env.fx.kv_path("bin");
  write_program(bin + "/tool1", "1");
  write_program(bin + "/tool2", "2");
  make_dir(bin + "/subdir");
  ::symlink("tool1", (bin + "/link").c_str());
  ::rmdir(env.fx.kv_path("sbin").c_str());
  // A root written with a trailing '/' is scanned without it.
  env.fx.write_reza("KV_ROOT\t\t" + env.fx.kv_root() + "/\n");
  env.unload();

  // The three added files are the two programs and /etc/.reza. No path carries the doubled '/' the
  // trailing slash could have produced.
  auto r = env.run("intdbinit");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string reza = env.fx.sys_path("/etc/.reza");
  for (const std::string& f : {bin + "/tool1", bin + "/tool2", reza})
    EXPECT_NE(r.out.find(f + " added.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("link"), std::string::npos);
  EXPECT_EQ(r.out.find("//"), std::string::npos);
  EXPECT_NE(r.out.find("\n\nTotal 3 files are added to File Integrity DB.\n\n"), std::string::npos);
  const std::string list = read_file(env.fx.kv_path("data", "fileint.lst"));
  // Each list entry is three lines: the path, then 'P', then 'N'. Entries added by the console use
  // 'A' and 'Y' instead.
  EXPECT_NE(list.find(bin + "/tool1\nP\nN\n"), std::string::npos) << list;
  auto log = env.securelog_lines();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("\tintdbinit\t"), std::string::npos);
  EXPECT_NE(log[0].find("Total 3 files are added to File Integrity DB."), std::string::npos);

  // Without the module the list is made once only.
  r = env.run("intdbinit");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "intdbinit: Permission denied\n");

  r = env.run("intdbinit", {"-h"});
  EXPECT_EQ(r.status, 1) << "the access check comes first";
  ::unlink(env.fx.kv_path("data", "fileint.lst").c_str());
  // With the list gone, -h prints the usage with status 0. An unknown option gives 255.
  r = env.run("intdbinit", {"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n  intdbinit v3.0.1\n\n  Create Integrity DB file.\n\n  Usage : intdbinit\n\n");
  EXPECT_EQ(env.run("intdbinit", {"-x"}).status, 255);
  EXPECT_EQ(env.run("intdbinit", {"-v"}).out, "\n  intdbinit v3.0.1\n\n");
}

// Another writer holds the integrity lock and lists a file while intdbinit
// starts: intdbinit reads the list only once it has the lock, so it asks
// before it replaces that list, and a "no" leaves it as the other wrote it.
TEST(IntDbInit, ReadsTheListOnlyUnderTheLock) {
  ToolEnv env;
  const std::string lst = env.fx.kv_path("data", "fileint.lst");
  const std::string tool = env.fx.kv_path("bin") + "/tool1";
  write_program(tool, "1");
  const std::string theirs = tool + "\nP\nN\n";
  // The first callable takes the integrity lock and gives null when it is not held. The second
  // writes the other writer's list to a temporary file and renames it over the real one, so a
  // reader sees either the old list or the whole new one.
  LockedWriter writer(
      []() -> std::shared_ptr<void> {
        auto lock = std::make_shared<IntegrityLock>();
        if (!lock->held()) return nullptr;
        return lock;
      },
      [&] {
        write_file(lst + ".new", theirs);
        return ::rename((lst + ".new").c_str(), lst.c_str()) == 0;
      });
  // The single answer "n" is fed once the output ends with " ? ".
  const auto r = env.run("intdbinit", ToolCall{.answers = {"n"}, .prompt_end = " ? "});
  // finish() confirms that the other writer's lock and write succeeded.
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Do you want to continue [y, n] ? "), std::string::npos) << r.out;
  EXPECT_EQ(read_file(lst), theirs);
}

// The console's ADD_INTEGRITY, as its handler makes it.
void console_add(const std::string& path) {
  // Holds the lock object across load, add and save, so that no other writer can interleave with
  // the update. Each ASSERT returns from this helper at the first failure.
  const IntegrityLock lock;
  IntegrityList list;
  ASSERT_TRUE(lock.held());
  ASSERT_EQ(fileint_load(&list), 0);
  ASSERT_NE(fileint_add(path.c_str(), 'A', 'Y', &list), nullptr);
  ASSERT_EQ(fileint_save(&list), 0);
}

// The console adds an entry while intdbinit builds the first list: the
// entry is never overwritten unasked (here nobody answers, so the build
// stops without saving), whichever comes first.
TEST(IntDbInit, AnEntryAddedDuringTheBuildIsKept) {
  ToolEnv env;
  // Three hundred programs make the build print many " added." lines, which leaves time to act
  // between them.
  for (int i = 0; i < 300; ++i) write_program(env.fx.kv_path("bin") + "/tool" + std::to_string(i), "x");
  const std::string watched = env.fx.base() + "/watched";
  write_file(watched, "w");
  env.unload();
  bool added = false;
  // On the first output line that reports an addition, the watched file is added once through the
  // console path. Standard input is /dev/null, so no question can be answered.
  const auto r = env.run("intdbinit", ToolCall{.in = ToolStdin::kNull, .on_output = [&](const std::string& out) {
                                                 if (added || out.find(" added.\n") == std::string::npos) return;
                                                 added = true;
                                                 console_add(watched);
                                               }});
  ASSERT_TRUE(added);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string list = read_file(env.fx.kv_path("data", "fileint.lst"));
  // The console's entry survives with its 'A'/'Y' flags.
  EXPECT_NE(list.find(watched + "\nA\nY\n"), std::string::npos) << list;
}

// The list changes between the officer's answer and the save: the question
// comes again, and a "no" keeps what the other writer made.
TEST(IntDbInit, AskedAgainWhenTheListChangedAfterTheAnswer) {
  ToolEnv env;
  const std::string tool = env.fx.kv_path("bin") + "/tool1";
  write_program(tool, "1");
  const std::string watched = env.fx.base() + "/watched";
  write_file(watched, "w");
  // The list already exists, so intdbinit asks before replacing it.
  console_add(tool);
  bool added = false;
  const auto r = env.run("intdbinit", ToolCall{.answers = {"y", "n"},
                                               .prompt_end = " ? ",
                                               .on_output = [&](const std::string& out) {
                                                 // When the first question appears, the console adds
                                                 // a second entry. The list the officer answered "y"
                                                 // to is then no longer the one on disk.
                                                 if (added || out.find("[y, n] ? ") == std::string::npos) return;
                                                 added = true;
                                                 console_add(watched);
                                               }});
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string question = "WARNING : all integrity information will be deleted.\nDo you want to continue [y, n] ? ";
  const size_t first = r.out.find(question);
  ASSERT_NE(first, std::string::npos) << r.out;
  EXPECT_NE(r.out.find(question, first + 1), std::string::npos) << r.out;
  // No "Total" line, because the second "n" stopped the build before it saved. Both console
  // entries remain.
  EXPECT_EQ(r.out.find("Total "), std::string::npos) << r.out;
  const std::string list = read_file(env.fx.kv_path("data", "fileint.lst"));
  EXPECT_NE(list.find(watched + "\nA\nY\n"), std::string::npos) << list;
  EXPECT_NE(list.find(tool + "\nA\nY\n"), std::string::npos) << list;
}

// ---- hostinfo --------------------------------------------------------------------

TEST(HostInfo, ClassesAndOutsidePrograms) {
  ToolEnv env;
  auto r = env.run("hostinfo", {"-class", "general"});
  EXPECT_EQ(r.status, 0);
  const char* keys[] = {"Host Name           : ", "Host Address(es)    : ", "Host ID             : ",
                        "Kernel Architecture : ", "OS Name             : ", "OS Version          : ",
                        "Kernel Version      : ", "Boot Time           : ", "Current Time        : "};
  size_t at = 0;
  // Each key is searched for from the previous match onward, so the keys must appear in this
  // order.
  for (const char* k : keys) {
    const size_t p = r.out.find(k, at);
    ASSERT_NE(p, std::string::npos) << k << "\n" << r.out;
    at = p;
  }
  // 22 is the length of the key "Host ID             : ", so id points at the first character of
  // the value.
  const size_t id = r.out.find("Host ID             : ") + 22;
  EXPECT_LE(r.out.find('\n', id) - id, 8u) << "a 32-bit host id";

  // No arguments, -class without a value, and an unknown class all print nothing and end with 0.
  for (const auto& args : std::vector<std::vector<std::string>>{{}, {"-class"}, {"-class", "nothing"}}) {
    r = env.run("hostinfo", args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
  }

  // Programs the host lacks are named on standard error, never as a data
  // line; present ones speak for themselves.
  r = env.run("hostinfo", {"-class", "software"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "rpm: command not found\n");
  make_dir(env.fx.sys_path("/usr/bin"));
  write_program(env.fx.sys_path("/usr/bin/lspci"), "#!/bin/sh\necho \"00:00.0 Host bridge $#\"\n");
  EXPECT_EQ(env.run("hostinfo", {"-class", "device"}).out, "00:00.0 Host bridge 0\n");
  // Extra arguments, including an eighth one, still reach lspci as zero arguments.
  EXPECT_EQ(env.run("hostinfo", {"-class", "device", "-cfdir", "/x", "a", "b", "other"}).out,
            "00:00.0 Host bridge 0\n");
}

// -v and -h alone print the version and the usage and end with 0, as
// hostinfo always does; next to a class they are only arguments.
TEST(HostInfo, VersionAndUsage) {
  ToolEnv env;
  const std::string banner = "\n  hostinfo v3.0.1\n\n";
  const std::string usage = banner +
                            "  Print host information for the agent\n\n"
                            "  Usage : hostinfo -class general|partition|software|device\n\n"
                            "  general\n"
                            "     Host name, address, host id, kernel, boot and current time.\n\n"
                            "  partition\n"
                            "     The partitions of /etc/fstab with their sizes from \"df -k\".\n\n"
                            "  software\n"
                            "     The installed packages (\"rpm -qa\").\n\n"
                            "  device\n"
                            "     The PCI devices (\"lspci\"); an eighth argument diskdrive, processor or netif "
                            "shows that kind.\n\n";
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-v"}, banner},
      {{"-h"}, usage},
      {{"-v", "-h"}, ""},
      {{"-h", "nothing"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size()) + " arguments");
    const auto r = env.run("hostinfo", c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(HostInfo, PartitionsFromFstabAndDf) {
  ToolEnv env;
  write_file(env.fx.sys_path("/etc/fstab"),
             "# the partitions\n\n/dev/sda1\t/ ext3 defaults 1 1\nLABEL=/boot /boot ext3 defaults 1 2\n"
             "/dev/sdb1 /data%s ufs rw%d 0 0\n");
  make_dir(env.fx.sys_path("/bin"));
  write_program(env.fx.sys_path("/bin/df"),
                "#!/bin/sh\necho 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                "echo '/dev/sda1 1000 400 600 40% /'\necho '/dev/sdb1 50 5 45 10% /data%s'\n");
  auto r = env.run("hostinfo", {"-class", "partition", "-cfdir", "/x"});
  EXPECT_EQ(r.status, 0);
  auto block = [](const std::string& dev, const std::string& mount, const std::string& opts, const std::string& type,
                  const std::string& name, const std::string& desc, const std::string& size, const std::string& used) {
    std::string s = " " + dev + " is a " + type + " LINUX filesystem partitionn use as  " + mount + "\n\n";
    s += "    Name                    : " + name + "\n";
    s += "    Device Path             : " + dev + "\n";
    s += "    Mount/Usage             : " + mount + "\n";
    s += "    Mount/Usage Options     : " + opts + "\n";
    s += "    Type                    : " + type + "\n";
    if (!desc.empty()) s += "    Type Description        : " + desc + "\n";
    s += "    Size                    : " + size + " KB\n";
    s += "    Amount In Use           : " + used + " KB\n\n\n";
    return s;
  };
  // The first lines are the tokens of df's last column. The name is the text after the last '/' of
  // the device. LABEL=/boot has no df line, so its size and usage are empty. Only ufs gets a type
  // description.
  EXPECT_EQ(r.out, "token(Mounted)\ntoken(/)\ntoken(/data%s)\n" +
                       block("/dev/sda1", "/", "defaults", "ext3", "sda1", "", "1000", "400") +
                       block("LABEL=/boot", "/boot", "defaults", "ext3", "boot", "", "", "") +
                       block("/dev/sdb1", "/data%s", "rw%d", "ufs", "sdb1",
                             "UNIX File System (Berkeley fast file system) or a swap partition", "50", "5"));

  // A line of one field stops the class.
  append_file(env.fx.sys_path("/etc/fstab"), "lonely\n");
  EXPECT_EQ(env.run("hostinfo", {"-class", "partition"}).out, "");
}

}  // namespace
}  // namespace kv::test
