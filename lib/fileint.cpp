/*
 * Keeps a text list of watched files and a binary database of per-file attribute digests under the
 * kv root, and checks each file against a stored baseline. The list holds three-line entries
 * (path, type, check flag). The database is a header carrying a magic number, followed by
 * fixed-size records keyed by the SHA-1 of the path and sealed with a digest of the record itself.
 * fileint_load joins the two by path hash; callers then add, remove, check or accept entries in
 * memory, and fileint_save writes both files back together. A conf-file block sets the periodic
 * check schedule, and IntegrityLock serialises access through an exclusive flock on a lock file in
 * the data directory.
 */
#include "kv/fileint.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "kv/acl.h"
#include "kv/errors.h"
#include "kv/fileutil.h"
#include "kv/intsched.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "kv/reza.h"
#include "kv/sha1.h"
#include "kv/syslog_sink.h"
#include "kv/textutil.h"

namespace kv {

namespace {

// The list and the schedule are readable by all users; the database of digests is readable by its
// owner only.
constexpr mode_t kListMode = 0644;
constexpr mode_t kDbMode = 0600;
constexpr mode_t kConfMode = 0644;

int32_t now() { return static_cast<int32_t>(std::time(nullptr)); }

// "<root>/<dir>/<name>"; false with the root lookup's code.
bool root_file(const char* dir, const char* name, std::string& out) {
  char path[kKvRootSize + 64];
  if (root_path_join(path, sizeof path, dir, name) != 0) return false;
  out = path;
  return true;
}

// Records are keyed by the SHA-1 of the path text without its NUL, so two spellings of one file,
// such as "/etc/x" and "/etc//x", get separate records.
void path_hash(const char* path, uint8_t out[20]) { sha1_digest(path, out, std::strlen(path)); }

// Linear scan that returns the first match; fileint_add refuses duplicates, so the first match is
// normally the only one.
IntegrityListEntry* find(IntegrityList& list, const char* path) {
  for (auto& e : list.entries)
    if (std::strncmp(e.path, path, sizeof e.path) == 0) return &e;
  return nullptr;
}

// One line without its trailing newline; false at the end of the stream.
bool read_line(std::FILE* f, std::string& line) {
  line.clear();
  int c;
  while ((c = std::fgetc(f)) != EOF) {
    if (c == '\n') return true;
    line.push_back(static_cast<char>(c));
  }
  // A last line with no newline is still returned. After "a\n" the first call gives "a" and true,
  // and the next call hits EOF with nothing read and gives false. A blank line in the middle gives
  // an empty string and true.
  return !line.empty();
}

// The next useful line of a policy file: trimmed, blank and '#' lines skipped.
bool read_useful_line(std::FILE* f, std::string& line) {
  char buf[1024];
  if (read_config_line(buf, sizeof buf, f) == nullptr) return false;
  line = buf;
  return true;
}

// Each entry becomes three lines, path, type character and check character, in the form
// fileint_read_entry reads back.
std::string list_text(const IntegrityList& list) {
  std::string out;
  for (const auto& e : list.entries) {
    out += std::string(e.path, strnlen(e.path, sizeof e.path));
    out += '\n';
    out += e.type;
    out += '\n';
    out += e.check;
    out += '\n';
  }
  return out;
}

// The header is zero-filled except for the magic in its first bytes, and the records follow in
// list order. The entries' self_digest fields are rewritten in the caller's list.
std::string db_bytes(IntegrityList& list) {
  std::string out(kIntegrityDbHeaderSize, '\0');
  const int32_t magic = kIntegrityDbMagic;
  std::memcpy(out.data(), &magic, sizeof magic);
  for (auto& e : list.entries) {
    // The digest covers the record with its own digest field zeroed, so anyone verifying it must
    // zero that field before hashing.
    std::memset(e.rec.self_digest, 0, sizeof e.rec.self_digest);
    uint8_t digest[20];
    sha1_digest(&e.rec, digest, sizeof e.rec);
    std::memcpy(e.rec.self_digest, digest, sizeof digest);
    out.append(reinterpret_cast<const char*>(&e.rec), sizeof e.rec);
  }
  return out;
}

// The database's records; a missing file gives none.
int read_db(const std::string& path, std::vector<IntegrityDbRecord>& out) {
  out.clear();
  // Anything other than a regular file, such as a directory or a symlink target of another kind,
  // is rejected. Only a missing file counts as an empty database.
  const int reg = is_regular_file(path.c_str());
  if (reg < 0 && errno == ENOENT) return 0;
  if (reg != 1) return err_set(lerr::kIntegrityDbInvalid);
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? 0 : err_set(lerr::kIntegrityDbInvalid);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err_set(lerr::kIntegrityDbInvalid);
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  // The body must be a whole number of records: a header plus two and a half records is rejected.
  // Neither the magic nor the self digests are checked here.
  if (bytes.size() < kIntegrityDbHeaderSize ||
      (bytes.size() - kIntegrityDbHeaderSize) % sizeof(IntegrityDbRecord) != 0)
    return err_set(lerr::kIntegrityDbInvalid);
  out.resize((bytes.size() - kIntegrityDbHeaderSize) / sizeof(IntegrityDbRecord));
  if (!out.empty()) std::memcpy(out.data(), bytes.data() + kIntegrityDbHeaderSize, out.size() * sizeof out[0]);
  return 0;
}

// The entry points check their arguments the same way.
bool bad(const void* a, const void* b) {
  // Both pointers must be non-null. Entry points with a single pointer pass it twice.
  if (a != nullptr && b != nullptr) return false;
  errno = EINVAL;
  return true;
}

}  // namespace

// The digest covers stat metadata only, and the file contents are never read. stat follows
// symlinks, so a link is judged by its target.
int fileint_attr_hash(const char* path, uint8_t out[20]) {
  if (bad(path, out)) return -1;
  struct stat st {};
  if (::stat(path, &st) != 0) return -1;
  char text[128];
  // Size, mtime, uid, gid and mode are printed as decimal digits back to back, and n is the length
  // hashed.
  int n = std::snprintf(text, sizeof text, "%lld%lld%u%u%u", static_cast<long long>(st.st_size),
                        static_cast<long long>(st.st_mtime), static_cast<unsigned>(st.st_uid),
                        static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode));
  sha1_digest(text, out, static_cast<size_t>(n));
  return 0;
}

