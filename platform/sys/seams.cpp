#include "kv/seams.h"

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
#else
bool test_seams_built() { return false; }

const char* seam_env(const char*) { return nullptr; }
#endif

}  // namespace kv
