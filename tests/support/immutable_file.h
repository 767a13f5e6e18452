// Makes one file behave as an immutable one (chattr +i) for the library's
// privileged file calls: while in scope, removing it, renaming it or
// renaming another file over it fails with EPERM.
#pragma once

#include <cerrno>
#include <string>

#include "kv/privretry.h"

namespace kv::test {

class ImmutableFile {
 public:
  explicit ImmutableFile(std::string path) : saved_(detail::priv_fs_ops()) {
    held() = std::move(path);
    real() = detail::default_priv_fs_ops();
    auto& ops = detail::priv_fs_ops();
    ops.rename_fn = [](const char* from, const char* to) {
      return held() == from || held() == to ? refuse() : real().rename_fn(from, to);
    };
    ops.unlink_fn = [](const char* p) { return held() == p ? refuse() : real().unlink_fn(p); };
  }
  ~ImmutableFile() {
    detail::priv_fs_ops() = saved_;
    held().clear();
  }
  ImmutableFile(const ImmutableFile&) = delete;
  ImmutableFile& operator=(const ImmutableFile&) = delete;

 private:
  static int refuse() {
    errno = EPERM;
    return -1;
  }
  static std::string& held() {
    static std::string path;
    return path;
  }
  static detail::PrivFsOps& real() {
    static detail::PrivFsOps ops;
    return ops;
  }
  detail::PrivFsOps saved_;
};

}  // namespace kv::test