// On a failed stat the record is marked missing and last_good stays 0. fileint_check reads a zero
// last_good as "no baseline taken yet".
int fileint_new_record(const char* path, IntegrityDbRecord* rec) {
  if (bad(path, rec)) return -1;
  *rec = IntegrityDbRecord{};
  path_hash(path, rec->path_hash);
  const int32_t t = now();
  uint8_t attr[20];
  if (fileint_attr_hash(path, attr) == 0) {
    std::memcpy(rec->baseline, attr, sizeof attr);
    std::memcpy(rec->current, attr, sizeof attr);
    rec->status = kIntegrityBaseline;
    rec->last_good = t;
    rec->last_check = t;
  } else {
    rec->status = kIntegrityMissing;
    rec->last_check = t;
  }
  return 0;
}

// Returns 1 for an entry and 0 at a clean end before any path line. It returns an error when the
// type or check line is absent or the path does not fit its field. Only the first character of
// type and check is kept.
int fileint_read_entry(std::FILE* stream, IntegrityListEntry* entry) {
  if (bad(stream, entry)) return -1;
  std::string path, type, check;
  if (!read_line(stream, path)) return 0;
  if (!read_line(stream, type) || !read_line(stream, check) || path.size() >= sizeof entry->path)
    return err_set(lerr::kIntegrityDbInvalid);
  *entry = IntegrityListEntry{};
  // The entry was zeroed first, and the size check leaves room, so the path ends in NUL.
  std::memcpy(entry->path, path.data(), path.size());
  entry->type = type.empty() ? '\0' : type[0];
  entry->check = check.empty() ? '\0' : check[0];
  return 1;
}

