#include "core/rtsession.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "../agent_env.h"
#include "console_client.h"
#include "core/agentstate.h"
#include "core/config.h"
#include "core/messages.h"
#include "core/session.h"
#include "core/wire.h"
#include "kv/securelog.h"
#include "fixture_root.h"
#include "same_inode.h"

namespace kv {
namespace {

using test::ConsoleClient;
using test::ConsoleReply;

// Lines of exactly 100 bytes, n of them, numbered from first.
std::string lines100(int n, int first = 0) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "%099d\n", first + i);
    s += line;
  }
  return s;
}

class RtSession : public ::testing::Test {
 protected:
  void SetUp() override {
    audit_path_ = fx_.kv_path("logs", "kvlog.01");
    syslog_path_ = fx_.base() + "/messages";
    test::write_file(audit_path_, "old line before the first poll\n");
    test::write_file(syslog_path_, "");
    audit_ = std::make_unique<RtTailFile>(audit_path_);
    syslog_ = std::make_unique<RtTailFile>(syslog_path_);
    reset_rt_syslog_missing_count();
  }

  // One poll of the SecureLog (242) or syslog (243), the console reading
  // the agent's way.
  std::pair<int, ConsoleReply> poll(int id) {
    auto agent = std::async(std::launch::async, [&] {
      return id == kCmdGetRtAuditlog ? do_get_rtauditlog(pair_.agent, id, *audit_)
                                     : do_get_rtsyslog(pair_.agent, id, *syslog_);
    });
    ConsoleReply reply = pair_.console->read_reply();
    return {agent.get(), std::move(reply)};
  }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  std::string audit_path_, syslog_path_;
  std::unique_ptr<RtTailFile> audit_, syslog_;
};

TEST_F(RtSession, FirstPollIsEmptyThenNewLinesComeInFragments) {
  auto [first, empty] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(empty.fin);
  ASSERT_EQ(empty.fragments.size(), 1u);
  EXPECT_EQ(empty.fragments[0].length, 0u);

  test::append_file(audit_path_, lines100(100));  // 10,000 bytes
  auto [r, reply] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(reply.fin);
  ASSERT_EQ(reply.fragments.size(), 2u);
  EXPECT_EQ(reply.fragments[0].flag, 1u);
  EXPECT_LE(reply.fragments[0].payload.size(), 8191u);
  EXPECT_EQ(reply.fragments[1].flag, 0u);
  EXPECT_EQ(reply.data, lines100(100));

  auto [again, nothing] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(again, 1);
  EXPECT_EQ(nothing.data, "");
}

TEST_F(RtSession, ALineBeingWrittenIsSentWholeWithTheNextPoll) {
  poll(kCmdGetRtAuditlog);
  test::append_file(audit_path_, "complete\npart");
  auto [r1, reply1] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(r1, 1);
  EXPECT_EQ(reply1.data, "complete\n");
  test::append_file(audit_path_, "ial\n");
  auto [r2, reply2] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(reply2.data, "partial\n");
}

// A line longer than a poll takes is one line, cut; its rest is never
// sent as a line of its own.
TEST_F(RtSession, ALongLineIsOneLineCut) {
  poll(kCmdGetRtAuditlog);
  const std::string long_line(3000, 'x');
  test::append_file(audit_path_, long_line + "\nnext\n");
  auto [r, reply] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(reply.data, std::string(2047, 'x') + "\nnext\n");
}

// The lines added to the old file since the last poll come first (the
// writer rotates right after the line that filled it), then the new file
// from its beginning; the poll after that goes on in the new file.
TEST_F(RtSession, RotatedSecureLogIsReadFromItsBeginning) {
  poll(kCmdGetRtAuditlog);
  test::append_file(audit_path_, "sent before\n");
  EXPECT_EQ(poll(kCmdGetRtAuditlog).second.data, "sent before\n");
  test::append_file(audit_path_, "before rotation\n" + lines100(90) + "last of the old file");
  ASSERT_EQ(std::rename(audit_path_.c_str(), (audit_path_ + ".old").c_str()), 0);
  test::write_file(audit_path_, "first of the new file\n");
  auto [r, reply] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(reply.data, "before rotation\n" + lines100(90) + "last of the old file\nfirst of the new file\n");
  test::append_file(audit_path_, "second of the new file\n");
  EXPECT_EQ(poll(kCmdGetRtAuditlog).second.data, "second of the new file\n");
}

