#include "core/toolrun.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/agentlog.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/texthelp.h"
#include "core/wire.h"
#include "kv/fileutil.h"
#include "kv/hostpath.h"
#include "kv/progress.h"
#include "kv/seams.h"

namespace kv {
namespace {

// waitpid, repeated after EINTR: the status, or -1.
int wait_child(pid_t pid);

// Starts argv[0] with its standard output on out_fd and its standard error
// on err_fd (inherited when -1) and its standard input from in_fd (/dev/null
// when -1): the child's pid, or -1 with errno. posix_spawn shares the
// agent's memory until the exec instead of copying it, and reports a
// program that cannot be executed (reaping the child): that is answered -1
// with its exec errno in exec_errno (0 otherwise), so it is never taken for
// a program that ran and exited. With own_group the program leads a new
// process group, so a deadline ends whatever it started too; with
// own_session a new session (and so a new group): a group left in the
// agent's session without its starter is hung up by the kernel when a
// member of it is stopped.
// Past standard error it gets, in this order, report_fd (the pipe it may
// say it works on, named to it in the environment as kProgressFdEnv: its
// number and the pipe's inode, so a program it starts that finds another
// pipe there writes nothing to it) and keep_fd (a descriptor it is to hold
// while it runs); nothing else.
pid_t spawn(const std::vector<std::string>& args, int out_fd, int& exec_errno, int in_fd = -1, int err_fd = -1,
            bool own_group = false, int report_fd = -1, int keep_fd = -1, bool own_session = false) {
  exec_errno = 0;
  // Above every number they are put at, so no move overwrites another.
  UniqueFd report_high(report_fd >= 0 ? ::fcntl(report_fd, F_DUPFD_CLOEXEC, 10) : -1);
  UniqueFd keep_high(keep_fd >= 0 ? ::fcntl(keep_fd, F_DUPFD_CLOEXEC, 10) : -1);
  if ((report_fd >= 0 && report_high.get() < 0) || (keep_fd >= 0 && keep_high.get() < 0)) return -1;
  int next_fd = STDERR_FILENO + 1;
  const int report_at = report_high.get() >= 0 ? next_fd++ : -1;
  const int keep_at = keep_high.get() >= 0 ? next_fd++ : -1;
  // The agent's environment, with the report descriptor named only where
  // there is one.
  std::vector<char*> envp;
  struct stat report_st {};
  if (report_at >= 0 && ::fstat(report_high.get(), &report_st) != 0) return -1;
  const std::string report_env = std::string(kProgressFdEnv) + "=" + std::to_string(report_at) + ":" +
                                 std::to_string(static_cast<unsigned long long>(report_st.st_ino));
  const std::string_view report_key = std::string_view(report_env).substr(0, std::strlen(kProgressFdEnv) + 1);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::string_view(*e).substr(0, report_key.size()) != report_key) envp.push_back(*e);
  if (report_at >= 0) envp.push_back(const_cast<char*>(report_env.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (const int e = ::posix_spawn_file_actions_init(&actions); e != 0) {
    errno = e;
    return -1;
  }
  if (const int e = ::posix_spawnattr_init(&attr); e != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    errno = e;
    return -1;
  }
  int e = 0;
  if (in_fd < 0) {
    e = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  } else if (in_fd != STDIN_FILENO) {
    e = ::posix_spawn_file_actions_adddup2(&actions, in_fd, STDIN_FILENO);
  }
  if (e == 0 && out_fd >= 0 && out_fd != STDOUT_FILENO)
    e = ::posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  if (e == 0 && err_fd >= 0 && err_fd != STDERR_FILENO)
    e = ::posix_spawn_file_actions_adddup2(&actions, err_fd, STDERR_FILENO);
  if (e == 0 && report_at >= 0) e = ::posix_spawn_file_actions_adddup2(&actions, report_high.get(), report_at);
  if (e == 0 && keep_at >= 0) e = ::posix_spawn_file_actions_adddup2(&actions, keep_high.get(), keep_at);
  // No other descriptor of the agent (a console's socket least of all).
  if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, next_fd);
  // The agent ignores SIGPIPE; a program whose reader went away should end.
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &dfl);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (own_session) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (e == 0) e = ::posix_spawnattr_setpgroup(&attr, 0);
  }
  if (e == 0) e = ::posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  if (e == 0) {
    e = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
    // The child could not be made (no process, no memory) is not a program
    // that cannot be executed.
    if (e != 0 && e != EAGAIN && e != ENOMEM) exec_errno = e;
  }
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  if (e != 0) {
    errno = e;
    return -1;
  }
  return pid;
}

// The runner's own code for a program that could not be executed, with the
// reason in the log: never an exit status a tool could give.
int exec_refused(const std::vector<std::string>& argv, int err) {
  agent_log("RUN_CMD", LogLevel::Debug, "%s : %s : %s", message_text_en(msg::kExecFailed),
            peer_text(argv.empty() ? std::string() : argv[0]).c_str(), std::strerror(err));
  return agent_err_set(AgentError::kInvalidCommandFile);
}