int fileint_read_list(const char* path, IntegrityList* list) {
  if (bad(path, list)) return -1;
  // Entries are cleared first, so after an error the list holds only the entries read before it.
  list->entries.clear();
  const int reg = is_regular_file(path);
  if (reg < 0 && errno == ENOENT) return 0;
  if (reg != 1) return err_set(lerr::kIntegrityDbInvalid);
  UniqueFile f(std::fopen(path, "re"));
  if (!f) return errno == ENOENT ? 0 : err_set(lerr::kIntegrityDbInvalid);
  // Entries past kIntegrityListMax are silently left unread.
  while (list->entries.size() < static_cast<size_t>(kIntegrityListMax)) {
    IntegrityListEntry e;
    const int r = fileint_read_entry(f.get(), &e);
    if (r < 0) return -1;
    if (r == 0) break;
    list->entries.push_back(e);
  }
  // A read error ends fgetc just as end of file does; ferror tells the two apart.
  if (std::ferror(f.get())) return err_set(lerr::kIntegrityDbInvalid);
  return 0;
}

int fileint_write_list(const char* path, IntegrityList* list) {
  if (bad(path, list)) return -1;
  if (atomic_write_file(path, list_text(*list), kListMode) != 0) return err_set(lerr::kIntegrityDbWrite);
  return 0;
}

int fileint_write_db(const char* path, IntegrityList* list) {
  if (bad(path, list)) return -1;
  // Writing the database rewrites each entry's self_digest in the caller's list as a side effect.
  if (atomic_write_file(path, db_bytes(*list), kDbMode) != 0) return err_set(lerr::kIntegrityDbWrite);
  return 0;
}

int fileint_load(IntegrityList* list) {
  if (bad(list, list)) return -1;
  std::string lst, idb;
  if (!root_file("data", kFileintListName, lst) || !root_file("data", kFileintDbName, idb)) return -1;
  if (fileint_read_list(lst.c_str(), list) != 0) return -1;
  // An empty list returns without opening the database at all.
  if (list->entries.empty()) return 0;
  std::vector<IntegrityDbRecord> recs;
  if (read_db(idb, recs) != 0) return -1;
  bool fresh = false;
  for (auto& e : list->entries) {
    uint8_t key[20];
    path_hash(e.path, key);
    bool found = false;
    // Records are matched by path hash. Records whose paths are not in the list are dropped the
    // next time the database is written.
    for (const auto& r : recs) {
      if (std::memcmp(r.path_hash, key, sizeof key) == 0) {
        e.rec = r;
        found = true;
        break;
      }
    }
    if (!found) {
      // A listed path with no record gets a baseline taken now.
      if (fileint_new_record(e.path, &e.rec) != 0) return -1;
      fresh = true;
    }
  }
  // The database is rewritten at once so that the new baselines persist even if the caller never
  // saves.
  if (fresh && fileint_write_db(idb.c_str(), list) != 0) return -1;
  return 0;
}

