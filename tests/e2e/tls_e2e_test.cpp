// The TLS transport end to end: kvad -d with TRANS_MODE ssl in a fixture
// root, driven over loopback by the console client in TLS mode and, for a
// console that speaks plain text, in plain mode.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/shm.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "console_client.h"
#include "e2e_wait.h"
#include "core/agentinfo.h"
#include "core/session.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "kvad_launcher.h"
#include "login_fixture.h"

namespace kv::test {
namespace {

// DH parameters (the RFC 7919 2048-bit group) as a PEM file.
void write_dh_params(const std::string& path) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  ASSERT_NE(ctx, nullptr);
  ASSERT_EQ(EVP_PKEY_paramgen_init(ctx), 1);
  char group[] = "ffdhe2048";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
                               OSSL_PARAM_construct_end()};
  ASSERT_EQ(EVP_PKEY_CTX_set_params(ctx, params), 1);
  EVP_PKEY* dh = nullptr;
  ASSERT_EQ(EVP_PKEY_paramgen(ctx, &dh), 1);
  BIO* bio = BIO_new_file(path.c_str(), "w");
  ASSERT_NE(bio, nullptr);
  EXPECT_EQ(PEM_write_bio_Parameters(bio, dh), 1);
  BIO_free(bio);
  EVP_PKEY_free(dh);
  EVP_PKEY_CTX_free(ctx);
}

// The bytes kvad's end of the loopback connection from peer_port has not
// read yet, -1 while no such connection is listed.
long unread_by_agent(int agent_port, int peer_port) {
  std::istringstream table(read_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    unsigned local = 0, remote = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*8[0-9A-F]:%x %*8[0-9A-F]:%x %x %lx:%lx", &local, &remote, &state, &tx,
                    &rx) == 5 &&
        static_cast<int>(local) == agent_port && static_cast<int>(remote) == peer_port)
      return static_cast<long>(rx);
  }
  return -1;
}

// The state letter of /proc/<pid>/stat, 0 when the process is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

class TlsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    kmod_ = std::make_unique<KmodLauncher>(fx_);
    add_officer_so1(fx_);
    write_dh_params(fx_.kv_path("etc", "dh.pem"));
  }

  void start(const std::string& method = "", std::vector<std::string> env = {}) {
    const int port = free_tcp_port();
    write_agent_conf(fx_, port,
                     "TRANS_MODE\tssl\nADH_FILE\tdh.pem\n" + (method.empty() ? "" : "SSL_ENCRYPT_METHOD\t" + method + "\n"));
    kvad_ = std::make_unique<KvadLauncher>(fx_, std::vector<std::string>{}, true, std::move(env));
  }
  ConsoleClient connect(int mode) {
    ConsoleClient c = ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(kvad_->port()), mode);
    c.set_timeout(20);
    return c;
  }
  static std::string login() { return login_record({"so1", "Sys-pass1", "Sec-pass1"}); }

  FixtureRoot fx_;
  std::unique_ptr<KmodLauncher> kmod_;
  std::unique_ptr<KvadLauncher> kvad_;
};

TEST_F(TlsE2e, ConsoleLogsInOverTls) {
  for (const std::string method : {"", "aes"}) {
    SCOPED_TRACE(method);
    start(method);
    ConsoleClient c = connect(2);
    ASSERT_TRUE(c.tls());
    const ConsoleReply r = c.command(128, login());
    ASSERT_TRUE(r.fin) << (r.text ? r.text->payload : "no reply");
    ASSERT_EQ(r.fragments.size(), 1u);
    EXPECT_EQ(r.fragments[0].length, sizeof(AgentInfo));
    const ConsoleReply list = c.command(135);
    EXPECT_TRUE(list.fin);
    EXPECT_EQ(list.data.substr(0, 6), "0|3|0|");
    ASSERT_TRUE(c.send(129, 0));
    EXPECT_TRUE(closed_within(c.fd(), 10000));
    kvad_.reset();
  }
}

