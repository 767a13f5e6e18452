/*
 * Exercises the integrity library on files inside a per-test fixture root: the attribute hash,
 * creating and reloading the list and database, adding, checking, accepting and removing entries,
 * saving, refusing damaged files, the schedule file, and the bounded wait for the lock. SetUp
 * activates the fixture and derives the list, database and schedule paths, which the library is
 * then seen to read and write, plus a watched file. Expected digests are recomputed here with
 * OpenSSL's SHA1 and compared with database bytes at fixed offsets. The database is a 200-byte
 * header followed by 100-byte records, each with the path digest at 0, the baseline at 20, the
 * current attribute hash at 40 and a self digest at 60.
 */
#include "kv/fileint.h"
#include "kv/fileutil.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "bounded_call.h"
#include "fixture_root.h"
#include "kv/errors.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

// Returns the raw 20-byte digest as a string, so it compares directly with bytes cut from a
// record.
std::string sha1_of(const std::string& text) {
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return std::string(reinterpret_cast<char*>(d), sizeof d);
}

std::string bytes20(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), 20); }

class FileintTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    lst_ = fx_.kv_path("data", "fileint.lst");
    idb_ = fx_.kv_path("data", "fileint.idb");
    conf_ = fx_.kv_path("conf", "fileint.conf");
    watched_ = fx_.kv_path("data", "watched");
    write_file(watched_, "content");
  }
  // Linear search by exact path; returns nullptr when no entry matches.
  IntegrityListEntry* entry(IntegrityList& l, const std::string& path) {
    for (auto& e : l.entries)
      if (path == e.path) return &e;
    return nullptr;
  }
  test::FixtureRoot fx_;
  std::string lst_, idb_, conf_, watched_;
};