int fileint_save(IntegrityList* list) {
  if (bad(list, list)) return -1;
  std::string lst, idb;
  if (!root_file("data", kFileintListName, lst) || !root_file("data", kFileintDbName, idb)) return -1;
  // Both staged under the writers' own names before either is renamed: an
  // administrator's "<name>.tmp" beside them is no temporary of ours.
  const std::string lst_tmp = writer_temp_path(lst), idb_tmp = writer_temp_path(idb);
  // Each moved only while its name still leads to the file written.
  struct stat lst_made {}, idb_made {};
  // Each prepare call writes its data to its temporary name and records what it made, so the later
  // renames can confirm the name still leads there.
  if (prepare_file_via(lst, list_text(*list), kListMode, lst_tmp, &lst_made) != 0)
    return err_set(lerr::kIntegrityDbWrite);
  if (prepare_file_via(idb, db_bytes(*list), kDbMode, idb_tmp, &idb_made) != 0) {
    ::unlink(lst_tmp.c_str());
    return err_set(lerr::kIntegrityDbWrite);
  }
  // The old list is kept at the list's temporary name until the database
  // is in too: a database that cannot be written takes the list back, so a
  // failed save leaves both files as they were.
  bool had_list = false;
  // had_list reports whether an old list existed; if so, it now sits at lst_tmp.
  if (swap_in_file_via(lst, lst_tmp, lst_made, had_list) != 0) {
    ::unlink(lst_tmp.c_str());
    ::unlink(idb_tmp.c_str());
    return err_set(lerr::kIntegrityDbWrite);
  }
  if (install_file_via(idb, idb_tmp, idb_made) != 0) {
    // The cleanup calls can change errno, so the install's own error is restored before it is
    // reported.
    const int saved = errno;
    ::unlink(idb_tmp.c_str());
    if (swap_back_file_via(lst, lst_tmp, lst_made, had_list) != 0)
      syslog_sink_write(LOG_ERR, "fileint: the list %s could not be put back (errno %d)", lst.c_str(), errno);
    errno = saved;
    return err_set(lerr::kIntegrityDbWrite);
  }
  // The old list is discarded only once both new files are in place.
  if (had_list) ::unlink(lst_tmp.c_str());
  return 0;
}

const char* fileint_add(const char* path, char type, char check, IntegrityList* list) {
  if (bad(path, list)) return nullptr;
  // The path must be absolute and fit its field with a NUL, and type must be 'P' or 'A'. The check
  // character is not validated here.
  if (path[0] != '/' || (type != 'P' && type != 'A') || std::strlen(path) >= sizeof(IntegrityListEntry::path)) {
    errno = EINVAL;
    return nullptr;
  }
  // Only an existing non-regular file is refused here; a missing path passes, and the record below
  // then decides.
  if (is_regular_file(path) == 0) {
    err_set(lerr::kFileNotFound);
    return nullptr;
  }
  if (list->entries.size() >= static_cast<size_t>(kIntegrityListMax)) {
    err_set(lerr::kListFull);
    return nullptr;
  }
  if (find(*list, path) != nullptr) {
    err_set(lerr::kEntryExists);
    return nullptr;
  }
  IntegrityListEntry e{};
  std::memcpy(e.path, path, std::strlen(path));
  e.type = type;
  e.check = check;
  if (fileint_new_record(e.path, &e.rec) != 0) return nullptr;
  // An 'A' entry needs an existing file, while a 'P' entry may be listed as missing.
  if (type == 'A' && e.rec.status == kIntegrityMissing) {
    err_set(lerr::kFileNotFound);
    return nullptr;
  }
  list->entries.push_back(e);
  // The pointer goes into the vector and is invalidated by any later growth of the list.
  return list->entries.back().path;
}

int fileint_remove(const char* path, IntegrityList* list) {
  if (bad(path, list)) return -1;
  for (auto it = list->entries.begin(); it != list->entries.end(); ++it) {
    if (std::strncmp(it->path, path, sizeof it->path) != 0) continue;
    // 'P' entries cannot be removed; the caller gets EINVAL.
    if (it->type == 'P') {
      errno = EINVAL;
      return -1;
    }
    list->entries.erase(it);
    return 0;
  }
  return err_set(lerr::kEntryNotFound);
}

// A failed stat zeroes current and marks the entry missing, keeping its baseline and last_good. A
// first successful stat with last_good 0 takes the baseline. Otherwise the result is compared: a
// chmod from 0644 to 0600 changes the digest, so the status becomes changed and last_good keeps
// the time of the last matching check.
IntegrityListEntry* fileint_check(const char* path, IntegrityList* list) {
  if (bad(path, list)) return nullptr;
  IntegrityListEntry* e = find(*list, path);
  if (e == nullptr) {
    err_set(lerr::kEntryNotFound);
    return nullptr;
  }
  IntegrityDbRecord& r = e->rec;
  const int32_t t = now();
  r.last_check = t;
  uint8_t attr[20];
  if (fileint_attr_hash(e->path, attr) != 0) {
    std::memset(r.current, 0, sizeof r.current);
    r.status = kIntegrityMissing;
  } else if (r.last_good == 0) {
    std::memcpy(r.baseline, attr, sizeof attr);
    std::memcpy(r.current, attr, sizeof attr);
    r.status = kIntegrityBaseline;
    r.last_good = t;
  } else {
    std::memcpy(r.current, attr, sizeof attr);
    if (std::memcmp(r.baseline, attr, sizeof attr) == 0) {
      r.status = kIntegrityUnchanged;
      r.last_good = t;
    } else {
      r.status = kIntegrityChanged;
    }
  }
  return e;
}

