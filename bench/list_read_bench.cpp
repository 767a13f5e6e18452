// The whole-list reads of the setuid and kill lists through the agent, 1,000
// entries each: GET_SPACL_ENTRY and GET_KACL_ENTRY served by the agent's own
// handlers over a local socket, with the module stand-in (kvkmodd) holding
// the lists and a console on the other end acknowledging every fragment
// (twenty repetitions each, interleaved, the fastest of each kept). A setuid
// line carries each program's mode, owner, group and label besides what the
// kill line has; the last line is the setuid read's time over the kill
// read's, `setuid list read time / kill list read time (1000 entries): R`
// (goal at most 2).
//
// Then the file ACLs, 1,000 of them: one edit (ADD_FACL's change and save of
// one file ACL, then DEL_FACL's) timed alone and while eight other processes
// read the whole list over and over as GET_FACL_ENTRY does; the line
// `file ACL edit time with 8 readers / without readers (1000 entries): R`
// (goal at most 3: readers never hold the writer up).
//
// And the other way round: the whole file ACL list read (GET_FACL_ENTRY)
// alone and while one editor adds and deletes a file ACL back to back; the
// line `whole file ACL read time beside a steady editor / alone (1000
// entries): R` (goal at most 3: a reader finishes beside a busy editor).
//
// Runs under a throwaway sysroot and installation root (test seams, root
// needed for the module stand-in and the programs' owners).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "bench_tool.h"
#include "core/agentstate.h"
#include "core/conn.h"
#include "core/dispatch.h"
#include "core/wire.h"
#include "kv/facl.h"
#include "kv/kacl.h"
#include "kv/label.h"
#include "kv/seams.h"
#include "kv/spacl.h"
#include "policy/facl_cmds.h"
#include "policy/kill_cmds.h"
#include "policy/policy_lines.h"
#include "policy/setuid_cmds.h"

namespace {

constexpr int kEntries = 1000;
constexpr int kAccounts = 500;
constexpr uint32_t kAck = 100;
constexpr uint32_t kFin = 101;

kv::bench::BenchRoot* g_root = nullptr;
pid_t g_kmod = -1;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "list_read_bench: %s\n", why.c_str());
  if (g_kmod > 0) ::kill(g_kmod, SIGTERM);
  std::exit(1);
}

// Accounts and groups the programs' owners are looked up in.
void write_accounts() {
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n", group = "root:x:0:\n";
  for (int i = 0; i < kAccounts; ++i) {
    const std::string id = std::to_string(1000 + i);
    passwd += "user" + std::to_string(i) + ":x:" + id + ":" + id + "::/home/u:/bin/sh\n";
    group += "group" + std::to_string(i) + ":x:" + id + ":\n";
  }
  kv::bench::write_text(g_root->sys + "/etc/passwd", passwd);
  kv::bench::write_text(g_root->sys + "/etc/group", group);
}

// 1,000 setuid programs, most of them root's as on a host (every tenth
// another account's), every tenth labelled; the same paths in both lists.
void fill_lists() {
  const std::string dir = g_root->dir + "/progs";
  ::mkdir(dir.c_str(), 0755);
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/prog%04d", i);
    const std::string path = dir + name;
    kv::bench::write_text(path, "#!/bin/sh\n");
    if (::chown(path.c_str(), static_cast<uid_t>(i % 10 == 5 ? 1000 + i % 3 : 0), 0) != 0 ||
        ::chmod(path.c_str(), 04755) != 0)
      fail("cannot make " + path);
    if (i % 10 == 0 && kv::_sys_flabelset(path.c_str(), kv::flabel_pack(1, 0, 2, 3)) != 0)
      fail("cannot label " + path);
    kv::SetuidAclEntry s{};
    s.permit = i % 2;
    std::memcpy(s.path, path.data(), path.size());
    if (kv::spacl_add(&s) != 0) fail("spacl_add " + path + ": " + std::to_string(errno));
    kv::KillAclEntry k{};
    std::memcpy(k.path, path.data(), path.size());
    k.permit = i % 2;
    k.signals = 0x7;
    if (kv::kacl_add(&k) != 0) fail("kacl_add " + path + ": " + std::to_string(errno));
  }
}

