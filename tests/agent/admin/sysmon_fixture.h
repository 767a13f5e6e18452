// What the monitoring tests share: a fixture root with the module pointed
// at it, stand-ins for the host commands it runs (fixed output, in the
// sysroot), and stand-ins for the monitoring product's daemons.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "admin/sysmon.h"
#include "e2e_wait.h"
#include "fixture_root.h"
#include "kv/procstat.h"

namespace kv::test {

inline const std::string kDaemonStandin = std::string(KV_BINARY_DIR) + "/tests/sysmon_daemon_standin";

// ps output: its heading and n process lines, the CPU share falling.
inline std::string ps_output(int n) {
  std::string out = "USER       RSS STAT %CPU %MEM COMMAND\n";
  for (int i = 0; i < n; ++i) {
    char line[160];
    std::snprintf(line, sizeof line, "root     %5d Ss   %4.1f  0.1 /usr/sbin/daemon%02d --opt\n", 1000 + i,
                  50.0 - i * 0.5, i);
    out += line;
  }
  return out;
}

inline const char* const kMpstatOutput =
    "Linux 6.1.0 (vm) \t12/13/26 \t_x86_64_\t(8 CPU)\n\n"
    "20:06:38     CPU    %usr   %nice    %sys %iowait    %irq   %soft  %steal  %guest  %gnice   %idle\n"
    "20:06:39     all   68.50    0.00   31.25    0.00    0.00    0.12    0.00    0.00    0.00    0.12\n"
    "20:06:40     all   75.62    0.00   24.25    0.12    0.00    0.00    0.00    0.00    0.00    0.00\n"
    "Average:     all   72.06    0.00   27.75    0.06    0.00    0.06    0.00    0.00    0.00    0.06\n";
inline const char* const kFreeOutput =
    "               total        used        free      shared  buff/cache   available\n"
    "Mem:        24682156     4154844     6285240       12128    14655408    20527312\n"
    "Swap:        2097148       10240     2086908\n";
inline const char* const kUptimeOutput = " 20:06:40 up  2:59,  0 user,  load average: 0.10, 0.20, 0.30\n";
inline const char* const kDfOutput =
    "Filesystem     1K-blocks    Used Available Use% Mounted on\n"
    "/dev/sda1       10000000 5000000   5000000  50% /\n"
    "tmpfs             100000       0    100000   0% /dev/shm\n"
    "/dev/sdb1       20000000 1000000  19000000   5% /data\n";

// A fixture root that the module uses as its root, with the host commands
// replaced by scripts that print fixed output.
class SysmonRoot {
 public:
  SysmonRoot() {
    fx.activate();
    sysmon_set_root(1, fx.kv_root());
    sysmon_last_error(0, nullptr);
    for (const char* d : {"/bin", "/usr", "/usr/bin"}) ::mkdir(fx.sys_path(d).c_str(), 0755);
    set_tool("/bin/ps", ps_output(50));
    set_tool("/bin/df", kDfOutput);
    set_tool("/usr/bin/uptime", kUptimeOutput);
    set_tool("/usr/bin/mpstat", kMpstatOutput);
    set_tool("/usr/bin/free", kFreeOutput);
  }
  // The host command abs prints output.
  void set_tool(const std::string& abs, const std::string& output) {
    const std::string data = fx.base() + "/out" + std::to_string(++outputs_);
    write_file(data, output);
    write_file(fx.sys_path(abs), "#!/bin/sh\nexec cat '" + data + "'\n", 0755);
  }
  void remove_tool(const std::string& abs) { ::unlink(fx.sys_path(abs).c_str()); }
  // The host's own program in place of the stand-in.
  void use_host_tool(const std::string& abs, const std::string& host) {
    remove_tool(abs);
    if (::symlink(host.c_str(), fx.sys_path(abs).c_str()) != 0) throw std::runtime_error("symlink");
  }
  std::string conf(const std::string& name) const { return fx.kv_path("conf", name); }

  FixtureRoot fx;

 private:
  int outputs_ = 0;
};

// The module's last error text ("" when none).
inline std::string sysmon_error_text() {
  char text[1024] = {};
  SysmonErrorRecord rec;
  rec.text = text;
  sysmon_last_error(1, &rec);
  return text;
}

// A stand-in daemon at <KV_ROOT>/sbin/<name>, started by its full path:
// as an orphan (its parent then is process 1) or as a child of the test;
// as a program, or as a script that the stand-in runs as its interpreter
// (its argv[0] then is the stand-in, argv[1] the script).
class StandinDaemon {
 public:
  StandinDaemon(const FixtureRoot& fx, const std::string& name, bool orphan, bool script = false)
      : path_(fx.kv_path("sbin", name)), orphan_(orphan) {
    if (script)
      write_file(path_, "#!" + kDaemonStandin + "\n", 0755);
    else
      write_file(path_, read_file(kDaemonStandin), 0755);
    if (!orphan) {
      pid_ = ::fork();
      if (pid_ == 0) {
        ::execl(path_.c_str(), path_.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
    } else {
      int fds[2];
      if (::pipe(fds) != 0) throw std::runtime_error("pipe");
      const pid_t middle = ::fork();
      if (middle == 0) {
        const pid_t p = ::fork();
        if (p == 0) {
          ::execl(path_.c_str(), path_.c_str(), static_cast<char*>(nullptr));
          ::_exit(127);
        }
        (void)!::write(fds[1], &p, sizeof p);
        ::_exit(0);
      }
      ::close(fds[1]);
      if (::read(fds[0], &pid_, sizeof pid_) != sizeof pid_) pid_ = -1;
      ::close(fds[0]);
      ::waitpid(middle, nullptr, 0);
    }
    if (pid_ <= 0) throw std::runtime_error("stand-in daemon not started");
  }
  ~StandinDaemon() {
    ::kill(pid_, SIGKILL);
    if (!orphan_) ::waitpid(pid_, nullptr, 0);
  }
  StandinDaemon(const StandinDaemon&) = delete;
  StandinDaemon& operator=(const StandinDaemon&) = delete;

  // Listening for SIGHUP.
  bool ready() const {
    return eventually([&] { return ::access((path_ + ".ready").c_str(), F_OK) == 0; });
  }
  // Its parent is process 1 (false where a subreaper adopts orphans).
  bool adopted_by_init() const {
    return eventually([&] {
      ProcStat st;
      return read_proc_stat(pid_, st) == 1 && st.ppid == 1;
    });
  }
  std::string signals() const {
    return ::access((path_ + ".signals").c_str(), F_OK) == 0 ? read_file(path_ + ".signals") : "";
  }
  bool got_hup() const {
    return eventually([&] { return signals() == "HUP\n"; });
  }
  pid_t pid() const { return pid_; }

 private:
  std::string path_;
  bool orphan_;
  pid_t pid_ = -1;
};

}  // namespace kv::test
