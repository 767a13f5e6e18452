// Waits on what another process is doing, by events rather than by time: a
// child that has ended, or one that sits blocked in a given system call (a
// lock it waits for, a pause between its tries), as /proc shows it.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>

namespace kv::test {

// The number of the system call the process (its main thread) is blocked
// in, or -1 while it runs or cannot be read.
inline long blocked_syscall(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string first;
  if (!(in >> first) || first == "running") return -1;
  char* end = nullptr;
  const long n = std::strtol(first.c_str(), &end, 10);
  return end != first.c_str() && *end == '\0' ? n : -1;
}

// What became of the child pid: it ended (its wait status in *status), or
// it was seen blocked in one of calls. Gives up after limit_ms (a test
// failure: kTimedOut).
enum class ChildSeen { kEnded, kBlocked, kTimedOut };
inline ChildSeen wait_ended_or_blocked(pid_t pid, std::initializer_list<long> calls, int* status,
                                       int limit_ms = 30000) {
  for (int waited = 0; waited < limit_ms; waited += 2) {
    if (::waitpid(pid, status, WNOHANG) == pid) return ChildSeen::kEnded;
    const long now = blocked_syscall(pid);
    for (long c : calls)
      if (now == c) return ChildSeen::kBlocked;
    ::usleep(2000);
  }
  return ChildSeen::kTimedOut;
}

// Whether the child pid ended within limit_ms (its wait status in *status);
// one that did not is killed and reaped: false.
inline bool ended_within(pid_t pid, int limit_ms, int* status) {
  if (wait_ended_or_blocked(pid, {}, status, limit_ms) == ChildSeen::kEnded) return true;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, status, 0);
  return false;
}

// Whether pid still runs: false once it is gone, or a zombie until whoever
// inherited it reaps it.
inline bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const std::size_t paren = line.rfind(')');
  return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

// Whether every thread of pid has stopped (a SIGSTOP sent takes effect only
// as each thread next runs), waiting up to limit_ms for it.
inline bool wait_all_threads_stopped(pid_t pid, int limit_ms = 30000) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (int waited = 0; waited < limit_ms; waited += 2) {
    bool all = true, any = false;
    if (DIR* d = ::opendir(tasks.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/stat");
        std::string line;
        std::getline(in, line);
        const std::size_t paren = line.rfind(')');
        if (paren == std::string::npos || paren + 2 >= line.size()) continue;
        any = true;
        const char state = line[paren + 2];
        if (state != 'T' && state != 't') all = false;
      }
      ::closedir(d);
    }
    if (any && all) return true;
    ::usleep(2000);
  }
  return false;
}

}  // namespace kv::test
