// File ACLs and acl_file.
#include "kv/facl.h"

#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/policy_journal.h"
#include "kv/policy_list.h"
#include "kv/syslog_sink.h"

namespace kv {

namespace {

constexpr const char* kOpen = "[ACL]";
constexpr const char* kClose = "[/ACL]";

int prepare() { return policy_list_prepare(kFileAclFileName, _sys_count_facl, facl_load, facl_reload); }

// Decimal digits only, at most max.
bool is_all_digits_within(const char* text, int32_t max, int32_t* out) {
  if (text[0] == '\0') return false;
  long long v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > max) return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

int add_code(int err) {
  if (err == ENOENT) return lerr::kFileNotExists;
  if (err == EEXIST) return lerr::kRuleExists;
  return err;
}

// One block of the file read and checked: 1 read, 0 at the end, -1 on error.
int read_step(std::FILE* f, FileAclEntry* h, std::vector<FileAclRule>* rules) {
  char line[kPolicyLineSize];
  if (read_config_line(line, sizeof line, f) == nullptr) return 0;
  if (std::strcmp(line, kOpen) != 0) return err_set(lerr::kRuleFileInvalid);
  if (facl_read_entry(f, h, rules) != 0) return -1;
  return facl_header_valid(*h) == 1 ? 1 : err_set(lerr::kAclHeaderInvalid);
}

int load_step(std::FILE* f) {
  FileAclEntry h{};
  std::vector<FileAclRule> rules;
  const int r = read_step(f, &h, &rules);
  if (r != 1) return r;
  // A name the host does not know stays -1, which matches no one.
  (void)acl_resolve_uids(rules.data(), static_cast<int>(rules.size()));
  (void)acl_resolve_gids(rules.data(), static_cast<int>(rules.size()));
  if (_sys_add_facl(&h, rules.data()) == 0) return 1;
  // A path gone from the host drops only its ACL, as the setuid list's
  // load drops only its line: the rest of the list goes in.
  if (errno == ENOENT) {
    syslog_sink_write(LOG_WARNING, "File ACL '%s' is left out: its path is gone from the host; the file keeps it.",
                      h.path);
    policy_left_out_note(kFileAclFileName, field_str(h.path));
    return 1;
  }
  return err_set(add_code(errno));
}

// The ACLs deleted since the list was last saved (all: a clear): the save
// drops them from the file also where the module had left them out.
std::mutex g_deleted_mutex;
std::set<std::string> g_deleted;
bool g_all_deleted = false;
// The left-out ACLs a policy group's delete moved since: path, new group.
std::map<std::string, int32_t> g_moved;

void note_deleted(const std::string& path) {
  const std::lock_guard<std::mutex> hold(g_deleted_mutex);
  g_deleted.insert(path);
}

bool deleted(const std::string& path) {
  const std::lock_guard<std::mutex> hold(g_deleted_mutex);
  return g_all_deleted || g_deleted.contains(path);
}

void forget_deleted() {
  const std::lock_guard<std::mutex> hold(g_deleted_mutex);
  g_deleted.clear();
  g_all_deleted = false;
  g_moved.clear();
}

std::optional<int32_t> moved_to(const std::string& path) {
  const std::lock_guard<std::mutex> hold(g_deleted_mutex);
  const auto it = g_moved.find(path);
  if (it == g_moved.end()) return std::nullopt;
  return it->second;
}

// One block of acl_file as it stands: its path and its text.
struct FileBlock {
  std::string path;
  int32_t pgroup = 0;
  std::string text;
  FileAclEntry header{};
  std::vector<FileAclRule> rules;
};

// The blocks of acl_file in its order, each with its text byte for byte
// (the comments before it included), up to the first damaged one. 0; -1
// with errno when the file is there but cannot be read.
int file_blocks(std::vector<FileBlock>* out) {
  out->clear();
  UniqueFile f;
  if (policy_list_file_open(kFileAclFileName, &f) != 0) return -1;
  if (!f) return 0;
  std::string content;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) content.append(buf, n);
  if (std::ferror(f.get())) return err_set(lerr::kRuleFileInvalid);
  if (content.empty()) return 0;
  UniqueFile m(::fmemopen(content.data(), content.size(), "r"));
  if (!m) return -1;
  for (long start = 0;;) {
    FileAclEntry h{};
    std::vector<FileAclRule> rules;
    char line[kPolicyLineSize];
    if (read_config_line(line, sizeof line, m.get()) == nullptr || std::strcmp(line, kOpen) != 0 ||
        facl_read_entry(m.get(), &h, &rules) != 0)
      return 0;
    const long end = std::ftell(m.get());
    if (end < start) return 0;
    out->push_back({field_str(h.path), h.pgroup,
                    content.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)), h,
                    std::move(rules)});
    start = end;
  }
}

