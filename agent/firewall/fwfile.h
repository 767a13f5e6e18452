// The firewall files' one load/save protocol: where they lie, how their
// lines are read, and how a file is replaced (a temporary file of its own
// beside the target, mode 0644, the old content kept as <name>.BAK).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "kv/pf.h"

namespace kv {

inline constexpr char kKvfwSrvFile[] = "KVFWSrv.Dat";
inline constexpr char kKvfwNwkFile[] = "KVFWNwk.Dat";
inline constexpr char kKvfwRuleFile[] = "KVFW.Dat";
// The mark of a change under way (firewall/fwmark.h).
inline constexpr char kKvfwChangeMark[] = ".KVFW_change";

// The firewall directory: the conf directory of KV_ROOT once kv.conf has
// been read, the host's /var while it is unset.
std::string fw_dir();
// "<fw_dir>/<name>".
std::string fw_path(const char* name);

// One writer at a time for the files of the firewall directory (the three
// files and the legacy lists): the write lock (kv/pf.h) of the fixed file
// ".KVFW_lock" there, held by every change from its read of a file to the
// rename of the new one, and across the apply that goes with it, so the
// chains and the files change together. A process holds it again at once.
class FwFilesLock {
 public:
  FwFilesLock();
  // False (logged under tag "FwFilesLock") when it could not be taken.
  [[nodiscard]] bool held() const { return lock_.held(); }
  // Its descriptor while held (else -1): fwcontrol's start, stop and
  // reload inherit it, so a session cut meanwhile leaves the lock held
  // until the program it left ends.
  [[nodiscard]] int fd() const;

 private:
  PfListLock lock_;
};

// Texts of the two read failures (a printf format each, with the path and,
// when it has a second %d, errno).
struct FwReadTexts {
  const char* tag;
  const char* not_regular;
  const char* cannot_open;
};

// Reads path line by line in pieces of at most 1023 characters and calls
// take(line) for each piece longer than 4 characters, its newline counted.
// The number of pieces take() accepted (returned 1); -1 (logged at ERROR)
// when path is not a regular file or cannot be opened; -2 (logged) when
// take() refused a piece, the others having been taken all the same: such
// a file is not rewritten from what was read.
[[nodiscard]] int fw_read_lines(const std::string& path, const FwReadTexts& texts, const std::function<int(const char*)>& take);

// Replaces the existing regular file path by content, the old content kept
// in path.BAK. 1; 0 when path is not a regular file (logged "File checking
// error '%s' [errno = %d]" under tag unless missing_text names the line) or
// when the write fails (logged; the old file is left as it was).
[[nodiscard]] int fw_replace_file(const std::string& path, std::string_view content, const char* tag,
                    const char* missing_text = nullptr);

// Every writer of a firewall file writes through fixed temporary names
// under the files lock (taken here; at once by a holder): the path's
// (writer_temp_path), and the backup's when backup is not empty. What a
// writer killed half way left of any firewall file's temporaries or its
// "<file>.BAK"'s (by their exact names, is_writer_temp_name) in the firewall
// directory is removed first. 0; -1 with errno, path as it was.
[[nodiscard]] int fw_install_file(const std::string& path, std::string_view content, const std::string& backup);
// Removes those temporaries; only under the files lock.
void fw_clear_temporaries();

}  // namespace kv
