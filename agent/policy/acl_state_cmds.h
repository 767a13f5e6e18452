// Re-setting file groups and file ACLs with a state the console gives and
// everything else as the module holds them (TURN_ACL, UPDATE_INODE).
#pragma once

#include <string_view>

#include "admin/reply.h"
#include "core/dispatch.h"

namespace kv {

// A request answered as failed or refused (a line not applied, a line that
// does not parse, a file that cannot be saved) leaves both lists, module and
// files, as they were.
[[nodiscard]] int do_turn_acl(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_update_inode(Connection& c, CommandPacket& packet, SessionContext& ctx);

// What apply_acl_states did.
struct AclStateResult {
  int result = 0;               // 1 all applied; -1 some not; 0 refused
  bool fgroups_changed = false;  // the module's file groups changed
  bool facls_changed = false;
  int failed_code = 0;  // library code of the last entry not applied (0: a line of no kind)
};

// Applies the state of each G and F line of text (lines ended by '\n', at
// most 512). A line that does not parse refuses the rest (result 0); the
// lines before it stay applied.
AclStateResult apply_acl_states(std::string_view text);

}  // namespace kv
