#include "tool_launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "kv/kmod_records.h"
#include "kv/label.h"

#ifndef KV_BINARY_DIR
#error "KV_BINARY_DIR must name the build directory"
#endif

namespace kv::test {
namespace {

// A run still going after this is killed, and its status comes back as -1.
constexpr auto kRunDeadline = std::chrono::seconds(120);

// The master is made non-blocking, so drain on it returns false at once when the tool has written
// nothing.
void open_pty(int& master, std::string& path) {
  master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) throw std::runtime_error("no pty");
  path = ::ptsname(master);
  ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
}

// A program that waits for an answer has just shown a prompt: its
// terminal (or its standard output) ends in the prompt's end and nothing
// came after.
bool waits_at_prompt(const std::string& text, size_t& answered_at, const std::string& end) {
  // answered_at holds the text's size at the last answer, so one prompt is answered once:
  // "Password: " (10 bytes) with answered_at 0 gives true and sets 10; the next poll without new
  // output gives false.
  if (!text.ends_with(end) || text.size() == answered_at) return false;
  answered_at = text.size();
  return true;
}

// Reads what is there; false at the end (or nothing to read).
bool drain(int fd, std::string& into) {
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // End of file, EAGAIN on the non-blocking master and errors all give false alike.
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// Returns only through _exit(127) when execve fails; the tool sees env and nothing inherited.
[[noreturn]] void exec_tool(const std::string& path, const ToolCall& call, const std::vector<std::string>& env) {
  std::vector<std::string> args;
  args.push_back(call.argv0.empty() ? path : call.argv0);
  args.insert(args.end(), call.args.begin(), call.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(path.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

}  // namespace

std::string tool_path(const std::string& name) { return std::string(KV_BINARY_DIR) + "/tools/" + name; }

ToolEnv::ToolEnv() {
  fx.activate();
  ::mkdir(securelog_dir().c_str(), 0755);
  write_file(fx.kv_path("conf", "kvopt.conf"),
             "SecureLogDir\t" + securelog_dir() + "\nSecureLogSize\t1\nSecureLogFileCount\t3\nModulePending\tN\n");
  open_pty(console_.master, console_.path);
  open_pty(other_.master, other_.path);
  // The tools find the console pty through the fixture's /dev/tty1.
  if (::symlink(console_.path.c_str(), fx.sys_path("/dev/tty1").c_str()) != 0)
    throw std::runtime_error("cannot link the console");
  kmod.emplace(fx);
  kmod->set_state(kModRunning);
  label_self(plabel_pack(kRoleSO, 1, 1));
}

ToolEnv::~ToolEnv() {
  ::close(console_.master);
  ::close(other_.master);
}

void ToolEnv::label_self(int label) const {
  if (_sys_set_plabel(::getpid(), label) != 0) throw std::runtime_error("cannot label the test process");
}

std::vector<std::string> ToolEnv::securelog_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(securelog_dir() + "/kvlog.01"));
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

const ToolEnv::Pty* ToolEnv::stdin_tty(const ToolCall& call) const {
  const Pty* tty = call.in == ToolStdin::kConsole ? &console_ : call.in == ToolStdin::kOtherTty ? &other_ : nullptr;
  if (tty != nullptr) {
    std::string stale;
    // Output left on the pty by an earlier tool is discarded, so prompt detection sees only this
    // tool's.
    while (drain(tty->master, stale)) {
    }
  }
  return tty;
}

pid_t ToolEnv::spawn(const std::string& tool, const ToolCall& call, const Pty* tty, int out_fd, int err_fd) const {
  const std::string path = tool_path(tool);
  std::vector<std::string> env = fx.env();
  env.insert(env.end(), call.extra_env.begin(), call.extra_env.end());
  const pid_t test_pid = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // When the test process died before PR_SET_PDEATHSIG took hold, the child would outlive it, so
    // it leaves instead.
    if (::getppid() != test_pid) ::_exit(127);
    ::setsid();
    // Opened by a session leader without a terminal: it becomes the
    // controlling terminal, which the password prompts use.
    int in = tty != nullptr ? ::open(tty->path.c_str(), O_RDWR) : ::open("/dev/null", O_RDONLY);
    // Exit codes 127 down to 123 tell the setup failures apart from the tool's own status.
    if (in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Without a parent name or label the tool replaces this child; otherwise this child becomes
    // that parent, forks the tool and passes on its exit status (123 when a signal ended it).
    if (call.parent_name.empty() && call.parent_label < 0) exec_tool(path, call, env);
    if (!call.parent_name.empty()) ::prctl(PR_SET_NAME, call.parent_name.c_str());
    if (call.parent_label >= 0 && _sys_set_plabel(::getpid(), call.parent_label) != 0) ::_exit(125);
    pid_t child = ::fork();
    if (child == 0) exec_tool(path, call, env);
    int st = 0;
    if (child < 0 || ::waitpid(child, &st, 0) != child) ::_exit(124);
    ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 123);
  }
  return pid;
}

pid_t ToolEnv::start(const std::string& tool, const ToolCall& call, int out_fd) const {
  return spawn(tool, call, stdin_tty(call), out_fd, out_fd);
}

ToolResult ToolEnv::run(const std::string& tool, ToolCall call) const {
  ToolResult res;
  const Pty* tty = stdin_tty(call);
  int out[2], err[2];
  // O_CLOEXEC keeps these ends out of the tool; dup2 onto 1 and 2 clears the flag on those copies.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  const pid_t pid = spawn(tool, call, tty, out[1], err[1]);
  ::close(out[1]);
  ::close(err[1]);

  size_t answered = 0, tty_mark = 0, out_mark = 0;
  bool out_open = true, err_open = true, exited = false;
  int st = 0;
  const auto deadline = std::chrono::steady_clock::now() + kRunDeadline;
  // Runs until both pipes are at their end and the child is reaped.
  while (out_open || err_open || !exited) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    // A descriptor of -1 is ignored by poll when there is no terminal.
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {tty ? tty->master : -1, POLLIN, 0}};
    ::poll(fds, 3, 20);
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
      const size_t had = res.out.size();
      out_open = drain(out[0], res.out);
      if (call.on_output && res.out.size() != had) call.on_output(res.out);
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) err_open = drain(err[0], res.err);
    if (tty != nullptr && (fds[2].revents & POLLIN)) drain(tty->master, res.tty);
    // A prompt counts whether it came on the terminal or on standard output.
    if (tty != nullptr && (waits_at_prompt(res.tty, tty_mark, call.prompt_end) || waits_at_prompt(res.out, out_mark, call.prompt_end))) {
      termios t{};
      if (::tcgetattr(tty->master, &t) == 0 && (t.c_lflag & ECHO)) res.echo_off_at_prompts = false;
      if (answered < call.answers.size()) {
        if (call.on_answer) call.on_answer(answered);
        std::string line = call.answers[answered] + "\n";
        (void)!::write(tty->master, line.data(), line.size());
        ++answered;
      } else if (call.eof_after) {
        // The terminal's own end-of-file character, or 4 when it has none; each later prompt gets
        // another.
        const char eof = static_cast<char>(t.c_cc[VEOF] ? t.c_cc[VEOF] : 4);
        (void)!::write(tty->master, &eof, 1);
        ++answered;
      }
    }
    if (!exited && ::waitpid(pid, &st, WNOHANG) == pid) exited = true;
  }
  if (!exited) ::waitpid(pid, &st, 0);
  if (tty != nullptr) drain(tty->master, res.tty);
  ::close(out[0]);
  ::close(err[0]);
  // -1 when the tool was killed by the deadline or ended by a signal.
  res.status = exited && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

}  // namespace kv::test
