// The log daemon kvlogd as the agent sees it: its program in the sbin
// directory and its pid file in the etc directory of KV_ROOT. The pid file
// counts only while the process it names holds its write lock, as the
// daemon does for its life; one left behind by a daemon that died means
// "not running", whatever process took its pid or holds a read lock on it.
#pragma once

#include <sys/types.h>

#include <string>

namespace kv {

inline constexpr char kLogdName[] = "kvlogd";

// <root>/etc/kvlogd.pid and <root>/sbin/kvlogd.
std::string logd_pid_path();
std::string logd_program_path();

// 1 when pid holds the write lock of the file at the pid file's name; 0
// when it does not (or nothing is there); -1 when it cannot be asked.
[[nodiscard]] int logd_holds_pid_file(pid_t pid);

// The log daemon's state from its pid file: 1 running (the pid holds the
// file's write lock); 0 not running (no pid file, or one left behind whose
// pid holds no lock on it); -1 undetermined, errno set (10016 empty pid
// file, 10017 no valid pid, or the system's code).
[[nodiscard]] int get_logd_status();

// Runs the daemon program (no shell) and waits for the process it started:
// 1 it exited 0; 0 it failed; -1 the program is not a regular file.
[[nodiscard]] int start_logd();

// sig to the log daemon pid (from its pid file), only while it is the
// daemon: called kvlogd and holding the lock of the file the pid file's
// name leads to. 1; -1 with errno (ESRCH when it is not that process).
[[nodiscard]] int signal_kvlogd(pid_t pid, int sig);

// SIGTERM to the daemon: 0 signal sent (or tried); -1 refused or no usable
// pid file, errno set (10075 while the security module runs).
[[nodiscard]] int stop_logd();

}  // namespace kv
