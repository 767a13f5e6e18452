/*
 * Handles a console's login command and the rules for log-view sessions. A login passes through a
 * fixed series of checks: exact record size, copying the record and wiping its passwords, console
 * version, language, the connection ACL, and authentication. It then claims either the main
 * session slot or a log-view slot, and replies with the agent's record, an ACK wait and a FIN.
 * Every refusal after the copy returns with the passwords already wiped from ctx.login_record. The
 * shared session state decides whether a main slot is contested at all.
 */
#include "core/login.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/auth.h"
#include "core/connacl.h"
#include "core/messages.h"
#include "core/session.h"

namespace kv {
namespace {

constexpr const char* kTag = "CMD_LOGIN";

// Session states of the login (see the dispatch loops).
constexpr int kStateOtherMainUser = 7;

// Lengths must match as well as bytes, so a stored name that is only a prefix of user never
// matches. strnlen bounds the read for a field that fills s.user with no NUL.
bool same_user(const SessionSlot& s, const std::string& user) {
  return ::strnlen(s.user, sizeof s.user) == user.size() && std::strncmp(s.user, user.c_str(), sizeof s.user) == 0;
}

}  // namespace

// Major 3 always passes; any major above 3 fails. Otherwise minor and patch must both exceed their
// bounds: 2.5.60 passes, while 2.5.59 and 2.4.99 fail.
int console_version_ok(int major, int minor, int patch) {
  if (major == 3) return 1;
  return (major <= 2 && minor > 4 && patch > 59) ? 1 : 0;
}

// Session states 1 and 6 count directly. Otherwise the process's own slot decides, and only slots
// strictly between the main and probe slots count.
int is_log_view_session() {
  const int state = agent_state().session_state;
  if (state == 1 || state == 6) return 1;
  const int slot = own_session_slot();
  return slot > kMainSlot && slot < kProbeSlot ? 1 : 0;
}

int refuse_in_log_view(Connection& c, const CommandRow& row, const SessionContext& ctx) {
  agent_log("Kvad", LogLevel::Notice, "Command [%s(%d)] from [%s] is refused : Log-View Session may only read.",
            row.name, row.id, ctx.peer.c_str());
  // Our own text, beside the message table: both rows take the id.
  static constexpr BilingualText kRefusal = {"Command [%d] is not allowed in a Log-View Session.",
                                             "로그 조회 세션에서는 명령 [%d]을(를) 실행할 수 없습니다."};
  // Longer text is truncated by snprintf. Whichever language row is picked, row.id fills its %d.
  char text[256];
  std::snprintf(text, sizeof text, bilingual_text_session(kRefusal), row.id);
  send_message(c, "%s", text);
  return 0;
}

int do_cmd_login(Connection& c, CommandPacket& packet, SessionContext& ctx) {
  const int cmd = packet.cmd_id;
  // The copy below reads exactly sizeof(AgentInfo) bytes, so a packet of any other length is
  // refused before anything is copied.
  if (packet.length != static_cast<int32_t>(sizeof(AgentInfo))) {
    agent_log(kTag, LogLevel::Debug, "%s : %s.", message_text_en(msg::kCannotLogin), message_text_en(msg::kBadInfoSize));
    send_message(c, "%s : %s.\n %s.", message_text_session(msg::kCannotLogin), message_text_session(msg::kBadInfoSize),
                 message_text_session(msg::kCheckVersion));
    return -2;
  }
  AgentInfo& rec = ctx.login_record;
  std::memcpy(&rec, packet.data.data(), sizeof rec);

  // req is built before the password fields are wiped, since wiping first would hand
  // login_request_of empty passwords.
  LoginRequest req;
  login_request_of(rec, ctx.peer, req);
  // The passwords live on only in req, which wipes them.
  std::memset(rec.sec_password, 0, sizeof rec.sec_password);
  std::memset(rec.sys_password, 0, sizeof rec.sys_password);
  ::explicit_bzero(packet.data.data(), sizeof rec);

  if (console_version_ok(rec.major, rec.minor, rec.patch) != 1) {
    if (rec.major == 0)
      agent_log(kTag, LogLevel::Error, "%s : Lower ZUV Version.", message_text_en(msg::kVersion));
    else
      agent_log(kTag, LogLevel::Error, "%s : ZUV v%d.%d.%d.", message_text_en(msg::kVersion), rec.major, rec.minor,
                rec.patch);
    send_message(c, "%s.", message_text_session(msg::kVersion));
    return -2;
  }

  if (set_language(rec.language, true) != 1) {
    const AgentCode code = AgentCode::from_errno();
    agent_log(kTag, LogLevel::Debug, "%s : %s.", message_text_en(msg::kCannotLogin), error_text_en(code));
    send_message(c, "%s : %s.", message_text_session(msg::kCannotLogin), error_text(code));
    return -2;
  }

  const char* peer = req.peer.c_str();
  const char* host = req.host.c_str();
  const char* who = req.user_text.c_str();
  // Only the first attempt on a connection without failures is logged, and only for command 128.
  if (login_connection_failures() == 0 && cmd == kCmdLogin)
    agent_log(kTag, LogLevel::Info, "Attempting to login from ZUV [IP=%s(%s), User=%s].", peer, host, who);

  // A blocked peer is paused and counted as a failed login, and count_failed_login decides the
  // returned code.
  if (check_connection_acl(mudb_user_role(req.user.c_str()), req.user.c_str(), peer) != 1) {
    agent_log(kTag, LogLevel::Notice, "Client Connection from [IP=%s, User=%s] has blocked by ZUV Blocking List.",
              peer, who);
    pause_after_failed_login();
    send_message(c, "%s [%s/%s] : %s.", message_text_session(msg::kCannotLogin), who, peer,
                 error_text(AgentError::kAclDenied));
    return count_failed_login(req, -1);
  }

  const int auth = authenticate_login(c, req);
  // Any result but 1 is returned to the caller unchanged.
  if (auth != 1) return auth;
  agent_log(kTag, LogLevel::Debug, "User [%s] from [%s] has authenticated.", who, peer);

  AgentState& st = agent_state();
  // The slot is claimed in one step with the look at who holds it, so two
  // logins never both find slot 0 free.
  bool main_claimed = false;
  // Only in state kRoleStateSO1 is the main slot contested. Command 127 takes it over, while 128
  // only claims it and receives the current holder in s.
  if (st.session_state == kRoleStateSO1) {
    if (cmd == kCmdMainLogin) {
      main_claimed = take_main_session(c, ::getpid(), who, peer, host) == 1;
    } else {
      SessionSlot s;
      main_claimed = claim_main_session(c, ::getpid(), who, peer, host, s) == 1;
      if (!main_claimed && same_user(s, req.user)) {
        // The holder's fields are cut at their bounds and passed through peer_text before they
        // reach the log or the reply.
        const std::string su = peer_text(std::string(s.user, ::strnlen(s.user, sizeof s.user)));
        const std::string sa = peer_text(std::string(s.address, ::strnlen(s.address, sizeof s.address)));
        const std::string sh = peer_text(std::string(s.host, ::strnlen(s.host, sizeof s.host)));
        agent_log(kTag, LogLevel::Info, "There is already existed session of the same user [%s] from [%s(%s)].",
                  su.c_str(), sa.c_str(), sh.c_str());
        // The reply's fields are separated by '|': the EXISTCONN tag, the user, the address, the
        // message, and the host.
        send_message(c, "%s|%s|%s|%s [USER=%s / IP=%s].|%s", "EXISTCONN", su.c_str(), sa.c_str(),
                     message_text_session(msg::kAlreadyLogin), su.c_str(), sa.c_str(), sh.c_str());
        return -1;
      }
      // Once the state is 7, the check below no longer sees kRoleStateSO1 and a log-view slot is
      // sought. A failed 127 keeps kRoleStateSO1 and so is refused there.
      if (!main_claimed) st.session_state = kStateOtherMainUser;
    }
  }

  if (main_claimed) {
    set_own_session_slot(kMainSlot);
  } else {
    // A 127 whose holders would not end is refused as a full table is.
    const int slot = st.session_state == kRoleStateSO1 ? -1 : claim_lv_session(c, ::getpid(), who, peer, host);
    if (slot < 0) {
      // Nothing is registered: the console is told and may try later.
      agent_log(kTag, LogLevel::Notice, "%s [IP=%s(%s), User=%s] : %s.", message_text_en(msg::kCannotLogin), peer, host,
                who, message_text_en(msg::kOneConnection));
      send_message(c, "%s : %s.", message_text_session(msg::kCannotLogin), message_text_session(msg::kOneConnection));
      return -1;
    }
    set_own_session_slot(slot);
  }

  fill_session_info(rec);  // session kind, role, token
  const int level = mudb_user_level(req.user.c_str());
  // A level of zero or below from the user database is sent as 0.
  rec.level = static_cast<uint8_t>(level > 0 ? level : 0);
  // The level is taken before the record is swapped, so the log shows the value that was sent.
  const int level_sent = rec.level;

  const int sent = send_agent_info(c, cmd, rec);
  agent_info_swap(rec);  // the session keeps the record in host order
  // The swap comes first, so even on a failed send the session keeps the record in host order.
  if (sent != 1) return sent;

  // The slot is already registered, so a missing ACK still counts as logged in. The console gets a
  // message instead of the FIN.
  if (wait_ack(c) != 1) {
    send_message(c, "%s", message_text_session(msg::kAckMissing));
    return 1;
  }
  if (st.session_state == kRoleStateSO1)
    agent_log(kTag, LogLevel::Info, "User [%s] is successfully LOGON from [%s(%s)] with [Main Session].", who, peer,
              host);
  else
    agent_log(kTag, LogLevel::Info, "User [%s] is successfully LOGON from [%s(%s)] with [Level = %d].", who, peer,
              host, level_sent);
  send_fin(c);
  return 1;
}

}  // namespace kv