TEST_F(FileintTest, AttributeHashIsSha1OfTheDecimalFields) {
  // Every field is fixed first (size 1234, mode 0644, owner 0:0, mtime 1000000000) so the expected
  // hash can be built by hand. Giving the file to uid 0 needs root, hence the skip.
  write_file(watched_, std::string(1234, 'x'), 0644);
  ASSERT_EQ(::chmod(watched_.c_str(), 0644), 0);
  if (::chown(watched_.c_str(), 0, 0) != 0) GTEST_SKIP() << "needs root to give the file to uid 0";
  utimbuf times{1000000000, 1000000000};
  ASSERT_EQ(::utime(watched_.c_str(), &times), 0);
  uint8_t h[20];
  ASSERT_EQ(fileint_attr_hash(watched_.c_str(), h), 0);
  // 1234, 1000000000, 0, 0 and 33188 with no separators.
  EXPECT_EQ(bytes20(h), sha1_of("123410000000000033188"));

  // errno is cleared so that the ENOENT seen afterwards can only come from the failed hash of a
  // missing path.
  errno = 0;
  EXPECT_EQ(fileint_attr_hash(fx_.kv_path("data", "none").c_str(), h), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(FileintTest, MissingDatabaseIsCreatedWithHeaderAndValidRecords) {
  const std::string gone = fx_.kv_path("data", "gone");
  // The list holds three lines per entry: path, type and check flag. gone is never created, so its
  // entry starts out missing.
  write_file(lst_, watched_ + "\nA\nY\n" + gone + "\nP\nN\n");
  IntegrityList l;
  // Taken before the load, so a last_good at or after it shows that the time was set during the
  // load.
  const time_t before = time(nullptr);
  ASSERT_EQ(fileint_load(&l), 0);
  ASSERT_EQ(l.entries.size(), 2u);
  // The present file gets status '2' and the current time; the missing one gets '4' and a
  // last_good of 0.
  EXPECT_EQ(l.entries[0].rec.status, '2');
  EXPECT_EQ(l.entries[1].rec.status, '4');
  EXPECT_EQ(l.entries[1].rec.last_good, 0);
  EXPECT_GE(l.entries[0].rec.last_good, before);

  std::string db = read_file(idb_);
  // A 200-byte header plus one 100-byte record per list entry, in list order.
  ASSERT_EQ(db.size(), 200u + 2 * 100u);
  EXPECT_EQ(db.substr(0, 4), std::string("\x01\x00\x01\x00", 4));
  EXPECT_EQ(db.substr(4, 196), std::string(196, '\0'));
  struct stat st {};
  ASSERT_EQ(::stat(idb_.c_str(), &st), 0);
  // The created database is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  for (int i = 0; i < 2; ++i) {
    std::string rec = db.substr(200 + 100 * i, 100);
    const std::string path = i == 0 ? watched_ : gone;
    EXPECT_EQ(rec.substr(0, 20), sha1_of(path));
    std::string zeroed = rec;
    // The self digest at 60..80 is SHA1 of the whole record with that field itself zeroed. Bytes
    // 89 to 99 must be zero.
    std::fill(zeroed.begin() + 60, zeroed.begin() + 80, '\0');
    EXPECT_EQ(rec.substr(60, 20), sha1_of(zeroed)) << "self digest of record " << i;
    EXPECT_EQ(rec.substr(89), std::string(11, '\0'));
  }
  uint8_t attr[20];
  ASSERT_EQ(fileint_attr_hash(watched_.c_str(), attr), 0);
  EXPECT_EQ(db.substr(220, 20), bytes20(attr));  // baseline
  EXPECT_EQ(db.substr(240, 20), bytes20(attr));  // current

  // A second load takes the records as they stand and writes nothing.
  IntegrityList again;
  // With the file made 0400, a second load that tried to rewrite it would fail for a non-root
  // owner; otherwise the byte comparison below would catch the rewrite.
  ASSERT_EQ(::chmod(idb_.c_str(), 0400), 0);
  ASSERT_EQ(fileint_load(&again), 0);
  // The reloaded first record equals the created one in all 100 bytes.
  EXPECT_EQ(std::memcmp(&again.entries[0].rec, &l.entries[0].rec, 100), 0);
  EXPECT_EQ(read_file(idb_), db);
}

TEST_F(FileintTest, OwnerChangeIsSeenAndAccepted) {
  IntegrityList l;
  // An entry added with check flag 'Y' checks as '1' while the file is unchanged.
  ASSERT_NE(fileint_add(watched_.c_str(), 'A', 'Y', &l), nullptr);
  IntegrityListEntry* e = fileint_check(watched_.c_str(), &l);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->rec.status, '1');

  // A gid of -1 leaves the group as it is, so only the owner changes the attribute hash. The check
  // then gives '3', with current differing from baseline.
  if (::chown(watched_.c_str(), 4242, static_cast<gid_t>(-1)) != 0) GTEST_SKIP() << "needs root for chown";
  e = fileint_check(watched_.c_str(), &l);
  EXPECT_EQ(e->rec.status, '3');
  const std::string old_baseline = bytes20(e->rec.baseline);
  EXPECT_NE(bytes20(e->rec.current), old_baseline);

  // Accept copies current into baseline and returns the status to '1', so a further check also
  // gives '1'.
  e = fileint_accept(watched_.c_str(), &l);
  EXPECT_EQ(e->rec.status, '1');
  EXPECT_EQ(bytes20(e->rec.baseline), bytes20(e->rec.current));
  EXPECT_EQ(fileint_check(watched_.c_str(), &l)->rec.status, '1');
  // Accepting an unchanged entry changes nothing.
  IntegrityDbRecord before = e->rec;
  fileint_accept(watched_.c_str(), &l);
  EXPECT_EQ(std::memcmp(&before, &e->rec, sizeof before), 0);
}

