/*
 * Runs a private kvkmodd for one test and gives the test its control requests as methods. start()
 * forks and execs the daemon on socket_, then probes it every 10 ms until it answers, and stop()
 * ends it with SIGTERM, then SIGKILL. Every request goes through call(), which throws when the
 * daemon cannot be reached; control() also throws when a request is refused. owner_ records the
 * process that forked the daemon, so a forked copy of the test process never stops it.
 */
#include "kmod_launcher.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kv/kmod_proto.h"
#include "kv/kmod_records.h"

#ifndef KV_BINARY_DIR
#error "KV_BINARY_DIR must name the build directory"
#endif

namespace kv::test {

namespace {

constexpr const char* kDaemon = KV_BINARY_DIR "/platform/kmod/kvkmodd";
constexpr int kStartWaitMs = 20000;  // sanitized builds start slowly
constexpr int kStopWaitMs = 5000;

std::span<const std::byte> bytes(const std::string& s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace

KmodLauncher::KmodLauncher(const FixtureRoot& fx, std::vector<std::string> extra_args) : socket_(fx.kmod_socket()) {
  start(std::move(extra_args));
}

KmodLauncher::KmodLauncher(std::string socket, std::vector<std::string> extra_args) : socket_(std::move(socket)) {
  start(std::move(extra_args));
}

KmodLauncher::~KmodLauncher() { stop(); }

void KmodLauncher::start(std::vector<std::string> extra_args) {
  std::vector<std::string> args = {"kvkmodd", "--socket", socket_};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Set before the fork: the child checks it, and stop() uses it to refuse work in any other
  // process.
  owner_ = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // A test that dies without its destructors must not leave the stand-in running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // gives up at once.
    if (::getppid() != owner_) ::_exit(127);
    // Standard input and output go to /dev/null; standard error is left to the test's output.
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
    }
    ::execv(kDaemon, argv.data());
    ::_exit(127);
  }
  // Polls every 10 ms for up to kStartWaitMs, about 2000 probes.
  for (int waited = 0; waited < kStartWaitMs; waited += 10) {
    int status = 0;
    // Reaping an early exit sets pid_ to -1, so stop() later does nothing.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("kvkmodd ended before answering on " + socket_);
    }
    auto r = kv::kmod::client_call(socket_, kKmodCtlProbe);
    // Ready only on a reply whose ret is 0; no reply, or any other ret, keeps waiting.
    if (r && r->ret == 0) return;
    sleep_ms(10);
  }
  // A constructor that throws runs no destructor, so the daemon is stopped here first.
  stop();
  throw std::runtime_error("kvkmodd does not answer on " + socket_);
}

void KmodLauncher::stop() {
  // Does nothing when there is no daemon, or in a forked copy of the launcher.
  if (pid_ <= 0 || ::getpid() != owner_) return;
  ::kill(pid_, SIGTERM);
  for (int waited = 0; waited < kStopWaitMs; waited += 10) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    // ECHILD means the child was already reaped elsewhere, which also counts as ended.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      pid_ = -1;
      return;
    }
    sleep_ms(10);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

kv::kmod::ClientReply KmodLauncher::call(int32_t op, std::array<int32_t, 4> args, std::span<const std::byte> in,
                                         uint32_t out_cap) const {
  auto r = kv::kmod::client_call(socket_, op, args, in, out_cap);
  // The message carries the errno that client_call left.
  if (!r) throw std::runtime_error("module stand-in unreachable on " + socket_ + ": " + std::strerror(errno));
  return *r;
}

void KmodLauncher::control(int32_t op, std::array<int32_t, 4> args, std::span<const std::byte> in) const {
  auto r = call(op, args, in);
  // Only ret -1 counts as a refusal; r.err gives its reason.
  if (r.ret == -1)
    throw std::runtime_error("control request " + std::to_string(op) + " refused: " + std::strerror(r.err));
}

std::string KmodLauncher::status() const {
  // kKmodMaxPayload lets the reply carry the whole text.
  auto r = call(kKmodCtlStatus, {}, {}, kKmodMaxPayload);
  return std::string(reinterpret_cast<const char*>(r.out.data()), r.out.size());
}

std::string KmodLauncher::dump() const {
  auto r = call(kKmodCtlDump, {}, {}, kKmodMaxPayload);
  return std::string(reinterpret_cast<const char*>(r.out.data()), r.out.size());
}

uint64_t KmodLauncher::count(int op) const {
  // The count comes back in ret; the other three arguments are zero.
  auto r = call(kKmodCtlCount, {op});
  if (r.ret < 0) throw std::runtime_error("count of op " + std::to_string(op) + " refused");
  return static_cast<uint64_t>(r.ret);
}

// op and err fill the first two of the four arguments; the rest are zero.
void KmodLauncher::fail_next(int op, int err) const { control(kKmodCtlFailNext, {op, err}); }
void KmodLauncher::slow(int op, int ms) const { control(kKmodCtlSlow, {op, ms}); }
void KmodLauncher::set_state(int state) const { control(kKmodCtlSetState, {state}); }
void KmodLauncher::set_mode(int mode) const { control(kKmodCtlSetMode, {mode}); }
void KmodLauncher::set_version(const std::string& version) const {
  // The terminating NUL is sent too: "3.0.7" goes as 6 bytes.
  control(kKmodCtlSetVersion, {}, bytes(version + '\0'));
}
void KmodLauncher::set_build(const std::string& build) const { control(kKmodCtlSetBuild, {}, bytes(build + '\0')); }
void KmodLauncher::set_features(const std::array<uint8_t, 8>& b) const {
  control(kKmodCtlSetFeatures, {}, std::as_bytes(std::span(b)));
}
void KmodLauncher::queue_klog(std::span<const std::byte> records) const { control(kKmodCtlQueueKlog, {}, records); }

// Each path goes into one fixed-size PathRecord; the records are value-initialised, so the bytes
// after each NUL are zero.
void KmodLauncher::queue_paths(const std::vector<std::string>& paths) const {
  std::vector<PathRecord> recs(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    // A path needs room for its NUL: with an N-byte field, at most N-1 characters fit.
    if (paths[i].size() >= sizeof(recs[i].path)) throw std::invalid_argument("path too long: " + paths[i]);
    std::memcpy(recs[i].path, paths[i].c_str(), paths[i].size() + 1);
  }
  control(kKmodCtlQueuePath, {}, std::as_bytes(std::span(recs)));
}

void KmodLauncher::reset() const { control(kKmodCtlReset); }

}  // namespace kv::test
