// The environment seams redirect a program only in a seams build. This file
// is built twice: as seams_test in the test build (KV_EXPECT_SEAMS 1), and as
// seams_off_test with the seams decision compiled the production way
// (KV_EXPECT_SEAMS 0), the probe that a default build ignores them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/auth.h"
#include "fixture_root.h"
#include "kv/hostpath.h"
#include "kv/kmod.h"
#include "kv/seams.h"
#include "kv/syslog_sink.h"

namespace {

TEST(Seams, EnvironmentRedirectsOnlyInASeamsBuild) {
  kv::test::FixtureRoot fx;
  fx.activate();  // KV_SYSROOT, KV_SYSLOG_FILE, KV_KMOD_SOCK
  ::setenv("KV_SMTP_PORT", "2525", 1);
  const bool seams = KV_EXPECT_SEAMS != 0;
  ASSERT_EQ(kv::test_seams_built(), seams);

  struct Case {
    const char* seam;
    std::string got, in_seams_build, in_production;
  };
  const Case cases[] = {
      {"KV_SYSROOT", kv::host_path("/etc/.reza"), fx.sysroot() + "/etc/.reza", "/etc/.reza"},
      {"KV_SYSROOT", kv::host_path("/dev/tty1"), fx.sysroot() + "/dev/tty1", "/dev/tty1"},
      {"KV_SYSROOT", kv::sysroot(), fx.sysroot(), ""},
      {"KV_KMOD_SOCK", kv::kmod_socket_path(), fx.kmod_socket(), "/run/korvandel/kmod.sock"},
      {"KV_SYSLOG_FILE", kv::syslog_sink_file(), fx.syslog_file(), ""},
      {"KV_SMTP_PORT", std::to_string(kv::alert_mail_port()), "2525", "25"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got, seams ? c.in_seams_build : c.in_production) << c.seam;
  }
  ::unsetenv("KV_SMTP_PORT");
}

// An empty seam counts as unset in every build.
TEST(Seams, EmptyValueIsUnset) {
  ::setenv("KV_SMTP_PORT", "", 1);
  EXPECT_EQ(kv::seam_env("KV_SMTP_PORT"), nullptr);
  ::unsetenv("KV_SMTP_PORT");
}

}  // namespace
