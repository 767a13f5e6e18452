// SecureLog option and maintenance commands of the console: the options of
// kvopt.conf key by key (1131 get, 1132 set; the distribution session
// serves them as 5021 and 5022), a backup of the SecureLog files (1133),
// backup and clear (1134), and their total size (1135).
#pragma once

#include <sys/types.h>

#include "core/dispatch.h"
#include "core/logd.h"

namespace kv {

inline constexpr int kCmdGetKvoptConf = 1131;   // GET_KVOPT_CONF
inline constexpr int kCmdSetKvoptConf = 1132;   // SET_KVOPT_CONF
inline constexpr int kCmdBackupAuditlog = 1133;  // BACKUP_AUDITLOG
inline constexpr int kCmdInitAuditlog = 1134;    // INIT_AUDITLOG
inline constexpr int kCmdGetAuditlogSize = 1135;  // GET_AUDITLOG_SIZE
inline constexpr int kCmdDistGetKvoptConf = 5021;
inline constexpr int kCmdDistSetKvoptConf = 5022;

// The log daemon's pid from <root>/etc/kvlogd.pid: only while that file is a
// regular file whose pid holds its write lock (core/logd.h); else 0.
pid_t get_kvlogd_pid();

[[nodiscard]] int do_get_kvopt_conf(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_kvopt_conf(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_backup_securelog(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_init_securelog(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_securelog_size(Connection& c, CommandPacket& packet, SessionContext& ctx);

}  // namespace kv
