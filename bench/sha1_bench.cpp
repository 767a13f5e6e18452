// SHA-1 throughput on 8 KiB inputs: ours (run-time choice and the portable path) against OpenSSL's
// SHA1, measured in the same run; prints ours/OpenSSL (target >= 0.9).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <vector>

#include "bench_ratio.h"
#include "kv/sha1.h"

namespace {

// 8192 bytes are 128 full 64-byte SHA-1 blocks, plus the padding block each digest adds.
constexpr std::size_t kInputLen = 8192;

std::vector<uint8_t> input() {
  std::vector<uint8_t> buf(kInputLen);
  // A fixed byte pattern that wraps modulo 256; for example, i = 2 gives 269, stored as 13.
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
  // The label records which path the run-time choice took, so the ratio can be read against the
  // hardware it ran on.
  state.SetLabel(kv::detail::sha1_using_shani() ? "sha instructions" : "portable");
}

void BM_Sha1OursPortable(benchmark::State& state) {
  const auto buf = input();
  uint8_t out[20];
  // The portable path is forced only for this loop and released after it, so any benchmark that
  // runs afterwards gets the run-time choice again.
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
    // OpenSSL's one-shot SHA1 over the same buffer.
    SHA1(buf.data(), buf.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buf.size()));
}

BENCHMARK(BM_Sha1Ours)->Apply(kv::bench::repeated<10>);
BENCHMARK(BM_Sha1OursPortable)->Apply(kv::bench::repeated<10>);
BENCHMARK(BM_Sha1OpenSsl)->Apply(kv::bench::repeated<10>);

}  // namespace

int main(int argc, char** argv) {
  kv::bench::RatioReporter reporter;
  if (kv::bench::run_benchmarks(argc, argv, reporter) != 0) return 1;
  // The ratio for the portable path is printed first, followed by the ratio for the run-time
  // choice.
  kv::bench::print_ratio(reporter, "sha1 (portable path)", "BM_Sha1OursPortable", "BM_Sha1OpenSsl");
  kv::bench::print_ratio(reporter, "sha1", "BM_Sha1Ours", "BM_Sha1OpenSsl");
  return 0;
}
