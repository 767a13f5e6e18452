// secuseradd: makes a host account a security user.
#include <cstdio>
#include <cstring>

#include "kv/accounts.h"
#include "kv/errors.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "secopts.h"
#include "tool_frame.h"

namespace {

using kv::tool::ToolOptions;

constexpr kv::tool::ToolInfo kTool{
    .name = "secuseradd", .version = {3, 0, 2}, .access = kv::tool::Access::kBootstrap, .bootstrap_db = 0};

void usage() {
  kv::tool::print_banner();
  std::printf(
      "  Add new security on Security User List\n\n"
      "  Usage : %s [-r SO|SA|MU [-c CID]] [-l LEVEL] [-s Y|N] USER\n\n"
      "  -c CID\n     Security category, one of user security attributes.\n\n"
      "  -l LEVEL\n     Security level, one of user security attributes.\n\n"
      "  -r SO|SA|MU\n     Security role, one of user security attributes.\n\n"
      "  -s Y|N\n     Root transition control option.\n\n"
      "  USER\n     User name.\n\n",
      kTool.name);
}

// The lock is held across the checks and the add, so the membership check and the new record see
// the same list. Unset options default to role MU, level 7 and category 0; check_role_category may
// adjust level and cid through their pointers, is fatal on 0 and returns 1 when negative.
int secuseradd_apply(ToolOptions& opts) {
  // One writer at a time: what the edit checks first is read under its lock.
  const kv::PfListLock lock(kv::mls_user_path());
  if (!lock.held()) kv::err_fatal("secuseradd");
  const int role = opts.role == kv::tool::kRoleNotGiven ? kv::kMuRoleMU : opts.role;
  int32_t level = opts.level == -1 ? 7 : opts.level;
  int32_t cid = opts.cid == -1 ? 0 : opts.cid;
  const int valid = kv::tool::check_role_category(role, &level, &cid);
  if (valid == 0) kv::err_fatal("secuseradd");
  if (valid < 0) return 1;

  const auto account = kv::account_by_name(opts.user);
  if (!account) kv::tool::fail("User '%s' does not exist.", opts.user);
  // The account is refused when its uid is already a security user, and uid 0 is refused after
  // that check.
  if (kv::mudb_find_uid(static_cast<int>(account->uid)) != nullptr)
    kv::tool::fail("MLS user '%s' already in use. Choose another.", opts.user);
  if (account->uid == 0) kv::tool::fail("Root cannot be a Security user.");

  kv::MlsUserEntry rec{};
  rec.uid = static_cast<int32_t>(account->uid);
  rec.gid = static_cast<int32_t>(account->gid);
  // The group name stays empty when the gid has no group; copying one byte short keeps the zeroed
  // last byte as the terminator.
  if (auto group = kv::group_by_gid(account->gid)) std::strncpy(rec.group, group->name.c_str(), sizeof rec.group - 1);
  rec.role = static_cast<uint8_t>(role);
  rec.level = level;
  rec.cid = cid;
  std::strncpy(rec.home, account->home.c_str(), sizeof rec.home - 1);
  kv::tool::set_fixed_text(rec.name, opts.user);
  // The flag comes from the role, from whether -s was given and whether it was Y, with 0 as the
  // prior value for a new user.
  rec.su_root = static_cast<uint8_t>(
      kv::tool::root_switch_flag(role, (opts.flags & kv::tool::kOptSu) != 0, opts.su == 1, 0));

  if (kv::mudb_file_add(&rec) < 0) kv::err_fatal("Fail to add MLS user '%s'.", opts.user);
  kv::tool::result("New Security User [%s] is successfully added with [%d/%d/%d/SU(root) %s].", opts.user, role,
                   level, cid, rec.su_root ? "enabled" : "disabled");
  return 0;
}

// Fewer than two arguments prints the usage and returns 1 without parsing.
int secuseradd_options(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 1;
  }
  ToolOptions opts;
  kv::tool::tool_options_init(&opts);
  kv::tool::parse_user_options(opts, argc, argv, "r:l:c:s:vh", "secuseradd", usage);
  return secuseradd_apply(opts);
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, secuseradd_options); }
