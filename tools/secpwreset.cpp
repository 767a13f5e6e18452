// secpwreset: makes every security user (or one) set a new security
// password at the next login, by rewriting kvpasswd.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/reza.h"
#include "kv/spw.h"
#include "secopts.h"
#include "tool_frame.h"

namespace {

using kv::SecPasswdEntry;

constexpr kv::tool::ToolInfo kTool{.name = "secpwreset",
                                   .version = {3, 0, 1},
                                   .name_check = false,
                                   .mls_paths = false,
                                   .securelog = false};
// A name given with -u that is longer than this is reported as not found before any lock is taken
// or any file is read.
constexpr size_t kUserMax = 23;  // the longest name a security user has

// Prints the banner and the usage; the 255 it returns is passed through kv::tool::exit_status in
// main.
int usage() {
  kv::tool::print_banner();
  std::printf("  Initialize security passwords of all users\n\n  Usage : %s [-u <UserName>]\n\n", kTool.name);
  return 255;
}

// Only an answer starting with Y or y proceeds; end of input or any other first character cancels.
// The four-byte buffer keeps at most three characters of the line.
bool confirmed() {
  std::printf("Do you want to proceed to initializing? [Y/N] : ");
  std::fflush(stdout);
  char answer[4] = {};
  if (std::fgets(answer, sizeof answer, stdin) == nullptr) return false;
  return answer[0] == 'Y' || answer[0] == 'y';
}

// kvpasswd as it is now, by name; false (and a message) when it cannot be read.
bool load_present(std::map<std::string, SecPasswdEntry>& present) {
  // A missing kvpasswd (ENOENT) counts as empty, so every user who is not being reset is later
  // reported and left out. For a duplicate name, emplace keeps the first record read.
  if (kv::spw_load() != 1) {
    if (errno == ENOENT) return true;
    std::printf("Error : Fail to read security password. [Errno = %d]\n", errno);
    return false;
  }
  while (const SecPasswdEntry* r = kv::spw_next_record())
    present.emplace(kv::tool::fixed_text(r->name), *r);
  return true;
}

// A zeroed record, so no token and a fail limit of 0, flagged kSpwFlagMustSet: secpwchange then
// checks the old password against the system password, and its root path accepts exactly this flag
// value.
SecPasswdEntry must_set_record(const char* name) {
  SecPasswdEntry rec{};
  std::strncpy(rec.name, name, sizeof rec.name - 1);
  rec.format_marker = kv::kSpwFormatToken;
  rec.flags = kv::kSpwFlagMustSet;
  rec.change_time = static_cast<int32_t>(::time(nullptr));
  return rec;
}

// Steps run in a fixed order: confirm, resolve paths, check the name length, lock, read
// everything, build the records, write and fsync a temporary file, then install it. Failures
// before the install return 1, and a failed install returns 255.
int secpwreset_run(const char* only) {
  if (only != nullptr) {
    std::printf("Warn : This program initialize [%s] security password.\n", only);
  } else {
    std::printf("Warn : This program initialize all security user's security password.\n");
  }
  if (!confirmed()) {
    std::printf("Cancelled..\n");
    return 1;
  }
  if (kv::reza_get_root() != 1) {
    std::printf("Error : Fail to get Korvandel installed directory path.\n");
    return 1;
  }
  if (kv::mls_init_paths() != 1 || kv::spw_init_paths() != 1) {
    std::printf("Error : Fail to get security file path.\n");
    return 1;
  }
  if (only != nullptr && std::strlen(only) > kUserMax) {
    std::printf("Fail to find [%s] security information. Check security user's entry\n", only);
    return 1;
  }

  // One writer at a time: the security users and kvpasswd are read and the
  // new kvpasswd installed under both write locks (the users' first, as every
  // writer of both takes them), so no change made in between is lost.
  const kv::PfListLock users_lock(kv::mls_user_path());
  const kv::PfListLock lock(kv::spw_db_path());
  if (!users_lock.held() || !lock.held()) {
    std::printf("Error : Fail to read security password. [Errno = %d]\n", errno);
    return 1;
  }

  // Everything is read before anything is written: any failure leaves
  // kvpasswd as it was.
  std::map<std::string, SecPasswdEntry> present;
  if (!load_present(present)) return 1;
  // From here on, each early return calls spw_close, pairing with the spw_load done in
  // load_present.
  if (kv::mudb_iter_begin() != 1) {
    std::printf("Error : Fail to read security users. [Errno = %d]\n", errno);
    kv::spw_close();
    return 1;
  }
  std::vector<std::string> users;
  while (const kv::MlsUserEntry* u = kv::mudb_iter_next()) users.push_back(kv::tool::fixed_text(u->name));
  kv::mudb_iter_end();

  // Records follow the order of the security users: a selected user gets a fresh must-set record,
  // any other user keeps their present record, and a user with no record in kvpasswd is reported
  // and left out. Records whose names are not security users are dropped.
  bool found = false;
  std::vector<SecPasswdEntry> records;
  std::vector<std::string> converting;
  for (const auto& name : users) {
    if (only == nullptr || name == only) {
      found = true;
      converting.push_back(name);
      records.push_back(must_set_record(name.c_str()));
    } else if (auto it = present.find(name); it != present.end()) {
      records.push_back(it->second);
    } else {
      std::printf("Fail to get [%s] secure passwd", name.c_str());
    }
  }
  // With -u and no security user of that name, nothing has been written yet, so kvpasswd stays as
  // it was.
  if (only != nullptr && !found) {
    kv::spw_close();
    std::printf("Fail to find [%s] security information. Check security user's entry\n", only);
    return 1;
  }

  std::string temp;
  const int fd = kv::spw_open_temp(temp);
  if (fd < 0) {
    std::printf("Error : Fail to create temporary file. [Errno = %d]\n", errno);
    kv::spw_close();
    return 1;
  }
  std::printf("\n");
  for (const auto& name : converting) std::printf("==> Converting : %s ...\n", name.c_str());
  for (const auto& rec : records) {
    // A short write removes the temporary file and leaves kvpasswd untouched.
    if (kv::spw_write_record(&rec, fd) != static_cast<ssize_t>(sizeof rec)) {
      std::printf("Error : Fail to write security password. [Errno = %d]\n", errno);
      ::close(fd);
      ::unlink(temp.c_str());
      kv::spw_close();
      return 1;
    }
  }
  // Closed (and so unlocked) only once installed or given up.
  const bool written = ::fsync(fd) == 0;
  // A failed fsync skips the install; either failure removes the temporary file and returns 255.
  if (!written || kv::spw_install_temp(temp.c_str()) != 1) {
    std::printf("Error : Fail to save security password. [Errno = %d]\n", errno);
    ::unlink(temp.c_str());
    ::close(fd);
    return 255;
  }
  ::unlink(temp.c_str());
  ::close(fd);
  if (only == nullptr) {
    std::printf("\nAll security user's security password is successfully initialized..\n");
  } else {
    std::printf("\n[%s] security password is successfully initialized..\n", only);
  }
  return 0;
}

// -h prints the usage, -v exits with the banner, and three arguments must be -u USER; every other
// argument count, including a single unknown word, resets all users.
int secpwreset_options(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "-h") == 0) return usage();
  if (argc == 2 && std::strcmp(argv[1], "-v") == 0) kv::tool::exit_with_banner(255);
  if (argc == 3) {
    if (std::strcmp(argv[1], "-u") != 0) return usage();
    return secpwreset_run(argv[2]);
  }
  return secpwreset_run(nullptr);
}

}  // namespace

// kv::tool::begin takes kTool before require_access sees the arguments; exit_status maps the code
// that secpwreset_options returns.
int main(int argc, char** argv) {
  kv::tool::begin(kTool);
  kv::tool::require_access(argc, argv);
  const int status = kv::tool::exit_status(secpwreset_options(argc, argv));
  std::fflush(nullptr);
  return status;
}
