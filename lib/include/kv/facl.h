// File ACLs: one path (or path pattern) guarded by up to 32 subject rules.
// The module holds them; acl_file in the data directory mirrors them, one
// "[ACL]" block per file ACL (backup .acl_file_bak). The list follows the
// list-file protocol of kv/policy_list.h.
#pragma once

#include <cstdio>
#include <functional>
#include <vector>

#include "kv/policy_records.h"

namespace kv {

inline constexpr const char* kFileAclFileName = "acl_file";

// Results: 0 success, -1 with errno, unless said otherwise; missing
// arguments give 22. Everything that touches the module needs state 0 or 1
// (10101 otherwise).

// The next useful line of stream as a number of at most max: 0, or -1 (10073)
// for anything but decimal digits within range.
[[nodiscard]] int policy_read_number(std::FILE* stream, int32_t max, int32_t* out);

// Reads one block body after its "[ACL]" line: 10073 for an invalid block
// (a rule count outside 1..32 is refused before anything is allocated).
[[nodiscard]] int facl_read_entry(std::FILE* stream, FileAclEntry* header, std::vector<FileAclRule>* rules);
// Writes one block: 10074 for a header the loader would refuse, 10075 for a
// rule that would not read back the same; -1 when the write fails.
[[nodiscard]] int facl_write_entry(std::FILE* stream, const FileAclEntry& header, const std::vector<FileAclRule>& rules);

// Loads acl_file into the module: the first invalid block (10073), header
// (10074) or refusal (10078 path missing, 10077 listed already, else the
// module's code) empties the module's file ACLs. User and group rules get
// the current ids of the names they hold.
[[nodiscard]] int facl_load();
// A change killed half-way undone: the module's list emptied and acl_file
// loaded again (policy_list_reload). 0; -1 when the list cannot be emptied.
[[nodiscard]] int facl_reload();
// 1 when a rule of a file ACL or a file group names the subject of that
// class (0x02 category, 0x04 role) and id, 0 when none does, -1 when the
// module's lists cannot be read.
[[nodiscard]] int acl_subject_named(int32_t subject_class, int32_t id);
[[nodiscard]] int facl_get_list(std::vector<FileAclEntry>* list, int* count);
// The header of header->path and its rules: 10076 when there is none.
[[nodiscard]] int facl_get(FileAclEntry* header, std::vector<FileAclRule>* rules);
// The same for a reader that has just read the list under the list's lock:
// the state gate and ensure-loaded are not done again.
[[nodiscard]] int facl_get_listed(FileAclEntry* header, std::vector<FileAclRule>* rules);
// Writes the module's file ACLs to acl_file; 10080 when one cannot be
// fetched or written. An ACL of the file the module does not hold because
// its path is gone from the host (left out at the load, as the list's
// record says) stays in the file as it stands, after the entry it followed,
// unless it was deleted (facl_delete, facl_clear) since the last save; so
// does one the load left out whose path is back (until the module loads it
// again). Any other ACL the module does not hold goes.
// A replacement of the whole list (PolicyWholeChange) keeps none.
[[nodiscard]] int facl_save();
// Removes every file ACL from the module (_sys_clear_facl); the next save
// keeps none of the file's either.
[[nodiscard]] int facl_clear();
// Deletes the ACLs of policy group pgroup that the file holds, also those
// the module left out (their paths gone from the host): the next save
// drops them. The number of them; -1 with errno when the file cannot be
// read.
[[nodiscard]] int facl_delete_left_out(int32_t pgroup);
// Moves the ACLs of policy group from that the module left out at its load
// to policy group to: the next save writes them so. How many; -1 with errno.
[[nodiscard]] int facl_move_left_out(int32_t from, int32_t to);
// Forgets the deletes since the last save: a change that stops before its
// save keeps nothing of them for a later save.
void facl_forget_deleted();
// A change of the file ACL list and its save as one step (policy_list_change):
// change runs under the list's write lock after ensure-loaded; a failed save
// puts the module's entries back as they were before the change (not from
// the file: a load re-resolves what it reads) and fails with the save's code.
[[nodiscard]] int facl_change(const std::function<int()>& change);
// One file ACL as the module holds it.
struct FileAclCopy {
  FileAclEntry header{};
  std::vector<FileAclRule> rules;
};
// Every file ACL of the module, whole, in its order (after ensure-loaded).
[[nodiscard]] int facl_copy_all(std::vector<FileAclCopy>* out);
// Makes the module's file ACLs what copy holds again, byte for byte: ACLs
// added since removed, changed ones set back, removed ones added again;
// the others are not touched. 0 / -1 with errno.
[[nodiscard]] int facl_put_back(const std::vector<FileAclCopy>& copy);
// 10081 at 4096 file ACLs; 10074 a bad header or path pattern; 10075 a bad
// rule; 10078 path missing; 10077 listed already. rules holds
// header->rule_count rules.
[[nodiscard]] int facl_add(const FileAclEntry* header, const FileAclRule* rules);
// As add without the pattern check; 10076 when the path is not held.
[[nodiscard]] int facl_modify(const FileAclEntry* header, const FileAclRule* rules);
// 10074 a relative path; 10076 not held.
[[nodiscard]] int facl_delete(const FileAclEntry* header);

}  // namespace kv
