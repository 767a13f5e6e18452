// The real iptables for firewall tests: the test process moves into its own
// network and mount namespaces (as "unshare -n -m" does) with fresh tmpfs on
// /run and /run/lock, so neither the host's firewall nor its xtables lock is
// touched. The fixture root's sbin/iptables, -save and -restore name one
// backend's binaries directly (nft or legacy); the host's alternatives stay
// as they are. fwcontrol is our stand-in (platform/fwcontrol).
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "core/toolrun.h"
#include "fixture_root.h"

namespace kv::test {

// Enters the namespaces once per process: "" when done, else why not.
inline const std::string& enter_private_netns() {
  static const std::string why = []() -> std::string {
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("mount --make-rprivate /: ") + std::strerror(errno);
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
      return std::string("tmpfs on /run: ") + std::strerror(errno);
    ::mkdir("/run/lock", 0755);
    if (::mount("tmpfs", "/run/lock", "tmpfs", 0, "mode=1777") != 0)
      return std::string("tmpfs on /run/lock: ") + std::strerror(errno);
    return "";
  }();
  return why;
}

inline std::string backend_binary(const std::string& backend, const char* suffix) {
  return "/usr/sbin/iptables-" + backend + suffix;
}

// Points the fixture's sbin/iptables{,-save,-restore} at the backend and
// installs the fwcontrol stand-in. False when the backend is not on this
// machine.
inline bool install_real_firewall(FixtureRoot& fx, const std::string& backend) {
  struct stat st {};
  for (const char* s : {"", "-save", "-restore"})
    if (::stat(backend_binary(backend, s).c_str(), &st) != 0) return false;
  ::mkdir(fx.sys_path("/sbin").c_str(), 0755);
  for (const char* s : {"", "-save", "-restore"})
    ::symlink(backend_binary(backend, s).c_str(), fx.sys_path(std::string("/sbin/iptables") + s).c_str());
  write_file(fx.kv_path("sbin", "fwcontrol"), read_file(KV_BINARY_DIR "/platform/fwcontrol/fwcontrol"), 0755);
  return true;
}

// Runs the backend's program (iptables, iptables-save) with args; its
// output.
inline std::string run_backend(const std::string& backend, const char* suffix, const std::string& args) {
  std::string out;
  run_tool_output(backend_binary(backend, suffix) + " " + args, out, 1u << 20);
  return out;
}

// The -A lines of one chain in iptables-save's output.
inline std::vector<std::string> saved_rules(const std::string& backend, const std::string& chain) {
  std::vector<std::string> lines;
  const std::string out = run_backend(backend, "-save", "-t filter");
  std::size_t p = 0;
  while (p < out.size()) {
    std::size_t e = out.find('\n', p);
    if (e == std::string::npos) e = out.size();
    const std::string line = out.substr(p, e - p);
    if (line.starts_with("-A " + chain + " ")) lines.push_back(line.substr(4 + chain.size()));
    p = e + 1;
  }
  return lines;
}

// The fixture for tests of the real firewall, one per backend.
class RealFirewall : public ::testing::TestWithParam<std::string> {
 protected:
  // Call first in SetUp; false (the test skipped) where it cannot run.
  bool prepare(FixtureRoot& fx) {
    if (const std::string& why = enter_private_netns(); !why.empty()) {
      skip_reason_ = "needs a private network namespace (unshare -n -m), refused here: " + why;
      return false;
    }
    if (!install_real_firewall(fx, GetParam())) {
      skip_reason_ = "iptables-" + GetParam() + " is not installed";
      return false;
    }
    flush();
    return true;
  }
  void flush() {
    run_backend(GetParam(), "", "-F INPUT");
    run_backend(GetParam(), "", "-F OUTPUT");
  }
  void TearDown() override {
    if (skip_reason_.empty()) flush();
  }
  std::string skip_reason_;
};

inline std::string backend_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace kv::test
