// The runs whose input or output the agent handles: input from memory,
// output gathered or streamed to a console.
#include "core/toolrun.h"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "core/agentlog.h"
#include "core/messages.h"
#include "core/wire.h"
#include "kv/fileutil.h"

namespace kv {
namespace {

constexpr std::string_view kErrorPrefix = "Error:";
constexpr std::string_view kKvErrorPrefix = "KORVANDEL: Error:";

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ::strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

int exec_failed(Connection& c, int err) {
  agent_log("RUN_CMD", LogLevel::Debug, "%s : %s", message_text_en(msg::kExecFailed), error_text_en(AgentCode(err)));
  const int r = send_message(c, "%s : %s", message_text_session(msg::kExecFailed), error_text(AgentCode(err)));
  return r == 1 ? -1 : r;
}

}  // namespace

int run_tool_input(const std::vector<std::string>& argv, std::string_view input, std::string& err, int deadline_ms) {
  err.clear();
  if (argv.empty() || argv.size() > kToolArgsMax) {
    errno = argv.empty() ? EINVAL : E2BIG;
    return -1;
  }
  // The input is a memory file, not a pipe: the program reads all of it at
  // its own pace and no write of ours can block on it.
  UniqueFd in(::memfd_create("kvtool-in", MFD_CLOEXEC));
  if (in.get() < 0) return -1;
  for (std::size_t done = 0; done < input.size();) {
    const ssize_t n = ::write(in.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<std::size_t>(n);
  }
  if (::lseek(in.get(), 0, SEEK_SET) != 0) return -1;
  ToolProcess p;
  p.start(argv, in.get(), -1, kToolKeepErr, deadline_ms);
  const int r = p.wait();
  err = p.error_output();
  return r;
}

int run_tool_output(std::string_view cmdline, std::string& out, std::size_t max, int deadline_ms) {
  out.clear();
  std::vector<std::string> argv;
  if (split_tool_command(cmdline, argv) != 1) return 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  UniqueFd read_end(fds[0]);
  ToolProcess p;
  const bool started = p.start(argv, -1, fds[1], -1, deadline_ms);
  ::close(fds[1]);
  if (!started) return p.wait();
  bool too_much = false;
  char buf[4096];
  while (p.wait_fd(read_end.get(), POLLIN) == 1) {
    const ssize_t n = ::read(read_end.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max) {
      too_much = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Closing the pipe first: a program with more to say gets SIGPIPE.
  read_end.reset();
  const int r = p.wait();
  if (too_much || p.timed_out()) out.clear();
  if (too_much) {
    errno = EFBIG;
    return 0;
  }
  return r;
}

bool tool_error_line(std::string_view line, std::string_view& rest) {
  for (std::string_view prefix : {kErrorPrefix, kKvErrorPrefix}) {
    if (starts_with_nocase(line, prefix)) {
      rest = line.substr(prefix.size());
      return true;
    }
  }
  return false;
}

int run_tool_stream(Connection& c, int cmd_id, std::string_view cmdline, int deadline_ms) {
  std::vector<std::string> argv;
  if (split_tool_command(cmdline, argv) != 1) return exec_failed(c, errno);
  return run_tool_stream(c, cmd_id, argv, deadline_ms);
}

namespace {

// The program's output line by line (with its newline), each read within
// the program's deadline. A line longer than kToolOutputLineMax is one line
// all the same: its start, cut and ended with a newline; the rest up to its
// newline is dropped, so no tail of it is ever taken for a line of its own
// (an error line or a row).
class ToolLines {
 public:
  ToolLines(int fd, ToolProcess& p) : fd_(fd), p_(p) {}
  // 1 a line in line; 0 the output ended; -1 the program was late.
  int next(std::string& line) {
    for (;;) {
      const std::size_t nl = buf_.find('\n', pos_);
      if (skipping_) {
        skipping_ = nl == std::string::npos;
        pos_ = skipping_ ? buf_.size() : nl + 1;
      }
      const std::size_t have = buf_.size() - pos_;
      if (!skipping_) {
        const std::size_t end = buf_.find('\n', pos_);
        if (end != std::string::npos && end - pos_ < kToolOutputLineMax) return take(end - pos_ + 1, line);
        if (have >= kToolOutputLineMax) {
          take(kToolOutputLineMax - 1, line);
          line += '\n';
          skipping_ = true;
          return 1;
        }
        if (eof_ && have > 0) return take(have, line);
      }
      if (eof_) return 0;
      if (p_.wait_fd(fd_, POLLIN) != 1) return p_.timed_out() ? -1 : 0;
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.erase(0, pos_);
      pos_ = 0;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int take(std::size_t n, std::string& line) {
    line.assign(buf_, pos_, n);
    pos_ += n;
    return 1;
  }
  int fd_;
  ToolProcess& p_;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool skipping_ = false;  // the rest of a cut line
};

}  // namespace

int run_tool_stream(Connection& c, int cmd_id, const std::vector<std::string>& argv, int deadline_ms) {
  if (argv.empty()) return exec_failed(c, EINVAL);
  if (!tool_line_fits(argv)) return exec_failed(c, E2BIG);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return exec_failed(c, errno);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // A program that cannot be executed gives no output: an empty reply.
  ToolProcess p;
  if (!p.start(argv, -1, write_end.get(), -1, deadline_ms)) {
    (void)p.wait();  // only for its errno
    if (errno != static_cast<int>(AgentError::kInvalidCommandFile)) return exec_failed(c, errno);
  }
  write_end.reset();
  // The reply is over (an error line, a stop, no acknowledgement, the
  // deadline). Closing the pipe first: a program with more to say gets
  // SIGPIPE. One that runs on quietly gets a short while to end, then its
  // group is ended: it never holds the session until its deadline.
  auto end = [&](int result) {
    read_end.reset();
    p.end_within(kToolDrainMs);
    return result;
  };

  ReplyStream reply(c, cmd_id, {.stop_ends = true, .ack_text_period = true});
  ToolLines lines(read_end.get(), p);
  std::string line;
  for (;;) {
    const int got = lines.next(line);
    if (got < 0) {
      // The program is ended already; the reply ends with the reason.
      const int r = exec_failed(c, ETIMEDOUT);
      return end(r == -1 ? 0 : r);
    }
    if (got == 0) break;
    std::string_view text(line);
    std::string_view reason;
    if (tool_error_line(text, reason)) {
      const std::string why(reason);
      agent_log("RUN_CMD", LogLevel::Debug, "%s : %.*s", message_text_en(msg::kExecFailed),
                static_cast<int>(why.find_last_not_of('\n') + 1), why.c_str());
      const int r = send_message(c, "%s : %s", message_text_session(msg::kExecFailed), why.c_str());
      return end(r == 1 ? 0 : r);
    }
    const int r = reply.add(text);
    if (r == ReplyStream::kStopped) return end(1);
    if (r != 1) return end(r);
  }
  // The output is over: so is the program, with whatever it started, before
  // the FIN. One that closed its output and runs on never holds the session.
  read_end.reset();
  p.end_with_output();
  return end(reply.finish());
}

}  // namespace kv
