// secgroupdel: deletes a security category that has no children and that
// no security user holds.
#include <unistd.h>

#include <cstdio>

#include "kv/errors.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "secopts.h"
#include "tool_frame.h"

namespace {

using kv::MlsCategoryEntry;

constexpr kv::tool::ToolInfo kTool{.name = "secgroupdel", .version = {3, 0, 3}};

void usage() {
  kv::tool::print_banner();
  std::printf(
      "  Delete security category from Security Group List\n\n"
      "  Usage : %s CID\n\n"
      "  CID\n     Security category ID that will be deleted.\n\n",
      kTool.name);
}

// Checks that the category may go, then deletes it under the list lock. The loop repeats every
// check at most once, when the first delete returns 2, because the file was restored from its
// backup and its contents may differ.
int secgroupdel_apply(int cid) {
  // One writer at a time: what the edit checks first is read under its lock.
  const kv::PfListLock lock(kv::mls_cat_path());
  if (!lock.held()) kv::err_fatal("secgroupdel");
  for (int attempt = 0;; ++attempt) {
    if (cid == kv::kCategoryRoot || cid == kv::kCategorySysAdmins)
      kv::tool::fail("Cannot delete category which id is %d or %d", kv::kCategoryRoot, kv::kCategorySysAdmins);
    const MlsCategoryEntry* found = kv::mcdb_find_id(cid);
    if (found == nullptr) kv::tool::fail("Group ID %d does not exist.", cid);
    const MlsCategoryEntry cat = *found;
    // Any security user whose category is this one blocks the delete.
    for (const auto& u : kv::tool::all_security_users())
      if (u.cid == cid) kv::tool::fail("Security User exists in Group.");
    // A child is any deeper entry whose chain holds this id at this category's depth, so
    // grandchildren count too; entries with a depth beyond kCategoryMaxDepth are skipped.
    for (const auto& e : kv::tool::all_categories())
      if (e.cid != cid && e.depth > cat.depth && e.depth <= kv::kCategoryMaxDepth && e.chain[cat.depth] == cid)
        kv::tool::fail("The category has child(s) cannot be deleted.");
    const int parent_id = kv::tool::category_parent(cat);
    // The parent's name is copied before the delete; a category whose parent id is 0 is reported
    // without a parent.
    const MlsCategoryEntry* parent = parent_id > 0 ? kv::mcdb_find_id(parent_id) : nullptr;
    const std::string parent_name = parent != nullptr ? kv::tool::fixed_text(parent->name) : std::string();

    const int r = kv::mcdb_file_delete(&cat);
    if (r == 2 && attempt == 0) continue;  // the file was just restored from its backup: once more
    if (r != 1) kv::err_fatal("Fail to delete Group '%d'.", cid);
    const std::string name = kv::tool::fixed_text(cat.name);
    if (parent_id > 0) {
      kv::tool::result("A Group [%s(%d)] is removed from parent [%s].", name.c_str(), cid, parent_name.c_str());
    } else {
      kv::tool::result("A Group [%s(%d)] is successfully removed.", name.c_str(), cid);
    }
    return 0;
  }
}

int secgroupdel_options(int argc, char** argv) {
  if (argc < 2) {
    usage();
    return 1;
  }
  ::opterr = 0;
  int c;
  // With opterr at 0, getopt prints nothing. -v ends the tool with the banner, and any other
  // option, including -h or an unknown one, prints usage and returns 1.
  while ((c = ::getopt(argc, argv, "vh")) != -1) {
    if (c == 'v') kv::tool::exit_with_banner(1);
    usage();
    return 1;
  }
  if (::optind >= argc) {
    usage();
    return 1;
  }
  // The first operand after the options is the id; parse_cid_text ends the tool if it is not all
  // digits.
  return secgroupdel_apply(kv::tool::parse_cid_text(kTool.name, argv[::optind]));
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, secgroupdel_options); }