// A block of the file read and checked, no module call.
int check_step(std::FILE* f) {
  FileAclEntry h{};
  std::vector<FileAclRule> rules;
  return read_step(f, &h, &rules);
}

// The rules of header from the module.
int fetch_rules(FileAclEntry* header, std::vector<FileAclRule>* rules) {
  if (header->rule_count < 0 || header->rule_count > kAclMaxRules) header->rule_count = kAclMaxRules;
  rules->assign(static_cast<size_t>(header->rule_count), FileAclRule{});
  if (_sys_get_facl_rules(header, rules->data()) != 0) return -1;
  rules->resize(static_cast<size_t>(header->rule_count));
  return 0;
}

// Header, pattern (when asked) and rule checks of an edit.
int check_edit(const FileAclEntry* header, const FileAclRule* rules, bool pattern) {
  if (facl_header_valid(*header) != 1) return err_set(lerr::kAclHeaderInvalid);
  if (pattern && acl_path_pattern_valid(header->path) != 1) return err_set(lerr::kAclHeaderInvalid);
  const int state = kmod_get_state();
  for (int i = 0; i < header->rule_count; ++i)
    if (acl_rule_valid(rules[i], state) != 1) return err_set(lerr::kRuleEntryInvalid);
  return 0;
}

}  // namespace

int policy_read_number(std::FILE* stream, int32_t max, int32_t* out) {
  char line[kPolicyLineSize];
  if (stream == nullptr || out == nullptr || read_config_line(line, sizeof line, stream) == nullptr)
    return err_set(lerr::kRuleFileInvalid);
  if (!is_all_digits_within(line, max, out)) return err_set(lerr::kRuleFileInvalid);
  return 0;
}

int facl_read_entry(std::FILE* stream, FileAclEntry* header, std::vector<FileAclRule>* rules) {
  if (stream == nullptr || header == nullptr || rules == nullptr) return err_set(EINVAL);
  FileAclEntry h{};
  char line[kPolicyLineSize];
  if (read_config_line(line, sizeof line, stream) == nullptr || line[0] != '/')
    return err_set(lerr::kRuleFileInvalid);
  std::memcpy(h.path, line, std::strlen(line));
  int32_t flag = 0;
  if (policy_read_number(stream, kAclMaxRules, &h.rule_count) != 0 || h.rule_count < 1 ||
      policy_read_number(stream, INT32_MAX, &h.mode) != 0 || policy_read_number(stream, 0x7fff, &flag) != 0 ||
      policy_read_number(stream, INT32_MAX, &h.pgroup) != 0) {
    return err_set(lerr::kRuleFileInvalid);
  }
  h.flag = static_cast<uint16_t>(flag);
  std::vector<FileAclRule> rs(static_cast<size_t>(h.rule_count));
  for (auto& r : rs)
    if (acl_read_subject(stream, &r) != 0) return err_set(lerr::kRuleFileInvalid);
  if (read_config_line(line, sizeof line, stream) == nullptr || std::strcmp(line, kClose) != 0)
    return err_set(lerr::kRuleFileInvalid);
  *header = h;
  *rules = std::move(rs);
  return 0;
}

