#include "firewall/fwctl_cmds.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "admin/reply.h"
#include "core/config.h"
#include "core/toolrun.h"
#include "firewall/fwctl.h"
#include "firewall/fwfile.h"
#include "firewall/fwmark.h"
#include "firewall/fwstopped.h"
#include "kv/hostpath.h"

namespace kv {
namespace {

constexpr int kMsgStartFailed = 10001;
constexpr int kMsgStopFailed = 10002;
constexpr int kMsgBakCheckFailed = 10010;
constexpr int kMsgBakListFailed = 10011;
constexpr int kMsgBakMissing = 10049;
constexpr int kMsgNotDirectory = 10051;
constexpr int kMsgIfListFailed = 10204;
constexpr char kNotInstalled[] = "Korvandel Firewall Package is NOT installed.";
// Pending console input is discarded at most this much at once.
constexpr int kFlushMax = 1 << 20;

// Asks the script again unless this process already knows it is installed.
bool installed_now() { return firewall_installed_flag() == 1 || FWCheckInstalled() == 1; }

// "<title> : Please Check System or Module Status." in the session language.
int refuse(Connection& c, int title, int result) {
  send_message(c, "%s : %s.", message_text_session(title), message_text_session(msg::kCheckModule));
  return result;
}

// Why a stop is refused: the built-in chain that would drop what the
// agent's chain accepted (its name, the argument).
constexpr BilingualText kStopWouldClose{
    "%s's policy or a rule after its jump to the agent's chain drops what that chain passes on: a stop would empty "
    "the chain and close what it accepts, the console's port among them, so nothing is changed; set the policy to "
    "ACCEPT and take out the later DROP or REJECT first, or leave the firewall running",
    "%s 체인의 정책 또는 에이전트 체인으로 가는 규칙 뒤의 규칙이 그 체인을 지난 패킷을 막습니다. 중지하면 에이전트 "
    "체인이 비워져 콘솔 포트를 포함해 허용하던 연결이 막히므로 아무것도 바꾸지 않았습니다. 먼저 정책을 ACCEPT로 바꾸고 "
    "뒤의 DROP 또는 REJECT 규칙을 빼거나, 방화벽을 실행 중인 채로 두십시오"};

// Whether the stop may run: 1; 0 when it would close what the agent's
// chains accept (the chain in closes); -1 when the table cannot be read.
int stop_allowed(std::string& closes) {
  std::string table;
  if (fw_snapshot_rules(table) != 1) return -1;
  closes = fw_stop_closes(table);
  return closes.empty() ? 1 : 0;
}

int start_or_stop(Connection& c, int (*action)(int), int title, const char* tag, const char* done) {
  if (FWGetStatus(2) != 1) return refuse(c, title, 0);
  int r = 0, allowed = 1;
  std::string closes;
  {
    // One writer of the chains at a time: a start or stop between another
    // session's commit and its save would have that save keep what it left.
    const FwFilesLock lock;
    // A change a killed writer left is settled first; when it cannot be,
    // the start or stop goes through all the same and the next writer
    // settles it.
    if (lock.held()) fw_recover_change(tag);
    if (lock.held() && action == FWStop) allowed = stop_allowed(closes);
    // The program holds the lock too: a takeover or the agent's stop does
    // not wait for it, and the next firewall command must.
    r = lock.held() && allowed == 1 ? action(lock.fd()) : 0;
    if (r == 1 && action == FWStart) fw_mark_started_since(tag);
  }
  if (allowed == 0) {
    char en[1024], session[1024];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(en, sizeof en, kStopWouldClose.en, closes.c_str());
    std::snprintf(session, sizeof session, bilingual_text_session(kStopWouldClose), closes.c_str());
#pragma GCC diagnostic pop
    agent_log(tag, LogLevel::Error, "%s : %s.", message_text_en(title), en);
    send_message(c, "%s : %s.", message_text_session(title), session);
    return 0;
  }
  if (r == 1) {
    agent_log(tag, LogLevel::Notice, "%s", done);
    send_fin(c);
    return 1;
  }
  agent_log(tag, LogLevel::Error, "%s.", message_text_en(title));
  return refuse(c, title, 0);
}

}  // namespace

int do_ipf_start(Connection& c, CommandPacket&, SessionContext&) {
  return start_or_stop(c, FWStart, kMsgStartFailed, "do_ipf_start",
                       "Korvandel Firewall module is successfully started.");
}

int do_ipf_stop(Connection& c, CommandPacket&, SessionContext&) {
  return start_or_stop(c, FWStop, kMsgStopFailed, "do_ipf_stop", "Korvandel Firewall module is successfully stopped.");
}

int do_ipf_reload(Connection& c, CommandPacket&, SessionContext&) {
  constexpr const char* kTag = "FW_RELOAD";
  if (!installed_now()) {
    send_message(c, "%s", kNotInstalled);
    return 0;
  }
  std::string cmd;
  const int row = find_tool_command(183, cmd);
  if (row == 0) return 0;
  // A script that is not a regular file is run all the same; its failure
  // is the answer.
  if (row < 0) cmd = fw_control_command("reload");
  int r = 0, err = 0;
  {
    // One writer of the chains at a time, as for a start.
    const FwFilesLock lock;
    if (lock.held()) fw_recover_change(kTag);
    r = lock.held() ? run_tool(cmd, fw_deadline_ms(), lock.fd()) : 0;
    err = errno;
    if (r == 1) fw_mark_started_since(kTag);
  }
  if (r == 1) {
    agent_log(kTag, LogLevel::Info, "IP Filter Ruleset is Reloaded.");
    send_fin(c);
    return 1;
  }
  if (r < 0)
    agent_log(kTag, LogLevel::Error, "%s : %s.", message_text_en(msg::kIpfReloadFailed),
              error_text_en(AgentCode(err)));
  else
    agent_log(kTag, LogLevel::Error, "%s.", message_text_en(msg::kIpfReloadFailed));
  refuse(c, msg::kIpfReloadFailed, 0);
  return r;
}

int do_ipf_status(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "FW_STATUS";
  uint8_t status = 4;
  if (installed_now()) {
    std::string cmd;
    const int row = find_tool_command(184, cmd);
    if (row == 0) return 0;
    if (row < 0) {
      const std::string script = agent_config().kv_root + "/sbin/fwcontrol";
      agent_log(kTag, LogLevel::Error, "Commnad %s is not exst.", script.c_str());
      send_message(c, "Command %s is not exist.", script.c_str());
      return -1;
    }
    const int r = run_tool(cmd, fw_deadline_ms());
    const int err = errno;
    if (r == 1) {
      status = 1;
      agent_log(kTag, LogLevel::Debug, "%s : %s.", message_text_en(msg::kIpfStatus), message_text_en(msg::kRunning));
    } else if (r == 0 && err != ETIMEDOUT) {
      // Ended by a signal of its own; a script that never answered says
      // nothing of the state and takes the failure below.
      status = 0;
      agent_log(kTag, LogLevel::Error, "%s : %s.", message_text_en(msg::kIpfStatus),
                message_text_en(msg::kNotRunning));
    } else {
      agent_log(kTag, LogLevel::Error, "%s : %s.", message_text_en(msg::kIpfStatusFailed),
                error_text_en(AgentCode(err)));
      return refuse(c, msg::kIpfStatusFailed, 0);
    }
  }
  if (const int r = send_byte_reply(c, packet.cmd_id, status); r != 1) {
    agent_log(kTag, LogLevel::Error, "Failed to send status of Firewall to clients.");
    return r;
  }
  if (wait_ack(c) == 1)
    send_fin(c);
  else
    send_message(c, "ACK of Command [%d] is not received.", packet.cmd_id);
  return 1;
}

int do_get_ipfbaklist(Connection& c, CommandPacket& packet, SessionContext&) {
  constexpr const char* kTag = "GET_IPF_BAK";
  if (!installed_now()) {
    agent_log("FW_START", LogLevel::Debug, "%s", kNotInstalled);
    send_message(c, "%s", kNotInstalled);
    return 0;
  }
  const std::string& dir = agent_config().fw_backup_dir;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) {
      agent_log(kTag, LogLevel::Error, "%s. %s.", message_text_en(kMsgBakMissing), dir.c_str());
      send_message(c, "%s.", message_text_session(kMsgBakMissing));
      return -1;
    }
    const ReplyText why{error_text_en(AgentCode(err)), error_text(AgentCode(err))};
    return reply_failure(c, kTag, LogLevel::Error, -1, "%s %s : %s.", message_reply(kMsgBakCheckFailed), dir.c_str(),
                         why);
  }
  if (!S_ISDIR(st.st_mode)) {
    return reply_failure(c, kTag, LogLevel::Error, 0, "%s %s : %s.", message_reply(kMsgBakCheckFailed), dir.c_str(),
                         message_reply(kMsgNotDirectory));
  }
  std::string cmd = tool_command_of(host_path("/bin/ls"));
  append_tool_args(cmd, "-1");
  append_tool_args(cmd, tool_command_of(dir));
  const int r = run_tool_stream(c, packet.cmd_id, cmd, fw_deadline_ms());
  const int err = errno;
  if (r == 1) {
    agent_log(kTag, LogLevel::Debug, "Successfully sent Firewall configuration backup lists.");
  } else if (r == -1) {
    agent_log(kTag, LogLevel::Error, "%s : %s.", message_text_en(kMsgBakListFailed), error_text_en(AgentCode(err)));
  } else if (r == 0) {
    agent_log(kTag, LogLevel::Error, "%s.", message_text_en(kMsgBakListFailed));
  }
  return r;
}

