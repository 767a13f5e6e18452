/*
 * Tests the SecureLog writer and its maintenance calls from kv/securelog.h against a FixtureRoot
 * whose logs directory holds numbered files from kvlog.01 upward and kvlog.lock. securelog_init
 * stores process-wide writer settings, which securelog_write, securelog_event and securelog_rotate
 * then use. Each file line has eight tab-separated fields, and rotation shifts kvlog.NN to the
 * next number. The maintenance calls (clear, cut, backup, backup and clear, total size) take the
 * directory explicitly and are checked while another process holds the lock, with concurrent
 * writers, with runs killed at each step, and with staging directories swapped by another uid.
 * Many checks run in forked children, so exits, limits and kills stay out of the test process.
 */
#include "kv/securelog.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture_root.h"
#include "immutable_file.h"
#include "proc_wait.h"
#include "swap_at_stop.h"
#include "kv/seams.h"

namespace {

using kv::SecureLogRecord;
using kv::test::FixtureRoot;
using kv::test::read_file;
using kv::test::write_file;

// Builds a tool record with a fixed event code and event time. The record is value-initialised and
// strncpy is bounded one byte short of each field, so longer text is cut and its last byte stays
// zero.
SecureLogRecord make_record(const std::string& message, const std::string& source = "tester",
                            const std::string& host = "10.0.0.1", int32_t level = 1) {
  SecureLogRecord r{};
  r.log_type = kv::kSecureLogTools;
  r.event_code = 0;
  r.level = level;
  r.event_time = 1000000000;
  std::strncpy(r.source, source.c_str(), sizeof r.source - 1);
  std::strncpy(r.host, host.c_str(), sizeof r.host - 1);
  std::strncpy(r.message, message.c_str(), sizeof r.message - 1);
  return r;
}

// Expected text of a record: the five numbers, then source, host and message, joined by sep and
// ended by a newline. The file uses tabs, and the stdout and syslog echoes are compared with '|'.
// create_time is read from the record, so this must be called after the write that set it.
std::string file_line(const SecureLogRecord& r, char sep = '\t') {
  std::string s;
  for (int32_t n : {r.log_type, r.event_code, r.level, r.create_time, r.event_time}) s += std::to_string(n) + sep;
  return s + r.source + sep + r.host + sep + r.message + "\n";
}

// "a\nb\n" gives two lines and an empty text gives none; a last line without a newline is still
// returned as a line of its own.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      out.push_back(text.substr(pos));  // a torn last line
      break;
    }
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Returns -1 for a missing file, so a check of at most 0 accepts both a missing and an empty file.
off_t size_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Keeps the setuid, setgid and sticky bits, so the lock's 02600 can be compared; returns 0 when
// stat fails.
mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// A missing directory gives an empty list; names are sorted so lists compare directly.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Runs fn in a forked child and returns its exit status.
int in_child(const std::function<int()>& fn) {
  // The child never returns into the test: _exit ends it with fn's result without running the
  // parent's exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::kv::test::child_within(pid, "the child's end", &status);
  // A child killed by a signal is reported as 128 plus the signal number, as shells do, so it
  // never reads as a success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Each test gets a fresh, activated fixture with dir set to its logs directory. log(n) names
// kvlog.NN there with two digits (log(11) is kvlog.11), and init makes kvlog.01 the current file
// with the given size, file count and overwrite flag.
class SecureLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx.activate();
    dir = fx.kv_path("logs");
  }
  std::string log(int n) const {
    char name[16];
    std::snprintf(name, sizeof name, "kvlog.%02d", n);
    return dir + "/" + name;
  }
  void init(int64_t size, int count, int overwrite) {
    ASSERT_EQ(kv::securelog_init("KVLog", log(1).c_str(), size, count, overwrite), 0);
  }
  FixtureRoot fx;
  std::string dir;
};

// The writer state is process-wide and a file once set stays set, so the
// checks of a writer without a file come first.
TEST_F(SecureLogTest, WithoutAFileTheLineGoesToSyslog) {
  SecureLogRecord r = make_record("no file yet");
  EXPECT_EQ(kv::securelog_write(kv::kSecureLogToFile, r), -1);  // not initialised

  // A null file leaves the writer with an ident only, so file writes go to syslog instead.
  ASSERT_EQ(kv::securelog_init("KVLog", nullptr, 0, 0, 0), 0);
  r = make_record("to syslog 50% done");
  // The '%' in the message must reach syslog as written, which the check of sys[0] against the
  // echo covers.
  ASSERT_EQ(kv::securelog_write(kv::kSecureLogToFile, r), 0);
  SecureLogRecord r2 = make_record("once only");
  // Asking for both file and syslog without a file logs the record once; the syslog holds two
  // lines in all.
  ASSERT_EQ(kv::securelog_write(kv::kSecureLogToFile | kv::kSecureLogToSyslog, r2), 0);
  testing::internal::CaptureStdout();
  SecureLogRecord r3 = make_record("on stdout");
  // stdout gets the '|'-joined line, newline included.
  ASSERT_EQ(kv::securelog_write(kv::kSecureLogToStdout, r3), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), file_line(r3, '|'));

  const std::vector<std::string> sys = lines_of(fx.read_syslog());
  ASSERT_EQ(sys.size(), 2u);
  std::string echo = file_line(r, '|');
  echo.pop_back();
  EXPECT_NE(sys[0].find(echo), std::string::npos) << sys[0];
  EXPECT_EQ(sys[0].rfind("err ", 0), 0u);
  EXPECT_NE(sys[1].find("|once only"), std::string::npos);
  // None of these writes created anything in the logs directory.
  EXPECT_TRUE(entries(dir).empty());
}

