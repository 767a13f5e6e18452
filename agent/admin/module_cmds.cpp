/*
 * Console handlers that start, stop and query a kernel security module, read and write its option
 * set, reset process labels, and report or change the operation mode. Each handler logs under its
 * tag, asks the module through the kmod_ and _sys_ calls, and answers the connection through the
 * reply helpers. Starting first makes sure the log daemon runs, then retries kmod_start while the
 * module answers ESRCH; a good start or stop ends with send_fin and set_so_process.
 * module_gate_state fills a ModuleInfo whose mode the label reset and the mode query reuse.
 * Setting options holds IpsConfLock so the module and ips.conf change together, with the old set
 * restored when the file cannot follow.
 */
#include "admin/module_cmds.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "admin/reply.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/logd.h"
#include "core/session.h"
#include "kv/ips.h"
#include "kv/kmod.h"
#include "kv/modctl.h"

namespace kv {
namespace {

constexpr int kMsgLogdStartFailed = 10012;
constexpr int kMsgStartFailed = 10017;
constexpr int kMsgStopFailed = 10018;
constexpr int kMsgStatusFailed = 10019;
constexpr int kMsgGetIpsFailed = 10020;
constexpr int kMsgSetIpsFailed = 10021;
constexpr int kMsgStatus = 10059;
constexpr int kMsgRunning = 10060;
constexpr int kMsgNotRunning = 10061;
constexpr int kMsgNotLoaded = 10063;
constexpr int kMsgLogdNotRunning = 10214;
constexpr int kMsgInitPsRefused = 10221;
constexpr int kMsgInitPsFailed = 10222;
constexpr int kMsgGetModeFailed = 10310;
constexpr int kMsgSetModeFailed = 10376;
constexpr int kMsgInvalidOption = 10377;

// errno from a failed start or stop that control_reason answers with the not-loaded message.
constexpr int kModuleNotLoadedCode = 10101;
// Counts every call, the first included, so there are at most three one-second waits.
constexpr int kStartCalls = 4;
// info.state value treated as suspended: do_get_ips still answers in this state, do_set_ips does
// not.
constexpr int kStateSuspended = 8;

// The console's mode text as strtol reads it in base 10.
int mode_of(const char* text) {
  // errno is cleared so ERANGE can only come from this strtol. Trailing text is ignored ("2x"
  // gives 2) and text with no digits gives 0; -1 marks overflow but equals a typed "-1", and
  // callers reject both.
  errno = 0;
  const long v = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return -1;
  return static_cast<int>(v);
}

// The log daemon must run before the module starts: 1 when it does (started
// now if need be), else 0.
bool ensure_logd() {
  // 1 means running; 0 means stopped, and a start is tried; any other status gives up at once.
  const int st = get_logd_status();
  if (st == 1) return true;
  if (st != 0 || start_logd() != 1) return false;
  // The daemon writes its pid file after it detached; give it a moment.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Polls every 100 ms for about 5 seconds, some 50 checks.
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (get_logd_status() == 1) return true;
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// kmod_start, called again after a second while the module answers ESRCH
// (at most four calls): its last result, errno as it left it.
int start_with_retry(ModuleInfo& info) {
  int r = -1;
  for (int call = 1; call <= kStartCalls; ++call) {
    r = kmod_start(&info);
    // Only a negative result with ESRCH is retried; any other result, or the last call, ends the
    // loop.
    if (r >= 0 || errno != ESRCH || call == kStartCalls) break;
    ::sleep(1);
  }
  return r;
}

// The reason a failed start or stop gives the console.
ReplyText control_reason(int code, bool start) {
  // On a start, ESRCH and EACCES are both answered as the log daemon not running.
  if (start && (code == ESRCH || code == EACCES)) return message_reply(kMsgLogdNotRunning);
  if (code == kModuleNotLoadedCode) return message_reply(kMsgNotLoaded);
  return agent_error_reply(code);
}

}  // namespace

IpsStatusRecord ips_status_record(const ModuleInfo& info) {
  IpsStatusRecord r{};
  // Copies stop at the first NUL and at sizeof - 1 bytes, so the zeroed record keeps a terminator.
  std::memcpy(r.version, info.version, ::strnlen(info.version, sizeof r.version - 1));
  std::memcpy(r.reserved, info.reserved1,
              ::strnlen(reinterpret_cast<const char*>(info.reserved1), sizeof info.reserved1));
  // Keeps only the low 8 bits: 0x1234 gives 0x34.
  r.reserved_low = static_cast<uint8_t>(static_cast<uint32_t>(info.reserved2) & 0xffu);
  r.state = static_cast<uint8_t>(info.state);
  std::memcpy(r.build, info.build, ::strnlen(info.build, sizeof r.build - 1));
  return r;
}

int do_ips_start(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "IPS_START";
  agent_log(kTag, LogLevel::Debug, "Request for starting Korvandel IPS module.");
  if (!ensure_logd())
    return reply_failure(c, kTag, LogLevel::Error, -1, "%s : %s.", message_reply(kMsgStartFailed),
                         message_reply(kMsgLogdStartFailed));
  int mode;
  // Empty data means the stored mode from reza_read_mode is used instead of the packet.
  if (packet.data[0] != '\0') {
    mode = mode_of(packet.data.data());
    agent_log(kTag, LogLevel::Debug, "Operation mode : %d", mode);
  } else {
    mode = reza_read_mode();
  }
  // Never started in DISABLE mode by the console.
  if (mode != 1 && mode != 2)
    return reply_failure(c, kTag, LogLevel::Error, 0, "%s : %s : %d", message_reply(kMsgStartFailed),
                         message_reply(kMsgInvalidOption), mode);
  ModuleInfo info{};
  info.feature = 1;
  info.mode = mode;
  const int r = start_with_retry(info);
  if (r < 0) {
    // errno is read at once, before logging or replying can change it.
    const int code = errno;
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s.", message_reply(kMsgStartFailed),
                         control_reason(code, true));
  }
  // 0 means started now; a positive result is taken as already running, and both count as success.
  if (r == 0)
    agent_log(kTag, LogLevel::Info, "Korvandel Security Module is successfully started.");
  else
    agent_log(kTag, LogLevel::Debug, "Korvandel Security Module is already started.");
  send_fin(c);
  set_so_process();
  return 1;
}

int do_ips_stop(Connection& c, CommandPacket&, SessionContext&) {
  constexpr const char* kTag = "IPS_STOP";
  agent_log(kTag, LogLevel::Debug, "Request for stopping Korvandel IPS module.");
  const int r = kmod_stop();
  if (r < 0) {
    const int code = errno;
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s.", message_reply(kMsgStopFailed),
                         control_reason(code, false));
  }
  if (r == 0)
    agent_log(kTag, LogLevel::Info, "Korvandel Security Module is successfully stopped.");
  else
    agent_log(kTag, LogLevel::Debug, "Korvandel Security Module is already stopped.");
  send_fin(c);
  set_so_process();
  return 1;
}

