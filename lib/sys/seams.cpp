#include "kv/seams.h"

#include <signal.h>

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
#else
bool test_seams_built() { return false; }

const char* seam_env(const char*) { return nullptr; }

void seam_kill_point() {}

void seam_stop_point(const char*) {}
#endif

}  // namespace kv
