#include "admin/lock_cmds.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "admin/acct_request.h"
#include "admin/reply.h"
#include "admin/shadow.h"
#include "core/auth.h"
#include "core/procutil.h"
#include "kv/accounts.h"
#include "kv/fileutil.h"
#include "kv/hostpath.h"
#include "kv/proc_signal.h"
#include "kv/procstat.h"

namespace kv {
namespace {

constexpr const char* kUtmp = "/var/run/utmp";

constexpr int kMsgLockTitle = 10102;
constexpr int kMsgLockFailed = 10103;
constexpr int kMsgUnlockTitle = 10104;
constexpr int kMsgUnlockFailed = 10105;
constexpr int kMsgChTitle = 10114;
constexpr int kMsgChFailed = 10115;

int code_of(AgentError e) { return static_cast<int>(e); }

// The request's key: 2 or 3 fields (lock) or 4 (unlock, change). The
// reason of a refusal, or 0.
int parse_key(const CommandPacket& packet, std::size_t fields, AccountKey& key, AgentError no_uid) {
  if (request_empty(packet)) return code_of(AgentError::kRequestEmpty);
  std::vector<std::string> f;
  if (!split_request(packet, fields, f) || !parse_request_int(f[0], key.uid))
    return code_of(AgentError::kInvalidInquiry);
  key.name = f[1];
  if (fields == 3 && !parse_request_int(f[2], key.option)) return code_of(AgentError::kInvalidInquiry);
  if (fields == 4) {
    if (!f[2].empty()) key.old_password = f[2];
    if (!f[3].empty()) key.new_password = f[3];
  }
  if (key.uid == -1) return code_of(no_uid);
  return 0;
}

// Any new password but the empty one: an account unlocked or changed to
// no password at all would let anyone log in.
int password_refusal(const AccountKey& key) {
  return key.new_password && !key.new_password->empty() ? 0 : code_of(AgentError::kNewPasswordEmpty);
}

// The name texts give: the account's once found, else the request's.
std::string shown(const AccountKey& key) { return name_or_unknown(key.name); }

std::size_t lock_fields(const CommandPacket& packet) {
  std::string_view text = payload_text(packet);
  text = text.substr(0, text.find('\n'));
  return std::count(text.begin(), text.end(), '\a') == 1 ? 2 : 3;
}

// "%s [UID = %d / UserName = %s] - %s [errno = %d]." logged, the reply with
// "\n - " before the reason.
void report_failure(Connection& c, const char* tag, int title, const AccountKey& key, int code) {
  const ReplyText t = message_reply(title);
  const ReplyText reason = agent_error_reply(code);
  agent_log(tag, LogLevel::Error, "%s [UID = %d / UserName = %s] - %s [errno = %d].", t.en, key.uid,
            shown(key).c_str(), reason.en, code);
  send_message(c, "%s [UID = %d / UserName = %s]\n - %s.", t.local, key.uid, shown(key).c_str(), reason.local);
}

// The device of the record's terminal line (under /dev), 0 when it names
// no terminal.
dev_t terminal_of(const utmp& ut) {
  const std::string line(ut.ut_line, ::strnlen(ut.ut_line, sizeof ut.ut_line));
  struct stat st {};
  if (line.empty() || ::stat(host_path("/dev/" + line).c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  return st.st_rdev;
}

// A login by what no clock step moves: a process whose controlling
// terminal is the record's and that leads its session or runs as the
// account (a login whose record names the shell it started), or a process
// the kernel keeps the account's login uid for (a login that handed its
// terminal on, and sshd's privileged process, which an ssh login's record
// names). The login process runs as root, so its user alone proves nothing.
bool is_login(pid_t pid, dev_t terminal, uid_t uid) {
  pid_t session = -1;
  dev_t controlling = 0;
  if (terminal != 0 && proc_session_terminal(pid, session, controlling) == 1 && controlling == terminal) {
    uid_t runs_as = 0;
    if (session == pid || (proc_real_uid(pid, runs_as) == 1 && runs_as == uid)) return true;
  }
  uid_t login_uid = 0;
  return proc_login_uid(pid, login_uid) == 1 && login_uid == uid;
}

}  // namespace

int kill_user_sessions(int32_t uid, SessionsClosed& out) {
  out = SessionsClosed{};
  const std::optional<Account> acct = uid == -1 ? std::nullopt : account_by_uid(static_cast<uid_t>(uid));
  if (!acct) return -1;
  // A FIFO or a device at its name would hold the session.
  UniqueFd fd(open_regular(host_path(kUtmp).c_str()));
  if (fd.get() < 0) return -1;
  std::vector<pid_t> signalled;
  utmp ut{};
  while (::read(fd.get(), &ut, sizeof ut) == static_cast<ssize_t>(sizeof ut)) {
    if (ut.ut_type != USER_PROCESS) continue;
    if (std::string(ut.ut_user, ::strnlen(ut.ut_user, sizeof ut.ut_user)) != acct->name) continue;
    if (ut.ut_pid <= 1) continue;
    if (std::find(signalled.begin(), signalled.end(), ut.ut_pid) != signalled.end()) continue;
    // A stale record may name a pid another process holds now.
    const dev_t terminal = terminal_of(ut);
    const uid_t uid_of_login = acct->uid;
    ProcessProof proof;
    proof.holds = [terminal, uid_of_login](pid_t p) { return is_login(p, terminal, uid_of_login); };
    // With its group: sshd's child there carries the connection, and the
    // login would go on without the process the record names.
    const int r = signal_proven(ut.ut_pid, SIGKILL, proof, SignalReach::kGroup);
    if (r == 1) {
      signalled.push_back(ut.ut_pid);
      ++out.closed;
    } else if (r < 0) {
      ++out.failed;
    }
  }
  return 1;
}

int do_lock_account(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "LOCK_ACCOUNT";
  AccountKey key;
  if (const int reason = parse_key(packet, lock_fields(packet), key, AgentError::kUserNameEmpty))
    return refuse_request(c, kTag, kMsgLockTitle, reason);
  if (lock_shadow_password(key) != 1) {
    report_failure(c, kTag, kMsgLockFailed, key, errno);
    return 1;
  }
  const std::string login = peer_text(key.name);
  agent_log(kTag, LogLevel::Info, "System user %s is successfully locked.", login.c_str());
  if (key.option != -1 && (key.option & 1)) {
    SessionsClosed done;
    if (kill_user_sessions(key.uid, done) != 1)
      agent_log(kTag, LogLevel::Error, "Fail to close user '%s' Login Session.", login.c_str());
    else if (done.failed > 0)
      agent_log(kTag, LogLevel::Error, "Fail to close user '%s' Login Session. [Closed sessions = %d]", login.c_str(),
                done.closed);
    else if (done.closed > 0)
      agent_log(kTag, LogLevel::Info, "User %s Login Session is successfully closed. [Closed sessions = %d]",
                login.c_str(), done.closed);
    else
      agent_log(kTag, LogLevel::Info, "User %s Login Session is not found.", login.c_str());
  }
  send_fin(c);
  return 1;
}

int do_unlock_account(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "UNLOCK_ACCOUNT";
  AccountKey key;
  int reason = parse_key(packet, 4, key, AgentError::kUserNameEmpty);
  if (reason == 0) reason = password_refusal(key);
  if (reason != 0) return refuse_request(c, kTag, kMsgUnlockTitle, reason);
  // The new password and the passed expiry's end in one write: an unlock
  // is never left half done.
  int r = -1;
  if (const std::optional<Account> acct = account_by_uid(static_cast<uid_t>(key.uid))) {
    key.name = acct->name;
    ShadowFields f;
    f.password = key.new_password.value_or("");
    f.expire = 0;
    f.expire_mode = kExpireIfPassed;
    r = set_shadow_fields(acct->name, f);
  } else {
    errno = code_of(AgentError::kSystemUserNotFound);
  }
  if (r == 1) return reply_done(c, kTag, "System user %s is successfully unlocked.", peer_text(key.name).c_str());
  if (r < 0) {
    report_failure(c, kTag, kMsgUnlockFailed, key, errno);
    return -1;
  }
  return reply_failure(c, kTag, LogLevel::Error, 0, "%s [UID = %d / UserName = %s].", message_reply(kMsgUnlockFailed),
                       key.uid, shown(key).c_str());
}

int do_ch_ux_passwd(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "CH_UX_PASSWD";
  AccountKey key;
  int reason = parse_key(packet, 4, key, AgentError::kEmptyUidAndName);
  if (reason == 0) reason = password_refusal(key);
  if (reason != 0) return refuse_request(c, kTag, kMsgChTitle, reason);
  const std::string new_password = *key.new_password;
  if (key.uid != 0) {
    if (verify_shadow_password(key.uid, new_password) == 1) reason = code_of(AgentError::kSamePassword);
  } else if (!key.old_password) {
    reason = code_of(AgentError::kOldPasswordEmpty);
  } else if (verify_shadow_password(0, *key.old_password) != 1) {
    reason = code_of(AgentError::kPasswordMismatch);
  } else if (*key.old_password == new_password) {
    reason = code_of(AgentError::kSamePassword);
  }
  if (reason != 0) {
    const ReplyText t = message_reply(kMsgChTitle);
    const ReplyText why = agent_error_reply(reason);
    agent_log(kTag, LogLevel::Debug, "%s [%s (%d)] - %s.", t.en, shown(key).c_str(), key.uid, why.en);
    send_message(c, "%s\n - %s.", t.local, why.local);
    return 0;
  }
  const int r = set_shadow_password(key, true);
  if (r == 1)
    return reply_done(c, kTag, "System password of [%s (%d)] is successfully changed.", peer_text(key.name).c_str(),
                      key.uid);
  const int code = errno;
  const ReplyText t = message_reply(kMsgChFailed);
  const ReplyText why = agent_error_reply(code);
  agent_log("LOCK_ACCOUNT", LogLevel::Error, "%s [%s (%d)] - %s [errnor = %d].", t.en, shown(key).c_str(), key.uid,
            why.en, code);
  send_message(c, "%s [%s (%d)]\n - %s.", t.local, shown(key).c_str(), key.uid, why.local);
  return r;
}

}  // namespace kv
