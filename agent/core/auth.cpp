/*
 * Authenticates a console login in a connection child and answers every refusal. The login has
 * four stages, in order: a lock check, the system password from shadow, the security-officer role
 * from the MLS user database, and the security password from kvpasswd. Failed logins are counted
 * in three places: identification failures per remembered user, all failures of the connection,
 * and security-password failures per user in the login guard across connections. At that last
 * limit the account is locked and an alert mail is sent. The same file also holds user-database
 * lookups, the security-password change, and the choice of alert-mail port.
 */
#include "core/auth.h"

#include <crypt.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ctime>

#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/config.h"
#include "core/loginguard.h"
#include "core/messages.h"
#include "core/wire.h"
#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/kvopt.h"
#include "kv/mudb.h"
#include "kv/pwtoken.h"
#include "kv/reza.h"
#include "kv/seams.h"
#include "kv/smtp.h"
#include "kv/spw.h"

namespace kv {
namespace {

// Per connection child.
std::optional<std::string> g_remembered_user;
// Consecutive identification failures; authenticate_login resets this count when a different user
// name arrives.
int g_ident_failures = 0;
// Compared with kConnectionFailureLimit in count_failed_login.
int g_conn_failures = 0;  // every failed login of this connection
// Any positive value set through set_alert_mail_port is used before the environment seam.
int g_mail_port = 0;  // 0: not set by a test; KV_SMTP_PORT in a seams build, else 25

// Stops at the first NUL or at size, so a field without a terminator still gives a bounded text.
std::string field_text(const char* field, std::size_t size) { return std::string(field, ::strnlen(field, size)); }

// explicit_bzero is used so the overwrite of the password bytes is not removed as a dead store.
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

// -2 no installation root, 0 no such user, 1 found (into out).
int lookup_user(const char* name, MlsUserEntry& out) {
  if (reza_get_root() != 1) return -2;
  int found = 0;
  // Names are compared by length first, so a request for "ab" does not match an entry named "abc".
  if (mudb_iter_begin() == 1) {
    while (MlsUserEntry* e = mudb_iter_next()) {
      if (::strnlen(e->name, sizeof e->name) == std::strlen(name) &&
          std::strncmp(e->name, name, sizeof e->name) == 0) {
        out = *e;
        found = 1;
        break;
      }
    }
  }
  // Called even when the iteration did not begin.
  mudb_iter_end();
  return found;
}

// The text of a failed-login log line: "[IP=%s(%s), User=%s]".
struct Who {
  const char* peer;
  const char* host;
  const char* user;
};

// The answer to every refused login, after the pause that slows guessing;
// result, or -2 once the connection has failed too often.
int refuse(Connection& c, const LoginRequest& req, int result) {
  // The pause comes before the answer, so every refusal path takes the same delay.
  pause_after_failed_login();
  send_message(c, "%s.", message_text_session(msg::kLoginFailed));
  return count_failed_login(req, result);
}

// A wrong system password or a user without the officer role: counted; the
// fifth in a row ends the connection (-2), the others are answered (0). Both
// formats take the "[IP=%s(%s), User=%s]" values.
int identification_failed(Connection& c, const LoginRequest& req, const Who& w, const char* too_many_fmt,
                          const char* failed_fmt) {
  // Reaching kIdentFailureLimit ends the connection. Below it, the first failure is logged at
  // Notice and the later ones at Debug.
  if (++g_ident_failures >= kIdentFailureLimit) {
    agent_log("CMD_LOGIN", LogLevel::Warn, too_many_fmt, w.peer, w.host, w.user);
    return refuse(c, req, -2);
  }
  agent_log("CMD_LOGIN", g_ident_failures == 1 ? LogLevel::Notice : LogLevel::Debug, failed_fmt, w.peer, w.host,
            w.user);
  return refuse(c, req, 0);
}

// Records the lock in kvpasswd. Until that succeeds the agent holds the lock
// itself, so a password file that cannot be rewritten (a full disk) never
// lets the right password in after too many wrong ones.
bool record_lock(const LoginRequest& req, const Who& w) {
  // A written lock clears the agent-held lock and the user's security-password failure count.
  if (spw_lock(req.user.c_str()) == 1) {
    login_guard_set_lock_pending(req.user, false);
    login_guard_clear_secpw_failures(req.user);
    agent_log("CMD_LOGIN", LogLevel::Notice, "Security account [%s] is locked.", w.user);
    return true;
  }
  login_guard_set_lock_pending(req.user, true);
  agent_log("CMD_LOGIN", LogLevel::Notice, "Fail to lock security account [%s].", w.user);
  agent_log("CMD_LOGIN", LogLevel::Notice,
            "Security account [%s] stays refused by the agent until its lock can be written.", w.user);
  return false;
}

int lock_and_alert(Connection& c, const LoginRequest& req, const Who& w, int failures) {
  agent_log("CMD_LOGIN", LogLevel::Warn, "Fail to login from ZUV [IP=%s(%s), User=%s]: Too many failed.", w.peer,
            w.host, w.user);
  // The refusal goes out before the lock is written and the mail is sent.
  const int result = refuse(c, req, -2);
  const bool locked = record_lock(req, w);

  const AgentState& st = agent_state();
  const std::string& agent_host = agent_config().host_name;
  char subject[256];
  std::snprintf(subject, sizeof subject, "[Alert] Attemping to login to Server '%s(%s)' by %s", agent_host.c_str(),
                st.agent_address.c_str(), w.user);
  char body[1024];
  std::snprintf(body, sizeof body,
                "[ Server Information ]\n\tIP Address : %s\n\tHost Name  : %s\n\n[ Attacker Information ]\n"
                "\tUser Name  : %s\n\tIP Address : %s\n\tHost Name  : %s\n\tFail count  : %d\n\tAccount Lock  : %s\n",
                st.agent_address.c_str(), agent_host.c_str(), w.user, w.peer, w.host, failures,
                locked ? "True" : "False");
  (void)send_alert_mail(subject, body);  // best effort
  return result;
}

// A hash of the system's default method, made once: a name without a usable
// shadow entry costs the same crypt as one with, so the time of a refusal
// does not tell which users exist.
const std::string& decoy_hash() {
  // Built once. It stays empty when salt generation or crypt fails, or when crypt returns its '*'
  // failure text; in that case no decoy crypt is spent.
  static const std::string hash = [] {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (::crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr) return std::string();
    auto data = std::make_unique<crypt_data>();
    const char* out = ::crypt_rn("decoy", salt, data.get(), sizeof *data);
    return out != nullptr && out[0] != '*' ? std::string(out) : std::string();
  }();
  return hash;
}

void spend_decoy_crypt(const char* password) {
  const std::string& decoy = decoy_hash();
  // The verifier's result is discarded; only the time it takes matters.
  if (!decoy.empty() && password != nullptr) detail::os_crypt_fn()(decoy.c_str(), password);
}

}  // namespace

// Replaces control characters, DEL and '|' with '?', one for one, so the length never changes.
std::string peer_text(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    const auto u = static_cast<unsigned char>(ch);
    // '|' too: the session list's fields are '|'-separated.
    if (u < 0x20 || u == 0x7f || ch == '|') ch = '?';
  }
  return out;
}

