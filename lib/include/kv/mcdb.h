// The security-category database: one tree under ROOT, kept by the module
// and mirrored in mls_cat (backup .mls_cat_bak in the data directory). The
// agent changes the module's list and rewrites the file; the tools edit the
// file and load the edited copy into the module in the same step. ROOT (1)
// and "System Admins" (2) always exist.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "kv/mls_records.h"

namespace kv {

inline constexpr int kCategoryRoot = 1;
inline constexpr int kCategorySysAdmins = 2;
inline constexpr int kCategoryFirstFree = 3;
inline constexpr int kCategoryLast = 127;
inline constexpr int kCategoryMaxDepth = 15;

// The two fixed records.
MlsCategoryEntry mcdb_root_entry();
MlsCategoryEntry mcdb_sysadmins_entry();

// Results: 1 success, -1 failure with the code in errno, unless said
// otherwise. state is the module state; above 1, mcdb_get_all and every
// operation built on it give 0 at once.

// ---- module side (the agent) -----------------------------------------------

// The module's whole list. An empty module is loaded from mls_cat (10024 when
// that fails), and given the two fixed categories when it is still empty.
// -1 with 10022 (a list of one), 10007 (no memory, or a count larger than
// one answer can carry), 10015 (list not readable).
[[nodiscard]] int mcdb_get_all(std::vector<MlsCategoryEntry>& list, int state);
// The module's record of record->cid: 10034 when there is none.
[[nodiscard]] int mcdb_get(MlsCategoryEntry* record, int state);
// 1 when the module's list holds cid, else 10034.
[[nodiscard]] int mcdb_exists(int cid, int state);
// The smallest unused id from 3 to 127; 0 when none; -1 list unreadable.
[[nodiscard]] int mcdb_next_free_id(int state);
// Adding: the caller gives name and type, and in depth and chain the
// PARENT's; the record holds the stored category afterwards. 10041 chain
// full, 10038 / 10034 bad parent (10038 also for a type or chain that
// mcdb_entry_valid refuses), 10040 no free id.
[[nodiscard]] int mcdb_add(MlsCategoryEntry* record, int state);
// Replaces the module's record of record->cid by record: 10038 when record
// is no category (mcdb_entry_valid), 10034 when the module has no such id.
[[nodiscard]] int mcdb_modify(MlsCategoryEntry* record, int state);
// 10039 for ROOT and System Admins.
[[nodiscard]] int mcdb_delete(MlsCategoryEntry* record, int state);
// Module and file back to the two fixed categories (10006 no memory).
[[nodiscard]] int mcdb_create_default();
// Loads records into the module (10020 when refused), then rewrites mls_cat;
// the file's result is not part of the result.
[[nodiscard]] int mcdb_store(const MlsCategoryEntry* records, int count);
// List rewrite of mls_cat: 10016, 10017, 10018.
[[nodiscard]] int mcdb_write_file(const MlsCategoryEntry* records, int count);

// In-memory list edits by cid (append: 10008 no memory).
[[nodiscard]] int mcdb_list_remove(std::vector<MlsCategoryEntry>& list, const MlsCategoryEntry& record);
[[nodiscard]] int mcdb_list_replace(std::vector<MlsCategoryEntry>& list, const MlsCategoryEntry& record);
[[nodiscard]] int mcdb_list_append(std::vector<MlsCategoryEntry>& list, const MlsCategoryEntry& record);

// Loads the first size/56 records read from fd into the module: the load's
// result (0 loaded); -1 for fewer than 56 bytes or a short read.
[[nodiscard]] int mcdb_load_fd(int fd, off_t size);
// A change killed between the module's load and the file's write undone:
// the module's categories made what mls_cat holds (restored from its backup
// when missing). Nothing when the module is not loaded (its start loads the
// file) or the file holds no whole record. 0; -1 when the module refuses the
// file's list. Every read of the module's list does it first when a killed
// writer left the list's mark (kv/pf.h).
[[nodiscard]] int mcdb_reload();
// Loads mls_cat (restored from the backup when missing): 0 / -1.
[[nodiscard]] int mcdb_load_file();

// 1 when e can stand in the tree: depth 0..15, type 1 to 3, and chain ids up
// to chain[depth] at most 127; else 0. Readers index by depth, so nothing
// else is stored.
[[nodiscard]] int mcdb_entry_valid(const MlsCategoryEntry& e);

// Index of the last non-zero entry before the first zero; -1 when chain[0]
// is 0 or none of the 16 is 0.
[[nodiscard]] int mcdb_chain_depth(const uint8_t chain[16]);

// ---- file side (the tools) ------------------------------------------------

// The iterator keeps mls_cat read-locked while it lasts; a missing file is
// restored from the backup, or written with the two fixed categories.
[[nodiscard]] int mcdb_iter_begin();
MlsCategoryEntry* mcdb_iter_next();
void mcdb_iter_end();  // errno 0
MlsCategoryEntry* mcdb_find_id(int cid);
MlsCategoryEntry* mcdb_find_name(const char* name);
// The smallest id from 3 to 127 that the file does not use; -1 when none.
[[nodiscard]] int mcdb_free_id();
// 0 when a category of that depth under parent has exactly that name; 1
// otherwise; -1 for no name.
[[nodiscard]] int mcdb_name_free(int depth, int parent, const char* name);

// Edit rewrites of mls_cat: 1 done, 2 restored from the backup without an
// edit (call again), -1 failure.
[[nodiscard]] int mcdb_write_default();
[[nodiscard]] int mcdb_file_add(const MlsCategoryEntry* record);
// new_parent -1 with a name: rename; a parent without a name: move (with the
// subtree); both: move and rename. parent is the new parent's record.
[[nodiscard]] int mcdb_file_modify(int new_parent, const char* name, MlsCategoryEntry* record, const MlsCategoryEntry* parent);
[[nodiscard]] int mcdb_file_delete(const MlsCategoryEntry* record);

}  // namespace kv
