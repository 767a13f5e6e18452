#include "kv/modctl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/cmddb.h"
#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/ips.h"
#include "kv/kmod.h"
#include "kv/label.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/mudb.h"
#include "kv/permitcmd.h"
#include "kv/pf.h"
#include "kv/policy_records.h"
#include "kv/rbac.h"
#include "kv/reza.h"
#include "kv/seams.h"
#include "kv/sudb.h"
#include "locked_writer.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

ModuleInfo info_for(int mode) {
  ModuleInfo i{};
  i.feature = 1;
  i.mode = mode;
  return i;
}

ModuleInfo module_info() {
  ModuleInfo i{};
  EXPECT_EQ(_sys_get_modinfo(&i), 0);
  return i;
}

OptionArray module_options() {
  OptionArray o{};
  EXPECT_EQ(_sys_get_options(&o), 0);
  return o;
}

std::vector<int> bytes_of(const OptionArray& o) { return std::vector<int>(o.opt, o.opt + kOptionCount); }

OptionArray preset(void (*fn)(OptionArray*)) {
  OptionArray o{};
  fn(&o);
  return o;
}

class ModctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    reza_ = fx_.sys_path("/etc/.reza");
    ips_ = fx_.kv_path("data", "ips.conf");
  }
  std::string reza_text(const char* mode) { return "KV_ROOT\t\t" + fx_.kv_root() + "\nKV_MODE\t\t" + mode + "\n"; }
  test::FixtureRoot fx_;
  std::string reza_, ips_;
};

class ModctlModuleTest : public ModctlTest {
 protected:
  void SetUp() override {
    ModctlTest::SetUp();
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
  }
  void TearDown() override { kmod_.reset(); }
  std::unique_ptr<test::KmodLauncher> kmod_;
};

TEST_F(ModctlTest, RezaWriteKeepsTheRootItReads) {
  fx_.write_reza("# set up by hand\nKV_ROOT " + fx_.kv_root() + "\nKV_MODE DISABLE\nOTHER x\n");
  ASSERT_EQ(reza_write(kModeEnable), 0);
  EXPECT_EQ(read_file(reza_), reza_text("ENABLE"));
  EXPECT_EQ(file_mode(reza_), 0444u);
  ASSERT_EQ(reza_write(kModeWarning), 0);
  EXPECT_EQ(read_file(reza_), reza_text("WARNING"));

  // Other modes write nothing.
  for (int mode : {kModeDisable, 3, -1}) {
    errno = 0;
    EXPECT_EQ(reza_write(mode), -1) << mode;
    EXPECT_EQ(read_file(reza_), reza_text("WARNING"));
  }
}

TEST_F(ModctlTest, RezaWriteNeverCreatesTheFile) {
  ASSERT_EQ(::unlink(reza_.c_str()), 0);
  EXPECT_EQ(reza_write(kModeEnable), -1);
  EXPECT_NE(::access(reza_.c_str(), F_OK), 0);

  // A root the file does not name: nothing to write back.
  fx_.write_reza("KV_MODE WARNING\n");
  EXPECT_EQ(reza_write(kModeEnable), -1);
  EXPECT_EQ(read_file(reza_), "KV_MODE WARNING\n");

}

TEST_F(ModctlTest, ModeFromRezaWithoutAModule) {
  struct Case {
    const char* line;
    int mode;  // -1: refused
    int err;
  } cases[] = {
      {"KV_MODE ENABLE", kModeEnable, 0},   {"KV_MODE\t\tWARNING", kModeWarning, 0},
      {"kv_mode=DISABLE", kModeDisable, 0}, {"KV_MODE enable", -1, EINVAL},
      {"KV_MODE ENABLED", -1, EINVAL},      {"KV_MODEX ENABLE", -1, EINVAL},
  };
  for (const auto& c : cases) {
    fx_.write_reza("KV_ROOT " + fx_.kv_root() + "\n" + c.line + "\n");
    errno = 0;
    EXPECT_EQ(reza_read_mode(), c.mode) << c.line;
    if (c.mode < 0) {
      EXPECT_EQ(errno, c.err) << c.line;
    }
  }
  ::unlink(reza_.c_str());
  errno = 0;
  EXPECT_EQ(reza_read_mode(), -1);
  EXPECT_EQ(errno, lerr::kRezaOpen);
}

TEST_F(ModctlTest, GetModeEndsTheProgramOnABadFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string content;  // empty: no file
    const char* message;
  } cases[] = {
      {"KV_MODE enable\n", "Invalid operation mode from /etc/\\.reza\\."},
      {"KV_MODE ENABLED\n", "Invalid operation mode from /etc/\\.reza\\."},
      {"KV_ROOT /x\n", "Fail to get operation mode from /etc/\\.reza\\."},
      {"", "File open failure : /etc/\\.reza\\."},
  };
  for (const auto& c : cases) {
    if (c.content.empty())
      ::unlink(reza_.c_str());
    else
      fx_.write_reza(c.content);
    EXPECT_EXIT(
        {
          std::fflush(stdout);
          ::dup2(STDERR_FILENO, STDOUT_FILENO);
          reza_get_mode();
        },
        ::testing::ExitedWithCode(1), std::string("^KORVANDEL: ") + c.message)
        << c.content;
  }
  fx_.write_reza(reza_text("ENABLE"));
  EXPECT_EQ(reza_get_mode(), kModeEnable);
}

