// Helpers shared by the security-user and category modules (not installed).
#pragma once

#include <cstdint>
#include <vector>

namespace kv::mls_detail {

// Root lookup (reza_get_root) and mls_init_paths in one step: 1, or -1 with
// the lookup's code.
int root_paths();

// A warning into the SecureLog (and the syslog sink, so it is never lost).
void audit_warning(const char* message);

// Opens a database file read-locked, restoring it from its backup first when
// it is missing. restored says whether that happened. The descriptor, or -1
// (ENOENT when neither file nor backup exists).
int open_or_restore(const char* path, const char* backup, bool* restored);

// The records of a file, read whole: -1 when a part record is left over or
// the read fails (the edit is then abandoned).
int read_records(int fd, size_t record_size, std::vector<uint8_t>& out);

}  // namespace kv::mls_detail
