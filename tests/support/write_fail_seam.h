// The writers' fault seam for a test in this process: while it lives, the
// n-th write, sync or rename it is armed for fails with the errno given
// (the count is kept in its control file, shared with the programs the
// test runs).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "fixture_root.h"

namespace kv::test {

class WriteFailSeam {
 public:
  explicit WriteFailSeam(std::string control) : control_(std::move(control)) {
    ::setenv("KV_TEST_WRITE_FAIL", control_.c_str(), 1);
  }
  ~WriteFailSeam() {
    ::unsetenv("KV_TEST_WRITE_FAIL");
    ::unlink(control_.c_str());
  }
  WriteFailSeam(const WriteFailSeam&) = delete;
  WriteFailSeam& operator=(const WriteFailSeam&) = delete;

  // Fails the n-th step from now with err.
  void arm(long n, int err) { write_file(control_, std::to_string(n) + " " + std::to_string(err) + "\n", 0600); }
  // The same, ENOSPC and EIO in turn by n.
  void arm(long n) { arm(n, n % 2 == 0 ? EIO : ENOSPC); }
  // Whether the armed step was met since arm(); the seam is disarmed.
  bool met() {
    const bool gone = ::access(control_.c_str(), F_OK) != 0;
    ::unlink(control_.c_str());
    return gone;
  }

 private:
  std::string control_;
};

}  // namespace kv::test
