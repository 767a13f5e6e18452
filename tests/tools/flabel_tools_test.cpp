// The file label tools as programs: labels set through a tree (hidden
// entries and links skipped), the option refusals, and flabelget's rows with
// outside names made safe.
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string>

#include "kv/label.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

class FlabelTools : public ::testing::Test {
 protected:
  FlabelTools() : dir_(env_.fx.base() + "/tree") {
    ::mkdir(dir_.c_str(), 0755);
    ::mkdir((dir_ + "/sub").c_str(), 0755);
    write_file(dir_ + "/a", "hello", 0644);
    write_file(dir_ + "/.hidden", "", 0644);
    write_file(dir_ + "/sub/f", "", 0644);
    write_file(env_.fx.base() + "/outside", "", 0644);
    EXPECT_EQ(::symlink("../outside", (dir_ + "/link").c_str()), 0);
  }
  int level_of(const std::string& path) const {
    const int w = _sys_flabelget(path.c_str());
    return w < 0 ? -1 : (w >> 8) & 7;
  }

  ToolEnv env_;
  std::string dir_;
};

TEST_F(FlabelTools, TreeSkipsDotEntriesAndLinks) {
  auto r = env_.run("flabelset", {"-R", "-l", "2", dir_});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Set security attribute of directory '" + dir_ + "' with role=MU,level=2, recursive is Y.\n");
  EXPECT_EQ(level_of(dir_), 2);
  EXPECT_EQ(level_of(dir_ + "/a"), 2);
  EXPECT_EQ(level_of(dir_ + "/sub/f"), 2);
  EXPECT_NE(level_of(dir_ + "/.hidden"), 2);
  EXPECT_NE(level_of(env_.fx.base() + "/outside"), 2) << "a link below the tree is not followed";
  EXPECT_EQ(env_.securelog_lines().size(), 1u);

  // A named link is handled through its target.
  r = env_.run("flabelset", {"-l", "3", dir_ + "/link"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(level_of(env_.fx.base() + "/outside"), 3);

  r = env_.run("flabelset", {"-R", "-r", dir_});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Delete security attribute of directory '" + dir_ + "', recursive is Y.\n");
  EXPECT_EQ(level_of(dir_ + "/a"), 0);
}

// Run by the agent (-x, first or not), the tool changes the label and
// writes no SecureLog entry: the agent logs SET_FILES itself.
TEST_F(FlabelTools, AgentRunsWriteNoEntryOfTheirOwn) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-x", "-l", "2", dir_ + "/a"},
                                               std::vector<std::string>{"-x", "-r", dir_ + "/a"}}) {
    const auto r = env_.run("flabelset", ToolCall{.args = args, .in = ToolStdin::kNull, .parent_name = "kvad"});
    EXPECT_EQ(r.status, 0) << r.out;
  }
  // At the console, -x later on still asks for no entry.
  const auto r = env_.run("flabelset", {"-l", "3", "-x", dir_ + "/a"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(level_of(dir_ + "/a"), 3);
  EXPECT_TRUE(env_.securelog_lines().empty());
}

const std::string kUsage =
    "  File security attribute management tool\n\n"
    "  Usage : flabelset [-R] -c CID -l LEVEL FILE\n"
    "          flabelset -r|-Rr FILE\n\n"
    "  -c CID\n     Security category ID.\n\n"
    "  FILE\n     File that will be set its security attribute.\n\n"
    "  -l LEVEL\n     Security level.\n\n"
    "  -r\n     Delete security attribute. If use this option, other options are ignored.\n\n"
    "  -R\n     Set subdirectories recursively.\n\n";

const std::string kHeader = "   MODE     LNK UID      GID      ROLE SL CID     SIZE LAST_MODIFY_TIME NAME \n";

int lines_of(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

TEST_F(FlabelTools, SetOptionsRefused) {
  // The module holds the categories once the tree was changed.
  ASSERT_EQ(env_.run("secgroupadd", {"-p", "1", "-n", "Sales"}).status, 0);
  const std::string a = dir_ + "/a";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-l", "8", a}, 1, "Error: Invalid Security Level - 8.\n"},
      {{"-l", "x", a}, 1, "Error: Invalid Security Level.\n"},
      {{"-c", "128", a}, 1, "Error: Invalid Security Category ID - 128.\n"},
      {{"-c", "77", a}, 1, "Error: Security Category ID '77' does not exist.\n"},
      {{"-e", "2", a}, 1, "Error: Invalid Encryption Folder Flag. 0 or 1\n"},
      {{"-r", "-l", "9", a}, 0, "Delete security attribute of file '" + a + "'.\n"},
      {{"-l", "3", a}, 0, "Set security attribute of file '" + a + "' with role=MU,level=3.\n"},
      {{"-c", "2", "-l", "4", a}, 0, "Set security attribute of file '" + a + "' with role=SA,cid=2,level=4.\n"},
      {{"-l", "1", dir_ + "/none"}, 1, dir_ + "/none: No such file or directory\n"},
      {{"-v"}, 0, "\n  flabelset v3.0.1\n\n"},
      {{"-R", "-R", "-l", "5", a}, 1, kUsage},
      {{"-l", "5"}, 1, kUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = env_.run("flabelset", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(_sys_flabelget(a.c_str()) & 0x7f, 2);
  EXPECT_EQ((_sys_flabelget(a.c_str()) >> 8) & 7, 4) << "a refused -R -R changed the label";
  auto r = env_.run("flabelset", ToolCall{.args = {"-l", "1", a}, .in = ToolStdin::kOtherTty});
  EXPECT_EQ(r.out, "Error: No permission.\n");
  r = env_.run("flabelset", ToolCall{.args = {"-l", "1", a}, .argv0 = "fls"});
  EXPECT_EQ(r.out, "Error: fls is not an understood name.\n");
}

TEST_F(FlabelTools, AgentRowsAreExactAndSafe) {
  ASSERT_EQ(env_.run("flabelset", {"-l", "2", dir_ + "/a"}).status, 0);
  const std::string odd = "Error: x|y";
  write_file(dir_ + "/sub/" + odd, "", 0600);
  struct stat st {};
  ASSERT_EQ(::lstat((dir_ + "/a").c_str(), &st), 0);
  auto r = env_.run("flabelget", ToolCall{.args = {"-x", dir_ + "/a"}, .in = ToolStdin::kNull, .parent_name = "kvad"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, dir_ + "/a|-rw-r--r--+|1|root|root|MU|2|0|5|" + std::to_string(st.st_mtime) + "|" + dir_ + "/a\n");

  r = env_.run("flabelget", ToolCall{.args = {"-x", dir_ + "/sub"}, .in = ToolStdin::kNull, .parent_name = "kvad"});
  EXPECT_EQ(r.status, 0);
  // The agent would take a line starting "Error:" for the tool's error line.
  EXPECT_NE(r.out.find("\nError? x?y|-rw-------"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("x|y"), std::string::npos);
  EXPECT_EQ(r.out.find("\nError:"), std::string::npos);
  EXPECT_EQ(r.out.find("MODE"), std::string::npos) << "no header in rows";

  r = env_.run("flabelget", {dir_ + "/a", dir_ + "/sub"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("\n   MODE     LNK UID      GID      ROLE SL CID     SIZE LAST_MODIFY_TIME NAME \n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n\n" + dir_ + "/sub:\n   MODE "), std::string::npos) << r.out;
}

TEST_F(FlabelTools, OwnerAndGroupNamesAreCutOnlyInTheTable) {
  env_.fx.add_group("longgroupname", 1700);
  env_.fx.add_account("longownername", 1700, 1700, "");
  const std::string a = dir_ + "/a";
  ASSERT_EQ(::chown(a.c_str(), 1700, 1700), 0);
  auto r = env_.run("flabelget", {a});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("-rw-r--r--    1 longowne longgrou  UX   0   0        5 "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("longownername"), std::string::npos);
  r = env_.run("flabelget", ToolCall{.args = {"-x", a}, .in = ToolStdin::kNull, .parent_name = "kvad"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("|-rw-r--r-- |1|longownername|longgroupname|UX|0|0|5|"), std::string::npos) << r.out;
}

// The table's time column carries its Korean units in EUC-KR: day (\xc0\xcf)
// and year (\xb3\xe2).
TEST_F(FlabelTools, TimesInTheTableCarryKoreanUnits) {
  const std::string a = dir_ + "/a";
  const time_t hour_ago = ::time(nullptr) - 3600;
  char day[16], clock[8];
  tm parts{};
  ::localtime_r(&hour_ago, &parts);
  std::strftime(day, sizeof day, "%b %e", &parts);
  std::strftime(clock, sizeof clock, "%H:%M", &parts);
  struct Case {
    time_t when;
    std::string shown;
  } cases[] = {
      {1577934000, "Jan  2\xc0\xcf 2020\xb3\xe2"},  // 2020-01-02 03:00 UTC
      {hour_ago, std::string(day) + "\xc0\xcf  " + clock},
  };
  for (const auto& c : cases) {
    const timeval times[2] = {{c.when, 0}, {c.when, 0}};
    ASSERT_EQ(::utimes(a.c_str(), times), 0);
    auto r = env_.run("flabelget", {a});
    EXPECT_NE(r.out.find(" " + std::string(16 - c.shown.size(), ' ') + c.shown + " " + a + "\n"), std::string::npos)
        << r.out;
  }
}

// No path: the current directory, with a ".:" line first under -R (and no
// header for it in the table), the header first without -R.
TEST_F(FlabelTools, ListingWithoutAPathIsTheCurrentDirectory) {
  const std::string sub = dir_ + "/sub";
  ASSERT_EQ(::mkdir((sub + "/inner").c_str(), 0755), 0);
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(sub.c_str()), 0);
  const ToolCall agent{.in = ToolStdin::kNull, .parent_name = "kvad"};
  auto table = env_.run("flabelget");
  auto table_r = env_.run("flabelget", {"-R"});
  ToolCall call = agent;
  call.args = {"-x"};
  auto rows = env_.run("flabelget", call);
  call.args = {"-x", "-R"};
  auto rows_r = env_.run("flabelget", call);
  ASSERT_EQ(::chdir(old), 0);

  // sub holds ., .., f and inner; inner holds . and ..
  EXPECT_EQ(table.out.rfind(kHeader, 0), 0u) << table.out;
  EXPECT_EQ(lines_of(table.out), 5) << table.out;
  EXPECT_EQ(table.out.find(".:"), std::string::npos);

  EXPECT_EQ(table_r.out.rfind("\n.:\n", 0), 0u) << table_r.out;
  EXPECT_EQ(table_r.out.find(kHeader), table_r.out.find("\n\n./inner:\n") + 11) << table_r.out;
  EXPECT_EQ(table_r.out.find(kHeader), table_r.out.rfind(kHeader)) << "one header, for ./inner";
  EXPECT_EQ(lines_of(table_r.out), 2 + 4 + 3 + 2) << table_r.out;

  EXPECT_EQ(rows.out.rfind(".|d", 0), 0u) << rows.out;
  EXPECT_EQ(lines_of(rows.out), 4) << rows.out;
  EXPECT_NE(rows.out.find("\nf|-rw-r--r--"), std::string::npos) << rows.out;

  EXPECT_EQ(rows_r.out.rfind(".:\n.|d", 0), 0u) << rows_r.out;
  EXPECT_NE(rows_r.out.find("\n./inner:\n.|d"), std::string::npos) << rows_r.out;
  EXPECT_EQ(rows_r.out.find("\n\n"), std::string::npos) << "no blank line in rows";
  EXPECT_EQ(lines_of(rows_r.out), 1 + 4 + 1 + 2) << rows_r.out;
  for (const auto& r : {table, table_r, rows, rows_r}) EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace kv::test
