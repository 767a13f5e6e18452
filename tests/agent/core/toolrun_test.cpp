#include "core/toolrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../agent_env.h"
#include "bounded_call.h"
#include "console_client.h"
#include "core/messages.h"
#include "core/wire.h"
#include "fixture_root.h"
#include "proc_wait.h"
#include "kv/hostpath.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::ConsoleClient;
using test::ConsoleReply;

class ToolRun : public ::testing::Test {
 protected:
  // A stand-in program: a shell script in sbin of the fixture root.
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = fx_.kv_path("sbin", name);
    test::write_file(path, "#!/bin/sh\n" + body + "\n", 0755);
    return path;
  }

  // run_tool_stream of cmdline under id, started in a child of its own:
  // the test talks to it as the console does and then takes its result.
  std::unique_ptr<test::BoundedChild> start_stream(int id, const std::string& cmdline, int deadline_ms = 0) {
    return std::make_unique<test::BoundedChild>(
        [&, id, cmdline, deadline_ms](int) { return run_tool_stream(pair_.agent, id, cmdline, deadline_ms) + 1; });
  }
  // The stream's result, or -9 when it did not end within the limit.
  static int result_of(test::BoundedChild& agent) {
    const std::optional<int> status = agent.wait(kCallLimitMs);
    EXPECT_TRUE(status.has_value()) << "the run did not end within " << kCallLimitMs << " ms";
    return status ? *status - 1 : -9;
  }

  // run_tool_stream of cmdline under id, the console reading the agent's
  // way: the result and what the console gathered.
  std::pair<int, ConsoleReply> stream(int id, const std::string& cmdline, int deadline_ms = 0) {
    auto agent = start_stream(id, cmdline, deadline_ms);
    ConsoleReply reply = pair_.console->read_reply();
    return {result_of(*agent), std::move(reply)};
  }

  // A run's result, its errno's text when it failed or timed out, and
  // what it gathered (out): worked out in a child with its own limit, so a
  // deadline that never fires fails the test in seconds.
  // then, when given, looks at what the run left behind from inside that
  // child, and its text follows.
  static std::string outcome_within(const std::function<int(std::string&)>& run,
                                    const std::function<std::string()>& then = nullptr,
                                    int limit_ms = kCallLimitMs) {
    const auto got = test::text_within(limit_ms, [&] {
      std::string out = "stale";
      errno = 0;
      const int r = run(out);
      const std::string text = std::to_string(r) + (r == 1 ? "" : std::string(" ") + std::strerror(errno)) + "|" + out;
      return then ? text + then() : text;
    });
    return got ? *got : "did not end within " + std::to_string(limit_ms) + " ms";
  }
  static std::string timed_out(const std::string& out) {
    return std::string("0 ") + std::strerror(ETIMEDOUT) + "|" + out;
  }

  // How long a call the test waits on may take before the test fails: far
  // more than any deadline the tests set, far less than ctest's time-out.
  static constexpr int kCallLimitMs = 10000;

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
};

TEST(ToolCommandTable, RowsInOrderAndEndRow) {
  const auto table = tool_command_table();
  ASSERT_EQ(table.size(), 82u);
  EXPECT_EQ(table[0].id, 127);
  EXPECT_EQ(table[81].id, 0);
  EXPECT_EQ(table[81].name, nullptr);
  struct Want {
    int row, id;
    const char* name;
    int32_t kind;
    const char* tool;
    const char* args;
  };
  const Want wants[] = {
      {8, 144, "GET_IPS", kToolSbin, "moduleconf", "-x"},
      {12, 153, "CLR_FILES", kToolSbin, "flabelset", "-x -r"},
      {13, 156, "GET_PS", kToolBin, "proclist", "-x -e -f"},
      {16, 162, "ADD_MU", kToolSbin, "secuseradd", nullptr},
      {29, 185, "IPF_PKGCHECK", kToolSbin, "fwcontrol", "pkgcheck"},
      {40, 210, "GET_SULOG", kToolSbin, "sulog", "-x"},
      {48, 301, "GET_SYSINFO", kToolSbin, "hostinfo", "-class"},
      {68, 205, "LOG_CMD_LIST", kToolNone, nullptr, nullptr},
      {69, 132, "CH_SSL2TEXT", kToolNone, nullptr, nullptr},
      {70, 1103, "ADD_SYS_ACCT", kToolAbsolute, "/usr/sbin/useradd", nullptr},
      {78, 1183, "CMD_GET_LSOF_ADDR", kToolSbin, "lsof", "-i"},
      {80, 1321, "SET_OPRMODE", kToolNone, nullptr, nullptr},
  };
  for (const Want& w : wants) {
    const ToolCommandRow& r = table[static_cast<std::size_t>(w.row)];
    SCOPED_TRACE(w.name);
    EXPECT_EQ(r.id, w.id);
    EXPECT_STREQ(r.name, w.name);
    EXPECT_EQ(r.kind, w.kind);
    EXPECT_STREQ(r.tool, w.tool);
    EXPECT_EQ(r.has_args, w.args != nullptr ? 1 : 0);
    EXPECT_STREQ(r.args, w.args);
  }
}

TEST_F(ToolRun, FindBuildsTheCommandLineOfEachKind) {
  script("sulog", "exit 0");
  test::write_file(fx_.kv_path("bin", "proclist"), "", 0755);
  ::mkdir(fx_.sys_path("/usr").c_str(), 0755);
  ::mkdir(fx_.sys_path("/usr/sbin").c_str(), 0755);
  test::write_file(fx_.sys_path("/usr/sbin/useradd"), "", 0755);

  std::string cmd;
  EXPECT_EQ(find_tool_command(210, cmd), 40);
  EXPECT_EQ(cmd, fx_.kv_path("sbin", "sulog") + " -x");
  EXPECT_EQ(find_tool_command(156, cmd), 13);
  EXPECT_EQ(cmd, fx_.kv_path("bin", "proclist") + " -x -e -f");
  EXPECT_EQ(find_tool_command(1103, cmd), 70);
  EXPECT_EQ(cmd, host_path("/usr/sbin/useradd"));

  // Without a program the line is left as it was.
  cmd = "kept";
  EXPECT_EQ(find_tool_command(129, cmd), 2);
  EXPECT_EQ(cmd, "kept");
  EXPECT_EQ(find_tool_command(127, cmd), 0);
  EXPECT_EQ(find_tool_command(999, cmd), 0);
  EXPECT_EQ(cmd, "kept");
}

TEST_F(ToolRun, FindRefusesAMissingOrIrregularProgram) {
  std::string cmd = "kept";
  errno = 0;
  EXPECT_EQ(find_tool_command(1105, cmd), -1);  // /usr/sbin/userdel is not in the fixture
  EXPECT_EQ(errno, ENOENT);
  ::mkdir(fx_.kv_path("sbin", "lsof").c_str(), 0755);
  EXPECT_EQ(find_tool_command(1181, cmd), -1);
  EXPECT_EQ(errno, static_cast<int>(AgentError::kInvalidCommandFile));
  EXPECT_EQ(cmd, "kept");
}

