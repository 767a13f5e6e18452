// supermitedit: adds security users to the su permit list, deletes them,
// changes their mode and lists them. The agent runs it with -x first and
// reads its rows, or only its exit status for a change.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/mls_records.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/seams.h"
#include "kv/sudb.h"
#include "kv/textutil.h"
#include "tool_frame.h"

namespace {

using kv::SuListEntry;

constexpr kv::tool::ToolInfo kTool{.name = "supermitedit",
                                   .version = {3, 0, 4},
                                   .name_message = kv::tool::NameMessage::kPlain,
                                   .name_status = 2,
                                   .agent_mode = true,
                                   .refusal_text = "Error: Permission denied\n",
                                   .su_paths = true};
constexpr size_t kUserMax = 23;
constexpr int kRoleSo = 3;

enum class Action { kNone, kAdd, kDelete, kClear, kModify };

void usage() {
  const char* p = kTool.name;
  kv::tool::print_banner();
  std::printf("  SU Permit User List management tool\n\n");
  std::printf("  Usage : %s -a|-d USER\n", p);
  std::printf("          %s -i|-g\n\n", p);
  std::printf(
      "  -a USER\n     Security user account that will be added on SU Permit User List.\n\n"
      "  -d USER\n     Delete a USER from SU Permit User List.\n\n"
      "  -g\n     Search SU Permit User List.\n\n"
      "  -i\n     Delete all registered users on SU Permit User List.\n\n");
  std::fflush(stdout);
}

// The list as the table (-g) or as rows (-x). Entries whose system account
// is proven gone are not shown and are removed from the list; an account
// that can not be looked up is kept and shown by its uid. Which entries go
// is decided and they are removed under one hold of the list's lock, so an
// entry another writer makes meanwhile is never one this listing drops;
// nothing is printed before the lock is let go.
void supermitedit_list(bool table) {
  std::vector<SuListEntry> list;
  std::vector<int32_t> gone;
  bool removed = false;
  {
    const kv::PfListLock lock(kv::sudb_init_paths() == 1 ? kv::sudb_path() : "");
    if (kv::sudb_iter_begin() >= 0)
      while (const SuListEntry* e = kv::sudb_iter_next()) list.push_back(*e);
    kv::sudb_iter_end();
    for (const SuListEntry& e : list)
      if (!kv::account_by_uid(static_cast<uid_t>(e.uid)) && kv::account_uid_absent(static_cast<uid_t>(e.uid)) == 1)
        gone.push_back(e.uid);
    removed = lock.held() && !gone.empty() && kv::sudb_delete_many(gone.data(), static_cast<int>(gone.size())) == 0;
  }
  // A test comes between the removal and the listing's end here.
  kv::seam_stop_point("su_list_let_go");
  auto is_gone = [&](int32_t uid) { return std::find(gone.begin(), gone.end(), uid) != gone.end(); };
  if (list.empty()) {
    if (table) std::printf("\nSU List is empty.\n\n");
    std::fflush(stdout);
  } else {
    if (table) std::printf("%-24s %7s \n", "Name", "UID");
    for (const SuListEntry& e : list) {
      if (is_gone(e.uid)) continue;
      std::string name;
      if (auto a = kv::account_by_uid(static_cast<uid_t>(e.uid))) name = a->name.substr(0, kUserMax);
      if (table) {
        std::printf("%-24s %7d \n", kv::one_line_field(name).c_str(), e.uid);
      } else {
        kv::tool::print_rowf("%s|%d|%d", kv::tool::row_field(name).c_str(), e.uid, e.mode != 0 ? 1 : 0);
      }
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  if (!removed) return;
  for (int32_t uid : gone) kv::tool::log_event("UID [%d] without a system account is removed from SU Permit User List.", uid);
}

// The uid of the user's system account; -1 with 10031.
int uid_of(const char* user) {
  auto a = kv::account_by_name(user);
  if (!a) return kv::err_set(kv::lerr::kUidNotFound);
  return static_cast<int>(a->uid);
}

int supermitedit_add_user(const char* user) {
  const int uid = uid_of(user);
  if (uid < 0) return -1;
  if (kv::sudb_find(uid) != nullptr) return kv::err_set(kv::lerr::kSuUserExists);
  if (uid == 0) return kv::err_set(kv::lerr::kSuRootUser);
  const kv::MlsUserEntry* mu = kv::mudb_find_uid(uid);
  if (mu == nullptr) return kv::err_set(kv::lerr::kSuUxUser);
  if (mu->role == kRoleSo) return kv::err_set(kv::lerr::kSuSoUser);
  const SuListEntry entry{uid, 1};
  return kv::sudb_add(&entry);
}

// The listed entry of the user (10031 no account, 10059 not listed).
int listed_uid(const char* user) {
  const int uid = uid_of(user);
  if (uid < 0) return -1;
  if (kv::sudb_find(uid) == nullptr) return kv::err_set(kv::lerr::kSuUserNotExists);
  return uid;
}

int supermitedit_delete_user(const char* user) {
  const int uid = listed_uid(user);
  if (uid < 0) return -1;
  const SuListEntry entry{uid, 0};
  return kv::sudb_delete(&entry);
}

int supermitedit_modify_user(const char* user, int mode) {
  const int uid = listed_uid(user);
  if (uid < 0) return -1;
  const SuListEntry entry{uid, mode};
  return kv::sudb_modify(&entry);
}

int supermitedit_apply(Action action, const std::string& user, int mode) {
  if (action == Action::kNone) return 0;
  // One writer at a time: what the edit checks first is read under its lock.
  if (kv::sudb_init_paths() != 1) return -1;
  const kv::PfListLock lock(kv::sudb_path());
  if (!lock.held()) return -1;
  int r = 0;
  switch (action) {
    case Action::kNone: return 0;
    case Action::kAdd: r = supermitedit_add_user(user.c_str()); break;
    case Action::kDelete: r = supermitedit_delete_user(user.c_str()); break;
    case Action::kClear: r = kv::sudb_clear(); break;
    case Action::kModify: r = supermitedit_modify_user(user.c_str(), mode); break;
  }
  if (r != 0) return kv::tool::report_action_error();
  const std::string shown = kv::one_line_field(user);
  switch (action) {
    case Action::kAdd:
      kv::tool::result_block("Security User [%s] is added to SU Permit User List.", shown.c_str());
      break;
    case Action::kDelete: kv::tool::result_block("User [%s] is removed from SU Permit User List.", shown.c_str()); break;
    case Action::kClear: kv::tool::result_block("Delete all of SU Permit List."); break;
    default:
      kv::tool::result_block("Applicable mode of user [%s] is modified to [%c].", shown.c_str(), mode != 0 ? 'Y' : 'N');
      break;
  }
  return 0;
}

int supermitedit_options(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 1;
  }
  Action action = Action::kNone;
  std::string user;
  int mode = -1;
  int c;
  while ((c = ::getopt(argc, argv, "xga:d:m:f:ivh")) != -1) {
    switch (c) {
      case 'a':
      case 'd':
      case 'm':
        user = std::string(::optarg).substr(0, kUserMax);
        action = c == 'a' ? Action::kAdd : c == 'd' ? Action::kDelete : Action::kModify;
        break;
      case 'f':
        if (std::strcmp(::optarg, "Y") == 0) {
          mode = 1;
        } else if (std::strcmp(::optarg, "N") == 0) {
          mode = 0;
        } else {
          usage();
          return 1;
        }
        break;
      case 'i': action = Action::kClear; break;
      case 'g': supermitedit_list(true); return 0;
      case 'x':
        if (argc == 2) supermitedit_list(false);
        break;
      case 'v': kv::tool::exit_with_banner(1);
      default: usage(); return 1;
    }
  }
  if (action == Action::kModify && mode < 0) {
    usage();
    return 1;
  }
  return kv::tool::errno_status(supermitedit_apply(action, user, mode));
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, supermitedit_options); }