int facl_write_entry(std::FILE* stream, const FileAclEntry& header, const std::vector<FileAclRule>& rules) {
  if (stream == nullptr) return err_set(EINVAL);
  if (facl_header_valid(header) != 1 || rules.size() != static_cast<size_t>(header.rule_count))
    return err_set(lerr::kAclHeaderInvalid);
  std::string text = std::string(kOpen) + '\n' + header.path + '\n' + std::to_string(header.rule_count) + '\n' +
                     std::to_string(header.mode) + '\n' + std::to_string(static_cast<int16_t>(header.flag)) + '\n' +
                     std::to_string(header.pgroup) + '\n';
  for (const auto& r : rules) {
    std::string line;
    if (acl_format_rule(r, &line) != 0) return -1;
    text += line;
  }
  text += std::string(kClose) + '\n';
  if (std::fputs(text.c_str(), stream) == EOF) return err_set(lerr::kRuleFileWrite);
  return 0;
}

int facl_load() { return policy_list_load(kFileAclFileName, _sys_clear_facl, load_step); }

int module_copy_for_reload(std::vector<FileAclCopy>* out);

int facl_reload() {
  std::vector<FileAclCopy> before;
  if (module_copy_for_reload(&before) != 0) return -1;
  return policy_list_reload(kFileAclFileName, _sys_clear_facl, facl_load, check_step,
                            [&] { return facl_put_back(before); });
}

int facl_get_list(std::vector<FileAclEntry>* list, int* count) {
  return policy_list_get(kFileAclFileName, _sys_count_facl, _sys_list_facl, facl_load, facl_reload, list, count);
}

int facl_get(FileAclEntry* header, std::vector<FileAclRule>* rules) {
  if (header == nullptr || rules == nullptr) return err_set(EINVAL);
  const FileAclEntry asked = *header;
  return policy_entry_read(kFileAclFileName, _sys_count_facl, facl_load, facl_reload, [&] {
    *header = asked;
    return facl_get_listed(header, rules);
  });
}

int facl_get_listed(FileAclEntry* header, std::vector<FileAclRule>* rules) {
  if (header == nullptr || rules == nullptr) return err_set(EINVAL);
  seam_stop_point("policy_entry_read");
  if (_sys_get_facl(header) != 0 || fetch_rules(header, rules) != 0)
    return err_set(errno == ENOENT ? lerr::kRuleNotExists : errno);
  return 0;
}

