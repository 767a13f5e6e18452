// The list-file protocol of the policy lists the module holds.
#include "kv/policy_list.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>

#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/pf.h"
#include "kv/policy_journal.h"
#include "kv/reza.h"
#include "kv/sha1.h"
#include "kv/syslog_sink.h"

namespace kv {

namespace {

// What stands at a name, for a message.
const char* kind_of(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "no regular file";
}

// Absent, or a regular file itself (not a link to one). Anything else is
// logged with its name and kind: the save's own code says no more than that
// its temporary could not be made.
bool name_free_or_regular(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return true;
    syslog_sink_write(LOG_ERR, "%s cannot be examined [errno=%d]: the list is not saved.", path.c_str(), errno);
    return false;
  }
  if (S_ISREG(st.st_mode)) return true;
  syslog_sink_write(LOG_ERR, "%s is in the way of the list's save: it is %s. Nothing is saved until it is taken away.",
                    path.c_str(), kind_of(st.st_mode));
  return false;
}

// What a killed writer leaves at the temporary or the backup name is a
// regular file; anything else there is no file of ours, and a save refuses.
bool save_names_taken(const std::string& path, const std::string& backup) {
  return !name_free_or_regular(writer_temp_path(path)) || (!backup.empty() && !name_free_or_regular(backup));
}

// The current file under the backup name (mode 0444). Neither name is
// followed through a link. 0 (also with no current file); -1 with errno.
[[nodiscard]] int keep_backup(const std::string& path, const std::string& backup) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? 0 : -1;
  std::vector<uint8_t> bytes;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || pf_read_all(fd.get(), bytes) != 0) return -1;
  const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (policy_journal_note_save(backup, content) != 0) return -1;
  return atomic_write_file(backup, content, 0444);
}

// The content of a regular file (not through a link), or nullopt when there
// is none. 0; -1 with errno for a file that cannot be read.
int read_regular(const std::string& path, std::optional<std::string>& out) {
  out.reset();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? 0 : -1;
  struct stat st {};
  std::vector<uint8_t> bytes;
  if (::fstat(fd.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return err_set(lerr::kRuleFileInvalid);
  if (pf_read_all(fd.get(), bytes) != 0) return -1;
  out.emplace(bytes.begin(), bytes.end());
  return 0;
}

// The replaces that live, by file path.
std::mutex g_replace_mutex;
std::map<std::string, const PolicyFileReplace*>& replaces() {
  static std::map<std::string, const PolicyFileReplace*> m;
  return m;
}

const PolicyFileReplace* replace_of(const std::string& path) {
  const std::lock_guard<std::mutex> hold(g_replace_mutex);
  const auto it = replaces().find(path);
  return it == replaces().end() ? nullptr : it->second;
}

// The changes bringing a list's whole new content that live, by file path.
std::map<std::string, PolicyWholeChange*>& wholes() {
  static std::map<std::string, PolicyWholeChange*> m;
  return m;
}

PolicyWholeChange* whole_of(const std::string& path) {
  const std::lock_guard<std::mutex> hold(g_replace_mutex);
  const auto it = wholes().find(path);
  return it == wholes().end() ? nullptr : it->second;
}

// The backups a writer of list_path may have been copying when it was
// killed: ".<name>_bak" (the policy lists and the record files) and
// ".<name>.bak" (the role profile).
std::vector<std::string> left_backup_names(const std::string& list_path) {
  const size_t slash = list_path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : list_path.substr(0, slash + 1);
  const std::string name = list_path.substr(slash == std::string::npos ? 0 : slash + 1);
  return {dir + "." + name + "_bak", dir + "." + name + ".bak"};
}

// The list's lock, tried without a wait until it is had, as long as
// wanted() says it is still wanted (1; 0 no longer: nullptr with errno 0;
// -1: nullptr with its errno) and until deadline (nullptr, EWOULDBLOCK).
std::unique_ptr<PfListLock> lock_while_wanted(const std::string& list_path, int64_t deadline,
                                              const std::function<int()>& wanted) {
  long step_ms = 1;
  for (;;) {
    const int w = wanted();
    if (w <= 0) {
      if (w == 0) errno = 0;
      return nullptr;
    }
    auto lock = std::make_unique<PfListLock>(list_path, 0);
    if (lock->held()) return lock;
    if (errno != EWOULDBLOCK) return nullptr;
    if (monotonic_ms() >= deadline) {
      errno = EWOULDBLOCK;
      return nullptr;
    }
    const timespec pause{0, step_ms * 1000000L};
    ::nanosleep(&pause, nullptr);
    step_ms = std::min(step_ms * 2, 20L);
  }
}

// The list's lock for a mend of its mark: at once when it is free. A live
// holder's mark may be its own, or a killed writer's it has not mended yet
// and never will if it dies first: the lock is waited for as long as the
// mark stays. nullptr with errno 0 once the mark is gone (nothing left to
// mend), with errno when the lock could not be had (EWOULDBLOCK in time).
std::unique_ptr<PfListLock> mend_lock(const std::string& list_path) {
  auto lock = std::make_unique<PfListLock>(list_path, 0);
  if (lock->held() || errno != EWOULDBLOCK) return lock->held() ? std::move(lock) : nullptr;
  seam_stop_point("pf_list_lock_wait");
  return lock_while_wanted(list_path, monotonic_ms() + pf_list_lock_wait_ms(),
                           [&] { return pf_list_mark_left(list_path); });
}

}  // namespace

PolicyFileReplace::PolicyFileReplace(const char* name) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return;
  path_ = paths.file;
  take();
}

