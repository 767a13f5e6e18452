// The command table and the command lines of the programs it names.
#include "core/toolrun.h"

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "core/messages.h"
#include "core/texthelp.h"
#include "kv/hostpath.h"

namespace kv {
namespace {

// Each row gives a command id, its name, how the program path is built (kind), the program, a
// has_args flag and fixed arguments. Rows are not in id order (205 and 132 come near the end), and
// callers work with row indexes: build_tool_command takes one and find_tool_command returns one.
// Row 0 (id 127) is matched before the search, and the all-zero last row ends the search and can
// never be built. Ids 1182 and 1183 produce the same line, lsof -i.
constexpr ToolCommandRow kTable[] = {
    {127, "KV_MLOGIN", kToolNone, nullptr, 0, nullptr},
    {128, "KV_LOGIN", kToolNone, nullptr, 0, nullptr},
    {129, "KV_LOGOUT", kToolNone, nullptr, 0, nullptr},
    {130, "CH_SOPW", kToolNone, nullptr, 0, nullptr},
    {131, "CH_LANG", kToolNone, nullptr, 0, nullptr},
    {141, "IPS_START", kToolNone, nullptr, 0, nullptr},
    {142, "IPS_STOP", kToolNone, nullptr, 0, nullptr},
    {143, "IPS_STATUS", kToolNone, nullptr, 0, nullptr},
    {144, "GET_IPS", kToolSbin, "moduleconf", 1, "-x"},
    {145, "SET_IPS", kToolSbin, "moduleconf", 1, "-s"},
    {151, "GET_FILES", kToolSbin, "flabelget", 1, "-x"},
    {152, "SET_FILES", kToolSbin, "flabelset", 1, "-x"},
    {153, "CLR_FILES", kToolSbin, "flabelset", 1, "-x -r"},
    {156, "GET_PS", kToolBin, "proclist", 1, "-x -e -f"},
    {157, "KILL_PS", kToolNone, nullptr, 0, nullptr},
    {161, "GET_MU", kToolSbin, "secuserget", 1, "-x"},
    {162, "ADD_MU", kToolSbin, "secuseradd", 0, nullptr},
    {163, "MOD_MU", kToolSbin, "secusermod", 0, nullptr},
    {164, "DEL_MU", kToolSbin, "secuserdel", 0, nullptr},
    {165, "DEL_MUALL", kToolSbin, "secuserdel", 1, "-a"},
    {171, "GET_CAT", kToolSbin, "secgroupget", 1, "-x"},
    {172, "ADD_CAT", kToolSbin, "secgroupadd", 0, nullptr},
    {173, "MOD_CAT", kToolSbin, "secgroupmod", 0, nullptr},
    {174, "DEL_CAT", kToolSbin, "secgroupdel", 0, nullptr},
    {175, "DEL_CATALL", kToolSbin, "secgroupdel", 1, "-a"},
    {181, "IPF_START", kToolSbin, "fwcontrol", 1, "fil_start"},
    {182, "IPF_STOP", kToolSbin, "fwcontrol", 1, "fil_stop"},
    {183, "IPF_RELOAD", kToolSbin, "fwcontrol", 1, "reload"},
    {184, "IPF_STATUS", kToolSbin, "fwcontrol", 1, "status"},
    {185, "IPF_PKGCHECK", kToolSbin, "fwcontrol", 1, "pkgcheck"},
    {186, "GET_IPF", kToolNone, nullptr, 0, nullptr},
    {187, "SAVE_IPF", kToolNone, nullptr, 0, nullptr},
    {188, "GET_IPFBAKLIST", kToolNone, nullptr, 0, nullptr},
    {201, "LOGD_START", kToolNone, nullptr, 0, nullptr},
    {202, "LOGD_STOP", kToolNone, nullptr, 0, nullptr},
    {203, "LOGD_STATUS", kToolNone, nullptr, 0, nullptr},
    {206, "GET_LOGINNOW", kToolSbin, "loginnow", 1, "-x"},
    {207, "GET_FAILEDLOGINS", kToolSbin, "failedlogins", 1, "-x"},
    {208, "GET_LOGINTRAIL", kToolSbin, "logintrail", 1, "-x"},
    {209, "GET_LASTLOG", kToolSbin, "lastlog", 1, "-x"},
    {210, "GET_SULOG", kToolSbin, "sulog", 1, "-x"},
    {211, "GET_SYSLOG", kToolSbin, "syslog", 1, "-x"},
    {212, "GET_LASTCMD", kToolSbin, "lastcmd", 1, "-x"},
    {213, "GET_SECURELOG", kToolSbin, "auditlog", 1, "-x"},
    {241, "CONN_RTSVR", kToolNone, nullptr, 0, nullptr},
    {242, "GET_RTAUDITLOG", kToolNone, nullptr, 0, nullptr},
    {243, "GET_RTSYSLOG", kToolNone, nullptr, 0, nullptr},
    {250, "KV_PROBE", kToolNone, nullptr, 0, nullptr},
    {301, "GET_SYSINFO", kToolSbin, "hostinfo", 1, "-class"},
    {321, "REP_LOGIN_LSU", kToolSbin, "loginreport", 1, "-x -y LSU"},
    {322, "REP_LOGIN_LSH", kToolSbin, "loginreport", 1, "-x -y LSH"},
    {323, "REP_LOGIN_LF", kToolSbin, "loginreport", 1, "-x -y LF"},
    {324, "REP_LOGIN_SU", kToolSbin, "loginreport", 1, "-x -y SU"},
    {326, "REP_SECVIOL", kToolSbin, "violationreport", 1, "-x"},
    {340, "Get FW Service List", kToolNone, nullptr, 0, nullptr},
    {341, "Get FW Network List", kToolNone, nullptr, 0, nullptr},
    {342, "Set FW Service List", kToolNone, nullptr, 0, nullptr},
    {343, "Set FW Network List", kToolNone, nullptr, 0, nullptr},
    {361, "GET_RSTCMD", kToolSbin, "cmdlistedit", 1, "-x"},
    {362, "ADD_RSTCMD", kToolSbin, "cmdlistedit", 1, "-x -a"},
    {363, "DEL_RSTCMD", kToolSbin, "cmdlistedit", 1, "-x -d"},
    {364, "DEL_RSTCMD_ALL", kToolSbin, "cmdlistedit", 1, "-x -i"},
    {365, "MOD_RSTCMD_EN", kToolSbin, "cmdlistedit", 1, "-x -m"},
    {371, "GET_RTULIST", kToolSbin, "supermitedit", 1, "-x"},
    {372, "ADD_RTULIST", kToolSbin, "supermitedit", 1, "-x -a"},
    {373, "DEL_RTULIST", kToolSbin, "supermitedit", 1, "-x -d"},
    {374, "DEL_RTULIST_ALL", kToolSbin, "supermitedit", 1, "-x -i"},
    {375, "MOD_RTULIST_EN", kToolSbin, "supermitedit", 1, "-x -m"},
    {205, "LOG_CMD_LIST", kToolNone, nullptr, 0, nullptr},
    {132, "CH_SSL2TEXT", kToolNone, nullptr, 0, nullptr},
    {1103, "ADD_SYS_ACCT", kToolAbsolute, "/usr/sbin/useradd", 0, nullptr},
    {1104, "MOD_SYS_ACCT", kToolAbsolute, "/usr/sbin/usermod", 0, nullptr},
    {1105, "DEL_SYS_ACCT", kToolAbsolute, "/usr/sbin/userdel", 0, nullptr},
    {1113, "ADD_SYS_GRP", kToolAbsolute, "/usr/sbin/groupadd", 0, nullptr},
    {1114, "MOD_SYS_GRP", kToolAbsolute, "/usr/sbin/groupmod", 0, nullptr},
    {1115, "DEL_SYS_GRP", kToolAbsolute, "/usr/sbin/groupdel", 0, nullptr},
    {1181, "CMD_GET_LSOF_PROC", kToolSbin, "lsof", 1, "-p"},
    {1182, "CMD_GET_LSOF_PORT", kToolSbin, "lsof", 1, "-i"},
    {1183, "CMD_GET_LSOF_ADDR", kToolSbin, "lsof", 1, "-i"},
    {1320, "CMD_GET_OPRMODE", kToolNone, nullptr, 0, nullptr},
    {1321, "SET_OPRMODE", kToolNone, nullptr, 0, nullptr},
    {0, nullptr, kToolNone, nullptr, 0, nullptr},
};
// This is 81 command rows plus the terminator, so adding or removing a row means changing this
// count.
static_assert(std::size(kTable) == 82);

}  // namespace

std::span<const ToolCommandRow> tool_command_table() { return kTable; }

// kToolBin and kToolSbin put the tool under kv_root's bin or sbin; for example "moduleconf" with
// kv_root "/k" gives "/k/sbin/moduleconf". kToolAbsolute goes through host_path, and any other
// kind gives "".
std::string tool_program_path(const ToolCommandRow& row) {
  switch (row.kind) {
    case kToolBin:
      return agent_config().kv_root + "/bin/" + row.tool;
    case kToolSbin:
      return agent_config().kv_root + "/sbin/" + row.tool;
    case kToolAbsolute:
      return host_path(row.tool);
    default:
      return {};
  }
}

// Succeeds with cmdline untouched for rows without a program. Otherwise it fails with -1 when stat
// fails, or with kInvalidCommandFile when the path exists but is not a regular file. On success it
// yields the path, quoted if it has a space, plus the fixed arguments; for example GET_PS gives
// "<kv_root>/bin/proclist -x -e -f".
int build_tool_command(int row, std::string& cmdline) {
  // The size - 1 bound keeps the terminator row out: with 82 rows, only indexes 0 to 80 pass.
  if (row < 0 || row >= static_cast<int>(std::size(kTable)) - 1) {
    errno = EINVAL;
    return -1;
  }
  const ToolCommandRow& r = kTable[row];
  if (r.kind == kToolNone || r.tool == nullptr) return 1;
  const std::string path = tool_program_path(r);
  const int regular = stat_is_regular(path.c_str());
  if (regular < 0) return -1;
  if (regular == 0) return agent_err_set(AgentError::kInvalidCommandFile);
  cmdline = tool_command_of(path);
  // Rows with has_args 0 add nothing to the line.
  if (r.has_args == 1 && r.args != nullptr) append_tool_args(cmdline, r.args);
  return 1;
}

// Returns the row index (at least 1) once that row's line is built, or -1 when building failed. It
// returns 0 both for row 0's id (127) and for an unknown id, so the result alone cannot tell these
// apart.
int find_tool_command(int cmd_id, std::string& cmdline) {
  if (cmd_id == kTable[0].id) return 0;
  // The scan starts at row 1 because row 0 was checked above, and it stops at the terminator. That
  // is why cmd_id 0 also gives 0.
  for (int i = 1; kTable[i].id != 0; ++i) {
    if (kTable[i].id != cmd_id) continue;
    return build_tool_command(i, cmdline) == 1 ? i : -1;
  }
  return 0;
}

// Empty args leave cmdline as it is; otherwise exactly one space goes before them.
void append_tool_args(std::string& cmdline, std::string_view args) {
  if (args.empty()) return;
  cmdline += ' ';
  cmdline += args;
}

// Only a path that contains a space is quoted. If the path also holds a '"', quote_tool_arg
// refuses, and the bare path is returned, which split_tool_command will then cut at the space.
std::string tool_command_of(std::string_view program) {
  std::string quoted;
  if (program.find(' ') != std::string_view::npos && quote_tool_arg(program, quoted)) return quoted;
  return std::string(program);
}

// There is no escaping: a value containing '"' gives false, and out is left untouched.
bool quote_tool_arg(std::string_view value, std::string& out) {
  if (value.find('"') != std::string_view::npos) return false;
  out.assign(1, '"');
  out.append(value);
  out.push_back('"');
  return true;
}

// Fills argv with the space-separated fields, where spaces inside quotes do not split. It returns
// 1, or 0 with an empty argv and errno E2BIG (line too long or too many fields), EINVAL (empty
// line) or EAGAIN (no free tokenizer slot). Runs of spaces are not merged, so "a  b" gives "a", ""
// and "b".
int split_tool_command(std::string_view cmdline, std::vector<std::string>& argv) {
  argv.clear();
  if (cmdline.size() > kToolCommandLineMax) {
    errno = E2BIG;
    return 0;
  }
  if (cmdline.empty()) {
    errno = EINVAL;
    return 0;
  }
  // The tokenizer writes NULs into its text, so it works on a copy. From here on, every return
  // frees the slot.
  std::string copy(cmdline);
  const int slot = alloc_token_slot();
  if (slot < 0) {
    errno = EAGAIN;
    return 0;
  }
  for (char* f = next_quoted_field(copy.data(), ' ', slot); f != nullptr; f = next_quoted_field(nullptr, ' ', slot)) {
    if (argv.size() == kToolArgsMax) {
      free_token_slot(slot);
      argv.clear();
      errno = E2BIG;
      return 0;
    }
    std::string_view field(f);
    // Only one enclosing pair of quotes is stripped: "\"/a b/c\"" becomes /a b/c, while "\"abc"
    // loses just its leading quote.
    if (!field.empty() && field.front() == '"') {
      field.remove_prefix(1);
      if (!field.empty() && field.back() == '"') field.remove_suffix(1);
    }
    argv.emplace_back(field);
  }
  free_token_slot(slot);
  return 1;
}

// Measures the line as the arguments joined by single spaces, for example {"ls", "-l"} counts 2 +
// 1 + 2 = 5, and checks both that length and the argument count against the same limits
// split_tool_command uses.
bool tool_line_fits(const std::vector<std::string>& argv) {
  if (argv.size() > kToolArgsMax) return false;
  std::size_t n = 0;
  for (const std::string& a : argv) n += a.size() + (n == 0 ? 0 : 1);
  return n <= kToolCommandLineMax;
}

}  // namespace kv