bool read_all(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

uint32_t be32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The console: acknowledges every data fragment and counts the FINs.
class Console {
 public:
  explicit Console(int fd) : fd_(fd), thread_([this] { run(); }) {}
  ~Console() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
  }
  int fins() const { return fins_.load(); }
  std::size_t bytes() const { return bytes_.load(); }

 private:
  void run() {
    std::string payload;
    for (;;) {
      unsigned char h[12];
      if (!read_all(fd_, h, sizeof h)) return;
      const uint32_t id = be32(h), length = be32(h + 8);
      if (id == kFin) {
        fins_.fetch_add(1);
        continue;
      }
      payload.resize(length);
      if (length > 0 && !read_all(fd_, payload.data(), length)) return;
      bytes_.fetch_add(length);
      unsigned char ack[12] = {0, 0, 0, kAck};
      if (::write(fd_, ack, sizeof ack) != sizeof ack) return;
    }
  }

  int fd_;
  std::atomic<int> fins_{0};
  std::atomic<std::size_t> bytes_{0};
  std::jthread thread_;
};

struct Link {
  Link() {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) fail("socketpair");
    agent.mode = kv::kTransPlain;
    agent.fd = sv[0];
    console = std::make_unique<Console>(sv[1]);
    console_fd = sv[1];
  }
  ~Link() {
    console.reset();
    ::close(agent.fd);
    ::close(console_fd);
  }
  kv::Connection agent;
  int console_fd = -1;
  std::unique_ptr<Console> console;
};

// One whole read per iteration, timed until the console has its FIN.
void read_list(benchmark::State& state, kv::CommandHandler handler, int cmd_id) {
  Link link;
  kv::SessionContext ctx;
  auto packet = std::make_unique<kv::CommandPacket>();
  for (auto _ : state) {
    packet->cmd_id = cmd_id;
    packet->flag = 0;
    packet->length = 0;
    const int before = link.console->fins();
    if (handler(link.agent, *packet, ctx) != 1) {
      state.SkipWithError("the read failed");
      break;
    }
    while (link.console->fins() == before) std::this_thread::yield();
  }
  // Every entry's line came: the lines are longer than 20 bytes each.
  if (link.console->bytes() < static_cast<std::size_t>(kEntries) * 20) state.SkipWithError("a short reply");
}

void BM_ReadSetuid(benchmark::State& state) { read_list(state, kv::do_get_spacl_entry, 1041); }
void BM_ReadKill(benchmark::State& state) { read_list(state, kv::do_get_kacl_entry, 1031); }

// The file ACL of path with one rule, as the console's block gives it.
kv::FaclBlock facl_block(const std::string& path) {
  kv::FaclBlock b;
  if (kv::parse_facl_block("F|0|" + path + "|1|0|0|1\nR|0|||0||4|0||\n", b) != 1) fail("facl block " + path);
  return b;
}

// 1,000 file ACLs on the programs, written as the list file and loaded by
// the module at the first read (an add each would save the list 1,000 times).
void fill_facls() {
  std::string text;
  std::FILE* f = std::tmpfile();
  for (int i = 0; i < kEntries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/progs/prog%04d", i);
    const kv::FaclBlock b = facl_block(g_root->dir + name);
    if (kv::facl_write_entry(f, b.header, b.rules) != 0) fail("facl_write_entry");
  }
  std::rewind(f);
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  kv::bench::write_text(g_root->root + "/data/acl_file", text);
  std::vector<kv::FileAclEntry> list;
  int n = 0;
  if (kv::facl_get_list(&list, &n) != 0 || n != kEntries) fail("the file ACLs did not load");
}

// A reader process: GET_FACL_ENTRY over and over until it is killed.
pid_t start_facl_reader() {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  Link link;
  kv::SessionContext ctx;
  auto packet = std::make_unique<kv::CommandPacket>();
  for (;;) {
    packet->cmd_id = 1021;
    packet->flag = 0;
    packet->length = 0;
    const int before = link.console->fins();
    if (kv::do_get_facl_entry(link.agent, *packet, ctx) != 1) ::_exit(1);
    while (link.console->fins() == before) std::this_thread::yield();
  }
}

