// Test seams: environment settings that point a program at a throwaway root
// (KV_SYSROOT), a private module socket (KV_KMOD_SOCK), a log file
// (KV_SYSLOG_FILE) or a mail port (KV_SMTP_PORT). Only a build configured
// with -DKV_TEST_SEAMS=ON reads them; a production build uses the real paths
// whatever its environment says, so no caller can redirect an access check.
#pragma once

#include <cerrno>

namespace kv {

// Whether this build honours the seams.
[[nodiscard]] bool test_seams_built();

// The seam's value (read with secure_getenv, so never in a setuid or setgid
// process), or nullptr when it is unset, empty, or this build has no seams.
const char* seam_env(const char* name);

// A step of a writer a test may kill it at: the process counts these steps
// and kills itself (SIGKILL) at the one KV_TEST_KILL_AT_STEP numbers, so a
// test stops a change between any two of its steps. Nothing in a build
// without the seams.
void seam_kill_point();

// A moment a test may act at: the first time the process passes the point
// that KV_TEST_STOP_AT names, it stops itself (SIGSTOP) until the test
// sends SIGCONT. Nothing in a build without the seams.
void seam_stop_point(const char* name);

// A write, sync or rename of a write helper a test may fail: while the
// file KV_TEST_WRITE_FAIL names holds "<n> <errno>", each such step counts
// n down (in every process that has the setting), and the n-th is failed
// with that errno, the file removed first so no later step fails. 0 to go
// on, or the errno to fail with. Always 0 in a build without the seams.
int seam_write_fault();

// seam_write_fault for a write helper's step: true, with errno set, to fail
// the step.
inline bool seam_write_failed() {
  const int e = seam_write_fault();
  if (e == 0) return false;
  errno = e;
  return true;
}

}  // namespace kv
