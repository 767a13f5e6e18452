// What programs read of other processes in /proc: the command name and
// parent from /proc/<pid>/stat, the real user id from /proc/<pid>/status.
// /proc is the host's own and never taken under a sysroot.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace kv {

struct ProcStat {
  std::string name;  // between the first '(' and the last ')', at most 39 characters
  char state = '?';
  pid_t ppid = -1;
};

// Parses one stat line: 1, or 0 when it has no "(name)" or no state and
// parent after it (out then holds what was found).
[[nodiscard]] int parse_proc_stat(std::string_view text, ProcStat& out);
// Reads /proc/<pid>/stat (at most 1023 bytes) into out: 1; 0 when it does
// not parse; -1 when it cannot be opened or read (no such process).
[[nodiscard]] int read_proc_stat(pid_t pid, ProcStat& out);
// 1 when /proc/<pid>/stat names exactly name, 0 another name, -1 unreadable.
[[nodiscard]] int process_has_name(pid_t pid, const char* name);

// The real uid, the first number of the "Uid:" line of a status text: 1,
// or 0 when there is no such line or it holds no number.
[[nodiscard]] int parse_status_real_uid(std::string_view text, uid_t& uid);
// The same read from /proc/<pid>/status: 1; 0 unparsable; -1 no such process.
[[nodiscard]] int proc_real_uid(pid_t pid, uid_t& uid);

// The login uid the kernel keeps for pid (/proc/<pid>/loginuid: set once
// at a login, inherited, never changed by setuid): 1; 0 unset or
// unparsable; -1 no such process.
[[nodiscard]] int proc_login_uid(pid_t pid, uid_t& uid);

}  // namespace kv
