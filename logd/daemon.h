// The kvlogd process: start-up checks, daemonising, the pid file, signals,
// and the collection cycle with its reload and stop.
#pragma once

#include <sys/types.h>

namespace kv {

// The whole program: the exit status.
int kvlogd_main(int argc, char** argv);

// True when the pid file names a process called name other than this one
// that holds the file's write lock.
bool logd_is_running(const char* pid_path, const char* name);

// Makes <root>/logdbs/dbs and <root>/logdbs/info (mode 0700) when missing:
// 0, or -1 after logging and printing why.
int logd_make_db_dirs(const char* root);

// The module answers and has taken this process as the log daemon.
bool logd_check_module();

// Sets log_index from the index file (0, with an entry, when it is missing
// or not a number).
void logd_load_log_index();

// What the signal handlers do: SIGTERM, SIGHUP and SIGUSR1 set their flags.
void logd_signal_flag(int sig);
// Serves the flags at the start of a cycle: reload, then stop (which ends
// the process when exit_on_stop, else returns true), then the schedule.
bool logd_serve_flags(bool exit_on_stop);
// True when SIGTERM waits to be served.
bool logd_stop_requested();

// Steps of one cycle after the sleep: module check, storage watch, pending
// entries, kernel log, the collectors that are on, the integrity schedule.
void logd_cycle_work();

// Runs the whole start-up in this process from the configuration on
// (steps after the root and name checks), without forking: for tests.
int logd_prepare();

}  // namespace kv
