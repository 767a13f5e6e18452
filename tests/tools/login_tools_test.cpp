// The login tools run as programs over a log database and a utmp file:
// loginreport, logintrail, failedlogins and loginnow.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>
#include <vector>

#include "kv/kmod_records.h"
#include "log_fixture.h"

namespace kv::test {
namespace {

constexpr int32_t kT0 = 1700000000;  // 2023-11-14 22:13:20 UTC
// Values placed in each record's ut_type. The trail tests treat kUser as a login, kDead as a
// logout, kBoot and kShutdown as boot and shutdown rows, and kOldTime then kNewTime as the two
// halves of one clock change.
constexpr int kUser = 7, kDead = 8, kBoot = 2, kShutdown = 0, kOldTime = 4, kNewTime = 3;

// Formats seconds as UTC "YYYY-MM-DD HH:MM:SS". gmtime_r ignores the host's time zone, so every
// expected row is built the same way on any test machine.
std::string ts(long t) {
  const std::time_t tt = t;
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class LoginTools : public ::testing::Test {
 protected:
  ToolResult agent(const std::string& tool, std::vector<std::string> args) const {
    return env_.agent(tool, std::move(args));
  }
  // dt is an offset from kT0, so records keep small readable times. For example, dt 10 stores
  // kT0+10, and ts shows it ten seconds after the base time.
  static WtmpxDbRecord rec(int type, const std::string& user, const std::string& line, const std::string& host,
                           int32_t dt, int32_t pid = 100) {
    return LogToolEnv::login_record(type, user, line, host, kT0 + dt, pid);
  }
  LogToolEnv env_;
};

// ---- loginreport -----------------------------------------------------------------

TEST_F(LoginTools, ReportCountsLoginsByUserAndHost) {
  env_.write_db("wtmpx", 2,
                LogToolEnv::bytes_of({rec(kUser, "alice", "pts/0", "h1", 1), rec(kDead, "alice", "ftp123", "h2", 2),
                                      rec(kUser, "", "ftp124", "h2", 3)}));
  // A partial record at the end (a file cut while written) must not shift
  // the records before it.
  env_.write_db("wtmpx", 1,
                LogToolEnv::bytes_of({rec(kUser, "alice", "pts/1", "h2", 10), rec(kUser, "bob", "pts/2", "h1", 11),
                                      rec(kDead, "", "pts/2", "", 12), rec(kUser, "alice", "pts/3", "h2", 13)}) +
                    std::string(100, '\x7f'));

  // With -x (through agent) each row is tab-separated: user, host, then the two counts the human
  // header names Telnet and Ftp.
  auto r = agent("loginreport", {"-y", "LSU"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "alice\th2\t2\t1\nalice\th1\t1\t0\nbob\th1\t1\t0\n");
  r = agent("loginreport", {"-y", "lsh"});
  EXPECT_EQ(r.out, "h2\talice\t2\t1\nh1\tbob\t1\t0\nh1\talice\t1\t0\n");

  // -f is kT0+10, so it drops the three wtmpx.02 records (dt 1 to 3). That leaves alice on h2
  // twice (pts/1, pts/3) and bob on h1 once, and the Ftp column falls to 0 because both ftp lines
  // were dropped.
  r = env_.run("loginreport", {"-y", "LSU", "-f", "20231114221330"});
  EXPECT_EQ(r.out,
            "User        Login Host                 Telnet   Ftp    \n" + std::string(57, '-') +
                "\n"
                "alice       h2                         2        0      \n"
                "bob         h1                         1        0      \n");
  // -t of 8 digits takes the whole day; 12 digits end at that minute.
  EXPECT_EQ(agent("loginreport", {"-y", "LSU", "-t", "20231114"}).out, "alice\th2\t2\t1\nalice\th1\t1\t0\nbob\th1\t1\t0\n");
  EXPECT_EQ(agent("loginreport", {"-y", "LSU", "-t", "202311142213"}).out, "");
  // The end is inclusive: kT0+10 keeps dt 1, 2, 3 and alice's pts/1 login at dt 10, but not bob at
  // dt 11. Alice on h2 then has one Telnet and one Ftp, and alice on h1 has one Telnet.
  EXPECT_EQ(agent("loginreport", {"-y", "LSU", "-t", "20231114221330"}).out, "alice\th2\t1\t1\nalice\th1\t1\t0\n");
}

TEST_F(LoginTools, ReportCountsFailuresAndSu) {
  // Each loginlog line holds id, two times, user, terminal and host. The unreadable line adds
  // nothing, since the four good lines account for every count, and a "_" host is reported as
  // "unknown".
  env_.write_db("loginlog", 1,
                "1\t2023-11-14 22:00:00\t2023-11-14 21:00:00\tmallory\tssh:notty\t10.0.0.9\n"
                "2\t2023-11-14 22:00:00\t2023-11-14 21:01:00\tUNKNOWN\tpts/1\t_\n"
                "garbage line\n"
                "3\t2023-11-14 22:00:00\t2023-11-14 21:02:00\tmallory\tssh:notty\t10.0.0.9\n"
                "4\t2023-11-14 22:00:00\t2023-11-14 21:03:00\tmallory\tpts/2\t_\n");
  auto r = agent("loginreport", {"-y", "LF"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "mallory\tunknown\t1\nmallory\t10.0.0.9\t2\nUNKNOWN\tunknown\t1\n");
  // The range is taken on the third field: 21:00 to 21:01 inclusive keeps only the first two
  // lines.
  r = env_.run("loginreport", {"-y", "lf", "-f", "2023111421", "-t", "202311142101"});
  EXPECT_EQ(r.out, "User        Login Host                 Fail Count\n" + std::string(50, '-') +
                       "\nUNKNOWN     unknown                    1      \nmallory     10.0.0.9                   1      \n");

  // In sulog the fourth field marks success (+) or failure (-), then come terminal, the user and
  // the target user. Report rows give user, target, successes and failures.
  env_.write_db("sulog", 1,
                "1\t2023-11-14 22:00:00\t2023-11-14 21:00:00\t+\tpts/0\talice\troot\n"
                "2\t2023-11-14 22:00:00\t2023-11-14 21:01:00\t-\tpts/0\talice\troot\n"
                "3\t2023-11-14 22:00:00\t2023-11-14 21:02:00\t-\tpts/1\tbob\troot\n"
                "4\t2023-11-14 22:00:00\tnot a time\t+\tpts/0\talice\toracle\n");
  EXPECT_EQ(agent("loginreport", {"-y", "SU"}).out, "alice\toracle\t1\t0\nalice\troot\t1\t1\nbob\troot\t0\t1\n");
  // A time that does not read is passed over with -f, counted with -t alone.
  EXPECT_EQ(agent("loginreport", {"-y", "SU", "-f", "20231114"}).out, "bob\troot\t0\t1\nalice\troot\t1\t1\n");
  EXPECT_EQ(agent("loginreport", {"-y", "SU", "-t", "20231114"}).out,
            "alice\toracle\t1\t0\nalice\troot\t1\t1\nbob\troot\t0\t1\n");
}

// ---- logintrail ------------------------------------------------------------------

class LoginTrail : public LoginTools {
 protected:
  // wtmpx.02 holds the older records and wtmpx.01 the newer ones. The trail walks both backwards,
  // so output runs from .01's last record down to .02's first.
  LoginTrail() {
    // Oldest first; the older half in wtmpx.02.
    env_.write_db("wtmpx", 2,
                  LogToolEnv::bytes_of({
                      rec(kBoot, "reboot", "~", "", 0),
                      rec(kUser, "root", "pts/0", "console", 5, 100),
                      rec(kUser, "alice", "pts/0", "hosta", 10, 101),
                      rec(kUser, "bob", "pts/1", "hostb", 20, 102),
                      rec(kDead, "", "pts/0", "", 30, 101),
                      rec(kDead, "", "pts/0", "", 30, 101),  // the same logout twice: one open logout
                  }));
    env_.write_db("wtmpx", 1,
                  LogToolEnv::bytes_of({
                      rec(kOldTime, "", "|", "", 40),
                      rec(kNewTime, "", "{", "", 100),
                      rec(kUser, "Robert", "pts/0", "hostr", 110, 103),
                      rec(kDead, "", "pts/1", "", 120, 102),
                      rec(kShutdown, "shutdown", "~", "", 200),
                      rec(kBoot, "reboot", "~", "", 210),
                      rec(kUser, "carol", "pts/2", "hostc", 220, 104),
                      rec(kDead, "", "pts/0", "", 230, 105),  // after the boot: not Robert's
                      rec(kUser, "zero", "pts/9", "h", -kT0),  // time 0: passed over
                  }));
  }
  // Expected rows, newest first, as user|terminal|login|logout|host. A boot or shutdown row fills
  // only its time, and the clock change puts old and new time in the two time columns. The trail
  // cases select rows from this list by index.
  std::vector<std::string> all_rows() const {
    return {"carol|pts/2|" + ts(kT0 + 220) + "||hostc",
            "System Boot||" + ts(kT0 + 210) + "||",
            "Shutdown||" + ts(kT0 + 200) + "||",
            "Robert|pts/0|" + ts(kT0 + 110) + "||hostr",
            "Time Change||" + ts(kT0 + 40) + "|" + ts(kT0 + 100) + "|",
            "bob|pts/1|" + ts(kT0 + 20) + "|" + ts(kT0 + 120) + "|hostb",
            "alice|pts/0|" + ts(kT0 + 10) + "|" + ts(kT0 + 30) + "|hosta",
            "root|pts/0|" + ts(kT0 + 5) + "||console",
            "System Boot||" + ts(kT0) + "||"};
  }
  static std::string joined(const std::vector<std::string>& rows, std::vector<size_t> pick) {
    std::string out;
    for (size_t i : pick) out += rows[i] + "\n";
    return out;
  }
};

// Each case lists indexes into all_rows. With -s 3 -p 2, for example, the second page of three
// rows is indexes 3 to 5, and -s 10 -p 2 is empty because only nine rows exist.
TEST_F(LoginTrail, PairsLogoutsWithLoginsNewestFirst) {
  auto r = agent("logintrail", {});
  ASSERT_EQ(r.status, 0) << r.out;
  const auto rows = all_rows();
  EXPECT_EQ(r.out, joined(rows, {0, 1, 2, 3, 4, 5, 6, 7, 8}));

  struct Case {
    std::vector<std::string> args;
    std::vector<size_t> rows;
  } cases[] = {
      {{"-s", "3", "-p", "2"}, {3, 4, 5}},
      {{"-s", "10", "-p", "2"}, {}},
      {{"-u", "ro"}, {3, 7}},  // root and Robert; no boots or clock changes
      {{"-r", "HOST"}, {0, 3, 5, 6}},
      {{"-c", "login"}, {0, 3, 5, 6, 7}},  // a boot still ends the open logouts
      {{"-c", "boot"}, {1, 2, 8}},
      {{"-c", "date"}, {4}},
      {{"-f", "20231114221500"}, {0, 1, 2, 3}},
      {{"-t", "20231114221540"}, {3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    r = agent("logintrail", c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, joined(rows, c.rows));
  }
}

TEST_F(LoginTools, HistoryReadInChunksFromTheEnd) {
  // More records than one chunk holds, and a cut record at the end: every
  // whole record is read once, newest first.
  std::vector<WtmpxDbRecord> recs;
  for (int i = 0; i < 300; ++i) recs.push_back(rec(kUser, "u" + std::to_string(i), "pts/" + std::to_string(i), "h", i + 1));
  // The tail is one byte short of a whole record, so no record can be read from it. All 300 whole
  // records must come out once, newest first.
  env_.write_db("wtmpx", 1, LogToolEnv::bytes_of(recs) + std::string(sizeof(WtmpxDbRecord) - 1, 'x'));
  auto r = agent("logintrail", {"-s", "300"});
  ASSERT_EQ(r.status, 0);
  std::string want;
  for (int i = 299; i >= 0; --i)
    want += "u" + std::to_string(i) + "|pts/" + std::to_string(i) + "|" + ts(kT0 + i + 1) + "||h\n";
  EXPECT_EQ(r.out, want);
  // Each user logs in once from host h, so the host-first report starts with the newest two users,
  // u299 and u298.
  EXPECT_EQ(agent("loginreport", {"-y", "LSH"}).out.rfind("h\tu299\t1\t0\nh\tu298\t1\t0\n", 0), 0u);
}

TEST_F(LoginTrail, HumanPageAndUsage) {
  // Human mode: a page header, the column titles, and then only two rows for -s 2.
  auto r = env_.run("logintrail", {"-s", "2"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "\n## PG_NUM = [1] / PG_SIZE = [2] ##\n"
                   "USERNAME     TERMINAL      LOGIN                LOGOUT                HOST\n" +
                       std::string(80, '-') + "\ncarol        pts/2         " + ts(kT0 + 220) + "                       hostc\n" +
                       "System Boot                " + ts(kT0 + 210) + "\n");

  // logintrail is type 2: nobody while the module is stopped.
  env_.kmod->set_state(kModStopped);
  r = env_.run("logintrail");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Error: Permission denied\n");
}

// ---- failedlogins ----------------------------------------------------------------

TEST_F(LoginTools, FailedLoginsPagesNewestFirst) {
  std::string db;
  for (int i = 1; i <= 12; ++i) {
    const std::string user = i == 4 ? "UNKNOWN" : i == 9 ? "ev\x1bil" : "user" + std::to_string(i);
    db += std::to_string(i) + "\t" + ts(kT0) + "\t" + ts(kT0 + i * 60) + "\t" + user + "\tpts/" + std::to_string(i) +
          "\thost\n";
  }
  env_.write_db("loginlog", 1, db);

  auto r = agent("failedlogins", {"-s", "5", "-p", "2"});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string want;
  for (int i = 7; i >= 3; --i)
    want += ts(kT0 + i * 60) + "|" + (i == 4 ? "UNKNOWN" : "user" + std::to_string(i)) + "|pts/" + std::to_string(i) + "\n";
  EXPECT_EQ(r.out, want);

  EXPECT_EQ(agent("failedlogins", {"-u", "unk"}).out, ts(kT0 + 240) + "|UNKNOWN|pts/4\n");
  EXPECT_EQ(agent("failedlogins", {"-f", "20231114222300", "-t", "20231114222400", "-u", "USER1"}).out,
            ts(kT0 + 600) + "|user10|pts/10\n");

  r = env_.run("failedlogins", {"-u", "ev"});
  // Human output prints the escape byte as '?', and the page size defaults to 50.
  EXPECT_EQ(r.out, "\n## PG_NUM = [1] / PG_SIZE = [50] ##\nDATE\t\t   LOGIN_NAME       TERMINAL\n" +
                       std::string(57, '-') + "\n" + ts(kT0 + 540) + "    ev?il            pts/9\n");
}

// ---- loginnow --------------------------------------------------------------------

TEST_F(LoginTools, LoginNowListsUserProcesses) {
  ::mkdir(env_.fx.sys_path("/var").c_str(), 0755);
  ::mkdir(env_.fx.sys_path("/var/run").c_str(), 0755);
  // utmp gets only each record's ut part, in no time order. Only the kUser records (alice, bob,
  // Albert) are listed, in file order, while the boot and the dead "gone" entry are left out.
  std::vector<WtmpxDbRecord> recs = {
      rec(kBoot, "reboot", "~", "", 0),           rec(kUser, "alice", "pts/0", "hosta", 100),
      rec(kDead, "gone", "pts/1", "hostg", 50),   rec(kUser, "bob", "pts/1", "10.1.1.1", 10),
      rec(kUser, "Albert", "tty1", "", 200),
  };
  std::string utmp;
  for (const auto& r : recs) utmp.append(reinterpret_cast<const char*>(&r.ut), sizeof r.ut);
  write_file(env_.fx.sys_path("/var/run/utmp"), utmp);

  auto r = agent("loginnow", {});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "alice|pts/0|" + ts(kT0 + 100) + "|hosta\nbob|pts/1|" + ts(kT0 + 10) + "|10.1.1.1\nAlbert|tty1|" +
                       ts(kT0 + 200) + "|\n");
  // "al" matches alice and Albert, and with page size 1, page 2 holds the second of them.
  EXPECT_EQ(agent("loginnow", {"-u", "al", "-s", "1", "-p", "2"}).out, "Albert|tty1|" + ts(kT0 + 200) + "|\n");
  EXPECT_EQ(agent("loginnow", {"-r", "10.1"}).out, "bob|pts/1|" + ts(kT0 + 10) + "|10.1.1.1\n");
  // Not in time order: records outside the period do not end the search.
  EXPECT_EQ(agent("loginnow", {"-f", "20231114221400"}).out,
            "alice|pts/0|" + ts(kT0 + 100) + "|hosta\nAlbert|tty1|" + ts(kT0 + 200) + "|\n");
  r = env_.run("loginnow", {"-u", "bob"});
  EXPECT_EQ(r.out, "\n## PG_NUM = [1] / PG_SIZE = [50] ##\nUSERNAME     TERMINAL      DATE\t\t     HOST\n" +
                       std::string(80, '-') + "\nbob          pts/1         " + ts(kT0 + 10) + "      10.1.1.1\n");
}

// ---- what they share -------------------------------------------------------------

// -s takes any digits that fit: a page of more than 10000 rows, up to the
// largest, lists what there is under that page size, never the usage text.
TEST_F(LoginTools, AnyPageSizeThatFitsIsTaken) {
  // Each of the three paging tools must accept page sizes above 10000, up to the largest int, and
  // echo that size in the page-2 header.
  for (const char* tool : {"logintrail", "failedlogins", "loginnow"})
    for (const char* size : {"10001", "2147483647"}) {
      SCOPED_TRACE(std::string(tool) + " -s " + size);
      const auto r = env_.run(tool, {"-s", size, "-p", "2"});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_EQ(r.out.rfind("\n## PG_NUM = [2] / PG_SIZE = [" + std::string(size) + "] ##\n", 0), 0u) << r.out;
    }
}

TEST_F(LoginTools, UsageVersionAndMissingData) {
  struct Case {
    const char* tool;
    std::vector<std::string> args;
  } usage_cases[] = {
      {"loginreport", {}}, {"loginreport", {"-y", "XY"}}, {"loginreport", {"-y", "LSU", "-f", "2023"}},
      {"loginreport", {"-h"}}, {"logintrail", {"-s", "abc"}}, {"logintrail", {"-p", "1a"}},
      {"logintrail", {"-c", "LOGIN"}}, {"logintrail", {"-u", ""}}, {"failedlogins", {"-s", "5x"}},
      {"failedlogins", {"-r", "h"}}, {"loginnow", {"-p", "0"}}, {"loginnow", {"-q"}},
  };
  // Each bad call exits 1 and prints the version banner followed by the usage text. Upper-case "-c
  // LOGIN", an empty -u and -p 0 all count as bad.
  for (const auto& c : usage_cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + ::testing::PrintToString(c.args));
    auto r = env_.run(c.tool, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.rfind("\n  " + std::string(c.tool) + " v3.0.1\n\n  ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("  Usage : " + std::string(c.tool)), std::string::npos) << r.out;
  }
  for (const char* tool : {"loginreport", "logintrail", "failedlogins", "loginnow"}) {
    // -v prints only the banner, and it also exits 1.
    auto r = env_.run(tool, {"-v"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n  " + std::string(tool) + " v3.0.1\n\n");
  }
  // No database files: headers only, or nothing with -x.
  EXPECT_EQ(agent("logintrail", {}).out, "");
  EXPECT_EQ(agent("failedlogins", {}).out, "");
  EXPECT_EQ(agent("loginnow", {}).out, "");
  // Without -x, loginreport still prints its header and dash line when no sulog exists.
  EXPECT_EQ(env_.run("loginreport", {"-y", "SU"}).out,
            "User        To User     Success  Fail   \n" + std::string(43, '-') + "\n");
}

}  // namespace
}  // namespace kv::test