// Before login a TLS peer has the same deadline as a plain one, for its
// first byte, the whole handshake and every message: a silent connection, a
// handshake left half way, a finished handshake with nothing after it, a
// header begun inside TLS and a TLS record begun after the handshake (its
// child waits on the socket, it does not go round reading) are each closed,
// so they hold no connection child, and a console then logs in although the
// children are capped at five.
TEST_F(TlsE2e, SilentPeersAreClosedBeforeLogin) {
  start("", {"KV_TEST_PRELOGIN_IDLE=2", "KV_TEST_CONN_CHILDREN=5"});
  ConsoleClient silent = connect(0);
  ConsoleClient half_record = connect(0);
  ASSERT_TRUE(half_record.send_raw(std::string("\x16\x03\x01", 3)));
  ConsoleClient handshake_only = connect(2);
  ASSERT_TRUE(handshake_only.tls());
  ConsoleClient half_header = connect(2);
  ASSERT_TRUE(half_header.send_raw(std::string("\0\0\0", 3)));
  // Application data announcing 32 bytes, 4 of them sent, on the socket
  // itself: OpenSSL holds the part and asks to wait for the rest.
  ConsoleClient half_tls_record = connect(2);
  ASSERT_TRUE(half_tls_record.tls());
  const std::string begun("\x17\x03\x03\x00\x20" "abcd", 9);
  ASSERT_EQ(::send(half_tls_record.fd(), begun.data(), begun.size(), MSG_NOSIGNAL), 9);

  // Five connections at one a second, the handshake, a second's wait in
  // each child, then the two-second limit: each closes well within 20 s.
  EXPECT_TRUE(closed_within(silent.fd(), 20000)) << "nothing sent";
  EXPECT_TRUE(closed_within(half_record.fd(), 20000)) << "a handshake record begun";
  EXPECT_TRUE(closed_within(handshake_only.fd(), 20000)) << "nothing after the handshake";
  EXPECT_TRUE(closed_within(half_header.fd(), 20000)) << "a header begun";
  EXPECT_TRUE(closed_within(half_tls_record.fd(), 20000)) << "a TLS record begun after the handshake";

  ConsoleClient c = connect(2);
  const ConsoleReply r = c.command(128, login());
  EXPECT_TRUE(r.fin) << (r.text ? r.text->payload : "no reply");
}

// A TLS record begun after the handshake and left unfinished: the child
// that read its first bytes sleeps on the socket for the rest (state S)
// instead of asking OpenSSL again and again. The pre-login limit is long
// here, so the child is still there to be looked at.
TEST_F(TlsE2e, AnUnfinishedRecordLeavesTheChildAsleep) {
  start("", {"KV_TEST_PRELOGIN_IDLE=120"});
  const std::vector<pid_t> before = live_children(kvad_->pid());
  ConsoleClient c = connect(2);
  ASSERT_TRUE(c.tls());
  std::vector<pid_t> fresh = live_children(kvad_->pid());
  std::erase_if(fresh, [&](pid_t p) { return std::find(before.begin(), before.end(), p) != before.end(); });
  ASSERT_EQ(fresh.size(), 1u) << "the connection's child";
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ASSERT_EQ(::getsockname(c.fd(), reinterpret_cast<sockaddr*>(&mine), &len), 0);

  const std::string begun("\x17\x03\x03\x00\x20" "abcd", 9);
  ASSERT_EQ(::send(c.fd(), begun.data(), begun.size(), MSG_NOSIGNAL), 9);
  ASSERT_TRUE(eventually([&] { return unread_by_agent(kvad_->port(), ntohs(mine.sin_port)) == 0; }))
      << "the child never read the record's first bytes";
  char state = 0;
  EXPECT_TRUE(eventually([&] { return (state = process_state(fresh[0])) == 'S'; }))
      << "the child does not wait for the rest of the record (state " << state << ")";
}

