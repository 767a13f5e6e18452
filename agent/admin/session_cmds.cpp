/*
 * Handles the console's session and log-daemon commands: logout, the session language, the list of
 * session slots, closing a log-view session, and starting, stopping and querying the log daemon.
 * The slot commands read a snapshot of the slot table, not the live table. Closing checks the
 * console's slot number, user and address against that snapshot before ending the slot's children.
 * Starting and stopping act, wait one second and read the status again to choose the reply.
 */
#include "admin/session_cmds.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/auth.h"
#include "core/logd.h"
#include "core/messages.h"
#include "core/procutil.h"
#include "core/session.h"
#include "core/texthelp.h"

namespace kv {
namespace {

// One list line with its terminator fits in 1024 bytes; snprintf cuts longer lines.
constexpr std::size_t kSessionLineMax = 1023;

template <std::size_t N>
std::string slot_text(const char (&field)[N]) {
  // strnlen keeps a field filled to N bytes without a NUL to N characters.
  return std::string(field, ::strnlen(field, N));
}

// The failure reply of a log-daemon command: "%s : %s." with its title and
// the agent text of errno; logged the same way in English.
int logd_failure(Connection& c, const char* tag, int title) {
  // errno is turned into an agent code before anything is logged.
  const AgentCode code = AgentCode::from_errno();
  agent_log(tag, LogLevel::Debug, "%s : %s.", message_text_en(title), error_text_en(code));
  send_message(c, "%s : %s.", message_text_session(title), error_text(code));
  return -1;
}

// The real-time child first, then the session's own child (killed when
// stopped); a pid that is no child of this agent (any more) is left alone.
void end_log_view(const SessionSlot& s, const SlotStarts& starts) {
  // The real-time child is ended before the session's own child.
  end_session_child(s.rt_pid, starts.rt);
  end_session_child(s.session_pid, starts.session);
}

int close_refusal(Connection& c, const char* reason) {
  // A refusal sends one text, no FIN, and returns 0.
  send_message(c, "Cannot close session\n - %s.", reason);
  return 0;
}

}  // namespace

int do_cmd_logout(Connection&, CommandPacket&, SessionContext& ctx) {
  agent_log("CMD_LOGOUT", LogLevel::Info, "Connection from ZUV [%s] is successfully logout.", ctx.peer.c_str());
  // -3 is given back to the dispatcher; nothing is sent to the console here.
  return -3;
}

int do_ch_lang(Connection& c, CommandPacket& packet, SessionContext&) {
  // The first payload byte is the language number, so the log line shows the new value.
  set_language(static_cast<unsigned char>(packet.data[0]), false);
  agent_log("CH_LANG", LogLevel::Debug, "System Language is set to %d.", session_language());
  send_fin(c);
  return 1;
}

int do_get_session_list(Connection& c, CommandPacket& packet, SessionContext&) {
  ReplyStream reply(c, packet.cmd_id, {.stop_ends = false, .ack_text_period = false});
  // One version of the table, sent after its lock is left.
  const auto slots = session_snapshot();
  // At most slots 0 to 9 are listed, whatever the snapshot holds.
  for (int i = 0; i < static_cast<int>(slots.size()) && i <= 9; ++i) {
    const SessionSlot& s = slots[static_cast<std::size_t>(i)];
    // The main slot counts as active by kSlotMain, any other slot by kSlotLogView.
    const bool active = i == kMainSlot ? (s.flags & kSlotMain) != 0 : (s.flags & kSlotLogView) != 0;
    if (!active) continue;
    char line[kSessionLineMax + 1];
    // Each line gives the slot index, 3 for the main slot or 1 for others, the reserved field,
    // user, address, host, login time, 1 or 0 for real time, and a fixed 0; slot 2 begins "2|1|".
    std::snprintf(line, sizeof line, "%d|%d|%d|%s|%s|%s|%ld|%d|%d\n", i, i == kMainSlot ? 3 : 1, s.reserved,
                  peer_text(slot_text(s.user)).c_str(), peer_text(slot_text(s.address)).c_str(),
                  peer_text(slot_text(s.host)).c_str(), static_cast<long>(s.login_time),
                  (s.flags & kSlotRealTime) != 0 ? 1 : 0, 0);
    const int r = reply.add(line);
    // The first result other than 1 ends the list without finish().
    if (r != 1) return r;
  }
  return reply.finish();
}

int do_close_session(Connection& c, CommandPacket& packet, SessionContext&) {
  // A zero length or a first byte of 0 is refused as an empty request.
  if (packet.length == 0 || packet.data[0] == '\0') {
    agent_log("CLOSE_SESSION", LogLevel::Debug, "Cannot close session\n - %s.",
              error_text_en(AgentError::kRequestEmpty));
    send_message(c, "Cannot close session\n - %s.", error_text(AgentError::kRequestEmpty));
    return 0;
  }
  std::string_view text;
  if (!packet_text(packet, text)) return close_refusal(c, "Invalid request data format");
  // Only the text before the first newline is split; it must give exactly three '|' fields, as in
  // "3|u|a".
  cut_at_char(packet.data.data(), '\n');
  char* fields[3] = {};
  const int split = split_exact_fields(packet.data.data(), '|', fields);
  if (split == 0) return close_refusal(c, "Cannot get token slot");
  if (split != 1) return close_refusal(c, "Invalid data field count");

  const char* slot_field = fields[0];
  if (*slot_field == '\0') return close_refusal(c, "Slot number is empty");
  if (is_integer_string(slot_field) != 1) {
    send_message(c, "Cannot close session\n - Invalid Slot Number [%s].", peer_text(slot_field).c_str());
    return 0;
  }
  errno = 0;
  // On overflow errno is ERANGE and the value is clamped to INT_MIN or INT_MAX, so a twenty-digit
  // slot reaches the range check as INT_MAX and is refused.
  long slot = std::strtol(slot_field, nullptr, 10);
  if (errno == ERANGE) slot = slot < 0 ? INT_MIN : INT_MAX;
  // Slots 0 to 10 pass here; the main slot is refused next.
  if (slot > 10 || slot < 0) {
    send_message(c, "Cannot close session\n - Invalid Slot Number [%d].", static_cast<int>(slot));
    return 0;
  }
  if (slot == kMainSlot) {
    send_message(c, "Cannot close Korvandel management Session.");
    return 0;
  }
  const char* user = fields[1];
  const char* address = fields[2];
  if (*user == '\0') return close_refusal(c, "User Name is empty");
  if (*address == '\0') return close_refusal(c, "Client IP is empty");

  // One copy: the children ended are those of the session checked here,
  // even when the slot changes hands meanwhile.
  std::array<SlotStarts, kSessionSlots> starts;
  const auto slots = session_snapshot(&starts);
  // A slot beyond the snapshot or one without the log-view flag is refused.
  if (slots.size() <= static_cast<std::size_t>(slot) ||
      (slots[static_cast<std::size_t>(slot)].flags & kSlotLogView) == 0)
    return close_refusal(c, "Session is not unavailable");
  const SessionSlot& s = slots[static_cast<std::size_t>(slot)];
  // The console names the session it means; a slot that has changed hands
  // since it listed them is left alone.
  if (slot_text(s.user) != user) return close_refusal(c, "User Name is not matched");
  if (slot_text(s.address) != address) return close_refusal(c, "Client IP is not matched");

  const int own = own_session_slot();
  // The closing user is the one of the caller's own slot, empty when that slot is not in the
  // snapshot.
  const std::string own_user =
      own >= 0 && static_cast<std::size_t>(own) < slots.size() ? slot_text(slots[static_cast<std::size_t>(own)].user)
                                                               : std::string();
  agent_log("CLOSE_SESSION", LogLevel::Info, "A Log-View Session of User [%s] has closed from [%s:%s(%s)].",
            peer_text(own_user).c_str(), peer_text(slot_text(s.user)).c_str(), peer_text(slot_text(s.address)).c_str(),
            peer_text(slot_text(s.host)).c_str());
  // The children are ended with the start records copied with this snapshot, then the FIN follows.
  end_log_view(s, starts[static_cast<std::size_t>(slot)]);
  send_fin(c);
  return 1;
}

int do_logd_start(Connection& c, CommandPacket&, SessionContext&) {
  constexpr const char* kTag = "LOGD_START";
  agent_log(kTag, LogLevel::Debug, "Request for starting Korvandel Log Daemon.");
  int st = get_logd_status();
  // A daemon already running is refused with 0 and not started again.
  if (st == 1) {
    agent_log(kTag, LogLevel::Debug, "Cannot start Log Daemon : %s.", message_text_en(msg::kLogdRunning));
    send_message(c, "%s", message_text_session(msg::kLogdRunning));
    return 0;
  }
  // A status that cannot be read gives -1 with the errno reason.
  if (st < 0) return logd_failure(c, kTag, msg::kLogdStartFailed);
  (void)start_logd();  // the status read next is the answer
  ::sleep(1);
  // The second status read comes one second after start_logd, and only it decides the reply.
  st = get_logd_status();
  if (st == 1) {
    agent_log(kTag, LogLevel::Info, "Korvandel Log Daemon is successfully started.");
    send_fin(c);
    return 1;
  }
  // Still stopped after the wait gives 0 and the check-process hint; an unreadable status gives
  // -1.
  if (st == 0) {
    agent_log(kTag, LogLevel::Debug, "%s.", message_text_en(msg::kLogdStartFailed));
    send_message(c, "%s : %s.", message_text_session(msg::kLogdStartFailed), message_text_session(msg::kCheckProcess));
    return 0;
  }
  return logd_failure(c, kTag, msg::kLogdStartFailed);
}

int do_logd_stop(Connection& c, CommandPacket&, SessionContext&) {
  constexpr const char* kTag = "LOGD_STOP";
  agent_log(kTag, LogLevel::Debug, "Request for stopping Korvandel Log Daemon.");
  int st = get_logd_status();
  if (st == 0) {
    agent_log(kTag, LogLevel::Debug, "Cannot stop Log Daemon : %s.", message_text_en(msg::kLogdStopped));
    send_message(c, "%s.", message_text_session(msg::kLogdStopped));
    return 0;
  }
  if (st < 0) return logd_failure(c, kTag, msg::kLogdStopFailed);
  // A failed stop_logd is answered with the errno reason before any wait.
  if (stop_logd() == -1) return logd_failure(c, kTag, msg::kLogdStopFailed);
  ::sleep(1);
  st = get_logd_status();
  if (st == 0) {
    agent_log(kTag, LogLevel::Info, "Korvandel Log Daemon is successfully stopped.");
    send_fin(c);
    return 1;
  }
  if (st == 1) {
    agent_log(kTag, LogLevel::Debug, "%s.", message_text_en(msg::kLogdStopFailed));
    send_message(c, "%s : %s.", message_text_session(msg::kLogdStopFailed), message_text_session(msg::kCheckProcess));
    return 0;
  }
  return logd_failure(c, kTag, msg::kLogdStopFailed);
}

int do_logd_status(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "LOGD_STATUS";
  agent_log(kTag, LogLevel::Debug, "Request for getting status of Korvandel Log Daemon.");
  const int st = get_logd_status();
  if (st < 0) return logd_failure(c, kTag, msg::kLogdStatusFailed);
  agent_log(kTag, LogLevel::Debug, "%s : %s.", message_text_en(msg::kLogdStatus),
            message_text_en(st == 1 ? msg::kRunning : msg::kNotRunning));
  // The status goes out as one byte, 1 for running and 0 otherwise.
  const int sent = send_byte_reply(c, packet.cmd_id, st == 1 ? 1 : 0);
  if (sent != 1) {
    agent_log(kTag, LogLevel::Debug, "Fail to send status of Log Daemon to clients.");
    return sent;
  }
  // Once the byte is sent the command returns 1, with a FIN after the acknowledgement or a text
  // naming the command id when it is missing.
  if (wait_ack(c) == 1)
    send_fin(c);
  else
    send_message(c, "ACK of Command [%d] is not received.", packet.cmd_id);
  return 1;
}

}  // namespace kv
