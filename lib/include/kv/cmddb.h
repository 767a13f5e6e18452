// The restricted command list: up to 50 fixed records in cmd_file in the data
// directory (backup .cmd_file_bak, a mirror of the current file), loaded into
// the module as a whole. Every editor loads the new list into the module
// (unless it is not loaded) before the new file replaces the old one, so the
// file mirrors what the module enforces. Editors keep every applicable
// (flag 1) record ahead of every other.
#pragma once

#include "kv/policy_records.h"

namespace kv {

// Results: 0 success, -1 with the code in errno, unless said otherwise.

inline constexpr const char* kRstCmdFileName = "cmd_file";

// Builds the paths of cmd_file and .cmd_file_bak from the KV_ROOT buffer (the
// caller looks the root up first; an operation run before looks it up
// itself); 1.
int cmddb_init_paths();
const char* cmddb_path();
const char* cmddb_backup_path();

// The reader: cmd_file (restored from its backup when missing) stays
// read-locked and cached until cmddb_iter_end. 10043 for less than one
// record, 10046 no memory. read_all gives the process-wide list (at most 50
// records; a longer file's rest is not read), or nullptr.
[[nodiscard]] int cmddb_iter_begin();
RestrictedCommandList* cmddb_read_all();
void cmddb_iter_end();  // errno 0

// The module-start load: 10043 for less than one record; the module's
// refusal as its errno. The file is then copied to the backup.
[[nodiscard]] int cmddb_load();

// Editors. 10044 no entry; 10045 a file that is not whole records; 10048 a
// full list; 10049 a name listed already; 10050 a name not listed; 10051 the
// module refused the new list (file, backup and module unchanged).
[[nodiscard]] int cmddb_add(const RestrictedCommandEntry* entry);
// The record of the entry's name takes the entry's flag; it moves to the end
// of its flag group.
[[nodiscard]] int cmddb_modify(const RestrictedCommandEntry* entry);
// name: at most 63 characters are compared.
[[nodiscard]] int cmddb_delete(const char* name);
[[nodiscard]] int cmddb_clear();
// Replaces the whole file with the list's records (count 0..50, else 22); no
// module load: the caller loads the module itself. The previous file is kept
// in the backup.
[[nodiscard]] int cmddb_write(const RestrictedCommandList* list);
// Replaces the whole list (count 0..50, else 22) in the module and in
// cmd_file, the previous file kept in the backup, under the list's lock. A
// killed editor's change is undone first; one whose mend cannot finish does
// not refuse it. 0; -1 with errno: the module refused the list (*refused
// set when given) or the file could not be written, nothing changed; the
// module took the list and the file could not follow, the module follows
// the file again or the list's mark stays.
[[nodiscard]] int cmddb_replace(const RestrictedCommandList* list, bool* refused);

// A change killed between the module's load and the file's rename undone:
// the module's list made what cmd_file holds (restored from its backup when
// missing; none when neither exists). Nothing when the module is not loaded
// (its start loads the file) or the file cannot be read. 0; -1 when the
// module refuses the list. Every open of the list does it first when a
// killed editor left the list's mark (kv/pf.h).
[[nodiscard]] int cmddb_reload();

}  // namespace kv
