// The collectors against log writers and rotators as they act on a real
// host: a writer appends lines or records (some lines longer than any
// buffer, some left without their end for a while and grown), and its
// files are rotated by rename and create (the writer finishing its line in
// the old file after the rename, the old file removed soon after),
// emptied in place (copytruncate), removed and made again while the daemon
// is down, all on a small ext4 that hands a removed file's inode number to
// the next new file; meanwhile the daemon is killed at random steps of its
// turns and restarted. The oracle: every line and record written is stored
// exactly once, unchanged (a long line as its head), in the order written.
//
// Seeded (KV_ROTATION_SIM_SEED, else KV_TEST_SEED, else the commit's; the
// first round's seed is printed, the next rounds take the following ones):
// a failure names its round's seed, and KV_ROTATION_SIM_SEED=<seed> with
// KV_ROTATION_SIM_ROUNDS=1 runs that round again. CI runs a bounded
// number of rounds; KV_ROTATION_SIM_ROUNDS runs more; KV_ROTATION_SIM_TRACE=1
// prints what each step did and how the oracle stands after it.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "logd_fixture.h"
#include "loop_seed.h"
#include "same_inode.h"
#include "proc_wait.h"

namespace kv::test {
namespace {

int env_number(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// A small ext4 on a loop file, mounted over dir in this process's private
// mount namespace: it gives a removed file's inode number to the next file
// made. ok() false (why() says why) where that cannot be done here.
class ReusingFs {
 public:
  ReusingFs(const std::string& dir, const std::string& image) : dir_(dir) {
    why_ = enter_private_mount_ns();
    if (!why_.empty()) return;
    const std::string make = "truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -N 256 '" + image +
                             "' >/dev/null 2>&1 && mount -o loop '" + image + "' '" + dir + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) {
      why_ = "cannot mount an ext4 loop file here";
      return;
    }
    mounted_ = true;
  }
  ~ReusingFs() {
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }

 private:
  std::string dir_, why_;
  bool mounted_ = false;
};

// One source and the program that writes it. Every unit (line or record)
// carries a marker of its own; expected holds the markers in the order the
// units were begun, whole the unit as written.
class Writer {
 public:
  Writer(std::string path, bool lines, std::mt19937& rng, const char* tag)
      : path_(std::move(path)), lines_(lines), rng_(rng), tag_(tag) {}
  ~Writer() {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() const { return path_; }
  bool lines() const { return lines_; }
  bool partial() const { return !partial_.empty(); }

  // The writer opens its file anew (made when missing), as after a rotation.
  void reopen() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0) << path_;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // n whole units (an unfinished one is finished first).
  void append(int n) {
    finish();
    for (int i = 0; i < n; ++i) {
      const std::string unit = make_unit();
      write_out(unit);
    }
  }
  // The head of a new unit, its end not written yet.
  void begin() {
    finish();
    const std::string unit = make_unit();
    // A line is cut after its marker, so what grows it stays inside its text.
    const std::size_t head = lines_ ? 28 : 1;
    const std::size_t cut = head + pick(unit.size() - head - 1);
    partial_ = unit.substr(0, cut);
    rest_ = unit.substr(cut);
    write_out(partial_);
  }
  // An unfinished line grows without its line feed.
  void grow(std::size_t bytes) {
    if (!lines_ || partial_.empty()) return;
    std::string more(bytes, 'g');
    for (char& c : more) c = static_cast<char>('a' + pick(26));
    partial_ += more;
    whole_.back().insert(whole_.back().size() - rest_.size(), more);
    write_out(more);
  }
  void finish() {
    if (partial_.empty()) return;
    write_out(rest_);
    partial_.clear();
    rest_.clear();
  }

  std::vector<std::string> expected;  // markers, in order
  std::vector<std::string> whole_;    // the units as written, in order

