// Login failures that outlive one connection, kept per user for all of the
// agent's connection children: the wrong security passwords since the user's
// last good login (so reconnecting does not start the count again), and a
// lock that could not be written to kvpasswd yet (the user stays refused
// until it is). The records lie in the session segment behind the slots and
// are taken under a process-shared mutex; a child that dies holding it does
// not block the others.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kv {

inline constexpr int kLoginGuardUsers = 64;

// Who holds a shared mutex: its pid and its start in clock ticks since
// boot, so a pid a dead holder left is never taken for a later process.
struct MutexHolder {
  int32_t pid;  // 0: none, or not recorded yet
  int32_t pad;
  uint64_t start;
};

struct LoginGuardEntry {
  char user[32];           // "" for a free entry
  int32_t secpw_failures;  // wrong security passwords since the last good login
  int32_t lock_pending;    // 1: locked here, not yet in kvpasswd
  int64_t last_use;        // the oldest unlocked entry gives way to a new user
};

struct LoginGuardArea {
  pthread_mutex_t mutex;
  int32_t ready;       // the mutex has been made process-shared
  MutexHolder holder;  // the process holding the mutex (lock_shared_mutex)
  int64_t uses;
  LoginGuardEntry entries[kLoginGuardUsers];
};

inline constexpr std::size_t kLoginGuardBytes = sizeof(LoginGuardArea);

// Prepares an area (the session table's start-up): no records, and a
// process-shared mutex.
void login_guard_init(void* area);
// Points the records at area; nullptr returns to a private area of this
// process (a test without a session segment).
void login_guard_attach(void* area);

// Forgets every record (a new agent, or a test of its own).
void login_guard_clear();

// Adds one wrong security password for user: the count now.
[[nodiscard]] int login_guard_add_secpw_failure(std::string_view user);
// The count, 0 for a user without one.
[[nodiscard]] int login_guard_secpw_failures(std::string_view user);
// A good login or a recorded lock: the count starts again.
void login_guard_clear_secpw_failures(std::string_view user);

// The lock decided but not recorded in kvpasswd.
void login_guard_set_lock_pending(std::string_view user, bool pending);
[[nodiscard]] bool login_guard_lock_pending(std::string_view user);

}  // namespace kv