IntegrityListEntry* fileint_accept(const char* path, IntegrityList* list) {
  if (bad(path, list)) return nullptr;
  IntegrityListEntry* e = find(*list, path);
  if (e == nullptr) {
    err_set(lerr::kEntryNotFound);
    return nullptr;
  }
  IntegrityDbRecord& r = e->rec;
  // Only a changed entry is accepted, by making its current digest the baseline. Entries in any
  // other status, missing included, come back untouched.
  if (r.status == kIntegrityChanged) {
    std::memcpy(r.baseline, r.current, sizeof r.baseline);
    r.status = kIntegrityUnchanged;
    r.last_good = r.last_check = now();
  }
  return e;
}

int fileint_set_flag(const char* path, char check, IntegrityList* list) {
  if (bad(path, list)) return -1;
  // Only upper-case 'Y' and 'N' are accepted here.
  if (check != 'Y' && check != 'N') {
    errno = EINVAL;
    return -1;
  }
  IntegrityListEntry* e = find(*list, path);
  if (e == nullptr) return err_set(lerr::kEntryNotFound);
  e->check = check;
  return 0;
}

void fileint_default_schedule(IntegritySchedule* sched) {
  if (sched == nullptr) return;
  *sched = IntegritySchedule{};
  // Defaults: disabled, the text "0000-2400 * * *", an interval of 10800 and both report fields at
  // 0.
  sched->enabled = 'N';
  std::snprintf(sched->text, sizeof sched->text, "%s", "0000-2400 * * *");
  sched->interval = 10800;
  sched->report_same = 0;
  sched->report_changed = 0;
}

namespace {

// The block after "[SCHEDULE]": true when every line is sound.
bool parse_schedule(std::FILE* f, IntegritySchedule* out) {
  std::string line;
  IntegritySchedule s{};
  // The enabled flag must be a single Y or N in either case.
  if (!read_useful_line(f, line) || line.size() != 1 || std::strchr("YNyn", line[0]) == nullptr) return false;
  s.enabled = line[0];
  if (!read_useful_line(f, line) || line.size() >= sizeof s.text) return false;
  std::memcpy(s.text, line.data(), line.size());
  int32_t* numbers[] = {&s.interval, &s.report_same, &s.report_changed};
  for (int32_t* n : numbers) {
    // Each of the three numbers must be all digits, and a negative parse result is rejected.
    // Unlike the writer, no upper bounds are applied.
    if (!read_useful_line(f, line) || is_all_digits(line.c_str()) != 1) return false;
    const int v = parse_decimal(line.c_str());
    if (v < 0) return false;
    *n = v;
  }
  // A missing end line is accepted; anything else in its place is not.
  if (read_useful_line(f, line) && line != "[/SCHEDULE]") return false;
  *out = s;
  return true;
}

}  // namespace

