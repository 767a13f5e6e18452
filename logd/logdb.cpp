#include "logdb.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "collect.h"
#include "kv/fileutil.h"
#include "kv/privretry.h"
#include "kv/rotate.h"
#include "kv/seams.h"
#include "kv/textutil.h"
#include "logd_state.h"
#include "name_watch.h"

namespace kv {
namespace {

constexpr mode_t kDbMode = 0600;
constexpr std::size_t kLineMax = 1023;  // characters of a database line, its line feed included

// What the readers' field trimming takes away.
bool is_blank_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }


// The database file 01 each writer holds open: which file it is and its
// size, which only this writer changes (kept here, so no block needs a
// stat; the turn's look at the names takes it afresh).
struct OpenDb {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  std::string path;
};
OpenDb g_open[kLogdSourceCount];

// The files held open by name are looked at once a collection turn
// (logdb_check_own_files); a watch on them (armed anew after each open)
// makes that look one read while nothing happened to them.
NameWatch& name_watch() {
  static NameWatch watch;
  return watch;
}
bool g_watch_due = true;

void close_db(OpenDb& db) {
  if (db.fd >= 0) ::close(db.fd);
  db.fd = -1;
  db.ino = 0;
}

// Writes all of data at the end of fd; on a failure or a short write the
// part written is cut off again, so no part of the record stays. (Where it
// began is read from the file then: the size kept for it is not asked
// again at every block, and a file emptied by hand since must not grow.)
int append_whole(int fd, const void* data, std::size_t len) {
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::write(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      struct stat now{};
      if (done > 0 && ::fstat(fd, &now) == 0 && now.st_size >= static_cast<off_t>(done) &&
          ::ftruncate(fd, now.st_size - static_cast<off_t>(done)) != 0) {
        // The next append writes after the fragment; nothing more to do here.
      }
      errno = n == 0 ? EIO : e;
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

// Opens file 01 for appending (made when missing): a file of the
// database's own alone at the name, or none (a second name or another
// owner is taken back or refused).
int open_db_file(int source) {
  const LogdSource& src = logd().cfg.sources[source];
  OpenDb& db = g_open[source];
  struct stat st{};
  db.fd = open_own_sole_file(src.db_path, O_WRONLY | O_APPEND, kDbMode, priv_open, &st, false);
  if (db.fd < 0) return -1;
  db.dev = st.st_dev;
  db.ino = st.st_ino;
  db.size = static_cast<int64_t>(st.st_size);
  db.path = src.db_path;
  g_watch_due = true;
  return 0;
}

// File 01 open for appending, rotated first when too big. A state still
// naming the block before (step->settle_after false) is moved past it
// first: once file 01 has moved away, a restart could no longer find that
// block there.
OpenDb* open_db(int source, const CollectStep* step) {
  LogdState& s = logd();
  const LogdSource& src = s.cfg.sources[source];
  OpenDb& db = g_open[source];
  if (db.fd >= 0 && db.path != src.db_path) close_db(db);
  if (db.fd < 0 && open_db_file(source) != 0) return nullptr;
  if (db.size > s.cfg.max_log_size) {
    if (step != nullptr && !step->settle_after)
      write_collect_state(step->state_path, step->inode, step->from, nullptr, step->id);
    close_db(db);
    if (rotate_db_file(src.db_path, s.cfg.max_log_files) != 0) return nullptr;
    seam_kill_point();
    if (open_db_file(source) != 0) return nullptr;
  }
  return &db;
}

int32_t take_log_index() {
  LogdState& s = logd();
  s.log_index = next_log_index(s.log_index);
  return s.log_index;
}

// A text line: the next index and the collection time in front of the
// fields, at most 1023 characters with its line feed.
std::string text_line(std::string_view fields) {
  const int32_t index = take_log_index();
  char now[20];
  format_time_text(logd_now(), now);
  std::string line = std::to_string(index) + "\t" + now + "\t";
  line += fields;
  if (line.size() > kLineMax - 1) line.resize(kLineMax - 1);
  line += '\n';
  return line;
}

// Appends up to count records of the source in one write: records go in
// while file 01 is not larger than MaxLogSize (size(k) gives the bytes of
// record k, add(k, block) appends them and takes its log index). The
// index file is written before the records; with a step the state names
// the block before it is written and moves past it after. The number
// stored, or -1 with the log index given back, nothing of the block left in
// the file and the state at step->from.
template <typename Size, typename Add>
int append_block(int source, std::size_t count, Size size, Add add, const CollectStep* step) {
  if (count == 0) return 0;
  OpenDb* const db = open_db(source, step);
  if (db == nullptr) return -1;
  LogdState& s = logd();
  const int64_t end = db->size;
  const int32_t previous = s.log_index;
  std::string block;
  block.reserve(count * sizeof(WtmpxDbRecord));  // about a block of either kind
  std::size_t n = 0;
  int64_t file_size = end;
  while (n < count && (n == 0 || file_size <= s.cfg.max_log_size)) {
    file_size += static_cast<int64_t>(size(n));
    add(n, block);
    ++n;
  }
  write_log_index(s.cfg.index_path, s.log_index);
  const int64_t next = step != nullptr ? step->from + static_cast<int64_t>(n) * step->unit : 0;
  if (step != nullptr) {
    const CollectIntent intent{step->from, next, static_cast<int64_t>(db->ino), end,
                               static_cast<int64_t>(block.size())};
    write_collect_state(step->state_path, step->inode, step->from, &intent, step->id);
  }
  seam_kill_point();
  if (append_whole(db->fd, block.data(), block.size()) != 0) {
    close_db(*db);
    s.log_index = previous;
    write_log_index(s.cfg.index_path, previous);
    if (step != nullptr) write_collect_state(step->state_path, step->inode, step->from, nullptr, step->id);
    return -1;
  }
  db->size = end + static_cast<int64_t>(block.size());
  seam_kill_point();
  if (step != nullptr && step->settle_after) write_collect_state(step->state_path, step->inode, next, nullptr, step->id);
  return static_cast<int>(n);
}

// One text line to the source's database: 0 or -1.
int append_line(int source, std::string_view fields, const CollectStep* step) {
  const int r = append_block(
      source, 1, [](std::size_t) { return std::size_t{0}; },
      [&](std::size_t, std::string& block) { block += text_line(fields); }, step);
  return r == 1 ? 0 : -1;
}

// A line its parser refused counts as stored: the state moves past it.
int skip_line(const CollectStep* step) {
  if (step != nullptr) write_collect_state(step->state_path, step->inode, step->from + step->unit, nullptr, step->id);
  return 0;
}

std::string time_field(const LocalStamp& t) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year % 10000, t.mon, t.mday, t.hour, t.min, t.sec);
  return buf;
}

// A record's text field (at most max characters, up to its first NUL).
std::string fixed_text(const char* field, std::size_t size, std::size_t max) {
  return db_field(std::string_view(field, strnlen(field, size)), max);
}

// The state and index files, rewritten at their start after every stored
// block, stay open (by path) while the daemon runs, with the length their
// content has. That each is still the daemon's own at its name is checked
// when it is opened and once a collection turn (logdb_check_own_files),
// not at every write.
struct SmallFile {
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  std::size_t length = 0;
  bool known = false;  // length is the file's (set by the first exact write)
};
std::map<std::string, SmallFile>& small_files() {
  static std::map<std::string, SmallFile> files;
  return files;
}

// text over the start of the file. With exact, no other text is left after
// it: the first time the file is cut to it, after that a text shorter than
// the one before is padded with a line of blanks to its length, so that
// one write does it.
// The files whose last write failed (and was logged).
std::set<std::string>& failed_small_files() {
  static std::set<std::string> names;
  return names;
}

// A failed write is logged with the file's name, once until one succeeds.
int small_file_failed(const char* path, const char* what, int code) {
  const int e = errno;
  if (failed_small_files().insert(path).second)
    logd_log_event(kToFile, code, kLevelError, "Fail to write the %s. [%s] [errno = %d]", what, path, e);
  errno = e;
  return -1;
}

int small_file_written(const char* path) {
  failed_small_files().erase(path);
  return 0;
}

int write_small_file(const char* path, std::string text, const char* what, int code, bool exact = false) {
  if (path == nullptr || *path == '\0') return -1;
  auto& files = small_files();
  auto it = files.find(path);
  if (it == files.end()) {
    // Anything but a file of its own alone at the name (a link, a FIFO, a
    // directory, a file with a second name or of another owner) is never
    // written: the name is taken back.
    struct stat st{};
    const int fd = open_own_sole_file(path, O_WRONLY, kDbMode, priv_open, &st);
    if (fd < 0) return small_file_failed(path, what, code);
    it = files.emplace(path, SmallFile{fd, st.st_dev, st.st_ino}).first;
    g_watch_due = true;
  }
  SmallFile& f = it->second;
  if (exact && f.known && text.size() < f.length) {
    text.append(f.length - text.size() - 1, ' ');
    text += '\n';
  }
  ssize_t n;
  do {
    n = ::pwrite(f.fd, text.data(), text.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(text.size())) {
    if (!exact) return small_file_written(path);
    if (f.known || ::ftruncate(f.fd, static_cast<off_t>(text.size())) == 0) {
      f.length = std::max(f.length, text.size());
      if (!f.known) f.length = text.size();
      f.known = true;
      return small_file_written(path);
    }
  }
  const int e = errno;
  ::close(f.fd);
  files.erase(it);
  errno = n >= 0 && e == 0 ? EIO : e;
  return small_file_failed(path, what, code);
}

}  // namespace

std::string db_field(std::string_view text, std::size_t max) {
  std::string s(text.substr(0, max));
  for (char& c : s)
    if (c == '\t' || c == '\n' || c == '\r') c = '?';
  // The readers split at tabs and trim each field: a blank at either end
  // would be lost and a field of blanks would vanish with its row.
  for (auto it = s.begin(); it != s.end() && is_blank_char(*it); ++it) *it = '?';
  for (auto it = s.rbegin(); it != s.rend() && is_blank_char(*it); ++it) *it = '?';
  return s;
}

int32_t next_log_index(int32_t value) { return value >= kLogIndexMax || value < 0 ? 1 : value + 1; }

int write_log_index(const char* path, int32_t value) {
  return write_small_file(path, std::to_string(value) + "\n", "log index", kEvLogIndex);
}

int write_collect_state(const char* path, int64_t inode, int64_t offset, const CollectIntent* intent,
                        const FileId* id) {
  std::string text = std::to_string(inode) + "\n" + std::to_string(offset) + "\n";
  if (intent != nullptr) {
    // Appended piece by piece: "+" + std::string draws a false -Wrestrict
    // from GCC 12 in an optimised build.
    text += '+';
    for (const int64_t n : {intent->from, intent->next, intent->db_inode, intent->db_end})
      text += std::to_string(n) + ' ';
    text += std::to_string(intent->length) + '\n';
  }
  if (id != nullptr && id->inode != 0) text += file_id_text(*id) + '\n';
  // No line of an earlier block is left behind to be taken for one being written.
  return write_small_file(path, std::move(text), "collection state", kEvCollect, true);
}

namespace {

// A number of at most 18 digits: true with its value.
bool digits_value(std::string_view text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// "+from next db_inode db_end length": true with its values.
bool parse_intent(std::string_view line, CollectIntent& out) {
  if (line.empty() || line.front() != '+') return false;
  line.remove_prefix(1);
  int64_t v[5];
  for (int i = 0; i < 5; ++i) {
    const std::size_t blank = line.find(' ');
    if ((blank == std::string_view::npos) != (i == 4)) return false;
    if (!digits_value(line.substr(0, blank), v[i])) return false;
    line.remove_prefix(blank == std::string_view::npos ? line.size() : blank + 1);
  }
  out = CollectIntent{v[0], v[1], v[2], v[3], v[4]};
  return true;
}

}  // namespace

int read_collect_state(const char* path, int64_t* inode, int64_t* offset, CollectIntent* intent, FileId* id) {
  if (intent != nullptr) *intent = CollectIntent{};
  if (id != nullptr) *id = FileId{};
  if (inode == nullptr || offset == nullptr) return -1;
  *inode = 0;
  *offset = 0;
  if (path == nullptr || *path == '\0') return -1;
  std::FILE* f = priv_fopen_regular(path, O_NOFOLLOW);
  if (f == nullptr) return errno == ENOENT ? 0 : -1;
  char a[64], b[64], more[2][128];
  const bool got = read_line_chomp(a, sizeof a, f) != nullptr && read_line_chomp(b, sizeof b, f) != nullptr;
  int extra = 0;
  while (got && extra < 2 && read_line_chomp(more[extra], sizeof more[extra], f) != nullptr) ++extra;
  std::fclose(f);
  if (!got || is_all_digits(a) != 1 || is_all_digits(b) != 1 || std::strlen(a) > 18 || std::strlen(b) > 18)
    return -1;
  *inode = std::stoll(a);
  *offset = std::stoll(b);
  // Only a block that starts where the state stands was being written.
  for (int i = 0; i < extra; ++i) {
    CollectIntent pending;
    FileId named;
    if (intent != nullptr && parse_intent(more[i], pending) && pending.from == *offset && pending.next > pending.from)
      *intent = pending;
    else if (id != nullptr && parse_file_id(more[i], named) && named.inode != 0)
      *id = named;
  }
  return 0;
}

int settle_collect_intent(int source, const CollectIntent& intent) {
  if (intent.from < 0 || source < 0 || source >= kLogdSourceCount) return 0;
  const char* path = logd().cfg.sources[source].db_path;
  struct stat st{};
  if (priv_stat(path, &st) != 0 || static_cast<int64_t>(st.st_ino) != intent.db_inode) return 0;
  if (st.st_size >= intent.db_end + intent.length) return 1;
  if (st.st_size > intent.db_end) {
    // Part of the block: cut off, so that it is stored whole once.
    close_db(g_open[source]);
    struct stat held{};
    const UniqueFd fd(open_own_file(path, O_WRONLY, 0, priv_open, &held));
    // Never cut a file that is not the database's alone (a second name).
    if (fd.get() >= 0 && held.st_ino == st.st_ino && is_sole_own_file(held) &&
        ::ftruncate(fd.get(), static_cast<off_t>(intent.db_end)) != 0) {
      // The part stays; the block is stored after it all the same.
    }
  }
  return 0;
}

int rotate_db_file(const char* path01, int count) {
  if (path01 == nullptr || std::strlen(path01) < 2 || count < 1) return -1;
  const std::string path(path01);
  std::string failed;
  // A file that cannot be moved stops the rotation with the set as it was:
  // the current file keeps taking the records.
  if (rotate_numbered_set(path.substr(0, path.size() - 2), count, &failed) != 0) {
    const int e = errno;
    logd_log_event(kToFile, kEvSaveFail, kLevelError, "Fail to rotate log database. [%s] [errno = %d]", failed.c_str(),
                   e);
    return 0;
  }
  if (!failed.empty())
    logd_log_event(kToFile, kEvSaveFail, kLevelError, "Fail to rotate log database. [%s] [errno = %d]", failed.c_str(),
                   errno);
  // Never cut: whatever is at the name now was not moved by this rotation.
  const int fd = open_own_file(path01, O_WRONLY | O_CREAT, kDbMode, priv_open);
  if (fd < 0) return -1;
  ::close(fd);
  return 0;
}

int save_wtmpx_records(std::span<const UtmpRecord> records, const CollectStep* step) {
  const int32_t now = static_cast<int32_t>(logd_now());
  return append_block(
      kSrcWtmpx, records.size(), [](std::size_t) { return sizeof(WtmpxDbRecord); },
      [&](std::size_t k, std::string& block) {
        WtmpxDbRecord rec{};
        rec.log_index = take_log_index();
        rec.collect_time = now;
        rec.ut = records[k];
        block.append(reinterpret_cast<const char*>(&rec), sizeof rec);
      },
      step);
}

int save_loginlog_records(std::span<const UtmpRecord> records, const CollectStep* step) {
  std::vector<std::string> fields;
  for (const UtmpRecord& ut : records) {
    const std::string user = fixed_text(ut.ut_user, sizeof ut.ut_user, 31);
    const std::string line = fixed_text(ut.ut_line, sizeof ut.ut_line, 31);
    const std::string host = fixed_text(ut.ut_host, sizeof ut.ut_host, 255);
    char when[20];
    format_time_text(ut.ut_tv_sec, when);
    fields.push_back(std::string(when) + "\t" + (user.empty() ? "UNKNOWN" : user) + "\t" +
                     (line.empty() ? "_" : line) + "\t" + (host.empty() ? "_" : host));
  }
  std::vector<std::string> lines(fields.size());
  return append_block(
      kSrcLoginlog, fields.size(),
      [&](std::size_t k) {
        lines[k] = text_line(fields[k]);
        return lines[k].size();
      },
      [&](std::size_t k, std::string& block) { block += lines[k]; }, step);
}

int save_sulog_record(const char* line, const CollectStep* step) {
  SulogEntry e;
  if (parse_sulog_line(line, e) != 0) return skip_line(step);
  LocalStamp at = e.when;
  at.sec = 0;
  std::string fields = time_field(at) + "\t" + e.result + "\t" + e.tty + "\t" + e.from + "\t" + e.to;
  return append_line(kSrcSulog, fields, step);
}

int save_syslog_record(const char* line, const CollectStep* step) {
  SyslogEntry e;
  if (parse_syslog_line(line, e) != 0) return skip_line(step);
  std::string fields = time_field(e.when) + "\t" + e.host + "\t" + e.tag + "\t" + e.message;
  return append_line(kSrcSyslog, fields, step);
}

namespace {

// Whether the name still leads to the file held (dev, ino), and that file
// is the daemon's own alone: one stat of the name tells it all, for the
// same file has the same links and owner.
bool still_own(const std::string& name, dev_t dev, ino_t ino, struct stat& named) {
  return ::lstat(name.c_str(), &named) == 0 && named.st_dev == dev && named.st_ino == ino && is_sole_own_file(named);
}

std::vector<std::string> held_names() {
  std::vector<std::string> names;
  for (const auto& [path, f] : small_files()) names.push_back(path);
  for (const OpenDb& db : g_open)
    if (db.fd >= 0) names.push_back(db.path);
  return names;
}

}  // namespace

void logdb_check_own_files() {
  NameWatch& watch = name_watch();
  // Nothing happened to the files held or on the way to their names: no
  // need to look at each.
  if (!g_watch_due && watch.armed() && !watch.changed()) return;
  // Armed before the look, so a change after it shows at a later turn. A
  // watch that cannot see it all (a directory on the way reached through a
  // link) is not armed, and the names are looked at every turn.
  if (g_watch_due || watch.armed()) watch.arm(held_names());
  g_watch_due = false;
  // Once the name leads elsewhere (a link, a FIFO, a directory or another
  // file put there), or the file has a second name or another owner now, it
  // is let go, and the next write takes the name back.
  auto& files = small_files();
  for (auto it = files.begin(); it != files.end();) {
    struct stat named{};
    if (still_own(it->first, it->second.dev, it->second.ino, named)) {
      ++it;
      continue;
    }
    ::close(it->second.fd);
    it = files.erase(it);
  }
  for (OpenDb& db : g_open) {
    struct stat named{};
    if (db.fd < 0) continue;
    if (still_own(db.path, db.dev, db.ino, named))
      db.size = static_cast<int64_t>(named.st_size);
    else
      close_db(db);
  }
}

bool logdb_names_watched() { return name_watch().armed(); }

void logdb_close_files() {
  for (auto& db : g_open) close_db(db);
  for (auto& [path, f] : small_files()) ::close(f.fd);
  small_files().clear();
  name_watch().disarm();
  g_watch_due = true;
}

}  // namespace kv
