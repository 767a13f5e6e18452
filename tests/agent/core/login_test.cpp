/*
 * Tests of do_cmd_login, which handles the console's 604-byte login record under commands 127 and
 * 128. The fixture installs the session manager, clears the shared session table, and writes three
 * security officers with system and security passwords, so3 at level 4. A successful login sends
 * the agent information record and then waits for an acknowledgement before its FIN, so login()
 * can queue that acknowledgement first. The tests read the reply, the session slots and the
 * syslog. Slot 0 holds the main session, slots 1 to 9 log-view sessions, and slot 10 records a
 * takeover.
 */
#include "core/login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <memory>
#include <string>

#include "../agent_env.h"
#include "console_client.h"
#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/session.h"
#include "fixture_root.h"
#include "kv/errors.h"
#include "login_fixture.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::ConsoleClient;
using test::LoginFields;

class Login : public ::testing::Test {
 protected:
  // The agent state and config are process-wide, so each test sets the fields a login reads;
  // clear_session_table empties slots an earlier test filled.
  void SetUp() override {
    agent_state().agent_address = "127.0.0.1";
    agent_state().session_state = 0;
    agent_config().host_name = "agenthost";
    ASSERT_EQ(install_session_manager(), 1);
    clear_session_table();

    fx_.add_account("so1", 1001, 1001, "Sys-pass1");
    fx_.add_account("so2", 1002, 1002, "Sys-pass2");
    fx_.add_account("so3", 1003, 1003, "Sys-pass3");
    test::write_mls_users(fx_, {test::security_user("so1", 1001, kMuRoleSO, 1),
                                test::security_user("so2", 1002, kMuRoleSO, 1),
                                test::security_user("so3", 1003, kMuRoleSO, 4)});
    test::write_kvpasswd(fx_, {test::token_record("so1", "Sec-pass1"), test::token_record("so2", "Sec-pass2"),
                               test::token_record("so3", "Sec-pass3")});
    test::write_kvopt(fx_, false, "127.0.0.1", "a@b.example");
    ctx_.peer = "127.0.0.1";
  }
  // The session manager is removed after every test so the next SetUp installs it afresh.
  void TearDown() override { remove_session_manager(); }

  // The console acknowledges the agent's record ahead of time, as a console
  // that is already waiting for it would.
  int login(int cmd, const LoginFields& f, bool ack = true, std::size_t size = 604) {
    std::string rec = test::login_record(f);
    // Resizing pads or cuts the record, so a size other than 604 reaches the size check, as 603
    // does below.
    rec.resize(size);
    auto packet = std::make_unique<CommandPacket>();
    packet->cmd_id = cmd;
    packet->length = static_cast<int32_t>(rec.size());
    std::memcpy(packet->data.data(), rec.data(), rec.size());
    // The acknowledgement goes first because do_cmd_login runs on this thread and would otherwise
    // wait for it. Refusals pass ack=false, since no information record is sent for them.
    if (ack) console_->ack();
    return do_cmd_login(conn_, *packet, ctx_);
  }
  std::string text_reply() { return pair_.text_reply(); }
  // The 604-byte reply and the FIN after it.
  AgentInfo info_reply(int cmd) {
    AgentInfo rec{};
    auto m = console_->recv();
    EXPECT_TRUE(m.has_value());
    if (!m) return rec;
    EXPECT_EQ(m->cmd_id, static_cast<uint32_t>(cmd));
    EXPECT_EQ(m->payload.size(), sizeof rec);
    // At most sizeof rec bytes are copied, so a short or long payload cannot overrun rec; the size
    // mismatch is reported by the check above.
    std::memcpy(&rec, m->payload.data(), std::min(m->payload.size(), sizeof rec));
    auto fin = console_->recv();
    EXPECT_TRUE(fin.has_value() && fin->cmd_id == ConsoleClient::kFin);
    return rec;
  }
  SessionSlot& slot(int i) { return session_slots()[static_cast<std::size_t>(i)]; }
  std::string log() const { return fx_.read_syslog(); }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  // These alias members of pair_ and are declared after it, because members are initialised in
  // declaration order.
  Connection& conn_ = pair_.agent;
  std::unique_ptr<ConsoleClient>& console_ = pair_.console;
  SessionContext ctx_;
};

