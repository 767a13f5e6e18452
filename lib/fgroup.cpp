// File groups and acl_fgroup.
#include "kv/fgroup.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/policy_journal.h"
#include "kv/policy_list.h"
#include "kv/syslog_sink.h"

namespace kv {

namespace {

constexpr const char* kOpen = "[FGROUP]";
constexpr const char* kClose = "[/FGROUP]";
// A put-back's placeholder groups: '#' never begins a stored or accepted
// name (fgroup_header_valid, and the file reader skips such lines), so no
// group of a console or of acl_fgroup is taken for one.
constexpr const char* kPlaceholderPrefix = "#put_back_";
// What older put-backs made: an empty group ".put_back_<id>" that guards
// nothing (no rule, no member, off, in the root policy). Left in the module
// by a kill, and saved by the next change of those versions.
constexpr std::string_view kLegacyPlaceholderPrefix = ".put_back_";

bool is_legacy_placeholder(const FileGroupEntry& h) {
  const std::string_view name(h.name, strnlen(h.name, sizeof h.name));
  if (!name.starts_with(kLegacyPlaceholderPrefix)) return false;
  // "%d" of an id 1..512.
  const std::string_view digits = name.substr(kLegacyPlaceholderPrefix.size());
  if (digits.empty() || digits.size() > 3 || digits[0] == '0' ||
      digits.find_first_not_of("0123456789") != std::string_view::npos)
    return false;
  return h.rule_count == 0 && h.member_count == 0 && h.mode == 0 && h.pgroup == 0;
}

int prepare() { return policy_list_prepare(kFileGroupFileName, _sys_count_fgroup, fgroup_load, fgroup_reload); }

int set_code(int err) {
  if (err == ENOENT) return lerr::kFileNotExists;
  if (err == EEXIST) return lerr::kRuleExists;
  if (err == EOVERFLOW) return lerr::kListFull;
  return err;
}

// A group the module refuses because a member's path is gone from the host:
// a load or a mend gives it the members that are there (each one left out
// logged by its path) and goes on with the rest, as a start does; the
// file keeps the members left out (fgroup_save). nullopt when no member is
// gone (the refusal is another one).
std::optional<FileGroupCopy> without_gone(const FileGroupCopy& g, int err) {
  if (err != ENOENT) return std::nullopt;
  FileGroupCopy there = g;
  std::erase_if(there.members, [](const FileGroupMember& m) { return acl_path_target_there(m.path) == 0; });
  if (there.members.size() == g.members.size()) return std::nullopt;
  for (const auto& m : g.members)
    if (acl_path_target_there(m.path) == 0)
      syslog_sink_write(LOG_WARNING,
                        "File Group '%s' [%d]: member '%s' is left out: its path is gone from the host; the file "
                        "keeps it.",
                        g.header.name, g.header.id, m.path);
  there.header.member_count = static_cast<int32_t>(there.members.size());
  return there;
}

// The record's key of a member a load left out of group id.
std::string left_out_key(int32_t id, const FileGroupMember& m) { return std::to_string(id) + ":" + field_str(m.path); }

// Records what there left out of g, which went in under id.
void note_left_out(const FileGroupCopy& g, const FileGroupCopy& there, int32_t id) {
  std::set<std::string> in;
  for (const auto& m : there.members) in.insert(field_str(m.path));
  for (const auto& m : g.members)
    if (!in.contains(field_str(m.path))) policy_left_out_note(kFileGroupFileName, left_out_key(id, m));
}

// The next block of the file as the load sets it (its id as the file gives
// it): 1, 0 at the end of the file, -1 with errno.
int read_block(std::FILE* f, FileGroupCopy* g) {
  char line[kPolicyLineSize];
  if (read_config_line(line, sizeof line, f) == nullptr) return 0;
  if (std::strcmp(line, kOpen) != 0) return err_set(lerr::kRuleFileInvalid);
  FileGroupCopy c;
  if (fgroup_read_entry(f, &c.header, &c.rules, &c.members) != 0) return -1;
  const int32_t id = c.header.id;
  c.header.id = 0;
  if (fgroup_header_valid(c.header) != 1) return err_set(lerr::kAclHeaderInvalid);
  c.header.id = id;
  // A name the host does not know stays -1, which matches no one.
  (void)acl_resolve_uids(c.rules.data(), static_cast<int>(c.rules.size()));
  (void)acl_resolve_gids(c.rules.data(), static_cast<int>(c.rules.size()));
  for (const auto& m : c.members)
    if (fgroup_member_valid(m) != 1) return err_set(lerr::kFileGroupMember);
  *g = std::move(c);
  return 1;
}

// The groups of acl_fgroup under the ids the file gives them (none for a
// missing file): 0; -1 with errno when the file cannot be read, a block is
// invalid, or an id is outside 1..512 or given twice (no ids to keep then).
// The file read stays open in read when given (none for a missing file).
int file_copy(std::vector<FileGroupCopy>* out, UniqueFile* read = nullptr) {
  out->clear();
  UniqueFile f;
  if (policy_list_file_open(kFileGroupFileName, &f) != 0) return -1;
  if (!f) return 0;
  std::vector<bool> used(static_cast<size_t>(kFgroupMaxId) + 1, false);
  for (;;) {
    FileGroupCopy g;
    const int r = read_block(f.get(), &g);
    if (r == 0) {
      if (read != nullptr) *read = std::move(f);
      return 0;
    }
    if (r < 0) return -1;
    const int32_t id = g.header.id;
    if (id < 1 || id > kFgroupMaxId || used[static_cast<size_t>(id)]) return err_set(lerr::kRuleFileInvalid);
    used[static_cast<size_t>(id)] = true;
    out->push_back(std::move(g));
  }
}

// The group's rules and members from the module, sized by the header.
int fetch(FileGroupEntry* h, std::vector<FileAclRule>* rules, std::vector<FileGroupMember>* members) {
  if (h->rule_count < 0 || h->rule_count > kAclMaxRules || h->member_count < 0 ||
      h->member_count > kFgroupMaxMembers)
    return err_set(EOVERFLOW);
  rules->assign(static_cast<size_t>(h->rule_count), FileAclRule{});
  members->assign(static_cast<size_t>(h->member_count), FileGroupMember{});
  if (_sys_get_fgroup_members(h, rules->data(), members->data()) != 0) return -1;
  rules->resize(static_cast<size_t>(h->rule_count));
  members->resize(static_cast<size_t>(h->member_count));
  return 0;
}

}  // namespace

int fgroup_read_member(std::FILE* stream, FileGroupMember* member) {
  if (stream == nullptr || member == nullptr) return err_set(EINVAL);
  FileGroupMember m{};
  char line[kPolicyLineSize];
  if (read_config_line(line, sizeof line, stream) == nullptr || line[0] != '/') return err_set(lerr::kRuleFileInvalid);
  std::memcpy(m.path, line, std::strlen(line));
  int32_t flag = 0;
  if (policy_read_number(stream, 0x7fff, &flag) != 0) return -1;
  m.auto_trace = static_cast<uint16_t>(flag);
  *member = m;
  return 0;
}

int fgroup_read_entry(std::FILE* stream, FileGroupEntry* header, std::vector<FileAclRule>* rules,
                      std::vector<FileGroupMember>* members) {
  if (stream == nullptr || header == nullptr || rules == nullptr || members == nullptr) return err_set(EINVAL);
  FileGroupEntry h{};
  char line[kPolicyLineSize];
  if (policy_read_number(stream, INT32_MAX, &h.id) != 0) return -1;
  if (read_config_line(line, sizeof line, stream) == nullptr || std::strlen(line) > sizeof h.name - 1)
    return err_set(lerr::kRuleFileInvalid);
  std::memcpy(h.name, line, std::strlen(line));
  // Counts are bounded before anything is allocated for them.
  if (policy_read_number(stream, kAclMaxRules, &h.rule_count) != 0 ||
      policy_read_number(stream, kFgroupMaxMembers, &h.member_count) != 0 ||
      policy_read_number(stream, INT32_MAX, &h.mode) != 0 || policy_read_number(stream, INT32_MAX, &h.pgroup) != 0)
    return -1;
  std::vector<FileAclRule> rs(static_cast<size_t>(h.rule_count));
  for (auto& r : rs)
    if (acl_read_subject(stream, &r) != 0) return err_set(lerr::kRuleFileInvalid);
  std::vector<FileGroupMember> ms(static_cast<size_t>(h.member_count));
  for (auto& m : ms)
    if (fgroup_read_member(stream, &m) != 0) return -1;
  if (read_config_line(line, sizeof line, stream) == nullptr || std::strcmp(line, kClose) != 0)
    return err_set(lerr::kRuleFileInvalid);
  *header = h;
  *rules = std::move(rs);
  *members = std::move(ms);
  return 0;
}

namespace {

// The block of a group with these rules and members.
int write_group(std::FILE* stream, FileGroupEntry h, const std::vector<FileAclRule>& rules,
                const std::vector<FileGroupMember>& members) {
  h.rule_count = static_cast<int32_t>(rules.size());
  h.member_count = static_cast<int32_t>(members.size());
  if (fgroup_header_valid(h) != 1) return err_set(lerr::kAclHeaderInvalid);
  std::string text = std::string(kOpen) + '\n' + std::to_string(h.id) + '\n' + h.name + '\n' +
                     std::to_string(h.rule_count) + '\n' + std::to_string(h.member_count) + '\n' +
                     std::to_string(h.mode) + '\n' + std::to_string(h.pgroup) + '\n';
  for (const auto& r : rules) {
    std::string line;
    if (acl_format_rule(r, &line) != 0) return -1;
    text += line;
  }
  for (const auto& m : members) {
    if (fgroup_member_valid(m) != 1) return err_set(lerr::kFileGroupMember);
    text += std::string(m.path) + '\n' + std::to_string(static_cast<int16_t>(m.auto_trace)) + '\n';
  }
  text += std::string(kClose) + '\n';
  if (std::fputs(text.c_str(), stream) == EOF) return err_set(lerr::kRuleFileWrite);
  return 0;
}

// The groups of acl_fgroup as they stand (ids as the file gives them), up
// to the first damaged block; none for a file that cannot be read.
std::vector<FileGroupCopy> file_groups() {
  std::vector<FileGroupCopy> out;
  UniqueFile f;
  if (policy_list_file_open(kFileGroupFileName, &f) != 0 || !f) return out;
  for (FileGroupCopy g; read_block(f.get(), &g) == 1; g = FileGroupCopy()) out.push_back(std::move(g));
  return out;
}

// The members a change took from the module's groups since the list was
// last saved, by group id and path: the module held each, so no load left
// it out, and the file drops it whatever the record proves.
std::mutex g_members_set_mutex;
std::map<int32_t, std::set<std::string>> g_members_removed;
// The ids deleted since then: a group that takes such an id again is
// another one, and gets nothing of the deleted group's block.
std::set<int32_t> g_deleted_ids;

void forget_members_set() {
  const std::lock_guard<std::mutex> hold(g_members_set_mutex);
  g_members_removed.clear();
  g_deleted_ids.clear();
}

// The paths a change took from group id's members.
std::set<std::string> members_removed(int32_t id) {
  const std::lock_guard<std::mutex> hold(g_members_set_mutex);
  const auto it = g_members_removed.find(id);
  return it == g_members_removed.end() ? std::set<std::string>{} : it->second;
}

bool id_deleted(int32_t id) {
  const std::lock_guard<std::mutex> hold(g_members_set_mutex);
  return g_deleted_ids.contains(id);
}

// The members the file keeps for group h beside what the module holds:
// the module's in its order, each member of the file's block of that group
// the module left out because its path is gone from the host (or is back
// since, before the module loads it again) after the member it followed.
// The block is the first of the group's id, as the load gave the ids (a
// rename keeps the id); a replacement of the whole list keeps nothing.
std::vector<FileGroupMember> members_to_keep(const FileGroupEntry& h, const std::vector<FileGroupMember>& held,
                                             const std::vector<FileGroupCopy>& in_file,
                                             const PolicyLeftOut& left_out,
                                             std::set<std::string>* kept) {
  if (policy_whole_change_live(kFileGroupFileName) || id_deleted(h.id)) return held;
  const auto at = std::find_if(in_file.begin(), in_file.end(), [&](const auto& g) { return g.header.id == h.id; });
  if (at == in_file.end()) return held;
  const FileGroupCopy* was = &*at;
  // Looked up once per member: a full group is 1024 of each.
  std::unordered_map<std::string, size_t> place;
  for (size_t i = 0; i < held.size(); ++i) place.try_emplace(field_str(held[i].path), i);
  const auto order = policy_merge_left_out<FileGroupMember>(
      held.size(), was->members,
      [&](const FileGroupMember& m) {
        const auto found = place.find(field_str(m.path));
        return found == place.end() ? static_cast<size_t>(-1) : found->second;
      },
      // Only what the module's load left out: a member the module lost any
      // other way (removed while its path was gone) is no longer the group's.
      // A record that proves nothing keeps every member the module lacks
      // but those a change took from it. A member left out is kept whether
      // its path is back or not: the console never saw it.
      [&, removed = members_removed(h.id)](const FileGroupMember& m) {
        return (!left_out.known || left_out.keys.contains(left_out_key(h.id, m))) &&
               !removed.contains(field_str(m.path));
      });
  std::vector<FileGroupMember> out;
  for (const auto& [in_module, i] : order) {
    out.push_back(in_module ? held[i] : was->members[i]);
    if (!in_module) kept->insert(left_out_key(h.id, was->members[i]));
  }
  return out;
}

}  // namespace

int fgroup_write_entry(std::FILE* stream, const FileGroupEntry& header) {
  if (stream == nullptr) return err_set(EINVAL);
  FileGroupEntry h = header;
  std::vector<FileAclRule> rules;
  std::vector<FileGroupMember> members;
  if (fetch(&h, &rules, &members) != 0) return -1;
  return write_group(stream, h, rules, members);
}

int fgroup_get_list(std::vector<FileGroupEntry>* list, int* count) {
  if (policy_list_get(kFileGroupFileName, _sys_count_fgroup, _sys_list_fgroup, fgroup_load, fgroup_reload, list,
                      count) != 0)
    return -1;
  fgroup_hide_placeholders(*list);
  *count = static_cast<int>(list->size());
  return 0;
}

int fgroup_get(FileGroupEntry* header, std::vector<FileAclRule>* rules, std::vector<FileGroupMember>* members) {
  if (header == nullptr || rules == nullptr || members == nullptr) return err_set(EINVAL);
  const FileGroupEntry asked = *header;
  return policy_entry_read(kFileGroupFileName, _sys_count_fgroup, fgroup_load, fgroup_reload, [&] {
    *header = asked;
    return fgroup_get_listed(header, rules, members);
  });
}

int fgroup_get_listed(FileGroupEntry* header, std::vector<FileAclRule>* rules, std::vector<FileGroupMember>* members) {
  if (header == nullptr || rules == nullptr || members == nullptr) return err_set(EINVAL);
  seam_stop_point("policy_entry_read");
  if (_sys_get_fgroup(header) != 0) return -1;
  // Not a group of anybody's: as if the module held none under that id.
  if (fgroup_is_placeholder(*header)) return err_set(ENOENT);
  return fetch(header, rules, members);
}

int fgroup_save() {
  std::vector<FileGroupCopy> in_file;
  struct Forget {
    ~Forget() {
      const ErrnoGuard keep;
      forget_members_set();
    }
  } forget;
  // The record is read and written under the save's hold, with the list
  // (see facl_save); a replacement of the whole list keeps nothing left
  // out (members_to_keep).
  const PolicyListLock hold(kFileGroupFileName);
  PolicyLeftOut left_out;
  std::set<std::string> kept;
  bool first = true;
  bool record_written = false;
  const int r = policy_list_save_all(
      kFileGroupFileName, _sys_count_fgroup, _sys_list_fgroup,
      [&](std::FILE* f, const FileGroupEntry& listed) {
        // Read under the save's hold, once.
        if (first) {
          if (policy_left_out_read(kFileGroupFileName, &left_out) != 0) return -1;
          in_file = file_groups();
          kept.clear();
          first = false;
        }
        FileGroupEntry h = listed;
        std::vector<FileAclRule> rules;
        std::vector<FileGroupMember> members;
        if (fetch(&h, &rules, &members) != 0) return err_set(lerr::kRuleFileWrite);
        members = members_to_keep(h, members, in_file, left_out, &kept);
        // A block its reader refuses is never written:
        // with what a load left out the group is full.
        if (members.size() > static_cast<size_t>(kFgroupMaxMembers)) return err_set(lerr::kListFull);
        if (write_group(f, h, rules, members) == 0) return 0;
        if (errno == lerr::kAclHeaderInvalid || errno == lerr::kRuleEntryInvalid || errno == lerr::kFileGroupMember)
          return -1;
        return err_set(lerr::kRuleFileWrite);
      },
      [&](std::string_view text) {
        // An empty list has no group to read it with, and its put-back
        // needs the record as it was.
        if (first) {
          if (policy_left_out_read(kFileGroupFileName, &left_out) != 0) return -1;
          first = false;
        }
        if (policy_left_out_write(kFileGroupFileName, kept, text) == 0) {
          record_written = true;
          return 0;
        }
        // A save where no record can be read gets through what stands at
        // the record's name (a whole replacement too): it proves nothing of
        // the new list either, so the next save keeps every entry the
        // module lacks. A record that cannot be written over a readable one
        // is the save's failure: nothing changed.
        if (!left_out.unreadable) return -1;
        syslog_sink_write(LOG_ERR, "The record of what acl_fgroup's load left out cannot be written (errno=%d).",
                          errno);
        return 0;
      });
  const ErrnoGuard keep;
  if (r != 0 && record_written && policy_left_out_put_back(kFileGroupFileName, left_out) != 0)
    syslog_sink_write(LOG_ERR, "The record of what acl_fgroup's load left out cannot be put back (errno=%d); it "
                      "proves nothing of the list now.", errno);
  return r;
}

namespace {

// The paths the module's group of header's id holds that members leave
// out (none for a state switch, which gives the module's own back); nullopt
// when the group cannot be read.
std::optional<std::set<std::string>> members_dropped(const FileGroupEntry& header, const FileGroupMember* members) {
  FileGroupEntry h{};
  h.id = header.id;
  std::vector<FileAclRule> rules;
  std::vector<FileGroupMember> held;
  if (_sys_get_fgroup(&h) != 0 || fetch(&h, &rules, &held) != 0) return std::nullopt;
  std::set<std::string> out;
  for (const auto& m : held) out.insert(field_str(m.path));
  for (int i = 0; i < header.member_count; ++i) out.erase(field_str(members[i].path));
  return out;
}

}  // namespace

int fgroup_set(const FileGroupEntry* header, const FileAclRule* rules, const FileGroupMember* members, int mode) {
  if (header == nullptr || (mode != kFgroupAdd && mode != kFgroupReplace) ||
      (rules == nullptr && header->rule_count > 0) || (members == nullptr && header->member_count > 0))
    return err_set(EINVAL);
  if (prepare() != 0) return -1;
  const bool id_ok = mode == kFgroupAdd ? header->id == 0 : header->id >= 1 && header->id <= kFgroupMaxId;
  if (!id_ok || fgroup_header_valid(*header) != 1) return err_set(lerr::kAclHeaderInvalid);
  const int state = kmod_get_state();
  for (int i = 0; i < header->rule_count; ++i)
    if (acl_rule_valid(rules[i], state) != 1) return err_set(lerr::kRuleEntryInvalid);
  for (int i = 0; i < header->member_count; ++i)
    if (fgroup_member_valid(members[i]) != 1 || acl_path_pattern_valid(members[i].path) != 1)
      return err_set(lerr::kFileGroupMember);
  // A group the module cannot give (none of that id) is the set's own
  // refusal to answer.
  const std::optional<std::set<std::string>> dropped =
      mode == kFgroupReplace ? members_dropped(*header, members) : std::nullopt;
  const int id = _sys_set_fgroup(header, rules, members);
  if (id <= 0) return err_set(set_code(errno));
  if (dropped && !dropped->empty()) {
    const std::lock_guard<std::mutex> hold(g_members_set_mutex);
    g_members_removed[id].insert(dropped->begin(), dropped->end());
  }
  return id;
}

int fgroup_delete(int id) {
  if (id < 1 || id > kFgroupMaxId) return err_set(EINVAL);
  if (prepare() != 0) return -1;
  if (_sys_del_fgroup(id) == 0) {
    const std::lock_guard<std::mutex> hold(g_members_set_mutex);
    g_deleted_ids.insert(id);
    return 0;
  }
  if (errno != ENOENT) return -1;
  // A group of the file the module left out (refused at its load): the
  // save without it is its removal.
  std::vector<FileGroupCopy> in_file;
  if (file_copy(&in_file) == 0)
    for (const auto& g : in_file)
      if (g.header.id == id) return 0;
  return err_set(lerr::kRuleNotExists);
}

namespace {

// The module's groups as they are (no load of the file).
int module_copy(std::vector<FileGroupCopy>* out) {
  out->clear();
  std::vector<FileGroupEntry> headers;
  if (policy_module_list(_sys_count_fgroup, _sys_list_fgroup, headers) != 0) return -1;
  for (const auto& h : headers) {
    FileGroupCopy c;
    c.header = h;
    if (fetch(&c.header, &c.rules, &c.members) != 0) return -1;
    out->push_back(std::move(c));
  }
  return 0;
}

bool same_group(const FileGroupCopy& a, const FileGroupCopy& b) {
  auto same_bytes = [](const auto& x, const auto& y) {
    return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0);
  };
  return std::memcmp(&a.header, &b.header, sizeof a.header) == 0 && same_bytes(a.rules, b.rules) &&
         same_bytes(a.members, b.members);
}

// The group into the module as it was: under its id when id is not 0, else
// as a new group. The id it has then, or -1 with the module's errno.
int set_group(const FileGroupCopy& g, int32_t id) {
  FileGroupEntry h = g.header;
  h.id = id;
  h.rule_count = static_cast<int32_t>(g.rules.size());
  h.member_count = static_cast<int32_t>(g.members.size());
  const int r = _sys_set_fgroup(&h, g.rules.data(), g.members.data());
  return r > 0 ? r : -1;
}

// set_group, and when the module refuses a member's path as gone, again
// with the members that are there.
int set_group_there(const FileGroupCopy& g, int32_t id) {
  const int r = set_group(g, id);
  if (r > 0) return r;
  const std::optional<FileGroupCopy> there = without_gone(g, errno);
  if (!there) return -1;
  const int got = set_group(*there, id);
  if (got > 0) note_left_out(g, *there, got);
  return got;
}

// An empty group named for id: under id when id is not 0, else new.
int set_placeholder(int32_t id, int32_t for_id) {
  FileGroupEntry f{};
  f.id = id;
  std::snprintf(f.name, sizeof f.name, "%s%d", kPlaceholderPrefix, for_id);
  const int r = _sys_set_fgroup(&f, nullptr, nullptr);
  return r > 0 ? r : -1;
}

// Removes every placeholder a put-back left (a refused removal, a kill):
// 0, or -1 with errno when the module refuses one.
int drop_placeholders() {
  std::vector<FileGroupEntry> held;
  if (policy_module_list(_sys_count_fgroup, _sys_list_fgroup, held) != 0) return -1;
  for (const auto& h : held)
    if (fgroup_is_placeholder(h) && _sys_del_fgroup(h.id) != 0) return -1;
  return 0;
}

// Adds g back under its own id. The module hands a new group the lowest
// free id, so the free ids below it hold empty placeholders meanwhile; a
// placeholder the module does not let go stays (and fails the put-back):
// no save writes it and the next change removes it.
int add_under_own_id(const FileGroupCopy& g) {
  std::vector<FileGroupEntry> held;
  if (policy_module_list(_sys_count_fgroup, _sys_list_fgroup, held) != 0) return -1;
  std::vector<bool> used(static_cast<size_t>(kFgroupMaxId) + 2, false);
  for (const auto& h : held)
    if (h.id > 0 && h.id <= kFgroupMaxId) used[static_cast<size_t>(h.id)] = true;
  std::vector<int32_t> fillers;
  int r = 0;
  for (int32_t id = 1; id < g.header.id && r == 0; ++id) {
    if (used[static_cast<size_t>(id)]) continue;
    const int got = set_placeholder(0, id);
    if (got > 0) fillers.push_back(got);
    r = got == id ? 0 : -1;
  }
  if (r == 0 && set_group(g, 0) != g.header.id) r = -1;
  int code = errno;
  for (int32_t id : fillers)
    if (_sys_del_fgroup(id) != 0 && r == 0) {
      r = -1;
      code = errno;
    }
  return r == 0 ? 0 : err_set(code);
}

// Makes the module's groups what copy holds, each under its own id. Never
// empties the module: a step the module refuses is left out, the rest goes
// on, and the put-back fails with the first refusal's errno. A group the
// module no longer takes (a member's path gone from the host) fails it too,
// unless leave_out_gone (a mend from the file): it goes in then with the
// members that are there, and the file keeps the others.
int put_back_changes(const std::vector<FileGroupCopy>& copy, bool leave_out_gone = false) {
  std::vector<FileGroupCopy> now;
  if (module_copy(&now) != 0) return -1;
  auto find = [](const std::vector<FileGroupCopy>& in, int32_t id) -> const FileGroupCopy* {
    for (const auto& g : in)
      if (g.header.id == id) return &g;
    return nullptr;
  };
  int code = 0;
  auto step = [&code](bool ok) {
    if (!ok && code == 0) code = errno != 0 ? errno : EIO;
  };
  // Removals first, so no name is taken twice on the way back.
  for (const auto& g : now)
    if (find(copy, g.header.id) == nullptr) step(_sys_del_fgroup(g.header.id) == 0);
  // A changed group whose old name another changed group still holds waits
  // under its placeholder name until every other one is back.
  std::vector<const FileGroupCopy*> waiting;
  for (const auto& g : copy) {
    const FileGroupCopy* cur = find(now, g.header.id);
    if (cur == nullptr || same_group(*cur, g) ||
        (leave_out_gone ? set_group_there(g, g.header.id) : set_group(g, g.header.id)) > 0)
      continue;
    if (errno == EEXIST && set_placeholder(g.header.id, g.header.id) > 0)
      waiting.push_back(&g);
    else
      step(false);
  }
  for (const FileGroupCopy* g : waiting)
    step((leave_out_gone ? set_group_there(*g, g->header.id) : set_group(*g, g->header.id)) > 0);
  std::vector<const FileGroupCopy*> gone;
  for (const auto& g : copy)
    if (find(now, g.header.id) == nullptr) gone.push_back(&g);
  std::sort(gone.begin(), gone.end(), [](auto* a, auto* b) { return a->header.id < b->header.id; });
  for (const FileGroupCopy* g : gone) {
    if (add_under_own_id(*g) == 0) continue;
    const std::optional<FileGroupCopy> there = leave_out_gone ? without_gone(*g, errno) : std::nullopt;
    const bool added = there && add_under_own_id(*there) == 0;
    if (added) note_left_out(*g, *there, g->header.id);
    step(added);
  }
  return code == 0 ? 0 : err_set(code);
}

// A load of acl_fgroup that keeps the ids the file gives: those are the ids
// the console was shown before the module lost its groups, and the ids a
// kill's mend (fgroup_reload) puts back. The module hands a new group the
// lowest free id, so every free id below a group's own holds a placeholder
// while it goes in (placed once, removed at the end of the file). A block
// whose id cannot be kept (outside 1..512, or given twice) goes in last,
// under a new id, so it takes no id another block of the file holds.
class IdKeepingLoad {
 public:
  int operator()(std::FILE* f) {
    if (!started_ && start() != 0) return -1;
    FileGroupCopy g;
    const int r = read_block(f, &g);
    if (r < 0) return -1;
    if (r == 0) return finish();
    const int32_t id = g.header.id;
    if (id < 1 || id > kFgroupMaxId || taken_[static_cast<size_t>(id)] == kGroup) {
      later_.push_back(std::move(g));
      return 1;
    }
    // A placeholder holds the id already: the group takes its place.
    if (taken_[static_cast<size_t>(id)] == kPlaceholder) {
      if (landed(set_group_there(g, id), id) != 0) return -1;
      taken_[static_cast<size_t>(id)] = kGroup;
      return 1;
    }
    for (int32_t k = filled_ + 1; k < id; ++k) {
      if (taken_[static_cast<size_t>(k)] != kFree) continue;
      if (landed(set_placeholder(0, k), k) != 0) return -1;
      taken_[static_cast<size_t>(k)] = kPlaceholder;
    }
    if (landed(set_group_there(g, 0), id) != 0) return -1;
    taken_[static_cast<size_t>(id)] = kGroup;
    advance();
    return 1;
  }

