#include "integrity_check.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "integrity_sched.h"
#include "kv/fileint.h"
#include "logd_fixture.h"
#include "proc_wait.h"

namespace kv::test {
namespace {

class IntegrityCheck : public LogdFixture {
 protected:
  void SetUp() override {
    LogdFixture::SetUp();
    for (const char* f : {"a", "b", "c"}) {
      files_.push_back(fx_.base() + "/" + f);
      write_file(files_.back(), f);
    }
    IntegrityList list;
    ASSERT_NE(fileint_add(files_[0].c_str(), 'A', 'Y', &list), nullptr);
    ASSERT_NE(fileint_add(files_[1].c_str(), 'A', 'Y', &list), nullptr);
    ASSERT_NE(fileint_add(files_[2].c_str(), 'A', 'N', &list), nullptr);
    ASSERT_EQ(fileint_save(&list), 0);
    fileint_default_schedule(&sched_);
    sched_.report_same = 2;
    sched_.report_changed = 3;
  }
  void TearDown() override {
    integrity_schedule_set(nullptr);
    LogdFixture::TearDown();
  }
  // Written as by hand: the library's writer stores no enabled schedule
  // that the daemon cannot convert, but an edited file may hold one.
  void write_schedule(char enabled, const char* text, int interval) {
    write_file(fx_.kv_path("conf", "fileint.conf"), std::string("[SCHEDULE]\n") + enabled + "\n" + text + "\n" +
                                                        std::to_string(interval) + "\n0\n0\n[/SCHEDULE]\n");
  }
  // The scheduled check in a child stopped between its read of the list and
  // its look at the files: its pid; -1 (a test failure) when it did not
  // stop there.
  pid_t check_stopped_before_its_look() {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
      ::setenv("KV_TEST_STOP_AT", "integrity_check_looking", 1);
      ::_exit(run_integrity_check(sched_) == -1 ? 0 : 1);
    }
    int st = 0;
    if (!child_within(child, "the check's stop between its read and its look", &st, WUNTRACED)) return -1;
    if (WIFSTOPPED(st)) return child;
    ADD_FAILURE() << "the check did not stop between its read and its look";
    return -1;
  }
  // The stopped check let go on: true when it ends answering that its
  // results were not written (-1).
  bool check_ends_unwritten(pid_t child) {
    int st = 0;
    return ::kill(child, SIGCONT) == 0 && child_within(child, "the check's end once let go on", &st) &&
           WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  std::vector<std::string> files_;
  IntegritySchedule sched_{};
};

TEST_F(IntegrityCheck, ResultLinesAtTheScheduleLevels) {
  EXPECT_EQ(run_integrity_check(sched_), 0);
  EXPECT_NE(securelog().find("3\t11\t131073\t"), std::string::npos) << securelog();
  EXPECT_NE(securelog().find("Integrity Check - All file status is OK."), std::string::npos);
  // One watched file changes, one goes; the unwatched one changes unseen.
  write_file(files_[0], "changed content");
  ::chmod(files_[0].c_str(), 0600);
  ::unlink(files_[1].c_str());
  write_file(files_[2], "also changed");
  EXPECT_EQ(run_integrity_check(sched_), 0);
  EXPECT_NE(securelog().find("3\t11\t196610\t"), std::string::npos) << securelog();
  EXPECT_NE(securelog().find("Integrity Check - 0 file OK, 1 file changed, 1 file not exist."), std::string::npos)
      << securelog();
  IntegrityList list;
  ASSERT_EQ(fileint_load(&list), 0);
  EXPECT_EQ(list.entries[0].rec.status, kIntegrityChanged) << "the database was saved";
  EXPECT_EQ(list.entries[1].rec.status, kIntegrityMissing);
}

// The list was written without its database (by hand, or a tool that was
// stopped): the check's own read makes the records, and its results are
// written over the list it read.
TEST_F(IntegrityCheck, AListWithoutItsDatabaseYetIsCheckedAndSaved) {
  ASSERT_EQ(::unlink(fx_.kv_path("data", kFileintDbName).c_str()), 0);
  EXPECT_EQ(run_integrity_check(sched_), 0) << securelog();
  EXPECT_EQ(securelog().find("changed during the check"), std::string::npos) << securelog();
  EXPECT_NE(securelog().find("Integrity Check - All file status is OK."), std::string::npos) << securelog();
}

// The list changed while the check looked at its files (the agent removed
// an entry): the results of the old list are not written over the new one.
TEST_F(IntegrityCheck, AListChangedDuringTheCheckKeepsTheChange) {
  const pid_t child = check_stopped_before_its_look();
  ASSERT_GT(child, 0);
  {
    const IntegrityLock lock;
    ASSERT_TRUE(lock.held()) << "the check holds the lock while it looks";
    IntegrityList list;
    ASSERT_EQ(fileint_load(&list), 0);
    ASSERT_EQ(fileint_remove(files_[1].c_str(), &list), 0);
    ASSERT_EQ(fileint_save(&list), 0);
  }
  write_file(files_[0], "changed content");
  EXPECT_TRUE(check_ends_unwritten(child)) << "the check answered success";
  IntegrityList after;
  ASSERT_EQ(fileint_load(&after), 0);
  ASSERT_EQ(after.entries.size(), 2u) << "the removed entry came back";
  EXPECT_EQ(std::string(after.entries[0].path), files_[0]);
  EXPECT_EQ(std::string(after.entries[1].path), files_[2]);
  EXPECT_NE(after.entries[0].rec.status, kIntegrityChanged) << "results of the old list were written";
  EXPECT_NE(securelog().find("changed during the check"), std::string::npos) << securelog();
}

// The list changed during the check by a change that keeps its size (an
// entry's check switched off, an entry replaced by another): the change is
// kept as it was saved, and no result of the old list is written over it.
TEST_F(IntegrityCheck, AChangeThatKeepsTheListsSizeIsKeptToo) {
  const std::string other = fx_.base() + "/d";
  write_file(other, "d");
  const struct {
    const char* what;
    std::function<bool(IntegrityList&)> change;
  } cases[] = {
      {"the first entry's check switched off",
       [&](IntegrityList& l) { return fileint_set_flag(files_[0].c_str(), 'N', &l) == 0; }},
      {"the second entry replaced by another",
       [&](IntegrityList& l) {
         return fileint_remove(files_[1].c_str(), &l) == 0 && fileint_add(other.c_str(), 'A', 'Y', &l) != nullptr;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(files_[0], "a");
    IntegrityList start;
    ASSERT_EQ(fileint_load(&start), 0);
    start.entries.clear();
    ASSERT_NE(fileint_add(files_[0].c_str(), 'A', 'Y', &start), nullptr);
    ASSERT_NE(fileint_add(files_[1].c_str(), 'A', 'Y', &start), nullptr);
    ASSERT_NE(fileint_add(files_[2].c_str(), 'A', 'N', &start), nullptr);
    ASSERT_EQ(fileint_save(&start), 0);
    const pid_t child = check_stopped_before_its_look();
    ASSERT_GT(child, 0);
    IntegrityList saved;
    {
      const IntegrityLock lock;
      ASSERT_TRUE(lock.held());
      ASSERT_EQ(fileint_load(&saved), 0);
      ASSERT_TRUE(c.change(saved));
      ASSERT_EQ(fileint_save(&saved), 0);
      ASSERT_EQ(fileint_load(&saved), 0);
    }
    // A result the old list's check would record.
    write_file(files_[0], "changed content");
    EXPECT_TRUE(check_ends_unwritten(child)) << "the check did not answer that its results were not written";
    IntegrityList after;
    ASSERT_EQ(fileint_load(&after), 0);
    ASSERT_EQ(after.entries.size(), saved.entries.size());
    for (std::size_t i = 0; i < after.entries.size(); ++i) {
      EXPECT_EQ(std::string(after.entries[i].path), std::string(saved.entries[i].path)) << "entry " << i;
      EXPECT_EQ(after.entries[i].check, saved.entries[i].check) << "entry " << i << " of " << after.entries[i].path;
      EXPECT_EQ(after.entries[i].rec.status, saved.entries[i].rec.status)
          << "entry " << i << " of " << after.entries[i].path << ": a result of the old list was written";
    }
  }
}

TEST_F(IntegrityCheck, NothingMarkedIsAllOkWithoutSaving) {
  IntegrityList list;
  ASSERT_EQ(fileint_load(&list), 0);
  for (auto& e : list.entries) e.check = 'N';
  ASSERT_EQ(fileint_save(&list), 0);
  const std::string db = fx_.kv_path("data", "fileint.idb");
  ::unlink(db.c_str());
  // A missing database gets fresh records on load, and the load writes it;
  // the check itself must not write it again.
  ASSERT_EQ(fileint_load(&list), 0);
  struct stat before{};
  ASSERT_EQ(::stat(db.c_str(), &before), 0);
  EXPECT_EQ(run_integrity_check(sched_), 0);
  struct stat after{};
  ASSERT_EQ(::stat(db.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_NE(securelog().find("Integrity Check - All file status is OK."), std::string::npos);
}

TEST_F(IntegrityCheck, ScheduleLoading) {
  EXPECT_EQ(load_integrity_schedule(), 0) << "no file: the defaults, not enabled";
  write_schedule('Y', "1200-1300 * * *", 59);
  EXPECT_EQ(load_integrity_schedule(), -1);
  EXPECT_NE(securelog().find("Fail to convert file integrity configuration."), std::string::npos);
  write_schedule('y', "1200-1300 * * *", 59);
  EXPECT_EQ(load_integrity_schedule(), 0) << "only 'Y' runs the schedule";
  ::unlink(fx_.kv_path("conf", "fileint.conf").c_str());
  ::mkdir(fx_.kv_path("conf", "fileint.conf").c_str(), 0755);
  EXPECT_EQ(load_integrity_schedule(), -1);
  EXPECT_NE(securelog().find("Fail to read file integrity configuration."), std::string::npos);
}

TEST_F(IntegrityCheck, ScheduledRunThroughTheTick) {
  write_schedule('Y', "0930 * * *", 3600);
  ASSERT_EQ(load_integrity_schedule(), 0);
  set_clock(local_at(2026, 6, 22, 9, 29));
  integrity_tick();
  EXPECT_EQ(securelog().find("Integrity Check"), std::string::npos);
  set_clock(local_at(2026, 6, 22, 9, 30));
  integrity_tick();
  EXPECT_NE(securelog().find("Integrity Check - All file status is OK."), std::string::npos);
}

}  // namespace
}  // namespace kv::test