TEST_F(TlsE2e, PlainConsoleGetsTheProbeButNoLogin) {
  start();
  ConsoleClient probe = connect(0);
  ASSERT_TRUE(probe.send(250, 0));
  auto reply = probe.recv();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->cmd_id, 250u);
  EXPECT_EQ(reply->length, sizeof(AgentInfo));
  EXPECT_TRUE(closed_within(probe.fd(), 10000));

  ConsoleClient plain = connect(0);
  ASSERT_TRUE(plain.send(128, 0, login()));
  auto refusal = plain.recv();
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->cmd_id, ConsoleClient::kText);
  EXPECT_EQ(refusal->payload, "ESOCKSSL:Invalid trans-mode connection.");
  EXPECT_TRUE(closed_within(plain.fd(), 10000));

  ConsoleClient other = connect(0);
  ASSERT_TRUE(other.send(135, 0));
  EXPECT_TRUE(closed_within(other.fd(), 10000)) << "another plain command gets no reply";
  EXPECT_NE(kvad_->err().find("is not SSL mode."), std::string::npos);
}

// The failures the agent has counted for user (its login records behind
// the session slots), -1 when the segment cannot be read.
int counted_failures(int shmid, const std::string& user) {
  void* at = ::shmat(shmid, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return -1;
  const auto* guard = reinterpret_cast<const LoginGuardArea*>(static_cast<const char*>(at) + kSessionTableBytes);
  int n = 0;
  for (const LoginGuardEntry& e : guard->entries)
    if (user == std::string(e.user, ::strnlen(e.user, sizeof e.user))) n = e.secpw_failures;
  ::shmdt(at);
  return n;
}

std::string update_request(uint16_t code, const std::string& lines) {
  std::string h(16, '\0');
  h[2] = static_cast<char>(code >> 8);
  h[3] = static_cast<char>(code);
  return h + lines;
}

// Passwords and session tokens sent in clear to a TLS agent are never
// checked: every such opening gets the plain login's refusal, right and
// wrong passwords alike, and nothing is counted against the account.
TEST_F(TlsE2e, PlainOpeningsWithCredentialsAreRefusedUnread) {
  start();
  const std::string kvpasswd = test::read_file(fx_.kv_path("etc", "kvpasswd"));
  struct Case {
    const char* name;
    uint32_t id;
    std::string payload;
  };
  const Case cases[] = {
      {"update session, right passwords", 8001, update_request(1, "0|so1|Sys-pass1|Sec-pass1\n")},
      {"update session, wrong security password", 8001, update_request(1, "0|so1|Sys-pass1|bad\n")},
      {"update session, wrong system password", 8001, update_request(1, "0|so1|bad|Sec-pass1\n")},
      {"distribution session", 5001, login()},
      {"real-time attach", 241, "A" + std::string(63, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConsoleClient plain = connect(0);
    ASSERT_TRUE(plain.send(c.id, 0, c.payload));
    const auto refusal = plain.recv();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->cmd_id, ConsoleClient::kText);
    EXPECT_EQ(refusal->payload, "ESOCKSSL:Invalid trans-mode connection.");
    EXPECT_TRUE(closed_within(plain.fd(), 10000));
  }
  EXPECT_EQ(counted_failures(kvad_->shmid(), "so1"), 0);
  EXPECT_EQ(test::read_file(fx_.kv_path("etc", "kvpasswd")), kvpasswd);
  EXPECT_EQ(kvad_->err().find("has authenticated"), std::string::npos);

  // The version asked once proves nobody: still answered in clear.
  ConsoleClient once = connect(0);
  ASSERT_TRUE(once.send(8001, 0, update_request(0, "1|a|b|c|d|e|f|g\n")));
  const auto version = once.recv();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->cmd_id, 8001u);
  EXPECT_EQ(version->payload.substr(16, 21), "1|2|Korvandel||3.0.4|") << version->payload;
}

TEST_F(TlsE2e, RealTimeConnectionSwitchesToPlainText) {
  start();
  ConsoleClient main = connect(2);
  const ConsoleReply r = main.command(128, login());
  ASSERT_TRUE(r.fin);
  ASSERT_EQ(r.fragments.size(), 1u);
  AgentInfo rec{};
  std::memcpy(&rec, r.fragments[0].payload.data(), sizeof rec);
  const std::string token(rec.token, ::strnlen(rec.token, sizeof rec.token));
  ASSERT_EQ(token.size(), 64u);

  ConsoleClient rt = connect(2);
  ASSERT_TRUE(rt.send(241, 0, token));
  auto attached = rt.recv();
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->cmd_id, ConsoleClient::kFin);
  ASSERT_TRUE(rt.send(132, 0));
  auto switched = rt.recv();
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->cmd_id, ConsoleClient::kFin);
  ASSERT_TRUE(rt.end_tls());

  // The next command in plain text: the first poll of the SecureLog.
  const ConsoleReply poll = rt.command(242);
  EXPECT_TRUE(poll.fin);
  ASSERT_EQ(poll.fragments.size(), 1u);
  EXPECT_EQ(poll.fragments[0].length, 0u);
  ASSERT_TRUE(rt.send(129, 0));
  EXPECT_TRUE(closed_within(rt.fd(), 10000));
}

