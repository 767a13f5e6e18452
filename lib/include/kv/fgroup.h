// File groups (ACL policies): a named set of up to 1024 member paths guarded
// by up to 32 subject rules. The module holds them; acl_fgroup in the data
// directory mirrors them, one "[FGROUP]" block per group (backup
// .acl_fgroup_bak). Every load keeps the ids the file gives, so an id the
// console was shown stays that group's across module restarts, loads and
// the mend of a killed change. The list follows the list-file protocol of
// kv/policy_list.h.
#pragma once

#include <cstdio>
#include <functional>
#include <vector>

#include "kv/policy_records.h"

namespace kv {

inline constexpr const char* kFileGroupFileName = "acl_fgroup";
inline constexpr int kFgroupAdd = 1;
inline constexpr int kFgroupReplace = 2;

// Results: 0 success, -1 with errno, unless said otherwise; missing
// arguments give 22. Everything that touches the module needs state 0 or 1
// (10101 otherwise).

// A member's path and flag lines: 0, or -1 (10073).
[[nodiscard]] int fgroup_read_member(std::FILE* stream, FileGroupMember* member);
// Reads one block body after its "[FGROUP]" line: 10073 for an invalid
// block. Rule and member counts above 32 and 1024 are refused before
// anything is allocated.
[[nodiscard]] int fgroup_read_entry(std::FILE* stream, FileGroupEntry* header, std::vector<FileAclRule>* rules,
                      std::vector<FileGroupMember>* members);
// Fetches the group's rules and members from the module and writes its
// block: -1 when the fetch fails or the block would not read back the same.
[[nodiscard]] int fgroup_write_entry(std::FILE* stream, const FileGroupEntry& header);

// Loads acl_fgroup into the module, each group under the id the file gives
// it (a block whose id is outside 1..512 or given twice goes in last, under
// a free id); a group with a member whose path is gone from the host goes
// in with the members that are there (each one left out logged by its
// path). The first invalid block (10073), header (10074), member (10079)
// or refusal (10078, 10077, 10081, else the module's code) empties the
// module's file groups.
[[nodiscard]] int fgroup_load();
// A change killed half-way undone: the module's groups made what acl_fgroup
// holds, each under the id the file gives it (fgroup_put_back); a file whose
// ids are not all 1..512 and distinct is loaded by fgroup_load into an
// emptied list.
// 0; -1 when the module's list cannot be read.
[[nodiscard]] int fgroup_reload();
// The module's file groups, placeholders left out.
[[nodiscard]] int fgroup_get_list(std::vector<FileGroupEntry>* list, int* count);
// The header of header->id, its rules and members.
[[nodiscard]] int fgroup_get(FileGroupEntry* header, std::vector<FileAclRule>* rules, std::vector<FileGroupMember>* members);
// The same for a reader that has just read the list under the list's lock:
// the state gate and ensure-loaded are not done again.
[[nodiscard]] int fgroup_get_listed(FileGroupEntry* header, std::vector<FileAclRule>* rules, std::vector<FileGroupMember>* members);
// Writes every file group of the module to acl_fgroup; 10080 for a group that
// cannot be fetched or written; 10081 for one that would hold more members
// than a load reads. A member of the file's block of a group (the first block of its id,
// not deleted since) that the module left out because its path is gone from
// the host stays in the block, after the member it followed; a replacement
// of the whole list (PolicyWholeChange) keeps none.
[[nodiscard]] int fgroup_save();
// A change of the file group list and its save as one step (policy_list_change):
// change runs under the list's write lock after ensure-loaded; a failed save
// puts the module's groups back as they were, each under its own id
// (fgroup_put_back), and fails with the save's code.
[[nodiscard]] int fgroup_change(const std::function<int()>& change);
// One file group as the module holds it.
struct FileGroupCopy {
  FileGroupEntry header{};
  std::vector<FileAclRule> rules;
  std::vector<FileGroupMember> members;
};
// 1 for an empty group a put-back holds an id with while it adds a group
// under its own id. Its name is one no writer accepts, so a save refuses it
// (10074) and the next change (fgroup_change, fgroup_copy_all) removes it.
// The empty ".put_back_<id>" groups older versions left (no rule, no member,
// off, in the root policy) are placeholders too.
[[nodiscard]] bool fgroup_is_placeholder(const FileGroupEntry& header);
// Leaves the placeholders out of a list: reads show none (fgroup_get_list,
// and fgroup_get answers ENOENT for one), and only a change removes them.
void fgroup_hide_placeholders(std::vector<FileGroupEntry>& list);
// Every file group of the module, whole, in the module's order (after
// ensure-loaded), taken under the list's write lock before a change:
// placeholders a put-back left are removed first. 0 / -1.
[[nodiscard]] int fgroup_copy_all(std::vector<FileGroupCopy>* out);
// Makes the module's file groups what copy holds again, for a change whose
// save failed: groups added since are removed, changed ones set back, removed
// ones added again, each under its own id; groups that did not change are
// not touched, and the module's list is never emptied. A step the module
// refuses (a member gone from the host, a placeholder it does not let go)
// leaves that step out, the others go on, and -1 comes with its errno.
[[nodiscard]] int fgroup_put_back(const std::vector<FileGroupCopy>& copy);

// mode 1 adds (header id 0), mode 2 replaces the group of the header's id
// (1..512); another mode, or missing arrays for counts above 0: 22. 10074 a
// wrong id or header, 10075 a bad rule, 10079 a bad member. The group's id;
// 10078, 10077, 10081 for the module's refusals.
[[nodiscard]] int fgroup_set(const FileGroupEntry* header, const FileAclRule* rules, const FileGroupMember* members, int mode);
// id 1..512 (else 22); 10076 when the module holds none.
[[nodiscard]] int fgroup_delete(int id);

}  // namespace kv