int wait_child(pid_t pid) {
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  return w == pid ? status : -1;
}

void log_late(const std::vector<std::string>& argv) {
  agent_log("RUN_CMD", LogLevel::Error, "%s : %s : %s", message_text_en(msg::kExecFailed),
            peer_text(argv.empty() ? std::string() : argv[0]).c_str(), std::strerror(ETIMEDOUT));
}

int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The program table (install_program_table): one entry per running program,
// claimed in one step by the process that started it.
struct ProgramEntry {
  std::atomic<pid_t> owner;  // kOrphaned once the starter has ended
  std::atomic<pid_t> group;
  std::atomic<uint64_t> started;  // the group leader's start time in clock ticks; 0 unknown
  std::atomic<int64_t> deadline_ns;  // CLOCK_MONOTONIC, the same in every process
  std::atomic<int> kind;             // kRead, kChange or kDetaching
  // ToolBound::kWhileProgressing: the window each sign of work buys (0: a
  // fixed deadline), the last window's end, what the group had done when
  // last looked at (kNotLookedAt before the first look), and when it is
  // next looked at (by its starter or the agent's watch, whoever comes).
  std::atomic<int64_t> window_ns;
  std::atomic<int64_t> ceiling_ns;
  std::atomic<uint64_t> progress;
  std::atomic<int64_t> next_look_ns;
};
static_assert(std::atomic<pid_t>::is_always_lock_free, "the table is read in a signal handler");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "the table is read in a signal handler");
static_assert(std::atomic<int64_t>::is_always_lock_free, "the table is read in a signal handler");
// More than the connection children's cap, each running a program or two.
constexpr int kProgramEntries = kProgramTableRows;
// The owner of a change program whose starter ended: the agent watches it.
constexpr pid_t kOrphaned = -1;
// A progressing program's work before anyone looked at it: its start-up,
// which is no work.
constexpr uint64_t kNotLookedAt = UINT64_MAX;
// What becomes of a program when its session ends. A read ends with it; a
// change runs to its end within its deadline; so does a detaching program,
// and what it started and left runs on after it.
enum ProgramKind : int { kRead = 0, kChange = 1, kDetaching = 2 };
ProgramEntry* g_programs = nullptr;
int g_console_fd = -1;
bool g_changes_state = false;

