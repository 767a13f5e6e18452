// Runs the real administration tools the way an officer does: in a
// throwaway root with its own module stand-in, on a console that is a pty
// linked as the sysroot's /dev/tty1 (the tools compare device numbers), with
// the test process as the officer's shell (labelled SO, level 1).
#pragma once

#include <sys/types.h>

#include <optional>
#include <functional>
#include <string>
#include <vector>

#include "fixture_root.h"
#include "kmod_launcher.h"

namespace kv::test {

// Where the tool's standard input comes from.
enum class ToolStdin {
  kConsole,  // the pty linked as /dev/tty1 (also the controlling terminal)
  kOtherTty,  // another pty (also the controlling terminal)
  kNull,      // /dev/null, no controlling terminal
};

struct ToolCall {
  std::vector<std::string> args{};
  ToolStdin in = ToolStdin::kConsole;
  // One answer per prompt (the terminal or standard output ending in
  // " : "); after the last, with eof_after, every further prompt gets an
  // end of input.
  std::vector<std::string> answers{};
  bool eof_after = false;
  // What a prompt ends with on the terminal or standard output.
  std::string prompt_end = " : ";
  std::string argv0{};  // empty: the program's path
  // The tool's parent: the test process itself, unless one of these asks
  // for a parent of its own with that process name and / or label.
  std::string parent_name{};
  int parent_label = -1;
  std::vector<std::string> extra_env{};
  // Called with the standard output gathered so far whenever more arrived,
  // before a prompt there is answered.
  std::function<void(const std::string&)> on_output{};
  // Called with the answer's index just before it is given.
  std::function<void(size_t)> on_answer{};
};

struct ToolResult {
  int status = -1;  // exit status; -1 when it did not exit
  std::string out;  // standard output
  std::string err;  // standard error
  std::string tty;  // what the terminal showed
  bool echo_off_at_prompts = true;
};

// The program's path in the build tree.
std::string tool_path(const std::string& name);

class ToolEnv {
 public:
  // A root with the module stand-in running, the console pty, a SecureLog
  // directory in kvopt.conf, and this process labelled SO / level 1 / 1.
  ToolEnv();
  ~ToolEnv();

  FixtureRoot fx;
  std::optional<KmodLauncher> kmod;

  ToolResult run(const std::string& tool, ToolCall call) const;
  // Starts the tool with its standard output and standard error on out_fd,
  // which the caller reads (or leaves unread), and returns at once: the
  // tool's pid, for the caller to wait on. Prompts are not answered.
  pid_t start(const std::string& tool, const ToolCall& call, int out_fd) const;
  ToolResult run(const std::string& tool) const { return run(tool, ToolCall{}); }
  ToolResult run(const std::string& tool, std::vector<std::string> args) const {
    return run(tool, ToolCall{.args = std::move(args)});
  }

  // The SecureLog file's lines.
  std::vector<std::string> securelog_lines() const;
  std::string securelog_dir() const { return fx.base() + "/slog"; }
  // Marks the test process with a label (packed ProcessLabel).
  void label_self(int label) const;
  // The module stand-in gone: "not loaded".
  void unload() { kmod.reset(); }

 private:
  struct Pty {
    int master = -1;
    std::string path;
  };
  // The tool's process, its standard streams set up (tty: the terminal of
  // its standard input, or nullptr for /dev/null).
  pid_t spawn(const std::string& tool, const ToolCall& call, const Pty* tty, int out_fd, int err_fd) const;
  const Pty* stdin_tty(const ToolCall& call) const;

  Pty console_;
  Pty other_;
};

}  // namespace kv::test
