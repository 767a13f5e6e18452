// Policy tables: restricted and allowed commands, the kill deny and setuid
// lists, file ACLs, file groups and the service-rule sets.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kmod_call.h"
#include "kmod_core.h"

namespace kv::kmod {

// When the last path component holds '*', the directory before it is checked instead of the
// pattern. For example, "/usr/bin/x*" stats "/usr/bin" and "/x*" stats "/". Without a '*' the path
// itself must exist; stat follows symbolic links.
bool path_target_exists(const std::string& path) {
  auto slash = path.rfind('/');
  std::string target = path;
  if (slash != std::string::npos && path.find('*', slash) != std::string::npos)
    target = slash == 0 ? "/" : path.substr(0, slash);
  struct stat st {};
  return ::stat(target.c_str(), &st) == 0;
}

namespace {

template <size_t N>
bool absolute_path(const char (&field)[N]) {
  // The field must be terminated within its bounds and start with '/'.
  return terminated(field) && field[0] == '/';
}

template <size_t N>
bool same_path(const char (&a)[N], const char (&b)[N]) {
  // strncmp stops at the first NUL, so bytes after the terminator never make two equal paths
  // differ.
  return std::strncmp(a, b, N) == 0;
}

template <class Vec, class Key>
auto find_by_path(Vec& v, const Key& key) {
  // Linear search returning the first entry whose path matches, or end().
  return std::find_if(v.begin(), v.end(), [&](const auto& e) { return same_path(e.path, key); });
}

}  // namespace

// ---- restricted and allowed commands (ops 26, 62, 63) ----------------------

Reply KmodCore::op_load_rstcmd(Call& c, int) {
  // The count comes from argument 2. A load replaces the whole list, so n = 0 empties it, while
  // any refusal (EINVAL, EOVERFLOW, EFAULT) leaves the old list as it was.
  int32_t n = c.arg(2);
  if (n < 0) return fail(EINVAL);
  if (static_cast<size_t>(n) > kRstCmdCap) return fail(EOVERFLOW);
  auto recs = c.records<RestrictedCommandEntry>(0, static_cast<size_t>(n));
  if (!recs) return fail(EFAULT);
  t_.rst_cmds = std::move(*recs);
  return ok();
}

Reply KmodCore::op_get_permitcmd(Call& c, int) {
  // The caller names no count: as many as its buffer (out_cap) holds.
  return ok(put_list(c, t_.permit_cmds, INT32_MAX));
}

Reply KmodCore::op_load_permitcmd(Call& c, int) {
  // Same rules as the restricted list: the count comes from argument 2, the cap is kPermitCmdCap,
  // and a successful load replaces the whole list.
  int32_t n = c.arg(2);
  if (n < 0) return fail(EINVAL);
  if (static_cast<size_t>(n) > kPermitCmdCap) return fail(EOVERFLOW);
  auto recs = c.records<AllowedCommandEntry>(0, static_cast<size_t>(n));
  if (!recs) return fail(EFAULT);
  t_.permit_cmds = std::move(*recs);
  return ok();
}

// ---- kill deny list (ops 44-49) --------------------------------------------

Reply KmodCore::op_add_kacl(Call& c, int) {
  auto rec = c.record<KillAclEntry>();
  if (!rec) return fail(EFAULT);
  // The path must be terminated and non-empty. The checks run in the order EINVAL, EEXIST,
  // EOVERFLOW, so a duplicate sent to a full list answers EEXIST.
  if (!terminated(rec->path) || rec->path[0] == '\0') return fail(EINVAL);
  if (find_by_path(t_.kill_acl, rec->path) != t_.kill_acl.end()) return fail(EEXIST);
  if (t_.kill_acl.size() >= kKillMax) return fail(EOVERFLOW);
  t_.kill_acl.push_back(*rec);
  return ok();
}

Reply KmodCore::op_mod_kacl(Call& c, int) {
  auto rec = c.record<KillAclEntry>();
  if (!rec) return fail(EFAULT);
  // Matched by path, then the whole entry is replaced, including permit and signals.
  auto it = find_by_path(t_.kill_acl, rec->path);
  if (it == t_.kill_acl.end()) return fail(ENOENT);
  *it = *rec;
  return ok();
}

Reply KmodCore::op_del_kacl(Call& c, int) {
  auto rec = c.record<KillAclEntry>();
  if (!rec) return fail(EFAULT);
  auto it = find_by_path(t_.kill_acl, rec->path);
  if (it == t_.kill_acl.end()) return fail(ENOENT);
  t_.kill_acl.erase(it);
  return ok();
}

Reply KmodCore::op_count_kacl(Call&, int) { return ok(static_cast<int32_t>(t_.kill_acl.size())); }

Reply KmodCore::op_list_kacl(Call& c, int) {
  // The count is argument 2; a negative one is refused before any output is written.
  if (c.arg(2) < 0) return fail(EINVAL);
  return ok(put_list(c, t_.kill_acl, c.arg(2)));
}

Reply KmodCore::op_clear_kacl(Call&, int) {
  t_.kill_acl.clear();
  return ok();
}

// ---- setuid list (ops 50-55) -----------------------------------------------

Reply KmodCore::op_add_spacl(Call& c, int) {
  auto rec = c.record<SetuidAclEntry>();
  if (!rec) return fail(EFAULT);
  // Permit must be 0 or 1 and the path absolute; its target must exist (ENOENT) before the
  // duplicate check, so a missing file is reported even when a matching entry exists.
  if ((rec->permit != 0 && rec->permit != 1) || !absolute_path(rec->path)) return fail(EINVAL);
  if (!path_target_exists(field_text(rec->path))) return fail(ENOENT);
  if (find_by_path(t_.setuid_acl, rec->path) != t_.setuid_acl.end()) return fail(EEXIST);
  if (t_.setuid_acl.size() >= kSetuidMax) return fail(EOVERFLOW);
  t_.setuid_acl.push_back(*rec);
  return ok();
}

Reply KmodCore::op_mod_spacl(Call& c, int) {
  auto rec = c.record<SetuidAclEntry>();
  if (!rec) return fail(EFAULT);
  if (rec->permit != 0 && rec->permit != 1) return fail(EINVAL);
  auto it = find_by_path(t_.setuid_acl, rec->path);
  if (it == t_.setuid_acl.end()) return fail(ENOENT);
  // Only permit changes; the stored entry keeps its own path.
  it->permit = rec->permit;
  return ok();
}

Reply KmodCore::op_del_spacl(Call& c, int) {
  auto rec = c.record<SetuidAclEntry>();
  if (!rec) return fail(EFAULT);
  auto it = find_by_path(t_.setuid_acl, rec->path);
  if (it == t_.setuid_acl.end()) return fail(ENOENT);
  t_.setuid_acl.erase(it);
  return ok();
}

Reply KmodCore::op_count_spacl(Call&, int) { return ok(static_cast<int32_t>(t_.setuid_acl.size())); }

Reply KmodCore::op_list_spacl(Call& c, int) {
  if (c.arg(2) < 0) return fail(EINVAL);
  return ok(put_list(c, t_.setuid_acl, c.arg(2)));
}

Reply KmodCore::op_clear_spacl(Call&, int) {
  t_.setuid_acl.clear();
  return ok();
}

// ---- file ACLs (ops 29-36) -------------------------------------------------

namespace {

bool facl_head_valid(const FileAclEntry& h) {
  // Path absolute and 1..kAclMaxRules rules; an ACL with no rules is refused.
  return absolute_path(h.path) && h.rule_count >= 1 && h.rule_count <= kAclMaxRules;
}

}  // namespace

Reply KmodCore::op_add_facl(Call& c, int) {
  auto head = c.record<FileAclEntry>();
  if (!head) return fail(EFAULT);
  if (!facl_head_valid(*head)) return fail(EINVAL);
  // The rules follow the header at offset sizeof(FileAclEntry), and their count comes from the
  // header.
  auto rules = c.records<FileAclRule>(sizeof(FileAclEntry), static_cast<size_t>(head->rule_count));
  if (!rules) return fail(EFAULT);
  // The rules are read before the file check, so a short input answers EFAULT before a missing
  // path answers ENOENT.
  if (!path_target_exists(field_text(head->path))) return fail(ENOENT);
  if (std::any_of(t_.file_acls.begin(), t_.file_acls.end(),
                  [&](const FileAcl& f) { return same_path(f.head.path, head->path); }))
    return fail(EEXIST);
  if (t_.file_acls.size() >= kFileAclMax) return fail(EOVERFLOW);
  t_.file_acls.push_back(FileAcl{*head, std::move(*rules)});
  return ok();
}

namespace {

template <class Vec>
auto find_facl(Vec& v, const FileAclEntry& head) {
  return std::find_if(v.begin(), v.end(), [&](const auto& f) { return same_path(f.head.path, head.path); });
}

}  // namespace

Reply KmodCore::op_mod_facl(Call& c, int) {
  auto head = c.record<FileAclEntry>();
  if (!head) return fail(EFAULT);
  if (!facl_head_valid(*head)) return fail(EINVAL);
  auto rules = c.records<FileAclRule>(sizeof(FileAclEntry), static_cast<size_t>(head->rule_count));
  if (!rules) return fail(EFAULT);
  auto it = find_facl(t_.file_acls, *head);
  if (it == t_.file_acls.end()) return fail(ENOENT);
  *it = FileAcl{*head, std::move(*rules)};
  return ok();
}

Reply KmodCore::op_del_facl(Call& c, int) {
  auto head = c.record<FileAclEntry>();
  if (!head) return fail(EFAULT);
  auto it = find_facl(t_.file_acls, *head);
  if (it == t_.file_acls.end()) return fail(ENOENT);
  t_.file_acls.erase(it);
  return ok();
}

Reply KmodCore::op_count_facl(Call&, int) { return ok(static_cast<int32_t>(t_.file_acls.size())); }

Reply KmodCore::op_list_facl(Call& c, int) {
  int32_t n = c.arg(2);
  if (n < 0) return fail(EINVAL);
  // Headers only, in the order the ACLs were added; rules come from op_get_facl_rules.
  size_t limit = std::min({static_cast<size_t>(n), t_.file_acls.size(), c.fit(sizeof(FileAclEntry))});
  for (size_t i = 0; i < limit; ++i) c.put(t_.file_acls[i].head);
  return ok(static_cast<int32_t>(limit));
}

Reply KmodCore::op_get_facl(Call& c, int) {
  auto head = c.record<FileAclEntry>();
  if (!head) return fail(EFAULT);
  auto it = find_facl(t_.file_acls, *head);
  if (it == t_.file_acls.end()) return fail(ENOENT);
  if (!c.put(it->head)) return fail(EFAULT);
  return ok();
}

Reply KmodCore::op_get_facl_rules(Call& c, int) {
  auto head = c.record<FileAclEntry>();
  if (!head) return fail(EFAULT);
  auto it = find_facl(t_.file_acls, *head);
  if (it == t_.file_acls.end()) return fail(ENOENT);
  // The true header first, then no more rules than the caller's header
  // said its array holds.
  if (!c.put(it->head)) return fail(EFAULT);
  // The caller's rule_count, clamped to 0..kAclMaxRules, caps the rules sent. For example, a
  // caller that says 3 when 5 are stored gets 3; one that says 10 when 2 are stored gets 2; a
  // negative count gets only the header.
  size_t cap = static_cast<size_t>(std::clamp(head->rule_count, 0, kAclMaxRules));
  size_t n = std::min({cap, it->rules.size(), c.fit(sizeof(FileAclRule))});
  for (size_t i = 0; i < n; ++i) c.put(it->rules[i]);
  return ok();
}

Reply KmodCore::op_clear_facl(Call&, int) {
  t_.file_acls.clear();
  return ok();
}

// ---- file groups (ops 37-43) -----------------------------------------------

Reply KmodCore::op_set_fgroup(Call& c, int) {
  auto head = c.record<FileGroupEntry>();
  if (!head) return fail(EFAULT);
  // Id 0 asks for a new group and 1..kFileGroupIds names an existing one; the name must be
  // non-empty and terminated, and both counts must be within their caps.
  if (head->id < 0 || head->id > kFileGroupIds || !terminated(head->name) || head->name[0] == '\0' ||
      head->rule_count < 0 || head->rule_count > kAclMaxRules || head->member_count < 0 ||
      head->member_count > kFgroupMaxMembers)
    return fail(EINVAL);
  size_t rule_count = static_cast<size_t>(head->rule_count);
  auto rules = c.records<FileAclRule>(sizeof(FileGroupEntry), rule_count);
  // Members follow the rules: with 2 rules they start at sizeof(FileGroupEntry) + 2 *
  // sizeof(FileAclRule).
  auto members = c.records<FileGroupMember>(sizeof(FileGroupEntry) + rule_count * sizeof(FileAclRule),
                                            static_cast<size_t>(head->member_count));
  if (!rules || !members) return fail(EFAULT);
  // Every member must be absolute and exist; the first failure rejects the whole call and nothing
  // is stored.
  for (const auto& m : *members) {
    if (!absolute_path(m.path)) return fail(EINVAL);
    if (!path_target_exists(field_text(m.path))) return fail(ENOENT);
  }
  std::string name = field_text(head->name);
  // A name may only repeat the group's own, so a group can be saved again under its current name.
  for (const auto& [id, g] : t_.file_groups)
    if (id != head->id && field_text(g.head.name) == name) return fail(EEXIST);

  int32_t id = head->id;
  // This op only creates a group when the id is 0, and then gives it the lowest free id. For
  // example, with ids 1, 2 and 4 in use the new group gets 3; with all ids in use it answers
  // EOVERFLOW.
  if (id == 0) {
    // The module hands out the lowest free id.
    for (int32_t cand = 1; cand <= kFileGroupIds && id == 0; ++cand)
      if (!t_.file_groups.contains(cand)) id = cand;
    if (id == 0) return fail(EOVERFLOW);
  } else if (!t_.file_groups.contains(id)) {
    return fail(ENOENT);
  }
  FileGroup g{*head, std::move(*rules), std::move(*members)};
  // The stored header carries the id given out, so it matches the returned value.
  g.head.id = id;
  t_.file_groups[id] = std::move(g);
  return ok(id);
}

Reply KmodCore::op_del_fgroup(Call& c, int) {
  // Argument 2 is the group id.
  if (t_.file_groups.erase(c.arg(2)) == 0) return fail(ENOENT);
  return ok();
}

Reply KmodCore::op_count_fgroup(Call&, int) { return ok(static_cast<int32_t>(t_.file_groups.size())); }

Reply KmodCore::op_list_fgroup(Call& c, int) {
  int32_t n = c.arg(2);
  if (n < 0) return fail(EINVAL);
  // Headers come out in ascending id order, since the groups are kept in a map.
  size_t limit = std::min({static_cast<size_t>(n), t_.file_groups.size(), c.fit(sizeof(FileGroupEntry))});
  size_t i = 0;
  for (const auto& [id, g] : t_.file_groups) {
    if (i == limit) break;
    c.put(g.head);
    ++i;
  }
  return ok(static_cast<int32_t>(i));
}

Reply KmodCore::op_get_fgroup(Call& c, int) {
  auto head = c.record<FileGroupEntry>();
  if (!head) return fail(EFAULT);
  auto it = t_.file_groups.find(head->id);
  if (it == t_.file_groups.end()) return fail(ENOENT);
  if (!c.put(it->second.head)) return fail(EFAULT);
  return ok();
}

Reply KmodCore::op_get_fgroup_members(Call& c, int) {
  auto head = c.record<FileGroupEntry>();
  if (!head) return fail(EFAULT);
  auto it = t_.file_groups.find(head->id);
  if (it == t_.file_groups.end()) return fail(ENOENT);
  const FileGroup& g = it->second;
  if (!c.put(g.head)) return fail(EFAULT);
  // Both caps come from the caller's header, clamped as in op_get_facl_rules; members are written
  // after the rules.
  size_t rule_cap = static_cast<size_t>(std::clamp(head->rule_count, 0, kAclMaxRules));
  size_t member_cap = static_cast<size_t>(std::clamp(head->member_count, 0, kFgroupMaxMembers));
  size_t nr = std::min({rule_cap, g.rules.size(), c.fit(sizeof(FileAclRule))});
  for (size_t i = 0; i < nr; ++i) c.put(g.rules[i]);
  size_t nm = std::min({member_cap, g.members.size(), c.fit(sizeof(FileGroupMember))});
  for (size_t i = 0; i < nm; ++i) c.put(g.members[i]);
  return ok();
}

Reply KmodCore::op_clear_fgroup(Call&, int) {
  t_.file_groups.clear();
  return ok();
}

// ---- service-rule sets (ops 65-88, one number per set type) ----------------

namespace {

template <class Vec>
auto find_set(Vec& v, int32_t id) {
  return std::find_if(v.begin(), v.end(), [&](const auto& s) { return s.head.id == id; });
}

}  // namespace

Reply KmodCore::op_del_alsvc_by_id(Call& c, int type) {
  // The set type comes from the op row's param and indexes services 0..2, so each type has its own
  // ids.
  auto& sets = t_.services[type];
  int32_t id = c.arg(2);
  if (id < 0) return fail(EINVAL);
  auto it = find_set(sets, id);
  if (it == sets.end()) return fail(ENOENT);
  sets.erase(it);
  return ok();
}

Reply KmodCore::op_get_alsvc_entries(Call& c, int type) {
  auto& sets = t_.services[type];
  // Argument 1 is the set id and argument 2 the most entries wanted.
  int32_t id = c.arg(1), n = c.arg(2);
  if (id < 0 || n < 0) return fail(EINVAL);
  auto it = find_set(sets, id);
  if (it == sets.end()) return fail(ENOENT);
  return ok(put_list(c, it->entries, n));
}

Reply KmodCore::op_add_alsvc(Call& c, int type) {
  auto& sets = t_.services[type];
  auto head = c.record<ServiceRuleSet>();
  if (!head) return fail(EFAULT);
  // A set needs 1..kServiceEntryCap entries, a non-negative id and a terminated name.
  if (head->count <= 0 || head->id < 0 || !terminated(head->name)) return fail(EINVAL);
  if (static_cast<size_t>(head->count) > kServiceEntryCap) return fail(EOVERFLOW);
  auto entries = c.records<ServiceRuleEntry>(sizeof(ServiceRuleSet), static_cast<size_t>(head->count));
  if (!entries) return fail(EFAULT);
  // The duplicate check comes after the entries are read, and only within this type; the same id
  // may exist in another type.
  if (find_set(sets, head->id) != sets.end()) return fail(EEXIST);
  if (sets.size() >= kServiceSetCap) return fail(EOVERFLOW);
  sets.push_back(ServiceSet{*head, std::move(*entries)});
  return ok();
}

Reply KmodCore::op_remove_alsvc(Call& c, int type) {
  auto& sets = t_.services[type];
  auto head = c.record<ServiceRuleSet>();
  if (!head) return fail(EFAULT);
  // Only the id of the caller's header is used.
  if (head->id < 0) return fail(EINVAL);
  auto it = find_set(sets, head->id);
  if (it == sets.end()) return fail(ENOENT);
  sets.erase(it);
  return ok();
}

Reply KmodCore::op_clear_alsvc(Call&, int type) {
  t_.services[type].clear();
  return ok();
}

Reply KmodCore::op_count_alsvc(Call&, int type) { return ok(static_cast<int32_t>(t_.services[type].size())); }

Reply KmodCore::op_list_alsvc(Call& c, int type) {
  const auto& sets = t_.services[type];
  int32_t n = c.arg(2);
  if (n < 0) return fail(EINVAL);
  // Headers only, in the order the sets were added.
  size_t limit = std::min({static_cast<size_t>(n), sets.size(), c.fit(sizeof(ServiceRuleSet))});
  for (size_t i = 0; i < limit; ++i) c.put(sets[i].head);
  return ok(static_cast<int32_t>(limit));
}

}  // namespace kv::kmod
