// An auditlog query (-n -m PATTERN: the records whose message matches) over
// 1 GB of SecureLog (ten full files of 100 MB), against `grep -c` of the
// same pattern over the same files, in the same run (three repetitions each, interleaved, the fastest
// of each kept). Ends with our time as a ratio of grep's (goal at most 2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_tool.h"

#ifndef KV_BINARY_DIR
#error "KV_BINARY_DIR must name the build directory"
#endif

namespace {

constexpr int kFiles = 10;
constexpr long long kFileBytes = 100LL * 1000 * 1000;
constexpr const char* kPattern = "denied for user7";

kv::bench::BenchRoot* g_root = nullptr;
std::string g_tty;
int g_tty_fd = -1;

// Tool, agent, daemon and kernel records as a busy host's SecureLog holds
// them; one in five is a refusal naming one of 1000 users.
// kvlog.NN, its records numbered from first.
long write_securelog(const std::string& path, long first) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) std::abort();
  long long written = 0;
  char line[512];
  long i = first;
  for (; written < kFileBytes; ++i) {
    const long t = 1700000000 + i / 10;
    int n;
    switch (i % 5) {
      case 0:
        n = std::snprintf(line, sizeof line, "4\t0\t1\t%ld\t%ld\tsecuseradd\t10.0.0.1\tNew Security User [user%ld] "
                          "is successfully added with [1/7/0/SU(root) disabled].\n", t, t, i % 1000);
        break;
      case 1:
        n = std::snprintf(line, sizeof line, "2\t0\t2\t%ld\t%ld\tkvad\t10.0.0.1\tConsole session %ld closed by "
                          "the peer [10.0.0.%ld].\n", t, t, i, i % 250);
        break;
      case 2:
        n = std::snprintf(line, sizeof line, "1\t33555457\t3\t%ld\t%ld\tkernel\t10.0.0.1\tRead violation::pid %ld:"
                          "/bin/cat:/etc/shadow:user%ld(%ld):x:R\n", t, t, i, i % 1000, 1000 + i % 1000);
        break;
      case 3:
        n = std::snprintf(line, sizeof line, "3\t0\t1\t%ld\t%ld\tkvlogd\t10.0.0.1\tCollected %ld records of the "
                          "login history.\n", t, t, i % 97);
        break;
      default:
        n = std::snprintf(line, sizeof line, "4\t0\t3\t%ld\t%ld\tsecpwchange\t10.0.0.1\tPermission denied for "
                          "user%ld at the console.\n", t, t, i % 1000);
        break;
    }
    if (std::fwrite(line, 1, static_cast<size_t>(n), f) != static_cast<size_t>(n)) std::abort();
    written += n;
  }
  std::fclose(f);
  return i;
}

std::vector<std::string> securelog_files() {
  std::vector<std::string> files;
  for (int k = 1; k <= kFiles; ++k) {
    char name[16];
    std::snprintf(name, sizeof name, "/kvlog.%02d", k);
    files.push_back(g_root->slog + name);
  }
  return files;
}

void setup() {
  g_root = new kv::bench::BenchRoot(kFiles);
  // kvlog.10 holds the oldest records, kvlog.01 the newest.
  long next = 0;
  const auto files = securelog_files();
  for (auto it = files.rbegin(); it != files.rend(); ++it) next = write_securelog(*it, next);
  // The tool is read-only (access type 1): root at the console while the
  // module is not loaded. The console is a pty linked as the sysroot's tty1.
  g_tty_fd = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (g_tty_fd < 0 || ::grantpt(g_tty_fd) != 0 || ::unlockpt(g_tty_fd) != 0) std::abort();
  g_tty = ::ptsname(g_tty_fd);
  if (::symlink(g_tty.c_str(), (g_root->sys + "/dev/tty1").c_str()) != 0) std::abort();
}

void BM_AuditlogOurs(benchmark::State& state) {
  const std::string tool = std::string(KV_BINARY_DIR) + "/tools/auditlog";
  for (auto _ : state) {
    const int in = ::open(g_tty.c_str(), O_RDWR | O_NOCTTY);
    const int rc = kv::bench::run_quiet({tool, "-n", "-m", kPattern}, g_root->env(), g_root->out(), in);
    ::close(in);
    if (rc != 0) state.SkipWithError("auditlog failed");
  }
}

void BM_AuditlogGrep(benchmark::State& state) {
  std::vector<std::string> args = {"/usr/bin/grep", "-c", kPattern};
  for (const auto& f : securelog_files()) args.push_back(f);
  for (auto _ : state) {
    if (kv::bench::run_quiet(args, {}, g_root->out()) != 0) state.SkipWithError("grep failed");
  }
}

BENCHMARK(BM_AuditlogOurs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(kv::bench::repeated<3>);
BENCHMARK(BM_AuditlogGrep)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(kv::bench::repeated<3>);

}  // namespace

int main(int argc, char** argv) {
  setup();
  kv::bench::RatioReporter reporter;
  const int rc = kv::bench::run_benchmarks(argc, argv, reporter);
  ::close(g_tty_fd);
  delete g_root;
  if (rc != 0) return 1;
  const double ours = reporter.time("BM_AuditlogOurs"), grep = reporter.time("BM_AuditlogGrep");
  if (ours > 0 && grep > 0) std::printf("auditlog time ours/grep: %.2f\n", ours / grep);
  return 0;
}
