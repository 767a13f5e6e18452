// cmdlistedit: adds, deletes, modifies and lists the command control list
// (the restricted commands the module watches). The agent runs it with -x
// first and reads its rows, or only its exit status for a change.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kv/cmddb.h"
#include "kv/errors.h"
#include "kv/pf.h"
#include "kv/policy_records.h"
#include "kv/textutil.h"
#include "tool_frame.h"

namespace {

using kv::RestrictedCommandEntry;

// Given to kv::tool::run in main; usage() takes its name for the usage lines.
constexpr kv::tool::ToolInfo kTool{.name = "cmdlistedit",
                                   .version = {3, 0, 2},
                                   .name_message = kv::tool::NameMessage::kPlain,
                                   .name_status = 2,
                                   .agent_mode = true,
                                   .refusal_text = "Error: Permission denied\n",
                                   .mls_paths = false};
// The whole name field, with no byte kept for a terminator: a name that fills it is stored without
// a NUL, which is why name_of uses strnlen.
constexpr size_t kNameMax = sizeof(RestrictedCommandEntry::name);

// kNone means no edit was asked for, so cmdlistedit_apply returns 0 without taking the lock.
enum class Action { kNone, kAdd, kDelete, kClear, kModify };

void usage() {
  const char* p = kTool.name;
  kv::tool::print_banner();
  std::printf("  Command Control List management tool\n\n");
  std::printf("  Usage : %s -a|-m COMMAND [-f Y|N]\n", p);
  std::printf("          %s -d COMMAND|-i\n", p);
  std::printf("          %s -g\n\n", p);
  std::printf(
      "  -a COMMAND\n     Add a COMMAND on Command Control List.\n\n"
      "  -d COMMAND\n     Delete a COMMAND from Command Control List.\n\n"
      "  -f Y|N\n     Command applicable mode. If you do not use this option, set the default value N.\n\n"
      "  -g\n     Search Command Control List.\n\n"
      "  -i\n     Delete all registered commands in Command Control List.\n\n"
      "  -m COMMAND\n     Modify attributes of registered command.\n\n");
  std::fflush(stdout);
}

// Reads at most kNameMax bytes, so a full-width, unterminated name still gives exactly kNameMax
// characters.
std::string name_of(const RestrictedCommandEntry& e) { return std::string(e.name, strnlen(e.name, kNameMax)); }

// The list as the table (-g) or as rows (-x): true when it held entries;
// false with errno 10044 for a missing, short or empty list.
bool cmdlistedit_list(bool table) {
  // The list is copied and its file let go before a line is printed.
  const kv::RestrictedCommandList* read = kv::cmddb_iter_begin() == 0 ? kv::cmddb_read_all() : nullptr;
  std::vector<RestrictedCommandEntry> list;
  if (read != nullptr && read->count > 0)
    list.assign(read->entry, read->entry + std::min<int>(read->count, kv::kRstCmdMax));
  // Called on every path, including when cmddb_iter_begin failed and nothing was read.
  kv::cmddb_iter_end();
  if (list.empty()) {
    if (table) std::printf("\nCommand Control List is empty.\n\n");
    // cmdlistedit_options maps this false to status 255 for -g and to the error kCmdArgEmpty for
    // -x.
    errno = kv::lerr::kCmdArgEmpty;
    return false;
  }
  if (table) {
    size_t width = 0;
    for (const auto& e : list) width = std::max(width, name_of(e).size());
    // The longest name plus 5: with "passwd" (6) as the longest, every name and the "Command"
    // header are padded to 11.
    const int w = static_cast<int>(width + 5);
    std::printf("%-*s ", w, "Command");
    std::printf(" Applicable Mode\n");
    for (const auto& e : list) {
      std::printf("%-*s ", w, name_of(e).c_str());
      std::printf(e.flag != 0 ? " Yes\n" : " No\n");
    }
  } else {
    for (const auto& e : list)
      kv::tool::print_rowf("%s|%d", kv::tool::row_field(name_of(e)).c_str(), e.flag != 0 ? 1 : 0);
  }
  std::fflush(stdout);
  return true;
}

// Returns 0 when the edit succeeds and its result block is printed, -1 when the lock cannot be
// held, and report_action_error's value when the cmddb call fails.
int cmdlistedit_apply(Action action, const RestrictedCommandEntry& entry) {
  if (action == Action::kNone) return 0;
  // One writer at a time: what the edit checks first is read under its lock.
  kv::cmddb_init_paths();
  const kv::PfListLock lock(kv::cmddb_path());
  if (!lock.held()) return -1;
  int r = 0;
  switch (action) {
    case Action::kNone: return 0;
    case Action::kAdd: r = kv::cmddb_add(&entry); break;
    case Action::kDelete: r = kv::cmddb_delete(name_of(entry).c_str()); break;
    case Action::kClear: r = kv::cmddb_clear(); break;
    case Action::kModify: r = kv::cmddb_modify(&entry); break;
  }
  // On failure no result block is printed.
  if (r != 0) return kv::tool::report_action_error();
  // For kClear the name is unused, since its message names no command.
  const std::string name = kv::one_line_field(name_of(entry));
  switch (action) {
    case Action::kAdd: kv::tool::result_block("Command [%s] is added to Command Control List.", name.c_str()); break;
    case Action::kDelete:
      kv::tool::result_block("Command [%s] is removed from Command Control List.", name.c_str());
      break;
    case Action::kClear: kv::tool::result_block("Delete all of Command Control List."); break;
    // Only kModify reaches here, because kNone returned before the lock.
    default:
      kv::tool::result_block("Applicable mode of command [%s] is modified to [%c].", name.c_str(),
                             entry.flag != 0 ? 'Y' : 'N');
      break;
  }
  return 0;
}

int cmdlistedit_options(int argc, char** argv) {
  kv::cmddb_init_paths();
  // Run with no arguments, the tool prints usage and returns 1.
  if (argc < 2) {
    usage();
    return 1;
  }
  RestrictedCommandEntry entry{};
  Action action = Action::kNone;
  int mode = 0;
  int err = 0;
  // Zeroes the entry first so no bytes of an earlier name remain; strncpy then leaves the name
  // unterminated when it fills kNameMax.
  auto take_name = [&](const char* text) {
    entry = RestrictedCommandEntry{};
    std::strncpy(entry.name, text, kNameMax);
  };
  int c;
  while ((c = ::getopt(argc, argv, "xga:f:m:d:ivh")) != -1) {
    switch (c) {
      case 'a':
        // A name of exactly kNameMax bytes passes and is stored unterminated. -d and -m have no
        // such check, so strncpy keeps only the first kNameMax bytes of a longer name.
        if (std::strlen(::optarg) >= kNameMax + 1) {
          std::printf("Error : Command Name is too long.\n");
          return 7;
        }
        take_name(::optarg);
        if (entry.name[0] == '\0') {
          std::printf("Error : Command Name does not specified.\n");
          return 22;
        }
        // Each of -a, -d, -m and -i replaces the action set earlier, so the last one given is the
        // one applied.
        action = Action::kAdd;
        break;
      case 'd':
        take_name(::optarg);
        action = Action::kDelete;
        break;
      case 'm':
        take_name(::optarg);
        action = Action::kModify;
        break;
      case 'f':
        if (std::strcmp(::optarg, "Y") == 0) {
          mode = 1;
        } else if (std::strcmp(::optarg, "N") == 0) {
          mode = 0;
        } else {
          // A mode that is neither Y nor N changes nothing at all.
          usage();
          return 1;
        }
        break;
      case 'i': action = Action::kClear; break;
      case 'g':
        // -g is accepted only on its own; it returns 1 when entries were listed and 255 when the
        // list is empty, so the process never exits 0 on this path.
        if (argc != 2) {
          usage();
          return 2;
        }
        return cmdlistedit_list(true) ? 1 : 255;
      // -x lists the rows and parsing continues; a later edit option replaces err with the edit's
      // own result.
      case 'x': err = cmdlistedit_list(false) ? 0 : kv::lerr::kCmdArgEmpty; break;
      case 'v': kv::tool::exit_with_banner(1);
      default: usage(); return 1;
    }
  }
  // Set after parsing, so -f takes effect before or after -a/-m, even though take_name clears the
  // flag; without -f the flag is 0 (N).
  entry.flag = static_cast<uint8_t>(mode);
  if (action != Action::kNone) err = cmdlistedit_apply(action, entry);
  return kv::tool::errno_status(err);
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, cmdlistedit_options); }
