// The kill deny list: processes that may not be sent certain signals, each
// with a permit for security administrators. The module holds it; acl_kill in
// the data directory mirrors it, one "[KACL]" block per entry (backup
// .acl_kill_bak). The list follows the list-file protocol of
// kv/policy_list.h.
#pragma once

#include <cstdio>
#include <functional>
#include <vector>

#include "kv/policy_records.h"

namespace kv {

inline constexpr const char* kKillFileName = "acl_kill";

// Results: 0 success, -1 with errno. Everything that touches the module
// needs state 0 or 1 (10101 otherwise).

// Loads acl_kill into the module. A malformed line or block, or any entry the
// module refuses (10077 for one already listed), clears the module's kill
// list and fails. 10072 when the file is missing.
[[nodiscard]] int kacl_load();
// A change killed half-way undone: the module's list emptied and acl_kill
// loaded again (policy_list_reload). 0; -1 when the list cannot be emptied.
[[nodiscard]] int kacl_reload();
// Reads one block body after its "[KACL]" line: 0, or -1 with 10073.
[[nodiscard]] int kacl_read_entry(std::FILE* stream, KillAclEntry* entry);
// Writes one block: 0; -1 with 10075 for an entry whose block would not read
// back the same, or when the write fails.
[[nodiscard]] int kacl_write_entry(std::FILE* stream, const KillAclEntry& entry);
[[nodiscard]] int kacl_get_list(std::vector<KillAclEntry>* list, int* count);
[[nodiscard]] int kacl_save();
// A change of the kill list and its save as one step (policy_list_change):
// change runs under the list's write lock after ensure-loaded; a failed save
// puts the module's entries back as they were before the change (not from
// the file: a load re-resolves what it reads) and fails with the save's code.
[[nodiscard]] int kacl_change(const std::function<int()>& change);
// The process must fit its line, the permit be 0 or 1 and the signals name
// at least one table row (else 22); ensure-loaded; 10081 at 1024 entries;
// 10077 already listed.
[[nodiscard]] int kacl_add(const KillAclEntry* entry);
// The same checks; 10076 when the module does not hold the process.
[[nodiscard]] int kacl_modify(const KillAclEntry* entry);
[[nodiscard]] int kacl_delete(const KillAclEntry* entry);

}  // namespace kv
