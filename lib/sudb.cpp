// The su permit list and su_file.
#include "kv/syslog_sink.h"
#include "kv/sudb.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "kv/errors.h"
#include "kv/syslog_sink.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "kv/reza.h"
#include "pf_internal.h"

namespace kv {

namespace {

constexpr size_t kRec = sizeof(SuListEntry);

std::string g_path;
std::string g_backup;

int ensure_paths() {
  if (!g_path.empty()) return 0;
  if (reza_get_root() != 1) return -1;
  sudb_init_paths();
  return 0;
}

// Opens su_file read-locked, restoring it first when it is missing. An edit
// killed between the module's load and the file's rename is undone first.
int open_list(bool* restored) {
  *restored = false;
  if (ensure_paths() != 0) return -1;
  if (policy_list_recover(g_path, sudb_reload, g_backup) != 0) return -1;
  return mls_detail::open_or_restore(g_path.c_str(), g_backup.c_str(), restored);
}

// What the reader's last open found: the file's size, or -1 when it could
// not be opened (errno then is the open's, a lock conflict's included);
// kNotOpened before a call that did not open the file.
constexpr off_t kNotOpened = -2;
off_t g_reader_size = kNotOpened;

// The list's write lock, held from the read until the rename.
struct Hold : mls_detail::ListHold {
  Hold() : ListHold(ensure_paths, g_path) {}
};

int open_for_reader() {
  bool restored;
  const int fd = open_list(&restored);
  g_reader_size = fd < 0 ? -1 : pf_file_size(fd);
  return fd;
}

// After a failed begin: 10052 when the file holds no whole entry, else the
// errno of the open or read that failed.
void reader_failure() {
  if (g_reader_size >= 0 && g_reader_size < static_cast<off_t>(kRec)) errno = lerr::kSudbEmpty;
}

mls_detail::RecordReader<SuListEntry>& reader() {
  static mls_detail::RecordReader<SuListEntry> r(open_for_reader);
  return r;
}

// The wrapper wants an array even for the empty list.
int load_list(const std::vector<SuListEntry>& list) {
  static const SuListEntry kNone{};
  return _sys_load_sulist(list.empty() ? &kNone : list.data(), static_cast<int>(list.size()));
}

// The edited list replaces su_file: the module first, unless not loaded.
// Killed between the two, the next open of the list gives the module the
// file's list again (the list's mark).
int rewrite(int locked_fd, const std::vector<SuListEntry>& list, bool load) {
  PfModuleLoad to_module;
  bool unmended = false;
  if (load && kmod_get_state() != kModNotLoaded) {
    // A killed editor's change is undone first (the clear opens no list),
    // so a failure of this one never drops its mark. The clear brings the
    // whole new content and needs nothing of the file: a mend that cannot
    // load it (a damaged file) does not refuse it, and its mark goes only
    // once the clear is in both.
    const bool clear = locked_fd < 0;
    unmended = policy_list_recover(g_path, sudb_reload, g_backup) != 0;
    if ((unmended && !clear) || pf_list_mark(g_path) != 0) {
      pf_unlock_close(locked_fd);
      return -1;
    }
    if (unmended) pf_list_mark_keep(g_path);
    to_module = [](int fd, off_t) {
      std::vector<SuListEntry> from_file;
      if (mls_detail::file_records(fd, from_file) == 0 && load_list(from_file) == 0) return 0;
      errno = lerr::kSudbUpload;
      return -1;
    };
  }
  const int r = pf_edit_rewrite(g_path.c_str(), g_backup.c_str(), locked_fd, mls_detail::as_bytes(list),
                                ::time(nullptr), to_module);
  if (r != 1) return -1;
  if (unmended) pf_list_mark_settle(g_path);
  return 0;
}

// The entries of the locked file; 10056 for a part entry (file released).
// Less than one entry reads as none.
int read_list(int fd, std::vector<SuListEntry>& out) {
  std::vector<uint8_t> bytes;
  if (pf_read_all(fd, bytes) != 0 || (bytes.size() >= kRec && bytes.size() % kRec != 0)) {
    pf_unlock_close(fd);
    return err_set(lerr::kSudbRead);
  }
  out = mls_detail::as_records<SuListEntry>(bytes);
  return 0;
}

// The open of an edit: the locked descriptor, -1 when neither file nor
// backup exists (errno ENOENT), or another failure.
int open_for_edit() {
  bool restored;
  return open_list(&restored);
}

template <class Keep>
int filter(const SuListEntry* entry, Keep keep_entry, bool replace) {
  const int fd = open_for_edit();
  if (fd < 0) return -1;
  std::vector<SuListEntry> list;
  if (read_list(fd, list) != 0) return -1;
  if (list.empty() && !replace) return rewrite(fd, {}, false);  // nothing to drop: empty file
  if (list.empty()) return rewrite(fd, {*entry}, true);
  std::vector<SuListEntry> out;
  for (const auto& e : list) {
    if (keep_entry(e))
      out.push_back(e);
    else if (replace)
      out.push_back(*entry);
  }
  return rewrite(fd, out, true);
}

}  // namespace

int sudb_init_paths() {
  std::string root = kv_root_buffer();
  if (!root.empty() && root.back() == '/') root.pop_back();
  g_path = root + "/data/" + kSuFileName;
  g_backup = root + "/data/." + kSuFileName + "_bak";
  return 1;
}

int sudb_reload() {
  if (ensure_paths() != 0) return -1;
  if (kmod_get_state() == kModNotLoaded) return 0;
  bool restored;
  const int fd = mls_detail::open_or_restore(g_path.c_str(), g_backup.c_str(), &restored);
  std::vector<SuListEntry> list;
  if (fd < 0) {
    if (errno != ENOENT) return -1;
  } else {
    // A file that cannot be read or ends in a part entry gives nothing to
    // agree with: the module keeps its list and the mend fails.
    const int r = read_list(fd, list);
    if (r != 0) return -1;
    pf_unlock_close(fd);
    if (list.size() > static_cast<size_t>(kSuListMax)) list.resize(kSuListMax);
  }
  return load_list(list) == 0 ? 0 : -1;
}

const char* sudb_path() { return g_path.c_str(); }
const char* sudb_backup_path() { return g_backup.c_str(); }

int sudb_load_fd(int fd, off_t size) {
  std::vector<SuListEntry> list;
  if (size > 0) {
    // Never more than the list holds, whatever the file's size.
    const size_t n = std::min(static_cast<size_t>(size) / kRec, static_cast<size_t>(kSuListMax));
    list.resize(n);
    auto* p = reinterpret_cast<uint8_t*>(list.data());
    size_t got = 0;
    while (got < n * kRec) {
      const ssize_t r = ::read(fd, p + got, n * kRec - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return err_set(lerr::kSudbRead);
      got += static_cast<size_t>(r);
    }
  }
  return load_list(list);
}

int sudb_load_file() {
  const Hold hold;
  if (!hold.held()) return -1;
  bool restored;
  const int fd = open_list(&restored);
  if (fd < 0) return -1;
  const off_t size = pf_file_size(fd);
  if (size < static_cast<off_t>(kRec)) {
    pf_unlock_close(fd);
    return err_set(lerr::kSudbEmpty);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0 || sudb_load_fd(fd, size) != 0) {
    pf_unlock_close(fd);
    return err_set(lerr::kSudbUpload);
  }
  pf_unlock_close(fd);
  // The list went in: a backup that cannot be refreshed fails no load,
  // and the module start has nobody to answer.
  if (pf_copy_whole(g_path.c_str(), g_backup.c_str()) < 0)
    syslog_sink_write(LOG_ERR, "%s cannot be copied to %s (errno=%d); the backup holds an earlier list.",
                      g_path.c_str(), g_backup.c_str(), errno);
  return 0;
}

int sudb_clear() {
  const Hold hold;
  if (!hold.held()) return -1;
  if (ensure_paths() != 0) return -1;
  return rewrite(-1, {}, true);
}

int sudb_add(const SuListEntry* entry) {
  const Hold hold;
  if (!hold.held()) return -1;
  if (entry == nullptr) return err_set(lerr::kSuListEmpty);
  bool restored;
  const int fd = open_list(&restored);
  std::vector<SuListEntry> list;
  if (fd < 0) {
    if (errno != ENOENT) return -1;  // neither file nor backup: a new file
  } else {
    const off_t size = pf_file_size(fd);
    if (read_list(fd, list) != 0) return -1;
    // The caller checked the uid against a file that was missing.
    if (restored && std::any_of(list.begin(), list.end(), [&](const SuListEntry& e) { return e.uid == entry->uid; })) {
      pf_unlock_close(fd);
      return err_set(lerr::kSuUserExists);
    }
    if (size > static_cast<off_t>((kSuListMax - 1) * kRec)) {
      pf_unlock_close(fd);
      return err_set(lerr::kSudbFull);
    }
  }
  list.push_back(*entry);
  return rewrite(fd, list, true);
}

int sudb_modify(const SuListEntry* entry) {
  const Hold hold;
  if (!hold.held()) return -1;
  if (entry == nullptr) return err_set(lerr::kSuListEmpty);
  return filter(entry, [&](const SuListEntry& e) { return e.uid != entry->uid; }, true);
}

int sudb_delete(const SuListEntry* entry) {
  const Hold hold;
  if (!hold.held()) return -1;
  if (entry == nullptr) return err_set(lerr::kSuListEmpty);
  return filter(entry, [&](const SuListEntry& e) { return e.uid != entry->uid; }, false);
}

int sudb_delete_many(const int32_t* uids, int count) {
  const Hold hold;
  if (!hold.held()) return -1;
  if (uids == nullptr && count > 0) return err_set(lerr::kSuListEmpty);
  return filter(
      nullptr,
      [&](const SuListEntry& e) {
        for (int i = 0; i < count; ++i)
          if (uids[i] == e.uid) return false;
        return true;
      },
      false);
}

int sudb_iter_begin() {
  g_reader_size = kNotOpened;
  if (reader().begin() == 1) return 0;
  reader_failure();
  return -1;
}

SuListEntry* sudb_iter_next() {
  g_reader_size = kNotOpened;
  SuListEntry* e = reader().next();
  if (e != nullptr) return e;
  if (g_reader_size == kNotOpened)
    errno = lerr::kSudbEmpty;  // the end of the list
  else
    reader_failure();
  return nullptr;
}

void sudb_iter_end() { reader().end(); }

SuListEntry* sudb_find(int32_t uid) {
  return reader().find([uid](const SuListEntry& e) { return e.uid == uid; });
}

}  // namespace kv
