/*
 * Tests the forms agent_log writes: syslog lines tagged with the kind and pid of the logging
 * process, debug levels dropped outside the foreground, lines cut to length, tab-separated
 * secure-log records, and nothing at all when no output is chosen. SetUp activates a fresh fixture
 * root, saves the agent state and makes the logger look up pids in the local g_slots table.
 * TearDown restores that state and detaches the table, so each test may change log outputs and
 * slot pids freely. Syslog text is read back from the fixture's syslog file.
 */
#include "core/agentlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

#include "core/agentstate.h"
#include "fixture_root.h"
#include "kv/securelog.h"

namespace kv {
namespace {

// The session pids the logger sees through test_slots; tests write this process's pid here to make
// it look like a session or realtime child.
std::array<SessionPids, kSessionSlotCount> g_slots{};
std::span<const SessionPids> test_slots() { return g_slots; }

// Splits on '\n' with no empty last piece: "a\n\nb\n" gives "a", "", "b", and "" gives no lines at
// all.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The text a syslog sink line carries after "info Kvad[pid]: ".
std::vector<std::string> syslog_lines(const test::FixtureRoot& root) {
  std::vector<std::string> out;
  for (const std::string& l : lines_of(root.read_syslog())) {
    std::size_t at = l.find("Kvad[");
    // Lines without the Kvad[ mark are skipped.
    if (at == std::string::npos) continue;
    at = l.find("]: ", at);
    out.push_back(l.substr(at + 3));
  }
  return out;
}

class AgentLog : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.activate();
    saved_ = agent_state();
    g_slots = {};
    set_log_session_source(test_slots);
    pid_ = std::to_string(getpid());
  }
  void TearDown() override {
    agent_state() = saved_;
    set_log_session_source(nullptr);
  }

  test::FixtureRoot root_;
  AgentState saved_;
  std::string pid_;
};

TEST_F(AgentLog, KindOfAPid) {
  std::array<SessionPids, kSessionSlotCount> s{};
  s[0] = {100, 101};
  s[3] = {300, 301};
  s[10] = {1000, 0};
  struct Case {
    pid_t pid;
    const char* kind;
  };
  // The daemon pid is 50 here. 50 is MD; slot 0's first pid is RM, slot 3's LV and slot 10's PR; a
  // slot's second pid is RT; an unknown pid and 0 are NA.
  const Case cases[] = {{50, "MD"}, {100, "RM"}, {101, "RT"}, {300, "LV"}, {301, "RT"},
                        {1000, "PR"}, {999, "NA"}, {0, "NA"}};
  for (const Case& c : cases) EXPECT_STREQ(log_kind_of(c.pid, 50, s), c.kind) << c.pid;
  // Without a session table only the daemon is known.
  EXPECT_STREQ(log_kind_of(100, 50, {}), "NA");
  EXPECT_STREQ(log_kind_of(50, 50, {}), "MD");
}

TEST_F(AgentLog, SyslogLineForms) {
  AgentState& st = agent_state();
  st.log_output = kLogToSyslog;
  st.daemon_pid = getpid();
  agent_log("Kvad", LogLevel::Notice, "Korvandel Agent is successfully started. [listening port = %d]", 5002);

  // Moving the daemon pid elsewhere lets slot 0's session pid decide this process's kind.
  st.daemon_pid = 1;
  g_slots[0].session = getpid();
  agent_log("CMD_LOGIN", LogLevel::Warn, "login of %s", "officer");
  // A null tag leaves only the level inside the brackets.
  agent_log(nullptr, LogLevel::Info, "no tag");

  g_slots[0].session = 0;
  g_slots[2].realtime = getpid();
  // The argument's "%d" is printed as it stands: only the format string is expanded.
  agent_log("RT_LOG", LogLevel::Error, "%s", "100%d sure");
  g_slots[2].realtime = 0;
  // No slot and no daemon pid match this process, so its kind is NA.
  agent_log("X", LogLevel::Alert, "orphan");

  std::vector<std::string> want = {
      "[MD" + pid_ + "] [Kvad.NOTICE] Korvandel Agent is successfully started. [listening port = 5002]",
      "[RM" + pid_ + "] [CMD_LOGIN.WARN] login of officer",
      "[RM" + pid_ + "] [INFO] no tag",
      "[RT" + pid_ + "] [RT_LOG.ERROR] 100%d sure",
      "[NA" + pid_ + "] [X.ALERT] orphan",
  };
  EXPECT_EQ(syslog_lines(root_), want);
}

