#include "collect.h"

#include <csignal>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bounded_call.h"
#include "logd_fixture.h"
#include "same_inode.h"
#include "proc_wait.h"

namespace kv::test {
namespace {

class Collect : public LogdFixture {
 protected:
  std::string wtmp_records(int n, int first = 0) {
    std::string out;
    for (int i = first; i < first + n; ++i)
      out += utmp_bytes(make_utmp(7, "user" + std::to_string(i), "pts/" + std::to_string(i % 5), "h.example",
                                  1700000000 + i));
    return out;
  }
  // The log index and the user name of every record in wtmpx.01.
  std::vector<std::pair<int32_t, std::string>> stored_wtmpx() {
    const std::string data = read_file(db("wtmpx.01"));
    std::vector<std::pair<int32_t, std::string>> out;
    for (size_t at = 0; at + sizeof(WtmpxDbRecord) <= data.size(); at += sizeof(WtmpxDbRecord)) {
      WtmpxDbRecord r;
      std::memcpy(&r, data.data() + at, sizeof r);
      out.emplace_back(r.log_index, std::string(r.ut.ut_user, strnlen(r.ut.ut_user, sizeof r.ut.ut_user)));
    }
    return out;
  }
  // The state's inode and offset (the lines after them name the file further).
  std::string state(const std::string& name) {
    const std::string text = read_file(info(name));
    const std::size_t first = text.find('\n');
    const std::size_t second = first == std::string::npos ? first : text.find('\n', first + 1);
    return second == std::string::npos ? text : text.substr(0, second + 1);
  }
  std::string state_of(const std::string& source, off_t offset) {
    return std::to_string(inode_of(sys(source))) + "\n" + std::to_string(offset) + "\n";
  }
};

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The three line collectors: a source, where its lines are stored, and
// lines of its own format, each holding its marker once.
struct LineSource {
  int (*collect)();
  const char* source;
  const char* name;   // in the texts
  const char* db;     // none: the SecureLog
  const char* state;  // the collector's state file
  std::string line(const std::string& marker) const {
    if (std::string(source) == "/var/adm/sulog") return "SU 04/30 10:30 + pts/1 root-" + marker + "\n";
    if (std::string(source) == "/var/log/ipflog") return "Apr 30 10:00:00 gw k: MAC=00 PROTO=TCP " + marker + "\n";
    return "Apr 30 10:00:00 h t: " + marker + "\n";
  }
};
const LineSource kLineSources[] = {
    {collect_sulog, "/var/adm/sulog", "su log", "sulog.01", "sulog.inf"},
    {collect_syslog, "/var/adm/messages", "syslog", "syslog.01", "syslog.inf"},
    {collect_fwlog, "/var/log/ipflog", "firewall log", nullptr, "ipfilter.inf"},
};

TEST_F(Collect, FortyFiveRecordsComeInTwentyTwentyAndFive) {
  write_file(sys("/var/adm/wtmp"), wtmp_records(45));
  const int expected[] = {20, 40, 45};
  for (int turn = 0; turn < 3; ++turn) {
    EXPECT_EQ(one_turn(collect_wtmpx), 0);
    EXPECT_EQ(size_of(db("wtmpx.01")), expected[turn] * 392) << "turn " << turn;
    EXPECT_EQ(logd().collect_pending & kPendingWtmpx, turn < 2 ? kPendingWtmpx : 0u) << "turn " << turn;
  }
  EXPECT_EQ(state("wtmpx.inf"), state_of("/var/adm/wtmp", 45 * 384));
  const auto recs = stored_wtmpx();
  ASSERT_EQ(recs.size(), 45u);
  for (int i = 0; i < 45; ++i) {
    EXPECT_EQ(recs[i].first, i + 1);
    EXPECT_EQ(recs[i].second, "user" + std::to_string(i));
  }
  EXPECT_EQ(read_file(fx_.kv_path("logdbs", "logindex.idx")), "45\n");
  // The source record is stored byte for byte after index and time.
  const std::string data = read_file(db("wtmpx.01"));
  EXPECT_EQ(data.substr(392 + 8, 384), wtmp_records(1, 1));
}

TEST_F(Collect, RotationFallsBeforeTheRecordAfterTheLimit) {
  // MaxLogSize 1000000: file 01 at 999800 bytes takes one record more.
  write_file(db("wtmpx.01"), std::string(999800, '\0'), 0600);
  write_file(sys("/var/adm/wtmp"), wtmp_records(5));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_EQ(size_of(db("wtmpx.02")), 999800 + 392);
  EXPECT_EQ(size_of(db("wtmpx.01")), 4 * 392);
  EXPECT_EQ(stored_wtmpx().front().second, "user1");
  EXPECT_EQ(state("wtmpx.inf"), state_of("/var/adm/wtmp", 5 * 384));
}

TEST_F(Collect, RecordsWrittenByUtmpdumpAreCollectedAsTheyAre) {
  // Debian's own tool writes the binary layout from its text form.
  const std::string text =
      "[7] [01234] [ts/0] [alice   ] [pts/0       ] [192.0.2.7           ] [192.0.2.7      ] "
      "[2026-06-22T10:30:00,000000+00:00]\n"
      "[8] [01234] [ts/0] [        ] [pts/0       ] [                    ] [0.0.0.0        ] "
      "[2026-06-22T11:00:00,000000+00:00]\n";
  write_file(fx_.base() + "/wtmp.txt", text);
  const std::string cmd = "utmpdump -r < " + fx_.base() + "/wtmp.txt > " + sys("/var/adm/wtmp") + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(size_of(sys("/var/adm/wtmp")), 2 * 384);
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  const std::string data = read_file(db("wtmpx.01"));
  ASSERT_EQ(data.size(), 2u * 392);
  WtmpxDbRecord r;
  std::memcpy(&r, data.data(), sizeof r);
  EXPECT_EQ(r.ut.ut_type, 7);
  EXPECT_EQ(r.ut.ut_pid, 1234);
  EXPECT_STREQ(r.ut.ut_user, "alice");
  EXPECT_STREQ(r.ut.ut_line, "pts/0");
  EXPECT_STREQ(r.ut.ut_host, "192.0.2.7");
  EXPECT_EQ(r.ut.ut_tv_sec, local_at(2026, 6, 22, 10, 30));
}

TEST_F(Collect, HalfRecordWaitsAtTheRecordBoundary) {
  std::string data = wtmp_records(3);
  write_file(sys("/var/adm/wtmp"), data.substr(0, 2 * 384 + 100));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_EQ(size_of(db("wtmpx.01")), 2 * 392);
  EXPECT_EQ(state("wtmpx.inf"), state_of("/var/adm/wtmp", 2 * 384));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_EQ(size_of(db("wtmpx.01")), 2 * 392) << "still half";
  append_file(sys("/var/adm/wtmp"), data.substr(2 * 384 + 100));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_EQ(size_of(db("wtmpx.01")), 3 * 392);
  EXPECT_EQ(stored_wtmpx().back().second, "user2");
}

TEST_F(Collect, TruncatedSourceIsReadAgainFromItsStart) {
  write_file(sys("/var/adm/wtmp"), wtmp_records(3));
  const ino_t ino = inode_of(sys("/var/adm/wtmp"));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  ASSERT_EQ(::truncate(sys("/var/adm/wtmp").c_str(), 0), 0);
  append_file(sys("/var/adm/wtmp"), wtmp_records(1, 10));
  ASSERT_EQ(inode_of(sys("/var/adm/wtmp")), ino);
  EXPECT_EQ(one_turn(collect_wtmpx), 0);  // end of file: smaller than the offset
  EXPECT_NE(securelog().find("Size of login history log was reduced. [/var/adm/wtmp]"), std::string::npos);
  EXPECT_EQ(state("wtmpx.inf").substr(0, state_of("/var/adm/wtmp", 0).size()), state_of("/var/adm/wtmp", 0));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  const auto recs = stored_wtmpx();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs.back().second, "user10");
}

TEST_F(Collect, ReplacedSourceIsReadFromItsStart) {
  write_file(sys("/var/adm/wtmp"), wtmp_records(5));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  // Rotated away: a new file under the name, larger than the old offset.
  ASSERT_EQ(::rename(sys("/var/adm/wtmp").c_str(), sys("/var/adm/wtmp.1").c_str()), 0);
  write_file(sys("/var/adm/wtmp"), wtmp_records(7, 100));
  // The end of the old file, a new inode under the name; a turn that finds
  // the old file unchanged lets it go; the new file is read.
  for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(one_turn(collect_wtmpx), 0);
  const auto recs = stored_wtmpx();
  ASSERT_EQ(recs.size(), 12u);
  EXPECT_EQ(recs[5].second, "user100");
  EXPECT_EQ(recs[11].second, "user106");
  EXPECT_EQ(state("wtmpx.inf"), state_of("/var/adm/wtmp", 7 * 384));
}

// The source's name is a link, moved to a file of another device that has
// the same inode number: that is another file, read from its start.
TEST_F(Collect, ALinkMovedToAFileOfAnotherDeviceWithTheSameInodeIsFollowed) {
  const SameInodeOnTwoDevices files(fx_.base(), "wtmp");
  if (!files.ok()) GTEST_SKIP() << "needs two tmpfs in a private mount namespace: " << files.why();
  write_file(files.first(), wtmp_records(5));
  write_file(files.second(), wtmp_records(7, 100));
  ::unlink(sys("/var/adm/wtmp").c_str());
  ASSERT_EQ(::symlink(files.first().c_str(), sys("/var/adm/wtmp").c_str()), 0);
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  ASSERT_EQ(::symlink(files.second().c_str(), sys("/var/adm/wtmp.new").c_str()), 0);
  ASSERT_EQ(::rename(sys("/var/adm/wtmp.new").c_str(), sys("/var/adm/wtmp").c_str()), 0);
  // The end of the old file, another file under the name; the old file let
  // go at the turn that finds it unchanged; the new file read.
  for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(one_turn(collect_wtmpx), 0);
  const auto recs = stored_wtmpx();
  ASSERT_EQ(recs.size(), 12u);
  EXPECT_EQ(recs[5].second, "user100");
  EXPECT_EQ(recs[11].second, "user106");
  collectors_reset();
}

TEST_F(Collect, RestartResumesFromTheStateFile) {
  write_file(sys("/var/adm/wtmp"), wtmp_records(4));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  collectors_reset();  // as a new daemon would start
  append_file(sys("/var/adm/wtmp"), wtmp_records(1, 4));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_EQ(stored_wtmpx().size(), 5u);
}

// The kill loops fork right after turns run on threads of their own: no
// such thread may still be ending then (it could hold a lock the child
// would wait on for ever). Here the thread's last step, the end of what its
// call held, waits until the count was taken, or a second at most.
TEST_F(Collect, NoThreadOfATurnOutlivesIt) {
  const auto threads = [] { return list_dir("/proc/self/task").size(); };
  // Held by the call: the copy ended on the call's own thread waits.
  struct Lingers {
    std::shared_ptr<std::atomic<bool>> counted = std::make_shared<std::atomic<bool>>(false);
    std::thread::id test_thread = std::this_thread::get_id();
    ~Lingers() {
      for (int i = 0; std::this_thread::get_id() != test_thread && i < 100 && !*counted; ++i) ::usleep(10000);
    }
  };
  const std::size_t before = threads();
  Lingers held;
  EXPECT_EQ(on_thread_within(kTurnLimitMs, "a call", [held] { return 7; }), 7);
  const std::size_t after = threads();
  *held.counted = true;
  EXPECT_EQ(after, before) << "threads before " << before;
}

// A daemon killed at any step of its first turn, between the rows and the
// state included, stores every record once after its restart: the state
// names the block while it is written, and the restart goes past it only
// when it is in the database whole. A part of a block (a kill in the write)
// is cut off again and the records stored once.
TEST_F(Collect, KilledAtAnyStepEveryRecordIsStoredOnce) {
  // The field of each database line (from 1) that holds the record's mark.
  const auto marks_in = [](const std::string& text, int field) {
    std::vector<std::string> out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = text.substr(at, nl - at);
      for (int f = 1; f < field; ++f) line.erase(0, line.find('\t') + 1);
      out.push_back(line.substr(0, line.find('\t')));
    }
    return out;
  };
  struct Source {
    const char* name;
    int (*collect)();
    const char* path;
    const char* db;
    std::function<std::string(int)> record;  // the source's record i, marked "m<i>"
    std::function<std::vector<std::string>()> stored;
  };
  const auto utmp_of = [](int i) {
    return utmp_bytes(make_utmp(7, "m" + std::to_string(i), "pts/1", "h.example", 1700000000 + i));
  };
  const Source sources[] = {
      {"wtmpx", collect_wtmpx, "/var/adm/wtmp", "wtmpx.01", utmp_of,
       [&] {
         std::vector<std::string> out;
         for (const auto& r : stored_wtmpx()) out.push_back(r.second);
         return out;
       }},
      {"loginlog", collect_loginlog, "/var/adm/btmp", "loginlog.01", utmp_of,
       [&] { return marks_in(read_file(db("loginlog.01")), 4); }},
      {"sulog", collect_sulog, "/var/adm/sulog", "sulog.01",
       [](int i) { return "SU 04/30 10:30 + pts/1 root-m" + std::to_string(i) + "\n"; },
       [&] { return marks_in(read_file(db("sulog.01")), 7); }},
      {"syslog", collect_syslog, "/var/adm/messages", "syslog.01",
       [](int i) { return "Apr 30 10:00:00 h t: m" + std::to_string(i) + "\n"; },
       [&] { return marks_in(read_file(db("syslog.01")), 6); }},
  };
  constexpr int kRecords = 25;
  std::vector<std::string> expected;
  for (int i = 0; i < kRecords; ++i) expected.push_back("m" + std::to_string(i));
  for (const Source& src : sources) {
    // Steps 1 and 2 come before and after the first block's rows; a part of
    // a block is made by hand after a kill at step 1.
    for (int step = 1; step <= 5; ++step) {
      const bool part = step == 5;
      SCOPED_TRACE(std::string(src.name) + (part ? " part of a block" : " step " + std::to_string(step)));
      reset_state();
      for (const char* d : {"dbs", "info"})
        for (const std::string& e : list_dir(fx_.kv_path("logdbs", d)))
          ::unlink(fx_.kv_path("logdbs", std::string(d) + "/" + e).c_str());
      std::string content;
      for (int i = 0; i < kRecords; ++i) content += src.record(i);
      write_file(sys(src.path), content);

      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setenv("KV_TEST_KILL_AT_STEP", part ? "1" : std::to_string(step).c_str(), 1);
        src.collect();
        ::_exit(0);
      }
      int status = 0;
      ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
      if (step <= 2) {
        EXPECT_TRUE(killed) << "the turn stores its first rows after step " << step;
      }
      // Binary records may hold a '#' byte (a collection time's low byte),
      // so the part is known by its whole run.
      const std::string part_bytes(10, '#');
      if (part) append_file(db(src.db), part_bytes);

      // The restart, then turns until the source is all read.
      reset_state();
      for (int turn = 0; turn < 4; ++turn) EXPECT_EQ(one_turn(src.collect), 0);
      EXPECT_EQ(src.stored(), expected);
      EXPECT_EQ(read_file(db(src.db)).find(part_bytes), std::string::npos) << "a part of a block stays";
    }
  }
}