PolicyFileReplace::PolicyFileReplace(std::string path) : path_(std::move(path)) { take(); }

void PolicyFileReplace::take() {
  {
    const std::lock_guard<std::mutex> hold(g_replace_mutex);
    registered_ = replaces().emplace(path_, this).second;
  }
  if (!registered_) return;
  std::optional<std::string> content;
  if (read_regular(path_, content) != 0) return;
  ok_ = true;
  if (!content) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0) mode_ = st.st_mode & 07777;
  content_ = std::move(*content);
  existed_ = true;
}

PolicyFileReplace::~PolicyFileReplace() {
  if (!registered_) return;
  const std::lock_guard<std::mutex> hold(g_replace_mutex);
  replaces().erase(path_);
}

int PolicyFileReplace::restore() const {
  if (!registered_) return err_set(EBUSY);
  if (!ok_) return err_set(lerr::kRuleFileInvalid);
  // Only what differs is written: a file no save reached stays untouched,
  // also where nothing could be written now.
  const PfFileCopy file{true, existed_, content_, mode_};
  int r = pf_put_file_back(path_, file);
  int code = errno;
  if (backup_kept_) {
    const PfFileCopy backup{true, backup_before_.has_value(), backup_before_.value_or(std::string()), 0444};
    if (pf_put_file_back(backup_path_, backup) == 0) {
      backup_kept_ = false;
    } else if (r == 0) {
      r = -1;
      code = errno;
    }
  }
  return r == 0 ? 0 : err_set(code);
}

PolicyWholeChange::PolicyWholeChange(const char* name) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return;
  path_ = paths.file;
  const std::lock_guard<std::mutex> hold(g_replace_mutex);
  registered_ = wholes().emplace(path_, this).second;
}

PolicyWholeChange::~PolicyWholeChange() {
  if (!registered_) return;
  const std::lock_guard<std::mutex> hold(g_replace_mutex);
  wholes().erase(path_);
}

bool policy_whole_change_live(const char* name) {
  PolicyFilePaths paths;
  return policy_file_paths(name, &paths) == 0 && whole_of(paths.file) != nullptr;
}

bool policy_whole_change_unmended(const char* name) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return false;
  const PolicyWholeChange* w = whole_of(paths.file);
  return w != nullptr && w->unmended_;
}

int policy_whole_change_goes_on(const std::string& list_path) {
  PolicyWholeChange* whole = whole_of(list_path);
  if (whole == nullptr) return -1;
  syslog_sink_write(LOG_WARNING, "%s cannot be loaded as it stands (errno=%d); its whole content is replaced.",
                    list_path.c_str(), errno);
  whole->unmended_ = true;
  return 0;
}

int root_path_join(char* out, size_t size, const char* dir, const char* name) {
  if (out == nullptr || size == 0 || dir == nullptr || name == nullptr) return err_set(EINVAL);
  if (reza_get_root() != 1) return -1;
  char* root = kv_root_buffer();
  const size_t len = std::strlen(root);
  if (len > 0 && root[len - 1] == '/') root[len - 1] = '\0';
  const std::string path = std::string(root) + '/' + dir + '/' + name;
  if (path.size() >= size) return err_set(ENAMETOOLONG);
  std::memcpy(out, path.c_str(), path.size() + 1);
  return 0;
}

