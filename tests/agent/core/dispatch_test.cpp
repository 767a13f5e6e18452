/*
 * Tests the command table and the two dispatch loops. The table test walks command_table() and
 * checks that ids rise, every row has a name and a permission, and find_command returns that same
 * row. It also checks that the ids allowed before login and in a session are the expected sets.
 * The Loops tests run run_prelogin_loop or run_rm_session_loop on a separate thread against one
 * end of a socket pair and drive it from the console client on the other end. Each test reads the
 * loop's return value through the future.
 */
#include "core/dispatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <set>
#include <string>

#include "../agent_env.h"
#include "console_client.h"
#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/config.h"
#include "core/procutil.h"
#include "core/session.h"
#include "fixture_root.h"

namespace kv {
namespace {

TEST(CommandTable, EveryIdIsRoutedOnce) {
  std::set<int> before_login;
  std::set<int> in_session;
  int previous = 0;
  for (const CommandRow& row : command_table()) {
    EXPECT_GT(row.id, previous) << "rows in increasing id order";
    previous = row.id;
    ASSERT_NE(row.name, nullptr);
    EXPECT_NE(row.allowed, 0) << row.id;
    if ((row.allowed & kBeforeLogin) != 0) before_login.insert(row.id);
    if ((row.allowed & kInSession) != 0) in_session.insert(row.id);
    EXPECT_EQ(find_command(row.id), &row);
  }
  // 135 is the only id shown in both sets; 127, 128, 241, 250, 5001 and 8001 are allowed before
  // login only.
  EXPECT_EQ(before_login, (std::set<int>{127, 128, 135, 241, 250, 5001, 8001}));
  EXPECT_EQ(in_session.size(), 204u);
  for (int id : {127, 128, 241, 250, 5001, 8001}) EXPECT_EQ(in_session.count(id), 0u) << id;
  for (int id : {129, 135, 161, 251, 919, 1241, 5077, 8003}) EXPECT_EQ(in_session.count(id), 1u) << id;
  EXPECT_STREQ(find_command(161)->name, "GET_MU");
  EXPECT_STREQ(find_command(340)->name, "Get FW Service List");
  EXPECT_STREQ(find_command(1230)->name, "-");
  EXPECT_EQ(find_command(129)->after, AfterResult::kEndsSession);
  EXPECT_EQ(find_command(128)->after, AfterResult::kLogin);
  EXPECT_NE(find_command(250)->handler, nullptr);
  EXPECT_NE(find_command(251)->handler, nullptr);
  // Ids without a row, including 0 and gaps between rows, give nullptr.
  for (int id : {0, 100, 126, 252, 500, 9999}) EXPECT_EQ(find_command(id), nullptr) << id;
}

// A loop on one end of a socket pair, the console client on the other.
class Loops : public ::testing::Test {
 protected:
  void SetUp() override {
    // The session manager is installed and its table cleared before each loop; TearDown removes
    // it.
    ASSERT_EQ(install_session_manager(), 1);
    clear_session_table();
    ctx_.peer = "10.0.0.1";
  }
  void TearDown() override { remove_session_manager(); }

