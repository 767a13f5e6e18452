#include "kv/rotate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "kv/privretry.h"

namespace kv {

std::string numbered_name(const std::string& base, int n) {
  char num[16];
  std::snprintf(num, sizeof num, "%02d", n);
  return base + num;
}

int rotate_numbered_set(const std::string& base, int count, std::string* failed) {
  if (count < 1) {
    errno = EINVAL;
    return -1;
  }
  const std::string oldest = numbered_name(base, count);
  const std::string parked = oldest + ".tmp";
  // The oldest of a rotation killed before its end: it was on its way out.
  if (priv_unlink(parked.c_str()) != 0 && errno != ENOENT) {
    if (failed != nullptr) *failed = "unlink " + parked;
    return -1;
  }
  std::vector<std::pair<std::string, std::string>> moved;
  auto move = [&](const std::string& from, const std::string& to) {
    struct stat st{};
    if (priv_stat(from.c_str(), &st) != 0 && errno == ENOENT) return true;
    if (priv_rename(from.c_str(), to.c_str()) == 0) {
      moved.emplace_back(from, to);
      return true;
    }
    if (errno == ENOENT) return true;
    if (failed != nullptr) *failed = "rename " + from + " " + to;
    return false;
  };
  bool whole = move(oldest, parked);
  for (int n = count - 1; whole && n >= 1; --n) whole = move(numbered_name(base, n), numbered_name(base, n + 1));
  if (!whole) {
    const int e = errno;
    // Back as the set was; a rename undone cannot be refused where it was just allowed.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) priv_rename(it->second.c_str(), it->first.c_str());
    errno = e;
    return -1;
  }
  if (priv_unlink(parked.c_str()) != 0 && errno != ENOENT) {
    // The set has moved on; the next rotation removes what is left parked.
    if (failed != nullptr) *failed = "unlink " + parked;
  }
  return 0;
}

}  // namespace kv
