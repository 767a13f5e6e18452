// kvkmodd and kvkmodctl as programs: the socket, the caller's credentials,
// the framing, the control program, and the life of the tables.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bounded_call.h"
#include "fixture_root.h"
#include "kmod_client.h"
#include "kmod_launcher.h"
#include "kv/kmod_proto.h"
#include "kv/kmod_records.h"
#include "kv/policy_records.h"
#include "proc_wait.h"

using kv::test::FixtureRoot;
using kv::test::KmodLauncher;

namespace {

const std::string kCtl = KV_BINARY_DIR "/platform/kmod/kvkmodctl";
const std::string kDaemon = KV_BINARY_DIR "/platform/kmod/kvkmodd";

// Runs a program with an argv vector; its exit status, standard output in out.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  // The pipe carries the child's standard output back; the parent must close its write end before
  // reading, or the read would never see end of file.
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  std::vector<char*> argv;
  // execv takes non-const char pointers, so the arguments are copied into strings the vector can
  // point into.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  // In the child, standard output goes to the pipe and both original ends are closed; execv
  // returns only on failure, which exit code 127 reports.
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string text;
  // Output is read until every holder of the write end has closed it; a timeout records a failure,
  // but the function still goes on to reap the child.
  if (!::kv::test::text_until_closed(pipefd[0], &text)) ADD_FAILURE() << "the program's output did not end within 60 s";
  ::close(pipefd[0]);
  int status = 0;
  ::kv::test::child_within(pid, "the child's end", &status);
  if (out) *out = text;
  // A child ended by a signal yields -1, so callers comparing with 0 or 1 see neither.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// args is taken by value so the socket option can be put in front: {"status"} becomes {kCtl,
// "--socket", the fixture's socket, "status"}.
int ctl(const FixtureRoot& fx, std::vector<std::string> args, std::string* out = nullptr) {
  args.insert(args.begin(), {kCtl, "--socket", fx.kmod_socket()});
  return run(args, out);
}

// The entry starts zeroed and at most sizeof(path) - 1 bytes are copied, so the stored path always
// ends in a zero byte; a longer path is cut, not rejected.
kv::KillAclEntry kill_entry(const std::string& path) {
  kv::KillAclEntry e{};
  std::memcpy(e.path, path.c_str(), std::min(path.size(), sizeof(e.path) - 1));
  return e;
}

// The span points into e, so e must outlive the call that sends it.
std::span<const std::byte> bytes(const kv::KillAclEntry& e) { return std::as_bytes(std::span(&e, 1)); }

}  // namespace

TEST(Kvkmodd, NonRootCallerGetsEperm) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to change to another uid";
  FixtureRoot fx;
  KmodLauncher kmod(fx);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Exit codes 10 to 13 tell the parent which step failed, since gtest assertions cannot report
    // from a forked child.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    auto r = kv::kmod::client_call(fx.kmod_socket(), 1, {0, 0, 80, 0}, {}, 80);
    if (!r) ::_exit(11);
    if (r->ret != -1 || r->err != EPERM || !r->out.empty()) ::_exit(12);
    auto probe = kv::kmod::client_call(fx.kmod_socket(), kv::kKmodCtlProbe);
    if (!probe || probe->ret != 0) ::_exit(13);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The same call as root is answered.
  auto r = kmod.call(1, {0, 0, 80, 0}, {}, 80);
  EXPECT_EQ(r.ret, 0);
  EXPECT_EQ(r.out.size(), sizeof(kv::ModuleInfo));
}