TEST_F(Login, GoodLoginTakesTheMainSession) {
  ASSERT_EQ(login(128, {"so1", "Sys-pass1", "Sec-pass1"}), 1);
  const AgentInfo rec = info_reply(128);
  EXPECT_EQ(rec.agent_code, kAgentCode);
  EXPECT_EQ(rec.session_kind, 3);
  EXPECT_EQ(rec.role, 3);
  EXPECT_EQ(rec.level, 1);
  // main_session arrives in network order, hence ntohl; the session's own copy of the record below
  // holds it in host order.
  EXPECT_EQ(ntohl(rec.main_session), kMainSessionHeld);
  EXPECT_STREQ(rec.user, "so1");
  // A main session's token starts with 'A' and a log-view session's with 'B', as
  // AnotherOfficerGetsALogViewSlot shows.
  EXPECT_EQ(rec.token[0], 'A');
  EXPECT_EQ(std::strlen(rec.token), 64u);
  EXPECT_STREQ(rec.host, "agenthost");
  // Nothing of the console's passwords comes back.
  EXPECT_EQ(std::string(rec.sec_password, sizeof rec.sec_password), std::string(16, '\0'));
  EXPECT_EQ(std::string(rec.sys_password, sizeof rec.sys_password), std::string(16, '\0'));

  EXPECT_EQ(own_session_slot(), 0);
  EXPECT_EQ(slot(0).flags, kSlotMain);
  EXPECT_STREQ(slot(0).user, "so1");
  EXPECT_STREQ(slot(0).address, "127.0.0.1");
  EXPECT_STREQ(slot(0).host, "console1");
  EXPECT_EQ(slot(0).session_pid, ::getpid());
  EXPECT_EQ(std::string(slot(0).token), std::string(rec.token));
  EXPECT_EQ(is_log_view_session(), 0);
  // The session keeps the console's record in host order, without passwords.
  EXPECT_EQ(std::string(ctx_.login_record.sys_password, 16), std::string(16, '\0'));
  EXPECT_EQ(ctx_.login_record.main_session, kMainSessionHeld);

  const std::string l = log();
  EXPECT_NE(l.find("[CMD_LOGIN.INFO] Attempting to login from ZUV [IP=127.0.0.1(console1), User=so1]."),
            std::string::npos);
  EXPECT_NE(l.find("[CMD_LOGIN.INFO] User [so1] is successfully LOGON from [127.0.0.1(console1)] with [Main Session]."),
            std::string::npos);
  // The syslog never holds either password, even though the login lines name the user and address.
  EXPECT_EQ(l.find("Sys-pass1"), std::string::npos);
  EXPECT_EQ(l.find("Sec-pass1"), std::string::npos);
}

TEST_F(Login, WrongSizeEndsTheConnection) {
  // A 603-byte record is refused with -2, which ends the connection, and no acknowledgement is
  // needed because no information record is sent.
  EXPECT_EQ(login(128, {"so1", "Sys-pass1", "Sec-pass1"}, false, 603), -2);
  EXPECT_EQ(text_reply(),
            "Cannot Login : Invalid size of Agent information (Check Version).\n Please Check Version of Agent & Console.");
}

