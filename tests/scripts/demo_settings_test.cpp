// The demo's settings are checked before it touches anything: a bad value,
// an empty one included, stops it with its reason (and never falls back to
// the default).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// A copy of one script in a throwaway tree of its own, with stand-ins for
// scripts/setup, cmake and ctest that write what they were called with
// into calls.log (cmake makes the build directory it is given, as the real
// one does) and succeed; with build_fails, cmake's build fails.
class ScriptCopy {
 public:
  explicit ScriptCopy(const char* script, bool build_fails = false) {
    char dir[] = "/tmp/kvscript.XXXXXX";
    if (::mkdtemp(dir) == nullptr) return;
    dir_ = dir;
    std::filesystem::create_directories(dir_ + "/scripts");
    std::filesystem::create_directories(dir_ + "/stub");
    std::filesystem::copy_file(std::string(KV_SOURCE_DIR "/scripts/") + script, dir_ + "/scripts/" + script);
    stub("scripts/setup", "echo \"setup\" >> " + dir_ + "/calls.log\n");
    stub("stub/cmake", "echo \"cmake $*\" >> " + dir_ + "/calls.log\n"
                       "if [ \"$1\" = -S ]; then mkdir -p \"$4\"; fi\n" +
                           (build_fails ? "if [ \"$1\" = --build ]; then exit 99; fi\n" : ""));
    stub("stub/ctest", "echo \"ctest $*\" >> " + dir_ + "/calls.log\n");
  }
  ~ScriptCopy() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  // What the script wrote to standard error, and its exit status; a
  // minute at most.
  std::string run(const char* script, const std::string& env, int& status) const {
    const std::string command = "cd / && env -u KV_TEST_JOBS PATH=" + dir_ + "/stub:\"$PATH\" " + env + " timeout -k 5 60 " + dir_ +
                                "/scripts/" + script + " 2>&1 >/dev/null";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[1024];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    const int st = ::pclose(p);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
  }
  std::string calls() const {
    std::ifstream in(dir_ + "/calls.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  void stub(const std::string& name, const std::string& body) const {
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n" << body;
    ::chmod((dir_ + "/" + name).c_str(), 0755);
  }
  std::string dir_;
};

// KV_TEST_JOBS is checked before anything runs; a good value is the
// build's and the tests' jobs.
TEST(TestScript, KvTestJobsIsCheckedFirstAndGoesToTheBuildAndTheTests) {
  const struct {
    const char* env;
    const char* err;  // nullptr: accepted
    const char* calls;
  } cases[] = {
      {"KV_TEST_JOBS=", "scripts/test: KV_TEST_JOBS must be a number of jobs from 1 up, not ''\n", ""},
      {"KV_TEST_JOBS=abc", "scripts/test: KV_TEST_JOBS must be a number of jobs from 1 up, not 'abc'\n", ""},
      {"KV_TEST_JOBS=0", "scripts/test: KV_TEST_JOBS must be a number of jobs from 1 up, not '0'\n", ""},
      {"KV_TEST_JOBS=-2", "scripts/test: KV_TEST_JOBS must be a number of jobs from 1 up, not '-2'\n", ""},
      {"KV_TEST_JOBS=2", nullptr,
       "setup\n"
       "cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKV_SANITIZE=ON -DKV_WERROR=ON "
       "-DKV_BUILD_BENCH=ON -DKV_TEST_SEAMS=ON\n"
       "cmake --build build/ci -j 2\n"
       "ctest --output-on-failure -j 2 -L unit\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    const ScriptCopy copy("test");
    ASSERT_FALSE(copy.dir().empty());
    int status = -1;
    const std::string err = copy.run("test -L unit", c.env, status);
    if (c.err != nullptr) {
      EXPECT_EQ(err, c.err);
      EXPECT_EQ(status, 2);
    } else {
      EXPECT_EQ(status, 0) << err;
    }
    EXPECT_EQ(copy.calls(), c.calls);
  }
  // Unset: ninja's own jobs, one test per core.
  const ScriptCopy copy("test");
  int status = -1;
  const std::string err = copy.run("test", "", status);
  EXPECT_EQ(status, 0) << err;
  const std::string calls = copy.calls();
  EXPECT_NE(calls.find("cmake --build build/ci\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("ctest --output-on-failure -j " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + "\n"),
            std::string::npos)
      << calls;
}

// While one demo builds, a second one says so and stops before its set-up,
// leaving build/release alone; the first lets the lock go however it ends.
TEST(DemoSettings, ASecondDemoStopsWhileOneBuilds) {
  if (::geteuid() != 0) GTEST_SKIP() << "the demo goes past its checks only when run as root";
  const ScriptCopy copy("demo", true);
  ASSERT_FALSE(copy.dir().empty());
  // A free port (the kernel's choice): the demo checks it before its build.
  int port = 0;
  {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    if (s >= 0) ::close(s);
  }
  ASSERT_GE(port, 1024);
  const std::string env = "KV_DEMO_JOBS=1 KV_DEMO_PORT=" + std::to_string(port);
  std::filesystem::create_directories(copy.dir() + "/build");
  const std::string lock = copy.dir() + "/build/release.lock";
  {
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    int status = -1;
    EXPECT_EQ(copy.run("demo", env, status),
              "demo: a demo is already building in build/release; run this one once it has built\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(copy.calls(), "");
    EXPECT_FALSE(std::filesystem::exists(copy.dir() + "/build/release"));
    ::close(fd);
  }
  // Free: it builds (its stand-in build fails, so it stops there).
  int status = -1;
  const std::string err = copy.run("demo", env, status);
  EXPECT_NE(copy.calls().find("cmake --build build/release"), std::string::npos) << err;
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the ended demo kept the build's lock";
  ::close(fd);
}

}  // namespace
