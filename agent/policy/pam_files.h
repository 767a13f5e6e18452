// The files of the suite's PAM modules under /etc/security/pam_acl_conf
// (through the sysroot): where they are, the rule files of the PAM service
// access control (stored as the console sends them and streamed back), and
// the one way every one of them is replaced.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/dispatch.h"
#include "kv/fileutil.h"

namespace kv {

[[nodiscard]] int do_get_pacl_svclist(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_pacl_svclist(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_pacl_user(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_pacl_user(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_pacl_group(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_pacl_group(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_get_pacl_default(Connection& c, CommandPacket& packet, SessionContext& ctx);
[[nodiscard]] int do_set_pacl_default(Connection& c, CommandPacket& packet, SessionContext& ctx);

// The directory of the PAM modules' files, and a path in it.
std::string pam_conf_dir();
std::string pam_conf_path(std::string_view name);

// Replaces path with content through a fresh temporary file beside it and a
// rename, with mode whatever the umask; once the new file is in place, the
// content it replaced is kept as "<path>.old" (mode 0444) when keep_old is
// set. The write holds the file's list lock (PfListLock, kv/pf.h), which a
// caller that reads the file to change it holds from its read. 0; -1 with
// errno and the step it stopped at (the file and its backup as they were;
// kCreate also for a lock not had in time).
[[nodiscard]] int install_pam_file(const std::string& path, std::string_view content, mode_t mode, bool keep_old,
                     WriteStep& step);
[[nodiscard]] int install_pam_file(const std::string& path, std::string_view content, mode_t mode, bool keep_old);

// A file of the directory streamed as the reply (under the command's titles):
// the stat, missing file and open failures answered as the PAM commands
// answer them. result: the stream's result; 0 or -1 after a refusal.
struct PamFileRead {
  const char* tag;
  int title, failed;  // "Cannot get ..." / "Fail to get ..."
};
[[nodiscard]] int send_pam_file(Connection& c, int cmd_id, const PamFileRead& what, const std::string& path, bool& sent);

// The answer to a write install_pam_file could not finish, by the step it
// stopped at: the temporary file not made (title, "Cannot create temporary
// file"), not written in full (title, "Cannot write to temporary file"), not
// renamed into place (failed, "Cannot write to temporary file"). ERROR
// "%s - %s [path=%s]." and the reply "%s\n - %s."; -1.
[[nodiscard]] int answer_install_failure(Connection& c, const char* tag, int title, int failed, WriteStep step,
                           const std::string& path);

// The refusal of a missing directory: "%s - %s [path=%s]." with reason
// 10082; 0.
[[nodiscard]] int refuse_missing_dir(Connection& c, const char* tag, int title, const std::string& dir);

}  // namespace kv