TEST(ConsoleVersion, Rule) {
  struct Case {
    int major, minor, patch, ok;
  } cases[] = {{3, 0, 0, 1}, {2, 5, 60, 1}, {0, 9, 99, 1}, {2, 5, 59, 0}, {2, 4, 99, 0}, {4, 0, 0, 0}, {0, 4, 10, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(console_version_ok(c.major, c.minor, c.patch), c.ok) << c.major << "." << c.minor << "." << c.patch;
}

TEST_F(Login, RefusedVersionsEndTheConnection) {
  LoginFields f{"so1", "Sys-pass1", "Sec-pass1"};
  f.major = 0;
  f.minor = 4;
  f.patch = 10;
  EXPECT_EQ(login(128, f, false), -2);
  EXPECT_EQ(text_reply(), "ZUV Version is not compatible.");
  f.major = 4;
  f.minor = 0;
  f.patch = 0;
  EXPECT_EQ(login(128, f, false), -2);
  EXPECT_EQ(text_reply(), "ZUV Version is not compatible.");
  const std::string l = log();
  // The two refusals log different reasons: a low version is named only as lower, and a high one
  // by its number.
  EXPECT_NE(l.find("[CMD_LOGIN.ERROR] ZUV Version is not compatible : Lower ZUV Version."), std::string::npos);
  EXPECT_NE(l.find("[CMD_LOGIN.ERROR] ZUV Version is not compatible : ZUV v4.0.0."), std::string::npos);
}

TEST_F(Login, UnknownLanguageEndsTheConnection) {
  LoginFields f{"so1", "Sys-pass1", "Sec-pass1"};
  // 2 selects Korean and 3 is unknown, so this record ends the connection with -2.
  f.language = 3;
  EXPECT_EQ(login(128, f, false), -2);
  EXPECT_EQ(text_reply(), "Cannot Login : Invalid language option.");
}

TEST_F(Login, KoreanLoginAnswersInKorean) {
  LoginFields f{"so1", "wrong", "Sec-pass1"};
  f.language = 2;
  // A wrong system password returns 0 and keeps the connection. The language the record asked for
  // is set even so, and the reply is message 10041 in Korean with a full stop added.
  EXPECT_EQ(login(128, f, false), 0);
  EXPECT_EQ(session_language(), kLangKorean);
  EXPECT_EQ(text_reply(), std::string(message_text(10041, kLangKorean)) + ".");
}

TEST_F(Login, ConnectionRulesRefuse) {
  test::write_file(fx_.kv_path("etc", "kvad.deny"), "ALL:ALL\n");
  test::write_file(fx_.kv_path("etc", "kvad.allow"), "so1:127.0.0.0/8\n");
  // so2 matches only the deny list, so it gets -1 and takes no slot. so1 matches both lists and
  // still logs in, so the allow list wins.
  EXPECT_EQ(login(128, {"so2", "Sys-pass2", "Sec-pass2"}, false), -1);
  EXPECT_EQ(text_reply(), "Cannot Login [so2/127.0.0.1] : Access is denied by ACL.");
  EXPECT_NE(log().find("[CMD_LOGIN.NOTICE] Client Connection from [IP=127.0.0.1, User=so2] has blocked by ZUV "
                       "Blocking List."),
            std::string::npos);
  EXPECT_EQ(slot(0).flags, 0u);
  ASSERT_EQ(login(128, {"so1", "Sys-pass1", "Sec-pass1"}), 1);
  info_reply(128);
}

// Refusals by the connection rules are failed logins too: the tenth ends the
// connection.
TEST_F(Login, RefusalsByTheConnectionRulesCount) {
  test::write_file(fx_.kv_path("etc", "kvad.deny"), "ALL:ALL\n");
  // Nine refusals each return -1 and leave the connection open; the tenth returns -2.
  for (int i = 1; i <= 9; ++i) {
    EXPECT_EQ(login(128, {"so2", "Sys-pass2", "Sec-pass2"}, false), -1) << i;
    text_reply();
  }
  EXPECT_EQ(login(128, {"so2", "Sys-pass2", "Sec-pass2"}, false), -2);
  EXPECT_EQ(text_reply(), "Cannot Login [so2/127.0.0.1] : Access is denied by ACL.");
}

TEST_F(Login, SameUserGetsTheExistingConnectionReply) {
  Connection other;
  register_main_session(other, 4242, "so1", "10.0.0.5", "host0");
  // The same user already holds the main session, so the reply carries that session's user,
  // address and host. Slot 0 keeps the other process.
  EXPECT_EQ(login(128, {"so1", "Sys-pass1", "Sec-pass1"}, false), -1);
  EXPECT_EQ(text_reply(), "EXISTCONN|so1|10.0.0.5|There is already login user [USER=so1 / IP=10.0.0.5].|host0");
  EXPECT_EQ(slot(0).session_pid, 4242);
  EXPECT_NE(log().find("There is already existed session of the same user [so1] from [10.0.0.5(host0)]."),
            std::string::npos);
}

TEST_F(Login, AnotherOfficerGetsALogViewSlot) {
  Connection other;
  register_main_session(other, 4242, "so1", "10.0.0.5", "host0");
  ASSERT_EQ(login(128, {"so2", "Sys-pass2", "Sec-pass2"}), 1);
  const AgentInfo rec = info_reply(128);
  EXPECT_EQ(rec.session_kind, 6);
  EXPECT_EQ(rec.token[0], 'B');
  // Logging in beside another officer's main session gives kind 6, slot 1 and session_state 7, and
  // leaves slot 0 with its pid.
  EXPECT_EQ(agent_state().session_state, 7);
  EXPECT_EQ(own_session_slot(), 1);
  EXPECT_EQ(slot(1).flags, kSlotLogView);
  EXPECT_STREQ(slot(1).user, "so2");
  EXPECT_EQ(slot(0).session_pid, 4242);
  EXPECT_EQ(is_log_view_session(), 1);
  EXPECT_NE(log().find("User [so2] is successfully LOGON from [127.0.0.1(console1)] with [Level = 1]."),
            std::string::npos);
}

TEST_F(Login, OfficerAtAnotherLevelGetsALogViewSlot) {
  ASSERT_EQ(login(127, {"so3", "Sys-pass3", "Sec-pass3"}), 1);
  const AgentInfo rec = info_reply(127);
  // With no main session held, a 127 login by the level-4 officer still gets kind 1 and slot 1,
  // and slot 0 stays empty.
  EXPECT_EQ(rec.session_kind, 1);
  EXPECT_EQ(rec.level, 4);
  EXPECT_EQ(own_session_slot(), 1);
  EXPECT_EQ(slot(0).flags, 0u);
  // Even though the pre-login loop calls a 127 login a main session.
  agent_state().session_state = 3;
  // With session_state 3, is_log_view_session still answers 1, so it follows the slot that was
  // taken rather than that state.
  EXPECT_EQ(is_log_view_session(), 1);
}

TEST_F(Login, MainLoginTakesTheSessionOver) {
  agent_state().daemon_pid = ::getpid();  // this process stands for the listening agent
  // The child stands for the old session's agent. pause keeps it alive until a signal, so its exit
  // status shows what the takeover sent.
  const pid_t old = ::fork();
  ASSERT_GE(old, 0);
  if (old == 0) {
    ::pause();
    ::_exit(0);
  }
  Connection other;
  register_main_session(other, old, "so2", "10.0.0.5", "host0");
  ASSERT_EQ(login(127, {"so1", "Sys-pass1", "Sec-pass1"}), 1);
  info_reply(127);
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(old, "the old agent's end", &status));
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_STREQ(slot(0).user, "so1");
  EXPECT_EQ(slot(0).session_pid, ::getpid());
  // Slot 10 records the takeover under the new user while slot 0 passes to this process.
  EXPECT_EQ(slot(10).flags, kSlotTakeover);
  EXPECT_STREQ(slot(10).user, "so1");
}

TEST_F(Login, FullLogViewTableRefuses) {
  Connection other;
  register_main_session(other, 4242, "so1", "10.0.0.5", "host0");
  // Slots 1 to 9 are all held, so so3 is refused with -1, the held slots keep their pids, and this
  // process owns no slot.
  for (int i = 1; i <= 9; ++i) register_lv_session(i, other, 5000 + i, "so2", "10.0.0.6", "h");
  EXPECT_EQ(login(128, {"so3", "Sys-pass3", "Sec-pass3"}, false), -1);
  EXPECT_EQ(text_reply(), "Cannot Login : Only one connection is allowed.");
  for (int i = 1; i <= 9; ++i) EXPECT_EQ(slot(i).session_pid, 5000 + i);
  EXPECT_EQ(own_session_slot(), -1);
  EXPECT_NE(log().find("[CMD_LOGIN.NOTICE] Cannot Login [IP=127.0.0.1(console1), User=so3] : Only one connection is "
                       "allowed."),
            std::string::npos);
}

TEST_F(Login, MissingAckStillLogsIn) {
  std::string rec = test::login_record({"so1", "Sys-pass1", "Sec-pass1"});
  auto packet = std::make_unique<CommandPacket>();
  packet->cmd_id = 128;
  packet->length = 604;
  std::memcpy(packet->data.data(), rec.data(), rec.size());
  // A STOP stands in the acknowledgement's place. The login still succeeds and takes slot 0, but
  // the information record is followed by an abort text instead of the FIN.
  console_->send(ConsoleClient::kStop, 0);  // not an ACK
  EXPECT_EQ(do_cmd_login(conn_, *packet, ctx_), 1);
  auto m = console_->recv();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->cmd_id, 128u);
  EXPECT_EQ(text_reply(), "ACK is not received. Abort sending data.");
  EXPECT_EQ(slot(0).flags, kSlotMain);
}

