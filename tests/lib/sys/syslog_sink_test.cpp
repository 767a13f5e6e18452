/*
 * Checks the file form of the syslog sink: each line is level, ident[pid], then the message.
 */
#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include "fixture_root.h"
#include "kv/syslog_sink.h"

// A trailing newline in the message is not doubled, write_as uses its own ident for one line only,
// and a percent sign in an argument is written literally.
TEST(SyslogSink, FileLinesCarryLevelIdentAndPid) {
  kv::test::FixtureRoot fx;
  fx.activate();
  kv::syslog_sink_open("kvtest", LOG_DAEMON, false);
  kv::syslog_sink_write(LOG_ERR, "plain %d\n", 7);
  kv::syslog_sink_write_as("KVLog", LOG_USER | LOG_ERR, "%s", "as other 100%");
  kv::syslog_sink_write(LOG_INFO, "back");
  std::string pid = std::to_string(getpid());
  EXPECT_EQ(fx.read_syslog(), "err kvtest[" + pid + "]: plain 7\n" + "err KVLog[" + pid + "]: as other 100%\n" +
                                  "info kvtest[" + pid + "]: back\n");
}