TEST_F(FileintTest, MissingThenBack) {
  const std::string later = fx_.kv_path("data", "later");
  IntegrityList l;
  // Type 'P' accepts a path that does not exist yet, unlike 'A' in AddAndRemoveRules; the record
  // starts as '4'.
  ASSERT_NE(fileint_add(later.c_str(), 'P', 'Y', &l), nullptr);
  EXPECT_EQ(l.entries[0].rec.status, '4');
  EXPECT_EQ(fileint_check(later.c_str(), &l)->rec.status, '4');
  write_file(later, "now here");
  // Once the file exists, a check moves the entry to '2' and records a non-zero last_good.
  IntegrityListEntry* e = fileint_check(later.c_str(), &l);
  EXPECT_EQ(e->rec.status, '2');
  EXPECT_NE(e->rec.last_good, 0);
  // Gone again: current is zero, the baseline and last-good time stay.
  const int32_t good = e->rec.last_good;
  ASSERT_EQ(::unlink(later.c_str()), 0);
  e = fileint_check(later.c_str(), &l);
  EXPECT_EQ(e->rec.status, '4');
  EXPECT_EQ(bytes20(e->rec.current), std::string(20, '\0'));
  EXPECT_EQ(e->rec.last_good, good);
}

TEST_F(FileintTest, AddAndRemoveRules) {
  IntegrityList l;
  struct Case {
    std::string path;
    char type;
    int err;
  } cases[] = {
      {"relative", 'A', EINVAL},
      {watched_, 'X', EINVAL},
      {fx_.kv_path("data"), 'A', lerr::kFileNotFound},
      {fx_.kv_path("data"), 'P', lerr::kFileNotFound},
      {fx_.kv_path("data", "missing"), 'A', lerr::kFileNotFound},
  };
  // Relative paths and unknown types give EINVAL. A directory is refused with kFileNotFound for
  // both types, as is a missing path with type 'A'. No refused add leaves an entry behind.
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(fileint_add(c.path.c_str(), c.type, 'Y', &l), nullptr) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
  EXPECT_TRUE(l.entries.empty());

  // The returned pointer is the stored copy of the path.
  const char* stored = fileint_add(watched_.c_str(), 'A', 'N', &l);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(std::string(stored), watched_);
  errno = 0;
  // A second add of the same path fails with kEntryExists.
  EXPECT_EQ(fileint_add(watched_.c_str(), 'A', 'N', &l), nullptr);
  EXPECT_EQ(errno, lerr::kEntryExists);
  ASSERT_NE(fileint_add("/etc/hostname-missing", 'P', 'Y', &l), nullptr);

  errno = 0;
  // The 'P' entry for a missing path is refused removal with EINVAL and stays, as the count of 1
  // after the next removal shows.
  EXPECT_EQ(fileint_remove("/etc/hostname-missing", &l), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fileint_set_flag(watched_.c_str(), 'Y', &l), 0);
  EXPECT_EQ(entry(l, watched_)->check, 'Y');
  // 'Y' is taken as a flag; lower-case 'y' is refused.
  EXPECT_EQ(fileint_set_flag(watched_.c_str(), 'y', &l), -1);
  EXPECT_EQ(fileint_remove(watched_.c_str(), &l), 0);
  EXPECT_EQ(l.entries.size(), 1u);
  errno = 0;
  EXPECT_EQ(fileint_remove(watched_.c_str(), &l), -1);
  EXPECT_EQ(errno, lerr::kEntryNotFound);
  errno = 0;
  // A check of a path that is no longer listed fails with kEntryNotFound.
  EXPECT_EQ(fileint_check(watched_.c_str(), &l), nullptr);
  EXPECT_EQ(errno, lerr::kEntryNotFound);

  // A full list refuses the next entry.
  IntegrityList full;
  // Filled to kIntegrityListMax with distinct paths, so the refusal comes from the count and not
  // from a duplicate.
  full.entries.resize(kIntegrityListMax);
  for (int i = 0; i < kIntegrityListMax; ++i) std::snprintf(full.entries[i].path, 1024, "/p%d", i);
  errno = 0;
  EXPECT_EQ(fileint_add(watched_.c_str(), 'A', 'Y', &full), nullptr);
  EXPECT_EQ(errno, lerr::kListFull);
}