TEST_F(Login, ConsoleHostIsCleaned) {
  LoginFields f{"so1", "Sys-pass1", "Sec-pass1"};
  // The '|' and the newline become '?' in the slot, and the raw host never reaches the syslog.
  f.host = "bad|host\nx";
  ASSERT_EQ(login(128, f), 1);
  info_reply(128);
  EXPECT_STREQ(slot(0).host, "bad?host?x");
  EXPECT_EQ(log().find("host\nx"), std::string::npos);
}

// Counts left by an earlier pre-login loop of this process do not carry
// over: the fifth wrong system password in all is only the first here.
TEST_F(Login, PreLoginLoopStartsTheCountsAgain) {
  // Four wrong system passwords are counted before the loop starts, and the loop's own failure is
  // then counted as the first.
  for (int i = 1; i <= 4; ++i) {
    ASSERT_EQ(login(128, {"so1", "wrong", "x"}, false), 0) << i;
    text_reply();
  }
  auto done = std::async(std::launch::async, [this] { return run_prelogin_loop(conn_, ctx_); });
  const test::ConsoleReply r = console_->command(128, test::login_record({"so1", "wrong", "x"}));
  ASSERT_TRUE(r.text.has_value());
  EXPECT_EQ(r.text->payload, "Fail to login Korvandel Agent(kvad).");
  // Closing the console's end ends the loop, which returns -3.
  console_.reset();  // the console leaves; the loop was still waiting for it
  EXPECT_EQ(done.get(), -3);
  EXPECT_EQ(login_ident_failures(), 1);
}

