#include "kv/seams.h"

#include <signal.h>

#include <cstdlib>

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
#else
bool test_seams_built() { return false; }

const char* seam_env(const char*) { return nullptr; }

void seam_kill_point() {}
#endif

}  // namespace kv
