// Seeds and sizes of the randomised loops. Each loop takes its seed from its
// own setting, else from KV_TEST_SEED, else from the commit the tests were
// configured at, so every CI run explores another part of the space; the seed
// is printed so any run can be replayed with the same setting.
#pragma once

#include <string>

namespace kv::test {

// A whole number from the environment, or `fallback` when unset or empty.
long env_long(const char* name, long fallback);

// The loop's seed: `name`, then KV_TEST_SEED, then the commit's. Printed once
// per call, with the setting that replays it.
unsigned loop_seed(const char* name);

// The commit the tests were configured at ("unknown" outside a git tree).
std::string test_commit();

}  // namespace kv::test
