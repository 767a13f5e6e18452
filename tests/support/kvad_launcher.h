// A private kvad for one test: the agent's configuration files written into
// a fixture root, `kvad -d -s -p PORT` started on a free port with the
// fixture's environment (its own module stand-in socket included), ready
// once its session table exists, stopped with SIGTERM.
//
// Agents never share a session table: each makes its own private segment.
// The launcher finds its agent's segment by the creator pid in
// /proc/sysvipc/shm, which is also how a test looks at the slots.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture_root.h"

namespace kv::test {

// What a finished kvad run left.
struct KvadRun {
  int status = -1;  // exit status, or -1 when killed by a signal
  std::string out;  // standard output
  std::string err;  // standard error
};

// conf/kvopt.conf (SecureLog in <KV_ROOT>/logs), conf/kv.conf with port and
// extra lines, conf/kvlogd.conf.
void write_agent_conf(const FixtureRoot& fx, int port, const std::string& kv_conf_extra = "");

// A TCP port nobody listens on right now (>= 1024).
int free_tcp_port();

// Runs kvad with args in the fixture's environment and waits for it to end
// (at most timeout_s seconds, then it is killed).
KvadRun run_kvad(const FixtureRoot& fx, const std::vector<std::string>& args, int timeout_s = 30);

class KvadLauncher {
 public:
  // Writes the configuration (unless keep_conf; its SERVER_PORT is not the
  // port chosen) and starts kvad -d -s -p <port> plus extra_args, with
  // extra_env ("NAME=value") added to the fixture's environment; throws
  // when it does not come up.
  explicit KvadLauncher(const FixtureRoot& fx, std::vector<std::string> extra_args = {}, bool keep_conf = false,
                        std::vector<std::string> extra_env = {});
  ~KvadLauncher();
  KvadLauncher(const KvadLauncher&) = delete;
  KvadLauncher& operator=(const KvadLauncher&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  int shmid() const { return shmid_; }
  // What kvad wrote to standard error so far (its log lines with -d -s).
  std::string err() const;

  // SIGTERM, then the exit status (-1 when it had to be killed).
  int stop();
  // SIGKILL (a crash), reaped: nothing of the agent itself runs any more.
  void kill();

 private:
  const FixtureRoot& fx_;
  int port_ = 0;
  pid_t pid_ = -1;
  int shmid_ = -1;
  std::string err_path_;
};

// The id of the segment whose creator is pid, if there is one.
std::optional<int> shm_segment_of(pid_t pid);
// True when a segment with that id exists.
bool shm_segment_exists(int shmid);
// Children of pid that are zombies.
std::vector<pid_t> zombie_children(pid_t pid);

}  // namespace kv::test
