// Console commands on labels: the files of a directory or one file with
// their security labels (151), setting and clearing a file's label (152,
// 153) through the file-label tool, the process list (156), a signal to a
// process (157), and setting and clearing a process's label (158, 159).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "core/dispatch.h"

namespace kv {

inline constexpr int kCmdGetFiles = 151;
inline constexpr int kCmdSetFiles = 152;
inline constexpr int kCmdClrFiles = 153;
inline constexpr int kCmdGetPs = 156;
inline constexpr int kCmdKillPs = 157;
inline constexpr int kCmdSetPs = 158;
inline constexpr int kCmdClearPs = 159;

// The one-file row of GET_FILES: path, mode text with the label mark, link
// count, owner, group, label type, level, category, size (or major,minor),
// modification time, path again (" -> " and target for a link), '|'
// between them, a newline at the end; at most 8191 bytes.
std::string file_info_line(std::string_view path, const struct stat& st, int label, std::string_view link_target);

// The role a process gets from a category and level (the category's type
// when cid is not 0, cat_type then is that type): 1 UXR ... 7 SO.
[[nodiscard]] int process_role_for(uid_t owner, int cid, int level, int cat_type);

[[nodiscard]] int do_get_files(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_files(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_clr_files(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_ps(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_kill_ps(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_ps(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_clear_ps(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
