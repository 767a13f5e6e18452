// The label and log commands through the real agent: kvad -d in a fixture
// root, one security officer logged in over loopback; the tools run as the
// agent's children, so their agent-caller check sees the real agent. Names
// any user or login attempt chooses reach the console as rows, never as the
// end of the listing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "officer_session.h"
#include "tool_launcher.h"
#include "proc_wait.h"

namespace kv::test {
namespace {

// Packs v into four bytes with the most significant byte first, so 0x01020304 becomes the bytes 01
// 02 03 04, the form the command payloads below carry a pid and a signal in.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Each test gets a fresh fixture root and a logged-in officer. fx_ is declared before session_, so
// the session is built on an existing root and is destroyed before that root goes away.
class LabelsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = std::make_unique<OfficerSession>(fx_);
    ASSERT_TRUE(session_->logged_in());
  }
  ConsoleClient& c() { return session_->console(); }
  // The built tool in the root's sbin, as the agent runs it.
  void install(const std::string& tool) {
    // Links the built tool into the fixture root's sbin directory, where the agent runs it from.
    // The symlink fails if a link of that name already exists.
    ASSERT_EQ(::symlink(tool_path(tool).c_str(), fx_.kv_path("sbin", tool).c_str()), 0);
  }

  FixtureRoot fx_;
  std::unique_ptr<OfficerSession> session_;
};

TEST_F(LabelsE2e, KillSparesTheListenerAndEndsAnotherProcess) {
  const auto listener = static_cast<uint32_t>(session_->kvad_pid());
  ConsoleReply r = c().command(157, be32(listener) + be32(SIGTERM));
  ASSERT_TRUE(r.text) << "no refusal";
  EXPECT_EQ(r.text->payload, "Fail to send signal to process [PID=" + std::to_string(listener) +
                                 "] : Cannot send signal to KorManager.");
  // A signal of 0 only checks that the process exists, so this proves the refused command left the
  // agent running.
  EXPECT_EQ(::kill(session_->kvad_pid(), 0), 0);

  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  r = c().command(157, be32(static_cast<uint32_t>(child)) + be32(SIGTERM));
  EXPECT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(child, "the child's end", &status));
  // Checking that the child was ended by SIGTERM in particular shows that the command's own signal
  // reached it.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

TEST_F(LabelsE2e, SecureLogQueryRunsTheRealToolUnderTheAgent) {
  std::string lines;
  // Builds five tab-separated rows whose fields differ only in the numbered time values and the
  // "planted N" text, so each row can be found on its own in the reply.
  for (int i = 1; i <= 5; ++i)
    lines += "4\t0\t1\t170000000" + std::to_string(i) + "\t170000000" + std::to_string(i) +
             "\tsecuseradd\t127.0.0.1\tplanted " + std::to_string(i) + "\n";
  append_file(fx_.kv_path("logs", "kvlog.01"), lines);
  ASSERT_EQ(::symlink(tool_path("auditlog").c_str(), fx_.kv_path("sbin", "auditlog").c_str()), 0);
  const ConsoleReply r = c().command(213, "-y 4 -s 50");
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "");
  for (int i = 1; i <= 5; ++i)
    EXPECT_NE(r.data.find("|secuseradd|127.0.0.1|planted " + std::to_string(i) + "\n"), std::string::npos) << r.data;
}

TEST_F(LabelsE2e, FileNamesNeverEndTheListing) {
  install("flabelget");
  const std::string dir = fx_.base() + "/files";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  for (const char* name : {"Error: boom", "a|b", "plain", "zz"}) write_file(dir + "/" + name, "");
  const ConsoleReply r = c().command(151, dir);
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "no FIN");
  std::vector<std::string> names;
  std::istringstream rows(r.data);
  for (std::string row; std::getline(rows, row);) {
    // Ten '|' means eleven fields per row. A name containing '|' would add a field, so this count
    // also shows the separator was replaced.
    EXPECT_EQ(std::count(row.begin(), row.end(), '|'), 10) << row;
    names.push_back(row.substr(0, row.find('|')));
  }
  // The ':' and '|' in the chosen names come back as '?', while the other names come back
  // unchanged.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "Error? boom", "a?b", "plain", "zz"})) << r.data;
}

TEST_F(LabelsE2e, FailedLoginNamesNeverEndTheReport) {
  install("loginreport");
  write_file(fx_.kv_path("conf", "kvlogd.conf"), "MaxLogSize 1000000\nMaxLogFileCount 3\n");
  ASSERT_EQ(::mkdir(fx_.kv_path("logdbs", "dbs").c_str(), 0700), 0);
  write_file(fx_.kv_path("logdbs", "dbs/loginlog.01"),
             "1\t2023-11-14 22:00:00\t2023-11-14 21:00:00\terror: x\tssh:notty\t10.0.0.9\n"
             "2\t2023-11-14 22:00:00\t2023-11-14 21:01:00\tmallory\tpts/1\t_\n"
             "3\t2023-11-14 22:00:00\t2023-11-14 21:02:00\tKORVANDEL: Error: y\tpts/2\ta|b\n");
  const ConsoleReply r = c().command(323, "");
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "no FIN");
  // Each row is a name, a host and a count. The "_" host is shown as "unknown", and ':' and '|'
  // are replaced by '?'.
  EXPECT_EQ(r.data, "KORVANDEL: Error? y\ta?b\t1\nmallory\tunknown\t1\nerror? x\t10.0.0.9\t1\n");
}

TEST_F(LabelsE2e, CommandNamesNeverSplitOrEndTheList) {
  install("cmdlistedit");
  for (const char* payload : {"1x|9", "0Error: y"}) {
    const ConsoleReply added = c().command(362, payload);
    EXPECT_TRUE(added.fin) << payload << ": " << (added.text ? added.text->payload : "no FIN");
  }
  const ConsoleReply r = c().command(361, "");
  ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "no FIN");
  // The leading digit of each payload ends up as the last field of its row, so "1x|9" is listed as
  // "x?9|1".
  EXPECT_EQ(r.data, "x?9|1\nError? y|0\n");
}

}  // namespace
}  // namespace kv::test