int policy_file_paths(const char* name, PolicyFilePaths* out) {
  if (name == nullptr || out == nullptr) return err_set(EINVAL);
  char file[4096];
  if (root_path_join(file, sizeof file, "data", name) != 0) return -1;
  out->file = file;
  const std::string_view f(out->file);
  out->backup = std::string(f.substr(0, f.rfind('/') + 1)) + '.' + name + "_bak";
  return 0;
}

int policy_module_ready() {
  const int state = kmod_get_state();
  if (state == kModStopped || state == kModRunning) return 0;
  return err_set(lerr::kModuleNotLoaded);
}

UniqueFile policy_file_open(const std::string& path) {
  // One open that checks what it opened: a FIFO put at the name after a
  // look would hold the read up for good.
  UniqueFile f(fopen_regular(path.c_str()));
  if (!f) err_set(errno == ENOENT ? lerr::kRuleFileMissing : lerr::kRuleFileInvalid);
  return f;
}

int policy_list_file_open(const char* name, UniqueFile* out) {
  out->reset();
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  *out = policy_file_open(paths.file);
  return *out || errno == lerr::kRuleFileMissing ? 0 : -1;
}

PolicyListLock::PolicyListLock(const char* name) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return;
  lock_ = std::make_unique<PfListLock>(paths.file);
}

int policy_list_load(const char* name, int (*clear)(), const PolicyLoadStep& step) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  PfListLock lock(paths.file);
  if (!lock.held()) return -1;
  if (policy_module_ready() != 0) return -1;
  UniqueFile f = policy_file_open(paths.file);
  if (!f) return -1;
  // A load killed half-way leaves part of the file in the module, which no
  // count of 0 would ever bring to load again. A mark that cannot be made
  // does not keep the list from being loaded.
  (void)pf_list_mark(paths.file);
  PolicyLeftOutLoad left_out(name);
  for (;;) {
    errno = 0;
    const int r = step(f.get());
    if (r == 0) {
      // Without its record every save keeps what the module lacks, which
      // holds what this load left out; the load itself went in. Only an
      // earlier load's record left standing would drop it: no save writes
      // the list until a mend loads it again.
      if (left_out.commit() != 0) {
        syslog_sink_write(LOG_ERR, "%s cannot be written (errno=%d).", policy_left_out_path(paths.file).c_str(),
                          errno);
        if (left_out.stale()) pf_list_mark_keep(paths.file);
      }
      return 0;
    }
    if (r < 0) {
      const int code = errno != 0 ? errno : lerr::kRuleFileInvalid;
      f.reset();
      // Left with part of the file, the module's list must not be saved
      // over the whole file: the mark stays for the next one to mend.
      if (clear() != 0) pf_list_mark_keep(paths.file);
      return err_set(code);
    }
  }
}

namespace {

std::mutex g_left_out_mutex;
// The list names whose load collects here, and what it left out so far.
std::map<std::string, std::vector<std::string>> g_left_out;

// The lists that keep a record of what a load left out.
bool keeps_record(const std::string& name) { return name == kFileAclFileName || name == kFileGroupFileName; }

// The record's first line: its form and the fingerprint of the list's file.
constexpr std::string_view kLeftOutProof = "#left out of ";

std::string fingerprint_of(std::string_view bytes) { return sha1_hex(bytes); }

// The fingerprint of the list's file as it stands ("none" without one), or
// nullopt when it cannot be read.
std::optional<std::string> list_fingerprint(const std::string& path) {
  std::optional<std::string> bytes;
  if (read_regular(path, bytes) != 0) return std::nullopt;
  return bytes ? fingerprint_of(*bytes) : std::string("none");
}

std::string record_text(const std::string& proof, const std::set<std::string>& keys) {
  std::string text(kLeftOutProof);
  text += proof + '\n';
  for (const std::string& key : keys) text += key + '\n';
  return text;
}

}  // namespace

std::string policy_left_out_path(const std::string& list_path) {
  const std::size_t slash = list_path.rfind('/');
  if (slash == std::string::npos) return "." + list_path + "_left_out";
  return list_path.substr(0, slash + 1) + "." + list_path.substr(slash + 1) + "_left_out";
}

