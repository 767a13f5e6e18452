// A fixture root with the log daemon's configuration, its state prepared
// in this process (no fork), and a clock the test sets.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "bounded_call.h"
#include "collect.h"
#include "daemon.h"
#include "fixture_root.h"
#include "kv/logdb_records.h"
#include "logd_state.h"
#include "logdb.h"

namespace kv::test {

inline UtmpRecord make_utmp(int16_t type, const std::string& user, const std::string& line, const std::string& host,
                            int32_t when, int32_t pid = 100) {
  UtmpRecord ut{};
  ut.ut_type = type;
  ut.ut_pid = pid;
  std::strncpy(ut.ut_line, line.c_str(), sizeof ut.ut_line);
  std::strncpy(ut.ut_user, user.c_str(), sizeof ut.ut_user);
  std::strncpy(ut.ut_host, host.c_str(), sizeof ut.ut_host);
  ut.ut_tv_sec = when;
  return ut;
}

inline std::string utmp_bytes(const UtmpRecord& ut) {
  return std::string(reinterpret_cast<const char*>(&ut), sizeof ut);
}

// Local time (the tests run with TZ=UTC) of a calendar date.
inline std::time_t local_at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

class LogdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    for (const char* d : {"/var/adm", "/var/log"}) ::mkdir(fx_.sys_path(d).c_str(), 0755);
    write_kvopt();
    write_conf("");
    reset_state();
    ASSERT_EQ(prepare(), 0);
  }
  void TearDown() override {
    collectors_reset();
    logdb_close_files();
    logd().clock = nullptr;
  }

  static void reset_state() {
    collectors_reset();
    logdb_close_files();
    LogdState& s = logd();
    s.collect_pending = 0;
    s.log_index = 0;
    std::snprintf(s.server_address, sizeof s.server_address, "10.1.2.3");
  }

  int prepare();

  // One turn of a collector, or one cycle of the daemon's work, with a limit
  // of its own: a follower that never reaches the end of what it reads fails
  // the test in seconds.
  static int one_turn(int (*collector)()) { return on_thread_within(kTurnLimitMs, "a collector's turn", collector); }
  static void one_cycle() { on_thread_within(kTurnLimitMs, "a cycle of the daemon's work", logd_cycle_work); }
  static constexpr int kTurnLimitMs = 10000;

  void write_kvopt(const std::string& extra = "") {
    write_file(fx_.kv_path("conf", "kvopt.conf"),
               "SecureLogDir\t" + fx_.kv_path("logs") +
                   "\nSecureLogSize\t10\nSecureLogFileCount\t5\nModulePending\tN\n" + extra,
               0600);
  }
  // kvlogd.conf with the sources in the sysroot's /var/adm and extra lines.
  void write_conf(const std::string& extra, const std::string& sizes = "MaxLogSize 1000000\nMaxLogFileCount 3\n") {
    write_file(fx_.kv_path("conf", "kvlogd.conf"),
               sizes + extra +
                   "WtmpxPath /var/adm/wtmp\nLoginlogPath /var/adm/btmp\nSulogPath /var/adm/sulog\n"
                   "SyslogPath /var/adm/messages\nFirewallPath /var/log/ipflog\n",
               0600);
  }

  std::string sys(const std::string& p) const { return fx_.sys_path(p); }
  std::string db(const std::string& name) const { return fx_.kv_path("logdbs", "dbs/" + name); }
  std::string info(const std::string& name) const { return fx_.kv_path("logdbs", "info/" + name); }
  std::string securelog() const { return read_file(fx_.kv_path("logs", "kvlog.01")); }
  off_t size_of(const std::string& path) const {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }
  ino_t inode_of(const std::string& path) const {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  void set_clock(std::time_t t) {
    now_ = t;
    logd().clock = [this] { return now_; };
  }

  FixtureRoot fx_;
  std::time_t now_ = 0;
};

inline int LogdFixture::prepare() {
  if (logd_prepare() != 0) return -1;
  return logd_make_db_dirs(logd().cfg.root_dir);
}

}  // namespace kv::test
