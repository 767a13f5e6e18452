#include "kv/seams.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <cstdlib>
#include <cstring>

namespace kv {

// Compiled into the small kvseams library alone, so one define decides it
// for every program of the build.
#if defined(KV_TEST_SEAMS) && KV_TEST_SEAMS
bool test_seams_built() { return true; }

const char* seam_env(const char* name) {
  const char* v = ::secure_getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

void seam_kill_point() {
  static long passed = 0;
  const char* at = seam_env("KV_TEST_KILL_AT_STEP");
  if (at != nullptr && ++passed == std::strtol(at, nullptr, 10)) ::raise(SIGKILL);
}

void seam_stop_point(const char* name) {
  static bool stopped = false;
  const char* at = seam_env("KV_TEST_STOP_AT");
  if (stopped || at == nullptr || std::strcmp(at, name) != 0) return;
  stopped = true;
  ::raise(SIGSTOP);
}
int seam_write_fault() {
  const char* at = seam_env("KV_TEST_WRITE_FAIL");
  if (at == nullptr) return 0;
  const int saved = errno;
  int fail = 0;
  // The count is shared by the agent and the tools it runs, so it is kept in
  // the file, under its flock.
  const int fd = ::open(at, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && ::flock(fd, LOCK_EX) == 0) {
    char buf[64] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    long left = 0;
    int err = 0;
    if (n > 0 && std::sscanf(buf, "%ld %d", &left, &err) == 2 && left > 0 && err > 0) {
      if (left == 1) {
        ::unlink(at);
        fail = err;
      } else {
        const int len = std::snprintf(buf, sizeof buf, "%ld %d\n", left - 1, err);
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, buf, static_cast<size_t>(len), 0) != len) fail = EIO;
      }
    }
  }
  if (fd >= 0) ::close(fd);
  errno = saved;
  return fail;
}
#else
bool test_seams_built() { return false; }

int seam_write_fault() { return 0; }

const char* seam_env(const char*) { return nullptr; }

void seam_kill_point() {}

void seam_stop_point(const char*) {}
#endif

}  // namespace kv
