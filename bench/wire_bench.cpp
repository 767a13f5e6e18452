// Streaming throughput of send_file_stream over loopback TCP against the limit the protocol sets:
// one fragment of at most 8191 bytes per round trip (fragment out, ACK back). The round trip is
// that of a 12-byte request and a 12-byte reply on the same connection in the same run; the limit
// is 8191 bytes / that round trip. Prints stream/limit (target >= 0.7).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "core/conn.h"
#include "core/wire.h"

namespace {

constexpr std::size_t kStreamBytes = 100u * 1000u * 1000u;
constexpr int kStreamId = 321;
constexpr int kPingId = 250;
constexpr int kQuitId = 999;

// 100 MB of text in lines of 1023 bytes (a line is read in pieces of at most 1023 characters).
const std::string& stream_text() {
  static const std::string text = [] {
    std::string line(1022, 'x');
    line += '\n';
    std::string t;
    t.reserve(kStreamBytes + line.size());
    while (t.size() + line.size() <= kStreamBytes) t += line;
    t.append(kStreamBytes - t.size() - 1, 'y');
    t += '\n';
    return t;
  }();
  return text;
}

bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_header(int fd, uint32_t id) {
  uint8_t h[12] = {};
  kv::wire_header_encode({id, 0, 0}, h);
  return ::write(fd, h, sizeof h) == static_cast<ssize_t>(sizeof h);
}

// The console's side, with its own small loop: acknowledges every stream fragment, answers a
// ping with a 12-byte header, takes FIN in silence.
void console_loop(int fd) {
  std::vector<char> payload(1 << 16);
  for (;;) {
    uint8_t raw[12];
    if (!read_exact(fd, reinterpret_cast<char*>(raw), sizeof raw)) return;
    kv::WireHeader h = kv::wire_header_decode(raw);
    if (h.length > payload.size() || !read_exact(fd, payload.data(), h.length)) return;
    if (h.cmd_id == static_cast<uint32_t>(kStreamId)) {
      if (!write_header(fd, kv::kCmdAck)) return;
    } else if (h.cmd_id == static_cast<uint32_t>(kPingId)) {
      if (!write_header(fd, kPingId)) return;
    } else if (h.cmd_id == static_cast<uint32_t>(kQuitId)) {
      return;
    }
  }
}

// One loopback connection for the whole run: the agent's end here, the console on a thread.
struct Loopback {
  kv::Connection agent;
  int console_fd = -1;
  std::thread console;

  Loopback() {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
      throw std::runtime_error("loopback listener");
    console_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(console_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
      throw std::runtime_error("loopback connect");
    kv::conn_init(agent, kv::kTransPlain);
    agent.fd = ::accept(lfd, nullptr, nullptr);
    ::close(lfd);
    if (agent.fd < 0) throw std::runtime_error("loopback accept");
    console = std::thread(console_loop, console_fd);
  }
  ~Loopback() {
    kv::send_header(agent, kQuitId, 0, 0);
    console.join();
    ::close(console_fd);
    ::close(agent.fd);
  }
};

Loopback& loopback() {
  static Loopback l;
  return l;
}

void BM_RoundTrip12(benchmark::State& state) {
  kv::Connection& c = loopback().agent;
  for (auto _ : state) {
    kv::WireHeader h{};
    if (kv::send_header(c, kPingId, 0, 0) != 1 || kv::read_header(c, h) != 1 || h.cmd_id != kPingId) {
      state.SkipWithError("ping failed");
      return;
    }
  }
}

void BM_FileStream100MB(benchmark::State& state) {
  kv::Connection& c = loopback().agent;
  const std::string& text = stream_text();
  for (auto _ : state) {
    std::FILE* f = ::fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    int r = kv::send_file_stream(c, kStreamId, f);
    std::fclose(f);
    if (r != 1) {
      state.SkipWithError("stream failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void repeated(benchmark::internal::Benchmark* b) {
  kv::bench::repeated<5>(b);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_RoundTrip12)->Apply(repeated);
BENCHMARK(BM_FileStream100MB)->Apply(repeated)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  kv::bench::RatioReporter reporter;
  if (kv::bench::run_benchmarks(argc, argv, reporter) != 0) return 1;
  const double rtt = reporter.time("BM_RoundTrip12");
  const double stream = reporter.time("BM_FileStream100MB");
  if (rtt > 0 && stream > 0) {
    const double limit = static_cast<double>(kv::kFragmentMax) / rtt;           // bytes per second
    const double got = static_cast<double>(stream_text().size()) / stream;     // bytes per second
    std::printf("round trip of 12 bytes: %.2f us; limit 8191 B/round trip: %.1f MB/s; stream: %.1f MB/s\n",
                rtt * 1e6, limit / 1e6, got / 1e6);
    std::printf("wire stream ratio stream/limit: %.2f\n", got / limit);
  }
  return 0;
}