TEST(Kvkmodd, OneStandInPerSocketAndNoneLeftBehind) {
  FixtureRoot fx;
  {
    KmodLauncher kmod(fx);
    // A second daemon on the same socket refuses to start.
    std::string out;
    // A second daemon exits 1, and the first must still answer the probe afterwards.
    EXPECT_EQ(run({kDaemon, "--socket", fx.kmod_socket()}, &out), 1);
    EXPECT_EQ(kmod.call(kv::kKmodCtlProbe).ret, 0);
  }
  // Stopped: the socket is gone, and the module counts as not loaded.
  EXPECT_NE(::access(fx.kmod_socket().c_str(), F_OK), 0);
  // client_call returning no value is how an absent daemon shows.
  EXPECT_FALSE(kv::kmod::client_call(fx.kmod_socket(), kv::kKmodCtlProbe));

  // A socket left by a stand-in that died does not keep a new one out.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, fx.kmod_socket().c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ::close(fd);
  KmodLauncher again(fx);
  EXPECT_EQ(again.call(kv::kKmodCtlProbe).ret, 0);

  // Something else at the path is never removed.
  FixtureRoot fx2;
  // A regular file at the socket path: the daemon must exit 1 and leave its contents as they were.
  kv::test::write_file(fx2.kmod_socket(), "not a socket");
  EXPECT_EQ(run({kDaemon, "--socket", fx2.kmod_socket()}), 1);
  EXPECT_EQ(kv::test::read_file(fx2.kmod_socket()), "not a socket");
}

TEST(Kvkmodd, TablesAreGoneWhenTheStandInStops) {
  FixtureRoot fx;
  {
    KmodLauncher kmod(fx);
    // One entry added with op 44 makes op 47 return 1; a new daemon on the same fixture returns 0,
    // so nothing carries over.
    ASSERT_EQ(kmod.call(44, {}, bytes(kill_entry("sshd"))).ret, 0);
    EXPECT_EQ(kmod.call(47).ret, 1);
  }
  KmodLauncher kmod(fx);
  EXPECT_EQ(kmod.call(47).ret, 0);
}

TEST(Kvkmodd, BrokenFramingClosesOnlyThatConnection) {
  FixtureRoot fx;
  KmodLauncher kmod(fx);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, fx.kmod_socket().c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // A wrong magic: the connection must be closed without a single byte written, which bytes_within
  // reports as 0.
  kv::KmodRequest rq{};
  rq.magic = 0x12345678;
  ASSERT_EQ(::write(fd, &rq, sizeof(rq)), static_cast<ssize_t>(sizeof(rq)));
  char b;
  EXPECT_EQ(::kv::test::bytes_within(fd, &b, 1), 0) << "not closed without an answer within 60 s";
  ::close(fd);

  // A payload above the limit is refused by the framing as well.
  fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  rq.magic = kv::kKmodMagic;
  rq.op = 17;
  // The right magic but in_len one above kKmodMaxPayload, sent with no payload: the header alone
  // must get the connection closed.
  rq.in_len = kv::kKmodMaxPayload + 1;
  ASSERT_EQ(::write(fd, &rq, sizeof(rq)), static_cast<ssize_t>(sizeof(rq)));
  EXPECT_EQ(::kv::test::bytes_within(fd, &b, 1), 0) << "the payload above the limit did not close it within 60 s";
  ::close(fd);

  EXPECT_EQ(kmod.call(kv::kKmodCtlProbe).ret, 0);
  // The reply never exceeds what the caller can take.
  auto r = kmod.call(1, {0, 0, 80, 0}, {}, 79);
  EXPECT_EQ(r.ret, -1);
  EXPECT_EQ(r.err, EFAULT);
  EXPECT_TRUE(r.out.empty());
}

TEST(Kvkmodd, ConcurrentCallersAreAllServed) {
  FixtureRoot fx;
  KmodLauncher kmod(fx);
  // 8 processes each add 100 entries with distinct paths "/p<proc>/<i>", so the totals must be
  // exactly 800 both from op 47 and in the count of op 44 calls.
  constexpr int kProcs = 8, kEach = 100;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        auto e = kill_entry("/p" + std::to_string(p) + "/" + std::to_string(i));
        auto r = kv::kmod::client_call(fx.kmod_socket(), 44, {}, bytes(e));
        if (!r || r->ret != 0) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(kmod.call(47).ret, kProcs * kEach);
  EXPECT_EQ(kmod.count(44), static_cast<uint64_t>(kProcs * kEach));
}