// Rotated more than once between two polls (by the SecureLog writer's own
// rotation): the rest of the file that was read, then each file rotated in
// between, oldest first, then the new kvlog.01; each line once, and none
// of the files that were old before the polls began. Rotated past the
// count, a file in between may be gone: the others still come, in order.
TEST_F(RtSession, EveryFileRotatedBetweenTwoPollsIsSentInOrder) {
  struct Case {
    int rotations;
    int count;  // files the writer keeps
    const char* expected;
    // A file left by an earlier, larger count (kvlog.05), older than the
    // file that was read: sent never, though the file read is gone.
    bool stale = false;
  };
  const Case cases[] = {
      {1, 10, "A\nC\n"},
      {2, 10, "A\nB1\nC\n"},
      {3, 10, "A\nB1\nB2\nC\n"},
      // kvlog.02 holding the file that was read goes; so does B1's file.
      // A link planted at a higher number is no file of the writer's.
      {3, 2, "A\nB2\nC\n"},
      {3, 2, "A\nB2\nC\n", true},
  };
  const std::string secret = fx_.base() + "/secret";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rotations) + " rotations, count " + std::to_string(c.count) +
                 (c.stale ? ", a stale older file" : ""));
    for (int n = 2; n <= 10; ++n) ::unlink(fx_.kv_path("logs", "kvlog." + std::string(n < 10 ? "0" : "") + std::to_string(n)).c_str());
    test::write_file(audit_path_, "old line before the first poll\n");
    // Older files, sent never.
    if (c.count > 2) {
      test::write_file(fx_.kv_path("logs", "kvlog.02"), "older 2\n");
      test::write_file(fx_.kv_path("logs", "kvlog.03"), "older 3\n");
    }
    if (c.stale) {
      const std::string stale = fx_.kv_path("logs", "kvlog.05");
      test::write_file(stale, "stale\n");
      const timespec hour_ago[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, stale.c_str(), hour_ago, 0), 0);
    }
    ASSERT_EQ(securelog_init("KVLog", audit_path_.c_str(), 1 << 20, c.count, 1), 0);
    audit_ = std::make_unique<RtTailFile>(audit_path_);
    EXPECT_EQ(poll(kCmdGetRtAuditlog).second.data, "");
    test::append_file(audit_path_, "A\n");
    for (int r = 1; r <= c.rotations; ++r) {
      ASSERT_EQ(securelog_rotate(), 0);
      test::append_file(audit_path_, r == c.rotations ? "C\n" : "B" + std::to_string(r) + "\n");
    }
    if (c.count == 2) {
      test::write_file(secret, "secret\n");
      ASSERT_EQ(::symlink(secret.c_str(), fx_.kv_path("logs", "kvlog.03").c_str()), 0);
    }
    std::string sent;
    for (int i = 0; i < 3; ++i) {
      auto [r, reply] = poll(kCmdGetRtAuditlog);
      EXPECT_EQ(r, 1) << "poll " << i;
      sent += reply.data;
    }
    EXPECT_EQ(sent, c.expected);
    // The next poll goes on in the new kvlog.01.
    test::append_file(audit_path_, "D\n");
    EXPECT_EQ(poll(kCmdGetRtAuditlog).second.data, "D\n");
  }
}

// The SecureLog's name comes to name a file of another device that has the
// same inode number (a link moved over to it here): that is another file,
// read from its beginning once the old one is read to its end.
TEST_F(RtSession, AFileOfAnotherDeviceWithTheSameInodeIsAnotherFile) {
  const test::SameInodeOnTwoDevices logs(fx_.base(), "kvlog");
  if (!logs.ok()) GTEST_SKIP() << "needs two tmpfs in a private mount namespace: " << logs.why();
  const std::string link = fx_.base() + "/current";
  ASSERT_EQ(::symlink(logs.first().c_str(), link.c_str()), 0);
  audit_ = std::make_unique<RtTailFile>(link);
  poll(kCmdGetRtAuditlog);
  test::append_file(logs.first(), "more of the old file\n");
  test::append_file(logs.second(), "first of the new file\n");
  ASSERT_EQ(::symlink(logs.second().c_str(), (link + ".new").c_str()), 0);
  ASSERT_EQ(std::rename((link + ".new").c_str(), link.c_str()), 0);
  auto [r, reply] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(r, 1);
  // What the old file got since the last poll, then the new one from its start.
  EXPECT_EQ(reply.data, "more of the old file\nfirst of the new file\n");
  audit_.reset();
}

