// The agent's own changes of a host account's shadow entry: lock, ageing,
// expiry and a new MD5-crypt password, each one rewrite of /etc/shadow under
// the password-file lock; and the check of a password against the stored
// hash with libcrypt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "kv/accounts.h"

namespace kv {

// The console's reference to a host account: by UID when uid is not -1,
// else by name; the operations that find the account fill in the rest.
struct AccountKey {
  int32_t uid = -1;
  std::string name;  // "" when absent
  std::optional<std::string> old_password;
  std::optional<std::string> new_password;
  int32_t option = -1;
};

// Bits of the console's account flags.
inline constexpr int32_t kAcctFlagMustChange = 0x800000;  // last change day 0
inline constexpr int32_t kAcctFlagNoAgeing = 0x10000;     // min, max and warn empty

// set_shadow_expire modes.
inline constexpr int kExpireIfPassed = 1;
inline constexpr int kExpireAlways = 2;

// Days since the epoch now; 0 when the clock reads negative.
[[nodiscard]] int64_t shadow_today();

// The password-file lock the host's own tools take (fcntl on
// /etc/.pwd.lock), waited for 4 s at most by the clock; anything but a file
// at its name goes first (clear_non_regular). locked() tells whether it is held.
class PasswdLock {
 public:
  PasswdLock();
  ~PasswdLock();
  PasswdLock(const PasswdLock&) = delete;
  PasswdLock& operator=(const PasswdLock&) = delete;
  [[nodiscard]] bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The host's account files (/etc/shadow, /etc/group, /etc/gshadow) as the
// agent rewrites them, under PasswdLock. Read whole with its mode: 0; -1
// with errno.
[[nodiscard]] int read_account_file(const char* abs_path, std::string& text, mode_t& mode);

// fd's content from where it stands, as text: 0; -1 with errno.
[[nodiscard]] int read_fd_text(int fd, std::string& text);
// Replaces it through the temporary file tmp_abs, keeping the previous one
// as backup_abs (through its fixed temporary, writer_temp_path), its mode and owner kept: 0;
// -1 with errno, the file as it was.
[[nodiscard]] int replace_account_file(const char* abs_path, std::string_view text, mode_t mode, const char* tmp_abs,
                         const char* backup_abs);
// The file's lines without their newlines (a last line without one too).
std::vector<std::string_view> account_file_lines(std::string_view text);

// Results of the writers: 1 done; 0 the file or the lock failed (errno the
// system's, /etc/shadow as it was); -1 no such account (errno 10049) or no
// shadow entry for it (errno 10023 "User not found"; nothing is locked or
// set, so no caller may report it done).

[[nodiscard]] int lock_shadow_password(AccountKey& key);
[[nodiscard]] int set_shadow_min_max(const std::string& login, int32_t min, int32_t max);
[[nodiscard]] int set_shadow_expire(const std::string& login, int64_t expire_seconds, int32_t warn, int32_t flags, int mode);
// by_uid: the key's UID finds the account, else its name. An absent new
// password is the empty one. A "$1$" hash keeps its salt.
[[nodiscard]] int set_shadow_password(AccountKey& key, bool by_uid);

// The fields a request sets on one account, all in one rewrite of its
// line, each as its own setter above would set it, in their order: expiry,
// warning and last change (in expire_mode), minimum and maximum, password.
// -1 and nullopt: not given.
struct ShadowFields {
  int64_t expire = -1;  // seconds; 0 empties the expiry
  int expire_mode = kExpireAlways;
  int32_t warn = -1, flags = -1, min = -1, max = -1;
  std::optional<std::string> password;  // clear text
  bool any() const {
    return expire != -1 || warn != -1 || flags != -1 || min != -1 || max != -1 || password.has_value();
  }
};
// Sets f on login's entry in one rewrite of /etc/shadow. With expected,
// only while that line is still exactly the text expected (compared under
// the lock); otherwise nothing is written: 0 with errno ESTALE. before and
// written, when given, get the line as it was and as it was written.
// Results as the setters above.
[[nodiscard]] int set_shadow_fields(const std::string& login, const ShadowFields& f,
                                    const std::string* expected = nullptr, std::string* before = nullptr,
                                    std::string* written = nullptr);
// login's entry as /etc/shadow holds it, without its newline: 1; 0 when
// there is none; -1 with errno when the file cannot be read.
[[nodiscard]] int read_shadow_line(const std::string& login, std::string& line);
// Puts login's line back to line, only while it is still exactly
// expected (the put-back of the agent's own write, never of a later
// writer's): 1; 0 with errno ESTALE when it is not, or the file or the lock
// failed; -1 with errno 10023 when the entry is gone.
[[nodiscard]] int put_back_shadow_line(const std::string& login, const std::string& expected,
                                       const std::string& line);

// 1 the password gives the stored hash; 0 it does not; -1 no account, no
// shadow entry, or a hash libcrypt cannot compute.
[[nodiscard]] int verify_shadow_password(int32_t uid, const std::string& password);

// A shadow entry as a line of the file (empty fields for -1).
std::string shadow_line(const ShadowInfo& s);

}  // namespace kv
