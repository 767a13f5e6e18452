// Process-wide values of the agent that the core reads: set at start-up (and
// by the session loops), inherited by every connection child through fork,
// changed afterwards only in the process's own copy.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kv {

struct AgentState {
  pid_t daemon_pid = 0;     // the logger marks lines of this pid "MD"
  bool foreground = false;  // -d: debug levels are logged, lines copied to stderr
  int log_output = 0;       // LogOutput bits (agentlog.h)
  std::string agent_address;  // this host's dotted address; "" until known
  int session_state = 0;      // 0 until a login happened on this connection
  std::string peer_address;   // the console's dotted address (connection child)
  uint8_t transport_mode = 0;  // 0 plain, 1 SEED, 2 TLS

  // SecureLog settings read from kvopt.conf.
  std::string securelog_path;  // <SecureLogDir>/kvlog.01
  int64_t securelog_size = 0;  // bytes
  int securelog_count = 0;
  int securelog_overwrite = 1;
};

AgentState& agent_state();

}  // namespace kv
