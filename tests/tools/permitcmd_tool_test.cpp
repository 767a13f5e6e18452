// permitcmd as a program: the questions and their refusals, the list it
// leaves in the module and permitcmd_file, and end of input cancelling.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tool_launcher.h"

namespace kv::test {
namespace {

// Each test gets a fresh ToolEnv and an executable shell script, prog_, under the fixture's base
// directory; that script is the command the tests add, modify and delete.
class PermitCmdTool : public ::testing::Test {
 protected:
  // prog_ is built from env_ in the initialiser list, which works only because env_ is declared
  // before prog_ and so is constructed first.
  PermitCmdTool() : prog_(env_.fx.base() + "/prog") { write_file(prog_, "#!/bin/sh\n", 0755); }
  // Each string in answers is given to one question, and " :\n" marks where a question ends; with
  // eof set, input ends after the last answer, which is how these tests drive a cancelled run.
  ToolResult ask(std::vector<std::string> args, std::vector<std::string> answers, bool eof = false) const {
    return env_.run("permitcmd",
                    ToolCall{.args = std::move(args), .answers = std::move(answers), .eof_after = eof, .prompt_end = " :\n"});
  }
  std::string file() const { return read_file(env_.fx.kv_path("data", "permitcmd_file")); }

  ToolEnv env_;
  std::string prog_;
};

// Shares one list across steps: the command is added once, so the later -m and -d steps find it as
// entry 1.
TEST_F(PermitCmdTool, AddModifyDelete) {
  auto r = env_.run("permitcmd", {"-g"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\nSecurity Attribute Reset List [0 command(s) registered in the list]\n");

  // Traced: "relative" is refused as not a full path, the base directory as not a regular file,
  // and ".../none" as missing, before prog_ is taken; "ANY" and "9" are the answers not taken,
  // since the result shows ALL and level 5.
  r = ask({"-a"}, {"relative", env_.fx.base(), env_.fx.base() + "/none", prog_, "ANY", "ALL", "SO", "9", "5"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* text : {"Invalid pathname (Not full pathname)\n", "Not regular file\n", "No such file\n", "Invalid input\n"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  EXPECT_NE(r.out.find("\nAdd the command '" + prog_ +
                       "' on Security Reset List\n  Exec. Role = ALL (UXR and SA)\n  New Role   = SO\n  New Level  = 5\n  New Cid    = 1\n\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Category ID"), std::string::npos) << "SO never asks for a category";
  EXPECT_NE(file().find(prog_), std::string::npos);

  r = ask({"-a"}, {prog_}, true);
  EXPECT_EQ(r.status, 255) << "a listed path, then end of input";
  EXPECT_NE(r.out.find("Already registered\n"), std::string::npos);

  // Three empty answers keep each attribute, so every line reads "old --> same".
  r = ask({"-m"}, {"1", "", "", ""});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nCurrent 'Exec. Role' = ALL\nIf you want to not change, press enter\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nModify attributes of the command '" + prog_ +
                       "'\n  Exec. Role = ALL (UXR and SA) --> ALL (UXR and SA)\n  New Role   = SO --> SO\n  New Level  = 5 --> 5\n"),
            std::string::npos)
      << r.out;
  // Only three answers are given, yet the run succeeds with level and Cid both dropping to 0 once
  // the new role is UXR.
  r = ask({"-m"}, {"1", "UXR", "UXR"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("  New Role   = SO --> UXR\n  New Level  = 5 --> 0\n  New Cid    = 1 --> 0\n"), std::string::npos);

  // The list holds one entry, so the first answer "2" names nothing and the second answer "1"
  // deletes prog_.
  r = ask({"-d"}, {"2", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nDelete the command '" + prog_ + "' from Security Attribute Reset List\n\n"), std::string::npos);
  EXPECT_EQ(file().find(prog_), std::string::npos);
  // On an empty list -d asks nothing and ends with 255.
  r = ask({"-d"}, {});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "Empty List\n");
}

TEST_F(PermitCmdTool, OptionsAndCancel) {
  EXPECT_EQ(env_.run("permitcmd", {"-a", "-g"}).status, 255);
  EXPECT_EQ(env_.run("permitcmd", {"-h"}).status, 255);
  EXPECT_EQ(env_.run("permitcmd").status, 255);
  auto r = env_.run("permitcmd", {"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n  permitcmd v1.0.2\n\n");
  // Input ends partway through -a, so the run cancels with 255 and the -g listing below still
  // shows no commands.
  r = ask({"-a"}, {prog_, "SA"}, true);
  EXPECT_EQ(r.status, 255);
  r = env_.run("permitcmd", {"-g"});
  EXPECT_EQ(r.out, "\nSecurity Attribute Reset List [0 command(s) registered in the list]\n");
  env_.unload();
  r = env_.run("permitcmd", {"-g"});
  EXPECT_EQ(r.status, 1) << "refused while the module is not loaded";
}

TEST_F(PermitCmdTool, CategoriesThatCannotBeReadAreNamedSo) {
  ASSERT_EQ(env_.run("secgroupadd", {"-p", "2", "-n", "Ops"}).status, 0);  // category 3, under System Admins
  env_.kmod->fail_next(18, EIO);  // the module's category count
  // The answers are path, exec role, new role, level 3 and category 3; the category lookup meets
  // the injected EIO, and input then ends, giving 255.
  auto r = ask({"-a"}, {prog_, "SA", "SA", "3", "3"}, true);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("\nInput new SA Category ID :\nfail to search Security Category List\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("Not SA category"), std::string::npos);

  // The injected failure was used up by the earlier run; category 1 (ROOT) is refused as not an SA
  // category, and the second answer 3 is taken.
  r = ask({"-a"}, {prog_, "SA", "SA", "3", "1", "3"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nInput new SA Category ID :\nNot SA category or no such category\n"), std::string::npos)
      << "ROOT is no SA category: " << r.out;
  EXPECT_NE(r.out.find("  New Cid    = 3\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kv::test