 private:
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  void write_out(const std::string& bytes) {
    ASSERT_GE(fd_, 0);
    ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  std::string make_unit() {
    char marker[16];
    std::snprintf(marker, sizeof marker, "%s%05d", tag_, static_cast<int>(expected.size()));
    expected.emplace_back(marker);
    std::string unit;
    if (lines_) {
      // Mostly short lines; some longer than a row, some longer than any buffer.
      const int kind = static_cast<int>(pick(20));
      const std::size_t pad = kind < 17 ? pick(80) : kind < 19 ? 900 + pick(2500) : 9000 + pick(12000);
      unit = std::string("Apr 30 10:00:00 h t: ") + marker + " ";
      for (std::size_t i = 0; i < pad; ++i) unit += static_cast<char>('a' + pick(26));
      unit += "z\n";
    } else {
      UtmpRecord ut = make_utmp(7, marker, "pts/" + std::to_string(pick(9)), "", 1700000000 + pick(100000),
                                static_cast<int32_t>(1000 + pick(30000)));
      for (std::size_t i = 0; i + 1 < sizeof ut.ut_host && i < 20 + pick(200); ++i)
        ut.ut_host[i] = static_cast<char>('a' + pick(26));
      unit = utmp_bytes(ut);
    }
    whole_.push_back(unit);
    return unit;
  }

  std::string path_;
  bool lines_;
  std::mt19937& rng_;
  const char* tag_;
  int fd_ = -1;
  std::string partial_, rest_;
};

class RotationSim : public LogdFixture {
 protected:
  void SetUp() override {
    LogdFixture::SetUp();
    fs_ = std::make_unique<ReusingFs>(sys("/var/adm"), fx_.base() + "/adm.img");
    set_clock(local_at(2026, 5, 1));
  }
  void TearDown() override {
    writers_.clear();
    LogdFixture::TearDown();
    fs_.reset();
  }

  struct Sim {
    Writer* w;
    int (*collect)();
  };

  // What the database holds of a source: (marker, unit as it reads back).
  std::vector<std::pair<std::string, std::string>> stored(const Writer& w) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!w.lines()) {
      const std::string data = read_file(db("wtmpx.01"));
      for (std::size_t at = 0; at + sizeof(WtmpxDbRecord) <= data.size(); at += sizeof(WtmpxDbRecord)) {
        WtmpxDbRecord r;
        std::memcpy(&r, data.data() + at, sizeof r);
        out.emplace_back(std::string(r.ut.ut_user, strnlen(r.ut.ut_user, sizeof r.ut.ut_user)), utmp_bytes(r.ut));
      }
      return out;
    }
    std::istringstream in(read_file(db("syslog.01")));
    for (std::string row; std::getline(in, row);) {
      std::size_t at = 0;
      for (int f = 1; f < 6 && at != std::string::npos; ++f) at = row.find('\t', at) + 1;
      const std::string message = at == 0 ? row : row.substr(at);
      out.emplace_back(message.substr(0, message.find(' ')), message);
    }
    return out;
  }

  // Every unit once, in order; each as written (a long line as its head).
  // Empty when so, else what differs first.
  std::string check(const Writer& w) {
    const auto got = stored(w);
    std::size_t i = 0;
    for (; i < got.size() && i < w.expected.size(); ++i) {
      if (got[i].first != w.expected[i])
        return "unit " + std::to_string(i) + ": stored " + got[i].first + ", written " + w.expected[i];
      if (w.lines()) {
        std::string message = w.whole_[i].substr(21);
        message.pop_back();
        const std::string& row = got[i].second;
        if (message.compare(0, row.size(), row) != 0 || (row.size() != message.size() && row.size() < 900))
          return "line " + w.expected[i] + " stored as " + row.substr(0, 120) + "... (" +
                 std::to_string(row.size()) + " of " + std::to_string(message.size()) + " bytes)";
      } else if (got[i].second != w.whole_[i]) {
        return "record " + w.expected[i] + " changed";
      }
    }
    if (i < got.size()) return "stored more than written: " + got[i].first;
    if (i < w.expected.size()) return "not stored: " + w.expected[i] + " and " + std::to_string(w.expected.size() - i - 1) + " after it";
    return "";
  }
  // Whether the collector's state names the writer's present file.
  bool following(const Writer& w) {
    struct stat st{};
    const std::string state = read_file(info(w.lines() ? "syslog.inf" : "wtmpx.inf"));
    return ::stat(w.path().c_str(), &st) == 0 && state.rfind(std::to_string(st.st_ino) + "\n", 0) == 0;
  }
  // Every unit stored, and the collector on the writer's present file.
  bool caught_up(const Writer& w) { return stored(w).size() == w.expected.size() && following(w); }

