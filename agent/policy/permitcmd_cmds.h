// The allowed-command list commands: the list, its edits and the whole-list
// distribution commands. The list is replaced in one step at every change.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/dispatch.h"
#include "kv/policy_records.h"

namespace kv {

[[nodiscard]] int do_get_permitcmd_list(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_permitcmd(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_permitcmd(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_permitcmd(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_permitcmd_all(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_dp_tget_permitcmd(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_dp_tset_permitcmd(Connection& c, CommandPacket& packet, SessionContext& ctx);

// Codes of the entry check.
inline constexpr int kPcmdPathEmpty = 9001;
inline constexpr int kPcmdPathRelative = 9002;
inline constexpr int kPcmdNotRegular = 9003;
inline constexpr int kPcmdBadExecRole = 9004;
inline constexpr int kPcmdBadNewRole = 9005;
inline constexpr int kPcmdBadLevel = 9006;
inline constexpr int kPcmdBadCategory = 9007;
inline constexpr int kPcmdNoCategory = 9008;
inline constexpr int kPcmdNotListed = 9009;

// The text of a check code (language 2 Korean, else English); codes above
// 10000 are agent errors; any other code reads "Unknown Error".
const char* permitcmd_error_text(int code, int language);

// An entry record as the console sent it: the numbers as parsed, empty ones
// as their placeholders.
struct PermitRequest {
  std::string path;
  int32_t exec_role = 0, new_role = 0, new_level = 0, new_cid = 0;
};
// Five fields separated by sep: 0 parsed; else the agent error (10021 path
// too long for the list's file, 10034 anything else).
[[nodiscard]] int parse_permit_record(std::string_view line, char sep, PermitRequest& out);
// The first failing check code, or 0.
[[nodiscard]] int check_permitcmd_entry(const PermitRequest& r);
AllowedCommandEntry permit_entry(const PermitRequest& r);

}  // namespace kv
