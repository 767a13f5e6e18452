/*
 * Tests the agent's login checks: language choice, system passwords against the fixture's shadow
 * file, security-user roles and levels, security passwords in kvpasswd, failure counting and
 * locking, alert mail, and security password changes. The fixture gives so1 and so3
 * security-officer entries at levels 1 and 3 and sa1 a security-admin entry. In kvpasswd, so1 has
 * a token with a limit of 3, so3 a must-set record, and sa1 a token. login() builds the record a
 * console sends, converts it with the peer address and runs authenticate_login on the agent's end
 * of a socket pair, whose refusals the console reads through reply().
 */
#include "core/auth.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "../agent_env.h"
#include "console_client.h"
#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/config.h"
#include "core/loginguard.h"
#include "core/messages.h"
#include "core/session.h"
#include "fixture_root.h"
#include "kv/errors.h"
#include "kv/spw.h"
#include "kv/pf.h"
#include "login_fixture.h"
#include "../../lib/pf_test_util.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::ConsoleClient;

// The text every refused login receives, whatever the reason.
constexpr const char* kRefusal = "Fail to login Korvandel Agent(kvad).";

class Auth : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_state().agent_address = "10.9.8.7";
    agent_config().host_name = "agenthost";

    fx_.add_account("so1", 1001, 1001, "Sys-pass1");
    fx_.add_account("so3", 1003, 1003, "Sys-pass3");
    fx_.add_account("sa1", 1002, 1002, "Sys-pass2");
    fx_.add_account("plain", 1004, 1004, "Sys-pass4");
    test::write_mls_users(fx_, {test::security_user("so1", 1001, kMuRoleSO, 1),
                                test::security_user("so3", 1003, kMuRoleSO, 3),
                                test::security_user("sa1", 1002, kMuRoleSA, 1)});
    test::write_kvpasswd(fx_, {test::token_record("so1", "Sec-pass1", 3), test::must_set_record("so3"),
                               test::token_record("sa1", "Sec-pass2")});
  }

  // Returns authenticate_login's result: 1 for success, 0 for a refusal that keeps the connection,
  // and -2 for a refusal that ends it.
  int login(const std::string& user, const std::string& os_pw, const std::string& sec_pw,
            const std::string& host = "console1", const std::string& peer = "192.0.2.10") {
    LoginRequest req;
    AgentInfo rec{};
    // The record is built as bytes and copied in whole, the form a console's record arrives in.
    const std::string bytes = test::login_record({user, os_pw, sec_pw, host});
    std::memcpy(&rec, bytes.data(), sizeof rec);
    login_request_of(rec, peer, req);
    return authenticate_login(conn_, req);
  }
  std::string reply() { return pair_.text_reply(); }
  std::string log() const { return fx_.read_syslog(); }
  std::string kvpasswd() const { return test::read_file(fx_.kv_path("etc", "kvpasswd")); }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  // Bound only after pair_ is built, because members are initialised in declaration order.
  Connection& conn_ = pair_.agent;
  std::unique_ptr<ConsoleClient>& console_ = pair_.console;
};

TEST_F(Auth, SetLanguage) {
  EXPECT_EQ(set_language(2, true), 1);
  EXPECT_EQ(session_language(), kLangKorean);
  errno = 0;
  // An unknown option fails with errno set and leaves the language as it was.
  EXPECT_EQ(set_language(3, true), -1);
  EXPECT_EQ(errno, static_cast<int>(AgentError::kInvalidLanguage));
  EXPECT_EQ(session_language(), kLangKorean);
  // Option 0 with false is accepted with a warning, and the language still reads Korean
  // afterwards.
  EXPECT_EQ(set_language(0, false), 1);
  EXPECT_EQ(session_language(), kLangKorean);
  EXPECT_EQ(set_language(1, false), 1);
  EXPECT_EQ(session_language(), kLangEnglish);
  const std::string l = log();
  EXPECT_NE(l.find("[SET_LANG.ERROR] Unknown Language Option 3."), std::string::npos);
  EXPECT_NE(l.find("[SET_LANG.WARN] Unknown Language Option 0. Setting default language option."), std::string::npos);
}