 private:
  enum Taken : char { kFree, kGroup, kPlaceholder };

  // 0 when the module put it under want; -1 with the load's code.
  static int landed(int got, int32_t want) {
    if (got == want) return 0;
    return err_set(got > 0 ? EIO : set_code(errno));
  }

  // The ids the module holds before the load (none as a rule) are kept
  // from the file's groups.
  int start() {
    started_ = true;
    std::vector<FileGroupEntry> held;
    if (policy_module_list(_sys_count_fgroup, _sys_list_fgroup, held) != 0) return -1;
    for (const auto& h : held)
      if (h.id >= 1 && h.id <= kFgroupMaxId) taken_[static_cast<size_t>(h.id)] = kGroup;
    advance();
    return 0;
  }

  // filled_: every id 1..filled_ is taken.
  void advance() {
    while (filled_ < kFgroupMaxId && taken_[static_cast<size_t>(filled_) + 1] != kFree) ++filled_;
  }

  int finish() {
    for (int32_t id = 1; id <= kFgroupMaxId; ++id)
      if (taken_[static_cast<size_t>(id)] == kPlaceholder && _sys_del_fgroup(id) != 0) return -1;
    for (const auto& g : later_)
      if (set_group_there(g, 0) <= 0) return err_set(set_code(errno));
    return 0;
  }

