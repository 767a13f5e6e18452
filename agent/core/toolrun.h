// The tool runner: the agent's command table (which program answers a
// console command, with which fixed arguments) and the ways of running
// a program for a handler, never through a shell:
//
//   run_tool_stream  its standard output goes to the console as the reply,
//                    line by line in acknowledged fragments, then FIN; a
//                    line starting "Error:" or "KORVANDEL: Error:" (any
//                    case) becomes the one failure reply instead;
//   run_tool         only its exit status counts;
//   run_tool_input   the same, with a text as its standard input.
//
// A handler that runs a tool:
//
//   std::string cmd;
//   if (find_tool_command(packet.cmd_id, cmd) <= 0) { ...reply 10019 / errno... }
//   append_tool_args(cmd, console_words);       // where the command takes any
//   return run_tool_stream(c, packet.cmd_id, cmd);   // replies itself
// or
//   const int r = run_tool(cmd);                // replies nothing
//   1: send_fin; -1: errno is the exit status (or the system's errno when
//   no process could be made); 0: not run to an exit status (signal, refused line).
//
// A command line is the program path and blank-separated fields; a field in
// double quotes may hold blanks (the quotes are dropped). Lines longer than
// 1023 characters or with more than 63 fields are refused, never cut.
//
// The child keeps standard output and error, reads standard input from
// /dev/null and inherits no other descriptor of the agent (the console's
// socket least of all). What the runner reads of a program is bounded: a
// streamed line is cut, gathered output has its limit, and of the error
// output only the start is kept (the rest is read and dropped).
//
// Every run but the update program's (ToolBound::kNone) has a deadline:
// deadline_ms, or tool_deadline_ms() when it is 0 (log_tool_deadline_ms()
// for the log and report tools). The program starts
// in a process group of its own; when it has not ended by then the whole
// group is killed (SIGKILL) and reaped, and the run answers 0 with errno
// ETIMEDOUT, as a program ended by a signal (one that ignores SIGTERM too:
// SIGKILL is all it gets). A program that ended in time is never counted as
// late: once it has exited, its pipe is read until it stays quiet for
// kToolDrainMs (a child it left may hold the pipe open) and the output ends
// there. Nothing is read past the deadline: output still coming then (from
// the program, or a child it left that writes without end) is cut off and
// the run is late. A streamed program's group is killed as its output ends,
// before the reply's FIN: one that closed its output and runs on never
// holds the session. A wait for a read program also ends it once the
// console's connection has gone (closed, or shut down as the session is
// ended); a program that changes state runs to its end (see the program
// table below).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/conn.h"

