// The console commands the administration handlers serve, as kvad binds
// them into the dispatch table.
#pragma once

#include <span>

#include "core/dispatch.h"

namespace kv {

std::span<const HandlerBinding> admin_command_handlers();

}  // namespace kv
