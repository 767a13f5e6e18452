// Console login and the session commands end to end: kvad -d in a fixture
// root with security officers, their passwords and a module stand-in,
// driven over loopback by the console client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console_client.h"
#include "core/agentinfo.h"
#include "core/messages.h"
#include "core/session.h"
#include "e2e_wait.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kv/errors.h"
#include "kv/spw.h"
#include "kvad_launcher.h"
#include "login_fixture.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

const std::string kKvlogd = std::string(KV_BINARY_DIR) + "/logd/kvlogd";
const std::string kRefusal = "Fail to login Korvandel Agent(kvad).";

AgentInfo as_info(const std::string& payload) {
  AgentInfo rec{};
  std::memcpy(&rec, payload.data(), std::min(payload.size(), sizeof rec));
  return rec;
}

class LoginE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<KmodLauncher>(fx_);
    fx_.add_account("so1", 1001, 1001, "Sys-pass1");
    fx_.add_account("so2", 1002, 1002, "Sys-pass2");
    write_mls_users(fx_, {security_user("so1", 1001, kMuRoleSO, 1), security_user("so2", 1002, kMuRoleSO, 1)});
    write_kvpasswd(fx_, {token_record("so1", "Sec-pass1", 3), token_record("so2", "Sec-pass2", 3)});
  }

  void start(bool mail = false, std::vector<std::string> env = {}) {
    const int port = free_tcp_port();
    write_agent_conf(fx_, port);
    if (mail)
      append_file(fx_.kv_path("conf", "kvopt.conf"),
                  "MailEnable\tY\nMailServer\t127.0.0.1\nMailAddress\tsec@alerts.example;ops@other.example\n");
    kvad_ = std::make_unique<KvadLauncher>(fx_, std::vector<std::string>{}, true, std::move(env));
  }
  ConsoleClient connect() {
    return ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port()));
  }
  static std::string record(const std::string& user, const std::string& os_pw, const std::string& sec_pw) {
    return login_record({user, os_pw, sec_pw});
  }
  // A login that must succeed: the agent's record, acknowledged, then FIN.
  AgentInfo login_ok(ConsoleClient& c, int cmd, const std::string& user, const std::string& os_pw,
                     const std::string& sec_pw) {
    const ConsoleReply r = c.command(static_cast<uint32_t>(cmd), record(user, os_pw, sec_pw));
    EXPECT_TRUE(r.fin) << (r.text ? r.text->payload : "no reply");
    EXPECT_EQ(r.fragments.size(), 1u);
    if (r.fragments.empty()) return AgentInfo{};
    EXPECT_EQ(r.fragments[0].cmd_id, static_cast<uint32_t>(cmd));
    EXPECT_EQ(r.fragments[0].length, sizeof(AgentInfo));
    return as_info(r.fragments[0].payload);
  }
  static std::string text_of(const ConsoleReply& r) { return r.text ? r.text->payload : "<no text>"; }
  std::vector<SessionSlot> slots() const { return read_slots(kvad_->shmid()); }

  FixtureRoot fx_;
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
};

TEST_F(LoginE2e, GoodLoginListLanguageAndLogout) {
  start();
  ConsoleClient c = connect();
  const AgentInfo rec = login_ok(c, 128, "so1", "Sys-pass1", "Sec-pass1");
  EXPECT_EQ(rec.agent_code, kAgentCode);
  EXPECT_EQ(rec.session_kind, 3);
  EXPECT_EQ(rec.role, 3);
  EXPECT_EQ(rec.level, 1);
  EXPECT_EQ(rec.token[0], 'A');
  EXPECT_EQ(std::strlen(rec.token), 64u);
  EXPECT_EQ(ntohl(rec.main_session), kMainSessionHeld);
  EXPECT_STREQ(rec.main_user, "so1");

  ConsoleReply list = c.command(135);
  ASSERT_TRUE(list.fin);
  const auto s = slots();
  ASSERT_EQ(s.size(), static_cast<std::size_t>(kSessionSlots));
  EXPECT_EQ(list.data, "0|3|0|so1|127.0.0.1|console1|" + std::to_string(s[0].login_time) + "|0|0\n");
  EXPECT_EQ(std::string(s[0].token), std::string(rec.token));

  // Korean from now on: LOGD_STOP of a stopped daemon answers message 10053.
  ConsoleReply lang = c.command(131, std::string("\x02", 1));
  EXPECT_TRUE(lang.fin);
  ConsoleReply stop = c.command(202);
  EXPECT_EQ(text_of(stop), std::string(message_text(10053, kLangKorean)) + ".");
  EXPECT_NE(text_of(stop), "Log Daemon is already stopped.");

  ASSERT_TRUE(c.send(129, 0));
  EXPECT_TRUE(closed_within(c.fd(), 10000));
  EXPECT_TRUE(eventually([&] { return slots()[0].flags == 0 && slots()[0].session_pid == 0; }));
  EXPECT_NE(kvad_->err().find("Connection from ZUV [127.0.0.1] is successfully logout."), std::string::npos);
}

