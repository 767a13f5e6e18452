// The setuid control list: setuid programs that run as root, each with a
// root-process permit. The module holds it; acl_setuid in the data directory
// mirrors it, one "permit:program" line per entry (backup .acl_setuid_bak).
// The list follows the list-file protocol of kv/policy_list.h.
#pragma once

#include <cstdio>
#include <functional>
#include <vector>

#include "kv/policy_records.h"

namespace kv {

inline constexpr const char* kSetuidFileName = "acl_setuid";

// Results: 0 success, -1 with errno. Everything that touches the module
// needs state 0 or 1 (10101 otherwise).

// Loads acl_setuid into the module. A malformed line: the module's setuid
// list is cleared, 10073. An entry the module refuses because its program
// is missing or already listed is skipped; any other refusal clears the list
// and fails with its code. 10072 when the file is missing.
[[nodiscard]] int spacl_load();
// A change killed half-way undone: the module's list emptied and acl_setuid
// loaded again (policy_list_reload). 0; -1 when the list cannot be emptied.
[[nodiscard]] int spacl_reload();
// Ensure-loaded, then the module's list (none and 0 for an empty list); 22
// for missing arguments. The caller owns the vector.
[[nodiscard]] int spacl_get_list(std::vector<SetuidAclEntry>* list, int* count);
// Writes the module's list to acl_setuid.
[[nodiscard]] int spacl_save();
// A change of the setuid list and its save as one step (policy_list_change):
// change runs under the list's write lock after ensure-loaded; a failed save
// puts the module's entries back as they were before the change (not from
// the file: a load re-resolves what it reads) and fails with the save's code.
[[nodiscard]] int spacl_change(const std::function<int()>& change);
// Permit 0 or 1 and an absolute program that fits its line (else 22);
// ensure-loaded; 10081 when the module holds 1024 entries; 10078 program
// missing, 10077 already listed.
[[nodiscard]] int spacl_add(const SetuidAclEntry* entry);
[[nodiscard]] int spacl_modify(const SetuidAclEntry* entry);
// 10076 when the module does not hold the program.
[[nodiscard]] int spacl_delete(const SetuidAclEntry* entry);

// One "permit:program" line (already trimmed) into entry: 0, or -1 (10073).
[[nodiscard]] int spacl_parse_line(const char* line, SetuidAclEntry* entry);

}  // namespace kv