namespace kv {

// Where a row's program is.
inline constexpr int32_t kToolNone = 0;      // no program (the row only names the command)
inline constexpr int32_t kToolBin = 1;       // <KV_ROOT>/bin/<tool>
inline constexpr int32_t kToolSbin = 2;      // <KV_ROOT>/sbin/<tool>
inline constexpr int32_t kToolAbsolute = 3;  // tool is an absolute host path

struct ToolCommandRow {
  int32_t id;
  const char* name;
  int32_t kind;
  const char* tool;  // nullptr for kToolNone
  int32_t has_args;  // 1 when args follow the program
  const char* args;
};

inline constexpr std::size_t kToolCommandLineMax = 1023;  // characters of a command line
inline constexpr std::size_t kToolArgsMax = 63;           // fields of a command line
inline constexpr std::size_t kToolOutputLineMax = 1023;   // characters of a streamed line
inline constexpr std::size_t kToolErrorMax = 4096;        // bytes of error output kept (kToolKeepErr)
// ToolProcess::start's err_fd for a program whose error output the runner
// reads: the start of it is kept (error_output()), the rest dropped.
inline constexpr int kToolKeepErr = -2;
// The longest an outside program may run where a caller asks for the
// standard deadline.
inline constexpr int kToolDeadlineMs = 60000;

// The log and report tools read whole log files, with patterns from the
// console: theirs is longer.
inline constexpr int kLogToolDeadlineMs = 300000;
// How long the pipe of a program that has exited is still read.
inline constexpr int kToolDrainMs = 1000;

// How a program's deadline is kept. kFixed: it ends at its deadline.
// kWhileProgressing (a change whose work grows with its input: a tree's
// labels, a home's removal or move): it runs while it works, whatever the
// work, up to kToolProgressWindows deadlines in all. Its starter looks at it every
// quarter of its deadline; each time it worked since the look before, its
// deadline moves to one deadline from then. (A starter that cannot look,
// stopped or gone, is stood in for by the agent's watch once the deadline
// and the grace have passed: then a window ends at most two deadlines and
// the grace after the last work.) It works when it says so
// (a line on the pipe named to it as kProgressFdEnv: this system's own
// programs do) or when its process group moved in a sign any work moves:
// reads and writes, or the CPU time of each member and of the children it
// reaped. The first look only notes where it stands: what it did as it
// started is no work, so a program hung from its start ends at its first
// deadline, and one hung later one deadline (and a quarter at most) after
// its last work.
// kNone (the installation's update program, which may stop and replace the
// agent itself): no deadline and no row in the program table, so nothing
// of the agent ends it or what it starts; its starter only stops waiting.
// It leads a session of its own, so its starter's end never leaves its
// group orphaned in the agent's session (hung up when one is stopped).
enum class ToolBound { kFixed, kWhileProgressing, kNone };
inline constexpr int kToolProgressWindows = 60;

// kToolDeadlineMs; a build with the test seams may lower it through
// KV_TEST_TOOL_DEADLINE_MS (milliseconds), never raise it.
[[nodiscard]] int tool_deadline_ms();
// kLogToolDeadlineMs, lowered by the same seam.
[[nodiscard]] int log_tool_deadline_ms();

// The 81 rows and the terminating row (id 0).
std::span<const ToolCommandRow> tool_command_table();

// Looks cmd_id up and builds its command line into cmdline. The row index
// (1-80) when the row exists and its program is a regular file (cmdline is
// left as it was for a row without a program); 0 when the id has no row,
// and for 127; -1 when the program is missing (the system's errno) or not a
// regular file (errno 10019, agent table).
[[nodiscard]] int find_tool_command(int cmd_id, std::string& cmdline);
// The command line of row (see find_tool_command): 1, or -1 as there.
[[nodiscard]] int build_tool_command(int row, std::string& cmdline);
// The program path of a row: <KV_ROOT>/bin/ or /sbin/ and the tool, or the
// absolute path under the host root; "" for a row without a program.
std::string tool_program_path(const ToolCommandRow& row);

// A command line that runs program (quoted when its path holds a blank).
std::string tool_command_of(std::string_view program);
// Appends a blank and args (nothing for empty args).
void append_tool_args(std::string& cmdline, std::string_view args);
// A double-quoted field for a command line, so blanks in value do not split
// it. A value holding a double quote cannot be quoted: false.
[[nodiscard]] bool quote_tool_arg(std::string_view value, std::string& out);

// The argument vector of a command line: 1; 0 with errno E2BIG when the line
// is longer than 1023 characters or has more than 63 fields, or no
// tokenizer slot was free (errno EAGAIN), or the line is empty (EINVAL).
[[nodiscard]] int split_tool_command(std::string_view cmdline, std::vector<std::string>& argv);

// Runs the program and waits for it. 1 exit status 0; -1 with errno := the
// exit status for another one; -1 with errno 10019 (agent table) when the
// program could not be executed (the reason is logged), never an exit
// status; -1 with the system's errno when no process could be made; 0 when a signal ended
// it or the line was refused (errno E2BIG, EAGAIN, EINVAL as
// split_tool_command says). Never replies to the console.
// Past its deadline: 0 with errno ETIMEDOUT, the program's process group
// killed.
// keep_fd (when not -1): a descriptor it inherits and holds while it runs,
// such as a lock.
[[nodiscard]] int run_tool(std::string_view cmdline, int deadline_ms = 0, int keep_fd = -1);
// The same for an argument vector as it is (argv[0] the program's path):
// for arguments that come from outside and must stay one argument each.
[[nodiscard]] int run_tool(const std::vector<std::string>& argv, int deadline_ms = 0, ToolBound bound = ToolBound::kFixed,
                           int keep_fd = -1);
// The same for a program that starts something meant to outlive it (a
// daemon's start): what it leaves is not ended when it exits, only at the
// deadline while it still runs. With
// said, what it wrote to standard output and error (their start, as
// kToolKeepErr keeps it) goes there instead of the agent's own.
[[nodiscard]] int run_tool_detaching(const std::vector<std::string>& argv, int deadline_ms = 0,
                                     std::string* said = nullptr);
// The installation's update program (ToolBound::kNone: nothing of the agent
// ever ends it or what it starts), waited for at most wait_ms (the standard
// deadline when 0): run_tool's results when it ended by then; 2 when it
// still runs, left to its end (whoever inherits it reaps it).
[[nodiscard]] int run_tool_unended(const std::vector<std::string>& argv, int wait_ms = 0);

// Whatever a session starts ends with it. The agent makes a table, shared
// with the connection children it forks afterwards, of each running
// program's process group by the process that started it, with its
// deadline and its kind. A program that cannot be put in the table is not
// started. An update program (ToolBound::kNone) has no row.
//
// Two kinds, from the command the session serves (the command table's
// changes-state mark, set_programs_change_state): a program whose output is
// the reply (a read, a stream) ends with its session however the session
// ends: by the session itself on its stop signal, by a program's wait once
// the console's connection has gone, by the agent as it reaps a session
// that ended otherwise (kill -9). A program that changes state (a label, a
// list, an account, the firewall) is never cut short by the session's end:
// it runs to its end within its own deadline, only its reply is lost. So
// does a detaching program (run_tool_detaching), and what it started and
// left when it ended runs on.
//
// The deadline is kept by the starter's wait and, past a grace of
// kToolDrainMs, by the agent (watch_program_deadlines), which no stopped or
// killed session can hold up; after the agent's stop, by end_programs_left.
inline constexpr int kProgramTableRows = 256;
void install_program_table();
// Rows of the table in use (by running programs).
[[nodiscard]] int program_table_rows_in_use();
// The command now served changes state: the programs it starts from now on
// run to their end when the session ends (see above). Nothing waits for
// the session itself: a takeover or a stop ends it within its own bound.
void set_programs_change_state(bool changes);
[[nodiscard]] int64_t tool_monotonic_ns();
// On the stop of the session pid (its own signal handler, forget false):
// SIGKILL to the group of every read program it started and has not reaped
// yet; its change programs run on. Async-signal-safe without forget.
// With forget (pid has ended and clears nothing itself any more): its read
// programs' groups are killed and their rows cleared; its change programs
// are left to their deadline under the agent's watch, but one whose leader
// is stopped (it can make no progress) is killed. A group whose leader's id
// another process has taken since is left alone.
void end_programs_of(pid_t pid, bool forget = false);
// The agent's watch: every program past its deadline and the grace is
// killed with its group, whatever its starter is doing, and the rows of a
// dead starter's programs that have ended are cleared. The milliseconds
// until it should look again (at most 1000).
int watch_program_deadlines();
// At the agent's stop, after its sessions ended, in a process the agent
// leaves for it (the stop does not wait): waits while programs left by them
// run within their deadlines (watched), then kills what is left.
void end_programs_left();
// The console's connection of this session (-1: none): a wait for a read
// program that finds it closed or shut down ends the program at once.
void set_tool_console_fd(int fd);

// One program started and waited for later, for code that runs programs
// side by side: start, then wait for run_tool's results (those of a
// program that could not be started included). A program not waited for
// is ended with SIGKILL and reaped by kill or the destructor, with its
// process group. The group is also ended when the deadline passes, and
// when wait() finds it exited: whatever it started ends with it, even a
// child that outlived it. Only a program started with detaching (a
// daemon's start) may leave what it started. Once the program
// has exited it is kept unreaped (a zombie) until then, so its id, which
// names its group, cannot name another process's group meanwhile.
class ToolProcess {
 public:
  ToolProcess() = default;
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;
  // argv as it is; standard input from in_fd (/dev/null when -1), standard
  // output and error on out_fd and err_fd (the agent's when -1; err_fd
  // kToolKeepErr: read by the runner while it waits, and out_fd
  // kToolKeepErr beside it: into the same text); a deadline in
  // milliseconds from now (the standard one when deadline_ms is 0). True
  // when it runs.
  bool start(const std::vector<std::string>& argv, int in_fd = -1, int out_fd = -1, int err_fd = -1,
             int deadline_ms = 0);
  // For the next start: what the program starts is left when it exits.
  void set_detaching(bool detaching) { detaching_ = detaching; }
  // For the next start: how its deadline is kept (kFixed unless set).
  void set_bound(ToolBound bound) { bound_ = bound; }
  void set_inherited_fd(int fd) { keep_fd_ = fd; }
  // run_tool's results; 0 with errno ETIMEDOUT once the deadline passed,
  // 0 with ECONNRESET when the console went first (the program ended).
  [[nodiscard]] int wait();
  // Waits until fd is ready for events (poll) within the deadline: 1
  // ready; 0 with timed_out() the deadline passed first, or fd was still
  // ready at the deadline (the program is then ended and reaped, and wait()
  // answers ETIMEDOUT); 0 without it the program exited and fd stayed
  // quiet for kToolDrainMs (its output is over, and wait() answers its
  // status); -1 poll failed (errno).
  [[nodiscard]] int wait_fd(int fd, short events);
  // The group ended and the program reaped now: its output is over.
  void end_with_output() { end_now(); }
  // The program has at most ms (and its deadline) to exit; then, exited or
  // not, its group is ended and it is reaped.
  void end_within(int ms);
  // Whether it has exited (or never ran) within ms; then wait() answers.
  [[nodiscard]] bool exited_within(int ms);
  // Let go without being ended or reaped: it runs on, and whoever inherits
  // it reaps it.
  void leave();
  void kill();
  [[nodiscard]] bool running() const { return pid_ > 0 && !exited_; }
  [[nodiscard]] bool timed_out() const { return timed_out_; }
  // With kToolKeepErr: the first kToolErrorMax bytes of the program's error
  // output read so far (all of it once wait() returned).
  const std::string& error_output() const { return err_; }

