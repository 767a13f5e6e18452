// What a tool prints while it holds a list's lock is written only once the
// lock is left: a tool whose output nobody reads (here a pipe that is full
// already) never keeps the agent's writers or another tool out of the list,
// on its way to success or out of it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "kv/cmddb.h"
#include "kv/pf.h"
#include "kv/policy_records.h"
#include "kv/reza.h"
#include "tool_launcher.h"
#include "proc_wait.h"

namespace kv::test {
namespace {

// The test's own limit for a tool to get as far as its first write.
constexpr auto kReachWrite = std::chrono::seconds(20);

// A pipe whose buffer is full: a write to its write end blocks until the
// read end is read.
struct FullPipe {
  int read_end = -1, write_end = -1;
  size_t filler = 0;
  FullPipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_end = p[0];
    write_end = p[1];
    const std::string chunk(4096, '.');
    ssize_t n;
    while ((n = ::write(write_end, chunk.data(), chunk.size())) > 0) filler += static_cast<size_t>(n);
    ::fcntl(write_end, F_SETFL, ::fcntl(write_end, F_GETFL) & ~O_NONBLOCK);  // the tool's writes block
  }
  ~FullPipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Everything up to the end (all writers gone), the filler left out.
  std::string drain() {
    std::string all;
    char buf[8192];
    const auto deadline = std::chrono::steady_clock::now() + kReachWrite;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{read_end, POLLIN, 0};
      ::poll(&p, 1, 100);
      const ssize_t n = ::read(read_end, buf, sizeof buf);
      if (n == 0) break;
      if (n > 0) all.append(buf, static_cast<size_t>(n));
    }
    return all.size() >= filler ? all.substr(filler) : "";
  }
};

// True once pid is blocked in a write to its standard output or error.
bool blocked_in_write(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  std::string fd;
  if (!(in >> nr >> fd)) return false;
  return (nr == SYS_write || nr == SYS_writev) && (fd == "0x1" || fd == "0x2");
}

// Whether any process holds the write lock of list's file.
bool list_lock_held(const std::string& list) {
  const int fd = ::open(pf_list_lock_path(list).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const int type = fd_test_lock(fd, F_WRLCK, 0, SEEK_SET, 0);
  ::close(fd);
  return type != F_UNLCK;
}

class HeldOutput : public ::testing::Test {
 protected:
  void SetUp() override {
    uid_t uid = 1001;
    for (const char* name : {"alice", "bob", "carol", "dave", "erin"}) {
      env_.fx.add_account(name, uid, uid, "");
      ++uid;
    }
    ASSERT_EQ(env_.run("secuseradd", {"alice"}).status, 0);
    ASSERT_EQ(env_.run("secuseradd", {"bob"}).status, 0);
  }
  ToolEnv env_;
};

TEST_F(HeldOutput, AToolNobodyReadsNeverKeepsTheListsWritersOut) {
  const auto tool = [this](std::vector<std::string> args) {
    return [this, args] {
      const std::string name = args[0];
      auto r = env_.run(name, std::vector<std::string>(args.begin() + 1, args.end()));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      return r.status == 0;
    };
  };
  struct Case {
    std::vector<std::string> args;  // the tool whose output nobody reads
    const char* list;               // the list it changes, in data/
    std::function<bool()> other;    // another writer of that list meanwhile
    int status;
    std::string said;  // what the tool says in the end
  } cases[] = {
      {{"cmdlistedit", "-a", "ls"},
       "cmd_file",
       [] {  // as the agent's handler adds one
         if (reza_get_root() != 1) return false;
         cmddb_init_paths();
         const PfListLock lock(cmddb_path());
         RestrictedCommandEntry e{};
         std::snprintf(e.name, sizeof e.name, "vi");
         return lock.held() && cmddb_add(&e) >= 0;
       },
       0,
       "Command [ls] is added to Command Control List.\n\n"},
      {{"supermitedit", "-a", "alice"},
       "su_file",
       tool({"supermitedit", "-a", "bob"}),
       0,
       "Security User [alice] is added to SU Permit User List.\n\n"},
      {{"secuseradd", "carol"},
       "mls_user",
       tool({"secuseradd", "dave"}),
       0,
       "New Security User [carol] is successfully added with [1/7/0/SU(root) disabled].\n"},
      {{"secgroupadd", "-p", "1", "-n", "web"}, "mls_cat", tool({"secgroupadd", "-p", "1", "-n", "db"}), 0, "A Group [web("},
      // Refused inside the lock: the tool ends there, its locks let go first.
      {{"secuseradd", "nobody"}, "mls_user", tool({"secuseradd", "erin"}), 1,
       "KORVANDEL: User 'nobody' does not exist.\n"},
      {{"supermitedit", "-d", "carol"}, "su_file", tool({"supermitedit", "-a", "carol"}), 10059 & 0xff,
       "Error: SU User is not exists\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const std::string list = env_.fx.kv_path("data", c.list);
    FullPipe out;
    ASSERT_GT(out.filler, 0u);
    const pid_t pid =
        env_.start(c.args[0], ToolCall{.args = std::vector<std::string>(c.args.begin() + 1, c.args.end())}, out.write_end);
    ::close(out.write_end);
    out.write_end = -1;

    const auto deadline = std::chrono::steady_clock::now() + kReachWrite;
    bool blocked = false;
    int status = 0;
    while (!(blocked = blocked_in_write(pid)) && std::chrono::steady_clock::now() < deadline &&
           ::waitpid(pid, &status, WNOHANG) == 0)
      ::usleep(2000);
    if (!blocked) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      FAIL() << "the tool never got to its output";
    }
    // Stuck on its output, the tool holds no lock: the others go on.
    EXPECT_FALSE(list_lock_held(list)) << "the tool waits on its output while it holds the list";
    if (!list_lock_held(list)) {
      EXPECT_TRUE(c.other());
    }

    const std::string said = out.drain();
    ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << said;
    EXPECT_EQ(said.substr(0, c.said.size()), c.said);
  }
}

}  // namespace
}  // namespace kv::test
