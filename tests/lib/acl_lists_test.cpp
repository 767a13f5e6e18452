// The setuid and kill lists against the module stand-in: loads, saves,
// ensure-loaded and the edits.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/kacl.h"
#include "kv/kmod.h"
#include "kv/modctl.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "kv/spacl.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

// Module operations of the two lists.
constexpr int kFirstListOp = 44;
constexpr int kLastListOp = 55;

SetuidAclEntry setuid_entry(int permit, const std::string& path) {
  SetuidAclEntry e{};
  e.permit = permit;
  std::strncpy(e.path, path.c_str(), sizeof e.path - 1);
  return e;
}

KillAclEntry kill_entry(const std::string& process, int permit, uint32_t signals) {
  KillAclEntry e{};
  std::strncpy(e.path, process.c_str(), sizeof e.path - 1);
  e.permit = permit;
  e.signals = signals;
  return e;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The directory's names, without the lists' lock files (".<name>_lock",
// which stay beside the lists by design) and their readers' turn files.
std::vector<std::string> dir_entries(const std::string& dir) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  while (dirent* e = ::readdir(d.get())) {
    const std::string n = e->d_name;
    if (n == "." || n == ".." || (n[0] == '.' && (n.ends_with("_lock") || n.ends_with("_lock_read")))) continue;
    names.push_back(n);
  }
  return names;
}

std::vector<SetuidAclEntry> setuid_list() {
  std::vector<SetuidAclEntry> v;
  int n = 0;
  EXPECT_EQ(spacl_get_list(&v, &n), 0);
  EXPECT_EQ(n, static_cast<int>(v.size()));
  return v;
}

std::vector<KillAclEntry> kill_list() {
  std::vector<KillAclEntry> v;
  int n = 0;
  EXPECT_EQ(kacl_get_list(&v, &n), 0);
  return v;
}

class AclListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
    setuid_ = fx_.kv_path("data", "acl_setuid");
    kill_ = fx_.kv_path("data", "acl_kill");
    // A program that exists on every host and one that never does.
    present_ = fx_.base() + "/prog";
    write_file(present_, "#!/bin/sh\n", 0755);
    missing_ = fx_.base() + "/no-such-program";
  }

  uint64_t list_calls() const {
    uint64_t n = 0;
    for (int op = kFirstListOp; op <= kLastListOp; ++op) n += kmod_->count(op);
    return n;
  }

  test::FixtureRoot fx_;
  std::unique_ptr<test::KmodLauncher> kmod_;
  std::string setuid_, kill_, present_, missing_;
};

TEST_F(AclListsTest, SetuidLoadSkipsAMissingProgramAndADuplicate) {
  write_file(setuid_, "# setuid programs\n1:" + present_ + "\n\n0:" + missing_ + "\n0:" + present_ +
                          "\n1:/bin/sh\n");
  ASSERT_EQ(spacl_load(), 0);
  auto list = setuid_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].permit, 1);
  EXPECT_EQ(present_, list[0].path);
  EXPECT_STREQ(list[1].path, "/bin/sh");
}

TEST_F(AclListsTest, SetuidBadLineEmptiesTheModulesList) {
  const char* bad[] = {"2:/usr/bin/passwd", "x:/usr/bin/passwd", "1: /usr/bin/passwd", "1:usr/bin/passwd",
                       "1/bin/sh", "01:/bin/sh", ":/bin/sh"};
  for (const char* line : bad) {
    auto held = setuid_entry(1, "/bin/sh");
    ASSERT_EQ(_sys_add_spacl(&held), 0);
    write_file(setuid_, std::string("1:") + present_ + "\n" + line + "\n");
    errno = 0;
    EXPECT_EQ(spacl_load(), -1) << line;
    EXPECT_EQ(errno, lerr::kRuleFileInvalid) << line;
    EXPECT_EQ(_sys_count_spacl(), 0) << line;
  }
  // A program may itself hold ':'.
  SetuidAclEntry e{};
  ASSERT_EQ(spacl_parse_line("1:/opt/a:b", &e), 0);
  EXPECT_STREQ(e.path, "/opt/a:b");
}