 private:
  // Ends the program (its group when it has one of its own) and reaps it.
  void end_now();
  // The console's connection, while a wait for the program looks at it
  // (what a detaching program starts may outlive its console), else -1.
  [[nodiscard]] int watched_console() const;
  // The console's connection has gone: the program is ended (true).
  [[nodiscard]] bool console_gone();
  // Its entry in the program table left, while the unreaped program still
  // holds its id: just before it is reaped.
  void forget_group();
  // A program that runs while it works, when a look at it is due (force:
  // now): its deadline moves on (within its ceiling, also in its table
  // row) when it worked since the look before; a deadline the agent's
  // watch moved on is taken over.
  void look_at_work(bool force);
  // Its deadline has passed, even after a last look at its work.
  [[nodiscard]] bool past_deadline();
  // left (milliseconds to wait, -1 none) cut to the next look at its work.
  int look_in_ms(int left) const;
  // What it said on its report pipe since the last look (drained): true
  // when anything.
  [[nodiscard]] bool said_it_worked();
  void close_reports();
  // Milliseconds left before the deadline, or before the end of the drain
  // once the program exited (0 when past it); -1 without one.
  [[nodiscard]] int remaining_ms() const;
  // Notes that the program has exited (exited_), leaving it unreaped so
  // its group's id stays its own: exited_.
  bool reap_if_exited();
  // The program has exited or is to be waited for: its group ended when
  // the runner read its output (only while its exit is known, the id still
  // held), then it is reaped; its status in exit_status_.
  void settle();
  // Past the deadline (or past the output: ended in time): 0 with
  // timed_out(), the program ended and reaped.
  int late();
  // The error output read so far (without blocking, a bounded amount); the
  // pipe closed at its end.
  void take_err();
  // The rest of the error output of a program that has ended, until its
  // end or kToolDrainMs of quiet; then the pipe is closed.
  void finish_err();
  void close_err();