TEST_F(RtSession, EmptiedSecureLogIsReadFromItsStartAfterTheCut) {
  poll(kCmdGetRtAuditlog);
  test::append_file(audit_path_, lines100(5));
  poll(kCmdGetRtAuditlog);
  test::write_file(audit_path_, "");  // emptied in place: the same file
  auto [r1, reply1] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(reply1.data, "");
  test::append_file(audit_path_, "after the cut\n");
  auto [r2, reply2] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(reply2.data, "after the cut\n");
  // Emptied and written again, short of the position, between two polls:
  // every line written since the cut comes.
  test::append_file(audit_path_, lines100(5));
  poll(kCmdGetRtAuditlog);
  test::write_file(audit_path_, "");
  test::append_file(audit_path_, "first after the second cut\nsecond\n");
  auto [r3, reply3] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(reply3.data, "first after the second cut\nsecond\n");
}

// A NUL is a byte of its line: the line goes out with '?' for it and the
// lines after it come with the same poll.
TEST_F(RtSession, NulInALineHoldsNoPollUp) {
  poll(kCmdGetRtAuditlog);
  poll(kCmdGetRtSyslog);
  test::append_file(audit_path_, std::string("line1\ntag2: bad\0line here\nthird\n", 32));
  auto [r1, audit] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(r1, 1);
  EXPECT_EQ(audit.data, "line1\ntag2: bad?line here\nthird\n");
  const std::string stamp = "Dec 13 17:11:49 h KVLog[1]: ";
  test::append_file(syslog_path_, stamp + "one\n" + stamp + std::string("bad\0two\n", 8) + std::string(3000, '\0') +
                                      "\n" + stamp + "three\n");
  auto [r2, sys] = poll(kCmdGetRtSyslog);
  EXPECT_EQ(r2, 1);
  EXPECT_EQ(sys.data, "one\nbad?two\nthree\n");
}

TEST_F(RtSession, StopMovesThePollToTheEndOfTheFile) {
  poll(kCmdGetRtAuditlog);
  test::append_file(audit_path_, lines100(200));
  auto agent = std::async(std::launch::async, [&] { return do_get_rtauditlog(pair_.agent, 242, *audit_); });
  auto first = pair_.console->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->flag, 1u);
  ASSERT_TRUE(pair_.console->stop());
  EXPECT_TRUE(pair_.fin());
  EXPECT_EQ(agent.get(), 1);
  test::append_file(audit_path_, "next\n");
  auto [r, reply] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(reply.data, "next\n");
}

TEST_F(RtSession, MissingSecureLogIsAnsweredWithTheReason) {
  ::unlink(audit_path_.c_str());
  auto agent = std::async(std::launch::async, [&] { return do_get_rtauditlog(pair_.agent, 242, *audit_); });
  EXPECT_EQ(pair_.text_reply(), "Fail to get Real-Time Secure Logs (Kvlog) : No such file or directory.");
  EXPECT_EQ(agent.get(), -1);
}

TEST_F(RtSession, SyslogForwardsOnlyTheSecureLogWritersMessages) {
  poll(kCmdGetRtSyslog);
  const std::string stamp = "Dec 13 17:11:49 ";
  test::append_file(syslog_path_, stamp + "host1 KVLog[812]: [ID 4321 daemon.info] login failed\n" +  //
                                      stamp + "host1 sshd[77]: accepted\n" +                          //
                                      stamp + "x\n" +                                                 //
                                      "short\n" +                                                     //
                                      stamp + "host1 KVLog[812]: plain message text\n" +             //
                                      stamp + "host1 KVLog[812]: [ID without a bracket\n");
  auto [r, reply] = poll(kCmdGetRtSyslog);
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "login failed\nplain message text\n");
}

// Any user can pad a syslog message so that what follows reads as a line
// of the SecureLog writer: it is never forwarded.
TEST_F(RtSession, TheRestOfALongSyslogLineIsNeverForwarded) {
  poll(kCmdGetRtSyslog);
  const std::string stamp = "Dec 13 17:11:49 ";
  std::string padded = stamp + "host1 logger: ";
  padded.resize(1023, 'p');
  test::append_file(syslog_path_, padded + stamp + "host1 KVLog[812]: forged message\n" + stamp +
                                      "host1 KVLog[812]: real message\n");
  auto [r, reply] = poll(kCmdGetRtSyslog);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(reply.data, "real message\n");
}