TEST(ToolCommandSplit, FieldsQuotesAndLimits) {
  struct Case {
    std::string line;
    int result;
    std::vector<std::string> argv;
  };
  const std::string sixty_three = "/bin/x" + [] {
    std::string s;
    for (int i = 1; i < 63; ++i) s += " a";
    return s;
  }();
  const Case cases[] = {
      {"/bin/x \"a b\"", 1, {"/bin/x", "a b"}},
      {"/bin/x a  b", 1, {"/bin/x", "a", "", "b"}},
      {"/bin/x \"a b", 1, {"/bin/x", "a b"}},
      {"/bin/x it's \"q\"", 1, {"/bin/x", "it's \"q\""}},
      {sixty_three, 1, std::vector<std::string>(63, "a")},
      {sixty_three + " a", 0, {}},
      {"/bin/x " + std::string(1016, 'y'), 1, {"/bin/x", std::string(1016, 'y')}},
      {"/bin/x " + std::string(1017, 'y'), 0, {}},
      {"", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    std::vector<std::string> argv;
    errno = 0;
    EXPECT_EQ(split_tool_command(c.line, argv), c.result);
    if (c.result != 1) {
      EXPECT_NE(errno, 0);
      EXPECT_TRUE(argv.empty());
      continue;
    }
    if (c.argv.size() == 63) {
      ASSERT_EQ(argv.size(), 63u);
      EXPECT_EQ(argv[0], "/bin/x");
      continue;
    }
    EXPECT_EQ(argv, c.argv);
  }
  std::vector<std::string> argv;
  errno = 0;
  EXPECT_EQ(split_tool_command(sixty_three + " a", argv), 0);
  EXPECT_EQ(errno, E2BIG);
}

TEST_F(ToolRun, RunToolPassesArgumentsAndMapsTheStatus) {
  const std::string out = fx_.base() + "/args";
  const std::string argv_dump = script("dump", "printf '%s|' \"$#\" \"$@\" > " + out);
  EXPECT_EQ(run_tool(argv_dump + " -x \"a b\" c"), 1);
  EXPECT_EQ(test::read_file(out), "3|-x|a b|c|");

  struct Case {
    const char* body;
    int result;
    int err;  // errno after -1
  };
  const Case cases[] = {
      {"exit 0", 1, 0},
      {"exit 9", -1, 9},
      {"kill -9 $$", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string prog = script("status", c.body);
    errno = 0;
    EXPECT_EQ(run_tool(prog), c.result);
    if (c.result == -1) {
      EXPECT_EQ(errno, c.err);
    }
  }
  // A program that cannot be executed is the runner's own failure (10019),
  // never an exit status: a tool that exits 2, 13 or 20 is told apart from a
  // missing file, a file without the execute bit or a path through a file.
  const std::string plain = fx_.kv_path("sbin", "plain");
  test::write_file(plain, "#!/bin/sh\nexit 0\n", 0644);
  for (const std::string& prog : {fx_.kv_path("sbin", "absent"), plain, plain + "/x"}) {
    SCOPED_TRACE(prog);
    errno = 0;
    EXPECT_EQ(run_tool(prog), -1);
    EXPECT_EQ(errno, 10019);
    std::string out = "stale";
    errno = 0;
    EXPECT_EQ(run_tool_output(prog, out, 64), -1);
    EXPECT_EQ(errno, 10019);
    EXPECT_EQ(out, "");
  }
  for (int status : {2, 13, 20}) {
    errno = 0;
    EXPECT_EQ(run_tool(script("exits", "exit " + std::to_string(status))), -1);
    EXPECT_EQ(errno, status);
  }
  // Refused lines are not run at all.
  errno = 0;
  EXPECT_EQ(run_tool(argv_dump + " " + std::string(1100, 'z')), 0);
  EXPECT_EQ(errno, E2BIG);
}

TEST_F(ToolRun, OutputIsGatheredUpToItsLimit) {
  std::string out = "stale";
  EXPECT_EQ(run_tool_output(script("say", "printf 'one\\ntwo\\n'; exit 0"), out, 64), 1);
  EXPECT_EQ(out, "one\ntwo\n");
  errno = 0;
  EXPECT_EQ(run_tool_output(script("fail", "echo partial; exit 3"), out, 64), -1);
  EXPECT_EQ(errno, 3);
  EXPECT_EQ(out, "partial\n");
  // A program that says more than the limit is ended and nothing is kept.
  errno = 0;
  EXPECT_EQ(run_tool_output(script("flood", "yes"), out, 4096), 0);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(out, "");
}

TEST_F(ToolRun, ToolsInheritNoDescriptorOfTheAgent) {
  const int fd = ::open("/dev/null", O_RDONLY);  // no close-on-exec, like a console socket
  ASSERT_GE(fd, 3);
  const std::string prog = script("fdcheck", "test -e /proc/self/fd/" + std::to_string(fd) + " && exit 3; exit 0");
  EXPECT_EQ(run_tool(prog), 1);
  ::close(fd);
}

TEST_F(ToolRun, StreamSendsAcknowledgedFragmentsThenFin) {
  // 20,000 bytes in lines of 100.
  const std::string prog = script("sulog", "i=0; while [ $i -lt 200 ]; do printf '%099d\\n' $i; i=$((i+1)); done");
  auto [result, reply] = stream(210, prog + " -x");
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  EXPECT_FALSE(reply.text);
  ASSERT_EQ(reply.data.size(), 20000u);
  EXPECT_EQ(reply.data.substr(0, 100), std::string(98, '0') + "0\n");
  ASSERT_GE(reply.fragments.size(), 3u);
  for (std::size_t i = 0; i < reply.fragments.size(); ++i) {
    EXPECT_EQ(reply.fragments[i].cmd_id, 210u);
    EXPECT_LE(reply.fragments[i].payload.size(), 8191u);
    EXPECT_EQ(reply.fragments[i].flag, i + 1 < reply.fragments.size() ? 1u : 0u);
  }
}

TEST_F(ToolRun, StreamErrorLinesBecomeTheFailureReply) {
  struct Case {
    const char* name;
    std::string body;
    std::string text;
    std::size_t data_before;
  };
  const Case cases[] = {
      {"lower case", "echo 'error: bad date'", "Fail to execute a command :  bad date\n", 0},
      {"library prefix", "echo 'korvandel: error:No permission.'", "Fail to execute a command : No permission.\n", 0},
      {"after fragments",
       "i=0; while [ $i -lt 100 ]; do printf '%099d\\n' $i; i=$((i+1)); done; echo 'Error: late'",
       "Fail to execute a command :  late\n", 8100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prog = script("failing", c.body);
    auto [result, reply] = stream(213, prog);
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(reply.fin);
    ASSERT_TRUE(reply.text);
    EXPECT_EQ(reply.text->cmd_id, ConsoleClient::kText);
    EXPECT_EQ(reply.text->payload, c.text);
    EXPECT_EQ(reply.data.size(), c.data_before);
  }
}

// A line longer than a row is one row, cut: the rest of it, even one that
// reads like an error line, never becomes a line of its own.
TEST_F(ToolRun, ALongLineIsOneRowAndItsTailNeverAnErrorLine) {
  const struct {
    std::size_t lead;
    std::string tail;
  } cases[] = {{1023, "Error: forged"}, {1100, "error: forged"}, {5000, "x\nError"}, {2046, "\nok"}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.lead);
    const std::string prog =
        script("longline", "head -c " + std::to_string(t.lead) + " /dev/zero | tr '\\0' a; printf '" + t.tail + "\\nnext\\n'");
    auto [result, reply] = stream(209, prog);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(reply.fin);
    EXPECT_FALSE(reply.text);
    const std::string rest = t.tail.find('\n') == std::string::npos ? "" : t.tail.substr(t.tail.find('\n') + 1) + "\n";
    EXPECT_EQ(reply.data, std::string(1022, 'a') + "\n" + rest + "next\n");
  }
}

TEST_F(ToolRun, StreamOfNoOutputIsAnEmptyReply) {
  const std::string quiet = script("quiet", "exit 0");
  for (const std::string& cmd : {quiet, fx_.kv_path("sbin", "absent")}) {
    SCOPED_TRACE(cmd);
    auto [result, reply] = stream(209, cmd);
    EXPECT_EQ(result, 1);
    EXPECT_TRUE(reply.fin);
    ASSERT_EQ(reply.fragments.size(), 1u);
    EXPECT_EQ(reply.fragments[0].length, 0u);
  }
}

TEST_F(ToolRun, StreamStopEndsWithFinAndTheToolEnds) {
  const std::string pid_file = fx_.base() + "/endless.pid";
  const std::string prog = script("endless", "echo $$ > " + pid_file + "; while :; do echo line; done");
  auto agent = start_stream(1181, prog);
  auto first = pair_.console->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->flag, 1u);
  ASSERT_TRUE(pair_.console->stop());
  auto fin = pair_.console->recv();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->cmd_id, ConsoleClient::kFin);
  EXPECT_EQ(result_of(*agent), 1);  // returns only once the tool has been waited for
  EXPECT_TRUE(pair_.console->quiet_for(200));
}

TEST_F(ToolRun, StreamWithoutAcknowledgementIsAnswered10069) {
  const std::string prog = script("long", "i=0; while [ $i -lt 100 ]; do printf '%099d\\n' $i; i=$((i+1)); done");
  auto agent = start_stream(1182, prog);
  auto first = pair_.console->recv();
  ASSERT_TRUE(first);
  ASSERT_TRUE(pair_.console->send(777, 0));
  EXPECT_EQ(pair_.text_reply(), "ACK is not received. Abort sending data..");
  EXPECT_EQ(result_of(*agent), 0);
}