PolicyLeftOutLoad::PolicyLeftOutLoad(const char* name) : name_(name) {
  {
    const std::lock_guard<std::mutex> hold(g_left_out_mutex);
    registered_ = g_left_out.try_emplace(name_).second;
  }
  if (!registered_ || !keeps_record(name_)) return;
  // An earlier load's record would name what this one may not leave out.
  PolicyFilePaths paths;
  if (policy_file_paths(name_.c_str(), &paths) != 0) return;
  const std::string record = policy_left_out_path(paths.file);
  struct stat st {};
  if (::lstat(record.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(record.c_str()) != 0 && errno != ENOENT)
    stale_ = true;
}

PolicyLeftOutLoad::~PolicyLeftOutLoad() {
  if (!registered_) return;
  const std::lock_guard<std::mutex> hold(g_left_out_mutex);
  g_left_out.erase(name_);
}

int PolicyLeftOutLoad::commit() {
  if (!registered_ || !keeps_record(name_)) return 0;
  std::set<std::string> keys;
  {
    const std::lock_guard<std::mutex> hold(g_left_out_mutex);
    keys.insert(g_left_out[name_].begin(), g_left_out[name_].end());
  }
  PolicyFilePaths paths;
  if (policy_file_paths(name_.c_str(), &paths) != 0) return -1;
  // The file the load read: the caller holds its lock.
  const std::optional<std::string> proof = list_fingerprint(paths.file);
  if (!proof) return -1;
  return atomic_write_file(policy_left_out_path(paths.file), record_text(*proof, keys), kPolicyFileMode);
}

void policy_left_out_note(const char* name, const std::string& key) {
  const std::lock_guard<std::mutex> hold(g_left_out_mutex);
  const auto it = g_left_out.find(name);
  if (it != g_left_out.end()) it->second.push_back(key);
}

int policy_left_out_read(const char* name, PolicyLeftOut* out) {
  if (name == nullptr || out == nullptr) return err_set(EINVAL);
  *out = PolicyLeftOut{};
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  const std::string record = policy_left_out_path(paths.file);
  std::optional<std::string> bytes;
  if (read_regular(record, bytes) != 0) {
    syslog_sink_write(LOG_ERR, "%s cannot be read as the record of what a load of %s left out (errno=%d); every "
                      "entry of the list the module lacks is kept.", record.c_str(), paths.file.c_str(), errno);
    out->unreadable = true;
    return 0;
  }
  if (!bytes) return 0;
  out->present = true;
  out->bytes = *bytes;
  const std::size_t nl = bytes->find('\n');
  if (nl == std::string::npos || !bytes->starts_with(kLeftOutProof)) return 0;
  const std::optional<std::string> proof = list_fingerprint(paths.file);
  if (!proof || bytes->substr(kLeftOutProof.size(), nl - kLeftOutProof.size()) != *proof) return 0;
  // A line cut short (a record not written whole) names no entry.
  for (std::size_t at = nl + 1; at < bytes->size();) {
    const std::size_t end = bytes->find('\n', at);
    if (end == std::string::npos) break;
    out->keys.insert(bytes->substr(at, end - at));
    at = end + 1;
  }
  out->known = true;
  return 0;
}

int policy_left_out_write(const char* name, const std::set<std::string>& keys, std::string_view content) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  return atomic_write_file(policy_left_out_path(paths.file), record_text(fingerprint_of(content), keys),
                           kPolicyFileMode);
}

