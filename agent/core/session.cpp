#include "core/session.h"

#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/messages.h"
#include "core/procutil.h"
#include "kv/kmod.h"
#include "kv/label.h"
#include "kv/procstat.h"

namespace kv {
namespace {

SessionSlot* g_table = nullptr;
int g_shmid = -1;
int g_own_slot = -1;

// Pids of the slots as the logger needs them to name a process's kind.
std::span<const SessionPids> logger_pids() {
  static std::array<SessionPids, kSessionSlotCount> pids;
  if (g_table == nullptr) return {};
  for (int i = 0; i < kSessionSlotCount && i < kSessionSlots; ++i) {
    pids[static_cast<std::size_t>(i)] = {g_table[i].session_pid, g_table[i].rt_pid};
  }
  return pids;
}

template <std::size_t N>
void copy_text(char (&dst)[N], const char* src) {
  std::snprintf(dst, N, "%s", src != nullptr ? src : "");
}

SlotConnection slot_conn(const Connection& c) {
  SlotConnection s{};
  s.mode = c.mode;
  s.fd = c.fd;
  return s;
}

void fill_session(int slot, uint32_t flags, const Connection& c, pid_t pid, const char* user, const char* address,
                  const char* host) {
  SessionSlot& s = g_table[slot];
  s.flags = flags;
  s.session_conn = slot_conn(c);
  s.session_pid = pid;
  copy_text(s.address, address);
  copy_text(s.user, user);
  copy_text(s.host, host);
  s.login_time = static_cast<int32_t>(now_seconds());
  random_token(s.token);
  s.token[0] = static_cast<char>('A' + slot);
}

// The session half of a slot, after its child ended.
void clear_session_half(SessionSlot& s, uint32_t bit) {
  s.flags &= ~bit;
  s.session_pid = 0;
  s.session_conn = SlotConnection{};
  s.reserved = 0;
  if ((s.flags & kSlotRealTime) == 0) std::memset(s.address, 0, sizeof s.address);
  std::memset(s.token, 0, sizeof s.token);
  std::memset(s.user, 0, sizeof s.user);
  s.login_time = 0;
}

void clear_rt_half(SessionSlot& s) {
  s.flags &= ~kSlotRealTime;
  s.rt_pid = 0;
  s.rt_conn = SlotConnection{};
}

bool same_secret(const char* a, const char* b, std::size_t n) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

int install_session_manager() {
  int id = ::shmget(IPC_PRIVATE, kSessionSegmentBytes, IPC_CREAT | IPC_EXCL | 0600);
  if (id < 0) {
    agent_log("KV_SESSION", LogLevel::Error, "Fail to install Session Manager. Shmget : %s.",
              error_text_en(AgentCode(errno)));
    return -1;
  }
  void* at = ::shmat(id, nullptr, 0);
  if (at == reinterpret_cast<void*>(-1)) {
    agent_log("KV_SESSION", LogLevel::Error, "Fail to install Session Manager. Shmat : %s.",
              error_text_en(AgentCode(errno)));
    // Nobody else knows the id: do not leave an unreachable segment behind.
    ::shmctl(id, IPC_RMID, nullptr);
    return -1;
  }
  // Marked for removal at once: it goes with the last process attached,
  // however the agent ends, and a killed agent leaks nothing. Its children
  // inherit the attachment through fork.
  ::shmctl(id, IPC_RMID, nullptr);
  g_shmid = id;
  g_table = static_cast<SessionSlot*>(at);
  void* guard = static_cast<char*>(at) + kSessionTableBytes;
  login_guard_init(guard);
  login_guard_attach(guard);
  set_log_session_source(logger_pids);
  agent_log("KV_SESSION", LogLevel::Debug, "Session Manager is installed successfully.");
  return 1;
}

void clear_session_table() {
  if (g_table != nullptr) std::memset(static_cast<void*>(g_table), 0, kSessionTableBytes);
  login_guard_clear();
}

void remove_session_manager() {
  if (g_shmid < 0) return;
  if (::shmctl(g_shmid, IPC_RMID, nullptr) == 0) {
    agent_log("KV_SESSION", LogLevel::Debug, "Session Manager is successfully removed.");
  } else {
    agent_log("KV_SESSION", LogLevel::Debug, "Fail to remove Session Manager. Shmctl : %s.",
              error_text_en(AgentCode(errno)));
  }
}

int session_table_id() { return g_shmid; }

std::span<SessionSlot> session_slots() {
  if (g_table == nullptr) return {};
  return {g_table, static_cast<std::size_t>(kSessionSlots)};
}

int own_session_slot() { return g_own_slot; }
void set_own_session_slot(int slot) { g_own_slot = slot; }

int find_free_lv_slot() {
  if (g_table == nullptr) return -1;
  for (int i = 1; i <= 9; ++i) {
    if (g_table[i].flags == 0) return i;
  }
  return -1;
}

void register_main_session(const Connection& c, pid_t pid, const char* user, const char* address,
                           const char* host) {
  if (g_table == nullptr) return;
  fill_session(kMainSlot, kSlotMain, c, pid, user, address, host);
}

void register_lv_session(int slot, const Connection& c, pid_t pid, const char* user, const char* address,
                         const char* host) {
  if (g_table == nullptr || slot < 1 || slot > 9) return;
  fill_session(slot, kSlotLogView, c, pid, user, address, host);
}

void attach_rt_session(int slot, const Connection& c, pid_t pid) {
  if (g_table == nullptr || slot < 0 || slot > 9) return;
  SessionSlot& s = g_table[slot];
  s.flags |= kSlotRealTime;
  s.rt_conn = slot_conn(c);
  s.rt_pid = pid;
}

void register_probe_session(const Connection& c, const char* address, pid_t pid) {
  if (g_table == nullptr) return;
  SessionSlot& s = g_table[kProbeSlot];
  s.flags = kSlotProbe;
  s.session_conn = slot_conn(c);
  s.session_pid = pid;
  copy_text(s.address, address);
}

void mark_takeover_notice(const char* user, const char* address, const char* host) {
  if (g_table == nullptr) return;
  SessionSlot& s = g_table[kProbeSlot];
  s.flags = kSlotTakeover;
  copy_text(s.user, user);
  copy_text(s.address, address);
  copy_text(s.host, host);
}

int is_agent_session_child(pid_t pid) {
  // Pids of 3 or less are never ours: init and the kernel's own.
  if (pid <= 3) return 0;
  const pid_t daemon = agent_state().daemon_pid > 1 ? agent_state().daemon_pid : ::getppid();
  if (daemon <= 1) return 0;
  ProcStat st;
  return read_proc_stat(pid, st) == 1 && st.ppid == daemon ? 1 : 0;
}

int end_slot_session(int slot, bool warn_rt) {
  if (g_table == nullptr || slot < 0 || slot >= kSessionSlots) return 0;
  const SessionSlot& s = g_table[slot];
  const pid_t rt_pid = s.rt_pid;
  const pid_t session_pid = s.session_pid;
  int live = 0;
  if (is_agent_session_child(rt_pid) == 1) {
    ++live;
    if (warn_rt) {
      kill_process(rt_pid, SIGUSR2);
      ::sleep(1);
    }
  }
  if (is_agent_session_child(session_pid) == 1) {
    ++live;
    kill_process(session_pid, SIGTERM);
  }
  if (is_agent_session_child(rt_pid) == 1) kill_process(rt_pid, SIGTERM);
  return live;
}

void force_clear_main_session(const char* user, const char* address, const char* host) {
  if (g_table == nullptr) return;
  SessionSlot& s = g_table[kMainSlot];
  if ((s.flags & kSlotMain) == 0) return;
  if (is_agent_session_child(s.session_pid) != 1 && is_agent_session_child(s.rt_pid) != 1) {
    // A slot left behind by a session that has ended: nobody to end or tell.
    agent_log("CLEAR_SESSION", LogLevel::Info,
              "Main session of [IP=%s(%s), User=%s] was already gone. Its slot is cleared.", s.address, s.host,
              s.user);
    std::memset(static_cast<void*>(&s), 0, sizeof s);
    return;
  }
  agent_log("CLEAR_SESSION", LogLevel::Info, "Connection from [IP=%s(%s), User=%s] is disconnected by [%s(%s)] forcely.",
            s.address, s.host, s.user, address != nullptr ? address : "", host != nullptr ? host : "");
  mark_takeover_notice(user, address, host);
  end_slot_session(kMainSlot, true);
  ::sleep(1);
  std::memset(static_cast<void*>(&s), 0, sizeof s);
}

void clear_session_by_pid(pid_t pid) {
  if (g_table == nullptr || pid <= 0) return;
  SessionSlot& main = g_table[kMainSlot];
  if (main.session_pid == pid) return clear_session_half(main, kSlotMain);
  if (main.rt_pid == pid) return clear_rt_half(main);
  SessionSlot& probe = g_table[kProbeSlot];
  if (probe.session_pid == pid) {
    std::memset(static_cast<void*>(&probe), 0, sizeof probe);
    return;
  }
  for (int i = 1; i <= 9; ++i) {
    SessionSlot& s = g_table[i];
    if (s.session_pid == pid) return clear_session_half(s, kSlotLogView);
    if (s.rt_pid == pid) return clear_rt_half(s);
  }
}

void log_session_close(pid_t pid) {
  const long p = static_cast<long>(pid);
  if (g_table != nullptr && pid > 0) {
    const SessionSlot& main = g_table[kMainSlot];
    if (main.session_pid == pid) {
      agent_log("KV_SESSION", LogLevel::Debug, "RM Session [%ld] from [%s] is closesd.", p, main.address);
      return;
    }
    if (main.rt_pid == pid) {
      agent_log("KV_SESSION", LogLevel::Debug, "RT Session [%ld] from [%s] is closesd.", p, main.address);
      return;
    }
    const SessionSlot& probe = g_table[kProbeSlot];
    if (probe.session_pid == pid) {
      agent_log("KV_SESSION", LogLevel::Debug, "Probing Session [%ld] from [%s] is closesd.", p, probe.address);
      return;
    }
    for (int i = 1; i <= 9; ++i) {
      const SessionSlot& s = g_table[i];
      if (s.session_pid == pid) {
        agent_log("KV_SESSION", LogLevel::Debug, "LV Session [%ld] from [%s] is closesd.", p, s.address);
        return;
      }
      if (s.rt_pid == pid) {
        agent_log("KV_SESSION", LogLevel::Debug, "RT Session [%ld] from [%s] is closesd.", p, s.address);
        return;
      }
    }
  }
  agent_log("KV_SESSION", LogLevel::Debug, "Unauthenticated Session [%ld] from [%s] is closesd.", p,
            agent_state().peer_address.c_str());
}

int check_session_token(const char* address, int length, const char* token) {
  if (g_table == nullptr || token == nullptr || token[0] < 'A' || token[0] > 'K') {
    return agent_err_set(AgentError::kSessionIdMismatch);
  }
  const SessionSlot& s = g_table[token[0] - 'A'];
  if ((s.flags & (kSlotMain | kSlotLogView)) == 0) return agent_err_set(AgentError::kSessionIdMismatch);
  if (length != kSessionTokenLen) return agent_err_set(AgentError::kSessionLengthMismatch);
  // The slot's token is 64 characters and its NUL; compare all 65 bytes
  // without an early exit, so the time says nothing about the token.
  char given[kSessionTokenLen + 1] = {};
  std::memcpy(given, token, kSessionTokenLen);
  if (!same_secret(given, s.token, sizeof given)) return agent_err_set(AgentError::kSessionIdMismatch);
  if (address == nullptr || std::strncmp(address, s.address, sizeof s.address) != 0) {
    return agent_err_set(AgentError::kClientIpMismatch);
  }
  return 1;
}

int set_so_process() {
  const int state = kmod_get_state();
  if (state == 2) {
    agent_log("SET_SO", LogLevel::Debug, "Check Module : Module is not loaded (Status = %d). SET_SO_PROC is cancelled.",
              2);
    return 0;
  }
  agent_log("SET_SO", LogLevel::Debug, "Check Module : Module is loaded (Status = %d).", state);
  if (get_own_role() == kRoleSO) {
    agent_log("SET_SO", LogLevel::Debug, "KorManager is already SO process.");
    return 1;
  }
  if (set_process_label(::getpid(), kRoleSO, 1, 1) != 0) {
    agent_log("SET_SO", LogLevel::Error, "Fail to set KorManager to SO process.");
    return 0;
  }
  agent_log("SET_SO", LogLevel::Debug, "KorManager is set to SO process successfully.");
  return 1;
}

}  // namespace kv
