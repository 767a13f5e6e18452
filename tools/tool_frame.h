// The frame every administration tool is built on: the start-up steps in
// their fixed order, the version banner, the agent mode (-x), the fatal
// error line and the SecureLog entry of a change tool.
//
// A tool is one source file with a ToolInfo and an option routine:
//
//   int secgroupdel_options(int argc, char** argv) { ...; return 0; }
//
//   int main(int argc, char** argv) {
//     static constexpr kv::tool::ToolInfo info{.name = "secgroupdel", .version = {3, 0, 3}};
//     return kv::tool::run(info, argc, argv, secgroupdel_options);
//   }
//
// run() performs, in this order:
//   1. name check   the base name of argv[0] must equal info.name exactly;
//                   otherwise "<argv[0]> is not an understood name." in the
//                   info's form and exit info.name_status (1 by default).
//   2. access       info.access (below); a refusal exits 1 with
//                   "<name>: Permission denied" (or info.refusal_text).
//   3. root         KV_ROOT from /etc/.reza ("Cannot open ..." / "Cannot
//                   get $KV_ROOT on ...", exit 1) before any database.
//   4. paths        mls_init_paths() when info.mls_paths, sudb_init_paths()
//                   when info.su_paths.
//   5. SecureLog    securelog_init_default() when info.securelog; success
//                   turns the tool's SecureLog entries on, a failure only
//                   turns them off.
//   6. options      the routine's result is the exit status (low 8 bits,
//                   so -1 is 255).
// A tool whose Part departs from this order calls the step functions below
// itself, after begin(info) has recorded who it is.
//
// Access (the caller is the officer's shell, the parent process):
//   kType1      standard input is the console (/dev/tty1, by device number)
//               and either the module runs and the parent has role SO and
//               level 1, or the module does not run and the euid is 0.
//   kType2      the console, the module running and the parent SO/level 1:
//               every caller is refused while the module is stopped.
//   kBootstrap  kType2, except while the module is not loaded: then only
//               the real uid 0, and only while the database named by
//               info.bootstrap_db (0 users, 1 categories) and its backup
//               are both missing (first set-up).
//   kNone       no check; kOwn: the tool checks after begin() itself.
// With info.agent_mode, argv[1] exactly "-x" (not "-xa", not a later
// argument) selects the agent-caller check instead: the module running and
// the parent SO/level 1 (module stopped: real uid 0), and the parent
// process named "kvad". The agent runs tools directly (fork/execv), so the
// tool's parent is the agent itself.
//
// Output held under locks: from the moment the tool takes its first list
// lock (or another lock the library counts, kv/pf.h pf_locks_held) until it
// has left the last, standard output and standard error go to memory, and
// are written once the lock is left (begin() sets this up). A tool that ends
// inside a lock lets its locks go first (its descriptors are closed), then
// the held text is written. So a console that stops reading never keeps the
// agent's or another tool's writers out of a list. A tool never reads its
// input (standard input, a template, a prompt's answer) while it holds a
// lock: a question asked then would not be seen.
//
// Output: everything goes to standard output, in English. A refusal of the
// tool's own goes through fail() ("KORVANDEL: <text>", exit 1); a failure
// whose reason is in errno through err_fatal() (kv/errors.h), which adds
// the library's or the system's text for errno. A change tool prints its
// result line with result(), which also writes the SecureLog entry (level
// Info, the tool's name as the source) - but not in agent mode: the agent
// logs the console's command itself, so an entry of the tool's own would
// log the change twice. In agent mode a tool prints
// its rows only: no header, no page header, no totals; a field of outside
// text goes through row_field() and each row through print_row(), so that
// no text a user or a login attempt controls can split a row or end the
// agent's listing.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kv/textutil.h"

