// The restricted command list and cmd_file.
#include "kv/syslog_sink.h"
#include "kv/cmddb.h"

#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kv/errors.h"
#include "kv/syslog_sink.h"
#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "kv/reza.h"
#include "pf_internal.h"

namespace kv {

namespace {

constexpr size_t kRec = sizeof(RestrictedCommandEntry);

std::string g_path;
std::string g_backup;

struct Cache {
  int fd = -1;
  std::vector<RestrictedCommandEntry> records;
  bool loaded = false;
};
Cache g_cache;
RestrictedCommandList g_list;

int ensure_paths() {
  if (!g_path.empty()) return 0;
  if (reza_get_root() != 1) return -1;
  cmddb_init_paths();
  return 0;
}

// The list's write lock, held from the read until the rename.
struct Hold : mls_detail::ListHold {
  Hold() : ListHold(ensure_paths, g_path) {}
};

int open_list() {
  if (ensure_paths() != 0) return -1;
  if (policy_list_recover(g_path, cmddb_reload, g_backup) != 0) return -1;
  bool restored;
  return mls_detail::open_or_restore(g_path.c_str(), g_backup.c_str(), &restored);
}

// A name bounded by its field: a 63-byte name without a terminator is read
// as its 63 bytes.
std::string_view name_of(const char* name) { return {name, strnlen(name, sizeof(RestrictedCommandEntry::name))}; }

// The first records of a file, never more than the list holds.
std::vector<RestrictedCommandEntry> first_records(std::span<const uint8_t> bytes) {
  auto recs = mls_detail::as_records<RestrictedCommandEntry>(bytes);
  if (recs.size() > static_cast<size_t>(kRstCmdMax)) recs.resize(kRstCmdMax);
  return recs;
}

int load_module(const std::vector<RestrictedCommandEntry>& recs) {
  static const RestrictedCommandEntry kNone{};
  const auto n = std::min(recs.size(), static_cast<size_t>(kRstCmdMax));
  return _sys_load_rstcmd(recs.empty() ? &kNone : recs.data(), static_cast<int>(n));
}

// The edited list replaces cmd_file, the module first unless not loaded.
// Killed between the two, the next open of the list gives the module the
// file's list again (the list's mark).
int rewrite(int locked_fd, const std::vector<RestrictedCommandEntry>& recs) {
  PfModuleLoad to_module;
  bool unmended = false;
  if (kmod_get_state() != kModNotLoaded) {
    // A killed editor's change is undone first (the clear opens no list),
    // so a failure of this one never drops its mark. The clear brings the
    // whole new content and needs nothing of the file: a mend that cannot
    // load it (a damaged file) does not refuse it, and its mark goes only
    // once the clear is in both.
    const bool clear = locked_fd < 0;
    unmended = policy_list_recover(g_path, cmddb_reload, g_backup) != 0;
    if ((unmended && !clear) || pf_list_mark(g_path) != 0) {
      pf_unlock_close(locked_fd);
      return -1;
    }
    if (unmended) pf_list_mark_keep(g_path);
    to_module = [](int fd, off_t) {
      std::vector<RestrictedCommandEntry> from_file;
      if (mls_detail::file_records(fd, from_file) == 0 && load_module(from_file) == 0) return 0;
      errno = lerr::kCmddbUpload;
      return -1;
    };
  }
  if (pf_edit_rewrite(g_path.c_str(), g_backup.c_str(), locked_fd, mls_detail::as_bytes(recs), ::time(nullptr),
                      to_module) != 1)
    return -1;
  if (unmended) pf_list_mark_settle(g_path);
  return 0;
}

// The records of an editor's open file: 10045 for a part record (released).
// A file of less than one record reads as none.
int read_records(int fd, std::vector<RestrictedCommandEntry>& out) {
  std::vector<uint8_t> bytes;
  if (pf_read_all(fd, bytes) != 0 || (bytes.size() >= kRec && bytes.size() % kRec != 0)) {
    pf_unlock_close(fd);
    return err_set(lerr::kCmddbCountChanged);
  }
  out = mls_detail::as_records<RestrictedCommandEntry>(bytes);
  return 0;
}

// Where an entry goes: flag 1 before the first flag-0 record, else last.
void insert_in_order(std::vector<RestrictedCommandEntry>& recs, const RestrictedCommandEntry& e) {
  auto pos = recs.end();
  if (e.flag == 1)
    pos = std::find_if(recs.begin(), recs.end(), [](const RestrictedCommandEntry& r) { return r.flag == 0; });
  recs.insert(pos, e);
}

// Opens for an edit that needs a list: 10050 when there is none.
int open_existing(std::vector<RestrictedCommandEntry>& recs) {
  const int fd = open_list();
  if (fd < 0) return errno == ENOENT ? err_set(lerr::kCmdNotExists) : -1;
  if (read_records(fd, recs) != 0) return -1;
  if (recs.empty()) {
    pf_unlock_close(fd);
    return err_set(lerr::kCmdNotExists);
  }
  return fd;
}

// The records without those of name; 10050 (file released) when none is.
int without_name(int fd, std::vector<RestrictedCommandEntry>& recs, std::string_view name) {
  const size_t before = recs.size();
  std::erase_if(recs, [&](const RestrictedCommandEntry& r) { return name_of(r.name) == name; });
  if (recs.size() == before) {
    pf_unlock_close(fd);
    return err_set(lerr::kCmdNotExists);
  }
  return 0;
}

}  // namespace

namespace {
// Opens the list locked and reads it whole: the descriptor, or -1 (10043
// when it holds less than one record).
int open_and_read(std::vector<uint8_t>& bytes) {
  const int fd = open_list();
  if (fd < 0) return -1;
  if (pf_read_all(fd, bytes) != 0) {
    pf_unlock_close(fd);
    return -1;
  }
  if (bytes.size() < kRec) {
    pf_unlock_close(fd);
    return err_set(lerr::kCmddbEmpty);
  }
  return fd;
}

}  // namespace

int cmddb_init_paths() {
  std::string root = kv_root_buffer();
  if (!root.empty() && root.back() == '/') root.pop_back();
  g_path = root + "/data/" + kRstCmdFileName;
  g_backup = root + "/data/." + kRstCmdFileName + "_bak";
  return 1;
}

const char* cmddb_path() { return g_path.c_str(); }
const char* cmddb_backup_path() { return g_backup.c_str(); }

int cmddb_iter_begin() {
  cmddb_iter_end();
  std::vector<uint8_t> bytes;
  const int fd = open_and_read(bytes);
  if (fd < 0) return -1;
  g_cache.records = first_records(bytes);
  g_cache.fd = fd;
  g_cache.loaded = true;
  return 0;
}

RestrictedCommandList* cmddb_read_all() {
  std::memset(g_list.entry, 0, sizeof g_list.entry);
  g_list.count = 0;
  if (!g_cache.loaded && cmddb_iter_begin() != 0) return nullptr;
  if (g_cache.records.empty()) {
    cmddb_iter_end();
    err_set(lerr::kCmddbEmpty);
    return nullptr;
  }
  std::memcpy(g_list.entry, g_cache.records.data(), g_cache.records.size() * kRec);
  g_list.count = static_cast<int32_t>(g_cache.records.size());
  return &g_list;
}

void cmddb_iter_end() {
  if (g_cache.fd >= 0) pf_unlock_close(g_cache.fd);
  g_cache = Cache{};
  errno = 0;
}

int cmddb_load() {
  const Hold hold;
  if (!hold.held()) return -1;
  std::vector<uint8_t> bytes;
  const int fd = open_and_read(bytes);
  if (fd < 0) return -1;
  if (kmod_get_state() != kModNotLoaded && load_module(first_records(bytes)) != 0) {
    ErrnoGuard keep;
    pf_unlock_close(fd);
    return -1;
  }
  pf_unlock_close(fd);
  // The list went in: a backup that cannot be refreshed fails no load,
  // and the module start has nobody to answer.
  if (pf_copy_whole(g_path.c_str(), g_backup.c_str()) < 0)
    syslog_sink_write(LOG_ERR, "%s cannot be copied to %s (errno=%d); the backup holds an earlier list.",
                      g_path.c_str(), g_backup.c_str(), errno);
  return 0;
}

int cmddb_add(const RestrictedCommandEntry* entry) {
  const Hold hold;
  if (!hold.held()) return -1;
  if (entry == nullptr) return err_set(lerr::kCmdArgEmpty);
  int fd = open_list();
  std::vector<RestrictedCommandEntry> recs;
  if (fd < 0) {
    if (errno != ENOENT) return -1;  // neither file nor backup: an empty list
  } else {
    if (pf_file_size(fd) > static_cast<off_t>((kRstCmdMax - 1) * kRec)) {
      pf_unlock_close(fd);
      return err_set(lerr::kCmddbFull);
    }
    if (read_records(fd, recs) != 0) return -1;
  }
  const auto name = name_of(entry->name);
  if (std::any_of(recs.begin(), recs.end(), [&](const RestrictedCommandEntry& r) { return name_of(r.name) == name; })) {
    pf_unlock_close(fd);
    return err_set(lerr::kCmdExists);
  }
  insert_in_order(recs, *entry);
  return rewrite(fd, recs);
}

int cmddb_modify(const RestrictedCommandEntry* entry) {
  const Hold hold;
  if (!hold.held()) return -1;
  if (entry == nullptr) return err_set(lerr::kCmdArgEmpty);
  std::vector<RestrictedCommandEntry> recs;
  const int fd = open_existing(recs);
  if (fd < 0) return -1;
  if (without_name(fd, recs, name_of(entry->name)) != 0) return -1;
  insert_in_order(recs, *entry);
  return rewrite(fd, recs);
}

int cmddb_delete(const char* name) {
  const Hold hold;
  if (!hold.held()) return -1;
  if (name == nullptr) return err_set(lerr::kCmdArgEmpty);
  std::vector<RestrictedCommandEntry> recs;
  const int fd = open_existing(recs);
  if (fd < 0) return -1;
  if (without_name(fd, recs, name_of(name)) != 0) return -1;
  return rewrite(fd, recs);
}

int cmddb_clear() {
  const Hold hold;
  if (!hold.held()) return -1;
  if (ensure_paths() != 0) return -1;
  return rewrite(-1, {});
}

int cmddb_reload() {
  if (ensure_paths() != 0) return -1;
  if (kmod_get_state() == kModNotLoaded) return 0;
  bool restored;
  const int fd = mls_detail::open_or_restore(g_path.c_str(), g_backup.c_str(), &restored);
  std::vector<uint8_t> bytes;
  if (fd < 0) {
    if (errno != ENOENT) return -1;
  } else {
    // A file that cannot be read or ends in a part record gives nothing to
    // agree with: the module keeps its list and the mend fails.
    const int r = pf_read_all(fd, bytes);
    {
      ErrnoGuard keep;
      pf_unlock_close(fd);
    }
    if (r != 0) return -1;
    if (bytes.size() >= kRec && bytes.size() % kRec != 0) return err_set(lerr::kCmddbCountChanged);
  }
  return load_module(first_records(bytes)) == 0 ? 0 : -1;
}

int cmddb_replace(const RestrictedCommandList* list, bool* refused) {
  if (refused != nullptr) *refused = false;
  const Hold hold;
  if (!hold.held()) return -1;
  if (list == nullptr || list->count < 0 || list->count > kRstCmdMax) return err_set(EINVAL);
  // The whole new list needs nothing of the file: a killed editor's change
  // whose mend cannot finish (a damaged file, the module's load refused)
  // does not refuse it, and its mark goes once the new list is in both.
  const PolicyWholeChange whole(kRstCmdFileName);
  if (policy_list_recover(g_path, cmddb_reload, g_backup) != 0 && policy_whole_change_goes_on(g_path) != 0) return -1;
  const bool unmended = policy_whole_change_unmended(kRstCmdFileName);
  // Something at the name that is no file (a directory) could not be
  // replaced: refused before the module is touched.
  const PfFileCopy previous = pf_file_copy(g_path);
  if (!previous.readable) return errno == 0 ? err_set(lerr::kRuleFileInvalid) : -1;
  const bool to_module = kmod_get_state() != kModNotLoaded;
  if (to_module && pf_list_mark(g_path) != 0) return -1;
  if (unmended) pf_list_mark_keep(g_path);
  const std::vector<RestrictedCommandEntry> recs(list->entry, list->entry + list->count);
  // The module's list cannot be read back: the new file is written whole
  // before the module takes the list, so a file that cannot be written
  // (a full disk) leaves the module as it was.
  bool loaded = false;
  BackupStep kept(g_backup);
  const auto load = [&](int) {
    // The previous file is the backup of a replacement, kept before it is
    // replaced (until then the backup only equals the file), or nothing is
    // replaced; put back when the replacement fails after all.
    if (previous.present && kept.write(previous.bytes, 0444) != 0) return -1;
    if (!to_module) return 0;
    if (load_module(recs) != 0) {
      if (refused != nullptr) *refused = true;
      return -1;
    }
    loaded = true;
    return 0;
  };
  const auto bytes = mls_detail::as_bytes(recs);
  WriteStep step = WriteStep::kNone;
  if (atomic_write_file_staged(g_path, {reinterpret_cast<const char*>(bytes.data()), bytes.size()}, 0444, load,
                               step) != 0) {
    const ErrnoGuard keep;
    kept.put_back();
    // Not renamed after the module took it: the module follows the file
    // again, or the mark stays for the next holder.
    if (loaded && (unmended || cmddb_reload() != 0)) pf_list_mark_keep(g_path);
    return -1;
  }
  pf_list_mark_settle(g_path);
  return 0;
}

int cmddb_write(const RestrictedCommandList* list) {
  const Hold hold;
  if (!hold.held()) return -1;
  if (list == nullptr || list->count < 0 || list->count > kRstCmdMax) return err_set(EINVAL);
  reza_get_root_or_exit();
  cmddb_init_paths();
  if (pf_list_rewrite(g_path.c_str(), g_backup.c_str(), list->entry, static_cast<size_t>(list->count) * kRec,
                      ::time(nullptr)) != 1)
    return -1;
  return 0;
}

}  // namespace kv
