#include "violation.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "klog.h"
#include "logd_fixture.h"
#include "login_fixture.h"
#include "proc_wait.h"

namespace kv::test {
namespace {

class Violation : public LogdFixture {
 protected:
  void SetUp() override {
    LogdFixture::SetUp();
    fx_.add_account("mallory", 1500, 1500, "");
    OptRecord& o = logd().cfg.kvopt;
    o.PV_Enable = 'Y';
    o.PV_Count = 5;
    o.PV_Time = 60;
    o.PV_ProcessKill = 'N';
    o.MailEnable = 'N';
    o.SmsEnable = 'N';
    violation_list_init();
  }
  void TearDown() override {
    violation_list_clear();
    logd().mail_port = kSmtpPort;
    LogdFixture::TearDown();
  }
  KernelLogRecord event(int32_t t, int32_t ruid = 1500, const char* level = "Deny") {
    KernelLogRecord r{};
    r.event_code = 0x2000402;
    r.result = 2;
    r.event_time = t;
    r.pid = 999999;
    r.ppid = 999998;
    r.euid = ruid;
    r.ruid = ruid;
    r.target = -1;
    std::snprintf(r.level_text, sizeof r.level_text, "%s", level);
    std::snprintf(r.process, sizeof r.process, "/usr/bin/vi");
    std::snprintf(r.resource, sizeof r.resource, "/etc/shadow");
    return r;
  }
  int detections() {
    const std::string log = securelog();
    int n = 0;
    const std::string needle = "Potential violation detected. Too many violation by mallory(1500).";
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  static std::string utc_text(int32_t t) {
    const time_t tt = t;
    tm parts{};
    ::gmtime_r(&tt, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    return text;
  }
  static constexpr int32_t kT = 1782124200;

  // From here on the daemon logs into a SecureLog of this case's own, and
  // securelog_of_case() reads it: a case never reads another's lines.
  void own_securelog(const std::string& name) {
    const std::string dir = fx_.kv_path("logs", name);
    ::mkdir(dir.c_str(), 0755);
    case_log_ = dir + "/kvlog.01";
    const LogdConfig& cfg = logd().cfg;
    ASSERT_EQ(securelog_init("KVLog", case_log_.c_str(), cfg.securelog_size, cfg.securelog_files, 1), 0);
  }
  std::string securelog_of_case() const { return read_file(case_log_); }
  std::string case_log_;
};

TEST_F(Violation, FifthEventWithinTheWindowIsDetectedAndCountingStartsAgain) {
  for (int i = 0; i < 4; ++i) check_potential_violation(event(kT + i * 10));
  EXPECT_EQ(detections(), 0);
  check_potential_violation(event(kT + 60));
  EXPECT_EQ(detections(), 1);
  EXPECT_EQ(violation_list_size(), 0) << "the user's ring is dropped";
  for (int i = 0; i < 4; ++i) check_potential_violation(event(kT + 61 + i));
  EXPECT_EQ(detections(), 1) << "the sixth starts a new ring";
  check_potential_violation(event(kT + 70));
  EXPECT_EQ(detections(), 2);
}

TEST_F(Violation, FiveEventsOverSixtyOneSecondsAreNot) {
  const int32_t times[] = {0, 10, 20, 30, 61};
  for (int32_t t : times) check_potential_violation(event(kT + t));
  EXPECT_EQ(detections(), 0);
  check_potential_violation(event(kT + 70));  // within 60 s of the second
  EXPECT_EQ(detections(), 1);
}

TEST_F(Violation, UsersAreCountedApartAndCountZeroSwitchesOff) {
  for (int i = 0; i < 4; ++i) {
    check_potential_violation(event(kT + i, 1500));
    check_potential_violation(event(kT + i, 0));
  }
  EXPECT_EQ(violation_list_size(), 2);
  EXPECT_EQ(detections(), 0);
  violation_list_clear();
  logd().cfg.kvopt.PV_Count = 0;
  for (int i = 0; i < 10; ++i) check_potential_violation(event(kT + i));
  logd().cfg.kvopt.PV_Count = -3;
  for (int i = 0; i < 10; ++i) check_potential_violation(event(kT + i));
  EXPECT_EQ(violation_list_size(), 0);
  EXPECT_EQ(detections(), 0);
}

TEST_F(Violation, KernelEventsFeedTheAnalysisOnlyWhenDeniedAndEnabled) {
  KernelLogRecord warn = event(kT);
  warn.result = 3;
  save_kernel_log_record(warn);
  EXPECT_EQ(violation_list_size(), 0) << "result 3 is not counted";
  logd().cfg.kvopt.PV_Enable = 'N';
  KernelLogRecord denied = event(kT);
  save_kernel_log_record(denied);
  EXPECT_EQ(violation_list_size(), 0);
  logd().cfg.kvopt.PV_Enable = 'Y';
  save_kernel_log_record(denied);
  EXPECT_EQ(violation_list_size(), 1);
}

// A session of our own: a leader that runs a violating child and one more.
struct ViolatorGroup {
  pid_t leader = -1, child = -1, other = -1;
  int ready[2] = {-1, -1};
  ViolatorGroup() {
    if (::pipe(ready) != 0) throw std::runtime_error("pipe");
    leader = ::fork();
    if (leader == 0) {
      ::setsid();
      pid_t kids[2];
      for (pid_t& k : kids) {
        k = ::fork();
        if (k == 0) {
          for (;;) ::pause();
        }
      }
      if (::write(ready[1], kids, sizeof kids) != sizeof kids) ::_exit(1);
      for (;;) ::pause();
    }
    pid_t kids[2];
    if (bytes_within(ready[0], kids, sizeof kids, std::chrono::seconds(30)) != static_cast<ssize_t>(sizeof kids)) {
      ::kill(-leader, SIGKILL);
      ::kill(leader, SIGKILL);
      ::waitpid(leader, nullptr, 0);
      throw std::runtime_error("group");
    }
    child = kids[0];
    other = kids[1];
  }
  ~ViolatorGroup() {
    for (pid_t p : {child, other, leader})
      if (p > 0) ::kill(p, SIGKILL);
    ::waitpid(leader, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
  }
  static bool running(pid_t p) {
    char state = '?';
    std::FILE* f = std::fopen(("/proc/" + std::to_string(p) + "/stat").c_str(), "r");
    if (f == nullptr) return false;
    int ignored = std::fscanf(f, "%*d (%*[^)]) %c", &state);
    (void)ignored;
    std::fclose(f);
    return state != 'Z' && state != 'X' && state != '?';
  }
  static bool gone(pid_t p) {
    return true_within(
        std::chrono::seconds(60),
        [p] {
          // The leader is our child: reap it; the others are reaped by init
          // or show as zombies of the dead leader.
          ::waitpid(p, nullptr, WNOHANG);
          char state = '?';
          std::FILE* f = std::fopen(("/proc/" + std::to_string(p) + "/stat").c_str(), "r");
          if (f == nullptr) return true;
          int ignored = std::fscanf(f, "%*d (%*[^)]) %c", &state);
          (void)ignored;
          std::fclose(f);
          return state == 'Z';
        },
        std::chrono::milliseconds(20));
  }
};

TEST_F(Violation, DetectionKillsTheGroupAndMails) {
  SmtpSink sink;
  logd().mail_port = sink.port();
  OptRecord& o = logd().cfg.kvopt;
  o.PV_ProcessKill = 'Y';
  o.MailEnable = 'Y';
  o.SmsEnable = 'Y';
  std::snprintf(o.MailServer, sizeof o.MailServer, "127.0.0.1");
  std::snprintf(o.MailAddress, sizeof o.MailAddress, "sec@alerts.example");
  ViolatorGroup g;
  // The events come after the processes started (a process younger than
  // its event is never killed).
  const int32_t t0 = static_cast<int32_t>(::time(nullptr)) + 1;
  // The processes run as root here: the record names root as their user.
  for (int i = 0; i < 5; ++i) {
    KernelLogRecord r = event(t0 + i, 0, i == 2 ? "Deny" : "Warning");
    r.pid = g.child;
    r.ppid = g.leader;
    std::snprintf(r.process, sizeof r.process, "/usr/bin/vi\r\nX");
    check_potential_violation(r);
  }
  EXPECT_TRUE(ViolatorGroup::gone(g.child));
  EXPECT_TRUE(ViolatorGroup::gone(g.leader));
  EXPECT_TRUE(ViolatorGroup::gone(g.other)) << "the session's group";
  const std::string log = securelog();
  EXPECT_NE(log.find("Potential violation detected. Too many violation by root(0)."), std::string::npos);
  EXPECT_NE(log.find("Violation process's group was killed. [PID:" + std::to_string(g.child) +
                     ", PPID:" + std::to_string(g.leader) + ", PGRP:" + std::to_string(g.leader) + "]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Fail to send SMS to administrator. Please check SMS configuration."), std::string::npos);
  const std::string mail = sink.transcript();
  EXPECT_NE(mail.find("MAIL FROM:root@alerts.example\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Subject: [Alert] Detect potential violation in server[10.1.2.3]\r\n"), std::string::npos);
  EXPECT_NE(mail.find("User[root] tried to many violations.\r\n\r\n"
                      "    User\t\t\t: root (EUID = 0) / root (RUID = 0)\r\n"
                      "    Server Address\t: 10.1.2.3\r\n"
                      "    Started violation time\t: " +
                      utc_text(t0) +
                      "\r\n"
                      "    Ended violation time\t: " +
                      utc_text(t0 + 4) +
                      "\r\n"
                      "    Violation counts\t: 5 tries\r\n"
                      "    Process\t\t: /usr/bin/viX\r\n"
                      "    Process ID\t\t: " +
                      std::to_string(g.child) +
                      "\r\n"
                      "    Violation type\t: Write violation\r\n"
                      "    Accessed resource\t: /etc/shadow\r\n"
                      "    Responding result\t: Killing violation process\r\n"
                      "\r\nPlease verify user's violations in detail while inspecting secure log.\r\n"),
            std::string::npos)
      << mail;
}

TEST_F(Violation, NoKillOfAnotherUsersProcessOrOnWarningsOnly) {
  SmtpSink sink;
  logd().mail_port = sink.port();
  OptRecord& o = logd().cfg.kvopt;
  o.PV_ProcessKill = 'Y';
  o.MailEnable = 'Y';
  std::snprintf(o.MailServer, sizeof o.MailServer, "127.0.0.1");
  std::snprintf(o.MailAddress, sizeof o.MailAddress, "plainaddress");
  ViolatorGroup g;
  // Warnings only: detected, nothing killed, no responding line.
  for (int i = 0; i < 5; ++i) {
    KernelLogRecord r = event(kT + i, 0, "Warning");
    r.pid = g.child;
    r.ppid = g.leader;
    check_potential_violation(r);
  }
  const std::string mail = sink.transcript();
  EXPECT_NE(mail.find("MAIL FROM:root\r\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Violation type\t: Write violation\r\n"), std::string::npos) << mail;
  EXPECT_EQ(mail.find("Responding result"), std::string::npos);
  // Denied, but the record's user (1500) is not the one the processes run as.
  logd().cfg.kvopt.MailEnable = 'N';
  for (int i = 0; i < 5; ++i) {
    KernelLogRecord r = event(kT + i, 1500);
    r.pid = g.child;
    r.ppid = g.leader;
    check_potential_violation(r);
  }
  EXPECT_EQ(detections(), 1);
  EXPECT_EQ(::kill(g.child, 0), 0);
  EXPECT_EQ(::kill(g.leader, 0), 0);
  EXPECT_EQ(::kill(g.other, 0), 0);
  // Never init, nor this process or its group.
  KernelLogRecord self = event(kT, 0);
  self.pid = 1;
  self.ppid = ::getpid();
  EXPECT_EQ(respond_violation(self, kT, kT, 2), 0);
  self.pid = ::getpid();
  EXPECT_EQ(respond_violation(self, kT, kT, 2), 0);
}

// A record names the violator by its pid; a process that took that pid
// after the event, or a parent younger than it, is not the violator. The
// event's time is the wall clock's, which a step may have moved since.
TEST_F(Violation, OnlyProcessesStartedByTheEventAreKilled) {
  logd().cfg.kvopt.PV_ProcessKill = 'Y';
  struct Case {
    int32_t event_from_now;  // the events' time, seconds from now
    bool killed;
  } cases[] = {
      {-120, false},  // the pid was reused by a younger process
      {-3600 * 24 * 365, false},
      {2, true},    // control: the processes ran at the event
      {-30, true},  // the clock stepped 30 s forward since the event
  };
  int n = 0;
  for (const Case& c : cases) {
    own_securelog("case" + std::to_string(n++));
    ViolatorGroup g;
    const int32_t t = static_cast<int32_t>(::time(nullptr)) + c.event_from_now;
    for (int i = 0; i < 5; ++i) {
      KernelLogRecord r = event(t, 0);
      r.pid = g.child;
      r.ppid = g.leader;
      check_potential_violation(r);
    }
    const std::string log = securelog_of_case();
    EXPECT_NE(log.find("Potential violation detected. Too many violation by root(0)."), std::string::npos)
        << c.event_from_now;
    if (c.killed) {
      if (!ViolatorGroup::gone(g.child)) {
        ADD_FAILURE() << c.event_from_now << ": the violator runs on";
        continue;
      }
      EXPECT_TRUE(ViolatorGroup::gone(g.leader)) << c.event_from_now;
      EXPECT_TRUE(ViolatorGroup::gone(g.other)) << c.event_from_now << ": the session's group";
      EXPECT_NE(log.find("Violation process's group was killed. [PID:" + std::to_string(g.child) +
                         ", PPID:" + std::to_string(g.leader) + ", PGRP:" + std::to_string(g.leader) + "]"),
                std::string::npos)
          << log;
    } else {
      // A killed child of the live leader stays as a zombie: running means not one.
      EXPECT_TRUE(ViolatorGroup::running(g.child)) << c.event_from_now << ": a younger process was killed";
      EXPECT_TRUE(ViolatorGroup::running(g.leader)) << c.event_from_now << ": a younger parent was killed";
      EXPECT_TRUE(ViolatorGroup::running(g.other)) << c.event_from_now << ": a younger session was killed";
      EXPECT_NE(log.find("Violation process's group was killed. [PID:" + std::to_string(g.child) +
                         ", PPID:" + std::to_string(g.leader) + ", PGRP:-1]"),
                std::string::npos)
          << log;
    }
  }
}

// Runs body in a child process that leads a session of its own, as the
// daemon does; the child's answer (a byte) or 'x' when it did not answer.
char in_own_session(const std::function<char()>& body, pid_t* leader = nullptr) {
  int answer[2];
  if (::pipe(answer) != 0) return 'x';
  const pid_t daemon = ::fork();
  if (leader != nullptr) *leader = daemon;
  if (daemon == 0) {
    ::close(answer[0]);
    ::setsid();
    const char c = body();
    (void)!::write(answer[1], &c, 1);
    ::_exit(0);
  }
  ::close(answer[1]);
  char c = 'x';
  if (bytes_within(answer[0], &c, 1, std::chrono::seconds(60)) != 1) c = 'x';
  ::close(answer[0]);
  int status = 0;
  ::waitpid(daemon, &status, 0);
  if (!WIFEXITED(status)) c = 'x';  // the response killed the daemon
  return c;
}

// A child of the calling process that pauses, in a group of its own when
// asked; a second one in that group below it when below is given.
pid_t paused_child(bool own_group, pid_t* below = nullptr) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only the caller's answer pipe tells when the caller ended.
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != ready[1]) ::close(fd);
    if (own_group) ::setpgid(0, 0);
    pid_t kid = -1;
    if (below != nullptr) {
      kid = ::fork();
      if (kid == 0) {
        for (;;) ::pause();
      }
    }
    (void)!::write(ready[1], &kid, sizeof kid);
    for (;;) ::pause();
  }
  pid_t kid = -1;
  if (bytes_within(ready[0], &kid, sizeof kid, std::chrono::seconds(30)) != static_cast<ssize_t>(sizeof kid)) kid = -1;
  if (below != nullptr) *below = kid;
  ::close(ready[0]);
  ::close(ready[1]);
  return pid;
}

// A violator in a job group below a login shell: the process, its parent
// (the job's leader) and the group of the session, the login shell's, are
// killed; the response reaches them all through the violator.
TEST_F(Violation, AViolatorInAJobGroupBelowALoginShellTakesItsSession) {
  logd().cfg.kvopt.PV_ProcessKill = 'Y';
  own_securelog("job");
  const int32_t t = static_cast<int32_t>(::time(nullptr)) + 2;
  pid_t shell = -1;
  const char answer = in_own_session([&] {
    // This process is the login shell: it leads the session and its group.
    pid_t violator = -1;
    const pid_t job = paused_child(true, &violator);
    const pid_t beside = paused_child(false);  // another of the shell's group
    if (job <= 0 || violator <= 0 || beside <= 0) return 'e';
    KernelLogRecord r = event(t, 0);
    r.pid = violator;
    r.ppid = job;
    // Run from a process outside the session, as the daemon is: the
    // response here runs in a grandchild that leaves the session first.
    const pid_t responder = ::fork();
    if (responder == 0) {
      ::setsid();
      respond_violation(r, t, t, 2);
      ::_exit(0);
    }
    ::waitpid(responder, nullptr, 0);
    // The session's group kill has ended this process by now.
    return 'n';
  }, &shell);
  EXPECT_EQ(answer, 'x') << "the login shell's group survived (" << answer << ")";
  const std::string log = securelog_of_case();
  EXPECT_NE(log.find(", PGRP:" + std::to_string(shell) + "]"), std::string::npos) << log;
}

TEST_F(Violation, TheDaemonsOwnGroupAndSessionAreNeverSignalled) {
  logd().cfg.kvopt.PV_ProcessKill = 'Y';
  own_securelog("own");
  const int32_t t = static_cast<int32_t>(::time(nullptr)) + 2;
  struct Case {
    const char* what;
    bool violator_own_group;  // the violator leads a group of its own in the daemon's session
  } cases[] = {
      {"a violator in the daemon's group", false},
      {"a violator in a group of the daemon's session", true},
  };
  for (const Case& c : cases) {
    const char answer = in_own_session([&] {
      const pid_t violator = paused_child(c.violator_own_group);
      const pid_t beside = paused_child(false);  // another of the daemon's group
      if (violator <= 0 || beside <= 0) return 'e';
      KernelLogRecord r = event(t, 0);
      r.pid = violator;
      r.ppid = ::getpid();
      respond_violation(r, t, t, 2);
      int status = 0;
      const bool violator_killed = test::child_within(violator, "the violator's end", &status) &&
                                   WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      const bool beside_runs = ::waitpid(beside, &status, WNOHANG) == 0;
      ::kill(beside, SIGKILL);
      ::waitpid(beside, nullptr, 0);
      if (!violator_killed) return 'v';
      return beside_runs ? 'k' : 'g';
    });
    EXPECT_EQ(answer, 'k') << c.what << ": x the daemon was killed, g its group, v the violator lives";
  }
}

// Only events within PV_Time of each other count, whatever their order.
TEST_F(Violation, TheWindowHoldsEventsWithinPvTimeInEitherDirection) {
  struct Case {
    std::vector<int32_t> times;  // from kT, in order of arrival
    int detected;
  } cases[] = {
      {{0, 0, 0, 0, 0}, 1},
      {{0, 1, 2, 1, 0}, 1},  // out of order, all within 2 s
      {{31536000, 0, 0, 0, -7200}, 0},  // a year ahead, two hours ago
      {{0, 0, 0, 0, 31536000}, 0},
      {{-31536000, 0, 0, 0, 0}, 0},
      {{60, 0, 30, 0, 60}, 1},
      {{61, 0, 30, 0, 30}, 0},  // 61 s apart in either direction
      {{0, 61, 30, 30, 30}, 0},
  };
  for (const Case& c : cases) {
    violation_list_clear();
    const int before = detections();
    for (int32_t t : c.times) check_potential_violation(event(kT + t));
    EXPECT_EQ(detections() - before, c.detected) << ::testing::PrintToString(c.times);
  }
}

}  // namespace
}  // namespace kv::test
