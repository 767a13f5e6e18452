/*
 * Fills the fixed-layout AgentInfo record sent for a probe or a server-info request, byte-swaps
 * its multi-byte fields in place and sends it raw. fill_common gathers the version, ports, host
 * name, module, firewall and logd state, the mode bytes and the main session. A probe reply then
 * adds the agent address with blank credentials. A session reply adds the caller's session kind,
 * role, token and secure-password flag. fill_module_status must run before fill_agent_mode_bytes,
 * which keeps the operation mode it set. The helpers at the end convert the integer fields of MLS
 * user and category records between host and network order.
 */
#include "core/agentinfo.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/logd.h"
#include "core/messages.h"
#include "core/procutil.h"
#include "core/session.h"
#include "core/texthelp.h"
#include "kv/hostpath.h"
#include "kv/kmod.h"
#include "kv/reza.h"
#include "kv/spw.h"

namespace kv {
namespace {

constexpr uint8_t kFixed344[10] = {177, 1, 2, 1, 23, 1, 1, 0, 2, 0};

template <std::size_t N>
void put_text(char (&dst)[N], const char* src, std::size_t max_chars = N - 1) {
  // The whole array is zeroed first, so the copy of at most max_chars bytes is always NUL-padded;
  // with the default the last byte stays 0, and a null source leaves it all zero.
  std::memset(dst, 0, N);
  if (src == nullptr) return;
  std::size_t n = strnlen(src, max_chars);
  std::memcpy(dst, src, n);
}

// The module's operation mode: the running module's own, else KV_MODE of
// /etc/.reza; 0 when neither can be read.
int operation_mode(const ModuleInfo& info, int info_result) {
  // A loaded module in state 1 gives its own mode. Otherwise /etc/.reza is loaded and freed again
  // before KV_MODE is compared: ENABLE gives 2, WARNING gives 1, anything else gives 0.
  if (info_result == 0 && info.state == 1) return info.mode;
  if (reza_load(host_path("/etc/.reza").c_str()) != 1) return 0;
  char value[kKvRootSize];
  const int found = reza_get("KV_MODE", value);
  reza_free();
  if (found != 1) return 0;
  if (std::strcmp(value, "ENABLE") == 0) return 2;
  if (std::strcmp(value, "WARNING") == 0) return 1;
  return 0;
}

void fill_main_session(AgentInfo& rec) {
  const auto slots = session_snapshot();
  // A main session counts as held only when slot kMainSlot carries kSlotMain; an empty snapshot
  // reads as free.
  if (!slots.empty() && (slots[kMainSlot].flags & kSlotMain) != 0) {
    const SessionSlot& s = slots[kMainSlot];
    rec.main_session = kMainSessionHeld;
    put_text(rec.main_address, s.address, 15);
    put_text(rec.main_user, s.user, 31);
  } else {
    rec.main_session = kMainSessionFree;
    std::memset(rec.main_address, 0, sizeof rec.main_address);
    std::memset(rec.main_user, 0, sizeof rec.main_user);
  }
}

void fill_system_text(AgentInfo& rec) {
  std::string os;
  if (os_name_string(os) != 1) {
    agent_log("SET_AGENT", LogLevel::Debug, "Cannot get system information. OS Info is set to default value.");
    // On failure only the OS text gets a default, and the transport mode and platform fields keep
    // their earlier values.
    put_text(rec.os, "SunOS");
    return;
  }
  put_text(rec.os, os.c_str());
  rec.trans_mode = agent_state().transport_mode;
  rec.zero377 = 0;
  rec.zero378 = 0;
  uint32_t word = 0;
  platform_word(word);
  rec.platform = word;
}

// What probe and session replies share.
void fill_common(AgentInfo& rec) {
  const AgentConfig& cfg = agent_config();
  rec.agent_code = kAgentCode;
  rec.major = kAgentMajor;
  rec.minor = kAgentMinor;
  rec.patch = kAgentPatch;
  rec.port = static_cast<uint16_t>(cfg.port);
  rec.cmd_port = static_cast<uint16_t>(cfg.cmd_port);
  put_text(rec.host, cfg.host_name.c_str(), 127);
  fill_module_status(rec);
  fill_agent_mode_bytes(rec);
  fill_main_session(rec);
}

uint8_t session_kind_of(int state, int slot) {
  switch (state) {
    case 3:
    case 5: return 3;
    case 1:
    case 4: return 1;
    // State 2 is kind 3 only in the main slot and kind 1 elsewhere.
    case 2: return slot == kMainSlot ? 3 : 1;
    default: return 6;
  }
}

// The security user's role: 3, 2 or 1 when mls_user gives it, else 255.
uint8_t role_of(const char* user) {
  if (user[0] == '\0') return kRoleUnknown;
  // Roles are tried from 3 down to 1, so a user holding several gets the highest; an empty name
  // skips every query.
  for (int role : {3, 2, 1}) {
    if (mudb_user_has_role(user, role) == 1) return static_cast<uint8_t>(role);
  }
  return kRoleUnknown;
}

uint8_t spw_flag_of(const char* user) {
  if (user == nullptr || user[0] == '\0') return 0;
  const SecPasswdEntry* e = spw_find(user);
  if (e == nullptr) return 0;
  // An entry whose format_marker is 0 reports 1 whatever its flags field holds.
  if (e->format_marker == 0) return 1;
  return e->flags;
}

void log_sent_info(const char* tag, const AgentInfo& rec) {
  agent_log(tag, LogLevel::Debug,
            "Module Status = %d, Module Version = %s, Logd = %d, IPF = %d, Agent Type = %d, Main Session = %u, "
            "Main Session IP = %s, Main Session User = %s",
            rec.module_state, rec.module_version, rec.logd, rec.firewall, rec.agent_type, rec.main_session,
            rec.main_address, rec.main_user);
}

int send_info(Connection& c, int cmd_id, AgentInfo& rec, const char* tag) {
  log_sent_info(tag, rec);
  // The swap follows the log line, so the log shows host order and rec leaves here in network
  // order.
  agent_info_swap(rec);
  return send_rsp(c, cmd_id, 0, std::span<const char>(reinterpret_cast<const char*>(&rec), sizeof rec));
}

}  // namespace

void agent_info_swap(AgentInfo& rec) {
  rec.agent_ip = htonl(rec.agent_ip);
  rec.platform = htonl(rec.platform);
  rec.main_session = htonl(rec.main_session);
  rec.port = htons(rec.port);
  rec.cmd_port = htons(rec.cmd_port);
}

void fill_module_status(AgentInfo& rec) {
  ModuleInfo info{};
  const int r = kmod_get_info(&info);
  std::memset(rec.module_extra, 0, sizeof rec.module_extra);
  std::memset(rec.module_version, 0, sizeof rec.module_version);
  if (r == 0) {
    rec.module_state = static_cast<uint8_t>(info.state);
    // In state 2 the extra bytes and version stay zero.
    if (info.state != 2) {
      std::memcpy(rec.module_extra, info.reserved1, sizeof info.reserved1);
      put_text(rec.module_version, info.version, 10);
    }
  } else {
    // 9 marks a failed module query, and operation_mode then falls back to /etc/.reza.
    rec.module_state = 9;
  }
  switch (FWGetRunState()) {
    case 1: rec.firewall = 11; break;
    case 0: rec.firewall = 10; break;
    // Any run state other than 0 or 1 reports 4 when firewall_installed_flag is 2, else 9.
    default: rec.firewall = firewall_installed_flag() == 2 ? 4 : 9; break;
  }
  switch (get_logd_status()) {
    case 1: rec.logd = 1; break;
    case 0: rec.logd = 0; break;
    default: rec.logd = 9; break;
  }
  rec.agent_type = static_cast<uint8_t>(agent_config().agent_type);
  std::memcpy(rec.fixed344, kFixed344, sizeof kFixed344);
  // Needs this call's info and r, so it comes last.
  rec.op_mode = static_cast<uint8_t>(operation_mode(info, r));
}

void fill_agent_mode_bytes(AgentInfo& rec) {
  // The operation mode at 554 comes with the module status.
  const uint8_t mode = rec.op_mode;
  rec.b540 = 4;
  rec.b541 = 1;
  rec.level = 0;
  rec.b545 = 0;
  rec.b546 = 0;
  rec.b548 = 0;
  rec.b550 = 0;
  rec.b551 = 1;
  rec.b552 = 1;
  rec.b553 = 1;
  rec.op_mode = mode;
  rec.b555 = 1;
}

void fill_probe_info(AgentInfo& rec) {
  const std::string& address = agent_state().agent_address;
  fill_common(rec);
  put_text(rec.agent_address, address.c_str(), 15);
  // An empty address gives 0 and is not parsed.
  rec.agent_ip = address.empty() ? 0 : inet_addr(address.c_str());
  rec.role = kRoleUnknown;
  std::memset(rec.sec_password, 0, sizeof rec.sec_password);
  std::memset(rec.user, 0, sizeof rec.user);
  std::memset(rec.sys_password, 0, sizeof rec.sys_password);
  std::memset(rec.token, 0, sizeof rec.token);
  fill_system_text(rec);
}

void fill_session_info(AgentInfo& rec) {
  fill_common(rec);
  const int slot = own_session_slot();
  rec.session_kind = session_kind_of(agent_state().session_state, slot);
  // With no user already in rec (do_kv_probe starts from a zeroed record), the main session's user
  // is taken. A user that is present is cut by forcing the field's last byte to NUL.
  if (rec.user[0] == '\0') {
    std::memcpy(rec.user, rec.main_user, sizeof rec.main_user);
  } else {
    rec.user[sizeof rec.user - 1] = '\0';
  }
  rec.role = role_of(rec.user);
  std::memset(rec.sec_password, 0, sizeof rec.sec_password);
  std::memset(rec.sys_password, 0, sizeof rec.sys_password);
  const auto slots = session_snapshot();
  // The token is copied only for slots 0 to 9 and forced to end in NUL; otherwise it is blanked.
  if (!slots.empty() && slot >= 0 && slot <= 9) {
    std::memcpy(rec.token, slots[static_cast<std::size_t>(slot)].token, sizeof rec.token);
    rec.token[sizeof rec.token - 1] = '\0';
  } else {
    std::memset(rec.token, 0, sizeof rec.token);
  }
  rec.spw_flag = spw_flag_of(rec.user);
  fill_system_text(rec);
}

int send_probe_info(Connection& c, int cmd_id, AgentInfo& rec) { return send_info(c, cmd_id, rec, "KV_PROBE"); }

int send_agent_info(Connection& c, int cmd_id, AgentInfo& rec) {
  return send_info(c, cmd_id, rec, "SEND_AGT_INFO");
}

int do_kv_probe(Connection& c, CommandPacket& packet, const char* peer) {
  const char* from = peer != nullptr ? peer : "";
  AgentInfo rec{};
  // A probe registers the caller as a probe session under this process id before replying. Any
  // other id gets session info under kCmdSvrInfo.
  if (packet.cmd_id == kCmdProbe) {
    agent_log("KV_PROBE", LogLevel::Debug, "Request for Probing Korvandel from %s.", from);
    register_probe_session(c, from, ::getpid());
    fill_probe_info(rec);
    const int r = send_probe_info(c, kCmdProbe, rec);
    if (r == 1) {
      agent_log("KV_PROBE", LogLevel::Debug, "Korvandel probing information is sent to client %s.", from);
    } else {
      agent_log("KV_PROBE", LogLevel::Debug, "Failed to send Korvandel information to client %s.", from);
    }
    return r;
  }
  fill_session_info(rec);
  const int r = send_probe_info(c, kCmdSvrInfo, rec);
  if (r == 1) {
    // Session info must be acknowledged. FIN follows an ACK, otherwise the missing-ACK message is
    // sent, and either way r still reports the send.
    if (wait_ack(c) == 1) {
      send_fin(c);
    } else {
      send_message(c, "%s", message_text_session(msg::kAckMissing));
    }
  } else {
    agent_log("KV_SVRINFO", LogLevel::Debug, "Failed to send Korvandel Agent Info. to client %s.", from);
  }
  return r;
}

namespace {
// The value passes through uint32_t, so negative numbers keep their bit pattern; to_net chooses
// htonl, otherwise ntohl.
int32_t swap32(int32_t v, bool to_net) {
  const auto u = static_cast<uint32_t>(v);
  return static_cast<int32_t>(to_net ? htonl(u) : ntohl(u));
}
void mudb_swap(MlsUserEntry& rec, bool to_net) {
  rec.uid = swap32(rec.uid, to_net);
  rec.gid = swap32(rec.gid, to_net);
  rec.level = swap32(rec.level, to_net);
  rec.cid = swap32(rec.cid, to_net);
}
}  // namespace

void mudb_rec_to_net(MlsUserEntry& rec) { mudb_swap(rec, true); }
void mudb_rec_to_host(MlsUserEntry& rec) { mudb_swap(rec, false); }
void mcdb_rec_to_net(MlsCategoryEntry& rec) { rec.cid = swap32(rec.cid, true); }
void mcdb_rec_to_host(MlsCategoryEntry& rec) { rec.cid = swap32(rec.cid, false); }

}  // namespace kv
