#include "admin/shadow.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <memory>
#include <string_view>

#include "admin/md5crypt.h"
#include "core/messages.h"
#include "kv/fileutil.h"
#include "kv/hostpath.h"
#include "kv/pf.h"

namespace kv {
namespace {

constexpr const char* kShadow = "/etc/shadow";
constexpr const char* kShadowTmp = "/etc/stmp";
constexpr const char* kShadowOld = "/etc/shadow.old";
constexpr const char* kPasswdLockFile = "/etc/.pwd.lock";
// Four tries of a second each, as the account programs' own lock waits.
constexpr int kLockWaitMs = 4000;

using ShadowChange = std::function<void(ShadowInfo&)>;

int no_account() {
  errno = static_cast<int>(AgentError::kSystemUserNotFound);
  return -1;
}

// The change of the account's line: 1 with the new line in out; 0 (errno
// set) refuses it, and nothing is written.
using LineChange = std::function<int(std::string_view line, std::string& out)>;

// The one rewrite every writer goes through: the first line of login
// changed, every other line copied as it is, the file replaced under the
// lock. An account without an entry changes nothing and gives missing (-1
// with errno 10023 unless said otherwise).
int rewrite_shadow_line(const std::string& login, const LineChange& change, int missing = -1) {
  PasswdLock lock;
  if (!lock.locked()) return 0;
  std::string text;
  mode_t mode = 0;
  if (read_account_file(kShadow, text, mode) != 0) return 0;
  std::string out;
  out.reserve(text.size() + 64);
  bool changed = false;
  for (const std::string_view line : account_file_lines(text)) {
    const std::size_t colon = line.find(':');
    if (!changed && colon != std::string_view::npos && line.substr(0, colon) == login) {
      std::string replaced;
      if (const int r = change(line, replaced); r != 1) return r;
      out += replaced;
      changed = true;
    } else {
      out.append(line);
    }
    out += '\n';
  }
  if (!changed) {
    // Nothing was aged or set: not a success.
    if (missing == 1) return 1;
    errno = static_cast<int>(AgentError::kUserNotFound);
    return -1;
  }
  return replace_account_file(kShadow, out, mode, kShadowTmp, kShadowOld) == 0 ? 1 : 0;
}

// The same with the entry parsed: change edits it.
int rewrite_shadow(const std::string& login, const ShadowChange& change, int missing = -1) {
  return rewrite_shadow_line(
      login,
      [&](std::string_view line, std::string& out) {
        std::optional<ShadowInfo> entry = parse_shadow_line(line);
        if (!entry) {
          errno = EINVAL;
          return 0;
        }
        change(*entry);
        out = shadow_line(*entry);
        return 1;
      },
      missing);
}

// -1 leaves a field, 0 empties it, anything else is stored.
void set_days(long& field, int32_t value) {
  if (value == -1) return;
  field = value == 0 ? -1 : value;
}

// Expiry, warning and last change as set_shadow_expire sets them.
void set_expiry(ShadowInfo& s, int64_t expire_seconds, int32_t warn, int32_t flags, int mode, int64_t today) {
  if (expire_seconds != -1) {
    // An empty expiry (-1) counts as passed.
    const bool passed = today != 0 && today > s.expire;
    if (mode == kExpireAlways || (mode == kExpireIfPassed && passed))
      s.expire = expire_seconds == 0 ? -1 : static_cast<long>(expire_seconds / 86400);
  }
  set_days(s.warn_days, warn);
  if (flags != -1) s.last_change = (flags & kAcctFlagMustChange) ? 0 : static_cast<long>(today);
}

// A new password as set_shadow_password sets it: a "$1$" hash keeps its
// salt; a last change of 0 still asks for a change at the next login.
void set_password(ShadowInfo& s, const std::string& password, int64_t today) {
  s.hash = s.hash.starts_with("$1$") ? md5_crypt(password, s.hash) : md5_crypt_new_salt(password);
  if (s.last_change != 0) s.last_change = static_cast<long>(today);
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

int read_account_file(const char* abs_path, std::string& text, mode_t& mode) {
  // A FIFO planted at the name must not hold the writer, and its lock, up.
  struct stat st {};
  UniqueFd fd(open_regular(host_path(abs_path).c_str(), 0, &st));
  if (fd.get() < 0) return -1;
  mode = st.st_mode & 07777;
  return read_fd_text(fd.get(), text);
}

int read_fd_text(int fd, std::string& text) {
  text.clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

int replace_account_file(const char* abs_path, std::string_view text, mode_t mode, const char* tmp_abs,
                         const char* backup_abs) {
  return atomic_write_file_via(host_path(abs_path), text, mode, host_path(tmp_abs), host_path(backup_abs));
}

std::vector<std::string_view> account_file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

int64_t shadow_today() {
  const std::time_t now = std::time(nullptr);
  return now < 0 ? 0 : static_cast<int64_t>(now) / 86400;
}

PasswdLock::PasswdLock() {
  const std::string path = host_path(kPasswdLockFile);
  const auto open = [&path] { return open_own_lock_file(path, O_WRONLY, 0600); };
  // A classic record lock, as the system's account programs take it; the
  // bound is counted by the clock, which a loaded machine's pauses overrun.
  // Held on the file the name leads to once locked.
  const int64_t deadline = monotonic_ms() + kLockWaitMs;
  const auto take = [deadline](int fd) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    return lock_wait_until([&] { return ::fcntl(fd, F_SETLK, &fl); }, deadline);
  };
  fd_ = lock_named_file(path, open, take, deadline);
}

PasswdLock::~PasswdLock() {
  if (fd_ >= 0) {
    const int e = errno;
    ::close(fd_);  // releases the lock
    errno = e;
  }
}

std::string shadow_line(const ShadowInfo& s) {
  std::string line = s.name + ":" + s.hash;
  for (long v : {s.last_change, s.min_days, s.max_days, s.warn_days, s.inactive_days, s.expire, s.flag}) {
    line += ':';
    if (v != -1) line += std::to_string(v);
  }
  return line;
}

int lock_shadow_password(AccountKey& key) {
  const std::optional<Account> acct = account_by_uid(static_cast<uid_t>(key.uid));
  if (key.uid == -1 || !acct) return no_account();
  key.name = acct->name;
  // An account without a shadow entry has no hash here to lock: done, as
  // nothing is changed.
  return rewrite_shadow(acct->name, [](ShadowInfo& s) { s.hash = "!!"; }, 1);
}

int set_shadow_min_max(const std::string& login, int32_t min, int32_t max) {
  if (!account_by_name(login)) return no_account();
  return rewrite_shadow(login, [&](ShadowInfo& s) {
    set_days(s.min_days, min);
    set_days(s.max_days, max);
  });
}

int set_shadow_expire(const std::string& login, int64_t expire_seconds, int32_t warn, int32_t flags, int mode) {
  if (!account_by_name(login)) return no_account();
  const int64_t today = shadow_today();
  return rewrite_shadow(login, [&](ShadowInfo& s) { set_expiry(s, expire_seconds, warn, flags, mode, today); });
}

int set_shadow_password(AccountKey& key, bool by_uid) {
  const std::optional<Account> acct =
      by_uid ? (key.uid == -1 ? std::nullopt : account_by_uid(static_cast<uid_t>(key.uid))) : account_by_name(key.name);
  if (!acct) return no_account();
  key.name = acct->name;
  key.uid = static_cast<int32_t>(acct->uid);
  const std::string password = key.new_password.value_or("");
  const int64_t today = shadow_today();
  return rewrite_shadow(acct->name, [&](ShadowInfo& s) { set_password(s, password, today); });
}

int set_shadow_fields(const std::string& login, const ShadowFields& f, const std::string* expected,
                      std::string* before, std::string* written) {
  if (!account_by_name(login)) return no_account();
  const int64_t today = shadow_today();
  return rewrite_shadow_line(login, [&](std::string_view line, std::string& out) {
    if (expected != nullptr && line != *expected) {
      errno = ESTALE;
      return 0;
    }
    std::optional<ShadowInfo> s = parse_shadow_line(line);
    if (!s) {
      errno = EINVAL;
      return 0;
    }
    set_expiry(*s, f.expire, f.warn, f.flags, f.expire_mode, today);
    set_days(s->min_days, f.min);
    set_days(s->max_days, f.max);
    if (f.password) set_password(*s, *f.password, today);
    out = shadow_line(*s);
    if (before != nullptr) *before = line;
    if (written != nullptr) *written = out;
    return 1;
  });
}

int read_shadow_line(const std::string& login, std::string& line) {
  std::string text;
  mode_t mode = 0;
  if (read_account_file(kShadow, text, mode) != 0) return -1;
  for (const std::string_view l : account_file_lines(text)) {
    const std::size_t colon = l.find(':');
    if (colon != std::string_view::npos && l.substr(0, colon) == login) {
      line = l;
      return 1;
    }
  }
  return 0;
}

int put_back_shadow_line(const std::string& login, const std::string& expected, const std::string& line) {
  return rewrite_shadow_line(login, [&](std::string_view now, std::string& out) {
    if (now != expected) {
      errno = ESTALE;
      return 0;
    }
    out = line;
    return 1;
  });
}

int verify_shadow_password(int32_t uid, const std::string& password) {
  const std::optional<Account> acct = uid == -1 ? std::nullopt : account_by_uid(static_cast<uid_t>(uid));
  if (!acct) return no_account();
  const std::optional<ShadowInfo> sp = shadow_by_name(acct->name);
  if (!sp) return -1;
  auto data = std::make_unique<crypt_data>();
  const char* hash = ::crypt_r(password.c_str(), sp->hash.c_str(), data.get());
  if (hash == nullptr || hash[0] == '*') return -1;
  return equal_in_constant_time(hash, sp->hash) ? 1 : 0;
}

}  // namespace kv
