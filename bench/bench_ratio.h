// What the comparing benchmarks share: repetitions that keep the fastest run, a reporter that
// remembers each benchmark's time per iteration, and a main that interleaves the benchmarks at
// random so that both sides of a ratio see the same machine load.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace kv::bench {

inline double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Repeated, reporting only the aggregates, among them the fastest repetition ("min"):
// BENCHMARK(...)->Apply(kv::bench::repeated<10>).
template <int Repetitions>
void repeated(benchmark::internal::Benchmark* b) {
  b->Repetitions(Repetitions)->ReportAggregatesOnly(true)->ComputeStatistics("min", min_of);
}

// Console output as usual, plus the seconds per iteration of each benchmark (the fastest
// repetition when repeated).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool best = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (best || run.run_type == Run::RT_Iteration) {
        const std::string name = run.run_name.function_name;
        const double secs = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
        if (best || times_.find(name) == times_.end()) times_[name] = secs;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // 0 when the benchmark did not run.
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

// Their time over ours: above 1 when ours is faster.
inline void print_ratio(const RatioReporter& r, const char* label, const char* ours, const char* theirs) {
  const double t_ours = r.time(ours), t_theirs = r.time(theirs);
  if (t_ours > 0 && t_theirs > 0) std::printf("%s ratio ours/openssl: %.2f\n", label, t_theirs / t_ours);
}

// Our time over the reference program's: "<label>: R", below 1 when ours is faster.
inline void print_time_ratio(const RatioReporter& r, const char* label, const char* ours, const char* theirs) {
  const double t_ours = r.time(ours), t_theirs = r.time(theirs);
  if (t_ours > 0 && t_theirs > 0) std::printf("%s: %.2f\n", label, t_ours / t_theirs);
}

// Runs a reference program (argv[0] found in PATH, argv ended by a null)
// with its output thrown away; true when it exits 0.
inline bool run_reference(const std::vector<char*>& argv) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs the registered benchmarks into reporter: 0, or 1 for an argument it does not know.
// Random interleaving is on unless the command line turns it off (a later flag wins).
inline int run_benchmarks(int argc, char** argv, benchmark::BenchmarkReporter& reporter, bool interleave = true) {
  std::vector<char*> args(argv, argv + argc);
  char interleave_flag[] = "--benchmark_enable_random_interleaving=true";
  if (interleave) args.insert(args.begin() + 1, interleave_flag);
  args.push_back(nullptr);
  int n = static_cast<int>(args.size()) - 1;
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace kv::bench
