// Policy groups and the policy_group file.
#include "kv/pgroup.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/policy_journal.h"
#include "kv/policy_list.h"

namespace kv {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// One useful line: "id:name"; false for an invalid line.
bool parse_line(std::string_view line, PolicyGroupEntry* out) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view id = line.substr(0, colon);
  while (!id.empty() && is_blank(id.front())) id.remove_prefix(1);
  while (!id.empty() && is_blank(id.back())) id.remove_suffix(1);
  std::string_view name = line.substr(colon + 1);
  if (id.empty() || name.empty() || id.size() > 10) return false;
  long long v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return false;
  PolicyGroupEntry e{};
  e.id = static_cast<int32_t>(v);
  std::memcpy(e.name, name.data(), std::min(name.size(), static_cast<size_t>(kPolicyGroupNameMax)));
  *out = e;
  return true;
}

// A name as it is stored: cut to 31 characters.
std::string stored_name(const char* name) { return std::string(name, strnlen(name, kPolicyGroupNameMax)); }

// Whether the group's line reads back as the group.
bool writable(const PolicyGroupEntry& g) {
  if (g.id < 0 || !field_terminated(g.name)) return false;
  const std::string_view name(g.name);
  return !name.empty() && name.size() <= static_cast<size_t>(kPolicyGroupNameMax) &&
         name.find_first_of("\r\n") == std::string_view::npos && !is_blank(name.back());
}

PolicyGroupEntry* by_id(std::vector<PolicyGroupEntry>& list, int id) {
  auto it = std::find_if(list.begin(), list.end(), [id](const PolicyGroupEntry& g) { return g.id == id; });
  return it == list.end() ? nullptr : &*it;
}

int read_all(std::vector<PolicyGroupEntry>& list) {
  int n = 0;
  return pgroup_read(&list, &n);
}

}  // namespace

int pgroup_read(std::vector<PolicyGroupEntry>* list, int* count) {
  if (list == nullptr || count == nullptr) return err_set(EINVAL);
  list->clear();
  *count = 0;
  PolicyFilePaths paths;
  if (policy_file_paths(kPolicyGroupFileName, &paths) != 0) return -1;
  // A change of the file policy killed half-way is put back first; one
  // that cannot be mended now is read as it is.
  (void)policy_journal_recover(kPolicyGroupFileName);
  UniqueFile f = policy_file_open(paths.file);
  if (!f) return errno == lerr::kRuleFileMissing ? 0 : -1;
  std::vector<PolicyGroupEntry> out;
  char line[kPolicyLineSize];
  while (out.size() < static_cast<size_t>(kPolicyGroupMax) && read_config_line(line, sizeof line, f.get())) {
    PolicyGroupEntry e{};
    if (!parse_line(line, &e)) return err_set(lerr::kRuleFileInvalid);
    out.push_back(e);
  }
  *list = std::move(out);
  *count = static_cast<int>(list->size());
  return 0;
}

int pgroup_write(const PolicyGroupEntry* groups, int count) {
  if (count < 0 || (groups == nullptr && count > 0)) return err_set(EINVAL);
  for (int i = 0; i < count; ++i)
    if (!writable(groups[i])) return err_set(EINVAL);
  PolicyFilePaths paths;
  if (policy_file_paths(kPolicyGroupFileName, &paths) != 0) return -1;
  const PolicyListLock lock(kPolicyGroupFileName);
  if (!lock.held()) return -1;
  if (policy_journal_recover(kPolicyGroupFileName) != 0) return -1;
  return policy_file_write(paths.file, paths.backup, kPolicyFileMode, [&](std::FILE* f) {
    for (int i = 0; i < count; ++i)
      if (std::fprintf(f, "%d:%s\n", groups[i].id, groups[i].name) < 0) return err_set(lerr::kRuleFileWrite);
    return 0;
  });
}

int pgroup_free_id(const PolicyGroupEntry* groups, int count) {
  if (groups == nullptr && count > 0) return err_set(EINVAL);
  for (int id = 1; id <= kPolicyGroupMax; ++id) {
    bool used = false;
    for (int i = 0; i < count && !used; ++i) used = groups[i].id == id;
    if (!used) return id;
  }
  return -1;
}

// The agent and the editing tool both change the file: a change holds its
// lock from the read to the rename, so neither writes over the other.
int pgroup_add(const char* name) {
  if (name == nullptr) return err_set(EINVAL);
  // A killed change of the file policy is settled first, as one.
  (void)policy_file_settle();  // what is left, its next commands settle
  const PolicyListLock lock(kPolicyGroupFileName);
  if (!lock.held()) return -1;
  std::vector<PolicyGroupEntry> list;
  if (read_all(list) != 0) return -1;
  const int id = pgroup_free_id(list.data(), static_cast<int>(list.size()));
  if (id < 0) return err_set(lerr::kListFull);
  PolicyGroupEntry e{};
  e.id = id;
  const std::string n = stored_name(name);
  std::memcpy(e.name, n.data(), n.size());
  list.push_back(e);
  if (pgroup_write(list.data(), static_cast<int>(list.size())) != 0) return -1;
  return id;
}

int pgroup_rename(int id, const char* name) {
  if (name == nullptr) return err_set(EINVAL);
  // A killed change of the file policy is settled first, as one.
  (void)policy_file_settle();  // what is left, its next commands settle
  const PolicyListLock lock(kPolicyGroupFileName);
  if (!lock.held()) return -1;
  std::vector<PolicyGroupEntry> list;
  if (read_all(list) != 0) return -1;
  PolicyGroupEntry* g = by_id(list, id);
  if (g == nullptr) return err_set(lerr::kEntryNotFound);
  std::memset(g->name, 0, sizeof g->name);
  const std::string n = stored_name(name);
  std::memcpy(g->name, n.data(), n.size());
  return pgroup_write(list.data(), static_cast<int>(list.size()));
}

int pgroup_delete(int id) {
  const PolicyListLock lock(kPolicyGroupFileName);
  if (!lock.held()) return -1;
  std::vector<PolicyGroupEntry> list;
  if (read_all(list) != 0) return -1;
  PolicyGroupEntry* g = by_id(list, id);
  if (g == nullptr) return err_set(lerr::kEntryNotFound);
  list.erase(list.begin() + (g - list.data()));
  return pgroup_write(list.data(), static_cast<int>(list.size()));
}

FilePolicyLocks::FilePolicyLocks() {
  fgroup_.emplace(kFileGroupFileName);
  if (!fgroup_->held()) return;
  facl_.emplace(kFileAclFileName);
  if (!facl_->held()) return;
  pgroup_.emplace(kPolicyGroupFileName);
}

int pgroup_delete_unused(int id, const std::function<int()>& in_use) {
  if (!in_use) return err_set(EINVAL);
  const FilePolicyLocks locks;
  if (!locks.held()) return -1;
  const int used = in_use();
  if (used != 0) return used < 0 ? -1 : 1;
  seam_stop_point("pgroup_delete_checked");
  return pgroup_delete(id);
}

}  // namespace kv
