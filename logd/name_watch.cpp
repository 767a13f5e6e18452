#include "name_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kv {
namespace {

constexpr uint32_t kDirEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF |
                                IN_ONLYDIR | IN_DONT_FOLLOW;
// A second name or another owner shows as an attribute change of the file.
constexpr uint32_t kFileEvents = IN_ATTRIB | IN_MOVE_SELF | IN_DELETE_SELF | IN_DONT_FOLLOW;

}  // namespace

void NameWatch::disarm() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  entries_.clear();
}

bool NameWatch::arm(const std::vector<std::string>& names) {
  // A new instance drops every old watch and every event still queued.
  disarm();
  if (names.empty()) return false;
  fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) return false;
  for (const std::string& name : names) {
    if (name.size() < 2 || name.front() != '/' || name.back() == '/') {
      disarm();
      return false;
    }
    const int file = ::inotify_add_watch(fd_, name.c_str(), kFileEvents);
    if (file < 0) {
      disarm();
      return false;
    }
    entries_[file];
    // Each directory on the way, up to the root, with the entry that leads
    // on. One that is a link fails (IN_DONT_FOLLOW with IN_ONLYDIR): what it
    // leads through is not watched, so the watch would not see it all.
    std::string dir = name;
    while (dir.size() > 1) {
      const std::size_t slash = dir.rfind('/');
      const std::string entry = dir.substr(slash + 1);
      dir.resize(slash == 0 ? 1 : slash);
      if (entry.empty()) continue;  // "//": the same directory
      if (entry == "." || entry == "..") {
        disarm();
        return false;
      }
      const int wd = ::inotify_add_watch(fd_, dir.c_str(), kDirEvents);
      if (wd < 0) {
        disarm();
        return false;
      }
      entries_[wd].insert(entry);
    }
  }
  return true;
}

bool NameWatch::changed() {
  if (fd_ < 0) return true;
  alignas(inotify_event) char buf[4096];
  bool matters = false;
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Nothing (more) queued.
    if (n < 0 && errno == EAGAIN) return matters;
    if (n <= 0) return true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event e;
      std::memcpy(&e, buf + at, sizeof e);
      const char* entry = buf + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
      // Lost events, or a watch gone (its object removed or unmounted).
      if ((e.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT)) != 0) {
        matters = true;
        continue;
      }
      const auto it = entries_.find(e.wd);
      if (it == entries_.end() || e.len == 0 || it->second.empty()) {
        matters = true;  // on a watched file or directory itself
        continue;
      }
      if (it->second.count(std::string(entry, strnlen(entry, e.len))) != 0) matters = true;
    }
  }
}

}  // namespace kv