TEST_F(Auth, OsPassword) {
  // Debian's yescrypt hashes, an MD5 one, and hashes crypt cannot use.
  const std::string yes = test::read_file(fx_.sys_path("/etc/shadow"));
  ASSERT_NE(yes.find("so1:$y$"), std::string::npos);
  crypt_data cd{};
  const std::string md5 = crypt_r("Md5-pass", "$1$abcdefgh$", &cd);
  // Adds an MD5 hash, an empty hash, a '*' field and the MD5 hash locked by a leading '!'.
  test::append_file(fx_.sys_path("/etc/shadow"), "md5u:" + md5 + ":19000:0:99999:7:::\nnohash::19000::::::\n"
                                                 "starred:*:19000::::::\nlocked:!" + md5 + ":19000::::::\n");
  const int kMismatch = static_cast<int>(AgentError::kUserPasswdMismatch);
  struct Case {
    const char* user;
    const char* password;
    int result;
  } cases[] = {
      {"so1", "Sys-pass1", 1},
      {"so1", "Sys-pass", kMismatch},
      {"so1", "", kMismatch},
      {"md5u", "Md5-pass", 1},
      {"md5u", "Md5-pas", kMismatch},
      {"nosuch", "x", static_cast<int>(AgentError::kUserNotInPasswd)},
      {"nohash", "x", static_cast<int>(AgentError::kAccountBlocked)},
      {"starred", "*", kMismatch},
      {"locked", "Md5-pass", kMismatch},
  };
  // An empty hash blocks the account; '*' and a '!'-prefixed hash reject even the text they
  // contain; an unknown name gets its own error.
  for (const auto& c : cases) EXPECT_EQ(check_os_password(c.user, c.password), c.result) << c.user;
}

TEST_F(Auth, OsPasswordComparesTheWholeHash) {
  // A stored hash cut to its first 44 characters must not accept the
  // password whose full hash begins with them.
  crypt_data cd{};
  const std::string full = crypt_r("Cut-pass1", "$1$saltsalt$", &cd);
  crypt_data cd2{};
  const std::string yes = crypt_r("Cut-pass1", crypt_gensalt("$y$", 0, nullptr, 0), &cd2);
  ASSERT_GT(yes.size(), 44u);
  // short holds only the first 20 characters of an MD5 hash.
  test::append_file(fx_.sys_path("/etc/shadow"), "cut:" + yes.substr(0, 44) + ":19000::::::\nshort:" +
                                                     full.substr(0, 20) + ":19000::::::\n");
  EXPECT_EQ(check_os_password("cut", "Cut-pass1"), static_cast<int>(AgentError::kUserPasswdMismatch));
  EXPECT_EQ(check_os_password("short", "Cut-pass1"), static_cast<int>(AgentError::kUserPasswdMismatch));
}

TEST_F(Auth, SecurityUserLookups) {
  // so1 at level 1 gives the SO1 state and so3 at level 3 the plain SO state; the SA and a
  // non-user give Other, and an empty name gives -1.
  EXPECT_EQ(login_role_state("so1"), kRoleStateSO1);
  EXPECT_EQ(login_role_state("so3"), kRoleStateSO);
  EXPECT_EQ(login_role_state("sa1"), kRoleStateOther);
  EXPECT_EQ(login_role_state("plain"), kRoleStateOther);
  EXPECT_EQ(login_role_state(""), -1);
  EXPECT_EQ(mudb_user_role("sa1"), 2);
  EXPECT_EQ(mudb_user_role("plain"), -1);
  EXPECT_EQ(mudb_user_level("so3"), 3);
  EXPECT_EQ(mudb_user_level("plain"), -1);
  EXPECT_EQ(mudb_user_has_role("so1", 3), 1);
  EXPECT_EQ(mudb_user_has_role("so1", 2), 0);
  EXPECT_EQ(mudb_user_has_role("", 3), -1);
  EXPECT_EQ(mudb_user_has_role("so", 3), 0);  // whole names only
  ASSERT_TRUE(mudb_find_by_name("so3").has_value());
  EXPECT_EQ(mudb_find_by_name("so3")->uid, 1003);

  fx_.write_reza("KV_MODE WARNING\n");  // no installation root
  // Without an installation root every lookup fails: -1 for role state and level, 0 for has-role.
  EXPECT_EQ(login_role_state("so1"), -1);
  EXPECT_EQ(mudb_user_has_role("so1", 3), 0);
  EXPECT_EQ(mudb_user_level("so1"), -1);
}