// The reply ended before the program's output did (its error line, the
// console's stop, no acknowledgement) and the program runs on without a
// word: it is ended with its group soon after, never held the session to
// its deadline.
TEST_F(ToolRun, AProgramThatRunsOnAfterItsReplyEndedIsEnded) {
  const std::string pid_file = fx_.base() + "/runs_on.pid";
  const std::string rows = "i=0; while [ $i -lt 100 ]; do printf '%099d\\n' $i; i=$((i+1)); done; ";
  const struct {
    const char* way;
    std::string body;
    int answer;  // 0 the error line, 102 a stop, 777 no acknowledgement
    int result;
  } cases[] = {
      {"error line", "echo 'Error: gone'; ", 0, 0},
      {"stop", rows, 102, 1},
      {"no acknowledgement", rows, 777, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.way);
    ::unlink(pid_file.c_str());
    const std::string prog = script("runs_on", "echo $$ > " + pid_file + "; " + c.body + "exec sleep 60");
    auto agent = start_stream(209, prog, 60000);
    if (c.answer == 0) {
      EXPECT_EQ(pair_.text_reply(), "Fail to execute a command :  gone\n");
    } else {
      auto first = pair_.console->recv();
      ASSERT_TRUE(first);
      ASSERT_TRUE(pair_.console->send(static_cast<uint32_t>(c.answer), 0));
    }
    EXPECT_EQ(result_of(*agent), c.result) << "the run waited for the program's deadline";
    const pid_t pid = static_cast<pid_t>(std::atoi(test::read_file(pid_file).c_str()));
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the program runs on";
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
}

// A streamed program that closes its output and runs on: the output is
// over, and so is the program, before the reply's FIN comes.
TEST_F(ToolRun, AProgramThatClosesItsOutputIsEndedBeforeTheFin) {
  const std::string pid_file = fx_.base() + "/closes.pid";
  const std::string prog = script("closes", "echo $$ > " + pid_file + "; echo row; exec >&-; exec sleep 60");
  auto agent = start_stream(209, prog, 60000);
  const ConsoleReply reply = pair_.console->read_reply();
  EXPECT_TRUE(reply.fin);
  const pid_t pid = static_cast<pid_t>(std::atoi(test::read_file(pid_file).c_str()));
  ASSERT_GT(pid, 0);
  EXPECT_NE(::kill(pid, 0), 0) << "the program still ran as the FIN came";
  EXPECT_EQ(result_of(*agent), 1);
  if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
}

// A program waited for while the session's connection is shut down (as a
// session's end shuts it) is ended at once, not at its deadline.
TEST_F(ToolRun, AWaitEndsItsProgramOnceTheConsoleIsGone) {
  const std::string pid_file = fx_.base() + "/waited.pid";
  const std::string prog = script("waited", "echo $$ > " + pid_file + "; exec sleep 60");
  int started[2];
  ASSERT_EQ(::pipe(started), 0);
  test::BoundedChild agent([&](int) {
    ::close(started[0]);
    set_tool_console_fd(pair_.agent.fd);
    ToolProcess p;
    const bool ok = p.start({prog}, -1, -1, -1, 60000);
    (void)!::write(started[1], ok ? "1" : "0", 1);
    ::close(started[1]);
    errno = 0;
    const int r = p.wait();
    return ok && r == 0 && errno == ECONNRESET ? 1 : 2;
  });
  ::close(started[1]);
  char c = 0;
  ASSERT_EQ(::kv::test::byte_within(started[0], &c), 1) << "the program did not start within 60 s";
  ::close(started[0]);
  ASSERT_EQ(c, '1');
  ::shutdown(pair_.agent.fd, SHUT_RDWR);
  EXPECT_EQ(agent.wait(kCallLimitMs), 1) << "the wait went on after the connection's end";
  const pid_t pid = static_cast<pid_t>(std::atoi(test::read_file(pid_file).c_str()));
  if (pid > 0) {
    EXPECT_NE(::kill(pid, 0), 0) << "the program runs on";
    if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
  }
}

// A program past its deadline is ended with everything it started, and the
// run answers ETIMEDOUT as a program ended by a signal, whichever way it
// was run; a program that ends in time keeps its own result.
TEST_F(ToolRun, AProgramPastItsDeadlineIsEndedWithItsGroup) {
  const std::string pid_file = fx_.base() + "/sleeper.pid";
  const std::string leader_file = fx_.base() + "/leader.pid";
  // The child holds standard output open, as a stuck helper would; both
  // ignore SIGTERM.
  const std::string hung = script("hung", "trap '' TERM; echo $$ > " + leader_file + "; sleep 600 & echo $! > " +
                                              pid_file + "; wait");
  const auto sleeper_gone = [&] {
    const std::string stat = "/proc/" + test::read_file(pid_file).substr(0, test::read_file(pid_file).find('\n')) +
                             "/stat";
    // Killed: gone, or a zombie until whoever inherited it reaps it.
    return test::true_within(std::chrono::seconds(60), [&] {
      const std::string st = test::read_file(stat);
      const std::size_t paren = st.rfind(')');
      return st.empty() || (paren != std::string::npos && st.compare(paren, 3, ") Z") == 0);
    });
  };
  // What each way gathers (its output, its error output) starts empty; the
  // others leave it as it was.
  struct Case {
    const char* how;
    std::function<int(std::string&)> run;
    std::string out;
  };
  const Case cases[] = {
      {"run_tool", [&](std::string&) { return run_tool(hung, 300); }, "stale"},
      {"run_tool argv", [&](std::string&) { return run_tool(std::vector<std::string>{hung}, 300); }, "stale"},
      {"run_tool_output", [&](std::string& out) { return run_tool_output(hung, out, 1024, 300); }, ""},
      {"run_tool_input", [&](std::string& err) { return run_tool_input({hung}, "input", err, 300); }, ""},
  };
  // The program itself is reaped: no zombie of it is left.
  const auto leader_reaped = [&]() -> std::string {
    const std::string leader = test::read_file(leader_file);
    if (leader.empty()) return " (the program never started)";
    return ::waitpid(std::stoi(leader), nullptr, WNOHANG) == -1 && errno == ECHILD ? "" : " (the program is left a zombie)";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ::unlink(pid_file.c_str());
    ::unlink(leader_file.c_str());
    EXPECT_EQ(outcome_within(c.run, leader_reaped), timed_out(c.out));
    EXPECT_TRUE(sleeper_gone());
  }

  // In time: the program's own answers, however short the deadline left.
  std::string out;
  EXPECT_EQ(run_tool(script("quick", "exit 0"), 5000), 1);
  errno = 0;
  EXPECT_EQ(run_tool(script("quick7", "exit 7"), 5000), -1);
  EXPECT_EQ(errno, 7);
  EXPECT_EQ(run_tool_output(script("says", "echo hello"), out, 64, 5000), 1);
  EXPECT_EQ(out, "hello\n");
  errno = 0;
  EXPECT_EQ(run_tool(fx_.kv_path("sbin", "absent"), 5000), -1);
  EXPECT_EQ(errno, 10019);
}

// A program that exits at once but leaves a child holding its output pipe
// is answered by its own exit, not after the whole deadline.
TEST_F(ToolRun, AChildLeftHoldingThePipeDoesNotMakeTheProgramLate) {
  const std::string pid_file = fx_.base() + "/left.pid";
  const std::string prog = script("leaves", "sleep 600 & echo $! > " + pid_file + "; echo row; exit 3");
  const auto end_child = [&] {
    const std::string pid = test::read_file(pid_file);
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
    ::unlink(pid_file.c_str());
  };
  // A deadline far past the limit the test waits: a run that waited for the
  // pipe to close would fail the test, not merely be slow.
  constexpr int kLong = 4 * kCallLimitMs;
  EXPECT_EQ(outcome_within([&](std::string& out) { return run_tool_output(prog, out, 1024, kLong); }),
            std::string("-1 ") + std::strerror(3) + "|row\n");
  end_child();
  const auto [result, reply] = stream(188, prog, kLong);
  EXPECT_EQ(result, 1);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "row\n");
  end_child();
  // A daemon's start that failed with its child still holding the output:
  // what it said is kept, and its exit answers.
  EXPECT_EQ(outcome_within([&](std::string& said) { return run_tool_detaching({prog}, kLong, &said); }),
            std::string("-1 ") + std::strerror(3) + "|row\n");
  end_child();
  // One that stops instead of ending is answered at its deadline.
  const std::string stops = script("stops", "echo said; kill -STOP $$");
  EXPECT_EQ(outcome_within([&](std::string& said) { return run_tool_detaching({stops}, 300, &said); }),
            timed_out("said\n"));
}

