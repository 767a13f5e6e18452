// A private module stand-in (kvkmodd) for one test: started on the fixture
// root's socket, ready once it answers, stopped (and killed if need be) when
// the launcher goes. Control requests of kvkmodctl are at hand as methods.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kmod_client.h"

namespace kv::test {

class KmodLauncher {
 public:
  // extra_args go to kvkmodd (e.g. {"--module-version", "3.0.7"}).
  explicit KmodLauncher(const FixtureRoot& fx, std::vector<std::string> extra_args = {});
  explicit KmodLauncher(std::string socket, std::vector<std::string> extra_args = {});
  ~KmodLauncher();
  KmodLauncher(const KmodLauncher&) = delete;
  KmodLauncher& operator=(const KmodLauncher&) = delete;

  // SIGTERM, then SIGKILL when it does not end within a few seconds.
  void stop();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& socket() const { return socket_; }

  // One control request (or module call) as root; throws when the stand-in
  // cannot be reached.
  kv::kmod::ClientReply call(int32_t op, std::array<int32_t, 4> args = {}, std::span<const std::byte> in = {},
                             uint32_t out_cap = 0) const;

  std::string status() const;
  std::string dump() const;
  uint64_t count(int op) const;
  void fail_next(int op, int err) const;
  // Every call of op takes ms longer from now on (0: as fast as it can).
  void slow(int op, int ms) const;
  void set_state(int state) const;
  void set_mode(int mode) const;
  void set_version(const std::string& version) const;
  void set_build(const std::string& build) const;
  void set_features(const std::array<uint8_t, 8>& bytes) const;
  void queue_klog(std::span<const std::byte> records) const;
  void queue_paths(const std::vector<std::string>& paths) const;
  void reset() const;

 private:
  void start(std::vector<std::string> extra_args);
  void control(int32_t op, std::array<int32_t, 4> args = {}, std::span<const std::byte> in = {}) const;

  std::string socket_;
  pid_t pid_ = -1;
  pid_t owner_ = -1;  // a forked copy of the launcher leaves the daemon alone
};

}  // namespace kv::test
