/*
 * Formats each line once, strips its trailing line ends, then copies it to stderr when asked and
 * sends it either to the seam's file or to syslog(3). One process-wide SinkState holds the ident,
 * facility and openlog state. syslog_sink_open only records the settings and closes any open log,
 * so the next write reopens it under the current ident.
 */
#include "kv/syslog_sink.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kv/seams.h"

namespace kv {
namespace {

struct SinkState {
  std::string ident = kDefaultSyslogIdent;
  int facility = LOG_DAEMON;
  bool to_stderr = false;
  bool opened = false;
  // The string openlog was last given, kept alive while the log stays open.
  std::string opened_ident;
};

SinkState& state() {
  static SinkState s;
  return s;
}

const char* level_name(int priority) {
  static const char* const names[] = {"emerg", "alert", "crit", "err", "warning", "notice", "info", "debug"};
  // LOG_PRI drops the facility bits, so LOG_DAEMON|LOG_ERR indexes "err".
  return names[LOG_PRI(priority)];
}

}  // namespace

bool syslog_tag_is(std::string_view tag, std::string_view ident) {
  if (ident.empty() || !tag.starts_with(ident)) return false;
  tag.remove_prefix(ident.size());
  if (tag == ":") return true;
  // After the ident, "[123]:" passes, while "[]:" is three bytes and fails, so a pid needs at
  // least one digit.
  if (tag.size() < 4 || tag.front() != '[' || !tag.ends_with("]:")) return false;
  const std::string_view pid = tag.substr(1, tag.size() - 3);
  return pid.find_first_not_of("0123456789") == std::string_view::npos;
}

const char* syslog_sink_file() {
  const char* file = seam_env("KV_SYSLOG_FILE");
  return file != nullptr ? file : "";
}

void syslog_sink_open(const char* ident, int facility, bool to_stderr) {
  SinkState& s = state();
  s.ident = ident != nullptr ? ident : kDefaultSyslogIdent;
  s.facility = facility;
  s.to_stderr = to_stderr;
  if (s.opened) closelog();
  s.opened = false;
}

void syslog_sink_set_stderr(bool to_stderr) { state().to_stderr = to_stderr; }

void syslog_sink_vwrite(int priority, const char* fmt, va_list ap) {
  syslog_sink_vwrite_as(nullptr, priority, fmt, ap);
}

void syslog_sink_vwrite_as(const char* ident_override, int priority, const char* fmt, va_list ap) {
  SinkState& s = state();
  // A temporary built from the override is bound to the const reference, which keeps it alive to
  // the end of the call.
  const std::string& ident = ident_override != nullptr && *ident_override != '\0' ? std::string(ident_override) : s.ident;
  char text[4096];
  vsnprintf(text, sizeof text, fmt, ap);
  std::string msg(text);
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();

  if (s.to_stderr) {
    std::string line = msg + "\n";
    ssize_t w = write(STDERR_FILENO, line.data(), line.size());
    (void)w;
  }
  const char* file = syslog_sink_file();
  if (*file != '\0') {
    char head[128];
    snprintf(head, sizeof head, "%s %s[%ld]: ", level_name(priority), ident.c_str(), static_cast<long>(getpid()));
    std::string line = head + msg + "\n";
    // Opened per line in append mode, so each write lands at the file's current end and the file
    // is created again if removed between lines.
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ssize_t w = write(fd, line.data(), line.size());
      (void)w;
      close(fd);
    }
    return;
  }
  // After a write_as under another ident, this reopens the log under the program's own ident.
  if (!s.opened || s.opened_ident != ident) {
    if (s.opened) closelog();
    s.opened_ident = ident;  // openlog keeps the pointer: it must outlive the call
    openlog(s.opened_ident.c_str(), LOG_PID | LOG_NDELAY, s.facility);
    s.opened = true;
  }
  syslog(priority, "%s", msg.c_str());
}

void syslog_sink_write_as(const char* ident, int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  syslog_sink_vwrite_as(ident, priority, fmt, ap);
  va_end(ap);
}

void syslog_sink_write(int priority, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  syslog_sink_vwrite(priority, fmt, ap);
  va_end(ap);
}

}  // namespace kv