// Every run has a deadline: without one of its own, the standard one.
TEST_F(ToolRun, ARunWithoutADeadlineGetsTheStandardOne) {
  const std::string hung = script("hung", "exec sleep 600");
  ::setenv("KV_TEST_TOOL_DEADLINE_MS", "300", 1);
  EXPECT_EQ(outcome_within([&](std::string&) { return run_tool(hung); }), timed_out("stale"));
  EXPECT_EQ(outcome_within([&](std::string& out) { return run_tool_output(hung, out, 64); }), timed_out(""));
  EXPECT_EQ(log_tool_deadline_ms(), 300);
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
  EXPECT_EQ(log_tool_deadline_ms(), 300000);
}

// ---- A change's windows: it runs while it works -----------------------------

// A bash script (its loops need no program of their own and no command
// substitution, so no file is read or written while they turn): the body
// after a helper that busies the CPU until the given milliseconds passed.
std::string busy_script(const std::string& body) {
  return "#!/bin/bash\n"
         "busy_ms() { local t=${EPOCHREALTIME/./}; local end=$((10#$t + $1 * 1000));"
         " while t=${EPOCHREALTIME/./}; ((10#$t < end)); do :; done; }\n" +
         body + "\n";
}

// A change whose work reads and writes no file (label calls, directory
// walks, attribute changes: here the CPU alone) runs past many deadlines
// while it works, also where the work is its child's; it is answered by its
// own exit.
TEST_F(ToolRun, AChangeThatWorksWithoutFileReadsOrWritesRunsWhileItWorks) {
  constexpr int kDeadlineMs = 300;
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"its own work", "busy_ms 1500\nexit 0"},
      {"its child's work, while it waits", "( busy_ms 1500 )\nexit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prog = fx_.kv_path("sbin", "worker");
    test::write_file(prog, busy_script(c.body), 0755);
    EXPECT_EQ(outcome_within([&](std::string&) {
                return run_tool(std::vector<std::string>{prog}, kDeadlineMs, ToolBound::kWhileProgressing);
              }),
              "1|stale");
  }
}

// Its first window is earned like the others: what a program reads as it
// starts is no work, and one hung from its start ends at its first
// deadline, given no window more.
TEST_F(ToolRun, AChangeHungFromItsStartEndsAtItsFirstDeadline) {
  constexpr int kDeadlineMs = 1000;
  const std::string hung[] = {
      script("hung", "exec sleep 600"),
      script("readsthenhangs", "cat /etc/services /etc/passwd > /dev/null 2>&1; exec sleep 600"),
  };
  for (const std::string& prog : hung) {
    SCOPED_TRACE(prog);
    const std::size_t log_before = fx_.read_syslog().size();
    const int64_t start = test::clock_ms();
    EXPECT_EQ(outcome_within([&](std::string&) {
                return run_tool(std::vector<std::string>{prog}, kDeadlineMs, ToolBound::kWhileProgressing);
              }),
              timed_out("stale"));
    EXPECT_LT(test::clock_ms() - start, 2 * kDeadlineMs) << "it was given a second window";
    EXPECT_EQ(fx_.read_syslog().find("still making progress", log_before), std::string::npos);
  }
}

// However long it keeps working, a change ends at its cap of windows: here
// one that would work for ever (writing, the sign of work the runner sees
// soonest on a loaded machine; it stops by itself well past the cap, so a
// missing cap fails the test rather than hanging it), and that shows it
// worked up to shortly before the cap.
TEST_F(ToolRun, AChangeThatNeverStopsWorkingEndsAtItsCapOfWindows) {
  // Long enough that a writer starved by a loaded machine still shows work
  // in every window.
  constexpr int kDeadlineMs = 400;
  constexpr int kCapMs = kDeadlineMs * kToolProgressWindows;
  const std::string near_cap = fx_.base() + "/near-cap";
  const std::string written = fx_.base() + "/written";
  const std::string prog = fx_.kv_path("sbin", "forever");
  const std::string writes = "writes_ms() { local t=${EPOCHREALTIME/./}; local end=$((10#$t + $1 * 1000));"
                             " while t=${EPOCHREALTIME/./}; ((10#$t < end)); do printf . >> " + written + "; done; }\n";
  test::write_file(prog,
                   busy_script(writes + "writes_ms " + std::to_string(kCapMs - 5 * kDeadlineMs) + "\n: > " +
                               near_cap + "\nwrites_ms " + std::to_string(kCapMs / 2) + "\nexit 0"),
                   0755);
  EXPECT_EQ(outcome_within(
                [&](std::string&) {
                  return run_tool(std::vector<std::string>{prog}, kDeadlineMs, ToolBound::kWhileProgressing);
                },
                nullptr, kCapMs + kCallLimitMs),
            timed_out("stale"));
  EXPECT_EQ(::access(near_cap.c_str(), F_OK), 0) << "it was cut before its cap";
}

// A change that runs while it works is told its report pipe: the
// descriptor and the pipe's inode; any other run is told none, whatever the
// agent's own environment holds.
TEST_F(ToolRun, OnlyAChangeThatRunsWhileItWorksIsToldItsReportPipe) {
  const std::string out = fx_.base() + "/told";
  const std::string prog = fx_.kv_path("sbin", "told");
  test::write_file(prog,
                   "#!/bin/bash\nv=$KV_PROGRESS_FD\nif [ -z \"$v\" ]; then echo none > " + out +
                       "; exit 0; fi\nfd=${v%%:*}; ino=${v#*:}\n"
                       "if [ -p /proc/$$/fd/$fd ] && [ \"$(stat -L -c %i /proc/$$/fd/$fd)\" = \"$ino\" ]; then\n"
                       "  echo \"pipe $fd\" > " + out + "\nelse\n  echo \"not the pipe: $v\" > " + out + "\nfi\n",
                   0755);
  ::setenv("KV_PROGRESS_FD", "9:1", 1);
  struct Case {
    ToolBound bound;
    const char* told;
  };
  const Case cases[] = {{ToolBound::kFixed, "none\n"}, {ToolBound::kWhileProgressing, "pipe 3\n"}};
  for (const Case& c : cases) {
    ::unlink(out.c_str());
    EXPECT_EQ(run_tool(std::vector<std::string>{prog}, 5000, c.bound), 1);
    EXPECT_EQ(test::read_file(out), c.told);
  }
  ::unsetenv("KV_PROGRESS_FD");
}

// A change whose starter is stopped is looked at by the agent's watch once
// its deadline and the grace have passed: one that works runs on to its own
// end, one hung from its start is ended then.
TEST_F(ToolRun, TheWatchKeepsAWorkingChangeOfAStoppedStarterRunning) {
  constexpr int kDeadlineMs = 300;
  const std::string done = fx_.base() + "/done";
  const std::string pid_file = fx_.base() + "/prog.pid";
  struct Case {
    const char* name;
    std::string body;
    bool works;
  };
  const Case cases[] = {
      {"working", "echo $$ > " + pid_file + "\nbusy_ms 2000\n: > " + done + "\nexit 0", true},
      {"hung", "echo $$ > " + pid_file + "\nexec sleep 600", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(done.c_str());
    ::unlink(pid_file.c_str());
    const std::string prog = fx_.kv_path("sbin", "change");
    test::write_file(prog, busy_script(c.body), 0755);
    test::BoundedChild child([&](int) -> int {
      install_program_table();
      const pid_t session = ::fork();
      if (session < 0) return 2;
      if (session == 0) {
        ::setenv("KV_TEST_TOOL_DEADLINE_MS", std::to_string(kDeadlineMs).c_str(), 1);
        set_programs_change_state(true);
        ToolProcess p;
        p.set_bound(ToolBound::kWhileProgressing);
        if (!p.start({prog}, -1, -1, -1, 0)) ::_exit(1);
        while (::access(pid_file.c_str(), F_OK) != 0) ::usleep(1000);
        ::raise(SIGSTOP);
        ::_exit(0);
      }
      int st = 0;
      for (const int64_t end = test::clock_ms() + 20000; ::waitpid(session, &st, WUNTRACED | WNOHANG) != session;) {
        if (test::clock_ms() > end) return 3;
        ::usleep(1000);
      }
      const int64_t stopped = test::clock_ms();
      const pid_t program = static_cast<pid_t>(std::atoi(test::read_file(pid_file).c_str()));
      if (program <= 0) return 3;
      while (test::running(program) && test::clock_ms() < stopped + 8000) {
        watch_program_deadlines();
        ::usleep(10000);
      }
      const bool ended = !test::running(program);
      const int64_t took = test::clock_ms() - stopped;
      ::kill(program, SIGKILL);
      ::kill(session, SIGKILL);
      ::waitpid(session, nullptr, 0);
      if (c.works) return ::access(done.c_str(), F_OK) == 0 ? 0 : 4;
      return ended && took < kDeadlineMs + kToolDrainMs + 2000 ? 0 : 5;
    });
    const std::optional<int> r = child.wait(30000);
    ASSERT_TRUE(r.has_value()) << "the scenario did not end within 30 s";
    EXPECT_EQ(*r, 0) << (*r == 4   ? "the working change was ended before its work was done"
                         : *r == 5 ? "the hung change outlived its deadline and the grace by 2 s"
                                   : "the scenario failed at step " + std::to_string(*r));
  }
}

TEST_F(ToolRun, AStreamPastItsDeadlineEndsWithTheReason) {
  const std::string prog = script("slowlist", "echo first; exec sleep 600");
  const auto [result, reply] = stream(188, prog, 300);
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, std::string("Fail to execute a command : ") + std::strerror(ETIMEDOUT));
}