int do_ips_status(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "IPS_STATUS";
  agent_log(kTag, LogLevel::Debug, "Request for status of Korvandel IPS module.");
  ModuleInfo info{};
  if (kmod_get_info(&info) != 0) {
    const int code = errno;
    return reply_failure(c, kTag, LogLevel::Warn, -1, "%s : %s.", message_reply(kMsgStatusFailed),
                         agent_error_reply(code));
  }
  const IpsStatusRecord rec = ips_status_record(info);
  // States 0 and 1 (stopped, running), 2 (not loaded) and 8 (suspended) are logged and still get
  // the record; any other value gets a text answer and 0 without a record.
  switch (info.state) {
    case 1:
    case 0:
      agent_log(kTag, LogLevel::Debug, "%s : %s [%s / %d].", message_text_en(kMsgStatus),
                message_text_en(info.state == 1 ? kMsgRunning : kMsgNotRunning), rec.version, info.state);
      break;
    case 2:
      agent_log(kTag, LogLevel::Debug, "%s : %s.", message_text_en(kMsgStatusFailed), message_text_en(kMsgNotLoaded));
      break;
    case kStateSuspended:
      agent_log(kTag, LogLevel::Debug, "%s : Korvandel agent is suspened.", message_text_en(kMsgStatusFailed));
      break;
    default:
      agent_log(kTag, LogLevel::Debug, "Unknown status of Korvandel Security Module.");
      send_message(c, "%s : Unknown Status.", message_text_session(kMsgStatusFailed));
      return 0;
  }
  // The record goes out as raw bytes; a send failure is only logged and 1 is still returned.
  if (reply_single(c, packet.cmd_id, {reinterpret_cast<const char*>(&rec), sizeof rec}) == -1)
    agent_log(kTag, LogLevel::Debug, "Fail to send IPS status to clients.");
  return 1;
}

