// The inside of the protected-file protocols of pf.cpp (not installed): the
// list lock around a change, the locked open with restore, the list and edit
// rewrites of a record file and its module load, and the locked reader. The
// record databases built on them (mls_user, mls_cat, cmd_file, su_file, the
// role profile) read, iterate and edit their files the same way, with their
// own record, paths and module load.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kv/errors.h"
#include "kv/kmod_proto.h"
#include "kv/mls_records.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "kv/spw.h"

namespace kv::mls_detail {

// Root lookup (reza_get_root) and mls_init_paths in one step: 1, or -1 with
// the lookup's code.
[[nodiscard]] int root_paths();

// The write lock of the list file path() (kv/pf.h PfListLock), after the
// root lookup; held() false with errno when either cannot be had. Nested
// holds in one process share the first.
class ListHold {
 public:
  explicit ListHold(const char* (*path)()) {
    if (root_paths() == 1) lock_.emplace(path());
  }
  // A list whose paths ensure sets up (0) into path.
  ListHold(int (*ensure)(), const std::string& path) {
    if (ensure() == 0) lock_.emplace(path);
  }
  [[nodiscard]] bool held() const { return lock_ && lock_->held(); }

 private:
  std::optional<PfListLock> lock_;
};

// Runs body under ListHold(path): body's result, or -1 with errno.
template <class Body>
[[nodiscard]] int with_list_lock(const char* (*path)(), Body&& body) {
  const ListHold hold(path);
  if (!hold.held()) return -1;
  return body();
}

// A warning into the SecureLog (and the syslog sink, so it is never lost).
void audit_warning(const char* message);

// Opens a database file read-locked, restoring it from its backup first when
// it is missing. restored says whether that happened. The descriptor, or -1
// (ENOENT when neither file nor backup exists).
[[nodiscard]] int open_or_restore(const char* path, const char* backup, bool* restored);

// Runs body, a library call that allocates: its result, or -1 with the
// call's out-of-memory code when an allocation fails (no exception leaves
// the library).
template <class Body>
[[nodiscard]] int with_memory(int no_memory_code, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return err_set(no_memory_code);
  }
}

// Whether a count the module gave can be a list: no more records than one
// exchange carries, so nothing is allocated for an answer that cannot come.
template <class Rec>
[[nodiscard]] bool module_count_fits(int count) {
  return count >= 0 && static_cast<size_t>(count) <= kKmodMaxPayload / sizeof(Rec);
}

// The text of a fixed NUL-padded field (not always terminated).
inline std::string field_string(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

// kvpasswd's part of a change of one security user, made before the users
// are stored: a write that fails refuses the change with nothing stored,
// and undo() puts back exactly the record the step wrote when the store
// is refused. Each step is one rewrite under kvpasswd's write lock.
class PasswordStep {
 public:
  // The record a new security user starts with, in place of any record
  // the name has (a removed user's is never kept). 1 written, else not.
  [[nodiscard]] int add(const MlsUserEntry& user, time_t now);
  // A modified user's lock bit and, unless 255, failed-attempt limit; a
  // user without a record gets a new one. 1 written (or nothing to write).
  [[nodiscard]] int sync(const MlsUserEntry& user, time_t now);
  // A removed user's record goes. 1 removed (or none there).
  [[nodiscard]] int remove(const MlsUserEntry& user);
  // Puts back the record as it was before the step, while kvpasswd still
  // holds what the step wrote; errno is kept.
  void undo();

 private:
  [[nodiscard]] int put(const SecPasswdEntry* want);
  std::string name_;
  bool wrote_ = false;
  bool had_ = false;
  SecPasswdEntry before_{};
  SecPasswdEntry after_{};
  bool removed_ = false;
  bool created_ = false;  // there was no kvpasswd before the step
};

// The whole records of a byte image (a trailing part record is ignored).
template <class Rec>
std::vector<Rec> as_records(std::span<const uint8_t> bytes) {
  std::vector<Rec> out(bytes.size() / sizeof(Rec));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(Rec));
  return out;
}