// Output that never ends is cut off at the deadline, whether the program
// writes it or a child it left behind after it exited; the console gets the
// reason, not an endless reply.
TEST_F(ToolRun, OutputWithoutEndIsCutOffAtTheDeadline) {
  struct Case {
    const char* name;
    const char* body;
  };
  const Case cases[] = {
      {"the program", "exec yes"},
      // The child writes before the program exits: one that had not started
      // by the deadline would leave an output that ended in time (FIN).
      {"a child left writing",
       "m=$0.started; rm -f $m; (echo first; : > $m; exec yes) & while [ ! -e $m ]; do sleep 0.01; done; exit 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prog = script("flood", c.body);
    auto agent = start_stream(188, prog, 300);
    // The console takes every fragment; after 10 s it gives up with a stop.
    const auto t0 = std::chrono::steady_clock::now();
    std::optional<test::WireMessage> last;
    while (auto m = pair_.console->recv()) {
      if (m->cmd_id == ConsoleClient::kText || m->cmd_id == ConsoleClient::kFin) {
        last = std::move(m);
        break;
      }
      if (std::chrono::steady_clock::now() - t0 > std::chrono::seconds(10))
        pair_.console->stop();
      else
        pair_.console->ack();
    }
    EXPECT_EQ(result_of(*agent), 0);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->cmd_id, ConsoleClient::kText);
    EXPECT_EQ(last->payload, std::string("Fail to execute a command : ") + std::strerror(ETIMEDOUT));
  }
}

// The processes of group pgid that still run (a zombie has ended).
std::vector<pid_t> live_members_of(pid_t pgid) {
  std::vector<pid_t> live;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return live;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = test::read_file(std::string("/proc/") + e->d_name + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') live.push_back(static_cast<pid_t>(std::atoi(e->d_name)));
  }
  ::closedir(d);
  return live;
}

