// Applying N = 100, 500 and 2,000 kernel rules through our apply (the
// installed check, the snapshot, the agent's two chains replaced in one
// iptables-restore transaction, the read-back, the save through the
// fwcontrol stand-in), with 20 other programs' rules above and below the
// agent's jumps and every apply changing half of the rules (two lists
// applied in turn). Measured in the same run (21 repetitions each,
// interleaved, the fastest of each kept: a program's start varies a lot on
// a busy machine) against:
// - the same work by hand: one "iptables-restore --noflush" that replaces
//   the two chains, then iptables-save into a file, synced and renamed
//   into place;
// - that restore alone, and that restore with iptables-save to a file
//   without the sync and rename (500 rules).
// Prints `firewall apply time ours/same work by hand (N rules): R` (target
// R <= 1.2 at every size), `firewall apply time ours/iptables-restore (N
// rules): R` (target R <= 2 at 500) and `firewall apply time
// ours/(iptables-restore + iptables-save to a file) (500 rules): R`
// (target R <= 1.3).
//
// The process moves itself into a private network and mount namespace
// first (root needed), so the host's firewall is never touched. The
// iptables backend is nft, or the one KV_BENCH_IPTABLES names (nft or
// legacy); its binaries are called directly.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "core/agentstate.h"
#include "core/config.h"
#include "firewall/fwapply.h"
#include "firewall/fwkrn.h"
#include "firewall/fwlist.h"
#include "kv/seams.h"