TEST_F(AclListsTest, LoadOfAMissingOrStrangeFile) {
  errno = 0;
  EXPECT_EQ(spacl_load(), -1);
  EXPECT_EQ(errno, lerr::kRuleFileMissing);
  ASSERT_EQ(::mkdir(kill_.c_str(), 0755), 0);
  errno = 0;
  EXPECT_EQ(kacl_load(), -1);
  EXPECT_EQ(errno, lerr::kRuleFileInvalid);
  // A missing file leaves the list empty and the operation goes on.
  EXPECT_TRUE(setuid_list().empty());
}

TEST_F(AclListsTest, KillBlocksRead) {
  write_file(kill_,
             "[KACL]\nhttpd\n1\nHUP:TERM\n[/KACL]\n"
             "# between blocks\n\n"
             "[KACL]\n  /usr/sbin/sshd  \n\n0\n# inside\nALL\n[/KACL]\n");
  ASSERT_EQ(kacl_load(), 0);
  auto list = kill_list();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_STREQ(list[0].path, "httpd");
  EXPECT_EQ(list[0].permit, 1);
  EXPECT_EQ(list[0].signals, 0x05u);
  EXPECT_STREQ(list[1].path, "/usr/sbin/sshd");
  EXPECT_EQ(list[1].signals, kKillAllSignals);
}

TEST_F(AclListsTest, KillBadBlockOrDuplicateEmptiesTheModulesList) {
  struct {
    const char* text;
    int code;
  } cases[] = {
      {"[KACL]\nhttpd\n1\nHUP:\n[/KACL]\n", lerr::kRuleFileInvalid},
      {"[KACL]\nhttpd\n1\nINT\n[/KACL]\n", lerr::kRuleFileInvalid},
      {"[KACL]\nhttpd\n2\nHUP\n[/KACL]\n", lerr::kRuleFileInvalid},
      {"[KACL]\nhttpd\n1\nHUP\n", lerr::kRuleFileInvalid},
      {"[KACL]\nhttpd\n1\nHUP\n[/ACL]\n", lerr::kRuleFileInvalid},
      {"httpd\n", lerr::kRuleFileInvalid},
      {"[KACL]\nhttpd\n1\nHUP\n[/KACL]\n[KACL]\nhttpd\n0\nKILL\n[/KACL]\n", lerr::kRuleExists},
  };
  for (const auto& c : cases) {
    auto held = kill_entry("held", 1, 1);
    ASSERT_EQ(_sys_add_kacl(&held), 0);
    write_file(kill_, c.text);
    errno = 0;
    EXPECT_EQ(kacl_load(), -1) << c.text;
    EXPECT_EQ(errno, c.code) << c.text;
    EXPECT_EQ(_sys_count_kacl(), 0) << c.text;
  }
}

TEST_F(AclListsTest, SaveThenLoadGivesTheSameBytes) {
  ::umask(0);  // as the agent runs
  auto prog = setuid_entry(1, present_);
  ASSERT_EQ(spacl_add(&prog), 0);
  auto sh = setuid_entry(0, "/bin/sh");
  ASSERT_EQ(spacl_add(&sh), 0);
  ASSERT_EQ(spacl_save(), 0);
  const std::string setuid_text = "1:" + present_ + "\n0:/bin/sh\n";
  EXPECT_EQ(read_file(setuid_), setuid_text);
  EXPECT_EQ(mode_of(setuid_), 0644u);

  auto a = kill_entry("httpd", 1, 0x05);
  auto b = kill_entry("/usr/sbin/sshd", 0, kKillAllSignals);
  auto c = kill_entry("named with blanks", 1, 0x80000001u);
  for (auto* e : {&a, &b, &c}) ASSERT_EQ(kacl_add(e), 0);
  ASSERT_EQ(kacl_save(), 0);
  const std::string kill_text =
      "[KACL]\nhttpd\n1\nHUP:TERM\n[/KACL]\n"
      "[KACL]\n/usr/sbin/sshd\n0\nALL\n[/KACL]\n"
      "[KACL]\nnamed with blanks\n1\nHUP:ETC\n[/KACL]\n";
  EXPECT_EQ(read_file(kill_), kill_text);
  EXPECT_EQ(mode_of(kill_), 0644u);

  // A module restart: empty lists, refilled from the files, saved again.
  kmod_->reset();
  ASSERT_EQ(spacl_load(), 0);
  ASSERT_EQ(kacl_load(), 0);
  ASSERT_EQ(spacl_save(), 0);
  ASSERT_EQ(kacl_save(), 0);
  EXPECT_EQ(read_file(setuid_), setuid_text);
  EXPECT_EQ(read_file(kill_), kill_text);
  // The backups hold the previous version, read-only; no temporary file is left.
  EXPECT_EQ(read_file(fx_.kv_path("data", ".acl_setuid_bak")), setuid_text);
  EXPECT_EQ(mode_of(fx_.kv_path("data", ".acl_kill_bak")), 0444u);
  auto names = dir_entries(fx_.kv_path("data"));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".acl_kill_bak", ".acl_setuid_bak", "acl_kill", "acl_setuid"}));
}