TEST_F(FileintTest, SaveWritesBothFilesAndDropsUnlistedRecords) {
  const std::string second = fx_.kv_path("data", "second");
  write_file(second, "2");
  // An administrator's copies beside the files are no temporaries of the save.
  write_file(lst_ + ".tmp", "admin list copy\n");
  write_file(idb_ + ".tmp", "admin db copy\n");
  IntegrityList l;
  ASSERT_NE(fileint_add(watched_.c_str(), 'A', 'Y', &l), nullptr);
  ASSERT_NE(fileint_add(second.c_str(), 'P', 'N', &l), nullptr);
  ASSERT_EQ(fileint_save(&l), 0);
  // The list is written back in the same three-line form, in the order the entries were added; the
  // database is 200 + 2 × 100 = 400 bytes.
  EXPECT_EQ(read_file(lst_), watched_ + "\nA\nY\n" + second + "\nP\nN\n");
  EXPECT_EQ(read_file(idb_).size(), 400u);

  ASSERT_EQ(fileint_remove(watched_.c_str(), &l), 0);
  ASSERT_EQ(fileint_save(&l), 0);
  std::string db = read_file(idb_);
  // After one removal and a save, the file is 200 + 100 bytes, and the remaining record is the
  // second path's.
  ASSERT_EQ(db.size(), 300u);
  EXPECT_EQ(db.substr(200, 20), sha1_of(second));
  // writer_temp_path gives the save's own temporary names. Neither is left behind, while the
  // ".tmp" copies made above keep their content.
  EXPECT_EQ(access(kv::writer_temp_path(lst_).c_str(), F_OK), -1);
  EXPECT_EQ(access(kv::writer_temp_path(idb_).c_str(), F_OK), -1);
  EXPECT_EQ(read_file(lst_ + ".tmp"), "admin list copy\n");
  EXPECT_EQ(read_file(idb_ + ".tmp"), "admin db copy\n");
}

TEST_F(FileintTest, DamagedFilesAreRefused) {
  struct Case {
    std::string lst, idb;
    int err;
  } cases[] = {
      {watched_ + "\nA\n", "", lerr::kIntegrityDbInvalid},                              // truncated entry
      {watched_ + "\nA\nY\n", std::string(150, '\0'), lerr::kIntegrityDbInvalid},      // short header
      {watched_ + "\nA\nY\n", std::string(250, '\0'), lerr::kIntegrityDbInvalid},      // part record
      {"/" + std::string(1100, 'a') + "\nA\nY\n", "", lerr::kIntegrityDbInvalid},      // path too long
  };
  // Each case unlinks the database first so that one left by the previous case cannot carry over;
  // an empty idb means no database file. A list that ends mid-entry, a 150-byte file shorter than
  // the header, 250 bytes (a header and half a record) and a path of 1101 characters all fail with
  // kIntegrityDbInvalid.
  for (const auto& c : cases) {
    write_file(lst_, c.lst);
    ::unlink(idb_.c_str());
    if (!c.idb.empty()) write_file(idb_, c.idb);
    IntegrityList l;
    errno = 0;
    EXPECT_EQ(fileint_load(&l), -1);
    EXPECT_EQ(errno, c.err);
  }
  // A list that is a directory.
  ::unlink(lst_.c_str());
  // A directory at the list's path is refused by the list reader with the same error.
  ASSERT_EQ(::mkdir(lst_.c_str(), 0755), 0);
  IntegrityList l;
  errno = 0;
  EXPECT_EQ(fileint_read_list(lst_.c_str(), &l), -1);
  EXPECT_EQ(errno, lerr::kIntegrityDbInvalid);
}

TEST_F(FileintTest, ListReadsAtMost1024Entries) {
  std::string text;
  // 1100 entries of three lines each; entries past the 1024th are dropped without error, so the
  // last one kept is "/f1023".
  for (int i = 0; i < 1100; ++i) text += "/f" + std::to_string(i) + "\nP\nY\n";
  write_file(lst_, text);
  IntegrityList l;
  ASSERT_EQ(fileint_read_list(lst_.c_str(), &l), 0);
  ASSERT_EQ(l.entries.size(), 1024u);
  EXPECT_STREQ(l.entries[1023].path, "/f1023");
  // Lines are taken as they stand: no trimming, no comments.
  write_file(lst_, " /spaced \n#\nY\n");
  // Reading into the same list replaces its entries, so one entry remains.
  ASSERT_EQ(fileint_read_list(lst_.c_str(), &l), 0);
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_STREQ(l.entries[0].path, " /spaced ");
  EXPECT_EQ(l.entries[0].type, '#');
}