TEST_F(Auth, SecurityPassword) {
  EXPECT_EQ(check_security_password("so1", "Sec-pass1"), 1);
  errno = 0;
  EXPECT_EQ(check_security_password("so1", "Sec-pass2"), -1);
  EXPECT_EQ(errno, lerr::kPasswdMismatch);
  // No token yet: the system password is the security password.
  EXPECT_EQ(check_security_password("so3", "Sys-pass3"), 1);
  EXPECT_EQ(check_security_password("so3", "Sys-pass"), -1);
  EXPECT_EQ(check_security_password("so3", ""), -1);
  EXPECT_EQ(check_security_password("nosuch", "x"), -1);
  EXPECT_NE(log().find("[LOGIN_SU.DEBUG] User 'nosuch' is not found in Security Password Entry."), std::string::npos);
  // A locked record refuses even its right password.
  ASSERT_EQ(spw_lock("so1"), 1);
  EXPECT_EQ(check_security_password("so1", "Sec-pass1"), -1);
}

// A kvpasswd that cannot be read is not taken for a missing record: the log
// says whether it is damaged or held by a rewrite elsewhere.
TEST_F(Auth, UnreadablePasswordFileIsNamed) {
  const std::string path = fx_.kv_path("etc", "kvpasswd");
  const std::string good = kvpasswd();
  // 75 bytes cut mid-record and read-only, so the record is reported as damaged.
  test::write_file(path, good.substr(0, 75), 0444);
  errno = 0;
  EXPECT_EQ(check_security_password("so1", "Sec-pass1"), -1);
  EXPECT_EQ(errno, lerr::kPasswdRecord);
  EXPECT_NE(log().find("[LOGIN_SU.DEBUG] Invalid data record in Security password file - old format or corrupted."),
            std::string::npos);
  test::write_file(path, good, 0444);
  {
    // Another holder keeps the file's lock, so the check fails with EWOULDBLOCK instead of waiting
    // for it.
    test::LockHolder writer([&] { return pf_open_locked(path.c_str(), O_RDWR); }, [](int fd) { pf_unlock_close(fd); });
    ASSERT_TRUE(writer.locked());
    errno = 0;
    EXPECT_EQ(check_security_password("so1", "Sec-pass1"), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }
  const std::string l = log();
  EXPECT_NE(l.find("[LOGIN_SU.DEBUG] Security password file cannot be read: "), std::string::npos) << l;
  // Neither failure may be logged as an unknown user.
  EXPECT_EQ(l.find("User 'so1' is not found"), std::string::npos);
  EXPECT_EQ(check_security_password("so1", "Sec-pass1"), 1);
}

TEST_F(Auth, GoodLoginSetsTheRoleState) {
  EXPECT_EQ(login("so1", "Sys-pass1", "Sec-pass1"), 1);
  EXPECT_EQ(agent_state().session_state, kRoleStateSO1);
  EXPECT_EQ(login("so3", "Sys-pass3", "Sys-pass3"), 1);
  EXPECT_EQ(agent_state().session_state, kRoleStateSO);
  EXPECT_TRUE(console_->quiet_for(50));  // nothing is sent on success
}

TEST_F(Auth, FifthWrongSystemPasswordEndsTheConnection) {
  for (int i = 1; i <= 4; ++i) {
    // Four wrong system passwords are refused, but the connection stays.
    EXPECT_EQ(login("so1", "wrong", "Sec-pass1"), 0) << i;
    EXPECT_EQ(reply(), kRefusal);
  }
  // The fifth ends the connection, after still sending the refusal.
  EXPECT_EQ(login("so1", "wrong", "Sec-pass1"), -2);
  EXPECT_EQ(reply(), kRefusal);
  const std::string l = log();
  EXPECT_NE(l.find("[CMD_LOGIN.NOTICE] Fail to login from ZUV [IP=192.0.2.10(console1), User=so1]: User "
                   "identification is failed."),
            std::string::npos);
  EXPECT_NE(l.find("[CMD_LOGIN.WARN] Login from ZUV [IP=192.0.2.10(console1), User=so1] is Denied: Too many failed."),
            std::string::npos);
  EXPECT_EQ(l.find("wrong"), std::string::npos);  // passwords are never logged
}

TEST_F(Auth, AlternatingUsersRestartTheCount) {
  // Each change of user restarts the count, and six failures stay below the connection's limit of
  // ten.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(login(i % 2 ? "so1" : "so3", "wrong", "x"), 0) << i;
}

// Wrong security passwords count for the user they were given for: two for
// so1 and one for so3 (both with a limit of 3) lock nobody.
TEST_F(Auth, SecurityPasswordFailuresAreCountedPerUser) {
  test::write_kvpasswd(fx_, {test::token_record("so1", "Sec-pass1", 3), test::token_record("so3", "Sec-pass3", 3)});
  // kvopt.conf is written with false, which makes send_alert_mail return 0, as AlertMailSwitches
  // shows.
  test::write_kvopt(fx_, false, "127.0.0.1", "a@b.example");
  for (const char* user : {"so1", "so1", "so3"}) {
    const std::string os_pw = std::string(user) == "so1" ? "Sys-pass1" : "Sys-pass3";
    EXPECT_EQ(login(user, os_pw, "bad"), 0) << user;
    EXPECT_EQ(reply(), kRefusal);
  }
  EXPECT_EQ(spw_is_locked("so1"), 0);
  EXPECT_EQ(spw_is_locked("so3"), 0);
  EXPECT_EQ(login("so3", "Sys-pass3", "Sec-pass3"), 1);
}

// Whatever the names, the tenth failed login of a connection ends it.
TEST_F(Auth, TenFailedLoginsEndTheConnection) {
  for (int i = 1; i <= 9; ++i) {
    // ghost0 and ghost1 alternate, so neither name reaches a limit of its own.
    EXPECT_EQ(login("ghost" + std::to_string(i % 2), "wrong", "x"), 0) << i;
    EXPECT_EQ(reply(), kRefusal);
  }
  // The tenth failure ends the connection, although so1 has failed only once.
  EXPECT_EQ(login("so1", "wrong", "x"), -2);
  EXPECT_EQ(reply(), kRefusal);
  EXPECT_NE(log().find("[CMD_LOGIN.WARN] Login from ZUV [IP=192.0.2.10(console1), User=so1] is Denied: Too many "
                       "failed."),
            std::string::npos);
  reset_login_failures();  // the next connection starts again
  EXPECT_EQ(login("ghost1", "wrong", "x"), 0);
  reply();
}

// A new connection (the pre-login loop restarts its counts) carries on the
// user's count of wrong security passwords; a good login ends it.
TEST_F(Auth, SecurityPasswordCountSurvivesReconnecting) {
  test::write_kvpasswd(fx_, {test::token_record("so1", "Sec-pass1", 3), test::token_record("so3", "Sec-pass3", 3)});
  test::write_kvopt(fx_, false, "127.0.0.1", "a@b.example");
  for (int i = 0; i < 2; ++i) {
    // Each reset stands for a new connection; the security-password count is kept apart from these
    // counts and carries over.
    reset_login_failures();
    EXPECT_EQ(login("so1", "Sys-pass1", "bad"), 0) << i;
    reply();
  }
  reset_login_failures();
  // The third bad security password across three connections reaches so1's limit of 3 and locks
  // the record.
  EXPECT_EQ(login("so1", "Sys-pass1", "bad"), -2);
  reply();
  EXPECT_EQ(spw_is_locked("so1"), 1);

  for (int i = 0; i < 2; ++i) {
    reset_login_failures();
    EXPECT_EQ(login("so3", "Sys-pass3", "bad"), 0);
    reply();
  }
  reset_login_failures();
  // A good login clears so3's count, so a single later failure locks nothing.
  EXPECT_EQ(login("so3", "Sys-pass3", "Sec-pass3"), 1);
  EXPECT_EQ(login_guard_secpw_failures("so3"), 0);
  reset_login_failures();
  EXPECT_EQ(login("so3", "Sys-pass3", "bad"), 0);
  reply();
  EXPECT_EQ(spw_is_locked("so3"), 0);
}

// The count lies in the agent's shared segment: what one connection child
// counted, the next one sees.
TEST_F(Auth, SecurityPasswordCountIsSharedBetweenConnectionChildren) {
  ASSERT_EQ(install_session_manager(), 1);
  clear_session_table();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child logs in once over the inherited socket and exits 0 only if it then sees a count of
  // 1.
  if (child == 0) ::_exit(login("so1", "Sys-pass1", "bad") == 0 && login_guard_secpw_failures("so1") == 1 ? 0 : 1);
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(child, "the child's end", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // Drains the refusal the child wrote to the console's socket.
  reply();
  // The parent reads the child's count from the shared segment.
  EXPECT_EQ(login_guard_secpw_failures("so1"), 1);
  remove_session_manager();
}

// kvpasswd cannot be rewritten (no usable kvpasswd.old, as on a full disk):
// the agent holds the lock itself until it is written, and says so.
TEST_F(Auth, LockThatCannotBeWrittenStillRefuses) {
  test::write_kvpasswd(fx_, {test::token_record("so1", "Sec-pass1", 2)});
  test::write_kvopt(fx_, false, "127.0.0.1", "a@b.example");
  const std::string old_path = fx_.kv_path("etc", "kvpasswd.old");
  ::unlink(old_path.c_str());
  // A directory in kvpasswd.old's place makes the rewrite fail.
  ASSERT_EQ(::mkdir(old_path.c_str(), 0700), 0);
  EXPECT_EQ(login("so1", "Sys-pass1", "bad"), 0);
  reply();
  // With so1's limit of 2, the second failure ends the connection, yet the lock cannot be written.
  EXPECT_EQ(login("so1", "Sys-pass1", "bad"), -2);
  reply();
  EXPECT_EQ(spw_is_locked("so1"), 0);
  std::string l = log();
  EXPECT_NE(l.find("[CMD_LOGIN.NOTICE] Fail to lock security account [so1]."), std::string::npos) << l;
  EXPECT_NE(l.find("[CMD_LOGIN.NOTICE] Security account [so1] stays refused by the agent until its lock can be "
                   "written."),
            std::string::npos);

  reset_login_failures();
  // The right passwords are still refused while the lock is pending.
  EXPECT_EQ(login("so1", "Sys-pass1", "Sec-pass1"), -2);
  EXPECT_EQ(reply(), kRefusal);
  EXPECT_EQ(spw_is_locked("so1"), 0);

  // Once kvpasswd can be written the next attempt records the lock.
  ASSERT_EQ(::rmdir(old_path.c_str()), 0);
  reset_login_failures();
  EXPECT_EQ(login("so1", "Sys-pass1", "Sec-pass1"), -2);
  reply();
  EXPECT_EQ(spw_is_locked("so1"), 1);
  EXPECT_NE(log().find("[CMD_LOGIN.NOTICE] Security account [so1] is locked."), std::string::npos);
  // The pending lock is dropped once it has been written.
  EXPECT_FALSE(login_guard_lock_pending("so1"));
}

TEST_F(Auth, FailedLoginsAreAnsweredAfterAPause) {
  const struct {
    const char* value;  // nullptr: unset
    int ms;
  } cases[] = {{nullptr, kLoginFailureDelayMs}, {"0", 0}, {"250", 250}, {"-1", kLoginFailureDelayMs},
               {"5000", kLoginFailureDelayMs}, {"2x", kLoginFailureDelayMs}};
  for (const auto& c : cases) {
    if (c.value != nullptr)
      ::setenv("KV_LOGIN_DELAY_MS", c.value, 1);
    else
      ::unsetenv("KV_LOGIN_DELAY_MS");
    // Unset, negative, too large and non-numeric values all give the default; "0" and "250" are
    // taken as given.
    EXPECT_EQ(login_failure_delay_ms(), c.ms) << (c.value != nullptr ? c.value : "unset");
  }
  ::setenv("KV_LOGIN_DELAY_MS", "250", 1);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(login("ghost", "wrong", "x"), 0);
  EXPECT_EQ(reply(), kRefusal);
  // The refusal arrives no sooner than the 250 ms pause.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
}

// The method and cost of a crypt hash: the hash without its salt and
// checksum ("$y$j9T$salt$sum" gives "$y$j9T").
std::string method_and_cost(std::string hash) {
  // Cuts at the last '$' twice: "$y$j9T$salt$sum" first loses "$sum" and then "$salt". A cut that
  // finds no '$', or finds it at position 0, gives "", as for "*" or "$1$x".
  for (int i = 0; i < 2; ++i) {
    const std::size_t at = hash.rfind('$');
    if (at == std::string::npos || at == 0) return "";
    hash.resize(at);
  }
  return hash;
}

// What the system-password checks spent their crypt on.
struct CryptsSpent {
  int calls = 0;
  std::string method;  // of the last hash crypt ran on
};
// Global, because the crypt hook installed below captures nothing and records its calls here.
CryptsSpent g_spent;

// A name without a usable shadow entry costs the same crypt as a known one:
// every check runs crypt exactly once, on a hash of the same method and
// cost as the accounts' own (counted, not timed).
TEST_F(Auth, UnknownUsersCostTheSameCrypt) {
  test::append_file(fx_.sys_path("/etc/passwd"), "nohash:x:1009:1009::/home/nohash:/bin/sh\n");
  test::append_file(fx_.sys_path("/etc/shadow"), "nohash::19000:0:99999:7:::\n");
  // so1's hash as the fixture wrote it.
  const std::string shadow = test::read_file(fx_.sys_path("/etc/shadow"));
  // Adding 5 skips "\nso1:" and lands on the start of so1's hash field.
  const std::size_t at = shadow.find("\nso1:") + 5;
  const std::string accounts_method = method_and_cost(shadow.substr(at, shadow.find(':', at) - at));
  ASSERT_EQ(accounts_method.rfind("$y$", 0), 0u) << accounts_method;

  detail::OsCryptFn& fn = detail::os_crypt_fn();
  const detail::OsCryptFn saved = fn;
  // Counts each call and notes the method and cost of the hash it was given, then verifies with
  // spw_verify_crypt.
  fn = [](const char* stored, const char* plain) {
    ++g_spent.calls;
    g_spent.method = method_and_cost(stored);
    return spw_verify_crypt(stored, plain);
  };
  const struct {
    const char* user;
    int result;
  } cases[] = {{"so1", static_cast<int>(AgentError::kUserPasswdMismatch)},
               {"nosuch", static_cast<int>(AgentError::kUserNotInPasswd)},
               {"nohash", static_cast<int>(AgentError::kAccountBlocked)},
               {"plain", static_cast<int>(AgentError::kUserPasswdMismatch)}};
  for (const auto& c : cases) {
    g_spent = CryptsSpent{};
    EXPECT_EQ(check_os_password(c.user, "Wrong-pass"), c.result) << c.user;
    // Unknown and hashless names still spend exactly one crypt, on a hash of the accounts' method
    // and cost.
    EXPECT_EQ(g_spent.calls, 1) << c.user;
    EXPECT_EQ(g_spent.method, accounts_method) << c.user;
  }
  g_spent = CryptsSpent{};
  EXPECT_EQ(check_os_password("so1", "Sys-pass1"), 1);
  EXPECT_EQ(g_spent.calls, 1);
  // The saved hook is put back so later tests run crypt as before.
  fn = saved;
}

TEST(PeerText, ControlCharactersAndTheListSeparatorAreReplaced) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"plain-host.example", "plain-host.example"}, {"h|9|9|x", "h?9?9?x"}, {"a\tb\r\nc", "a?b??c"},
               {"del\x7f", "del?"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(peer_text(c.in), c.out) << c.in;
}

TEST_F(Auth, OnlySecurityOfficersLogIn) {
  // sa1's passwords are right, yet an SA is refused and the connection kept.
  EXPECT_EQ(login("sa1", "Sys-pass2", "Sec-pass2"), 0);
  EXPECT_EQ(reply(), kRefusal);
  // The log names the reason, while the console only sees the common refusal.
  EXPECT_NE(log().find("User=sa1]: Not an authorized user."), std::string::npos);
  EXPECT_EQ(login("plain", "Sys-pass4", "x"), 0);
}

TEST_F(Auth, ThirdWrongSecurityPasswordLocksAndMails) {
  test::SmtpSink sink;
  set_alert_mail_port(sink.port());
  test::write_kvopt(fx_, true, "127.0.0.1", "sec@alerts.example;ops@other.example");
  const std::string before = kvpasswd();

  EXPECT_EQ(login("so1", "Sys-pass1", "bad-1"), 0);
  EXPECT_EQ(reply(), kRefusal);
  EXPECT_EQ(login("so1", "Sys-pass1", "bad-2"), 0);
  EXPECT_EQ(reply(), kRefusal);
  EXPECT_EQ(spw_is_locked("so1"), 0);
  // The third bad security password reaches the limit of 3: the connection ends, the record is
  // locked and mail is sent.
  EXPECT_EQ(login("so1", "Sys-pass1", "bad-3"), -2);
  EXPECT_EQ(reply(), kRefusal);

  EXPECT_EQ(spw_is_locked("so1"), 1);
  // kvpasswd.old keeps the contents from before the lock.
  EXPECT_EQ(test::read_file(fx_.kv_path("etc", "kvpasswd.old")), before);
  const std::string mail = sink.transcript();
  // The sender takes the first recipient's domain only.
  EXPECT_NE(mail.find("MAIL FROM:root@alerts.example\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("RCPT TO: ops@other.example\r\n"), std::string::npos);
  EXPECT_NE(mail.find("RCPT TO: sec@alerts.example\r\n"), std::string::npos);
  EXPECT_NE(mail.find("Subject: [Alert] Attemping to login to Server 'agenthost(10.9.8.7)' by so1\r\n"),
            std::string::npos);
  EXPECT_NE(mail.find("\tUser Name  : so1\r\n\tIP Address : 192.0.2.10\r\n\tHost Name  : console1\r\n"
                      "\tFail count  : 3\r\n\tAccount Lock  : True\r\n"),
            std::string::npos)
      << mail;
  const std::string l = log();
  EXPECT_NE(l.find("[CMD_LOGIN.WARN] Fail to login from ZUV [IP=192.0.2.10(console1), User=so1]: Too many failed."),
            std::string::npos);
  EXPECT_NE(l.find("[CMD_LOGIN.NOTICE] Security account [so1] is locked."), std::string::npos);
  EXPECT_EQ(l.find("bad-"), std::string::npos);

  // Every later login is refused, the right passwords too.
  reset_login_failures();
  // After the lock even the right passwords end the connection.
  EXPECT_EQ(login("so1", "Sys-pass1", "Sec-pass1"), -2);
  EXPECT_EQ(reply(), kRefusal);
  EXPECT_NE(log().find("User=so1]: Locked security user."), std::string::npos);
}

TEST_F(Auth, LimitOfOneLocksAtTheSecondFailure) {
  test::write_kvpasswd(fx_, {test::token_record("so1", "Sec-pass1", 1)});
  test::write_kvopt(fx_, false, "127.0.0.1", "a@b.example");
  EXPECT_EQ(login("so1", "Sys-pass1", "bad"), 0);
  reply();
  // A limit of 1 still lets one attempt be refused; the second one locks.
  EXPECT_EQ(login("so1", "Sys-pass1", "bad"), -2);
  EXPECT_EQ(spw_is_locked("so1"), 1);
}

TEST_F(Auth, PeerTextIsCleanedForLogsAndMail) {
  test::SmtpSink sink;
  set_alert_mail_port(sink.port());
  test::write_kvopt(fx_, true, "127.0.0.1", "sec@alerts.example");
  test::write_kvpasswd(fx_, {test::token_record("so1", "Sec-pass1", 2)});
  // Newline, CR and tab in the host name each become '?' in both log and mail, so no extra log
  // line can be formed.
  const std::string host = "evil\nFAKE LINE\r\tx";
  EXPECT_EQ(login("so1", "Sys-pass1", "bad", host), 0);
  EXPECT_EQ(login("so1", "Sys-pass1", "bad", host), -2);
  const std::string l = log();
  EXPECT_EQ(l.find("\nFAKE LINE"), std::string::npos);
  EXPECT_NE(l.find("(evil?FAKE LINE??x)"), std::string::npos);
  const std::string mail = sink.transcript();
  EXPECT_NE(mail.find("\tHost Name  : evil?FAKE LINE??x\r\n"), std::string::npos) << mail;
}

TEST_F(Auth, AlertMailSwitches) {
  EXPECT_EQ(send_alert_mail("s", "b"), -1);  // no kvopt.conf
  test::write_kvopt(fx_, false, "127.0.0.1", "a@b.example");
  EXPECT_EQ(send_alert_mail("s", "b"), 0);
  test::SmtpSink sink;
  set_alert_mail_port(sink.port());
  // A recipient without '@' has no domain, so the sender is plain root.
  test::write_kvopt(fx_, true, "127.0.0.1", "nodomain");
  EXPECT_EQ(send_alert_mail("s", "b"), 1);
  EXPECT_NE(sink.transcript().find("MAIL FROM:root\r\n"), std::string::npos);
}

TEST(MailDomainOf, Cases) {
  char buf[16];
  // The domain is everything after the first '@', cut to fit the buffer: 8 bytes hold 7 characters
  // and the terminator. No '@' gives "", and a null input, a null buffer or size 0 gives -1.
  EXPECT_EQ(mail_domain_of("a@b.example", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "b.example");
  EXPECT_EQ(mail_domain_of("a@b@c", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "b@c");
  EXPECT_EQ(mail_domain_of("plain", buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(mail_domain_of("a@averyveryverylongdomain", buf, 8), 0);
  EXPECT_STREQ(buf, "averyve");
  EXPECT_EQ(mail_domain_of(nullptr, buf, 8), -1);
  EXPECT_EQ(mail_domain_of("a@b", nullptr, 8), -1);
  EXPECT_EQ(mail_domain_of("a@b", buf, 0), -1);
}

TEST_F(Auth, ChangeSecurityPassword) {
  const std::string before = kvpasswd();
  errno = 0;
  // A wrong old password leaves kvpasswd unchanged byte for byte.
  EXPECT_EQ(change_security_password("so1", "wrong", "New-pass1"), -1);
  EXPECT_EQ(errno, lerr::kPasswdMismatch);
  EXPECT_EQ(kvpasswd(), before);

  EXPECT_EQ(change_security_password("so1", "Sec-pass1", "New-pass1"), 1);
  EXPECT_EQ(check_security_password("so1", "New-pass1"), 1);
  EXPECT_EQ(check_security_password("so1", "Sec-pass1"), -1);
  // The previous file becomes kvpasswd.old, and the new one is readable by its owner only.
  EXPECT_EQ(test::read_file(fx_.kv_path("etc", "kvpasswd.old")), before);
  struct stat st {};
  ASSERT_EQ(::stat(fx_.kv_path("etc", "kvpasswd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);

  // A must-set record gets its first token; the flags are cleared.
  EXPECT_EQ(change_security_password("so3", "Sys-pass3", "New-pass3"), 1);
  const SecPasswdEntry* r = spw_find("so3");
  ASSERT_NE(r, nullptr);
  // For so3 the system password served as the old password; afterwards only the new token works.
  EXPECT_EQ(r->flags, 0);
  EXPECT_EQ(r->format_marker, kSpwFormatToken);
  EXPECT_EQ(check_security_password("so3", "New-pass3"), 1);
  EXPECT_EQ(check_security_password("so3", "Sys-pass3"), -1);
}

}  // namespace
}  // namespace kv
