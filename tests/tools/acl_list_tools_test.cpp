// The kill deny and setuid list tools as programs: what the editors leave in
// the module and the list files, what the searchers print, the delete-all
// confirmation and the usage refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "overtaken_read.h"
#include "proc_wait.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

// Each test gets a fresh ToolEnv, so both lists start empty and the SecureLog line count starts at
// zero.
class AclListTools : public ::testing::Test {
 protected:
  // Runs the tool's "-d all" delete and gives its "[y, n] ? " question one answer. With eof the
  // answer list is empty and eof_after is set, so the question gets end of input instead.
  ToolResult confirm(const std::string& tool, const std::string& answer, bool eof = false) const {
    return env_.run(tool, ToolCall{.args = {"-d", "all"},
                                   .answers = eof ? std::vector<std::string>{} : std::vector<std::string>{answer},
                                   .eof_after = eof,
                                   .prompt_end = "? "});
  }
  // Reads one list file from the root's data directory, e.g. data("acl_kill"), so a test can
  // compare what the editor saved with what the module holds.
  std::string data(const std::string& name) const { return read_file(env_.fx.kv_path("data", name)); }

  ToolEnv env_;
};

TEST_F(AclListTools, KillEditorAndSearch) {
  // One run per row, checked for its exit status and its standard output.
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string out;  // empty: only the start of the usage text is checked
  } cases[] = {
      {"killaclget", {}, 0, "KILL Deny List is empty.\n"},
      {"killacledit", {"-a", "/bin/x", "-s", "HUP:KILL", "-f", "Y"}, 0, "Process [/bin/x] is added to KILL Deny List.\n\n"},
      {"killacledit", {"-a", "/bin/all", "-s", "ALL", "-f", "N"}, 0, "Process [/bin/all] is added to KILL Deny List.\n\n"},
      {"killacledit", {"-a", "/bin/x", "-s", "TERM", "-f", "N"}, 255,
       "Error: Fail to add Process '/bin/x' to KILL Deny List. [10077]\n"},
      {"killacledit", {"-m", "/bin/nope", "-s", "TERM", "-f", "N"}, 255,
       "Error: Fail to modify attributes of process '/bin/nope'. [10076]\n"},
      {"killacledit", {"-a", "/bin/y", "-s", "HUP:FOO", "-f", "Y"}, 255, ""},
      {"killacledit", {"-a", "/bin/y", "-s", "HUP"}, 255, ""},
      {"killacledit", {"-a", "/bin/y", "-f", "Y"}, 255, ""},
      {"killacledit", {"-a", "/bin/y", "-s", "HUP", "-f", "y"}, 255, ""},
      {"killacledit", {}, 255, ""},
      {"killacledit", {"-h"}, 0, ""},
      {"killaclget", {"-p", "/bin"}, 0, "Can not find '/bin' in KILL Deny List.\n"},
      {"killaclget", {"-p", "/bin/x", "extra"}, 255, ""},
      {"killaclget", {"-h"}, 0, ""},
      {"killaclget", {"-v"}, 0, "\n  killaclget v3.0.1\n\n"},
  };
  // The rows share state and run in order. The first two adds stay in the module, so the third
  // add, of /bin/x again, gets 255 and 10077, and the later table checks see both entries.
  for (const auto& c : cases) {
    // The trace is the tool and its first argument, e.g. "killacledit -a", so a failing row can be
    // told apart.
    SCOPED_TRACE(c.tool + (c.args.empty() ? "" : " " + c.args[0]));
    auto r = env_.run(c.tool, c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out.empty()) {
      // rfind(..., 0) can only return 0 when the output begins with the banner, so this is a
      // prefix test on the usage text.
      EXPECT_EQ(r.out.rfind("\n  " + c.tool + " v3.0.1\n\n  ", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
  // Builds one line of killaclget's table. The name is padded to 32 columns and the permit to 14,
  // with three spaces between columns.
  auto row = [](const std::string& p, const std::string& permit, const std::string& sig) {
    char line[256];
    std::snprintf(line, sizeof line, "%-32s   %-14s   %s\n", p.c_str(), permit.c_str(), sig.c_str());
    return std::string(line);
  };
  const std::string header = row("Process Name", "SA KILL Permit", "Signal");
  // Rows come out in the order the entries were added: /bin/x, then /bin/all.
  EXPECT_EQ(env_.run("killaclget").out, header + row("/bin/x", "Yes", "HUP:KILL") + row("/bin/all", "No", "ALL"));
  EXPECT_EQ(env_.run("killaclget", {"-p", "/bin/x"}).out, header + row("/bin/x", "Yes", "HUP:KILL"));
  ASSERT_EQ(env_.run("killacledit", {"-m", "/bin/x", "-s", "STOP:CONT", "-f", "N"}).status, 0);
  EXPECT_EQ(env_.run("killaclget", {"-p", "/bin/x"}).out, header + row("/bin/x", "No", "STOP:CONT"));
  // The module was changed by -m above, and the saved file must still hold the untouched /bin/all
  // entry.
  EXPECT_NE(data("acl_kill").find("/bin/all"), std::string::npos) << "the file follows the module";

  // Answering n refuses with 255. Nothing is printed beyond the warning and the question.
  auto r = confirm("killacledit", "n");
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "WARNING : Delete all of KILL Deny List.\nDo you want to continue [y, n] ? ");
  // End of input at the question refuses the same way.
  r = confirm("killacledit", "", true);
  EXPECT_EQ(r.status, 255);
  ASSERT_EQ(env_.run("killacledit", {"-d", "/bin/x"}).out, "Process [/bin/x] is deleted from KILL Deny List.\n\n");
  EXPECT_EQ(env_.run("killaclget").out, header + row("/bin/all", "No", "ALL"));
  r = confirm("killacledit", "y");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("All of KILL Deny List is deleted.\n\n"), std::string::npos);
  EXPECT_EQ(data("acl_kill").find("/bin/"), std::string::npos);
  // Five successful changes: two adds, the modify, the single delete and the delete-all. The
  // refused and failed runs add no line.
  EXPECT_EQ(env_.securelog_lines().size(), 5u);
}

TEST_F(AclListTools, SetuidEditorAndSearch) {
  const std::string prog = env_.fx.base() + "/su-prog";
  // Mode 04755 makes the file setuid. The add of "/no/such", which does not exist, fails with
  // 10078 rather than the duplicate's 10077.
  write_file(prog, "#!/bin/sh\n", 04755);
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {"setuidaclget", {}, 0, "SETUID Control List is empty.\n"},
      {"setuidacledit", {"-a", prog}, 0, "Program [" + prog + "] is added to SETUID Control List.\n\n"},
      {"setuidacledit", {"-a", prog, "-f", "Y"}, 255, "Error: Fail to add '" + prog + "' to SETUID Control List. [10077]\n"},
      {"setuidacledit", {"-a", "/no/such"}, 255, "Error: Fail to add '/no/such' to SETUID Control List. [10078]\n"},
      {"setuidaclget", {}, 0, "0:" + prog + "\n"},
      {"setuidacledit", {"-m", prog, "-f", "Y"}, 0, "Attributes of program [" + prog + "] is modified.\n\n"},
      {"setuidaclget", {"-p", prog}, 0, "'" + prog + " (1)' is registered in SETUID Control List.\n"},
      {"setuidaclget", {"-p", "/no"}, 0, "Can not find '/no' in SETUID Control List.\n"},
      {"setuidacledit", {"-m", prog}, 255, ""},
      {"setuidacledit", {"-d", prog, "-f", "Y"}, 255, ""},
      {"setuidacledit", {"-a", prog, "-d", prog}, 255, ""},
      {"setuidacledit", {"-d", prog}, 0, "Setuid prograom [" + prog + "] is deleted from SETUID Control List.\n\n"},
      {"setuidacledit", {"-d", prog}, 255, "Error: Fail to delete '" + prog + "' from SETUID Control List. [10076]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + (c.args.empty() ? "" : " " + c.args[0]));
    auto r = env_.run(c.tool, c.args);
    EXPECT_EQ(r.status, c.status);
    if (c.out.empty()) {
      // Every row with empty output is a refusal by setuidacledit, so the banner names that tool
      // directly.
      EXPECT_EQ(r.out.rfind("\n  setuidacledit v3.0.1\n\n  SETUID Control List management tool\n\n", 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
  ASSERT_EQ(env_.run("setuidacledit", {"-a", prog, "-f", "Y"}).status, 0);
  // After an add with -f Y the file line starts "1:". An add without -f was listed with "0:".
  EXPECT_EQ(data("acl_setuid"), "1:" + prog + "\n");
  // A capital Y is accepted as a yes here.
  auto r = confirm("setuidacledit", "Y");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("All of SETUID Control List is removed.\n\n"), std::string::npos);
  EXPECT_EQ(env_.run("setuidaclget").out, "SETUID Control List is empty.\n");

  // With standard input on a pty other than the console's /dev/tty1, the tool exits 1 and prints
  // the refusal on standard output.
  r = env_.run("setuidaclget", ToolCall{.in = ToolStdin::kOtherTty});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "setuidaclget: Permission denied\n");
}

// A killed writer's mark, then the list's file damaged by hand: the clear
// of the whole list needs nothing of the file and goes through, and the
// mark goes with it.
TEST_F(AclListTools, DeleteAllGoesThroughADamagedFileAndAKilledWritersMark) {
  const std::string prog = env_.fx.base() + "/su-prog";
  write_file(prog, "#!/bin/sh\n", 04755);
  ASSERT_EQ(env_.run("setuidacledit", {"-a", prog, "-f", "Y"}).status, 0);
  ASSERT_EQ(env_.run("killacledit", {"-a", "/bin/x", "-s", "HUP", "-f", "Y"}).status, 0);
  const struct {
    const char* tool;
    const char* file;
    const char* done;
  } cases[] = {{"setuidacledit", "acl_setuid", "All of SETUID Control List is removed.\n\n"},
               {"killacledit", "acl_kill", "All of KILL Deny List is deleted.\n\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const std::string file = env_.fx.kv_path("data", c.file);
    // The mark's name is "." + file + "_replace", e.g. ".acl_setuid_replace".
    const std::string mark = env_.fx.kv_path("data", std::string(".") + c.file + "_replace");
    write_file(mark, "", 0600);
    // Appends a line the list parser cannot read to the saved file.
    write_file(file, data(c.file) + "[garbage\n", 0644);
    const auto r = confirm(c.tool, "y");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find(c.done), std::string::npos) << r.out;
    // The delete-all leaves the file empty, and the damaged line goes with it.
    EXPECT_EQ(data(c.file), "");
    EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the mark stayed";
  }
}


// setuidacledit -a stopped inside its save (the module holds its program,
// the file not yet), a second name of the list's lock file made elsewhere,
// then a second add: every add answered as done is in the module and in
// acl_setuid, every add answered as failed is in neither.
TEST_F(AclListTools, ASecondNameOfTheLockFileLetsNoSecondEditorThrough) {
  std::vector<std::string> progs;
  for (const char* name : {"proga", "progb"}) {
    progs.push_back(env_.fx.base() + "/" + name);
    write_file(progs.back(), "#!/bin/sh\n", 04755);
  }
  const std::string out_path = env_.fx.base() + "/first.out";
  // The test closes its own descriptor right after start. The tool's output is read back from
  // out_path only for failure messages.
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(out, 0);
  // KV_TEST_STOP_AT makes the first add stop itself at policy_list_saving. start returns without
  // answering any prompt.
  const pid_t first = env_.start(
      "setuidacledit", ToolCall{.args = {"-a", progs[0]}, .extra_env = {"KV_TEST_STOP_AT=policy_list_saving"}}, out);
  ::close(out);
  // The first add must be stopped inside its save before the lock gets a second name. Otherwise
  // the second add would not race it.
  ASSERT_TRUE(wait_stopped(first, 60000)) << "the first add never stopped inside its save: " << read_file(out_path);
  const std::string lock = env_.fx.kv_path("data", ".acl_setuid_lock");
  const std::string elsewhere = env_.fx.base() + "/root-copy";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  // A hard link gives the lock file a second name in another directory. errno is shown if the link
  // fails.
  ASSERT_EQ(::link(lock.c_str(), (elsewhere + "/.acl_setuid_lock").c_str()), 0) << errno;
  // KV_TEST_LIST_LOCK_WAIT_MS=500 bounds how long the second add waits for the list lock. It can
  // then fail instead of hanging behind the stopped first add.
  const ToolResult second =
      env_.run("setuidacledit", ToolCall{.args = {"-a", progs[1]}, .extra_env = {"KV_TEST_LIST_LOCK_WAIT_MS=500"}});
  ::kill(first, SIGCONT);
  int st = 0;
  ASSERT_TRUE(test::wait_child(first, &st, 0, 60000, "the first tool's end"));
  ASSERT_TRUE(WIFEXITED(st)) << st;
  // statuses[i] pairs with progs[i]: index 0 is the stopped add, index 1 the second.
  const int statuses[] = {WEXITSTATUS(st), second.status};
  const std::string module = env_.run("setuidaclget").out;
  const std::string file = data("acl_setuid");
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(progs[i]);
    // Matching ":" + path + "\n" skips the flag before the colon, both in the get output and in
    // acl_setuid.
    const bool in_module = module.find(":" + progs[i] + "\n") != std::string::npos;
    const bool in_file = file.find(":" + progs[i] + "\n") != std::string::npos;
    // An add reported as done must be in both places, and a failed one in neither. A split between
    // module and file fails either way.
    if (statuses[i] == 0) {
      EXPECT_TRUE(in_module && in_file) << "answered as added, module:\n" << module << "file:\n" << file;
    } else {
      EXPECT_FALSE(in_module || in_file) << "answered as failed, module:\n" << module << "file:\n" << file;
    }
  }
  // The stopped add held the lock and must have succeeded whatever happened to the second.
  EXPECT_EQ(statuses[0], 0) << read_file(out_path);
}

}  // namespace
}  // namespace kv::test