  void cycle() {
    for (const Sim& s : sims_) one_turn(s.collect);
  }
  // Turns until every whole unit written is stored (a bounded number).
  bool drain(const Writer& w) {
    for (int turn = 0; turn < 12; ++turn) {
      if (caught_up(w)) return true;
      if (std::getenv("KV_ROTATION_SIM_TRACE") != nullptr) {
        struct stat st{}, o{};
        ::stat(w.path().c_str(), &st);
        ::stat((w.path() + ".1").c_str(), &o);
        std::fprintf(stderr, "drain %s: state [%s] file ino %ld size %ld, .1 ino %ld size %ld; %s\n", w.path().c_str() + w.path().rfind('/'),
                    read_file(info(w.lines() ? "syslog.inf" : "wtmpx.inf")).c_str(), (long)st.st_ino, (long)st.st_size,
                    (long)o.st_ino, (long)o.st_size, check(w).c_str());
      }
      cycle();
    }
    return caught_up(w);
  }

  // The daemon killed at a step of a turn of each collector, then started again.
  void kill_and_restart(int step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
      for (const Sim& s : sims_) s.collect();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
    // Started again: its first turn comes at once.
    reset_state();
    cycle();
  }

  void round(uint32_t seed, int steps) {
    std::mt19937 rng(seed);
    const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    std::string log;  // what the round did, for a failure
    for (auto& w : writers_) w->reopen();
    for (int step = 0; step < steps && !HasFatalFailure(); ++step) {
      Writer& w = *sims_[static_cast<std::size_t>(pick(static_cast<int>(sims_.size())))].w;
      const std::string old = w.path() + ".1";
      const int what = pick(100);
      log += w.lines() ? "L:" : "R:";
      if (what < 30) {
        log += "append ";
        w.append(1 + pick(4));
      } else if (what < 40) {
        log += "begin ";
        w.begin();
      } else if (what < 45) {
        log += "grow ";
        w.grow(static_cast<std::size_t>(1 + pick(20000)));
      } else if (what < 70) {
        log += "turn ";
        cycle();
      } else if (what < 82) {
        // Rotated by rename and create: the old file looked at with its name
        // missing, the writer's unfinished line (and maybe one more) finished
        // in it after the rename, and the old file compressed away (removed)
        // before or after the new one is made.
        log += "rotate ";
        // A file the collector never opened is not what this is about.
        for (int t = 0; t < 12 && !following(w); ++t) cycle();
        ::unlink(old.c_str());
        ASSERT_EQ(::rename(w.path().c_str(), old.c_str()), 0);
        for (int t = pick(3); t > 0; --t) cycle();
        w.finish();
        if (pick(2) == 0) w.append(1);
        const bool remove_first = pick(2) == 0;
        if (remove_first) {
          for (int t = pick(2); t > 0; --t) cycle();
          ::unlink(old.c_str());
        }
        w.reopen();
        if (!remove_first) {
          for (int t = pick(3); t > 0; --t) cycle();
          ::unlink(old.c_str());
        }
        // What the old file held is all read before a kill could lose it
        // with the file (and before another rotation).
        drain(w);
      } else if (what < 87) {
        // copytruncate: the copy is not followed, so it is taken once all is read.
        log += "copytruncate ";
        w.finish();
        EXPECT_TRUE(drain(w)) << "before copytruncate: " << check(w);
        ASSERT_EQ(::truncate(w.path().c_str(), 0), 0);
      } else if (what < 91) {
        // Removed and made again while the daemon is down (all it had read
        // stored): the new file may well have the old one's inode number.
        log += "recreate-while-down ";
        w.finish();
        EXPECT_TRUE(drain(w)) << "before the stop: " << check(w);
        reset_state();
        w.close();
        ::unlink(w.path().c_str());
        w.reopen();
        w.append(1 + pick(20));
        cycle();  // started again
      } else {
        log += "kill ";
        kill_and_restart(1 + pick(6));
      }
      if (std::getenv("KV_ROTATION_SIM_TRACE") != nullptr)
        for (auto& t : writers_)
          std::fprintf(stderr, "%s %s: %s\n", log.c_str(), t->path().c_str() + t->path().rfind('/'), check(*t).c_str());
    }
    for (auto& w : writers_) w->finish();
    for (int turn = 0; turn < 16; ++turn) cycle();
    for (auto& w : writers_) EXPECT_EQ(check(*w), "") << w->path() << "\nseed " << seed << ": " << log;
  }