// One edit each way, as ADD_FACL and DEL_FACL make them.
void edit_facls(benchmark::State& state, int readers) {
  std::vector<pid_t> pids;
  for (int i = 0; i < readers; ++i) pids.push_back(start_facl_reader());
  const kv::FaclBlock extra = facl_block(g_root->dir + "/progs/prog0000x");
  for (auto _ : state) {
    if (kv::facl_change([&] { return kv::facl_add(&extra.header, extra.rules.data()); }) != 0 ||
        kv::facl_change([&] { return kv::facl_delete(&extra.header); }) != 0) {
      state.SkipWithError("an edit failed");
      break;
    }
  }
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    // A reader that ended on its own had a read fail.
    if (!WIFSIGNALED(st)) state.SkipWithError("a reader failed");
  }
}

// An editor process: ADD_FACL's and DEL_FACL's change back to back until
// SIGTERM, which it takes between a delete and the next add (a kill in the
// middle would leave its entry for the next editor's add to fail on).
volatile sig_atomic_t g_editor_stop = 0;

pid_t start_facl_editor() {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::signal(SIGTERM, [](int) { g_editor_stop = 1; });
  const kv::FaclBlock extra = facl_block(g_root->dir + "/progs/prog0000x");
  while (g_editor_stop == 0) {
    if (kv::facl_change([&] { return kv::facl_add(&extra.header, extra.rules.data()); }) != 0 ||
        kv::facl_change([&] { return kv::facl_delete(&extra.header); }) != 0)
      ::_exit(1);
  }
  ::_exit(0);
}

void read_facls(benchmark::State& state, bool editor) {
  const pid_t pid = editor ? start_facl_editor() : -1;
  read_list(state, kv::do_get_facl_entry, 1021);
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("the editor failed");
  }
}

void BM_FaclReadAlone(benchmark::State& state) { read_facls(state, false); }
void BM_FaclReadBesideEditor(benchmark::State& state) { read_facls(state, true); }

BENCHMARK(BM_FaclReadAlone)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)->Apply(kv::bench::repeated<5>);
BENCHMARK(BM_FaclReadBesideEditor)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Apply(kv::bench::repeated<5>);

void BM_FaclEditAlone(benchmark::State& state) { edit_facls(state, 0); }
void BM_FaclEditWithReaders(benchmark::State& state) { edit_facls(state, 8); }

BENCHMARK(BM_FaclEditAlone)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.5)->Apply(kv::bench::repeated<5>);
BENCHMARK(BM_FaclEditWithReaders)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5)
    ->Apply(kv::bench::repeated<5>);

BENCHMARK(BM_ReadSetuid)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.1)->Apply(kv::bench::repeated<20>);
BENCHMARK(BM_ReadKill)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(0.1)->Apply(kv::bench::repeated<20>);

}  // namespace

int main(int argc, char** argv) {
  if (!kv::test_seams_built()) {
    std::fprintf(stderr, "list_read_bench needs a build with -DKV_TEST_SEAMS=ON (it runs under a throwaway sysroot)\n");
    return 1;
  }
  g_root = new kv::bench::BenchRoot();
  ::mkdir((g_root->root + "/data").c_str(), 0755);
  write_accounts();
  for (const std::string& e : g_root->env()) {
    const std::size_t eq = e.find('=');
    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
  }
  kv::agent_state().log_output = 0;
  g_kmod = kv::bench::start_kmod(*g_root, "1");
  if (g_kmod < 0) fail("the module stand-in did not start");
  fill_lists();
  kv::bench::write_text(g_root->dir + "/progs/prog0000x", "#!/bin/sh\n");
  fill_facls();
  kv::bench::RatioReporter reporter;
  const int rc = kv::bench::run_benchmarks(argc, argv, reporter);
  ::kill(g_kmod, SIGTERM);
  ::waitpid(g_kmod, nullptr, 0);
  delete g_root;
  if (rc != 0) return 1;
  kv::bench::print_time_ratio(reporter, "setuid list read time / kill list read time (1000 entries)", "BM_ReadSetuid",
                              "BM_ReadKill");
  kv::bench::print_time_ratio(reporter, "file ACL edit time with 8 readers / without readers (1000 entries)",
                              "BM_FaclEditWithReaders", "BM_FaclEditAlone");
  kv::bench::print_time_ratio(reporter, "whole file ACL read time beside a steady editor / alone (1000 entries)",
                              "BM_FaclReadBesideEditor", "BM_FaclReadAlone");
  return 0;
}
