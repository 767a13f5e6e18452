/*
 * Finds a tool's command line for a command id and shapes the replies when a tool is missing or
 * has failed. tool_command asks find_tool_command first. Only on a miss does it rebuild the line
 * that the table row names, so the refusal can show it. tool_argv splits a found line into
 * arguments. Exit statuses are mapped back to library codes before their text is looked up.
 */
#include "admin/toolcmd.h"

#include <cerrno>

#include "admin/reply.h"
#include "core/auth.h"
#include "core/toolrun.h"

namespace kv {

int tool_command(int cmd_id, std::string& cmdline, std::string& missing_line) {
  cmdline.clear();
  missing_line.clear();
  const int found = find_tool_command(cmd_id, cmdline);
  if (found > 0) return found;
  // errno is saved and restored around the table scan, so the caller still sees
  // find_tool_command's errno.
  const int err = errno;
  for (const ToolCommandRow& row : tool_command_table()) {
    if (row.id != cmd_id || row.tool == nullptr) continue;
    missing_line = tool_program_path(row);
    if (row.has_args == 1 && row.args != nullptr) append_tool_args(missing_line, row.args);
    break;
  }
  errno = err;
  return found;
}

int tool_argv(int cmd_id, std::vector<std::string>& argv, std::string& missing_line) {
  argv.clear();
  std::string cmdline;
  const int found = tool_command(cmd_id, cmdline, missing_line);
  if (found <= 0) return found;
  // A line that cannot be split becomes the line shown in the refusal, with -1.
  if (split_tool_command(cmdline, argv) != 1) {
    missing_line = cmdline;
    return -1;
  }
  return found;
}

int refuse_missing_tool(Connection& c, const char* tag, LogLevel level, int title, const std::string& line) {
  const std::string shown = peer_text(line);
  if (title == 0) {
    agent_log(tag, level, "Command %s is not exst.", shown.c_str());
    send_message(c, "Command %s is not exist.", shown.c_str());
    return -1;
  }
  const ReplyText t = message_reply(title);
  agent_log(tag, level, "%s - Command %s is not exst.", t.en, shown.c_str());
  send_message(c, "%s - Command %s is not exist.", t.local, shown.c_str());
  return -1;
}

int library_code_of_exit(int status) {
  // 10000 & 0xff is 16 and 10101 & 0xff is 117. An exit status of 20 gives 10004, while 15 or 118
  // come back unchanged.
  constexpr int kLow = 10000 & 0xff;
  constexpr int kHigh = 10101 & 0xff;
  static_assert(kHigh - kLow == 101);
  if (status >= kLow && status <= kHigh) return 10000 + (status - kLow);
  return status;
}

ReplyText tool_failure_reason(int err) {
  if (err == static_cast<int>(AgentError::kInvalidCommandFile)) return agent_error_reply(err);
  return library_error_reply(library_code_of_exit(err));
}

}  // namespace kv