// /proc/<pid>/<what> into buf (one read), NUL-ended: its length, or 0 when
// it cannot be read (no such process).
std::size_t read_proc_file(pid_t pid, const char* what, char* buf, std::size_t size) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(pid), what);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  ssize_t n;
  do {
    n = ::read(fd, buf, size - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  buf[n] = '\0';
  return static_cast<std::size_t>(n);
}

// The stat line of pid.
std::size_t read_stat_line(pid_t pid, char (&buf)[1024]) { return read_proc_file(pid, "stat", buf, sizeof buf); }

// When process pid started (field 22 of its stat line, clock ticks since
// boot); 0 when it cannot be read (no such process). With state, its state
// letter (field 3).
uint64_t process_start_ticks(pid_t pid, char* state = nullptr) {
  char buf[1024];
  const std::size_t n = read_stat_line(pid, buf);
  if (n == 0) return 0;
  const std::string_view line(buf, n);
  std::size_t at = line.rfind(')');
  if (at == std::string_view::npos) return 0;
  if (state != nullptr && at + 2 < line.size()) *state = line[at + 2];
  // After the name: the state (field 3), ... the start time (field 22).
  for (int field = 3; field <= 22; ++field) {
    at = line.find(' ', at + 1);
    if (at == std::string_view::npos) return 0;
  }
  uint64_t ticks = 0;
  for (std::size_t i = at + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
    ticks = ticks * 10 + static_cast<uint64_t>(line[i] - '0');
  return ticks;
}

// A row for a program about to start: its index, or -1 (logged) when the
// table is full. Without a table (a process that serves no session) -2.
int claim_program_entry() {
  if (g_programs == nullptr) return -2;
  const pid_t self = ::getpid();
  for (int i = 0; i < kProgramEntries; ++i) {
    pid_t free_owner = 0;
    if (g_programs[i].owner.compare_exchange_strong(free_owner, self)) return i;
  }
  agent_log("RUN_CMD", LogLevel::Error, "Fail to record a program's group : the program table is full.");
  return -1;
}

void fill_program_entry(int i, pid_t group, int64_t deadline_ns, ProgramKind kind, int64_t window_ns = 0,
                        int64_t ceiling_ns = 0, int64_t next_look_ns = 0) {
  if (g_programs == nullptr || i < 0) return;
  g_programs[i].window_ns.store(window_ns);
  g_programs[i].ceiling_ns.store(ceiling_ns);
  g_programs[i].progress.store(kNotLookedAt);
  g_programs[i].next_look_ns.store(next_look_ns);
  g_programs[i].started.store(process_start_ticks(group));
  g_programs[i].deadline_ns.store(deadline_ns);
  g_programs[i].kind.store(kind);
  g_programs[i].group.store(group);
}

void clear_program_entry(int i) {
  if (g_programs == nullptr || i < 0) return;
  g_programs[i].group.store(0);
  g_programs[i].started.store(0);
  g_programs[i].deadline_ns.store(0);
  g_programs[i].kind.store(kRead);
  g_programs[i].window_ns.store(0);
  g_programs[i].ceiling_ns.store(0);
  g_programs[i].progress.store(0);
  g_programs[i].next_look_ns.store(0);
  g_programs[i].owner.store(0);
}

// What pid has done so far, in signs that move with any work: the bytes
// and calls of its reads and writes (/proc/<pid>/io) and the CPU time it
// and the children it reaped have used (user and system, fields 14 to 17
// of its stat line), which moves with directory walks, status looks,
// label calls and attribute changes that read and write no file. Its
// threads' are in both. 0 when neither can be read. Only compared with
// itself: any change is work.
uint64_t progress_of(pid_t pid) {
  uint64_t sum = 0;
  char buf[1024];
  if (read_proc_file(pid, "io", buf, sizeof buf) != 0) {
    for (const char* key : {"rchar: ", "wchar: ", "syscr: ", "syscw: "}) {
      const char* at = std::strstr(buf, key);
      if (at == nullptr) continue;
      sum += std::strtoull(at + std::strlen(key), nullptr, 10);
    }
  }
  if (read_stat_line(pid, buf) != 0) {
    const char* end = std::strrchr(buf, ')');
    unsigned long long cpu[4] = {};
    if (end != nullptr && std::sscanf(end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu",
                                      &cpu[0], &cpu[1], &cpu[2], &cpu[3]) == 4)
      sum += cpu[0] + cpu[1] + cpu[2] + cpu[3];
  }
  return sum;
}

// A group its owner left unreaped (the owner was killed) is still the
// program's while its leader is the process that started then, or gone
// (an id stays taken while its group has a member). Once the leader was
// reaped elsewhere and its id went to another process, the group is not
// the program's.
bool still_the_programs_group(const ProgramEntry& e, pid_t group) {
  const uint64_t started = e.started.load();
  const uint64_t now = process_start_ticks(group);
  return now == 0 || started == 0 || now == started;
}

// The state letter and process group of pid (its stat line): true, or
// false when it cannot be read (no such process).
bool state_and_group(pid_t pid, char& state, pid_t& group) {
  char buf[1024];
  if (read_stat_line(pid, buf) == 0) return false;
  const char* end = std::strrchr(buf, ')');
  int pgrp = 0;
  if (end == nullptr || std::sscanf(end + 1, " %c %*d %d", &state, &pgrp) != 2) return false;
  group = pgrp;
  return true;
}

// What a program's group has done so far: progress_of of each process in
// it, its leader's reaped children included. A script that waits while its
// child does the work makes progress through that child.
uint64_t group_progress(pid_t group) {
  uint64_t sum = progress_of(group);
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return sum;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    char state = 0;
    pid_t pgrp = 0;
    if (pid != group && state_and_group(pid, state, pgrp) && pgrp == group) sum += progress_of(pid);
  }
  ::closedir(d);
  return sum;
}

// How often a progressing program is looked at: a quarter of its window,
// so it ends between one window and a quarter more after its last work.
int64_t look_period(int64_t window_ns) { return std::max<int64_t>(window_ns / 4, 1000000); }

// One look at a progressing program's group, when one is due (next_look,
// claimed in one step by whoever looks; force: now, as at its deadline):
// whether the group did anything since the look before. The first look
// only notes where it stands, so what it did as it started is no work and
// its first window is earned like the others.
bool group_worked(pid_t group, std::atomic<uint64_t>& last, std::atomic<int64_t>& next_look, int64_t period,
                  int64_t now, bool force) {
  int64_t due = next_look.load();
  if (!force && now < due) return false;
  if (!next_look.compare_exchange_strong(due, now + period) && !force) return false;
  const uint64_t done = group_progress(group);
  if (done == 0) return false;
  const uint64_t before = last.exchange(done);
  return before != kNotLookedAt && before != done;
}

// A program seen working at now may run one window from now, never past
// its ceiling: the deadline moved on (never back, and never once the
// watch has ended the program: 0); the deadline it has now.
int64_t move_deadline(std::atomic<int64_t>& deadline, int64_t now, int64_t window_ns, int64_t ceiling_ns) {
  const int64_t next = std::min(now + window_ns, ceiling_ns);
  int64_t cur = deadline.load();
  while (cur != 0 && cur < next && !deadline.compare_exchange_weak(cur, next)) {
  }
  return deadline.load();
}

// Whether the group's leader has not ended yet (a zombie has).
bool leader_live(pid_t group) {
  char state = 0;
  pid_t pgrp = 0;
  return state_and_group(group, state, pgrp) && pgrp == group && state != 'Z' && state != 'X';
}

// Whether a process of a group has not ended yet. A zombie has: whoever
// inherits an orphan may never reap it (an init that does not reap), and
// a group of zombies is over all the same. /proc is looked through once a
// pass at most, and only for a group whose leader has ended.
class LiveGroups {
 public:
  bool has(pid_t group) {
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    if (leader_live(group)) return true;
    if (!scanned_) scan();
    return !readable_ || std::find(groups_.begin(), groups_.end(), group) != groups_.end();
  }

 private:
  void scan() {
    scanned_ = true;
    DIR* d = ::opendir("/proc");
    readable_ = d != nullptr;
    if (d == nullptr) return;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      char state = 0;
      pid_t pgrp = 0;
      if (state_and_group(static_cast<pid_t>(std::atoi(e->d_name)), state, pgrp) && state != 'Z' && state != 'X')
        groups_.push_back(pgrp);
    }
    ::closedir(d);
  }
  std::vector<pid_t> groups_;
  bool scanned_ = false;
  bool readable_ = true;
};