  std::future<int> start(int (*loop)(Connection&, SessionContext&)) {
    // The loop runs on its own thread, and get() on the future waits for its return value.
    return std::async(std::launch::async, [this, loop] { return loop(agent_, ctx_); });
  }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  // These references bind to members of pair_, so pair_ must be declared before them.
  Connection& agent_ = pair_.agent;
  std::unique_ptr<test::ConsoleClient>& console_ = pair_.console;
  SessionContext ctx_;
};

TEST_F(Loops, UnknownCommandBeforeLoginIsAnsweredAndEndsTheLoop) {
  // Non-zero values the loop must reset: the prelogin loop starts with session state 0 and a
  // zeroed login record.
  agent_state().session_state = 9;
  ctx_.login_record.agent_code = 1;
  auto done = start(run_prelogin_loop);
  ASSERT_TRUE(console_->keep_alive());  // skipped without a reply
  test::ConsoleReply reply = console_->command(161);
  ASSERT_TRUE(reply.text.has_value());
  EXPECT_EQ(reply.text->payload, "Unknown Command ID is received.");
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(agent_state().session_state, 0);
  EXPECT_EQ(ctx_.login_record.agent_code, 0) << "the login record starts zeroed";
  EXPECT_NE(fx_.read_syslog().find("Unknown Command ID is received [CmdID=161]."), std::string::npos);
}

TEST_F(Loops, SessionOnlyIdsAreUnknownBeforeLogin) {
  auto done = start(run_prelogin_loop);
  // 251 is allowed only in a session, so before login it is unknown.
  test::ConsoleReply reply = console_->command(251);
  ASSERT_TRUE(reply.text.has_value());
  EXPECT_EQ(reply.text->payload, "Unknown Command ID is received.");
  EXPECT_EQ(done.get(), 0);
}

TEST_F(Loops, ProbeBeforeLoginEndsTheLoopWithItsResult) {
  auto done = start(run_prelogin_loop);
  ASSERT_TRUE(console_->send(250, 0));
  auto m = console_->recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cmd_id, 250u);
  // The probe's reply carries a 604-byte payload, and the loop returns 1.
  EXPECT_EQ(m->payload.size(), 604u);
  EXPECT_EQ(done.get(), 1);
}

TEST_F(Loops, PeerClosingBeforeACommandEndsTheLoop) {
  auto done = start(run_prelogin_loop);
  console_.reset();
  // Both loops return -3 once the peer has closed.
  EXPECT_EQ(done.get(), -3);
}

TEST_F(Loops, SessionGoesOnAfterUnknownIdsAndUnservedUploads) {
  agent_state().session_state = 3;
  // Unknown ids do not end a session as they do before login.
  auto done = start(run_rm_session_loop);
  test::ConsoleReply reply = console_->command(500);
  ASSERT_TRUE(reply.text.has_value());
  EXPECT_EQ(reply.text->payload, "Unknown Command ID is received.");

  // An upload nobody serves yet: its fragments are taken off the connection
  // (each but the last acknowledged) before the answer, so the next command
  // is read where it begins.
  ASSERT_TRUE(console_->upload(187, std::string(20000, 'x')));
  reply = console_->read_reply();
  ASSERT_TRUE(reply.text.has_value());
  EXPECT_EQ(reply.text->payload, "Unknown Command ID is received.");

  reply = console_->command(161);
  ASSERT_TRUE(reply.text.has_value());
  EXPECT_EQ(reply.text->payload, "Unknown Command ID is received.");
  EXPECT_NE(fx_.read_syslog().find("[CmdID=187]."), std::string::npos);

  console_.reset();
  EXPECT_EQ(done.get(), -3);
}

TEST_F(Loops, SighupReloadsWhenTheNextCommandArrives) {
  test::write_file(fx_.kv_path("conf", "kvopt.conf"),
                   "SecureLogDir " + fx_.kv_path("logs") + "\nSecureLogSize 10\nSecureLogFileCount 5\nModulePending N\n",
                   0600);
  agent_state().session_state = 3;
  // install_child_signals sets the handler that records SIGHUP; both handlers are reset to their
  // defaults at the end so later tests are not affected.
  install_child_signals(-1);
  auto done = start(run_rm_session_loop);
  ASSERT_TRUE(console_->command(500).text.has_value());
  ::raise(SIGHUP);
  ASSERT_TRUE(reload_requested());
  ::usleep(100000);
  EXPECT_TRUE(reload_requested()) << "nothing reloads while the loop waits for a command";
  // Nothing has been reloaded yet, so the path is still empty.
  EXPECT_EQ(agent_state().securelog_path, "");
  ASSERT_TRUE(console_->command(500).text.has_value());
  // The next command triggers the reload and clears the request; kvopt.conf then sets the path,
  // and the log output goes to the secure log file only.
  EXPECT_FALSE(reload_requested());
  EXPECT_EQ(agent_state().securelog_path, fx_.kv_path("logs", "kvlog.01"));
  EXPECT_EQ(agent_state().log_output, kLogSecureLogFile);
  console_.reset();
  EXPECT_EQ(done.get(), -3);
  ::signal(SIGHUP, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
}

}  // namespace
}  // namespace kv