LoginRequest::~LoginRequest() {
  wipe(os_password);
  wipe(sec_password);
}

void login_request_of(const AgentInfo& rec, const std::string& peer, LoginRequest& req) {
  req.peer = peer;
  // Each field's last byte is never read: at most 127 host characters, 31 user characters and 15
  // password characters are taken.
  req.host = peer_text(field_text(rec.host, sizeof rec.host - 1));
  req.user = field_text(rec.user, sizeof rec.user - 1);
  req.user_text = peer_text(req.user);
  // The old password texts are erased before the new ones are assigned, so earlier secrets are not
  // left in the buffers.
  wipe(req.os_password);
  wipe(req.sec_password);
  req.os_password = field_text(rec.sys_password, sizeof rec.sys_password - 1);
  req.sec_password = field_text(rec.sec_password, sizeof rec.sec_password - 1);
}

void reset_login_failures() {
  g_remembered_user.reset();
  g_ident_failures = 0;
  g_conn_failures = 0;
}
int login_ident_failures() { return g_ident_failures; }
int login_connection_failures() { return g_conn_failures; }

int login_failure_delay_ms() {
  // The seam value counts only if the whole text is a decimal in 0..kLoginFailureDelayMs: "250"
  // gives 250, while "250ms" or "-1" gives the default.
  if (const char* seam = seam_env("KV_LOGIN_DELAY_MS")) {
    char* end = nullptr;
    errno = 0;
    const long ms = std::strtol(seam, &end, 10);
    if (errno == 0 && *end == '\0' && ms >= 0 && ms <= kLoginFailureDelayMs) return static_cast<int>(ms);
  }
  return kLoginFailureDelayMs;
}