// What the old file got since the last poll is sent before the move.
TEST_F(RtSession, RotatedSyslogIsFollowedFromTheEndOfTheNewFile) {
  poll(kCmdGetRtSyslog);
  const std::string line = "Dec 13 17:11:49 h KVLog[1]: ";
  test::append_file(syslog_path_, line + "last of the old file\n");
  ASSERT_EQ(std::rename(syslog_path_.c_str(), (syslog_path_ + ".1").c_str()), 0);
  test::write_file(syslog_path_, line + "written before the poll\n");
  auto [r1, reply1] = poll(kCmdGetRtSyslog);
  EXPECT_EQ(reply1.data, "last of the old file\n");
  test::append_file(syslog_path_, line + "written after\n");
  auto [r2, reply2] = poll(kCmdGetRtSyslog);
  EXPECT_EQ(reply2.data, "written after\n");
}

// Rotated twice between polls: the poll that meets the second rotation
// takes the newest file from its start (all of it came after the earlier
// poll), so every line written after that poll is sent once, in order.
TEST_F(RtSession, TwoSyslogRotationsBetweenPollsLoseNoLine) {
  poll(kCmdGetRtSyslog);
  const std::string line = "Dec 13 17:11:49 h KVLog[1]: ";
  const std::string one = syslog_path_ + ".1", two = syslog_path_ + ".2";
  auto rotate = [&](const std::string& first_line) {
    if (::access(one.c_str(), F_OK) == 0) {
      ASSERT_EQ(std::rename(one.c_str(), two.c_str()), 0);
    }
    ASSERT_EQ(std::rename(syslog_path_.c_str(), one.c_str()), 0);
    test::write_file(syslog_path_, first_line.empty() ? "" : line + first_line + "\n");
  };
  for (int round = 1; round <= 3; ++round) {
    test::append_file(syslog_path_, line + "a1\n");
    rotate("b0 before the poll");
    auto [r1, reply1] = poll(kCmdGetRtSyslog);
    EXPECT_EQ(reply1.data, "a1\n") << "round " << round;
    test::append_file(syslog_path_, line + "b1 after the poll\n");
    rotate("c1 in the newest");
    std::string sent;
    for (int i = 0; i < 4; ++i) {
      auto [r, reply] = poll(kCmdGetRtSyslog);
      EXPECT_EQ(r, 1);
      sent += reply.data;
      if (i == 0) test::append_file(syslog_path_, line + "c2 after\n");
    }
    EXPECT_EQ(sent, "b1 after the poll\nc1 in the newest\nc2 after\n") << "round " << round;
  }
}

// The syslog daemon may finish the line it was writing in the old file
// after the rename: the old file is read on until a poll finds it
// unchanged, so the line is sent once, whole.
TEST_F(RtSession, ASyslogLineFinishedInTheRenamedFileIsSentWhole) {
  poll(kCmdGetRtSyslog);
  const std::string line = "Dec 13 17:11:49 h KVLog[1]: ";
  test::append_file(syslog_path_, line + "begun before the rename");
  ASSERT_EQ(std::rename(syslog_path_.c_str(), (syslog_path_ + ".1").c_str()), 0);
  test::write_file(syslog_path_, "");
  std::string sent;
  for (int i = 0; i < 4; ++i) {
    auto [r, reply] = poll(kCmdGetRtSyslog);
    EXPECT_EQ(r, 1) << "poll " << i;
    sent += reply.data;
    if (i == 0) {
      test::append_file(syslog_path_ + ".1", " and finished after it\n");
      test::append_file(syslog_path_, line + "in the new file\n");
    }
  }
  EXPECT_EQ(sent, "begun before the rename and finished after it\nin the new file\n");
}

// Between the rename and the create of a rotation the name is missing: the
// old file is kept and looked at again, so what it got meanwhile is sent
// once the new file is there.
TEST_F(RtSession, ASyslogNameMissingMidRotationLosesNoLineOfTheOldFile) {
  poll(kCmdGetRtSyslog);
  const std::string line = "Dec 13 17:11:49 h KVLog[1]: ";
  test::append_file(syslog_path_, line + "before the rename\n");
  ASSERT_EQ(std::rename(syslog_path_.c_str(), (syslog_path_ + ".1").c_str()), 0);
  auto [r0, missing] = poll(kCmdGetRtSyslog);
  EXPECT_EQ(r0, 1);
  EXPECT_EQ(missing.data, "");
  test::append_file(syslog_path_ + ".1", line + "after the rename\n");
  test::write_file(syslog_path_, "");
  std::string sent;
  for (int i = 0; i < 3; ++i) {
    auto [r, reply] = poll(kCmdGetRtSyslog);
    EXPECT_EQ(r, 1) << "poll " << i;
    sent += reply.data;
    if (i == 0) test::append_file(syslog_path_, line + "in the new file\n");
  }
  EXPECT_EQ(sent, "before the rename\nafter the rename\nin the new file\n");
  EXPECT_EQ(rt_syslog_missing_count(), 0);
}

