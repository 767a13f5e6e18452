// The log, report and host query handlers: the real tools where they are
// built (their rows reach the console unchanged), stand-ins for the
// installation's outside programs and for the argument checks.
#include "admin/logquery_cmds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "../../tools/log_fixture.h"
#include "kv/errors.h"
#include "toolcmd_fixture.h"

namespace kv {
namespace {

using test::HandlerRun;
using test::Standin;

// Base timestamp for the forty records written by RealToolsRowsReachTheConsoleUnchanged; record i
// uses kT0 + i.
constexpr long kT0 = 1700000000;

// Each test gets a kvlogd.conf and an empty logdbs/dbs directory (mode 0700) before it runs.
class LogQueryCmds : public test::ToolCmdTest {
 protected:
  LogQueryCmds() {
    test::write_file(fx().kv_path("conf", "kvlogd.conf"), "MaxLogSize 1000000\nMaxLogFileCount 3\n");
    ::mkdir(fx().kv_path("logdbs", "dbs").c_str(), 0700);
  }
  // What the tool prints when the agent runs it with args.
  std::string direct_output(const std::string& tool, std::vector<std::string> args) const {
    // The tool runs as the agent would run it, with kvad as parent name. A non-zero status is
    // reported, but its output is still returned.
    const test::ToolResult r = tools_.run(tool, test::ToolCall{.args = std::move(args), .parent_name = "kvad"});
    EXPECT_EQ(r.status, 0) << tool << ": " << r.out << r.err;
    return r.out;
  }
};

// ---- LOG_CMD_LIST -----------------------------------------------------------------

TEST_F(LogQueryCmds, LogColumnTableInBothLanguages) {
  // LOG_CMD_LIST: a single last fragment (flag 0). Its first line gives the count of rows, 5 here.
  // Each row starts with the query's command id, has \b-separated numbers and a title, and after a
  // tab lists columns separated by \r.
  HandlerRun run = call(do_get_logcmd, kCmdLogCmdList);
  EXPECT_EQ(run.result, 1);
  EXPECT_TRUE(run.reply.fin);
  ASSERT_EQ(run.reply.fragments.size(), 1u);
  EXPECT_EQ(run.reply.fragments[0].flag, 0u);
  EXPECT_EQ(run.reply.data,
            "5\n"
            "206\b84\b4\b0\b0\b0\bCurrent Login User\tUser Name;16\rTerminal;16\rDate;24\rHost;32\n"
            "207\b64\b3\b0\b0\b0\bLogin Failed Log\tDate;24\rLogin Name;32\rTerminal;20\n"
            "208\b108\b5\b0\b0\b0\bLogin History\tUser Name;16\rTerminal;16\rLogin Time;24\rLogout Time;24\rHost;20\n"
            "209\b84\b4\b0\b0\b0\bLast Login Log\tUser Name;16\rTerminal;16\rDate;24\rHost;32\n"
            "211\b596\b4\b0\b0\b0\bSystem Log\tDate;24\rHost;12\rApplication;20\rMessages;512\n");

  // The Korean table is compared against a golden file instead of an inline string.
  set_session_language(kLangKorean);
  run = call(do_get_logcmd, kCmdLogCmdList);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.reply.data, test::read_file(std::string(KV_TEST_FIXTURES) + "/log_cmd_list_ko.golden"));
}

// ---- log queries and reports ----------------------------------------------------

TEST_F(LogQueryCmds, LongOutputGoesInAcknowledgedFragmentsAndAnErrorLineFails) {
  // 3000 lines give far more than one fragment's worth of output.
  const Standin sulog = standin("sbin", "sulog");
  std::string out;
  for (int i = 0; i < 3000; ++i) out += "SU " + std::to_string(i) + " root->admin pts/" + std::to_string(i % 7) + "\n";
  sulog.prints(out);
  HandlerRun run = call(do_get_logs, kCmdGetSulog);
  EXPECT_EQ(run.result, 1);
  EXPECT_TRUE(run.reply.fin);
  EXPECT_EQ(run.reply.data, out);
  ASSERT_GT(run.reply.fragments.size(), 5u);
  // Every fragment carries the query's id and at most 8191 bytes; flag 1 marks every fragment
  // except the last, which has 0.
  for (std::size_t i = 0; i < run.reply.fragments.size(); ++i) {
    const test::WireMessage& f = run.reply.fragments[i];
    EXPECT_EQ(f.cmd_id, static_cast<uint32_t>(kCmdGetSulog));
    EXPECT_LE(f.payload.size(), 8191u);
    EXPECT_EQ(f.flag, i + 1 < run.reply.fragments.size() ? 1u : 0u);
  }
  // sulog is run with only its fixed "-x" when the console sends no words.
  EXPECT_EQ(sulog.args(), (std::vector<std::string>{"-x"}));

  // A line starting "error:" turns the whole query into a failure: result 0, no finished reply,
  // and a text holding the line's message.
  sulog.prints("SU 1 ok\nerror: boom\nSU 2 never sent\n");
  run = call(do_get_logs, kCmdGetSulog);
  EXPECT_EQ(run.result, 0);
  EXPECT_FALSE(run.reply.fin);
  EXPECT_EQ(run.text().rfind("Fail to execute a command : ", 0), 0u) << run.text();
  EXPECT_NE(run.text().find("boom"), std::string::npos);
}

// Each query runs its tool with the fixed words and then the console's,
// split at blanks and never seen by a shell.
TEST_F(LogQueryCmds, QueriesRunTheirToolWithTheConsolesWords) {
  struct Case {
    int id;
    CommandHandler handler;
    const char* tool;
    std::vector<std::string> fixed;
  };
  const Case cases[] = {
      {206, do_get_logs, "loginnow", {"-x"}},
      {207, do_get_logs, "failedlogins", {"-x"}},
      {208, do_get_logs, "logintrail", {"-x"}},
      {209, do_get_logs, "lastlog", {"-x"}},
      {210, do_get_logs, "sulog", {"-x"}},
      {211, do_get_logs, "syslog", {"-x"}},
      {212, do_get_logs, "lastcmd", {"-x"}},
      {213, do_get_logs, "auditlog", {"-x"}},
      {321, do_get_report, "loginreport", {"-x", "-y", "LSU"}},
      {322, do_get_report, "loginreport", {"-x", "-y", "LSH"}},
      {323, do_get_report, "loginreport", {"-x", "-y", "LF"}},
      {324, do_get_report, "loginreport", {"-x", "-y", "SU"}},
      {326, do_get_report, "violationreport", {"-x"}},
  };
  // For each query, first with no program in sbin, then with one installed that prints one row,
  // then with console words.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string program = fx().kv_path("sbin", c.tool);
    const HandlerRun missing = call(c.handler, c.id);
    std::string fixed;
    for (const std::string& w : c.fixed) fixed += " " + w;
    // The missing-program text names the full path followed by the fixed words.
    EXPECT_EQ(missing.text(), "Command " + program + fixed + " is not exist.");
    EXPECT_EQ(missing.result, -1);

    const Standin tool = standin("sbin", c.tool);
    tool.prints("a|b|c\n");
    HandlerRun run = call(c.handler, c.id);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.reply.data, "a|b|c\n");
    EXPECT_EQ(tool.args(), c.fixed);

