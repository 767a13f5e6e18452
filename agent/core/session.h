// The session table: the one piece of state kvad's processes share. Eleven
// slots in a SysV shared-memory segment that the listening process creates
// before it becomes a daemon; every connection child inherits the
// attachment through fork. Slot 0 is the main session, 1-9 the log-view
// sessions (each with room for an attached real-time connection), 10 the
// last probe or the notice that the main session was taken over.
//
// The segment is made with IPC_PRIVATE, IPC_EXCL and mode 0600: every start
// gets a new, zeroed table that only root can attach, and two agents on one
// host (or two tests) never share or collide. A test finds its agent's
// segment by the creator pid in /proc/sysvipc/shm. The segment is marked
// for removal as soon as it is attached, so it ends with its last user.
//
// Every change and every read of more than one field takes the table's
// lock, a robust process-shared mutex behind the login records: a slot is
// claimed in one step (its check and its registration together), and a
// takeover empties slot 0 only while it still names the child it ended. The
// lock is never held while a socket is written or a child is waited for.
// The logger and a child's closing line read the pids without it.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/conn.h"
#include "core/loginguard.h"

namespace kv {

inline constexpr int kSessionSlots = 11;
inline constexpr int kMainSlot = 0;
inline constexpr int kProbeSlot = 10;
inline constexpr int kSessionTokenLen = 64;

// SessionSlot.flags bits; a slot is free when the whole word is 0.
inline constexpr uint32_t kSlotMain = 1;       // main session (slot 0)
inline constexpr uint32_t kSlotRealTime = 2;   // real-time connection attached (0-9)
inline constexpr uint32_t kSlotProbe = 4;      // probe (slot 10)
inline constexpr uint32_t kSlotLogView = 8;    // log-view session (1-9)
inline constexpr uint32_t kSlotTakeover = 16;  // takeover notice (slot 10)

// What a slot keeps of a Connection, for information only: no pointer is
// ever put into the segment, so nothing of another process's memory can be
// read back from it.
struct SlotConnection {
  uint8_t mode;
  uint8_t pad[3];
  int32_t fd;
};
static_assert(sizeof(SlotConnection) == 8);
static_assert(offsetof(SlotConnection, mode) == 0);
static_assert(offsetof(SlotConnection, fd) == 4);

struct SessionSlot {
  uint32_t flags;
  int32_t session_pid;
  int32_t rt_pid;
  SlotConnection session_conn;
  SlotConnection rt_conn;
  uint8_t reserved;  // never set; the session list reports it
  uint8_t pad1[3];
  int32_t login_time;  // seconds since the epoch, -1 when the clock failed
  char user[32];
  char address[16];  // the console's dotted IPv4 address
  char host[32];     // the host name the console sent at login
  char token[65];    // 64 letters and digits, first the slot letter; NUL
  uint8_t pad2[3];
};
static_assert(sizeof(SessionSlot) == 184);
static_assert(offsetof(SessionSlot, flags) == 0);
static_assert(offsetof(SessionSlot, session_pid) == 4);
static_assert(offsetof(SessionSlot, rt_pid) == 8);
static_assert(offsetof(SessionSlot, session_conn) == 12);
static_assert(offsetof(SessionSlot, rt_conn) == 20);
static_assert(offsetof(SessionSlot, reserved) == 28);
static_assert(offsetof(SessionSlot, login_time) == 32);
static_assert(offsetof(SessionSlot, user) == 36);
static_assert(offsetof(SessionSlot, address) == 68);
static_assert(offsetof(SessionSlot, host) == 84);
static_assert(offsetof(SessionSlot, token) == 116);

struct SessionLockArea {
  pthread_mutex_t mutex;
  MutexHolder holder;  // the process holding the mutex
};

// The kernel's start of a slot's two processes in clock ticks since boot,
// read as each registers: what proves that a pid the slot names is still
// that process, in a clock no step of the wall clock moves (the segment
// lives for one boot only). 0: none recorded.
struct SlotStarts {
  uint64_t session = 0;
  uint64_t rt = 0;
};

inline constexpr std::size_t kSessionTableBytes = sizeof(SessionSlot) * kSessionSlots;
// The segment: the slots, the per-user login failure records, the slots'
// lock, the slots' starts.
static_assert(kSessionTableBytes % alignof(LoginGuardArea) == 0);
static_assert((kSessionTableBytes + kLoginGuardBytes) % alignof(SessionLockArea) == 0);
inline constexpr std::size_t kSessionStartsOffset = kSessionTableBytes + kLoginGuardBytes + sizeof(SessionLockArea);
static_assert(kSessionStartsOffset % alignof(SlotStarts) == 0);
inline constexpr std::size_t kSessionSegmentBytes = kSessionStartsOffset + sizeof(SlotStarts) * kSessionSlots;

// Locks a robust mutex the agent's processes share, and records the holder
// in holder (unlock_shared_mutex clears it). A holder that is a stopped
// child of the agent cannot let go: it is killed, which frees the mutex,
// instead of waited on for ever. False when the mutex cannot be taken.
[[nodiscard]] bool lock_shared_mutex(pthread_mutex_t& mutex, MutexHolder& holder);
void unlock_shared_mutex(pthread_mutex_t& mutex, MutexHolder& holder);

// Creates and attaches the segment: 1, or -1 (logged under "KV_SESSION").
[[nodiscard]] int install_session_manager();
// Zeroes all slots and forgets the login failure records.
void clear_session_table();
// Marks the segment for removal (it goes when the last process detaches).
void remove_session_manager();
// The segment's id, -1 when none is attached.
[[nodiscard]] int session_table_id();
// The attached slots (empty before install_session_manager).
std::span<SessionSlot> session_slots();
// The slots' starts, beside them (empty before install_session_manager).
std::span<SlotStarts> session_slot_starts();

// The slot this process serves (0 main, 1-9 log view); -1 before a login.
[[nodiscard]] int own_session_slot();
void set_own_session_slot(int slot);

// One copy of every slot, taken under the lock (zeroes before install),
// with the slots' starts in starts when given.
std::array<SessionSlot, kSessionSlots> session_snapshot(std::array<SlotStarts, kSessionSlots>* starts = nullptr);

// The lowest free slot among 1-9, or -1.
[[nodiscard]] int find_free_lv_slot();

// A KV_LOGIN's claim of the main session, in one step: 1 when slot 0 was
// free and is now registered to pid; 0 when a main session holds it (a copy
// of its slot in holder), nothing changed.
[[nodiscard]] int claim_main_session(const Connection& c, pid_t pid, const char* user, const char* address, const char* host,
                       SessionSlot& holder);
// A KV_MLOGIN's claim: the main session of whoever holds slot 0 is ended
// (force_clear_main_session), then slot 0 is claimed as above, again for a
// session registered meanwhile. 1 claimed; -1 when the holders would not end.
[[nodiscard]] int take_main_session(const Connection& c, pid_t pid, const char* user, const char* address, const char* host);
// The lowest free log-view slot, registered to pid in the same step: the
// slot, or -1 when all nine are taken (nothing changed).
[[nodiscard]] int claim_lv_session(const Connection& c, pid_t pid, const char* user, const char* address, const char* host);
// The real-time attach in one step: check_session_token, then the slot's
// real-time fields. A real-time child attached before for the same session
// is ended (SIGTERM): a session has one real-time connection. The slot, or
// -1 with check_session_token's errno.
[[nodiscard]] int attach_rt_by_token(const char* address, int length, const char* token, const Connection& c, pid_t pid);

void register_main_session(const Connection& c, pid_t pid, const char* user, const char* address,
                           const char* host);
void register_lv_session(int slot, const Connection& c, pid_t pid, const char* user, const char* address,
                         const char* host);
void attach_rt_session(int slot, const Connection& c, pid_t pid);
void register_probe_session(const Connection& c, const char* address, pid_t pid);
void mark_takeover_notice(const char* user, const char* address, const char* host);
// The pid is a process the agent started for a console connection (a
// child of the agent's listening process): 1, else 0.
[[nodiscard]] int is_agent_session_child(pid_t pid);
// Asks the agent's session child pid to end (SIGTERM), or kills it when it
// is stopped and could not act on that, while it is the process that
// started at start_ticks (its slot's record); any other pid is left alone.
void end_session_child(pid_t pid, uint64_t start_ticks);
// Ends the session that slot names: SIGTERM to its real-time child, then to
// its session child (SIGKILL to one that is stopped, which could not act on
// it), each only while it is still the agent's own session
// child (a recorded pid may since belong to any other process). With
// warn_rt the real-time child first gets SIGUSR2 and a second to tell its
// console. The number of children that were still there; 0: the session
// was already gone. The slot itself is left as it is.
[[nodiscard]] int end_slot_session(int slot, bool warn_rt);
// Ends the current main session for the taker: signals its children (kills
// a stopped one at once), waits until they are gone (SIGKILL after
// kTakeoverWaitMs, whatever the session does), then empties slot 0
// if it still names the session child it signalled (ending a real-time
// child recorded there since; the token attaches none from the signal on).
// A slot whose children
// are gone is only emptied and logged. Nothing when slot 0 holds no main
// session.
void force_clear_main_session(const char* user, const char* address, const char* host);
inline constexpr int kTakeoverWaitMs = 1000;
// Clears what a finished child held (the first match decides). A session's
// real-time child ends with it: it is sent SIGTERM here.
void clear_session_by_pid(pid_t pid);
// The closing log line of the session that pid served.
void log_session_close(pid_t pid);
// The real-time attach check: 1, or -1 with errno 10025 (slot letter or
// inactive slot, or wrong token), 10024 (length not 64), 10026 (address).
[[nodiscard]] int check_session_token(const char* address, int length, const char* token);

// Makes this process a security-officer process in the module: 1 when it
// is (now) one, 0 otherwise (logged under "SET_SO").
int set_so_process();

}  // namespace kv
