// A tool built on the frame with an agent mode: it prints what it was given
// and leaves a SecureLog entry, so the tests can watch each start-up step.
#include <cstdio>

#include "tool_frame.h"

namespace {

constexpr kv::tool::ToolInfo kTool{
    .name = "frameprobe", .version = {1, 2, 3}, .access = kv::tool::Access::kType1, .agent_mode = true};

int probe_options(int argc, char** argv) {
  if (argc > 1 && argv[1][0] == 'v') kv::tool::exit_with_banner(7);
  kv::tool::result("ran with %d arguments", argc - 1);
  return argc > 2 ? -1 : 0;
}

}  // namespace

int main(int argc, char** argv) { return kv::tool::run(kTool, argc, argv, probe_options); }