TEST_F(FileintTest, ScheduleRoundTripAndBounds) {
  IntegritySchedule s{};
  // The defaults are disabled ('N'), the full-day text and an interval of 10800.
  fileint_default_schedule(&s);
  EXPECT_EQ(s.enabled, 'N');
  EXPECT_STREQ(s.text, "0000-2400 * * *");
  EXPECT_EQ(s.interval, 10800);

  // errno is set non-zero beforehand, so 0 afterwards shows that a missing file is not reported as
  // an error.
  errno = 1;
  ASSERT_EQ(fileint_read_schedule(&s), 0);  // no file: the defaults
  EXPECT_EQ(errno, 0);

  struct Case {
    char enabled;
    int interval, same, changed;
    bool ok;
  } cases[] = {
      {'Y', 86400, 4, 4, true}, {'n', 0, 0, 0, true},   {'Y', 86401, 0, 0, false}, {'Y', -1, 0, 0, false},
      {'Y', 60, 5, 0, false},   {'Y', 60, 0, 5, false}, {'X', 60, 0, 0, false},    {'Y', 60, -1, 0, false},
  };
  // Accepted: intervals 0 to 86400 and report counts 0 to 4, with 'Y' or 'n'. Refused: 86401, -1,
  // a count of 5 or -1 in either report field, and the letter 'X'.
  for (const auto& c : cases) {
    IntegritySchedule w{};
    w.enabled = c.enabled;
    std::snprintf(w.text, sizeof w.text, "%s", "0100-0200 1 * *");
    w.interval = c.interval;
    w.report_same = c.same;
    w.report_changed = c.changed;
    EXPECT_EQ(fileint_write_schedule(&w), c.ok ? 0 : -1) << c.interval << " " << c.same << " " << c.changed;
    if (!c.ok) continue;
    // The written file is the start line, the six fields one per line in order, then the end line.
    EXPECT_EQ(read_file(conf_), std::string("[SCHEDULE]\n") + c.enabled + "\n0100-0200 1 * *\n" +
                                    std::to_string(c.interval) + "\n" + std::to_string(c.same) + "\n" +
                                    std::to_string(c.changed) + "\n[/SCHEDULE]\n");
    IntegritySchedule r{};
    ASSERT_EQ(fileint_read_schedule(&r), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_STREQ(r.text, "0100-0200 1 * *");
    EXPECT_EQ(r.interval, c.interval);
    EXPECT_EQ(r.report_changed, c.changed);
  }
  IntegritySchedule w{};
  fileint_default_schedule(&w);
  std::snprintf(w.text, sizeof w.text, "%s", "0100\n[/SCHEDULE]");
  EXPECT_EQ(fileint_write_schedule(&w), -1);  // a line break would change the file's shape
}

// Only an upper-case 'Y' runs, so only it must convert; the file stays as it
// was when it does not.
TEST_F(FileintTest, EnabledScheduleIsWrittenOnlyWhenItConverts) {
  const struct {
    char enabled;
    const char* text;
    int interval;
    bool ok;
  } cases[] = {
      {'Y', "every day", 3600, false}, {'Y', "0930 * * *", 59, false}, {'Y', "0000-2400 * * 7", 60, false},
      {'Y', "0000-2400 * *", 60, false}, {'Y', "0930 * * *", 60, true}, {'y', "every day", 3600, true},
      {'N', "every day", 0, true},
  };
  // With 'Y' the text must convert and the interval must not be below 60: 59 is refused, as are a
  // fourth field of 7 and a text of only three fields. 'y' and 'N' are written even with a text
  // that does not convert.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(1, c.enabled) + " " + c.text + " " + std::to_string(c.interval));
    IntegritySchedule w{};
    fileint_default_schedule(&w);
    w.enabled = c.enabled;
    std::snprintf(w.text, sizeof w.text, "%s", c.text);
    w.interval = c.interval;
    // A snapshot of the file, or "" when it is absent, so a refused write can be shown to leave it
    // as it was.
    const std::string before = ::access(conf_.c_str(), F_OK) == 0 ? read_file(conf_) : "";
    EXPECT_EQ(fileint_write_schedule(&w), c.ok ? 0 : -1);
    if (!c.ok) {
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(::access(conf_.c_str(), F_OK) == 0 ? read_file(conf_) : "", before);
      continue;
    }
    IntegritySchedule r{};
    ASSERT_EQ(fileint_read_schedule(&r), 0);
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_STREQ(r.text, c.text);
  }
}