// A writer that never leaves the renamed file holds the new one back only
// for a few polls: then the new file's lines come, each once, in order.
TEST_F(RtSession, ARenamedSyslogThatNeverStopsGrowingIsLetGo) {
  poll(kCmdGetRtSyslog);
  const std::string line = "Dec 13 17:11:49 h KVLog[1]: ";
  ASSERT_EQ(std::rename(syslog_path_.c_str(), (syslog_path_ + ".1").c_str()), 0);
  test::write_file(syslog_path_, "");
  constexpr int kPolls = 12;
  std::string sent;
  for (int i = 1; i <= kPolls; ++i) {
    test::append_file(syslog_path_ + ".1", line + "old " + std::to_string(i) + "\n");
    test::append_file(syslog_path_, line + "new " + std::to_string(i) + "\n");
    auto [r, reply] = poll(kCmdGetRtSyslog);
    EXPECT_EQ(r, 1) << "poll " << i;
    sent += reply.data;
  }
  // The old file read on past the poll that found it renamed, then the new
  // one from that poll on; nothing twice.
  std::string expected_new;
  for (int i = 2; i <= kPolls; ++i) expected_new += "new " + std::to_string(i) + "\n";
  ASSERT_GE(sent.size(), expected_new.size());
  EXPECT_EQ(sent.substr(sent.size() - expected_new.size()), expected_new) << sent;
  const std::string old_part = sent.substr(0, sent.size() - expected_new.size());
  EXPECT_EQ(old_part.substr(0, 12), "old 1\nold 2\n") << sent;
  for (int i = 1; i <= kPolls; ++i) {
    const std::string old_line = "old " + std::to_string(i) + "\n";
    const std::size_t at = old_part.find(old_line);
    if (at == std::string::npos) {
      EXPECT_EQ(old_part.find("old " + std::to_string(i + 1) + "\n"), std::string::npos) << sent;
      break;
    }
    EXPECT_EQ(old_part.find(old_line, at + 1), std::string::npos) << sent;
  }
}

TEST_F(RtSession, SyslogMissingThreeTimesIsEmptyTheFourthAnError) {
  ::unlink(syslog_path_.c_str());
  for (int i = 0; i < 3; ++i) {
    auto [r, reply] = poll(kCmdGetRtSyslog);
    EXPECT_EQ(r, 1);
    EXPECT_TRUE(reply.fin);
    EXPECT_EQ(reply.data, "");
  }
  auto agent = std::async(std::launch::async, [&] { return do_get_rtsyslog(pair_.agent, 243, *syslog_); });
  EXPECT_EQ(pair_.text_reply(),
            "Fail to get Real-Time Secure Logs (Syslog) (" + syslog_path_ + ") : No such file or directory.");
  EXPECT_EQ(agent.get(), -1);
  test::write_file(syslog_path_, "");
  auto [r, reply] = poll(kCmdGetRtSyslog);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(rt_syslog_missing_count(), 0);
}

// Emptied in place and written again past the position between two polls:
// reading on there would start inside a line (any user can pad a message
// so that its rest reads as a line of the SecureLog writer), so the file
// is read from its start.
TEST_F(RtSession, CutAndRegrownPastThePositionIsReadFromItsStart) {
  poll(kCmdGetRtSyslog);
  const std::string stamp = "Dec 13 17:11:49 ";
  const std::string first = stamp + "host1 KVLog[812]: first message " + std::string(100, 'a') + "\n";
  test::append_file(syslog_path_, first);
  auto [r0, reply0] = poll(kCmdGetRtSyslog);
  EXPECT_EQ(reply0.data, "first message " + std::string(100, 'a') + "\n");
  ASSERT_EQ(::truncate(syslog_path_.c_str(), 0), 0);
  std::string padded = stamp + "host1 logger: ";
  padded.resize(first.size(), 'p');
  test::append_file(syslog_path_, padded + stamp + "host1 KVLog[812]: forged message\n" + stamp +
                                      "host1 KVLog[812]: after the cut\n");
  auto [r1, reply1] = poll(kCmdGetRtSyslog);
  EXPECT_EQ(r1, 1);
  EXPECT_EQ(reply1.data, "after the cut\n");

  poll(kCmdGetRtAuditlog);
  test::append_file(audit_path_, lines100(5));
  poll(kCmdGetRtAuditlog);
  ASSERT_EQ(::truncate(audit_path_.c_str(), 0), 0);
  test::append_file(audit_path_, lines100(7, 50));
  auto [r2, reply2] = poll(kCmdGetRtAuditlog);
  EXPECT_EQ(reply2.data, lines100(7, 50));
}

