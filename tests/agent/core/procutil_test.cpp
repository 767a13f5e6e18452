/*
 * Exercises the agent's process helpers: pid-file and /proc stat parsing, process name and owner
 * checks, the allowed-signal list, the kernel-version platform word, random tokens, signal flags,
 * child reaping and clocks. The signal tests run in death-test children so the handlers they
 * install never reach the test runner; the name and reaping tests start real child processes.
 */
#include "core/procutil.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <set>
#include <string>

#include "../agent_env.h"
#include "core/messages.h"
#include "fixture_root.h"

namespace kv {
namespace {

TEST(ReadPidFile, FirstWordOfTheFirstLine) {
  test::FixtureRoot fx;
  const std::string path = fx.base() + "/x.pid";
  struct Case {
    const char* content;
    pid_t pid;
    int err;
  };
  // Only the first word of the first line counts; an empty or blank file sets errno 10016,
  // anything that is not a positive pid fitting pid_t sets 10017.
  const Case cases[] = {
      {"  1234\n", 1234, 0},
      {"1234 extra words\n5678\n", 1234, 0},
      {"", -1, 10016},
      {"   \n", -1, 10016},
      {"abc\n", -1, 10017},
      {"12ab\n", -1, 10017},
      // kill(-1) or kill(0) with such a pid would reach every process or the
      // whole process group.
      {"-1\n", -1, 10017},
      {"0\n", -1, 10017},
      {"-\n", -1, 10017},
      {"99999999999\n", -1, 10017},
  };
  for (const Case& c : cases) {
    test::write_file(path, c.content);
    // Cleared so a leftover errno cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(read_pid_file(path), c.pid) << c.content;
    if (c.err != 0) {
      EXPECT_EQ(errno, c.err) << c.content;
    }
  }
  errno = 0;
  EXPECT_EQ(read_pid_file(fx.base() + "/missing.pid"), -1);
  // A missing file reports the system's ENOENT, not an agent code.
  EXPECT_EQ(errno, ENOENT);
}

TEST(ParseProcStat, NameBetweenFirstOpenAndLastCloseThenStateAndParent) {
  ProcStat st;
  // The name runs from the first '(' to the last ')', so parentheses and blanks inside it survive;
  // state and ppid follow that last ')'.
  ASSERT_EQ(parse_proc_stat("4321 (a b) (c)) S 77 4321 4321 0 -1 4194560 0 0\n", st), 1);
  EXPECT_EQ(st.name, "a b) (c)");
  EXPECT_EQ(st.state, 'S');
  EXPECT_EQ(st.ppid, 77);

  ASSERT_EQ(parse_proc_stat("1 (" + std::string(60, 'n') + ") R 0 1 1\n", st), 1);
  // A 60-character name is cut to 39 characters.
  EXPECT_EQ(st.name, std::string(39, 'n'));
  EXPECT_EQ(st.ppid, 0);

  EXPECT_EQ(parse_proc_stat("12 no parentheses S 1", st), 0);
  // Each lacks the parentheses, the state or the ppid, and is rejected with 0.
  EXPECT_EQ(parse_proc_stat("12 (x)", st), 0);
  EXPECT_EQ(parse_proc_stat("12 (x) Z", st), 0);
  EXPECT_EQ(parse_proc_stat("", st), 0);
}

TEST(ProcessHasName, ComparesTheCommandNameOfProc) {
  test::FixtureRoot fx;
  // A process whose command name we choose: sleep started as "kvlogd".
  test::NamedProcess logd(fx, "kvlogd");
  const pid_t child = logd.pid();
  // Matching is exact: a prefix or a longer name gives 0.
  EXPECT_EQ(process_has_name(child, "kvlogd"), 1);
  EXPECT_EQ(process_has_name(child, "kvlog"), 0);
  EXPECT_EQ(process_has_name(child, "kvlogdx"), 0);
  ProcStat st;
  EXPECT_EQ(read_proc_stat(child, st), 1);
  EXPECT_EQ(st.name, "kvlogd");
  EXPECT_EQ(st.ppid, ::getpid());
  logd.end();
  // -1 means no such process, both after the child has ended and for a pid like INT_MAX.
  EXPECT_EQ(process_has_name(child, "kvlogd"), -1) << "gone";
  EXPECT_EQ(read_proc_stat(child, st), -1);
  EXPECT_EQ(process_has_name(INT_MAX, "kvlogd"), -1);

  // Seeded with a value other than the real uid so the check shows proc_owner_uid wrote it.
  uid_t uid = 12345;
  EXPECT_EQ(proc_owner_uid(::getpid(), uid), 1);
  EXPECT_EQ(uid, ::getuid());
  EXPECT_EQ(proc_owner_uid(INT_MAX, uid), -1);
}

TEST(AllowedSignal, TheFixedList) {
  for (int sig : {SIGHUP, SIGKILL, SIGALRM, SIGTERM}) EXPECT_EQ(is_allowed_signal(sig), 1) << sig;
  for (int sig : {0, SIGINT, SIGQUIT, SIGUSR1, SIGSTOP, 64}) EXPECT_EQ(is_allowed_signal(sig), 0) << sig;
}

TEST(PlatformWord, KernelVersionUnderTheWordSizeBits) {
  // The top byte depends only on the pointer size.
  const uint32_t top = sizeof(void*) == 8 ? 0xE8000000u : 0xC8000000u;
  // The low three bytes hold major, minor and patch, one byte each: 2.6.18 gives 0x02, 0x06, 0x12;
  // text after a number is ignored and missing parts read as zero.
  EXPECT_EQ(platform_word_of("2.6.9-42.ELsmp"), top | 0x020609u);
  EXPECT_EQ(platform_word_of("2.6.18"), top | 0x020612u);
  EXPECT_EQ(platform_word_of("2.6.18-8.el5"), top | 0x020612u);
  EXPECT_EQ(platform_word_of("3"), top | 0x030000u);
  EXPECT_EQ(platform_word_of(""), top);
  uint32_t word = 0;
  EXPECT_EQ(platform_word(word), 1);
  EXPECT_EQ(word & 0xff000000u, top);
  std::string name;
  ASSERT_EQ(os_name_string(name), 1);
  EXPECT_EQ(name.rfind("Linux ", 0), 0u);
}

TEST(RandomToken, LettersAndDigitsFromTheKernelGenerator) {
  char buf[65];
  std::set<std::string> seen;
  std::set<char> chars;
  for (int i = 0; i < 200; ++i) {
    // Filled with '#' so an unwritten terminator or character would show.
    std::fill(std::begin(buf), std::end(buf), '#');
    ASSERT_EQ(random_token(buf), 1);
    ASSERT_EQ(buf[64], '\0');
    std::string t(buf);
    ASSERT_EQ(t.size(), 64u);
    for (char c : t) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << t;
    chars.insert(t.begin(), t.end());
    seen.insert(t);
  }
  // Not seeded from the clock: tokens made at once all differ.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(chars.size(), 62u);
  char one[1] = {'#'};
  // A one-byte buffer gets only its terminator: the token fills all but the last byte.
  EXPECT_EQ(random_token(one), 1);
  EXPECT_EQ(one[0], '\0');
  EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(random_alnum_char())));
}

