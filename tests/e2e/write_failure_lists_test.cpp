// The loop over the command lists (setuid, kill, restricted commands).
#include <sys/stat.h>

#include "write_failure_loop.h"

namespace kv::test {
namespace {

// The file gets its setuid bit from the chmod to 04755, so it sits under the fixture base for the
// @base/prog entries to name.
void make_setuid_program(FixtureRoot& fx) {
  const std::string prog = fx.base() + "/prog";
  write_file(prog, "x", 0755);
  ASSERT_EQ(::chmod(prog.c_str(), 04755), 0);
}

// One family per command list; write_family_name turns each label into the test's name, so "setuid
// list" runs as SetuidList.
std::vector<WriteFamily> list_families() {
  return {
      {"setuid list", {5062, "1\nS|@base/prog|1\n", true}, {5062, "1\nS|@base/prog|0\n", true}, {}, make_setuid_program},
      {"kill list", {5057, "1\nK|/opt/b|1|3\n", true}, {5057, "1\nK|/opt/a|0|1\n", true}},
      {"restricted commands", {362, "1vi"}, {363, "vi"}},
  };
}

INSTANTIATE_TEST_SUITE_P(Lists, WriteFailureLoop, ::testing::ValuesIn(list_families()), write_family_name);

}  // namespace
}  // namespace kv::test
