// secusermod: changes the label of a security user.
#include <cstdio>
#include <cstring>

#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "kv/sudb.h"
#include "secopts.h"
#include "tool_frame.h"

namespace {

using kv::MlsUserEntry;
using kv::tool::ToolOptions;

constexpr kv::tool::ToolInfo kTool{.name = "secusermod", .version = {3, 0, 2}, .su_paths = true};

void usage() {
  kv::tool::print_banner();
  std::printf(
      "  Modify security attribute of security user\n\n"
      "  Usage : %s [-r SO|SA|MU] [-c CID] [-l LEVEL] [-s Y|N] USER\n\n"
      "  -c CID\n     New security category ID.\n\n"
      "  -l LEVEL\n     New security level.\n\n"
      "  -r SO|SA|MU\n     New security role.\n\n"
      "  -s Y|N\n     Root transition control option.\n\n"
      "  USER\n     User name.\n\n",
      kTool.name);
}

// The given values on their own, before anything is read.
void check_given(const ToolOptions& opts) {
  // Each given value is checked on its own; a category of 0 is accepted without a lookup in the
  // category list.
  if ((opts.flags & kv::tool::kOptRole) && kv::check_role(opts.role) != 1) kv::err_fatal("secusermod");
  if ((opts.flags & kv::tool::kOptLevel) && kv::check_security_level(opts.level) != 1) kv::err_fatal("secusermod");
  if (opts.flags & kv::tool::kOptCid) {
    if (kv::check_category_id(opts.cid) != 1) kv::err_fatal("secusermod");
    if (opts.cid != 0 && kv::mcdb_find_id(opts.cid) == nullptr)
      kv::tool::fail("Category ID '%d' does not exist.", opts.cid);
  }
}

// The stored record with the options applied; exits on a refusal.
MlsUserEntry merged_record(const ToolOptions& opts, int uid) {
  // Reads the security users afresh on each call, takes the first entry with this uid, and counts
  // the SO entries so that the last one cannot lose its role.
  const MlsUserEntry* found = nullptr;
  int officers = 0;
  const auto users = kv::tool::all_security_users();
  for (const auto& u : users) {
    if (u.uid == uid && found == nullptr) found = &u;
    if (u.role == kv::kMuRoleSO) ++officers;
  }
  if (found == nullptr) kv::tool::fail("MLS User '%s' does not exist.", opts.user);
  MlsUserEntry rec = *found;
  if (opts.flags & kv::tool::kOptRole) {
    if (rec.role == kv::kMuRoleSO && officers == 1 && opts.role != kv::kMuRoleSO)
      kv::tool::fail("There must be at least one Security Officer(SO)");
    rec.role = opts.role;
  }
  if (opts.flags & kv::tool::kOptLevel) rec.level = opts.level;
  if (opts.flags & kv::tool::kOptCid) rec.cid = opts.cid;
  // -d replaces the stored home directory.
  if (opts.flags & kv::tool::kOptDirectory) {
    kv::tool::set_fixed_text(rec.home, opts.directory);
  }
  // Without -s, the stored su_root is passed in as the prior value.
  rec.su_root = static_cast<uint8_t>(
      kv::tool::root_switch_flag(rec.role, (opts.flags & kv::tool::kOptSu) != 0, opts.su == 1, rec.su_root));
  // The merged label is checked as a whole; the check may adjust level and cid, is fatal on 0 and
  // exits with status 1 when negative.
  const int valid = kv::tool::check_role_category(rec.role, &rec.level, &rec.cid);
  if (valid == 0) kv::err_fatal("secusermod");
  if (valid < 0) std::exit(1);
  return rec;
}

// Runs under the lock: check the given values, resolve the host account, refuse users in the su
// list, merge, then modify.
int secusermod_apply(const ToolOptions& opts) {
  // One writer at a time: what the edit checks first is read under its lock.
  const kv::PfListLock lock(kv::mls_user_path());
  if (!lock.held()) kv::err_fatal("secusermod");
  check_given(opts);
  const auto account = kv::account_by_name(opts.user);
  if (!account) kv::tool::fail("User '%s' does not exist.", opts.user);
  const int uid = static_cast<int>(account->uid);
  if (kv::sudb_find(uid) != nullptr) kv::tool::fail("User '%s' exist in su list(Can you check su list).", opts.user);

  MlsUserEntry rec = merged_record(opts, uid);
  errno = 0;
  int r = kv::mudb_file_modify(&rec);
  // The record is merged again so that the change applies to the restored list; after the retry,
  // only a negative result is fatal.
  if (r == 2) {
    // mls_user was missing and has just come back from its backup: again.
    rec = merged_record(opts, uid);
    errno = 0;
    r = kv::mudb_file_modify(&rec);
  }
  if (r < 0) kv::err_fatal("Fail to modify MLS user '%s'.", opts.user);
  kv::tool::result("The label of security user [%s] is modified to [%d/%d/%d/SU(root) %s].", opts.user, rec.role,
                   rec.level, rec.cid, rec.su_root ? "enabled" : "disabled");
  return 0;
}

int secusermod_options(int argc, char** argv) {
  // Exactly two arguments are refused, as in -l 5 with no USER; with only a USER, every field
  // keeps its stored value and only su_root is recomputed.
  if (argc == 3 || argc < 2) {
    usage();
    return 1;
  }
  ToolOptions opts;
  kv::tool::tool_options_init(&opts);
  kv::tool::parse_user_options(opts, argc, argv, "r:l:c:d:s:vh", "secusermod", usage);
  return secusermod_apply(opts);
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, secusermod_options); }