    // Split at every single blank, so the doubled blank gives an empty word; ';', $( ) and
    // backquotes reach the tool literally.
    run = call(c.handler, c.id, "-u root  -s 10 -k a;b $(x) `y`");
    EXPECT_EQ(run.result, 1);
    std::vector<std::string> args = c.fixed;
    for (const char* w : {"-u", "root", "", "-s", "10", "-k", "a;b", "$(x)", "`y`"}) args.emplace_back(w);
    EXPECT_EQ(tool.args(), args);
    ::unlink(program.c_str());
  }
  // Each handler logs its request; the login-history entry quotes the console's words as sent.
  const std::string logged = log();
  EXPECT_NE(logged.find("Request for getting logs of User's Login History : -u root  -s 10"), std::string::npos);
  EXPECT_NE(logged.find("Request for getting Sulog."), std::string::npos);
  EXPECT_NE(logged.find("Request Report for SU Command Use Statistics ."), std::string::npos);
  EXPECT_NE(logged.find("[GET_REPORT"), std::string::npos);
  EXPECT_NE(logged.find("[REP_SEC_VIOLATION"), std::string::npos);
}

// A NUL inside the console's words would cut them (an empty request asks
// for everything): the runner's failure reply, and the tool never runs. A C
// string's terminating NUL is no part of them.
TEST_F(LogQueryCmds, ANulInsideTheWordsIsRefusedAndTheToolNeverRuns) {
  struct Case {
    int id;
    CommandHandler handler;
    const char* tool;
    std::vector<std::string> fixed;
  };
  const std::string dir = fx().kv_root() + "/conf/sysinfo";
  const Case cases[] = {
      {208, do_get_logs, "logintrail", {"-x", "-u", "root"}},
      {213, do_get_logs, "auditlog", {"-x", "-u", "root"}},
      {321, do_get_report, "loginreport", {"-x", "-y", "LSU", "-u", "root"}},
      {301, do_get_sysinfo, "hostinfo", {"-class", "-u", "root", "-cfdir", dir}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    const Standin tool = standin("sbin", c.tool);
    tool.prints("row\n");
    // Twelve bytes with a NUL after "-u root": refused with -1 before the tool runs.
    HandlerRun run = call(c.handler, c.id, std::string("-u root\0-s 1", 12));
    EXPECT_EQ(run.text(), "Fail to execute a command : Invalid request data format");
    EXPECT_EQ(run.result, -1);
    EXPECT_FALSE(tool.ran());
    // Nine bytes: trailing NULs are dropped, so the tool gets the fixed words followed by "-u" and
    // "root". For hostinfo these go between "-class" and "-cfdir".
    run = call(c.handler, c.id, std::string("-u root\0\0", 9));
    EXPECT_EQ(run.result, 1) << run.text();
    EXPECT_EQ(run.reply.data, "row\n");
    EXPECT_EQ(tool.args(), c.fixed);
  }
}

// The rows of the real tools reach the console as the tools print them.
TEST_F(LogQueryCmds, RealToolsRowsReachTheConsoleUnchanged) {
  std::string slog;
  // Forty SecureLog records whose fields cycle through small sets of values, stamped kT0 + 1 to
  // kT0 + 40.
  for (int i = 1; i <= 40; ++i)
    slog += test::LogToolEnv::slog(1 + i % 4, 100 + i % 3, 1 + i % 5, kT0 + i, kT0 + i, "src" + std::to_string(i % 3),
                                  "event " + std::to_string(i));
  test::write_file(tools_.securelog_dir() + "/kvlog.01", slog);
  struct Case {
    int id;
    CommandHandler handler;
    const char* tool;
    std::vector<std::string> fixed;
    std::string payload;
  };
  const Case cases[] = {
      {213, do_get_logs, "auditlog", {"-x"}, "-p 1 -s 15"},
      {326, do_get_report, "violationreport", {"-x"}, ""},
      {206, do_get_logs, "loginnow", {"-x"}, ""},
      {207, do_get_logs, "failedlogins", {"-x"}, "-s 10"},
      {208, do_get_logs, "logintrail", {"-x"}, "-u root -s 10"},
      {321, do_get_report, "loginreport", {"-x", "-y", "LSU"}, ""},
      {324, do_get_report, "loginreport", {"-x", "-y", "SU"}, ""},
  };
  int ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    // Cases whose tool cannot be installed and is not already in sbin are skipped; ran counts the
    // rest.
    if (!install_tool(c.tool) && ::access(fx().kv_path("sbin", c.tool).c_str(), F_OK) != 0) continue;
    ++ran;
    // Rebuilds the fixed words with "-x" in front. The payload is then split at blanks: "-p 1 -s
    // 15" adds "-p", "1", "-s", "15". The find's npos is capped at the payload's size by min.
    std::vector<std::string> args(c.fixed.begin() + 1, c.fixed.end());
    args.insert(args.begin(), "-x");
    for (std::size_t at = 0; at < c.payload.size();) {
      const std::size_t end = std::min(c.payload.find(' ', at), c.payload.size());
      args.push_back(c.payload.substr(at, end - at));
      at = end + 1;
    }
    const std::string expected = direct_output(c.tool, args);
    // The handler's data must equal the tool's own output byte for byte.
    const HandlerRun run = call(c.handler, c.id, c.payload);
    EXPECT_EQ(run.result, 1) << run.text();
    EXPECT_TRUE(run.reply.fin);
    EXPECT_EQ(run.reply.data, expected);
    // The SecureLog query asks for "-s 15", so exactly 15 lines must come back.
    if (c.id == kCmdGetSecurelog) {
      EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n'), 15) << expected;
    }
  }
  // Skips (after checking the cases that did run) when any tool is not built.
  if (ran < static_cast<int>(std::size(cases))) GTEST_SKIP() << ran << " of the log tools are built here";
}