int do_get_ips(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_IPS";
  agent_log(kTag, LogLevel::Debug, "Request for getting Korvandel IPS Module Configuration.");
  ModuleInfo info{};
  const int state = module_gate_state(info);
  if (!module_loaded(state) && state != kStateSuspended)
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s. %s.", message_reply(kMsgGetIpsFailed),
                         message_reply(kMsgNotLoaded));
  OptionArray options{};
  // -1 is reported with errno's text; any other nonzero result is passed as the failure code.
  const int r = _sys_get_options(&options);
  if (r == -1) {
    const int code = errno;
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s : %s", message_reply(kMsgGetIpsFailed),
                         agent_error_reply(code));
  }
  if (r != 0) return reply_failure(c, kTag, LogLevel::Debug, r, "%s.", message_reply(kMsgGetIpsFailed));
  return reply_single(c, packet.cmd_id, {reinterpret_cast<const char*>(&options), sizeof options});
}

int do_set_ips(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "SET_IPS";
  agent_log(kTag, LogLevel::Debug, "Request for setting Korvandel IPS Module Configuration.");
  OptionArray options{};
  // Takes sizeof options bytes from the packet as they are; ips_check_combination must return 1
  // before they go further.
  std::memcpy(&options, packet.data.data(), sizeof options);
  ModuleInfo info{};
  const int state = module_gate_state(info);
  if (!module_loaded(state))
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s. %s.", message_reply(kMsgSetIpsFailed),
                         message_reply(kMsgNotLoaded));
  if (ips_check_combination(&options) != 1) {
    const ReplyText title = message_reply(kMsgSetIpsFailed);
    const ReplyText reason = agent_error_reply(static_cast<int>(AgentError::kInvalidIpsParam));
    agent_log(kTag, LogLevel::Debug, "%s : %s.", title.en, reason.en);
    send_message(c, "%s [%s].", title.local, reason.local);
    // errno carries the error so the caller sees why -1 came back.
    errno = static_cast<int>(AgentError::kInvalidIpsParam);
    return -1;
  }
  // One writer of the module's set and ips.conf at a time, to the rename.
  const IpsConfLock lock;
  if (!lock.held()) return reply_failure(c, kTag, LogLevel::Debug, -1, "%s.", message_reply(kMsgSetIpsFailed));
  // The set in force, put back when ips.conf cannot follow the new one.
  OptionArray before{};
  // The current set is read under the lock, so ips_write_conf_or_put_back can restore exactly it.
  if (_sys_get_options(&before) != 0)
    return reply_failure(c, kTag, LogLevel::Debug, -1, "%s.", message_reply(kMsgSetIpsFailed));
  const int r = _sys_set_options(&options);
  if (r != 0) return reply_failure(c, kTag, LogLevel::Debug, r, "%s.", message_reply(kMsgSetIpsFailed));
  // The file follows the module before the console hears of it, so the two
  // never part silently.
  if (ips_write_conf_or_put_back(&options, &before) != 0) {
    const int code = errno;
    return reply_failure(c, kTag, LogLevel::Error, -1, "%s : %s.", message_reply(kMsgSetIpsFailed),
                         agent_error_reply(code));
  }
  // The confirmation lists option bytes 0-2 and 4-11 in the format's groups.
  const uint8_t* o = options.opt;
  return reply_done(c, kTag,
                    "New configuration is applied to Korvandel Security Module with "
                    "[%d:%d:%d][%d:%d][%d:%d:%d:%d][%d:%d].",
                    o[0], o[1], o[2], o[4], o[5], o[6], o[7], o[8], o[9], o[10], o[11]);
}

