// Security users, categories, the su permit list and user roles.
#include <algorithm>
#include <cerrno>
#include <set>

#include "kmod_call.h"
#include "kmod_core.h"

namespace kv::kmod {

// ---- security users (ops 14-17) --------------------------------------------

Reply KmodCore::op_count_mu(Call&, int) { return ok(static_cast<int32_t>(t_.users.size())); }

// Looks up one security user by the uid in arg 2 and writes the first entry with that uid into the
// reply. An unknown uid answers ESRCH, and a reply room smaller than one entry answers EFAULT.
Reply KmodCore::op_get_mu(Call& c, int) {
  int32_t uid = c.arg(2);
  auto it = std::find_if(t_.users.begin(), t_.users.end(), [&](const MlsUserEntry& u) { return u.uid == uid; });
  if (it == t_.users.end()) return fail(ESRCH);
  if (!c.put(*it)) return fail(EFAULT);
  return ok();
}

// Writes up to arg 2 user entries in table order. put_list also caps the count by the table size
// and by the room out_cap leaves, so ok carries the number actually written: for example, 5 asked
// with 3 held gives 3.
Reply KmodCore::op_list_mu(Call& c, int) {
  if (c.arg(2) < 0) return fail(EINVAL);
  return ok(put_list(c, t_.users, c.arg(2)));
}

// Replaces the whole user table with n records read from the start of the input. n must be
// 1..kUserCap, and short input fails before the old table is touched.
Reply KmodCore::op_load_mu(Call& c, int) {
  int32_t n = c.arg(2);
  if (n <= 0) return fail(EINVAL);
  if (static_cast<size_t>(n) > kUserCap) return fail(EOVERFLOW);
  auto recs = c.records<MlsUserEntry>(0, static_cast<size_t>(n));
  if (!recs) return fail(EFAULT);
  t_.users = std::move(*recs);
  return ok();
}

// ---- categories (ops 18-21) ------------------------------------------------

Reply KmodCore::op_count_mc(Call&, int) { return ok(static_cast<int32_t>(t_.categories.size())); }

// Works like op_get_mu over categories, but a missing cid answers ENOENT rather than ESRCH.
Reply KmodCore::op_get_mc(Call& c, int) {
  int32_t cid = c.arg(2);
  auto it = std::find_if(t_.categories.begin(), t_.categories.end(),
                         [&](const MlsCategoryEntry& m) { return m.cid == cid; });
  if (it == t_.categories.end()) return fail(ENOENT);
  if (!c.put(*it)) return fail(EFAULT);
  return ok();
}

Reply KmodCore::op_list_mc(Call& c, int) {
  if (c.arg(2) < 0) return fail(EINVAL);
  return ok(put_list(c, t_.categories, c.arg(2)));
}

Reply KmodCore::op_load_mc(Call& c, int) {
  int32_t n = c.arg(2);
  if (n <= 0) return fail(EINVAL);
  if (static_cast<size_t>(n) > kCategoryCap) return fail(EOVERFLOW);
  auto recs = c.records<MlsCategoryEntry>(0, static_cast<size_t>(n));
  if (!recs) return fail(EFAULT);
  // Each cid must lie in 1..127 and appear only once, and a repeated cid makes insert report
  // false. Any bad record refuses the whole load and keeps the old table.
  std::set<int32_t> ids;
  for (const auto& m : *recs)
    if (m.cid < 1 || m.cid > 127 || !ids.insert(m.cid).second) return fail(EINVAL);
  t_.categories = std::move(*recs);
  return ok();
}

// ---- su permit list (op 28) ------------------------------------------------

Reply KmodCore::op_load_sulist(Call& c, int) {
  int32_t n = c.arg(2);
  // Unlike the user and category loads, n may be zero, which empties the permit list.
  if (n < 0) return fail(EINVAL);
  if (static_cast<size_t>(n) > kSuListCap) return fail(EOVERFLOW);
  auto recs = c.records<SuListEntry>(0, static_cast<size_t>(n));
  if (!recs) return fail(EFAULT);
  t_.su_list = std::move(*recs);
  return ok();
}

// ---- user roles (ops 89-93) ------------------------------------------------

namespace {

bool role_valid(const UserRoleEntry& r) {
  // A role needs a NUL inside its name field, a non-empty name, an id of at least 1, and at most
  // kRoleMaxMembers uids and at most kRoleMaxMembers gids.
  return terminated(r.name) && r.name[0] != '\0' && r.id >= 1 && r.uid_count <= kRoleMaxMembers &&
         r.gid_count <= kRoleMaxMembers;
}

}  // namespace

Reply KmodCore::op_count_role(Call&, int) { return ok(static_cast<int32_t>(t_.roles.size())); }

Reply KmodCore::op_list_role(Call& c, int) {
  if (c.arg(2) < 0) return fail(EINVAL);
  return ok(put_list(c, t_.roles, c.arg(2)));
}

Reply KmodCore::op_add_role(Call& c, int) {
  int32_t n = c.arg(2);
  if (n < 0) return fail(EINVAL);
  auto recs = c.records<UserRoleEntry>(0, static_cast<size_t>(n));
  if (!recs) return fail(EFAULT);
  // The capacity check counts the roles held plus the ones offered. n of zero passes every check
  // and adds nothing.
  if (t_.roles.size() + recs->size() > kRoleCap) return fail(EOVERFLOW);
  // All or nothing: a name or an id already held, or given twice, refuses
  // the whole call.
  std::set<std::string> names;
  // The sets are seeded with the held roles, so a new record clashes both with the table and with
  // an earlier record of the same batch.
  std::set<int32_t> ids;
  for (const auto& r : t_.roles) {
    names.insert(field_text(r.name));
    ids.insert(r.id);
  }
  for (const auto& r : *recs) {
    if (!role_valid(r)) return fail(EINVAL);
    if (!names.insert(field_text(r.name)).second || !ids.insert(r.id).second) return fail(EEXIST);
  }
  // Appending happens only after every record has passed, so any failure leaves the table
  // unchanged.
  t_.roles.insert(t_.roles.end(), recs->begin(), recs->end());
  return ok();
}

// Deletes one role by name. n of zero succeeds with no change, and any n other than 0 or 1 answers
// EINVAL. field_text takes the name up to its first NUL, or the whole field when it has none.
Reply KmodCore::op_del_role(Call& c, int) {
  int32_t n = c.arg(2);
  if (n == 0) return ok();
  if (n != 1) return fail(EINVAL);
  auto rec = c.record<UserRoleEntry>();
  if (!rec) return fail(EFAULT);
  std::string name = field_text(rec->name);
  auto it = std::find_if(t_.roles.begin(), t_.roles.end(),
                         [&](const UserRoleEntry& r) { return field_text(r.name) == name; });
  if (it == t_.roles.end()) return fail(ENOENT);
  t_.roles.erase(it);
  return ok();
}

// Replaces the role whose name matches, field by field, so the name itself cannot change. Arg 2 is
// only checked for being non-negative.
Reply KmodCore::op_mod_role(Call& c, int) {
  if (c.arg(2) < 0) return fail(EINVAL);
  auto rec = c.record<UserRoleEntry>();
  if (!rec) return fail(EFAULT);
  if (!role_valid(*rec)) return fail(EINVAL);
  std::string name = field_text(rec->name);
  auto it = std::find_if(t_.roles.begin(), t_.roles.end(),
                         [&](const UserRoleEntry& r) { return field_text(r.name) == name; });
  if (it == t_.roles.end()) return fail(ENOENT);
  // The new id may equal the id this role already has, but not the id of any other role.
  for (const auto& r : t_.roles)
    if (&r != &*it && r.id == rec->id) return fail(EEXIST);
  *it = *rec;
  return ok();
}

}  // namespace kv::kmod