bool fw_interface_names(std::string& out, std::size_t limit) {
  out.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) continue;
    const std::string name(i->ifa_name, ::strnlen(i->ifa_name, IFNAMSIZ));
    if (name == "lo") continue;
    const std::size_t grown = out.size() + (out.empty() ? 0 : 1) + name.size();
    if (grown > limit) continue;
    if (!out.empty()) out += ',';
    out += name;
  }
  ::freeifaddrs(list);
  return true;
}

int do_get_intlist_ipf(Connection& c, CommandPacket& packet, SessionContext&) {
  std::string names;
  if (!fw_interface_names(names, kFragmentMax)) {
    agent_log("GET_INTLIST_IPF", LogLevel::Debug, "%s.", message_text_en(kMsgIfListFailed));
    send_message(c, "%s.", message_text_session(kMsgIfListFailed));
    return 0;
  }
  const int r = reply_single(c, packet.cmd_id, names);
  return r < 0 ? 0 : r;
}

int SocketFlush(Connection& c) {
  constexpr const char* kTag = "SocketFlush";
  if (c.mode == kTransSeed) return 1;
  if (c.mode == kTransTls) {
    // The TLS link keeps no input of its own beyond the record it reads.
    if (c.tls) return 1;
    agent_log(kTag, LogLevel::Error, "Failed to get read bio.");
    return 0;
  }
  ::sleep(1);
  int pending = 0;
  if (::ioctl(c.fd, FIONREAD, &pending) != 0 || pending < 0) {
    agent_log(kTag, LogLevel::Error, "Failed to received data size");
    return 0;
  }
  if (pending == 0) return 1;
  if (pending > kFlushMax) {
    agent_log(kTag, LogLevel::Error, "Failed to Malloc %d bytes", pending);
    return 0;
  }
  std::vector<uint8_t> buf(static_cast<std::size_t>(pending));
  const int got = conn_read(c, buf);
  if (got == pending) return 1;
  agent_log(kTag, LogLevel::Error, "Fail to read socket.\t Recieved data size is %d, Read data size is %d", pending,
            got < 0 ? 0 : got);
  return 0;
}

}  // namespace kv