// The allowed and the restricted command lists and the su permit list go to
// the module whole, then to their files. An edit killed after each of its steps in turn (every
// module call and every step of the file's write): the next read, or the
// mend a start runs, leaves the module holding what the file holds, the old
// list or the new one, and no mark behind.
TEST_F(ModctlModuleTest, AWholeListEditKilledAnywhereLeavesModuleAndFileAgreeing) {
  ASSERT_TRUE(test_seams_built());
  const std::string permit = fx_.kv_path("data", "permitcmd_file");
  const std::string rst = fx_.kv_path("data", "cmd_file");
  const std::string su = fx_.kv_path("data", "su_file");
  ASSERT_EQ(reza_get_root(), 1);
  sudb_init_paths();
  const SuListEntry su_old{1, 1};
  struct Kind {
    const char* what;
    std::string file, section;  // the list's file, its section of the module's dump
    std::string old_file;
    int (*reload)();
    std::function<int()> edit;  // one add, as the tools and the agent make it
    std::function<void()> read;
  } kinds[] = {
      {"allowed commands", permit, "[allowed commands]", "#\n# Allowed Commands List\n#\n\n/bin/ls\n1:0:0:0\n",
       permitcmd_reload,
       [] {
         AllowedCommandEntry e{};
         std::strcpy(e.path, "/bin/cat");
         e.exec_role = 1;
         return permitcmd_add(&e);
       },
       [] {
         AllowedCommandList l{};
         EXPECT_EQ(permitcmd_read(&l), 0);
       }},
      {"restricted commands", rst, "[restricted commands]", std::string("ls") + std::string(61, '\0') + "\1",
       cmddb_reload,
       [] {
         RestrictedCommandEntry e{};
         std::strcpy(e.name, "cat");
         e.flag = 1;
         return cmddb_add(&e);
       },
       [] {
         EXPECT_NE(cmddb_read_all(), nullptr);
         cmddb_iter_end();
       }},
      {"su list", su, "[su list]", std::string(reinterpret_cast<const char*>(&su_old), sizeof su_old), sudb_reload,
       [] {
         const SuListEntry e{2, 1};
         return sudb_add(&e);
       },
       [] { EXPECT_NE(sudb_find(1), nullptr); }},
  };
  // The kind's section of the module's dump.
  auto held = [&](const std::string& section) {
    const std::string d = kmod_->dump();
    const std::size_t at = d.find(section);
    return at == std::string::npos ? std::string() : d.substr(at, d.find("\n[", at + 1) - at);
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    auto reset = [&] {
      write_file(k.file, k.old_file, 0444);
      ASSERT_EQ(k.reload(), 0);
    };
    ASSERT_EQ((reset(), k.edit()), 0);
    const std::string new_file = read_file(k.file), new_held = held(k.section);
    reset();
    const std::string old_held = held(k.section);
    ASSERT_NE(old_held, new_held);
    bool killed = true;
    for (int step = 1; killed; ++step) {
      ASSERT_LT(step, 40) << "it never completed";
      for (const char* mend : {"read", "start"}) {
        SCOPED_TRACE(std::string(mend) + " after step " + std::to_string(step));
        reset();
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
          ::_exit(k.edit() == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
        killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
        const std::string file = read_file(k.file);
        ASSERT_TRUE(file == k.old_file || file == new_file);
        if (std::string(mend) == "read")
          k.read();
        else
          EXPECT_EQ(kmod_mend_lists(), 0);
        EXPECT_EQ(held(k.section), file == new_file ? new_held : old_held);
        EXPECT_NE(::access(pf_list_mark_path(k.file).c_str(), F_OK), 0);
      }
    }
  }
}

// The module's records of a list as bytes, as its file holds them.
template <class Rec>
std::string module_records(int (*count)(), int (*list)(Rec*, int*)) {
  int n = count();
  if (n <= 0) return {};
  std::vector<Rec> buf(static_cast<size_t>(n));
  if (list(buf.data(), &n) != 0) return {};
  return std::string(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(n) * sizeof(Rec));
}

template <class Rec>
std::string record_bytes(const std::vector<Rec>& recs) {
  return std::string(reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(Rec));
}

// The category and security-user lists as a writer killed between the
// module's load and the file's write leaves them: the module holds a list
// the file never got, and the list's mark is there. The module start's
// mend, the next read and the next edit through the file (one that fails,
// its file too large for the disk) each leave the module holding the file's
// list, and the mark gone.
TEST_F(ModctlModuleTest, AKilledWritersSecurityListIsMendedBeforeItIsUsed) {
  MlsCategoryEntry room = mcdb_root_entry();
  room.cid = 3;
  room.depth = 1;
  room.type = kCatTypeOrdinary;
  room.chain[1] = 3;
  std::strcpy(room.name, "room");
  MlsCategoryEntry hall = room;
  hall.cid = hall.chain[1] = 4;
  std::strcpy(hall.name, "hall");
  auto user = [](int uid, const char* name, int role) {
    MlsUserEntry u{};
    u.uid = u.gid = uid;
    u.level = 1;
    u.role = static_cast<uint8_t>(role);
    std::strcpy(u.name, name);
    std::strcpy(u.group, name);
    return u;
  };
  const std::vector<MlsCategoryEntry> cats{mcdb_root_entry(), mcdb_sysadmins_entry()};
  const std::vector<MlsCategoryEntry> cats_killed{mcdb_root_entry(), mcdb_sysadmins_entry(), room};
  const std::vector<MlsUserEntry> users{user(1001, "so1", kMuRoleSO)};
  const std::vector<MlsUserEntry> users_killed{user(1001, "so1", kMuRoleSO), user(1002, "mu1", kMuRoleMU)};
  const MlsUserEntry sa1 = user(1003, "sa1", kMuRoleSA);
  auto role = [](int id, const char* name) {
    UserRoleEntry r{};
    r.id = id;
    std::strcpy(r.name, name);
    for (int i = 0; i < kRoleMaxMembers; ++i) r.uids[i] = r.gids[i] = -1;
    return r;
  };
  const std::vector<UserRoleEntry> roles{role(1, "ops")};
  const std::vector<UserRoleEntry> roles_killed{role(1, "ops"), role(2, "audit")};
  struct Kind {
    const char* what;
    std::string file, in_file;
    std::function<void()> kill_leftover;  // the killed writer's list into the module
    std::function<std::string()> held;
    std::function<void()> read;
    std::function<int()> edit;
  } kinds[] = {
      {"categories", fx_.kv_path("data", "mls_cat"), record_bytes(cats),
       [&] { ASSERT_EQ(_sys_load_mc(cats_killed.data(), 3), 0); },
       [] { return module_records<MlsCategoryEntry>(_sys_count_mc, _sys_list_mc); },
       [] {
         std::vector<MlsCategoryEntry> l;
         EXPECT_EQ(mcdb_get_all(l, 0), 1);
       },
       [&] { return mcdb_file_add(&hall); }},
      {"security users", fx_.kv_path("data", "mls_user"), record_bytes(users),
       [&] { ASSERT_EQ(_sys_load_mu(users_killed.data(), 2), 0); },
       [] { return module_records<MlsUserEntry>(_sys_count_mu, _sys_list_mu); },
       [] {
         std::vector<MlsUserEntry> l;
         EXPECT_EQ(mudb_get_kernel(l, 0), 1);
       },
       [&] { return mudb_file_add(&sa1); }},
      {"roles", fx_.kv_path("data", "rb_user_role.profile"), record_bytes(roles),
       [&] {
         for (const UserRoleEntry& r : roles_killed) _sys_del_role(&r, 1);
         ASSERT_EQ(_sys_add_role(roles_killed.data(), 2), 0);
       },
       [] {
         std::vector<UserRoleEntry> l(static_cast<size_t>(std::max(_sys_count_role(), 0)));
         const int n = _sys_list_role(l.data(), static_cast<int>(l.size()));
         l.resize(static_cast<size_t>(std::max(n, 0)));
         return record_bytes(l);
       },
       [] {
         std::vector<UserRoleEntry> l;
         EXPECT_EQ(rbac_get_roles(&l), 1);
       },
       [] { return rbac_create_role("dev") > 0 ? 0 : -1; }},
  };
  for (const Kind& k : kinds) {
    for (const char* way : {"start", "read", "failed edit"}) {
      SCOPED_TRACE(std::string(k.what) + ", " + way);
      write_file(k.file, k.in_file, 0444);
      k.kill_leftover();
      write_file(pf_list_mark_path(k.file), "", 0600);
      ASSERT_NE(k.held(), k.in_file);
      if (std::string(way) == "start") {
        EXPECT_EQ(kmod_mend_lists(), 0);
      } else if (std::string(way) == "read") {
        k.read();
      } else {
        const test::FileSizeLimit full(k.in_file.size() + 1);
        EXPECT_EQ(k.edit(), -1);
      }
      EXPECT_EQ(read_file(k.file), k.in_file);
      EXPECT_EQ(k.held(), k.in_file);
      EXPECT_NE(::access(pf_list_mark_path(k.file).c_str(), F_OK), 0);
    }
  }
}

// The restricted-command and su lists as an editor killed between the
// module's load and the rename leaves them (the module holding a list the
// file never got, the mark there), then a clear the module refuses: the
// mark stays, and the next read gives the module the file's list.
TEST_F(ModctlModuleTest, AClearGoesThroughAKilledEditorsMarkWhoseMendIsRefused) {
  const RestrictedCommandEntry rst{"vi", 1};
  const SuListEntry su{1002, 1};
  struct Kind {
    const char* what;
    std::string file, section, content;
    int load_op;
    int (*reload)();
    std::function<void()> killed_edit;  // what the killed editor left in the module
    int (*clear)();
    std::function<void()> read;
  } kinds[] = {
      {"restricted commands", fx_.kv_path("data", "cmd_file"), "[restricted commands]",
       std::string("ls") + std::string(61, '\0') + "\1", 26, cmddb_reload,
       [&] { ASSERT_EQ(_sys_load_rstcmd(&rst, 1), 0); }, cmddb_clear,
       [] {
         EXPECT_NE(cmddb_read_all(), nullptr);
         cmddb_iter_end();
       }},
      {"su list", fx_.kv_path("data", "su_file"), "[su list]", std::string("\xe9\x03\0\0\1\0\0\0", 8), 28,
       sudb_reload, [&] { ASSERT_EQ(_sys_load_sulist(&su, 1), 0); }, sudb_clear,
       [] {
         EXPECT_NE(sudb_find(1001), nullptr);
         sudb_iter_end();
       }},
  };
  auto held = [&](const std::string& section) {
    const std::string d = kmod_->dump();
    const std::size_t at = d.find(section);
    return at == std::string::npos ? std::string() : d.substr(at, d.find("\n[", at + 1) - at);
  };
  // The lists' paths are this root's, not an earlier test's.
  ASSERT_EQ(reza_get_root(), 1);
  cmddb_init_paths();
  sudb_init_paths();
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    write_file(k.file, k.content, 0444);
    ASSERT_EQ(k.reload(), 0);
    const std::string from_file = held(k.section);
    k.killed_edit();
    write_file(pf_list_mark_path(k.file), "", 0600);
    ASSERT_NE(held(k.section), from_file);
    // The mend's load is refused; a clear needs nothing of the old list, so
    // it goes through: module and file both empty, the mark settled.
    kmod_->fail_next(k.load_op, EPERM);
    EXPECT_EQ(k.clear(), 0);
    EXPECT_EQ(read_file(k.file), "");
    EXPECT_EQ(held(k.section), k.section + " 0\n");
    EXPECT_NE(::access(pf_list_mark_path(k.file).c_str(), F_OK), 0);
  }
}

