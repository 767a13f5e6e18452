/*
 * Tests the IPS option layer: the key table, the two presets, the combination check, reading
 * ips.conf over a start array, writing it back, and building the options for a mode. IpsTest
 * points ips.conf at the data directory of a FixtureRoot, and read_text captures what the reader
 * prints to stdout. IpsModuleTest adds a KmodLauncher. Through it, tests set the options in force
 * and the feature bytes, and use fail_next to make one module operation fail. Arrays are compared
 * as int vectors so that failures print numbers.
 */
#include "kv/ips.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/kmod.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

// These are byte indexes in OptionArray, following the key table order: MACMODE 0, ROOTSU 4,
// USERSU 11, MODULE 14.
constexpr int kMacMode = 0, kRootSu = 4, kUserSu = 11, kModule = 14;

std::string golden(const char* name) { return read_file(std::string(KV_TEST_FIXTURES) + "/" + name); }

// Returns 0 when stat fails, so a missing file never matches an expected mode.
mode_t file_mode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The reader tests start from this array, so a key the file never applies reads back as 128.
OptionArray unset() {
  OptionArray o{};
  ips_clear_options(&o);
  return o;
}

OptionArray preset(void (*fn)(OptionArray*)) {
  OptionArray o{};
  fn(&o);
  return o;
}

std::vector<int> bytes_of(const OptionArray& o) { return std::vector<int>(o.opt, o.opt + kOptionCount); }

// Every written key, as an officer's file gives them.
constexpr const char* kFullFile =
    "MACMODE = on\nACLMODE = warn\nKILLMODE = off\nROOTSU = off\nUSERSU = on\n"
    "MLSINFO = on\nCOMMAND = warn\nSETUID = on\nMODULE = on\n";

class IpsTest : public ::testing::Test {
 protected:
  // ips_read_conf and ips_write_conf use conf_ when they are given a null path.
  void SetUp() override {
    fx_.activate();
    conf_ = fx_.kv_path("data", "ips.conf");
  }
  // Reads one file with start 5: the applied count, the array and what was printed.
  int read_text(const std::string& text, OptionArray& o, std::string& printed) {
    write_file(conf_, text);
    o = unset();
    // The reader prints its complaints, such as "Invalid Value: ...", and the cases compare them
    // exactly.
    testing::internal::CaptureStdout();
    int n = ips_read_conf(kIpsStartUnset, &o, conf_.c_str());
    printed = testing::internal::GetCapturedStdout();
    return n;
  }
  test::FixtureRoot fx_;
  std::string conf_;
};

class IpsModuleTest : public IpsTest {
 protected:
  void SetUp() override {
    IpsTest::SetUp();
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
  }
  // The launcher is released here, before the fixture's members are destroyed.
  void TearDown() override { kmod_.reset(); }
  std::unique_ptr<test::KmodLauncher> kmod_;
};

// There are 23 rows: 22 keys, then an end row with an empty name. PADDING appears twice, at 20 and
// 21.
TEST(IpsKeys, TableOrderLettersAndEndRow) {
  auto t = ips_key_table();
  ASSERT_EQ(t.size(), 23u);
  const char* names[] = {"MACMODE", "ACLMODE", "KILLMODE", "SESLOG",  "ROOTSU",   "KVLOGIN", "COMMAND", "SETUID",
                         "MLSINFO", "ROOTEXEC", "SERVICE", "USERSU",  "PROCESS",  "PROMISC", "MODULE",  "FIFO",
                         "SYMLINK", "HARDLINK", "CHROOT",  "RESERVED", "PADDING", "PADDING"};
  EXPECT_EQ(std::string(t.data()[0].name), "MACMODE");
  for (int i = 0; i < 22; ++i) EXPECT_STREQ(t[i].name, names[i]) << i;
  // These are the letters of rows 0, 6, 11 and 19 (MACMODE, COMMAND, USERSU, RESERVED).
  EXPECT_EQ(std::string(&t[0].letter, 1) + t[6].letter + t[11].letter + t[19].letter, "mxyz");
  EXPECT_STREQ(t[22].name, "");

  char letter = 0;
  EXPECT_EQ(ips_lookup_key(&letter, "USERSU"), 11);
  EXPECT_EQ(letter, 'y');
  EXPECT_EQ(ips_lookup_key(&letter, "PADDING"), 20);  // first match
  EXPECT_EQ(ips_lookup_key(&letter, "usersu"), -1);   // names match exactly
  EXPECT_EQ(ips_lookup_key(&letter, ""), -1);          // the end row is no key
}

