// What the agent's unit tests share: the agent's process-wide values pointed
// at a fixture root for one test and put back after it, a console client on
// the other end of a socket pair, and a process with a name of the test's
// choosing.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>

#include "console_client.h"
#include "core/agentlog.h"
#include "core/agentstate.h"
#include "core/auth.h"
#include "core/config.h"
#include "core/conn.h"
#include "core/loginguard.h"
#include "core/messages.h"
#include "core/session.h"
#include "fixture_root.h"
#include "kv/errors.h"
#include "kv/smtp.h"

namespace kv::test {

// Activates fx and, while it lives, points the agent at it: its KV_ROOT and
// log lines to the fixture's syslog file, in English, with no session slot,
// no login failures counted and no pause after a failed login (a test of
// the pause sets KV_LOGIN_DELAY_MS itself). Afterwards the agent's state and
// configuration are what they were, and the rest is reset again.
class AgentEnv {
 public:
  explicit AgentEnv(FixtureRoot& fx) {
    fx.activate();
    state_ = agent_state();
    config_ = agent_config();
    agent_state().log_output = kLogToSyslog;
    agent_config().kv_root = fx.kv_root();
    ::setenv("KV_LOGIN_DELAY_MS", "0", 1);
    reset();
  }
  ~AgentEnv() {
    agent_state() = state_;
    agent_config() = config_;
    ::unsetenv("KV_LOGIN_DELAY_MS");
    reset();
  }
  AgentEnv(const AgentEnv&) = delete;
  AgentEnv& operator=(const AgentEnv&) = delete;

 private:
  static void reset() {
    set_session_language(kLangEnglish);
    set_own_session_slot(-1);
    reset_login_failures();
    login_guard_clear();
    set_alert_mail_port(kSmtpPort);
  }

  AgentState state_;
  AgentConfig config_;
};

// The agent's end of a socket pair as a Connection in the given transport
// mode, and a console client (5-second reads) on the other end.
struct ConsolePair {
  explicit ConsolePair(int mode = kTransPlain, const uint8_t* key = nullptr, const uint8_t* iv = nullptr) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    conn_init(agent, mode);
    agent.fd = sv[0];
    console = std::make_unique<ConsoleClient>(sv[1], mode, key, iv);
    console->set_timeout(5);
  }
  ~ConsolePair() {
    if (agent.fd >= 0) ::close(agent.fd);
  }
  ConsolePair(const ConsolePair&) = delete;
  ConsolePair& operator=(const ConsolePair&) = delete;

  // The text of the next message, which must be a text reply; "<none>" when
  // nothing came.
  std::string text_reply() {
    auto m = console->recv();
    if (!m) return "<none>";
    EXPECT_EQ(m->cmd_id, ConsoleClient::kText) << m->payload;
    return m->payload;
  }
  // True when the next message is a FIN.
  bool fin() {
    auto m = console->recv();
    return m && m->cmd_id == ConsoleClient::kFin;
  }

  Connection agent;
  std::unique_ptr<ConsoleClient> console;
};

// A child process whose command name is name (a copy of sleep under that
// name, sleeping 30 seconds); ended and reaped with the object. The
// constructor returns once the copy runs, so the name is there at once.
class NamedProcess {
 public:
  // With held_file, it holds a write lock on that file (made when missing)
  // for its life, as a daemon holds its pid file.
  NamedProcess(const FixtureRoot& fx, const std::string& name, const std::string& held_file = "") {
    const std::string prog = fx.base() + "/" + name;
    write_file(prog, read_file("/bin/sleep"), 0755);
    // The exec closes the pipe's write end: its end of file says the copy runs.
    int exec_done[2];
    if (::pipe2(exec_done, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      if (!held_file.empty()) {
        // Kept open through the exec: the lock stays with the process.
        const int fd = ::open(held_file.c_str(), O_RDWR | O_CREAT, 0644);
        struct flock fl{};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        if (fd < 0 || ::fcntl(fd, F_SETLK, &fl) != 0) {
          (void)!::write(exec_done[1], "x", 1);
          ::_exit(127);
        }
      }
      ::execl(prog.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
      const char failed = 'x';
      (void)!::write(exec_done[1], &failed, 1);
      ::_exit(127);
    }
    ::close(exec_done[1]);
    char failed = 0;
    ssize_t n;
    do {
      n = ::read(exec_done[0], &failed, 1);
    } while (n < 0 && errno == EINTR);
    ::close(exec_done[0]);
    if (n != 0) {
      end();
      throw std::runtime_error("cannot run " + prog);
    }
  }
  ~NamedProcess() { end(); }
  NamedProcess(const NamedProcess&) = delete;
  NamedProcess& operator=(const NamedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Kills and reaps it (its pid then names no process): the signal that
  // ended it, SIGKILL unless another had ended it first (0 when it exited or
  // was ended before).
  int end() {
    if (ended_) return 0;
    ended_ = true;
    ::kill(pid_, SIGKILL);
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFSIGNALED(status)) return 0;
    return WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

}  // namespace kv::test