TEST_F(AclListsTest, BackupHoldsThePreviousVersion) {
  auto a = kill_entry("one", 1, 1);
  ASSERT_EQ(kacl_add(&a), 0);
  ASSERT_EQ(kacl_save(), 0);
  const std::string first = read_file(kill_);
  EXPECT_FALSE(exists(fx_.kv_path("data", ".acl_kill_bak")));  // nothing to keep yet
  auto b = kill_entry("two", 0, 2);
  ASSERT_EQ(kacl_add(&b), 0);
  ASSERT_EQ(kacl_save(), 0);
  EXPECT_EQ(read_file(fx_.kv_path("data", ".acl_kill_bak")), first);
  ASSERT_EQ(kacl_delete(&a), 0);
  ASSERT_EQ(kacl_delete(&b), 0);
  const std::string second = read_file(kill_);
  ASSERT_EQ(kacl_save(), 0);  // an empty list writes an empty file
  EXPECT_EQ(read_file(kill_), "");
  EXPECT_EQ(read_file(fx_.kv_path("data", ".acl_kill_bak")), second);
}

// Inside a replacement every save keeps the file as it was before the
// replacement as the backup, however often the list is saved; restore()
// puts the file and the backup back as they were.
TEST_F(AclListsTest, AReplacementKeepsTheFileItBeganWith) {
  const std::string bak = fx_.kv_path("data", ".acl_kill_bak");
  auto a = kill_entry("one", 1, 1), b = kill_entry("two", 0, 2);
  ASSERT_EQ(kacl_add(&a), 0);
  ASSERT_EQ(kacl_save(), 0);
  const std::string older = read_file(kill_);
  ASSERT_EQ(kacl_add(&b), 0);
  ASSERT_EQ(kacl_save(), 0);
  const std::string before = read_file(kill_);
  ASSERT_EQ(read_file(bak), older);
  {
    const PolicyFileReplace replace(kKillFileName);
    ASSERT_TRUE(replace.ok());
    ASSERT_EQ(_sys_clear_kacl(), 0);
    ASSERT_EQ(kacl_save(), 0);  // the emptied list
    EXPECT_EQ(read_file(bak), before);
    ASSERT_EQ(kacl_add(&a), 0);
    ASSERT_EQ(kacl_save(), 0);
    EXPECT_EQ(read_file(kill_), older);
    EXPECT_EQ(read_file(bak), before);
    ASSERT_EQ(replace.restore(), 0);
    EXPECT_EQ(read_file(kill_), before);
    EXPECT_EQ(read_file(bak), older);
  }
  // Outside a replacement a save turns the backup again.
  ASSERT_EQ(kacl_save(), 0);
  EXPECT_EQ(read_file(bak), before);
}

