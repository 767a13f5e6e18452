// secgroupmod: renames a security category, or moves it with everything
// below it under another parent.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "kv/errors.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "secopts.h"
#include "tool_frame.h"

namespace {

using kv::MlsCategoryEntry;
using kv::tool::ToolOptions;

constexpr kv::tool::ToolInfo kTool{.name = "secgroupmod", .version = {3, 0, 3}};

void usage() {
  const char* p = kTool.name;
  kv::tool::print_banner();
  std::printf(
      "  Modify the security group attribute\n\n"
      "  Usage : %s -p NEW_PARENT_CID -n NEW_NAME CID\n"
      "          %s -p NEW_PARENT_CID CID\n"
      "          %s   -n NEW_NAME CID\n\n"
      "    CID\n       Security group ID that will be modified.\n\n"
      "    -n NEW_NAME\n       New name for Security group that will be modified.\n\n"
      "    -p NEW_PARENT_CID\n       New parent Security group ID. Security group will be belonged\n"
      "       to this new parent security group.\n\n",
      p, p, p);
}

const MlsCategoryEntry* find(int cid) { return kv::mcdb_find_id(cid); }

// The deepest depth in the subtree of cat (its own depth without children).
int subtree_depth(const MlsCategoryEntry& cat) {
  // A descendant is a deeper entry whose chain holds cat's id at cat's depth. Example: cat at
  // depth 2 with a grandchild at depth 4 gives 4.
  int deepest = cat.depth;
  for (const auto& e : kv::tool::all_categories())
    if (e.depth > cat.depth && e.depth <= kv::kCategoryMaxDepth && e.chain[cat.depth] == cat.cid)
      deepest = std::max<int>(deepest, e.depth);
  return deepest;
}

// Fills parent with the new parent's record; any failed check ends the tool.
void check_move(const MlsCategoryEntry& cat, int new_parent, MlsCategoryEntry& parent) {
  if (cat.cid == kv::kCategoryRoot || cat.cid == kv::kCategorySysAdmins)
    kv::tool::fail("Cannot move group which id is %d or %d", kv::kCategoryRoot, kv::kCategorySysAdmins);
  if (kv::check_category_id(new_parent) != 1) kv::err_fatal("secgroupmod");
  const MlsCategoryEntry* found = find(new_parent);
  if (found == nullptr) kv::tool::fail("Parent Group ID %d does not exist.", new_parent);
  parent = *found;
  if (parent.depth < 0 || parent.depth > kv::kCategoryMaxDepth) kv::tool::fail("Reached the end of group hierarchy.");
  // If cat's id appears in the new parent's chain above the parent's own slot, the new parent is a
  // descendant of cat and the move would create a loop.
  for (int i = 0; i < parent.depth; ++i)
    if (parent.chain[i] == cat.cid) kv::tool::fail("Cannot move group, '%d' is parent of '%d'.", cat.cid, new_parent);
  // The subtree keeps its height, subtree_depth minus cat.depth, below the new slot at
  // parent.depth + 1. Example: cat at depth 2 with its deepest entry at 4, moved under a parent at
  // depth 3, puts that entry at 4 + 3 - 2 + 1 = 6, which is refused when above kCategoryMaxDepth.
  if (subtree_depth(cat) + parent.depth - cat.depth + 1 > kv::kCategoryMaxDepth)
    kv::tool::fail("Reached the end of group hierarchy.");
}

// Under the list lock, rereads the category, runs the move and name checks, and makes one modify
// call. The loop repeats all of it at most once, when the first write returns 2.
int secgroupmod_apply(const ToolOptions& opts, int cid) {
  // One writer at a time: what the edit checks first is read under its lock.
  const kv::PfListLock lock(kv::mls_cat_path());
  if (!lock.held()) kv::err_fatal("secgroupmod");
  const bool move = (opts.flags & kv::tool::kOptParent) != 0;
  const bool rename = (opts.flags & kv::tool::kOptName) != 0;
  for (int attempt = 0;; ++attempt) {
    const MlsCategoryEntry* found = find(cid);
    if (found == nullptr) kv::tool::fail("Group ID %d does not exist.", cid);
    MlsCategoryEntry cat = *found;
    MlsCategoryEntry parent{};
    if (move) check_move(cat, opts.parent, parent);
    // The name must be free among the other children of the parent the
    // category ends up under.
    if (rename || move) {
      // A rename alone keeps the current depth and parent. A move checks the new or current name
      // against the children of the new parent at parent.depth + 1.
      const int depth = move ? parent.depth + 1 : cat.depth;
      const int under = move ? parent.cid : kv::tool::category_parent(cat);
      const std::string name = rename ? opts.name : kv::tool::fixed_text(cat.name);
      for (const auto& e : kv::tool::all_categories())
        if (e.cid != cat.cid && e.depth == depth && kv::tool::category_parent(e) == under && kv::tool::fixed_text(e.name) == name)
          kv::tool::fail("Duplicate group name %s.", name.c_str());
    }

    // For the part that does not change, mcdb_file_modify gets -1 as parent or an empty name; the
    // parent record is passed only for a move.
    const int r = kv::mcdb_file_modify(move ? opts.parent : -1, rename ? opts.name : "", &cat, move ? &parent : nullptr);
    if (r == 2 && attempt == 0) continue;  // the file was just restored from its backup: once more
    if (r != 1) kv::err_fatal("Fail to modify Group '%d'.", cid);

    // The result line shows at most 23 characters of the new or current name.
    char shown[24] = {};
    kv::tool::set_fixed_text(shown, rename ? kv::tool::fixed_text(opts.name) : kv::tool::fixed_text(cat.name));
    if (move) {
      kv::tool::result("A Group [%s(%d)] is moved under a [%.33s].", shown, cid, parent.name);
    } else {
      kv::tool::result("A Group Name is modified to [%s(%d)].", shown, cid);
    }
    return 0;
  }
}

int secgroupmod_options(int argc, char** argv) {
  ToolOptions opts;
  kv::tool::tool_options_init(&opts);
  // Three arguments are refused, since an option with its value plus the CID needs at least four.
  if (argc == 3 || argc < 2) {
    usage();
    return 1;
  }
  kv::tool::parse_group_options(opts, argc, argv, kTool.name, usage);
  // Exactly one operand, the CID, must remain after the options.
  if (argc - ::optind != 1) {
    usage();
    return 1;
  }
  const int cid = kv::tool::parse_cid_text(kTool.name, argv[::optind]);
  // Moving a category under itself is refused before the lock is taken.
  if ((opts.flags & kv::tool::kOptParent) && cid == opts.parent) kv::tool::fail("Group itself can not be parent group.");
  return secgroupmod_apply(opts, cid);
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, secgroupmod_options); }