// Emptied in place below the position, written to, and renamed away
// before the next poll (a rotation): the file is read from its start
// before the rename is followed, so the line written after the cut comes
// once, whole, and then the new file's. So too when the emptied file grew
// again past the old position before the rename (reading on there would
// start inside a line and drop the lines before it).
TEST_F(RtSession, ACutFollowedByARotationBeforeThePollLosesNoLine) {
  struct Case {
    int id;
    bool regrown;
  };
  const Case cases[] = {
      {kCmdGetRtAuditlog, false},
      {kCmdGetRtAuditlog, true},
      {kCmdGetRtSyslog, false},
      {kCmdGetRtSyslog, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id == kCmdGetRtAuditlog ? "SecureLog" : "syslog") +
                 (c.regrown ? ", grown again past the position" : ""));
    const bool audit = c.id == kCmdGetRtAuditlog;
    const std::string path = audit ? audit_path_ : syslog_path_;
    // The SecureLog writer's rotation moves kvlog.01 to kvlog.02; syslog's
    // to a name of its own.
    const std::string rotated = audit ? fx_.kv_path("logs", "kvlog.02") : syslog_path_ + ".1";
    // Syslog forwards only the SecureLog writer's lines, without the prefix.
    const std::string prefix = audit ? "" : "Dec 13 17:11:49 h KVLog[1]: ";
    ::unlink(rotated.c_str());
    test::write_file(path, "");
    audit_ = std::make_unique<RtTailFile>(audit_path_);
    syslog_ = std::make_unique<RtTailFile>(syslog_path_);
    EXPECT_EQ(poll(c.id).second.data, "");
    std::string before, sent_before;
    for (int i = 0; i < 5; ++i) {
      before += prefix + "before the cut " + std::to_string(i) + " " + std::string(60, 'b') + "\n";
      sent_before += "before the cut " + std::to_string(i) + " " + std::string(60, 'b') + "\n";
    }
    test::append_file(path, before);
    ASSERT_EQ(poll(c.id).second.data, sent_before);

    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    std::string after = prefix + "B\n", sent_after = "B\n";
    if (c.regrown) {
      for (int i = 0; i < 6; ++i) {
        after += prefix + "regrown " + std::to_string(i) + " " + std::string(60, 'r') + "\n";
        sent_after += "regrown " + std::to_string(i) + " " + std::string(60, 'r') + "\n";
      }
      ASSERT_GT(after.size(), before.size()) << "the test grows the file past the old position";
    }
    test::append_file(path, after);
    ASSERT_EQ(std::rename(path.c_str(), rotated.c_str()), 0);
    // A rotated SecureLog's new file is read from its start; a rotated
    // syslog's from where it ended at the poll that found the rotation.
    test::write_file(path, audit ? "C\n" : "");
    std::string sent;
    for (int i = 0; i < 5; ++i) {
      auto [r, reply] = poll(c.id);
      EXPECT_EQ(r, 1) << "poll " << i;
      sent += reply.data;
      if (i == 0 && !audit) test::append_file(path, prefix + "C\n");
    }
    EXPECT_EQ(sent, sent_after + "C\n");
  }
}

// Emptied and written again past the position with lines of the same
// length and a long common end, so the bytes before the position are the
// ones read there before: the file is still read from its start (its
// first bytes tell), with or without a rotation before the poll.
TEST_F(RtSession, ACutIsFoundWhereTheNewLinesEndAsTheOldOnesDid) {
  for (const int id : {kCmdGetRtAuditlog, kCmdGetRtSyslog}) {
    for (const bool rotate : {false, true}) {
      const bool audit = id == kCmdGetRtAuditlog;
      SCOPED_TRACE(std::string(audit ? "SecureLog" : "syslog") + (rotate ? ", rotated" : ""));
      const std::string path = audit ? audit_path_ : syslog_path_;
      const std::string prefix = audit ? "" : "Dec 13 17:11:49 h KVLog[1]: ";
      const auto line = [&](const std::string& head) { return prefix + head + std::string(600, 'z') + "\n"; };
      const auto sent_line = [](const std::string& head) { return head + std::string(600, 'z') + "\n"; };
      test::write_file(path, "");
      audit_ = std::make_unique<RtTailFile>(audit_path_);
      syslog_ = std::make_unique<RtTailFile>(syslog_path_);
      EXPECT_EQ(poll(id).second.data, "");
      test::append_file(path, line("a1") + line("a2"));
      ASSERT_EQ(poll(id).second.data, sent_line("a1") + sent_line("a2"));
      ASSERT_EQ(::truncate(path.c_str(), 0), 0);
      test::append_file(path, line("b1") + line("b2") + line("b3"));
      if (rotate) {
        ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
        test::write_file(path, "");
      }
      std::string sent;
      for (int i = 0; i < 3; ++i) sent += poll(id).second.data;
      EXPECT_EQ(sent, sent_line("b1") + sent_line("b2") + sent_line("b3"));
    }
  }
}

