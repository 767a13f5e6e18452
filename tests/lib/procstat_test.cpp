/*
 * Checks that parse_status_real_uid takes the first number on a "Uid:" line and fails with 0 when
 * that line is missing, empty, not numeric or out of range, and that proc_real_uid gives -1 for a
 * pid with no process.
 */
#include "kv/procstat.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace kv {
namespace {

TEST(ParseStatusRealUid, FirstNumberOfTheUidLine) {
  struct Case {
    const char* text;
    int result;
    uid_t uid;
  };
  const Case cases[] = {
      {"Name:\tsleep\nUid:\t1000\t0\t0\t0\nGid:\t0\t0\t0\t0\n", 1, 1000},
      {"Uid:\t0\t1000\t1000\t1000\n", 1, 0},
      {"Name:\tx\nGid:\t5\t5\t5\t5\n", 0, 0},
      {"Uid:\t\n", 0, 0},
      {"Uid:\tabc\n", 0, 0},
      {"Uid:\t99999999999\n", 0, 0},
      {"", 0, 0},
  };
  for (const auto& c : cases) {
    // The uid starts as 4242 and is compared only on success.
    uid_t uid = 4242;
    EXPECT_EQ(parse_status_real_uid(c.text, uid), c.result) << c.text;
    if (c.result == 1) {
      EXPECT_EQ(uid, c.uid) << c.text;
    }
  }
}

TEST(ProcRealUid, OwnProcessAndMissingOne) {
  uid_t uid = 4242;
  EXPECT_EQ(proc_real_uid(::getpid(), uid), 1);
  EXPECT_EQ(uid, ::getuid());
  EXPECT_EQ(proc_real_uid(0x7ffffff0, uid), -1);
}

}  // namespace
}  // namespace kv
