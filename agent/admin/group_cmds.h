// Console commands on the host's Unix groups (1111-1115). The agent edits
// /etc/group itself (and /etc/gshadow where it exists), through /etc/gtmp
// under the password-file lock, keeping /etc/group.old; it chooses a new
// group's GID itself. Failures carry the group-edit codes (2 syntax, 4 GID
// in use, 6 no such group, 9 name in use, 10 file not updated, 30 member
// not an account).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"

namespace kv {

inline constexpr int kCmdGetGrpEntry = 1111;
inline constexpr int kCmdGetGrpInfo = 1112;
inline constexpr int kCmdAddSysGrp = 1113;
inline constexpr int kCmdModSysGrp = 1114;
inline constexpr int kCmdDelSysGrp = 1115;

inline constexpr int kGrpSyntax = 2;
inline constexpr int kGrpGidInUse = 4;
inline constexpr int kGrpNotFound = 6;
inline constexpr int kGrpNameInUse = 9;
inline constexpr int kGrpFile = 10;
inline constexpr int kGrpMember = 30;

// A group by GID (gid not -1) or by name.
struct GroupKey {
  int32_t gid = -1;
  std::string name;
};

// Request fields 0-4: GID (-1: chosen), name, members (the empty marker:
// none).
struct GroupRequest {
  int32_t gid = -1;
  std::optional<std::string> name;
  std::optional<std::string> members;
};

// The edits: 1 done; -1 with a group-edit code in errno. mod and del fill
// key.name with the group's name once found; add fills req.gid.
[[nodiscard]] int add_group_entry(GroupRequest& req);
[[nodiscard]] int mod_group_entry(GroupKey& key, const GroupRequest& req);
[[nodiscard]] int del_group_entry(GroupKey& key);

// Completes, or clears, what a group edit killed before its end left
// (its record of the change, its temporaries), under the password-file
// lock, which it lets go before it returns. Run before a host program
// writes /etc/group or /etc/gshadow, so the change is finished over the
// files it was made from rather than left unprovable. Files changed by
// hand since are the truth: the change is then taken back where it landed
// alone, or its record dropped. 0; -1 with errno when a step of that fails
// (the record stays for the next try, the log under tag says so).
[[nodiscard]] int finish_pending_group_change(const char* tag);

// Size and SHA-1 of a file's text, as the record of a group change
// (/etc/group.commit) names the content of each file before and after.
std::string group_text_fingerprint(std::string_view text);

// The record a group change writes before its first rename: /etc/gshadow's
// (when given) and /etc/group's text before and after.
struct GroupFileChange {
  std::string_view from, to;
};
std::string group_change_record(const std::optional<GroupFileChange>& gshadow, const GroupFileChange& group);

// The GID a new group gets: one above the highest below 60000, at least
// 501; -1 when none is left.
int32_t choose_new_gid();

[[nodiscard]] int do_get_grp_entry(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_grp_info(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_add_group(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_mod_group(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_del_group(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
