// logintrail walking a login history of 1,000,000 records (a page past its
// end, so every record is read and every login paired with its logout),
// against `last -f` listing the same records from a wtmp file, in the same
// run (three repetitions each, interleaved, the fastest of each kept). Ends
// with our time as a ratio of last's (goal at most 2).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bench_ratio.h"
#include "bench_tool.h"
#include "kv/logdb_records.h"

#ifndef KV_BINARY_DIR
#error "KV_BINARY_DIR must name the build directory"
#endif

namespace {

constexpr int kRecords = 1000000;
kv::bench::BenchRoot* g_root = nullptr;
pid_t g_kmod = -1;

// Logins and logouts on 50 terminals, a boot every 10,000 records.
void write_history() {
  std::string wtmp, db;
  wtmp.reserve(static_cast<size_t>(kRecords) * sizeof(kv::UtmpRecord));
  db.reserve(static_cast<size_t>(kRecords) * sizeof(kv::WtmpxDbRecord));
  for (int i = 0; i < kRecords; ++i) {
    kv::WtmpxDbRecord r{};
    r.log_index = i + 1;
    r.collect_time = 1700000000 + i;
    kv::UtmpRecord& ut = r.ut;
    const int k = i / 2;
    if (i % 10000 == 0) {
      ut.ut_type = 2;
      std::strcpy(ut.ut_line, "~");
      std::strcpy(ut.ut_user, "reboot");
    } else {
      ut.ut_type = static_cast<int16_t>(i % 2 == 0 ? 7 : 8);
      ut.ut_pid = 1000 + k;
      std::snprintf(ut.ut_line, sizeof ut.ut_line, "pts/%d", k % 50);
      std::snprintf(ut.ut_id, sizeof ut.ut_id, "%d", k % 50);
      if (ut.ut_type == 7) std::snprintf(ut.ut_user, sizeof ut.ut_user, "user%d", k % 100);
      std::snprintf(ut.ut_host, sizeof ut.ut_host, "host%d.example", k % 300);
    }
    ut.ut_tv_sec = 1700000000 + i * 10;
    wtmp.append(reinterpret_cast<const char*>(&ut), sizeof ut);
    db.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  kv::bench::write_text(g_root->dir + "/wtmp", wtmp);
  kv::bench::write_text(g_root->root + "/logdbs/dbs/wtmpx.01", db);
}

void BM_LogintrailOurs(benchmark::State& state) {
  const std::string tool = std::string(KV_BINARY_DIR) + "/tools/logintrail";
  for (auto _ : state) {
    if (kv::bench::run_quiet({tool, "-x", "-s", "10000", "-p", "1000"}, g_root->env(), g_root->out(), -1, "kvad") != 0)
      state.SkipWithError("logintrail failed");
  }
}

void BM_LogintrailLast(benchmark::State& state) {
  const std::string file = g_root->dir + "/wtmp";
  for (auto _ : state) {
    if (kv::bench::run_quiet({"/usr/bin/last", "-f", file}, {}, g_root->out()) != 0) state.SkipWithError("last failed");
  }
}

BENCHMARK(BM_LogintrailOurs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(kv::bench::repeated<3>);
BENCHMARK(BM_LogintrailLast)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(kv::bench::repeated<3>);

}  // namespace

int main(int argc, char** argv) {
  g_root = new kv::bench::BenchRoot();
  write_history();
  // Stopped: the agent's caller check then asks for root under a parent named kvad.
  g_kmod = kv::bench::start_kmod(*g_root, "0");
  if (g_kmod < 0) std::abort();
  kv::bench::RatioReporter reporter;
  const int rc = kv::bench::run_benchmarks(argc, argv, reporter);
  ::kill(g_kmod, SIGTERM);
  ::waitpid(g_kmod, nullptr, 0);
  delete g_root;
  if (rc != 0) return 1;
  const double ours = reporter.time("BM_LogintrailOurs"), last = reporter.time("BM_LogintrailLast");
  if (ours > 0 && last > 0) std::printf("logintrail time ours/last: %.2f\n", ours / last);
  return 0;
}
