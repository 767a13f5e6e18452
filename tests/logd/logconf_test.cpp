/*
 * Tests the log daemon's configuration loader, the backward line reader, the field splitters and
 * the date helpers. Before each LogConf test, the fixture activates a fixture root and writes a
 * kvopt.conf that names the secure log directory, size and file count. load() then writes
 * kvlogd.conf and calls load_logd_config, so each case only supplies kvlogd.conf text and checks
 * the 0 or -1 result and the filled LogdConfig. The reader tests call read_line_backward from a
 * file's end after read_line_backward_reset, and compare its answers with expected lists or with
 * tac's output.
 */
#include "kv/logconf.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_root.h"

namespace kv::test {
namespace {

class LogConf : public ::testing::Test {
 protected:
  // kvopt.conf must exist before any load: MissingKvoptOrRootFails removes it and loading then
  // fails.
  void SetUp() override {
    fx_.activate();
    write_file(fx_.kv_path("conf", "kvopt.conf"),
               "SecureLogDir\t" + fx_.kv_path("logs") + "\nSecureLogSize\t7\nSecureLogFileCount\t4\n", 0600);
  }
  // Each call overwrites kvlogd.conf, so cases in one test do not carry lines over.
  int load(const std::string& conf, LogdConfig& cfg) {
    write_file(fx_.kv_path("conf", "kvlogd.conf"), conf, 0600);
    return load_logd_config(&cfg);
  }
  FixtureRoot fx_;
};

TEST_F(LogConf, PathsAndDefaults) {
  LogdConfig cfg;
  ASSERT_EQ(load("MaxLogSize 1000000\nMaxLogFileCount 5\n", cfg), 0);
  const std::string root = fx_.kv_root();
  EXPECT_EQ(std::string(cfg.root_dir), root);
  EXPECT_EQ(std::string(cfg.conf_path), root + "/conf/kvlogd.conf");
  EXPECT_EQ(std::string(cfg.index_path), root + "/logdbs/logindex.idx");
  EXPECT_EQ(std::string(cfg.securelog_path), fx_.kv_path("logs") + "/kvlog.01");
  // The SecureLogSize of 7 in kvopt.conf comes back as 7000000 bytes.
  EXPECT_EQ(cfg.securelog_size, 7000000);
  EXPECT_EQ(cfg.securelog_files, 4);
  // Neither CollectInterval nor FirewallLevel is set here, so these are the loader's defaults.
  EXPECT_EQ(cfg.collect_interval, 1);
  EXPECT_EQ(cfg.firewall_level, 10);
  const char* sources[] = {"/var/adm/wtmpx", "/var/adm/loginlog", "/var/adm/sulog", "/var/adm/messages",
                           "/var/log/ipflog"};
  const char* dbs[] = {"wtmpx.01", "loginlog.01", "sulog.01", "syslog.01", ""};
  const char* states[] = {"wtmpx.inf", "loginlog.inf", "sulog.inf", "syslog.inf", "ipfilter.inf"};
  for (int i = 0; i < kLogdSourceCount; ++i) {
    EXPECT_EQ(cfg.sources[i].collect_on, 1);
    EXPECT_STREQ(cfg.sources[i].source_path, sources[i]);
    // The fifth source has an empty database name, so its db_path must be empty rather than a path
    // under the root.
    EXPECT_EQ(std::string(cfg.sources[i].db_path), *dbs[i] ? root + "/logdbs/dbs/" + dbs[i] : "");
    EXPECT_EQ(std::string(cfg.sources[i].state_path), root + "/logdbs/info/" + states[i]);
  }
}

TEST_F(LogConf, ValueRules) {
  struct Case {
    const char* conf;
    int result;
  };
  // MaxLogSize must be at least 1000000 and MaxLogFileCount from 1 to 99. Both keys are required,
  // and values must be plain decimal digits. Comment-only and empty files fail.
  const Case cases[] = {
      {"MaxLogSize 999999\nMaxLogFileCount 5\n", -1},
      {"MaxLogSize 1000000\nMaxLogFileCount 5\n", 0},
      {"MaxLogSize 1000000\nMaxLogFileCount 0\n", -1},
      {"MaxLogSize 1000000\nMaxLogFileCount 100\n", -1},
      {"MaxLogSize 1000000\nMaxLogFileCount 1\n", 0},
      {"MaxLogSize 1000000\nMaxLogFileCount 99\n", 0},
      {"MaxLogFileCount 5\n", -1},
      {"MaxLogSize 1000000\n", -1},
      {"MaxLogSize 1e6\nMaxLogFileCount 5\n", -1},
      {"MaxLogSize 1000000\nMaxLogFileCount 5\nCollectInterval 0\n", -1},
      {"MaxLogSize 1000000\nMaxLogFileCount 5\nCollectInterval 5s\n", -1},
      {"MaxLogSize 1000000\nMaxLogFileCount 5\nFirewallLevel x\n", -1},
      {"# only comments\n# MaxLogSize 1000000\n", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    LogdConfig cfg;
    EXPECT_EQ(load(c.conf, cfg), c.result) << c.conf;
  }
}

TEST_F(LogConf, SwitchesPathsAndNumbers) {
  LogdConfig cfg;
  ASSERT_EQ(load("maxlogsize = 99999999999\nMaxLogFileCount 2\nCollectInterval 60\nFirewallLevel 3\n"
                 "SyslogCollect n\nSulogCollect no\nWtmpxCollect N # off\nWtmpxPath /var/log/wtmp\n"
                 "WtmpxPath /ignored\nLoginlogPath /var/log/btmp\n",
                 cfg),
            0);
  EXPECT_EQ(cfg.max_log_size, INT32_MAX);
  EXPECT_EQ(cfg.max_log_files, 2);
  EXPECT_EQ(cfg.collect_interval, 60);
  EXPECT_EQ(cfg.firewall_level, 3);
  EXPECT_EQ(cfg.sources[kSrcSyslog].collect_on, 0);
  // By these expectations, SyslogCollect n and WtmpxCollect N switch a source off, while
  // SulogCollect no leaves it on.
  EXPECT_EQ(cfg.sources[kSrcSulog].collect_on, 1);
  EXPECT_EQ(cfg.sources[kSrcWtmpx].collect_on, 0);
  // The first WtmpxPath line is kept; the later /ignored one has no effect.
  EXPECT_STREQ(cfg.sources[kSrcWtmpx].source_path, "/var/log/wtmp");
  EXPECT_STREQ(cfg.sources[kSrcLoginlog].source_path, "/var/log/btmp");
}

TEST_F(LogConf, MissingKvoptOrRootFails) {
  LogdConfig cfg;
  ::unlink(fx_.kv_path("conf", "kvopt.conf").c_str());
  EXPECT_EQ(load("MaxLogSize 1000000\nMaxLogFileCount 5\n", cfg), -1);
  // Writing this file does not make up for the missing kvopt.conf: the load still fails.
  fx_.write_reza("KV_MODE WARNING\n");
  EXPECT_EQ(load("MaxLogSize 1000000\nMaxLogFileCount 5\n", cfg), -1);
}

// Every answer of the backward reader until it returns the buffer start.
std::vector<std::string> backward_lines(const std::string& path, std::vector<char>& buf) {
  std::vector<std::string> out;
  const int fd = ::open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0);
  ::lseek(fd, 0, SEEK_END);
  buf.assign(kBackwardBufferSize, '\0');
  read_line_backward_reset();
  // The guard bounds the loop in case the reader never reaches the file's start.
  for (int guard = 0; guard < 10000000; ++guard) {
    char* line = read_line_backward(fd, buf.data());
    // A null answer yields no line, but the reader is called again; it is recorded so tests can
    // see where it occurs.
    if (line == nullptr) {
      out.push_back("<null>");
      continue;
    }
    out.emplace_back(line);
    // Returning the buffer's start is the reader's sign that it has reached the file's start.
    if (line == buf.data()) break;
  }
  ::close(fd);
  return out;
}

TEST(ReadLineBackward, SmallFile) {
  FixtureRoot fx;
  const std::string p = fx.base() + "/f";
  std::vector<char> buf;
  write_file(p, "a\nb\n");
  // "a\nb\n" gives a null first, then the empty text after the final line feed, then b and a. An
  // empty file answers once, with "" at the buffer's start.
  EXPECT_EQ(backward_lines(p, buf), (std::vector<std::string>{"<null>", "", "b", "a"}));
  write_file(p, "only");
  EXPECT_EQ(backward_lines(p, buf), (std::vector<std::string>{"<null>", "only"}));
  write_file(p, "");
  EXPECT_EQ(backward_lines(p, buf), (std::vector<std::string>{""}));
}

TEST(ReadLineBackward, FiftyMegabytesEqualTac) {
  FixtureRoot fx;
  const std::string p = fx.base() + "/big";
  std::string text;
  text.reserve(52u << 20);
  unsigned seed = 7;
  while (text.size() < (50u << 20)) {
    // A linear congruential step from the fixed seed 7, so the 50 MiB file is the same on every
    // run.
    seed = seed * 1103515245u + 12345u;
    const size_t len = (seed >> 8) % 300;  // lines of 0 to 299 characters, some empty
    text.append(len, static_cast<char>('a' + seed % 26));
    text += '\n';
  }
  write_file(p, text);
  // The reader's answers go straight into the lines as tac prints them,
  // without a string per line: the file has some 350,000 lines.
  std::string ours;
  ours.reserve(text.size());
  {
    std::vector<char> buf(kBackwardBufferSize, '\0');
    const int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ::lseek(fd, 0, SEEK_END);
    read_line_backward_reset();
    bool first = true;
    for (long guard = 0;; ++guard) {
      ASSERT_LT(guard, 10000000) << "the reader never came to the file's start";
      const char* line = read_line_backward(fd, buf.data());
      if (line == nullptr) continue;
      // The file ends with a line feed: its first answer is the empty text after it.
      if (!first) ours.append(line).push_back('\n');
      first = false;
      if (line == buf.data()) break;
    }
    ::close(fd);
  }
  const std::string tac_out = fx.base() + "/tac.out";
  // Needs tac on the PATH; a non-zero exit status fails the test.
  ASSERT_EQ(std::system(("tac " + p + " > " + tac_out).c_str()), 0);
  const std::string theirs = read_file(tac_out);
  EXPECT_EQ(ours.size(), theirs.size());
  // EXPECT_TRUE on the comparison keeps gtest from printing two 50 MiB texts on a mismatch.
  EXPECT_TRUE(ours == theirs);
}

TEST(ReadLineBackward, OverlongLineEndsAndKeepsEveryCharacter) {
  FixtureRoot fx;
  const std::string p = fx.base() + "/long";
  std::string longline;
  for (int i = 0; i < 200000; ++i) longline += static_cast<char>('a' + i % 26);
  write_file(p, "first\n" + longline + "\nlast\n");
  std::vector<char> buf;
  const auto answers = backward_lines(p, buf);
  // The 200000-character line must come back in a bounded number of pieces, not one answer per
  // byte.
  ASSERT_LT(answers.size(), 100u);
  std::vector<std::string> lines;
  for (const auto& a : answers)
    if (a != "<null>") lines.push_back(a);
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[1], "last");
  EXPECT_EQ(lines.back(), "first");
  // The pieces between come end first; put together they are the line.
  std::string joined;
  // Indices size-2 down to 2 are the long line's pieces, which arrive last piece first. With at
  // least 5 lines, this range is never empty.
  for (size_t i = lines.size() - 2; i >= 2; --i) joined += lines[i];
  EXPECT_EQ(joined, longline);
}

TEST(SplitFields, TrimAndNonEmpty) {
  struct Case {
    const char* text;
    char sep;
    size_t count;
    bool nonempty;
    int result;
    std::vector<std::string> fields;
  };
  // The field count caps the split, so the last field keeps the rest ("c\td"). Trim strips blanks
  // around each field, and the nonempty variant drops empty fields.
  const Case cases[] = {
      {"a\tb\tc", '\t', 3, false, 3, {"a", "b", "c"}},
      {"a\tb\tc\td", '\t', 3, false, 3, {"a", "b", "c\td"}},
      {" a \t\t b ", '\t', 3, false, 3, {"a", "", "b"}},
      {" a \t\t b ", '\t', 3, true, 2, {"a", "b"}},
      {"x  y   z w", ' ', 3, true, 3, {"x", "y", "z w"}},
      {"", ' ', 3, true, 0, {}},
      {"one", ' ', 3, true, 1, {"one"}},
      {"a  ", ' ', 3, true, 1, {"a"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> f(c.count);
    const int n = c.nonempty ? split_fields_nonempty(c.text, f, c.sep) : split_fields_trim(c.text, f, c.sep);
    EXPECT_EQ(n, c.result) << c.text;
    for (size_t i = 0; i < c.fields.size(); ++i) EXPECT_EQ(f[i], c.fields[i]) << c.text << " field " << i;
  }
  std::vector<std::string> f(2);
  // Null text gives -1 rather than a field count.
  EXPECT_EQ(split_fields_trim(nullptr, f, ' '), -1);
}

TEST(DateTexts, DateArgumentsAndDatabaseTimes) {
  struct Case {
    const char* text;
    std::time_t expected;
  };
  // TZ=UTC in the tests.
  const Case cases[] = {
      {"20260622", 1782086400},     {"2026062210", 1782122400}, {"202606221030", 1782124200},
      {"20260622103015", 1782124215}, {"2026062", -1},          {"2026-06-22", -1},
      {"", -1},                      {"2026062210301", -1},      {"20260622x", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date_arg(c.text), c.expected) << c.text;
  EXPECT_EQ(parse_date_arg(nullptr), -1);
  EXPECT_EQ(parse_datetime("2026-06-22 10:30:15"), 1782124215);
  EXPECT_EQ(parse_datetime(nullptr), -1);
  // Twenty bytes hold the 19 characters of "YYYY-MM-DD HH:MM:SS" plus the terminator.
  char buf[20];
  EXPECT_STREQ(format_time_text(1782124215, buf), "2026-06-22 10:30:15");
}

}  // namespace
}  // namespace kv::test