namespace {

// A connection to the stand-in's socket; -1 when it cannot be made.
int connect_to(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  // A failed socket call also reaches the cleanup, which closes only a valid descriptor.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(Kvkmodd, AClientThatLeavesRepliesUnreadStallsNobodyElse) {
  FixtureRoot fx;
  KmodLauncher kmod(fx);
  // Thousands of requests whose replies are never read: far more than the
  // socket buffers hold.
  int greedy = connect_to(fx.kmod_socket());
  ASSERT_GE(greedy, 0);
  ::fcntl(greedy, F_SETFL, O_NONBLOCK);
  kv::KmodRequest rq{};
  rq.magic = kv::kKmodMagic;
  rq.op = kv::kKmodCtlStatus;
  rq.out_cap = 4096;
  std::string requests;
  for (int i = 0; i < 20000; ++i) requests.append(reinterpret_cast<const char*>(&rq), sizeof rq);
  // As many as the socket takes now; the stand-in works through them.
  std::size_t sent = 0;
  while (sent < requests.size()) {
    ssize_t n = ::send(greedy, requests.data() + sent, requests.size() - sent, MSG_NOSIGNAL);
    // n <= 0 covers EAGAIN once the buffers are full; at least 64 KiB must have gone out for the
    // test to mean anything.
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ASSERT_GT(sent, 64u * 1024);
  pollfd p{greedy, POLLIN, 0};
  // Up to 10 s for the first reply bytes, showing the daemon has started on the greedy client's
  // requests.
  ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the stand-in answers the first requests";

  // Others are answered meanwhile, again and again (in a child with a limit
  // of its own: a stand-in stuck on the greedy client never answers).
  const auto answered = kv::test::call_within(10000, [&] {
    for (int i = 0; i < 3; ++i)
      if (kmod.call(kv::kKmodCtlProbe).ret != 0) return 1;
    return 0;
  });
  // call_within gives no value when its 10 s run out, which this comparison reports as a failure.
  EXPECT_EQ(answered, std::optional<int>(0)) << "a call waited behind the client that reads no replies";
  ::close(greedy);
}

TEST(Kvkmodd, OtherUsersCannotTakeTheSlotsRootNeeds) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to change to another uid";
  FixtureRoot fx;
  KmodLauncher kmod(fx);
  // ready carries the child's verdict to the parent; done keeps the child, and so its 600
  // connections, alive until root's call has been made.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    // More connections than the stand-in has slots, all held open.
    std::vector<int> fds;
    for (int i = 0; i < 600; ++i) {
      int fd = connect_to(fx.kmod_socket());
      if (fd >= 0) fds.push_back(fd);
    }
    // The stand-in has taken what it takes once it closes one of ours.
    // Within the parent's own bound for this answer.
    const bool refused = ::kv::test::true_within(
        std::chrono::seconds(30),
        [&] {
          for (int fd : fds) {
            pollfd p{fd, POLLIN, 0};
            // A connection the daemon closed polls readable, with end of file; every 50 ms all are
            // checked with timeout 0, for up to 30 s.
            if (::poll(&p, 1, 0) == 1) return true;
          }
          return false;
        },
        std::chrono::milliseconds(50));
    char c = refused ? 'y' : 'n';
    if (::write(ready[1], &c, 1) != 1) ::_exit(11);
    ::_exit(::read(done[0], &c, 1) == 1 ? 0 : 12);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::kv::test::byte_within(ready[0], &c), 1) << "the other user's connections were not made within 60 s";
  EXPECT_EQ(c, 'y') << "the stand-in refused none of 600 connections";
  // With the other user's connections still open, root is answered.
  auto r = kv::kmod::client_call(fx.kmod_socket(), 1, {0, 0, 80, 0}, {}, 80);
  EXPECT_TRUE(r.has_value()) << "root found no slot";
  if (r) {
    EXPECT_EQ(r->ret, 0);
  }
  EXPECT_EQ(::write(done[1], "x", 1), 1);
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  ::close(done[1]);
}

