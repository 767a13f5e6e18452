// The console commands the access-control policy handlers serve, as kvad
// binds them into the dispatch table. The distribution ids are ordinary rows,
// so the policy-distribution session can route them to the same handlers.
#pragma once

#include <span>

#include "core/dispatch.h"

namespace kv {

std::span<const HandlerBinding> policy_command_handlers();

}  // namespace kv