// Whatever a program started ends with it: a child it leaves behind, which
// ignores SIGPIPE and writes on every 10 ms, is gone once the command has
// answered, whether its output was read to its end (the drain after the
// program exited, or the deadline) or the console stopped reading it.
TEST_F(ToolRun, AChildTheProgramLeftEndsWithTheCommand) {
  const std::string leader_file = fx_.base() + "/leader.pid";
  const std::string prog = script("leaves", "echo $$ > " + leader_file +
                                                "; (trap '' PIPE; while :; do printf '%0999d\\n' 0; sleep 0.01; done) "
                                                "2>/dev/null &\necho row; exit 0");
  struct Case {
    const char* how;
    std::function<void()> run;
  };
  const Case cases[] = {
      // Whether the output counts as over once the program exited or runs
      // into the deadline depends on when the child writes: either answer
      // will do, as long as one comes.
      {"output read",
       [&] {
         const std::string got =
             outcome_within([&](std::string& o) { return run_tool_output(prog, o, 1 << 20, 1000); });
         EXPECT_EQ(got.rfind("did not end", 0), std::string::npos) << got;
       }},
      {"stream",
       [&] {
         auto agent = start_stream(188, prog, 1000);
         std::optional<test::WireMessage> last;
         while (auto m = pair_.console->recv()) {
           if (m->cmd_id == ConsoleClient::kText || m->cmd_id == ConsoleClient::kFin) {
             last = std::move(m);
             break;
           }
           pair_.console->ack();
         }
         EXPECT_NE(result_of(*agent), -9);
         EXPECT_TRUE(last) << "the command never answered";
       }},
      {"stream stopped by the console",
       [&] {
         auto agent = start_stream(188, prog, 20000);
         auto first = pair_.console->recv();
         ASSERT_TRUE(first);
         ASSERT_TRUE(pair_.console->stop());
         auto fin = pair_.console->recv();
         ASSERT_TRUE(fin);
         EXPECT_EQ(fin->cmd_id, ConsoleClient::kFin);
         EXPECT_EQ(result_of(*agent), 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ::unlink(leader_file.c_str());
    c.run();
    const std::string leader = test::read_file(leader_file);
    ASSERT_FALSE(leader.empty()) << "the program never ran";
    const pid_t pgid = static_cast<pid_t>(std::stoi(leader));
    // SIGKILL is delivered at once, but an end is seen a moment later: a
    // loose bound on the event, not a window.
    std::vector<pid_t> live = live_members_of(pgid);
    const auto t0 = std::chrono::steady_clock::now();
    while (!live.empty() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
      ::usleep(10000);
      live = live_members_of(pgid);
    }
    EXPECT_TRUE(live.empty()) << live.size() << " process(es) of the program's group still run";
    if (!live.empty()) ::kill(-pgid, SIGKILL);
  }
}

// The same for a program run for its exit status alone (a list tool, an
// account program, fwcontrol): a child it left is gone once run_tool has
// answered. Only a program started as detaching (a daemon's start, the
// update program) leaves what it started.
TEST_F(ToolRun, AChildAStatusOnlyProgramLeftEndsWithIt) {
  const std::string leader_file = fx_.base() + "/leader.pid";
  const std::string prog = script("leaves-quietly", "echo $$ > " + leader_file +
                                                        "; (trap '' PIPE HUP TERM; while :; do sleep 0.01; done) "
                                                        ">/dev/null 2>&1 &\nexit 0");
  std::vector<std::string> argv;
  ASSERT_EQ(split_tool_command(prog, argv), 1);
  struct Case {
    const char* how;
    std::function<int()> run;
    bool left;
  };
  std::string err;
  const Case cases[] = {
      {"run_tool", [&] { return run_tool(prog, 20000); }, false},
      {"run_tool with input", [&] { return run_tool_input(argv, "x\n", err, 20000); }, false},
      {"detaching", [&] { return run_tool_detaching(argv, 20000); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ::unlink(leader_file.c_str());
    EXPECT_EQ(c.run(), 1);
    const std::string leader = test::read_file(leader_file);
    ASSERT_FALSE(leader.empty()) << "the program never ran";
    const pid_t pgid = static_cast<pid_t>(std::stoi(leader));
    std::vector<pid_t> live = live_members_of(pgid);
    const auto t0 = std::chrono::steady_clock::now();
    while (!c.left && !live.empty() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
      ::usleep(10000);
      live = live_members_of(pgid);
    }
    if (c.left) {
      EXPECT_FALSE(live.empty()) << "a detaching program's child was ended";
    } else {
      EXPECT_TRUE(live.empty()) << live.size() << " process(es) of the program's group still run";
    }
    if (!live.empty()) ::kill(-pgid, SIGKILL);
  }
}

// Error output is read while the program runs and only its start is kept:
// a program that writes a lot there neither blocks nor fills memory.
TEST_F(ToolRun, OnlyTheStartOfTheErrorOutputIsKept) {
  const std::string size_file = fx_.base() + "/errsize";
  const std::string prog = script("noisy", "yes 0123456789abcdef | head -c 1048576 >&2; stat -L -c %s /proc/$$/fd/2 > " +
                                               size_file + "; exit 0");
  std::string err;
  EXPECT_EQ(run_tool_input({prog}, "", err, 20000), 1);
  std::string expected;
  while (expected.size() < kToolErrorMax) expected += "0123456789abcdef\n";
  expected.resize(kToolErrorMax);
  EXPECT_EQ(err, expected);
  EXPECT_EQ(test::read_file(size_file), "0\n") << "what the error output holds takes room of its own";
}

TEST(ToolDeadline, StandardAndLoweredOnlyInATestBuild) {
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
  EXPECT_EQ(tool_deadline_ms(), 60000);
  struct Case {
    const char* value;
    int ms;
  } cases[] = {{"1500", 1500}, {"60000", 60000}, {"90000", 60000}, {"0", 60000}, {"-5", 60000}, {"x", 60000}};
  for (const Case& c : cases) {
    ::setenv("KV_TEST_TOOL_DEADLINE_MS", c.value, 1);
    EXPECT_EQ(tool_deadline_ms(), c.ms) << c.value;
  }
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
}

TEST_F(ToolRun, StreamRefusesAnOverlongLine) {
  const std::string prog = script("sulog", "echo never");
  auto agent = start_stream(210, prog + " " + std::string(1100, 'z'));
  EXPECT_EQ(pair_.text_reply(), std::string("Fail to execute a command : ") + std::strerror(E2BIG));
  EXPECT_EQ(result_of(*agent), -1);
}


// A session killed with its program running leaves the program's entry;
// the agent ends that group as it reaps the session. When the program's
// leader was reaped elsewhere meanwhile and its id went to an unrelated
// process group, that group is not the program's and lives on. Run in a
// child of its own (the table, the subreaper): 0 spared, 1 killed, 77 the
// id could not be given to another process here.
TEST_F(ToolRun, AReapedSessionsGroupIdTakenSinceIsNotKilled) {
  const std::string pid_file = fx_.base() + "/program.pid";
  const std::string prog = script("leader", "echo $$ > " + pid_file + "; exec sleep 60");
  auto scenario = [&]() -> int {
    install_program_table();
    // Orphans come to this process, so it can reap the program itself.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 77;
    const pid_t session = ::fork();
    if (session < 0) return 2;
    if (session == 0) {
      ToolProcess p;
      if (!p.start({prog}, -1, -1, -1, 60000)) ::_exit(1);
      if (!test::true_within(std::chrono::seconds(30), [&] { return ::access(pid_file.c_str(), F_OK) == 0; },
                             std::chrono::milliseconds(1)))
        ::_exit(5);  // the program never wrote its pid
      ::raise(SIGKILL);  // killed -9: the entry is left
    }
    int st = 0;
    ::kv::test::child_within(session, "the session's end", &st);
    const pid_t leader = static_cast<pid_t>(std::atoi(test::read_file(pid_file).c_str()));
    if (leader <= 0) return 3;
    // The leader is reaped here; its id goes to an unrelated process.
    ::kill(leader, SIGKILL);
    if (::waitpid(leader, &st, 0) != leader) return 4;
    // Start times count in clock ticks (10 ms): the new process starts in
    // a later one, as any process given a freed id does.
    ::usleep(30000);
    pid_t wanted = leader;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<uint64_t>(&wanted);
    args.set_tid_size = 1;
    const long innocent = ::syscall(SYS_clone3, &args, sizeof args);
    if (innocent < 0) return 77;
    if (innocent == 0) {
      ::setpgid(0, 0);
      ::pause();
      ::_exit(0);
    }
    ::setpgid(leader, leader);
    end_programs_of(session, true);
    ::kill(leader, SIGTERM);
    if (!::kv::test::child_within(leader, "the leader's end", &st)) return 5;
    return WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL ? 1 : 0;
  };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(scenario());
  int st = 0;
  ASSERT_TRUE(::kv::test::child_within(child, "the child's end", &st));
  ASSERT_TRUE(WIFEXITED(st)) << st;
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no process can be given a chosen id here";
  EXPECT_EQ(WEXITSTATUS(st), 0) << (WEXITSTATUS(st) == 1 ? "an unrelated group was killed" : "the scenario failed");
}

// The pids a stand-in program wrote to file, one a line.
std::vector<pid_t> pids_of(const std::string& file) {
  std::vector<pid_t> out;
  std::istringstream in(test::read_file(file));
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

// Every way a program ends gives its row of the program table back: none
// is left once its programs ended (a row left behind is a program the
// table can no longer take). Run in a child of its own (the table).
TEST_F(ToolRun, TheProgramTableKeepsNoRowOnceItsProgramsEnded) {
  const std::string exits = script("exits", "exit \"$1\"");
  const std::string sleeps = script("sleeps", "exec sleep 60");
  const std::string killed = script("killed", "kill -9 $$");
  const std::string forks = script("forks", "sleep 60 & exit 0");
  const std::string unrunnable = fx_.kv_path("sbin", "unrunnable");
  test::write_file(unrunnable, "not a program\n", 0644);
  struct Way {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Way> ways = {
      {"exit 0", [&] { run_tool(exits + " 0"); }},
      {"exit 3", [&] { run_tool(exits + " 3"); }},
      {"killed by a signal", [&] { run_tool(killed); }},
      {"past its deadline", [&] { run_tool(sleeps, 200); }},
      {"a child left behind", [&] { run_tool(forks); }},
      {"output gathered", [&] {
         std::string out;
         run_tool_output(exits + " 0", out, 100);
       }},
      {"not executable", [&] { run_tool(unrunnable); }},
      {"ended unwaited", [&] {
         ToolProcess p;
         p.start({sleeps});
       }},
      {"ended within a while", [&] {
         ToolProcess p;
         p.start({sleeps});
         p.end_within(10);
       }},
      {"a change", [&] {
         set_programs_change_state(true);
         run_tool(exits + " 0");
         set_programs_change_state(false);
       }},
      {"detaching", [&] { run_tool_detaching({exits, "0"}); }},
      {"detaching, past its deadline", [&] { run_tool_detaching({sleeps}, 200); }},
  };
  test::BoundedChild child([&](int out) {
    install_program_table();
    std::string left;
    for (const Way& w : ways) {
      const int before = program_table_rows_in_use();
      w.run();
      if (program_table_rows_in_use() != before) left += std::string(w.name) + "; ";
    }
    (void)!::write(out, left.data(), left.size());
    return 0;
  });
  ASSERT_EQ(child.wait(30000), 0) << "the runs did not end within 30 s";
  EXPECT_EQ(child.text(), "") << "rows left after these ways";
}

// A session that asks for more programs than the table holds: the one the
// table cannot take is not started, so a kill -9 of the session still ends
// every program it started, and their rows go. 0 done; else the count of
// programs still running (100 + n), or the step that failed.
TEST_F(ToolRun, ASessionWithMoreProgramsThanTheTableStillEndsEveryOne) {
  const std::string pid_file = fx_.base() + "/many.pids";
  const std::string prog = script("many", "echo $$ >> " + pid_file + "; exec sleep 60");
  test::BoundedChild child([&](int out) -> int {
    install_program_table();
    int started_pipe[2];
    if (::pipe(started_pipe) != 0) return 2;
    const pid_t session = ::fork();
    if (session < 0) return 3;
    if (session == 0) {
      std::vector<std::unique_ptr<ToolProcess>> programs;
      int started = 0;
      for (int i = 0; i <= kProgramTableRows; ++i) {
        programs.push_back(std::make_unique<ToolProcess>());
        if (programs.back()->start({prog}, -1, -1, -1, 60000)) ++started;
      }
      while (static_cast<int>(pids_of(pid_file).size()) < started) ::usleep(1000);
      (void)!::write(started_pipe[1], &started, sizeof started);
      ::raise(SIGKILL);  // killed -9 with every program running
    }
    ::close(started_pipe[1]);
    int started = 0;
    if (::read(started_pipe[0], &started, sizeof started) != sizeof started) return 4;
    ::waitpid(session, nullptr, 0);
    end_programs_of(session, true);
    int left = 0;
    for (pid_t p : pids_of(pid_file)) {
      // Orphans come to this child: a zombie has ended.
      for (int waited = 0; waited < 5000 && test::running(p); waited += 10) ::usleep(10000);
      if (test::running(p)) ++left;
    }
    const std::string text = std::to_string(started) + " started, " + std::to_string(program_table_rows_in_use()) +
                             " rows left";
    (void)!::write(out, text.data(), text.size());
    return left == 0 ? 0 : 100 + std::min(left, 100);
  });
  const std::optional<int> r = child.wait(60000);
  ASSERT_TRUE(r.has_value()) << "the scenario did not end within 60 s";
  EXPECT_EQ(*r, 0) << (*r >= 100 ? std::to_string(*r - 100) + " program(s) outlived the session"
                                  : "the scenario failed at step " + std::to_string(*r));
  EXPECT_EQ(child.text(), std::to_string(kProgramTableRows) + " started, 0 rows left");
}

// The deadline holds without the session that keeps it: a change program
// of a killed session runs on (the change is not cut short), and a program
// of a stopped session, and both are ended by the agent's watch once past
// their deadline and its grace; their rows then go.
TEST_F(ToolRun, TheAgentsWatchKeepsTheDeadlineOfAStoppedOrKilledSession) {
  const std::string pid_file = fx_.base() + "/watched.pid";
  const std::string prog = script("watched", "echo $$ > " + pid_file + "; exec sleep 60");
  struct Case {
    const char* name;
    bool changes;
    int session_signal;
  };
  const Case cases[] = {{"a change of a killed session", true, SIGKILL},
                        {"a read of a stopped session", false, SIGSTOP},
                        {"a change of a stopped session", true, SIGSTOP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_file.c_str());
    test::BoundedChild child([&](int out) -> int {
      install_program_table();
      const pid_t session = ::fork();
      if (session < 0) return 2;
      if (session == 0) {
        set_programs_change_state(c.changes);
        ToolProcess p;
        if (!p.start({prog}, -1, -1, -1, 500)) ::_exit(1);
        while (::access(pid_file.c_str(), F_OK) != 0) ::usleep(1000);
        ::raise(c.session_signal);
        ::_exit(0);
      }
      int st = 0;
      ::waitpid(session, &st, WUNTRACED);
      const pid_t program = static_cast<pid_t>(std::atoi(test::read_file(pid_file).c_str()));
      if (program <= 0) return 3;
      if (c.session_signal == SIGKILL) {
        end_programs_of(session, true);
        // A change is never ended with its session.
        if (::kill(program, 0) != 0) return 4;
      }
      auto gone = [&] { return !test::running(program); };
      for (int waited = 0; waited < 10000 && !gone(); waited += 20) {
        watch_program_deadlines();
        ::usleep(20000);
      }
      if (!gone()) return 5;
      if (c.session_signal == SIGKILL) {
        for (int waited = 0; waited < 2000 && program_table_rows_in_use() != 0; waited += 20) {
          ::waitpid(program, nullptr, WNOHANG);  // as whoever inherits an orphan does
          watch_program_deadlines();
          ::usleep(20000);
        }
        if (program_table_rows_in_use() != 0) return 6;
      }
      ::kill(session, SIGKILL);
      ::waitpid(session, nullptr, 0);
      (void)out;
      return 0;
    });
    const std::optional<int> r = child.wait(30000);
    ASSERT_TRUE(r.has_value()) << "the scenario did not end within 30 s";
    EXPECT_EQ(*r, 0) << (*r == 4   ? "the change was ended with its session"
                         : *r == 5 ? "the program outlived its deadline by 10 s"
                         : *r == 6 ? "the row of the ended program is left"
                                   : "the scenario failed at step " + std::to_string(*r));
  }
}


// The agent's watch leaves a program the grace past its deadline (its
// starter's own wait ends it at the deadline and may still be draining
// what it wrote) and ends it once the grace is over. The starter here is
// stopped, so only the watch can end the program; the deadline is the
// standard one, lowered through the test seam.
TEST_F(ToolRun, TheWatchEndsAProgramOnlyOnceItsDeadlineAndTheGraceHavePassed) {
  constexpr int kDeadlineMs = 1000;
  const std::string pid_file = fx_.base() + "/grace.pid";
  const std::string prog = script("grace", "echo $$ > " + pid_file + "; exec sleep 60");
  test::BoundedChild child([&](int) -> int {
    install_program_table();
    int times[2];
    if (::pipe(times) != 0) return 2;
    const pid_t session = ::fork();
    if (session < 0) return 2;
    if (session == 0) {
      ::setenv("KV_TEST_TOOL_DEADLINE_MS", std::to_string(kDeadlineMs).c_str(), 1);
      set_programs_change_state(true);
      ToolProcess p;
      // The deadline is set between these two looks at the clock.
      const int64_t around[2] = {test::clock_ms(), 0};
      if (!p.start({prog}, -1, -1, -1, 0)) ::_exit(1);
      const int64_t after[2] = {around[0], test::clock_ms()};
      if (::write(times[1], after, sizeof after) != sizeof after) ::_exit(1);
      while (::access(pid_file.c_str(), F_OK) != 0) ::usleep(1000);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    ::close(times[1]);
    int64_t around[2] = {0, 0};
    if (test::bytes_within(times[0], around, sizeof around, std::chrono::seconds(20)) != sizeof around) return 3;
    int st = 0;
    for (const int64_t end = test::clock_ms() + 20000; ::waitpid(session, &st, WUNTRACED | WNOHANG) != session;) {
      if (test::clock_ms() > end) return 3;
      ::usleep(1000);
    }
    const pid_t program = static_cast<pid_t>(std::atoi(test::read_file(pid_file).c_str()));
    if (program <= 0) return 3;
    const int64_t deadline_latest = around[1] + kDeadlineMs;
    const int64_t grace_over_earliest = around[0] + kDeadlineMs + kToolDrainMs;
    // Too slow a start leaves no time between the deadline and the grace's end to look.
    if (grace_over_earliest - deadline_latest < kToolDrainMs / 2) return 7;
    int r = 0;
    // Watched all along; still running up to shortly before the grace is over.
    while (test::clock_ms() < grace_over_earliest - 100) {
      watch_program_deadlines();
      const bool alive = test::running(program);
      // Ended, and the watch looked before the grace can have been over: too
      // early. (One that looked late on a loaded machine proves nothing.)
      if (const int64_t seen = test::clock_ms(); !alive) {
        if (seen < grace_over_earliest) r = seen < around[0] + kDeadlineMs ? 4 : 5;
        break;
      }
      ::usleep(10000);
    }
    // Past it: ended by the watch, within a few of its looks.
    if (r == 0) {
      const int64_t end = around[1] + kDeadlineMs + kToolDrainMs + 3000;
      while (test::running(program) && test::clock_ms() < end) {
        watch_program_deadlines();
        ::usleep(10000);
      }
      if (test::running(program)) r = 6;
    }
    ::kill(program, SIGKILL);
    ::kill(session, SIGKILL);
    ::waitpid(session, nullptr, 0);
    return r;
  });
  const std::optional<int> r = child.wait(30000);
  ASSERT_TRUE(r.has_value()) << "the scenario did not end within 30 s";
  EXPECT_EQ(*r, 0) << (*r == 4   ? "the program was ended before its deadline"
                       : *r == 5 ? "the program was ended at or past its deadline, before the grace could be over"
                       : *r == 6 ? "the program outlived its deadline and the grace by 3 s"
                       : *r == 7 ? "the start took so long that the grace could not be watched"
                                 : "the scenario failed at step " + std::to_string(*r));
}


// A change left by a killed session is watched until it has ended, even
// where whoever inherits orphans never reaps them (an init that does not
// reap, as in some containers): a group whose every member is a zombie
// has ended and gives its row back, or the table fills for good and the
// agent's stop waits its whole bound. A group with a live member keeps its
// row, and the member is ended at the deadline. This child takes in the
// orphans and reaps none.
TEST_F(ToolRun, AnOrphanedChangeEndedButUnreapedGivesItsRowBack) {
  const std::string pid_file = fx_.base() + "/orphan.pids";
  struct Case {
    const char* name;
    std::string body;
    int deadline_ms;
  };
  const Case cases[] = {
      {"the leader alone", "echo $$ >> " + pid_file + "; sleep 0.2; exit 0", 60000},
      {"a child left in its group", "sleep 60 & echo $$ $! >> " + pid_file + "; exit 0", 1500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_file.c_str());
    const std::string prog = script("orphan", c.body);
    test::BoundedChild child([&](int) -> int {
      install_program_table();
      const pid_t session = ::fork();
      if (session < 0) return 2;
      if (session == 0) {
        set_programs_change_state(true);
        ToolProcess p;
        if (!p.start({prog}, -1, -1, -1, c.deadline_ms)) ::_exit(1);
        while (pids_of(pid_file).empty()) ::usleep(1000);
        ::raise(SIGKILL);
      }
      ::waitpid(session, nullptr, 0);
      end_programs_of(session, true);
      const std::vector<pid_t> pids = pids_of(pid_file);
      if (pids.empty()) return 3;
      // Its leader ends by itself and stays a zombie here.
      for (int waited = 0; waited < 5000 && test::running(pids[0]); waited += 10) ::usleep(10000);
      if (test::running(pids[0])) return 4;
      watch_program_deadlines();
      if (pids.size() > 1) {
        // Its child still works: watched, not forgotten, until the deadline.
        if (program_table_rows_in_use() != 1 || !test::running(pids[1])) return 5;
        for (int waited = 0; waited < 10000 && test::running(pids[1]); waited += 20) {
          watch_program_deadlines();
          ::usleep(20000);
        }
        if (test::running(pids[1])) return 6;
      }
      for (int waited = 0; waited < 3000 && program_table_rows_in_use() != 0; waited += 20) {
        watch_program_deadlines();
        ::usleep(20000);
      }
      return program_table_rows_in_use() == 0 ? 0 : 7;
    });
    const std::optional<int> r = child.wait(30000);
    ASSERT_TRUE(r.has_value()) << "the scenario did not end within 30 s";
    EXPECT_EQ(*r, 0) << (*r == 5   ? "the group with a live member lost its row"
                         : *r == 6 ? "the member left in the group outlived the deadline by 10 s"
                         : *r == 7 ? "the row of the ended, unreaped group is kept"
                                   : "the scenario failed at step " + std::to_string(*r));
  }
}


// A program that starts what is meant to run on (kvlogd's start, an
// update) has a deadline of its own all the same: one whose session is
// stopped or killed while it hangs is ended by the agent's watch past its
// deadline. What it started and left behind before it ended in time runs
// on, and its row goes.
TEST_F(ToolRun, TheWatchKeepsADetachingProgramsDeadlineButNotWhatItStarted) {
  const std::string pid_file = fx_.base() + "/detaching.pids";
  struct Case {
    const char* name;
    std::string body;
    int session_signal;
    bool leaves_a_child;  // the program ends in time, its child runs on
  };
  const Case cases[] = {
      {"hangs, its session stopped", "echo $$ >> " + pid_file + "; exec sleep 60", SIGSTOP, false},
      {"hangs, its session killed", "echo $$ >> " + pid_file + "; exec sleep 60", SIGKILL, false},
      {"ends in time, its session killed", "sleep 60 & echo $$ $! >> " + pid_file + "; sleep 0.2", SIGKILL, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(pid_file.c_str());
    const std::string prog = script("detaching", c.body);
    test::BoundedChild child([&](int) -> int {
      install_program_table();
      const pid_t session = ::fork();
      if (session < 0) return 2;
      if (session == 0) {
        ToolProcess p;
        p.set_detaching(true);
        if (!p.start({prog}, -1, -1, -1, 1000)) ::_exit(1);
        while (pids_of(pid_file).empty()) ::usleep(1000);
        ::raise(c.session_signal);
        ::_exit(0);
      }
      ::waitpid(session, nullptr, WUNTRACED);
      if (c.session_signal == SIGKILL) end_programs_of(session, true);
      const std::vector<pid_t> pids = pids_of(pid_file);
      if (pids.empty()) return 3;
      // Past the deadline (1 s) and its grace, and then some.
      for (int waited = 0; waited < 4000; waited += 20) {
        watch_program_deadlines();
        ::usleep(20000);
      }
      int r = 0;
      if (c.leaves_a_child) {
        if (!test::running(pids[1])) r = 4;
        else if (program_table_rows_in_use() != 0) r = 5;
        ::kill(pids[1], SIGKILL);
      } else if (test::running(pids[0])) {
        r = 6;
        ::kill(pids[0], SIGKILL);
      }
      ::kill(session, SIGKILL);
      ::waitpid(session, nullptr, 0);
      return r;
    });
    const std::optional<int> r = child.wait(30000);
    ASSERT_TRUE(r.has_value()) << "the scenario did not end within 30 s";
    EXPECT_EQ(*r, 0) << (*r == 4   ? "what the program started to run on was ended"
                         : *r == 5 ? "the row of the program that ended is kept"
                         : *r == 6 ? "the program outlived its deadline by 3 s"
                                   : "the scenario failed at step " + std::to_string(*r));
  }
}


// The agent's stop waits for a change left by a killed session, but not for
// a detaching program (an update may be what stops the agent): that one is
// neither waited for nor ended. 0 done, else the step that failed.
TEST_F(ToolRun, TheAgentsStopNeitherWaitsForNorEndsADetachingProgram) {
  const std::string pid_file = fx_.base() + "/left.pid";
  const std::string prog = script("left", "echo $$ > " + pid_file + "; exec sleep 60");
  test::BoundedChild child([&](int) -> int {
    install_program_table();
    const pid_t session = ::fork();
    if (session < 0) return 2;
    if (session == 0) {
      ToolProcess p;
      p.set_detaching(true);
      if (!p.start({prog}, -1, -1, -1, 60000)) ::_exit(1);
      while (pids_of(pid_file).empty()) ::usleep(1000);
      ::raise(SIGKILL);
    }
    ::waitpid(session, nullptr, 0);
    end_programs_of(session, true);
    const std::vector<pid_t> pids = pids_of(pid_file);
    if (pids.empty()) return 3;
    end_programs_left();  // would wait out the 60 s deadline: the bound below fails first
    const int r = test::running(pids[0]) ? 0 : 4;
    ::kill(pids[0], SIGKILL);
    return r;
  });
  const std::optional<int> r = child.wait(20000);
  ASSERT_TRUE(r.has_value()) << "the stop waited for the detaching program";
  EXPECT_EQ(*r, 0) << (*r == 4 ? "the stop ended the detaching program"
                               : "the scenario failed at step " + std::to_string(*r));
}

// An update program is never ended by the agent: its starter stops waiting
// at its bound (2) and lets it go, and neither the session's own end, the
// agent's reap of that session, its watch past any deadline nor its stop
// ends it, stopped as it is here. 0 done, else the step that failed.
TEST_F(ToolRun, NothingOfTheAgentEndsAnUpdateProgram) {
  const std::string pid_file = fx_.base() + "/update.pid";
  const std::string prog = script("update", "echo $$ > " + pid_file + "; kill -STOP $$; exec sleep 60");
  test::BoundedChild child([&](int) -> int {
    install_program_table();
    const pid_t session = ::fork();
    if (session < 0) return 2;
    if (session == 0) {
      const int r = run_tool_unended({prog}, 200);
      end_programs_of(::getpid());  // as on its stop signal
      ::_exit(r == 2 ? 0 : 1);
    }
    int status = 0;
    ::waitpid(session, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
    end_programs_of(session, true);
    while (pids_of(pid_file).empty()) ::usleep(1000);
    const pid_t update = pids_of(pid_file)[0];
    // Past the bound it was waited for, and its grace, and then some.
    for (int waited = 0; waited < 1500; waited += 20) {
      watch_program_deadlines();
      ::usleep(20000);
    }
    end_programs_left();
    const int r = test::running(update) ? 0 : 4;
    ::kill(update, SIGKILL);
    return r;
  });
  const std::optional<int> r = child.wait(20000);
  ASSERT_TRUE(r.has_value()) << "the scenario did not end within 20 s";
  EXPECT_EQ(*r, 0) << (*r == 3   ? "the update program's starter did not let it go at its bound"
                       : *r == 4 ? "the update program was ended"
                                 : "the scenario failed at step " + std::to_string(*r));
}

// An update program that is stopped (SIGSTOP, by anyone) when the session
// that started it ends: once continued it runs on to its end. In the
// agent's session its process group would be left orphaned with a stopped
// member, which the kernel hangs up. The starter here leads a session of
// its own, as the daemon does. 0 done, else the step that failed.
TEST_F(ToolRun, AnUpdateProgramStoppedAsItsSessionEndsRunsOnOnceContinued) {
  const std::string pid_file = fx_.base() + "/update.pid", end_file = fx_.base() + "/update.end";
  const std::string prog = script("update", "echo $$ > " + pid_file + ".t; mv " + pid_file + ".t " + pid_file +
                                                "; kill -STOP $$; echo end > " + end_file);
  test::BoundedChild child([&](int) -> int {
    const pid_t session = ::fork();
    if (session < 0) return 2;
    if (session == 0) {
      if (::setsid() < 0) ::_exit(1);
      ToolProcess p;
      p.set_detaching(true);
      p.set_bound(ToolBound::kNone);
      if (!p.start({prog})) ::_exit(1);
      // Let go once it is stopped, as run_tool_unended does at its bound.
      while (pids_of(pid_file).empty()) ::usleep(1000);
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pids_of(pid_file)[0]), &info, WSTOPPED | WNOWAIT) != 0) ::_exit(1);
      p.leave();
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(session, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 3;
    while (pids_of(pid_file).empty()) ::usleep(1000);
    const pid_t update = pids_of(pid_file)[0];
    ::kill(update, SIGCONT);
    // Written as it ends; or it is gone (a zombie of this subreaper) first.
    while (test::read_file(end_file).empty() && test::running(update)) ::usleep(1000);
    return test::read_file(end_file) == "end\n" ? 0 : 4;
  });
  const std::optional<int> r = child.wait(20000);
  ASSERT_TRUE(r.has_value()) << "the scenario did not end within 20 s";
  EXPECT_EQ(*r, 0) << (*r == 4 ? "the update program was ended as its session ended"
                               : "the scenario failed at step " + std::to_string(*r));
}

}  // namespace
}  // namespace kv
