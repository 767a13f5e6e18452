/*
 * Tests how kv::kvopt_read, kvopt_write and kvopt_validate move the nineteen options of an
 * OptRecord between a struct and a text file inside a FixtureRoot. Each test starts from
 * valid_record and edits a few fields. It then either round-trips the record through the file and
 * compares it with differences(), or checks the 0/-1 result against a table of cases. Read takes
 * blank, TAB or '=' separators and '#' comments, fills defaults and replaces out-of-range optional
 * values. Write refuses anything validate refuses and leaves the existing file untouched.
 * ModulePending also depends on the module version that KmodLauncher reports.
 */
#include "kv/kvopt.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kmod_launcher.h"

namespace {

using kv::OptRecord;
using kv::test::FixtureRoot;
using kv::test::read_file;
using kv::test::write_file;

// Zeroes the whole array and then copies at most N-1 bytes, so the field always ends in a 0 byte
// and longer values are cut. For example, "abcdefghij" put into a char[8] keeps "abcdefg" followed
// by a 0 byte.
template <std::size_t N>
void set_text(char (&field)[N], const std::string& value) {
  std::memset(field, 0, N);
  std::memcpy(field, value.data(), std::min(value.size(), N - 1));
}

// Builds a record that kvopt_validate accepts (the "valid as built" case). Most letter and number
// fields differ from the defaults that read fills in, so a round trip that dropped a value and
// fell back to its default would show up as a difference.
OptRecord valid_record() {
  OptRecord o{};
  set_text(o.SecureLogDir, "/var/kv/logs");
  set_text(o.SecureLogBakDir, "/var/kv/bak");
  o.SecureLogSize = 20;
  o.SecureLogFileCount = 7;
  o.AuditTrailAlert = 'N';
  // 'X' is what read yields for ModulePending when no supported module answers, as it does in this
  // fixture, so a write-then-read keeps it.
  o.ModulePending = 'X';
  o.PV_Enable = 'N';
  o.PV_Time = 120;
  o.PV_Count = 9;
  o.PV_ProcessKill = 'N';
  o.MailEnable = 'Y';
  set_text(o.MailServer, "mail.example.org");
  set_text(o.MailAddress, "sec@example.org;ops@example.org");
  o.ClearAllLog = 'Y';
  o.CurrentFileRate = 40;
  o.BackupAndClear = 'N';
  o.SmsEnable = 'Y';
  set_text(o.SmsServer, "10.1.2.3");
  set_text(o.SmsTel, "0105551234");
  return o;
}

// Field-by-field differences, empty when equal.
std::string differences(const OptRecord& a, const OptRecord& b) {
  // Compares the two records in a fixed order and appends one line per differing field. An empty
  // result means every compared field is equal.
  std::string d;
  // Compares with strcmp, so bytes after a field's terminator are ignored and only the visible
  // string counts.
  auto text = [&](const char* name, const char* x, const char* y) {
    if (std::strcmp(x, y) != 0) d += std::string(name) + ": '" + x + "' vs '" + y + "'\n";
  };
  // Widens both char and int fields to long, so the letter fields print as their character codes.
  auto num = [&](const char* name, long x, long y) {
    if (x != y) d += std::string(name) + ": " + std::to_string(x) + " vs " + std::to_string(y) + "\n";
  };
  text("SecureLogDir", a.SecureLogDir, b.SecureLogDir);
  text("SecureLogBakDir", a.SecureLogBakDir, b.SecureLogBakDir);
  num("SecureLogSize", a.SecureLogSize, b.SecureLogSize);
  num("SecureLogFileCount", a.SecureLogFileCount, b.SecureLogFileCount);
  num("AuditTrailAlert", a.AuditTrailAlert, b.AuditTrailAlert);
  num("ModulePending", a.ModulePending, b.ModulePending);
  num("PV_Enable", a.PV_Enable, b.PV_Enable);
  num("PV_Time", a.PV_Time, b.PV_Time);
  num("PV_Count", a.PV_Count, b.PV_Count);
  num("PV_ProcessKill", a.PV_ProcessKill, b.PV_ProcessKill);
  num("MailEnable", a.MailEnable, b.MailEnable);
  text("MailServer", a.MailServer, b.MailServer);
  text("MailAddress", a.MailAddress, b.MailAddress);
  num("ClearAllLog", a.ClearAllLog, b.ClearAllLog);
  num("CurrentFileRate", a.CurrentFileRate, b.CurrentFileRate);
  num("BackupAndClear", a.BackupAndClear, b.BackupAndClear);
  num("SmsEnable", a.SmsEnable, b.SmsEnable);
  text("SmsServer", a.SmsServer, b.SmsServer);
  text("SmsTel", a.SmsTel, b.SmsTel);
  return d;
}

class KvoptTest : public ::testing::Test {
 protected:
  // No module stand-in runs: the module is absent.
  void SetUp() override { fx.activate(); }
  // Builds conf/kvopt.conf inside the fixture tree. The string is a temporary, so path().c_str()
  // stays valid only until the end of the full expression it appears in.
  std::string path() const { return fx.kv_path("conf", "kvopt.conf"); }
  FixtureRoot fx;
};

TEST_F(KvoptTest, WriteThenReadGivesTheSameRecord) {
  const OptRecord in = valid_record();
  ASSERT_EQ(kv::kvopt_write(path().c_str(), &in), 0);
  OptRecord out;
  // Fills the target with junk first, so a field that read never set shows up as a difference
  // instead of matching by luck.
  std::memset(&out, 0x5a, sizeof out);
  ASSERT_EQ(kv::kvopt_read(path().c_str(), &out), 0);
  EXPECT_EQ(differences(in, out), "");

  // An empty backup directory and an empty mail server must both survive a round trip. MailEnable
  // is set to 'N' because validate refuses mail on without a server.
  OptRecord empty_bak = valid_record();
  set_text(empty_bak.SecureLogBakDir, "");
  empty_bak.MailEnable = 'N';
  set_text(empty_bak.MailServer, "");
  ASSERT_EQ(kv::kvopt_write(path().c_str(), &empty_bak), 0);
  ASSERT_EQ(kv::kvopt_read(path().c_str(), &out), 0);
  EXPECT_EQ(differences(empty_bak, out), "");
}

// An administrator's kvopt.conf.tmp beside the file is no temporary of the
// writer's: it is there byte for byte after a write.
TEST_F(KvoptTest, AnAdministratorsCopyBesideTheFileStays) {
  // The copy sits at the exact path a writer might pick for its temporary file, with mode 0600.
  const std::string copy = path() + ".tmp";
  kv::test::write_file(copy, "MailEnable=Y\nadministrator's copy\n", 0600);
  const OptRecord in = valid_record();
  ASSERT_EQ(kv::kvopt_write(path().c_str(), &in), 0);
  EXPECT_EQ(kv::test::read_file(copy), "MailEnable=Y\nadministrator's copy\n");
}

TEST_F(KvoptTest, WritesTheNineteenKeysInGroupsWithModeSixHundred) {
  OptRecord in = valid_record();
  set_text(in.SecureLogBakDir, "");
  // With the umask at 0, the 0600 checked below must come from the mode the writer asks for, not
  // from the process mask. The old mask is restored straight after the write.
  const mode_t old_umask = ::umask(0);
  const int rc = kv::kvopt_write(path().c_str(), &in);
  ::umask(old_umask);
  ASSERT_EQ(rc, 0);
  // Each line is the key, a TAB, the value and a newline. An empty value still writes its key and
  // TAB. A blank line opens each group after the first.
  EXPECT_EQ(read_file(path()),
            "SecureLogDir\t/var/kv/logs\n"
            "SecureLogBakDir\t\n"
            "SecureLogSize\t20\n"
            "SecureLogFileCount\t7\n"
            "\nAuditTrailAlert\tN\n"
            "ModulePending\tX\n"
            "\nPV_Enable\tN\n"
            "PV_Time\t120\n"
            "PV_Count\t9\n"
            "PV_ProcessKill\tN\n"
            "\nMailEnable\tY\n"
            "MailServer\tmail.example.org\n"
            "MailAddress\tsec@example.org;ops@example.org\n"
            "\nClearAllLog\tY\n"
            "CurrentFileRate\t40\n"
            "BackupAndClear\tN\n"
            "\nSmsEnable\tY\n"
            "SmsServer\t10.1.2.3\n"
            "SmsTel\t0105551234\n");
  struct stat st{};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  // The 07777 mask keeps the permission and special bits and drops the file-type bits from
  // st_mode.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Nothing but the file itself is left in the directory.
  std::vector<std::string> names;
  DIR* d = ::opendir(fx.kv_path("conf").c_str());
  ASSERT_NE(d, nullptr);
  // Skips every name that starts with '.', which covers "." and "..".
  while (dirent* e = ::readdir(d))
    if (e->d_name[0] != '.') names.emplace_back(e->d_name);
  ::closedir(d);
  EXPECT_EQ(names, std::vector<std::string>{"kvopt.conf"});
}

TEST_F(KvoptTest, ReadRules) {
  // These are the three keys read insists on. With any of them missing, or out of range, the whole
  // read returns -1.
  const std::string required = "SecureLogDir /s\nSecureLogSize 3\nSecureLogFileCount 4\n";
  struct Case {
    const char* name;
    std::string file;
    int result;
    std::function<void(const OptRecord&)> check;
  };
  // Holds the values read fills in for every key the file leaves out.
  auto defaults = [](const OptRecord& o) {
    EXPECT_STREQ(o.SecureLogDir, "/s");
    EXPECT_STREQ(o.SecureLogBakDir, "");
    EXPECT_EQ(o.SecureLogSize, 3);
    EXPECT_EQ(o.SecureLogFileCount, 4);
    EXPECT_EQ(o.AuditTrailAlert, 'Y');
    EXPECT_EQ(o.ModulePending, 'X');
    EXPECT_EQ(o.PV_Enable, 'Y');
    EXPECT_EQ(o.PV_Time, 60);
    EXPECT_EQ(o.PV_Count, 5);
    EXPECT_EQ(o.PV_ProcessKill, 'Y');
    EXPECT_EQ(o.MailEnable, 'Y');
    EXPECT_STREQ(o.MailServer, "");
    EXPECT_STREQ(o.MailAddress, "");
    EXPECT_EQ(o.ClearAllLog, 'N');
    EXPECT_EQ(o.CurrentFileRate, 100);
    EXPECT_EQ(o.BackupAndClear, 'Y');
    EXPECT_EQ(o.SmsEnable, 'N');
    EXPECT_STREQ(o.SmsServer, "");
    EXPECT_STREQ(o.SmsTel, "");
  };
  const std::string s31(31, 's');
  // Optional numbers outside their range are replaced by the default and the read still succeeds.
  // For letter keys, only a single Y or N, in either case, replaces the default; "yes", "no" and
  // "x" leave it. Keys match regardless of case. Only the first word of a value is kept. One
  // trailing '/' is stripped from a directory, and "/" alone or a relative path fails.
  const Case cases[] = {
      {"missing keys take defaults", required, 0, defaults},
      {"comments and '=' separators", "# options\nSecureLogDir=/s # here\nSecureLogSize = 3\nSecureLogFileCount\t4\n",
       0, defaults},
      {"no file content", "", -1, nullptr},
      {"only comments", "# nothing\n\n#x\n", -1, nullptr},
      {"SecureLogDir missing", "SecureLogSize 3\nSecureLogFileCount 4\n", -1, nullptr},
      {"SecureLogDir /", "SecureLogDir /\nSecureLogSize 3\nSecureLogFileCount 4\n", -1, nullptr},
      {"SecureLogDir relative", "SecureLogDir logs\nSecureLogSize 3\nSecureLogFileCount 4\n", -1, nullptr},
      {"SecureLogDir loses one '/'", "SecureLogDir /a/b//\nSecureLogSize 3\nSecureLogFileCount 4\n", 0,
       [](const OptRecord& o) { EXPECT_STREQ(o.SecureLogDir, "/a/b/"); }},
      {"lower-case key", "securelogdir /low/\nsecurelogsize 3\nSECURELOGFILECOUNT 4\n", 0,
       [](const OptRecord& o) { EXPECT_STREQ(o.SecureLogDir, "/low"); }},
      {"first of a repeated key wins", required + "SecureLogDir /second\nPV_Time 30\nPV_Time 40\n", 0,
       [](const OptRecord& o) {
         // SecureLogDir and PV_Time both appear twice, and the first value of each is kept.
         EXPECT_STREQ(o.SecureLogDir, "/s");
         EXPECT_EQ(o.PV_Time, 30);
       }},
      {"SecureLogSize missing", "SecureLogDir /s\nSecureLogFileCount 4\n", -1, nullptr},
      {"SecureLogSize 10MB", "SecureLogDir /s\nSecureLogSize 10MB\nSecureLogFileCount 4\n", -1, nullptr},
      {"SecureLogSize +10", "SecureLogDir /s\nSecureLogSize +10\nSecureLogFileCount 4\n", -1, nullptr},
      {"SecureLogSize 0", "SecureLogDir /s\nSecureLogSize 0\nSecureLogFileCount 4\n", -1, nullptr},
      {"SecureLogSize 101", "SecureLogDir /s\nSecureLogSize 101\nSecureLogFileCount 4\n", -1, nullptr},
      {"SecureLogSize 100, count 10", "SecureLogDir /s\nSecureLogSize 100\nSecureLogFileCount 10\n", 0,
       [](const OptRecord& o) {
         // 100 and 10 are the upper bounds the required keys still accept. One more
         // ("SecureLogSize 101", "SecureLogFileCount 11") fails the read.
         EXPECT_EQ(o.SecureLogSize, 100);
         EXPECT_EQ(o.SecureLogFileCount, 10);
       }},
      {"SecureLogFileCount 11", "SecureLogDir /s\nSecureLogSize 3\nSecureLogFileCount 11\n", -1, nullptr},
      {"SecureLogFileCount missing", "SecureLogDir /s\nSecureLogSize 3\n", -1, nullptr},
      {"SecureLogBakDir key alone", required + "SecureLogBakDir\n", 0,
       [](const OptRecord& o) { EXPECT_STREQ(o.SecureLogBakDir, ""); }},
      {"SecureLogBakDir loses one '/'", required + "SecureLogBakDir /bak/\n", 0,
       [](const OptRecord& o) { EXPECT_STREQ(o.SecureLogBakDir, "/bak"); }},
      {"SecureLogBakDir relative", required + "SecureLogBakDir bak\n", -1, nullptr},
      {"PV_Time 5, PV_Count 1", required + "PV_Time 5\nPV_Count 1\n", 0,
       [](const OptRecord& o) {
         // 5 and 1 are below the accepted ranges, so the defaults 60 and 5 stay and the read
         // returns 0. Compare SecureLogSize 0, which fails the whole read.
         EXPECT_EQ(o.PV_Time, 60);
         EXPECT_EQ(o.PV_Count, 5);
       }},
      {"PV_Time 10, PV_Count 20", required + "PV_Time 10\nPV_Count 20\n", 0,
       [](const OptRecord& o) {
         EXPECT_EQ(o.PV_Time, 10);
         EXPECT_EQ(o.PV_Count, 20);
       }},
      {"PV_Count 21, CurrentFileRate 0", required + "PV_Count 21\nCurrentFileRate 0\n", 0,
       [](const OptRecord& o) {
         // 21 is above the 20 that the previous case accepts, and 0 is below CurrentFileRate's
         // range, so both fall back to the defaults 5 and 100.
         EXPECT_EQ(o.PV_Count, 5);
         EXPECT_EQ(o.CurrentFileRate, 100);
       }},
      {"letters: only N means no", required + "AuditTrailAlert no\nPV_Enable n\nPV_ProcessKill N\nMailEnable x\n", 0,
       [](const OptRecord& o) {
         // "no" is more than one letter and "x" is not N, so both keep their default 'Y'.
         // Lower-case "n" is stored upper-case as 'N'.
         EXPECT_EQ(o.AuditTrailAlert, 'Y');
         EXPECT_EQ(o.PV_Enable, 'N');
         EXPECT_EQ(o.PV_ProcessKill, 'N');
         EXPECT_EQ(o.MailEnable, 'Y');
       }},
      {"letters: only Y means yes", required + "ClearAllLog yes\nSmsEnable y\n", 0,
       [](const OptRecord& o) {
         // "yes" leaves ClearAllLog at its default 'N', while a lone "y" is stored as 'Y'.
         EXPECT_EQ(o.ClearAllLog, 'N');
         EXPECT_EQ(o.SmsEnable, 'Y');
       }},
      {"ModulePending Y without the module", required + "ModulePending Y\n", 0,
       [](const OptRecord& o) { EXPECT_EQ(o.ModulePending, 'X'); }},
      {"ModulePending N without the module", required + "ModulePending n\n", 0,
       [](const OptRecord& o) { EXPECT_EQ(o.ModulePending, 'X'); }},
      {"values are one token", required + "MailServer = smtp host\nMailAddress a@b c@d\nSmsTel 010 555\n", 0,
       [](const OptRecord& o) {
         // Everything after the first blank-separated word is dropped, and '=' with blanks around
         // it still works as a separator.
         EXPECT_STREQ(o.MailServer, "smtp");
         EXPECT_STREQ(o.MailAddress, "a@b");
         EXPECT_STREQ(o.SmsTel, "010");
       }},
      {"MailServer cut to 31", required + "MailServer " + s31 + "xyz\nSmsServer " + s31 + "q\n", 0,
       [s31](const OptRecord& o) {
         // The value on each line is 34 and 32 bytes long, and only the first 31 are kept in the
         // field.
         EXPECT_EQ(o.MailServer, s31);
         EXPECT_EQ(o.SmsServer, s31);
       }},
      {"MailEnable Y without a server reads", required + "MailEnable Y\nMailAddress a@b\n", 0,
       [](const OptRecord& o) {
         // Read does not apply the mail-needs-a-server rule that validate applies.
         // RefusedWriteLeavesTheOldFile depends on this.
         EXPECT_EQ(o.MailEnable, 'Y');
         EXPECT_STREQ(o.MailServer, "");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path(), c.file);
    OptRecord o;
    std::memset(&o, 0x5a, sizeof o);
    // The ASSERT ends the whole test at the first case with a wrong result, and SCOPED_TRACE names
    // that case in the failure.
    ASSERT_EQ(kv::kvopt_read(path().c_str(), &o), c.result);
    if (c.check) c.check(o);
  }
  OptRecord o;
  // Digits beyond int: refused (or defaulted) by rule, never read as another number, and a
  // refusal by rule leaves errno as it was.
  write_file(path(), required + "PV_Time 4294967356\n");
  // 4294967356 is 2^32 + 60 and does not fit an int, so PV_Time keeps its default 60 and the read
  // still succeeds.
  ASSERT_EQ(kv::kvopt_read(path().c_str(), &o), 0);
  EXPECT_EQ(o.PV_Time, 60);
  // 4294967299 is 2^32 + 3. A parse cut to 32 bits would see 3, a valid size, so the -1 shows the
  // digits were taken as a whole.
  write_file(path(), "SecureLogDir /s\nSecureLogSize 4294967299\nSecureLogFileCount 4\n");
  errno = 0;
  EXPECT_EQ(kv::kvopt_read(path().c_str(), &o), -1);
  EXPECT_EQ(errno, 0);

  // A missing file, a null path and a null record each make read return -1.
  EXPECT_EQ(kv::kvopt_read(fx.kv_path("conf", "missing.conf").c_str(), &o), -1);
  EXPECT_EQ(kv::kvopt_read(nullptr, &o), -1);
  EXPECT_EQ(kv::kvopt_read(path().c_str(), nullptr), -1);
}

TEST_F(KvoptTest, ModulePendingNeedsASupportedModule) {
  kv::test::KmodLauncher kmod(fx);
  const std::string required = "SecureLogDir /s\nSecureLogSize 3\nSecureLogFileCount 4\n";
  struct Case {
    const char* version;
    const char* value;  // nullptr: key missing
    char expected;
  };
  // With version 3.0.6, "Y" or "y" gives 'Y' and "N" gives 'N', while "x", "yes" or a missing key
  // give 'X'. Version 3.0.12 also takes "N". With 3.0.7, 3.0.4 or "306", 'X' is stored whatever
  // the file says.
  const Case cases[] = {
      {"3.0.6", "Y", 'Y'},   {"3.0.6", "y", 'Y'},     {"3.0.6", "N", 'N'},  {"3.0.6", "x", 'X'},
      {"3.0.6", "yes", 'X'}, {"3.0.6", nullptr, 'X'}, {"3.0.12", "N", 'N'}, {"3.0.7", "Y", 'X'},
      {"3.0.4", "N", 'X'},   {"306", "Y", 'X'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + (c.value ? c.value : "(missing)"));
    kmod.set_version(c.version);
    // A null value writes only the required keys, so ModulePending is absent from the file.
    write_file(path(), required + (c.value ? std::string("ModulePending ") + c.value + "\n" : ""));
    OptRecord o;
    ASSERT_EQ(kv::kvopt_read(path().c_str(), &o), 0);
    EXPECT_EQ(o.ModulePending, c.expected);
  }
}

TEST_F(KvoptTest, ValidateRules) {
  struct Case {
    const char* name;
    std::function<void(OptRecord&)> change;
    int result;
  };
  // Validate is stricter than read. Letters must be exact upper-case values ('y', 'n', 'X' where
  // not allowed and '\0' fail), and numbers just past each tested bound fail. Enabled mail needs a
  // server and an address, and enabled SMS needs a number. No string may hold a line break, blank,
  // '=', '#', TAB or CR, or fill its array without a 0 byte.
  const Case cases[] = {
      {"valid as built", [](OptRecord&) {}, 0},
      {"empty backup directory", [](OptRecord& o) { set_text(o.SecureLogBakDir, ""); }, 0},
      {"ModulePending X", [](OptRecord& o) { o.ModulePending = 'X'; }, 0},
      {"mail off without server", [](OptRecord& o) { o.MailEnable = 'N';
         set_text(o.MailServer, ""); }, 0},
      {"relative SecureLogDir", [](OptRecord& o) { set_text(o.SecureLogDir, "logs"); }, -1},
      {"empty SecureLogDir", [](OptRecord& o) { set_text(o.SecureLogDir, ""); }, -1},
      {"relative SecureLogBakDir", [](OptRecord& o) { set_text(o.SecureLogBakDir, "bak"); }, -1},
      {"SecureLogSize 0", [](OptRecord& o) { o.SecureLogSize = 0; }, -1},
      {"SecureLogSize 101", [](OptRecord& o) { o.SecureLogSize = 101; }, -1},
      {"SecureLogFileCount 11", [](OptRecord& o) { o.SecureLogFileCount = 11; }, -1},
      {"AuditTrailAlert y", [](OptRecord& o) { o.AuditTrailAlert = 'y'; }, -1},
      {"ModulePending Z", [](OptRecord& o) { o.ModulePending = 'Z'; }, -1},
      {"PV_Enable X", [](OptRecord& o) { o.PV_Enable = 'X'; }, -1},
      {"PV_Time 9", [](OptRecord& o) { o.PV_Time = 9; }, -1},
      {"PV_Count 1", [](OptRecord& o) { o.PV_Count = 1; }, -1},
      {"PV_Count 21", [](OptRecord& o) { o.PV_Count = 21; }, -1},
      {"mail on without server", [](OptRecord& o) { set_text(o.MailServer, ""); }, -1},
      {"mail on without address", [](OptRecord& o) { set_text(o.MailAddress, ""); }, -1},
      {"ClearAllLog n", [](OptRecord& o) { o.ClearAllLog = 'n'; }, -1},
      {"CurrentFileRate 0", [](OptRecord& o) { o.CurrentFileRate = 0; }, -1},
      {"CurrentFileRate 101", [](OptRecord& o) { o.CurrentFileRate = 101; }, -1},
      {"BackupAndClear 0", [](OptRecord& o) { o.BackupAndClear = '\0'; }, -1},
      {"SMS on without number", [](OptRecord& o) { set_text(o.SmsTel, ""); }, -1},
      {"line break in SecureLogDir", [](OptRecord& o) { set_text(o.SecureLogDir, "/x\nSecureLogSize\t1"); }, -1},
      {"blank in SecureLogBakDir", [](OptRecord& o) { set_text(o.SecureLogBakDir, "/my bak"); }, -1},
      {"'=' in MailServer", [](OptRecord& o) { set_text(o.MailServer, "a=b"); }, -1},
      {"'#' in MailAddress", [](OptRecord& o) { set_text(o.MailAddress, "a#b@c"); }, -1},
      {"TAB in SmsServer", [](OptRecord& o) { set_text(o.SmsServer, "a\tb"); }, -1},
      {"CR in SmsTel", [](OptRecord& o) { set_text(o.SmsTel, "010\r"); }, -1},
      {"unterminated MailServer", [](OptRecord& o) { std::memset(o.MailServer, 'a', sizeof o.MailServer); }, -1},
  };
  for (const auto& c : cases) {
    OptRecord o = valid_record();
    c.change(o);
    EXPECT_EQ(kv::kvopt_validate(&o), c.result) << c.name;
  }
  // A null record is refused too.
  EXPECT_EQ(kv::kvopt_validate(nullptr), -1);
}

// Recipients may be listed with blanks after or before the ';'; they are
// stored without them. Any other blank is still refused.
TEST_F(KvoptTest, MailAddressBlanksAroundSemicolons) {
  struct Case {
    const char* given;
    const char* stored;  // nullptr: refused
  };
  // Blanks or TABs on either side of each ';' are dropped when written, and a trailing ';' is kept
  // as given. A blank at the start or end of the value, a blank between two addresses without a
  // ';', and a line break are all refused.
  const Case cases[] = {
      {"a@x.example; b@y.example", "a@x.example;b@y.example"},
      {"a@x.example ;\tb@y.example  ;  c@z.example", "a@x.example;b@y.example;c@z.example"},
      {"a@x.example;", "a@x.example;"},
      {"a@x.example b@y.example", nullptr},
      {" a@x.example", nullptr},
      {"a@x.example ", nullptr},
      {"a@x.example;\nb@y.example", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    OptRecord o = valid_record();
    set_text(o.MailAddress, c.given);
    EXPECT_EQ(kv::kvopt_validate(&o), c.stored != nullptr ? 0 : -1);
    // Refills the file with "old\n" before each write, so a refused write can be seen to leave it
    // byte for byte.
    kv::test::write_file(path(), "old\n", 0600);
    EXPECT_EQ(kv::kvopt_write(path().c_str(), &o), c.stored != nullptr ? 0 : -1);
    if (c.stored == nullptr) {
      EXPECT_EQ(kv::test::read_file(path()), "old\n");
      continue;
    }
    // Reading back from the file shows what write stored, which can differ from what validate was
    // given.
    OptRecord back{};
    ASSERT_EQ(kv::kvopt_read(path().c_str(), &back), 0);
    EXPECT_STREQ(back.MailAddress, c.stored);
    EXPECT_STREQ(o.MailAddress, c.given);  // the caller's record is left as it was
  }
}

TEST_F(KvoptTest, RefusedWriteLeavesTheOldFile) {
  const OptRecord good = valid_record();
  ASSERT_EQ(kv::kvopt_write(path().c_str(), &good), 0);
  const std::string before = read_file(path());

  // Read back a file with mail on but no server: it reads, but is not written.
  write_file(path(), "SecureLogDir /s\nSecureLogSize 3\nSecureLogFileCount 4\nMailEnable Y\n");
  OptRecord read_back;
  ASSERT_EQ(kv::kvopt_read(path().c_str(), &read_back), 0);
  // The record read back has mail on and no server, so validate refuses it and the write to
  // other.conf fails.
  ASSERT_EQ(kv::kvopt_write(fx.kv_path("conf", "other.conf").c_str(), &read_back), -1);
  // The refused write creates no file at the new path.
  EXPECT_NE(::access(fx.kv_path("conf", "other.conf").c_str(), F_OK), 0);

  ASSERT_EQ(kv::kvopt_write(path().c_str(), &good), 0);
  OptRecord injected = valid_record();
  // The line break would start a second "SecureLogDir" line in the written file. Write refuses the
  // record, and the comparison below shows the file unchanged.
  set_text(injected.SecureLogDir, "/x\nSecureLogDir\t/evil");
  EXPECT_EQ(kv::kvopt_write(path().c_str(), &injected), -1);
  EXPECT_EQ(read_file(path()), before);

  // A target in a missing directory fails with the system's errno.
  errno = 0;
  EXPECT_EQ(kv::kvopt_write(fx.kv_path("nodir", "kvopt.conf").c_str(), &good), -1);
  // The missing directory surfaces as ENOENT in errno rather than as a rule refusal.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(kv::kvopt_write(nullptr, &good), -1);
}

}  // namespace