  bool started_ = false;
  std::vector<Taken> taken_ = std::vector<Taken>(static_cast<size_t>(kFgroupMaxId) + 1, kFree);
  int32_t filled_ = 0;
  std::vector<FileGroupCopy> later_;
};

}  // namespace

bool fgroup_is_placeholder(const FileGroupEntry& header) {
  return std::strncmp(header.name, kPlaceholderPrefix, std::strlen(kPlaceholderPrefix)) == 0 ||
         is_legacy_placeholder(header);
}

void fgroup_hide_placeholders(std::vector<FileGroupEntry>& list) { std::erase_if(list, fgroup_is_placeholder); }

int fgroup_copy_all(std::vector<FileGroupCopy>* out) {
  if (out == nullptr) return err_set(EINVAL);
  out->clear();
  if (prepare() != 0) return -1;
  if (drop_placeholders() != 0) return -1;
  return module_copy(out);
}

int fgroup_put_back(const std::vector<FileGroupCopy>& copy) { return put_back_changes(copy); }

int fgroup_load() { return policy_list_load(kFileGroupFileName, _sys_clear_fgroup, IdKeepingLoad()); }

int fgroup_reload() {
  // The whole file is read and checked before the module is touched, and
  // only what differs from it is changed: the module's list is never
  // emptied on the way. A committed group the module no longer takes (a
  // member's path gone) is left out, as a start's load leaves it out.
  std::vector<FileGroupCopy> copy;
  UniqueFile read;
  if (file_copy(&copy, &read) != 0) return -1;
  std::vector<FileGroupCopy> before;
  if (module_copy(&before) != 0) return -1;
  // A mend is a load: what it leaves out is the list's record anew.
  PolicyLeftOutLoad left_out(kFileGroupFileName);
  if (put_back_changes(copy, true) == 0) {
    // Without its record every save keeps what the module lacks; only an
    // earlier record left standing would drop what this mend left out.
    if (left_out.commit(read ? ::fileno(read.get()) : -1) != 0) {
      syslog_sink_write(LOG_ERR, "The record of what acl_fgroup's load left out cannot be written (errno=%d).", errno);
      if (left_out.stale()) policy_list_mark_keep(kFileGroupFileName);
    }
    return 0;
  }
  // A step the module refused: its groups go back to what they were.
  const int code = errno;
  put_back_changes(before);
  return err_set(code);
}

int fgroup_change(const std::function<int()>& change) {
  // Another list's part of a killed change first: the lists change as one.
  // What cannot be settled now (a damaged file, a stuck writer) is left to
  // this list's own mend and to the other lists' next commands.
  (void)policy_file_settle();  // what is left, its next commands settle
  // Only this change's member lists count at its save.
  forget_members_set();
  struct Forget {
    ~Forget() { forget_members_set(); }
  } forget;
  static constexpr PolicyListOps kOps{kFileGroupFileName, _sys_count_fgroup, fgroup_load, _sys_clear_fgroup, fgroup_save,
                                      fgroup_reload};
  // The module's groups as they were, put back with their ids when the
  // change or its save fails (a load of the file would hand out new ones);
  // nothing is put back before the copy is whole.
  std::optional<std::vector<FileGroupCopy>> before;
  return policy_list_change(
      kOps,
      [&] {
        std::vector<FileGroupCopy> copy;
        if (drop_placeholders() != 0 || module_copy(&copy) != 0) return -1;
        before = std::move(copy);
        return change();
      },
      [&] { return before ? fgroup_put_back(*before) : 0; });
}

}  // namespace kv