TEST_F(ModctlModuleTest, RunningModuleModeComesFirst) {
  fx_.write_reza("KV_MODE nonsense\n");
  kmod_->set_state(kModRunning);
  kmod_->set_mode(kModeEnable);
  EXPECT_EQ(reza_get_mode(), kModeEnable);
  kmod_->set_state(kModStopped);  // a stopped module's mode is the file's
  EXPECT_EQ(reza_read_mode(), -1);
}

TEST_F(ModctlModuleTest, ChangeModeKeepsModuleRezaAndOptionsTogether) {
  kmod_->set_state(kModRunning);
  kmod_->set_mode(kModeWarning);
  ModuleInfo to_enable = info_for(kModeEnable);
  ASSERT_EQ(kmod_change_mode(&to_enable), 0);
  EXPECT_EQ(module_info().mode, kModeEnable);
  EXPECT_EQ(read_file(reza_), reza_text("ENABLE"));
  EXPECT_EQ(bytes_of(module_options()), bytes_of(preset(ips_preset_enable)));
  EXPECT_EQ(read_file(ips_), read_file(std::string(KV_TEST_FIXTURES) + "/ips_enable.conf.golden"));

  ModuleInfo to_warning = info_for(kModeWarning);
  ASSERT_EQ(kmod_change_mode(&to_warning), 0);
  EXPECT_EQ(module_info().mode, kModeWarning);
  EXPECT_EQ(read_file(reza_), reza_text("WARNING"));
  EXPECT_EQ(bytes_of(module_options()), bytes_of(preset(ips_preset_warning)));
  // WARNING leaves ips.conf as the officer had it.
  EXPECT_EQ(read_file(ips_), read_file(std::string(KV_TEST_FIXTURES) + "/ips_enable.conf.golden"));
}