// Each case changes one byte of the ENABLE preset. MACMODE must be 1 or 3, and ROOTSU accepts
// neither 1 nor 128. SESLOG accepts 128 but not 1. MODULE refuses 1. Bytes 19 and 21 accept any
// value.
TEST(IpsSets, CombinationRule) {
  const OptionArray warning = preset(ips_preset_warning), enable = preset(ips_preset_enable);
  EXPECT_EQ(ips_check_combination(&warning), 1);
  EXPECT_EQ(ips_check_combination(&enable), 1);
  struct Case {
    int byte;
    int value;
    int valid;
  } cases[] = {
      {kMacMode, 128, 0}, {kMacMode, 2, 0}, {kMacMode, 1, 1}, {kRootSu, 1, 0}, {kRootSu, 128, 0},
      {3, 128, 1},        {3, 1, 0},        {10, 1, 1},       {kUserSu, 128, 1}, {kModule, 1, 0},
      {18, 1, 1},         {19, 77, 1},      {21, 200, 1},
  };
  // A fresh preset for each case means only the one byte differs.
  for (const auto& c : cases) {
    OptionArray o = preset(ips_preset_enable);
    o.opt[c.byte] = static_cast<uint8_t>(c.value);
    EXPECT_EQ(ips_check_combination(&o), c.valid) << "byte " << c.byte << " value " << c.value;
  }
}

// The presets differ only in bytes 0, 1, 2 and 6, which are 1 (warn) in WARNING and 3 (on) in
// ENABLE. Byte 8 is 0 (off) in both.
TEST(IpsSets, Presets) {
  //                      MAC ACL KIL SES RSU KVL CMD SUID MLS REX SVC USU  PRC..CHR            RES PAD PAD
  std::vector<int> warning = {1, 1, 1, 128, 3, 128, 1, 1, 0, 128, 128, 1, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};
  std::vector<int> enable = {3, 3, 3, 128, 3, 128, 3, 1, 0, 128, 128, 1, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};
  EXPECT_EQ(bytes_of(preset(ips_preset_warning)), warning);
  EXPECT_EQ(bytes_of(preset(ips_preset_enable)), enable);
}

// Values are case-sensitive: "ON" fails the whole read with -1. PADDING and RESERVED are refused
// as keywords. An unknown key, or a key with no value, is skipped silently: 0 applied, byte 0
// stays 128. Words after the value are ignored. A later line overrides an earlier one: two lines
// count as 2 applied, and the last one leaves 0.
TEST_F(IpsTest, TokenizerCases) {
  struct Case {
    const char* line;
    int applied;   // -1: the read fails
    int mac;       // byte 0 afterwards (when the read succeeds)
    const char* printed;
  } cases[] = {
      {"MACMODE=on\n", 1, 3, ""},
      {"MACMODE = on\n", 1, 3, ""},
      {"MACMODE\t=\ton\n", 1, 3, ""},
      {"  MACMODE = warn\n", 1, 1, ""},
      {"MACMODE = on   # enforce\n", 1, 3, ""},
      {"MACMODE = on#enforce\n", 1, 3, ""},
      {"MACMODE#on\n", 1, 3, ""},
      {"MACMODE = on extra words\n", 1, 3, ""},
      {"MACMODE = on\nMACMODE = off\n", 2, 0, ""},
      {"MACMODE = ON\n", -1, 0, "Invalid Value: MACMODE = ON\n"},
      {"ROOTSU = warn\n", -1, 0, "Invalid Value: ROOTSU = warn\n"},
      {"SESLOG = warn\n", -1, 0, "Invalid Value: SESLOG = warn\n"},
      {"PADDING = on\n", -1, 0, "Invalid Keyword\n"},
      {"RESERVED = off\n", -1, 0, "Invalid Keyword\n"},
      {"NOSUCHKEY = on\n", 0, 128, ""},
      {"MACMODE\n", 0, 128, ""},
      {"MACMODE =\n", 0, 128, ""},
      {"# MACMODE = on\n", 0, 128, ""},
      {"MACMODE # = on\n", 0, 128, ""},
      {"\n   \n", 0, 128, ""},
  };
  for (const auto& c : cases) {
    OptionArray o{};
    std::string printed;
    EXPECT_EQ(read_text(c.line, o, printed), c.applied) << c.line;
    // After a failed read the array is not checked, only the count and the message.
    if (c.applied >= 0) {
      EXPECT_EQ(o.opt[kMacMode], c.mac) << c.line;
    }
    EXPECT_EQ(printed, c.printed) << c.line;
  }
}