// The status of a finished child, as run_tool answers it.
int status_result(int status) {
  if (status < 0) return -1;
  if (WIFSIGNALED(status)) return 0;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return 1;
  errno = WEXITSTATUS(status);
  return -1;
}

}  // namespace

namespace {

// standard, or the test seam's lower value.
int lowered_by_seam(int standard) {
  const char* v = seam_env("KV_TEST_TOOL_DEADLINE_MS");
  if (v == nullptr || is_integer_string(v) != 1) return standard;
  const long ms = std::strtol(v, nullptr, 10);
  return ms >= 1 && ms < standard ? static_cast<int>(ms) : standard;
}

}  // namespace

int tool_deadline_ms() { return lowered_by_seam(kToolDeadlineMs); }

int log_tool_deadline_ms() { return lowered_by_seam(kLogToolDeadlineMs); }

void install_program_table() {
  if (g_programs != nullptr) return;
  void* at = ::mmap(nullptr, sizeof(ProgramEntry) * kProgramEntries, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) {
    agent_log("RUN_CMD", LogLevel::Error, "Fail to make the program table : %s.", std::strerror(errno));
    return;
  }
  g_programs = new (at) ProgramEntry[kProgramEntries];
}

int64_t tool_monotonic_ns() { return monotonic_ns(); }

int program_table_rows_in_use() {
  if (g_programs == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < kProgramEntries; ++i)
    if (g_programs[i].owner.load() != 0) ++n;
  return n;
}

void set_programs_change_state(bool changes) { g_changes_state = changes; }

void end_programs_of(pid_t pid, bool forget) {
  if (g_programs == nullptr || pid <= 0) return;
  for (int i = 0; i < kProgramEntries; ++i) {
    ProgramEntry& e = g_programs[i];
    if (e.owner.load() != pid) continue;
    const pid_t group = e.group.load();
    if (!forget) {
      // The owner's own end (its signal handler): its programs are
      // unreaped, their ids theirs. A change runs on.
      if (group > 0 && e.kind.load() == kRead) ::kill(-group, SIGKILL);
      continue;
    }
    // After the owner ended, the id is looked at first.
    char state = 0;
    const bool ours = group > 0 && still_the_programs_group(e, group);
    const bool stopped = ours && process_start_ticks(group, &state) != 0 && (state == 'T' || state == 't');
    if (ours && e.kind.load() != kRead && !stopped) {
      // Runs to its end; the agent keeps its deadline.
      e.owner.store(kOrphaned);
      continue;
    }
    if (ours) ::kill(-group, SIGKILL);
    clear_program_entry(i);
  }
}

