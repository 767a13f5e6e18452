// The monitoring module: the agent's half of the host-monitoring product.
// It answers one text request at a time ("CODE:user:command"): live host
// figures from ps, df, uptime, mpstat and free, the monitoring lists under
// <root>/conf that the product's daemons (kv_schd, kv_perf) read, and a
// SIGHUP to those daemons after a list changes. It keeps its own root and
// its own last error, whose texts begin with the module name "libkvs2o.a".
//
// Host commands run from argument vectors, never a shell; the daemons are
// found by their exact program path in /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Lines in (a write request's lines) and out (a read request's reply lines).
using LineList = std::vector<std::string>;

inline constexpr std::size_t kSysmonRequestLen = 80;
inline constexpr std::size_t kSysmonRootMax = 251;
inline constexpr std::size_t kSysmonLineMax = 1023;  // a reply line with its newline
inline constexpr int kSysmonErrorLevel = 4;

// The request buffer: the request text, and for a write code what the
// module answers in its place ("PEND <mtime>" or nothing).
using SysmonRequest = std::span<char, kSysmonRequestLen>;

// Keeps a copy of root (cut to 251 characters). 0; -1 when mode is not 1.
[[nodiscard]] int sysmon_set_root(int mode, std::string_view root);
const std::string& sysmon_root();

// The module's entry. Read codes (SYS, PRS, TPCU, DSK, PEF) append their
// reply lines, each ending in a newline, to lines; write codes (SSVE, PSVE,
// SPCU, DSVE) store lines as the list file, put "PEND <mtime>" (or nothing
// for an empty list) into request and signal the list's daemons. > 0 done;
// <= 0 failed, with the last error recorded.
[[nodiscard]] int sysmon_do_command(SysmonRequest request, LineList& lines);

struct SysmonErrorRecord {
  int32_t level = 0;
  std::span<char> text;  // filled, NUL-terminated, cut to its size
};
// mode 1: copies the last error into rec and gives its text length; mode 0
// forgets it. 0 when none is recorded.
int sysmon_last_error(int mode, SysmonErrorRecord* rec);

// Cuts each fragment into lines at its newlines (removed); a newline at a
// fragment's end makes no empty last line, a fragment's end always ends a
// line, and a fragment ends at a NUL byte.
void sysmon_split_lines(std::span<const std::string> fragments, LineList& lines);

// Sends sig to each process whose program path is exactly
// <root>/sbin/<name> (its argv[0], or its argv[1] when an interpreter runs
// the program as a script) and whose parent is process 1. 0 when at least one
// such program runs (signalled or not); -1 with the error recorded when
// none does.
[[nodiscard]] int sysmon_signal_daemon(const char* name, int sig);

}  // namespace kv
