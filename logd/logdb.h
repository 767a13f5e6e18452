// The log database under <KV_ROOT>/logdbs: the four record writers, the
// rotation of the numbered files, the collection-state files and the log
// index. Database, state and index files are created with mode 0600.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kv/linefollow.h"
#include "kv/logdb_records.h"

namespace kv {

// A collector's state around a store: the source's inode, the offset up
// to which it is stored (from), and the source bytes of one record (unit;
// for a line, the whole line), so that n records stored move it to
// from + n x unit.
struct CollectStep {
  const char* state_path;
  int64_t inode;
  int64_t from;
  int64_t unit;
  const FileId* id = nullptr;  // the source as the state names it (none: not named)
  // False: the state is left naming the block once it is stored, and the
  // caller moves it past the block later (a run of blocks then costs one
  // state write each; a restart settles the last one as after a kill).
  bool settle_after = true;
};

// Append records to their database in one write, as many as go into file
// 01 before it is larger than MaxLogSize (file 01 is rotated first when it
// already is), so rotation falls where it would with one record at a time.
// A write that fails or falls short is cut back off the file, so a retry
// never leaves part of a record. The number stored (at least 1), or -1.
// With a step the collector's state moves with the rows: before the write
// it names the block (see CollectIntent), after it the state is past the
// records stored (unless the step leaves that to its caller: then the
// state still names the block, and is moved past it before file 01 is
// rotated); on a failure it stays at from.
int save_wtmpx_records(std::span<const UtmpRecord> records,
                       const CollectStep* step = nullptr);  // index and collection time in front
int save_loginlog_records(std::span<const UtmpRecord> records, const CollectStep* step = nullptr);
// A line that does not parse counts as stored (0; with a step the state
// moves past it too).
int save_sulog_record(const char* line, const CollectStep* step = nullptr);
int save_syslog_record(const char* line, const CollectStep* step = nullptr);

// Removes file count, moves each file k - 1 to k, creates an empty file 01:
// 0, or -1 when the new file 01 cannot be made.
int rotate_db_file(const char* path01, int count);

// A block of rows on its way into the database, as the state file names it
// while the block is written: the offset before it (from) and after it
// (next), and where it goes (database file 01's inode, its size before the
// block, the block's length). A daemon killed between the rows and the
// state finds it at its next start and settles it (settle_collect_intent),
// so the rows are stored once. (The firewall collector names its
// SecureLog line in the same way: the SecureLog file's inode, its size
// before the line, the line's length.)
struct CollectIntent {
  int64_t from = -1;  // -1: none
  int64_t next = 0;
  int64_t db_inode = 0;
  int64_t db_end = 0;
  int64_t length = 0;
};

// The state file holds "inode\noffset\n", while a block is written a line
// "+from next db_inode db_end length", and then the source's id
// "@device inode length hash" (see FileId), so a restart knows the file
// that the offset belongs to by more than its inode number. It is
// rewritten in place; a text shorter than the one before is padded with a
// line of blanks instead of cut, so a state write is one write. Only the
// first two lines count for the offset. read: 0 with both values (0, 0 for
// a missing file), -1 for an unreadable or malformed file (values 0, 0);
// the block being written in *intent when asked for and a line names one
// that starts at the offset read (from -1 otherwise); the id in *id when
// asked for and present (inode 0 otherwise: an older state file).
int write_collect_state(const char* path, int64_t inode, int64_t offset, const CollectIntent* intent = nullptr,
                        const FileId* id = nullptr);
int read_collect_state(const char* path, int64_t* inode, int64_t* offset, CollectIntent* intent = nullptr,
                       FileId* id = nullptr);
// Whether the block is in the source's database whole: 1 yes; 0 no, and a
// part of it that is there is cut off again (the rows are to be stored
// anew); 0 also when file 01 is no longer the file it went to.
int settle_collect_intent(int source, const CollectIntent& intent);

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

// Once a collection turn: lets go of each state, index or database file
// held open whose name no longer leads to it, or that has a second name or
// another owner now, so its next write takes the name back. While a watch
// on the files and the directories on the way to their names saw nothing,
// that costs one read.
void logdb_check_own_files();
// Whether the held files are watched (false: their names are looked at
// every turn).
bool logdb_names_watched();

}  // namespace kv