int watch_program_deadlines() {
  constexpr int kLookEveryMs = 1000;
  if (g_programs == nullptr) return kLookEveryMs;
  const int64_t now = monotonic_ns();
  const int64_t grace = static_cast<int64_t>(kToolDrainMs) * 1000000;
  int64_t next = static_cast<int64_t>(kLookEveryMs) * 1000000;
  LiveGroups live;
  for (int i = 0; i < kProgramEntries; ++i) {
    ProgramEntry& e = g_programs[i];
    const pid_t owner = e.owner.load();
    const int64_t deadline = e.deadline_ns.load();
    const pid_t group = e.group.load();
    if (owner == 0 || group <= 0) continue;
    const bool ours = still_the_programs_group(e, group);
    // A detaching program is over with its leader: what it left runs on.
    const bool detaching = e.kind.load() == kDetaching;
    if (owner == kOrphaned && (!ours || !(detaching ? leader_live(group) : live.has(group)))) {
      // Ended (reaped by whoever inherited it or not), or its id is another's now.
      clear_program_entry(i);
      continue;
    }
    if (deadline == 0) continue;
    int64_t until = deadline;
    const int64_t window = e.window_ns.load();
    if (window > 0 && ours && (!detaching || leader_live(group))) {
      // A program that runs while it works, whose starter has not looked at
      // it yet (stopped, or gone, as it started): its first look, taken
      // here, only notes where it stands.
      if (e.progress.load() == kNotLookedAt) {
        if (now >= e.next_look_ns.load()) {
          uint64_t none = kNotLookedAt;
          if (const uint64_t done = group_progress(group); done != 0) e.progress.compare_exchange_strong(none, done);
        } else {
          next = std::min(next, std::max<int64_t>(e.next_look_ns.load() - now, 1000000));
        }
      }
      // Its starter did not end it at its deadline (stopped, or gone): it is
      // looked at here, and while it works its deadline moves on.
      if (now >= deadline + grace &&
          group_worked(group, e.progress, e.next_look_ns, look_period(window), now, true))
        until = move_deadline(e.deadline_ns, now, window, e.ceiling_ns.load());
      if (until == 0) continue;
    }
    if (now >= until + grace) {
      // Its starter did not end it in time (stopped, or gone): the agent
      // does, once; the row stays until the group is reaped.
      int64_t seen = until;
      if (!e.deadline_ns.compare_exchange_strong(seen, 0) || e.group.load() != group) continue;
      if (ours && (!detaching || leader_live(group))) ::kill(-group, SIGKILL);
      agent_log("RUN_CMD", LogLevel::Error, "%s : [PGID=%ld] : %s", message_text_en(msg::kExecFailed),
                static_cast<long>(group), std::strerror(ETIMEDOUT));
      continue;
    }
    next = std::min(next, until + grace - now);
  }
  return static_cast<int>(std::max<int64_t>(1, (next + 999999) / 1000000));
}

void end_programs_left() {
  if (g_programs == nullptr) return;
  // A detaching program (a daemon's start) may leave what is meant to run
  // on: it is neither waited for nor ended here.
  const auto waited_for = [] {
    int n = 0;
    for (int i = 0; i < kProgramEntries; ++i)
      if (g_programs[i].owner.load() != 0 && g_programs[i].kind.load() != kDetaching) ++n;
    return n;
  };
  // Nothing runs past its deadline: the longest wait is one deadline and
  // the grace, or a program's last window while it makes progress.
  int64_t until = monotonic_ns() + static_cast<int64_t>(log_tool_deadline_ms() + 2 * kToolDrainMs) * 1000000;
  for (int i = 0; i < kProgramEntries; ++i)
    if (g_programs[i].owner.load() != 0 && g_programs[i].kind.load() != kDetaching)
      until = std::max(until, g_programs[i].ceiling_ns.load() + static_cast<int64_t>(2 * kToolDrainMs) * 1000000);
  while (waited_for() > 0 && monotonic_ns() < until) {
    const int next = watch_program_deadlines();
    if (waited_for() == 0) break;
    ::usleep(static_cast<useconds_t>(std::min(next, 100)) * 1000);
  }
  for (int i = 0; i < kProgramEntries; ++i) {
    ProgramEntry& e = g_programs[i];
    const pid_t group = e.group.load();
    if (e.owner.load() != 0 && group > 0 && e.kind.load() != kDetaching && still_the_programs_group(e, group))
      ::kill(-group, SIGKILL);
    clear_program_entry(i);
  }
}

void set_tool_console_fd(int fd) { g_console_fd = fd; }

int run_tool(std::string_view cmdline, int deadline_ms, int keep_fd) {
  std::vector<std::string> argv;
  if (split_tool_command(cmdline, argv) != 1) return 0;
  return run_tool(argv, deadline_ms, ToolBound::kFixed, keep_fd);
}

int run_tool(const std::vector<std::string>& argv, int deadline_ms, ToolBound bound, int keep_fd) {
  if (argv.empty() || argv.size() > kToolArgsMax) {
    errno = argv.empty() ? EINVAL : E2BIG;
    return 0;
  }
  ToolProcess p;
  p.set_bound(bound);
  p.set_inherited_fd(keep_fd);
  p.start(argv, -1, -1, -1, deadline_ms);
  return p.wait();
}

int run_tool_detaching(const std::vector<std::string>& argv, int deadline_ms, std::string* said) {
  if (argv.empty() || argv.size() > kToolArgsMax) {
    errno = argv.empty() ? EINVAL : E2BIG;
    return 0;
  }
  ToolProcess p;
  p.set_detaching(true);
  const int kept = said != nullptr ? kToolKeepErr : -1;
  p.start(argv, -1, kept, kept, deadline_ms);
  const int r = p.wait();
  if (said != nullptr) *said = p.error_output();
  return r;
}

int run_tool_unended(const std::vector<std::string>& argv, int wait_ms) {
  if (argv.empty() || argv.size() > kToolArgsMax) {
    errno = argv.empty() ? EINVAL : E2BIG;
    return 0;
  }
  ToolProcess p;
  p.set_detaching(true);
  p.set_bound(ToolBound::kNone);
  if (p.start(argv) && !p.exited_within(wait_ms > 0 ? wait_ms : tool_deadline_ms())) {
    agent_log("RUN_CMD", LogLevel::Debug, "%s : still running, left to its end.", peer_text(argv[0]).c_str());
    p.leave();
    return 2;
  }
  return p.wait();
}