namespace kv::tool {

struct Version {
  int major = 0;
  int minor = 0;
  int patch = 0;
};

enum class Access { kNone, kType1, kType2, kBootstrap, kOwn };

// How a name mismatch is reported.
enum class NameMessage {
  kReport,      // err_report("%s is not an understood name.\n") (most tools)
  kReportBare,  // err_report("%s is not an understood name.")
  kPlain,       // printf("%s is not an understood name.\n")
  kErrorPlain,  // printf("Error: %s is not an understood name.\n")
};

struct ToolInfo {
  const char* name = "";
  Version version;
  bool name_check = true;
  NameMessage name_message = NameMessage::kReport;
  int name_status = 1;
  Access access = Access::kType2;
  int bootstrap_db = 0;               // kBootstrap: 0 security users, 1 categories
  bool agent_mode = false;            // argv[1] "-x" selects the agent-caller check
  const char* refusal_text = nullptr;  // printed as is instead of "<name>: Permission denied"
  bool mls_paths = true;
  bool su_paths = false;
  bool securelog = true;
};

// The option routine of a tool: argc and argv as main got them; its result
// is the exit status.
using Routine = int (*)(int argc, char** argv);

// Steps 1 to 6, then the routine; returns the exit status for main.
int run(const ToolInfo& info, int argc, char** argv, Routine routine);

// ---- the steps, for tools that call them one by one ----

// Records the tool (its name is the banner's and the SecureLog source) and
// holds its output back while it holds a lock (above).
void begin(const ToolInfo& info);
const ToolInfo& current_tool();

// Step 1: exits with info.name_status on a mismatch or a missing argv[0].
void require_program_name(int argc, char** argv);
// true when argv[1] is exactly "-x".
bool agent_mode_requested(int argc, char** argv);
// The agent-caller check: 0 allowed, -1 refused.
int check_agent_caller();
// Step 2 by info.access and info.agent_mode; exits 1 on a refusal.
void require_access(int argc, char** argv);
// Exits 1 with EACCES and the tool's name (or info.refusal_text).
[[noreturn]] void refuse_access();
// Step 3; exits 1 on a failure.
void require_root();
// Steps 4 and 5 as the tool's record asks.
void init_paths();
// Step 5; in agent mode (recorded by require_access) the entries stay off.
void init_securelog();
bool securelog_on();
// Turns the tool's SecureLog entries off (an option that asks for none).
void securelog_off();

// ---- output ----

// "\n  <name> v<major>.<minor>.<patch>\n\n".
void print_banner();
// The banner, then exit with status.
[[noreturn]] void exit_with_banner(int status);
// The tool's own refusal: errno cleared, so the line reads "KORVANDEL: " and
// the text; exit 1.
[[noreturn]] void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same line without ending the tool.
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints the text and a newline on standard output and writes it (at most
// 1023 characters) as the tool's SecureLog entry.
void result(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Only the SecureLog entry.
void log_event(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// result() for the list editors: the text and an empty line on standard
// output, the text alone as the SecureLog entry.
void result_block(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// "<context>: " and the English text of errno (library or system) on
// standard error.
void print_error_stderr(const char* context);
// One more step of a long change done (an entry of a tree labelled): said
// on the descriptor the agent's runner named (kv/progress.h), at most every
// few milliseconds, as a line with the steps done so far. Nothing when the
// tool was not given one.
void work_step();
// A failed action of a tool that exits with its error number: "Error: " and
// the text of errno on standard error; the number (EIO when errno is 0).
int report_action_error();

// The exit status of a tool that exits with its error number: 0 for none,
// otherwise its low eight bits, never 0 (a code whose low bits are 0 gives
// 255), so a failure can not read as success.
inline int errno_status(int err) {
  if (err == 0) return 0;
  return (err & 0xff) != 0 ? (err & 0xff) : 255;
}

// ---- rows for the agent ----

// The longest line the agent reads from a tool in one piece, newline
// included; the rest of a longer line would reach it as a line of its own.
inline constexpr std::size_t kRowLineMax = 1023;

// Outside text made safe for one field of a row (the library's row
// sanitiser, shared with the agent's own rows).
using kv::row_field;

// One row and its newline on standard output, cut to kRowLineMax characters
// with the newline, its start made safe as in row_field().
void print_row(std::string_view row);
void print_rowf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- option conventions ----

// getopt over argv for a tool whose options are flags (opterr off): -v
// ends the tool with the banner, -h with usage(), both with status 1; an
// option outside optstring sets *skipped. The last other flag given, or 0.
char scan_flags(int argc, char** argv, const char* optstring, void (*usage)(), bool* skipped);

// A whole-number option value between lo and hi (all digits, no sign); -1
// otherwise (errno 10001 for a text that is not a number).
int parse_number(const char* text, int lo, int hi);

// Paging of the log tools: PG_SIZE 1 to kPageSizeMax rows (any digits that
// fit), PG_NUM from 1.
inline constexpr int kPageSizeMax = INT_MAX;
// Index (from 0) of the first row of a page, in 64 bits so that no page
// number overflows it.
inline int64_t page_first_row(int page, int size) {
  return (static_cast<int64_t>(page) - 1) * static_cast<int64_t>(size);
}

// The low eight bits of a routine's result (-1 gives 255).
inline int exit_status(int result) { return result & 0xff; }

}  // namespace kv::tool