// ---- host information -------------------------------------------------------------

TEST_F(LogQueryCmds, HostInformationPassesTheClassWordsAndTheConfigurationDirectory) {
  const Standin hostinfo = standin("sbin", "hostinfo");
  hostinfo.prints("Hostname : test\n");
  const std::string dir = fx().kv_root() + "/conf/sysinfo";
  struct Case {
    std::string payload;
    std::vector<std::string> args;
  };
  // An empty payload adds no class words; the words go after "-class", and "-cfdir" with the
  // directory always comes last.
  const Case cases[] = {
      {"", {"-class", "-cfdir", dir}},
      {"general", {"-class", "general", "-cfdir", dir}},
      {"device a b c d diskdrive", {"-class", "device", "a", "b", "c", "d", "diskdrive", "-cfdir", dir}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const HandlerRun run = call(do_get_sysinfo, kCmdGetSysinfo, c.payload);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.reply.data, "Hostname : test\n");
    EXPECT_EQ(hostinfo.args(), c.args);
  }
  EXPECT_NE(log().find("Successfully sent system information [class = device a b c d diskdrive]."),
            std::string::npos);
}

TEST_F(LogQueryCmds, HostInformationFromTheRealTool) {
  // The sysinfo configuration directory must exist for the real tool.
  if (!install_tool("hostinfo")) GTEST_SKIP() << "hostinfo is not built here";
  ::mkdir(fx().kv_path("conf", "sysinfo").c_str(), 0755);
  const std::string expected =
      direct_output("hostinfo", {"-class", "general", "-cfdir", fx().kv_root() + "/conf/sysinfo"});
  const HandlerRun run = call(do_get_sysinfo, kCmdGetSysinfo, "general");
  EXPECT_EQ(run.result, 1) << run.text();
  // The clock lines move between the two runs.
  auto without_times = [](const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (l.find(" Time ") == std::string::npos) out += l + "\n";
    return out;
  };
  EXPECT_EQ(without_times(run.reply.data), without_times(expected));
  EXPECT_NE(run.reply.data.find("Host Name"), std::string::npos) << run.reply.data;
}