ToolProcess::~ToolProcess() {
  kill();
  close_err();
}

bool ToolProcess::start(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd, int deadline_ms) {
  kill();
  close_err();
  err_.clear();
  argv_ = argv;
  exec_errno_ = start_errno_ = 0;
  timed_out_ = false;
  console_gone_ = false;
  exited_ = false;
  // No program but an update program runs without a deadline.
  if (deadline_ms <= 0) deadline_ms = tool_deadline_ms();
  own_group_ = true;
  changes_ = g_changes_state;
  deadline_ns_ = bound_ == ToolBound::kNone ? 0 : monotonic_ns() + static_cast<int64_t>(deadline_ms) * 1000000;
  progress_ = kNotLookedAt;
  window_ns_ = bound_ == ToolBound::kWhileProgressing ? static_cast<int64_t>(deadline_ms) * 1000000 : 0;
  ceiling_ns_ = window_ns_ != 0 ? deadline_ns_ + window_ns_ * (kToolProgressWindows - 1) : 0;
  next_look_ns_ = window_ns_ != 0 ? deadline_ns_ - window_ns_ + look_period(window_ns_) : 0;
  told_ns_ = deadline_ns_ - window_ns_;
  if (argv.empty()) {
    start_errno_ = EINVAL;
    return false;
  }
  // Its row first: a program the session's end could not find is never
  // started. An update program has none: nothing of the agent ends it.
  table_entry_ = bound_ == ToolBound::kNone ? -2 : claim_program_entry();
  if (table_entry_ == -1) {
    start_errno_ = EAGAIN;
    return false;
  }
  // Error output the runner reads goes through a pipe it drains while it
  // waits, keeping only the start: a program that writes without end takes
  // no more memory than that.
  UniqueFd err_write;
  const bool out_kept = out_fd == kToolKeepErr;
  if (out_kept) out_fd = -1;
  if (err_fd == kToolKeepErr) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      start_errno_ = errno;
      forget_group();
      return false;
    }
    err_pipe_ = fds[0];
    err_write.reset(fds[1]);
    ::fcntl(err_pipe_, F_SETFL, O_NONBLOCK);  // the read end's own description only
    err_fd = fds[1];
    if (out_kept) out_fd = fds[1];
  }
  // A program that runs while it works may say so on a pipe of its own
  // (without one it is still looked at through /proc). Never waited on:
  // what it has not read yet is enough.
  UniqueFd report_write;
  if (window_ns_ != 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      reports_ = fds[0];
      report_write.reset(fds[1]);
    }
  }
  pid_ = spawn(argv, out_fd, exec_errno_, in_fd, err_fd, own_group_, report_write.get(), keep_fd_,
               bound_ == ToolBound::kNone);
  err_write.reset();
  report_write.reset();
  if (pid_ < 0) {
    start_errno_ = errno;
    forget_group();
    close_err();
    close_reports();
    return false;
  }
  // A session that ends in any way ends the program's group with it (or
  // leaves a change or a detaching program to its deadline); what a
  // detaching program starts is meant to run on.
  if (table_entry_ >= 0)
    fill_program_entry(table_entry_, pid_, deadline_ns_, detaching_ ? kDetaching : changes_ ? kChange : kRead,
                       window_ns_, ceiling_ns_, next_look_ns_);
  // Without a descriptor for the child (an old kernel) the wait looks at it
  // now and then instead.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  return true;
}

void ToolProcess::forget_group() {
  clear_program_entry(table_entry_);
  table_entry_ = -1;
}

int ToolProcess::watched_console() const { return pid_ > 0 && !detaching_ && !changes_ ? g_console_fd : -1; }

bool ToolProcess::console_gone() {
  if (watched_console() < 0) return false;
  pollfd p{g_console_fd, POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0) return false;
  agent_log("RUN_CMD", LogLevel::Debug, "%s : %s : %s", message_text_en(msg::kExecFailed),
            peer_text(argv_.empty() ? std::string() : argv_[0]).c_str(), std::strerror(ECONNRESET));
  console_gone_ = true;
  end_now();
  return true;
}

bool ToolProcess::said_it_worked() {
  if (reports_ < 0) return false;
  const int saved = errno;
  bool said = false;
  char buf[4096];
  // A pipe's worth at most: one that writes as fast as this reads never keeps it here.
  for (int chunk = 0; chunk < 16; ++chunk) {
    const ssize_t n = ::read(reports_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) said = true;
    if (n == 0) close_reports();
    if (n <= 0) break;
  }
  errno = saved;
  return said;
}

void ToolProcess::close_reports() {
  if (reports_ >= 0) ::close(reports_);
  reports_ = -1;
}

