// Whether an id of a role or a category is still named by a rule of the
// file ACLs or the file groups, so a new one never takes it over.
#include <cerrno>
#include <vector>

#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/fgroup.h"

namespace kv {
namespace {

constexpr int32_t kSubjectClassMask = 0x17;

bool names(const std::vector<FileAclRule>& rules, int32_t subject_class, int32_t id) {
  for (const FileAclRule& r : rules)
    if ((r.type & kSubjectClassMask) == subject_class && r.id == id) return true;
  return false;
}

}  // namespace

int acl_subject_named(int32_t subject_class, int32_t id) {
  std::vector<FileAclEntry> acls;
  int count = 0;
  if (facl_get_list(&acls, &count) != 0) return -1;
  for (FileAclEntry& h : acls) {
    std::vector<FileAclRule> rules;
    // One removed since the list was read names nothing; one that cannot
    // be read may still name it.
    if (facl_get(&h, &rules) != 0) {
      if (errno == lerr::kRuleNotExists) continue;
      return -1;
    }
    if (names(rules, subject_class, id)) return 1;
  }
  std::vector<FileGroupEntry> groups;
  if (fgroup_get_list(&groups, &count) != 0) return -1;
  for (FileGroupEntry& g : groups) {
    std::vector<FileAclRule> rules;
    std::vector<FileGroupMember> members;
    if (fgroup_get(&g, &rules, &members) != 0) {
      if (errno == ENOENT) continue;
      return -1;
    }
    if (names(rules, subject_class, id)) return 1;
  }
  return 0;
}

}  // namespace kv