// ---- su permit list ---------------------------------------------------------------

TEST_F(LogQueryCmds, SuListChangesRunTheToolWithOneNameArgument) {
  // Add and modify payloads start with a flag digit followed by the name; delete takes the name
  // alone; delete-all ignores its payload.
  const Standin tool = standin("sbin", "supermitedit");
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    std::vector<std::string> args;
    std::string logged;
  };
  const Case cases[] = {
      {do_add_rtulist, kCmdAddRtulist, "1alice", {"-x", "-a", "alice"}, "User [alice] is added to SU-Enabled User List."},
      {do_add_rtulist, kCmdAddRtulist, "0bob.k", {"-x", "-a", "bob.k"}, "[bob.k / Disable]"},
      {do_del_rtulist, kCmdDelRtulist, "alice", {"-x", "-d", "alice"}, "A SU-Enable User [alice] is removed from List."},
      {do_del_rtulist_all, kCmdDelRtulistAll, "ignored", {"-x", "-i"}, "The SU-Enable User List makes empty."},
      {do_mod_rtulist, kCmdModRtulistEn, "0alice", {"-x", "-m", "alice", "-f", "N"},
       "Option for SU-Enable User [alice] is modified to [Disable]."},
      {do_mod_rtulist, kCmdModRtulistEn, "1alice", {"-x", "-m", "alice", "-f", "Y"}, "modified to [Enable]."},
      {do_del_rtulist, kCmdDelRtulist, std::string("alice\0\0", 7), {"-x", "-d", "alice"}, "removed from List."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // forget clears what the previous call recorded, so args shows only this call's words.
    tool.forget();
    const HandlerRun run = call(c.handler, c.id, c.payload);
    EXPECT_EQ(run.result, 1) << run.text();
    EXPECT_TRUE(run.reply.fin);
    EXPECT_EQ(tool.args(), c.args);
    EXPECT_NE(log().find(c.logged), std::string::npos);
  }
}

