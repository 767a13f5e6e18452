// The console commands the firewall management serves, as kvad binds them
// into the dispatch table.
#pragma once

#include <span>

#include "core/dispatch.h"
#include "firewall/fwctl.h"

namespace kv {

std::span<const HandlerBinding> firewall_command_handlers();

// A firewall command's handler with its programs under one budget
// (FwCommandBudget): the handler each row is bound to.
template <int (*Handler)(Connection&, CommandPacket&, SessionContext&)>
[[nodiscard]] int fw_budgeted(Connection& c, CommandPacket& packet, SessionContext& ctx) {
  const FwCommandBudget budget;
  return Handler(c, packet, ctx);
}

}  // namespace kv
