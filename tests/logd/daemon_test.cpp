// The daemon's cycle pieces in this process: the reload and the files the
// daemon reads besides its sources.
#include "daemon.h"

#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "bounded_call.h"
#include "logd_fixture.h"

namespace kv::test {
namespace {

class Daemon : public LogdFixture {};

// A collector switched off is not called any more, so only the reload can
// take its backlog mark away; the marks of the others stay.
TEST_F(Daemon, ReloadThatSwitchesACollectorOffClearsItsPendingMark) {
  std::string data;
  for (int i = 0; i < 25; ++i) data += utmp_bytes(make_utmp(7, "u" + std::to_string(i), "pts/1", "", 1700000000 + i));
  write_file(sys("/var/adm/wtmp"), data);
  ASSERT_EQ(one_turn(collect_wtmpx), 0);
  ASSERT_EQ(logd().collect_pending, 0x02u) << "twenty of twenty-five";
  logd().collect_pending |= 0x01 | 0x10;  // kernel log and syslog still have records
  write_conf("WtmpxCollect N\n");
  logd_signal_flag(SIGHUP);
  EXPECT_FALSE(logd_serve_flags(false));
  EXPECT_EQ(logd().cfg.sources[0].collect_on, 0);
  EXPECT_EQ(logd().collect_pending, 0x01u | 0x10u);
}

// Writers that stopped mid-line and mid-record, then both sources rotated
// by rename: within a few of the daemon's cycles the new files' entries
// are stored.
TEST_F(Daemon, CyclesFollowSourcesRotatedUnderAnUnfinishedTail) {
  set_clock(local_at(2026, 5, 1));
  const auto record = [](const std::string& user) {
    return utmp_bytes(make_utmp(7, user, "pts/1", "h.example", 1700000000));
  };
  write_file(sys("/var/adm/messages"), "May  1 00:00:00 h t: before\nMay  1 00:00:01 h t: unfini");
  write_file(sys("/var/adm/wtmp"), record("olduser") + record("halfuser").substr(0, 200));
  one_cycle();
  one_cycle();
  for (const char* source : {"/var/adm/messages", "/var/adm/wtmp"})
    ASSERT_EQ(::rename(sys(source).c_str(), (sys(source) + ".1").c_str()), 0);
  write_file(sys("/var/adm/messages"), "May  1 00:01:00 h t: rotated\n");
  write_file(sys("/var/adm/wtmp"), record("newuser"));
  for (int cycle = 0; cycle < 3; ++cycle) one_cycle();
  const std::string syslog = read_file(db("syslog.01"));
  EXPECT_NE(syslog.find("\tt:\trotated\n"), std::string::npos) << syslog;
  const std::string wtmpx = read_file(db("wtmpx.01"));
  EXPECT_NE(wtmpx.find("newuser"), std::string::npos);
  EXPECT_EQ(wtmpx.find("halfuser"), std::string::npos);
}

// The log index and pid files are read at start: one that is no regular file
// neither holds the start up nor is taken for a value.
TEST_F(Daemon, IndexAndPidFilesThatAreNoRegularFiles) {
  const std::string index = fx_.kv_path("logdbs", "logindex.idx");
  const std::string pid = fx_.kv_path("etc", "kvlogd.pid");
  for (const SpecialFile& kind : kSpecialFiles) {
    SCOPED_TRACE(kind.what);
    ASSERT_TRUE(make_special_file(index, kind));
    ASSERT_TRUE(make_special_file(pid, kind));
    const std::string log_before = securelog();
    const auto r = call_within(10000, [&] {
      logd().log_index = 7;
      logd_load_log_index();
      if (logd().log_index != 0) return 1;
      return logd_is_running(pid.c_str(), "kvlogd") ? 2 : 0;
    });
    ASSERT_TRUE(r.has_value()) << "the read did not end";
    EXPECT_EQ(*r, 0);
    EXPECT_NE(securelog().substr(log_before.size()).find("Fail to open log index file. [Log index Initialized to 0] [" +
                                                         index + "]"),
              std::string::npos)
        << securelog();
  }
}

}  // namespace
}  // namespace kv::test