// A console host holding the list's separator cannot add fields to the list
// that other consoles parse.
TEST_F(LoginE2e, SessionListKeepsNineFieldsWhateverTheHost) {
  start();
  ConsoleClient c = connect();
  const ConsoleReply main = c.command(128, login_record({"so1", "Sys-pass1", "Sec-pass1", "h|9|9|x"}));
  ASSERT_TRUE(main.fin) << text_of(main);
  ConsoleClient viewer = connect();
  login_ok(viewer, 128, "so2", "Sys-pass2", "Sec-pass2");

  const ConsoleReply list = viewer.command(135);
  ASSERT_TRUE(list.fin);
  std::size_t lines = 0;
  std::size_t start = 0;
  while (start < list.data.size()) {
    const std::size_t end = list.data.find('\n', start);
    ASSERT_NE(end, std::string::npos) << list.data;
    const std::string line = list.data.substr(start, end - start);
    EXPECT_EQ(std::count(line.begin(), line.end(), '|'), 8) << line;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, 2u) << list.data;
  EXPECT_NE(list.data.find("|so1|127.0.0.1|h?9?9?x|"), std::string::npos) << list.data;
}

TEST_F(LoginE2e, FifthWrongSystemPasswordEndsTheConnection) {
  start();
  ConsoleClient c = connect();
  for (int i = 1; i <= 4; ++i) {
    const ConsoleReply r = c.command(128, record("so1", "wrong", "Sec-pass1"));
    EXPECT_EQ(text_of(r), kRefusal) << i;
  }
  const ConsoleReply r = c.command(128, record("so1", "wrong", "Sec-pass1"));
  EXPECT_EQ(text_of(r), kRefusal);
  EXPECT_TRUE(closed_within(c.fd(), 10000));
  EXPECT_EQ(kvad_->err().find("wrong"), std::string::npos);
}