TEST_F(ModctlModuleTest, ChangeModeRefusalsChangeNothing) {
  const std::string before = read_file(reza_);
  kmod_->set_state(kModRunning);
  for (int mode : {3, -1, 8}) {
    ModuleInfo bad = info_for(mode);
    errno = 0;
    EXPECT_EQ(kmod_change_mode(&bad), -1) << mode;
    EXPECT_EQ(errno, EINVAL) << mode;
  }
  EXPECT_EQ(kmod_->count(94), 0u);

  kmod_->set_state(kModStopped);
  ModuleInfo enable = info_for(kModeEnable);
  EXPECT_EQ(kmod_change_mode(&enable), -1);
  EXPECT_EQ(kmod_->count(94), 0u);
  EXPECT_EQ(read_file(reza_), before);
}

TEST_F(ModctlModuleTest, ChangeModeToDisableLeavesRezaAlone) {
  fx_.write_reza(reza_text("ENABLE"));
  const std::string before = read_file(reza_);
  kmod_->set_state(kModRunning);
  kmod_->set_mode(kModeEnable);
  ModuleInfo disable = info_for(kModeDisable);
  ASSERT_EQ(kmod_change_mode(&disable), 0) << fx_.read_syslog();
  EXPECT_EQ(kmod_->count(94), 1u);
  EXPECT_EQ(module_info().mode, kModeDisable);
  EXPECT_EQ(module_info().state, kModRunning);
  EXPECT_EQ(read_file(reza_), before);
  // The option set of a mode other than ENABLE: the WARNING preset.
  EXPECT_EQ(bytes_of(module_options()), bytes_of(preset(ips_preset_warning)));
  EXPECT_EQ(fx_.read_syslog().find("Fail"), std::string::npos);

  // A stop keeps what the file names; the running mode is not written.
  ASSERT_EQ(kmod_stop(), 0);
  EXPECT_EQ(read_file(reza_), before);
}

TEST_F(ModctlModuleTest, ChangeModeReportsEveryFailingStep) {
  kmod_->set_state(kModRunning);
  kmod_->set_mode(kModeWarning);
  ModuleInfo enable = info_for(kModeEnable);

  // The module does not take the mode: nothing else follows.
  kmod_->fail_next(94, EPERM);
  EXPECT_EQ(kmod_change_mode(&enable), -1);
  EXPECT_EQ(read_file(reza_), reza_text("WARNING"));
  EXPECT_EQ(module_info().mode, kModeWarning);

  // Every later step that fails puts back the mode, the options, .reza and
  // ips.conf as they were before the request.
  OptionArray in_force = preset(ips_preset_warning);
  in_force.opt[kOptionCount - 1] = 7;  // a byte no preset holds
  ASSERT_EQ(_sys_set_options(&in_force), 0);
  const std::string ips_before = "MACMODE = warn\nACLMODE = on\nKILLMODE = on\nROOTSU = on\nMLSINFO = off\n"
                                 "COMMAND = on\nSETUID = off\nUSERSU = on\n# note\n";
  write_file(ips_, ips_before, 0444);
  auto expect_as_before = [&](const char* what) {
    EXPECT_EQ(module_info().mode, kModeWarning) << what;
    EXPECT_EQ(bytes_of(module_options()), bytes_of(in_force)) << what;
    EXPECT_EQ(read_file(reza_), reza_text("WARNING")) << what;
    EXPECT_EQ(file_mode(reza_), 0444u) << what;
  };

  // The option set refused (ips.conf is still rewritten after it, and put back).
  kmod_->fail_next(8, EIO);
  errno = 0;
  EXPECT_EQ(kmod_change_mode(&enable), -1);
  EXPECT_EQ(errno, EIO);
  expect_as_before("option set");
  EXPECT_EQ(read_file(ips_), ips_before);
  EXPECT_EQ(file_mode(ips_), 0444u);

  // ips.conf cannot be replaced: a directory holds its name.
  ASSERT_EQ(::unlink(ips_.c_str()), 0);
  ASSERT_EQ(::mkdir(ips_.c_str(), 0755), 0);
  EXPECT_EQ(kmod_change_mode(&enable), -1);
  expect_as_before("ips.conf");
  ASSERT_EQ(::rmdir(ips_.c_str()), 0);
  EXPECT_NE(fx_.read_syslog().find("Fail to set operation options. [errno=5]"), std::string::npos);
  // With nothing in the way the same change goes through.
  ASSERT_EQ(kmod_change_mode(&enable), 0);
  EXPECT_EQ(module_info().mode, kModeEnable);
  EXPECT_EQ(read_file(reza_), reza_text("ENABLE"));
}

