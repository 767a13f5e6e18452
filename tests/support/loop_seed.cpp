#include "loop_seed.h"

#include <cstdio>
#include <cstdlib>

#ifndef KV_TEST_COMMIT
#define KV_TEST_COMMIT "unknown"
#endif

namespace kv::test {

long env_long(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 0);
  return end != v ? n : fallback;
}

std::string test_commit() { return KV_TEST_COMMIT; }

unsigned loop_seed(const char* name) {
  long seed = env_long(name, -1);
  const char* from = name;
  if (seed < 0) {
    seed = env_long("KV_TEST_SEED", -1);
    from = "KV_TEST_SEED";
  }
  if (seed < 0) {
    // FNV-1a of the commit id: a new seed for every commit, the same for every
    // run of one commit.
    unsigned h = 2166136261u;
    for (const char c : test_commit()) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    seed = static_cast<long>(h % 1000000u);
    from = "the commit";
  }
  std::fprintf(stderr, "[ seed     ] %s = %ld (from %s; replay with %s=%ld)\n", name, seed, from, name, seed);
  return static_cast<unsigned>(seed);
}

}  // namespace kv::test