TEST_F(AclListsTest, WritersRefuseWhatTheReaderWouldRefuse) {
  struct {
    const char* what;
    KillAclEntry e;
  } kills[] = {
      {"newline", kill_entry("a\nb", 1, 1)},   {"empty", kill_entry("", 1, 1)},
      {"comment", kill_entry("#x", 1, 1)},     {"blank end", kill_entry("x ", 1, 1)},
      {"permit 2", kill_entry("x", 2, 1)},     {"no signal", kill_entry("x", 1, 0)},
      {"other bits only", kill_entry("x", 1, 0x100)},
  };
  for (auto& c : kills) {
    errno = 0;
    EXPECT_EQ(kacl_add(&c.e), -1) << c.what;
    EXPECT_EQ(errno, EINVAL) << c.what;
    EXPECT_EQ(kacl_modify(&c.e), -1) << c.what;
  }
  auto nl = setuid_entry(1, "/bin/s\nh");
  auto rel = setuid_entry(1, "bin/sh");
  auto permit = setuid_entry(2, "/bin/sh");
  for (auto* e : {&nl, &rel, &permit}) {
    errno = 0;
    EXPECT_EQ(spacl_add(e), -1);
    EXPECT_EQ(errno, EINVAL);
  }
  EXPECT_EQ(list_calls(), 0u) << "nothing reached the module's lists";

  // An entry the module got some other way is not written: the save fails
  // and the old file stays.
  write_file(kill_, "[KACL]\nold\n1\nHUP\n[/KACL]\n");
  auto ok = kill_entry("fine", 1, 1);
  ASSERT_EQ(kacl_add(&ok), 0);  // loads "old" first: the module's list was empty
  auto bad = kill_entry("bad\nline", 1, 1);
  ASSERT_EQ(_sys_add_kacl(&bad), 0);
  errno = 0;
  EXPECT_EQ(kacl_save(), -1);
  EXPECT_EQ(errno, lerr::kRuleEntryInvalid);
  EXPECT_EQ(read_file(kill_), "[KACL]\nold\n1\nHUP\n[/KACL]\n");
  EXPECT_EQ(dir_entries(fx_.kv_path("data")).size(), 1u);
}

// The backup name and the temporary's alike: a directory or a link there is
// no file of the writer's; the save says the temporary could not be made,
// and the log says which name and what stands there.
TEST_F(AclListsTest, SaveRefusesABackupOrTemporaryNameThatIsNoFile) {
  const std::string victim = fx_.base() + "/victim";
  write_file(victim, "victim\n", 0600);
  const struct {
    const char* taken;
    bool link;
    const char* kind;
  } cases[] = {
      {".acl_setuid_bak", false, "a directory"},
      {".acl_setuid_bak", true, "a symbolic link"},
      {".acl_setuid.kvtmp", false, "a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.taken) + " " + c.kind);
    write_file(setuid_, "1:/bin/sh\n");
    const std::string at = fx_.kv_path("data", c.taken);
    ASSERT_EQ(c.link ? ::symlink(victim.c_str(), at.c_str()) : ::mkdir(at.c_str(), 0755), 0);
    ASSERT_EQ(spacl_load(), 0);
    auto e = setuid_entry(0, present_);
    ASSERT_EQ(spacl_add(&e), 0);
    errno = 0;
    EXPECT_EQ(spacl_save(), -1);
    EXPECT_EQ(errno, lerr::kTempCreate);
    EXPECT_EQ(read_file(setuid_), "1:/bin/sh\n");
    EXPECT_EQ(read_file(victim), "victim\n");
    EXPECT_EQ(dir_entries(fx_.kv_path("data")).size(), 2u);
    EXPECT_NE(fx_.read_syslog().find(at + " is in the way of the list's save: it is " + c.kind), std::string::npos)
        << fx_.read_syslog();
    ASSERT_EQ(c.link ? ::unlink(at.c_str()) : ::rmdir(at.c_str()), 0);
    ASSERT_EQ(_sys_clear_spacl(), 0);
  }
}

TEST_F(AclListsTest, EnsureLoadedRefillsAnEmptyModule) {
  write_file(setuid_, "1:/bin/sh\n");
  write_file(kill_, "[KACL]\nhttpd\n1\nKILL\n[/KACL]\n");
  auto e = setuid_entry(0, present_);
  ASSERT_EQ(spacl_add(&e), 0);
  EXPECT_EQ(setuid_list().size(), 2u);
  auto k = kill_entry("httpd", 0, 1);
  ASSERT_EQ(kacl_modify(&k), 0);
  auto list = kill_list();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].permit, 0);

  // A broken file fails the operation with the load's code.
  kmod_->reset();
  write_file(kill_, "junk\n");
  errno = 0;
  EXPECT_EQ(kacl_add(&k), -1);
  EXPECT_EQ(errno, lerr::kRuleFileInvalid);
}

