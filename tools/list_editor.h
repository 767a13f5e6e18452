// What the console list editors and searchers share: the delete-all
// confirmation, the rewrite of the list file after a change, and the option
// rule of the searchers (nothing, or -p NAME alone).
#pragma once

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

// The exit status of an editor's action: 0 done, 255 for -1.
inline int action_status(int r) { return r == 0 ? 0 : 255; }

}  // namespace kv::tool
