// The demo's settings are checked before it touches anything: a bad value,
// an empty one included, stops it with its reason (and never falls back to
// the default).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// What the demo wrote to standard error (standard output dropped), and its
// exit status; a minute at most. Its cmake is a stand-in that fails, so a
// demo that took a bad setting stops at its build instead of running.
std::string demo_err(const std::string& env, int& status) {
  char dir[] = "/tmp/kvdemoset.XXXXXX";
  if (::mkdtemp(dir) == nullptr) return "mkdtemp failed";
  const std::string stub = std::string(dir) + "/cmake";
  if (FILE* f = std::fopen(stub.c_str(), "w")) {
    std::fputs("#!/bin/sh\necho 'demo went on to its build' >&2\nexit 99\n", f);
    std::fclose(f);
  }
  ::chmod(stub.c_str(), 0755);
  const std::string command = "env PATH=" + std::string(dir) + ":\"$PATH\" " + env +
                              " timeout -k 5 60 " KV_SOURCE_DIR "/scripts/demo 2>&1 >/dev/null";
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[1024];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int st = ::pclose(p);
  status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  ::unlink(stub.c_str());
  ::rmdir(dir);
  return out;
}

TEST(DemoSettings, ABadOrEmptySettingStopsTheDemoFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "the demo checks its settings only when run as root";
  const struct {
    const char* env;
    const char* err;
  } cases[] = {
      {"KV_DEMO_PORT=", "demo: KV_DEMO_PORT must be a port number from 1024 to 65535, not ''\n"},
      {"KV_DEMO_PORT=80", "demo: KV_DEMO_PORT must be a port number from 1024 to 65535, not '80'\n"},
      {"KV_DEMO_PORT=65536", "demo: KV_DEMO_PORT must be a port number from 1024 to 65535, not '65536'\n"},
      {"KV_DEMO_PORT=15x", "demo: KV_DEMO_PORT must be a port number from 1024 to 65535, not '15x'\n"},
      {"KV_DEMO_JOBS=", "demo: KV_DEMO_JOBS must be a number of build jobs, not ''\n"},
      {"KV_DEMO_JOBS=0", "demo: KV_DEMO_JOBS must be a number of build jobs, not '0'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    int status = -1;
    EXPECT_EQ(demo_err(c.env, status), c.err);
    EXPECT_EQ(status, 2);
  }
}

}  // namespace
