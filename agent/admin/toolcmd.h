// What the handlers that answer through a tool share: the tool's argument
// vector from the command table, the refusal when its program is missing,
// and the library code behind a tool's exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/agentlog.h"
#include "admin/reply.h"
#include "core/conn.h"

namespace kv {

// Looks cmd_id's program up: 1 with cmdline the program and the row's fixed
// arguments (console words may be appended, the runner splits them);
// otherwise <= 0 as find_tool_command says, with missing_line the command
// line as the row names it (for the refusal).
[[nodiscard]] int tool_command(int cmd_id, std::string& cmdline, std::string& missing_line);
// The same as an argument vector, for arguments that must stay whole.
[[nodiscard]] int tool_argv(int cmd_id, std::vector<std::string>& argv, std::string& missing_line);

// The refusal of a command whose program is missing: "Command %s is not
// exist." (with "%s - " and the title message first when title is not 0),
// logged with "exst" at level; -1.
int refuse_missing_tool(Connection& c, const char* tag, LogLevel level, int title, const std::string& line);

// Tools exit with the low 8 bits of a library code (10000-10101 give
// 16-117): the library code back for those, the status itself otherwise.
[[nodiscard]] int library_code_of_exit(int status);

// The reason a failed run_tool gives the console: the agent's text for a
// program that could not be executed (10019), else the library text of the
// tool's exit status.
ReplyText tool_failure_reason(int err);

}  // namespace kv
