// The kill deny list and its file acl_kill.
#include "kv/kacl.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/policy_list.h"

namespace kv {

namespace {

// Each block is five lines, as kacl_write_entry writes them: [KACL], the process path, the permit
// 0 or 1, the signal list, [/KACL].
constexpr const char* kOpen = "[KACL]";
constexpr const char* kClose = "[/KACL]";

// What a block can carry so that it reads back the same: a process on a line
// of its own, a permit of 0 or 1, and at least one named signal.
bool entry_ok(const KillAclEntry* e) {
  return e != nullptr && field_terminated(e->path) && policy_line_text_ok(e->path, kPolicyPathMax) == 1 &&
         (e->permit == 0 || e->permit == 1) && (e->signals & kKillAllSignals) != 0;
}

// Each add, modify and delete calls it before touching the module, handing this list's file name,
// counter, loader and reloader to policy_list_prepare.
int prepare() { return policy_list_prepare(kKillFileName, _sys_count_kacl, kacl_load, kacl_reload); }

// Loads one block into the module: 0 at end of file, 1 for an added entry, -1 otherwise. A line
// other than the opening marker makes the file invalid. A block the module already holds fails as
// kRuleExists, so a duplicate stops the load.
int load_step(std::FILE* f) {
  char line[kPolicyLineSize];
  if (read_config_line(line, sizeof line, f) == nullptr) return 0;
  if (std::strcmp(line, kOpen) != 0) return err_set(lerr::kRuleFileInvalid);
  KillAclEntry e{};
  if (kacl_read_entry(f, &e) != 0) return -1;
  if (_sys_add_kacl(&e) == 0) return 1;
  return err_set(errno == EEXIST ? lerr::kRuleExists : errno);
}

// A block of the file read and checked, no module call.
int check_step(std::FILE* f) {
  char line[kPolicyLineSize];
  if (read_config_line(line, sizeof line, f) == nullptr) return 0;
  if (std::strcmp(line, kOpen) != 0) return err_set(lerr::kRuleFileInvalid);
  KillAclEntry e{};
  return kacl_read_entry(f, &e) == 0 ? 1 : -1;
}

}  // namespace

// Reads the four lines after the opening marker. *entry is written only when all four are valid,
// so a failed read leaves it as it was.
int kacl_read_entry(std::FILE* stream, KillAclEntry* entry) {
  if (stream == nullptr || entry == nullptr) return err_set(EINVAL);
  KillAclEntry e{};
  char line[kPolicyLineSize];
  if (read_config_line(line, sizeof line, stream) == nullptr) return err_set(lerr::kRuleFileInvalid);
  std::memcpy(e.path, line, std::strlen(line));  // at most 1023 characters
  if (read_config_line(line, sizeof line, stream) == nullptr ||
      (std::strcmp(line, "0") != 0 && std::strcmp(line, "1") != 0)) {
    return err_set(lerr::kRuleFileInvalid);
  }
  // line is exactly "0" or "1" here, so permit is 0 or 1.
  e.permit = line[0] - '0';
  if (read_config_line(line, sizeof line, stream) == nullptr || kacl_parse_signals(line, &e.signals) != 0)
    return err_set(lerr::kRuleFileInvalid);
  if (read_config_line(line, sizeof line, stream) == nullptr || std::strcmp(line, kClose) != 0)
    return err_set(lerr::kRuleFileInvalid);
  *entry = e;
  return 0;
}

// Refuses an entry that would not read back the same; any failed print becomes kRuleFileWrite.
int kacl_write_entry(std::FILE* stream, const KillAclEntry& entry) {
  if (stream == nullptr) return err_set(EINVAL);
  if (!entry_ok(&entry)) return err_set(lerr::kRuleEntryInvalid);
  std::string signals;
  kacl_format_signals(entry.signals, &signals);
  if (std::fprintf(stream, "%s\n%s\n%d\n%s\n%s\n", kOpen, entry.path, entry.permit, signals.c_str(), kClose) < 0)
    return err_set(lerr::kRuleFileWrite);
  return 0;
}

int kacl_load() { return policy_list_load(kKillFileName, _sys_clear_kacl, load_step); }

int kacl_reload() {
  // Takes the module's list before the reload, so the function handed to policy_list_reload can
  // put the module back to exactly these records.
  std::vector<KillAclEntry> before;
  if (policy_module_list(_sys_count_kacl, _sys_list_kacl, before) != 0) return -1;
  return policy_list_reload(kKillFileName, _sys_clear_kacl, kacl_load, check_step, [&] {
    return policy_records_put_back(before, _sys_count_kacl, _sys_list_kacl, _sys_del_kacl, _sys_mod_kacl,
                                   _sys_add_kacl);
  });
}

int kacl_get_list(std::vector<KillAclEntry>* list, int* count) {
  return policy_list_get(kKillFileName, _sys_count_kacl, _sys_list_kacl, kacl_load, kacl_reload, list, count);
}

int kacl_save() {
  return policy_list_save_all(kKillFileName, _sys_count_kacl, _sys_list_kacl,
                              [](std::FILE* f, const KillAclEntry& e) { return kacl_write_entry(f, e); });
}

int kacl_add(const KillAclEntry* entry) {
  if (!entry_ok(entry)) return err_set(EINVAL);
  if (prepare() != 0) return -1;
  const int n = _sys_count_kacl();
  if (n < 0) return -1;
  // The count is checked first: a list already holding kAclListMax entries answers kListFull
  // without an add call.
  if (n >= kAclListMax) return err_set(lerr::kListFull);
  if (_sys_add_kacl(entry) == 0) return 0;
  return err_set(errno == EEXIST ? lerr::kRuleExists : errno);
}

int kacl_modify(const KillAclEntry* entry) {
  if (!entry_ok(entry)) return err_set(EINVAL);
  if (prepare() != 0) return -1;
  if (_sys_mod_kacl(entry) == 0) return 0;
  // ENOENT from the module becomes kRuleNotExists; other codes pass through.
  return err_set(errno == ENOENT ? lerr::kRuleNotExists : errno);
}

int kacl_delete(const KillAclEntry* entry) {
  if (entry == nullptr) return err_set(EINVAL);
  if (prepare() != 0) return -1;
  if (_sys_del_kacl(entry) == 0) return 0;
  return err_set(errno == ENOENT ? lerr::kRuleNotExists : errno);
}

int kacl_change(const std::function<int()>& change) {
  static constexpr PolicyListOps kOps{kKillFileName, _sys_count_kacl, kacl_load, _sys_clear_kacl, kacl_save, kacl_reload};
  return policy_records_change(kOps, _sys_list_kacl, _sys_del_kacl, _sys_mod_kacl, _sys_add_kacl, change);
}

}  // namespace kv
