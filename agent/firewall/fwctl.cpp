#include "firewall/fwctl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/agentlog.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/texthelp.h"
#include "core/toolrun.h"
#include "firewall/fwfile.h"
#include "kv/hostpath.h"

namespace kv {
namespace {

// A saved filter table is a few hundred bytes per rule.
constexpr std::size_t kSnapshotMax = 16u << 20;

int run_control(const char* action, const char* tag, const char* fail_text) {
  if (run_tool(fw_control_command(action)) == 1) return 1;
  agent_log(tag, LogLevel::Error, "%s", fail_text);
  return 0;
}

}  // namespace

std::string fw_control_command(const char* action) {
  std::string cmd = tool_command_of(agent_config().kv_root + "/sbin/fwcontrol");
  append_tool_args(cmd, action);
  return cmd;
}

std::string fw_iptables_command() { return tool_command_of(host_path("/sbin/iptables")); }

int FWGetStatus(int kind) {
  if (kind == 1) return stat_is_regular(host_path("/var/lock/subsys/iptables").c_str()) == 1 ? 1 : 0;
  if (kind != 2) return 0;
  const int r = run_tool(fw_control_command("pkgcheck"));
  agent_log("FWGetStatus()", LogLevel::Debug, "do_cmd_set return %d", r);
  return r == 1 ? 1 : 0;
}

int FWStart() { return run_control("start", "FWStart", "Fail to start Firewall."); }
int FWStop() { return run_control("stop", "FWStop", "Fail to stop Firewall."); }
int FWSave() { return run_tool(fw_control_command("save")) == 1 ? 1 : 0; }

int FWReload() {
  const int r = FWStart();
  if (r == 1)
    agent_log("FW_RELOAD", LogLevel::Debug, "Korvandel Firewall Ruleset is Reloaded.");
  else
    agent_log("FW_RELOAD", LogLevel::Debug, "%s.", message_text_en(msg::kIpfReloadFailed));
  return r;
}

int FWFlush(const char* chain) {
  std::string cmd = fw_iptables_command();
  append_tool_args(cmd, "-F");
  if (chain != nullptr) append_tool_args(cmd, chain);
  if (run_tool(cmd) == 1) return 1;
  agent_log("FWFlush", LogLevel::Error, "Fail to flush Firewall Ruleset.");
  return 0;
}

int fw_snapshot_rules(std::string& snapshot) {
  std::string cmd = tool_command_of(host_path("/sbin/iptables-save"));
  append_tool_args(cmd, "-t filter");
  if (run_tool_output(cmd, snapshot, kSnapshotMax) == 1) return 1;
  agent_log("FWSnapshot", LogLevel::Error, "Fail to save current Firewall Rulesets : %s.", cmd.c_str());
  return 0;
}

int fw_restore_rules(const std::string& snapshot) {
  // iptables-restore reads a file: the snapshot goes into one of its own,
  // root's alone, beside the firewall files.
  std::string path = fw_dir() + "/.fwrestore.XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    agent_log("FWRestore", LogLevel::Error, "Fail to restore Firewall Rulesets : %s.", std::strerror(err));
    return 0;
  }
  ::fchmod(fd, 0600);
  std::size_t done = 0;
  while (done < snapshot.size()) {
    const ssize_t n = ::write(fd, snapshot.data() + done, snapshot.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  int r = 0;
  if (done == snapshot.size()) r = run_tool({host_path("/sbin/iptables-restore"), path}) == 1 ? 1 : 0;
  ::unlink(path.c_str());
  if (r != 1) agent_log("FWRestore", LogLevel::Error, "Fail to restore Firewall Rulesets from %s.", path.c_str());
  return r;
}

}  // namespace kv
