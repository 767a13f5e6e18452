// Collecting a 400,000-record wtmp into the log database, against `last -f`
// reading the same file, in the same run (three repetitions each,
// interleaved, the fastest of each kept). Ends with our time as a ratio of
// last's (at most 1.5; the goal is 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "collect.h"
#include "kv/logdb_records.h"
#include "kv/securelog.h"
#include "logd_state.h"
#include "logdb.h"

namespace {

// 200,000 login and logout pairs.
constexpr int kRecords = 400000;
std::string g_dir;

template <std::size_t N>
void set_path(char (&dst)[N], const std::string& src) {
  // snprintf cuts a path longer than N - 1 characters and always terminates it, so an overlong
  // directory name is shortened without an error.
  std::snprintf(dst, N, "%s", src.c_str());
}

// Logins and logouts in pairs on 50 terminals, as a busy host's wtmp.
void write_wtmp(const std::string& path) {
  std::string data;
  data.reserve(static_cast<size_t>(kRecords) * sizeof(kv::UtmpRecord));
  for (int i = 0; i < kRecords; ++i) {
    // Records 2k and 2k + 1 share pid, line, id and host: a login followed by its logout. For
    // example, i = 101 gives k = 50, a logout on pts/0 with pid 1050 and host50.example.
    const int k = i / 2;
    kv::UtmpRecord ut{};
    ut.ut_type = i % 2 == 0 ? 7 : 8;
    ut.ut_pid = 1000 + k;
    std::snprintf(ut.ut_line, sizeof ut.ut_line, "pts/%d", k % 50);
    std::snprintf(ut.ut_id, sizeof ut.ut_id, "%d", k % 50);
    // Only the login record carries a user name.
    if (ut.ut_type == 7) std::snprintf(ut.ut_user, sizeof ut.ut_user, "user%d", k % 100);
    std::snprintf(ut.ut_host, sizeof ut.ut_host, "host%d.example", k % 300);
    ut.ut_tv_sec = 1700000000 + i * 10;
    data.append(reinterpret_cast<const char*>(&ut), sizeof ut);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Any failed or short write aborts the benchmark.
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  ::close(fd);
}

void setup() {
  char tmpl[] = "/tmp/kvwtmpbench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = tmpl;
  // The database, state and log directories must exist before the configuration below points into
  // them.
  for (const char* d : {"/dbs", "/info", "/logs"}) ::mkdir((g_dir + d).c_str(), 0700);
  write_wtmp(g_dir + "/wtmp");
  // The configuration lives in the shared logd state that collect_wtmpx reads, so it is set before
  // any collection.
  kv::LogdConfig& cfg = kv::logd().cfg;
  cfg.max_log_size = 2000000000;
  cfg.max_log_files = 3;
  cfg.collect_interval = 1;
  set_path(cfg.index_path, g_dir + "/logindex.idx");
  set_path(cfg.sources[kv::kSrcWtmpx].source_path, g_dir + "/wtmp");
  set_path(cfg.sources[kv::kSrcWtmpx].db_path, g_dir + "/dbs/wtmpx.01");
  set_path(cfg.sources[kv::kSrcWtmpx].state_path, g_dir + "/info/wtmpx.inf");
  const std::string securelog = g_dir + "/logs/kvlog.01";
  if (kv::securelog_init("KVLog", securelog.c_str(), 10000000, 2, 1) != 0) std::abort();
}

void teardown() {
  ::nftw(
      g_dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

void BM_CollectOurs(benchmark::State& state) {
  for (auto _ : state) {
    // Untimed reset: collector state, open database files, the output files and the index counter
    // are cleared, so each repetition collects all 400,000 records from the start.
    state.PauseTiming();
    kv::collectors_reset();
    kv::logdb_close_files();
    for (const char* f : {"/dbs/wtmpx.01", "/info/wtmpx.inf", "/logindex.idx"}) ::unlink((g_dir + f).c_str());
    kv::logd().log_index = 0;
    state.ResumeTiming();
    // One call may store only part of the file and leave the pending flag set, so collection
    // repeats until the flag clears.
    do {
      kv::collect_wtmpx();
    } while (kv::logd().collect_pending & kv::kPendingWtmpx);
    // Closing the files is inside the timed part, so flushing counts toward our time.
    kv::logdb_close_files();
    state.PauseTiming();
    struct stat st{};
    // The stored file must hold exactly one database record per wtmp record; anything else marks
    // the run as failed.
    if (::stat((g_dir + "/dbs/wtmpx.01").c_str(), &st) != 0 ||
        st.st_size != static_cast<off_t>(kRecords) * static_cast<off_t>(sizeof(kv::WtmpxDbRecord)))
      state.SkipWithError("not every record was stored");
    state.ResumeTiming();
  }
}

void BM_CollectLast(benchmark::State& state) {
  const std::string file = g_dir + "/wtmp";
  // The argv strings point into file, which stays alive for the whole benchmark.
  std::vector<char*> argv = {const_cast<char*>("last"), const_cast<char*>("-f"), const_cast<char*>(file.c_str()),
                             nullptr};
  for (auto _ : state) {
    if (!kv::bench::run_reference(argv)) state.SkipWithError("last failed");
  }
}

// One iteration per repetition, three repetitions, timed by wall clock.
BENCHMARK(BM_CollectOurs)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(kv::bench::repeated<3>);
BENCHMARK(BM_CollectLast)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond)->Apply(kv::bench::repeated<3>);

}  // namespace

int main(int argc, char** argv) {
  setup();
  kv::bench::RatioReporter reporter;
  const int rc = kv::bench::run_benchmarks(argc, argv, reporter);
  // The temporary tree is removed even when the benchmarks failed.
  teardown();
  if (rc != 0) return 1;
  kv::bench::print_time_ratio(reporter, "wtmp collect time ours/last", "BM_CollectOurs", "BM_CollectLast");
  return 0;
}
