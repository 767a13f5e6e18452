// Service restriction rules: sets of named rule entries, one set per user
// (type 0), per group (type 1) and one default set (type 2). The module
// holds the sets; data/alsvc_user, data/alsvc_group and data/alsvc_def mirror
// each type (mode 0444, no backup). A type's file is read into the module
// when the module holds no set of that type (module start for users and
// groups, and before every per-type operation).
#pragma once

#include <cstdio>
#include <vector>

#include "kv/policy_records.h"

namespace kv {

// Most entries one set may hold (a file naming more is refused).
inline constexpr int kAlsvcEntryMax = 1024;

// One parsed set: its header and its entries.
struct ServiceRuleNode {
  ServiceRuleSet head{};
  std::vector<ServiceRuleEntry> entries;
};
using ServiceRuleList = std::vector<ServiceRuleNode>;

// The type's file name ("alsvc_user", "alsvc_group", "alsvc_def"), nullptr
// for another type.
const char* alsvc_file_name(int type);

// Parses a file (path, or the type's default for nullptr) into out, in file
// order. A missing file is an empty list and 0; -1 with 10073 for a path that
// is not a regular file or cannot be opened, a line outside a set other than
// "[ALSVC]", a set not closed by "[/ALSVC]" or an invalid set (the sets
// parsed so far stay in out); 22 for another type.
[[nodiscard]] int alsvc_read_file(int type, const char* path, ServiceRuleList* out);

// One set body after its "[ALSVC]" line: the header "id:name:count" and
// count entry lines "name:value1:value2:address". Names are cut to 31 and 15
// characters; the address converts as inet_addr does (a bad one is
// 255.255.255.255). The id and count are digits; the two values are signed
// decimal (an optional leading '-'). 0, or -1 on any missing line or field
// or a number that does not read (out is then unspecified).
[[nodiscard]] int alsvc_read_set(std::FILE* stream, ServiceRuleNode* out);

void alsvc_list_free(ServiceRuleList* list);

// The type's file into the module set by set: a failed read leaves the
// module alone (-1); the first refusal removes every set of the type (-1).
[[nodiscard]] int alsvc_load(int type);

// A change of the type's sets killed half-way undone: the whole file read
// and checked first, then the module's sets of the type made the file's. A
// file that cannot be read or is damaged changes nothing; a set the module
// refuses puts its sets back as they were. 0; -1 with errno (22 for a type
// above 2).
[[nodiscard]] int alsvc_reload(int type);

// The module's sets of the type with their entries, in its order: 0 / -1.
[[nodiscard]] int alsvc_module_sets(int type, ServiceRuleList* out);
// The module's sets of the type made what before holds, in before's order
// (a set put back takes its old place): 0; -1 with the first refusal's errno.
[[nodiscard]] int alsvc_put_back(int type, const ServiceRuleList& before);

// When a killed change left the type's sets marked (kv/pf.h), alsvc_reload;
// then, when the module holds no set of the type, alsvc_load; -1 for a type
// above 2 or when the count or the load fails.
[[nodiscard]] int alsvc_ensure_loaded(int type);

// Type-level operations (the module's answers; 22 for bad arguments).
[[nodiscard]] int alsvc_count_sets(int type);
[[nodiscard]] int alsvc_clear_sets(int type);
[[nodiscard]] int alsvc_list_sets(int type, int n, ServiceRuleSet* buffer);
[[nodiscard]] int alsvc_add_set(int type, const ServiceRuleSet* header, const ServiceRuleEntry* entries);
[[nodiscard]] int alsvc_remove_set(int type, const ServiceRuleSet* header);
[[nodiscard]] int alsvc_get_entries(int type, const ServiceRuleSet* header, ServiceRuleEntry* buffer);
[[nodiscard]] int alsvc_delete_id(int type, int id);

// Replaces the type's file (path, or the default for nullptr) with the
// module's sets, holding the type's list lock and the written file's own
// (PfListLock, kv/pf.h) from the module's read to the rename. -1 (the old
// file stays) when a lock is not had, when the module cannot be read, when
// the default type holds other than one set, or with 10075 when a name holds
// ':' or a line break (the file could not be read back).
[[nodiscard]] int alsvc_write(int type, const char* path);

// Per-type operations: alsvc_ensure_loaded of the type first.
[[nodiscard]] int alsvc_list_user(int n, ServiceRuleSet* buffer);
[[nodiscard]] int alsvc_list_group(int n, ServiceRuleSet* buffer);
[[nodiscard]] int alsvc_list_def(int n, ServiceRuleSet* buffer);
[[nodiscard]] int alsvc_count_user();
[[nodiscard]] int alsvc_count_group();
[[nodiscard]] int alsvc_count_def();
[[nodiscard]] int alsvc_clear_user();
[[nodiscard]] int alsvc_clear_group();
[[nodiscard]] int alsvc_clear_def();
[[nodiscard]] int alsvc_remove_user(const ServiceRuleSet* header);
[[nodiscard]] int alsvc_remove_group(const ServiceRuleSet* header);
[[nodiscard]] int alsvc_remove_def(const ServiceRuleSet* header);
[[nodiscard]] int alsvc_add_user(const ServiceRuleSet* header, const ServiceRuleEntry* entries);
[[nodiscard]] int alsvc_add_group(const ServiceRuleSet* header, const ServiceRuleEntry* entries);
[[nodiscard]] int alsvc_add_def(const ServiceRuleSet* header, const ServiceRuleEntry* entries);
[[nodiscard]] int alsvc_entries_user(const ServiceRuleSet* header, ServiceRuleEntry* buffer);
[[nodiscard]] int alsvc_entries_group(const ServiceRuleSet* header, ServiceRuleEntry* buffer);
[[nodiscard]] int alsvc_entries_def(const ServiceRuleSet* header, ServiceRuleEntry* buffer);
[[nodiscard]] int alsvc_delete_id_user(int id);
[[nodiscard]] int alsvc_delete_id_group(int id);
[[nodiscard]] int alsvc_delete_id_def();  // always id 0

}  // namespace kv
