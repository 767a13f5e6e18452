// The SecureLog readers run as programs: auditlog (query) and
// violationreport (per-user violation counts).
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "kv/kmod_records.h"
#include "kv/label.h"
#include "log_fixture.h"

namespace kv::test {
namespace {

constexpr long kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC

// Splits on newlines; getline yields no empty entry after a final newline, but it keeps empty
// lines in the middle.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class SecureLogTools : public ::testing::Test {
 protected:
  // Tool output reached this way is one |-separated row per record, which is how these tests read
  // it.
  ToolResult agent(const std::string& tool, std::vector<std::string> args) const {
    return env_.agent(tool, std::move(args));
  }
  LogToolEnv env_;
};

// ---- auditlog --------------------------------------------------------------------

TEST_F(SecureLogTools, PagesRunNewestFirstAcrossFiles) {
  // 60 tool records (numbered by age: r1 oldest) in kvlog.02 and kvlog.01,
  // with firewall records between them that -y 4 leaves out.
  std::string older, newer;
  // Records 1 to 25 go to kvlog.02 and 26 to 60 to kvlog.01, each followed by a type-5 fw record
  // with the same times.
  for (int i = 1; i <= 60; ++i) {
    std::string& f = i <= 25 ? older : newer;
    f += LogToolEnv::slog(4, 0, 1, kT0 + i, kT0 + i, "secuseradd", "r" + std::to_string(i));
    f += LogToolEnv::slog(5, 0, 1, kT0 + i, kT0 + i, "fw", "fw" + std::to_string(i));
  }
  env_.write_securelog(2, older);
  env_.write_securelog(1, newer);

  // With type 4 and 50 per page, page 1 holds r60 down to r11, so page 2 is the ten oldest, r10
  // down to r1.
  auto r = agent("auditlog", {"-y", "4", "-p", "2", "-s", "50"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto rows = lines_of(r.out);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0], "4|0|1|1700000010|1700000010|secuseradd|127.0.0.1|r10");
  EXPECT_EQ(rows[9], "4|0|1|1700000001|1700000001|secuseradd|127.0.0.1|r1");

  // At 20 per page, page 1 is r60 to r41 and page 2 is r40 to r21, which crosses the file
  // boundary, so page 3 starts at r20.
  r = agent("auditlog", {"-y", "4", "-p", "3", "-s", "20"});
  rows = lines_of(r.out);
  ASSERT_EQ(rows.size(), 20u);
  EXPECT_EQ(rows[0], "4|0|1|1700000020|1700000020|secuseradd|127.0.0.1|r20");

  // -n prints only the count: 60 of type 4, and 120 once the fw records are included.
  r = agent("auditlog", {"-n", "-y", "4"});
  EXPECT_EQ(r.out, "60\n");
  r = agent("auditlog", {"-n"});
  EXPECT_EQ(r.out, "120\n");
  // Page 7 at 10 per page would start at the 61st type-4 record.
  r = agent("auditlog", {"-y", "4", "-p", "7", "-s", "10"});
  EXPECT_EQ(r.out, "") << "a page beyond the end";
}

TEST_F(SecureLogTools, FiltersOnTypeCodeLevelKeywordAndPeriod) {
  std::string log;
  log += LogToolEnv::slog(2, 0, 1, kT0 + 1, kT0 + 1, "kvad", "Agent started");
  log += LogToolEnv::slog(5, 0, 3, kT0 + 2, kT0 + 2, "fw", "DROP in=eth0");
  log += LogToolEnv::slog(6, 0, 3, kT0 + 3, kT0 + 3, "fw", "Accept");
  log += LogToolEnv::slog(3, 77, 2, kT0 + 4, kT0 + 4, "kvlogd", "Log daemon stopped");
  log += LogToolEnv::slog(4, 0, 4, kT0 + 5, kT0 + 3, "modulectl", "module started");
  log += "4\t\t0\t1\t1700000006\t1700000006\tsecpwreset\t127.0.0.1\tempty field kept\n";  // two tabs count as one
  // A line without tabs, a record whose code is x, and an empty line never show up in any case
  // below.
  log += "not a record\n4\tx\t1\t1\t1\tsrc\th\tm\n\n";
  env_.write_securelog(1, log);

  // As the results show, -y 101 keeps types 2, 3 and 4; -m is case-sensitive unless -i is given,
  // and a date-only -t covers the whole day. -t 22:13:23 drops the +4 and +6 records, whose event
  // times are later, but keeps module started, whose event time is +3.
  struct Case {
    std::vector<std::string> args;
    std::string messages;  // the rows' messages, newest first, joined by ','
  } cases[] = {
      {{}, "empty field kept,module started,Log daemon stopped,Accept,DROP in=eth0,Agent started"},
      {{"-y", "101"}, "empty field kept,module started,Log daemon stopped,Agent started"},
      {{"-y", "5"}, "DROP in=eth0"},
      {{"-c", "77"}, "Log daemon stopped"},
      {{"-l", "3"}, "Accept,DROP in=eth0"},
      {{"-m", "STOP|start"}, "module started,Agent started"},
      {{"-m", "started"}, "module started,Agent started"},  // plain text
      {{"-m", "127.0.0.1"}, ""},                              // in the line, not the message
      {{"-m", "started", "-t", "20231114221323"}, "module started,Agent started"},
      {{"-i", "-m", "STOP|start"}, "module started,Log daemon stopped,Agent started"},
      {{"-i"}, "empty field kept,module started,Log daemon stopped,Accept,DROP in=eth0,Agent started"},
      // -f on the event time: "module started" is skipped (its event is
      // before), the first record older on both times ends the search.
      {{"-f", "20231114221324"}, "empty field kept,Log daemon stopped"},
      {{"-f", "20231114221325"}, "empty field kept"},
      {{"-t", "20231114221323"}, "module started,Accept,DROP in=eth0,Agent started"},
      {{"-t", "20231114"}, "empty field kept,module started,Log daemon stopped,Accept,DROP in=eth0,Agent started"},
      {{"-t", "20231113"}, ""},
      {{"-f", "20240101"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = agent("auditlog", c.args);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string got;
    // Each row's text after its last | is its message; the messages are joined in output order.
    for (const auto& row : lines_of(r.out)) got += (got.empty() ? "" : ",") + row.substr(row.rfind('|') + 1);
    EXPECT_EQ(got, c.messages);
  }
}

TEST_F(SecureLogTools, HumanTableAndControlCharacters) {
  // The message holds an escape byte and a DEL byte, and the table prints each of them as ?.
  env_.write_securelog(1, LogToolEnv::slog(4, 0, 1, kT0, kT0 + 60, "secuserdel", "user \x1b[2Jgo\x7fne"));
  auto r = env_.run("auditlog", {"-s", "5"});
  ASSERT_EQ(r.status, 0) << r.out;
  // A page header, a tab-separated title ending in CR LF, 80 dashes, then one row with the
  // creation time kT0 and the event time 60 seconds later.
  EXPECT_EQ(r.out,
            "\n## PG_NUM = [1] / PG_SIZE = [5] ##\n"
            "CreateTime\t   EventTime\t    Source\t   Message\r\n" +
                std::string(80, '-') +
                "\n"
                "2023-11-14 22:13:20  2023-11-14 22:14:20  secuserdel       user ?[2Jgo?ne\n");
  // -k without -x shows nothing; -n with -x only the count.
  EXPECT_EQ(env_.run("auditlog", {"-k"}).out, "");
  EXPECT_EQ(agent("auditlog", {"-n"}).out, "1\n");
}

TEST_F(SecureLogTools, NoFilesAndLinkedFiles) {
  // With no log files, the console still prints the header and rule with the default page size of
  // 50.
  auto r = env_.run("auditlog");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "\n## PG_NUM = [1] / PG_SIZE = [50] ##\nCreateTime\t   EventTime\t    Source\t   Message\r\n" +
                       std::string(80, '-') + "\n");
  // The agent prints nothing at all for an empty log.
  EXPECT_EQ(agent("auditlog", {}).out, "");

  env_.write_securelog(1, LogToolEnv::slog(4, 0, 1, kT0, kT0, "a", "once"));
  // kvlog.02 is a relative symlink to kvlog.01 in the same directory.
  ASSERT_EQ(::symlink("kvlog.01", (env_.securelog_dir() + "/kvlog.02").c_str()), 0);
  EXPECT_EQ(agent("auditlog", {"-n"}).out, "1\n") << "a file named twice is read once";
}

TEST_F(SecureLogTools, KernelSearchSplitsTheMessage) {
  // Kernel messages: description, empty, then fields 2.. as the module
  // writes them; field 5 the acting user.
  auto kmsg = [](const std::string& user, const std::string& f7, const std::string& path) {
    // After Read violation:: come pid, exe, the user, then x, the access, y, the path, d10, o11,
    // E, z and b14.
    return "Read violation::pid 12:exe:/bin/cat:" + user + ":x:" + f7 + ":y:" + path + ":d10:o11:E:z:b14";
  };
  std::string log;
  log += LogToolEnv::slog(1, 0x2000401, 3, kT0 + 1, kT0 + 1, "kernel", kmsg("alice(1001)", "R", "/etc/shadow"));
  log += LogToolEnv::slog(1, 0x2000401, 1, kT0 + 2, kT0 + 2, "kernel", kmsg("info(1)", "R", "/info"));
  log += LogToolEnv::slog(7, 0x2000402, 3, kT0 + 3, kT0 + 3, "kernel", kmsg("bob(1002)", "W", "/etc/passwd"));
  log += LogToolEnv::slog(1, 0x2000403, 3, kT0 + 4, kT0 + 4, "kernel", "no fields here");
  log += LogToolEnv::slog(4, 0, 3, kT0 + 5, kT0 + 5, "tool", kmsg("carol(1)", "R", "/x"));
  env_.write_securelog(1, log);

  auto r = agent("auditlog", {"-k"});
  ASSERT_EQ(r.status, 0);
  auto rows = lines_of(r.out);
  // Only bob's and alice's records are listed; the info(1) record, the field-less record and the
  // type-4 tool record are not.
  ASSERT_EQ(rows.size(), 2u) << r.out;
  // The code is printed in decimal (0x2000402 as 33555458). An empty column follows the host, then
  // the user, access, path, d10, o11, E and b14 with x, y and z left out, and the description
  // last.
  EXPECT_EQ(rows[0],
            "7|33555458|3|1700000003|1700000003|kernel|127.0.0.1||bob(1002)|W|/etc/passwd|d10|o11|E|b14|Read violation");
  EXPECT_EQ(rows[1].substr(0, 60), "1|33555457|3|1700000001|1700000001|kernel|127.0.0.1||alice(1");

  // A leading part of the field is enough here: /etc matches both rows and b1 matches b14, while
  // -r WW and -o o12 match nothing.
  struct Case {
    std::vector<std::string> args;
    size_t rows;
  } cases[] = {
      {{"-k", "-u", "alice"}, 1}, {{"-k", "-r", "W"}, 1}, {{"-k", "-r", "WW"}, 0}, {{"-k", "-g", "/etc"}, 2},
      {{"-k", "-g", "/etc/p"}, 1}, {{"-k", "-e", "E"}, 2}, {{"-k", "-b", "b1"}, 2}, {{"-k", "-o", "o12"}, 0},
      {{"-k", "-y", "4"}, 2},  // -y does not apply
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(lines_of(agent("auditlog", c.args).out).size(), c.rows);
  }
}

TEST_F(SecureLogTools, OptionErrorsAndRefusedKeywords) {
  const std::string usage_head =
      "\n  auditlog v3.0.1\n\n  Query the security log\n\n  Usage : auditlog [-s PG_SIZE][-p PG_NUM]";
  // Each bad value, unknown option, missing value and -h prints text starting with the usage head
  // and exits 1.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-s", "abc"}, {"-p", "1a"}, {"-s", "0"}, {"-y", "x"}, {"-m", ""}, {"-u", ""}, {"-f", "2023-11-14"},
           {"-t", "2023111"}, {"-h"}, {"-a", "x"}, {"-q"}, {"-s"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    auto r = env_.run("auditlog", args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind(usage_head, 0), 0u) << r.out;
  }
  // -v prints only the version, also with status 1.
  auto r = env_.run("auditlog", {"-v"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "\n  auditlog v3.0.1\n\n");

  // Each refused keyword, a back-reference, 300 characters, or an unclosed group, gives the same
  // error naming the keyword.
  for (const std::string& kw : {std::string("(a)\\1"), std::string(300, 'a'), std::string("a(")}) {
    r = env_.run("auditlog", {"-m", kw});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error:Regex compile failure - invalid regular expression [keyword=" + kw + "]\n");
  }
  // Under -k the same back-reference is refused with a different message prefix.
  r = env_.run("auditlog", {"-k", "-m", "(a)\\1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("Error:Failed to compile regular expression - ", 0), 0u) << r.out;
  // The C++ literal is a\\1, so the keyword is two backslashes followed by 1.
  r = env_.run("auditlog", {"-m", "a\\\\1"});
  EXPECT_EQ(r.status, 0) << "an escaped backslash before a digit is no back-reference";
}

TEST_F(SecureLogTools, AccessAndConfiguration) {
  for (const char* tool : {"auditlog", "violationreport"}) {
    SCOPED_TRACE(tool);
    // Input on a tty other than the console is refused by both tools, each with its own wording.
    auto r = env_.run(tool, ToolCall{.in = ToolStdin::kOtherTty});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, std::string(tool) == "auditlog" ? "Error: Permission denied\n" : "Error:Permission denied.\n");
    // -x: the caller must be the agent.
    r = env_.run(tool, ToolCall{.args = {"-x"}, .in = ToolStdin::kNull});
    EXPECT_EQ(r.status, 1);
    // A parent named kvad passes the -x check even with input closed.
    r = env_.run(tool, ToolCall{.args = {"-x"}, .in = ToolStdin::kNull, .parent_name = "kvad"});
    EXPECT_EQ(r.status, 0) << r.out;
  }
  // Type 1 while the module is stopped: root on the console may read.
  env_.kmod->set_state(kModStopped);
  // Checked only when the test runs as root.
  if (::geteuid() == 0) {
    EXPECT_EQ(env_.run("auditlog", {"-n"}).status, 0);
  }

  ::unlink(env_.fx.kv_path("conf", "kvlogd.conf").c_str());
  for (const char* tool : {"auditlog", "violationreport"}) {
    auto r = agent(tool, {});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Error:Failed to initialize configuration. Please check configuration files.\n");
    EXPECT_EQ(r.err, "In " + env_.fx.kv_path("conf", "kvlogd.conf") +
                         ": the file cannot be opened (No such file or directory).\n");
  }
}

// ---- violationreport -------------------------------------------------------------

TEST_F(SecureLogTools, ViolationCountsPerUser) {
  auto v = [](int code, long t, const std::string& user) {
    // The user sits after Violation::pid:exe:path, which is where the report reads it.
    return LogToolEnv::slog(1, code, 3, t, t, "kernel", "Violation::pid:exe:path:" + user + ":more");
  };
  std::string older = v(0x2000401, kT0 + 1, "alice(1001)") + v(0x2000402, kT0 + 2, "bob(1002)");
  std::string newer;
  newer += v(0x2000401, kT0 + 10, "alice(1001)");
  newer += v(0x2000403, kT0 + 11, "alice(1001)");
  newer += v(0x2002001, kT0 + 12, "alice(1001)");
  newer += v(0x200040A, kT0 + 13, "carol(1003)");  // a violation without a column
  newer += v(0x2000801, kT0 + 14, "alice(2001)");  // same name, another uid
  newer += LogToolEnv::slog(1, 0x2000404, 3, kT0 + 15, kT0 + 15, "kernel", "no user here");
  newer += LogToolEnv::slog(1, 0x1000001, 3, kT0 + 16, kT0 + 16, "kernel", "x::a:b:c:dave(1):");  // not a violation
  newer += LogToolEnv::slog(4, 0x2000401, 3, kT0 + 17, kT0 + 17, "tool", "x::a:b:c:erin(1):");   // not the module's
  env_.write_securelog(2, older);
  env_.write_securelog(1, newer);

  auto r = agent("violationreport", {});
  ASSERT_EQ(r.status, 0) << r.out;
  // Fourteen counts per user: 0x2000401 adds to the first column, 0x2000402 to the second,
  // 0x2000403 to the third, 0x2000404 to the fourth, 0x2000801 to the fifth and 0x2002001 to the
  // thirteenth. A record without a user counts under unknown, and carol's code only adds a zero
  // row. Rows follow the order in which each user is first met, newest record first.
  EXPECT_EQ(r.out,
            "unknown\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n"
            "alice(2001)\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\n"
            "carol(1003)\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n"
            "alice(1001)\t2\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\t0\n"
            "bob(1002)\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n");
  EXPECT_EQ(env_.run("violationreport").out, r.out) << "the console sees the same lines";

  // The period: kvlog.02 is never reached once a record before FROM is met.
  r = agent("violationreport", {"-f", "20231114221330", "-t", "20231114221333"});
  // Only the records from +10 to +13 fall inside the period; alice(2001) at +14 and the unknown
  // record at +15 come after TO.
  EXPECT_EQ(r.out,
            "carol(1003)\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\n"
            "alice(1001)\t1\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t1\t0\n");

  // A FROM date of only a year is rejected with the usage text and status 1.
  r = env_.run("violationreport", {"-f", "2023"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "\n  violationreport v3.0.1\n\n  Security violation log analysis report\n\n"
            "  Usage : violationreport [-f FROM_DATE -t TO_DATE]\n\n  -f FROM_DATE -t TO_DATE\n"
            "     Period that will be queried. YYYYMMDD[hh[mm[ss]]].\n\n");
}

}  // namespace
}  // namespace kv::test