TEST_F(LogQueryCmds, SuListRefusesNamesTheToolWouldMisread) {
  const Standin tool = standin("sbin", "supermitedit");
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    std::string name;
  };
  // Refused names include an empty one, ones starting with '-', and ones holding a blank or ';'.
  // Each gets result 0, and the tool never runs.
  const Case cases[] = {
      {do_add_rtulist, kCmdAddRtulist, "1", ""},          {do_add_rtulist, kCmdAddRtulist, "1-i", "-i"},
      {do_add_rtulist, kCmdAddRtulist, "1a b", "a b"},    {do_del_rtulist, kCmdDelRtulist, "-i", "-i"},
      {do_del_rtulist, kCmdDelRtulist, "", ""},           {do_del_rtulist, kCmdDelRtulist, "x;reboot", "x;reboot"},
      {do_mod_rtulist, kCmdModRtulistEn, "1--help", "--help"},
      // A NUL inside would cut the name: no valid name at all.
      {do_add_rtulist, kCmdAddRtulist, std::string("1alice\0bob", 10), ""},
      {do_del_rtulist, kCmdDelRtulist, std::string("alice\0-i", 8), ""},
      {do_mod_rtulist, kCmdModRtulistEn, std::string("1alice\0x", 8), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const HandlerRun run = call(c.handler, c.id, c.payload);
    EXPECT_EQ(run.text(), "Invalid User Name : " + c.name + ".");
    EXPECT_EQ(run.result, 0);
    EXPECT_FALSE(tool.ran());
  }
}

// The tool exits with the low 8 bits of a library code; the reply names
// the library code's text.
TEST_F(LogQueryCmds, SuListFailureNamesTheLibraryCode) {
  const Standin tool = standin("sbin", "supermitedit");
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    std::string exit;
    std::string text;
    int result;
  };
  // Texts of the library codes, looked up in English, that the reply must rebuild from the exit
  // status.
  const std::string unknown_user = errtab_text(10031, kLangEnglish);
  const std::string not_listed = errtab_text(10059, kLangEnglish);
  // The tool's exit status keeps only the low 8 bits of the code (10031 & 0xff), and the reply
  // names the full code's text. Exit 13 is shown as "Permission denied". A tool ended by "kill"
  // gives a short text and result 0.
  const Case cases[] = {
      {do_add_rtulist, kCmdAddRtulist, "1ghost", std::to_string(10031 & 0xff),
       "Fail to add a user into SU-Enabled List : " + unknown_user + ".", -1},
      {do_del_rtulist, kCmdDelRtulist, "ghost", std::to_string(10059 & 0xff),
       "Fail to remove a user from SU-Enabled List : " + not_listed + ".", -1},
      {do_del_rtulist_all, kCmdDelRtulistAll, "", "13",
       "Fail to remove all users from SU-Enabled Llist : Permission denied.", -1},
      {do_mod_rtulist, kCmdModRtulistEn, "1ghost", "kill", "Fail to modify a user SU-Enabled Llist.", 0},
      {do_add_rtulist, kCmdAddRtulist, "1ghost", "kill", "Fail to add a user into SU-Enabled List.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    tool.exits(c.exit);
    const HandlerRun run = call(c.handler, c.id, c.payload);
    EXPECT_EQ(run.text(), c.text);
    EXPECT_EQ(run.result, c.result);
  }
  // The log keeps the exit number in brackets ahead of its text.
  EXPECT_NE(log().find("Fail to remove all users from SU-Enabled Llist : [13] Permission denied"), std::string::npos);
}

TEST_F(LogQueryCmds, SuListThroughTheRealTool) {
  if (!install_tool("supermitedit")) GTEST_SKIP() << "supermitedit is not built here";
  // Account alice with uid and gid 1001; secuseradd must accept her before she can be listed.
  tools_.fx.add_account("alice", 1001, 1001, "");
  ASSERT_EQ(tools_.run("secuseradd", {"alice"}).status, 0);
  // The flag is not the tool's: the user is added enabled.
  HandlerRun run = call(do_add_rtulist, kCmdAddRtulist, "0alice");
  ASSERT_EQ(run.result, 1) << run.text();
  run = call(do_get_rtulist, kCmdGetRtulist);
  EXPECT_EQ(run.result, 1) << run.text();
  // Each listed user is a row name|uid|flag, followed by an empty line.
  EXPECT_EQ(run.reply.data, "alice|1001|1\n\n");
  run = call(do_mod_rtulist, kCmdModRtulistEn, "0alice");
  EXPECT_EQ(run.result, 1) << run.text();
  run = call(do_get_rtulist, kCmdGetRtulist);
  EXPECT_EQ(run.reply.data, "alice|1001|0\n\n");
  run = call(do_del_rtulist, kCmdDelRtulist, "alice");
  EXPECT_EQ(run.result, 1) << run.text();
  // Deleting a second time fails with the library's not-listed code.
  run = call(do_del_rtulist, kCmdDelRtulist, "alice");
  EXPECT_EQ(run.text(), "Fail to remove a user from SU-Enabled List : " + std::string(errtab_text(10059, kLangEnglish)) +
                            ".");
  run = call(do_del_rtulist_all, kCmdDelRtulistAll);
  EXPECT_EQ(run.result, 1) << run.text();
}