TEST_F(LoginE2e, ThirdWrongSecurityPasswordLocksAndMails) {
  SmtpSink sink;
  fx_.set_mail_port(sink.port());
  start(true);
  const std::string before = read_file(fx_.kv_path("etc", "kvpasswd"));
  ConsoleClient c = connect();
  for (int i = 1; i <= 3; ++i) {
    const ConsoleReply r = c.command(128, record("so1", "Sys-pass1", "bad-" + std::to_string(i)));
    EXPECT_EQ(text_of(r), kRefusal) << i;
  }
  EXPECT_TRUE(closed_within(c.fd(), 10000));
  EXPECT_EQ(spw_is_locked("so1"), 1);
  EXPECT_EQ(read_file(fx_.kv_path("etc", "kvpasswd.old")), before);
  EXPECT_NE(kvad_->err().find("Security account [so1] is locked."), std::string::npos);

  // The sender takes the first recipient's domain; every recipient gets it.
  const std::string mail = sink.transcript(15000);
  EXPECT_NE(mail.find("MAIL FROM:root@alerts.example\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("RCPT TO: sec@alerts.example\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("RCPT TO: ops@other.example\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: [Alert] Attemping to login to Server '"), std::string::npos) << mail;
  EXPECT_NE(mail.find("by so1\r\n"), std::string::npos);
  EXPECT_NE(mail.find("\tFail count  : 3\r\n\tAccount Lock  : True\r\n"), std::string::npos) << mail;

  ConsoleClient again = connect();
  const ConsoleReply r = again.command(128, record("so1", "Sys-pass1", "Sec-pass1"));
  EXPECT_EQ(text_of(r), kRefusal);
  EXPECT_TRUE(closed_within(again.fd(), 10000));
}

// Guessing over one connection: alternating unknown names are ended at the
// tenth failure, each answered after the (here shortened) pause, and the
// audit trail gets a line per failure, not a flood.
TEST_F(LoginE2e, GuessingNamesEndsTheConnectionAfterTenFailures) {
  start(false, {"KV_LOGIN_DELAY_MS=100"});
  ConsoleClient c = connect();
  const auto t0 = std::chrono::steady_clock::now();
  int answered = 0;
  for (int i = 1; i <= 12; ++i) {
    const ConsoleReply r = c.command(128, record("ghost" + std::to_string(i % 2), "wrong", "x"));
    if (!r.text) break;
    EXPECT_EQ(r.text->payload, kRefusal) << i;
    ++answered;
  }
  EXPECT_EQ(answered, 10);
  EXPECT_TRUE(closed_within(c.fd(), 10000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 10 * 100ms);
  // Lines at INFO and above are the agent's SecureLog records.
  const std::string err = kvad_->err();
  int records = 0;
  for (const char* level : {".INFO]", ".NOTICE]", ".WARN]"}) {
    for (std::size_t at = err.find(std::string("[CMD_LOGIN") + level); at != std::string::npos;
         at = err.find(std::string("[CMD_LOGIN") + level, at + 1))
      ++records;
  }
  EXPECT_LE(records, 12) << err;
  EXPECT_NE(err.find("Denied: Too many failed."), std::string::npos);
}

// Four wrong security passwords per connection, then a new connection: the
// count goes on across them and locks at the user's limit.
TEST_F(LoginE2e, ReconnectingDoesNotRestartTheSecurityPasswordCount) {
  write_kvpasswd(fx_, {token_record("so1", "Sec-pass1", 10), token_record("so2", "Sec-pass2", 3)});
  start(false, {"KV_LOGIN_DELAY_MS=20"});
  int failures = 0;
  bool ended = false;
  for (int conn = 0; conn < 4 && !ended; ++conn) {
    ConsoleClient c = connect();
    for (int i = 0; i < 4; ++i) {
      const ConsoleReply r = c.command(128, record("so1", "Sys-pass1", "bad"));
      if (!r.text) {  // the agent ended the connection
        ended = true;
        break;
      }
      ASSERT_EQ(r.text->payload, kRefusal);
      ++failures;
    }
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(failures, 10);
  EXPECT_EQ(spw_is_locked("so1"), 1);
}

// kvpasswd cannot be rewritten (its backup cannot be made, as on a full
// disk): the lock is held by the agent until it can be written.
TEST_F(LoginE2e, LockThatCannotBeWrittenKeepsTheUserOut) {
  const std::string old_path = fx_.kv_path("etc", "kvpasswd.old");
  ::unlink(old_path.c_str());
  ASSERT_EQ(::mkdir(old_path.c_str(), 0700), 0);
  start(false, {"KV_LOGIN_DELAY_MS=20"});
  {
    ConsoleClient c = connect();
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(text_of(c.command(128, record("so1", "Sys-pass1", "bad"))), kRefusal);
    EXPECT_TRUE(closed_within(c.fd(), 10000));
  }
  EXPECT_EQ(spw_is_locked("so1"), 0);
  EXPECT_NE(kvad_->err().find("Security account [so1] stays refused by the agent until its lock can be written."),
            std::string::npos);
  {
    ConsoleClient c = connect();
    EXPECT_EQ(text_of(c.command(128, record("so1", "Sys-pass1", "Sec-pass1"))), kRefusal);
    EXPECT_TRUE(closed_within(c.fd(), 10000));
  }
  ASSERT_EQ(::rmdir(old_path.c_str()), 0);
  {
    ConsoleClient c = connect();
    EXPECT_EQ(text_of(c.command(128, record("so1", "Sys-pass1", "Sec-pass1"))), kRefusal);
    EXPECT_TRUE(closed_within(c.fd(), 10000));
  }
  EXPECT_EQ(spw_is_locked("so1"), 1);
}

TEST_F(LoginE2e, ExistingSessionTakeoverAndLogView) {
  start();
  ConsoleClient first = connect();
  login_ok(first, 128, "so1", "Sys-pass1", "Sec-pass1");
  ASSERT_TRUE(eventually([&] { return slots()[0].session_pid > 0; }));
  const pid_t first_child = slots()[0].session_pid;

  ConsoleClient second = connect();
  const ConsoleReply exist = second.command(128, record("so1", "Sys-pass1", "Sec-pass1"));
  EXPECT_EQ(text_of(exist),
            "EXISTCONN|so1|127.0.0.1|There is already login user [USER=so1 / IP=127.0.0.1].|console1");
  // The same connection takes the session over.
  const AgentInfo taken = login_ok(second, 127, "so1", "Sys-pass1", "Sec-pass1");
  EXPECT_EQ(taken.session_kind, 3);
  EXPECT_EQ(taken.token[0], 'A');
  EXPECT_TRUE(closed_within(first.fd(), 10000));
  EXPECT_TRUE(eventually([&] {
    const auto s = slots();
    return s[0].session_pid > 0 && s[0].session_pid != first_child && (s[0].flags & kSlotMain) != 0;
  }));
  EXPECT_TRUE(eventually([&] { return ::kill(first_child, 0) != 0; }));

  // Another officer gets a log-view slot, which may read but not change.
  ConsoleClient viewer = connect();
  const AgentInfo lv = login_ok(viewer, 128, "so2", "Sys-pass2", "Sec-pass2");
  EXPECT_EQ(lv.session_kind, 6);
  EXPECT_EQ(lv.token[0], 'B');
  EXPECT_TRUE(eventually([&] { return (slots()[1].flags & kSlotLogView) != 0; }));
  const ConsoleReply change = viewer.command(201);
  EXPECT_EQ(text_of(change), "Command [201] is not allowed in a Log-View Session.");
  const ConsoleReply close = viewer.command(136, "1|so2|127.0.0.1");
  EXPECT_EQ(text_of(close), "Command [136] is not allowed in a Log-View Session.");
  // GET_IPF can write the firewall: not a read.
  EXPECT_EQ(text_of(viewer.command(186)), "Command [186] is not allowed in a Log-View Session.");
  EXPECT_NE(kvad_->err().find("[Kvad.NOTICE] Command [LOGD_START(201)] from [127.0.0.1] is refused"),
            std::string::npos);
  const ConsoleReply status = viewer.command(203);
  EXPECT_TRUE(status.fin);
  ASSERT_EQ(status.data.size(), 1u);
  const ConsoleReply list = viewer.command(135);
  EXPECT_TRUE(list.fin);
  EXPECT_NE(list.data.find("\n1|1|0|so2|127.0.0.1|console1|"), std::string::npos) << list.data;

  // The main session closes the log view.
  const ConsoleReply closed = second.command(136, "1|so2|127.0.0.1");
  EXPECT_TRUE(closed.fin) << text_of(closed);
  EXPECT_TRUE(closed_within(viewer.fd(), 10000));
  EXPECT_TRUE(eventually([&] { return slots()[1].flags == 0; }));
}

// Slot 0 of the agent's table names a live process of the test's own (a
// stale slot whose pid another program now has): a 127 login takes the main
// session without signalling it.
TEST_F(LoginE2e, TakeoverOfAStaleSlotSignalsNobody) {
  start();
  const pid_t stranger = ::fork();
  ASSERT_GE(stranger, 0);
  if (stranger == 0) {
    ::pause();
    ::_exit(0);
  }
  void* at = ::shmat(kvad_->shmid(), nullptr, 0);
  ASSERT_NE(at, reinterpret_cast<void*>(-1));
  SessionSlot& main = static_cast<SessionSlot*>(at)[kMainSlot];
  main.flags = kSlotMain;
  main.session_pid = stranger;
  std::snprintf(main.user, sizeof main.user, "so2");
  std::snprintf(main.address, sizeof main.address, "10.0.0.9");
  std::snprintf(main.host, sizeof main.host, "gone");
  ::shmdt(at);

  ConsoleClient c = connect();
  const AgentInfo taken = login_ok(c, 127, "so1", "Sys-pass1", "Sec-pass1");
  EXPECT_EQ(taken.session_kind, 3);
  EXPECT_EQ(taken.token[0], 'A');
  const auto s = slots();
  EXPECT_STREQ(s[0].user, "so1");
  EXPECT_NE(s[0].session_pid, stranger);
  EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), 0) << "the stranger was signalled";
  const std::string err = kvad_->err();
  EXPECT_NE(err.find("Main session of [IP=10.0.0.9(gone), User=so2] was already gone. Its slot is cleared."),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("forcely"), std::string::npos);
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

// A 127 takeover and a 128 login of the same officer a moment apart, over
// several gaps: whichever wins, one connection serves the main session and
// it is the one the session list shows.
TEST_F(LoginE2e, TakeoverRaceLeavesOneListedMainSession) {
  start();
  auto ready_children = [&] {
    const std::string err = kvad_->err();
    std::size_t n = 0;
    for (std::size_t at = err.find("Client Connected from"); at != std::string::npos;
         at = err.find("Client Connected from", at + 1))
      ++n;
    return n;
  };
  struct Console {
    std::string host;
    std::unique_ptr<ConsoleClient> client;
  };
  auto open = [&](const std::string& host) { return Console{host, std::make_unique<ConsoleClient>(connect())}; };
  Console holder = open("h0");
  login_ok(*holder.client, 128, "so1", "Sys-pass1", "Sec-pass1");

  for (int gap_ms : {0, 100, 250, 500, 900}) {
    SCOPED_TRACE(gap_ms);
    const std::size_t before = ready_children();
    Console taker = open("t" + std::to_string(gap_ms));
    Console late = open("l" + std::to_string(gap_ms));
    // Both children read once their "Connected" lines are written.
    ASSERT_TRUE(eventually([&] { return ready_children() >= before + 2; }, 20s));
    ASSERT_TRUE(taker.client->send(127, 0, login_record({"so1", "Sys-pass1", "Sec-pass1", taker.host})));
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    ASSERT_TRUE(late.client->send(128, 0, login_record({"so1", "Sys-pass1", "Sec-pass1", late.host})));
    const ConsoleReply took = taker.client->read_reply();
    EXPECT_TRUE(took.fin) << text_of(took);
    late.client->read_reply();

    // LOGD_STOP of a stopped daemon: a main session answers it, a log view
    // refuses it, an ended or unlogged connection does not answer so.
    std::vector<Console*> serving;
    for (Console* c : {&holder, &taker, &late}) {
      c->client->set_timeout(3);
      if (text_of(c->client->command(202)) == "Log Daemon is already stopped.") serving.push_back(c);
    }
    ASSERT_EQ(serving.size(), 1u) << "connections serving the main session";
    const ConsoleReply list = serving[0]->client->command(135);
    EXPECT_EQ(list.data.rfind("0|3|0|so1|127.0.0.1|" + serving[0]->host + "|", 0), 0u) << list.data;
    if (serving[0] != &holder) holder = std::move(*serving[0]);
  }
}

// A second real-time attach with the session's token ends the first; a
// takeover ends the one attached then: the old console keeps no real-time
// connection.
TEST_F(LoginE2e, RealTimeConnectionsEndWithTheirSession) {
  start();
  ConsoleClient main = connect();
  const AgentInfo rec = login_ok(main, 128, "so1", "Sys-pass1", "Sec-pass1");
  const std::string token(rec.token, ::strnlen(rec.token, sizeof rec.token));
  ASSERT_EQ(token.size(), 64u);
  auto attach = [&] {
    ConsoleClient rt = connect();
    EXPECT_TRUE(rt.send(241, 0, token));
    const auto fin = rt.recv();
    EXPECT_TRUE(fin && fin->cmd_id == ConsoleClient::kFin);
    return rt;
  };
  ConsoleClient first = attach();
  ConsoleClient second = attach();
  EXPECT_TRUE(closed_within(first.fd(), 10000)) << "the first real-time connection still runs";
  EXPECT_TRUE(eventually([&] { return (slots()[0].flags & kSlotRealTime) != 0; }));

  ConsoleClient taker = connect();
  login_ok(taker, 127, "so1", "Sys-pass1", "Sec-pass1");
  EXPECT_TRUE(closed_within(second.fd(), 10000)) << "the real-time connection outlived its session";
  EXPECT_TRUE(closed_within(main.fd(), 10000));
}

// A logged-in console that keeps sending but takes nothing of the replies:
// its session ends once a write has waited the (here shortened) limit.
TEST_F(LoginE2e, ConsoleThatStopsReadingLosesItsSession) {
  start(false, {"KV_TEST_WRITE_STALL_MS=500"});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(kvad_->port()));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ConsoleClient c(fd);
  login_ok(c, 128, "so1", "Sys-pass1", "Sec-pass1");
  ASSERT_TRUE(eventually([&] { return (slots()[0].flags & kSlotMain) != 0; }));

  // CLOSE_SESSION naming a slot that is no number: each is answered with
  // the text it named, about 7 KB, sent until the agent stops taking them
  // (or ends the connection).
  const std::string request = std::string(7000, 'x') + "|so2|127.0.0.1";
  std::thread sender([&c, &request] {
    for (int i = 0; i < 20000; ++i)
      if (!c.send(136, 0, request)) return;
  });
  const bool ended = eventually([&] { return slots()[0].flags == 0; }, 60s);
  ::shutdown(fd, SHUT_RDWR);  // frees a sender still blocked
  sender.join();
  EXPECT_TRUE(ended) << "the session still holds slot 0";
}

TEST_F(LoginE2e, ConnectionRules) {
  write_file(fx_.kv_path("etc", "kvad.deny"), "ALL:ALL\n");
  write_file(fx_.kv_path("etc", "kvad.allow"), "so1:127.0.0.0/8\n");
  start();
  ConsoleClient c = connect();
  const ConsoleReply refused = c.command(128, record("so2", "Sys-pass2", "Sec-pass2"));
  EXPECT_EQ(text_of(refused), "Cannot Login [so2/127.0.0.1] : Access is denied by ACL.");
  // The connection stays open for another try.
  login_ok(c, 128, "so1", "Sys-pass1", "Sec-pass1");
}

TEST_F(LoginE2e, LogDaemonControl) {
  // The real log daemon, from the build tree.
  ASSERT_EQ(::symlink(kKvlogd.c_str(), fx_.kv_path("sbin", "kvlogd").c_str()), 0);
  start();
  ConsoleClient c = connect();
  login_ok(c, 128, "so1", "Sys-pass1", "Sec-pass1");

  ConsoleReply st = c.command(203);
  ASSERT_TRUE(st.fin);
  EXPECT_EQ(st.data, std::string("\x00", 1));

  ConsoleReply started = c.command(201);
  EXPECT_TRUE(started.fin) << text_of(started);
  const std::string pid_file = fx_.kv_path("etc", "kvlogd.pid");
  // The started program returns before the detached daemon writes its pid.
  auto pid_in_file = [&] { return static_cast<pid_t>(std::strtol(read_file(pid_file).c_str(), nullptr, 10)); };
  ASSERT_TRUE(eventually([&] { return pid_in_file() > 0; }, 30s));
  const pid_t logd = pid_in_file();
  st = c.command(203);
  EXPECT_EQ(st.data, std::string("\x01", 1));
  EXPECT_EQ(text_of(c.command(201)), "Log Daemon is already running");

  ConsoleReply stopped = c.command(202);
  EXPECT_TRUE(stopped.fin) << text_of(stopped);
  EXPECT_TRUE(eventually([&] { return ::kill(logd, 0) != 0; }));
  st = c.command(203);
  EXPECT_EQ(st.data, std::string("\x00", 1));

  // A pid file left by a daemon that died does not stop the next start.
  write_file(pid_file, std::to_string(logd) + "\n");
  started = c.command(201);
  EXPECT_TRUE(started.fin) << text_of(started);
  EXPECT_TRUE(eventually([&] { return pid_in_file() > 0 && pid_in_file() != logd; }, 30s));
  const pid_t again = pid_in_file();
  EXPECT_TRUE(c.command(202).fin);
  EXPECT_TRUE(eventually([&] { return ::kill(again, 0) != 0; }));
}

// A start from the console that fails keeps the daemon's reason in the
// SecureLog: the fixed line and the one naming the file and the key.
TEST_F(LoginE2e, LogDaemonStartFailureKeepsItsReasonInTheSecureLog) {
  ASSERT_EQ(::symlink(kKvlogd.c_str(), fx_.kv_path("sbin", "kvlogd").c_str()), 0);
  start();
  write_file(fx_.kv_path("conf", "kvlogd.conf"),
             "MaxLogSize\t999\nMaxLogFileCount\t3\nSyslogPath\t" + fx_.sys_path("/var/log/messages") + "\n", 0600);
  ConsoleClient c = connect();
  login_ok(c, 128, "so1", "Sys-pass1", "Sec-pass1");
  const ConsoleReply started = c.command(201);
  EXPECT_FALSE(started.fin);
  const std::string securelog = read_file(fx_.kv_path("logs", "kvlog.01"));
  EXPECT_NE(securelog.find("kvlogd: Fail to start Log Daemon. [Check configuration files]"), std::string::npos)
      << securelog;
  EXPECT_NE(securelog.find("kvlogd: In " + fx_.kv_path("conf", "kvlogd.conf") +
                           ", key MaxLogSize: '999' is not a number of at least 1000000."),
            std::string::npos)
      << securelog;
}

}  // namespace
}  // namespace kv::test