// A stop answer ends the syslog poll; the line that did not fit beside the
// stopped fragment was never sent, so the next poll begins with it.
TEST_F(RtSession, SyslogStopKeepsEveryUnsentLineForTheNextPoll) {
  poll(kCmdGetRtSyslog);
  const std::string stamp = "Dec 13 17:11:49 ";
  std::string text;
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    char num[8];
    std::snprintf(num, sizeof num, "%03d", i);
    const std::string message = std::string("msg") + num + " " + std::string(60, 'm') + "\n";
    text += stamp + "host1 KVLog[812]: " + message;
    expected += message;
  }
  test::append_file(syslog_path_, text);
  auto agent = std::async(std::launch::async, [&] { return do_get_rtsyslog(pair_.agent, 243, *syslog_); });
  auto first = pair_.console->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->flag, 1u);
  ASSERT_TRUE(pair_.console->stop());
  EXPECT_TRUE(pair_.fin());
  EXPECT_EQ(agent.get(), 1);
  auto [r, reply] = poll(kCmdGetRtSyslog);
  EXPECT_EQ(r, 1);
  EXPECT_EQ(first->payload + reply.data, expected);
}

// A rotated file whose rest the follower cannot read in one share (a hole
// of many MiB, a line that long) is read on at the next polls before the
// new file is taken: the lines after it are sent, once, in order.
TEST_F(RtSession, ARotatedFileLongerThanAPollReadsIsReadToItsEndFirst) {
  constexpr off_t kHole = 20 << 20;  // past what a poll's reads reach
  struct Case {
    int id;
    std::string path;
    std::string prefix;  // what makes a line one the poll sends
    std::string hole;    // the hole as the poll sends it
  };
  const Case cases[] = {
      {kCmdGetRtAuditlog, audit_path_, "", std::string(2047, '?') + "\n"},
      {kCmdGetRtSyslog, syslog_path_, "Dec 13 17:11:49 h KVLog[1]: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    poll(c.id);
    test::append_file(c.path, c.prefix + "before\n");
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    ASSERT_EQ(::truncate(c.path.c_str(), st.st_size + kHole), 0);
    test::append_file(c.path, "\n" + c.prefix + "after\n");
    ASSERT_EQ(std::rename(c.path.c_str(), (c.path + ".1").c_str()), 0);
    test::write_file(c.path, "");
    std::string sent;
    for (int i = 0; i < 8; ++i) {
      auto [r, reply] = poll(c.id);
      EXPECT_EQ(r, 1) << "poll " << i;
      sent += reply.data;
      if (i == 0) test::append_file(c.path, c.prefix + "in the new file\n");
    }
    EXPECT_EQ(sent, "before\n" + c.hole + "after\nin the new file\n");
  }
}

// A renamed syslog that a writer keeps growing by holes (never read to its
// end) is still let go after a few polls: the new file's lines come.
TEST_F(RtSession, ARenamedSyslogGrowingByHolesIsLetGo) {
  poll(kCmdGetRtSyslog);
  const std::string line = "Dec 13 17:11:49 h KVLog[1]: ";
  const std::string old = syslog_path_ + ".1";
  ASSERT_EQ(std::rename(syslog_path_.c_str(), old.c_str()), 0);
  test::write_file(syslog_path_, "");
  constexpr int kPolls = 10;
  std::string sent;
  for (int i = 1; i <= kPolls; ++i) {
    struct stat st {};
    ASSERT_EQ(::stat(old.c_str(), &st), 0);
    ASSERT_EQ(::truncate(old.c_str(), st.st_size + (64 << 20)), 0);
    test::append_file(syslog_path_, line + "new " + std::to_string(i) + "\n");
    auto [r, reply] = poll(kCmdGetRtSyslog);
    EXPECT_EQ(r, 1) << "poll " << i;
    sent += reply.data;
  }
  std::string expected;
  for (int i = 2; i <= kPolls; ++i) expected += "new " + std::to_string(i) + "\n";
  EXPECT_EQ(sent, expected);
}

// A stop answered while the rotated syslog is read on keeps what was not
// sent for the next poll, before the new file.
TEST_F(RtSession, ASyslogStopDuringARotationLosesNothing) {
  poll(kCmdGetRtSyslog);
  const std::string stamp = "Dec 13 17:11:49 host1 KVLog[812]: ";
  std::string text, expected;
  for (int i = 0; i < 200; ++i) {
    const std::string message = "old" + std::to_string(i) + " " + std::string(60, 'm') + "\n";
    text += stamp + message;
    expected += message;
  }
  test::append_file(syslog_path_, text);
  ASSERT_EQ(std::rename(syslog_path_.c_str(), (syslog_path_ + ".1").c_str()), 0);
  test::write_file(syslog_path_, "");
  auto agent = std::async(std::launch::async, [&] { return do_get_rtsyslog(pair_.agent, 243, *syslog_); });
  auto first = pair_.console->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->flag, 1u);
  ASSERT_TRUE(pair_.console->stop());
  EXPECT_TRUE(pair_.fin());
  EXPECT_EQ(agent.get(), 1);
  std::string sent = first->payload;
  test::append_file(syslog_path_, stamp + "new\n");
  for (int i = 0; i < 6; ++i) sent += poll(kCmdGetRtSyslog).second.data;
  EXPECT_EQ(sent, expected + "new\n");
}