int facl_save() {
  // The record is read and written under the save's hold, with the list:
  // read against the file as the save finds it, written for the text it
  // renames into place. A replacement of the whole list keeps nothing left
  // out.
  const PolicyListLock hold(kFileAclFileName);
  const bool whole = policy_whole_change_live(kFileAclFileName);
  PolicyLeftOut left_out;
  std::set<std::string> kept;
  bool record_written = false;
  const int r = policy_list_save(
      kFileAclFileName,
      [&](std::FILE* f) {
        kept.clear();
        if (policy_left_out_read(kFileAclFileName, &left_out) != 0) return -1;
        std::vector<FileAclEntry> listed;
        if (policy_module_list(_sys_count_facl, _sys_list_facl, listed) != 0) return -1;
        // An ACL the module left out at its load (its path gone from the host)
        // stays in the file, as it stands and where it stood, until it is
        // deleted: it is loaded again once its path is back.
        std::vector<FileBlock> blocks;
        if (file_blocks(&blocks) != 0) return -1;
        // Only what the module's load left out: an ACL the module lost any other
        // way (deleted while its path was gone) is no longer the list's. A
        // record that proves nothing keeps every ACL the module lacks.
        // Looked up once per block: a full list is 4096 of each.
        std::unordered_map<std::string, size_t> at;
        for (size_t i = 0; i < listed.size(); ++i)
          if (listed[i].rule_count > 0) at.try_emplace(field_str(listed[i].path), i);
        const auto order = policy_merge_left_out<FileBlock>(
            listed.size(), blocks,
            [&](const FileBlock& b) {
              const auto found = at.find(b.path);
              return found == at.end() ? static_cast<size_t>(-1) : found->second;
            },
            // Its path may be back before the module is loaded again: kept
            // too. A replacement of the whole list keeps none: the new content
            // is the list.
            [&](const FileBlock& b) {
              return !whole && !deleted(b.path) && (!left_out.known || left_out.keys.contains(b.path));
            });
        // More than a load can give the module again is never stored.
        if (order.size() > static_cast<size_t>(kFaclMax)) return err_set(lerr::kListFull);
        for (const auto& [in_module, i] : order) {
          if (!in_module) {
            kept.insert(blocks[i].path);
            // Its policy group deleted: it goes where the group's live ACLs went.
            if (const std::optional<int32_t> to = moved_to(blocks[i].path)) {
              FileAclEntry h = blocks[i].header;
              h.pgroup = *to;
              if (facl_write_entry(f, h, blocks[i].rules) != 0) return -1;
              continue;
            }
            if (std::fputs(blocks[i].text.c_str(), f) == EOF) return err_set(lerr::kRuleFileWrite);
            continue;
          }
          if (listed[i].rule_count <= 0) continue;
          FileAclEntry h = listed[i];
          std::vector<FileAclRule> rules;
          if (fetch_rules(&h, &rules) != 0) return err_set(lerr::kRuleFileWrite);
          if (facl_write_entry(f, h, rules) != 0) return -1;
        }
        return 0;
      },
      [&](std::string_view text) {
        if (policy_left_out_write(kFileAclFileName, kept, text) == 0) {
          record_written = true;
          return 0;
        }
        // A save where no record can be read gets through what stands at
        // the record's name (a whole replacement too): it proves nothing of
        // the new list either, so the next save keeps every entry the
        // module lacks. A record that cannot be written over a readable one
        // is the save's failure: nothing changed.
        if (!left_out.unreadable) return -1;
        syslog_sink_write(LOG_ERR, "The record of what acl_file's load left out cannot be written (errno=%d).",
                          errno);
        return 0;
      });
  const ErrnoGuard keep;
  if (r != 0 && record_written && policy_left_out_put_back(kFileAclFileName, left_out) != 0)
    syslog_sink_write(LOG_ERR, "The record of what acl_file's load left out cannot be put back (errno=%d); it "
                      "proves nothing of the list now.", errno);
  forget_deleted();
  return r;
}

void facl_forget_deleted() { forget_deleted(); }

int facl_delete_left_out(int32_t pgroup) {
  std::vector<FileBlock> blocks;
  if (file_blocks(&blocks) != 0) return -1;
  int noted = 0;
  for (const FileBlock& b : blocks) {
    if (b.pgroup != pgroup) continue;
    note_deleted(b.path);
    ++noted;
  }
  return noted;
}

int facl_move_left_out(int32_t from, int32_t to) {
  std::vector<FileBlock> blocks;
  if (file_blocks(&blocks) != 0) return -1;
  int noted = 0;
  const std::lock_guard<std::mutex> hold(g_deleted_mutex);
  for (const FileBlock& b : blocks) {
    if (b.pgroup != from) continue;
    g_moved[b.path] = to;
    ++noted;
  }
  return noted;
}

int facl_clear() {
  if (_sys_clear_facl() != 0) return -1;
  const std::lock_guard<std::mutex> hold(g_deleted_mutex);
  g_all_deleted = true;
  return 0;
}

int facl_add(const FileAclEntry* header, const FileAclRule* rules) {
  if (header == nullptr || (rules == nullptr && header->rule_count > 0)) return err_set(EINVAL);
  if (prepare() != 0) return -1;
  const int n = _sys_count_facl();
  if (n < 0) return -1;
  if (n >= kFaclMax) return err_set(lerr::kListFull);
  if (check_edit(header, rules, true) != 0) return -1;
  if (_sys_add_facl(header, rules) == 0) return 0;
  return err_set(add_code(errno));
}

