/*
 * Puts the KV_SYSROOT seam in front of absolute host paths: sysroot() strips trailing slashes and
 * logs the root once, and host_path() leaves relative and /proc paths alone.
 */
#include "kv/hostpath.h"

#include <syslog.h>

#include <cstdlib>

#include "kv/seams.h"
#include "kv/syslog_sink.h"

namespace kv {

std::string sysroot() {
  const char* v = seam_env("KV_SYSROOT");
  if (v == nullptr) return {};
  std::string root(v);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Only slashes, such as "//", trim to "/", which is taken as no sysroot.
  if (root == "/") return {};
  static bool announced = false;
  if (!announced) {
    announced = true;
    syslog_sink_write(LOG_NOTICE, "host paths are read under the sysroot %s", root.c_str());
  }
  return root;
}

std::string host_path(std::string_view abs_path) {
  if (abs_path.empty() || abs_path.front() != '/') return std::string(abs_path);
  if (abs_path == "/proc" || abs_path.starts_with("/proc/")) return std::string(abs_path);
  std::string root = sysroot();
  if (root.empty()) return std::string(abs_path);
  return root + std::string(abs_path);
}

}  // namespace kv