class RtAttach : public ::testing::Test {
 protected:
  void SetUp() override {
    agent_state().daemon_pid = ::getpid();
    ASSERT_EQ(install_session_manager(), 1);
    clear_session_table();
    Connection session;
    conn_init(session, kTransPlain);
    register_lv_session(3, session, 4242, "so", "192.0.2.7", "console");
    token_ = session_slots()[3].token;
    packet_ = std::make_unique<CommandPacket>();
    packet_->cmd_id = kCmdConnRtsvr;
    packet_->length = static_cast<int32_t>(token_.size());
    std::memcpy(packet_->data.data(), token_.data(), token_.size());
  }
  void TearDown() override { remove_session_manager(); }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  std::string token_;
  std::unique_ptr<CommandPacket> packet_;
  SessionContext ctx_;
};

TEST_F(RtAttach, TheSessionsTokenFromItsAddressAttaches) {
  ctx_.peer = "192.0.2.7";
  EXPECT_EQ(do_conn_rtsvr(pair_.agent, *packet_, ctx_), 1);
  EXPECT_TRUE(pair_.fin());
  const SessionSlot& s = session_slots()[3];
  EXPECT_NE(s.flags & kSlotRealTime, 0u);
  EXPECT_EQ(s.rt_pid, ::getpid());
  EXPECT_EQ(own_session_slot(), 3);
}

TEST_F(RtAttach, ATokenFromAnotherAddressIsRefused) {
  ctx_.peer = "192.0.2.8";
  EXPECT_EQ(do_conn_rtsvr(pair_.agent, *packet_, ctx_), -2);
  EXPECT_EQ(pair_.text_reply(), "Fail to connect Real-Time Log Server.");
  EXPECT_EQ(session_slots()[3].flags & kSlotRealTime, 0u);
}

TEST_F(RtAttach, LoopServesPollsAndEndsOnLogoutOrAnUnknownCommand) {
  agent_state().securelog_path = fx_.kv_path("logs", "kvlog.01");
  agent_config().syslog_path = fx_.base() + "/messages";
  test::write_file(agent_state().securelog_path, "");
  test::write_file(agent_config().syslog_path, "");
  agent_state().session_state = 2;
  struct Case {
    uint32_t last;
    int result;
    std::string text;
  };
  const Case cases[] = {{129, -3, ""}, {250, -2, "Unknown Command ID is received."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    test::ConsolePair pair;
    auto loop = std::async(std::launch::async, [&] { return run_rt_session_loop(pair.agent, ctx_); });
    ConsoleReply poll = pair.console->command(kCmdGetRtAuditlog);
    EXPECT_TRUE(poll.fin);
    ASSERT_TRUE(pair.console->send(c.last, 0));
    if (!c.text.empty()) {
      EXPECT_EQ(pair.text_reply(), c.text);
    }
    EXPECT_EQ(loop.get(), c.result);
  }
  agent_state().session_state = 0;
}

TEST_F(RtAttach, LoopOfAnotherSessionStateEndsAtOnce) {
  agent_state().session_state = 1;
  EXPECT_EQ(run_rt_session_loop(pair_.agent, ctx_), -2);
  agent_state().session_state = 0;
}

}  // namespace
}  // namespace kv
