// The demo's security passwords against the library's password rule: every
// draw must be one secpwchange stores, or the demo stops at its first step.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kv/spw.h"

namespace {

// The lines a command prints, and its exit status.
std::vector<std::string> lines_of(const std::string& command, int& status) {
  std::vector<std::string> lines;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return lines;
  std::string line;
  for (int ch; (ch = std::fgetc(p)) != EOF;) {
    if (ch != '\n') {
      line += static_cast<char>(ch);
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  if (!line.empty()) lines.push_back(line);
  status = ::pclose(p);
  return lines;
}

TEST(DemoPassword, EveryDrawIsOneTheSecurityPasswordToolsAccept) {
  constexpr int kDraws = 3000;
  int status = -1;
  const auto drawn =
      lines_of("python3 " KV_SOURCE_DIR "/scripts/demo-password security " + std::to_string(kDraws), status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(drawn.size(), static_cast<std::size_t>(kDraws));
  int refused = 0;
  for (const std::string& pw : drawn) {
    // 8 characters at least, and no more than the 15 a prompt keeps.
    const bool fits = pw.size() >= 8 && pw.size() <= 15;
    if (!fits || kv::spw_check_complexity(pw.c_str()) != 1) {
      if (++refused <= 5) ADD_FAILURE() << "refused: " << pw;
    }
  }
  EXPECT_EQ(refused, 0);
}

}  // namespace
