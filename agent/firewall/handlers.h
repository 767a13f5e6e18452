// The console commands the firewall management serves, as kvad binds them
// into the dispatch table.
#pragma once

#include <span>

#include "core/dispatch.h"

namespace kv {

std::span<const HandlerBinding> firewall_command_handlers();

}  // namespace kv
