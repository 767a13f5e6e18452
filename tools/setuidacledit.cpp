// setuidacledit: adds, modifies and deletes entries of the setuid control
// list (root setuid programs and whether a root process may run them).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kv/kmod.h"
#include "kv/policy_records.h"
#include "kv/spacl.h"
#include "list_editor.h"
#include "tool_frame.h"

namespace {

using kv::SetuidAclEntry;

// Skips the argv[0] name check and the MLS path set-up; access stays kType2 and SecureLog stays
// on, as the ToolInfo defaults give.
constexpr kv::tool::ToolInfo kTool{.name = "setuidacledit", .version = {3, 0, 1}, .name_check = false, .mls_paths = false};

// kAdd, kModify and kDelete must stay 1, 2 and 3, because the action minus one indexes the
// operation table in setuidacledit_apply.
enum class Action { kNone, kAdd, kModify, kDelete };

void usage() {
  const char* p = kTool.name;
  kv::tool::print_banner();
  std::puts("  SETUID Control List management tool\n");
  std::printf("  Usage : %s -a PATH [-f Y|N]\n", p);
  std::printf("          %s -m PATH -f Y|N\n", p);
  std::printf("          %s -d all|PATH\n\n", p);
  static const char* const kLines[] = {
      "  -a PATH",
      "     Root setuid program name that will be registered in SETUID Control List. Use full pathname.\n",
      "  -d all|PATH",
      "     Delete a PATH from SETUID Control List. Option all means to delete all of SETUID Control List.\n",
      "  -f Y|N",
      "     Root Process Permit option.\n",
      "  -m PROCESS",
      "     Root setuid program name that will be modified attribute. Use full pathname.\n",
  };
  kv::tool::put_lines(kLines, static_cast<int>(std::size(kLines)));
}

// Bad command lines end with status 255, the low eight bits of -1.
int usage_refused() {
  usage();
  return 255;
}

constexpr kv::tool::EditTexts kTexts = {"WARNING : Delete all of SETUID Control List.",
                                          "All of SETUID Control List is removed.",
                                          {"Error: Fail to add '%s' to SETUID Control List. [%d]\n",
                                           "Error: Fail to modify attributes of '%s'. [%d]\n",
                                           "Error: Fail to delete '%s' from SETUID Control List. [%d]\n"},
                                          {"Program [%s] is added to SETUID Control List.", "Attributes of program [%s] is modified.",
                                           "Setuid prograom [%s] is deleted from SETUID Control List."},
                                          "Fail to update the SETUID Program List File. [errno=%d]\n"};

int setuidacledit_apply(Action action, const kv::SetuidAclEntry& entry) {
  // Same order as Action: index 0 add, 1 modify, 2 delete.
  static int (*const kOps[3])(const kv::SetuidAclEntry*) = {kv::spacl_add, kv::spacl_modify, kv::spacl_delete};
  // Only reached with one of the three actions, so the index is 0 to 2; for example kModify (2)
  // gives 1, spacl_modify.
  return kv::tool::apply_list_edit(static_cast<int>(action) - 1, entry, entry.path, kOps, kv::_sys_clear_spacl,
                                   kv::spacl_change, kTexts, kv::kSetuidFileName);
}

int setuidacledit_options(int argc, char** argv) {
  SetuidAclEntry entry{};
  Action action = Action::kNone;
  int actions = 0;
  bool permit_given = false;
  ::opterr = 0;
  int c;
  while ((c = ::getopt(argc, argv, "a:m:d:f:vh")) != -1) {
    switch (c) {
      case 'a':
      case 'm':
      case 'd':
        std::memset(entry.path, 0, sizeof entry.path);
        // The path is cleared first and copied at most one byte short of the field, so it always
        // ends in a NUL; a longer path is cut. A second path option overwrites it, but the action
        // count refuses that.
        std::strncpy(entry.path, ::optarg, sizeof entry.path - 1);
        action = c == 'a' ? Action::kAdd : c == 'm' ? Action::kModify : Action::kDelete;
        ++actions;
        break;
      case 'f':
        // Only exactly Y or N is accepted; y or Yes prints usage and exits 255.
        if (std::strcmp(::optarg, "Y") != 0 && std::strcmp(::optarg, "N") != 0) return usage_refused();
        entry.permit = ::optarg[0] == 'Y' ? 1 : 0;
        permit_given = true;
        break;
      case 'v': kv::tool::print_banner(); return 0;
      case 'h': usage(); return 0;
      default: return usage_refused();
    }
  }
  // Exactly one path option and no operands left over: -a /x -d /y counts 2 and is refused.
  if (actions != 1 || ::optind != argc) return usage_refused();
  // Modify needs -f; add without it keeps permit 0 from the zeroed entry.
  if (action == Action::kModify && !permit_given) return usage_refused();
  // Delete takes nothing else: prog -d /x gives argc 3, while prog -d /x -f Y gives 5 and is
  // refused.
  if (action == Action::kDelete && argc != 3) return usage_refused();
  return kv::tool::action_status(setuidacledit_apply(action, entry));
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, setuidacledit_options); }
