// File integrity: the watched list (data/fileint.lst), the database of
// attribute hashes (data/fileint.idb, fixed-size records) and the periodic
// check's schedule (conf/fileint.conf), all under KV_ROOT. No lock guards
// them by themselves: the agent's handlers, the log daemon and the set-up
// tool each load, change and save the whole list under IntegrityLock, so no
// change of one is lost to another.
//
// Writers never rewrite in place: a temporary file beside the target is
// written in full, synced and renamed over it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace kv {

inline constexpr const char* kFileintListName = "fileint.lst";
inline constexpr const char* kFileintDbName = "fileint.idb";
inline constexpr const char* kFileintConfName = "fileint.conf";

inline constexpr int kIntegrityListMax = 1024;
inline constexpr size_t kIntegrityDbHeaderSize = 200;
inline constexpr int32_t kIntegrityDbMagic = 0x00010001;

// Status letters of a record.
inline constexpr char kIntegrityUnchanged = '1';
inline constexpr char kIntegrityBaseline = '2';
inline constexpr char kIntegrityChanged = '3';
inline constexpr char kIntegrityMissing = '4';

// One record of fileint.idb (host byte order).
struct IntegrityDbRecord {
  uint8_t path_hash[20];    // SHA-1 of the path's characters: the key
  uint8_t baseline[20];     // the accepted attribute hash
  uint8_t current[20];      // of the last check; zero when the file was missing
  uint8_t self_digest[20];  // SHA-1 of the record with this field zeroed (not verified)
  int32_t last_good;        // 0: no baseline yet
  int32_t last_check;
  char status;
  uint8_t zero[11];
};
static_assert(sizeof(IntegrityDbRecord) == 100);
static_assert(offsetof(IntegrityDbRecord, path_hash) == 0);
static_assert(offsetof(IntegrityDbRecord, baseline) == 20);
static_assert(offsetof(IntegrityDbRecord, current) == 40);
static_assert(offsetof(IntegrityDbRecord, self_digest) == 60);
static_assert(offsetof(IntegrityDbRecord, last_good) == 80);
static_assert(offsetof(IntegrityDbRecord, last_check) == 84);
static_assert(offsetof(IntegrityDbRecord, status) == 88);
static_assert(offsetof(IntegrityDbRecord, zero) == 89);

// One watched file, in memory.
struct IntegrityListEntry {
  char path[1024];  // absolute, at most 1023 characters
  char type;        // 'P' preset (never removed, may be missing), 'A' added (must exist)
  char check;       // 'Y' in the periodic check, 'N' not
  uint8_t pad[2];
  IntegrityDbRecord rec;
};

// At most kIntegrityListMax entries, paths unique.
struct IntegrityList {
  std::vector<IntegrityListEntry> entries;
};

struct IntegritySchedule {
  char enabled;    // 'Y' or 'N' (lower case accepted)
  char text[200];  // at most 199 characters, read by the log daemon
  int32_t interval;        // seconds, 0..86400
  int32_t report_same;     // 0..4
  int32_t report_changed;  // 0..4
};

// The functions return 0 for success, -1 with errno for failure, unless
// noted; missing arguments give 22.

// SHA-1 of the decimal text of size, mtime, uid, gid and mode word written
// one after the other (stat follows links). -1 when stat fails.
[[nodiscard]] int fileint_attr_hash(const char* path, uint8_t out[20]);

// A fresh record for path: with an attribute hash, baseline = current, status
// '2', both times now; without one, status '4', last-check now, last-good 0.
[[nodiscard]] int fileint_new_record(const char* path, IntegrityDbRecord* rec);

// One entry's three lines: 1 read, 0 end of file before the path line, -1
// (10085) when the type or check line is missing or the path line is longer
// than the field.
[[nodiscard]] int fileint_read_entry(std::FILE* stream, IntegrityListEntry* entry);

// A list file: a missing file is an empty list; 10085 for a path that is not
// a regular file or cannot be read, and for a truncated entry. Reading stops
// after the 1024th entry.
[[nodiscard]] int fileint_read_list(const char* path, IntegrityList* list);

// The list file (three lines per entry) / the database (header and one record
// per entry, self digests computed, mode 0600). 10086 on failure (the old
// file stays).
[[nodiscard]] int fileint_write_list(const char* path, IntegrityList* list);
[[nodiscard]] int fileint_write_db(const char* path, IntegrityList* list);

// The list and its records from fileint.lst and fileint.idb. Entries the
// database has no record for get a fresh one, and the database is then
// rewritten (10086 when that fails); 10085 for an unreadable database.
[[nodiscard]] int fileint_load(IntegrityList* list);

// Both files; 10086 on failure. A failure of the second rename leaves the
// new list beside the old database.
[[nodiscard]] int fileint_save(IntegrityList* list);

// Adds an entry: the stored path, or nullptr with errno: 22 (not absolute,
// type not P or A), 10083 (not a regular file; a missing file of type A),
// 10081 (list full), 10082 (listed). A missing file of type P is added.
const char* fileint_add(const char* path, char type, char check, IntegrityList* list);

// 10084 not listed (or an empty list); 22 for a preset entry.
[[nodiscard]] int fileint_remove(const char* path, IntegrityList* list);

// Re-checks the entry of path: the entry, or nullptr with 10084.
IntegrityListEntry* fileint_check(const char* path, IntegrityList* list);

// A changed entry ('3') takes its current hash as the baseline ('1'); other
// statuses are left alone. The entry, or nullptr with 10084.
IntegrityListEntry* fileint_accept(const char* path, IntegrityList* list);

// check must be 'Y' or 'N' (else 22); 10084 when not listed.
[[nodiscard]] int fileint_set_flag(const char* path, char check, IntegrityList* list);

// 'N', "0000-2400 * * *", 10800, 0, 0.
void fileint_default_schedule(IntegritySchedule* sched);

// Reads conf/fileint.conf. A missing file gives the defaults; a path that is
// not a regular file or cannot be opened gives -1 with 10073. A malformed
// file also gives the defaults and 0, but with errno 10073 so the caller can
// log that the schedule was not used; after a sound read (or a missing file)
// errno is 0.
[[nodiscard]] int fileint_read_schedule(IntegritySchedule* sched);

// Writes conf/fileint.conf: -1 with 22 for an enabled letter other than
// Y/N/y/n, an interval outside 0..86400, a report value outside 0..4, or a
// text that is not terminated within its field or holds a line break, or an
// enabled 'Y' whose text and interval the log daemon cannot convert; 10080
// when the file cannot be written (the old one stays).
[[nodiscard]] int fileint_write_schedule(const IntegritySchedule* sched);

// How long IntegrityLock waits by default. Every holder keeps it for one
// load, change and save (the periodic check leaves it while it looks at
// the files), so this is long enough for any of them.
inline constexpr int kIntegrityLockWaitMs = 5000;

// An exclusive lock on data/fileint.lock (created 0600), waited for at most
// wait_ms; held around a load, change and save of the list and database.
// held() is false (errno set; EWOULDBLOCK when the wait ran out) when the
// lock file cannot be opened or locked: the caller changes nothing then.
class IntegrityLock {
 public:
  explicit IntegrityLock(int wait_ms = kIntegrityLockWaitMs);
  ~IntegrityLock();
  IntegrityLock(const IntegrityLock&) = delete;
  IntegrityLock& operator=(const IntegrityLock&) = delete;
  [[nodiscard]] bool held() const { return fd_ >= 0; }
  // Lets go of it now (errno kept), before a reply is written.
  void release();

 private:
  int fd_ = -1;
};

}  // namespace kv