// Another writer holds ips.conf's lock: it has put a set in the module and
// writes it to the file while a mode change waits. The change reads the file
// only once it has the lock, so module and file end up with that set.
TEST_F(ModctlModuleTest, ChangeModeNeverWritesOverASetMadeWhileItWaited) {
  kmod_->set_state(kModRunning);
  kmod_->set_mode(kModeWarning);
  const std::string golden = read_file(std::string(KV_TEST_FIXTURES) + "/ips_enable.conf.golden");
  write_file(ips_, golden, 0444);
  std::string theirs = golden;
  const std::string on = "    MACMODE  = on\t", warn = "    MACMODE  = warn\t";
  ASSERT_NE(theirs.find(on), std::string::npos);
  theirs.replace(theirs.find(on), on.size(), warn);
  test::LockedWriter writer(
      [&]() -> std::shared_ptr<void> {
        auto lock = test::list_lock(ips_)();
        OptionArray o{};
        if (!lock || _sys_get_options(&o) != 0) return nullptr;
        o.opt[0] = kOptWarn;
        return _sys_set_options(&o) == 0 ? lock : nullptr;
      },
      [&] {
        write_file(ips_ + ".new", theirs, 0444);
        return ::rename((ips_ + ".new").c_str(), ips_.c_str()) == 0;
      });
  ModuleInfo enable = info_for(kModeEnable);
  ASSERT_EQ(kmod_change_mode(&enable), 0);
  ASSERT_TRUE(writer.finish());
  EXPECT_EQ(module_options().opt[0], kOptWarn);
  EXPECT_EQ(read_file(ips_), theirs);
}

// Every writer of /etc/.reza waits for another one that holds the file's
// lock, and reads what it writes only once that one is done: a stop keeps
// the mode a change stored meanwhile, and no write lands inside another's.
TEST_F(ModctlModuleTest, RezaWritersWaitForTheOneThatHoldsIt) {
  if (!test_seams_built()) GTEST_SKIP() << "the writers are stopped at their lock through a test seam";
  struct Case {
    const char* name;
    int (*write)();
    const char* mode_after;  // the module's mode and KV_MODE afterwards
    int state_after;
  } cases[] = {
      {"stop", [] { return kmod_stop(); }, "ENABLE", kModStopped},
      {"reza_write", [] { return reza_write(kModeEnable); }, "ENABLE", kModRunning},
      {"change", [] {
         ModuleInfo to = info_for(kModeWarning);
         return kmod_change_mode(&to);
       },
       "WARNING", kModRunning},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kmod_->set_state(kModRunning);
    kmod_->set_mode(kModeWarning);
    fx_.write_reza(reza_text("WARNING"));
    // The other writer: a mode change to ENABLE, holding /etc/.reza.
    const test::Interleaved run = test::interleave_at_lock(
        test::list_lock(reza_),
        [&] {
          kmod_->set_mode(kModeEnable);
          write_file(reza_ + ".new", reza_text("ENABLE"), 0444);
          return ::rename((reza_ + ".new").c_str(), reza_.c_str()) == 0;
        },
        c.write);
    EXPECT_TRUE(run.waited);
    EXPECT_TRUE(run.changed);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(read_file(reza_), reza_text(c.mode_after));
    const ModuleInfo now = module_info();
    EXPECT_EQ(now.state, c.state_after);
    if (c.state_after == kModRunning) {
      EXPECT_EQ(std::string(c.mode_after), now.mode == kModeEnable ? "ENABLE" : "WARNING");
    }
  }
}