void ToolProcess::look_at_work(bool force) {
  if (window_ns_ == 0 || pid_ <= 0 || exited_) return;
  const int64_t now = monotonic_ns();
  ProgramEntry* row = g_programs != nullptr && table_entry_ >= 0 ? &g_programs[table_entry_] : nullptr;
  // The agent's watch looks too, and may have moved the deadline on.
  if (row != nullptr) deadline_ns_ = std::max(deadline_ns_, row->deadline_ns.load());
  const bool said = said_it_worked();
  const int64_t period = look_period(window_ns_);
  bool seen;
  if (row != nullptr) {
    seen = group_worked(pid_, row->progress, row->next_look_ns, period, now, force);
    next_look_ns_ = row->next_look_ns.load();
  } else {
    std::atomic<uint64_t> last{progress_};
    std::atomic<int64_t> next{next_look_ns_};
    seen = group_worked(pid_, last, next, period, now, force);
    progress_ = last.load();
    next_look_ns_ = next.load();
  }
  if (!said && !seen) return;
  if (row != nullptr) {
    deadline_ns_ = std::max(deadline_ns_, move_deadline(row->deadline_ns, now, window_ns_, ceiling_ns_));
  } else {
    std::atomic<int64_t> deadline{deadline_ns_};
    deadline_ns_ = move_deadline(deadline, now, window_ns_, ceiling_ns_);
  }
  // Said once a window at most.
  if (now < told_ns_ + window_ns_) return;
  told_ns_ = now;
  agent_log("RUN_CMD", LogLevel::Debug, "%s : still making progress, given %lld ms more.",
            peer_text(argv_.empty() ? std::string() : argv_[0]).c_str(), static_cast<long long>(window_ns_ / 1000000));
}

bool ToolProcess::past_deadline() {
  if (deadline_ns_ == 0 || monotonic_ns() < deadline_ns_) return false;
  look_at_work(true);
  return monotonic_ns() >= deadline_ns_;
}

int ToolProcess::look_in_ms(int left) const {
  if (window_ns_ == 0 || pid_ <= 0 || exited_) return left;
  const int64_t until = next_look_ns_ - monotonic_ns();
  const int look = until <= 0 ? 0 : static_cast<int>((until + 999999) / 1000000);
  return left < 0 || look < left ? look : left;
}

int ToolProcess::remaining_ms() const {
  int64_t until = deadline_ns_;
  if (exited_ && (until == 0 || drain_until_ns_ < until)) until = drain_until_ns_;
  if (until == 0) return -1;
  const int64_t left = until - monotonic_ns();
  return left <= 0 ? 0 : static_cast<int>((left + 999999) / 1000000);
}

bool ToolProcess::reap_if_exited() {
  if (pid_ <= 0 || exited_) return exited_;
  // WNOWAIT: seen, not reaped. The zombie keeps the id, so the group can
  // still be ended by it once the output is over or the deadline passes.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r != 0 || info.si_pid != pid_) return false;
  exited_ = true;
  // What it wrote is in the pipe already; a child it left holding the pipe
  // gets only a short while more.
  drain_until_ns_ = monotonic_ns() + static_cast<int64_t>(kToolDrainMs) * 1000000;
  return true;
}

void ToolProcess::settle() {
  if (pid_ <= 0) return;
  // Its zombie still holds the id: the group is the program's own. The
  // program was waited for: its status is what it exited with.
  if (exited_ && own_group_ && !detaching_) ::kill(-pid_, SIGKILL);
  forget_group();
  exit_status_ = wait_child(pid_);
  exited_ = true;
  pid_ = -1;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  close_reports();
}

void ToolProcess::end_within(int ms) {
  int64_t left = static_cast<int64_t>(ms) * 1000000;
  if (deadline_ns_ != 0) left = std::min(left, deadline_ns_ - monotonic_ns());
  (void)exited_within(static_cast<int>(std::max<int64_t>(0, (left + 999999) / 1000000)));
  end_now();
}

bool ToolProcess::exited_within(int ms) {
  const int64_t until = monotonic_ns() + static_cast<int64_t>(ms) * 1000000;
  while (pid_ > 0 && !reap_if_exited()) {
    const int64_t left = until - monotonic_ns();
    if (left <= 0) return false;
    const int left_ms = static_cast<int>(std::min<int64_t>((left + 999999) / 1000000, ms));
    // Without a descriptor for the program, its exit is looked at now and then.
    pollfd p{pidfd_, POLLIN, 0};
    ::poll(&p, 1, pidfd_ >= 0 ? left_ms : std::min(left_ms, 5));
  }
  return true;
}

void ToolProcess::leave() {
  if (pid_ <= 0) return;
  forget_group();
  pid_ = -1;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  close_reports();
  close_err();
}

void ToolProcess::end_now() {
  if (pid_ > 0) {
    // The group first: what the program started ends with it, also after
    // the program itself exited (its zombie, unreaped, keeps the id).
    // SIGKILL, which no program can ignore or catch.
    if (own_group_) ::kill(-pid_, SIGKILL);
    if (!exited_) ::kill(pid_, SIGKILL);
    forget_group();
    wait_child(pid_);
    pid_ = -1;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = -1;
  }
  close_reports();
  // What is there already is kept; nothing more is waited for.
  take_err();
  close_err();
}