namespace {

std::string g_dir, g_backend;

void fail(const std::string& why) {
  std::fprintf(stderr, "firewall_apply_bench: %s\n", why.c_str());
  std::exit(1);
}

void enter_private_netns() {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
    fail(std::string("needs a private network namespace (run as root): ") + std::strerror(errno));
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
    fail(std::string("private /run: ") + std::strerror(errno));
  ::mkdir("/run/lock", 0755);
}

std::string backend_binary(const char* suffix) { return "/usr/sbin/iptables-" + g_backend + suffix; }

void write_file(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A throwaway sysroot and installation root: the backend as sbin/iptables,
// our fwcontrol stand-in, the firewall running.
void setup() {
  const char* b = std::getenv("KV_BENCH_IPTABLES");
  g_backend = b != nullptr && *b != '\0' ? b : "nft";
  if (g_backend != "nft" && g_backend != "legacy") fail("KV_BENCH_IPTABLES is nft or legacy");
  enter_private_netns();
  char tmpl[] = "/tmp/kvfwbench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) fail("mkdtemp");
  g_dir = tmpl;
  for (const char* d : {"/sys", "/sys/sbin", "/sys/var", "/sys/var/lock", "/sys/var/lock/subsys", "/kv", "/kv/sbin",
                        "/kv/conf"})
    ::mkdir((g_dir + d).c_str(), 0755);
  for (const char* s : {"", "-save", "-restore"})
    if (::symlink(backend_binary(s).c_str(), (g_dir + "/sys/sbin/iptables" + s).c_str()) != 0)
      fail("cannot link " + backend_binary(s));
  std::ifstream in(KV_BINARY_DIR "/platform/fwcontrol/fwcontrol", std::ios::binary);
  std::stringstream program;
  program << in.rdbuf();
  if (program.str().empty()) fail("the fwcontrol stand-in is not built");
  write_file(g_dir + "/kv/sbin/fwcontrol", program.str(), 0755);
  write_file(g_dir + "/sys/var/lock/subsys/iptables", "", 0644);
  ::setenv("KV_SYSROOT", (g_dir + "/sys").c_str(), 1);
  ::setenv("KV_SYSLOG_FILE", (g_dir + "/syslog").c_str(), 1);
  kv::agent_state().log_output = 0;
  kv::agent_config().kv_root = g_dir + "/kv";
  kv::agent_config().fw_conf_dir = g_dir + "/kv/conf";
}

void teardown() {
  ::nftw(
      g_dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// N rules of the kinds a console sends: tcp and udp ports, networks,
// interfaces, both chains. Version 1 changes every other rule's port.
std::vector<kv::KVFWKrnRule> make_rules(int n, int version = 0) {
  std::vector<kv::KVFWKrnRule> rules;
  for (int i = 0; i < n; ++i) {
    kv::KVFWKrnRule r{};
    r.action = i % 7 == 0 ? 2 : 1;
    r.direction = i % 5 == 0 ? 2 : 1;
    r.origin = 1;
    r.service.proto = i % 2 == 0 ? 6 : 17;
    r.service.dport_op = kv::kPortEq;
    r.service.dport1 = static_cast<uint16_t>(1000 + i + (version == 1 && i % 2 == 1 ? 20000 : 0));
    std::snprintf(r.source.addr, sizeof r.source.addr, "10.%d.0.0", i % 256);
    std::snprintf(r.source.mask, sizeof r.source.mask, "255.255.0.0");
    r.source.ip_version = 4;
    std::snprintf(r.destination.addr, sizeof r.destination.addr, "0.0.0.0");
    std::snprintf(r.destination.mask, sizeof r.destination.mask, "0.0.0.0");
    r.destination.ip_version = 4;
    if (i % 3 == 0) std::snprintf(r.iface, sizeof r.iface, "eth%d", i % 4);
    rules.push_back(r);
  }
  return rules;
}

struct ListOf {
  explicit ListOf(const std::vector<kv::KVFWKrnRule>& rules) {
    kv::KVFWKrnListInit(&list);
    for (const auto& r : rules) kv::KVFWListAppend(&list, &r, sizeof r, 0);
  }
  ~ListOf() { kv::KVFWListClear(&list); }
  kv::KVFWList list;
};

// The restore file (for --noflush) that replaces the agent's two chains by
// the rules, as a user writes it: the chains declared, the rules appended.
std::string restore_file(const std::vector<kv::KVFWKrnRule>& rules) {
  std::vector<kv::FwCommand> commands;
  ListOf list(rules);
  if (kv::fw_krn_commands(&list.list, commands) != 1) fail("the rules do not translate");
  return kv::fw_restore_input({kv::kFwInChain, kv::kFwOutChain}, commands);
}

// Other programs' rules: ten above the agent's jumps and ten below, in
// INPUT and OUTPUT, the agent's chains there (as after its first apply).
void other_programs_rules() {
  std::string text = "*filter\n:KVIN - [0:0]\n:KVOUT - [0:0]\n";
  for (const char* chain : {"INPUT", "OUTPUT"}) {
    for (int i = 0; i < 5; ++i) text += std::string("-A ") + chain + " -s 192.0.2." + std::to_string(i + 1) + " -j DROP\n";
    text += std::string("-A ") + chain + " -j " + (chain[0] == 'I' ? "KVIN" : "KVOUT") + "\n";
    for (int i = 0; i < 5; ++i)
      text += std::string("-A ") + chain + " -s 198.51.100." + std::to_string(i + 1) + " -j DROP\n";
  }
  text += "COMMIT\n";
  const std::string file = g_dir + "/others";
  write_file(file, text, 0600);
  const std::string program = backend_binary("-restore");
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--noflush"),
                             const_cast<char*>(file.c_str()), nullptr};
  if (!kv::bench::run_reference(argv)) fail("cannot load the other programs' rules");
}

// Each run applies the other version than the run before.
int next_version() {
  static int version = 0;
  return version ^= 1;
}

template <int N>
void BM_ApplyOurs(benchmark::State& state) {
  ListOf rules[] = {ListOf(make_rules(N, 0)), ListOf(make_rules(N, 1))};
  for (auto _ : state) {
    if (kv::KVFWKrnInfoSet(&rules[next_version()].list) != N) state.SkipWithError("the apply failed");
  }
}

// The restore files of both versions, written once.
template <int N>
std::string restore_path(int version) {
  const std::string file = g_dir + "/rules." + std::to_string(N) + "." + std::to_string(version);
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) write_file(file, restore_file(make_rules(N, version)), 0600);
  return file;
}

bool restore_noflush(const std::string& file) {
  const std::string program = backend_binary("-restore");
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>("--noflush"),
                             const_cast<char*>(file.c_str()), nullptr};
  return kv::bench::run_reference(argv);
}

template <int N>
void BM_ApplyRestore(benchmark::State& state) {
  const std::string files[] = {restore_path<N>(0), restore_path<N>(1)};
  for (auto _ : state) {
    if (!restore_noflush(files[next_version()])) state.SkipWithError("iptables-restore failed");
  }
}

// iptables-save's output into file; synced and renamed into place from a
// temporary beside it when durable, else written over it as a shell's
// "> file" does.
bool save_to(const std::string& program, const std::string& file, bool durable) {
  const std::string to = durable ? file + ".tmp" : file;
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, 1) < 0) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), "-t", "filter", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return false;
  if (!durable) return true;
  const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!synced || ::rename(to.c_str(), file.c_str()) != 0) return false;
  const int dir = ::open(g_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

template <int N, bool kDurable>
void BM_ApplyRestoreSave(benchmark::State& state) {
  const std::string files[] = {restore_path<N>(0), restore_path<N>(1)};
  const std::string save = backend_binary("-save"), saved = g_dir + "/saved." + std::to_string(N);
  for (auto _ : state) {
    if (!restore_noflush(files[next_version()]) || !save_to(save, saved, kDurable))
      state.SkipWithError("iptables-restore or iptables-save failed");
  }
}
template <int N>
void BM_ByHand(benchmark::State& state) {
  BM_ApplyRestoreSave<N, true>(state);
}
template <int N>
void BM_ApplyRestoreSaveFile(benchmark::State& state) {
  BM_ApplyRestoreSave<N, false>(state);
}

#define KV_FW_BENCH(fn, n)                                                                                   \
  BENCHMARK_TEMPLATE(fn, n)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(           \
      kv::bench::repeated<21>)
KV_FW_BENCH(BM_ApplyOurs, 100);
KV_FW_BENCH(BM_ByHand, 100);
KV_FW_BENCH(BM_ApplyRestore, 100);
KV_FW_BENCH(BM_ApplyOurs, 500);
KV_FW_BENCH(BM_ByHand, 500);
KV_FW_BENCH(BM_ApplyRestore, 500);
KV_FW_BENCH(BM_ApplyRestoreSaveFile, 500);
KV_FW_BENCH(BM_ApplyOurs, 2000);
KV_FW_BENCH(BM_ByHand, 2000);
KV_FW_BENCH(BM_ApplyRestore, 2000);

}  // namespace
int main(int argc, char** argv) {
  // Without the seams the agent's own steps would read the host's paths
  // instead of the throwaway sysroot, and time another apply.
  if (!kv::test_seams_built()) {
    std::fprintf(stderr,
                 "firewall_apply_bench needs a build with -DKV_TEST_SEAMS=ON (it runs under a throwaway sysroot)\n");
    return 1;
  }
  setup();
  other_programs_rules();
  kv::bench::RatioReporter reporter;
  const int rc = kv::bench::run_benchmarks(argc, argv, reporter);
  teardown();
  if (rc != 0) return 1;
  for (const char* n : {"100", "500", "2000"}) {
    const std::string ours = std::string("BM_ApplyOurs<") + n + ">";
    kv::bench::print_time_ratio(reporter,
                                (std::string("firewall apply time ours/same work by hand (") + n + " rules)").c_str(),
                                ours.c_str(), (std::string("BM_ByHand<") + n + ">").c_str());
    kv::bench::print_time_ratio(reporter,
                                (std::string("firewall apply time ours/iptables-restore (") + n + " rules)").c_str(),
                                ours.c_str(), (std::string("BM_ApplyRestore<") + n + ">").c_str());
  }
  kv::bench::print_time_ratio(reporter, "firewall apply time ours/(iptables-restore + iptables-save to a file) (500 rules)",
                              "BM_ApplyOurs<500>", "BM_ApplyRestoreSaveFile<500>");
  return 0;
}
