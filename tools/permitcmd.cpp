// permitcmd: the interactive editor of the security attribute reset list
// (commands after which the module gives a process a new role, level and
// category).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/permitcmd.h"
#include "kv/policy_records.h"
#include "kv/textutil.h"
#include "tool_frame.h"

namespace {

using kv::AllowedCommandEntry;
using kv::AllowedCommandList;

constexpr kv::tool::ToolInfo kTool{.name = "permitcmd", .version = {1, 0, 2}};
// Exit status for usage, cancelled input and every failed step.
constexpr int kRefused = 255;

// Filled once by kv::permitcmd_read in permitcmd_run before any action. Printing, duplicate checks
// and selection read it, while changes go through kv::permitcmd_add, _modify and _delete.
AllowedCommandList g_list{};

void usage() {
  kv::tool::print_banner();
  std::puts("  Security Attribute Reset List management tool\n");
  std::printf("  Usage : %s -a|-d|-g|-m\n\n", kTool.name);
  for (const char* line : {"  -a", "     add command on Security Attribute Reset List.\n", "  -d",
                           "     delete commands from Security Attribute Reset List.\n", "  -g",
                           "     search Security Attribute Reset List.\n", "  -m", "     modify attributes of command.\n"})
    std::puts(line);
}

// End of input cancels the whole run: nothing has been changed yet.
[[noreturn]] void cancelled() {
  std::fflush(stdout);
  std::exit(kRefused);
}

// puts puts the prompt on its own line. A trailing CR is stripped so CRLF input compares equal to
// the words and numbers. End of input exits through cancelled.
std::string ask(const char* prompt) {
  std::puts(prompt);
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) cancelled();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void invalid() { std::puts("Invalid input"); }

// Any value other than 1 or 2 prints as ALL.
const char* exec_role_text(int r) { return r == 1 ? "UXR" : r == 2 ? "SA" : "ALL (UXR and SA)"; }
// Any value other than 7 or 6 prints as UXR, including the 0 that ask_attributes stores for an
// unknown role.
const char* new_role_text(int r) { return r == 7 ? "SO" : r == 6 ? "SA" : "UXR"; }

void permitcmd_print_list() {
  std::printf("\nSecurity Attribute Reset List [%d command(s) registered in the list]\n", g_list.count);
  for (int i = 0; i < g_list.count; ++i) {
    const AllowedCommandEntry& e = g_list.entry[i];
    std::printf("\n  [%d] Command    = %s\n", i + 1, kv::field_str(e.path).c_str());
    std::printf("      Exec. Role = %s\n", exec_role_text(e.exec_role));
    std::printf("      New Role   = %s\n", new_role_text(e.new_role));
    std::printf("      New Level  = %d\n", e.new_level);
    std::printf("      New Cid    = %d\n", e.new_cid);
  }
  if (g_list.count > 0) std::printf("\n");
}

// Exact comparison against each stored path. The same file reached by a different spelling of its
// path is not caught here.
bool listed(const std::string& path) {
  for (int i = 0; i < g_list.count; ++i)
    if (kv::field_str(g_list.entry[i].path) == path) return true;
  return false;
}

// Loops until a path passes every check in order: absolute, within kPermitCmdPathMax, existing,
// regular file, not already listed. lstat means a symbolic link is rejected as not a regular file.
std::string permitcmd_ask_command() {
  for (;;) {
    const std::string p = ask("\nInput a full pathname of command :");
    if (p.empty()) continue;
    struct stat st {};
    if (p[0] != '/') {
      std::puts("Invalid pathname (Not full pathname)");
    } else if (p.size() > static_cast<size_t>(kv::kPermitCmdPathMax)) {
      invalid();
    } else if (::lstat(p.c_str(), &st) != 0) {
      std::puts("No such file");
    } else if (!S_ISREG(st.st_mode)) {
      std::puts("Not regular file");
    } else if (listed(p)) {
      std::puts("Already registered");
    } else {
      return p;
    }
  }
}

// One of the words (values in the same order); keep (empty answer) gives
// current when allowed.
int ask_word(const char* prompt, const char* const* words, const int* values, int n, int current, bool keep) {
  for (;;) {
    const std::string a = ask(prompt);
    if (a.empty()) {
      if (keep) return current;
      continue;
    }
    // Matching is exact and case-sensitive, so "sa" is invalid while "SA" gives 2.
    for (int i = 0; i < n; ++i)
      if (a == words[i]) return values[i];
    invalid();
  }
}

int ask_exec_role(int current, bool keep) {
  static const char* const w[] = {"UXR", "SA", "ALL"};
  static const int v[] = {1, 2, 3};
  if (keep) {
    // Values 1..3 index w[0..2]. A stored value outside that range skips the "Current" line but
    // can still be kept with enter.
    if (current >= 1 && current <= 3) std::printf("\nCurrent 'Exec. Role' = %s\n", w[current - 1]);
    std::puts("If you want to not change, press enter");
  }
  // In the add form keep is false, so an empty answer asks again.
  return ask_word(keep ? "\nInput new execution role (UXR, SA, ALL) :" : "\nInput execution role (UXR, SA, ALL) :", w, v, 3,
                  current, keep);
}

int ask_new_role(int current, bool keep) {
  static const char* const w[] = {"UXR", "SA", "SO"};
  static const int v[] = {1, 6, 7};
  if (keep) {
    if (current == 1 || current == 6 || current == 7) std::printf("\nCurrent 'New Role' = %s\n", new_role_text(current));
    std::puts("If you want to not change, press enter");
  }
  return ask_word("\nInput new role (UXR, SA, SO) :", w, v, 3, current, keep);
}

int ask_number(const char* prompt, int lo, int hi, int current, bool keep) {
  for (;;) {
    const std::string a = ask(prompt);
    if (a.empty()) {
      if (keep) return current;
      continue;
    }
    // Non-digit input becomes -1, which is below every lo used here (0 or 1). For example, "12a"
    // gives -1 and "Invalid input".
    const int v = kv::is_all_digits(a.c_str()) == 1 ? kv::parse_decimal(a.c_str()) : -1;
    if (v >= lo && v <= hi) return v;
    invalid();
  }
}

int ask_level(int current, bool keep) {
  if (keep) {
    std::printf("\nCurrent 'New Level' = %d\n", current);
    std::puts("If you want to not change, press enter");
  }
  return ask_number("\nInput new level (1 ~ 7) :", 1, 7, current, keep);
}

int ask_cid(int current, bool keep) {
  if (keep) {
    std::printf("\nCurrent 'New Cid' = %d\n", current);
    std::puts("If you want to not change, press enter");
  }
  for (;;) {
    // Any id from 0 to kCategoryLast passes the range check. The id must then be a category of
    // type 2 in the category list.
    const int cid = ask_number("\nInput new SA Category ID :", 0, kv::kCategoryLast, current, keep);
    // Keeping the stored id skips the lookup, so an unchanged id is not rechecked against the
    // category list.
    if (keep && cid == current) return cid;
    kv::MlsCategoryEntry c{};
    c.cid = cid;
    const int found = kv::mcdb_get(&c, kv::kmod_get_state());
    if (found == 1 && c.type == 2) return cid;
    // Either a wrong type or a clean kCidNotFound means the search itself worked. Any other
    // failure is reported as a failed search.
    const bool searched = found == 1 || (found < 0 && errno == kv::lerr::kCidNotFound);
    std::puts(searched ? "Not SA category or no such category" : "fail to search Security Category List");
  }
}

// Role, level and category of the new-role questions (current values kept
// on enter in the modify form).
void ask_attributes(AllowedCommandEntry& e, bool keep) {
  e.exec_role = ask_exec_role(e.exec_role, keep);
  e.new_role = static_cast<int8_t>(ask_new_role(e.new_role, keep));
  switch (e.new_role) {
    case 7:
      e.new_level = ask_level(e.new_level, keep);
      // An SO role always gets category 1; no category question is asked.
      e.new_cid = 1;
      break;
    case 6:
      e.new_level = ask_level(e.new_level, keep);
      e.new_cid = ask_cid(e.new_cid, keep);
      break;
    case 1:
      // A UXR role carries no level or category, so both are cleared.
      e.new_level = 0;
      e.new_cid = 0;
      break;
    // Reached in the modify form when enter keeps a stored role other than 1, 6 or 7. The entry's
    // role, level and category are then all zeroed.
    default:
      e.new_role = 0;
      e.new_level = 0;
      e.new_cid = 0;
      break;
  }
}

// Answers 1..count map to indexes 0..count-1. Callers must check count > 0 first, because with 0
// the range 1..0 accepts nothing and the question repeats forever.
int select_entry(const char* prompt) {
  return ask_number(prompt, 1, g_list.count, 0, false) - 1;
}

int permitcmd_add() {
  AllowedCommandEntry e{};
  const std::string path = permitcmd_ask_command();
  // Copies at most sizeof e.path - 1 bytes into the zero-filled entry, so the last byte stays 0
  // and the path is terminated.
  std::strncpy(e.path, path.c_str(), sizeof e.path - 1);
  ask_attributes(e, false);
  if (kv::permitcmd_add(&e) != 0) {
    std::puts("Command addition failure");
    return kRefused;
  }
  std::printf("\nAdd the command '%s' on Security Reset List\n", e.path);
  std::printf("  Exec. Role = %s\n", exec_role_text(e.exec_role));
  std::printf("  New Role   = %s\n", new_role_text(e.new_role));
  std::printf("  New Level  = %d\n  New Cid    = %d\n\n", e.new_level, e.new_cid);
  return 0;
}

int permitcmd_modify() {
  if (g_list.count <= 0) {
    std::puts("Empty List");
    return kRefused;
  }
  permitcmd_print_list();
  // Copied before editing so the summary can show each old value next to the new one.
  const AllowedCommandEntry old = g_list.entry[select_entry("\nSelect the number of command to be modified :")];
  AllowedCommandEntry e = old;
  ask_attributes(e, true);
  if (kv::permitcmd_modify(&e) != 0) {
    std::puts("Command modification failure");
    return kRefused;
  }
  std::printf("\nModify attributes of the command '%s'\n", kv::field_str(e.path).c_str());
  std::printf("  Exec. Role = %s --> %s\n", exec_role_text(old.exec_role), exec_role_text(e.exec_role));
  std::printf("  New Role   = %s --> %s\n", new_role_text(old.new_role), new_role_text(e.new_role));
  std::printf("  New Level  = %d --> %d\n", old.new_level, e.new_level);
  std::printf("  New Cid    = %d --> %d\n\n", old.new_cid, e.new_cid);
  return 0;
}

int permitcmd_delete() {
  if (g_list.count <= 0) {
    std::puts("Empty List");
    return kRefused;
  }
  permitcmd_print_list();
  const AllowedCommandEntry e = g_list.entry[select_entry("\nSelect the number of command to be deleted :")];
  if (kv::permitcmd_delete(&e) != 0) {
    std::puts("Command deletion failure");
    return kRefused;
  }
  std::printf("\nDelete the command '%s' from Security Attribute Reset List\n\n", kv::field_str(e.path).c_str());
  return 0;
}

int permitcmd_run(int argc, char** argv) {
  ::opterr = 0;
  int count = 0, action = 0;
  int c;
  // Every option is counted. "-a -g" and "-ag" both count 2 and fail the single-option rule below.
  while ((c = ::getopt(argc, argv, "adghmv")) != -1) {
    if (c == '?') {
      count = -1;
      break;
    }
    ++count;
    action = c;
  }
  // optind != argc rejects any operand after the option, e.g. "-g /bin/ls".
  if (count != 1 || ::optind != argc || action == 'h') {
    usage();
    return kRefused;
  }
  if (action == 'v') {
    kv::tool::print_banner();
    return 0;
  }
  // Read before every action, including add, whose duplicate check needs the current list.
  if (kv::permitcmd_read(&g_list) != 0) {
    std::puts("Fail to get current list");
    return kRefused;
  }
  switch (action) {
    case 'g': permitcmd_print_list(); return 0;
    case 'a': return permitcmd_add();
    case 'd': return permitcmd_delete();
    // Only 'm' can reach here, since every other option has been handled above.
    default: return permitcmd_modify();
  }
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, permitcmd_run); }