int do_init_ps(Connection& c, CommandPacket&, SessionContext&) {
  constexpr const char* kTag = "INIT_PS";
  ModuleInfo info{};
  if (!module_running(module_gate_state(info))) {
    const ReplyText title = message_reply(kMsgInitPsRefused);
    const ReplyText reason = agent_error_reply(static_cast<int>(AgentError::kModuleNotRunning));
    agent_log(kTag, LogLevel::Debug, "%s - %s.", title.en, reason.en);
    send_message(c, "%s\n - %s.", title.local, reason.local);
    return 0;
  }
  // Restarting the module in the mode it ran in resets every process label.
  info.feature = 1;
  int r = kmod_stop();
  if (r == 0) r = start_with_retry(info);
  // A stop returning 1 skips the start and leaves r at 1, and a start returning 1 means nothing
  // was reset; both fail like a negative result.
  if (r < 0 || r == 1) {
    const int code = errno;
    const ReplyText title = message_reply(kMsgInitPsFailed);
    agent_log(kTag, LogLevel::Notice, "%s : %s.", title.en, agent_error_reply(code).en);
    send_message(c, "%s.", title.local);
    return 0;
  }
  set_so_process();
  return reply_done(c, kTag, "Security label of all process are successfully reset.");
}

int do_get_kv_root(Connection& c, CommandPacket& packet, SessionContext&) {
  std::string root = agent_config().kv_root;
  // Cut to kFragmentMax bytes so it fits one reply.
  if (root.size() > kFragmentMax) root.resize(kFragmentMax);
  return reply_single(c, packet.cmd_id, root);
}

int do_get_oprmode(Connection& c, CommandPacket& packet, SessionContext&) {
  ModuleInfo info{};
  // With gate state 1 the live mode from the module is reported, otherwise the stored one.
  const int mode = module_gate_state(info) == 1 ? info.mode : reza_read_mode();
  // A bad /etc/.reza is answered; the session goes on.
  if (mode < 0) {
    const int code = errno;
    agent_log("CMD_GET_OPRMODE", LogLevel::Error, "%s : %s.", message_text_en(kMsgGetModeFailed),
              library_error_reply(code).en);
    send_message(c, "%s.", message_text_session(kMsgGetModeFailed));
    return 0;
  }
  return reply_single(c, packet.cmd_id, std::to_string(mode));
}

int do_set_oprmode(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "SET_OPRMODE";
  agent_log(kTag, LogLevel::Debug, "Request for setting Korvandel Operation mode");
  ModuleInfo info{};
  if (!module_running(module_gate_state(info)))
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s. %s.", message_reply(kMsgSetModeFailed),
                         message_reply(kMsgNotRunning));
  const int mode = mode_of(packet.data.data());
  // 0 to 2 are accepted here, while a start accepts only 1 or 2; the raw packet text is echoed
  // back on refusal.
  if (mode < 0 || mode > 2)
    return reply_failure(c, kTag, LogLevel::Debug, 0, "%s : %s", message_reply(kMsgInvalidOption),
                         peer_text(packet.data.data()).c_str());
  info.feature = 1;
  info.mode = mode;
  const int r = kmod_change_mode(&info);
  // A nonzero result from the module becomes the failure code.
  if (r != 0) return reply_failure(c, kTag, LogLevel::Info, r, "%s.", message_reply(kMsgSetModeFailed));
  return reply_done(c, kTag, "Operation mode  is applied  with [%d].", mode);
}

}  // namespace kv
