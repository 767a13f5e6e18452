// Every writer of a file the system names itself (the SecureLog and its
// lock, the log daemon's databases and its index and state files, the
// integrity and account-file locks), with a link to a file elsewhere or a
// FIFO planted at its path: nothing elsewhere changes, nothing blocks, and
// the write is refused and reported; with the plant gone it writes again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "../logd/logd_fixture.h"
#include "admin/shadow.h"
#include "bounded_call.h"
#include "kv/fileint.h"
#include "kv/securelog.h"

namespace kv::test {
namespace {

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OwnFiles : public LogdFixture {
 protected:
  // The SecureLog writer: true when the event reached kvlog.01, false when
  // the failure report (with the event) went to syslog instead.
  bool securelog_writes(const std::string& report) {
    const std::size_t before = count_of(fx_.read_syslog(), report);
    securelog_event(1, "tester", "own file event");
    return count_of(fx_.read_syslog(), report) == before;
  }
};

TEST_F(OwnFiles, NoWriterFollowsALinkOrWaitsOnAFifo) {
  const std::string logs = fx_.kv_path("logs");
  ::mkdir(logs.c_str(), 0700);
  ASSERT_EQ(securelog_init("KVLog", (logs + "/kvlog.01").c_str(), 1000000, 5, 0), 0);
  const struct Writer {
    const char* what;
    std::string path;
    std::function<bool()> writes;  // true: written; false: refused and reported
    bool frees_plant = false;      // a lock name the writer owns: the plant goes, the lock is taken
  } writers[] = {
      {"SecureLog file", logs + "/kvlog.01", [&] { return securelog_writes("[open fail - " + logs + "/kvlog.01]"); }},
      {"SecureLog lock", logs + "/kvlog.lock", [&] { return securelog_writes("Failed to write SecureLog. [lock fail - "); }},
      {"log database", db("syslog.01"), [] { return save_syslog_record("May  1 00:00:00 h t: x") == 0; }},
      {"log index", logd().cfg.index_path, [] { return write_log_index(logd().cfg.index_path, 7) == 0; }},
      {"collect state", info("syslog.inf"),
       [this] { return write_collect_state(info("syslog.inf").c_str(), 12, 34) == 0; }},
      {"integrity lock", fx_.kv_path("data", "fileint.lock"), [] { return IntegrityLock().held(); }},
      {"account files lock", fx_.sys_path("/etc/.pwd.lock"), [] { return PasswdLock().locked(); }, true},
  };
  const std::string outside = fx_.base() + "/outside";
  for (const Writer& w : writers) {
    for (const bool fifo : {false, true}) {
      SCOPED_TRACE(std::string(w.what) + (fifo ? " at a FIFO" : " at a link"));
      write_file(outside, "outside\n", 0640);
      ::unlink(w.path.c_str());
      ASSERT_EQ(fifo ? ::mkfifo(w.path.c_str(), 0600) : ::symlink(outside.c_str(), w.path.c_str()), 0);
      // A reader at the FIFO's other end, so an open for writing would not
      // fail on its own.
      const int reader = fifo ? ::open(w.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
      ASSERT_EQ(reader >= 0, fifo);
      logdb_close_files();
      const auto r = call_within(10000, [&] { return w.writes() ? 1 : 0; });
      ASSERT_TRUE(r.has_value()) << "the writer did not end";
      EXPECT_EQ(*r, w.frees_plant ? 1 : 0) << (w.frees_plant ? "the plant still blocks the lock" : "written");
      EXPECT_EQ(read_file(outside), "outside\n");
      struct stat st {};
      ASSERT_EQ(::lstat(outside.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      ASSERT_EQ(::lstat(w.path.c_str(), &st), 0);
      if (w.frees_plant)
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "the plant was not replaced by the lock file";
      else
        EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode));
      if (fifo) {
        char buf[16];
        EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "written into the FIFO";
        ::close(reader);
      }
      // With the plant gone the same writer works: it was the plant that
      // stopped it.
      ::unlink(w.path.c_str());
      logdb_close_files();
      const auto again = call_within(10000, [&] { return w.writes() ? 1 : 0; });
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(*again, 1) << "not written to a regular file";
      ASSERT_EQ(::lstat(w.path.c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode));
    }
  }
}

}  // namespace
}  // namespace kv::test
