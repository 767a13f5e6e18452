// The log database under <KV_ROOT>/logdbs: the four record writers, the
// rotation of the numbered files, the collection-state files and the log
// index. Database, state and index files are created with mode 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kv/logdb_records.h"

namespace kv {

// Append records to their database in one write, as many as go into file
// 01 before it is larger than MaxLogSize (file 01 is rotated first when it
// already is), so rotation falls where it would with one record at a time.
// A write that fails or falls short is cut back off the file, so a retry
// never leaves part of a record. The number stored (at least 1), or -1.
int save_wtmpx_records(std::span<const UtmpRecord> records);  // index and collection time in front
int save_loginlog_records(std::span<const UtmpRecord> records);
// A line that does not parse counts as stored (0).
int save_sulog_record(const char* line);
int save_syslog_record(const char* line);

// Removes file count, moves each file k - 1 to k, creates an empty file 01:
// 0, or -1 when the new file 01 cannot be made.
int rotate_db_file(const char* path01, int count);

// The state file holds "inode\noffset\n"; it is rewritten in place, so only
// its first two lines count. read: 0 with both values (0, 0 for a missing
// file), -1 for an unreadable or malformed file (values 0, 0).
int write_collect_state(const char* path, int64_t inode, int64_t offset);
int read_collect_state(const char* path, int64_t* inode, int64_t* offset);

// "%d\n" over the start of the index file: 0 or -1.
int write_log_index(const char* path, int32_t value);
// The index after value (1 after kLogIndexMax).
int32_t next_log_index(int32_t value);

// A field of a database line: at most max characters, each TAB, CR and LF
// made '?', so outside text can neither add a field nor start a line, and
// each blank at either end made '?', so the readers' trimming keeps it.
std::string db_field(std::string_view text, std::size_t max);

// Lets go of the database files this process holds open.
void logdb_close_files();

}  // namespace kv
