// secuserget: lists the security users, or every host account with its
// security label, or one of them.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "kv/accounts.h"
#include "kv/mudb.h"
#include "secopts.h"
#include "tool_frame.h"

namespace {

using kv::MlsUserEntry;

constexpr kv::tool::ToolInfo kTool{.name = "secuserget", .version = {3, 0, 1}, .securelog = false};

void usage() {
  kv::tool::print_banner();
  std::printf("  Search Security User List\n\n  Usage : %s [USER]\n\n  USER\n     User name that will be searhed.\n\n",
              kTool.name);
}

// The column titles match the fields that print_row prints, in the same order.
void print_header() {
  std::printf("%-24s %7s %9s  ROLE SL CID  SU Security_Directory\n", "Name", "UID", "Group");
}

// The SU column shows Y when su_root is set or when level and category are both 1; for example,
// level 1, cid 1 and su_root 0 still shows Y.
void print_row(const MlsUserEntry& e) {
  char role[4];
  kv::mls_role_name(e.role, role);
  const bool switches = (e.level == 1 && e.cid == 1) || e.su_root != 0;
  std::printf("%-24s %7d %9s   %s  %2d %3d   %c %s\n", kv::tool::fixed_text(e.name).c_str(), e.uid,
              kv::tool::fixed_text(e.group).c_str(), role, e.level, e.cid, switches ? 'Y' : 'N',
              kv::tool::fixed_text(e.home).c_str());
}

// One pipe-separated row per entry, with the role as its number rather than its name; row_field is
// applied to each text field.
void print_x_row(const MlsUserEntry& e) {
  using kv::tool::row_field;
  kv::tool::print_rowf("%d|%s|%d|%s|%d|%d|%d|%s", e.uid, row_field(kv::tool::fixed_text(e.name)).c_str(), e.gid,
                       row_field(kv::tool::fixed_text(e.group)).c_str(), e.role, e.level, e.cid,
                       row_field(kv::tool::fixed_text(e.home)).c_str());
}

// A host account that is not a security user.
MlsUserEntry account_only(const kv::Account& a) {
  // A record for a host account, with level, category and su_root left at zero, so print_row shows
  // level 0, category 0 and N.
  MlsUserEntry e{};
  e.uid = static_cast<int32_t>(a.uid);
  e.gid = static_cast<int32_t>(a.gid);
  std::strncpy(e.name, a.name.c_str(), sizeof e.name - 1);
  if (auto g = kv::group_by_gid(a.gid)) std::strncpy(e.group, g->name.c_str(), sizeof e.group - 1);
  std::strncpy(e.home, a.home.c_str(), sizeof e.home - 1);
  return e;
}

// The stored entry is copied when the uid is a security user; otherwise the zeroed account row is
// used.
MlsUserEntry label_of(const kv::Account& a) {
  const MlsUserEntry* e = kv::mudb_find_uid(static_cast<int>(a.uid));
  return e != nullptr ? *e : account_only(a);
}

void list_security_users() {
  print_header();
  for (const auto& e : kv::tool::all_security_users()) print_row(e);
  std::printf("\n");
}

// Every host account gets a row, whether or not it is a security user, labelled through label_of.
void list_accounts(bool agent_rows) {
  for (const auto& a : kv::account_list()) {
    const MlsUserEntry e = label_of(a);
    agent_rows ? print_x_row(e) : print_row(e);
  }
  std::printf("\n");
}

// Looks up the name among security users only; a host account that is not one of them fails.
void show_user(const char* name) {
  const MlsUserEntry* e = kv::mudb_find_name(name);
  if (e == nullptr) kv::tool::fail("User '%s' does not exist.", name);
  print_header();
  print_row(*e);
  std::printf("\n");
}

// Unlike show_user, a host account that is not a security user still gets a row, with a zero
// label.
void show_x_user(const char* name) {
  std::optional<MlsUserEntry> row;
  if (const MlsUserEntry* e = kv::mudb_find_name(name)) {
    row = *e;
  } else if (auto a = kv::account_by_name(name)) {
    row = account_only(*a);
  } else {
    kv::tool::fail("User '%s' does not exist.", name);
  }
  print_x_row(*row);
  std::printf("\n");
}

enum Mode { kSecurityUsers, kAccounts, kAgentRows };

int secuserget_options(int argc, char** argv) {
  bool skipped = false;
  const char last = kv::tool::scan_flags(argc, argv, "xavh", usage, &skipped);
  // The character that scan_flags returns picks the mode: x gives agent rows, a gives all
  // accounts, and anything else gives the security users.
  const auto mode = last == 'x' ? kAgentRows : last == 'a' ? kAccounts : kSecurityUsers;
  // A skipped flag prints the usage only when no listing mode was chosen.
  if (skipped && mode == kSecurityUsers) {
    usage();
    return 1;
  }
  switch (mode) {
    case kAgentRows:
      // A single name is shown only for exactly one flag followed by the name, as in -x NAME; any
      // other form lists every account.
      if (argc == 3 && optind == 2) {
        show_x_user(argv[2]);
      } else {
        list_accounts(true);
      }
      break;
    case kAccounts:
      // -a ignores any name given after it.
      list_accounts(false);
      break;
    case kSecurityUsers:
      if (optind < argc) {
        show_user(argv[optind]);
      } else {
        list_security_users();
      }
      break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, secuserget_options); }
