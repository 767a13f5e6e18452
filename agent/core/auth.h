// Console authentication: the system password (the host's shadow entry),
// the security password (kvpasswd), the security-officer role, failure
// counting per connection, the lock after too many wrong security passwords
// with its alert mail, the session language and the change of one's own
// security password.
//
// Passwords are compared whole and in constant time and never logged. Text
// the console sent (its host name, the user name) reaches log lines and the
// alert mail only through peer_text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/agentinfo.h"
#include "core/conn.h"
#include "kv/mls_records.h"

namespace kv {

// Login role states (kept as the session state).
inline constexpr int kRoleStateOther = 0;  // not a security officer
inline constexpr int kRoleStateSO = 4;     // security officer, level other than 1
inline constexpr int kRoleStateSO1 = 5;    // security officer at level 1

// Wrong system passwords (or missing role) that end a connection.
inline constexpr int kIdentFailureLimit = 5;
// Failed logins, whatever the names, that end a connection.
inline constexpr int kConnectionFailureLimit = 10;
// Milliseconds a failed login waits before it is answered.
inline constexpr int kLoginFailureDelayMs = 1000;
// Seconds the alert mail waits for each reply of the mail server.
inline constexpr int kAlertMailTimeout = 1;

// Copy of text with every control character, and '|' (the session list's
// separator), replaced by '?'.
std::string peer_text(std::string_view text);

// What a login record asks, its texts cut at their fields' ends.
struct LoginRequest {
  std::string peer;  // the console's dotted address
  std::string host;  // console host name through peer_text
  std::string user;  // as sent: the name every lookup uses
  std::string user_text;  // the same through peer_text (logs, mail, session table)
  std::string os_password;
  std::string sec_password;

  LoginRequest() = default;
  LoginRequest(const LoginRequest&) = delete;
  LoginRequest& operator=(const LoginRequest&) = delete;
  ~LoginRequest();  // the passwords are wiped
};
// Fills req from the console's record and its address.
void login_request_of(const AgentInfo& rec, const std::string& peer, LoginRequest& req);

// The per-connection counters and the remembered user; the pre-login loop
// clears them when it starts. Wrong security passwords are counted per user
// for all connections (core/loginguard.h) and survive this.
void reset_login_failures();
[[nodiscard]] int login_ident_failures();
[[nodiscard]] int login_connection_failures();

// The wait before a failed login is answered: kLoginFailureDelayMs, or
// KV_LOGIN_DELAY_MS in a seams build.
[[nodiscard]] int login_failure_delay_ms();
void pause_after_failed_login();
// Counts a failed login of this connection: -2 (logged) when the connection
// has now failed kConnectionFailureLimit times, else result.
[[nodiscard]] int count_failed_login(const LoginRequest& req, int result);

// 1 or 2 becomes the session language: 1. Another value: strict, logged
// (ERROR, "SET_LANG"), errno 10018 (agent table) and -1; lenient, logged
// (WARN) and 1 with the language unchanged.
int set_language(int value, bool strict);

// The user's shadow hash against password: 1 match; else the agent code
// 10005 (no shadow entry), 10006 (no hash) or 10003 (wrong password, or a
// hash crypt cannot use). Returned, not set in errno.
[[nodiscard]] int check_os_password(const char* user, const char* password);

namespace detail {
// The crypt check_os_password runs, on the stored hash or, for a name
// without one, on the decoy (spw_verify_crypt). Tests swap it to see which
// hash each check spends its crypt on.
using OsCryptFn = int (*)(const char* stored, const char* plain);
OsCryptFn& os_crypt_fn();
}  // namespace detail

// Lookups in mls_user (the first record of that exact name).
[[nodiscard]] std::optional<MlsUserEntry> mudb_find_by_name(const char* name);
// -1 empty name; 0 no root or no such user; 1 the record's role is role.
[[nodiscard]] int mudb_user_has_role(const char* name, int role);
// 5, 4, 0 as above; -1 for an empty name or no root.
[[nodiscard]] int login_role_state(const char* name);
// The record's level / role byte; -1 for an empty name, no root or no record.
[[nodiscard]] int mudb_user_level(const char* name);
[[nodiscard]] int mudb_user_role(const char* name);

// 1 when password is the user's security password; -1 otherwise with errno
// (10071 a wrong password; the library's code for other failures).
[[nodiscard]] int check_security_password(const char* user, const char* password);

// The login decision for a request from the console: 1 authenticated (the
// session state is then 5 or 4); 0 refused and answered (the console may try
// again); -2 refused and the connection is to end.
[[nodiscard]] int authenticate_login(Connection& c, const LoginRequest& req);
// The same for the record itself, from the address in AgentState.
[[nodiscard]] int authenticate_login(Connection& c, const AgentInfo& rec);

// The alert mail through the mail server of kvopt.conf: 1 sent; 0 alert
// mail switched off; -1 options unreadable or the mail refused.
[[nodiscard]] int send_alert_mail(const char* subject, const char* body);
// The mail server's port: 25, or KV_SMTP_PORT in a seams build; a unit test
// sets its own sink's port (0 returns to the default).
void set_alert_mail_port(int port);
[[nodiscard]] int alert_mail_port();


// Checks old, then stores a new token for new_password (flags cleared,
// change time now) through the kvpasswd rewrite: 1 changed; 0 the rewrite
// failed with kvpasswd unchanged; -1 a wrong old password (errno 10071) or
// another failure.
[[nodiscard]] int change_security_password(const char* user, const char* old_password, const char* new_password);

}  // namespace kv
