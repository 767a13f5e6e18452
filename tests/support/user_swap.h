// What an ordinary user can do to a walk of a tree that holds a directory
// of its own: swap that directory for a link to somewhere else, from a
// process of that user (tests run as root).
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "proc_wait.h"

namespace kv::test {

// A uid no account of the fixtures has.
inline constexpr uid_t kWalkUser = 4321;

// As uid (a process of its own, no group of root's): path renamed to
// moved, and a symbolic link to target put at path. True when both were
// done.
inline bool user_swaps_for_link(uid_t uid, const std::string& path, const std::string& moved,
                                const std::string& target) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    if (::rename(path.c_str(), moved.c_str()) != 0) ::_exit(3);
    ::_exit(::symlink(target.c_str(), path.c_str()) == 0 ? 0 : 4);
  }
  int status = 0;
  return pid > 0 && child_within(pid, "the user's swap", &status) && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace kv::test