// A daemon killed at any step of a run of turns, file 01 rotated between
// blocks, stores every record once after its restart. Between full turns
// the state may name the last block stored rather than the offset past it;
// it is moved past it before that block's file is rotated away, for a
// restart could no longer find the block there.
TEST_F(Collect, KilledAtAnyStepOfARunOfTurnsWithRotationsEveryRecordIsStoredOnce) {
  logd().cfg.max_log_files = 20;
  // The database files oldest first, as one text.
  const auto all_of = [&](const std::string& base) {
    std::string out;
    for (int k = 20; k >= 1; --k) {
      char name[32];
      std::snprintf(name, sizeof name, "%s.%02d", base.c_str(), k);
      if (::access(db(name).c_str(), F_OK) == 0) out += read_file(db(name));
    }
    return out;
  };
  struct Source {
    const char* name;
    int (*collect)();
    uint32_t pending;
    const char* path;
    int64_t max_size;  // file 01 rotated inside a turn and between turns
    int count;         // records written: more than a full turn
    std::function<std::string(int)> record;  // the source's record i, marked "m<i>"
    std::function<std::vector<std::string>()> stored;
  };
  const Source sources[] = {
      {"wtmpx", collect_wtmpx, kPendingWtmpx, "/var/adm/wtmp", 7000, 45,
       [](int i) { return utmp_bytes(make_utmp(7, "m" + std::to_string(i), "pts/1", "h.example", 1700000000 + i)); },
       [&] {
         const std::string data = all_of("wtmpx");
         std::vector<std::string> out;
         for (std::size_t at = 0; at + sizeof(WtmpxDbRecord) <= data.size(); at += sizeof(WtmpxDbRecord)) {
           WtmpxDbRecord r;
           std::memcpy(&r, data.data() + at, sizeof r);
           out.emplace_back(r.ut.ut_user, strnlen(r.ut.ut_user, sizeof r.ut.ut_user));
         }
         return out;
       }},
      {"syslog", collect_syslog, kPendingSyslog, "/var/adm/messages", 500, 25,
       [](int i) { return "Apr 30 10:00:00 h t: m" + std::to_string(i) + "\n"; },
       [&] {
         // The message, the sixth field of each line.
         const std::string text = all_of("syslog");
         std::vector<std::string> out;
         std::size_t at = 0;
         for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
           std::string line = text.substr(at, nl - at);
           for (int f = 1; f < 6; ++f) line.erase(0, line.find('\t') + 1);
           out.push_back(line.substr(0, line.find('\t')));
         }
         return out;
       }},
  };
  for (const Source& src : sources) {
    logd().cfg.max_log_size = src.max_size;
    std::vector<std::string> expected;
    for (int i = 0; i < src.count; ++i) expected.push_back("m" + std::to_string(i));
    bool ran_through = false;
    for (int step = 1; step <= 400 && !ran_through; ++step) {
      SCOPED_TRACE(std::string(src.name) + " step " + std::to_string(step));
      reset_state();
      for (const char* d : {"dbs", "info"})
        for (const std::string& e : list_dir(fx_.kv_path("logdbs", d)))
          ::unlink(fx_.kv_path("logdbs", std::string(d) + "/" + e).c_str());
      std::string content;
      for (int i = 0; i < src.count; ++i) content += src.record(i);
      write_file(sys(src.path), content);

      // Both runs in children of their own: this process starts no thread
      // that could hold a lock across a fork. The first run, killed at the
      // step: 0 when it ran through, 1 when it was killed there.
      const std::optional<int> first = call_within(kTurnLimitMs, [&] {
        const pid_t pid = ::fork();
        if (pid == 0) {
          ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
          do {
            src.collect();
          } while ((logd().collect_pending & src.pending) != 0);
          ::_exit(0);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return 2;
        if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return 1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 2;
      });
      ASSERT_TRUE(first == 0 || first == 1) << "the killed run ended otherwise, or not in time";
      ran_through = first == 0;

      // The restart, then turns until the source is all read.
      const std::optional<int> restart = call_within(kTurnLimitMs, [&] {
        reset_state();
        for (int turn = 0; turn < src.count + 2; ++turn) {
          src.collect();
          if ((logd().collect_pending & src.pending) == 0) return 0;
        }
        return 1;
      });
      ASSERT_EQ(restart, 0) << "the restart did not read the source to its end in time";
      ASSERT_EQ(src.stored(), expected);
      EXPECT_EQ(state(src.name + std::string(".inf")), state_of(src.path, static_cast<off_t>(content.size())));
    }
    EXPECT_TRUE(ran_through) << src.name << ": a run with more kill steps than the loop tries";
  }
}

