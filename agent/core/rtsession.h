// The real-time log session: a second connection of a console that holds a
// session, attached to it with the session's token (CONN_RTSVR). On it the
// console polls for what was added since its last poll to the current
// SecureLog file and to the host's syslog file (only the SecureLog
// writer's lines of it). The agent keeps no timer; each poll answers what
// is new. The connection ends at logout, at its end, when the session is
// taken over, or on a command it does not serve.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/dispatch.h"
#include "kv/linefollow.h"

namespace kv {

inline constexpr int kCmdConnRtsvr = 241;
inline constexpr int kCmdGetRtAuditlog = 242;
inline constexpr int kCmdGetRtSyslog = 243;
inline constexpr int kCmdChSsl2Text = 132;
inline constexpr int kCmdSysmonRtInfo = 901;

// One followed file.
struct RtTailFile {
  std::string path;
  LineFollower lines;  // not open: no poll yet, or the file was let go
  uint64_t device = 0;  // of the file when it was opened
  uint64_t inode = 0;
  int64_t size = 0;  // its size then
  // Syslog: once the name leads to another file (rotated), that file,
  // followed from where it ended at the poll that found it, while this one
  // is read on until a poll finds it unchanged (its writer may still finish
  // a line in it), or for a few polls at most.
  std::unique_ptr<RtTailFile> next;
  int64_t left_size = -1;  // this file's size at the last poll that found it renamed
  int left_polls = 0;      // such polls

  RtTailFile() = default;
  explicit RtTailFile(std::string p) : path(std::move(p)) {}
  ~RtTailFile() { close(); }
  RtTailFile(const RtTailFile&) = delete;
  RtTailFile& operator=(const RtTailFile&) = delete;
  void close();
};

// Opens the file, which must be a regular one (mode 2: at its end, so only
// what is written from now on is read): 1, or -1 with errno.
[[nodiscard]] int rt_file_open(RtTailFile& tail, int mode);
// First moves the followed file's stream to its start when the file was
// cut below the position reached, or cut and written again past it (also
// when its name leads elsewhere now). Then -1 (errno) when the path cannot
// be examined; 0 when it names another file now (replaced, as at
// rotation); else 1.
[[nodiscard]] int rt_file_check(RtTailFile& tail);
// tail follows what from followed (the same path), from is cleared.
void rt_file_take(RtTailFile& tail, RtTailFile& from);
// Closes both and clears them: -3.
[[nodiscard]] int rt_close_files(RtTailFile& audit, RtTailFile& syslog);

// CONN_RTSVR: the token the session was given at login, from the
// session's own address. 1 attached (FIN sent); -2 refused (10042 replied).
[[nodiscard]] int do_conn_rtsvr(Connection& c, CommandPacket& packet, SessionContext& ctx);

// The real-time loop; the session state must be 2. -2 or -3 when the
// connection is to end, or the failure of reading a command.
[[nodiscard]] int run_rt_session_loop(Connection& c, SessionContext& ctx);

// One poll. 1 sent (FIN); -1 file error (answered); 0 not acknowledged
// (answered); -2/-3 the connection failed.
[[nodiscard]] int do_get_rtauditlog(Connection& c, int cmd_id, RtTailFile& tail);
[[nodiscard]] int do_get_rtsyslog(Connection& c, int cmd_id, RtTailFile& tail);

// Polls that found the syslog file missing in a row.
[[nodiscard]] int rt_syslog_missing_count();
void reset_rt_syslog_missing_count();

}  // namespace kv