TEST_F(AgentLog, DebugLevelsOnlyInTheForeground) {
  AgentState& st = agent_state();
  st.log_output = kLogToSyslog;
  st.daemon_pid = getpid();
  st.foreground = false;
  // In the background DEBUG3 is dropped while DEBUG is kept.
  agent_log("SEND_RSP", LogLevel::Debug3, "dropped");
  agent_log("SEND_RSP", LogLevel::Debug, "kept");
  st.foreground = true;
  agent_log("SEND_RSP", LogLevel::Debug3, "now kept");
  std::vector<std::string> want = {"[MD" + pid_ + "] [SEND_RSP.DEBUG] kept",
                                   "[MD" + pid_ + "] [SEND_RSP.DEBUG3] now kept"};
  EXPECT_EQ(syslog_lines(root_), want);
}

TEST_F(AgentLog, LinesAreCutAt1023Characters) {
  AgentState& st = agent_state();
  st.log_output = kLogToSyslog;
  st.daemon_pid = getpid();
  agent_log("T", LogLevel::Info, "%s", std::string(3000, 'z').c_str());
  std::vector<std::string> got = syslog_lines(root_);
  ASSERT_EQ(got.size(), 1u);
  // The 3000-character message yields a single line whose text after the syslog prefix is exactly
  // 1023 characters.
  EXPECT_EQ(got[0].size(), 1023u);
}

TEST_F(AgentLog, SecureLogRecords) {
  AgentState& st = agent_state();
  st.log_output = kLogSecureLogFile;
  st.agent_address = "10.1.2.3";
  st.securelog_path = root_.kv_path("logs", "kvlog.01");
  st.securelog_size = 1000000;
  st.securelog_count = 3;
  st.securelog_overwrite = 1;
  // The secure log must be open before records can go to the file set above.
  ASSERT_EQ(securelog_open(), 1);

  agent_log("CMD_LOGIN", LogLevel::Warn, "login of %s", "officer");
  // Debug is not written as a record, so only two lines remain.
  agent_log("CMD_LOGIN", LogLevel::Debug, "not a record");
  agent_log("CMD_LOGIN", LogLevel::Alert, "tab\there");

  std::vector<std::string> lines = lines_of(test::read_file(st.securelog_path));
  ASSERT_EQ(lines.size(), 2u);
  auto fields = [](const std::string& l) {
    std::vector<std::string> f;
    std::size_t at = 0;
    for (;;) {
      std::size_t t = l.find('\t', at);
      f.push_back(l.substr(at, t == std::string::npos ? std::string::npos : t - at));
      if (t == std::string::npos) return f;
      at = t + 1;
    }
  };
  std::vector<std::string> f = fields(lines[0]);
  // Each record has eight tab-separated fields: field 2 holds the level (3 for WARN, 6 for ALERT),
  // field 6 the agent address, and field 7 the pid with the message.
  ASSERT_EQ(f.size(), 8u) << lines[0];
  EXPECT_EQ(f[0], "2");
  EXPECT_EQ(f[1], "0");
  EXPECT_EQ(f[2], "3");
  EXPECT_EQ(f[5], "Kvad");
  EXPECT_EQ(f[6], "10.1.2.3");
  EXPECT_EQ(f[7], "[" + pid_ + "] login of officer");
  f = fields(lines[1]);
  // Eight fields here also show that the tab inside the message was not kept, since it would have
  // split a field.
  ASSERT_EQ(f.size(), 8u) << lines[1];
  EXPECT_EQ(f[2], "6");
  // No syslog line: output bit 1 is off.
  EXPECT_TRUE(syslog_lines(root_).empty());
}

TEST_F(AgentLog, NothingWithoutOutputs) {
  agent_state().log_output = 0;
  agent_log("T", LogLevel::Crit, "silent");
  EXPECT_TRUE(syslog_lines(root_).empty());
  // The secure log still opens with success when no output is chosen.
  EXPECT_EQ(securelog_open(), 1);
}

}  // namespace
}  // namespace kv