// Signal tests run in a child process: they change handlers and flags.
TEST(Signals, DaemonHandlersOnlySetFlags) {
  // With install_signals(true), take_reload_request and take_child_exited each clear their flag,
  // so a second call returns false.
  EXPECT_EXIT(
      {
        install_signals(true);
        ::raise(SIGHUP);
        bool ok = take_reload_request() && !take_reload_request();
        ::raise(SIGCHLD);
        ok = ok && take_child_exited() && !take_child_exited();
        ok = ok && !terminate_requested();
        ::raise(SIGINT);  // like SIGTERM in the foreground
        ok = ok && terminate_requested();
        ::raise(SIGPIPE);  // ignored
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Signals, ChildSigtermEndsTheBlockedCommandRead) {
  // After install_child_signals on one end of the pair, SIGTERM sets the terminate flag and makes
  // a read on that end return end-of-stream.
  EXPECT_EXIT(
      {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::_Exit(2);
        reset_signals(false);
        install_child_signals(sv[0]);
        ::raise(SIGTERM);
        char c;
        // The peer is still there, but the read sees the end at once.
        const bool ended = ::read(sv[0], &c, 1) == 0;
        std::_Exit(terminate_requested() && ended ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Signals, ResetSignalsClearsInheritedFlags) {
  EXPECT_EXIT(
      {
        install_signals(false);
        ::raise(SIGTERM);
        const bool before = terminate_requested();
        reset_signals(false);
        std::_Exit(before && !terminate_requested() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ReapChildren, ReturnsEveryFinishedChild) {
  std::set<pid_t> started;
  for (int i = 0; i < 3; ++i) {
    pid_t p = ::fork();
    ASSERT_GE(p, 0);
    if (p == 0) ::_exit(0);
    started.insert(p);
  }
  // All three have ended (left unreaped) before the one call that returns them.
  for (pid_t p : started) {
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so all three are zombies when
    // reap_children runs.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(p), &info, WEXITED | WNOWAIT), 0);
  }
  std::set<pid_t> reaped;
  for (pid_t p : reap_children()) reaped.insert(p);
  EXPECT_EQ(reaped, started);
  // A second call finds nothing left to reap.
  EXPECT_TRUE(reap_children().empty());
}

TEST(Clocks, NowInSecondsAndMicroseconds) {
  const int64_t now = now_seconds();
  // Two seconds of slack allow for a second boundary between the two reads.
  EXPECT_NEAR(static_cast<double>(now), static_cast<double>(::time(nullptr)), 2.0);
  const int us = now_microseconds();
  EXPECT_GE(us, 0);
  EXPECT_LT(us, 1000000);
  const std::string text = ctime_now();
  // 24 characters: the ctime layout without its trailing newline.
  EXPECT_EQ(text.size(), 24u) << text;
  EXPECT_EQ(text.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace kv
