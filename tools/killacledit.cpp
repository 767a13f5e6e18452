// killacledit: adds, modifies and deletes entries of the kill deny list
// (processes that may not be sent the listed signals).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kv/acl.h"
#include "kv/kacl.h"
#include "kv/kmod.h"
#include "kv/policy_records.h"
#include "list_editor.h"
#include "tool_frame.h"

namespace {

using kv::KillAclEntry;

constexpr kv::tool::ToolInfo kTool{.name = "killacledit", .version = {3, 0, 1}, .name_check = false, .mls_paths = false};

// Order matters: the value minus one indexes kOps and the fail and done texts of kTexts, so add,
// modify and delete become 0, 1 and 2.
enum class Action { kNone, kAdd, kModify, kDelete };

void usage() {
  const char* p = kTool.name;
  kv::tool::print_banner();
  std::puts("  KILL Deny List management tool\n");
  std::printf("  Usage : %s -a PROCESS -s SIGNAL -f Y|N\n", p);
  std::printf("          %s -m PROCESS -s SIGNAL -f Y|N\n", p);
  std::printf("          %s -d all|PROCESS\n\n", p);
  static const char* const kLines[] = {
      "  -a PROCESS",
      "     Process name that will be registered in KI Deny List.\n",
      "  -d all|PROCESS",
      "     Delete a PROCESS from KILL Deny List. If you use all, delete all of KILL Deny List.\n",
      "  -f Y|N",
      "     SA KILL permit.\n",
      "  -m PROCESS",
      "     Process name that will be modified its attribute.\n",
      "  -s SIGNAL",
      "     SIGNAL is the controllable signal, and so the signal types are",
      "     HUP, KILL, TERM, STOP, CONT, USR1 and USR2.\n",
  };
  kv::tool::put_lines(kLines, static_cast<int>(std::size(kLines)));
}

// For a malformed command line: prints the usage, then gives exit status 255.
int usage_refused() {
  usage();
  return 255;
}

// Delete all after the officer's yes: -1 for no, or when the clear fails.
constexpr kv::tool::EditTexts kTexts = {"WARNING : Delete all of KILL Deny List.",
                                          "All of KILL Deny List is deleted.",
                                          {"Error: Fail to add Process '%s' to KILL Deny List. [%d]\n",
                                           "Error: Fail to modify attributes of process '%s'. [%d]\n",
                                           "Error: Fail to delete '%s' from KILL Deny List. [%d]\n"},
                                          {"Process [%s] is added to KILL Deny List.", "Attributes of process [%s] is modified.",
                                           "Process [%s] is deleted from KILL Deny List."},
                                          "Fail to update rule file. [errno=%d]\n"};

// kNone never gets here, because the option check rejects it, so the index is always 0 to 2; "-d
// all" is the confirmed clear inside apply_list_edit.
int killacledit_apply(Action action, const kv::KillAclEntry& entry) {
  static int (*const kOps[3])(const kv::KillAclEntry*) = {kv::kacl_add, kv::kacl_modify, kv::kacl_delete};
  return kv::tool::apply_list_edit(static_cast<int>(action) - 1, entry, entry.path, kOps, kv::_sys_clear_kacl,
                                   kv::kacl_change, kTexts, kv::kKillFileName);
}

int killacledit_options(int argc, char** argv) {
  KillAclEntry entry{};
  Action action = Action::kNone;
  bool permit_given = false;
  ::opterr = 0;
  int c;
  // Repeated -a, -m or -d options: the last one sets both the process and the action. The path is
  // zero-filled and cut to leave a terminating NUL.
  while ((c = ::getopt(argc, argv, "a:m:d:s:f:vh")) != -1) {
    switch (c) {
      case 'a':
      case 'm':
      case 'd':
        std::memset(entry.path, 0, sizeof entry.path);
        std::strncpy(entry.path, ::optarg, sizeof entry.path - 1);
        action = c == 'a' ? Action::kAdd : c == 'm' ? Action::kModify : Action::kDelete;
        break;
      case 's':
        if (kv::kacl_parse_signals(::optarg, &entry.signals) != 0) return usage_refused();
        break;
      case 'f':
        // Only exactly "Y" or "N" is accepted; "y" or "Yes" gives the usage and 255.
        if (std::strcmp(::optarg, "Y") != 0 && std::strcmp(::optarg, "N") != 0) return usage_refused();
        entry.permit = ::optarg[0] == 'Y' ? 1 : 0;
        permit_given = true;
        break;
      case 'v': kv::tool::print_banner(); return 0;
      case 'h': usage(); return 0;
      default: return usage_refused();
    }
  }
  // Stray operands after the options are refused too.
  if (action == Action::kNone || ::optind != argc) return usage_refused();
  // Add and modify need a non-empty signal set and an explicit -f; delete needs only the process
  // name.
  if (action != Action::kDelete && (entry.signals == 0 || !permit_given)) return usage_refused();
  return kv::tool::action_status(killacledit_apply(action, entry));
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, killacledit_options); }
