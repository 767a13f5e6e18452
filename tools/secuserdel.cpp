// secuserdel: removes a security user, or every one but the officers.
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/sudb.h"
#include "kv/textutil.h"
#include "secopts.h"
#include "tool_frame.h"

namespace {

using kv::MlsUserEntry;

constexpr kv::tool::ToolInfo kTool{.name = "secuserdel", .version = {3, 0, 1}, .su_paths = true};

void usage() {
  kv::tool::print_banner();
  std::printf(
      "  Delete security user from Security User List\n\n"
      "  Usage : %s -a|USER\n\n"
      "  -a\n     Delete all security users except the security users with SO security role.\n\n"
      "  USER\n     User name.\n\n",
      kTool.name);
}

// errno is cleared so that err_fatal reports what the purge set rather than an older value; as its
// message says, the purge keeps the SO users.
int delete_all() {
  // One writer at a time: what the edit checks first is read under its lock.
  const kv::PfListLock lock(kv::mls_user_path());
  if (!lock.held()) kv::err_fatal("secuserdel");
  errno = 0;
  if (kv::mudb_file_purge() < 0) kv::err_fatal("Fail to delete all MLS users.");
  kv::tool::result("All Security Users except SO users are removed from MLS User DB.");
  return 0;
}

int delete_user(const char* name) {
  // One writer at a time: what the edit checks first is read under its lock.
  const kv::PfListLock lock(kv::mls_user_path());
  if (!lock.held()) kv::err_fatal("secuserdel");
  // The name's characters are checked before any lookup, and a user still in the su list is
  // refused.
  if (kv::check_name_chars(name) != 1) kv::err_fatal("secuserdel: %s", name);
  const auto account = kv::account_by_name(name);
  if (!account) kv::tool::fail("User '%s' does not exist.", name);
  if (kv::sudb_find(static_cast<int>(account->uid)) != nullptr)
    kv::tool::fail("User '%s' exist in su list(Can you check su list).", name);
  // Each attempt reads the list afresh; found points into users, which lives for the whole
  // attempt, so it is still valid when passed to mudb_file_delete. Removing the only SO is
  // refused. A result of 2 repeats once with the re-read list; a second 2, or any other result but
  // 1, is fatal.
  for (int attempt = 0;; ++attempt) {
    const MlsUserEntry* found = nullptr;
    int officers = 0;
    const auto users = kv::tool::all_security_users();
    for (const auto& u : users) {
      if (found == nullptr && kv::tool::fixed_text(u.name) == account->name) found = &u;
      if (u.role == kv::kMuRoleSO) ++officers;
    }
    if (found == nullptr) kv::tool::fail("MLS User '%s' does not exist.", account->name.c_str());
    if (found->role == kv::kMuRoleSO && officers == 1) kv::tool::fail("There must be at least one Security Officer(SO)");
    errno = 0;
    const int r = kv::mudb_file_delete(found);
    if (r == 2 && attempt == 0) continue;  // mls_user has just come back from its backup: again
    if (r != 1) kv::err_fatal("Fail to delete MLS user '%s'.", name);
    kv::tool::result("Security User [%s] is removed from MLS User DB.", name);
    return 0;
  }
}

int secuserdel_options(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 1;
  }
  bool skipped = false;
  // When scan_flags returns 'a', all users are deleted and any USER is ignored; when it sets
  // skipped, the tool returns 255; otherwise argv[optind] is the user and later arguments are
  // ignored.
  if (kv::tool::scan_flags(argc, argv, "avh", usage, &skipped) == 'a') return delete_all();
  if (skipped) return 255;
  if (::optind >= argc) {
    usage();
    return 1;
  }
  return delete_user(argv[::optind]);
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, secuserdel_options); }
