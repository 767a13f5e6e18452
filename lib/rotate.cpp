#include "kv/syslog_sink.h"
#include "kv/rotate.h"

#include <syslog.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "kv/fileutil.h"
#include "kv/privretry.h"

namespace kv {

std::string numbered_name(const std::string& base, int n) {
  char num[16];
  std::snprintf(num, sizeof num, "%02d", n);
  return base + num;
}

namespace {

bool absent(const std::string& path) {
  struct stat st{};
  return priv_stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The hidden, marked name the oldest file waits under while the set moves.
std::string parked_name(const std::string& oldest) { return writer_temp_path(oldest); }

// A rotation killed after parking the oldest moved the files above its
// last step one up, leaving one slot free. Its moves are undone (each into
// a free name only) and the parked file goes back to the top, so the set
// holds every file again before it rotates. With no free slot the killed
// rotation had ended its moves and the parked file is the one it dropped.
int settle_parked(const std::string& base, int count, const std::string& parked, std::string* failed) {
  if (absent(parked)) return 0;
  int free_slot = 0;
  for (int n = count; n >= 1 && free_slot == 0; --n)
    if (absent(numbered_name(base, n))) free_slot = n;
  if (free_slot == 0) {
    if (priv_unlink(parked.c_str()) == 0 || errno == ENOENT) return 0;
    if (failed != nullptr) *failed = "unlink " + parked;
    return -1;
  }
  for (int n = free_slot + 1; n <= count + 1; ++n) {
    const std::string from = n <= count ? numbered_name(base, n) : parked;
    const std::string to = numbered_name(base, n - 1);
    if (absent(from)) continue;
    const bool taken = !absent(to);
    if (taken || priv_rename(from.c_str(), to.c_str()) != 0) {
      if (taken) errno = EEXIST;
      if (failed != nullptr) *failed = "rename " + from + " " + to;
      return -1;
    }
  }
  return 0;
}

}  // namespace

int rotate_numbered_set(const std::string& base, int count, std::string* failed) {
  if (count < 1) {
    errno = EINVAL;
    return -1;
  }
  const std::string oldest = numbered_name(base, count);
  const std::string parked = parked_name(oldest);
  if (settle_parked(base, count, parked, failed) != 0) return -1;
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
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
      if (priv_rename(it->second.c_str(), it->first.c_str()) != 0)
        syslog_sink_write(LOG_ERR, "%s is not put back from %s [errno=%d].", it->first.c_str(), it->second.c_str(), errno);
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
