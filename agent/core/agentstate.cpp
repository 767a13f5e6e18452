/*
 * Holds the agent's one AgentState, created on first use.
 */
#include "core/agentstate.h"

namespace kv {

AgentState& agent_state() {
  static AgentState s;
  return s;
}

}  // namespace kv
