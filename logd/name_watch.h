// A cheap look, once a collection turn, at whether files held open by name
// may no longer be the ones at their names. Each file is watched for its
// links, owner and mode, and every directory on the way to its name for
// entries that matter coming, going or moving, and for being moved or
// removed itself. A look costs one read while nothing happened; when
// something did (or the watch may have missed it), the caller looks at the
// names themselves.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kv {

class NameWatch {
 public:
  NameWatch() = default;
  NameWatch(const NameWatch&) = delete;
  NameWatch& operator=(const NameWatch&) = delete;
  ~NameWatch() { disarm(); }

  // Watches these absolute names, replacing what was watched before. False
  // (and nothing watched) when the watch cannot see every change that
  // matters: a directory on the way reached through a link, or no watch to
  // be had. Arm first, then look at the names: a change after the look is
  // seen by the watch.
  bool arm(const std::vector<std::string>& names);
  void disarm();
  bool armed() const { return fd_ >= 0; }
  // Whether anything that matters may have changed since the arm (always
  // true when not armed). Takes the events it reads.
  bool changed();

 private:
  int fd_ = -1;
  // Per watch: the entry names that matter in that directory (none for a
  // watched file: every event on it matters).
  std::map<int, std::set<std::string>> entries_;
};

}  // namespace kv
