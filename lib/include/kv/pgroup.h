// Policy groups: named bundles under which file ACLs and file groups are
// filed (their headers carry the group's id, 0 for none). They live only in
// policy_group in the data directory, one "id:name" line per group (backup
// .policy_group_bak, the previous version); the module does not hold them.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "kv/policy_list.h"
#include "kv/policy_records.h"

namespace kv {

inline constexpr const char* kPolicyGroupFileName = "policy_group";
inline constexpr int kPolicyGroupNameMax = 31;

// Results: 0 success, -1 with errno, unless said otherwise; missing
// arguments give 22. Every change holds the file's list lock (PfListLock,
// kv/pf.h) from its read to the rename; one not had in time is EWOULDBLOCK.

// The groups of the file in its order (at most 512; a missing file is an
// empty list). 10073 for a file that is no regular file or a line without
// ':', with an id that is not digits, or with an empty name. Names hold at
// most 31 characters and may hold ':'.
[[nodiscard]] int pgroup_read(std::vector<PolicyGroupEntry>* list, int* count);
// Replaces the file with the groups (the previous file kept in the backup).
// 22 for a group whose line would not read back the same (a negative id,
// a name that is empty, too long, holds a line break or ends in
// white space); 10017 when the backup name is no regular file; 10080 when
// the file cannot be written.
[[nodiscard]] int pgroup_write(const PolicyGroupEntry* groups, int count);
// The lowest id of 1..512 no group uses; -1 when all are used.
[[nodiscard]] int pgroup_free_id(const PolicyGroupEntry* groups, int count);
// Adds a group under the lowest free id (10081 when none): the id. The name
// is cut to 31 characters.
[[nodiscard]] int pgroup_add(const char* name);
// 10084 when no group has the id.
[[nodiscard]] int pgroup_rename(int id, const char* name);
// Looks at no other list: a delete that first looks whether anything is
// filed under the group goes through pgroup_delete_unused.
[[nodiscard]] int pgroup_delete(int id);

// File groups and file ACLs name a policy group by its id, so a change that
// decides by one of the three lists and acts on another holds all three
// locks, from the look to the last rename, taken in the one order every
// writer of several of them keeps: file groups, file ACLs, policy groups.
// A lock not had leaves the later ones untaken.
class FilePolicyLocks {
 public:
  FilePolicyLocks();
  // False (errno set) when one of the three was not had.
  [[nodiscard]] bool held() const { return pgroup_.has_value() && pgroup_->held(); }

 private:
  std::optional<PolicyListLock> fgroup_, facl_, pgroup_;
};

// Deletes the group unless in_use finds something filed under it; both
// under one hold of FilePolicyLocks, so nothing filed under the group after
// the look is left naming a deleted group. in_use gives 0 (nothing), 1
// (something: nothing is changed and the result is 1) or -1 with errno (the
// result is -1, nothing changed). 0 deleted; -1 with errno: the locks'
// (EWOULDBLOCK when not had in time), in_use's or pgroup_delete's.
[[nodiscard]] int pgroup_delete_unused(int id, const std::function<int()>& in_use);

}  // namespace kv