int policy_left_out_put_back(const char* name, const PolicyLeftOut& read) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  const std::string record = policy_left_out_path(paths.file);
  if (read.present) return atomic_write_file(record, read.bytes, kPolicyFileMode);
  struct stat st {};
  if (::lstat(record.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return ::unlink(record.c_str()) == 0 || errno == ENOENT ? 0 : -1;
}

int policy_list_recover(const std::string& list_path, const std::function<int()>& reload,
                        const std::string& backup_path) {
  if (!reload) return 0;  // a list no change marks
  int left = pf_list_mark_left(list_path);
  if (left <= 0) return left;
  // A reader (pf_list_read) waits for writers itself and counts no pass
  // while the mark is left: its mend takes the lock only when it is free at
  // once (never under its own read locks, which no wait could outlast), and
  // leaves a live holder's mark for its next look. Anyone else waits.
  std::unique_ptr<PfListLock> lock;
  if (pf_list_reading_here(list_path)) {
    lock = std::make_unique<PfListLock>(list_path, 0);
    if (!lock->held()) return errno == EWOULDBLOCK ? 0 : -1;
  } else {
    lock = mend_lock(list_path);
    if (!lock) return errno == 0 ? 0 : -1;
  }
  // Looked at again under the lock: another one may have mended it since.
  left = pf_list_mark_left(list_path);
  if (left <= 0) return left;
  // Taken over before anything is touched: killed during the mend, the
  // mark is still there; it goes as the lock is let go once reload ran.
  if (pf_list_mark(list_path) != 0) return -1;
  // What the killed writer left beside the file and its backup; a list
  // seldom saved keeps it long otherwise.
  (void)clear_left_temps(list_path);
  for (const std::string& backup : left_backup_names(list_path)) (void)clear_left_temps(backup);
  if (!backup_path.empty()) (void)clear_left_temps(backup_path);
  seam_stop_point("policy_list_mending");
  // A reload that cannot finish leaves the module's list as it was: the
  // mark stays for the next one, and the request fails.
  if (reload() != 0) {
    const ErrnoGuard keep;
    pf_list_mark_keep(list_path);
    // Every mend fails the same way until the file is mended by hand: the
    // one who is to mend it learns which file it is.
    syslog_sink_write(LOG_ERR, "%s cannot be loaded as it stands (errno=%d); its killed change is not mended.",
                      list_path.c_str(), errno);
    return -1;
  }
  return 0;
}

int policy_read_mend(const std::string& list_path, const std::function<int()>& mend) {
  const std::size_t slash = list_path.rfind('/');
  const std::string name = slash == std::string::npos ? list_path : list_path.substr(slash + 1);
  const int journal = policy_journal_left(name.c_str());
  if (journal < 0) return -1;
  if (journal > 0 && policy_journal_recover(name.c_str()) != 0) return -1;
  // A list no change marks: a name at its mark is nobody's change.
  if (!mend) return journal > 0 ? 1 : 0;
  const int left = pf_list_mark_left(list_path);
  if (left < 0) return -1;
  if (left > 0 && mend() != 0) return -1;
  return journal > 0 || left > 0 ? 1 : 0;
}

int policy_entry_read(const char* name, int (*count)(), int (*load)(), int (*reload)(),
                      const std::function<int()>& read) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0 ||
      pf_list_read_prepare({paths.file}, [&] { return policy_list_prepare(name, count, load, reload); }) != 0)
    return -1;
  return pf_list_read(
      {paths.file}, [&](const std::function<bool()>&) { return read(); },
      [&] { return policy_read_mend(paths.file, [&] { return policy_list_recover(paths.file, reload); }); });
}

int policy_list_mark(const char* name) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  return pf_list_mark(paths.file);
}

void policy_list_mark_keep(const char* name) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) == 0) pf_list_mark_keep(paths.file);
}

int policy_list_reload(const char* name, int (*clear)(), int (*load)(), const PolicyLoadStep& check,
                       const std::function<int()>& put_back) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  // The whole file is read and checked before the module is touched: a
  // file that cannot be read or holds a damaged entry changes nothing.
  {
    UniqueFile f = policy_file_open(paths.file);
    if (!f && errno != lerr::kRuleFileMissing) return -1;
    while (f) {
      errno = 0;
      const int r = check(f.get());
      if (r == 0) break;
      if (r < 0) return err_set(errno != 0 ? errno : lerr::kRuleFileInvalid);
    }
  }
  if (clear() != 0) return -1;
  if (load() == 0 || errno == lerr::kRuleFileMissing) return 0;
  // The module refused an entry: its list goes back to what it was.
  const int code = errno;
  if (put_back) put_back();
  return err_set(code);
}

