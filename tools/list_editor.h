// What the console list editors and searchers share: the delete-all
// confirmation, the rewrite of the list file after a change, and the option
// rule of the searchers (nothing, or -p NAME alone).
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "kv/policy_list.h"
#include "tool_frame.h"

namespace kv::tool {

// Prints the warning line and "Do you want to continue [y, n] ? ", reads one
// character from standard input: true for 'y' or 'Y' (end of input is no).
bool confirm_delete_all(const char* warning);

// A usage text of lines as puts writes them (each with a newline added).
void put_lines(const char* const* lines, int count);

// The searchers' command line: no argument lists all (*name nullptr), "-p
// NAME" alone searches NAME. -1 when the search is to run; otherwise the
// exit status after the banner (-v, 0) or the usage (-h 0, anything else
// 255).
int search_options(int argc, char** argv, void (*usage)(), const char** name);

// The texts of a list editor: the delete-all warning and result, per action
// (add, modify, delete) the failure line ("%s" the path, "%d" errno) and the
// success text ("%s" the path), and the line of a failed file update ("%d"
// errno).
struct EditTexts {
  const char* warning;
  const char* all_done;
  const char* fail[3];
  const char* done[3];
  const char* update_failed;
};

// One edit of a module list and the rewrite of its file as one step under
// the list's write lock (change, as spacl_change): "all" with delete asks
// first and clears the module's list; otherwise ops[action] with the entry.
// A failed file update puts the module's list back and fails the edit. 0, or
// -1 after the failure line.
template <class Entry>
int apply_list_edit(int action, const Entry& entry, const char* path, int (*const (&ops)[3])(const Entry*),
                    int (*clear)(), int (*change)(const std::function<int()>&), const EditTexts& t,
                    const char* list) {
  const bool all = action == 2 && std::strcmp(path, "all") == 0;
  if (all && !confirm_delete_all(t.warning)) return -1;
  // The clear of the whole list needs nothing of its file: a damaged one,
  // or a mend that cannot finish, does not refuse it.
  std::optional<kv::PolicyWholeChange> whole;
  if (all) whole.emplace(list);
  bool done = false;
  const int r = change([&] {
    if (all ? clear() != 0 : ops[action](&entry) != 0) return -1;
    done = true;
    return 0;
  });
  if (r != 0) {
    const int code = errno;
    if (done)
      std::printf(t.update_failed, code);
    else if (!all)
      std::printf(t.fail[action], path, code);
    return -1;
  }
  if (all)
    result_block("%s", t.all_done);
  else
    result_block(t.done[action], path);
  return 0;
}

// The exit status of an editor's action: 0 done, 255 for -1.
inline int action_status(int r) { return r == 0 ? 0 : 255; }

}  // namespace kv::tool
