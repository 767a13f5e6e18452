// The one syslog sink of every program. Lines go to syslog(3), and also to
// standard error when the program runs in the foreground. In a seams build
// (kv/seams.h) KV_SYSLOG_FILE sends them to a file instead of syslog, for
// tests and the demo.
#pragma once

#include <cstdarg>
#include <string_view>

namespace kv {

// The idents the suite's programs write to syslog under (besides the
// SecureLog writers' own): the agent's log lines, and the lines of any
// program that names no ident of its own.
inline constexpr const char* kAgentSyslogIdent = "Kvad";
inline constexpr const char* kDefaultSyslogIdent = "korvandel";

// Whether a syslog line's tag is ident's: "ident[pid]:" (the sink always
// sends its pid) or "ident:".
[[nodiscard]] bool syslog_tag_is(std::string_view tag, std::string_view ident);

// The file lines go to instead of syslog ("" for syslog).
const char* syslog_sink_file();

// Names the program and its facility; to_stderr copies every line to stderr.
void syslog_sink_open(const char* ident, int facility, bool to_stderr);
void syslog_sink_set_stderr(bool to_stderr);

void syslog_sink_write(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void syslog_sink_vwrite(int priority, const char* fmt, va_list ap);

// One line under another ident than the program's (the SecureLog echo keeps
// its own). The program's ident is used again for the next plain write.
void syslog_sink_write_as(const char* ident, int priority, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
void syslog_sink_vwrite_as(const char* ident, int priority, const char* fmt, va_list ap);

}  // namespace kv
