/*
 * Runs kvad for tests, either to its end with run_kvad() or as a long-lived agent with
 * KvadLauncher. Both go through spawn(), which forks and execs kvad with the fixture's environment
 * and its output in files, and wait_for(), which polls waitpid. A launcher writes the agent's
 * configuration, takes a free port, and counts kvad as up once /proc/sysvipc/shm lists a segment
 * whose creator is kvad's pid. On a bind failure it retries with a new port. The helpers that
 * follow read /proc to find segments and zombie children.
 */
#include "kvad_launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef KV_BINARY_DIR
#error "KV_BINARY_DIR must name the build directory"
#endif

namespace kv::test {
namespace {

constexpr const char* kKvad = KV_BINARY_DIR "/agent/kvad";
constexpr int kStartWaitMs = 30000;  // sanitized builds start slowly
constexpr int kStopWaitMs = 10000;

// fork + execv of kvad with the fixture's environment; standard output and
// error to the given files.
pid_t spawn(const FixtureRoot& fx, const std::vector<std::string>& args, const std::string& out_path,
            const std::string& err_path, const std::vector<std::string>& extra_env = {}) {
  std::vector<std::string> argv_s = {"kvad"};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  // kvad gets exactly this environment, the fixture's plus extra_env, and nothing of the test's
  // own.
  std::vector<std::string> env_s = fx.env();
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t owner = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    // A test that dies without its destructors must not leave the agent running.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would ever come, so the child
    // gives up.
    if (::getppid() != owner) ::_exit(127);
    // The signal mask survives fork and exec, so one the test process blocked would otherwise stay
    // blocked in kvad.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = ::open("/dev/null", O_RDONLY);
    // Each spawn truncates the files, so they hold only this run's output.
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Exit 126 marks files that could not be opened, apart from 127 for a failed exec.
    if (in < 0 || out < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execve(kKvad, argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// waitpid for at most ms milliseconds: the status, or nullopt.
std::optional<int> wait_for(pid_t pid, int ms) {
  // With ms 30000 this polls about 3001 times, 10 ms apart, before it gives up.
  for (int waited = 0;; waited += 10) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    // A failed waitpid, such as ECHILD, yields status -1, which exit_code() turns into -1.
    if (r < 0) return -1;
    if (waited >= ms) return std::nullopt;
    sleep_ms(10);
  }
}

// A death by signal gives -1, as a failed waitpid does.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

void write_agent_conf(const FixtureRoot& fx, int port, const std::string& kv_conf_extra) {
  write_file(fx.kv_path("conf", "kvopt.conf"), "SecureLogDir\t" + fx.kv_path("logs") +
                                                   "\nSecureLogSize\t10\nSecureLogFileCount\t5\nModulePending\tN\n",
             0600);
  write_file(fx.kv_path("conf", "kv.conf"), "SERVER_PORT\t" + std::to_string(port) + "\nDIR_IPF_BAK\t" +
                                                fx.kv_path("conf") + "/ipfbak\nIPF_CONF\tKVFW.Dat\n" + kv_conf_extra,
             0600);
  write_file(fx.kv_path("conf", "kvlogd.conf"),
             "MaxLogSize\t1000000\nMaxLogFileCount\t3\nSyslogPath\t" + fx.sys_path("/var/log/messages") + "\n",
             0600);
}

int free_tcp_port() {
  // Binding to port 0 lets the kernel pick a free port; once the socket closes, another process
  // can take it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_ANY);
  sa.sin_port = 0;
  socklen_t len = sizeof sa;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(sa.sin_port);
}

KvadRun run_kvad(const FixtureRoot& fx, const std::vector<std::string>& args, int timeout_s) {
  // Separate from the launcher's kvad.out and kvad.err, so a run and a launcher can share one
  // fixture.
  const std::string out_path = fx.base() + "/kvad.run.out";
  const std::string err_path = fx.base() + "/kvad.run.err";
  pid_t pid = spawn(fx, args, out_path, err_path);
  KvadRun run;
  auto status = wait_for(pid, timeout_s * 1000);
  // On a timeout kvad is killed and reaped, and status stays -1.
  if (!status) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  } else {
    run.status = exit_code(*status);
  }
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

KvadLauncher::KvadLauncher(const FixtureRoot& fx, std::vector<std::string> extra_args, bool keep_conf,
                           std::vector<std::string> extra_env)
    : fx_(fx) {
  err_path_ = fx.base() + "/kvad.err";
  // Up to three ports are tried, in case a chosen port is taken before kvad binds it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_tcp_port();
    // kv.conf names another port: -p must replace it.
    if (!keep_conf) write_agent_conf(fx, port_ == 5002 ? 5003 : 5002);
    std::vector<std::string> args = {"-d", "-s", "-p", std::to_string(port_)};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    pid_ = spawn(fx, args, fx.base() + "/kvad.out", err_path_, extra_env);
    for (int waited = 0; waited < kStartWaitMs; waited += 10) {
      // Ready once kvad has created its own segment, found by creator pid.
      if (auto id = shm_segment_of(pid_)) {
        shmid_ = *id;
        return;
      }
      int status = 0;
      // An early exit ends this attempt; the check below decides whether a new port is worth
      // trying.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      sleep_ms(10);
    }
    // Still running after kStartWaitMs but without a segment: it is stopped, and the test gets its
    // standard error.
    if (pid_ > 0) {
      stop();
      throw std::runtime_error("kvad did not come up: " + err());
    }
    // The port may have been taken between choosing and binding it.
    if (err().find("Bind") == std::string::npos) throw std::runtime_error("kvad ended at start: " + err());
  }
  // Reached only when all three attempts ended with a bind failure.
  throw std::runtime_error("kvad found no free port: " + err());
}

KvadLauncher::~KvadLauncher() {
  if (pid_ > 0) stop();
}

std::string KvadLauncher::err() const { return read_file(err_path_); }

int KvadLauncher::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  // kvad gets up to kStopWaitMs to end on its own before it is killed.
  auto status = wait_for(pid_, kStopWaitMs);
  int code = -1;
  if (!status) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  } else {
    code = exit_code(*status);
  }
  if (shmid_ >= 0 && code != 0) ::shmctl(shmid_, IPC_RMID, nullptr);  // never leak a killed agent's table
  pid_ = -1;
  return code;
}

// The segment stays, so a test can see what a crashed agent leaves behind.
void KvadLauncher::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<int> shm_segment_of(pid_t pid) {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  // The first line holds the column names; each later line starts with key, shmid, perms, size and
  // cpid.
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ss(line);
    long key = 0, shmid = 0, size = 0, cpid = 0;
    std::string perms;
    // Lines that do not parse are skipped.
    if (!(ss >> key >> shmid >> perms >> size >> cpid)) continue;
    // The first segment this pid created is returned.
    if (cpid == pid) return static_cast<int>(shmid);
  }
  return std::nullopt;
}

bool shm_segment_exists(int shmid) {
  shmid_ds ds{};
  return ::shmctl(shmid, IPC_STAT, &ds) == 0;
}

std::vector<pid_t> zombie_children(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long child = std::strtol(e->d_name, &end, 10);
    // Only the all-digit entries of /proc are processes.
    if (end == e->d_name || *end != '\0') continue;
    std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
    // "pid (name) S ppid ...": the name may hold blanks and ')'.
    std::size_t close = stat.rfind(')');
    // After ')' come a blank, the state letter and a blank: with "12 (x) Z 7", ')' sits at 5, the
    // state at 7 and ppid from 9.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == pid && state == 'Z') out.push_back(static_cast<pid_t>(child));
  }
  ::closedir(d);
  return out;
}

}  // namespace kv::test
