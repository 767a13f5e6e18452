/*
 * Parses the options of the security user and category tools into a ToolOptions record, copies the
 * category and user lists out of their iterators, and checks a security user's role against its
 * level and category. tool_options_init must run before any parse function, because those only OR
 * bits into flags and overwrite the field of their own option. A parse failure ends the process
 * through fail, err_fatal or exit, so callers only ever see accepted values. check_role_category
 * and root_switch_flag then derive the stored category and root-switch flag from values already
 * parsed.
 */
#include "secopts.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kv/errors.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "kv/textutil.h"
#include "tool_frame.h"

namespace kv::tool {
namespace {

// Clears the whole array, then copies at most min(max, N - 1) characters, so the result is always
// terminated and keeps no old bytes.
template <size_t N>
void copy_cut(char (&dst)[N], const char* src, size_t max) {
  std::memset(dst, 0, N);
  std::strncpy(dst, src, std::min(max, N - 1));
}

}  // namespace

ToolOptions* tool_options_init(ToolOptions* opts) {
  if (opts == nullptr) return nullptr;
  std::memset(opts, 0, sizeof *opts);
  // Sentinels mark options not given: 255 for role, and -1 for level, cid and parent; flags and
  // all text fields start at zero.
  opts->role = kRoleNotGiven;
  opts->level = -1;
  opts->cid = -1;
  opts->parent = -1;
  return opts;
}

void parse_role_option(ToolOptions& opts, char letter, const char* text) {
  opts.flags |= kOptRole;
  // Only exact, case-sensitive matches pass, so "so" or "SO " fail.
  if (std::strcmp(text, "SO") == 0) {
    opts.role = kMuRoleSO;
  } else if (std::strcmp(text, "SA") == 0) {
    opts.role = kMuRoleSA;
  } else if (std::strcmp(text, "MU") == 0) {
    opts.role = kMuRoleMU;
  } else {
    opts.role = kRoleNotGiven;
    fail("invalid value : -%c %s , must be one of SO, SA and MU", letter, text);
  }
}

void parse_level_option(ToolOptions& opts, const char* prog, const char* text) {
  opts.flags |= kOptLevel;
  opts.level = parse_decimal(text);
  if (opts.level == -1) err_fatal("%s -%c %s", prog, 'l', text);
  // A level of 0 is stored as 7; other values are checked only by check_role_category.
  if (opts.level == 0) opts.level = 7;
}

void parse_cid_option(ToolOptions& opts, const char* prog, const char* text) {
  opts.flags |= kOptCid;
  opts.cid = parse_decimal(text);
  if (opts.cid == -1) err_fatal("%s -%c %s", prog, 'c', text);
}

void parse_su_option(ToolOptions& opts, const char* text) {
  opts.flags |= kOptSu;
  // Only the first character is read: "Yes" and "y" give 1, while "N" or anything else gives 0.
  opts.su = (text[0] == 'Y' || text[0] == 'y') ? 1 : 0;
}

void parse_user_operand(ToolOptions& opts, const char* prog, const char* text) {
  if (check_name_chars(text) != 1) err_fatal("%s: %s", prog, text);
  opts.flags |= kOptUser;
  copy_cut(opts.user, text, sizeof opts.user - 1);
}

void parse_name_option(ToolOptions& opts, const char* prog, const char* text) {
  if (check_name_chars(text) != 1) err_fatal("%s -%c %s", prog, 'n', text);
  opts.flags |= kOptName;
  copy_cut(opts.name, text, sizeof opts.name - 1);
}

int parse_cid_text(const char* prog, const char* text) {
  const int v = parse_decimal(text);
  if (v == -1) err_fatal("%s %s", prog, text);
  return v;
}

std::vector<MlsCategoryEntry> all_categories() {
  std::vector<MlsCategoryEntry> out;
  // Each entry is copied out while the iterator is open. mcdb_iter_end runs only after a
  // successful begin, and a failed begin yields an empty list.
  if (mcdb_iter_begin() != 1) return out;
  while (const MlsCategoryEntry* e = mcdb_iter_next()) out.push_back(*e);
  mcdb_iter_end();
  return out;
}

std::vector<MlsUserEntry> all_security_users() {
  std::vector<MlsUserEntry> out;
  if (mudb_iter_begin() != 1) return out;
  while (const MlsUserEntry* e = mudb_iter_next()) out.push_back(*e);
  mudb_iter_end();
  return out;
}

int category_parent(const MlsCategoryEntry& cat) {
  // Example: depth 2 with chain 1,5,9 gives 5; depth 0, or a depth beyond kCategoryMaxDepth, gives
  // 0.
  return (cat.depth >= 1 && cat.depth <= kCategoryMaxDepth) ? cat.chain[cat.depth - 1] : 0;
}

void parse_user_options(ToolOptions& opts, int argc, char** argv, const char* optstring, const char* prog,
                        void (*usage)()) {
  ::opterr = 0;
  int c;
  while ((c = ::getopt(argc, argv, optstring)) != -1) {
    switch (c) {
      case 'r':
        parse_role_option(opts, 'r', ::optarg);
        break;
      case 'l':
        parse_level_option(opts, prog, ::optarg);
        break;
      case 'c':
        parse_cid_option(opts, prog, ::optarg);
        break;
      case 'd':
        opts.flags |= kOptDirectory;
        copy_cut(opts.directory, ::optarg, sizeof opts.directory - 1);
        break;
      case 's':
        parse_su_option(opts, ::optarg);
        break;
      case 'v':
        exit_with_banner(1);
      default:
        usage();
        std::exit(1);
    }
  }
  // Exactly one USER operand must follow the options.
  if (argc - ::optind != 1) {
    usage();
    std::exit(1);
  }
  parse_user_operand(opts, prog, argv[::optind]);
}

void parse_group_options(ToolOptions& opts, int argc, char** argv, const char* prog, void (*usage)()) {
  ::opterr = 0;
  int c;
  // Unlike parse_user_options, unknown options fall to the default branch and are skipped, and
  // operands are left for the caller at optind.
  while ((c = ::getopt(argc, argv, "p:n:vh")) != -1) {
    switch (c) {
      case 'p':
        opts.flags |= kOptParent;
        opts.parent = parse_decimal(::optarg);
        if (opts.parent == -1) err_fatal("%s -%c %s", prog, 'p', ::optarg);
        break;
      case 'n':
        parse_name_option(opts, prog, ::optarg);
        break;
      case 'v':
        exit_with_banner(1);
      case 'h':
        usage();
        std::exit(1);
      default:
        break;
    }
  }
}

int check_role_category(int role, int32_t* level, int32_t* cid) {
  // Level and role are checked first, and either failing returns 0. An SO is given the root
  // category whatever cid held, while a non-SO asking for the root category is refused.
  if (check_security_level(*level) != 1 || check_role(role) != 1) return 0;
  if (role == kMuRoleSO) {
    *cid = kCategoryRoot;
    return 1;
  }
  if (*cid == kCategoryRoot) {
    report("Only SO users should have category '%d'.", kCategoryRoot);
    return -1;
  }
  // A nonzero cid must exist. For an SA, cid 0 becomes the sysadmins category, and any other cid
  // must be of sysadmins type. For an MU, a category of a type above ordinary is refused, and cid
  // 0 passes.
  if (check_category_id(*cid) != 1) return 0;
  const MlsCategoryEntry* cat = nullptr;
  if (*cid != 0) {
    cat = mcdb_find_id(*cid);
    if (cat == nullptr) {
      report("Category ID '%d' does not exist.", *cid);
      return -1;
    }
  }
  if (role == kMuRoleSA) {
    if (*cid == 0) {
      *cid = kCategorySysAdmins;
      return 1;
    }
    if (cat->type != kCatTypeSysAdmins) {
      report("Only SA users should have category '%d'.", *cid);
      return -1;
    }
    return 1;
  }
  if (cat != nullptr && cat->type > kCatTypeOrdinary) {
    report("Only SA or SO users should have category '%d'.", *cid);
    return -1;
  }
  return 1;
}

int root_switch_flag(int role, bool su_given, bool su_yes, int current) {
  // Without -s, an SO gets 1, an MU gets 0 and an SA keeps current. With -s Y, SA and SO get 1 and
  // MU gets 0. With -s N, an SO still gets 1 after the NOTE line, and the others get 0.
  if (!su_given) {
    if (role == kMuRoleSO) return 1;
    if (role == kMuRoleMU) return 0;
    return current;
  }
  if (su_yes) return (role == kMuRoleSA || role == kMuRoleSO) ? 1 : 0;
  if (role == kMuRoleSO) {
    std::printf("NOTE : SO user can always become root by default.\n");
    return 1;
  }
  return 0;
}

}  // namespace kv::tool
