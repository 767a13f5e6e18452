// The setuid control list and its file acl_setuid.
#include "kv/spacl.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/policy_list.h"
#include "kv/syslog_sink.h"

namespace kv {

namespace {

// The same six characters isspace accepts in the C locale, without depending on the current
// locale.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// An absolute program that fits its line and reads back unchanged.
bool program_ok(const SetuidAclEntry& e) {
  // policy_line_text_ok must return exactly 1; any other result rejects the entry.
  return field_terminated(e.path) && e.path[0] == '/' && policy_line_text_ok(e.path, kPolicyPathMax) == 1;
}

// permit must be 0 or 1, the only values spacl_parse_line produces and spacl_save writes.
bool entry_ok(const SetuidAclEntry* e) { return e != nullptr && (e->permit == 0 || e->permit == 1) && program_ok(*e); }

// ENOENT and EEXIST from the module become the library's missing-file and duplicate-rule codes;
// any other errno passes through.
int module_code(int err) {
  if (err == ENOENT) return lerr::kFileNotExists;
  if (err == EEXIST) return lerr::kRuleExists;
  return err;
}

// Returns 0 at end of file, 1 when the line was loaded or skipped, and -1 for an unparsable line
// or another module failure.
int load_step(std::FILE* f) {
  char line[kPolicyLineSize];
  if (read_config_line(line, sizeof line, f) == nullptr) return 0;
  SetuidAclEntry e{};
  if (spacl_parse_line(line, &e) != 0) return -1;
  if (_sys_add_spacl(&e) == 0) return 1;
  // A program gone from the host, or listed twice, drops only its line.
  const int code = module_code(errno);
  if (code == lerr::kFileNotExists)
    syslog_sink_write(LOG_WARNING, "Setuid program '%s' is left out: it is gone from the host.", e.path);
  if (code == lerr::kFileNotExists || code == lerr::kRuleExists) return 1;
  return err_set(code);
}

// A line of the file read and checked, no module call.
int check_step(std::FILE* f) {
  char line[kPolicyLineSize];
  if (read_config_line(line, sizeof line, f) == nullptr) return 0;
  SetuidAclEntry e{};
  // Same 0/1/-1 contract as load_step, but nothing reaches the module.
  return spacl_parse_line(line, &e) == 0 ? 1 : -1;
}

// Add, modify and delete each run this first and stop on a nonzero result.
int prepare() { return policy_list_prepare(kSetuidFileName, _sys_count_spacl, spacl_load, spacl_reload); }

// op returns 0 on success; otherwise its errno is mapped by module_code and recorded through
// err_set.
int changed(int (*op)(const SetuidAclEntry*), const SetuidAclEntry* e) {
  if (op(e) == 0) return 0;
  return err_set(module_code(errno));
}

}  // namespace

// Only the permit side is trimmed. The program is taken exactly as it stands after the first ':',
// so "1: /bin/x" fails on its leading blank.
int spacl_parse_line(const char* line, SetuidAclEntry* entry) {
  if (line == nullptr || entry == nullptr) return err_set(EINVAL);
  const std::string_view s(line);
  const size_t colon = s.find(':');
  if (colon == std::string_view::npos) return err_set(lerr::kRuleFileInvalid);
  std::string_view permit = s.substr(0, colon);
  while (!permit.empty() && is_blank(permit.front())) permit.remove_prefix(1);
  while (!permit.empty() && is_blank(permit.back())) permit.remove_suffix(1);
  const std::string_view program = s.substr(colon + 1);
  // A permit other than exactly "0" or "1", or a program that is empty, does not start with '/' or
  // exceeds kPolicyPathMax, is kRuleFileInvalid.
  if ((permit != "0" && permit != "1") || program.empty() || program.front() != '/' ||
      program.size() > kPolicyPathMax) {
    return err_set(lerr::kRuleFileInvalid);
  }
  // Built in a zeroed local and copied out only once valid, so a failed parse leaves *entry
  // unchanged.
  SetuidAclEntry e{};
  e.permit = permit == "1" ? 1 : 0;
  std::memcpy(e.path, program.data(), program.size());
  *entry = e;
  return 0;
}

int spacl_load() { return policy_list_load(kSetuidFileName, _sys_clear_spacl, load_step); }

int spacl_reload() {
  std::vector<SetuidAclEntry> before;
  // The module's current records are taken first, so the callback given to policy_list_reload can
  // put them back through policy_records_put_back.
  if (policy_module_list(_sys_count_spacl, _sys_list_spacl, before) != 0) return -1;
  return policy_list_reload(kSetuidFileName, _sys_clear_spacl, spacl_load, check_step, [&] {
    return policy_records_put_back(before, _sys_count_spacl, _sys_list_spacl, _sys_del_spacl, _sys_mod_spacl,
                                   _sys_add_spacl);
  });
}

int spacl_get_list(std::vector<SetuidAclEntry>* list, int* count) {
  return policy_list_get(kSetuidFileName, _sys_count_spacl, _sys_list_spacl, spacl_load, spacl_reload, list, count);
}

int spacl_save() {
  return policy_list_save_all(kSetuidFileName, _sys_count_spacl, _sys_list_spacl,
                              [](std::FILE* f, const SetuidAclEntry& e) {
                                // Each entry is checked before it is written as "permit:path"; a
                                // bad one makes the writer return kRuleEntryInvalid.
                                if (!entry_ok(&e)) return err_set(lerr::kRuleEntryInvalid);
                                if (std::fprintf(f, "%d:%s\n", e.permit, e.path) < 0)
                                  return err_set(lerr::kRuleFileWrite);
                                return 0;
                              });
}

int spacl_add(const SetuidAclEntry* entry) {
  if (!entry_ok(entry)) return err_set(EINVAL);
  if (prepare() != 0) return -1;
  const int n = _sys_count_spacl();
  if (n < 0) return -1;
  // A list already holding kAclListMax entries or more refuses the add with kListFull.
  if (n >= kAclListMax) return err_set(lerr::kListFull);
  return changed(_sys_add_spacl, entry);
}

int spacl_modify(const SetuidAclEntry* entry) {
  if (!entry_ok(entry)) return err_set(EINVAL);
  if (prepare() != 0) return -1;
  return changed(_sys_mod_spacl, entry);
}

// Delete checks only the pointer, not the entry's fields.
int spacl_delete(const SetuidAclEntry* entry) {
  if (entry == nullptr) return err_set(EINVAL);
  if (prepare() != 0) return -1;
  if (_sys_del_spacl(entry) == 0) return 0;
  // ENOENT from the module becomes kRuleNotExists; any other errno passes through.
  return err_set(errno == ENOENT ? lerr::kRuleNotExists : errno);
}

int spacl_change(const std::function<int()>& change) {
  static constexpr PolicyListOps kOps{kSetuidFileName, _sys_count_spacl, spacl_load, _sys_clear_spacl, spacl_save, spacl_reload};
  return policy_records_change(kOps, _sys_list_spacl, _sys_del_spacl, _sys_mod_spacl, _sys_add_spacl, change);
}

}  // namespace kv