TEST_F(TlsE2e, TlsSetUpFailuresStopStartUp) {
  struct Case {
    const char* name;
    std::string extra;
    std::string said;  // standard error, before "Korvandel Agent is terminated."
  };
  test::write_file(fx_.kv_path("etc", "garbage.pem"), "not parameters\n", 0600);
  const std::string kv_conf = fx_.kv_path("conf", "kv.conf");
  const std::string dh_fault = "Error : Fail to read SSL Certificate [" + fx_.kv_path("etc");
  // OpenSSL 3's default provider has no 3DES, RC4 or SEED suites, and no
  // anonymous ARIA suite: each list is refused by its name, not as a DH file.
  const auto refused = [&](const char* word) {
    return "Error : OpenSSL refuses the cipher list " + std::string(word) +
           ":!LOW:!EXP:!MD5:@STRENGTH (it has none of these suites) (SSL_ENCRYPT_METHOD of " + kv_conf + ").\n";
  };
  const Case cases[] = {
      {"missing DH file", "TRANS_MODE\tssl\nADH_FILE\tabsent.pem\n", dh_fault + "/absent.pem].\n"},
      {"no DH parameters in it", "TRANS_MODE\tssl\nADH_FILE\tgarbage.pem\n",
       dh_fault + "/garbage.pem].\nno DH parameters in " + fx_.kv_path("etc", "garbage.pem") + ".\n"},
      {"RC4", "TRANS_MODE\tssl\nADH_FILE\tdh.pem\nSSL_ENCRYPT_METHOD\tRC4\n", refused("RC4")},
      {"3DES", "TRANS_MODE\tssl\nADH_FILE\tdh.pem\nSSL_ENCRYPT_METHOD\t3des\n", refused("3DES")},
      {"SEED", "TRANS_MODE\tssl\nADH_FILE\tdh.pem\nSSL_ENCRYPT_METHOD\tSEED\n", refused("SEED")},
      {"ARIA", "TRANS_MODE\tssl\nADH_FILE\tdh.pem\nSSL_ENCRYPT_METHOD\tARIA\n",
       "Error : the cipher list ARIA:!LOW:!EXP:!MD5:@STRENGTH has no anonymous Diffie-Hellman suite "
       "(SSL_ENCRYPT_METHOD of " + kv_conf + ").\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_agent_conf(fx_, free_tcp_port(), c.extra);
    const KvadRun run = run_kvad(fx_, {"-d"});
    EXPECT_EQ(run.status, 1);
    if (std::string_view(c.name) == "missing DH file") {
      // OpenSSL's own reason follows on the next line.
      EXPECT_EQ(run.err.rfind(c.said, 0), 0u) << run.err;
    } else {
      EXPECT_EQ(run.err, c.said + "Korvandel Agent is terminated.\n");
    }
  }
}

}  // namespace
}  // namespace kv::test