// Returns -1 only on a null argument, a failed root lookup or a non-regular conf file. Otherwise
// it returns 0 and reports through errno: 0 for a loaded, absent or empty file, and
// kRuleFileInvalid for a malformed block, with the defaults left in *sched.
int fileint_read_schedule(IntegritySchedule* sched) {
  if (bad(sched, sched)) return -1;
  fileint_default_schedule(sched);
  std::string path;
  if (!root_file("conf", kFileintConfName, path)) return -1;
  const int reg = is_regular_file(path.c_str());
  if (reg < 0 && errno == ENOENT) {
    errno = 0;
    return 0;
  }
  if (reg != 1) return err_set(lerr::kRuleFileInvalid);
  UniqueFile f(std::fopen(path.c_str(), "re"));
  if (!f) {
    if (errno != ENOENT) return err_set(lerr::kRuleFileInvalid);
    errno = 0;
    return 0;
  }
  std::string line;
  if (!read_useful_line(f.get(), line)) {
    errno = 0;  // an empty file: nothing scheduled
    return 0;
  }
  IntegritySchedule s{};
  if (line != "[SCHEDULE]" || !parse_schedule(f.get(), &s)) {
    // The periodic check falls back to the defaults: the caller must hear of it.
    errno = lerr::kRuleFileInvalid;
    return 0;
  }
  *sched = s;
  errno = 0;
  return 0;
}

int fileint_write_schedule(const IntegritySchedule* sched) {
  if (bad(sched, sched)) return -1;
  const IntegritySchedule& s = *sched;
  const size_t text_len = strnlen(s.text, sizeof s.text);
  // The writer's bounds are interval 0 to 86400 and report fields 0 to 4. The text must fit with
  // its NUL and pass policy_line_text_ok.
  if (std::strchr("YNyn", s.enabled) == nullptr || s.enabled == '\0' || s.interval < 0 || s.interval > 86400 ||
      s.report_same < 0 || s.report_same > 4 || s.report_changed < 0 || s.report_changed > 4 ||
      text_len >= sizeof s.text || policy_line_text_ok(s.text, sizeof s.text - 1) != 1) {
    // The reader trims its lines and skips '#' and empty ones: such a text
    // would not come back as it was written.
    errno = EINVAL;
    return -1;
  }
  // The log daemon runs only an upper-case 'Y' and turns the check off when
  // it cannot convert the text: such a schedule is never stored as enabled.
  IntegrityTimetable tt;
  // Only upper-case 'Y' is converted as a test, so a lower-case 'y' is stored without this check.
  if (s.enabled == 'Y' && parse_integrity_schedule(s.text, s.interval, tt) != 0) {
    errno = EINVAL;
    return -1;
  }
  std::string path;
  if (!root_file("conf", kFileintConfName, path)) return -1;
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "%d\n%d\n%d\n", s.interval, s.report_same, s.report_changed);
  // The block is written in the order parse_schedule reads it back, ending with the tag it
  // accepts.
  std::string out = "[SCHEDULE]\n";
  out += s.enabled;
  out += '\n';
  out.append(s.text, text_len);
  out += '\n';
  out += numbers;
  out += "[/SCHEDULE]\n";
  if (atomic_write_file(path, out, kConfMode) != 0) return err_set(lerr::kRuleFileWrite);
  return 0;
}

IntegrityLock::IntegrityLock(int wait_ms) {
  std::string path;
  if (!root_file("data", "fileint.lock", path)) return;
  // A holder that is stopped or hung (a suspended intdbinit) never holds
  // the agent's session: past the bound the caller answers a failure. Held
  // on the file the name leads to once locked.
  const int64_t deadline = monotonic_ms() + wait_ms;
  // The deadline is taken from the monotonic clock, so a change to the wall clock cannot stretch
  // or cut the wait.
  const int fd = lock_named_file(
      path, [&] { return open_own_file(path.c_str(), O_RDWR | O_CREAT, 0600); },
      [deadline](int f) { return lock_wait_until([f] { return ::flock(f, LOCK_EX | LOCK_NB); }, deadline); }, deadline);
  // On a failed root lookup or lock, fd_ keeps its prior value and no hold is begun.
  if (fd < 0) return;
  fd_ = fd;
  // This call is paired with pf_lock_hold_end in release.
  pf_lock_hold_begin();
}

IntegrityLock::~IntegrityLock() { release(); }

void IntegrityLock::release() {
  // release can be called more than once; closing the descriptor drops the flock, and the caller's
  // errno is preserved.
  if (fd_ < 0) return;
  const int saved = errno;
  ::close(fd_);
  fd_ = -1;
  pf_lock_hold_end();
  errno = saved;
}

}  // namespace kv
