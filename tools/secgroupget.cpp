// secgroupget: lists the security categories, or shows one.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "kv/errors.h"
#include "kv/mcdb.h"
#include "kv/mudb.h"
#include "secopts.h"
#include "tool_frame.h"

namespace {

using kv::MlsCategoryEntry;

constexpr kv::tool::ToolInfo kTool{.name = "secgroupget",
                                   .version = {3, 0, 2},
                                   .access = kv::tool::Access::kBootstrap,
                                   .bootstrap_db = 1,
                                   .securelog = false};

void usage() {
  kv::tool::print_banner();
  std::printf("  Search Security Group List\n\n  Usage : %s CID\n\n  CID\n     Security group ID that will be searched.\n\n",
              kTool.name);
}

// chain[first] to chain[depth], joined by '-'.
std::string chain_text(const MlsCategoryEntry& e, int first) {
  // The depth is clamped to 0..kCategoryMaxDepth so a broken record cannot index past the chain. A
  // '-' goes before every entry except index 0. Example: chain 1,5,9 at depth 2 gives "1-5-9" from
  // first 0 and "-5-9" from first 1.
  const int depth = std::clamp<int>(e.depth, 0, kv::kCategoryMaxDepth);
  std::string s;
  for (int i = first; i <= depth; ++i) {
    if (i > 0) s += '-';
    s += std::to_string(e.chain[i]);
  }
  return s;
}

void print_header() { std::printf("CID  Group Name  %31s\n", "Hierarchy"); }

void print_row(const MlsCategoryEntry& e) {
  std::printf("%3d  %-32s  %s (%d)\n", e.cid, kv::tool::fixed_text(e.name).c_str(), chain_text(e, 0).c_str(), e.depth);
}

void print_x_row(const MlsCategoryEntry& e) {
  // Agent row as cid|name|type|hierarchy. The hierarchy is chain[0] followed by chain_text from
  // index 1, so chain 1,5,9 prints as 1-5-9.
  kv::tool::print_rowf("%d|%s|%d|%d%s", e.cid, kv::tool::row_field(kv::tool::fixed_text(e.name)).c_str(), e.type,
                       e.chain[0], chain_text(e, 1).c_str());
}

void show(const char* text) {
  const int cid = kv::tool::parse_cid_text(kTool.name, text);
  if (kv::check_category_id(cid) != 1) kv::err_fatal("secgroupget");
  const MlsCategoryEntry* e = kv::mcdb_find_id(cid);
  if (e == nullptr) kv::tool::fail("Group ID '%d' does not exist.", cid);
  print_header();
  print_row(*e);
  std::printf("\n");
}

int secgroupget_options(int argc, char** argv) {
  bool skipped = false;
  // scan_flags returns 'x' when -x was given. When skipped is set and -x is absent, only usage is
  // shown.
  const bool agent_rows = kv::tool::scan_flags(argc, argv, "xvh", usage, &skipped) == 'x';
  if (skipped && !agent_rows) {
    usage();
    return 1;
  }
  // Without -x, an operand shows just that category; with -x, any operand is ignored and the whole
  // list is printed.
  if (!agent_rows && optind < argc) {
    show(argv[optind]);
    return 0;
  }
  if (!agent_rows) print_header();
  for (const auto& e : kv::tool::all_categories()) agent_rows ? print_x_row(e) : print_row(e);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, secgroupget_options); }
