// Applying N = 100 and 500 kernel rules through our apply (the installed
// check, the snapshot, the agent's rules the firewall files make taken out
// of the chains and the new ones put in, in one iptables-restore
// transaction, the save through the fwcontrol stand-in), against
// iptables-restore loading the same rules, in the same run (21 repetitions
// each, interleaved, the fastest of each kept: a program's start varies a
// lot on a busy machine), and against the change a user makes by hand to
// the same effect, persistent: iptables-restore, then iptables-save of the
// filter table to a file. Ends with
// `firewall apply time ours/iptables-restore (500 rules): R` (target R <= 2)
// and `firewall apply time ours/(iptables-restore + iptables-save to a file)
// (500 rules): R` (target R <= 1.3).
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
#include "firewall/fwfile.h"
#include "firewall/fwkrn.h"
#include "firewall/fwlist.h"
#include "firewall/fwnwk.h"
#include "firewall/fwrule.h"
#include "firewall/fwsrv.h"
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
// interfaces, both chains.
std::vector<kv::KVFWKrnRule> make_rules(int n) {
  std::vector<kv::KVFWKrnRule> rules;
  for (int i = 0; i < n; ++i) {
    kv::KVFWKrnRule r{};
    r.action = i % 7 == 0 ? 2 : 1;
    r.direction = i % 5 == 0 ? 2 : 1;
    r.origin = 1;
    r.service.proto = i % 2 == 0 ? 6 : 17;
    r.service.dport_op = kv::kPortEq;
    r.service.dport1 = static_cast<uint16_t>(1000 + i);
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

// The same rules as one iptables-restore file: our commands, appended.
std::string restore_file(const std::vector<kv::KVFWKrnRule>& rules) {
  std::string text = "*filter\n:INPUT ACCEPT [0:0]\n:FORWARD ACCEPT [0:0]\n:OUTPUT ACCEPT [0:0]\n";
  kv::FwCommand cmd;
  for (const auto& r : rules) {
    kv::KVFWItemToKrnInfo_Lnx(cmd, &r, 0, 1);
    text += "-A " + cmd.argv[2];  // the chain; argv: iptables -I <chain> <pos> ...
    for (std::size_t i = 4; i < cmd.argv.size(); ++i) text += " " + cmd.argv[i];
    text += "\n";
  }
  return text + "COMMIT\n";
}

// The firewall files holding the rules by name, as the console's changes
// leave them: each apply takes the rules these make out of the chains.
void write_files(const std::vector<kv::KVFWKrnRule>& rules) {
  for (const char* f : {kv::kKvfwSrvFile, kv::kKvfwNwkFile, kv::kKvfwRuleFile})
    write_file(g_dir + "/kv/conf/" + f, "", 0644);
  ListOf krns(rules);
  kv::KVFWList files;
  kv::KVFWRuleListInit(&files);
  const int steps[] = {kv::KVFWSrvAddUsed(&krns.list), kv::KVFWNwkAddUsed(&krns.list),
                       kv::KVFWKrnRuleToFileRule(&krns.list, &files), kv::KVFWInfoSetToFile(&files)};
  kv::KVFWListClear(&files);
  if (steps[0] != 1 || steps[1] != 1 || steps[2] != 1 || steps[3] != static_cast<int>(rules.size()))
    fail("cannot write the firewall files (steps: " + std::to_string(steps[0]) + " " + std::to_string(steps[1]) +
         " " + std::to_string(steps[2]) + " " + std::to_string(steps[3]) + ")");
}

template <int N>
void BM_ApplyOurs(benchmark::State& state) {
  ListOf rules(make_rules(N));
  for (auto _ : state) {
    if (kv::KVFWKrnInfoSet(&rules.list) != N) state.SkipWithError("the apply failed");
  }
}

template <int N>
void BM_ApplyRestore(benchmark::State& state) {
  const std::string file = g_dir + "/rules." + std::to_string(N);
  write_file(file, restore_file(make_rules(N)), 0600);
  const std::string program = backend_binary("-restore");
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(file.c_str()), nullptr};
  for (auto _ : state) {
    if (!kv::bench::run_reference(argv)) state.SkipWithError("iptables-restore failed");
  }
}

// iptables-save's output into file (replaced), as a shell's "> file" does.
bool save_to(const std::string& program, const std::string& file) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || ::dup2(out, 1) < 0) ::_exit(126);
    ::execl(program.c_str(), program.c_str(), "-t", "filter", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

template <int N>
void BM_ApplyRestoreSave(benchmark::State& state) {
  const std::string file = g_dir + "/rules." + std::to_string(N);
  write_file(file, restore_file(make_rules(N)), 0600);
  const std::string program = backend_binary("-restore"), save = backend_binary("-save");
  const std::string saved = g_dir + "/saved." + std::to_string(N);
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(file.c_str()), nullptr};
  for (auto _ : state) {
    if (!kv::bench::run_reference(argv) || !save_to(save, saved))
      state.SkipWithError("iptables-restore or iptables-save failed");
  }
}

BENCHMARK_TEMPLATE(BM_ApplyOurs, 100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Apply(kv::bench::repeated<21>);
BENCHMARK_TEMPLATE(BM_ApplyRestore, 100)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Apply(kv::bench::repeated<21>);
BENCHMARK_TEMPLATE(BM_ApplyOurs, 500)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Apply(kv::bench::repeated<21>);
BENCHMARK_TEMPLATE(BM_ApplyRestore, 500)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Apply(kv::bench::repeated<21>);
BENCHMARK_TEMPLATE(BM_ApplyRestoreSave, 500)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)
    ->Apply(kv::bench::repeated<21>);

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
  write_files(make_rules(500));
  kv::bench::RatioReporter reporter;
  const int rc = kv::bench::run_benchmarks(argc, argv, reporter);
  teardown();
  if (rc != 0) return 1;
  for (const char* n : {"100", "500"}) {
    const std::string label = std::string("firewall apply time ours/iptables-restore (") + n + " rules)";
    kv::bench::print_time_ratio(reporter, label.c_str(), (std::string("BM_ApplyOurs<") + n + ">").c_str(),
                                (std::string("BM_ApplyRestore<") + n + ">").c_str());
  }
  kv::bench::print_time_ratio(reporter, "firewall apply time ours/(iptables-restore + iptables-save to a file) (500 rules)",
                              "BM_ApplyOurs<500>", "BM_ApplyRestoreSave<500>");
  return 0;
}
