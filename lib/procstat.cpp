/*
 * Reads small files under /proc for one process and parses them: the stat line for name, state and
 * parent pid, the status file's Uid line, and loginuid. Parsing of stat and status sits in parse_*
 * functions that take text. The reading functions fetch a file with read_proc_file and hand its
 * text to them. Results follow one rule: -1 when the file cannot be read, 0 when the text does not
 * parse or holds no usable value, and 1 on success.
 */
#include "kv/procstat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

namespace kv {
namespace {

// Reads a small /proc file of pid whole (at most 4095 bytes): its text, or
// -1 when it cannot be opened or read.
int read_proc_file(pid_t pid, const char* name, std::string& out) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/%s", static_cast<long>(pid), name);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[4096];
  size_t got = 0;
  for (;;) {
    // One byte of the buffer is never filled. A file longer than 4095 bytes is cut there without
    // notice. EINTR is retried, and end of file or any other error ends the loop.
    const ssize_t n = ::read(fd, buf + got, sizeof buf - 1 - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == sizeof buf - 1) break;
  }
  ::close(fd);
  // An empty file counts as a failure, the same as one that cannot be read.
  if (got == 0) return -1;
  out.assign(buf, got);
  return 1;
}

}  // namespace

int parse_proc_stat(std::string_view text, ProcStat& out) {
  // Reset first so that a failed parse leaves nothing from an earlier call.
  out = ProcStat{};
  const std::size_t open = text.find('(');
  // The last ')' is used because the name may hold one: "12 (a) b) S 1" gives the name "a) b".
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return 0;
  // The name is capped at 39 characters.
  out.name = std::string(text.substr(open + 1, std::min<std::size_t>(close - open - 1, 39)));
  std::size_t at = close + 1;
  while (at < text.size() && text[at] == ' ') ++at;
  if (at >= text.size()) return 0;
  out.state = text[at++];
  while (at < text.size() && text[at] == ' ') ++at;
  std::size_t digits = at;
  // An optional minus sign is accepted: "S -1" yields ppid -1.
  if (digits < text.size() && text[digits] == '-') ++digits;
  long ppid = 0;
  bool any = false;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ppid = ppid * 10 + (text[digits] - '0');
    // Checked on each digit, so an over-long number returns 0 before it can overflow.
    if (ppid > INT_MAX) return 0;
    any = true;
    ++digits;
  }
  if (!any) return 0;
  out.ppid = static_cast<pid_t>(text[at] == '-' ? -ppid : ppid);
  return 1;
}

int read_proc_stat(pid_t pid, ProcStat& out) {
  out = ProcStat{};
  std::string text;
  if (read_proc_file(pid, "stat", text) < 0) return -1;
  // Only the first 1023 bytes are parsed.
  if (text.size() > 1023) text.resize(1023);
  return parse_proc_stat(text, out);
}

int process_has_name(pid_t pid, const char* name) {
  ProcStat st;
  if (read_proc_stat(pid, st) < 0) return -1;
  return (name != nullptr && st.name == name) ? 1 : 0;
}

int parse_status_real_uid(std::string_view text, uid_t& uid) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Only the first Uid: line is used, and its first number is taken as the real uid.
    if (!line.starts_with("Uid:")) continue;
    size_t i = 4;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    unsigned long v = 0;
    bool any = false;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
      v = v * 10 + static_cast<unsigned long>(line[i] - '0');
      if (v > UINT_MAX) return 0;
      any = true;
      ++i;
    }
    // A Uid: line with no digits fails instead of the search moving on.
    if (!any) return 0;
    uid = static_cast<uid_t>(v);
    return 1;
  }
  return 0;
}

int proc_real_uid(pid_t pid, uid_t& uid) {
  std::string text;
  if (read_proc_file(pid, "status", text) < 0) return -1;
  return parse_status_real_uid(text, uid);
}

int proc_login_uid(pid_t pid, uid_t& uid) {
  std::string text;
  if (read_proc_file(pid, "loginuid", text) < 0) return -1;
  unsigned long v = 0;
  std::size_t i = 0;
  // Digits are read from the start and stop at the trailing newline.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned long>(text[i] - '0');
    if (v > UINT_MAX) return 0;
  }
  // (uid_t)-1 is the kernel's "not set".
  if (i == 0 || v == static_cast<uid_t>(-1)) return 0;
  uid = static_cast<uid_t>(v);
  return 1;
}

}  // namespace kv
