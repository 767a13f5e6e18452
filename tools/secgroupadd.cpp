// secgroupadd: adds a security category under a parent.
#include <cstdio>
#include <cstring>

#include "kv/errors.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "kv/pf.h"
#include "secopts.h"
#include "tool_frame.h"

namespace {

using kv::MlsCategoryEntry;
using kv::tool::ToolOptions;

constexpr kv::tool::ToolInfo kTool{.name = "secgroupadd", .version = {3, 0, 2}};

void usage() {
  kv::tool::print_banner();
  std::printf(
      "  Add new security group on Security Group List\n\n"
      "  Usage : %s -p PARENT_CID -n NAME\n\n"
      "  -n NAME\n     Security group name.\n\n"
      "  -p PARENT_CID -n NAME\n"
      "     Parent security group ID that new security group will be belonged to.\n\n",
      kTool.name);
}

// Runs the checks, builds the new record from its parent and writes it, all while holding the
// category list lock; any fail or err_fatal ends the tool.
int secgroupadd_apply(const ToolOptions& opts) {
  // One writer at a time: what the edit checks first is read under its lock.
  const kv::PfListLock lock(kv::mls_cat_path());
  if (!lock.held()) kv::err_fatal("secgroupadd");
  if (kv::check_category_id(opts.parent) != 1) kv::err_fatal("secgroupadd");
  const int id = kv::mcdb_free_id();
  if (id < 0) kv::tool::fail("Cannot add a group: every group ID is in use.");

  const MlsCategoryEntry* found = kv::mcdb_find_id(opts.parent);
  if (found == nullptr) kv::tool::fail("Parent Group ID %d does not exist.", opts.parent);
  const MlsCategoryEntry parent = *found;
  if (parent.type == 255) kv::tool::fail("Parent group has undefined value.");
  // A parent already at kCategoryMaxDepth cannot take a child, because the child would sit one
  // level deeper.
  if (parent.depth < 0 || parent.depth >= kv::kCategoryMaxDepth) kv::tool::fail("Reached the end of group hierarchy.");

  MlsCategoryEntry rec{};
  rec.cid = id;
  // The child's chain is the parent's chain entries 0 to parent.depth, with the child's own id one
  // slot further. Example: a parent at depth 1 with chain 1,5 and free id 9 gives depth 2 and
  // chain 1,5,9. A child of a root-type parent becomes ordinary; any other child inherits its
  // parent's type.
  rec.depth = static_cast<int8_t>(parent.depth + 1);
  rec.type = parent.type == kv::kCatTypeRoot ? kv::kCatTypeOrdinary : parent.type;
  std::memcpy(rec.chain, parent.chain, static_cast<size_t>(parent.depth) + 1);
  rec.chain[rec.depth] = static_cast<uint8_t>(id);
  std::memcpy(rec.name, opts.name, sizeof rec.name - 1);

  // mcdb_name_free returns 0 when a category under this parent at the new depth already has the
  // name.
  if (kv::mcdb_name_free(rec.depth, parent.cid, opts.name) == 0) kv::tool::fail("Duplicate group name %s.", opts.name);

  int r = kv::mcdb_file_add(&rec);
  if (r == 2) r = kv::mcdb_file_add(&rec);  // the file was just restored from its backup
  // Anything but 1, from either attempt, is fatal.
  if (r != 1) kv::err_fatal("Fail to add Group '%d'.", id);

  // The parent is looked up again after the write to show its name; if that lookup fails, only the
  // parent's id is printed.
  if (const MlsCategoryEntry* back = kv::mcdb_find_id(parent.cid)) {
    kv::tool::result("A Group [%s(%d)] is added to parent [%.33s(%d)].", opts.name, id, back->name, back->cid);
  } else {
    kv::tool::result("A Group [%s(%d)] is added to parent [%d].", opts.name, id, parent.cid);
  }
  return 0;
}

int secgroupadd_options(int argc, char** argv) {
  ToolOptions opts;
  kv::tool::tool_options_init(&opts);
  // Two arguments leave room for a lone -h or -v; otherwise -p PARENT and -n NAME need at least
  // five.
  if (argc != 2 && argc < 5) {
    usage();
    return 1;
  }
  kv::tool::parse_group_options(opts, argc, argv, kTool.name, usage);
  if (!(opts.flags & kv::tool::kOptParent) || !(opts.flags & kv::tool::kOptName)) {
    usage();
    return 1;
  }
  return secgroupadd_apply(opts);
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, secgroupadd_options); }