int policy_ensure_loaded(const char* name, int (*count)(), int (*load)(), int (*reload)()) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  // The files of a change of several lists killed half-way come back
  // first; the module's list follows them. A change that brings the whole
  // new content goes on where that cannot finish (a damaged file, an entry
  // the module refuses): the module keeps what it holds until the change
  // replaces it, and the mark stays until then.
  const auto unmended = [&] { return policy_whole_change_goes_on(paths.file); };
  if (policy_journal_recover(name) != 0 && unmended() != 0) return -1;
  if (policy_list_recover(paths.file, reload, paths.backup) != 0 && unmended() != 0) return -1;
  int n = count();
  if (n != 0) return n < 0 ? -1 : 0;
  // A replacement of this list in this process emptied the module on
  // purpose: its file is the old list, which must not come back.
  if (replace_of(paths.file) != nullptr) return 0;
  // No lock file after the count: no writer had the list then, so none
  // emptied the module; with no file either there is nothing to load, and
  // no lock for a reader to make (a full disk never fails a read).
  struct stat st {};
  if (::lstat(pf_list_lock_path(paths.file).c_str(), &st) != 0 && errno == ENOENT &&
      ::lstat(paths.file.c_str(), &st) != 0 && errno == ENOENT)
    return 0;
  // A change of another process may have emptied the module and not yet
  // written the file: its lock is waited for, and the count asked again.
  // A read (pf_list_read, pf_list_read_prepare) waits as a read waits for
  // writers, as long as the list stays empty: a replacement fills it again
  // under a hold that may outlast a writer's wait.
  std::unique_ptr<PfListLock> lock;
  if (pf_list_reading_here(paths.file) && !pf_list_read_locked_here(paths.file)) {
    lock = lock_while_wanted(paths.file, monotonic_ms() + kPfListReadWaitMs, [&] {
      n = count();
      return n < 0 ? -1 : n == 0 ? 1 : 0;
    });
    if (!lock) return errno == 0 ? 0 : -1;
  } else {
    lock = std::make_unique<PfListLock>(paths.file);
    if (!lock->held()) return -1;
  }
  n = count();
  if (n != 0) return n < 0 ? -1 : 0;
  if (load() == 0) return 0;
  if (errno == lerr::kRuleFileMissing) return 0;
  return unmended();
}

int policy_list_prepare(const char* name, int (*count)(), int (*load)(), int (*reload)()) {
  if (policy_module_ready() != 0) return -1;
  return policy_ensure_loaded(name, count, load, reload);
}

int policy_list_change(const PolicyListOps& ops, const std::function<int()>& change,
                       const std::function<int()>& put_back) {
  const PolicyListLock lock(ops.name);
  if (!lock.held()) return -1;
  if (policy_list_prepare(ops.name, ops.count, ops.load, ops.reload) != 0) return -1;
  // A failed save is put back from the file: one that is there but cannot be
  // read refuses the change before the module's list is touched.
  PolicyFilePaths paths;
  if (policy_file_paths(ops.name, &paths) != 0) return -1;
  // A change bringing the whole new content needs nothing of the file.
  const bool whole = whole_of(paths.file) != nullptr;
  if (!whole && !policy_file_open(paths.file) && errno != lerr::kRuleFileMissing) return -1;
  // Killed between the module call and the save, the change is undone by the
  // next holder of the lock: it was never answered.
  if (pf_list_mark(paths.file) != 0) return -1;
  const int r = change();
  if (r > 0) return 0;
  if (r < 0) {
    // A change that stops half-way (one step of several refused) leaves
    // nothing of its earlier steps.
    if (put_back) {
      const ErrnoGuard keep;
      if (put_back() != 0) pf_list_mark_keep(paths.file);
    }
    // What it put back is a list no mend could make the file's.
    if (policy_whole_change_unmended(ops.name)) pf_list_mark_keep(paths.file);
    return -1;
  }
  return policy_list_commit(ops, put_back);
}

int policy_list_commit(const PolicyListOps& ops, const std::function<int()>& put_back) {
  seam_stop_point("policy_list_committing");
  if (ops.save() == 0) return 0;
  const int code = errno;
  int back = 0;
  if (put_back) {
    back = put_back();
  } else {
    // The failed save left the file as it was before the change.
    back = ops.clear() == 0 && (ops.load() == 0 || errno == lerr::kRuleFileMissing) ? 0 : -1;
  }
  if (back != 0 || policy_whole_change_unmended(ops.name)) policy_list_mark_keep(ops.name);
  return err_set(code);
}

