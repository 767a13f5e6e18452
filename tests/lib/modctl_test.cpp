#include "kv/modctl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/errors.h"
#include "kv/ips.h"
#include "kv/kmod.h"
#include "kv/label.h"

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
  ModuleInfo disable = info_for(kModeDisable);
  kmod_->set_state(kModRunning);
  errno = 0;
  EXPECT_EQ(kmod_change_mode(&disable), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kmod_->count(94), 0u);

  kmod_->set_state(kModStopped);
  ModuleInfo enable = info_for(kModeEnable);
  EXPECT_EQ(kmod_change_mode(&enable), -1);
  EXPECT_EQ(kmod_->count(94), 0u);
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

  // The options are refused: reported, while mode and .reza still agree.
  kmod_->fail_next(8, EIO);
  errno = 0;
  EXPECT_EQ(kmod_change_mode(&enable), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(module_info().mode, kModeEnable);
  EXPECT_EQ(read_file(reza_), reza_text("ENABLE"));
  EXPECT_NE(fx_.read_syslog().find("Fail to set operation options. [errno=5]"), std::string::npos);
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
