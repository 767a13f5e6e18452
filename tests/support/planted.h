// What a test plants at a name a writer owns (a temporary, a backup, a lock),
// to see that the writer never follows, waits on or writes into it.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace kv::test {

enum Planted { kPlantLink, kPlantFifo, kPlantEmptyDir, kPlantFullDir };

inline const char* planted_name(int p) {
  static const char* const names[] = {"a link", "a FIFO", "an empty directory", "a directory with a file"};
  return p >= 0 && p <= kPlantFullDir ? names[p] : "?";
}

// Plants p at `at`; a link points to victim. True when it was made.
inline bool plant(int p, const std::string& at, const std::string& victim) {
  switch (p) {
    case kPlantLink: return ::symlink(victim.c_str(), at.c_str()) == 0;
    case kPlantFifo: return ::mkfifo(at.c_str(), 0600) == 0;
    case kPlantEmptyDir: return ::mkdir(at.c_str(), 0700) == 0;
    case kPlantFullDir: {
      if (::mkdir(at.c_str(), 0700) != 0) return false;
      const int fd = ::open((at + "/inside").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      const bool ok = fd >= 0 && ::write(fd, "inside\n", 7) == 7;
      if (fd >= 0) ::close(fd);
      return ok;
    }
    default: return false;
  }
}

}  // namespace kv::test
