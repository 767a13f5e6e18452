// Stand-in for the suite's firewall control program, installed as
// <KV_ROOT>/sbin/fwcontrol. It drives iptables under KV_SYSROOT (the host's
// /sbin/iptables when that is unset), so a throwaway root without an
// sbin/iptables counts as "not installed" and leaves the host alone.
//
//   pkgcheck  0 when iptables, iptables-save and iptables-restore are there
//   start     the agent's chains (KVIN, KVOUT) of the saved table loaded with
//             "iptables-restore --noflush", and their jumps put at the top of
//             INPUT and OUTPUT where missing; running. Into a filter table that
//             holds nothing at all (a boot) the whole saved table is loaded.
//   reload    the same as start
//   stop      the agent's chains emptied (their jumps stay in place); not
//             running
//   status    0 while running
//   save      the filter table saved for the next start
//
// Start, reload and stop touch only the agent's chains and the jumps to
// them: other programs' chains and rules stay as they are live. This is the
// model of a control program the agent counts on, written down in
// agent/firewall/fwstopped.h: a change here is a change there.
//
// Running means the lock file /var/lock/subsys/iptables exists; the saved
// table is /etc/sysconfig/iptables (both under KV_SYSROOT). The save is
// written beside it, synced and renamed into place, one save at a time (the
// lock of .iptables_lock beside it, waited for at most 5 s), so a crash or a
// second save never leaves a partial table for the next start.
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

std::string g_sys;

std::string host(const char* path) { return g_sys + path; }

