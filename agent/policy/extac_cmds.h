// The extension modules' operation modes: the PAM service access and login
// session modules (their modes in pam_acl.conf, which the suite's PAM
// modules read) and the IP route access control (one byte of the kernel
// module's options), and the list of the extension modules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kv {

[[nodiscard]] int do_get_mod_opmode(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_mod_opmode(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_extac_list(Connection& c, CommandPacket& packet, SessionContext& ctx);

struct ExtacModuleRow {
  int32_t control_type = 0;  // 1 PAM, 2 network; 3 key empty, 4 key unknown
  std::string control_key;
  int32_t module_id = 0;  // 1..3; 4 key empty, 5 key unknown
  std::string module_key;
  int32_t state = 0;  // 1 known, 0 unset or not read, -1 undetermined
  std::string description;
  int32_t mode = 0;  // 0 off, 1 warning, 2 on without log, 3 on, 128 unknown
};

// One request line of 2 (read) or 5 (change) fields: 1 parsed, -1 not.
[[nodiscard]] int parse_extac_line(std::string_view line, ExtacModuleRow& row, int fields);
std::string format_extac_line(const ExtacModuleRow& row);
void read_pam_opmode(ExtacModuleRow& row);
[[nodiscard]] int write_pam_opmode(const ExtacModuleRow& row);

}  // namespace kv