// The whole records of an open file, read from offset 0: 0 / -1 (the file
// stays open either way).
template <class Rec>
[[nodiscard]] int file_records(int fd, std::vector<Rec>& out) {
  std::vector<uint8_t> bytes;
  if (pf_read_all(fd, bytes) != 0) return -1;
  out = as_records<Rec>(bytes);
  return 0;
}

template <class Rec>
std::span<const uint8_t> as_bytes(const std::vector<Rec>& recs) {
  return {reinterpret_cast<const uint8_t*>(recs.data()), recs.size() * sizeof(Rec)};
}

// The records of a locked file, for an edit. A failed read, a part record
// left over or fewer than min_records abandons the edit: the file is
// released and -1 returned.
template <class Rec>
[[nodiscard]] int read_records(int fd, std::vector<Rec>& out, size_t min_records = 0) {
  std::vector<uint8_t> bytes;
  bool ok = pf_read_all(fd, bytes) == 0;
  if (ok && (bytes.size() % sizeof(Rec) != 0 || bytes.size() < min_records * sizeof(Rec))) {
    errno = EIO;
    ok = false;
  }
  if (!ok) {
    ErrnoGuard keep;
    pf_unlock_close(fd);
    return -1;
  }
  out = as_records<Rec>(bytes);
  return 0;
}

// The whole records of a stored file, restored from its backup when missing
// as its other readers do: 0 (none when neither file exists); -1 when it
// cannot be read or ends in a part record.
template <class Rec>
[[nodiscard]] int stored_records(const char* path, const char* backup, std::vector<Rec>& out) {
  out.clear();
  bool restored = false;
  const int fd = open_or_restore(path, backup, &restored);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  if (read_records(fd, out) != 0) return -1;
  pf_unlock_close(fd);
  return 0;
}

// When an edit loads its new content into the module.
enum class ModuleLoad {
  kIfLoaded,  // unless the module is not loaded (state 2)
  kAlways,
  kNever,
};

// One record database file: its paths and its module load.
template <class Rec>
struct RecordFile {
  const char* (*path)();
  const char* (*backup)();
  int (*load)(const Rec* recs, int n);  // the module's load: 0 loaded
  int refused;                         // the code of a refused load
  int (*count)();                      // the module's count
  int (*list)(Rec* buf, int* n);       // the module's list: *n in/out, 0

  // Body under the list's write lock (with_list_lock).
  template <class Body>
  [[nodiscard]] int locked(Body&& body) const {
    return with_list_lock(path, std::forward<Body>(body));
  }

  // Looks up the root, builds the paths and opens the file read-locked,
  // restored from its backup when missing (open_or_restore).
  [[nodiscard]] int open(bool* restored) const {
    *restored = false;
    if (root_paths() != 1) return -1;
    return open_or_restore(path(), backup(), restored);
  }

  // For an edit that answers 2 after a restore: the locked descriptor; -2
  // when the file has just come back from its backup (released again,
  // nothing edited); -1 when neither exists or the open fails.
  [[nodiscard]] int open_unless_restored() const {
    bool restored;
    int fd = open(&restored);
    if (fd >= 0 && restored) {
      pf_unlock_close(fd);
      return -2;
    }
    return fd;
  }

