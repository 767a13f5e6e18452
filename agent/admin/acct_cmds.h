// Console commands on the host's Unix accounts (1101-1105, 1127): list and
// show them as BEL-separated records, add, modify and delete them through
// the host's useradd, usermod and userdel (one argument per field, never a
// shell), then set the shadow fields those programs leave.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "admin/shadow.h"
#include "core/dispatch.h"
#include "kv/accounts.h"

namespace kv {

inline constexpr int kCmdGetAcctEntry = 1101;
inline constexpr int kCmdGetAcctInfo = 1102;
inline constexpr int kCmdAddSysAcct = 1103;
inline constexpr int kCmdModSysAcct = 1104;
inline constexpr int kCmdDelSysAcct = 1105;
inline constexpr int kCmdGetAcctFeat = 1127;

// The in-memory form of request fields 0-21; -1 and nullopt: not given.
struct AccountRequest {
  int32_t uid = -1;
  std::optional<std::string> name;
  int32_t gid = -1;
  std::optional<std::string> group, groups, shell, comment, home, password;
  int64_t expire = -1;  // seconds
  int32_t flags = -1;
  int32_t create_home = -1;
  int32_t min = -1, max = -1, warn = -1;
};

// A record of cut additions an earlier version of the agent kept (etc/
// .acct_add_change) is only logged, account by account, and removed:
// nothing of it is applied. Run at the agent's start.
void log_earlier_add_records();

// Parsers of the request layouts: false when a field is missing or a
// number is malformed.
[[nodiscard]] bool acct_parse_user_add(const CommandPacket& packet, AccountRequest& req);
[[nodiscard]] bool acct_parse_user_mod(const CommandPacket& packet, AccountKey& key, AccountRequest& req);

// One account as the 27-field record of a one-account reply, ending in a
// newline (at most 8191 characters).
std::string format_account_record(const Account& a);
// The records of the full listing, in passwd order (each at most 4095
// characters): passwd, group and shadow read once for all of them.
std::vector<std::string> account_entry_records();
// Names of the groups other than the primary one (primary_name) that list
// login as a member, comma-separated in /etc/group order, at most 1023
// characters.
std::string user_group_list(const std::string& login, const std::string& primary_name);

// The argument vectors the handlers run (argv[0] the program). 1; -1 with
// errno 10050 (program missing), 10035 (no name) or 10049 (no account).
[[nodiscard]] int build_useradd_argv(const AccountRequest& req, std::vector<std::string>& argv);

[[nodiscard]] int do_get_acct_entry(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_acct_info(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_account(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_account(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_account(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_acct_feat(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