  std::vector<std::string> argv_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int exec_errno_ = 0;
  int start_errno_ = 0;
  bool own_group_ = false;
  int keep_fd_ = -1;  // inherited by the next start
  bool detaching_ = false;  // what it starts is meant to outlive it
  bool changes_ = false;    // started for a command that changes state
  bool timed_out_ = false;
  bool console_gone_ = false;
  int table_entry_ = -1;  // in the program table, while its group is live
  bool exited_ = false;  // seen exited (its zombie kept while pid_ > 0); exit_status_ once reaped
  int exit_status_ = 0;
  int err_pipe_ = -1;  // kToolKeepErr: the read end of its error output
  std::string err_;
  int64_t deadline_ns_ = 0;     // CLOCK_MONOTONIC; 0: none
  ToolBound bound_ = ToolBound::kFixed;
  int64_t window_ns_ = 0;       // kWhileProgressing: the deadline given at the start
  int64_t ceiling_ns_ = 0;      // kWhileProgressing: no window past this
  uint64_t progress_ = 0;       // what the program had done when last looked at (without a table row)
  int64_t next_look_ns_ = 0;    // kWhileProgressing: when it is next looked at
  int64_t told_ns_ = 0;         // when the log last said it still works
  int reports_ = -1;            // kWhileProgressing: the read end of its report pipe
  int64_t drain_until_ns_ = 0;  // once exited_
};

// Runs the program (argv as it is) with input as its standard input, and
// gathers the start of its standard error (at most kToolErrorMax bytes) into
// err. 1 exit status 0; -1 with errno := the exit status for another one,
// 10019 as run_tool when it could not be executed, or the system's errno when
// it could not be started; 0 when a signal ended it (or, past deadline_ms,
// errno ETIMEDOUT).
[[nodiscard]] int run_tool_input(const std::vector<std::string>& argv, std::string_view input, std::string& err,
                   int deadline_ms = 0);

// Runs the program and gathers its standard output into out (at most max
// bytes; a program that writes more is ended and the run refused with
// errno EFBIG). Results as run_tool; out is empty after a run past its
// deadline.
[[nodiscard]] int run_tool_output(std::string_view cmdline, std::string& out, std::size_t max, int deadline_ms = 0);

// Runs the program with its standard output streamed to the console as the
// reply to cmd_id. 1 the reply ended with FIN (also after the console's
// stop); 0 an error line or a missing acknowledgement was answered with a
// text reply; -1 the program could not be started (answered "%s : %s" with
// message 10040 and the reason); -2/-3 the connection failed. A program
// past deadline_ms is ended and the reply ends with that text reply, the
// reason ETIMEDOUT (0).
[[nodiscard]] int run_tool_stream(Connection& c, int cmd_id, std::string_view cmdline, int deadline_ms = 0);
// The same for an argument vector as it is (argv[0] the program's path),
// refused like a command line when the line it makes is too long
// (tool_line_fits).
[[nodiscard]] int run_tool_stream(Connection& c, int cmd_id, const std::vector<std::string>& argv, int deadline_ms = 0);
// The command line argv makes (its elements joined by blanks) holds at most
// 1023 characters and 63 fields.
[[nodiscard]] bool tool_line_fits(const std::vector<std::string>& argv);

// The text after the prefix of an error line ("Error:" or "KORVANDEL:
// Error:", compared without regard to case), or nullopt-like false.
[[nodiscard]] bool tool_error_line(std::string_view line, std::string_view& rest);

}  // namespace kv