int policy_file_write(const std::string& path, const std::string& backup, mode_t mode, const PolicyWriter& write,
                      const std::function<int(std::string_view)>& before_rename) {
  if (save_names_taken(path, backup)) return err_set(lerr::kTempCreate);

  // The whole text first: nothing on disk changes until it is complete.
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* mem = ::open_memstream(&buf, &len);
  if (mem == nullptr) return err_set(lerr::kTempCreate);
  errno = 0;
  const int wr = write(mem);
  const int werr = errno;
  const bool stream_ok = std::ferror(mem) == 0;
  std::fclose(mem);
  std::string text(buf != nullptr ? buf : "", buf != nullptr ? len : 0);
  std::free(buf);
  if (wr != 0) return err_set(werr != 0 ? werr : lerr::kRuleFileWrite);
  if (!stream_ok) return err_set(lerr::kRuleFileWrite);
  if (before_rename && before_rename(text) != 0) return -1;

  PfFileCopy backup_before;
  bool backup_kept = false;
  // Inside a replacement the backup is the file as it was before it began,
  // kept once; an intermediate save is no backup turn. As outside one, the
  // previous version is kept before it is replaced, or not replaced.
  if (const PolicyFileReplace* r = replace_of(path)) {
    if (!backup.empty() && r->ok_ && r->existed_ && !r->backup_kept_) {
      std::optional<std::string> before;
      if (read_regular(backup, before) != 0 || policy_journal_note_save(backup, r->content_) != 0 ||
          atomic_write_file(backup, r->content_, 0444) != 0)
        return err_set(write_fail_code(errno, lerr::kRuleFileWrite));
      r->backup_kept_ = true;
      r->backup_path_ = backup;
      r->backup_before_ = std::move(before);
    }
  } else if (!backup.empty()) {
    // The previous version is kept before it is replaced, or not replaced;
    // a file not replaced after all gets its backup back.
    backup_before = pf_file_copy(backup);
    if (!backup_before.readable || keep_backup(path, backup) != 0)
      return err_set(write_fail_code(errno, lerr::kRuleFileWrite));
    backup_kept = true;
  }
  auto refuse = [&](int code) {
    if (backup_kept) {
      const ErrnoGuard keep;
      if ((backup_before.present && policy_journal_note_save(backup, backup_before.bytes) != 0) ||
          pf_put_file_back(backup, backup_before) != 0)
        syslog_sink_write(LOG_ERR, "%s cannot be put back (errno=%d) after a save that failed.", backup.c_str(),
                          errno);
    }
    return err_set(code);
  };
  if (policy_journal_note_save(path, text) != 0) return refuse(lerr::kTempCreate);
  WriteStep step = WriteStep::kNone;
  if (atomic_write_file(path, text, mode, step) != 0)
    return refuse(write_fail_code(errno, step == WriteStep::kCreate ? lerr::kTempCreate : lerr::kRuleFileWrite));
  return 0;
}

int policy_file_writable(const char* name) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  return save_names_taken(paths.file, paths.backup) ? err_set(lerr::kTempCreate) : 0;
}

int policy_list_save_allowed(const std::string& list_path) {
  // A mark another writer left (killed, or one that could not put the
  // module's list back), or one this hold keeps, says the module may hold
  // what the file never had, or only part of it: written over the file,
  // the rest would be lost. The next one to prepare the list mends it.
  const int left = pf_list_mark_left(list_path);
  if (left < 0) return -1;
  if (left > 0 || pf_list_mark_kept(list_path)) return err_set(lerr::kRuleFileWrite);
  return 0;
}

int policy_list_save(const char* name, const PolicyWriter& write,
                     const std::function<int(std::string_view)>& before_rename) {
  PolicyFilePaths paths;
  if (policy_file_paths(name, &paths) != 0) return -1;
  // The module's list is read and its file renamed under one hold.
  PfListLock lock(paths.file);
  if (!lock.held()) return -1;
  if (policy_module_ready() != 0) return -1;
  const PolicyWholeChange* whole = whole_of(paths.file);
  if (policy_journal_recover(name) != 0 && whole == nullptr) return -1;
  // A change bringing the whole new content holds it in the module now:
  // its save settles the mark a mend that could not finish kept.
  if (whole != nullptr) pf_list_mark_settle(paths.file);
  if (policy_list_save_allowed(paths.file) != 0) return -1;
  seam_stop_point("policy_list_saving");
  return policy_file_write(paths.file, paths.backup, kPolicyFileMode, write, before_rename);
}

}  // namespace kv