int facl_modify(const FileAclEntry* header, const FileAclRule* rules) {
  if (header == nullptr || (rules == nullptr && header->rule_count > 0)) return err_set(EINVAL);
  if (prepare() != 0) return -1;
  if (check_edit(header, rules, false) != 0) return -1;
  if (_sys_mod_facl(header, rules) == 0) return 0;
  return err_set(errno == ENOENT ? lerr::kRuleNotExists : errno);
}

int facl_delete(const FileAclEntry* header) {
  if (header == nullptr) return err_set(EINVAL);
  if (prepare() != 0) return -1;
  if (header->path[0] != '/') return err_set(lerr::kAclHeaderInvalid);
  if (_sys_del_facl(header) == 0) {
    note_deleted(field_str(header->path));
    return 0;
  }
  if (errno != ENOENT) return -1;
  // An ACL of the file the module left out (its path gone at the load):
  // the save without it is its removal.
  std::vector<FileBlock> blocks;
  if (file_blocks(&blocks) == 0)
    for (const FileBlock& b : blocks)
      if (b.path == field_str(header->path)) {
        note_deleted(field_str(header->path));
        return 0;
      }
  return err_set(lerr::kRuleNotExists);
}

namespace {

constexpr PolicyListOps kFaclOps{kFileAclFileName, _sys_count_facl, facl_load, _sys_clear_facl, facl_save, facl_reload};

// The module's ACLs as they are (no load of the file).
int module_copy(std::vector<FileAclCopy>* out) {
  out->clear();
  std::vector<FileAclEntry> headers;
  if (policy_module_list(_sys_count_facl, _sys_list_facl, headers) != 0) return -1;
  for (const auto& h : headers) {
    FileAclCopy c;
    c.header = h;
    if (fetch_rules(&c.header, &c.rules) != 0) return -1;
    out->push_back(std::move(c));
  }
  return 0;
}

}  // namespace

int module_copy_for_reload(std::vector<FileAclCopy>* out) { return module_copy(out); }

int facl_copy_all(std::vector<FileAclCopy>* out) {
  if (out == nullptr) return err_set(EINVAL);
  out->clear();
  if (prepare() != 0) return -1;
  return module_copy(out);
}

int facl_put_back(const std::vector<FileAclCopy>& copy) {
  std::vector<FileAclCopy> now;
  if (module_copy(&now) != 0) return -1;
  EntryPutBackOps<FileAclCopy> ops{
      [](const FileAclCopy& a, const FileAclCopy& b) {
        return std::strncmp(a.header.path, b.header.path, sizeof a.header.path) == 0;
      },
      [](const FileAclCopy& a, const FileAclCopy& b) {
        return std::memcmp(&a.header, &b.header, sizeof a.header) == 0 && a.rules.size() == b.rules.size() &&
               (a.rules.empty() || std::memcmp(a.rules.data(), b.rules.data(), a.rules.size() * sizeof a.rules[0]) == 0);
      },
      [](const FileAclCopy& e) { return _sys_del_facl(&e.header); },
      [](const FileAclCopy& e) { return _sys_mod_facl(&e.header, e.rules.data()); },
      [](const FileAclCopy& e) { return _sys_add_facl(&e.header, e.rules.data()); }};
  return policy_entries_put_back(copy, now, ops);
}

int facl_change(const std::function<int()>& change) {
  // Another list's part of a killed change first: the lists change as one.
  // What cannot be settled now (a damaged file, a stuck writer) is left to
  // this list's own mend and to the other lists' next commands.
  (void)policy_file_settle();  // what is left, its next commands settle
  // Only this change's deletes count at its save, whatever came before.
  forget_deleted();
  struct Forget {
    ~Forget() { forget_deleted(); }
  } forget;
  // Nothing is put back before the copy is whole.
  std::optional<std::vector<FileAclCopy>> before;
  return policy_list_change(
      kFaclOps,
      [&] {
        std::vector<FileAclCopy> copy;
        if (module_copy(&copy) != 0) return -1;
        before = std::move(copy);
        return change();
      },
      [&] { return before ? facl_put_back(*before) : 0; });
}

}  // namespace kv