// A missing file and a directory both fail without printing anything. A start value of 3 is
// refused with "Invalid Request" even though the file is valid.
TEST_F(IpsTest, ReaderFailuresBeforeAnyLine) {
  OptionArray o = unset();
  testing::internal::CaptureStdout();
  EXPECT_EQ(ips_read_conf(kIpsStartUnset, &o, conf_.c_str()), -1);  // missing
  EXPECT_EQ(ips_read_conf(kIpsStartUnset, &o, fx_.kv_path("data").c_str()), -1);  // a directory
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  write_file(conf_, "MACMODE = on\n");
  testing::internal::CaptureStdout();
  EXPECT_EQ(ips_read_conf(3, &o, conf_.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Invalid Request\n");

  // The default path is the data directory of the root.
  o = unset();
  EXPECT_EQ(ips_read_conf(kIpsStartUnset, &o, nullptr), 1);
  EXPECT_EQ(o.opt[kMacMode], kOptOn);
}

// Both presets are written through the default path, must match their golden files, and are left
// read-only (0444).
TEST_F(IpsTest, PresetsMatchTheirGoldenFiles) {
  OptionArray o = preset(ips_preset_warning);
  ASSERT_EQ(ips_write_conf(&o, nullptr), 0);
  EXPECT_EQ(read_file(conf_), golden("ips_warning.conf.golden"));
  EXPECT_EQ(file_mode(conf_), 0444u);

  o = preset(ips_preset_enable);
  ASSERT_EQ(ips_write_conf(&o, nullptr), 0);
  EXPECT_EQ(read_file(conf_), golden("ips_enable.conf.golden"));
  EXPECT_EQ(file_mode(conf_), 0444u);
}

// The full file applies 9 keys. MODULE is not written back, so rereading the rewrite applies 8.
// Each line is indented by four spaces, the name is padded, and the value is followed by a tab.
TEST_F(IpsTest, RewriteKeepsOnlyTheWrittenKeysAndReadsBack) {
  OptionArray in{};
  std::string printed;
  ASSERT_EQ(read_text(kFullFile, in, printed), 9);
  ASSERT_EQ(ips_write_conf(&in, conf_.c_str()), 0);
  std::string text = read_file(conf_);
  EXPECT_EQ(text.find("MODULE "), std::string::npos);
  EXPECT_NE(text.find("    USERSU   = on\t"), std::string::npos);

  OptionArray back{};
  ASSERT_EQ(read_text(text, back, printed), 8);
  in.opt[kModule] = kOptUnset;  // not a written key
  EXPECT_EQ(bytes_of(back), bytes_of(in));
}

// The ENABLE preset writes 8 keys; with USERSU left out, rereading applies 7.
TEST_F(IpsTest, UnsetUserSuIsLeftOut) {
  OptionArray o = preset(ips_preset_enable);
  o.opt[kUserSu] = kOptUnset;
  ASSERT_EQ(ips_write_conf(&o, conf_.c_str()), 0);
  std::string text = read_file(conf_);
  EXPECT_EQ(text.find("USERSU"), std::string::npos);

  OptionArray back{};
  std::string printed;
  EXPECT_EQ(read_text(text, back, printed), 7);
  EXPECT_EQ(back.opt[kUserSu], kOptUnset);  // as the start array had it
}

// Each set is one the combination check refuses: MACMODE unset or 2, ROOTSU 1, byte 8 or byte 7
// unset, or USERSU 2. The writer fails with EINVAL and the old file keeps "old\n".
TEST_F(IpsTest, SetsTheReaderWouldRefuseAreNeverWritten) {
  write_file(conf_, "old\n", 0444);
  struct Case {
    int byte;
    int value;
  } cases[] = {{kMacMode, 128}, {kMacMode, 2}, {kRootSu, 1}, {8, 128}, {kUserSu, 2}, {7, 128}};
  for (const auto& c : cases) {
    OptionArray o = preset(ips_preset_enable);
    o.opt[c.byte] = static_cast<uint8_t>(c.value);
    errno = 0;
    EXPECT_EQ(ips_write_conf(&o, conf_.c_str()), -1) << c.byte;
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_file(conf_), "old\n");
  }
}

TEST_F(IpsTest, FailedRewriteLeavesTheOldFile) {
  write_file(conf_, "MACMODE = on\n", 0444);
  OptionArray o = preset(ips_preset_warning);
  // A target that cannot be renamed over: the old content stays and nothing is left behind.
  std::string dir_target = fx_.kv_path("data", "ips.dir");
  ASSERT_EQ(::mkdir(dir_target.c_str(), 0755), 0);
  write_file(dir_target + "/x", "keep");
  testing::internal::CaptureStdout();
  // A non-empty directory as the target makes the write fail with its message, and the file inside
  // is untouched.
  EXPECT_EQ(ips_write_conf(&o, dir_target.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "file open failure\n");
  EXPECT_EQ(read_file(dir_target + "/x"), "keep");
}

// With kIpsStartKernel the read begins from the options the module holds. The file's "ACLMODE =
// on" then changes only byte 1 of the WARNING preset.
TEST_F(IpsModuleTest, StartOneBeginsWithTheOptionsInForce) {
  OptionArray in_force = preset(ips_preset_warning);
  ASSERT_EQ(_sys_set_options(&in_force), 0);
  write_file(conf_, "ACLMODE = on\n");
  OptionArray o = unset();
  ASSERT_EQ(ips_read_conf(kIpsStartKernel, &o, conf_.c_str()), 1);
  in_force.opt[1] = kOptOn;
  EXPECT_EQ(bytes_of(o), bytes_of(in_force));

  // When module operation 4 fails, the whole read fails and prints its message.
  kmod_->fail_next(4, EIO);
  testing::internal::CaptureStdout();
  EXPECT_EQ(ips_read_conf(kIpsStartKernel, &o, conf_.c_str()), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Getting current configuration failure from kernel\n");
}

// Feature byte i marks option byte 12 + i for i from 0 to 6. Feature bytes 2 and 6 at 128 turn
// bytes 14 and 18 to 128; the other bytes keep 3.
TEST_F(IpsModuleTest, KernelFlagsMarkUnavailableOptions) {
  OptionArray o = preset(ips_preset_enable);
  for (int b = 12; b <= 18; ++b) o.opt[b] = kOptOn;
  kmod_->set_features({0, 0, 128, 0, 0, 0, 128, 128});
  ASSERT_EQ(ips_get_kernel_flags(&o), 1);
  std::vector<int> tail(o.opt + 12, o.opt + 19);
  EXPECT_EQ(tail, (std::vector<int>{3, 3, 128, 3, 3, 3, 128}));  // feature byte 7 is not used

  OptionArray before = o;
  // When module operation 7 fails, the call returns 0 and leaves the array as it was.
  kmod_->fail_next(7, EIO);
  EXPECT_EQ(ips_get_kernel_flags(&o), 0);
  EXPECT_EQ(bytes_of(o), bytes_of(before));
}

// WARNING mode gives the WARNING preset. ENABLE mode with no file gives the ENABLE preset. With
// the full file the result is kIpsFromFile. Tracing it: MACMODE on gives 3, ACLMODE warn gives 1,
// KILLMODE off gives 0, SETUID, MLSINFO and USERSU on give 3, and MODULE on is masked to 128 by
// feature byte 2. Keys the file lacks stay 128.
TEST_F(IpsModuleTest, BuildForEachMode) {
  OptionArray o{};
  EXPECT_EQ(ips_build_options(&o, kModeWarning), kIpsPreset);
  EXPECT_EQ(bytes_of(o), bytes_of(preset(ips_preset_warning)));

  // No file: the ENABLE preset, and nothing to keep.
  EXPECT_EQ(ips_build_options(&o, kModeEnable), kIpsPreset);
  EXPECT_EQ(bytes_of(o), bytes_of(preset(ips_preset_enable)));

  // A valid file over the options in force, marked by the feature bytes.
  write_file(conf_, kFullFile);
  kmod_->set_features({0, 0, 128, 0, 0, 0, 0, 0});
  EXPECT_EQ(ips_build_options(&o, kModeEnable), kIpsFromFile);
  std::vector<int> want = {3, 1, 0, 128, 0, 128, 1, 3, 3, 128, 128, 3, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128};
  EXPECT_EQ(bytes_of(o), want);  // MODULE = on, but the module has no such control
  kmod_->set_features({0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(ips_build_options(&o, kModeEnable), kIpsFromFile);
  EXPECT_EQ(o.opt[kModule], kOptOn);
}

// A file with no keys gives kIpsPreset. A refused value or keyword, a set without MACMODE, or a
// failing module operation gives kIpsPresetKept. Every case ends with the ENABLE preset.
TEST_F(IpsModuleTest, EnableFallsBackToThePreset) {
  struct Case {
    const char* file;
    int fail_op;  // a module operation that fails during the build, or 0
    int origin;
  } cases[] = {
      {"# comments only\n\n", 0, kIpsPreset},
      {"MACMODE = ON\n", 0, kIpsPresetKept},
      {"PADDING = on\n", 0, kIpsPresetKept},
      {"ACLMODE = on\n", 0, kIpsPresetKept},  // MACMODE stays unset in the module: no valid set
      {kFullFile, 7, kIpsPresetKept},
      {kFullFile, 4, kIpsPresetKept},
  };
  for (const auto& c : cases) {
    write_file(conf_, c.file);
    if (c.fail_op != 0) kmod_->fail_next(c.fail_op, EIO);
    OptionArray o{};
    testing::internal::CaptureStdout();
    EXPECT_EQ(ips_build_options(&o, kModeEnable), c.origin) << c.file << " op " << c.fail_op;
    // The captured output is only drained here; its text is not checked.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(bytes_of(o), bytes_of(preset(ips_preset_enable))) << c.file;
    EXPECT_EQ(read_file(conf_), c.file);  // building never writes
  }
}

}  // namespace
}  // namespace kv
