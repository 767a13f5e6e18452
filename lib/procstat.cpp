#include "kv/procstat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

namespace kv {

int parse_proc_stat(std::string_view text, ProcStat& out) {
  out = ProcStat{};
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return 0;
  out.name = std::string(text.substr(open + 1, std::min<std::size_t>(close - open - 1, 39)));
  std::size_t at = close + 1;
  while (at < text.size() && text[at] == ' ') ++at;
  if (at >= text.size()) return 0;
  out.state = text[at++];
  while (at < text.size() && text[at] == ' ') ++at;
  std::size_t digits = at;
  if (digits < text.size() && text[digits] == '-') ++digits;
  long ppid = 0;
  bool any = false;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ppid = ppid * 10 + (text[digits] - '0');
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
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return -1;
  return parse_proc_stat(std::string_view(buf, static_cast<std::size_t>(n)), out);
}

int process_has_name(pid_t pid, const char* name) {
  ProcStat st;
  if (read_proc_stat(pid, st) < 0) return -1;
  return (name != nullptr && st.name == name) ? 1 : 0;
}

}  // namespace kv
