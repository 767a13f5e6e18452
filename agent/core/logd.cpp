#include "core/logd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/agentlog.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/procutil.h"
#include "core/texthelp.h"
#include "core/toolrun.h"
#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/pf.h"  // ErrnoGuard
#include "kv/proc_signal.h"

namespace kv {

std::string logd_pid_path() { return agent_config().kv_root + "/etc/" + kLogdName + ".pid"; }
std::string logd_program_path() { return agent_config().kv_root + "/sbin/" + kLogdName; }

int logd_holds_pid_file(pid_t pid) {
  // The daemon holds a write lock on its pid file for its life: the holder
  // the kernel names is the daemon, whatever the wall clock did since the
  // file was written, and a process that took a stale file's pid holds none.
  UniqueFd file(open_regular(logd_pid_path().c_str(), O_NOFOLLOW));
  if (file.get() < 0) return errno == ENOENT ? 0 : -1;
  return holds_file_lock(file.get(), pid);
}

int get_logd_status() {
  const std::string path = logd_pid_path();
  const int regular = stat_is_regular(path.c_str());
  if (regular == 0) return 0;
  if (regular < 0) return errno == ENOENT ? 0 : -1;
  const pid_t pid = read_pid_file(path);
  if (pid < 0) {
    // Not written yet by the daemon that holds it, or left by one killed
    // before it wrote it: only a holder makes it a daemon's.
    ErrnoGuard keep;
    UniqueFd file(open_regular(path.c_str(), O_NOFOLLOW));
    return file.get() >= 0 && write_lock_holder(file.get()) == 0 ? 0 : -1;
  }
  return logd_holds_pid_file(pid);
}

int start_logd() {
  const std::string path = logd_program_path();
  if (stat_is_regular(path.c_str()) != 1) {
    agent_log("START_LOGD", LogLevel::Debug, "Cannot start kvlogd : Log daemon(%s) is not found or not regular file.",
              path.c_str());
    return -1;
  }
  // The daemon detaches itself; its first process ends with 0 once it runs.
  // What it said when it did not is the reason, kept in the SecureLog.
  std::string said;
  const bool ok = run_tool_detaching(std::vector<std::string>{path}, 0, &said) == 1;
  if (ok) {
    agent_log("START_LOGD", LogLevel::Debug, "Log Daemon is started.");
    return 1;
  }
  agent_log("START_LOGD", LogLevel::Debug, "Fail to start Log Daemon.");
  for (std::size_t at = 0; at < said.size();) {
    std::size_t end = said.find('\n', at);
    if (end == std::string::npos) end = said.size();
    const std::string line = said.substr(at, end - at);
    if (!line.empty()) agent_log("START_LOGD", LogLevel::Error, "kvlogd: %s", peer_text(line).c_str());
    at = end + 1;
  }
  return 0;
}

int signal_kvlogd(pid_t pid, int sig) {
  ProcessProof proof;
  proof.name = kLogdName;
  proof.holds = [](pid_t p) { return logd_holds_pid_file(p) == 1; };
  const int r = signal_proven(pid, sig, proof);
  if (r == 0) errno = ESRCH;
  return r == 1 ? 1 : -1;
}

int stop_logd() {
  ModuleInfo info{};
  if (kmod_get_info(&info) == 0 && info.state == 1) return agent_err_set(AgentError::kModuleRunning);
  const std::string path = logd_pid_path();
  const int regular = stat_is_regular(path.c_str());
  if (regular != 1) {
    if (regular == 0) errno = EINVAL;
    return -1;
  }
  const pid_t pid = read_pid_file(path);
  if (pid < 0) return -1;
  // The pid file may be stale: only the log daemon itself is signalled.
  if (logd_holds_pid_file(pid) != 1) return agent_err_set(AgentError::kNoSuchProcess);
  if (signal_kvlogd(pid, SIGTERM) == 1)
    agent_log("STOP_LOGD", LogLevel::Debug, "Log Daemon is stopped.");
  else
    agent_log("STOP_LOGD", LogLevel::Debug, "Fail to stop Log Daemon.");
  return 0;
}

}  // namespace kv
