// Signals a process named by a pid read from a file, a record or a
// listing only when it is the process meant: it started no later than
// what it is signalled for (the event, the login, the pid file's write)
// and, when asked, runs as the expected real user. The start time is read
// while a pidfd holds the process and the signal goes through that pidfd,
// so a pid taken over in between is never signalled. A group or session
// is reached only through the proven process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace kv {

// A start read from /proc is boot time (whole seconds, moved by clock
// adjustments) plus clock ticks, while a record's time is whole seconds:
// a start up to this many seconds after started_by still counts as by it,
// so a process started in the same second as its record is still reached.
inline constexpr int64_t kStartSlackSeconds = 1;

struct ProcessProof {
  // Seconds since the epoch: the process must have started at or before
  // (within kStartSlackSeconds).
  int64_t started_by = 0;
  // The real uid it must run as, when set.
  std::optional<uid_t> ruid;
  // Its command name (/proc/<pid>/stat), when set.
  const char* name = nullptr;
  // A further check of what /proc shows of it (its parent, its program),
  // made while the pidfd holds it, when set.
  std::function<bool(pid_t)> holds;
};

// What the signal reaches: the process, its process group, or the
// process group of its session (the session leader's group).
enum class SignalReach { kProcess, kGroup, kSession };

// The start of pid in seconds since the epoch (boot time plus the start
// in clock ticks, rounded down): 1, or -1 when it cannot be read.
[[nodiscard]] int proc_start_time(pid_t pid, int64_t& epoch_seconds);

// 1 signalled; 0 not the process meant (gone, started later, another
// user or name, its check failed, pid 1 or below); -1 the signal failed (errno kept).
// *group_out, when given, receives the group or session id signalled
// (-1 when none).
[[nodiscard]] int signal_proven(pid_t pid, int sig, const ProcessProof& proof, SignalReach reach = SignalReach::kProcess,
                  pid_t* group_out = nullptr);

}  // namespace kv