int ToolProcess::late() {
  log_late(argv_);
  timed_out_ = true;
  end_now();
  return 0;
}

void ToolProcess::close_err() {
  if (err_pipe_ >= 0) ::close(err_pipe_);
  err_pipe_ = -1;
}

void ToolProcess::take_err() {
  if (err_pipe_ < 0) return;
  const int saved = errno;
  char buf[4096];
  // A pipe's worth at most: a writer as fast as this reader never keeps it here.
  for (int chunk = 0; chunk < 16; ++chunk) {
    const ssize_t n = ::read(err_pipe_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n <= 0) {
      close_err();
      break;
    }
    const std::size_t room = kToolErrorMax - std::min(kToolErrorMax, err_.size());
    err_.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  errno = saved;
}

void ToolProcess::finish_err() {
  const int saved = errno;
  const int64_t until = monotonic_ns() + static_cast<int64_t>(kToolDrainMs) * 1000000;
  for (;;) {
    take_err();
    const int64_t left = until - monotonic_ns();
    if (err_pipe_ < 0 || left <= 0) break;
    pollfd p{err_pipe_, POLLIN, 0};
    ::poll(&p, 1, static_cast<int>((left + 999999) / 1000000));
  }
  close_err();
  errno = saved;
}

int ToolProcess::wait() {
  // Seen exited while its output was read: its group ends now, then it is
  // reaped.
  if (pid_ > 0 && exited_) settle();
  if (pid_ <= 0) {
    finish_err();
    if (timed_out_) {
      errno = ETIMEDOUT;
      return 0;
    }
    if (console_gone_) {
      errno = ECONNRESET;
      return 0;
    }
    if (exited_) return status_result(exit_status_);
    if (exec_errno_ != 0) {
      const int r = exec_refused(argv_, exec_errno_);
      exec_errno_ = 0;
      return r;
    }
    errno = start_errno_ != 0 ? start_errno_ : ECHILD;
    return -1;
  }
  if (deadline_ns_ != 0) {
    for (;;) {
      siginfo_t info{};
      const int w = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
      if (w == 0 && info.si_pid == pid_) {
        exited_ = true;
        settle();
        finish_err();
        return status_result(exit_status_);
      }
      if (w < 0 && errno != EINTR) break;
      // One that runs while it works is looked at now and then.
      look_at_work(false);
      if (past_deadline()) {
        late();
        errno = ETIMEDOUT;
        return 0;
      }
      const int left = look_in_ms(remaining_ms());
      // Its error output is read meanwhile, so it never blocks on it.
      // Without a descriptor for the child its exit is looked at now and then.
      // The console's end ends the wait too.
      pollfd p[3] = {{pidfd_, POLLIN, 0}, {err_pipe_, POLLIN, 0}, {watched_console(), POLLRDHUP, 0}};
      ::poll(p, 3, pidfd_ >= 0 ? left : std::min(left, 5));
      if (p[1].revents != 0) take_err();
      if (p[2].revents != 0 && console_gone()) {
        finish_err();
        errno = ECONNRESET;
        return 0;
      }
    }
  }
  forget_group();
  const int status = wait_child(pid_);
  pid_ = -1;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  close_reports();
  finish_err();
  return status_result(status);
}

int ToolProcess::wait_fd(int fd, short events) {
  for (;;) {
    // The program's own exit is watched beside the descriptor: a child it
    // left behind may hold the pipe open long after it ended.
    reap_if_exited();
    look_at_work(false);
    const int left = look_in_ms(remaining_ms());
    const bool running = pid_ > 0 && !exited_;
    pollfd p[4] = {{fd, events, 0},
                   {running ? pidfd_ : -1, POLLIN, 0},
                   {err_pipe_, POLLIN, 0},
                   {watched_console(), POLLRDHUP, 0}};
    // Without a descriptor for the program, its exit is looked at now and then.
    const int timeout = running && pidfd_ < 0 && (left < 0 || left > 20) ? 20 : left;
    const int n = ::poll(p, 4, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (p[2].revents != 0) take_err();
    // Nobody to read the output any more: the program ends, its output with it.
    if (p[3].revents != 0 && console_gone()) return 0;
    if (p[0].revents != 0) {
      // Ready however often it is asked, yet never past the deadline: output
      // without end is cut off there, as is one a child left writes on.
      if (past_deadline()) return late();
      return 1;
    }
    if (n > 0 || remaining_ms() != 0) continue;
    // Ended in time, and its pipe stayed quiet past the drain: the output is over.
    if (exited_) return 0;
    if (!past_deadline()) continue;
    // Nothing in time: the program is late.
    return late();
  }
}

void ToolProcess::kill() { end_now(); }

}  // namespace kv
