// A stand-in for the log daemon in tests, built as a program named kvlogd:
// it detaches (the starting process returns once the pid file is written),
// writes its pid to <KV_ROOT>/etc/kvlogd.pid (holding its lock), waits for SIGTERM (SIGHUP and
// SIGUSR1 are taken and ignored), removes the pid file and ends. A second
// copy refuses to start while the first runs.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "kv/reza.h"

namespace {

bool running_copy(const std::string& pid_file) {
  std::ifstream in(pid_file);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return std::getline(comm, name) && name == "kvlogd";
}

// Held open under a write lock for the daemon's life, as the daemon does.
bool write_pid_file(const std::string& pid_file) {
  const int fd = ::open(pid_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  struct flock fl{};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_SETLK, &fl) != 0 || ::ftruncate(fd, 0) != 0) return false;
  const std::string text = std::to_string(::getpid()) + "\n";
  return ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

int main() {
  if (kv::reza_get_root() != 1) {
    std::fprintf(stderr, "kvlogd: no installation root\n");
    return 1;
  }
  const std::string pid_file = std::string(kv::kv_root_buffer()) + "/etc/kvlogd.pid";
  if (running_copy(pid_file)) return 1;

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return 1;
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child > 0) {
    ::close(ready[1]);
    char c = 0;
    return ::read(ready[0], &c, 1) == 1 ? 0 : 1;
  }

  ::close(ready[0]);
  ::setsid();
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    if (null > 2) ::close(null);
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGUSR1);
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  if (!write_pid_file(pid_file)) ::_exit(1);
  if (::write(ready[1], "k", 1) != 1) ::_exit(1);
  ::close(ready[1]);

  int sig = 0;
  do {
    if (::sigwait(&set, &sig) != 0) break;
  } while (sig == SIGHUP || sig == SIGUSR1);
  ::unlink(pid_file.c_str());
  return 0;
}