TEST_F(ModctlModuleTest, UnusableIpsConfIsKeptAndLogged) {
  kmod_->set_state(kModRunning);
  const std::string bad = "MACMODE = ON\n";
  write_file(ips_, bad, 0444);
  ModuleInfo enable = info_for(kModeEnable);
  testing::internal::CaptureStdout();
  EXPECT_EQ(kmod_change_mode(&enable), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(read_file(ips_), bad);
  EXPECT_EQ(bytes_of(module_options()), bytes_of(preset(ips_preset_enable)));
  EXPECT_NE(fx_.read_syslog().find("ips.conf cannot be used"), std::string::npos);

  // A sound file is applied and written back with only its written keys.
  write_file(ips_, "MACMODE = warn\nACLMODE = on\nKILLMODE = on\nROOTSU = on\nMLSINFO = off\n"
                   "COMMAND = on\nSETUID = off\nUSERSU = on\n# note\n");
  ASSERT_EQ(kmod_change_mode(&enable), 0);
  EXPECT_EQ(module_options().opt[0], kOptWarn);
  EXPECT_NE(read_file(ips_).find("    SETUID   = off\t"), std::string::npos);
  EXPECT_EQ(read_file(ips_).find("# note"), std::string::npos);
}

TEST_F(ModctlModuleTest, LabelDumpsHoldTheModulesRecords) {
  const std::string f1 = fx_.kv_path("data", "l1"), f2 = fx_.kv_path("data", "l2"), d1 = fx_.kv_path("logs");
  write_file(f1, "1");
  write_file(f2, "2");
  ASSERT_EQ(_sys_flabelset(f1.c_str(), 0x0101), 0);
  ASSERT_EQ(_sys_flabelset(f2.c_str(), 0x0102), 0);
  ASSERT_EQ(_sys_flabelset(d1.c_str(), 0x0201), 0);
  ASSERT_EQ(mls_dump_labels(), 0);

  const std::string files = read_file(fx_.kv_path("data", "mls_file"));
  const std::string dirs = read_file(fx_.kv_path("data", "mls_dir"));
  ASSERT_EQ(files.size(), 2 * sizeof(MlsLabelEntry));
  ASSERT_EQ(dirs.size(), 1 * sizeof(MlsLabelEntry));
  EXPECT_EQ(file_mode(fx_.kv_path("data", "mls_file")), 0600u);
  std::vector<MlsLabelEntry> listed(2);
  ASSERT_EQ(_sys_list_mls_files(listed.data(), 2), 2);
  EXPECT_EQ(std::memcmp(files.data(), listed.data(), files.size()), 0);
  MlsLabelEntry dir{};
  std::memcpy(&dir, dirs.data(), sizeof dir);
  struct stat st {};
  ASSERT_EQ(::stat(d1.c_str(), &st), 0);
  EXPECT_EQ(dir.ino, st.st_ino);

  // An empty list leaves an empty file; a root with a trailing '/' changes nothing.
  kmod_->reset();
  fx_.write_reza("KV_ROOT " + fx_.kv_root() + "/\n");
  ASSERT_EQ(mls_dump_files(), 0);
  EXPECT_EQ(read_file(fx_.kv_path("data", "mls_file")), "");
}

// Another dump holds the file's lock: it read the module before a label
// was set and writes what it read while the next dump waits. The next dump
// reads the module only once it has the lock, so the label is in the file.
TEST_F(ModctlModuleTest, ADumpNeverRenamesOverALaterOne) {
  const std::string f1 = fx_.kv_path("data", "l1"), dump = fx_.kv_path("data", "mls_file");
  write_file(f1, "1");
  std::string seen;
  test::LockedWriter earlier(
      [&]() -> std::shared_ptr<void> {
        auto lock = test::list_lock(dump)();
        std::vector<MlsLabelEntry> listed(4);
        const int n = _sys_list_mls_files(listed.data(), 4);
        seen.assign(reinterpret_cast<const char*>(listed.data()), static_cast<size_t>(std::max(n, 0)) * sizeof(MlsLabelEntry));
        return lock;
      },
      [&] {
        write_file(dump + ".new", seen, 0600);
        return ::rename((dump + ".new").c_str(), dump.c_str()) == 0;
      });
  ASSERT_EQ(_sys_flabelset(f1.c_str(), 0x0101), 0);
  ASSERT_EQ(mls_dump_files(), 0);
  ASSERT_TRUE(earlier.finish());
  EXPECT_EQ(seen, "");
  std::vector<MlsLabelEntry> listed(1);
  ASSERT_EQ(_sys_list_mls_files(listed.data(), 1), 1);
  EXPECT_EQ(read_file(dump), std::string(reinterpret_cast<const char*>(listed.data()), sizeof(MlsLabelEntry)));
}

TEST_F(ModctlModuleTest, DumpFailures) {
  kmod_->fail_next(59, EIO);
  errno = 0;
  EXPECT_EQ(mls_dump_files(), -1);
  EXPECT_EQ(errno, EIO);
  ASSERT_EQ(::mkdir(fx_.kv_path("data", "mls_dir").c_str(), 0755), 0);
  write_file(fx_.kv_path("data", "mls_dir") + "/x", "");
  errno = 0;
  EXPECT_EQ(mls_dump_dirs(), -1);
  EXPECT_EQ(errno, lerr::kTempCreate);
  kmod_->stop();
  errno = 0;
  EXPECT_EQ(mls_dump_files(), -1);
  EXPECT_EQ(errno, lerr::kModuleNotLoaded);
  EXPECT_EQ(mls_dump_labels(), 0);  // absent module: nothing to dump
}

}  // namespace
}  // namespace kv

// ---- module start and stop ---------------------------------------------------