  // Reads the first size/record-size whole records from fd into the module:
  // the load's result (0 loaded); -1 for less than one record or a short read.
  [[nodiscard]] int load_fd(int fd, off_t size) const {
    if (size < static_cast<off_t>(sizeof(Rec))) return -1;
    std::vector<Rec> recs(static_cast<size_t>(size) / sizeof(Rec));
    auto* p = reinterpret_cast<uint8_t*>(recs.data());
    size_t want = recs.size() * sizeof(Rec), got = 0;
    while (got < want) {
      ssize_t n = ::read(fd, p + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      got += static_cast<size_t>(n);
    }
    return load(recs.data(), static_cast<int>(recs.size()));
  }

  // The list rewrite of the file, under the list's lock: -1 with the root
  // lookup's code, 10016, 10017 or 10018.
  [[nodiscard]] int write(const Rec* records, int n) const {
    return locked([&] {
      if (records == nullptr) return err_set(lerr::kNullPointer);
      return pf_list_rewrite(path(), backup(), records, static_cast<size_t>(std::max(n, 0)) * sizeof(Rec),
                             ::time(nullptr));
    });
  }

  // The module's whole list: 0, or -1 when it cannot be read.
  [[nodiscard]] int module_list(std::vector<Rec>& out) const {
    out.clear();
    const int n = count();
    if (n <= 0) return n < 0 ? -1 : 0;
    if (!module_count_fits<Rec>(n)) return -1;
    std::vector<Rec> buf(static_cast<size_t>(n));
    int got = n;
    if (list(buf.data(), &got) != 0) return -1;
    buf.resize(static_cast<size_t>(std::clamp(got, 0, n)));
    out = std::move(buf);
    return 0;
  }

  // The whole list replaced in the module and the file, under the list's
  // lock; an empty list is always refused. Module and file agree after every
  // path: the module goes first and gets its previous list back when the
  // file cannot be written (the write's code). A module that holds nothing
  // cannot be given an empty list back, so then the file goes first, and the
  // file and its backup are put back when the module refuses the list. A
  // module whose list cannot be read is left alone (-1). 1 keeps the
  // caller's errno.
  [[nodiscard]] int store(const Rec* records, int n) const {
    const int before_errno = errno;
    if (records == nullptr || n <= 0) return err_set(refused);
    return locked([&] {
      std::vector<Rec> before;
      if (mend() != 0 || module_list(before) != 0) return -1;
      // Killed between the module's load and the file's write, the next
      // one to read the module's list gives it the file's list again.
      if (pf_list_mark(path()) != 0) return -1;
      const int r = before.empty() ? store_file_first(records, n) : store_module_first(records, n, before);
      if (r == 1) errno = before_errno;
      return r;
    });
  }

  [[nodiscard]] int store_module_first(const Rec* records, int n, const std::vector<Rec>& before) const {
    if (load(records, n) != 0) return err_set(refused);
    if (write(records, n) == 1) return 1;
    const int code = errno;
    if (load(before.data(), static_cast<int>(before.size())) != 0) pf_list_mark_keep(path());
    return err_set(code);
  }

  [[nodiscard]] int store_file_first(const Rec* records, int n) const {
    // What the write replaces is kept first: a file that cannot be put back
    // is not replaced.
    const PfFileCopy file = pf_file_copy(path());
    const PfFileCopy bak = pf_file_copy(backup());
    if (!file.readable || !bak.readable) return err_set(lerr::kTempCopy);
    if (write(records, n) != 1) return -1;
    if (load(records, n) == 0) return 1;
    if (pf_put_file_back(path(), file) != 0 || pf_put_file_back(backup(), bak) != 0)
      audit_warning((std::string("Fail to put back ") + path() + " after the module refused its list.").c_str());
    return err_set(refused);
  }

  // The edit rewrite of the file with recs (locked_fd is released here).
  // The caller holds the list's lock.
  [[nodiscard]] int rewrite(int locked_fd, const std::vector<Rec>& recs, time_t when, ModuleLoad when_load) const;

  // The module's list made what the file holds (restored from its backup
  // when missing), after a change killed between the module's load and the
  // file's write; nothing when the module is not loaded (its start loads
  // the file). Neither file nor backup, or a file of no whole record, is
  // no list the module takes: an empty module agrees with it, but one that
  // holds records may hold the killed writer's and is left as it is (-1,
  // ENOENT or EIO). 0; -1 when the module refuses the file's list.
  [[nodiscard]] int reload() const;
  // reload when a killed change left the list's mark (policy_list_recover):
  // what every read of the module's list does first. 0 / -1.
  [[nodiscard]] int mend() const;
};

[[nodiscard]] bool module_not_loaded();

// The security users' RecordFile mend (mudb_file.cpp), for the module side.
[[nodiscard]] int users_mend();

template <class Rec>
int RecordFile<Rec>::reload() const {
  if (module_not_loaded()) return 0;
  // Nothing the module could be given: done only when it holds nothing.
  const auto nothing_to_load = [this](int code) {
    const int n = count();
    if (n < 0) return -1;
    return n == 0 ? 0 : err_set(code);
  };
  bool restored;
  const int fd = open(&restored);
  if (fd < 0) return errno == ENOENT ? nothing_to_load(ENOENT) : -1;
  // The whole file is read and checked before the module is touched: one
  // that cannot be read or ends in a part record changes nothing.
  std::vector<uint8_t> bytes;
  const bool read_ok = pf_read_all(fd, bytes) == 0;
  {
    ErrnoGuard keep;
    pf_unlock_close(fd);
  }
  if (!read_ok) return -1;
  if (bytes.size() % sizeof(Rec) != 0) return err_set(EIO);
  if (bytes.size() < sizeof(Rec)) return nothing_to_load(EIO);
  const std::vector<Rec> recs = as_records<Rec>(bytes);
  return load(recs.data(), static_cast<int>(recs.size())) == 0 ? 0 : -1;
}

template <class Rec>
int RecordFile<Rec>::mend() const {
  if (root_paths() != 1) return -1;
  return policy_list_recover(path(), [this] { return reload(); });
}

template <class Rec>
int RecordFile<Rec>::rewrite(int locked_fd, const std::vector<Rec>& recs, time_t when, ModuleLoad when_load) const {
  PfModuleLoad to_module;
  if (when_load == ModuleLoad::kAlways || (when_load == ModuleLoad::kIfLoaded && !module_not_loaded())) {
    // A killed writer's change is undone first (a refused load would
    // otherwise drop its mark with this edit's). Killed between the
    // module's load and the rename, the next read of the module's list gives
    // it the file's list again.
    if (mend() != 0 || pf_list_mark(path()) != 0) {
      pf_unlock_close(locked_fd);
      return -1;
    }
    to_module = [this](int fd, off_t size) {
      if (load_fd(fd, size) == 0) return 0;
      errno = refused;
      return -1;
    };
  }
  return pf_edit_rewrite(path(), backup(), locked_fd, as_bytes(recs), when, to_module);
}

// The process-wide file reader of a record file: the file stays read-locked
// while a reading lasts, its records in memory, one static record per step.
template <class Rec>
class RecordReader {
 public:
  // open gives the file's read-locked descriptor, or -1.
  explicit RecordReader(int (*open)()) : open_(open) {}

