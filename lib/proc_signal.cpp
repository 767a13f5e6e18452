#include "kv/proc_signal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "kv/procstat.h"

namespace kv {
namespace {

struct StatFields {
  pid_t pgrp = -1;
  pid_t session = -1;
  long tty = 0;  // the controlling terminal as the kernel encodes it, 0 for none
  unsigned long long start_ticks = 0;
};

int read_small(const char* path, std::string& out) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) break;
  }
  ::close(fd);
  if (got == 0) return -1;
  out.assign(buf, got);
  return 1;
}

// Fields 5 (pgrp), 6 (session), 7 (tty_nr) and 22 (starttime) of a stat line; the
// name may hold blanks and parentheses, so counting starts after the last ')'.
bool parse_stat_fields(std::string_view text, StatFields& out) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string rest(text.substr(close + 1));
  char* p = rest.data();
  // Field 3 is the state; fields counted from it.
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (*p == '\0') return false;
    char* end = p;
    if (field == 5 || field == 6) {
      const long v = std::strtol(p, &end, 10);
      if (end == p) return false;
      (field == 5 ? out.pgrp : out.session) = static_cast<pid_t>(v);
    } else if (field == 7) {
      out.tty = std::strtol(p, &end, 10);
      if (end == p) return false;
    } else if (field == 22) {
      out.start_ticks = std::strtoull(p, &end, 10);
      if (end == p) return false;
    } else {
      while (*end != ' ' && *end != '\0') ++end;
    }
    p = end;
  }
  return true;
}

// The boot's wall-clock time in whole seconds, as the kernel gives it: the
// wall clock less the time since boot, which the start ticks count on.
// Read from the clocks, not from /proc/stat, whose boot time line comes
// after a line per processor and one of every interrupt's count, many
// kilobytes on a large host.
int64_t boot_time() {
  timespec since_boot{}, wall{};
  if (::clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0) return -1;
  constexpr int64_t kNs = 1000000000;
  const int64_t ns = (static_cast<int64_t>(wall.tv_sec) - since_boot.tv_sec) * kNs + (wall.tv_nsec - since_boot.tv_nsec);
  return ns >= 0 ? ns / kNs : -1;
}

int read_stat_fields(pid_t pid, StatFields& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  std::string text;
  if (read_small(path, text) < 0) return -1;
  return parse_stat_fields(text, out) ? 1 : -1;
}

int64_t start_of(const StatFields& st) {
  const int64_t boot = boot_time();
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (boot < 0 || hz <= 0) return -1;
  return boot + static_cast<int64_t>(st.start_ticks / static_cast<unsigned long long>(hz));
}

bool still_there(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

}  // namespace

int proc_start_time(pid_t pid, int64_t& epoch_seconds) {
  StatFields st;
  if (pid <= 0 || read_stat_fields(pid, st) < 0) return -1;
  epoch_seconds = start_of(st);
  return epoch_seconds < 0 ? -1 : 1;
}

int proc_start_ticks(pid_t pid, uint64_t& ticks) {
  StatFields st;
  if (pid <= 0 || read_stat_fields(pid, st) < 0) return -1;
  ticks = st.start_ticks;
  return 1;
}

int proc_session_terminal(pid_t pid, pid_t& session, dev_t& terminal) {
  StatFields st;
  if (pid <= 0 || read_stat_fields(pid, st) < 0) return -1;
  session = st.session;
  // The kernel's encoding: the minor's low byte, 12 bits of major, then the
  // minor's upper bits.
  const unsigned long t = static_cast<unsigned long>(st.tty) & 0xffffffffUL;
  terminal = t == 0 ? 0 : makedev((t >> 8) & 0xfff, (t & 0xff) | ((t >> 12) & 0xfff00));
  return 1;
}

pid_t write_lock_holder(int fd) {
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &fl) != 0) return -1;
  return fl.l_type == F_WRLCK ? fl.l_pid : 0;
}

int holds_file_lock(int fd, pid_t pid) {
  const pid_t holder = write_lock_holder(fd);
  if (holder < 0) return -1;
  return pid > 0 && holder == pid ? 1 : 0;
}

int signal_proven(pid_t pid, int sig, const ProcessProof& proof, SignalReach reach, pid_t* group_out) {
  if (group_out != nullptr) *group_out = -1;
  if (pid <= 1) return 0;
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return 0;
  // What /proc says of pid is the pidfd's process only when that process
  // still runs after the read: it held the pid before and after it.
  StatFields st;
  uid_t ruid = 0;
  // Without a start or a check, any process under the pid would pass.
  bool proven = (proof.started_by || proof.start_ticks || proof.holds) && read_stat_fields(pid, st) == 1;
  if (proven && proof.start_ticks) proven = st.start_ticks == *proof.start_ticks;
  if (proven && proof.started_by) {
    const int64_t started = start_of(st);
    proven = started >= 0 && started <= *proof.started_by + kStartSlackSeconds;
  }
  if (proven && proof.ruid) proven = proc_real_uid(pid, ruid) == 1 && ruid == *proof.ruid;
  if (proven && proof.name != nullptr) proven = process_has_name(pid, proof.name) == 1;
  if (proven && proof.holds) proven = proof.holds(pid);
  if (!proven || !still_there(pidfd)) {
    ::close(pidfd);
    return 0;
  }
  int r = 0;
  if (reach == SignalReach::kProcess) {
    r = ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0 ? 1 : -1;
  } else {
    // The group's id stays taken while the proven process is in it; the
    // process is signalled last so it holds the id through the group's signal.
    const pid_t group = reach == SignalReach::kGroup ? st.pgrp : st.session;
    if (group > 1 && group != ::getpgrp() && group != ::getsid(0) && still_there(pidfd)) {
      if (group_out != nullptr) *group_out = group;
      r = ::kill(-group, sig) == 0 ? 1 : -1;
    }
    // The process itself, also when it sits in no group it may be sent to.
    const int saved = errno;
    const bool own = ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
    if (r == 0) r = own ? 1 : -1;
    if (r == 1) errno = saved;
  }
  const int saved = errno;
  ::close(pidfd);
  errno = saved;
  return r;
}

}  // namespace kv
