// secpwchange: a security user changes their own security password, after
// proving the old one; too many wrong tries lock the security account.
// While the module is not loaded, root sets the first security password of
// a named user.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/label.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/pwtoken.h"
#include "kv/securelog.h"
#include "kv/spw.h"
#include "tool_frame.h"

namespace {

using kv::SecPasswdEntry;

constexpr kv::tool::ToolInfo kTool{.name = "secpwchange",
                                   .version = {3, 0, 1},
                                   .name_message = kv::tool::NameMessage::kReportBare,
                                   .access = kv::tool::Access::kOwn,
                                   .mls_paths = false};
constexpr int kNewPasswordTries = 5;

// A password in a buffer that is wiped when it goes.
struct Secret {
  char text[16] = {};
  ~Secret() { ::explicit_bzero(text, sizeof text); }
};

void say(const char* text) { std::fputs(text, stderr); }

[[noreturn]] void done(int status) {
  std::fflush(nullptr);
  std::exit(status);
}

void print_simple_password_warning(const char* must) {
  std::printf("WARN : Input password is very simple.\nSecurity password %s at least one of alpha-numeric character,\n"
              "and special characters.\n\n",
              must);
  std::fflush(stdout);
}

// The record of a freshly chosen password.
SecPasswdEntry new_record(const char* name, const uint8_t token[kv::kPwTokenLen], int fail_limit) {
  SecPasswdEntry rec{};
  std::strncpy(rec.name, name, sizeof rec.name - 1);
  std::memcpy(rec.token, token, kv::kPwTokenLen);
  rec.fail_limit = static_cast<uint8_t>(fail_limit);
  rec.format_marker = kv::kSpwFormatToken;
  rec.flags = 0;
  rec.change_time = static_cast<int32_t>(::time(nullptr));
  return rec;
}

// The texts that differ between the two ways a new password is chosen.
struct NewPasswordTexts {
  const char* no_input;
  const char* simple_must;
  const char* no_token;
};
constexpr NewPasswordTexts kResetTexts{"Error : Cannot read password from input.\n", "must contain",
                                       "Error : Fail to encrypt input password.\n"
                                       "        Re-try input security password.\n\n"};
constexpr NewPasswordTexts kChangeTexts{"Error : Cannot read password from input.\n\n", "must be contained",
                                        "Error : Fail to encrypt input password.\n\n"};

// Asks for a new password (twice) and makes its record: 1 with rec filled;
// -1 for a password refused (said why, ask again); 0 at the end of input.
int read_new_password(const char* name, int fail_limit, const NewPasswordTexts& texts, SecPasswdEntry& rec) {
  Secret pw;
  const int got = kv::spw_prompt_new(pw.text);
  if (got == 0) {
    say(texts.no_input);
    return 0;
  }
  if (got < 0) {
    std::fprintf(stderr, "WARN : %s.\n\n", kv::errtab_text(errno, kv::kLangEnglish));
    return -1;
  }
  if (kv::spw_check_complexity(pw.text) != 1) {
    print_simple_password_warning(texts.simple_must);
    return -1;
  }
  uint8_t token[kv::kPwTokenLen];
  if (kv::pwtoken_make(name, pw.text, nullptr, 0, token, sizeof token) != 1) {
    say(texts.no_token);
    return -1;
  }
  rec = new_record(name, token, fail_limit);
  ::explicit_bzero(token, sizeof token);
  return 1;
}

// Stores rec in place of the record seen when the old password was checked,
// under kvpasswd's write lock from the second look to the rewrite: a record
// another writer changed meanwhile (locked, reset) is not overwritten, and
// the store fails with EAGAIN. 1 stored, else not.
int store_record(const SecPasswdEntry& rec, const SecPasswdEntry& seen) {
  const kv::PfListLock lock(kv::spw_db_path());
  if (!lock.held()) return -1;
  errno = 0;
  const SecPasswdEntry* now = kv::spw_find(rec.name);
  if (now == nullptr) {
    if (errno == 0) errno = ENOENT;
    return -1;
  }
  if (now->flags != seen.flags || now->format_marker != seen.format_marker ||
      std::memcmp(now->token, seen.token, sizeof seen.token) != 0) {
    errno = EAGAIN;
    return -1;
  }
  // Only the password is this change's own: a limit set meanwhile stays.
  SecPasswdEntry store = rec;
  if (now->fail_limit != seen.fail_limit) store.fail_limit = now->fail_limit;
  const int r = kv::spw_update(&store);
  ::explicit_bzero(&store, sizeof store);
  return r;
}

// Root without the module: the first password of a user whose record asks for one.
int secpwchange_reset_user(const char* user) {
  if (!kv::account_by_name(user)) {
    std::fprintf(stderr, "Error : System user '%s' is not found!\n", user);
    say("        Exit change security password..\n");
    return 1;
  }
  kv::tool::require_root();
  if (kv::spw_init_paths() != 1) {
    std::printf("Error : Fail to get security file path.\n");
    say("        Exit change security password..\n");
    return 1;
  }
  errno = 0;
  const SecPasswdEntry* found = kv::spw_find(user);
  if (found == nullptr) {
    if (errno == kv::lerr::kPasswdRecord) {
      say("Error : Invalid data in security password file.\n");
    } else {
      std::fprintf(stderr, "Error : Security user '%s' is not found.\n", user);
    }
    say("        Exit change security password..\n");
    return 1;
  }
  if (found->flags != kv::kSpwFlagMustSet) {
    say("Error : Invalid security password flag.\n");
    std::fprintf(stderr, "        Cannot change security password for user '%s'.\n", user);
    return 1;
  }
  const SecPasswdEntry seen = *found;
  for (;;) {
    SecPasswdEntry rec;
    const int got = read_new_password(user, 0, kResetTexts, rec);
    if (got == 0) return 1;
    if (got < 0) continue;
    if (store_record(rec, seen) != 1) {
      std::fprintf(stderr, "Error : Fail to save security password : %s.\n\n", kv::errtab_text(errno, kv::kLangEnglish));
      return 1;
    }
    return 0;
  }
}

// The old password against the record: the system password while the
// record has no token of its own, else the token.
bool old_password_matches(const SecPasswdEntry& rec, const char* name, const char* password) {
  if ((rec.flags & kv::kSpwFlagMustSet) || rec.format_marker == 0) {
    const auto shadow = kv::shadow_by_name(name);
    if (!shadow) {
      say("User is not found in System Password Entry.\n\n");
      done(1);
    }
    return kv::spw_verify_crypt(shadow->hash.c_str(), password) == 1;
  }
  return kv::pwtoken_verify(name, password, nullptr, 0, rec.token) == 1;
}

// New passwords until one is stored in place of seen: 0 stored, 1 not.
int choose_new_password(const char* name, int uid, int fail_limit, const SecPasswdEntry& seen) {
  for (int tries = 0; tries < kNewPasswordTries; ++tries) {
    SecPasswdEntry rec;
    const int got = read_new_password(name, fail_limit, kChangeTexts, rec);
    if (got == 0) return 1;
    if (got < 0) continue;
    if (store_record(rec, seen) != 1) {
      const char* why = kv::errtab_text(errno, kv::kLangEnglish);
      std::printf("\n %s (%s) \n\n", "", why);
      std::fflush(stdout);
      std::fprintf(stderr, "Error: Fail to save security password: %s.\n\n", why);
      return 1;
    }
    char text[128];
    std::snprintf(text, sizeof text, "Security password of a User %s(%d) is successfully changed.", name, uid);
    std::printf("\n%s\n\n", text);
    kv::tool::log_event("%s", text);
    return 0;
  }
  say("Error : Too many failed.\n\n");
  return 1;
}

int secpwchange_user(int argc, char** argv) {
  const int parent_role = kv::get_parent_role();
  if (parent_role == kv::kRoleSO) {
    std::printf("%s : You are already logged in SO (root).\n      You must change your security password in user.\n\n",
                kTool.name);
    return 0;
  }
  if (parent_role != kv::kRoleMU && parent_role != kv::kRoleMSA && parent_role != kv::kRoleMSO) {
    errno = EACCES;
    kv::err_report("%s", kTool.name);
    return 1;
  }
  if (argc == 2 && std::strncmp(argv[1], "-v", 2) == 0) {
    kv::tool::print_banner();
    std::printf("Change Security Password for Korvandel. \n\n");
    return 1;
  }
  if (parent_role != kv::kRoleMSO && kv::set_process_label(::getpid(), kv::kRoleMSO, 1, 1) != 0) {
    say("Error : Fail to set security lable on current process.\n\n");
    return 1;
  }
  const uid_t uid = ::getuid();
  const auto account = kv::account_by_uid(uid);
  if (!account) {
    say("Error : Fail to get system user's information.\n\n");
    return 1;
  }
  kv::MlsUserEntry user{};
  if (kv::_sys_get_mu(&user, static_cast<int>(uid)) != 0) {
    say(errno == ESRCH ? "Error : You are not a Security User.\n\n" : "Error : Fail to get Security User information.\n\n");
    return 1;
  }
  kv::tool::require_root();
  kv::tool::init_securelog();
  // An officer of the console may fail without locking himself out.
  const bool lock_on_failure = !(kv::on_console_tty1() == 0 && parent_role == kv::kRoleMSO);

  const char* name = account->name.c_str();
  errno = 0;
  const SecPasswdEntry* found = kv::spw_init_paths() == 1 ? kv::spw_find(name) : nullptr;
  if (found == nullptr) {
    say(errno == kv::lerr::kPasswdRecord ? "Error : Invalid data in security password file.\n\n"
                                         : "Error : Fail to get security user's information.\n\n");
    return 1;
  }
  const SecPasswdEntry rec = *found;
  const int fail_limit = (rec.fail_limit >= 1 && rec.fail_limit <= 99) ? rec.fail_limit : kv::kSpwDefaultFailLimit;
  if (rec.flags & kv::kSpwFlagLocked) {
    say("Error : Your security account is locked.\n");
    return 1;
  }

  for (int tries = 0; tries < fail_limit; ++tries) {
    Secret old;
    if (kv::spw_prompt(old.text) == 0) {
      say("Error : Cannot read password from input.\n\n");
      return 1;
    }
    if (old_password_matches(rec, name, old.text)) return choose_new_password(name, static_cast<int>(uid), fail_limit, rec);
    say("Error : Security Password is not matched.\n\n");
  }

  say("Error : Too many failed to authenicate security password.\n\n");
  if (!lock_on_failure) {
    kv::tool::log_event("User %s(%d) attempt to change security password : authentication failed %d times.", name,
                        static_cast<int>(uid), fail_limit);
    return 1;
  }
  user.flags |= kv::kMuFlagLocked;
  const bool locked = kv::mudb_modify(&user, kv::kmod_get_state()) == 1;
  if (locked) std::fprintf(stderr, "       Security User %s(%d) is locked.\n\n", name, static_cast<int>(uid));
  kv::tool::log_event("User %s(%d) attempt to change security password : authentication failed %d times. (%s)", name,
                      static_cast<int>(uid), fail_limit, locked ? "Locked" : "Fail to Lock");
  return 1;
}

int secpwchange_main(int argc, char** argv) {
  kv::tool::begin(kTool);
  kv::tool::require_program_name(argc, argv);
  if (argc == 2 && std::strcmp(argv[1], "-h") == 0) {
    kv::tool::print_banner();
    std::printf("  Change security password of security\n\n  Usage : %s\n\n", kTool.name);
    return 255;
  }
  if (argc == 2 && std::strcmp(argv[1], "-v") == 0) kv::tool::exit_with_banner(255);

  switch (kv::kmod_get_state()) {
    case kv::kModRunning:
      return secpwchange_user(argc, argv);
    case kv::kModStopped:
      std::printf("%s : Cannot change security password. Security Module is stopped.\n\n", kTool.name);
      return 1;
    case kv::kModNotLoaded:
      if (::getuid() == 0 && argc == 2) {
        if (std::strncmp(argv[1], "-v", 2) == 0) {
          kv::tool::print_banner();
          std::printf("Change Security Password for Korvandel. \n\n");
          return 1;
        }
        return secpwchange_reset_user(argv[1]);
      }
      break;
    default:
      break;
  }
  errno = EACCES;
  kv::err_report("%s", kTool.name);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = kv::tool::exit_status(secpwchange_main(argc, argv));
  std::fflush(nullptr);
  return status;
}