TEST_F(Login, LogViewRefusal) {
  CommandRow row{162, "ADD_MU", nullptr, 0, AfterResult::kReturn};
  // The refusal returns 0 and answers with the command's id, while the log names the command and
  // its id.
  EXPECT_EQ(refuse_in_log_view(conn_, row, ctx_), 0);
  EXPECT_EQ(text_reply(), "Command [162] is not allowed in a Log-View Session.");
  EXPECT_NE(log().find("[Kvad.NOTICE] Command [ADD_MU(162)] from [127.0.0.1] is refused"), std::string::npos);

  // In Korean the reply is the Korean row (EUC-KR); the log stays English.
  set_session_language(kLangKorean);
  EXPECT_EQ(refuse_in_log_view(conn_, row, ctx_), 0);
  // EUC-KR of "로그 조회 세션에서는 명령 [162]을(를) 실행할 수 없습니다."
  EXPECT_EQ(text_reply(),
            "\xb7\xce\xb1\xd7 \xc1\xb6\xc8\xb8 \xbc\xbc\xbc\xc7\xbf\xa1\xbc\xad\xb4\xc2 \xb8\xed\xb7\xc9 [162]"
            "\xc0\xbb(\xb8\xa6) \xbd\xc7\xc7\xe0\xc7\xd2 \xbc\xf6 \xbe\xf8\xbd\xc0\xb4\xcf\xb4\xd9.");
  EXPECT_EQ(log().find("로그"), std::string::npos);
}

TEST(LogViewColumn, ChangesAreMarkedReadsAreNot) {
  struct Case {
    int id;
    bool changes;
  } cases[] = {{129, false}, {131, false}, {135, false}, {251, false}, {203, false}, {143, false}, {161, false},
               {171, false}, {206, false}, {213, false}, {301, false}, {321, false}, {1131, false}, {1141, false},
               {130, false}, {136, true},  {141, true},  {142, true},  {145, true},  {157, true},  {162, true},
               {165, true},  {201, true},  {202, true},  {1023, true}, {1132, true}, {1142, true}, {1231, true},
               {5046, true}, {5052, true}, {8003, true}};
  // Each id must have a row, and the kChangesState bit in its allowed field must match the case.
  // Reads such as 130 and 1131 lack the bit, and changes such as 5046 carry it.
  for (const auto& c : cases) {
    const CommandRow* row = find_command(c.id);
    ASSERT_NE(row, nullptr) << c.id;
    EXPECT_EQ((row->allowed & kChangesState) != 0, c.changes) << c.id;
  }
}

}  // namespace
}  // namespace kv
