// The file label tools as programs: labels set through a tree (hidden
// entries and links skipped), the option refusals, and flabelget's rows with
// outside names made safe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = env_.run("flabelset", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(_sys_flabelget(a.c_str()) & 0x7f, 2);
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
  EXPECT_NE(r.out.find("\nError: x?y|-rw-------"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("x|y"), std::string::npos);
  EXPECT_EQ(r.out.find("MODE"), std::string::npos) << "no header in rows";

  r = env_.run("flabelget", {dir_ + "/a", dir_ + "/sub"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("\n   MODE     LNK UID      GID      ROLE SL CID     SIZE LAST_MODIFY_TIME NAME \n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\n\n" + dir_ + "/sub:\n   MODE "), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kv::test
