// SecureLog writers under contention: CPU time per record of one writer
// process against eight writing at once to the same file, measured in the
// same run. Waiters block on the lock instead of spinning, so eight writers
// should cost at most about twice the CPU per record of one; prints the
// ratio (target <= 2).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "kv/securelog.h"

namespace {

constexpr int kRecordsPerWriter = 4000;

std::string g_dir;

double children_cpu_seconds() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void write_records(int writer) {
  for (int i = 0; i < kRecordsPerWriter; ++i) {
    kv::SecureLogRecord r{};
    r.log_type = kv::kSecureLogTools;
    r.level = 1;
    r.event_time = 1000000000;
    std::snprintf(r.source, sizeof r.source, "bench");
    std::snprintf(r.host, sizeof r.host, "127.0.0.1");
    std::snprintf(r.message, sizeof r.message, "writer %d record %d of the SecureLog benchmark", writer, i);
    if (kv::securelog_write(kv::kSecureLogToFile, r) != 0) ::_exit(1);
  }
}

// Each iteration forks the writers, lets them all write, and waits; the CPU
// time is what the writer processes used (user and system).
void BM_SecureLogWriters(benchmark::State& state) {
  const int writers = static_cast<int>(state.range(0));
  const std::string current = g_dir + "/kvlog.01";
  double cpu = 0;
  for (auto _ : state) {
    ::unlink(current.c_str());
    const double before = children_cpu_seconds();
    std::vector<pid_t> pids;
    for (int w = 0; w < writers; ++w) {
      pid_t pid = ::fork();
      if (pid == 0) {
        write_records(w);
        ::_exit(0);
      }
      pids.push_back(pid);
    }
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("a writer failed");
    }
    cpu += children_cpu_seconds() - before;
  }
  const double records = static_cast<double>(state.iterations()) * writers * kRecordsPerWriter;
  state.counters["cpu_us_per_record"] = cpu / records * 1e6;
  state.counters["records"] = records;
}

BENCHMARK(BM_SecureLogWriters)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

class CpuPerRecordReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("cpu_us_per_record");
      if (it != run.counters.end() && !run.error_occurred) per_record_[run.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double per_record(const std::string& prefix) const {
    for (const auto& [name, v] : per_record_)
      if (name.rfind(prefix, 0) == 0) return v;
    return 0;
  }

 private:
  std::map<std::string, double> per_record_;
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/kvslbench.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  // Failure reports go to a file of our own, and no module is asked.
  ::setenv("KV_SYSLOG_FILE", (g_dir + "/syslog").c_str(), 1);
  ::setenv("KV_KMOD_SOCK", (g_dir + "/no-module.sock").c_str(), 1);
  if (kv::securelog_init("KVLogBench", (g_dir + "/kvlog.01").c_str(), 1000000000, 3, 0) != 0) return 1;

  CpuPerRecordReporter reporter;
  if (kv::bench::run_benchmarks(argc, argv, reporter, /*interleave=*/false) != 0) return 1;

  const double one = reporter.per_record("BM_SecureLogWriters/1/");
  const double eight = reporter.per_record("BM_SecureLogWriters/8/");
  if (one > 0 && eight > 0)
    std::printf("securelog CPU per record, 8 writers / 1 writer: %.2f (target <= 2)\n", eight / one);

  for (const char* name : {"kvlog.01", "kvlog.lock", "syslog"}) ::unlink((g_dir + "/" + name).c_str());
  ::rmdir(g_dir.c_str());
  return 0;
}