// Runs the program with its arguments (ended by a null), its standard
// output on out and its standard input from in (inherited when -1): true
// when it exits 0. input, when given, is written to in_write first (the
// other end of in), which is closed then.
bool run(const std::string& program, const char* const* args, int out = -1, int in = -1, int in_write = -1,
         std::string_view input = {}) {
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  if (out >= 0) ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (in >= 0) ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (in_write >= 0) ::posix_spawn_file_actions_addclose(&actions, in_write);
  const char* argv[8] = {program.c_str()};
  for (int i = 0; args[i] != nullptr && i < 6; ++i) argv[i + 1] = args[i];
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (in >= 0) ::close(in);
  if (in_write >= 0) {
    // A program that stops reading ends the input; its exit status tells.
    for (std::size_t done = 0; e == 0 && done < input.size();) {
      const ssize_t n = ::write(in_write, input.data() + done, input.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in_write);
  }
  if (e != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// mkdir -p: every missing directory of path made (0755).
bool make_dirs(const std::string& path) {
  for (std::size_t p = 1; p <= path.size(); ++p) {
    if (p < path.size() && path[p] != '/') continue;
    const std::string dir = path.substr(0, p);
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string dir_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

int pkgcheck(const std::string& ipt) {
  for (const char* s : {"", "-save", "-restore"})
    if (::access((ipt + s).c_str(), X_OK) != 0) return 1;
  return 0;
}

// The program's standard output, or false when it does not exit 0.
bool capture(const std::string& program, const char* const* args, std::string& out) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::close(p[0]);
    ::close(p[1]);
    return false;
  }
  ::posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
  const char* argv[8] = {program.c_str()};
  for (int i = 0; args[i] != nullptr && i < 6; ++i) argv[i + 1] = args[i];
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(p[1]);
  out.clear();
  char buf[16384];
  for (;;) {
    const ssize_t n = e == 0 ? ::read(p[0], buf, sizeof buf) : 0;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  if (e != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool read_whole(const std::string& path, std::string& out) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buf[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

constexpr const char* kChains[][2] = {{"INPUT", "KVIN"}, {"OUTPUT", "KVOUT"}};

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t p = 0; p < text.size();) {
    std::size_t e = text.find('\n', p);
    if (e == std::string_view::npos) e = text.size();
    out.push_back(text.substr(p, e - p));
    p = e + 1;
  }
  return out;
}

// Whether a filter table (iptables-save's text) holds nothing: no rule, no
// chain of a program, every built-in chain accepting.
bool empty_table(std::string_view table) {
  for (const std::string_view line : lines_of(table)) {
    if (line.starts_with("-")) return false;
    if (line.starts_with(":") && line.find(" ACCEPT ") == std::string_view::npos) return false;
  }
  return true;
}

// The agent's chains of the saved table as restore input for --noflush
// (each chain it declares emptied or made, then its rules), and the chains.
std::string agent_part(std::string_view saved, std::vector<std::string>& chains) {
  std::string decls, rules;
  bool filter = false;
  for (const std::string_view line : lines_of(saved)) {
    if (line.starts_with("*")) filter = line == "*filter";
    if (!filter) continue;
    for (const auto& c : kChains) {
      const std::string name = c[1];
      if (line.starts_with(":" + name + " ")) {
        decls += ":" + name + " - [0:0]\n";
        chains.push_back(name);
      } else if (line.starts_with("-A " + name + " ") || line == "-A " + name) {
        rules.append(line).append("\n");
      }
    }
  }
  return "*filter\n" + decls + rules + "COMMIT\n";
}

// The agent's chains of the saved table loaded, the rest of the live table
// as it is; each jump put at the top where it is missing.
bool load_agent_chains(const std::string& ipt, const std::string& table) {
  std::vector<std::string> chains;
  const std::string input = agent_part(table, chains);
  if (chains.empty()) return true;
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  const char* args[] = {"--noflush", nullptr};
  if (!run(ipt + "-restore", args, -1, in[0], in[1], input)) return false;
  for (const auto& c : kChains) {
    bool declared = false;
    for (const std::string& chain : chains) declared = declared || chain == c[1];
    if (!declared) continue;
    const char* check[] = {"-C", c[0], "-j", c[1], nullptr};
    const char* insert[] = {"-I", c[0], "1", "-j", c[1], nullptr};
    if (!run(ipt, check) && !run(ipt, insert)) return false;
  }
  return true;
}

int start(const std::string& ipt, const std::string& saved, const std::string& lock) {
  if (regular(saved)) {
    std::string live, table;
    const char* save_args[] = {"-t", "filter", nullptr};
    if (!capture(ipt + "-save", save_args, live)) return 1;
    if (empty_table(live)) {
      const char* args[] = {saved.c_str(), nullptr};
      if (!run(ipt + "-restore", args)) return 1;
    } else if (!read_whole(saved, table) || !load_agent_chains(ipt, table)) {
      return 1;
    }
  }
  if (!make_dirs(dir_of(lock))) return 1;
  // Never through a link or onto a FIFO planted at the lock's name.
  const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  struct stat st {};
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return ok ? 0 : 1;
}

int stop(const std::string& ipt, const std::string& lock) {
  // The jumps stay where they stand: an empty chain passes every packet on,
  // and the next start refills it in its place.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  bool ok = true;
  for (const auto& c : kChains) {
    const char* list[] = {"-n", "-L", c[1], nullptr};
    if (!run(ipt, list, null)) continue;
    const char* flush[] = {"-F", c[1], nullptr};
    ok = run(ipt, flush) && ok;
  }
  if (null >= 0) ::close(null);
  if (!ok) return 1;
  return ::unlink(lock.c_str()) == 0 || errno == ENOENT ? 0 : 1;
}

constexpr int kSaveLockWaitMs = 5000;

// The saves' lock: a 0600 file of our own beside the table (a directory any
// user can open would let anybody hold every save up), waited for until a
// deadline. The locked descriptor, or -1.
int lock_saves(int dfd, const std::string& name) {
  const int fd = ::openat(dfd, ("." + name + "_lock").c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  for (int waited = 0;; waited += 10) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    if ((errno != EWOULDBLOCK && errno != EINTR) || waited >= kSaveLockWaitMs) break;
    const timespec pause{0, 10 * 1000000L};
    ::nanosleep(&pause, nullptr);
  }
  ::close(fd);
  return -1;
}

int save(const std::string& ipt, const std::string& saved) {
  const std::string dir = dir_of(saved);
  if (!make_dirs(dir)) return 1;
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return 1;
  const std::string name = saved.substr(dir.size() + 1), tmp = name + ".tmp";
  // One save at a time: the fixed temporary is cleared and written under the lock.
  const int lock = lock_saves(dfd, name);
  bool ok = lock >= 0 && (::unlinkat(dfd, tmp.c_str(), 0) == 0 || errno == ENOENT);
  const int fd = ok ? ::openat(dfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
  if (fd >= 0) {
    const char* args[] = {"-t", "filter", nullptr};
    ok = run(ipt + "-save", args, fd) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::renameat(dfd, tmp.c_str(), dfd, name.c_str()) == 0;
    if (ok) ::fsync(dfd);
    if (!ok) ::unlinkat(dfd, tmp.c_str(), 0);
  } else {
    ok = false;
  }
  if (lock >= 0) ::close(lock);
  ::close(dfd);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A restore that stops reading its input fails by its exit status.
  std::signal(SIGPIPE, SIG_IGN);
  if (const char* sys = std::getenv("KV_SYSROOT"); sys != nullptr) g_sys = sys;
  const std::string ipt = host("/sbin/iptables"), lock = host("/var/lock/subsys/iptables"),
                    saved = host("/etc/sysconfig/iptables");
  const std::string action = argc == 2 ? argv[1] : "";
  if (action == "pkgcheck") return pkgcheck(ipt);
  if (action == "start" || action == "reload") return start(ipt, saved, lock);
  if (action == "stop") return stop(ipt, lock);
  if (action == "status") return regular(lock) ? 0 : 1;
  if (action == "save") return save(ipt, saved);
  std::fputs("usage: fwcontrol pkgcheck|start|stop|status|reload|save\n", stderr);
  return 2;
}
