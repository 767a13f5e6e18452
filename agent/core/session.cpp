#include "core/session.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/messages.h"
#include "core/procutil.h"
#include "kv/kmod.h"
#include "kv/label.h"
#include "kv/proc_signal.h"
#include "kv/procstat.h"
#include "kv/seams.h"

namespace kv {
namespace {

SessionSlot* g_table = nullptr;
SessionLockArea* g_lock_area = nullptr;
SlotStarts* g_starts = nullptr;
int g_shmid = -1;
int g_own_slot = -1;

// Holds the table's lock for one step. A holder that died leaves at worst
// one slot half written, which the next claim or clear overwrites.
class TableLock {
 public:
  TableLock() : held_(g_lock_area != nullptr && lock_shared_mutex(g_lock_area->mutex, g_lock_area->holder)) {}
  ~TableLock() {
    if (held_) unlock_shared_mutex(g_lock_area->mutex, g_lock_area->holder);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  bool held_ = false;
};

// A child of the agent that has not ended yet (a zombie has).
bool live_agent_child(pid_t pid) {
  if (is_agent_session_child(pid) != 1) return false;
  ProcStat st;
  return read_proc_stat(pid, st) == 1 && st.state != 'Z' && st.state != 'X';
}

// Pids of the slots as the logger needs them to name a process's kind.
std::span<const SessionPids> logger_pids() {
  static std::array<SessionPids, kSessionSlotCount> pids;
  if (g_table == nullptr) return {};
  for (int i = 0; i < kSessionSlotCount && i < kSessionSlots; ++i) {
    pids[static_cast<std::size_t>(i)] = {g_table[i].session_pid, g_table[i].rt_pid};
  }
  return pids;
}

// The kernel's start of pid, read as it registers; 0 when unreadable,
// which no later process matches.
uint64_t start_ticks_of(pid_t pid) {
  uint64_t ticks = 0;
  return proc_start_ticks(pid, ticks) == 1 ? ticks : 0;
}

// This process's own start, read once per process (a fork reads anew).
uint64_t own_start_ticks() {
  static pid_t read_by = 0;
  static uint64_t ticks = 0;
  if (read_by != ::getpid()) {
    read_by = ::getpid();
    ticks = start_ticks_of(read_by);
  }
  return ticks;
}

SlotStarts& starts_of(const SessionSlot& s) { return g_starts[&s - g_table]; }

template <std::size_t N>
void copy_text(char (&dst)[N], const char* src) {
  std::snprintf(dst, N, "%s", src != nullptr ? src : "");
}

// A slot's flags are written last and cleared first: a writer killed
// half-way leaves a slot that names no session rather than a session that
// names no process. The fence keeps the compiler to that order.
void set_flags_last(SessionSlot& s, uint32_t flags) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  s.flags = flags;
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
  s.session_pid = pid;
  starts_of(s).session = start_ticks_of(pid);
  s.session_conn = slot_conn(c);
  copy_text(s.address, address);
  copy_text(s.user, user);
  copy_text(s.host, host);
  s.login_time = static_cast<int32_t>(now_seconds());
  random_token(s.token);
  s.token[0] = static_cast<char>('A' + slot);
  set_flags_last(s, flags);
}

// The session half of a slot, after its child ended.
void clear_session_half(SessionSlot& s, uint32_t bit) {
  s.flags &= ~bit;
  s.session_pid = 0;
  starts_of(s).session = 0;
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
  starts_of(s).rt = 0;
  s.rt_conn = SlotConnection{};
}

bool same_secret(const char* a, const char* b, std::size_t n) {
  unsigned char diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The table's lock is held by the callers of these.
int free_lv_slot_locked() {
  for (int i = 1; i <= 9; ++i) {
    if (g_table[i].flags == 0) return i;
  }
  return -1;
}

void mark_takeover_locked(const char* user, const char* address, const char* host) {
  SessionSlot& s = g_table[kProbeSlot];
  copy_text(s.user, user);
  copy_text(s.address, address);
  copy_text(s.host, host);
  set_flags_last(s, kSlotTakeover);
}

int check_token_locked(const char* address, int length, const char* token) {
  if (token == nullptr || token[0] < 'A' || token[0] > 'K') return agent_err_set(AgentError::kSessionIdMismatch);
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

// A child of the agent that is stopped: it cannot act on a signal it may
// catch, so it is not asked to end, it is killed.
bool stopped_agent_child(pid_t pid) {
  if (is_agent_session_child(pid) != 1) return false;
  ProcStat st;
  return read_proc_stat(pid, st) == 1 && (st.state == 'T' || st.state == 't');
}

// Signals a pid read from the session table (or a mutex's holder field) at
// its recorded start only while it is that process: still this agent's
// child (and stopped, when asked), checked under a pidfd.
int signal_session_child(pid_t pid, int sig, uint64_t start_ticks, bool only_stopped = false) {
  ProcessProof proof;
  proof.start_ticks = start_ticks;
  proof.holds = [only_stopped](pid_t p) {
    return only_stopped ? stopped_agent_child(p) : is_agent_session_child(p) == 1;
  };
  return signal_proven(pid, sig, proof);
}

void end_read_session_child(pid_t pid, uint64_t start_ticks) {
  if (is_agent_session_child(pid) != 1) return;
  const bool stopped = stopped_agent_child(pid);
  signal_session_child(pid, stopped ? SIGKILL : SIGTERM, start_ticks, stopped);
}

// Signals a session's children: the real-time child first gets SIGUSR2 and
// a second to tell its console when warn_rt (unless it is stopped and
// cannot), then both SIGTERM, or SIGKILL when stopped; a pid that is no
// child of this agent (any more) is left alone. The children found.
int end_session_children(pid_t session_pid, pid_t rt_pid, bool warn_rt, const SlotStarts& starts) {
  int live = 0;
  if (is_agent_session_child(rt_pid) == 1) {
    ++live;
    if (warn_rt && !stopped_agent_child(rt_pid)) {
      signal_session_child(rt_pid, SIGUSR2, starts.rt);
      ::sleep(1);
    }
  }
  if (is_agent_session_child(session_pid) == 1) {
    ++live;
    end_read_session_child(session_pid, starts.session);
  }
  end_read_session_child(rt_pid, starts.rt);
  return live;
}

// Waits until neither pid is a live child of the agent, at most ms: true
// when both are gone.
bool wait_children_gone(pid_t a, pid_t b, int ms) {
  for (int waited = 0;; waited += 20) {
    if (!live_agent_child(a) && !live_agent_child(b)) return true;
    if (waited >= ms) return false;
    ::usleep(20000);
  }
}

}  // namespace

bool lock_shared_mutex(pthread_mutex_t& mutex, MutexHolder& holder) {
  // How often a wait looks at who holds the mutex.
  constexpr long kLookEveryNs = 200L * 1000000L;
  std::atomic_ref<int32_t> who(holder.pid);
  std::atomic_ref<uint64_t> since(holder.start);
  for (;;) {
    // On the monotonic clock: a step of the wall clock neither stretches
    // nor skips a look.
    timespec until{};
    ::clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += kLookEveryNs;
    if (until.tv_nsec >= 1000000000L) {
      until.tv_nsec -= 1000000000L;
      ++until.tv_sec;
    }
    int r = ::pthread_mutex_clocklock(&mutex, CLOCK_MONOTONIC, &until);
    if (r == EOWNERDEAD) {
      ::pthread_mutex_consistent(&mutex);
      r = 0;
    }
    if (r == 0) {
      // The start first: a reader that sees the new pid with the old
      // start proves nothing and looks again.
      since.store(own_start_ticks());
      who.store(::getpid());
      return true;
    }
    if (r != ETIMEDOUT && r != EINTR) return false;
    const pid_t h = who.load();
    const uint64_t start = since.load();
    if (h > 0 && h != ::getpid() && stopped_agent_child(h)) signal_session_child(h, SIGKILL, start, true);
  }
}

void unlock_shared_mutex(pthread_mutex_t& mutex, MutexHolder& holder) {
  std::atomic_ref<int32_t>(holder.pid).store(0);
  ::pthread_mutex_unlock(&mutex);
}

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
  auto* lock = reinterpret_cast<SessionLockArea*>(static_cast<char*>(at) + kSessionTableBytes + kLoginGuardBytes);
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(&lock->mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
  g_lock_area = lock;
  g_starts = reinterpret_cast<SlotStarts*>(static_cast<char*>(at) + kSessionStartsOffset);
  set_log_session_source(logger_pids);
  agent_log("KV_SESSION", LogLevel::Debug, "Session Manager is installed successfully.");
  return 1;
}

void clear_session_table() {
  if (g_table != nullptr) {
    TableLock hold;
    std::memset(static_cast<void*>(g_table), 0, kSessionTableBytes);
    std::memset(static_cast<void*>(g_starts), 0, sizeof(SlotStarts) * kSessionSlots);
  }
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

std::span<SlotStarts> session_slot_starts() {
  if (g_starts == nullptr) return {};
  return {g_starts, static_cast<std::size_t>(kSessionSlots)};
}

int own_session_slot() { return g_own_slot; }
void set_own_session_slot(int slot) { g_own_slot = slot; }

std::array<SessionSlot, kSessionSlots> session_snapshot(std::array<SlotStarts, kSessionSlots>* starts) {
  std::array<SessionSlot, kSessionSlots> copy{};
  if (starts != nullptr) *starts = {};
  if (g_table == nullptr) return copy;
  TableLock hold;
  std::memcpy(static_cast<void*>(copy.data()), g_table, kSessionTableBytes);
  if (starts != nullptr) std::memcpy(static_cast<void*>(starts->data()), g_starts, sizeof(SlotStarts) * kSessionSlots);
  return copy;
}

int find_free_lv_slot() {
  if (g_table == nullptr) return -1;
  TableLock hold;
  return free_lv_slot_locked();
}

void register_main_session(const Connection& c, pid_t pid, const char* user, const char* address,
                           const char* host) {
  if (g_table == nullptr) return;
  TableLock hold;
  fill_session(kMainSlot, kSlotMain, c, pid, user, address, host);
}

void register_lv_session(int slot, const Connection& c, pid_t pid, const char* user, const char* address,
                         const char* host) {
  if (g_table == nullptr || slot < 1 || slot > 9) return;
  TableLock hold;
  fill_session(slot, kSlotLogView, c, pid, user, address, host);
}

int claim_main_session(const Connection& c, pid_t pid, const char* user, const char* address, const char* host,
                       SessionSlot& holder) {
  holder = SessionSlot{};
  if (g_table == nullptr) return 1;
  TableLock hold;
  if ((g_table[kMainSlot].flags & kSlotMain) != 0) {
    holder = g_table[kMainSlot];
    return 0;
  }
  // Another login that looks now must wait for this one's fill.
  seam_stop_point("session_main_checked");
  fill_session(kMainSlot, kSlotMain, c, pid, user, address, host);
  return 1;
}

int take_main_session(const Connection& c, pid_t pid, const char* user, const char* address, const char* host) {
  // Each round ends the holder it found; a session that registered while
  // the last one ended is ended in turn, so the taker never shares slot 0.
  constexpr int kRounds = 3;
  SessionSlot holder;
  for (int round = 0; round < kRounds; ++round) {
    if (claim_main_session(c, pid, user, address, host, holder) == 1) return 1;
    force_clear_main_session(user, address, host);
  }
  return claim_main_session(c, pid, user, address, host, holder) == 1 ? 1 : -1;
}

int claim_lv_session(const Connection& c, pid_t pid, const char* user, const char* address, const char* host) {
  if (g_table == nullptr) return -1;
  TableLock hold;
  const int slot = free_lv_slot_locked();
  if (slot > 0) fill_session(slot, kSlotLogView, c, pid, user, address, host);
  return slot;
}

void attach_rt_session(int slot, const Connection& c, pid_t pid) {
  if (g_table == nullptr || slot < 0 || slot > 9) return;
  TableLock hold;
  SessionSlot& s = g_table[slot];
  s.rt_conn = slot_conn(c);
  s.rt_pid = pid;
  starts_of(s).rt = start_ticks_of(pid);
  set_flags_last(s, s.flags | kSlotRealTime);
}

int attach_rt_by_token(const char* address, int length, const char* token, const Connection& c, pid_t pid) {
  if (g_table == nullptr) return agent_err_set(AgentError::kSessionIdMismatch);
  TableLock hold;
  if (check_token_locked(address, length, token) != 1) return -1;
  const int slot = token[0] - 'A';
  SessionSlot& s = g_table[slot];
  // The one real-time connection of a session: the one attached before
  // (a console that reconnects) ends, so none outlives the session unseen.
  if ((s.flags & kSlotRealTime) != 0 && s.rt_pid != pid && is_agent_session_child(s.rt_pid) == 1)
    end_session_child(s.rt_pid, starts_of(s).rt);
  s.rt_conn = slot_conn(c);
  s.rt_pid = pid;
  starts_of(s).rt = start_ticks_of(pid);
  set_flags_last(s, s.flags | kSlotRealTime);
  return slot;
}

void register_probe_session(const Connection& c, const char* address, pid_t pid) {
  if (g_table == nullptr) return;
  TableLock hold;
  SessionSlot& s = g_table[kProbeSlot];
  s.session_pid = pid;
  starts_of(s).session = start_ticks_of(pid);
  s.session_conn = slot_conn(c);
  copy_text(s.address, address);
  set_flags_last(s, kSlotProbe);
}

void mark_takeover_notice(const char* user, const char* address, const char* host) {
  if (g_table == nullptr) return;
  TableLock hold;
  mark_takeover_locked(user, address, host);
}

int is_agent_session_child(pid_t pid) {
  // Pids of 3 or less are never ours: init and the kernel's own.
  if (pid <= 3) return 0;
  const pid_t daemon = agent_state().daemon_pid > 1 ? agent_state().daemon_pid : ::getppid();
  if (daemon <= 1) return 0;
  ProcStat st;
  return read_proc_stat(pid, st) == 1 && st.ppid == daemon ? 1 : 0;
}

void end_session_child(pid_t pid, uint64_t start_ticks) { end_read_session_child(pid, start_ticks); }

int end_slot_session(int slot, bool warn_rt) {
  if (g_table == nullptr || slot < 0 || slot >= kSessionSlots) return 0;
  pid_t rt_pid = 0;
  pid_t session_pid = 0;
  SlotStarts starts;
  {
    TableLock hold;
    rt_pid = g_table[slot].rt_pid;
    session_pid = g_table[slot].session_pid;
    starts = g_starts[slot];
  }
  return end_session_children(session_pid, rt_pid, warn_rt, starts);
}

void force_clear_main_session(const char* user, const char* address, const char* host) {
  if (g_table == nullptr) return;
  SessionSlot seen{};
  SlotStarts seen_starts;
  bool stale = false;
  {
    TableLock hold;
    SessionSlot& s = g_table[kMainSlot];
    if ((s.flags & kSlotMain) == 0) return;
    seen = s;
    seen_starts = g_starts[kMainSlot];
    stale = !live_agent_child(s.session_pid) && !live_agent_child(s.rt_pid);
    // A slot left behind by a session that has ended: nobody to end or tell.
    if (stale) {
      std::memset(static_cast<void*>(&s), 0, sizeof s);
      g_starts[kMainSlot] = SlotStarts{};
    } else {
      // Signalled sessions take no new real-time child: their token is
      // void from the step that decides to end them.
      std::memset(s.token, 0, sizeof s.token);
      mark_takeover_locked(user, address, host);
    }
  }
  if (stale) {
    agent_log("CLEAR_SESSION", LogLevel::Info,
              "Main session of [IP=%s(%s), User=%s] was already gone. Its slot is cleared.", seen.address, seen.host,
              seen.user);
    return;
  }
  agent_log("CLEAR_SESSION", LogLevel::Info, "Connection from [IP=%s(%s), User=%s] is disconnected by [%s(%s)] forcely.",
            seen.address, seen.host, seen.user, address != nullptr ? address : "", host != nullptr ? host : "");
  end_session_children(seen.session_pid, seen.rt_pid, true, seen_starts);
  // The old session serves nothing more once its child is gone; one that
  // does not end soon after SIGTERM (a program it waits for, or stopped
  // since) is killed: the taker never waits on it. A change its program
  // makes runs on to its end under the agent's watch.
  if (!wait_children_gone(seen.session_pid, seen.rt_pid, kTakeoverWaitMs)) {
    if (live_agent_child(seen.session_pid)) signal_session_child(seen.session_pid, SIGKILL, seen_starts.session);
    if (live_agent_child(seen.rt_pid)) signal_session_child(seen.rt_pid, SIGKILL, seen_starts.rt);
    wait_children_gone(seen.session_pid, seen.rt_pid, 2000);
  }
  TableLock hold;
  // Only the session that was ended: one registered since (the daemon
  // cleared the slot when it reaped the old child) is not wiped.
  SessionSlot& s = g_table[kMainSlot];
  if (s.session_pid != seen.session_pid) return;
  // A real-time child recorded since the signal ends with the session it
  // belongs to; wiping the slot would leave it serving unlisted.
  if (s.rt_pid != seen.rt_pid) end_session_child(s.rt_pid, g_starts[kMainSlot].rt);
  std::memset(static_cast<void*>(&s), 0, sizeof s);
  g_starts[kMainSlot] = SlotStarts{};
}

void clear_session_by_pid(pid_t pid) {
  if (g_table == nullptr || pid <= 0) return;
  TableLock hold;
  // A session's end ends its real-time child.
  auto end_session = [](SessionSlot& s, uint32_t bit) {
    if ((s.flags & kSlotRealTime) != 0) end_session_child(s.rt_pid, starts_of(s).rt);
    clear_session_half(s, bit);
  };
  SessionSlot& main = g_table[kMainSlot];
  if (main.session_pid == pid) return end_session(main, kSlotMain);
  if (main.rt_pid == pid) return clear_rt_half(main);
  SessionSlot& probe = g_table[kProbeSlot];
  if (probe.session_pid == pid) {
    std::memset(static_cast<void*>(&probe), 0, sizeof probe);
    g_starts[kProbeSlot] = SlotStarts{};
    return;
  }
  for (int i = 1; i <= 9; ++i) {
    SessionSlot& s = g_table[i];
    if (s.session_pid == pid) return end_session(s, kSlotLogView);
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
  if (g_table == nullptr) return agent_err_set(AgentError::kSessionIdMismatch);
  TableLock hold;
  return check_token_locked(address, length, token);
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
