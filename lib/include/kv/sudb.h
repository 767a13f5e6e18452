// The su permit list su_file (backup .su_file_bak in the data directory):
// the security users who may use su, with a mode that switches the permit
// on or off. The file is the master; the module holds a copy.
//
// Here: the paths and the reader. The edits (add, modify, delete, clear)
// and the module load come with the list's editor.
#pragma once

#include "kv/mls_records.h"

namespace kv {

// Builds the paths of su_file and .su_file_bak from the KV_ROOT buffer (the
// caller looks the root up first); 1.
int sudb_init_paths();
const char* sudb_path();
const char* sudb_backup_path();

// The reader keeps su_file read-locked while it lasts; a missing file is
// restored from its backup. begin: 1, or -1 (no file, or not one entry).
int sudb_iter_begin();
// The next entry (a static copy); nullptr at the end (errno 10052), and
// after it until begin or end.
SuListEntry* sudb_iter_next();
// Releases the file; errno 0.
void sudb_iter_end();
// The first entry of uid (a static copy) or nullptr; errno 0 afterwards.
SuListEntry* sudb_find(int uid);

}  // namespace kv
