#include "kv/permitcmd.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "kv/syslog_sink.h"
#include "kv/textutil.h"

namespace kv {

namespace {

constexpr int kRoleUxr0 = 0, kRoleUxr = 1, kRoleSa = 6, kRoleSo = 7;
constexpr int kCatSysAdmins = 2;

bool sa_category(int32_t cid) {
  if (cid == kCatSysAdmins) return true;
  if (cid <= 0) return false;
  MlsCategoryEntry cat{};
  cat.cid = cid;
  const int saved = errno;
  const bool found = mcdb_get(&cat, kmod_get_state()) == 1;
  errno = saved;
  return found && cat.type == kCatTypeSysAdmins;
}

AllowedCommandEntry* find(AllowedCommandList& list, const char* path) {
  for (int i = 0; i < list.count; ++i)
    if (std::strncmp(list.entry[i].path, path, sizeof list.entry[i].path) == 0) return &list.entry[i];
  return nullptr;
}

// A copy as it goes to the module and the file: padding zeroed.
AllowedCommandEntry stored(const AllowedCommandEntry& e) {
  AllowedCommandEntry s = e;
  std::memset(s.pad, 0, sizeof s.pad);
  return s;
}

int default_path(std::string& out) {
  char path[2048];
  if (root_path_join(path, sizeof path, "data", kPermitCmdFileName) != 0) return -1;
  out = path;
  return 0;
}

// The entry's second line: exactly four ':'-separated decimal numbers.
bool parse_numbers(const char* line, AllowedCommandEntry& e) {
  int32_t v[4];
  const char* p = line;
  for (int i = 0; i < 4; ++i) {
    const char* colon = std::strchr(p, ':');
    if ((i < 3) != (colon != nullptr)) return false;
    std::string field = colon != nullptr ? std::string(p, colon) : std::string(p);
    if (is_all_digits(field.c_str()) != 1) return false;
    const int saved = errno;
    const int n = parse_decimal(field.c_str());
    errno = saved;
    if (n < 0) return false;
    v[i] = n;
    if (colon != nullptr) p = colon + 1;
  }
  if (v[1] > 127) return false;
  e.exec_role = v[0];
  e.new_role = static_cast<int8_t>(v[1]);
  e.new_level = v[2];
  e.new_cid = v[3];
  return true;
}

// check: the validity rules each entry is read by (kPermitDelete checks
// the path only: a category removed since still reads).
int read_file(int mode, const std::string& path, AllowedCommandList* out, int check = kPermitRead) {
  UniqueFile f = policy_file_open(path);
  if (!f) {
    const bool empty_ok = errno == lerr::kRuleFileMissing && (mode == kPermitAdd || mode == kPermitRead);
    return empty_ok ? 0 : -1;
  }
  char line[1024];
  while (out->count < kPermitCmdMax && read_config_line(line, sizeof line, f.get()) != nullptr) {
    AllowedCommandEntry e{};
    if (line[0] != '/' || std::strlen(line) > static_cast<size_t>(kPermitCmdPathMax)) return err_set(lerr::kRuleFileInvalid);
    std::memcpy(e.path, line, std::strlen(line));
    if (read_config_line(line, sizeof line, f.get()) == nullptr || !parse_numbers(line, e) ||
        permitcmd_entry_valid(check, &e) != 0)
      return err_set(lerr::kRuleFileInvalid);
    out->entry[out->count++] = e;
  }
  return 0;
}

// Loads the new list into the module and, once it took it, the file, under
// the file's lock (the caller holds it). A file that cannot be written fails
// the change, and the module gets its previous list back, so module and file
// agree; a module whose list cannot be read could not get it back, so then
// nothing changes. *refused (when given) says the module refused the list.
int install(const AllowedCommandList& list, bool* refused = nullptr) {
  std::string file;
  if (default_path(file) != 0) return -1;
  AllowedCommandList before{};
  const int n = _sys_get_permitcmd(before.entry, kPermitCmdMax);
  if (n < 0) return -1;
  before.count = std::min(n, kPermitCmdMax);
  // Killed between the module's load and the file's write, the next one to
  // read the list gives the module the file's list again. A whole new list
  // whose mend before could not finish keeps the mark until it is saved.
  if (pf_list_mark(file) != 0) return -1;
  const bool unmended = policy_whole_change_unmended(kPermitCmdFileName);
  if (unmended) pf_list_mark_keep(file);
  if (_sys_load_permitcmd(list.entry, list.count) != 0) {
    if (refused != nullptr) *refused = true;
    return -1;
  }
  if (permitcmd_write(nullptr, &list) != 0) {
    const int err = errno;
    const bool back = _sys_load_permitcmd(before.entry, before.count) == 0;
    if (!back || unmended) pf_list_mark_keep(file);
    syslog_sink_write(LOG_ERR, "%s is not written, the allowed command list %s. [errno=%d]", kPermitCmdFileName,
                      back ? "is put back" : "could not be put back", err);
    return err_set(err);
  }
  pf_list_mark_settle(file);
  return 0;
}

// Body under the write lock of permitcmd_file.
template <class Body>
int locked(Body&& body) {
  std::string file;
  if (default_path(file) != 0) return -1;
  const PfListLock lock(file);
  if (!lock.held()) return -1;
  return body();
}

using ListOp = int (*)(const AllowedCommandEntry*, AllowedCommandList*);

int edit(int mode, const AllowedCommandEntry* entry, ListOp op) {
  if (kmod_get_state() == kModNotLoaded) return err_set(lerr::kModuleNotLoaded);
  if (permitcmd_entry_valid(mode, entry) != 0) return err_set(EINVAL);
  return locked([&] {
    AllowedCommandList list{};
    if (permitcmd_load_list(mode, nullptr, &list) != 0) return -1;
    if (op(entry, &list) != 0) return err_set(EINVAL);
    return install(list);
  });
}

int delete_op(const AllowedCommandEntry* entry, AllowedCommandList* list) {
  return permitcmd_list_delete(entry->path, list);
}

}  // namespace

int permitcmd_entry_valid(int mode, const AllowedCommandEntry* entry) {
  if (entry == nullptr || entry->path[0] != '/') return -1;
  if (mode == kPermitDelete) return 0;
  if (strnlen(entry->path, sizeof entry->path) >= sizeof entry->path ||
      policy_line_text_ok(entry->path, kPermitCmdPathMax) != 1)
    return -1;
  if (entry->exec_role < 1 || entry->exec_role > 3) return -1;
  const int32_t level = entry->new_level, cid = entry->new_cid;
  switch (entry->new_role) {
    case kRoleUxr0:
    case kRoleUxr:
      return level == 0 && cid == 0 ? 0 : -1;
    case kRoleSo:
      return level >= 1 && level <= 7 && cid == 1 ? 0 : -1;
    case kRoleSa:
      return level >= 1 && level <= 7 && sa_category(cid) ? 0 : -1;
    default:
      return -1;
  }
}

int permitcmd_list_add(const AllowedCommandEntry* entry, AllowedCommandList* list) {
  if (entry == nullptr || list == nullptr || list->count < 0 || list->count >= kPermitCmdMax) return -1;
  if (find(*list, entry->path) != nullptr) return -1;
  list->entry[list->count++] = stored(*entry);
  return 0;
}

int permitcmd_list_modify(const AllowedCommandEntry* entry, AllowedCommandList* list) {
  if (entry == nullptr || list == nullptr) return -1;
  AllowedCommandEntry* e = find(*list, entry->path);
  if (e == nullptr) return -1;
  e->exec_role = entry->exec_role;
  e->new_role = entry->new_role;
  e->new_level = entry->new_level;
  e->new_cid = entry->new_cid;
  return 0;
}

int permitcmd_list_delete(const char* path, AllowedCommandList* list) {
  if (path == nullptr || list == nullptr || list->count <= 0) return -1;
  AllowedCommandEntry* e = find(*list, path);
  if (e == nullptr) return -1;
  AllowedCommandEntry* end = list->entry + list->count;
  std::memmove(e, e + 1, static_cast<size_t>(end - e - 1) * sizeof *e);
  list->entry[--list->count] = AllowedCommandEntry{};
  return 0;
}

int permitcmd_stored_list(AllowedCommandList* out) {
  if (out == nullptr) return err_set(EINVAL);
  *out = AllowedCommandList{};
  std::string file;
  if (default_path(file) != 0) return -1;
  const int r = read_file(kPermitRead, file, out, kPermitDelete);
  if (r != 0) *out = AllowedCommandList{};
  return r;
}

int permitcmd_reload() {
  std::string file;
  if (default_path(file) != 0) return -1;
  AllowedCommandList list{};
  // A file that cannot be read or is damaged gives nothing to agree with:
  // the module keeps its list and the mend fails (the mark stays).
  if (read_file(kPermitRead, file, &list) != 0) return -1;
  return _sys_load_permitcmd(list.entry, list.count) == 0 ? 0 : -1;
}

int permitcmd_load_list(int mode, const char* path, AllowedCommandList* out) {
  if (out == nullptr) return err_set(EINVAL);
  *out = AllowedCommandList{};
  std::string own;
  // A killed writer's change is undone first (under this process's own
  // hold, before an edit builds on the list).
  if (default_path(own) != 0 ||
      pf_list_read_prepare({own}, [&] { return policy_list_recover(own, permitcmd_reload); }) != 0)
    return -1;
  // The module's list as one version beside its writers: never a live
  // change's list before its file is written, never while a killed
  // writer's mark is left.
  int n = 0;
  if (pf_list_read(
          {own},
          [&](const std::function<bool()>&) {
            seam_stop_point("policy_entry_read");
            n = _sys_get_permitcmd(out->entry, kPermitCmdMax);
            return n < 0 ? -1 : 0;
          },
          [&] { return policy_read_mend(own, [&] { return policy_list_recover(own, permitcmd_reload); }); }) != 0)
    return -1;
  if (n > 0) {
    out->count = n;
    return 0;
  }
  std::string file = path != nullptr ? path : "";
  if (path == nullptr && default_path(file) != 0) return -1;
  const int r = read_file(mode, file, out);
  if (r != 0) *out = AllowedCommandList{};
  return r;
}

int permitcmd_write(const char* path, const AllowedCommandList* list) {
  if (list == nullptr || list->count < 0 || list->count > kPermitCmdMax) return err_set(EINVAL);
  for (int i = 0; i < list->count; ++i)
    if (permitcmd_entry_valid(kPermitRead, &list->entry[i]) != 0) return err_set(EINVAL);
  std::string file = path != nullptr ? path : "";
  if (path == nullptr && default_path(file) != 0) return -1;
  // Whatever file it is, its writers take turns: the caller's read (under
  // this lock when it holds it) and the rename are one step, and the fixed
  // temporary is never shared.
  const PfListLock lock(file);
  if (!lock.held()) return -1;
  return policy_file_write(file, "", 0444, [list](std::FILE* f) {
    std::fputs("#\n# Allowed Commands List\n#\n\n", f);
    for (int i = 0; i < list->count; ++i) {
      const AllowedCommandEntry& e = list->entry[i];
      std::fprintf(f, "%s\n%d:%d:%d:%d\n", e.path, e.exec_role, e.new_role, e.new_level, e.new_cid);
    }
    return 0;
  });
}

int permitcmd_read(AllowedCommandList* out) {
  if (out == nullptr) return err_set(EINVAL);
  if (kmod_get_state() == kModNotLoaded) return err_set(lerr::kModuleNotLoaded);
  return permitcmd_load_list(kPermitRead, nullptr, out);
}

int permitcmd_add(const AllowedCommandEntry* entry) { return edit(kPermitAdd, entry, permitcmd_list_add); }

int permitcmd_modify(const AllowedCommandEntry* entry) { return edit(kPermitModify, entry, permitcmd_list_modify); }

int permitcmd_delete(const AllowedCommandEntry* entry) { return edit(kPermitDelete, entry, delete_op); }

namespace {

// The whole new list, under the file's lock. A killed writer's change is
// undone first: the put-back of one whose save fails must not bring it back
// unmarked. A mend that cannot finish (a damaged file, a module step
// refused) does not refuse it: it needs nothing of the file.
int install_whole(const AllowedCommandList& list, bool* refused) {
  return locked([&] {
    const PolicyWholeChange whole(kPermitCmdFileName);
    std::string file;
    if (default_path(file) != 0) return -1;
    if (policy_list_recover(file, permitcmd_reload) != 0 && policy_whole_change_goes_on(file) != 0) return -1;
    return install(list, refused);
  });
}

}  // namespace

int permitcmd_replace(const AllowedCommandList* list, bool* refused) {
  if (refused != nullptr) *refused = false;
  if (list == nullptr || list->count < 0 || list->count > kPermitCmdMax) return err_set(EINVAL);
  return install_whole(*list, refused);
}

int permitcmd_clear() {
  if (kmod_get_state() == kModNotLoaded) return err_set(lerr::kModuleNotLoaded);
  return install_whole(AllowedCommandList{}, nullptr);
}

}  // namespace kv
