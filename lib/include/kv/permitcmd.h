// The allowed command list: up to 50 commands after which the module gives
// a process of an execution role a new role, level and category. The module
// holds the list (ops 62 and 63); data/permitcmd_file mirrors it (mode 0444,
// no backup). While the module holds entries its list is the master and the
// file is not read. Every edit builds the whole new list, loads it into the
// module and then rewrites the file.
#pragma once

#include "kv/policy_records.h"

namespace kv {

inline constexpr const char* kPermitCmdFileName = "permitcmd_file";
inline constexpr int kPermitCmdPathMax = 254;

// What a list is got for (also the validity rules applied).
inline constexpr int kPermitDelete = 0;  // only the path must begin with '/'
inline constexpr int kPermitModify = 1;
inline constexpr int kPermitAdd = 2;
inline constexpr int kPermitRead = 3;

// 0 when the entry may be stored, else -1: the path begins with '/' and can
// stand on a file line (at most 254 characters, no line break, no white
// space at either end); execution role 1, 2 or 3; new role 0/1 with level
// and category 0, 7 (SO) with level 1..7 and category 1, or 6 (SA) with
// level 1..7 and category 2 or a category of type 2. Mode 0 checks only the
// leading '/'.
[[nodiscard]] int permitcmd_entry_valid(int mode, const AllowedCommandEntry* entry);

// List operations on a caller's copy (the padding of stored entries is
// zeroed): -1 for a full list or a listed path (add), an unlisted path
// (modify, delete) or an empty list (delete).
[[nodiscard]] int permitcmd_list_add(const AllowedCommandEntry* entry, AllowedCommandList* list);
[[nodiscard]] int permitcmd_list_modify(const AllowedCommandEntry* entry, AllowedCommandList* list);
[[nodiscard]] int permitcmd_list_delete(const char* path, AllowedCommandList* list);

// The current list: the module's when it holds entries, else the file's
// (path, or data/permitcmd_file for nullptr). A missing file is an empty
// list for add and read; for modify and delete it is -1. A damaged file
// (a bad path line, a second line that is not four ':'-separated numbers, an
// invalid entry) fails the whole read. At most 50 entries are read.
[[nodiscard]] int permitcmd_load_list(int mode, const char* path, AllowedCommandList* out);

// Replaces the file (path, or the default for nullptr) with the header and
// two lines per entry; mode 0444; under the file's list lock (PfListLock,
// kv/pf.h), which a caller that read the list holds since its read. 0; -1
// with errno (22 for a negative count or an entry the reader would refuse,
// 10080 when the file cannot be written, the lock's errno when it is not
// had; the old file then stays).
[[nodiscard]] int permitcmd_write(const char* path, const AllowedCommandList* list);

// The current list for display and the module start: -1 with 10101 when the
// module is not loaded, 22 for no argument.
[[nodiscard]] int permitcmd_read(AllowedCommandList* out);

// The edits: -1 with 10101 when the module is not loaded; -1 for an invalid
// entry or a refused list operation (errno 22), or with the module's errno
// when it refuses the new list (the file is then unchanged). When the module
// took the list but the file cannot be written, -1 with that error, and the
// module gets its previous list back.
[[nodiscard]] int permitcmd_add(const AllowedCommandEntry* entry);
[[nodiscard]] int permitcmd_modify(const AllowedCommandEntry* entry);
[[nodiscard]] int permitcmd_delete(const AllowedCommandEntry* entry);

// Empties the module's list and leaves a file of the header alone; errors
// as for the edits.
[[nodiscard]] int permitcmd_clear();

// The entries permitcmd_file holds, whatever category they name (one
// removed since too), the module aside: 0 (none when the file is missing);
// -1 when it cannot be read or is damaged.
[[nodiscard]] int permitcmd_stored_list(AllowedCommandList* out);

// The whole list replaced, module first, then the file, under the file's
// lock; a file that cannot be written gives the module its previous list
// back. No module state gate. 0; -1 with errno (*refused set, when given,
// for a list the module refused: nothing changed then).
[[nodiscard]] int permitcmd_replace(const AllowedCommandList* list, bool* refused);

// A change killed between the module's load and the file's write undone:
// the module's list made what permitcmd_file holds (a damaged file leaves
// the module as it is). 0; -1 when the module refuses it.
[[nodiscard]] int permitcmd_reload();

}  // namespace kv
