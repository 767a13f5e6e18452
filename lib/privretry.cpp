/*
 * Wraps filesystem calls so that a call failing with EACCES raises the process's privilege once
 * and is then tried a second time. Every wrapper goes through one shared operations table, which
 * default_priv_fs_ops fills with the plain system calls and raise_privilege. The table is looked
 * up on each call, so replacing an entry changes what every wrapper does from then on.
 * raise_privilege acts only for the exact tag and an effective uid of 0. It does nothing more when
 * the module is not running or the role is already held.
 */
#include "kv/privretry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/label.h"

namespace kv {

namespace detail {

// Each entry forwards straight to the matching libc call, so the defaults add nothing beyond the
// retry done around them.
PrivFsOps default_priv_fs_ops() {
  return PrivFsOps{
      [](const char* a, const char* b) { return ::rename(a, b); },
      [](const char* p) { return ::unlink(p); },
      [](const char* p, mode_t m) { return ::mkdir(p, m); },
      [](const char* p, mode_t m) { return ::creat(p, m); },
      [](const char* p, const char* m) { return std::fopen(p, m); },
      [](const char* p, int f, mode_t m) { return ::open(p, f, m); },
      [](const char* p, struct stat* st) { return ::stat(p, st); },
      &raise_privilege,
  };
}

PrivFsOps& priv_fs_ops() {
  // A function-local static is built on the first call, before any wrapper uses it. It is returned
  // by reference so its entries can be swapped.
  static PrivFsOps ops = default_priv_fs_ops();
  return ops;
}

}  // namespace detail

namespace {

constexpr const char* kRaiseTag = "_set_";

// The two overloads let retry_once judge failure for int-returning calls (negative) and for
// FILE*-returning calls (null) alike.
bool failed(int r) { return r < 0; }
bool failed(FILE* f) { return f == nullptr; }

// One attempt; after EACCES one raise and one more attempt.
template <class Call>
auto retry_once(Call call) {
  auto r = call();
  // Only EACCES leads to a raise; ENOENT, for example, returns at once. The raise's own result is
  // ignored, and the caller gets the second attempt's result.
  if (failed(r) && errno == EACCES) {
    detail::priv_fs_ops().raise_fn(kRaiseTag);
    r = call();
  }
  return r;
}

}  // namespace

int raise_privilege(const char* tag) {
  // Any other tag, null included, is refused before uid or module state are looked at.
  if (tag == nullptr || std::strcmp(tag, kRaiseTag) != 0) return -1;
  if (::geteuid() != 0) return -1;
  // These two cases report success without relabeling anything.
  if (kmod_get_state() != kModRunning) return 0;
  if (get_own_role() == kRoleSO) return 0;
  return set_process_label(::getpid(), kRoleSO, 1, 1) == 0 ? 0 : -1;
}

int priv_rename(const char* from, const char* to) {
  return retry_once([&] { return detail::priv_fs_ops().rename_fn(from, to); });
}

int priv_unlink(const char* path) {
  return retry_once([&] { return detail::priv_fs_ops().unlink_fn(path); });
}

int priv_mkdir(const char* path, mode_t mode) {
  return retry_once([&] { return detail::priv_fs_ops().mkdir_fn(path, mode); });
}

int priv_creat(const char* path, mode_t mode) {
  return retry_once([&] { return detail::priv_fs_ops().creat_fn(path, mode); });
}

FILE* priv_fopen(const char* path, const char* mode) {
  return retry_once([&] { return detail::priv_fs_ops().fopen_fn(path, mode); });
}

int priv_open(const char* path, int flags, mode_t mode) {
  return retry_once([&] { return detail::priv_fs_ops().open_fn(path, flags, mode); });
}

int priv_open2(const char* path, int flags) {
  return retry_once([&] { return detail::priv_fs_ops().open_fn(path, flags, 0); });
}

int priv_stat(const char* path, struct stat* st) {
  return retry_once([&] { return detail::priv_fs_ops().stat_fn(path, st); });
}

int priv_open_regular(const char* path, int flags, struct stat* st) {
  return keep_regular(priv_open2(path, kOpenReadNoWait | flags), st);
}

FILE* priv_fopen_regular(const char* path, int flags) {
  // UniqueFd closes the descriptor if fdopen fails. It is released only on success, when the FILE
  // has taken it over.
  UniqueFd fd(priv_open_regular(path, flags));
  if (fd.get() < 0) return nullptr;
  FILE* f = ::fdopen(fd.get(), "r");
  if (f != nullptr) fd.release();
  return f;
}

}  // namespace kv
