// The host account listings at two sizes in one run: GET_ACCT_ENTRY's
// records (passwd, group and shadow joined) and GET_MU's join of the
// accounts with the module's security users, for 1,000 and 4,000 accounts
// under a throwaway sysroot (twenty short repetitions each, interleaved, the fastest
// of each kept). Times are the process's CPU time (user and system): the
// work is one thread reading files from the page cache, so on a quiet
// machine that is its wall time, and a loaded machine does not stretch it.
// Linear work gives a ratio near 4; the last line is the 4,000-account time
// over the 1,000-account time (goal at most 5).
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "admin/acct_cmds.h"
#include "bench_ratio.h"
#include "bench_tool.h"
#include "kv/mls_records.h"
#include "kv/mudb.h"
#include "kv/seams.h"

namespace {

constexpr int kSmall = 1000;
constexpr int kLarge = 4000;
constexpr int kSharedGroups = 20;

std::string g_base;

std::string sysroot_of(int accounts) { return g_base + "/sys" + std::to_string(accounts); }

// Accounts with their own primary group each, members of two of the shared
// groups, a shadow entry each; every tenth one a security user of the module.
void make_root(int accounts) {
  const std::string etc = sysroot_of(accounts) + "/etc";
  ::mkdir(sysroot_of(accounts).c_str(), 0755);
  ::mkdir(etc.c_str(), 0755);
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
  std::string shadow = "root:!:19000:0:99999:7:::\n";
  std::string group = "root:x:0:\n";
  std::vector<std::string> shared(kSharedGroups);
  for (int i = 0; i < accounts; ++i) {
    const std::string name = "user" + std::to_string(i);
    const std::string id = std::to_string(10000 + i);
    passwd += name + ":x:" + id + ":" + id + ":User " + std::to_string(i) + ":/home/" + name + ":/bin/sh\n";
    shadow += name + ":$1$abcdefgh$abcdefghijklmnopqrstuv:19000:0:99999:7::30000:\n";
    group += name + ":x:" + id + ":\n";
    for (int k : {i % kSharedGroups, (i * 7 + 3) % kSharedGroups})
      shared[static_cast<std::size_t>(k)] += (shared[static_cast<std::size_t>(k)].empty() ? "" : ",") + name;
  }
  for (int k = 0; k < kSharedGroups; ++k)
    group += "shared" + std::to_string(k) + ":x:" + std::to_string(500 + k) + ":" + shared[static_cast<std::size_t>(k)] +
             "\n";
  kv::bench::write_text(etc + "/passwd", passwd);
  kv::bench::write_text(etc + "/shadow", shadow);
  kv::bench::write_text(etc + "/group", group);
}

std::vector<kv::MlsUserEntry> module_users(int accounts) {
  std::vector<kv::MlsUserEntry> out;
  for (int i = 0; i < accounts; i += 10) {
    kv::MlsUserEntry e{};
    e.uid = 10000 + i;
    e.gid = e.uid;
    e.role = kv::kMuRoleMU;
    e.level = 1;
    std::snprintf(e.name, sizeof e.name, "user%d", i);
    out.push_back(e);
  }
  return out;
}

void use_root(int accounts) { ::setenv("KV_SYSROOT", sysroot_of(accounts).c_str(), 1); }

void acct_listing(benchmark::State& state, int n) {
  use_root(n);
  for (auto _ : state) {
    std::vector<std::string> records = kv::account_entry_records();
    if (records.size() != static_cast<std::size_t>(n) + 1) std::abort();
    benchmark::DoNotOptimize(records.data());
  }
}

void mu_join(benchmark::State& state, int n) {
  use_root(n);
  const std::vector<kv::MlsUserEntry> module = module_users(n);
  for (auto _ : state) {
    std::vector<kv::MlsUserEntry> host;
    if (kv::load_unix_accounts(host) != 1) std::abort();
    std::vector<kv::MlsUserEntry> mod = module;
    int matched = 0;
    (void)kv::mudb_merge_kernel(host, mod, &matched);  // matched is what is measured
    if (matched != static_cast<int>(module.size())) std::abort();
    benchmark::DoNotOptimize(host.data());
  }
}

// The fastest repetition's CPU time per iteration of each benchmark.
class CpuTimeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min")
        times_[run.run_name.function_name] =
            run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    const auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

std::string bench_name(const char* what, int n) { return std::string(what) + "_" + std::to_string(n); }

void register_benchmarks() {
  for (const int n : {kSmall, kLarge}) {
    benchmark::RegisterBenchmark(bench_name("acct_listing", n).c_str(), acct_listing, n)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2)
        ->Apply(kv::bench::repeated<20>);
    benchmark::RegisterBenchmark(bench_name("mu_join", n).c_str(), mu_join, n)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.2)
        ->Apply(kv::bench::repeated<20>);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (!kv::test_seams_built()) {
    std::fprintf(stderr, "accounts_bench needs a build with -DKV_TEST_SEAMS=ON (it reads a throwaway sysroot)\n");
    return 1;
  }
  char tmpl[] = "/tmp/kvacctbench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_base = tmpl;
  ::setenv("KV_SYSLOG_FILE", (g_base + "/syslog").c_str(), 1);
  make_root(kSmall);
  make_root(kLarge);

  register_benchmarks();
  CpuTimeReporter reporter;
  const int rc = kv::bench::run_benchmarks(argc, argv, reporter);
  ::nftw(
      g_base.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
  if (rc != 0) return rc;

  const double list_small = reporter.time(bench_name("acct_listing", kSmall));
  const double list_large = reporter.time(bench_name("acct_listing", kLarge));
  const double mu_small = reporter.time(bench_name("mu_join", kSmall));
  const double mu_large = reporter.time(bench_name("mu_join", kLarge));
  if (list_small <= 0 || list_large <= 0 || mu_small <= 0 || mu_large <= 0) return 0;
  std::printf("GET_ACCT_ENTRY records 4000/1000: %.2f\n", list_large / list_small);
  std::printf("GET_MU account join 4000/1000: %.2f\n", mu_large / mu_small);
  std::printf("account listing time 4000/1000: %.2f\n", (list_large + mu_large) / (list_small + mu_small));
  return 0;
}