  // 1 opened; -1 when the file cannot be opened or holds no whole record.
  [[nodiscard]] int begin() {
    close();
    finished_ = false;
    int fd = open_();
    if (fd < 0) return -1;
    std::vector<uint8_t> bytes;
    if (pf_read_all(fd, bytes) != 0 || bytes.size() < sizeof(Rec)) {
      pf_unlock_close(fd);
      return -1;
    }
    records_ = as_records<Rec>(bytes);
    fd_ = fd;
    return 1;
  }

  // The next record; nullptr at the end, and after it until begin or end.
  Rec* next() {
    if (finished_) return nullptr;
    if (fd_ < 0 && begin() != 1) return nullptr;
    if (pos_ >= records_.size()) {
      close();
      finished_ = true;
      return nullptr;
    }
    current_ = records_[pos_++];
    return &current_;
  }

  void end() {
    close();
    finished_ = false;
    errno = 0;
  }

  // A whole reading that stops at the first record pred accepts.
  template <class Pred>
  Rec* find(Pred pred) {
    Rec* found = nullptr;
    if (begin() != 1) return nullptr;
    while (Rec* e = next()) {
      if (pred(*e)) {
        found = e;
        break;
      }
    }
    end();
    return found;
  }

 private:
  void close() {
    if (fd_ >= 0) pf_unlock_close(fd_);
    fd_ = -1;
    std::vector<Rec>().swap(records_);
    pos_ = 0;
  }

  int (*open_)();
  int fd_ = -1;
  std::vector<Rec> records_;
  size_t pos_ = 0;
  bool finished_ = false;
  Rec current_{};
};

}  // namespace kv::mls_detail
