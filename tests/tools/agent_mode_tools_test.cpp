// Every change tool the agent runs with -x, as a program: the agent logs
// the console's command itself, so in agent mode no tool writes a SecureLog
// entry of its own, whatever it changes. The same changes made at the
// console are logged, so the SecureLog the tools write to is live.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tool_launcher.h"

namespace kv::test {
namespace {

class AgentModeTools : public ::testing::Test {
 protected:
  AgentModeTools() : dir_(env_.fx.base() + "/tree") {
    ::mkdir(dir_.c_str(), 0755);
    ::mkdir((dir_ + "/sub").c_str(), 0755);
    write_file(dir_ + "/a", "hello", 0644);
    write_file(dir_ + "/sub/f", "", 0644);
    env_.fx.add_account("alice", 1001, 1001, "");
    env_.fx.add_account("bob", 1002, 1002, "");
    EXPECT_EQ(env_.run("secuseradd", {"alice"}).status, 0);
    EXPECT_EQ(env_.run("secuseradd", {"bob"}).status, 0);
  }

  ToolResult agent(const std::string& tool, std::vector<std::string> args) const {
    args.insert(args.begin(), "-x");
    return env_.run(tool, ToolCall{.args = std::move(args), .in = ToolStdin::kNull, .parent_name = "kvad"});
  }

  // Every file of the SecureLog directory, name and bytes.
  std::string securelog_snapshot() const {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(env_.securelog_dir().c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& n : names) all += n + "\n" + read_file(env_.securelog_dir() + "/" + n) + "\n";
    return all;
  }

  void drop_account(const std::string& name) const {
    std::string passwd = read_file(env_.fx.sys_path("/etc/passwd"));
    const size_t at = passwd.find(name + ":");
    ASSERT_NE(at, std::string::npos);
    passwd.erase(at, passwd.find('\n', at) + 1 - at);
    write_file(env_.fx.sys_path("/etc/passwd"), passwd, 0644);
  }

  ToolEnv env_;
  std::string dir_;
};

TEST_F(AgentModeTools, ChangeToolsWriteNoEntryOfTheirOwn) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;  // after -x
    std::string out;                // what the change printed (cmdlistedit lists the list first)
    std::function<void()> before{};
  };
  const std::string a = dir_ + "/a";
  const Case cases[] = {
      {"flabelset", {"-l", "2", a}, "Set security attribute of file '" + a + "' with role=MU,level=2.\n"},
      {"flabelset",
       {"-R", "-l", "3", dir_},
       "Set security attribute of directory '" + dir_ + "' with role=MU,level=3, recursive is Y.\n"},
      {"flabelset", {"-r", a}, "Delete security attribute of file '" + a + "'.\n"},
      {"cmdlistedit", {"-a", "ls", "-f", "Y"}, "Command [ls] is added to Command Control List.\n\n"},
      {"cmdlistedit", {"-m", "ls", "-f", "N"}, "ls|1\nApplicable mode of command [ls] is modified to [N].\n\n"},
      {"cmdlistedit", {"-d", "ls"}, "ls|0\nCommand [ls] is removed from Command Control List.\n\n"},
      {"cmdlistedit", {"-a", "vi"}, "Command [vi] is added to Command Control List.\n\n"},
      {"cmdlistedit", {"-i"}, "vi|0\nDelete all of Command Control List.\n\n"},
      {"supermitedit", {"-a", "alice"}, "Security User [alice] is added to SU Permit User List.\n\n"},
      {"supermitedit", {"-m", "alice", "-f", "N"}, "Applicable mode of user [alice] is modified to [N].\n\n"},
      {"supermitedit", {"-d", "alice"}, "User [alice] is removed from SU Permit User List.\n\n"},
      {"supermitedit", {"-a", "bob"}, "Security User [bob] is added to SU Permit User List.\n\n"},
      // A listing that drops an entry whose account is gone changes the list.
      {"supermitedit", {}, "\n", [this] { drop_account("bob"); }},
      {"supermitedit", {"-a", "alice"}, "Security User [alice] is added to SU Permit User List.\n\n"},
      {"supermitedit", {"-i"}, "Delete all of SU Permit List.\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " -x" + (c.args.empty() ? "" : " " + c.args[0]));
    if (c.before) c.before();
    const std::string logged = securelog_snapshot();
    const ToolResult r = agent(c.tool, c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(securelog_snapshot(), logged);
  }

  // At the console the same changes are logged, one entry each.
  struct Console {
    const char* tool;
    std::vector<std::string> args;
  };
  const Console console[] = {
      {"flabelset", {"-l", "2", a}},
      {"cmdlistedit", {"-a", "ls"}},
      {"supermitedit", {"-a", "alice"}},
  };
  for (const Console& c : console) {
    SCOPED_TRACE(c.tool);
    const size_t entries = env_.securelog_lines().size();
    const ToolResult r = env_.run(c.tool, c.args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(env_.securelog_lines().size(), entries + 1);
  }
}

}  // namespace
}  // namespace kv::test
