/*
 * Keeps, for each user name, a count of failed security-password attempts and a lock-pending flag.
 * They are held in a fixed table guarded by a process-shared robust mutex. Once login_guard_attach
 * points the module at an area, every call works on it, so processes sharing that memory share the
 * counts. Before that, a private area is used, initialised on first use. Each public call holds
 * the mutex through Locked for its whole lookup and update. Entries are made on demand and reuse
 * the least recently used entry that has no pending lock.
 */
#include "core/loginguard.h"

#include <cerrno>
#include <cstring>

#include "core/session.h"

namespace kv {
namespace {

LoginGuardArea g_private{};
LoginGuardArea* g_area = nullptr;

// An attached area always wins, and the private one is set up only while its ready flag is still
// 0.
LoginGuardArea& area() {
  if (g_area != nullptr) return *g_area;
  if (g_private.ready == 0) login_guard_init(&g_private);
  return g_private;
}

// Holds the area's mutex; a holder that died leaves the records as they were,
// which is consistent enough for counts. A stopped one is not waited on.
class Locked {
 public:
  // held_ records whether the lock was taken. When it was not, the caller's body still runs and
  // the destructor does not unlock.
  explicit Locked(LoginGuardArea& a) : a_(a), held_(lock_shared_mutex(a_.mutex, a_.holder)) {}
  ~Locked() {
    if (held_) unlock_shared_mutex(a_.mutex, a_.holder);
  }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  LoginGuardArea& a_;
  bool held_ = false;
};

// An entry whose name starts with NUL is free, so an empty user name never matches one.
bool names(const LoginGuardEntry& e, std::string_view user) {
  return e.user[0] != '\0' && std::string_view(e.user, ::strnlen(e.user, sizeof e.user)) == user;
}

LoginGuardEntry* find(LoginGuardArea& a, std::string_view user) {
  for (LoginGuardEntry& e : a.entries)
    if (names(e, user)) return &e;
  return nullptr;
}

// The user's entry, made when missing: a free one, else the least recently
// used one without a pending lock. nullptr for a name that does not fit or a
// table full of pending locks.
LoginGuardEntry* find_or_make(LoginGuardArea& a, std::string_view user) {
  // The name must be shorter than the field, so the zeroed entry always leaves a NUL after it.
  if (user.empty() || user.size() >= sizeof(LoginGuardEntry::user)) return nullptr;
  if (LoginGuardEntry* e = find(a, user)) {
    e->last_use = ++a.uses;
    return e;
  }
  LoginGuardEntry* pick = nullptr;
  // The first free entry ends the search. Otherwise the smallest last_use without a pending lock
  // wins: among uses 5, 2 and 9, the entry with 2 is taken.
  for (LoginGuardEntry& e : a.entries) {
    if (e.user[0] == '\0') {
      pick = &e;
      break;
    }
    if (e.lock_pending == 0 && (pick == nullptr || e.last_use < pick->last_use)) pick = &e;
  }
  if (pick == nullptr) return nullptr;
  *pick = LoginGuardEntry{};
  std::memcpy(pick->user, user.data(), user.size());
  pick->last_use = ++a.uses;
  return pick;
}

}  // namespace

void login_guard_init(void* where) {
  auto* a = static_cast<LoginGuardArea*>(where);
  // Zeroing also leaves ready at 0 until the mutex is initialised at the end.
  std::memset(static_cast<void*>(a), 0, sizeof *a);
  pthread_mutexattr_t attr;
  ::pthread_mutexattr_init(&attr);
  ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(&a->mutex, &attr);
  ::pthread_mutexattr_destroy(&attr);
  a->ready = 1;
}

void login_guard_attach(void* where) { g_area = static_cast<LoginGuardArea*>(where); }

void login_guard_clear() {
  LoginGuardArea& a = area();
  Locked hold(a);
  for (LoginGuardEntry& e : a.entries) e = LoginGuardEntry{};
  a.uses = 0;
}

int login_guard_add_secpw_failure(std::string_view user) {
  LoginGuardArea& a = area();
  Locked hold(a);
  LoginGuardEntry* e = find_or_make(a, user);
  // With no entry to be had, nothing is stored and 1 is returned, as for a first failure.
  return e != nullptr ? ++e->secpw_failures : 1;
}

int login_guard_secpw_failures(std::string_view user) {
  LoginGuardArea& a = area();
  Locked hold(a);
  const LoginGuardEntry* e = find(a, user);
  return e != nullptr ? e->secpw_failures : 0;
}

void login_guard_clear_secpw_failures(std::string_view user) {
  LoginGuardArea& a = area();
  Locked hold(a);
  if (LoginGuardEntry* e = find(a, user)) e->secpw_failures = 0;
}

void login_guard_set_lock_pending(std::string_view user, bool pending) {
  LoginGuardArea& a = area();
  Locked hold(a);
  // Clearing the flag never makes an entry; only setting it does.
  LoginGuardEntry* e = pending ? find_or_make(a, user) : find(a, user);
  if (e != nullptr) e->lock_pending = pending ? 1 : 0;
}

bool login_guard_lock_pending(std::string_view user) {
  LoginGuardArea& a = area();
  Locked hold(a);
  const LoginGuardEntry* e = find(a, user);
  return e != nullptr && e->lock_pending != 0;
}

}  // namespace kv