TEST_F(AclListsTest, EditCodes) {
  auto sh = setuid_entry(1, "/bin/sh");
  ASSERT_EQ(spacl_add(&sh), 0);
  errno = 0;
  EXPECT_EQ(spacl_add(&sh), -1);
  EXPECT_EQ(errno, lerr::kRuleExists);
  auto gone = setuid_entry(1, missing_);
  errno = 0;
  EXPECT_EQ(spacl_add(&gone), -1);
  EXPECT_EQ(errno, lerr::kFileNotExists);
  errno = 0;
  EXPECT_EQ(spacl_delete(&gone), -1);
  EXPECT_EQ(errno, lerr::kRuleNotExists);
  ASSERT_EQ(spacl_delete(&sh), 0);

  auto k = kill_entry("httpd", 1, 1);
  ASSERT_EQ(kacl_add(&k), 0);
  errno = 0;
  EXPECT_EQ(kacl_add(&k), -1);
  EXPECT_EQ(errno, lerr::kRuleExists);
  auto other = kill_entry("other", 1, 1);
  errno = 0;
  EXPECT_EQ(kacl_modify(&other), -1);
  EXPECT_EQ(errno, lerr::kRuleNotExists);
  EXPECT_EQ(kacl_delete(&other), -1);
  EXPECT_EQ(errno, lerr::kRuleNotExists);
  EXPECT_EQ(kacl_add(nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(AclListsTest, TheEntryAfterTheLastIsRefused) {
  for (int i = 0; i < kAclListMax; ++i) {
    auto k = kill_entry("p" + std::to_string(i), 1, 1);
    ASSERT_EQ(kacl_add(&k), 0) << i;
    // Patterns under an existing directory: the module takes them.
    auto s = setuid_entry(1, fx_.base() + "/x" + std::to_string(i) + "*");
    ASSERT_EQ(spacl_add(&s), 0) << i;
  }
  auto k = kill_entry("one-more", 1, 1);
  errno = 0;
  EXPECT_EQ(kacl_add(&k), -1);
  EXPECT_EQ(errno, lerr::kListFull);
  auto s = setuid_entry(1, "/bin/sh");
  errno = 0;
  EXPECT_EQ(spacl_add(&s), -1);
  EXPECT_EQ(errno, lerr::kListFull);
}

TEST_F(AclListsTest, ModuleNotLoadedMakesNoListCall) {
  write_file(setuid_, "1:/bin/sh\n");
  write_file(kill_, "[KACL]\nhttpd\n1\nKILL\n[/KACL]\n");
  kmod_->set_state(kModNotLoaded);
  const uint64_t before = list_calls();
  auto s = setuid_entry(1, "/bin/sh");
  auto k = kill_entry("httpd", 1, 1);
  std::vector<SetuidAclEntry> sl;
  std::vector<KillAclEntry> kl;
  int n = 0;
  struct {
    const char* what;
    std::function<int()> op;
  } ops[] = {
      {"spacl_load", [] { return spacl_load(); }},
      {"spacl_get_list", [&] { return spacl_get_list(&sl, &n); }},
      {"spacl_save", [] { return spacl_save(); }},
      {"spacl_add", [&] { return spacl_add(&s); }},
      {"spacl_modify", [&] { return spacl_modify(&s); }},
      {"spacl_delete", [&] { return spacl_delete(&s); }},
      {"kacl_load", [] { return kacl_load(); }},
      {"kacl_get_list", [&] { return kacl_get_list(&kl, &n); }},
      {"kacl_save", [] { return kacl_save(); }},
      {"kacl_add", [&] { return kacl_add(&k); }},
      {"kacl_modify", [&] { return kacl_modify(&k); }},
      {"kacl_delete", [&] { return kacl_delete(&k); }},
  };
  for (const auto& o : ops) {
    errno = 0;
    EXPECT_EQ(o.op(), -1) << o.what;
    EXPECT_EQ(errno, lerr::kModuleNotLoaded) << o.what;
  }
  EXPECT_EQ(list_calls(), before);
  EXPECT_EQ(read_file(setuid_), "1:/bin/sh\n");

  // No stand-in at all reads the same.
  kmod_->stop();
  errno = 0;
  EXPECT_EQ(kacl_save(), -1);
  EXPECT_EQ(errno, lerr::kModuleNotLoaded);
}

// A change that cannot be saved (the backup name is taken by a directory)
// fails with the save's code, and the module's list is put back to what the
// unchanged file holds; once the save can succeed the change lands in both.
TEST_F(AclListsTest, AChangeThatCannotBeSavedIsPutBack) {
  write_file(setuid_, "1:/bin/sh\n");
  write_file(kill_, "[KACL]\nhttpd\n1\nKILL\n[/KACL]\n");
  const std::string kill_after = "[KACL]\nhttpd\n1\nKILL\n[/KACL]\n[KACL]\nsshd\n0\nHUP\n[/KACL]\n";
  struct Case {
    const char* what;
    std::string file, backup, before, after;
    std::function<int()> change;
    std::function<std::vector<std::string>()> module;
  } cases[] = {
      {"setuid", setuid_, fx_.kv_path("data", ".acl_setuid_bak"), "1:/bin/sh\n", "1:/bin/sh\n0:" + present_ + "\n",
       [&] {
         return spacl_change([&] {
           auto e = setuid_entry(0, present_);
           return spacl_add(&e);
         });
       },
       [] {
         std::vector<std::string> v;
         for (const auto& e : setuid_list()) v.emplace_back(e.path);
         return v;
       }},
      {"kill", kill_, fx_.kv_path("data", ".acl_kill_bak"), "[KACL]\nhttpd\n1\nKILL\n[/KACL]\n", kill_after,
       [] {
         return kacl_change([] {
           auto e = kill_entry("sshd", 0, 1);
           return kacl_add(&e);
         });
       },
       [] {
         std::vector<std::string> v;
         for (const auto& e : kill_list()) v.emplace_back(e.path);
         return v;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(::mkdir(c.backup.c_str(), 0755), 0);
    errno = 0;
    EXPECT_EQ(c.change(), -1);
    EXPECT_EQ(errno, lerr::kTempCreate);
    EXPECT_EQ(read_file(c.file), c.before);
    EXPECT_EQ(c.module().size(), 1u);
    ASSERT_EQ(::rmdir(c.backup.c_str()), 0);
    ASSERT_EQ(c.change(), 0);
    EXPECT_EQ(read_file(c.file), c.after);
    EXPECT_EQ(c.module().size(), 2u);
  }
}

// A list file that is there but cannot be read (a directory in its place)
// leaves nothing to put a failed save back from: the change is refused and
// the module keeps its list. A missing file is no such refusal.
TEST_F(AclListsTest, AChangeOverAnUnreadableFileIsRefusedFirst) {
  write_file(setuid_, "1:/bin/sh\n");
  ASSERT_EQ(spacl_load(), 0);
  ASSERT_EQ(setuid_list().size(), 1u);
  ASSERT_EQ(::unlink(setuid_.c_str()), 0);
  ASSERT_EQ(::mkdir(setuid_.c_str(), 0755), 0);
  const auto add = [&] {
    return spacl_change([&] {
      auto e = setuid_entry(0, present_);
      return spacl_add(&e);
    });
  };
  EXPECT_EQ(add(), -1);
  const auto left = setuid_list();
  ASSERT_EQ(left.size(), 1u) << "the module's list as it was";
  EXPECT_STREQ(left[0].path, "/bin/sh");
  ASSERT_EQ(::rmdir(setuid_.c_str()), 0);
  EXPECT_EQ(add(), 0) << "a missing file is written anew";
  EXPECT_EQ(read_file(setuid_), "1:/bin/sh\n0:" + present_ + "\n");
}

// A change killed between its module call and its save leaves the list's
// mark: the module holds an entry its file never got. The next use of the
// list, or the mend a start runs, makes the module's list what the file
// holds again and lets the mark go; the file is untouched.
TEST_F(AclListsTest, AChangeKilledBeforeItsSaveIsUndoneBeforeTheListIsUsed) {
  write_file(setuid_, "1:/bin/sh\n");
  write_file(kill_, "[KACL]\nhttpd\n1\nKILL\n[/KACL]\n");
  struct Case {
    const char* what;
    std::string file;
    int (*count)();
    int (*change)(const std::function<int()>&);
    std::function<int()> add;  // one entry into the module
    std::function<size_t()> listed;
  } cases[] = {
      {"setuid", setuid_, _sys_count_spacl, spacl_change,
       [&] {
         auto e = setuid_entry(0, present_);
         return spacl_add(&e);
       },
       [] { return setuid_list().size(); }},
      {"kill", kill_, _sys_count_kacl, kacl_change,
       [] {
         auto e = kill_entry("sshd", 0, 1);
         return kacl_add(&e);
       },
       [] { return kill_list().size(); }},
  };
  for (const Case& c : cases) {
    const std::string before = read_file(c.file);
    const std::string mark = pf_list_mark_path(c.file);
    for (const char* mend : {"next use", "start"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + mend);
      ASSERT_EQ(c.listed(), 1u);
      const pid_t pid = ::fork();
      if (pid == 0) {
        c.change([&] {
          c.add();
          return ::raise(SIGKILL);  // before the save
        });
        ::_exit(0);
      }
      int status = 0;
      ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      EXPECT_EQ(c.count(), 2) << "the killed change's entry in the module";
      EXPECT_TRUE(exists(mark));
      if (std::string(mend) == "start") {
        EXPECT_EQ(kmod_mend_lists(), 0);
        EXPECT_EQ(c.count(), 1);
      }
      EXPECT_EQ(c.listed(), 1u);
      EXPECT_FALSE(exists(mark));
      EXPECT_EQ(read_file(c.file), before);
    }
  }
}

// A change killed while it saved leaves its temporaries beside the file:
// the mend of its mark (the next use of the list, or a start's) clears them
// with the module's list, so a list not saved again keeps none.
TEST_F(AclListsTest, TheMendOfAKilledChangeClearsItsTemporaries) {
  write_file(setuid_, "1:/bin/sh\n");
  const std::string dir = setuid_.substr(0, setuid_.rfind('/') + 1);
  const std::string name = setuid_.substr(dir.size());
  const std::string temps[] = {dir + "." + name + ".kvtmp", dir + ".." + name + "_bak.kvtmp"};
  for (const char* mend : {"next use", "start"}) {
    SCOPED_TRACE(mend);
    ASSERT_EQ(setuid_list().size(), 1u);
    const pid_t pid = ::fork();
    if (pid == 0) {
      spacl_change([&] {
        auto e = setuid_entry(0, present_);
        spacl_add(&e);
        // Its save had begun: a temporary for the backup and one for the file.
        for (const std::string& t : temps) write_file(t, "half", 0444);
        return ::raise(SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_TRUE(exists(pf_list_mark_path(setuid_)));
    if (std::string(mend) == "start") {
      EXPECT_EQ(kmod_mend_lists(), 0);
    } else {
      EXPECT_EQ(setuid_list().size(), 1u);
    }
    EXPECT_FALSE(exists(pf_list_mark_path(setuid_)));
    for (const std::string& t : temps) EXPECT_FALSE(exists(t)) << t << " left after the mend";
    EXPECT_EQ(read_file(setuid_), "1:/bin/sh\n");
  }
}

// A load that stops half-way and whose emptying the module refuses leaves
// part of the file in the module: the list stays marked, no save writes
// that part over the file (the module's stop saves the setuid list), and
// the next use mends the module's list from the file.
TEST_F(AclListsTest, APartLoadThatCannotBeEmptiedIsNeverSaved) {
  constexpr int kClearFaclOp = 36, kClearKaclOp = 49, kClearSpaclOp = 55;
  struct Case {
    const char* what;
    std::string file, text;
    int clear_op;
    int (*load)();
    int (*count)();
    int (*save)();
  } cases[] = {
      {"setuid", setuid_, "1:" + present_ + "\nx:/bin/sh\n1:/bin/sh\n", kClearSpaclOp, spacl_load, _sys_count_spacl,
       spacl_save},
      {"kill", kill_, "[KACL]\nhttpd\n1\nKILL\n[/KACL]\n[KACL]\nsshd\n2\nHUP\n[/KACL]\n", kClearKaclOp, kacl_load,
       _sys_count_kacl, kacl_save},
      {"file ACL", fx_.kv_path("data", "acl_file"),
       "[ACL]\n" + present_ + "\n1\n1\n0\n0\n0:::::r\n[/ACL]\n[ACL]\n" + present_ + "\n0\n1\n0\n0\n[/ACL]\n",
       kClearFaclOp, facl_load, _sys_count_facl, facl_save},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string mark = pf_list_mark_path(c.file);
    write_file(c.file, c.text);
    kmod_->fail_next(c.clear_op, EIO);
    errno = 0;
    EXPECT_EQ(c.load(), -1);
    EXPECT_EQ(errno, lerr::kRuleFileInvalid);
    EXPECT_EQ(c.count(), 1) << "the part loaded";
    EXPECT_TRUE(exists(mark));
    errno = 0;
    EXPECT_EQ(c.save(), -1);
    EXPECT_EQ(errno, lerr::kRuleFileWrite);
    if (c.load == spacl_load) {
      kmod_->set_state(kModRunning);
      EXPECT_EQ(kmod_stop(), 0);
    }
    EXPECT_EQ(read_file(c.file), c.text);
    // A damaged file is nothing to mend from: the module's list stays as it
    // is, the mark too, and the mend says so.
    EXPECT_EQ(kmod_mend_lists(), -1);
    EXPECT_EQ(c.count(), 1);
    EXPECT_TRUE(exists(mark));
    // Mended once the file reads whole.
    write_file(c.file, "");
    EXPECT_EQ(kmod_mend_lists(), 0);
    EXPECT_EQ(c.count(), 0);
    EXPECT_FALSE(exists(mark));
  }
}

// A reader beside a live change (its lock held, its mark made, its entry in
// the module and not yet saved) takes that mark for no killed writer's:
// it waits for the change (or leaves the mark alone), nothing is loaded over
// the module's list, the change saves what it made, and the reader then
// reads it.
TEST_F(AclListsTest, AReaderLeavesALiveChangesMarkAlone) {
  write_file(kill_, "[KACL]\nhttpd\n1\nKILL\n[/KACL]\n");
  ASSERT_EQ(kill_list().size(), 1u);
  int go[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    char b = 0;
    const int r = kacl_change([&] {
      auto e = kill_entry("sshd", 0, 1);
      const int added = kacl_add(&e);
      (void)!::write(go[1], "x", 1);
      (void)!::read(done[0], &b, 1);
      return added;
    });
    ::_exit(r == 0 ? 0 : 1);
  }
  char b = 0;
  ASSERT_EQ(test::byte_within(go[0], &b), 1) << "the change did not reach its module call within 60 s";
  EXPECT_TRUE(exists(pf_list_mark_path(kill_)));
  // What a reader does before it reads, in another process: stopped where
  // it begins to wait for the change's lock, or done at once.
  const pid_t reader = ::fork();
  if (reader == 0) {
    ::setenv("KV_TEST_STOP_AT", "pf_list_lock_wait", 1);
    const int r = policy_list_prepare(kKillFileName, _sys_count_kacl, kacl_load, kacl_reload);
    ::_exit(r == 0 && _sys_count_kacl() == 2 ? 0 : 1);
  }
  int reader_status = 0;
  ASSERT_TRUE(test::child_within(reader, "the reader's stop at the change's lock (or its end)", &reader_status,
                                 WUNTRACED));
  EXPECT_TRUE(exists(pf_list_mark_path(kill_)));
  EXPECT_EQ(_sys_count_kacl(), 2);
  ASSERT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_TRUE(test::child_within(pid, "the change's end once let go", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  if (WIFSTOPPED(reader_status)) {
    ::kill(reader, SIGCONT);
    ASSERT_TRUE(test::child_within(reader, "the reader's end once let go on", &reader_status));
  }
  EXPECT_TRUE(WIFEXITED(reader_status) && WEXITSTATUS(reader_status) == 0)
      << "the reader failed or loaded over the change";
  EXPECT_FALSE(exists(pf_list_mark_path(kill_)));
  EXPECT_EQ(kill_list().size(), 2u);
  EXPECT_EQ(read_file(kill_), "[KACL]\nhttpd\n1\nKILL\n[/KACL]\n[KACL]\nsshd\n0\nHUP\n[/KACL]\n");
  for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
}  // namespace kv
