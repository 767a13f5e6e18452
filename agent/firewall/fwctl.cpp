#include "firewall/fwctl.h"

#include <string>
#include <vector>

#include "core/agentlog.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/texthelp.h"
#include "core/toolrun.h"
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

std::string fw_restore_command(bool noflush) {
  std::string cmd = tool_command_of(host_path("/sbin/iptables-restore"));
  if (noflush) append_tool_args(cmd, "--noflush");
  return cmd;
}

int fw_run_restore(const std::string& input, bool noflush, std::string& err) {
  std::vector<std::string> argv{host_path("/sbin/iptables-restore")};
  if (noflush) argv.emplace_back("--noflush");
  return run_tool_input(argv, input, err) == 1 ? 1 : 0;
}

int fw_restore_rules(const std::string& snapshot) {
  std::string err;
  if (fw_run_restore(snapshot, false, err) == 1) return 1;
  agent_log("FWRestore", LogLevel::Error, "Fail to restore Firewall Rulesets : %s.", fw_restore_command(false).c_str());
  return 0;
}

}  // namespace kv