// ---- open files ---------------------------------------------------------------------

TEST_F(LogQueryCmds, OpenFileQueriesCheckTheirRequestAndRunLsof) {
  // Each accepted case must run lsof with exactly the expected words; each refusal must leave it
  // unrun.
  const Standin lsof = standin("sbin", "lsof");
  lsof.prints("COMMAND PID USER\n");
  const std::string empty = "Requested data is empty.";
  const std::string inquiry = "Invalid inquiry request.";
  const std::string format = "Invalid request data format.";
  const std::string proc = "Cannot get opended file list of process\n - ";
  const std::string port = "Cannot get process list that using specific port\n - ";
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    std::vector<std::string> args;  // empty: refused with text
    std::string text;
  };
  // The process query takes pid:name from the first line, and a non-numeric pid becomes "-p 0".
  // The port query takes tcp or udp in either case, passed on as written, with a port that fits in
  // 32 bits. The address query takes four dotted numbers and nothing more.
  const Case cases[] = {
      {do_lsof_proc, kCmdLsofProc, "1234:sshd\nmore", {"-p", "1234"}, ""},
      {do_lsof_proc, kCmdLsofProc, "abc:sshd", {"-p", "0"}, ""},
      {do_lsof_proc, kCmdLsofProc, "1234", {}, proc + inquiry},
      {do_lsof_proc, kCmdLsofProc, "1234:", {}, proc + inquiry},
      {do_lsof_proc, kCmdLsofProc, ":sshd", {}, proc + empty},
      {do_lsof_proc, kCmdLsofProc, "", {}, proc + empty},
      {do_lsof_port, kCmdLsofPort, "TCP:22", {"-i", "TCP:22"}, ""},
      {do_lsof_port, kCmdLsofPort, "udp:53\n", {"-i", "udp:53"}, ""},
      {do_lsof_port, kCmdLsofPort, "icmp:22", {}, port + format},
      {do_lsof_port, kCmdLsofPort, "tcp:", {}, port + format},
      // Past 32 bits: refused, never cut to port 22.
      {do_lsof_port, kCmdLsofPort, "tcp:4294967318", {}, port + format},
      {do_lsof_port, kCmdLsofPort, "", {}, port + empty},
      {do_lsof_addr, kCmdLsofAddr, "10.0.0.1", {"-i", "@10.0.0.1"}, ""},
      {do_lsof_addr, kCmdLsofAddr, "255.255.255.255", {"-i", "@255.255.255.255"}, ""},
      {do_lsof_addr, kCmdLsofAddr, "1.2.3", {}, proc + format},
      {do_lsof_addr, kCmdLsofAddr, "1.2.3.4 -K", {}, proc + format},
      {do_lsof_addr, kCmdLsofAddr, "\n", {}, proc + format},
      {do_lsof_addr, kCmdLsofAddr, "", {}, proc + empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    lsof.forget();
    const HandlerRun run = call(c.handler, c.id, c.payload);
    // An empty args list marks a refusal: the given text, result 0, and lsof never run.
    if (c.args.empty()) {
      EXPECT_EQ(run.text(), c.text);
      EXPECT_EQ(run.result, 0);
      EXPECT_FALSE(lsof.ran());
    } else {
      EXPECT_EQ(run.result, 1) << run.text();
      EXPECT_EQ(run.reply.data, "COMMAND PID USER\n");
      EXPECT_EQ(lsof.args(), c.args);
    }
  }
  // Successful queries log the process name and pid, or the port and protocol.
  EXPECT_NE(log().find("Opened files list of process [sshd (1234)] is successfully sent."), std::string::npos);
  EXPECT_NE(log().find("Opened file list for port  [22 (TCP)] is successfully sent."), std::string::npos);
}

}  // namespace
}  // namespace kv
