// Stand-in for the suite's firewall control program, installed as
// <KV_ROOT>/sbin/fwcontrol. It drives iptables under KV_SYSROOT (the host's
// /sbin/iptables when that is unset), so a throwaway root without an
// sbin/iptables counts as "not installed" and leaves the host alone.
//
//   pkgcheck  0 when iptables, iptables-save and iptables-restore are there
//   start     the saved filter table loaded (when there is one); running
//   reload    the same as start
//   stop      INPUT and OUTPUT flushed; not running
//   status    0 while running
//   save      the filter table saved for the next start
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
#include <cstring>
#include <ctime>
#include <string>

extern char** environ;

namespace {

std::string g_sys;

std::string host(const char* path) { return g_sys + path; }

// Runs the program with its arguments (ended by a null), its standard
// output on out (inherited when -1): true when it exits 0.
bool run(const std::string& program, const char* const* args, int out = -1) {
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return false;
  if (out >= 0) ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  const char* argv[8] = {program.c_str()};
  for (int i = 0; args[i] != nullptr && i < 6; ++i) argv[i + 1] = args[i];
  pid_t pid = -1;
  const int e = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, const_cast<char* const*>(argv), environ);
  ::posix_spawn_file_actions_destroy(&actions);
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

int start(const std::string& ipt, const std::string& saved, const std::string& lock) {
  if (regular(saved)) {
    const char* args[] = {saved.c_str(), nullptr};
    if (!run(ipt + "-restore", args)) return 1;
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
  const char* input[] = {"-F", "INPUT", nullptr};
  const char* output[] = {"-F", "OUTPUT", nullptr};
  if (!run(ipt, input) || !run(ipt, output)) return 1;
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
