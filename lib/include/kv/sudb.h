// The su permit list: the security users who may use su, each with an
// applicable mode. The file su_file in the data directory (backup .su_file_bak,
// a mirror of the current file) is the master: every change edits the file,
// loads the edited copy into the module first (unless the module is not
// loaded), then replaces the file.
#pragma once

#include <sys/types.h>

#include "kv/mls_records.h"

namespace kv {

// Results: 0 success, -1 with the code in errno, unless said otherwise.

inline constexpr const char* kSuFileName = "su_file";

// Builds the paths of su_file and .su_file_bak from the KV_ROOT buffer (the
// caller looks the root up first; an operation run before looks it up
// itself); 1.
int sudb_init_paths();
const char* sudb_path();
const char* sudb_backup_path();

// Loads at most 20 entries of the first size bytes of fd into the module:
// the module's result (0 loaded). A size of 0 loads the empty list.
[[nodiscard]] int sudb_load_fd(int fd, off_t size);
// Loads su_file (restored from its backup when missing) into the module and
// copies it to the backup: 10052 for less than one entry, 10060 refused.
[[nodiscard]] int sudb_load_file();
// Empties the list (module first, unless not loaded: 10060 refused).
[[nodiscard]] int sudb_clear();

// An edit killed between the module's load and the file's rename undone:
// the module's list made what su_file holds (restored from its backup when
// missing; none when neither exists). Nothing when the module is not loaded
// (its start loads the file) or the file cannot be read. 0; -1 when the
// module refuses the list. Every open of the list does it first when a
// killed editor left the list's mark (kv/pf.h).
[[nodiscard]] int sudb_reload();

// Edits. 10053 no entry; 10056 a file that is not whole entries; 10060 the
// module refused the new list (file and module unchanged).
// Add: 10057 when the list holds 20 entries; 10058 when a file just restored
// from its backup lists the uid already. With neither file nor backup the new
// file holds the entry alone.
[[nodiscard]] int sudb_add(const SuListEntry* entry);
// Every entry with the uid replaced (a list without it stays as it was).
[[nodiscard]] int sudb_modify(const SuListEntry* entry);
[[nodiscard]] int sudb_delete(const SuListEntry* entry);
// Every entry whose uid is one of uids[0..count) removed; count <= 0 keeps all.
[[nodiscard]] int sudb_delete_many(const int32_t* uids, int count);

// The reader: su_file stays read-locked while a reading lasts. next gives a
// static entry, or nullptr with 10052 at the end (and after it until begin or
// end); find gives the first entry with the uid (errno 0 afterwards).
[[nodiscard]] int sudb_iter_begin();
SuListEntry* sudb_iter_next();
void sudb_iter_end();
SuListEntry* sudb_find(int32_t uid);

}  // namespace kv
