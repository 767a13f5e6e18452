// What programs read of /proc/<pid>/stat: a process's name, state and
// parent. The agent checks its log daemon by name; the tools check that an
// agent-mode caller is the agent.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kv {

// What is read of /proc/<pid>/stat.
struct ProcStat {
  std::string name;  // between the first '(' and the last ')', at most 39 characters
  char state = '?';
  pid_t ppid = -1;
};
// Parses one stat line: 1, or 0 when it has no "(name)" or no state and
// parent after it (out then holds what was found).
int parse_proc_stat(std::string_view text, ProcStat& out);
// Reads /proc/<pid>/stat (at most 1023 bytes) into out: 1; 0 when it does
// not parse; -1 when it cannot be opened or read (no such process).
int read_proc_stat(pid_t pid, ProcStat& out);
// 1 when /proc/<pid>/stat names exactly name, 0 another name, -1 unreadable.
int process_has_name(pid_t pid, const char* name);

}  // namespace kv
