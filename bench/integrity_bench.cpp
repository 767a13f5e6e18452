// The scheduled integrity check of a 10,000-file tree (about 1 GB in all),
// against sha1sum of the same files, in the same run (three repetitions
// each, interleaved, the fastest of each kept). The integrity list holds at
// most 1024 files, so the tree is watched by ten installation roots of 1000
// files each, checked one after the other. Ends with our time as a ratio
// of sha1sum's (goal at most 1.5). Needs a build with the test seams: the
// roots are found through KV_SYSROOT.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "integrity_check.h"
#include "kv/fileint.h"
#include "kv/securelog.h"
#include "kv/seams.h"

namespace {

constexpr int kRoots = 10;
constexpr int kFilesPerRoot = 1000;
constexpr size_t kFileSize = 100000;
std::string g_base;
std::vector<std::string> g_files;
kv::IntegritySchedule g_sched{};

void write_file(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) std::abort();
  ::close(fd);
}

std::string root_dir(int r) { return g_base + "/kv" + std::to_string(r); }

void use_root(int r) { write_file(g_base + "/sys/etc/.reza", "KV_ROOT " + root_dir(r) + "\n"); }

void setup() {
  if (!kv::test_seams_built()) {
    std::fprintf(stderr, "integrity_bench needs a build with -DKV_TEST_SEAMS=ON\n");
    std::exit(1);
  }
  char tmpl[] = "/tmp/kvintbench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_base = tmpl;
  for (const char* d : {"/sys", "/sys/etc", "/tree", "/logs"}) ::mkdir((g_base + d).c_str(), 0755);
  ::setenv("KV_SYSROOT", (g_base + "/sys").c_str(), 1);
  const std::string securelog = g_base + "/logs/kvlog.01";
  if (kv::securelog_init("KVLog", securelog.c_str(), 100000000, 2, 1) != 0) std::abort();
  std::string content(kFileSize, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + (i * 7919) % 26);
  for (int r = 0; r < kRoots; ++r) {
    for (const char* d : {"", "/data", "/conf"}) ::mkdir((root_dir(r) + d).c_str(), 0755);
    const std::string dir = g_base + "/tree/d" + std::to_string(r);
    ::mkdir(dir.c_str(), 0755);
    use_root(r);
    kv::IntegrityList list;
    for (int f = 0; f < kFilesPerRoot; ++f) {
      const std::string path = dir + "/f" + std::to_string(f);
      content[0] = static_cast<char>('A' + f % 26);
      write_file(path, content);
      g_files.push_back(path);
      if (kv::fileint_add(path.c_str(), 'A', 'Y', &list) == nullptr) std::abort();
    }
    if (kv::fileint_save(&list) != 0) std::abort();
  }
  kv::fileint_default_schedule(&g_sched);
}

void teardown() {
  ::nftw(
      g_base.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void BM_IntegrityOurs(benchmark::State& state) {
  for (auto _ : state) {
    for (int r = 0; r < kRoots; ++r) {
      state.PauseTiming();
      use_root(r);
      state.ResumeTiming();
      if (kv::run_integrity_check(g_sched) != 0) state.SkipWithError("check failed");
    }
  }
}

void BM_IntegritySha1sum(benchmark::State& state) {
  std::vector<char*> argv = {const_cast<char*>("sha1sum")};
  for (auto& f : g_files) argv.push_back(f.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    if (!kv::bench::run_reference(argv)) state.SkipWithError("sha1sum failed");
  }
}

BENCHMARK(BM_IntegrityOurs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(kv::bench::repeated<3>);
BENCHMARK(BM_IntegritySha1sum)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Apply(kv::bench::repeated<3>);

}  // namespace

int main(int argc, char** argv) {
  setup();
  kv::bench::RatioReporter reporter;
  const int rc = kv::bench::run_benchmarks(argc, argv, reporter);
  teardown();
  if (rc != 0) return 1;
  kv::bench::print_time_ratio(reporter, "integrity check time ours/sha1sum", "BM_IntegrityOurs",
                              "BM_IntegritySha1sum");
  return 0;
}