TEST_F(FileintTest, MalformedScheduleGivesDefaultsAndSaysSo) {
  const char* cases[] = {
      "Y\n0000-2400 * * *\n60\n0\n0\n",                               // no start line
      "[SCHEDULE]\nY\n0000-2400 * * *\nabc\n0\n0\n[/SCHEDULE]\n",     // interval not a number
      "[SCHEDULE]\nmaybe\n0000-2400 * * *\n60\n0\n0\n[/SCHEDULE]\n",  // enabled letter
      "[SCHEDULE]\nY\n0000-2400 * * *\n60\n0\n",                      // a report value missing
      "[SCHEDULE]\nY\n0000-2400 * * *\n60\n0\n0\n[END]\n",            // wrong end line
      "[SCHEDULE]\nY\n0000-2400 * * *\n-5\n0\n0\n",                   // a sign
  };
  // Each malformed file still returns 0 with the defaults filled in; errno set to kRuleFileInvalid
  // is the only sign of the problem.
  for (const char* text : cases) {
    write_file(conf_, text);
    IntegritySchedule s{};
    errno = 0;
    EXPECT_EQ(fileint_read_schedule(&s), 0) << text;
    EXPECT_EQ(errno, lerr::kRuleFileInvalid) << text;
    EXPECT_EQ(s.enabled, 'N') << text;
    EXPECT_EQ(s.interval, 10800) << text;
  }
  // Comments, blank lines and a missing end line are fine.
  write_file(conf_, "# schedule\n\n[SCHEDULE]\n  y  \n0000-2400 * * *\n# every hour\n3600\n1\n2\n");
  IntegritySchedule s{};
  EXPECT_EQ(fileint_read_schedule(&s), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(s.enabled, 'y');
  EXPECT_EQ(s.interval, 3600);
  EXPECT_EQ(s.report_same, 1);
  EXPECT_EQ(s.report_changed, 2);

  ::unlink(conf_.c_str());
  // A directory at the schedule's path is the case here that returns -1.
  ASSERT_EQ(::mkdir(conf_.c_str(), 0755), 0);
  errno = 0;
  EXPECT_EQ(fileint_read_schedule(&s), -1);
  EXPECT_EQ(errno, lerr::kRuleFileInvalid);
}

// A holder of the lock stopped in the middle (a suspended intdbinit): the
// wait ends at its bound and says so; the lock is had again once it is gone.
TEST_F(FileintTest, AStoppedHolderOfTheLockHoldsNoWaiterPastItsBound) {
  const std::string lock_path = fx_.kv_path("data", "fileint.lock");
  // The child takes the exclusive flock on the lock file and then stops itself, so the lock stays
  // held by a process that does not run again until it is killed.
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  int status = 0;
  // WUNTRACED makes the wait report the child's stop, not only its exit.
  ASSERT_TRUE(test::child_within(holder, "the lock holder's stop", &status, WUNTRACED));
  ASSERT_TRUE(WIFSTOPPED(status));
  // In a child of its own limit: a wait past the bound fails the test here,
  // not by ctest's time-out.
  EXPECT_EQ(test::call_within(20000,
                              [] {
                                // Built with a bound of 200. The result 0 means the lock gave up
                                // without the lock and set EWOULDBLOCK, 1 means it got a lock held
                                // by the stopped child, and 2 means any other failure.
                                const IntegrityLock lock(200);
                                return lock.held() ? 1 : errno == EWOULDBLOCK ? 0 : 2;
                              }),
            0);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // With the holder gone, the same bounded lock is held.
  const IntegrityLock lock(200);
  EXPECT_TRUE(lock.held());
}

}  // namespace
}  // namespace kv