  std::unique_ptr<ReusingFs> fs_;
  std::vector<std::unique_ptr<Writer>> writers_;
  std::vector<Sim> sims_;
};

TEST_F(RotationSim, EveryUnitWrittenIsStoredOnceWhateverTheRotation) {
  if (!fs_->ok()) {
    // Without inode reuse the rest still runs, on the fixture's own file system.
    std::printf("[ NOTE ] no ext4 with inode reuse here (%s): rotations run without it\n", fs_->why().c_str());
  }
  const int rounds = env_number("KV_ROTATION_SIM_ROUNDS", 12);
  const uint32_t first = loop_seed("KV_ROTATION_SIM_SEED");
  for (int r = 0; r < rounds && !HasFailure(); ++r) {
    const uint32_t seed = first + static_cast<uint32_t>(r);
    SCOPED_TRACE("seed " + std::to_string(seed));
    reset_state();
    writers_.clear();
    sims_.clear();
    for (const char* d : {"dbs", "info"})
      std::system(("rm -f '" + fx_.kv_path("logdbs", d) + "'/*").c_str());
    std::system(("rm -f '" + sys("/var/adm") + "'/messages* '" + sys("/var/adm") + "'/wtmp*").c_str());
    std::mt19937 rng(seed * 7919u);
    writers_.push_back(std::make_unique<Writer>(sys("/var/adm/messages"), true, rng, "L"));
    writers_.push_back(std::make_unique<Writer>(sys("/var/adm/wtmp"), false, rng, "R"));
    sims_ = {{writers_[0].get(), collect_syslog}, {writers_[1].get(), collect_wtmpx}};
    round(seed, 60);
  }
}


// Syslog lines with a marker each, and how many rows hold it.
std::string sys_line(const std::string& marker) { return "Apr 30 10:00:00 h t: " + marker + " text\n"; }
int rows_with(const std::string& text, const std::string& marker) {
  int n = 0;
  for (std::size_t at = text.find("\t" + marker + " "); at != std::string::npos; at = text.find("\t" + marker + " ", at + 1))
    ++n;
  return n;
}

// Five rotations by rename, create and removal of the old file, a turn
// finding the name missing in each: where the new file gets the old one's
// inode number, it is still read from its start.
TEST_F(RotationSim, FiveRotationsWithInodeReuseStoreEveryLineOnce) {
  if (!fs_->ok()) GTEST_SKIP() << "needs an ext4 loop file in a private mount namespace: " << fs_->why();
  const std::string path = sys("/var/adm/messages");
  write_file(path, sys_line("r0a") + sys_line("r0b"));
  int reused = 0;
  for (int r = 1; r <= 5; ++r) {
    for (int t = 0; t < 2; ++t) one_turn(collect_syslog);
    const ino_t before = inode_of(path);
    ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
    one_turn(collect_syslog);  // the name missing
    ASSERT_EQ(::unlink((path + ".1").c_str()), 0);
    write_file(path, sys_line("r" + std::to_string(r) + "a") + sys_line("r" + std::to_string(r) + "b"));
    if (inode_of(path) == before) ++reused;
  }
  for (int t = 0; t < 4; ++t) one_turn(collect_syslog);
  const std::string out = read_file(db("syslog.01"));
  for (int r = 0; r <= 5; ++r)
    for (const char* half : {"a", "b"}) EXPECT_EQ(rows_with(out, "r" + std::to_string(r) + half), 1) << r << half;
  std::printf("[ NOTE ] the inode number was reused %d times of 5\n", reused);
}

// A writer that begun a line before the rename finishes it in the old file
// after it (and adds one more there), then moves to the new file: every
// line stored once, whole.
TEST_F(RotationSim, ALineFinishedInTheOldFileAfterTheRenameIsStoredWhole) {
  const std::string path = sys("/var/adm/messages");
  write_file(path, "");
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string first = sys_line("firstrow"), split = sys_line("splitrow"), late = sys_line("laterow");
  ASSERT_EQ(::write(fd, (first + split.substr(0, 30)).data(), first.size() + 30), static_cast<ssize_t>(first.size() + 30));
  one_turn(collect_syslog);
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  write_file(path, sys_line("newrow"));
  one_turn(collect_syslog);  // finds the old file renamed away, its line unfinished
  const std::string rest = split.substr(30) + late;
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
  ::close(fd);
  for (int t = 0; t < 4; ++t) one_turn(collect_syslog);
  const std::string out = read_file(db("syslog.01"));
  for (const char* m : {"firstrow", "splitrow", "laterow", "newrow"}) EXPECT_EQ(rows_with(out, m), 1) << m << "\n" << out;
  EXPECT_NE(out.find("\tsplitrow text\n"), std::string::npos) << out;
}

// Removed and made again while the daemon is down, the new file with the
// old one's inode number and more rows than the old one had: every row of
// the new file is stored once, for each source.
TEST_F(RotationSim, ASourceRemadeWhileDownOnTheSameInodeIsReadFromItsStart) {
  if (!fs_->ok()) GTEST_SKIP() << "needs an ext4 loop file in a private mount namespace: " << fs_->why();
  struct Source {
    const char* path;
    int (*collect)();
    const char* db;
    bool lines;
  };
  const auto unit = [](const Source& s, const std::string& m) {
    if (!s.lines) return utmp_bytes(make_utmp(7, m, "pts/1", "h.example", 1700000000));
    if (std::string(s.path) == "/var/adm/sulog") return "SU 04/30 10:30 + pts/1 root-" + m + "\n";
    return sys_line(m);
  };
  for (const Source& s : {Source{"/var/adm/wtmp", collect_wtmpx, "wtmpx.01", false},
                          Source{"/var/adm/btmp", collect_loginlog, "loginlog.01", false},
                          Source{"/var/adm/sulog", collect_sulog, "sulog.01", true},
                          Source{"/var/adm/messages", collect_syslog, "syslog.01", true}}) {
    SCOPED_TRACE(s.path);
    std::string old, fresh;
    for (int i = 0; i < 10; ++i) old += unit(s, "old" + std::to_string(i) + "x");
    for (int i = 0; i < 20; ++i) fresh += unit(s, "new" + std::to_string(i) + "x");
    write_file(sys(s.path), old);
    for (int t = 0; t < 2; ++t) one_turn(s.collect);
    reset_state();  // down
    const ino_t before = inode_of(sys(s.path));
    ASSERT_EQ(::unlink(sys(s.path).c_str()), 0);
    write_file(sys(s.path), fresh);
    if (inode_of(sys(s.path)) != before) std::printf("[ NOTE ] %s: the inode number was not reused\n", s.path);
    for (int t = 0; t < 3; ++t) one_turn(s.collect);
    const std::string out = read_file(db(s.db));
    for (int i = 0; i < 20; ++i) {
      const std::string m = "new" + std::to_string(i) + "x";
      std::size_t n = 0;
      for (std::size_t at = out.find(m); at != std::string::npos; at = out.find(m, at + 1)) ++n;
      EXPECT_EQ(n, 1u) << m;
    }
  }
}

// A turn reads no further than its source reached when the turn began: a
// line finished after that (the hook writes while the turn runs) is left
// for the next turn, for each line source.
TEST_F(RotationSim, ATurnReadsOnlyWhatWasThereWhenItBegan) {
  struct Source {
    const char* path;
    int (*collect)();
    const char* db;
  };
  for (const Source& s : {Source{"/var/adm/messages", collect_syslog, "syslog.01"},
                          Source{"/var/adm/sulog", collect_sulog, "sulog.01"}}) {
    SCOPED_TRACE(s.path);
    const std::string line =
        s.db == std::string("sulog.01") ? "SU 04/30 10:30 + pts/1 root-grownrow\n" : sys_line("grownrow");
    write_file(sys(s.path), line.substr(0, 24));
    collect_set_turn_hook([&](int) { append_file(sys(s.path), line.substr(24) + std::string(5000, 'x')); });
    one_turn(s.collect);
    collect_set_turn_hook(nullptr);
    EXPECT_EQ(read_file(db(s.db)).find("grownrow"), std::string::npos) << "read past the turn's end";
    one_turn(s.collect);
    EXPECT_NE(read_file(db(s.db)).find("grownrow"), std::string::npos);
  }
}

// A source that grows without a line feed as fast as it can be written
// (or faster, by a hole that reads as NUL bytes), beside a login history
// source: every cycle of the daemon ends (one_cycle fails the test
// otherwise), and a record added to wtmp is stored within two cycles. (The
// firewall log lies outside the small file system.)
TEST_F(RotationSim, ASourceGrowingWithoutALineFeedHoldsNoCycle) {
  for (const bool holes : {false, true}) {
    SCOPED_TRACE(holes ? "grown by holes" : "grown by writes");
    const std::string path = sys("/var/log/ipflog");
    const std::string marker = holes ? "holesrow" : "duringrow";
    write_file(path, "Apr 30 10:00:00 gw k: MAC=00 PROTO=TCP before\n");
    write_file(sys("/var/adm/wtmp"), "");
    one_cycle();
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const std::string chunk(1 << 16, 'n');
      off_t size = 0;
      // At most 512 MiB written, or 4 TiB of holes.
      for (int i = 0; fd >= 0 && !stop && i < (holes ? 65536 : 8192); ++i)
        if (holes ? ::ftruncate(fd, size += 64 << 20) != 0 : ::write(fd, chunk.data(), chunk.size()) < 0) break;
      if (fd >= 0) ::close(fd);
    });
    struct Join {
      std::atomic<bool>& stop;
      std::thread& t;
      ~Join() {
        stop = true;
        t.join();
      }
    } join{stop, writer};
    for (int i = 0; i < 3; ++i) one_cycle();
    append_file(sys("/var/adm/wtmp"), utmp_bytes(make_utmp(7, marker, "pts/1", "h", 1700000000)));
    one_cycle();
    one_cycle();
    EXPECT_NE(read_file(db("wtmpx.01")).find(marker), std::string::npos);
  }
}