namespace kv {
namespace {

MlsUserEntry officer(int uid, const char* name) {
  MlsUserEntry u{};
  u.uid = uid;
  u.gid = uid;
  u.level = 1;
  u.cid = 1;
  u.fail_limit = 5;
  u.role = 3;  // SO
  std::strncpy(u.name, name, sizeof u.name - 1);
  std::strncpy(u.group, name, sizeof u.group - 1);
  std::snprintf(u.home, sizeof u.home, "/home/%s", name);
  return u;
}

// Module calls that load a table, and the start itself.
const std::vector<int> kLoadOps = {0, 8, 17, 21, 26, 28, 29, 37, 44, 50, 63, 69, 70, 84, 91};

std::vector<int> load_sequence(const test::KmodLauncher& k) {
  const std::string dump = k.dump();
  std::vector<int> ops;
  size_t at = dump.find("[call sequence]");
  if (at == std::string::npos) return {-1};
  at = dump.find('\n', at);
  while (at != std::string::npos && dump.compare(at + 1, 2, "  ") == 0) {
    const int op = std::stoi(dump.substr(at + 3));
    if (std::find(kLoadOps.begin(), kLoadOps.end(), op) != kLoadOps.end()) ops.push_back(op);
    at = dump.find('\n', at + 1);
  }
  return ops;
}

class ModuleStartTest : public ModctlModuleTest {
 protected:
  void SetUp() override {
    ModctlModuleTest::SetUp();
    fx_.add_account("so1", 1001, 1001, "");
    fx_.add_account("bob", 1002, 1002, "");
    fx_.add_group("staff", 2000);
    MlsUserEntry so = officer(1001, "so1");
    write_file(fx_.kv_path("data", "mls_user"), std::string(reinterpret_cast<const char*>(&so), sizeof so), 0444);
    RestrictedCommandEntry rst{};
    std::strcpy(rst.name, "telnet");
    rst.flag = 1;
    write_file(fx_.kv_path("data", "cmd_file"), std::string(reinterpret_cast<const char*>(&rst), sizeof rst), 0444);
    SuListEntry su{1001, 1};
    write_file(fx_.kv_path("data", "su_file"), std::string(reinterpret_cast<const char*>(&su), sizeof su), 0444);
    UserRoleEntry role{};
    std::strcpy(role.name, "auditors");
    role.id = 1;
    role.uid_count = 1;
    for (auto& u : role.uids) u = -1;
    for (auto& g : role.gids) g = -1;
    role.uids[0] = 1002;
    role.cid = 1;
    role.level = 1;
    write_file(fx_.kv_path("data", "rb_user_role.profile"),
               std::string(reinterpret_cast<const char*>(&role), sizeof role), 0444);
    setuid_prog_ = fx_.kv_path("bin", "passwd");
    write_file(setuid_prog_, "#!/bin/sh\n", 04755);
    write_file(fx_.kv_path("data", "acl_setuid"), "1:" + setuid_prog_ + "\n");
    {
      FileAclEntry acl{};
      std::snprintf(acl.path, sizeof acl.path, "%s", setuid_prog_.c_str());
      acl.rule_count = 1;
      acl.mode = 1;
      FileAclRule any{};
      any.perms = 0x01;
      any.file_mark = 1;
      std::FILE* f = std::fopen(fx_.kv_path("data", "acl_file").c_str(), "w");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(facl_write_entry(f, acl, {any}), 0);
      std::fclose(f);
    }
    write_file(fx_.kv_path("data", "acl_kill"), "[KACL]\n/usr/sbin/sshd\n1\nHUP:TERM\n[/KACL]\n");
    write_file(fx_.kv_path("data", "permitcmd_file"), "#\n# Allowed Commands List\n#\n\n/bin/su\n1:7:1:1\n");
    write_file(fx_.kv_path("data", "alsvc_user"), "[ALSVC]\n1002:bob:1\nssh:1:0:10.0.0.1\n[/ALSVC]\n");
    write_file(fx_.kv_path("data", "alsvc_group"), "[ALSVC]\n2000:staff:1\nftp:0:1:0.0.0.0\n[/ALSVC]\n");
    write_file(fx_.kv_path("data", "alsvc_def"), "[ALSVC]\n0:default:1\nany:1:1:0.0.0.0\n[/ALSVC]\n");
    write_file(ips_, "MACMODE = warn\nACLMODE = on\nKILLMODE = on\nROOTSU = on\nMLSINFO = off\n"
                     "COMMAND = on\nSETUID = off\nUSERSU = on\n# kept by hand\n");
  }
  std::string setuid_prog_;
};

TEST_F(ModuleStartTest, LoadsEveryListInOrderThenStarts) {
  ModuleInfo info = info_for(kModeEnable);
  testing::internal::CaptureStdout();
  ASSERT_EQ(kmod_start(&info), 0) << fx_.read_syslog();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(info.state, kModPreset);
  EXPECT_EQ(load_sequence(*kmod_), (std::vector<int>{8, 17, 21, 26, 28, 50, 29, 44, 63, 69, 70, 91, 0}));

  const std::string status = kmod_->status();
  EXPECT_NE(status.find("state 1 (running)"), std::string::npos);
  EXPECT_NE(status.find("mode 2 (ENABLE)"), std::string::npos);
  EXPECT_NE(status.find("security users 1\n"), std::string::npos);
  EXPECT_NE(status.find("categories 2\n"), std::string::npos);  // the default file was made
  EXPECT_NE(status.find("setuid list 1\n"), std::string::npos);
  EXPECT_NE(status.find("kill list 1\n"), std::string::npos);
  EXPECT_NE(status.find("file ACLs 1\n"), std::string::npos);
  EXPECT_NE(status.find("allowed commands 1\n"), std::string::npos);
  EXPECT_NE(status.find("service sets user 1 group 1 default 0\n"), std::string::npos);
  EXPECT_NE(status.find("restricted commands 1\n"), std::string::npos);
  EXPECT_NE(status.find("su list 1\n"), std::string::npos);
  EXPECT_NE(status.find("roles 1\n"), std::string::npos);
  EXPECT_EQ(module_options().opt[0], kOptWarn);

  EXPECT_EQ(read_file(reza_), reza_text("ENABLE"));
  EXPECT_EQ(file_mode(reza_), 0444u);
  // ENABLE writes the set in force back: only the written keys remain.
  EXPECT_EQ(read_file(ips_).find("# kept by hand"), std::string::npos);
  EXPECT_NE(read_file(ips_).find("    SETUID   = off\t"), std::string::npos);
  EXPECT_EQ(file_mode(ips_), 0444u);
  EXPECT_EQ(fx_.read_syslog().find("Fail"), std::string::npos);

  // A running module is left as it is.
  ModuleInfo again = info_for(kModeWarning);
  EXPECT_EQ(kmod_start(&again), 1);
  EXPECT_EQ(load_sequence(*kmod_), (std::vector<int>{8, 17, 21, 26, 28, 50, 29, 44, 63, 69, 70, 91, 0}));
  EXPECT_EQ(module_info().mode, kModeEnable);
}

TEST_F(ModuleStartTest, WarningModeLeavesIpsConfAndHeldListsAlone) {
  const std::string officer_file = read_file(ips_);
  SetuidAclEntry held{};
  held.permit = 0;
  std::snprintf(held.path, sizeof held.path, "%s", reza_.c_str());
  ASSERT_EQ(_sys_add_spacl(&held), 0);
  ::unlink(fx_.kv_path("data", "acl_kill").c_str());
  // Files that are missing or empty load nothing and are no failure.
  ::unlink(fx_.kv_path("data", "cmd_file").c_str());
  write_file(fx_.kv_path("data", "su_file"), "", 0444);
  ::unlink(fx_.kv_path("data", "rb_user_role.profile").c_str());

  ModuleInfo info = info_for(kModeWarning);
  ASSERT_EQ(kmod_start(&info), 0) << fx_.read_syslog();
  EXPECT_EQ(read_file(ips_), officer_file);
  EXPECT_EQ(bytes_of(module_options()), bytes_of(preset(ips_preset_warning)));
  EXPECT_EQ(read_file(reza_), reza_text("WARNING"));
  // The setuid list the module held is not reloaded; a missing kill file is no failure.
  EXPECT_EQ(kmod_->count(50), 1u);
  EXPECT_EQ(kmod_->count(44), 0u);
  EXPECT_EQ(fx_.read_syslog().find("kill ACL"), std::string::npos);
  EXPECT_EQ(fx_.read_syslog().find("Error"), std::string::npos);
  EXPECT_EQ(kmod_->count(26) + kmod_->count(28) + kmod_->count(91), 0u);
}

TEST_F(ModuleStartTest, RolesTheModuleHoldsAreNotAddedAgain) {
  ModuleInfo info = info_for(kModeWarning);
  ASSERT_EQ(kmod_start(&info), 0) << fx_.read_syslog();
  ASSERT_EQ(_sys_stop_module(), 0);
  ASSERT_EQ(kmod_start(&info), 0) << fx_.read_syslog();  // the tables stay while the module is loaded
  EXPECT_EQ(kmod_->count(91), 1u);
  EXPECT_NE(kmod_->status().find("roles 1\n"), std::string::npos);
}

TEST_F(ModuleStartTest, FailingStepsAreReportedAndTheRestStillLoads) {
  write_file(fx_.kv_path("data", "acl_kill"), "[KACL]\n/usr/sbin/sshd\n7\nHUP\n[/KACL]\n");  // bad permit
  kmod_->fail_next(63, ENOMEM);
  kmod_->fail_next(28, EINVAL);
  kmod_->fail_next(26, EIO);
  ModuleInfo info = info_for(kModeWarning);
  ASSERT_EQ(kmod_start(&info), 0) << fx_.read_syslog();
  const std::string log = fx_.read_syslog();
  EXPECT_NE(log.find("Fail to load kill ACL. [errno=10073]"), std::string::npos) << log;
  EXPECT_NE(log.find("Fail to load the allowed command list. [errno=12]"), std::string::npos) << log;
  EXPECT_NE(log.find("Load Su List Error"), std::string::npos) << log;
  EXPECT_NE(log.find("Load restricted Cmd Entry Error"), std::string::npos) << log;
  // Everything else is in place and the module enforces what it holds.
  const std::string status = kmod_->status();
  EXPECT_NE(status.find("state 1 (running)"), std::string::npos);
  EXPECT_NE(status.find("kill list 0\n"), std::string::npos);
  EXPECT_NE(status.find("setuid list 1\n"), std::string::npos);
  EXPECT_NE(status.find("service sets user 1 group 1 default 0\n"), std::string::npos);
  EXPECT_NE(status.find("roles 1\n"), std::string::npos);
  EXPECT_EQ(read_file(reza_), reza_text("WARNING"));
}

TEST_F(ModuleStartTest, DamagedListFilesDoNotStopTheStart) {
  struct Case {
    const char* file;
    const char* content;
    const char* logged;  // the syslog line the start leaves
    const char* empty;   // the module's list left empty
  } cases[] = {
      {"permitcmd_file", "#\n/bin/su\n9:9:9:9\n", "Fail to read the allowed command list.", "allowed commands 0\n"},
      {"acl_kill", "[KACL]\n/usr/sbin/sshd\n", "Fail to load kill ACL. [errno=", "kill list 0\n"},
  };
  for (const auto& c : cases) {
    kmod_->reset();
    const std::string path = fx_.kv_path("data", c.file);
    const std::string sound = read_file(path);
    write_file(path, c.content);
    const size_t log_from = fx_.read_syslog().size();
    ModuleInfo info = info_for(kModeEnable);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kmod_start(&info), 0) << c.file;
    testing::internal::GetCapturedStdout();
    const std::string log = fx_.read_syslog().substr(log_from);
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.file << ": " << log;
    const std::string status = kmod_->status();
    EXPECT_NE(status.find("state 1 (running)"), std::string::npos) << c.file;
    EXPECT_NE(status.find(c.empty), std::string::npos) << c.file << ": " << status;
    EXPECT_NE(status.find("setuid list 1\n"), std::string::npos) << c.file;
    write_file(path, sound);
  }
}

TEST_F(ModuleStartTest, UsersOrCategoriesMissingStopTheStart) {
  ::unlink(fx_.kv_path("data", "mls_user").c_str());
  ModuleInfo info = info_for(kModeWarning);
  EXPECT_EQ(kmod_start(&info), -1);
  EXPECT_NE(fx_.read_syslog().find("Load mu Entry Error"), std::string::npos);
  EXPECT_EQ(kmod_->count(0), 0u);
  EXPECT_EQ(module_info().state, kModStopped);

  kmod_->stop();
  ModuleInfo absent = info_for(kModeWarning);
  errno = 0;
  EXPECT_EQ(kmod_start(&absent), -1);
  EXPECT_EQ(absent.state, kModNotLoaded);
  EXPECT_EQ(errno, lerr::kModuleNotLoaded);
  EXPECT_EQ(kmod_start(nullptr), -1);
}

TEST_F(ModuleStartTest, StopSavesTheSetuidListAndKeepsTheMode) {
  ModuleInfo info = info_for(kModeWarning);
  ASSERT_EQ(kmod_start(&info), 0) << fx_.read_syslog();
  SetuidAclEntry more{};
  more.permit = 0;
  std::snprintf(more.path, sizeof more.path, "%s", reza_.c_str());
  ASSERT_EQ(_sys_add_spacl(&more), 0);
  fx_.write_reza("KV_ROOT\t" + fx_.kv_root() + "\nKV_MODE\tENABLE\n");  // the module's own mode wins

  ASSERT_EQ(kmod_stop(), 0);
  EXPECT_EQ(module_info().state, kModStopped);
  EXPECT_EQ(read_file(reza_), reza_text("WARNING"));
  EXPECT_EQ(read_file(fx_.kv_path("data", "acl_setuid")), "1:" + setuid_prog_ + "\n0:" + reza_ + "\n");
  EXPECT_EQ(kmod_stop(), 1);

  kmod_->fail_next(2, EBUSY);
  kmod_->set_state(kModRunning);
  EXPECT_EQ(kmod_stop(), -1);
  kmod_->stop();
  EXPECT_EQ(kmod_stop(), -1);
}

}  // namespace
}  // namespace kv
