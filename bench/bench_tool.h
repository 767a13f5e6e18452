// What the tool benchmarks share: a throwaway installation (sysroot with
// /etc/.reza, the KV_ROOT tree with kvopt.conf and kvlogd.conf) and a
// runner that starts a built tool in it with its output thrown away.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <ftw.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace kv::bench {

inline void write_text(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size()) std::abort();
  std::fclose(f);
}

class BenchRoot {
 public:
  // securelog_files: the SecureLog file count of kvopt.conf (1 to 10).
  explicit BenchRoot(int securelog_files = 1) {
    char tmpl[] = "/tmp/kvtoolbench.XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    sys = dir + "/sys";
    root = dir + "/kv";
    slog = dir + "/slog";
    for (const std::string& d : {sys, sys + "/etc", sys + "/dev", root, root + "/conf", root + "/logdbs",
                                 root + "/logdbs/dbs", slog})
      ::mkdir(d.c_str(), 0755);
    write_text(sys + "/etc/.reza", "KV_ROOT\t\t" + root + "\n");
    write_text(root + "/conf/kvopt.conf",
               "SecureLogDir\t" + slog + "\nSecureLogSize\t100\nSecureLogFileCount\t" +
                                          std::to_string(securelog_files) + "\nModulePending\tN\n");
    write_text(root + "/conf/kvlogd.conf", "MaxLogSize 2000000000\nMaxLogFileCount 1\n");
  }
  ~BenchRoot() {
    ::nftw(
        dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  BenchRoot(const BenchRoot&) = delete;
  BenchRoot& operator=(const BenchRoot&) = delete;

  std::string kmod_socket() const { return dir + "/kmod.sock"; }
  // Where the programs' output goes.
  std::string out() const { return dir + "/out"; }
  std::vector<std::string> env() const {
    return {"KV_SYSROOT=" + sys, "KV_SYSLOG_FILE=" + dir + "/syslog", "KV_KMOD_SOCK=" + kmod_socket(), "TZ=UTC",
            "LANG=C", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  }

  std::string dir, sys, root, slog;
};

// Runs args[0] with args and env (an empty env: this process's), standard
// input from in_fd (or /dev/null), standard output into out_path (a file,
// not /dev/null: grep stops at its first match when it writes there). With
// a parent_name, the program runs under a parent process of that name. The
// exit status, or -1.
inline int run_quiet(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& out_path, int in_fd = -1, const char* parent_name = nullptr) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in_fd >= 0 ? in_fd : null, 0);
    ::dup2(out >= 0 ? out : null, 1);
    if (parent_name != nullptr) {
      ::prctl(PR_SET_NAME, parent_name);
      const pid_t child = ::fork();
      if (child == 0) {
        ::execve(argv[0], argv.data(), env.empty() ? environ : envp.data());
        ::_exit(127);
      }
      int st = 0;
      ::waitpid(child, &st, 0);
      ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 126);
    }
    ::execve(argv[0], argv.data(), env.empty() ? environ : envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#ifdef KV_BINARY_DIR
// The module stand-in on the root's socket, set to state ("0" stopped, "1"
// running): its pid, or -1 when it never answered.
inline pid_t start_kmod(const BenchRoot& root, const char* state) {
  const std::string kmodd = std::string(KV_BINARY_DIR) + "/platform/kmod/kvkmodd";
  const std::string ctl = std::string(KV_BINARY_DIR) + "/platform/kmod/kvkmodctl";
  const std::string sock = root.kmod_socket();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(kmodd.c_str(), "kvkmodd", "--socket", sock.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return -1;
  for (int i = 0; i < 100; ++i) {
    if (run_quiet({ctl, "--socket", sock, "state", state}, {}, root.out()) == 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return -1;
}
#endif

}  // namespace kv::bench