void pause_after_failed_login() {
  const int ms = login_failure_delay_ms();
  // Splits milliseconds into seconds and nanoseconds: 1500 ms gives {1, 500000000}.
  timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep stores the unslept remainder in left, so after a signal only the rest of the pause
  // is slept.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

int count_failed_login(const LoginRequest& req, int result) {
  // Every call counts. A -2 result is passed through unchanged; any other result becomes -2, with
  // a log line, once the count reaches the limit.
  if (++g_conn_failures < kConnectionFailureLimit || result == -2) return result;
  agent_log("CMD_LOGIN", LogLevel::Warn, "Login from ZUV [IP=%s(%s), User=%s] is Denied: Too many failed.",
            req.peer.c_str(), req.host.c_str(), req.user_text.c_str());
  return -2;
}

int set_language(int value, bool strict) {
  if (value == kLangEnglish || value == kLangKorean) {
    set_session_language(value);
    return 1;
  }
  // When not strict, an unknown value leaves the language unchanged and still returns 1.
  if (strict) {
    agent_log("SET_LANG", LogLevel::Error, "Unknown Language Option %d.", value);
    return agent_err_set(AgentError::kInvalidLanguage);
  }
  agent_log("SET_LANG", LogLevel::Warn, "Unknown Language Option %d. Setting default language option.", value);
  return 1;
}

int check_os_password(const char* user, const char* password) {
  // An empty name is refused at once, without a decoy crypt.
  if (user == nullptr || *user == '\0') return static_cast<int>(AgentError::kUserNotInPasswd);
  const auto sp = shadow_by_name(user);
  if (!sp || sp->hash.empty()) {
    spend_decoy_crypt(password);
    // Both cases spend the decoy crypt; only the returned code tells a missing user from an empty
    // hash.
    return static_cast<int>(!sp ? AgentError::kUserNotInPasswd : AgentError::kAccountBlocked);
  }
  // The whole crypt output against the whole stored hash, in constant time;
  // a hash crypt cannot use (locked "!", "*") never matches.
  if (password != nullptr && detail::os_crypt_fn()(sp->hash.c_str(), password) == 1) return 1;
  return static_cast<int>(AgentError::kUserPasswdMismatch);
}

// Returned by reference so the verifier can be replaced; it starts as spw_verify_crypt.
detail::OsCryptFn& detail::os_crypt_fn() {
  static OsCryptFn fn = spw_verify_crypt;
  return fn;
}

std::optional<MlsUserEntry> mudb_find_by_name(const char* name) {
  if (name == nullptr || *name == '\0') return std::nullopt;
  MlsUserEntry e{};
  if (lookup_user(name, e) != 1) return std::nullopt;
  return e;
}

// -1 for an empty name. A user who is not found, or a missing installation root, gives 0.
int mudb_user_has_role(const char* name, int role) {
  if (name == nullptr || *name == '\0') return -1;
  MlsUserEntry e{};
  if (lookup_user(name, e) != 1) return 0;
  return e.role == role ? 1 : 0;
}

// -1 for an empty name or a missing root. An unknown user or a non-officer gives kRoleStateOther;
// an officer at level 1 gives kRoleStateSO1.
int login_role_state(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  MlsUserEntry e{};
  const int r = lookup_user(name, e);
  if (r == -2) return -1;
  if (r != 1 || e.role != kMuRoleSO) return kRoleStateOther;
  return e.level == 1 ? kRoleStateSO1 : kRoleStateSO;
}

// -1 covers an empty name, a missing root and an unknown user alike.
int mudb_user_level(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  MlsUserEntry e{};
  return lookup_user(name, e) == 1 ? e.level : -1;
}

int mudb_user_role(const char* name) {
  if (name == nullptr || *name == '\0') return -1;
  MlsUserEntry e{};
  return lookup_user(name, e) == 1 ? e.role : -1;
}

int check_security_password(const char* user, const char* password) {
  if (user == nullptr || *user == '\0') return err_set(lerr::kNullPointer);
  if (password == nullptr) password = "";
  // errno is cleared so the reason spw_find leaves is its own; a null result with errno still 0 is
  // treated as ENOENT.
  errno = 0;
  const SecPasswdEntry* found = spw_find(user);
  if (found == nullptr) {
    if (errno == 0) errno = ENOENT;
    const int why = errno;
    if (why == lerr::kPasswdRecord)
      agent_log("LOGIN_SU", LogLevel::Debug, "Invalid data record in Security password file - old format or corrupted.");
    else if (why == ENOENT)
      agent_log("LOGIN_SU", LogLevel::Debug, "User '%s' is not found in Security Password Entry.",
                peer_text(user).c_str());
    else  // busy (rewritten by another process) or no installation root
      agent_log("LOGIN_SU", LogLevel::Debug, "Security password file cannot be read: %s.",
                why >= lerr::kBase ? errtab_entry(why - lerr::kBase, kLangEnglish) : std::strerror(why));
    // Restored because the logging calls above may change errno.
    errno = why;
    return -1;
  }
  const SecPasswdEntry rec = *found;
  // A locked entry is refused with EACCES before any password is checked.
  if ((rec.flags & kSpwFlagLocked) != 0) {
    errno = EACCES;
    return -1;
  }
  int match;
  if ((rec.flags & kSpwFlagMustSet) != 0 || rec.format_marker == 0) {
    // No token yet: the security password is still the system password.
    const auto sp = shadow_by_name(user);
    if (!sp || sp->hash.empty()) {
      errno = ENOENT;
      return -1;
    }
    // An empty password never matches the system hash.
    match = *password != '\0' && spw_verify_crypt(sp->hash.c_str(), password) == 1 ? 1 : 0;
  } else {
    match = pwtoken_verify(user, password, nullptr, 0, rec.token);
    // A negative verifier result is reported as a null-pointer error, not as a mismatch.
    if (match < 0) return err_set(lerr::kNullPointer);
  }
  if (match == 1) return 1;
  return err_set(lerr::kPasswdMismatch);
}

int authenticate_login(Connection& c, const LoginRequest& req) {
  const Who w{req.peer.c_str(), req.host.c_str(), req.user_text.c_str()};
  const char* user = req.user.c_str();

  // While the agent itself holds a lock, each login retries writing it and is refused even if the
  // lock is then written.
  const bool held = login_guard_lock_pending(req.user);
  if (held) record_lock(req, w);  // another try at writing it
  if (held || spw_is_locked(user) == 1) {
    agent_log("CMD_LOGIN", LogLevel::Notice, "Fail to login from ZUV [IP=%s(%s), User=%s]: Locked security user.",
              w.peer, w.host, w.user);
    return refuse(c, req, -2);
  }
  // The identification count restarts whenever the user name differs from the last one tried.
  if (!g_remembered_user || *g_remembered_user != req.user) {
    g_ident_failures = 0;
    g_remembered_user = req.user;
  }
  const int limit = spw_get_fail_limit(user);

  if (check_os_password(user, req.os_password.c_str()) != 1)
    return identification_failed(c, req, w, "Login from ZUV [IP=%s(%s), User=%s] is Denied: Too many failed.",
                                 "Fail to login from ZUV [IP=%s(%s), User=%s]: User identification is failed.");

  const int state = login_role_state(user);
  // Stored even when the role check below refuses the login.
  agent_state().session_state = state;
  if (state != kRoleStateSO && state != kRoleStateSO1)
    return identification_failed(c, req, w, "Fail to login from ZUV [IP=%s(%s), User=%s]: Too many failed.",
                                 "Fail to login from ZUV [IP=%s(%s), User=%s]: Not an authorized user.");

  if (check_security_password(user, req.sec_password.c_str()) == 1) {
    login_guard_clear_secpw_failures(req.user);
    return 1;
  }

  // Counted per user for every connection, so reconnecting starts nothing
  // again; failures for one user never lock another.
  const int failures = login_guard_add_secpw_failure(req.user);
  // From the second failure on, reaching the limit locks: a limit of 1 then
  // locks at the second failure instead of never.
  if (failures >= 2 && limit >= 1 && failures >= limit) return lock_and_alert(c, req, w, failures);
  agent_log("CMD_LOGIN", failures == 1 ? LogLevel::Notice : LogLevel::Debug,
            "Fail to login from ZUV [IP=%s(%s), User=%s]: Invalid Security Password.", w.peer, w.host, w.user);
  return refuse(c, req, 0);
}

int authenticate_login(Connection& c, const AgentInfo& rec) {
  LoginRequest req;
  // The peer is the console address held in AgentState.
  login_request_of(rec, agent_state().peer_address, req);
  return authenticate_login(c, req);
}

void set_alert_mail_port(int port) { g_mail_port = port; }
int alert_mail_port() {
  // The port is chosen in this order: a test-set value, then the KV_SMTP_PORT seam if it is a
  // valid 1-65535 decimal, then kSmtpPort.
  if (g_mail_port > 0) return g_mail_port;
  if (const char* seam = seam_env("KV_SMTP_PORT")) {
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(seam, &end, 10);
    if (errno == 0 && *end == '\0' && port > 0 && port <= 65535) return static_cast<int>(port);
  }
  return kSmtpPort;
}

int send_alert_mail(const char* subject, const char* body) {
  const std::string& root = agent_config().kv_root;
  // Returns -1 with no root or an unreadable kvopt, 0 when mail is disabled, 1 when the mail was
  // sent, and -1 when sending failed.
  if (root.empty()) return -1;
  const std::string path = root + "/conf/" + kKvoptFileName;
  OptRecord opt{};
  if (kvopt_read(path.c_str(), &opt) != 0) return -1;
  if (opt.MailEnable != 'Y') return 0;
  const std::string sender = alert_mail_sender(opt.MailAddress);
  return smtp_send_mail(opt.MailServer, opt.MailAddress, sender.c_str(), subject, body, kAlertMailTimeout,
                        alert_mail_port()) == 0
             ? 1
             : -1;
}

int change_security_password(const char* user, const char* old_password, const char* new_password) {
  const int checked = check_security_password(user, old_password);
  // The old password must pass first; its failure result is returned unchanged.
  if (checked != 1) return checked;
  if (new_password == nullptr) return err_set(lerr::kNullPointer);
  const SecPasswdEntry* found = spw_find(user);
  if (found == nullptr) return -1;
  SecPasswdEntry rec = *found;
  // Zeroed so a shorter new token leaves no bytes of the old one.
  std::memset(rec.token, 0, sizeof rec.token);
  if (pwtoken_make(user, new_password, nullptr, 0, rec.token, sizeof rec.token) != 1) return -1;
  // Clearing the flags removes both the lock and the must-set mark, so later checks use the token.
  rec.flags = 0;
  rec.format_marker = kSpwFormatToken;
  rec.change_time = static_cast<int32_t>(std::time(nullptr));
  // The copy-over rewrite keeps kvpasswd.old and the file's mode.
  const int r = spw_update(&rec);
  ::explicit_bzero(&rec, sizeof rec);
  // The local copy, token included, was wiped before this return.
  return r;
}

}  // namespace kv