// The firewall collector's lines go to the SecureLog, which other programs
// write too: a daemon killed at any step of a turn has each line there once
// after its restart, also when another writer added a line after the kill,
// when the kill left part of the line, and when the line's write rotated
// the SecureLog before the kill.
TEST_F(Collect, FirewallKilledAtAnyStepEveryLineIsInTheSecureLogOnce) {
  const std::string other = "4\t0\t2\t1\t1\ttool\t10.1.2.3\tanother writer\n";
  struct Case {
    const char* name;
    int step;                 // steps 1 and 2 come before and after the first line
    const char* after_kill;   // added to kvlog.01 before the restart
    bool full = false;        // kvlog.01 is past its rotation size before the turn
  };
  const Case cases[] = {
      {"before the first line", 1, ""},
      {"after the first line", 2, ""},
      {"before the second line", 3, ""},
      {"after the second line", 4, ""},
      {"part of the line", 1, "5\t2\t1\t17"},
      {"another writer before the line", 1, nullptr},
      {"another writer after the line", 2, nullptr},
      {"the line rotated the SecureLog", 2, "", true},
  };
  constexpr int kLines = 25;
  std::string content;
  std::vector<std::string> expected;
  for (int i = 0; i < kLines; ++i) {
    content += kLineSources[2].line("m" + std::to_string(i));
    expected.push_back("m" + std::to_string(i));
  }
  const auto logs = [&](int n) { return fx_.kv_path("logs", "kvlog.0" + std::to_string(n)); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset_state();
    for (int n = 1; n <= 5; ++n) ::unlink(logs(n).c_str());
    ::unlink(info("ipfilter.inf").c_str());
    write_file(sys("/var/log/ipflog"), content);
    // Past 10 MB and the slack: the first line's write rotates it.
    if (c.full) write_file(logs(1), std::string(10 * 1000 * 1000 + 2048, 'x') + "\n");

    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(c.step).c_str(), 1);
      collect_fwlog();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "no kill at step " << c.step;
    append_file(logs(1), c.after_kill != nullptr ? c.after_kill : other);

    reset_state();
    for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(one_turn(collect_fwlog), 0);
    std::string all;
    for (int n = 5; n >= 1; --n) all += read_file(logs(n));
    std::vector<std::string> stored;
    std::size_t at = 0;
    for (std::size_t nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = all.substr(at, nl - at);
      if (line.rfind("5\t", 0) == 0) stored.push_back(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(all.find("5\t2\t1\t175\t"), std::string::npos) << "a part of the line stays";
    if (c.after_kill == nullptr) {
      EXPECT_NE(all.find(other), std::string::npos);
    }
    if (c.full) {
      EXPECT_NE(read_file(logs(2)).find("m0\n"), std::string::npos) << "the line went to the file rotated";
    }
  }
}

TEST_F(Collect, ShortRecordWriteIsCutBackAndRetried) {
  write_file(sys("/var/adm/wtmp"), wtmp_records(25));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  ASSERT_EQ(size_of(db("wtmpx.01")), 20 * 392);
  // The file-size limit lets only part of the next record in.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 20 * 392 + 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(size_of(db("wtmpx.01")), 20 * 392) << "no part of the record stays";
  EXPECT_EQ(state("wtmpx.inf"), state_of("/var/adm/wtmp", 20 * 384)) << "the offset did not move";
  EXPECT_NE(securelog().find("Fail to save login history log."), std::string::npos);
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  const auto recs = stored_wtmpx();
  ASSERT_EQ(recs.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(recs[i].second, "user" + std::to_string(i));
  EXPECT_EQ(recs[20].first, 21) << "the failed record's index is given back";
}

TEST_F(Collect, MissingSourceIsReportedOnceAMinuteThenStartedText) {
  const std::string text = "Cannot collect login history log. [/var/adm/wtmp][stat]";
  auto count = [&](const std::string& needle) {
    const std::string log = securelog();
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(one_turn(collect_wtmpx), -1);
  EXPECT_EQ(count(text), 1);
  for (int i = 0; i < 60; ++i) EXPECT_EQ(one_turn(collect_wtmpx), -1);
  EXPECT_EQ(count(text), 1) << "silent while the counter is at most 60";
  EXPECT_EQ(one_turn(collect_wtmpx), -1);
  EXPECT_EQ(count(text), 2);
  write_file(sys("/var/adm/wtmp"), wtmp_records(1));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_EQ(count("Collection of Login history log started. [/var/adm/wtmp]"), 1);
  EXPECT_EQ(stored_wtmpx().size(), 1u);
}

TEST_F(Collect, LoginFailureLines) {
  std::string data;
  data += utmp_bytes(make_utmp(6, "", "", "", static_cast<int32_t>(local_at(2026, 3, 1, 8, 5, 9))));
  data += utmp_bytes(make_utmp(6, "ev\til", "tty\n1", "bad\r\thost", static_cast<int32_t>(local_at(2026, 3, 1))));
  data += utmp_bytes(make_utmp(6, std::string(32, 'u'), "pts/3", "192.0.2.1", 0));
  write_file(sys("/var/adm/btmp"), data);
  set_clock(local_at(2026, 3, 2, 12, 0, 0));
  EXPECT_EQ(one_turn(collect_loginlog), 0);
  EXPECT_EQ(read_file(db("loginlog.01")),
            "1\t2026-03-02 12:00:00\t2026-03-01 08:05:09\tUNKNOWN\t_\t_\n"
            "2\t2026-03-02 12:00:00\t2026-03-01 00:00:00\tev?il\ttty?1\tbad??host\n"
            "3\t2026-03-02 12:00:00\t1970-01-01 00:00:00\t" +
                std::string(31, 'u') + "\tpts/3\t192.0.2.1\n");
}

TEST_F(Collect, SuLines) {
  set_clock(local_at(2026, 7, 1, 9, 0, 0));
  write_file(sys("/var/adm/sulog"),
             "SU 06/22 10:30 + pts/1 root-admin\n"
             "XX 06/22 10:30 + pts/1 root-admin\n"
             "SU 06/22 10:30 + pts\n"
             "SU 06/22 10:31 * pts/1 root-admin\n"
             "SU 06/23 11:00 - tty1 bob-root\n");
  EXPECT_EQ(one_turn(collect_sulog), 0);
  EXPECT_EQ(read_file(db("sulog.01")),
            "1\t2026-07-01 09:00:00\t2026-06-22 10:30:00\t+\tpts/1\troot\tadmin\n"
            "2\t2026-07-01 09:00:00\t2026-06-23 11:00:00\t-\ttty1\tbob\troot\n");
  EXPECT_EQ(state("sulog.inf"), state_of("/var/adm/sulog", size_of(sys("/var/adm/sulog"))))
      << "dropped lines are passed too";
}

TEST_F(Collect, SyslogLinesAndTheYearOfADecemberLineReadInJanuary) {
  set_clock(local_at(2027, 1, 3, 0, 0, 1));
  write_file(sys("/var/adm/messages"),
             "Dec 31 23:59:58 host1 sshd[12]: Accepted password for bob\n"
             "Jan  3 00:00:00 host1 kernel hello world\n"
             "Jan  3 00:00:00 host2\n"
             "short line\n"
             "Feb 30 99:99:99 host3 x: y\n");
  EXPECT_EQ(one_turn(collect_syslog), 0);
  EXPECT_EQ(read_file(db("syslog.01")),
            "1\t2027-01-03 00:00:01\t2026-12-31 23:59:58\thost1\tsshd[12]:\tAccepted password for bob\n"
            "2\t2027-01-03 00:00:01\t2027-01-03 00:00:00\thost1\t_\tkernel hello world\n"
            "3\t2027-01-03 00:00:01\t2027-01-03 00:00:00\thost2\t_\t_\n");
}

TEST_F(Collect, LongSyslogLineStaysOneDatabaseLine) {
  set_clock(local_at(2026, 5, 1));
  write_file(sys("/var/adm/messages"), "May  1 00:00:00 h t: " + std::string(3000, 'm') + "\n");
  EXPECT_EQ(one_turn(collect_syslog), 0);
  const std::string out = read_file(db("syslog.01"));
  EXPECT_LE(out.size(), 1023u);
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  EXPECT_GE(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST_F(Collect, LineStillBeingWrittenWaits) {
  set_clock(local_at(2026, 5, 1));
  write_file(sys("/var/adm/messages"), "May  1 00:00:00 h t: one\nMay  1 00:00:01 h t: tw");
  EXPECT_EQ(one_turn(collect_syslog), 0);
  append_file(sys("/var/adm/messages"), "o\n");
  EXPECT_EQ(one_turn(collect_syslog), 0);
  const std::string out = read_file(db("syslog.01"));
  EXPECT_NE(out.find("\tt:\tone\n"), std::string::npos);
  EXPECT_NE(out.find("\tt:\ttwo\n"), std::string::npos);
}

TEST_F(Collect, FirewallLinesWithMacAndProtoGoToTheSecureLog) {
  set_clock(local_at(2026, 5, 1));
  write_file(sys("/var/log/ipflog"),
             "Apr 30 10:00:00 gw kernel: IN=eth0 MAC=00:11 SRC=192.0.2.1 PROTO=TCP\n"
             "Apr 30 10:00:01 gw kernel: IN=eth0 SRC=192.0.2.1 PROTO=TCP\n");
  EXPECT_EQ(one_turn(collect_fwlog), 0);
  const std::string log = securelog();
  const std::string when = std::to_string(local_at(2026, 4, 30, 10, 0, 0));
  EXPECT_NE(log.find("5\t2\t1\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\t" + when + "\tipf\t10.1.2.3\tApr 30 10:00:00 gw kernel: IN=eth0 MAC=00:11 SRC=192.0.2.1 PROTO=TCP\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("10:00:01"), std::string::npos);
  EXPECT_EQ(state("ipfilter.inf"), state_of("/var/log/ipflog", size_of(sys("/var/log/ipflog"))));
}

// The suite's own syslog lines may land in the firewall log (a host that
// logs everything to one file): a SecureLog writer's echo of a firewall
// record that fell back to syslog quotes the firewall line, MAC and PROTO
// with it. None of them is a firewall event; the host's lines are, under
// whatever tag, even one that merely begins like the suite's. A syslog
// daemon may write the line without the host, or with the facility and
// level before the tag: the tag is the first word that ends in ':'.
TEST_F(Collect, TheSuitesOwnSyslogLinesAreNoFirewallEvents) {
  set_clock(local_at(2026, 5, 1));
  const std::string event = "IN=eth0 MAC=00:11 SRC=192.0.2.1 PROTO=TCP";
  struct Case {
    std::string head;  // between the time stamp and the message
    bool event;
  };
  const Case cases[] = {
      {"gw KVLog[812]:", false},  // a SecureLog writer's echo (kvlogd's, the agent's, a tool's)
      {"gw KVLog:", false},
      {"gw Kvad[77]:", false},       // the agent's log line
      {"gw korvandel[5]:", false},   // a program's line under no ident of its own
      {"KVLog[813]:", false},        // no host
      {"gw user.err KVLog[814]:", false},  // facility and level first
      {"gw kernel:", true},
      {"kernel:", true},
      {"gw kern.warn kernel:", true},
      {"gw kernel: KVLog[2]:", true},  // a log prefix like the suite's tag
      {"gw KVLogger[1]:", true},
      {"gw KVLog[1x]:", true},
      {"gw kvlog[1]:", true},
  };
  std::string lines;
  for (const Case& c : cases)
    lines += "Apr 30 10:00:00 " + c.head + " 5|2|1|1|1|ipf|10.1.2.3|Apr 30 09:59:59 gw kernel: " + event + "\n";
  write_file(sys("/var/log/ipflog"), lines);
  EXPECT_EQ(one_turn(collect_fwlog), 0);
  const std::string log = securelog();
  for (const Case& c : cases)
    EXPECT_EQ(log.find("00 " + c.head + " 5|2|1|") != std::string::npos, c.event) << c.head << "\n" << log;
  EXPECT_EQ(state("ipfilter.inf"), state_of("/var/log/ipflog", size_of(sys("/var/log/ipflog"))));
}

TEST_F(Collect, TwentyLinesPerTurn) {
  set_clock(local_at(2026, 5, 1));
  std::string text;
  for (int i = 0; i < 25; ++i) text += "May  1 00:00:00 h t: line" + std::to_string(i) + "\n";
  write_file(sys("/var/adm/messages"), text);
  EXPECT_EQ(one_turn(collect_syslog), 0);
  EXPECT_EQ(logd().collect_pending & kPendingSyslog, kPendingSyslog);
  EXPECT_EQ(one_turn(collect_syslog), 0);
  EXPECT_EQ(logd().collect_pending & kPendingSyslog, 0u);
  const std::string out = read_file(db("syslog.01"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 25);
}


// Each source that is no regular file is refused with the open text once,
// however many turns it stays so, and without storing anything; a regular
// file under the name ends that, with the started text. Each case runs in a
// child, so a source that blocks fails instead of hanging.
TEST_F(Collect, SourcesThatAreNoRegularFilesAreRefusedOnce) {
  set_clock(local_at(2026, 5, 1));
  const std::string syslog_line = "May  1 00:00:00 h t: MAC=00 PROTO=TCP\n";
  const struct {
    std::function<int()> collect;
    const char* source;
    const char* refused;
    const char* started;
    std::string content;  // one record or line of the source
    const char* db;       // its database file; none: the SecureLog
    const char* state;
  } cases[] = {
      {collect_wtmpx, "/var/adm/wtmp", "Cannot collect login history log. [/var/adm/wtmp][open]",
       "Collection of Login history log started. [/var/adm/wtmp]", wtmp_records(1), "wtmpx.01", "wtmpx.inf"},
      {collect_loginlog, "/var/adm/btmp", "Cannot collect login failure log. [/var/adm/btmp][open]",
       "Collection of Login failure log started. [/var/adm/btmp]", wtmp_records(1), "loginlog.01", "loginlog.inf"},
      {collect_sulog, "/var/adm/sulog", "Cannot collect su log. [/var/adm/sulog][open]",
       "Collection of su log started. [/var/adm/sulog]", "SU 04/30 10:30 + pts/1 root-admin\n", "sulog.01",
       "sulog.inf"},
      {collect_syslog, "/var/adm/messages", "Cannot collect syslog. [/var/adm/messages][open]",
       "Collection of syslog started. [/var/adm/messages]", syslog_line, "syslog.01", "syslog.inf"},
      {collect_fwlog, "/var/log/ipflog", "Cannot collect firewall log. [/var/log/ipflog][open]",
       "Collection of firewall log started. [/var/log/ipflog]", syslog_line, nullptr, "ipfilter.inf"},
  };
  for (const auto& c : cases) {
    for (const SpecialFile& kind : kSpecialFiles) {
      SCOPED_TRACE(std::string(c.source) + " as " + kind.what);
      ASSERT_TRUE(make_special_file(sys(c.source), kind));
      const std::string log_before = securelog();
      const auto r = call_within(10000, [&] {
        for (int turn = 0; turn < 3; ++turn)
          if (c.collect() != -1) return 1;
        ::unlink(sys(c.source).c_str());
        write_file(sys(c.source), c.content);
        return c.collect() == 0 ? 0 : 2;
      });
      ASSERT_TRUE(r.has_value()) << "the turn did not end";
      EXPECT_EQ(*r, 0);
      const std::string log = securelog().substr(log_before.size());
      EXPECT_EQ(occurrences(log, c.refused), 1) << log;
      EXPECT_EQ(occurrences(log, c.started), 1) << log;
      // Only the regular file's one record is stored: a 392-byte record in
      // the login history, one line in the other databases, one firewall
      // record in the SecureLog.
      if (c.db == nullptr) {
        EXPECT_EQ(occurrences(log, "\tipf\t"), 1) << log;
      } else if (std::string(c.db) == "wtmpx.01") {
        EXPECT_EQ(size_of(db(c.db)), 392);
      } else {
        EXPECT_EQ(occurrences(read_file(db(c.db)), "\n"), 1);
      }
      if (c.db != nullptr) ::unlink(db(c.db).c_str());
      ::unlink(info(c.state).c_str());
    }
  }
}

// The collector's own state file is never waited on or written through.
TEST_F(Collect, StateFileThatIsNoRegularFileHoldsNothingUp) {
  write_file(sys("/var/adm/wtmp"), wtmp_records(3));
  for (const SpecialFile& kind : kSpecialFiles) {
    ASSERT_TRUE(make_special_file(info("wtmpx.inf"), kind)) << kind.what;
    const auto r = call_within(10000, [] { return collect_wtmpx(); });
    ASSERT_TRUE(r.has_value()) << kind.what << ": the turn did not end";
    EXPECT_EQ(*r, 0) << kind.what;
    EXPECT_EQ(size_of(db("wtmpx.01")), 3 * 392) << kind.what << ": read from the start";
    EXPECT_NE(securelog().find("Fail to read the collection state. [" + info("wtmpx.inf") + "]"), std::string::npos)
        << kind.what << ": read from the start without a word";
    ::unlink(db("wtmpx.01").c_str());
  }
}

// A link, FIFO or empty directory put at a state or index file's name while
// the daemon runs: the next write takes the name back, so a stop and start
// neither stores a record twice nor loses one. A name that cannot be taken
// back (a directory holding something) is logged with its path.
TEST_F(Collect, AStateFileNameTakenIsTakenBackAndAStartStoresEachRecordOnce) {
  struct Kind {
    const char* what;
    std::function<bool(const std::string&)> make;
  } kinds[] = {
      {"a link", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()) == 0; }},
      {"a link to a file", [](const std::string& p) { return ::symlink("/etc/hostname", p.c_str()) == 0; }},
      {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0; }},
      {"an empty directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700) == 0; }},
  };
  int total = 30;
  write_file(sys("/var/adm/wtmp"), wtmp_records(total));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  ASSERT_EQ(stored_wtmpx().size(), 30u);
  const std::string index = fx_.kv_path("logdbs", "logindex.idx");
  for (const Kind& kind : kinds) {
    for (const std::string& name : {info("wtmpx.inf"), index}) {
      ASSERT_EQ(::unlink(name.c_str()), 0) << kind.what;
      ASSERT_TRUE(kind.make(name)) << kind.what;
    }
    append_file(sys("/var/adm/wtmp"), wtmp_records(2, total));
    total += 2;
    EXPECT_EQ(one_turn(collect_wtmpx), 0) << kind.what;
    collectors_reset();  // a stop and a start
    logdb_close_files();
    // Never read through what was put there (a FIFO would hold the test up).
    for (const std::string& name : {info("wtmpx.inf"), index}) {
      struct stat st{};
      ASSERT_EQ(::lstat(name.c_str(), &st), 0) << kind.what;
      ASSERT_TRUE(S_ISREG(st.st_mode)) << kind.what << ": " << name << " not taken back";
    }
    EXPECT_EQ(read_file(index), std::to_string(total) + "\n") << kind.what;
    EXPECT_EQ(state("wtmpx.inf"), state_of("/var/adm/wtmp", total * 384)) << kind.what;
    append_file(sys("/var/adm/wtmp"), wtmp_records(1, total));
    total += 1;
    EXPECT_EQ(one_turn(collect_wtmpx), 0) << kind.what;
    const auto recs = stored_wtmpx();
    ASSERT_EQ(recs.size(), static_cast<std::size_t>(total)) << kind.what;
    for (int i = 0; i < total; ++i) EXPECT_EQ(recs[i].second, "user" + std::to_string(i)) << kind.what;
  }
  // A directory that holds something is no one's to empty: the write fails, logged.
  ASSERT_EQ(::unlink(info("wtmpx.inf").c_str()), 0);
  ASSERT_EQ(::mkdir(info("wtmpx.inf").c_str(), 0700), 0);
  write_file(info("wtmpx.inf") + "/kept", "x");
  append_file(sys("/var/adm/wtmp"), wtmp_records(1, total));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_NE(securelog().find("Fail to write the collection state. [" + info("wtmpx.inf") + "]"), std::string::npos)
      << securelog();
}

// Emptied in place and one line shorter than the old first line written:
// the collector restarts at 0 and reads the file as it is now, the new
// line once, no old line again, the shrink reported once.
TEST_F(Collect, TruncatedLineSourceRestartsAtItsStartWithTheNewText) {
  set_clock(local_at(2026, 5, 1));
  for (const LineSource& src : kLineSources) {
    SCOPED_TRACE(src.source);
    const auto stored = [&] { return src.db != nullptr ? read_file(db(src.db)) : securelog(); };
    write_file(sys(src.source), src.line("oldfirstline000") + src.line("oldsecondline00") + src.line("oldthirdline000"));
    EXPECT_EQ(one_turn(src.collect), 0);
    ASSERT_EQ(occurrences(stored(), "oldfirstline000"), 1) << stored();
    ASSERT_EQ(::truncate(sys(src.source).c_str(), 0), 0);
    append_file(sys(src.source), src.line("new"));
    ASSERT_LT(size_of(sys(src.source)), static_cast<off_t>(src.line("oldfirstline000").size()));
    for (int turn = 0; turn < 4; ++turn) EXPECT_EQ(one_turn(src.collect), 0) << "turn " << turn;
    const std::string out = stored();
    EXPECT_EQ(occurrences(out, "new\n"), 1) << out;
    for (const char* old : {"oldfirstline000", "oldsecondline00", "oldthirdline000"})
      EXPECT_EQ(occurrences(out, old), 1) << old << " stored again:\n" << out;
    EXPECT_EQ(occurrences(securelog(), std::string("Size of ") + src.name + " was reduced. [" + src.source + "]"), 1);
    // The state file is rewritten in place: its first two lines count.
    const std::string at_end = state_of(src.source, size_of(sys(src.source)));
    EXPECT_EQ(state(src.state).substr(0, at_end.size()), at_end);
  }
}

// A NUL inside a line is a byte like any other: the line is measured by
// what was read, stored with '?' for the NUL, and the lines after it are
// collected in the same turn. A run of NULs, as a crash leaves in a log,
// holds nothing up either.
TEST_F(Collect, NulBytesNeverStallACollector) {
  set_clock(local_at(2026, 5, 1));
  for (const LineSource& src : kLineSources) {
    SCOPED_TRACE(src.source);
    const auto stored = [&] { return src.db != nullptr ? read_file(db(src.db)) : securelog(); };
    std::string nul_line = src.line("tag2bad");
    nul_line.insert(nul_line.find("tag2bad") + 7, std::string("\0line here", 10));
    write_file(sys(src.source),
               src.line("line1") + nul_line + src.line("third") + std::string(3000, '\0') + "\n" + src.line("fourth"));
    EXPECT_EQ(one_turn(src.collect), 0);
    append_file(sys(src.source), src.line("fifth"));
    EXPECT_EQ(one_turn(src.collect), 0);
    const std::string out = stored();
    for (const char* marker : {"line1", "tag2bad?line here", "third", "fourth", "fifth"})
      EXPECT_EQ(occurrences(out, marker), 1) << marker << " in:\n" << out;
    EXPECT_EQ(out.find('\0'), std::string::npos);
    // The state file is rewritten in place: its first two lines count.
    const std::string at_end = state_of(src.source, size_of(sys(src.source)));
    EXPECT_EQ(state(src.state).substr(0, at_end.size()), at_end);
  }
}

// A writer stopped mid-line, then the file was rotated by rename: the
// unfinished line is taken as it stands and the new file is followed from
// its start within a few turns, every line once.
TEST_F(Collect, RotationAfterAnUnfinishedLineFollowsTheNewFile) {
  set_clock(local_at(2026, 5, 1));
  for (const LineSource& src : kLineSources) {
    SCOPED_TRACE(src.source);
    const auto stored = [&] { return src.db != nullptr ? read_file(db(src.db)) : securelog(); };
    std::string tail = src.line("tailpart");
    tail.pop_back();
    write_file(sys(src.source), src.line("beforerot") + tail);
    EXPECT_EQ(one_turn(src.collect), 0);
    EXPECT_EQ(one_turn(src.collect), 0);
    ASSERT_EQ(occurrences(stored(), "tailpart"), 0) << "still being written";
    ASSERT_EQ(::rename(sys(src.source).c_str(), (sys(src.source) + ".1").c_str()), 0);
    write_file(sys(src.source), src.line("afterrot1") + src.line("afterrot2"));
    for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(one_turn(src.collect), 0) << "turn " << turn;
    const std::string out = stored();
    for (const char* marker : {"beforerot", "tailpart", "afterrot1", "afterrot2"})
      EXPECT_EQ(occurrences(out, marker), 1) << marker << " in:\n" << out;
    const std::string at_end = state_of(src.source, size_of(sys(src.source)));
    EXPECT_EQ(state(src.state).substr(0, at_end.size()), at_end);
  }
}

// The same for the record sources after half a record: the half is
// dropped with the old file, the new file is read from its start.
TEST_F(Collect, RotationAfterAHalfRecordFollowsTheNewFile) {
  struct RecordSource {
    int (*collect)();
    const char* source;
    const char* db;
  };
  const RecordSource sources[] = {{collect_wtmpx, "/var/adm/wtmp", "wtmpx.01"},
                                  {collect_loginlog, "/var/adm/btmp", "loginlog.01"}};
  const auto record = [](const std::string& user) {
    return utmp_bytes(make_utmp(7, user, "pts/1", "h.example", 1700000000));
  };
  for (const RecordSource& src : sources) {
    SCOPED_TRACE(src.source);
    write_file(sys(src.source), record("olduser0") + record("olduser1") + record("halfuser").substr(0, 100));
    EXPECT_EQ(one_turn(src.collect), 0);
    EXPECT_EQ(one_turn(src.collect), 0);
    ASSERT_EQ(::rename(sys(src.source).c_str(), (sys(src.source) + ".1").c_str()), 0);
    write_file(sys(src.source), record("newuser0") + record("newuser1") + record("newuser2"));
    for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(one_turn(src.collect), 0) << "turn " << turn;
    const std::string out = read_file(db(src.db));
    for (const char* user : {"olduser0", "olduser1", "newuser0", "newuser1", "newuser2"})
      EXPECT_EQ(occurrences(out, user), 1) << user;
    EXPECT_EQ(occurrences(out, "halfuser"), 0);
    EXPECT_EQ(state(src.db == std::string("wtmpx.01") ? "wtmpx.inf" : "loginlog.inf"), state_of(src.source, 3 * 384));
  }
}

// The writer adds to the old file after a turn began, then rotates it by
// rename: what it added is stored before the collector moves to the new file.
TEST_F(Collect, WhatWasAddedToARotatedFileDuringATurnIsKept) {
  set_clock(local_at(2026, 5, 1));
  const auto record = [](const std::string& user) {
    return utmp_bytes(make_utmp(7, user, "pts/1", "h.example", 1700000000));
  };
  struct Source {
    int (*collect)();
    const char* source;
    std::function<std::string(const std::string&)> entry;
    std::function<std::string()> stored;
  };
  const std::vector<Source> sources = {
      {collect_wtmpx, "/var/adm/wtmp", record, [&] { return read_file(db("wtmpx.01")); }},
      {collect_loginlog, "/var/adm/btmp", record, [&] { return read_file(db("loginlog.01")); }},
      {collect_sulog, "/var/adm/sulog", [](const std::string& m) { return kLineSources[0].line(m); },
       [&] { return read_file(db("sulog.01")); }},
      {collect_syslog, "/var/adm/messages", [](const std::string& m) { return kLineSources[1].line(m); },
       [&] { return read_file(db("syslog.01")); }},
      {collect_fwlog, "/var/log/ipflog", [](const std::string& m) { return kLineSources[2].line(m); },
       [&] { return securelog(); }},
  };
  for (const Source& src : sources) {
    SCOPED_TRACE(src.source);
    const std::string path = sys(src.source);
    write_file(path, src.entry("olduser0"));
    EXPECT_EQ(one_turn(src.collect), 0);
    bool rotated = false;
    collect_set_turn_hook([&](int) {
      if (rotated) return;
      rotated = true;
      append_file(path, src.entry("lateuser"));
      ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
      write_file(path, src.entry("newuser0"));
    });
    for (int turn = 0; turn < 4; ++turn) EXPECT_EQ(one_turn(src.collect), 0) << "turn " << turn;
    collect_set_turn_hook(nullptr);
    ASSERT_TRUE(rotated);
    const std::string out = src.stored();
    for (const char* user : {"olduser0", "lateuser", "newuser0"}) EXPECT_EQ(occurrences(out, user), 1) << user;
  }
}

// A line longer than the collector takes, padded so that its rest reads as
// a line of the source's own format: one row, cut, and nothing of the rest,
// also when the rest comes in a later write.
TEST_F(Collect, TheRestOfALongLineNeverBecomesARow) {
  set_clock(local_at(2026, 5, 1));
  for (const LineSource& src : kLineSources) {
    SCOPED_TRACE(src.source);
    const auto stored = [&] { return src.db != nullptr ? read_file(db(src.db)) : securelog(); };
    std::string head = src.line("longrow");
    head.pop_back();
    head.resize(1022, 'p');
    const std::string forged = std::string(src.source) == "/var/adm/messages"
                                   ? "Jan  1 00:00:00 forgedhost sshd[1]: Accepted password for root from 10.6.6.6\n"
                                   : src.line("forgedrow");
    write_file(sys(src.source), head + forged.substr(0, 20));
    EXPECT_EQ(one_turn(src.collect), 0);
    append_file(sys(src.source), forged.substr(20) + src.line("nextrow"));
    for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(one_turn(src.collect), 0) << "turn " << turn;
    const std::string out = stored();
    EXPECT_EQ(occurrences(out, "longrow"), 1) << out;
    EXPECT_EQ(occurrences(out, "nextrow"), 1) << out;
    EXPECT_EQ(occurrences(out, "forged"), 0) << out;
    const std::string at_end = state_of(src.source, size_of(sys(src.source)));
    EXPECT_EQ(state(src.state).substr(0, at_end.size()), at_end);
  }
  // The syslog row itself: the cut line with its own host and tag.
  const std::string out = read_file(db("syslog.01"));
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(out.find("\tforgedhost\t"), std::string::npos);
  EXPECT_NE(out.find("\th\tt:\tlongrow"), std::string::npos) << out;
}

// Emptied in place and written again past the stored offset between two
// turns: what lies at the offset now is the middle of some other line
// (outside text padded to reach it), so the collector restarts at 0 with
// the shrink text and the new file's first line is stored whole, once.
TEST_F(Collect, LineSourceCutAndRegrownPastTheOffsetRestartsAtItsStart) {
  set_clock(local_at(2026, 5, 1));
  for (const LineSource& src : kLineSources) {
    SCOPED_TRACE(src.source);
    const auto stored = [&] { return src.db != nullptr ? read_file(db(src.db)) : securelog(); };
    std::string first = src.line("firstrow");
    first.insert(first.size() - 1, std::string(200, 'a'));
    write_file(sys(src.source), first);
    EXPECT_EQ(one_turn(src.collect), 0);
    ASSERT_EQ(::truncate(sys(src.source).c_str(), 0), 0);
    std::string padded = src.line("padrow");
    padded.pop_back();
    padded.resize(first.size(), 'q');
    append_file(sys(src.source), padded + src.line("forgedrow"));
    for (int turn = 0; turn < 2; ++turn) EXPECT_EQ(one_turn(src.collect), 0) << "turn " << turn;
    const std::string out = stored();
    EXPECT_EQ(occurrences(out, "firstrow"), 1) << out;
    EXPECT_EQ(occurrences(out, "padrow"), 1) << out;
    if (src.db != nullptr) {
      EXPECT_EQ(occurrences(out, "\n"), 2) << out;
    }
    EXPECT_EQ(occurrences(securelog(), std::string("Size of ") + src.name + " was reduced. [" + src.source + "]"), 1);
  }
}

// Cut and written again past the offset with a line of the first one's
// length and long end, so the bytes before the offset are those stored:
// the file's first bytes tell, and every line after the cut is stored.
TEST_F(Collect, LineSourceCutAndRegrownEndingInTheOldBytesRestartsAtItsStart) {
  set_clock(local_at(2026, 5, 1));
  for (const LineSource& src : kLineSources) {
    SCOPED_TRACE(src.source);
    const auto stored = [&] { return src.db != nullptr ? read_file(db(src.db)) : securelog(); };
    const auto long_line = [&](const std::string& marker) {
      std::string line = src.line(marker);
      line.insert(line.size() - 1, std::string(600, 'a'));
      return line;
    };
    write_file(sys(src.source), long_line("firstrow"));
    EXPECT_EQ(one_turn(src.collect), 0);
    ASSERT_EQ(::truncate(sys(src.source).c_str(), 0), 0);
    append_file(sys(src.source), long_line("samerow1") + src.line("nextrow"));
    for (int turn = 0; turn < 2; ++turn) EXPECT_EQ(one_turn(src.collect), 0) << "turn " << turn;
    const std::string out = stored();
    for (const char* marker : {"firstrow", "samerow1", "nextrow"}) EXPECT_EQ(occurrences(out, marker), 1) << marker;
  }
}

// The same for the record sources: every record written after the cut is
// stored, none passed over.
TEST_F(Collect, RecordSourceCutAndRegrownPastTheOffsetRestartsAtItsStart) {
  struct RecordSource {
    int (*collect)();
    const char* source;
    const char* db;
    int16_t type;
  };
  for (const RecordSource& src : {RecordSource{collect_wtmpx, "/var/adm/wtmp", "wtmpx.01", 7},
                                  RecordSource{collect_loginlog, "/var/adm/btmp", "loginlog.01", 6}}) {
    SCOPED_TRACE(src.source);
    auto rec = [&](const std::string& u) { return utmp_bytes(make_utmp(src.type, u, "pts/1", "h", 1700000000)); };
    write_file(sys(src.source), rec("old0") + rec("old1"));
    EXPECT_EQ(one_turn(src.collect), 0);
    ASSERT_EQ(::truncate(sys(src.source).c_str(), 0), 0);
    append_file(sys(src.source), rec("new0") + rec("new1") + rec("new2"));
    for (int turn = 0; turn < 2; ++turn) EXPECT_EQ(one_turn(src.collect), 0) << "turn " << turn;
    const std::string out = read_file(db(src.db));
    for (const char* u : {"old0", "old1", "new0", "new1", "new2"}) EXPECT_EQ(occurrences(out, u), 1) << u;
  }
}

// A state file stored by an earlier run names the inode of the file there
// now (ext4 hands a removed file's inode number to the next new file, as
// after a rotation while the daemon was down): the stored offset is taken
// only where a line ends just before it (a record boundary for wtmpx);
// anywhere else the new file is read from its start.
TEST_F(Collect, StoredOffsetInsideALineOfAReusedInodeRestartsAtZero) {
  set_clock(local_at(2026, 5, 1));
  for (const LineSource& src : kLineSources) {
    for (const bool at_line_end : {false, true}) {
      SCOPED_TRACE(std::string(src.source) + (at_line_end ? " at a line end" : " inside a line"));
      collectors_reset();
      logdb_close_files();
      if (src.db != nullptr) write_file(db(src.db), "");
      const std::string one = src.line("reusedrow1");
      write_file(sys(src.source), one + src.line("reusedrow2") + src.line("reusedrow3"));
      write_file(info(src.state), state_of(src.source, static_cast<off_t>(at_line_end ? one.size() : 7)));
      const auto count = [&](const char* marker) {
        return occurrences(src.db != nullptr ? read_file(db(src.db)) : securelog(), marker);
      };
      const int before = count("reusedrow1");  // the SecureLog keeps the earlier rounds
      EXPECT_EQ(one_turn(src.collect), 0);
      EXPECT_EQ(count("reusedrow1") - before, at_line_end ? 0 : 1);
      EXPECT_EQ(count("reusedrow2") - before, 1);
      EXPECT_EQ(count("reusedrow3") - before, 1);
    }
  }
  collectors_reset();
  write_file(sys("/var/adm/wtmp"), wtmp_records(3));
  write_file(info("wtmpx.inf"), state_of("/var/adm/wtmp", 100));
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_EQ(stored_wtmpx().size(), 3u);
}

}  // namespace
}  // namespace kv::test