// Rejected settings: a null or empty ident, size 0, count 0 and overwrite 2. Each returns -1 and
// keeps the earlier file, as the later write to kvlog.01 shows.
TEST_F(SecureLogTest, InitRefusesBadSettingsAndKeepsTheOldOnes) {
  init(1000, 3, 0);
  EXPECT_EQ(kv::securelog_init(nullptr, log(1).c_str(), 1000, 3, 0), -1);
  EXPECT_EQ(kv::securelog_init("", log(1).c_str(), 1000, 3, 0), -1);
  const std::string other = fx.kv_path("data", "kvlog.01");
  EXPECT_EQ(kv::securelog_init("KVLog", other.c_str(), 0, 3, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kv::securelog_init("KVLog", other.c_str(), 1000, 0, 0), -1);
  EXPECT_EQ(kv::securelog_init("KVLog", other.c_str(), 1000, 3, 2), -1);
  // An ident alone keeps the file.
  EXPECT_EQ(kv::securelog_init("Other", "", 0, 0, 0), 0);
  SecureLogRecord r = make_record("still here");
  ASSERT_EQ(kv::securelog_write(kv::kSecureLogToFile, r), 0);
  EXPECT_EQ(read_file(log(1)), file_line(r));
  // The path given with the rejected settings was never created.
  EXPECT_FALSE(exists(other));
}

// The write stamps create_time into the caller's record, between the clock readings taken before
// and after. Under umask 077 the file still gets 0644 and the lock 02600, so the modes do not come
// from the umask.
TEST_F(SecureLogTest, WritesOneTabLineWithTheCreationTime) {
  init(1000000, 3, 0);
  const mode_t old = ::umask(077);
  SecureLogRecord r = make_record("login of 'sec' at 100%");
  const int32_t before = static_cast<int32_t>(std::time(nullptr));
  const int rc = kv::securelog_write(kv::kSecureLogToFile, r);
  ::umask(old);
  ASSERT_EQ(rc, 0);
  EXPECT_GE(r.create_time, before);
  EXPECT_LE(r.create_time, static_cast<int32_t>(std::time(nullptr)));
  // The fields are log type 4 (the kSecureLogTools that make_record sets), event code 0, level 1,
  // create_time, event time, source, host and message.
  EXPECT_EQ(read_file(log(1)), "4\t0\t1\t" + std::to_string(r.create_time) +
                                   "\t1000000000\ttester\t10.0.0.1\tlogin of 'sec' at 100%\n");
  EXPECT_EQ(mode_of(log(1)), 0644u);
  EXPECT_EQ(mode_of(dir + "/kvlog.lock"), 02600u);
  // A successful file write sends nothing to syslog.
  EXPECT_EQ(fx.read_syslog(), "");
}

// Tabs, CR and LF in source, host and message become single spaces, so "c\r\n4" becomes "c  4" and
// the forged fields stay inside the message: one line with exactly seven tabs. The syslog copy is
// one line too, and the caller's record keeps its original text.
TEST_F(SecureLogTest, ControlCharactersCannotForgeRows) {
  init(1000000, 3, 0);
  SecureLogRecord r = make_record("a\tb\nc\r\n4\t0\t6\t0\t0\tforged\t1.1.1.1\tfake", "so\turce", "1.2.3.4\n");
  ASSERT_EQ(kv::securelog_write(kv::kSecureLogToFile | kv::kSecureLogToSyslog, r), 0);
  const std::vector<std::string> lines = lines_of(read_file(log(1)));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(std::count(lines[0].begin(), lines[0].end(), '\t'), 7);
  EXPECT_NE(lines[0].find("\tso urce\t1.2.3.4 \ta b c  4 0 6 0 0 forged 1.1.1.1 fake"), std::string::npos);
  EXPECT_EQ(lines_of(fx.read_syslog()).size(), 1u);
  // The caller's record keeps its text.
  EXPECT_STREQ(r.source, "so\turce");
}

// line is the size of one record. With a prefill of size+2048-line, the write brings the file to
// exactly size+2048 and it stays. One byte more and the record is appended first, then the file
// rotates: with size 100, kvlog.02 ends at 2149 bytes and kvlog.01 is empty.
TEST_F(SecureLogTest, RotatesOnlyPastTwoKilobytesOverTheSize) {
  const int64_t size = 100;
  init(size, 3, 0);
  SecureLogRecord probe = make_record("probe");
  ASSERT_EQ(kv::securelog_write(kv::kSecureLogToFile, probe), 0);
  const off_t line = size_of(log(1));
  ASSERT_GT(line, 0);

  struct Case {
    off_t prefill;
    bool rotates;
  };
  for (const Case c : {Case{size + 2048 - line, false}, Case{size + 2048 - line + 1, true}}) {
    SCOPED_TRACE(c.prefill);
    // Clears the files of the previous case, so only the prefilled kvlog.01 exists.
    for (int n = 1; n <= 3; ++n) ::unlink(log(n).c_str());
    // prefill-1 characters plus a newline make the file exactly prefill bytes.
    write_file(log(1), std::string(c.prefill - 1, 'x') + "\n");
    SecureLogRecord r = make_record("probe");
    ASSERT_EQ(kv::securelog_write(kv::kSecureLogToFile, r), 0);
    if (c.rotates) {
      EXPECT_EQ(size_of(log(2)), size + 2048 + 1);
      EXPECT_EQ(size_of(log(1)), 0);
    } else {
      EXPECT_FALSE(exists(log(2)));
      EXPECT_EQ(size_of(log(1)), size + 2048);
    }
  }
}

TEST_F(SecureLogTest, RotationKeepsCountFilesAndStopsWithoutOverwrite) {
  const std::string long_text(1000, 'm');
  auto write = [&](int k) {
    SecureLogRecord r = make_record("r" + std::to_string(k) + " " + long_text);
    ASSERT_EQ(kv::securelog_write(kv::kSecureLogToFile, r), 0);
  };
  // Collects the "rN " prefix of each message in file n: the text from after the last tab up to
  // and including the line's first space.
  auto holds = [&](int n) {
    std::string ids;
    for (const auto& l : lines_of(read_file(log(n)))) ids += l.substr(l.rfind('\t') + 1, l.find(' ') - l.rfind('\t'));
    return ids;
  };
  init(1, 3, 0);  // every second record passes 2049 bytes
  // Trace: the first rotation after r2 moves r1-r2 to kvlog.02, and the one after r4 moves them on
  // to kvlog.03 with r3-r4 in kvlog.02. From then on kvlog.01 only grows.
  for (int k = 1; k <= 7; ++k) write(k);
  EXPECT_EQ(holds(3), "r1 r2 ");
  EXPECT_EQ(holds(2), "r3 r4 ");
  EXPECT_EQ(holds(1), "r5 r6 r7 ");  // kvlog.03 exists: no more rotation
  EXPECT_FALSE(exists(log(4)));

  // With overwrite, r8 joins r5-r7 before the rotation moves them to kvlog.02 and drops kvlog.03's
  // r1-r2.
  init(1, 3, 1);
  write(8);  // already past the size: rotates, the oldest goes
  EXPECT_EQ(holds(3), "r3 r4 ");
  EXPECT_EQ(holds(2), "r5 r6 r7 r8 ");
  EXPECT_EQ(size_of(log(1)), 0);
  // r9 and r10 fill the new kvlog.01, which then rotates and drops r3-r4.
  write(9);
  write(10);
  EXPECT_EQ(holds(3), "r5 r6 r7 r8 ");
  EXPECT_EQ(holds(2), "r9 r10 ");
  EXPECT_FALSE(exists(log(4)));

  // One file with overwrite: every rotation empties the current file.
  for (int n = 1; n <= 3; ++n) ::unlink(log(n).c_str());
  init(1, 1, 1);
  write(1);
  write(2);
  // Both records are gone after the second rotation, and no kvlog.02 was made.
  EXPECT_EQ(size_of(log(1)), 0);
  EXPECT_FALSE(exists(log(2)));

  // The daemon's rotation on demand takes the same path.
  init(1000000, 2, 1);
  write(3);
  // Rotates even though kvlog.01 is far under 1000000 bytes.
  ASSERT_EQ(kv::securelog_rotate(), 0);
  EXPECT_EQ(holds(2), "r3 ");
  EXPECT_EQ(size_of(log(1)), 0);
}

// A file of the set that cannot be moved (kept as evidence) stops the
// rotation: no other file is renamed over it or lost, and the current
// file keeps taking the lines.
TEST_F(SecureLogTest, ARotationThatCannotMoveOneFileLosesNone) {
  // 3000 bytes in kvlog.01 are well past size 1 plus 2048, so the first write tries to rotate.
  const std::string body(3000, 'x');
  // stuck takes each of the four files in turn; ImmutableFile keeps it in place only for the two
  // writes in its scope.
  for (int stuck = 1; stuck <= 4; ++stuck) {
    for (int n = 1; n <= 5; ++n) ::unlink(log(n).c_str());
    std::string all;
    for (int n = 1; n <= 4; ++n) {
      const std::string text = "file" + std::to_string(n) + " " + std::to_string(stuck) + "\n";
      write_file(log(n), n == 1 ? body + "\n" + text : text, 0644);
      all += text;
    }
    init(1, 4, 1);
    {
      kv::test::ImmutableFile keep(log(stuck));
      SecureLogRecord r = make_record("after " + std::to_string(stuck));
      ASSERT_EQ(kv::securelog_write(kv::kSecureLogToFile, r), 0);
      r = make_record("later " + std::to_string(stuck));
      ASSERT_EQ(kv::securelog_write(kv::kSecureLogToFile, r), 0);
    }
    std::string set;
    // Every line of the four original files must still be somewhere in kvlog.01 to kvlog.05, and
    // both new records must be in kvlog.01.
    for (int n = 1; n <= 5; ++n) set += exists(log(n)) ? read_file(log(n)) : "";
    for (const auto& line : lines_of(all))
      EXPECT_NE(set.find(line + "\n"), std::string::npos) << "kvlog." << stuck << " stuck: lost " << line;
    EXPECT_NE(read_file(log(1)).find("\tafter " + std::to_string(stuck) + "\n"), std::string::npos) << stuck;
    EXPECT_NE(read_file(log(1)).find("\tlater " + std::to_string(stuck) + "\n"), std::string::npos) << stuck;
    // Each failed rotation is reported to syslog.
    EXPECT_NE(fx.read_syslog().find("Failed to rotate SecureLog."), std::string::npos) << stuck;
  }
}

// A rotation killed after any of its steps leaves the oldest file parked
// under its hidden marked name; the next rotation puts the set back whole
// first, so it drops only the file one rotation drops.
TEST_F(SecureLogTest, ARotationKilledAtAnyStepLosesNoFileAtTheNext) {
  // parked is the hidden name the oldest file takes first. steps lists the rotation's renames in
  // order, and its last entry stands for the writer's first line in a new kvlog.01.
  const std::string parked = dir + "/.kvlog.04.kvtmp";
  const std::vector<std::pair<std::string, std::string>> steps = {
      {log(4), parked}, {log(3), log(4)}, {log(2), log(3)}, {log(1), log(2)}, {"", log(1)}};
  // killed_after k replays the first k steps by hand, then securelog_rotate must repair the set
  // and rotate once. For k=2 the directory holds f1, f2, nothing at kvlog.03, f3 at kvlog.04 and
  // f4 parked; the result must be that of one rotation of the untouched set: an empty kvlog.01,
  // then f1, f2, f3, with f4 gone.
  for (std::size_t killed_after = 1; killed_after <= steps.size(); ++killed_after) {
    for (int n = 1; n <= 5; ++n) ::unlink(log(n).c_str());
    ::unlink(parked.c_str());
    for (int n = 1; n <= 4; ++n) write_file(log(n), "f" + std::to_string(n) + "\n", 0644);
    for (std::size_t k = 0; k < killed_after; ++k) {
      if (steps[k].first.empty()) write_file(steps[k].second, "new\n", 0644);  // the writer's next line
      else ASSERT_EQ(::rename(steps[k].first.c_str(), steps[k].second.c_str()), 0);
    }
    init(1000000, 4, 1);
    ASSERT_EQ(kv::securelog_rotate(), 0) << killed_after;
    const bool ended = killed_after == steps.size();
    const std::vector<std::string> want = {"", ended ? "new\n" : "f1\n", ended ? "f1\n" : "f2\n", ended ? "f2\n" : "f3\n"};
    for (int n = 1; n <= 4; ++n)
      EXPECT_EQ(exists(log(n)) ? read_file(log(n)) : "(none)", want[n - 1]) << "killed after " << killed_after << ", kvlog." << n;
    EXPECT_FALSE(exists(parked)) << killed_after;
    EXPECT_FALSE(exists(log(4) + ".tmp")) << killed_after;
  }
}

// Eight forked writers each append 5000 numbered records while the set rotates. Every line must
// have seven tabs, the total must match, and each writer's numbers must appear complete and in
// order.
TEST_F(SecureLogTest, ConcurrentWritersLeaveWholeLines) {
  constexpr int kWriters = 8;
  constexpr int kRecords = 5000;
  constexpr int kFiles = 30;
  init(200000, kFiles, 0);  // rotates a dozen times while they write
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    if (pid == 0) {
      for (int i = 0; i < kRecords; ++i) {
        SecureLogRecord r = make_record("w" + std::to_string(w) + " " + std::to_string(i));
        if (kv::securelog_write(kv::kSecureLogToFile, r) != 0) ::_exit(1);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ::kv::test::child_within(pid, "the child's end", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::map<int, std::vector<int>> seen;
  size_t total = 0;
  // Going from kvlog.30 down to kvlog.01 reads the files oldest first, so each writer's numbers
  // come out in write order.
  for (int n = kFiles; n >= 1; --n) {
    if (!exists(log(n))) continue;
    const std::string text = read_file(log(n));
    // Each file ends in a newline, so no line was cut off at the end of a file.
    ASSERT_TRUE(text.empty() || text.back() == '\n') << log(n);
    for (const auto& l : lines_of(text)) {
      ++total;
      ASSERT_EQ(std::count(l.begin(), l.end(), '\t'), 7) << l;
      const std::string msg = l.substr(l.rfind('\t') + 1);
      // msg is "wW I": stoi on substr(1) stops at the space and gives W, and the text after the
      // space gives I.
      seen[std::stoi(msg.substr(1))].push_back(std::stoi(msg.substr(msg.find(' ') + 1)));
    }
  }
  EXPECT_EQ(total, static_cast<size_t>(kWriters * kRecords));
  EXPECT_GT(entries(dir).size(), 5u);  // it did rotate
  for (int w = 0; w < kWriters; ++w) {
    std::vector<int> expected(kRecords);
    for (int i = 0; i < kRecords; ++i) expected[i] = i;
    EXPECT_EQ(seen[w], expected) << "writer " << w;  // all there, in order
  }
  // No failure reached syslog.
  EXPECT_EQ(fx.read_syslog(), "");
}

// Four ways a file write can fail. Each write still returns 0, and syslog gets two lines: the
// failure, then the record itself. Each case runs in a child, so the file size limit and the
// ignored SIGXFSZ stay out of the test process.
TEST_F(SecureLogTest, FailuresReachSyslogWithTheEvent) {
  init(1000000, 3, 0);
  const std::string prefill = std::string(999, 'p') + "\n";
  struct Case {
    const char* name;
    std::function<void()> setup;
    rlim_t fsize_limit;  // 0: none
    std::string report;
    off_t file_size;  // -1: not checked
  };
  // prefill is 1000 bytes. A 1010-byte limit leaves no room for the 200-character message and a
  // 1000-byte limit leaves none at all; both must leave the file exactly at the prefill.
  const Case cases[] = {
      {"write cut short", [&] { write_file(log(1), prefill); }, 1010, "|1|4|", 1000},
      {"file already at the limit", [&] { write_file(log(1), prefill); }, 1000, "|1|4|", 1000},
      {"current file cannot be opened", [&] { ::mkdir(log(1).c_str(), 0755); }, 0,
       "Failed to write SecureLog. [open fail - " + log(1) + "]", -1},
      {"lock cannot be had", [&] { ::mkdir((dir + "/kvlog.lock").c_str(), 0755); }, 0,
       "Failed to write SecureLog. [lock fail - " + std::to_string(EISDIR) + "]", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty logs directory and an empty syslog file.
    kv::test::remove_tree(dir);
    ::mkdir(dir.c_str(), 0755);
    ::unlink(fx.syslog_file().c_str());
    c.setup();
    const std::string message = "event " + std::string(200, 'e');
    ASSERT_EQ(in_child([&] {
                if (c.fsize_limit != 0) {
                  ::signal(SIGXFSZ, SIG_IGN);
                  rlimit lim{c.fsize_limit, RLIM_INFINITY};
                  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
                }
                SecureLogRecord r = make_record(message);
                return kv::securelog_write(kv::kSecureLogToFile, r) == 0 ? 0 : 1;
              }),
              0);
    const std::vector<std::string> sys = lines_of(fx.read_syslog());
    ASSERT_EQ(sys.size(), 2u) << fx.read_syslog();
    EXPECT_NE(sys[0].find("Failed to write SecureLog."), std::string::npos) << sys[0];
    EXPECT_NE(sys[0].find(c.report), std::string::npos) << sys[0];
    EXPECT_NE(sys[0].find("4|1|4|"), std::string::npos) << sys[0];
    EXPECT_NE(sys[1].find("|tester|10.0.0.1|" + message), std::string::npos) << sys[1];
    if (c.file_size >= 0) {
      EXPECT_EQ(size_of(log(1)), c.file_size);  // no torn line left behind
      EXPECT_EQ(read_file(log(1)), prefill);
    }
  }
}

// A holder of the lock stopped in the middle (SIGSTOP, a suspended tool):
// a writer waits one bound, then its records reach syslog with the lock's
// failure, each one, and the writer never hangs.
TEST_F(SecureLogTest, AStoppedHolderOfTheLockSendsTheRecordsToSyslog) {
  init(1000000, 3, 0);
  // The holder takes a lockf lock on the first byte of kvlog.lock and stops itself, so the lock
  // stays held until the test kills it.
  const pid_t holder = ::fork();
  if (holder == 0) {
    const int fd = ::open((dir + "/kvlog.lock").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0 || ::lockf(fd, F_LOCK, 1) != 0) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  int status = 0;
  // WUNTRACED lets the wait return once the holder has stopped, so the lock is known to be held
  // before the writer starts.
  ASSERT_TRUE(kv::test::child_within(holder, "the lock holder's stop", &status, WUNTRACED));
  ASSERT_TRUE(WIFSTOPPED(status));
  // A holder found stuck costs the writer one bound, not one per record:
  // twenty records, each waiting its bound, would take twice the wait.
  std::vector<std::string> messages;
  for (int i = 1; i <= 20; ++i) messages.push_back("record " + std::to_string(i));
  const pid_t writer = ::fork();
  if (writer == 0) {
    for (const std::string& m : messages) {
      SecureLogRecord r = make_record(m.c_str());
      if (kv::securelog_write(kv::kSecureLogToFile, r) != 0) ::_exit(1);
    }
    ::_exit(0);
  }
  // The holder is killed and reaped before any assertion, so a failed check leaves no stopped
  // process behind.
  const bool ended = kv::test::ended_within(writer, 10 * kv::kSecureLogLockWaitMs, &status);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  ASSERT_TRUE(ended) << "the writer waited for the stopped holder";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::vector<std::string> sys = lines_of(fx.read_syslog());
  ASSERT_EQ(sys.size(), 2 * messages.size()) << fx.read_syslog();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    // Each failure line comes right before its record, in the order the records were written.
    EXPECT_NE(sys[2 * i].find("Failed to write SecureLog. [lock fail - " + std::to_string(EWOULDBLOCK) + "]"),
              std::string::npos)
        << sys[2 * i];
    EXPECT_NE(sys[2 * i + 1].find(std::string("|tester|10.0.0.1|") + messages[i]), std::string::npos)
        << sys[2 * i + 1];
  }
  EXPECT_LE(size_of(log(1)), 0) << "nothing written past the lock";
}

// Levels 0 and 7 return 1 and write nothing. A written event keeps the first 15 characters of the
// tool name, gets a dotted IPv4 host the call fills in, and has its message cut to 1023
// characters.
TEST_F(SecureLogTest, EventWritesAToolRecord) {
  init(1000000, 3, 0);
  EXPECT_EQ(kv::securelog_event(0, "tool", "nothing"), 1);
  EXPECT_EQ(kv::securelog_event(7, "tool", "nothing"), 1);
  EXPECT_FALSE(exists(log(1)));
  const std::string long_message(1500, 'L');
  ASSERT_EQ(kv::securelog_event(3, "averyveryverylongtoolname", long_message.c_str()), 0);
  ASSERT_EQ(kv::securelog_event(6, "tool", "second"), 0);
  const std::vector<std::string> lines = lines_of(read_file(log(1)));
  ASSERT_EQ(lines.size(), 2u);
  std::vector<std::string> f;
  size_t pos = 0;
  for (size_t tab; (tab = lines[0].find('\t', pos)) != std::string::npos; pos = tab + 1)
    f.push_back(lines[0].substr(pos, tab - pos));
  f.push_back(lines[0].substr(pos));
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[0], "4");
  EXPECT_EQ(f[1], "0");
  EXPECT_EQ(f[2], "3");
  EXPECT_EQ(f[5], "averyveryverylo");
  in_addr a{};
  EXPECT_EQ(::inet_pton(AF_INET, f[6].c_str(), &a), 1) << f[6];
  EXPECT_EQ(f[7], std::string(1023, 'L'));
  EXPECT_NE(lines[1].find("\t6\t"), std::string::npos);
}

TEST_F(SecureLogTest, InitDefaultReadsTheOptionsFile) {
  // securelog_init_default reads kvopt.conf from the fixture's conf directory; the SecureLogDir
  // with a trailing slash still leads to kvlog.01 in dir.
  EXPECT_EQ(kv::securelog_init_default(), -1);  // no kvopt.conf yet
  write_file(fx.kv_path("conf", "kvopt.conf"),
             "SecureLogDir\t" + dir + "/\nSecureLogSize\t1\nSecureLogFileCount\t3\nModulePending\tN\n");
  ASSERT_EQ(kv::securelog_init_default(), 0);
  ASSERT_EQ(kv::securelog_event(1, "secuseradd", "added"), 0);
  EXPECT_NE(read_file(log(1)).find("\tsecuseradd\t"), std::string::npos);
}

// Holds the SecureLog lock of dir in a child until release() is called.
class LockHolder {
 public:
  // Two pipes: up carries 'L' or 'F' from the child once it has tried securelog_lock, and down
  // carries the release byte back. The constructor waits for the answer and throws, killing and
  // reaping the child, unless the lock is held, so an existing LockHolder always holds the lock.
  explicit LockHolder(const std::string& lock_path) {
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      int fd = kv::securelog_lock(lock_path.c_str());
      char c = fd >= 0 ? 'L' : 'F';
      if (::write(up[1], &c, 1) != 1 || ::read(down[0], &c, 1) != 1) ::_exit(1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    char c = 0;
    // got is negative when no byte arrived in time, which selects the timeout message below.
    const int got = kv::test::byte_within(up[0], &c);
    ::close(up[0]);
    if (got != 1 || c != 'L') {
      ::close(down[1]);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      throw std::runtime_error(got < 0 ? "the lock holder did not say within 60 s whether it holds the lock"
                                       : "lock holder failed");
    }
    release_fd_ = down[1];
  }
  ~LockHolder() { release(); }
  // Setting release_fd_ to -1 makes a second call, such as the destructor's, return at once. If
  // the byte cannot be sent, the child is killed so the wait still ends.
  void release() {
    if (release_fd_ < 0) return;
    // A byte, not end of file: other children may hold copies of the pipe.
    if (::write(release_fd_, "r", 1) != 1) ::kill(pid_, SIGKILL);
    ::close(release_fd_);
    release_fd_ = -1;
    kv::test::child_within(pid_, "the lock holder's end once released");
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

// Runs op in a child; while the lock is held by another process it must not
// finish, and once released it must succeed.
void expect_waits_for_the_lock(const std::string& lock_path, const std::function<int()>& op) {
  LockHolder holder(lock_path);
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(op() == 0 ? 0 : 1);
  // The child must still be blocked after 300 ms; finishing inside that window means op did not
  // wait for the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "finished while the lock was held";
  holder.release();
  ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string numbered_lines(int count, int width) {
  std::string s;
  for (int i = 0; i < count; ++i) {
    std::string l = "line " + std::to_string(i) + " ";
    s += l + std::string(width - l.size() - 1, '.') + "\n";
  }
  return s;
}

TEST_F(SecureLogTest, ClearUnderTheLockKeepsTheRequestedShare) {
  const std::string current = numbered_lines(100, 50);  // 5000 bytes
  ASSERT_EQ(current.size(), 5000u);
  write_file(log(1), current);
  for (int n = 2; n <= 5; ++n) write_file(log(n), "old\n");
  write_file(log(11), "beyond ten\n");

  expect_waits_for_the_lock(dir + "/kvlog.lock", [&] { return kv::securelog_clear(dir.c_str(), 1000, 50); });
  // The last 500 bytes less their first (partial) line.
  const std::string tail = current.substr(4500);
  EXPECT_EQ(read_file(log(1)), tail.substr(tail.find('\n') + 1));
  EXPECT_EQ(mode_of(log(1)), 0644u);
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"kvlog.01", "kvlog.11", "kvlog.lock"}));

  write_file(log(2), "old\n");
  // Percent 100 keeps kvlog.01 but still removes kvlog.02. Percent 0 removes kvlog.01 too, and a
  // clear of the emptied set still returns 0.
  ASSERT_EQ(kv::securelog_clear(dir.c_str(), 1000, 100), 0);
  EXPECT_FALSE(exists(log(2)));
  EXPECT_TRUE(exists(log(1)));
  ASSERT_EQ(kv::securelog_clear(dir.c_str(), 1000, 0), 0);
  EXPECT_FALSE(exists(log(1)));
  ASSERT_EQ(kv::securelog_clear(dir.c_str(), 1000, 0), 0);  // nothing left to remove

  struct Bad {
    const char* dir;
    int64_t size;
    int percent;
  };
  // Each of these fails with EINVAL: a relative directory, a null directory, size 0, and percent
  // outside 0 to 100.
  for (const Bad b : {Bad{"logs", 1000, 50}, Bad{nullptr, 1000, 50}, Bad{dir.c_str(), 0, 50},
                      Bad{dir.c_str(), 1000, -1}, Bad{dir.c_str(), 1000, 101}}) {
    errno = 0;
    EXPECT_EQ(kv::securelog_clear(b.dir, b.size, b.percent), -1);
    EXPECT_EQ(errno, EINVAL);
  }
}

TEST_F(SecureLogTest, CutKeepsWholeLinesOfTheTail) {
  const std::string path = log(1);
  struct Case {
    const char* name;
    std::string content;
    int64_t size;
    int percent;
    std::string expected;
  };
  const std::string text = numbered_lines(100, 50);
  // Worked cases: a 5000-byte text with keep 500 loses the line that starts at byte 4500. 500
  // bytes of 'x' hold no line start, so nothing is kept. 6 bytes are already under keep and stay
  // as they are. In "aaaa\nbbbb\ncccc\n", keep 10 is "bbbb\ncccc\n", whose first line is dropped
  // even though it is whole.
  const Case cases[] = {
      {"half of 1000 from 5000", text, 1000, 50, text.substr(4550)},
      {"no newline in the tail", std::string(5000, 'x'), 1000, 50, ""},
      {"small enough already", "short\n", 1000, 50, "short\n"},
      {"keep of nothing", text, 1, 50, ""},
      {"line ends exactly at the cut", "aaaa\nbbbb\ncccc\n", 100, 10, "cccc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.content, 0600);
    ASSERT_EQ(kv::securelog_cut_file(path.c_str(), c.size, c.percent), 0);
    EXPECT_EQ(read_file(path), c.expected);
  }
  EXPECT_EQ(entries(dir), std::vector<std::string>{"kvlog.01"});  // no temporary left
  // A missing file counts as done.
  EXPECT_EQ(kv::securelog_cut_file(log(9).c_str(), 1000, 50), 0);  // missing file
  // Percent 0 and 100 are refused here, unlike securelog_clear, which accepts both.
  EXPECT_EQ(kv::securelog_cut_file(path.c_str(), 1000, 0), -1);
  EXPECT_EQ(kv::securelog_cut_file(path.c_str(), 1000, 100), -1);
  EXPECT_EQ(kv::securelog_cut_file(nullptr, 1000, 50), -1);
  // size x percent would overflow 64 bits; the file is smaller than keep.
  EXPECT_EQ(kv::securelog_cut_file(path.c_str(), INT64_MAX, 99), 0);
}

// bak/securelog does not exist beforehand, so the call creates it. It gets one subdirectory named
// by local time as YYYYmmdd_HHMMSS, mode 0700, holding 0644 copies, and the live logs stay where
// they are.
TEST_F(SecureLogTest, BackupCopiesIntoADatedDirectoryUnderTheLock) {
  write_file(log(1), "one\n");
  write_file(log(2), "two\n");
  const std::string bak = fx.base() + "/bak/securelog";
  const std::time_t before = std::time(nullptr);
  expect_waits_for_the_lock(dir + "/kvlog.lock", [&] { return kv::securelog_backup(dir.c_str(), bak.c_str(), 5); });
  const std::time_t after = std::time(nullptr);

  const std::vector<std::string> made = entries(bak);
  ASSERT_EQ(made.size(), 1u);
  bool dated = false;
  // The name may be any second between the clock readings taken before and after, so crossing a
  // second during the call still matches.
  for (std::time_t t = before; t <= after; ++t) {
    char stamp[32];
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    dated = dated || made[0] == stamp;
  }
  EXPECT_TRUE(dated) << made[0];
  const std::string target = bak + "/" + made[0];
  EXPECT_EQ(mode_of(target), 0700u);
  EXPECT_EQ(entries(target), (std::vector<std::string>{"kvlog.01", "kvlog.02"}));
  EXPECT_EQ(read_file(target + "/kvlog.02"), "two\n");
  EXPECT_EQ(mode_of(target + "/kvlog.01"), 0644u);
  EXPECT_EQ(read_file(log(1)), "one\n");  // the SecureLog itself stays

  // A count of 0 or a null directory is refused.
  EXPECT_EQ(kv::securelog_backup(dir.c_str(), bak.c_str(), 0), -1);
  EXPECT_EQ(kv::securelog_backup(nullptr, bak.c_str(), 5), -1);
  EXPECT_EQ(kv::securelog_backup(dir.c_str(), nullptr, 5), -1);
}

// INIT_AUDITLOG's clear after a count was lowered: everything it removes or
// cuts is in the backup first; a file it cannot copy leaves all in place.
TEST_F(SecureLogTest, BackupAndClearCopiesEveryFileTheClearRemoves) {
  // content[n] is the expected text of kvlog.NN; index 0 is unused, and kvlog.01 holds 5000 bytes.
  std::vector<std::string> content = {"", numbered_lines(100, 50)};
  for (int n = 2; n <= 6; ++n) content.push_back("file " + std::to_string(n) + "\n");
  for (int n = 1; n <= 6; ++n) write_file(log(n), content[static_cast<size_t>(n)]);
  write_file(log(11), "beyond ten\n");
  const std::string bak = fx.base() + "/bak";
  bool backed_up = false;
  // With count 3, size 1000 and 50%, all six files are copied first, then kvlog.02 to kvlog.06 are
  // removed and kvlog.01 is cut to its tail; kvlog.11 stays.
  ASSERT_EQ(kv::securelog_backup_and_clear(dir.c_str(), bak.c_str(), 3, 1000, 50, &backed_up), 0);
  EXPECT_TRUE(backed_up);
  const std::vector<std::string> made = entries(bak);
  ASSERT_EQ(made.size(), 1u);
  const std::string target = bak + "/" + made[0];
  EXPECT_EQ(entries(target),
            (std::vector<std::string>{"kvlog.01", "kvlog.02", "kvlog.03", "kvlog.04", "kvlog.05", "kvlog.06"}));
  for (int n = 1; n <= 6; ++n) EXPECT_EQ(read_file(target + "/" + log(n).substr(dir.size() + 1)), content[n]) << n;
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"kvlog.01", "kvlog.11", "kvlog.lock"}));
  const std::string tail = content[1].substr(4500);
  EXPECT_EQ(read_file(log(1)), tail.substr(tail.find('\n') + 1));

  for (int n = 2; n <= 6; ++n) write_file(log(n), content[static_cast<size_t>(n)]);
  ASSERT_EQ(::mkdir(log(9).c_str(), 0755), 0);  // cannot be copied
  const std::string bak2 = fx.base() + "/bak2";
  // backed_up stays false and bak2 stays empty.
  EXPECT_EQ(kv::securelog_backup_and_clear(dir.c_str(), bak2.c_str(), 3, 1000, 0, &backed_up), -1);
  EXPECT_FALSE(backed_up);
  EXPECT_TRUE(entries(bak2).empty());
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"kvlog.01", "kvlog.02", "kvlog.03", "kvlog.04", "kvlog.05",
                                                    "kvlog.06", "kvlog.09", "kvlog.11", "kvlog.lock"}));
  errno = 0;
  EXPECT_EQ(kv::securelog_backup_and_clear("logs", bak2.c_str(), 3, 1000, 0, &backed_up), -1);
  EXPECT_EQ(errno, EINVAL);
  // A null backed_up pointer is allowed; this call fails because of percent 101.
  EXPECT_EQ(kv::securelog_backup_and_clear(dir.c_str(), bak2.c_str(), 3, 1000, 101, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(entries(bak2).empty());
}

// Killed at any step, INIT_AUDITLOG's backup and clear leaves no dated
// backup that lacks a file (it is built under a fixed name and renamed once
// whole), removes nothing that is not in a whole backup, and the next
// backup clears what the killed one left.
TEST_F(SecureLogTest, BackupKilledAtAnyStepLeavesNoPartialBackup) {
  std::vector<std::string> content = {"", numbered_lines(100, 50)};
  for (int n = 2; n <= 6; ++n) content.push_back("file " + std::to_string(n) + "\n");
  const std::vector<std::string> all = {"kvlog.01", "kvlog.02", "kvlog.03", "kvlog.04", "kvlog.05", "kvlog.06"};
  const std::string tail = content[1].substr(4500);
  const std::string cut = tail.substr(tail.find('\n') + 1);
  // step counts up from 1. Each run sets KV_TEST_KILL_AT_STEP in a child, so the call is killed
  // with SIGKILL at that step, and the loop ends with the first run that completes.
  int step = 0;
  for (bool killed = true; killed;) {
    ++step;
    ASSERT_LT(step, 100) << "it never completed";
    SCOPED_TRACE("step " + std::to_string(step));
    // Each step starts from the same six files.
    for (const std::string& e : entries(dir)) ::unlink((dir + "/" + e).c_str());
    for (int n = 1; n <= 6; ++n) write_file(log(n), content[static_cast<size_t>(n)]);
    const std::string bak = fx.base() + "/bak" + std::to_string(step);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
      ::_exit(kv::securelog_backup_and_clear(dir.c_str(), bak.c_str(), 3, 1000, 50, nullptr) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
    killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0));

    // Any entry other than the staging name counts as a dated backup. At most one may exist, and
    // it must hold all six files whole.
    std::vector<std::string> dated;
    for (const std::string& e : entries(bak))
      if (e != ".kvlog.bak.kvtmp") dated.push_back(e);
    ASSERT_LE(dated.size(), 1u);
    for (const std::string& d : dated) {
      EXPECT_EQ(entries(bak + "/" + d), all);
      for (int n = 1; n <= 6; ++n) EXPECT_EQ(read_file(bak + "/" + d + "/" + all[n - 1]), content[n]) << n;
    }
    // A numbered file missing from the logs requires a whole dated backup to exist.
    for (int n = 2; n <= 6; ++n) {
      if (!exists(log(n))) {
        EXPECT_EQ(dated.size(), 1u) << all[n - 1] << " left without a whole backup";
      }
    }
    const std::string current = read_file(log(1));
    // kvlog.01 is either untouched or cut to the same tail a completed clear leaves, never
    // anything in between.
    EXPECT_TRUE(current == content[1] || current == cut);
    // When a killed run left no dated backup, a plain backup of six files must still succeed and
    // leave exactly one whole dated directory.
    if (!killed || !dated.empty()) continue;
    // The next backup clears what the killed one left.
    ASSERT_EQ(kv::securelog_backup(dir.c_str(), bak.c_str(), 6), 0);
    const std::vector<std::string> made = entries(bak);
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(entries(bak + "/" + made[0]), all);
  }
  EXPECT_GT(step, 12) << "every file copied was a step it could stop at";
}

// A directory at kvlog.02 makes the copy fail, and a directory at kvlog.lock makes the lock fail;
// neither leaves anything under bak.
TEST_F(SecureLogTest, FailedBackupLeavesNoDirectory) {
  write_file(log(1), "one\n");
  ::mkdir(log(2).c_str(), 0755);  // cannot be copied
  const std::string bak = fx.base() + "/bak";
  EXPECT_EQ(kv::securelog_backup(dir.c_str(), bak.c_str(), 3), -1);
  EXPECT_TRUE(entries(bak).empty());

  ::rmdir(log(2).c_str());
  ::unlink((dir + "/kvlog.lock").c_str());
  ASSERT_EQ(::mkdir((dir + "/kvlog.lock").c_str(), 0755), 0);  // the lock cannot be had
  EXPECT_EQ(kv::securelog_backup(dir.c_str(), bak.c_str(), 3), -1);
  EXPECT_TRUE(entries(bak).empty());
}

// A link planted at a SecureLog name is not read through: a backup would
// copy what it points at into a file anyone may read.
TEST_F(SecureLogTest, MaintenanceNeverReadsThroughALink) {
  const std::string secret = fx.base() + "/secret";
  write_file(secret, std::string(3000, 's') + "\nsecret line\n", 0600);
  write_file(log(1), "one\n");
  ASSERT_EQ(::symlink(secret.c_str(), log(2).c_str()), 0);
  const std::string bak = fx.base() + "/bak";
  // A link at kvlog.02 makes the whole backup fail.
  EXPECT_EQ(kv::securelog_backup(dir.c_str(), bak.c_str(), 3), -1);
  EXPECT_TRUE(entries(bak).empty());

  ::unlink(log(1).c_str());
  ASSERT_EQ(::symlink(secret.c_str(), log(1).c_str()), 0);
  // cut_file refuses a link at kvlog.01: the target keeps its content, the link stays a link, and
  // no temporary is left.
  EXPECT_EQ(kv::securelog_cut_file(log(1).c_str(), 1000, 50), -1);
  EXPECT_EQ(read_file(secret), std::string(3000, 's') + "\nsecret line\n");
  struct stat st {};
  ASSERT_EQ(::lstat(log(1).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(entries(dir), (std::vector<std::string>{"kvlog.01", "kvlog.02", "kvlog.lock"}));
}

// Adds the sizes of those kvlog.01 to kvlog.count files that exist: 100+20 for count 3 and 127 for
// count 10. A missing directory counts as 0, and count 0 or a null directory gives -1.
TEST_F(SecureLogTest, TotalSizeAddsTheNumberedFiles) {
  write_file(log(1), std::string(100, 'a'));
  write_file(log(3), std::string(20, 'b'));
  write_file(log(4), std::string(7, 'c'));
  EXPECT_EQ(kv::securelog_total_size(dir.c_str(), 3), 120);
  EXPECT_EQ(kv::securelog_total_size(dir.c_str(), 10), 127);
  EXPECT_EQ(kv::securelog_total_size(fx.kv_path("nothing").c_str(), 3), 0);
  errno = 0;
  EXPECT_EQ(kv::securelog_total_size(dir.c_str(), 0), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(kv::securelog_total_size(nullptr, 3), -1);
}

}  // namespace

// Another user's directory put at the staging name once it is made, in a
// backup directory everyone can write: the logs are never copied into it.
TEST_F(SecureLogTest, AStagingDirectorySwappedAfterItIsMadeGetsNoCopy) {
  // The seams that stop a backup at named points are needed; without them the test is skipped.
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  write_file(log(1), "one\n");
  write_file(log(2), "two\n");
  const std::string bak = fx.base() + "/bak", staging = bak + "/.kvlog.bak.kvtmp";
  ASSERT_EQ(::mkdir(bak.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(bak.c_str(), 0777), 0);
  // While the backup is stopped at "backup_staged", the staging directory it made is moved to
  // "ours", and a world-writable directory owned by uid 4321 takes its name.
  ASSERT_TRUE(kv::test::swapped_at_stop(
      "backup_staged", [&] { ::_exit(kv::securelog_backup(dir.c_str(), bak.c_str(), 2) == 0 ? 0 : 1); },
      [&] {
        ASSERT_EQ(::rename(staging.c_str(), (bak + "/ours").c_str()), 0);
        ASSERT_EQ(::mkdir(staging.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(staging.c_str(), 0777), 0);
        ASSERT_EQ(::chown(staging.c_str(), 4321, 4321), 0);
      }));
  // Theirs holds nothing of the logs, wherever it went.
  for (const std::string& name : entries(bak)) {
    struct stat st {};
    ASSERT_EQ(::lstat((bak + "/" + name).c_str(), &st), 0);
    if (st.st_uid == 4321) {
      EXPECT_TRUE(entries(bak + "/" + name).empty()) << name;
    }
  }
}

// Another user's directory with forged logs swapped in for the staging
// directory once the copies are in it: it never becomes the dated backup.
// Either the backup fails (and INIT_AUDITLOG's clear removes nothing), or
// the dated backup holds this process's own copies.
TEST_F(SecureLogTest, AStagingDirectorySwappedDuringTheCopyNeverBecomesTheBackup) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  const struct Case {
    const char* what;
    std::function<int(const std::string&)> run;
  } cases[] = {
      {"backup", [&](const std::string& bak) { return kv::securelog_backup(dir.c_str(), bak.c_str(), 2); }},
      {"backup and clear",
       [&](const std::string& bak) {
         bool backed_up = false;
         return kv::securelog_backup_and_clear(dir.c_str(), bak.c_str(), 2, 1000, 0, &backed_up);
       }},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(log(1), "one\n");
    write_file(log(2), "two\n");
    const std::string bak = fx.base() + "/bak" + std::to_string(++k), staging = bak + "/.kvlog.bak.kvtmp";
    ASSERT_EQ(::mkdir(bak.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(bak.c_str(), 0777), 0);
    int status = -1;
    ASSERT_TRUE(kv::test::swapped_at_stop(
        "backup_copied", [&] { ::_exit(c.run(bak) == 0 ? 0 : 1); },
        [&] {
          // While the backup is stopped at "backup_copied", the staging directory holding the
          // copies is moved away, and one owned by uid 4321 with a forged kvlog.01 takes its name.
          ASSERT_EQ(::rename(staging.c_str(), (bak + "/moved-away").c_str()), 0);
          ASSERT_EQ(::mkdir(staging.c_str(), 0777), 0);
          ASSERT_EQ(::chmod(staging.c_str(), 0777), 0);
          write_file(staging + "/kvlog.01", "forged\n");
          ASSERT_EQ(::chown((staging + "/kvlog.01").c_str(), 4321, 4321), 0);
          ASSERT_EQ(::chown(staging.c_str(), 4321, 4321), 0);
        },
        &status));
    ASSERT_TRUE(WIFEXITED(status));
    const bool done = WEXITSTATUS(status) == 0;
    std::vector<std::string> dated;
    for (const std::string& name : entries(bak))
      if (name.size() == 15 && name[8] == '_') dated.push_back(name);
    // On success the dated backup is owned by this process's euid, has mode 0700 and holds the
    // real copies.
    if (done) {
      ASSERT_EQ(dated.size(), 1u);
      const std::string got = bak + "/" + dated[0];
      struct stat st {};
      ASSERT_EQ(::lstat(got.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_uid, ::geteuid()) << "another user's directory is the dated backup";
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(entries(got), (std::vector<std::string>{"kvlog.01", "kvlog.02"}));
      EXPECT_EQ(read_file(got + "/kvlog.01"), "one\n");
      EXPECT_EQ(read_file(got + "/kvlog.02"), "two\n");
    } else {
      for (const std::string& name : dated) {
        struct stat st {};
        ASSERT_EQ(::lstat((bak + "/" + name).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid()) << "the forged directory stands at a dated name";
      }
      // Nothing cleared without a backup.
      EXPECT_EQ(read_file(log(1)), "one\n");
      EXPECT_EQ(read_file(log(2)), "two\n");
    }
  }
}

// One of the system's own dated backups renamed to the staging name (a
// backup directory others can write): a backup, or INIT_AUDITLOG's backup
// and clear, neither empties nor cuts it; it is kept whole, and the new
// backup is made beside it.
TEST_F(SecureLogTest, ADatedBackupAtTheStagingNameIsNeverEmptiedOrCut) {
  const struct Case {
    const char* what;
    std::vector<std::string> files;
    bool and_clear;
  } cases[] = {
      {"one file, backup", {"kvlog.01"}, false},
      {"two files, backup", {"kvlog.01", "kvlog.02"}, false},
      {"two files, backup and clear", {"kvlog.01", "kvlog.02"}, true},
      {"a file and a killed copy's temporary, backup and clear", {".kvlog.02.kvtmp", "kvlog.01"}, true},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(log(1), "now one\n");
    const std::string bak = fx.base() + "/bakdated" + std::to_string(++k), staging = bak + "/.kvlog.bak.kvtmp";
    // old is an earlier dated backup, renamed to the staging name before the call.
    const std::string old = bak + "/20200101_000000";
    ASSERT_EQ(::mkdir(bak.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(bak.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(old.c_str(), 0700), 0);
    for (const std::string& f : c.files) write_file(old + "/" + f, "kept " + f + "\n");
    ASSERT_EQ(::rename(old.c_str(), staging.c_str()), 0);
    bool backed_up = false;
    const int r = c.and_clear ? kv::securelog_backup_and_clear(dir.c_str(), bak.c_str(), 2, 1000, 0, &backed_up)
                              : kv::securelog_backup(dir.c_str(), bak.c_str(), 2);
    EXPECT_EQ(r, 0);
    std::vector<std::string> found;
    // The kept directory is either still at the staging name or moved aside under a
    // ".kvlog.bak.found." prefix; exactly one must exist, with its files unchanged.
    for (const std::string& name : entries(bak))
      if (name.rfind(".kvlog.bak.found.", 0) == 0 || name == ".kvlog.bak.kvtmp") found.push_back(name);
    ASSERT_EQ(found.size(), 1u) << "the dated backup is gone";
    const std::string kept = bak + "/" + found[0];
    EXPECT_EQ(entries(kept), c.files) << "emptied";
    for (const std::string& f : c.files) EXPECT_EQ(read_file(kept + "/" + f), "kept " + f + "\n") << "cut";
    std::vector<std::string> dated;
    for (const std::string& name : entries(bak))
      if (name.front() != '.') dated.push_back(name);
    ASSERT_EQ(dated.size(), 1u);
    EXPECT_EQ(read_file(bak + "/" + dated[0] + "/kvlog.01"), "now one\n");
    // Syslog must name where the kept directory went.
    EXPECT_NE(fx.read_syslog().find("kept whole as " + found[0]), std::string::npos) << "not logged";
  }
}

// What a backup finds at its staging name: its own leftovers (of either
// layout a killed backup left) are cleared or kept aside and the backup made; another
// user's directory there holds nothing of the backup's, so what is in it
// stays and the backup (and so the clear) is refused; a link or an empty
// directory of anyone goes, and nothing it leads to is touched.
TEST_F(SecureLogTest, OnlyTheBackupsOwnLeftoversAreClearedAtItsStagingName) {
  const struct Case {
    const char* what;
    std::function<void(const std::string& staging, const std::string& outside)> plant;
    bool backed_up;
    std::vector<std::string> kept;  // files that must stay byte for byte
  } cases[] = {
      {"a leftover of the earlier layout",
       [](const std::string& s, const std::string&) {
         ASSERT_EQ(::mkdir(s.c_str(), 0700), 0);
         write_file(s + "/kvlog.01", "partial\n");
         write_file(s + "/.kvlog.02.kvtmp", "part");
       },
       true,
       {}},
      {"a leftover of the layout with the built directory",
       [](const std::string& s, const std::string&) {
         ASSERT_EQ(::mkdir(s.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((s + "/kvlog.bak").c_str(), 0700), 0);
         write_file(s + "/kvlog.bak/kvlog.01", "partial\n");
         write_file(s + "/kvlog.bak/.kvlog.02.kvtmp", "part");
       },
       true,
       {}},
      {"another user's directory with a file of theirs",
       [](const std::string& s, const std::string&) {
         ASSERT_EQ(::mkdir(s.c_str(), 0755), 0);
         write_file(s + "/kvlog.01", "theirs\n");
         ASSERT_EQ(::chown((s + "/kvlog.01").c_str(), 4321, 4321), 0);
         ASSERT_EQ(::chown(s.c_str(), 4321, 4321), 0);
       },
       false,
       {"/kvlog.01"}},
      {"another user's directory holding a directory of theirs",
       [](const std::string& s, const std::string&) {
         ASSERT_EQ(::mkdir(s.c_str(), 0755), 0);
         ASSERT_EQ(::mkdir((s + "/kvlog.bak").c_str(), 0755), 0);
         write_file(s + "/kvlog.bak/notes", "theirs\n");
         ASSERT_EQ(::chown((s + "/kvlog.bak").c_str(), 4321, 4321), 0);
         ASSERT_EQ(::chown(s.c_str(), 4321, 4321), 0);
       },
       false,
       {"/kvlog.bak/notes"}},
      {"another user's empty directory",
       [](const std::string& s, const std::string&) {
         ASSERT_EQ(::mkdir(s.c_str(), 0755), 0);
         ASSERT_EQ(::chown(s.c_str(), 4321, 4321), 0);
       },
       true,
       {}},
      {"a link to a directory with files",
       [](const std::string& s, const std::string& outside) { ASSERT_EQ(::symlink(outside.c_str(), s.c_str()), 0); },
       true,
       {}},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(log(1), "one\n");
    const std::string bak = fx.base() + "/bakleft" + std::to_string(++k), staging = bak + "/.kvlog.bak.kvtmp";
    const std::string outside = fx.base() + "/outside" + std::to_string(k);
    ASSERT_EQ(::mkdir(bak.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/kvlog.01", "outside\n");
    // plant puts the case's content at the staging name. outside is a separate directory a link
    // may point at, and its file must survive every case.
    c.plant(staging, outside);
    bool backed_up = false;
    const int r = kv::securelog_backup_and_clear(dir.c_str(), bak.c_str(), 2, 1000, 0, &backed_up);
    EXPECT_EQ(backed_up, c.backed_up);
    EXPECT_EQ(read_file(outside + "/kvlog.01"), "outside\n");
    for (const std::string& f : c.kept) EXPECT_EQ(read_file(staging + f), "theirs\n") << f;
    std::vector<std::string> dated;
    for (const std::string& name : entries(bak))
      if (name.front() != '.') dated.push_back(name);
    // When the backup is made, the staging name is gone and the one dated backup holds only the
    // current kvlog.01. Otherwise the call fails, nothing dated exists and kvlog.01 is not
    // cleared.
    if (c.backed_up) {
      EXPECT_EQ(r, 0);
      EXPECT_FALSE(exists(staging));
      ASSERT_EQ(dated.size(), 1u);
      EXPECT_EQ(entries(bak + "/" + dated[0]), std::vector<std::string>{"kvlog.01"});
      EXPECT_EQ(read_file(bak + "/" + dated[0] + "/kvlog.01"), "one\n");
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_NE(errno, EEXIST) << "taken for a backup of the same second";
      EXPECT_TRUE(dated.empty());
      EXPECT_EQ(read_file(log(1)), "one\n") << "cleared without a backup";
    }
  }
}