// The rotated file's writer never moves on: it adds a line to the old file
// every turn. The new file is still read, within a bounded number of turns,
// and every line of both files that was there when the old one was let go
// is stored once.
TEST_F(RotationSim, ARotatedFileThatKeepsGrowingHoldsTheNewFileOnlyAWhile) {
  const std::string path = sys("/var/adm/messages");
  write_file(path, sys_line("oldrow0"));
  one_turn(collect_syslog);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  write_file(path, sys_line("newrow0"));
  int turns = 0;
  for (; turns < 60 && read_file(db("syslog.01")).find("\tnewrow0 ") == std::string::npos; ++turns) {
    const std::string line = sys_line("oldrow" + std::to_string(turns + 1));
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    one_turn(collect_syslog);
  }
  ::close(fd);
  EXPECT_LT(turns, 60) << "the new file was never read while the old one grew";
  const std::string out = read_file(db("syslog.01"));
  EXPECT_EQ(rows_with(out, "newrow0"), 1) << out;
  for (int i = 0; i < turns; ++i) EXPECT_EQ(rows_with(out, "oldrow" + std::to_string(i)), 1) << i << "\n" << out;
}

// A writer that grows the renamed file by holes (never read to its end in
// one turn) holds the new file back only a while too.
TEST_F(RotationSim, ARotatedFileGrowingByHolesHoldsTheNewFileOnlyAWhile) {
  const std::string path = sys("/var/adm/messages");
  write_file(path, sys_line("oldrow0"));
  one_turn(collect_syslog);
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  write_file(path, sys_line("newrow0"));
  int turns = 0;
  for (; turns < 30 && read_file(db("syslog.01")).find("\tnewrow0 ") == std::string::npos; ++turns) {
    struct stat st{};
    ASSERT_EQ(::stat((path + ".1").c_str(), &st), 0);
    ASSERT_EQ(::truncate((path + ".1").c_str(), st.st_size + (64 << 20)), 0);
    one_turn(collect_syslog);
  }
  EXPECT_LT(turns, 30) << "the new file was never read while the old one grew";
  const std::string out = read_file(db("syslog.01"));
  EXPECT_EQ(rows_with(out, "oldrow0"), 1) << out;
  EXPECT_EQ(rows_with(out, "newrow0"), 1) << out;
}

}  // namespace
}  // namespace kv::test
