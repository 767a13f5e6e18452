// SHA-1 throughput on 8 KiB inputs: ours (run-time choice and the portable path) against OpenSSL's
// SHA1, measured in the same run; prints ours/OpenSSL (target >= 0.9).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "kv/sha1.h"

namespace {

constexpr std::size_t kInputLen = 8192;

std::vector<uint8_t> input() {
  std::vector<uint8_t> buf(kInputLen);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 131 + 7);
  return buf;
}

void BM_Sha1Ours(benchmark::State& state) {
  const auto buf = input();
  uint8_t out[20];
  for (auto _ : state) {
    kv::sha1_digest(buf.data(), out, buf.size());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
  state.SetLabel(kv::detail::sha1_using_shani() ? "sha instructions" : "portable");
}

void BM_Sha1OursPortable(benchmark::State& state) {
  const auto buf = input();
  uint8_t out[20];
  kv::detail::sha1_force_portable(true);
  for (auto _ : state) {
    kv::sha1_digest(buf.data(), out, buf.size());
    benchmark::DoNotOptimize(out);
  }
  kv::detail::sha1_force_portable(false);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

void BM_Sha1OpenSsl(benchmark::State& state) {
  const auto buf = input();
  uint8_t out[20];
  for (auto _ : state) {
    SHA1(buf.data(), buf.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

// Repeated and, by default, interleaved at random with the other benchmark, so both see the same
// machine load; the ratio uses the fastest repetition of each.
void repeated(benchmark::internal::Benchmark* b) {
  b->Repetitions(10)->ReportAggregatesOnly(true)->ComputeStatistics("min", min_of);
}

BENCHMARK(BM_Sha1Ours)->Apply(repeated);
BENCHMARK(BM_Sha1OursPortable)->Apply(repeated);
BENCHMARK(BM_Sha1OpenSsl)->Apply(repeated);

// Console output as usual, plus the time per iteration of each benchmark (the fastest repetition
// when repeated) for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool best = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (best || run.run_type == Run::RT_Iteration) {
        const std::string name = run.run_name.function_name;
        if (best || times_.find(name) == times_.end()) times_[name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

void print_ratio(const RatioReporter& r, const char* label, const char* ours, const char* theirs) {
  const double t_ours = r.time(ours), t_theirs = r.time(theirs);
  if (t_ours > 0 && t_theirs > 0) std::printf("%s ratio ours/openssl: %.2f\n", label, t_theirs / t_ours);
}

}  // namespace

int main(int argc, char** argv) {
  // Interleaving on unless the command line says otherwise (a later flag wins).
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  args.push_back(nullptr);
  argc = static_cast<int>(args.size()) - 1;
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  print_ratio(reporter, "sha1 (portable path)", "BM_Sha1OursPortable", "BM_Sha1OpenSsl");
  print_ratio(reporter, "sha1", "BM_Sha1Ours", "BM_Sha1OpenSsl");
  return 0;
}
