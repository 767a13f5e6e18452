// Security module control: starting the module (the whole stored policy is
// loaded first, then enforcement is switched on in an operation mode),
// stopping it, changing the mode of a running module, the mode as
// /etc/.reza keeps it, and the dumps of the module's file and directory
// label lists into data/mls_file and data/mls_dir.
//
// Log lines go to syslog at LOG_ERR.
#pragma once

#include <string>

#include "kv/kmod_records.h"

namespace kv {

inline constexpr const char* kMlsFileDumpName = "mls_file";
inline constexpr const char* kMlsDirDumpName = "mls_dir";

// Starts the module in info->mode (info->feature 1). 1 when it already runs;
// 0 when the module accepted the start; -1 with errno otherwise. Stops at
// once (nothing started) when the record is missing, the module state cannot
// be read (-1) or the module is not loaded (info->state 2, 10101), or the
// security users or categories cannot be loaded. A later step that fails is
// logged to syslog and the start goes on, so the module holds as much of the
// policy as can be loaded. A missing list file is not a failure.
[[nodiscard]] int kmod_start(ModuleInfo* info);

// The module outlives the programs that change it: a list whose change was
// killed half-way (its mark left, kv/pf.h) is made what its file holds
// (policy_list_recover) before the module is trusted. Nothing without a
// module (stopped or running). 0; -1 with errno when a list could not be
// mended (the others are).
[[nodiscard]] int kmod_mend_lists();

// A running module into info->mode (0 DISABLE, 1 WARNING or 2 ENABLE;
// anything else is refused with 22 before any call): the module's mode and
// option set follow it, and /etc/.reza for WARNING and ENABLE (DISABLE is
// never kept there). 0; -1 with errno when the module is not running, or when
// any step failed (the steps after it are still made).
[[nodiscard]] int kmod_change_mode(ModuleInfo* info);

// 1 when the module is stopped; -1 when it is not loaded or its state cannot
// be read, when /etc/.reza's lock is not had, or when the stop itself fails;
// 0 when stopped. The setuid list is saved first, and /etc/.reza keeps the
// mode the module ran in (read and written under the file's lock).
[[nodiscard]] int kmod_stop();

// The operation mode: the running module's own, else KV_MODE of /etc/.reza
// ("ENABLE" 2, "WARNING" 1, "DISABLE" 0, exact case). A file that cannot be
// loaded, a missing key or another value ends the program (status 1).
[[nodiscard]] int reza_get_mode();

// The same for callers that must not end (the agent): -1 with errno 10026
// when the file cannot be loaded, 22 for a missing or unknown KV_MODE.
[[nodiscard]] int reza_read_mode();

// Rewrites /etc/.reza as the two lines KV_ROOT (the root it holds now) and
// KV_MODE (WARNING or ENABLE), mode 0444, through a temporary file and a
// rename. -1 for another mode, when the file or its KV_ROOT is missing (it is
// never created), when the file's lock is not had, or when the write fails
// (the old file then stays).
[[nodiscard]] int reza_write(int mode);

// /etc/.reza (under the sysroot of a test build). Every writer of the file,
// the agent's and the tools', holds its list lock (PfListLock, kv/pf.h) from
// its read of the file or of the module's mode to the rename, so a mode
// another writer stored meanwhile is never overwritten with an older one.
std::string reza_file_path();

// The module's file (op 60) or directory (op 61) label entries into
// data/mls_file or data/mls_dir (mode 0600, replaced whole), under the
// file's list lock (PfListLock, kv/pf.h) from the module's read to the
// rename. 0; -1 with 10101 (module not loaded), 10017 (the file cannot be
// written), EWOULDBLOCK (the lock not had in time), the root lookup's code
// or the module's errno.
[[nodiscard]] int mls_dump_files();
[[nodiscard]] int mls_dump_dirs();

// Both dumps when the module is present (nothing to do otherwise): 0 / -1.
[[nodiscard]] int mls_dump_labels();

}  // namespace kv
