// Host paths: every absolute host path goes through host_path(), which puts
// the sysroot named by KV_SYSROOT in front: only in a seams build
// (kv/seams.h), and never in a setuid or setgid process.
#pragma once

#include <string>
#include <string_view>

namespace kv {

// The sysroot in force ("" when none). Trailing slashes are removed.
std::string sysroot();

// The path to use for an absolute host path. /proc is never prefixed;
// relative paths are returned unchanged.
std::string host_path(std::string_view abs_path);

}  // namespace kv
