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

// Replaces the stand-in by a script like the usual iptables service
// scripts, on the fixture's iptables: its start (and reload) restores the
// whole saved table, its stop flushes INPUT and OUTPUT, its save writes the
// whole filter table.
inline void install_usual_script(FixtureRoot& fx) {
  write_file(fx.kv_path("sbin", "fwcontrol"),
             "#!/bin/sh\n"
             "sys='" + fx.sys_path("") + "'\n"
             "ipt=\"$sys/sbin/iptables\"\n"
             "saved=\"$sys/etc/sysconfig/iptables\"\n"
             "lock=\"$sys/var/lock/subsys/iptables\"\n"
             "case \"$1\" in\n"
             "pkgcheck) exit 0 ;;\n"
             "start|reload) if [ -f \"$saved\" ]; then \"$ipt-restore\" < \"$saved\" || exit 1; fi\n"
             "  mkdir -p \"${lock%/*}\" && : > \"$lock\" ;;\n"
             "stop) \"$ipt\" -F INPUT && \"$ipt\" -F OUTPUT && rm -f \"$lock\" ;;\n"
             "status) [ -f \"$lock\" ] ;;\n"
             "save) mkdir -p \"${saved%/*}\" && \"$ipt-save\" -t filter > \"$saved.new\" && mv \"$saved.new\" \"$saved\" ;;\n"
             "*) exit 2 ;;\n"
             "esac\n",
             0755);
}

// Runs the backend's program (iptables, iptables-save) with args; its
// output.
inline std::string run_backend(const std::string& backend, const char* suffix, const std::string& args) {
  std::string out;
  run_tool_output(backend_binary(backend, suffix) + " " + args, out, 1u << 20);
  return out;
}

// The rules of chain in a table as iptables-save prints it, "-A <chain> "
// taken off, as they stand (a jump to another chain is one rule).
inline std::vector<std::string> chain_lines(const std::string& table, const std::string& chain) {
  std::vector<std::string> lines;
  const std::string head = "-A " + chain + " ";
  std::size_t p = 0;
  while (p < table.size()) {
    std::size_t e = table.find('\n', p);
    if (e == std::string::npos) e = table.size();
    if (table.compare(p, head.size(), head) == 0) lines.push_back(table.substr(p + head.size(), e - p - head.size()));
    p = e + 1;
  }
  return lines;
}

// The rules in force in chain of a table, in the order a packet meets them:
// a rule that only jumps to a chain of the table ("-j NAME") stands for that
// chain's rules.
inline std::vector<std::string> rules_in_force(const std::string& table, const std::string& chain, int depth = 0) {
  std::vector<std::string> out;
  for (std::string& rule : chain_lines(table, chain)) {
    const std::string to = rule.starts_with("-j ") ? rule.substr(3) : std::string();
    if (depth < 4 && !to.empty() && to.find(' ') == std::string::npos &&
        table.find("\n:" + to + " ") != std::string::npos) {
      for (std::string& r : rules_in_force(table, to, depth + 1)) out.push_back(std::move(r));
      continue;
    }
    out.push_back(std::move(rule));
  }
  return out;
}

// The rules in force in one chain of the live filter table.
inline std::vector<std::string> saved_rules(const std::string& backend, const std::string& chain) {
  return rules_in_force(run_backend(backend, "-save", "-t filter"), chain);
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
  // Every chain of the filter table emptied, those of programs removed.
  void flush() {
    run_backend(GetParam(), "", "-F");
    run_backend(GetParam(), "", "-X");
  }
  void TearDown() override {
    if (skip_reason_.empty()) flush();
  }
  std::string skip_reason_;
};

// The files of a first start that knows only the agent's own rule: its
// service among the usual ones, over any network.
inline constexpr char kAgentServices[] =
    "TCP_ANY|6|0|0|0|NONE|0|0|NONE|0|\nSSH|6|0|0|0|NONE|22|0|EQ|0|\nKorvandel|6|0|0|0|NONE|5002|0|EQ|0|\n";
inline constexpr char kAnyNetwork[] = "ANY|IPV4|0.0.0.0|0.0.0.0||\n";
inline constexpr char kAgentRuleFile[] = "ACCEPT|IN|NOLOG|USER|Korvandel|ANY|ANY|NONE|NONE||0|0|\n";

// The agent's chain alone, with its port, as the stand-in saves it.
inline constexpr char kAgentOnlySave[] =
    "*filter\n"
    ":INPUT ACCEPT [0:0]\n"
    ":FORWARD ACCEPT [0:0]\n"
    ":OUTPUT ACCEPT [0:0]\n"
    ":KVIN - [0:0]\n"
    ":KVOUT - [0:0]\n"
    "-A INPUT -j KVIN\n"
    "-A OUTPUT -j KVOUT\n"
    "-A KVIN -p tcp -m tcp --dport 5002 -j ACCEPT\n"
    "COMMIT\n";

// A filter table as iptables-save prints it, without its comments and counters.
inline std::string bare(const std::string& table) {
  std::string out;
  std::size_t p = 0;
  while (p < table.size()) {
    std::size_t e = table.find('\n', p);
    if (e == std::string::npos) e = table.size();
    std::string line = table.substr(p, e - p);
    p = e + 1;
    if (line.starts_with("#")) continue;
    if (line.starts_with(":")) line = line.substr(0, line.rfind(" ["));
    out += line + "\n";
  }
  return out;
}

inline std::string backend_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

}  // namespace kv::test