TEST(Kvkmodctl, DrivesTheStandIn) {
  FixtureRoot fx;
  // The launch options set the version and build strings that status must print.
  KmodLauncher kmod(fx, {"--module-version", "3.0.8", "--build", "test-build"});
  std::string out;
  ASSERT_EQ(ctl(fx, {"status"}, &out), 0);
  EXPECT_NE(out.find("state 0 (stopped)"), std::string::npos);
  EXPECT_NE(out.find("version 3.0.8"), std::string::npos);
  EXPECT_NE(out.find("build test-build"), std::string::npos);

  EXPECT_EQ(ctl(fx, {"state", "1"}), 0);
  EXPECT_EQ(ctl(fx, {"mode", "2"}), 0);
  EXPECT_EQ(ctl(fx, {"version", "3.0.5"}), 0);
  EXPECT_EQ(ctl(fx, {"features", "0", "0", "128", "0", "0", "0", "0", "0"}), 0);
  auto r = kmod.call(1, {}, {}, 80);
  kv::ModuleInfo mi{};
  ASSERT_EQ(r.out.size(), sizeof(mi));
  std::memcpy(&mi, r.out.data(), sizeof(mi));
  EXPECT_EQ(mi.state, 1);
  EXPECT_EQ(mi.mode, 2);
  EXPECT_STREQ(mi.version, "3.0.5");
  // The third feature value, 128, is expected back at byte 2 of op 7's 8-byte reply.
  EXPECT_EQ(static_cast<uint8_t>(kmod.call(7, {}, {}, 8).out[2]), 128);

  // The next op 47 call fails with ret -1 and err 5, and that failed call still counts once in the
  // per-op count.
  EXPECT_EQ(ctl(fx, {"fail-next", "47", "5"}), 0);
  r = kmod.call(47);
  EXPECT_EQ(r.ret, -1);
  EXPECT_EQ(r.err, 5);
  ASSERT_EQ(ctl(fx, {"count", "47"}, &out), 0);
  EXPECT_EQ(out, "1\n");
  ASSERT_EQ(ctl(fx, {"count"}, &out), 0);
  EXPECT_NE(out.find("47 count_kacl 1"), std::string::npos);

  EXPECT_EQ(ctl(fx, {"queue-path", "/data/new/*", "/etc/x"}), 0);
  // Two absolute paths make op 56 return 2; a relative one makes the program exit 1.
  EXPECT_EQ(kmod.call(56).ret, 2);
  EXPECT_EQ(ctl(fx, {"queue-path", "relative"}), 1);

  std::vector<kv::KernelLogRecord> recs(2);
  recs[0].event_code = 0x2000401;
  recs[1].event_code = 0x1000801;
  std::string file = fx.base() + "/klog.bin";
  kv::test::write_file(file, std::string(reinterpret_cast<const char*>(recs.data()), sizeof(recs[0]) * 2));
  EXPECT_EQ(ctl(fx, {"queue-klog", file}), 0);
  // A 5-byte file is refused with exit 1, while the two raw records before it were accepted.
  kv::test::write_file(file, "short");
  EXPECT_EQ(ctl(fx, {"queue-klog", file}), 1);
  ASSERT_EQ(ctl(fx, {"dump"}, &out), 0);
  EXPECT_NE(out.find("[kernel-log queue] 2"), std::string::npos);
  EXPECT_NE(out.find("code 0x2000401"), std::string::npos);
  EXPECT_NE(out.find("/data/new/*"), std::string::npos);

  // After reset op 56 returns 0 again; "state" with no value exits 2, and fail-next on op 200
  // exits 1.
  EXPECT_EQ(ctl(fx, {"reset"}), 0);
  EXPECT_EQ(kmod.call(56).ret, 0);
  EXPECT_EQ(ctl(fx, {"state"}), 2);
  EXPECT_EQ(ctl(fx, {"fail-next", "200", "5"}), 1);
}

TEST(Kvkmodctl, SaysWhenNoStandInAnswers) {
  FixtureRoot fx;
  std::string out;
  // With no daemon launched, status and probe both exit 1, and probe prints "absent".
  EXPECT_EQ(ctl(fx, {"status"}, &out), 1);
  EXPECT_EQ(ctl(fx, {"probe"}, &out), 1);
  EXPECT_EQ(out, "absent\n");
}
