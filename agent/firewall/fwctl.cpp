#include "firewall/fwctl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string_view>
#include <string>
#include <vector>

#include "core/agentlog.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/texthelp.h"
#include "core/toolrun.h"
#include "kv/hostpath.h"

namespace kv {
namespace {

// A saved filter table is a few hundred bytes per rule.
constexpr std::size_t kSnapshotMax = 16u << 20;

constexpr const char* kSnapshotTag = "FWSnapshot";

// The snapshot's pipe (the default is 64 KiB, a few hundred rules).
constexpr int kSnapshotPipe = 1 << 20;

std::vector<std::string> control_argv(const char* action) {
  return {agent_config().kv_root + "/sbin/fwcontrol", action};
}

std::vector<std::string> save_argv() { return {host_path("/sbin/iptables-save"), "-t", "filter"}; }

std::string line_of(const std::vector<std::string>& argv) {
  std::string cmd = tool_command_of(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) append_tool_args(cmd, argv[i]);
  return cmd;
}

int installed_of(int run_result) {
  agent_log("FWGetStatus()", LogLevel::Debug, "do_cmd_set return %d", run_result);
  return run_result == 1 ? 1 : 0;
}

// Reads fd to its end into out, within the deadline of the program that
// writes it: false when it holds more than max bytes or the program was late.
bool read_all(ToolProcess& p, int fd, std::string& out, std::size_t max) {
  out.clear();
  char buf[16384];
  for (;;) {
    const int ready = p.wait_fd(fd, POLLIN);
    // The program ended in time and only a child of its keeps the pipe: done.
    if (ready == 0 && !p.timed_out()) return true;
    if (ready != 1) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return true;
    if (out.size() + static_cast<std::size_t>(n) > max) return false;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

FwFailure g_failure = FwFailure::kNone;

int run_control(const char* action, const char* tag, const char* fail_text, FwFailure why, int lock_fd) {
  if (run_tool(control_argv(action), fw_deadline_ms(), ToolBound::kFixed, lock_fd) == 1) return 1;
  agent_log(tag, LogLevel::Error, "%s", fail_text);
  fw_note_failure(why);
  return 0;
}

// The running command's budget: its end (CLOCK_MONOTONIC, ns), 0 before
// its first program; whether a budget is open, and whether the put-back
// had its grace. Each console session is a process of its own.
struct Budget {
  bool open = false;
  bool grace = false;
  int64_t end_ns = 0;
};
Budget g_budget;

int64_t monotonic_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

FwCommandBudget::FwCommandBudget() : outer_(!g_budget.open) {
  if (outer_) {
    g_budget = Budget{true, false, 0};
    g_failure = FwFailure::kNone;
  }
}

void fw_note_failure(FwFailure why) {
  if (g_failure == FwFailure::kNone) g_failure = why;
}

FwFailure fw_failure() { return g_failure; }

std::string fw_failure_text() {
  static constexpr BilingualText kStopped{
      "the firewall is not running and what its start would load is not all the agent's: nothing is changed; start "
      "the firewall first",
      "방화벽이 실행 중이 아니고 시작할 때 불러올 규칙에 다른 프로그램의 규칙이 있어 아무것도 바꾸지 않았습니다. 먼저 "
      "방화벽을 시작하십시오"};
  static constexpr BilingualText kSavedNotFile{
      "the firewall's saved table %s is not a regular file: nothing is changed; make it one (or remove it)",
      "방화벽의 저장된 규칙 %s 이(가) 일반 파일이 아니어서 아무것도 바꾸지 않았습니다. 일반 파일로 만드십시오(또는 "
      "지우십시오)"};
  static constexpr BilingualText kStep{"the firewall's control program failed at '%s'",
                                       "방화벽 제어 프로그램이 '%s' 단계에서 실패했습니다"};
  static constexpr BilingualText kLeftChanged{
      "the firewall is not running, and its table is no longer what it was before the change (see the log)",
      "방화벽이 실행 중이 아니며 규칙 표가 변경 전과 달라졌습니다(로그를 보십시오)"};
  char buf[1024];
  const auto with = [&](const BilingualText& row, const std::string& arg) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    std::snprintf(buf, sizeof buf, bilingual_text_session(row), arg.c_str());
#pragma GCC diagnostic pop
    return std::string(buf);
  };
  switch (g_failure) {
    case FwFailure::kNone: return "";
    case FwFailure::kStopped: return bilingual_text_session(kStopped);
    case FwFailure::kSavedNotFile: return with(kSavedNotFile, host_path("/etc/sysconfig/iptables"));
    case FwFailure::kStart: return with(kStep, fw_control_command("start"));
    case FwFailure::kStop: return with(kStep, fw_control_command("stop"));
    case FwFailure::kSave: return with(kStep, fw_control_command("save"));
    case FwFailure::kLeftChanged: return bilingual_text_session(kLeftChanged);
  }
  return "";
}

FwCommandBudget::~FwCommandBudget() {
  if (outer_) g_budget = Budget{};
}

int fw_deadline_ms() {
  const int standard = tool_deadline_ms();
  if (!g_budget.open) return standard;
  const int64_t now = monotonic_now_ns();
  if (g_budget.end_ns == 0) g_budget.end_ns = now + static_cast<int64_t>(standard) * 1000000;
  const int64_t left = (g_budget.end_ns - now) / 1000000;
  return static_cast<int>(std::clamp<int64_t>(left, 1, standard));
}

void fw_budget_put_back() {
  if (!g_budget.open || g_budget.grace || g_budget.end_ns == 0) return;
  g_budget.grace = true;
  g_budget.end_ns = std::max(g_budget.end_ns, monotonic_now_ns()) + static_cast<int64_t>(tool_deadline_ms()) * 250000;
}

std::string fw_control_command(const char* action) {
  std::string cmd = tool_command_of(agent_config().kv_root + "/sbin/fwcontrol");
  append_tool_args(cmd, action);
  return cmd;
}

std::string fw_iptables_command() { return tool_command_of(host_path("/sbin/iptables")); }

int FWGetStatus(int kind) {
  if (kind == 1) return stat_is_regular(host_path("/var/lock/subsys/iptables").c_str()) == 1 ? 1 : 0;
  if (kind != 2) return 0;
  return installed_of(run_tool(control_argv("pkgcheck"), fw_deadline_ms()));
}

int FWStart(int lock_fd) {
  return run_control("start", "FWStart", "Fail to start Firewall.", FwFailure::kStart, lock_fd);
}
int FWStop(int lock_fd) { return run_control("stop", "FWStop", "Fail to stop Firewall.", FwFailure::kStop, lock_fd); }
int FWSave() {
  if (run_tool(control_argv("save"), fw_deadline_ms()) == 1) return 1;
  // No save can replace what is there but a regular file: the reply says so.
  fw_note_failure(fw_saved_kind() < 0 ? FwFailure::kSavedNotFile : FwFailure::kSave);
  return 0;
}

int fw_snapshot_rules(std::string& snapshot) {
  const std::string cmd = line_of(save_argv());
  if (run_tool_output(cmd, snapshot, kSnapshotMax, fw_deadline_ms()) == 1) return 1;
  agent_log(kSnapshotTag, LogLevel::Error, "Fail to save current Firewall Rulesets : %s.", cmd.c_str());
  return 0;
}

namespace {

std::string saved_table_path() { return host_path("/etc/sysconfig/iptables"); }

FwSavedStamp stamp_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return {};
  return {static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino),
          static_cast<unsigned long long>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

}  // namespace

FwSavedStamp fw_saved_stamp() {
  // Through a link, as the start loads it.
  struct stat st {};
  if (::stat(saved_table_path().c_str(), &st) != 0) return {};
  return stamp_of(st);
}

int fw_saved_kind() {
  struct stat st {};
  if (::stat(saved_table_path().c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  return S_ISREG(st.st_mode) ? 1 : -1;
}

int fw_saved_table(std::string& table, FwSavedStamp& stamp) {
  table.clear();
  stamp = {};
  // Through a link, as the start loads it; never a FIFO's writer awaited.
  const int fd = ::open(saved_table_path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (table.size() + static_cast<std::size_t>(n) > kSnapshotMax) {
      ok = false;
    } else {
      table.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Written to while it was read: not one version.
  struct stat after {};
  ok = ok && ::fstat(fd, &after) == 0 && stamp_of(after) == stamp_of(st);
  ::close(fd);
  if (!ok) {
    table.clear();
    return 0;
  }
  stamp = stamp_of(st);
  return 1;
}

FwApplyRun::FwApplyRun(std::string_view early) {
  // The restore first, given what it may read at once: reading and checking
  // the rules takes it longer than the snapshot takes, on both backends.
  // Neither waits for the other: iptables-save takes no xtables lock, and
  // nothing is committed before the COMMIT, which waits for the snapshot.
  // A socket, not a pipe, for the restore's input: a restore that went away
  // makes the send fail instead of raising SIGPIPE.
  int in[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) == 0) {
    restore_in_ = in[0];
    restore_.start({host_path("/sbin/iptables-restore"), "--noflush"}, in[1], -1, kToolKeepErr, fw_deadline_ms());
    ::close(in[1]);
  }
  // As much as the socket takes at once: the restore reads and checks it
  // while the others start.
  early.remove_prefix(send_now(early));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) == 0) {
    save_out_ = out[0];
    // Room for a long table: the save never waits for the installed check.
    ::fcntl(out[0], F_SETPIPE_SZ, kSnapshotPipe);
    save_.start(save_argv(), -1, out[1], -1, fw_deadline_ms());
    ::close(out[1]);
  }
  pkgcheck_.start(control_argv("pkgcheck"), -1, -1, -1, fw_deadline_ms());
  // The rest once the others run: it waits for the restore to read it.
  if (!early.empty()) feed(early);
}

FwApplyRun::~FwApplyRun() {
  // Ended before its input ends: a restore never commits what it was not given.
  restore_.kill();
  save_.kill();
  pkgcheck_.kill();
  close_fd(save_out_);
  close_fd(restore_in_);
}

int FwApplyRun::installed() { return installed_of(pkgcheck_.wait()); }

int FwApplyRun::snapshot(std::string& out) {
  out.clear();
  bool fits = true;
  if (save_.running()) {
    fits = read_all(save_, save_out_, out, kSnapshotMax);
    // Closed first: a listing too long gets SIGPIPE instead of blocking the wait.
    close_fd(save_out_);
  }
  if (save_.wait() == 1 && fits) return 1;
  out.clear();
  agent_log(kSnapshotTag, LogLevel::Error, "Fail to save current Firewall Rulesets : %s.", line_of(save_argv()).c_str());
  return 0;
}

namespace {

// Sends all of text on fd to the program p, within its deadline: false when
// the reader went away, the send failed or the program was late.
bool send_all(ToolProcess& p, int fd, std::string_view text) {
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (p.wait_fd(fd, POLLOUT) != 1) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::size_t FwApplyRun::send_now(std::string_view part) {
  std::size_t done = 0;
  if (feed_failed_ || !restore_.running() || restore_in_ < 0) return 0;
  while (done < part.size()) {
    const ssize_t n = ::send(restore_in_, part.data() + done, part.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // Full, or gone: feed() waits for it, or finds it gone.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

void FwApplyRun::feed(std::string_view part) {
  if (part.empty() || feed_failed_) return;
  if (!restore_.running() || restore_in_ < 0 || !send_all(restore_, restore_in_, part)) feed_failed_ = true;
}

int FwApplyRun::restore(std::string_view rest, std::string& err, const std::function<void()>& meanwhile) {
  err.clear();
  // Ended before its COMMIT (by its deadline among others): nothing changed.
  // What it said names the line it refused.
  if (!restore_.running()) {
    const int r = restore_.wait() == 1 ? 1 : -1;
    err = restore_.error_output();
    return r;
  }
  const bool sent = !feed_failed_ && send_all(restore_, restore_in_, rest);
  // Input that did not arrive whole must not be committed: the restore is
  // ended before it sees the end of its input.
  if (!sent) restore_.kill();
  close_fd(restore_in_);
  if (sent && meanwhile) meanwhile();
  const int r = sent ? restore_.wait() : -1;
  err = restore_.error_output();
  return r;
}

std::string fw_restore_command(bool noflush) {
  std::string cmd = tool_command_of(host_path("/sbin/iptables-restore"));
  if (noflush) append_tool_args(cmd, "--noflush");
  return cmd;
}

int fw_run_restore(const std::string& input, bool noflush, std::string& err) {
  std::vector<std::string> argv{host_path("/sbin/iptables-restore")};
  if (noflush) argv.emplace_back("--noflush");
  return run_tool_input(argv, input, err, fw_deadline_ms());
}

}  // namespace kv
