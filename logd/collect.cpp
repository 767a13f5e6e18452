#include "collect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <span>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>
#include <utility>

#include "kv/fileutil.h"
#include "kv/hostpath.h"
#include "kv/linefollow.h"
#include "kv/privretry.h"
#include "kv/seams.h"
#include "kv/securelog.h"
#include "logd_state.h"
#include "logdb.h"

namespace kv {
namespace {

constexpr std::size_t kLineMax = 1022;  // a longer line is cut to this many bytes, the rest passed over
constexpr int kThrottleSeconds = 60;
// Turns a file renamed away is read on while it still changes: a writer
// that never moves on to the new file must not keep it unread for good.
constexpr int kLeftTurnsMax = 5;

enum class Shape { Record, Line };

struct CollectorKind {
  int source;
  Shape shape;
  uint32_t pending_bit;
  const char* name;          // in the texts
  const char* started_name;  // in "Collection of %s started."
  // Both leave the state past what they stored (see CollectStep).
  int (*save_records)(std::span<const UtmpRecord>, const CollectStep*);  // record shape: the number stored, or -1
  int (*save_line)(const char*, const CollectStep*);                     // line shape
  bool reports_save_failure;
  // Whether the block a killed daemon's state names was stored whole (1).
  int (*settle)(int, const CollectIntent&);
};

// A firewall line as its SecureLog record: false for a line passed over.
bool fwlog_record_of(const char* line, SecureLogRecord& rec);

// The firewall's lines go to the SecureLog. Under its lock, right before
// the line is appended, the state names it as a block (the SecureLog
// file's inode, its size and the line's length in place of the database
// file's), and moves past it after: a daemon killed in between settles it
// at its restart (settle_fwlog_step) as the database collectors do.
int save_fwlog_step(const char* line, const CollectStep* step) {
  SecureLogRecord rec{};
  if (step == nullptr) return save_fwlog_record(line);
  if (fwlog_record_of(line, rec)) {
    securelog_write_placed(rec, [step](const SecureLogPlace& at) {
      const CollectIntent intent{step->from, step->from + step->unit, at.inode, at.offset, at.length};
      write_collect_state(step->state_path, step->inode, step->from, &intent, step->id);
      seam_kill_point();
    });
    seam_kill_point();
  }
  write_collect_state(step->state_path, step->inode, step->from + step->unit, nullptr, step->id);
  return 0;
}

int settle_fwlog_step(int, const CollectIntent& intent) {
  return securelog_settle_line(SecureLogPlace{intent.db_inode, intent.db_end, intent.length}, kSecureLogFirewall);
}

const CollectorKind kKinds[kLogdSourceCount] = {
    {kSrcWtmpx, Shape::Record, kPendingWtmpx, "login history log", "Login history log", save_wtmpx_records, nullptr, true,
     settle_collect_intent},
    {kSrcLoginlog, Shape::Record, kPendingLoginlog, "login failure log", "Login failure log", save_loginlog_records,
     nullptr, true, settle_collect_intent},
    {kSrcSulog, Shape::Line, kPendingSulog, "su log", "su log", nullptr, save_sulog_record, true,
     settle_collect_intent},
    {kSrcSyslog, Shape::Line, kPendingSyslog, "syslog", "syslog", nullptr, save_syslog_record, true,
     settle_collect_intent},
    {kSrcFirewall, Shape::Line, kPendingFirewall, "firewall log", "firewall log", nullptr, save_fwlog_step, false,
     settle_fwlog_step},
};

struct Collector {
  int fd = -1;           // record shape
  LineFollower lines;    // line shape
  uint64_t device = 0;   // of the open source: with the inode, which file it is
  int64_t inode = 0;
  FileId id;             // the open source, its fingerprint as far as it reached
  int64_t offset = 0;
  int64_t turn_end = 0;  // the size seen at the start of this turn
  // The name no longer leads to the open file (rotated away or missing):
  // the size the old file had when a turn last looked (-1: not so).
  int64_t left_size = -1;
  int left_turns = 0;  // turns that found it so, its end reached
  int32_t throttle = 0;
  bool refused = false;  // the source is no regular file, and that was logged
  // The state file still names the last block stored instead of the offset
  // past it (a restart settles it so); moved past it when a turn ends
  // without more to read, at a reload and at the stop.
  bool unsettled = false;
  std::string mark;      // record shape: the record before the offset, as stored
};
std::array<Collector, kLogdSourceCount> g_collectors;

bool is_open(const Collector& c) { return c.fd >= 0 || c.lines.is_open(); }

int source_fd(const Collector& c) { return c.fd >= 0 ? c.fd : c.lines.fd(); }

std::function<void(int)> g_turn_hook;

void close_source(Collector& c) {
  c.lines.close();
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.left_size = -1;
  c.left_turns = 0;
}

// The fingerprint grows with the file up to its full length, so that a
// restart tells this file from a new one with its inode number.
void extend_id(Collector& c, int64_t size) {
  if (c.id.length < static_cast<int64_t>(kFileIdBytes) && size > c.id.length) {
    FileId now;
    if (file_id_of(source_fd(c), size, now)) c.id = now;
  }
}

// The last record before the offset, kept to tell at the next turn whether
// the file was cut and written again past the offset meanwhile (the line
// follower keeps its own).
void remember_mark(const CollectorKind& k, Collector& c) {
  if (k.shape == Shape::Record && c.fd >= 0) c.mark = bytes_before(c.fd, c.offset, sizeof(UtmpRecord));
}

bool source_continues(const CollectorKind& k, const Collector& c) {
  if (k.shape == Shape::Line) return c.lines.continues();
  return c.offset == 0 || (!c.mark.empty() && bytes_before(c.fd, c.offset, c.mark.size()) == c.mark);
}

// A line source restarts with nothing read ahead, so what it reads next is
// the file as it is now.
bool seek_source(Collector& c, int64_t offset) {
  if (c.lines.is_open()) {
    c.lines.seek(offset);
    return true;
  }
  return ::lseek(c.fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

const LogdSource& source_of(const CollectorKind& k) { return logd().cfg.sources[k.source]; }

std::string source_file(const CollectorKind& k) { return host_path(source_of(k).source_path); }

void write_state(const CollectorKind& k, Collector& c) {
  write_collect_state(source_of(k).state_path, c.inode, c.offset, nullptr, &c.id);
  c.unsettled = false;
}

// The database collectors leave the state naming the block they stored
// (one state write a block); the firewall's settles each line itself.
bool leaves_block_named(const CollectorKind& k) { return k.settle == settle_collect_intent; }

// The state around the next store: from the offset, unit bytes a record.
CollectStep step_of(const CollectorKind& k, const Collector& c, int64_t unit) {
  return CollectStep{source_of(k).state_path, c.inode, c.offset, unit, &c.id, !leaves_block_named(k)};
}

// A store went through: the offset is past it in memory, the state may
// still name the block.
void stored(const CollectorKind& k, Collector& c, int64_t offset) {
  c.offset = offset;
  if (leaves_block_named(k)) c.unsettled = true;
}

// A lasting failure is logged once, then again each time the failed turns
// have added up to more than a minute of collection interval.
int open_failed(const CollectorKind& k, Collector& c, const char* what) {
  c.refused = false;
  if (c.throttle == 0 || c.throttle > kThrottleSeconds) {
    logd_log_event(kToFile, kEvCollect, kLevelError, "Cannot collect %s. [%s][%s]", k.name, source_of(k).source_path,
                   what);
    c.throttle = 0;
  }
  c.throttle += logd().cfg.collect_interval;
  return -1;
}

// A source that is no regular file (a FIFO would block the daemon, a device
// such as /dev/zero never ends) is logged once with the open text, however
// long it stays so; what follows it is logged as usual.
int refuse_source(const CollectorKind& k, Collector& c) {
  if (!c.refused) {
    logd_log_event(kToFile, kEvCollect, kLevelError, "Cannot collect %s. [%s][open]", k.name,
                   source_of(k).source_path);
    c.refused = true;
  }
  c.throttle = kThrottleSeconds + 1;
  return -1;
}

int open_source(const CollectorKind& k, Collector& c) {
  const std::string path = source_file(k);
  struct stat st{};
  if (priv_stat(path.c_str(), &st) != 0) return open_failed(k, c, "stat");
  // A host log path may well be a link to the log (the administrator's
  // choice), so it is followed; what it leads to must be a regular file.
  const int fd = priv_open_regular(path.c_str(), 0, &st);
  if (fd < 0) return errno == EINVAL || errno == EISDIR ? refuse_source(k, c) : open_failed(k, c, "open");
  if (k.shape == Shape::Record)
    c.fd = fd;
  else
    c.lines.attach(fd);
  c.refused = false;
  if (c.throttle != 0) {
    logd_log_event(kToFile, kEvCollect, kLevelInfo, "Collection of %s started. [%s]", k.started_name,
                   source_of(k).source_path);
    c.throttle = 0;
  }
  // The inode of the file opened, not of whatever the name meant a moment before.
  c.device = st.st_dev;
  c.inode = static_cast<int64_t>(st.st_ino);
  c.left_size = -1;
  c.id = FileId{};
  extend_id(c, static_cast<int64_t>(st.st_size));
  int64_t stored_inode = 0, stored_offset = 0;
  CollectIntent pending;
  FileId stored_id;
  // Something else at the state's name (a link, a FIFO, a directory) is
  // never read through: the source is read from its start, and the log
  // says why.
  if (read_collect_state(source_of(k).state_path, &stored_inode, &stored_offset, &pending, &stored_id) != 0) {
    struct stat at{};
    if (::lstat(source_of(k).state_path, &at) == 0 && !S_ISREG(at.st_mode))
      logd_log_event(kToFile, kEvCollect, kLevelError, "Fail to read the collection state. [%s] [errno = %d]",
                     source_of(k).state_path, EINVAL);
  }
  // Killed while a block was stored: its rows are in the database whole
  // (the offset goes past them) or not at all (a part is cut off again and
  // they are read anew), never twice.
  const bool settled = pending.from >= 0;
  if (settled && k.settle(k.source, pending) == 1) stored_offset = pending.next;
  // The inode number may belong to a new file by now (the old one rotated
  // and removed, its number handed to the new one): the state's id names
  // the file by its device and first bytes too. (A state of an older
  // daemon has none: its offset is checked as below.)
  const bool named = stored_id.inode != 0;
  const bool resume = stored_inode == c.inode && st.st_size >= stored_offset &&
                      (!named || (static_cast<int64_t>(stored_id.inode) == stored_inode &&
                                  is_same_file(source_fd(c), stored_id)));
  c.offset = resume ? stored_offset : 0;
  if (!seek_source(c, c.offset)) {
    close_source(c);
    return -1;
  }
  // Without an id: a line source goes on only after a line feed, a record
  // source only at a record boundary.
  if (resume && !named &&
      !(k.shape == Shape::Line ? c.lines.at_line_start()
                               : stored_offset % static_cast<int64_t>(sizeof(UtmpRecord)) == 0)) {
    c.offset = 0;
    seek_source(c, 0);
  }
  if (!resume || c.offset != stored_offset || settled || !named) write_state(k, c);
  remember_mark(k, c);
  return 0;
}

void save_failed(const CollectorKind& k, Collector& c) {
  if (k.reports_save_failure) logd_log_event(kToFile, kEvSaveFail, kLevelError, "Fail to save %s.", k.name);
  seek_source(c, c.offset);
}

// What a line source stopped on when its file was replaced: the unfinished
// last line, taken as it stands, for the writer has moved to the new file.
// False when the writer refused it (it is tried again next turn).
bool finish_tail(const CollectorKind& k, Collector& c) {
  std::string line;
  const LineFollower::Got got = c.lines.finish(line, kLineMax);
  // A long line not searched to its end yet: on next turn.
  if (got == LineFollower::Got::kUnfinished && c.lines.more()) {
    logd().collect_pending |= k.pending_bit;
    return false;
  }
  if (got != LineFollower::Got::kLine && got != LineFollower::Got::kCut) return true;
  const CollectStep step = step_of(k, c, c.lines.offset() - c.offset);
  if (k.save_line(line.c_str(), &step) != 0) {
    save_failed(k, c);
    return false;
  }
  stored(k, c, c.lines.offset());
  return true;
}

// Cut under the offset: read again from the start.
void restart_shrunk(const CollectorKind& k, Collector& c) {
  logd_log_event(kToFile, kEvSourceShrunk, kLevelInfo, "Size of %s was reduced. [%s]", k.name,
                 source_of(k).source_path);
  seek_source(c, 0);
  c.offset = 0;
  // Another text now: its id is taken anew.
  c.id = FileId{};
  extend_id(c, static_cast<int64_t>(kFileIdBytes));
  write_state(k, c);
}

// At the end of what could be read, or stopped on an unfinished tail (a
// line without its line feed, part of a record). When the name no longer
// leads to the open file (rotated away, or missing mid-rotation), the old
// file is read on, for its writer may still add to it or finish its last
// line there before it moves on. While the name is missing, that is all:
// it is looked at again next turn. Once a new file is there and a turn
// found the old one as the turn before did, its unfinished line is taken
// as it stands (a part of a record dropped), the old file let go and the
// new one read from its start. A file cut below the offset is read again
// from its start.
int examine_at_end(const CollectorKind& k, Collector& c, bool tail = false) {
  struct stat st{};
  const bool named = priv_stat(source_file(k).c_str(), &st) == 0;
  if (!named && errno != ENOENT) {
    close_source(c);
    return -1;
  }
  struct stat old{};
  if (::fstat(source_fd(c), &old) != 0) {
    close_source(c);
    return -1;
  }
  // Cut below the offset (also one rotated away since): read again from its start.
  if (old.st_size < c.offset) {
    restart_shrunk(k, c);
    logd().collect_pending |= k.pending_bit;
    return 0;
  }
  // Another device may number its files alike: a link moved to one there
  // names another file.
  if (named && st.st_dev == c.device && static_cast<int64_t>(st.st_ino) == c.inode) {
    c.left_size = -1;
    c.left_turns = 0;
    return 0;
  }
  const bool steady = c.left_size == static_cast<int64_t>(old.st_size);
  c.left_size = static_cast<int64_t>(old.st_size);
  // Still written to after a few turns: let go all the same (what comes
  // after this turn's end is the writer's loss), so the new file is read.
  const bool overdue = named && ++c.left_turns > kLeftTurnsMax;
  // Added to after this turn began: read on next turn.
  if (old.st_size > c.turn_end && !overdue) logd().collect_pending |= k.pending_bit;
  if (!overdue && (!steady || old.st_size > c.turn_end)) return named ? 0 : -1;
  // Missing, as between the rename and the create of a rotation: the old
  // file is kept (its writer may not have moved on yet) and the name looked
  // at again next turn; a lasting absence is reported as before.
  if (!named) return open_failed(k, c, "stat");
  if (tail && k.shape == Shape::Line && !finish_tail(k, c)) return 0;
  close_source(c);
  // The new file is read from its start, also where it has the old one's
  // inode number.
  c.offset = 0;
  write_state(k, c);
  return 0;
}

// Reads the records of this turn in one go, together with the record
// before the offset (to tell a file cut and written again past the offset
// from one that grew), and stores them in as few writes as the database's
// rotation allows; the offset moves only past records that are stored.
// The one read is the turn's bound: no more than it found is read.
int read_records(const CollectorKind& k, Collector& c) {
  constexpr std::size_t kUnit = sizeof(UtmpRecord);
  std::array<UtmpRecord, kCollectBatch + 1> recs;
  char* const buf = reinterpret_cast<char*>(recs.data());
  std::size_t back = 0, got = 0;
  bool failed = false;
  const auto fill = [&] {
    back = c.offset > 0 ? c.mark.size() : 0;
    const std::size_t want = back + kCollectBatch * kUnit;
    const off_t start = static_cast<off_t>(c.offset) - static_cast<off_t>(back);
    got = 0;
    failed = false;
    while (got < want) {
      const ssize_t n = ::pread(c.fd, buf + got, want - got, start + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failed = true;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      // Short of what was asked: the end of the file as it is now.
      if (got < want) break;
    }
    c.turn_end = static_cast<int64_t>(start) + static_cast<int64_t>(got);
  };
  fill();
  // Cut and grown again past the offset since the last turn: what lies at
  // the offset now is no continuation of what was stored. (One cut below
  // the offset is found at the end of what can be read.)
  if (!failed && c.offset > 0 && got >= back && (c.mark.empty() || std::memcmp(buf, c.mark.data(), back) != 0)) {
    restart_shrunk(k, c);
    fill();
  }
  extend_id(c, c.turn_end);
  // The records to the front, where they are aligned as records.
  const std::size_t skip = std::min(back, got);
  got -= skip;
  if (skip > 0) std::memmove(buf, buf + skip, got);
  const char* const first = buf;
  const std::size_t whole = got / kUnit;
  if (whole == 0 && got == 0 && !failed) return examine_at_end(k, c);
  std::span<const UtmpRecord> records(reinterpret_cast<const UtmpRecord*>(first), whole);
  std::size_t done = 0;
  while (done < whole) {
    const CollectStep step = step_of(k, c, kUnit);
    const int n = k.save_records(records.subspan(done), &step);
    if (n <= 0) {
      save_failed(k, c);
      return 0;
    }
    done += static_cast<std::size_t>(n);
    stored(k, c, c.offset + static_cast<int64_t>(n) * static_cast<int64_t>(kUnit));
    c.mark.assign(first + (done - 1) * kUnit, kUnit);
  }
  if (whole == kCollectBatch) {
    logd().collect_pending |= k.pending_bit;
    return 0;
  }
  // Part of a record, or a read error: the rest comes next turn, unless the
  // file was replaced or cut under the part.
  if (failed) return 0;
  return examine_at_end(k, c, got % kUnit != 0);
}

// Whether the name has led to another file for more than a few turns that
// found the open one so (counted with the turns that reached its end).
bool left_too_long(const CollectorKind& k, Collector& c) {
  struct stat st{};
  if (priv_stat(source_file(k).c_str(), &st) != 0) return false;
  if (st.st_dev == c.device && static_cast<int64_t>(st.st_ino) == c.inode) {
    c.left_turns = 0;
    return false;
  }
  return ++c.left_turns > kLeftTurnsMax;
}

int read_lines(const CollectorKind& k, Collector& c) {
  std::string line;
  for (int taken = 0;;) {
    if (c.offset >= c.turn_end) return examine_at_end(k, c);
    switch (c.lines.next(line, kLineMax)) {
      case LineFollower::Got::kError:
        close_source(c);
        return -1;
      case LineFollower::Got::kEnd:
        return examine_at_end(k, c);
      case LineFollower::Got::kUnfinished:
        // A long line searched as far as one turn reads: on at once, after the
        // other sources.
        if (c.lines.more()) {
          logd().collect_pending |= k.pending_bit;
          // Renamed away and still growing past what a turn reads (by a
          // hole): let go after a few turns as well, so the new file is read.
          if (left_too_long(k, c)) {
            close_source(c);
            c.offset = 0;
            write_state(k, c);
          }
          return 0;
        }
        return examine_at_end(k, c, true);  // still being written: read whole next turn
      case LineFollower::Got::kLine:
      case LineFollower::Got::kCut:
        break;
    }
    const CollectStep step = step_of(k, c, c.lines.offset() - c.offset);
    if (k.save_line(line.c_str(), &step) != 0) {
      save_failed(k, c);
      return 0;
    }
    stored(k, c, c.lines.offset());
    if (++taken == kCollectBatch) {
      logd().collect_pending |= k.pending_bit;
      return 0;
    }
  }
}

// One turn of the source's collector, without the state's last move.
int turn(const CollectorKind& k, Collector& c, int source) {
  if (!is_open(c) && open_source(k, c) != 0) return -1;
  // A record source reads a turn's records in one read, which bounds it.
  if (k.shape == Shape::Record) {
    if (g_turn_hook) g_turn_hook(source);
    return read_records(k, c);
  }
  // A turn reads no further than the file reached when it began, so a
  // source that grows as fast as it is read still ends the turn.
  struct stat st{};
  if (::fstat(source_fd(c), &st) != 0) {
    close_source(c);
    return -1;
  }
  c.turn_end = static_cast<int64_t>(st.st_size);
  c.lines.bound(c.turn_end);
  extend_id(c, c.turn_end);
  if (g_turn_hook) g_turn_hook(source);
  // Cut and grown again past the offset since the last turn: what lies at
  // the offset now is no continuation of what was stored.
  // (One cut below the offset is found at the end of what can be read.)
  if (c.turn_end >= c.offset && !source_continues(k, c)) restart_shrunk(k, c);
  return read_lines(k, c);
}

int collect(int source) {
  const CollectorKind& k = kKinds[source];
  Collector& c = g_collectors[static_cast<std::size_t>(source)];
  logd().collect_pending &= ~k.pending_bit;
  // The state and index files held open are looked at here, once a turn,
  // not at every write.
  logdb_check_own_files();
  const int r = turn(k, c, source);
  // Caught up: the state moves past the last block. While a run of full
  // turns goes on, it names each block in turn.
  if (c.unsettled && (logd().collect_pending & k.pending_bit) == 0) write_state(k, c);
  return r;
}

// The year of a month-and-day time: this year, or the one before when
// that month is still to come.
void infer_year(LocalStamp& t) {
  const std::time_t now = logd_now();
  std::tm tm{};
  localtime_r(&now, &tm);
  t.year = tm.tm_year + 1900;
  if (t.mon > tm.tm_mon + 1) --t.year;
}

int parse_time(const char* text, const char* format, LocalStamp& out) {
  if (text == nullptr) return -1;
  std::tm tm{};
  const char* end = ::strptime(text, format, &tm);
  if (end == nullptr) return -1;
  out.mon = tm.tm_mon + 1;
  out.mday = tm.tm_mday;
  out.hour = tm.tm_hour;
  out.min = tm.tm_min;
  out.sec = tm.tm_sec;
  infer_year(out);
  return 0;
}

}  // namespace

std::time_t stamp_time(const LocalStamp& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.mon - 1;
  tm.tm_mday = t.mday;
  tm.tm_hour = t.hour;
  tm.tm_min = t.min;
  tm.tm_sec = t.sec;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

int parse_sulog_time(const char* text, LocalStamp& out) { return parse_time(text, "%m/%d %H:%M", out); }
int parse_syslog_time(const char* text, LocalStamp& out) { return parse_time(text, "%b %d %H:%M:%S", out); }

int parse_sulog_line(const char* line, SulogEntry& out) {
  if (line == nullptr || std::strlen(line) <= 21 || std::strncmp(line, "SU", 2) != 0) return -1;
  const std::string when(line + 3, 11);
  if (parse_sulog_time(when.c_str(), out.when) != 0) return -1;
  std::string f[3];
  if (split_fields_nonempty(line + 15, f, ' ') != 3) return -1;
  if (f[0][0] != '+' && f[0][0] != '-') return -1;
  std::string users[2];
  if (split_fields_nonempty(f[2].c_str(), users, '-') != 2) return -1;
  out.result = f[0][0];
  out.tty = db_field(f[1], 31);
  out.from = db_field(users[0], 31);
  out.to = db_field(users[1], 31);
  return 0;
}

int parse_syslog_line(const char* line, SyslogEntry& out) {
  if (line == nullptr || std::strlen(line) <= 15) return -1;
  const std::string when(line, 15);
  if (parse_syslog_time(when.c_str(), out.when) != 0) return -1;
  std::string f[3];
  const int n = split_fields_nonempty(line + 15, f, ' ');
  if (n < 1) return -1;
  out.host = db_field(f[0], 255);
  out.tag.assign(1, '_');
  out.message.assign(1, '_');
  if (n >= 2) {
    if (f[1].back() == ':') {
      out.tag = db_field(f[1], 1023);
      if (n == 3) out.message = db_field(f[2], 1023);
    } else {
      std::string message = f[1];
      if (n == 3 && message.size() < 1022) message += " " + f[2];
      out.message = db_field(message, 1023);
    }
  }
  return 0;
}

namespace {

// The tag of a syslog line: the first word after the time stamp that ends
// in ':', among the first three (a syslog daemon may leave the host out,
// or write the facility and level before the tag); "" when there is none.
std::string_view syslog_line_tag(std::string_view line) {
  line.remove_prefix(std::min<std::size_t>(line.size(), 15));
  for (int word = 0; word < 3; ++word) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::string_view w = line.substr(0, line.find(' '));
    if (w.ends_with(':')) return w;
    line.remove_prefix(w.size());
  }
  return {};
}

bool fwlog_record_of(const char* line, SecureLogRecord& rec) {
  SyslogEntry e;
  if (parse_syslog_line(line, e) != 0) return false;
  // The suite's own syslog lines are no firewall events, though they may
  // quote one: a firewall record that fell back to syslog, where this very
  // log may be written too, would otherwise come back as a new event, and
  // its fallback again, nested deeper each time.
  if (suite_syslog_tag(syslog_line_tag(line))) return false;
  if (std::strstr(line, "MAC") == nullptr || std::strstr(line, "PROTO") == nullptr) return false;
  rec = SecureLogRecord{};
  rec.log_type = kSecureLogFirewall;
  rec.event_code = 2;
  rec.level = 1;
  rec.event_time = static_cast<int32_t>(stamp_time(e.when));
  std::snprintf(rec.source, sizeof rec.source, "ipf");
  logd_host_field(rec.host);
  std::snprintf(rec.message, sizeof rec.message, "%s", line);
  return true;
}

}  // namespace

int save_fwlog_record(const char* line) {
  SecureLogRecord rec{};
  if (fwlog_record_of(line, rec)) securelog_write(kToFile, rec);
  return 0;
}

int collect_wtmpx() { return collect(kSrcWtmpx); }
int collect_loginlog() { return collect(kSrcLoginlog); }
int collect_sulog() { return collect(kSrcSulog); }
int collect_syslog() { return collect(kSrcSyslog); }
int collect_fwlog() { return collect(kSrcFirewall); }

void collectors_clear_idle_pending() {
  LogdState& s = logd();
  for (const CollectorKind& k : kKinds)
    if (!source_of(k).collect_on) s.collect_pending &= ~k.pending_bit;
}

void collect_set_turn_hook(std::function<void(int)> hook) { g_turn_hook = std::move(hook); }

void collectors_settle() {
  for (const CollectorKind& k : kKinds) {
    Collector& c = g_collectors[static_cast<std::size_t>(k.source)];
    if (c.unsettled) write_state(k, c);
  }
}

void collectors_reset() {
  for (auto& c : g_collectors) {
    close_source(c);
    c = Collector{};
  }
}

}  // namespace kv
