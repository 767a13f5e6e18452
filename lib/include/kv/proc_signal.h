// Signals a process named by a pid read from a file, a record or a
// listing only when it is the process meant. What proves it, in order of
// strength: the kernel's start in clock ticks since boot, recorded by the
// writer (a clock no wall-clock step moves); a check of what the process
// itself holds (the lock on its pid file); or, for a record that has only
// a wall-clock time (a kernel event), a start no later than
// that time give or take what a clock step can move it. The start is read
// while a pidfd holds the process and the signal goes through that pidfd,
// so a pid taken over in between is never signalled. A group or session
// is reached only through the proven process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace kv {

// A start as /proc gives it in wall-clock seconds is the boot time (moved
// by every step of the wall clock since boot) plus the ticks since boot;
// a wall-clock record keeps the time of its writing. Their difference is
// off by as much as the clock was stepped in between: time synchronisation
// steps a clock set by hand or by a drifting hardware clock at boot, and
// seconds to a minute cover what it corrects on a host that keeps time at
// all (larger offsets are slewed or refused by its panic threshold). A
// younger process is taken for the record's only when it reuses the pid
// within this window of the record.
inline constexpr int64_t kClockStepSeconds = 60;
// The whole slack a wall-clock record gets: the step, and one second for
// the whole seconds of both times.
inline constexpr int64_t kStartSlackSeconds = 1 + kClockStepSeconds;

struct ProcessProof {
  // A wall-clock record's time, seconds since the epoch: the process must
  // have started by then (within kStartSlackSeconds).
  std::optional<int64_t> started_by;
  // The process's start in clock ticks since this boot (/proc stat field
  // 22), recorded by whoever wrote its pid: it must be exactly this.
  std::optional<uint64_t> start_ticks;
  // The real uid it must run as.
  std::optional<uid_t> ruid;
  // Its command name (/proc/<pid>/stat).
  const char* name = nullptr;
  // A further check of what /proc shows of it (its parent, its program, a
  // lock it holds), made while the pidfd holds it.
  std::function<bool(pid_t)> holds;
};

// What the signal reaches: the process, its process group, or the
// process group of its session (the session leader's group).
enum class SignalReach { kProcess, kGroup, kSession };

// The start of pid in seconds since the epoch (boot time plus the start
// in clock ticks, rounded down): 1, or -1 when it cannot be read.
[[nodiscard]] int proc_start_time(pid_t pid, int64_t& epoch_seconds);
// The start of pid in clock ticks since boot: 1, or -1 when it cannot be read.
[[nodiscard]] int proc_start_ticks(pid_t pid, uint64_t& ticks);

// The session pid is in and its controlling terminal's device number (0
// for none): 1, or -1 when they cannot be read.
[[nodiscard]] int proc_session_terminal(pid_t pid, pid_t& session, dev_t& terminal);

// The pid holding a POSIX write lock on the open file fd (the holder the
// kernel names); 0 when none does (a reader's lock is no writer's); -1 when
// it cannot be asked.
[[nodiscard]] pid_t write_lock_holder(int fd);

// 1 when pid holds a POSIX write lock on the open file fd; 0 when another
// or nobody does; -1 when it cannot be asked.
[[nodiscard]] int holds_file_lock(int fd, pid_t pid);

// 1 signalled; 0 not the process meant (gone, started later or another
// start, another user or name, its check failed, pid 1 or below, or a
// proof with neither a start nor a check); -1 the signal failed (errno
// kept). *group_out, when given, receives the group or session id
// signalled (-1 when none).
[[nodiscard]] int signal_proven(pid_t pid, int sig, const ProcessProof& proof, SignalReach reach = SignalReach::kProcess,
                  pid_t* group_out = nullptr);

}  // namespace kv
