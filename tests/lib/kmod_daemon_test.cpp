// The library's module wrappers against the real stand-in (kvkmodd): what
// the callers of each operation rely on, end to end over the socket.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bounded_call.h"
#include "fixture_root.h"
#include "kmod_launcher.h"
#include "proc_wait.h"
#include "kv/errors.h"
#include "kv/kmod.h"
#include "kv/label.h"

using kv::test::FixtureRoot;
using kv::test::KmodLauncher;

namespace {

// Path of the control program the tests run to act on the daemon from outside the library:
// `version` sets the version the daemon reports, and `fail-next <op> <errno>` makes the next call
// of that op fail.
const std::string kCtl = KV_BINARY_DIR "/platform/kmod/kvkmodctl";
// Probe program whose exit status reports whether it passes the officer check: 0 when its parent
// has the officer label, 1 when the test process itself starts it.
const std::string kSoProbe = KV_BINARY_DIR "/tests/check_so_probe";

template <size_t N>
void set_text(char (&field)[N], const std::string& s) {
  // The field is zeroed first and at most N-1 bytes are copied, so the text always ends in a NUL.
  // A longer string is cut short: with N = 4, "telnet" is stored as "tel".
  std::memset(field, 0, N);
  std::memcpy(field, s.data(), std::min(s.size(), N - 1));
}

// fork + execv; the exit status (-1 when it did not exit).
int run(std::vector<std::string> args) {
  // The argv pointers point into the strings of `args`, which is taken by value so that they live
  // until execv. argv[0] must be a full path because execv does no PATH search.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // If execv fails, the child exits with 127, so run() returns 127 rather than hanging or going on
  // as a second test process.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::kv::test::child_within(pid, "the child's end", &status);
  // A child ended by a signal has no exit code, so it is reported as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int wait_status(pid_t pid) {
  int status = 0;
  // Unlike run(), this also returns -1 when the bounded wait gives up before the child ends.
  if (!::kv::test::child_within(pid, "the child's end", &status) || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A request record for start or opmode: state kModPreset, feature 1 and the given mode, with every
// other field zeroed.
kv::ModuleInfo info_with_mode(int mode) {
  kv::ModuleInfo mi{};
  mi.state = kv::kModPreset;
  mi.feature = 1;
  mi.mode = mode;
  return mi;
}

// kmod_ takes fx_ by reference in its initializer, so fx_ must be declared first: members are
// built in declaration order. SetUp then activates the root once both exist.
class KmodDaemon : public ::testing::Test {
 protected:
  void SetUp() override { fx_.activate(); }
  FixtureRoot fx_;
  KmodLauncher kmod_{fx_};
};

}  // namespace

// A fresh daemon is stopped. Starting it in enable mode makes it running and reports version
// "3.0.6". Switching to warning mode shows in the next info read, and stopping returns it to
// kModStopped.
TEST_F(KmodDaemon, StartStopModeAndModuleInformation) {
  EXPECT_EQ(kv::kmod_get_state(), kv::kModStopped);
  kv::ModuleInfo start = info_with_mode(kv::kModeEnable);
  ASSERT_EQ(kv::_sys_start_module(&start), 0);
  EXPECT_EQ(kv::kmod_get_state(), kv::kModRunning);

  kv::ModuleInfo mi{};
  ASSERT_EQ(kv::kmod_get_info(&mi), 0);
  EXPECT_EQ(mi.state, kv::kModRunning);
  EXPECT_EQ(mi.mode, kv::kModeEnable);
  EXPECT_STREQ(mi.version, "3.0.6");

  kv::ModuleInfo warn = info_with_mode(kv::kModeWarning);
  EXPECT_EQ(kv::_sys_set_opmode(&warn), 0);
  ASSERT_EQ(kv::kmod_get_info(&mi), 0);
  EXPECT_EQ(mi.mode, kv::kModeWarning);

  EXPECT_EQ(kv::_sys_stop_module(), 0);
  EXPECT_EQ(kv::kmod_get_state(), kv::kModStopped);
}

TEST_F(KmodDaemon, VersionSetByTheControlProgramIsJudged) {
  // Each case sets the daemon's version with the control program and then reads the judgement back
  // through the library. The expected value is 0 for supported, 1 for unsupported and -1 for text
  // the judge cannot read.
  struct Case {
    const char* version;
    int unsupported;
  } cases[] = {{"3.0.6", 0}, {"3.0.10", 0}, {"3.0.7", 1}, {"3.0.5", 1}, {"3.0", 1}, {"306", -1}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.version);
    ASSERT_EQ(run({kCtl, "version", k.version}), 0);
    EXPECT_EQ(kv::kmod_version_unsupported(), k.unsupported);
  }
}

// With the daemon stopped, the state query says not loaded, and an ordinary wrapper fails with -1
// and errno kModuleNotLoaded.
TEST_F(KmodDaemon, NoStandInMeansNotLoaded) {
  kmod_.stop();
  EXPECT_EQ(kv::kmod_get_state(), kv::kModNotLoaded);
  EXPECT_EQ(kv::_sys_count_mu(), -1);
  EXPECT_EQ(errno, kv::lerr::kModuleNotLoaded);
}

TEST_F(KmodDaemon, AStalledStandInCountsAsNotLoadedAfterAFewSeconds) {
  // On a fresh fixture this is the same value the first test expects as kModStopped.
  ASSERT_EQ(kv::kmod_get_state(), 0);
  ASSERT_EQ(::kill(kmod_.pid(), SIGSTOP), 0);
  // The stop takes effect as the stand-in next runs: until then it answers.
  ASSERT_TRUE(kv::test::wait_all_threads_stopped(kmod_.pid())) << "the stand-in did not stop";
  // In a child, so a call that waits for ever fails the test instead of hanging it.
  auto r = kv::test::call_within(20000, [] {
    // The child's result 1 or 2 tells which of the two checks failed. 0 means both treated the
    // frozen daemon as not loaded.
    if (kv::kmod_get_state() != kv::kModNotLoaded) return 1;
    if (kv::_sys_count_mu() != -1 || errno != kv::lerr::kModuleNotLoaded) return 2;
    return 0;
  });
  ::kill(kmod_.pid(), SIGCONT);
  ASSERT_TRUE(r.has_value()) << "a call to the stalled stand-in did not end";
  EXPECT_EQ(*r, 0);
  // Going on answers again (once it has caught up with the call it missed).
  bool answers = false;
  // Up to 30 tries are allowed because the first answers after SIGCONT may still belong to the
  // call the frozen daemon missed.
  for (int i = 0; i < 30 && !answers; ++i) answers = kv::kmod_get_state() == 0;
  EXPECT_TRUE(answers);
}

TEST_F(KmodDaemon, SecurityOfficerChildPassesCheckSoCallerAndAnUnrelatedProcessDoesNot) {
  kv::ModuleInfo start = info_with_mode(kv::kModeWarning);
  ASSERT_EQ(kv::_sys_start_module(&start), 0);

  // A marks itself as a security officer, then forks and execs the probe.
  pid_t a = ::fork();
  ASSERT_GE(a, 0);
  if (a == 0) {
    // Exit codes 20 and 21 set apart a failed label step from the probe's own result, which is
    // passed up through 152 unchanged. The label read back must equal the packed value the set
    // produced.
    if (kv::set_process_label(getpid(), kv::kRoleSO, 1, 1) != 0) ::_exit(20);
    if (kv::_sys_get_plabel(getpid()) != 0xE081) ::_exit(21);
    pid_t b = ::fork();
    if (b == 0) {
      ::execl(kSoProbe.c_str(), "check_so_probe", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::_exit(wait_status(b));
  }
  EXPECT_EQ(wait_status(a), 0);

  // The test process is no officer: a probe it starts is refused.
  EXPECT_EQ(run({kSoProbe}), 1);
}

// After `fail-next 26 5`, only the next op-26 call fails, with errno 5; the one after it succeeds.
// A count of 2 shows that the failed load still reached the daemon.
TEST_F(KmodDaemon, FailNextOnOp26FailsTheLoadOnce) {
  // set_text leaves the name NUL-terminated inside the record's fixed array.
  kv::RestrictedCommandEntry cmd{};
  set_text(cmd.name, "telnet");
  cmd.flag = 1;
  ASSERT_EQ(run({kCtl, "fail-next", "26", "5"}), 0);
  errno = 0;
  EXPECT_EQ(kv::_sys_load_rstcmd(&cmd, 1), -1);
  EXPECT_EQ(errno, 5);
  EXPECT_EQ(kv::_sys_load_rstcmd(&cmd, 1), 0);
  EXPECT_EQ(kmod_.count(26), 2u);
}

TEST_F(KmodDaemon, WrappersThatRefuseTheirArgumentsMakeNoCall) {
  kv::UserRoleEntry role{};
  set_text(role.name, "r");
  kv::ServiceRuleSet sets[1]{};
  kv::MlsCategoryEntry cat{};
  struct Case {
    const char* what;
    int op;
    std::function<int()> call;
  } cases[] = {
      {"load_rstcmd without records", 26, [] { return kv::_sys_load_rstcmd(nullptr, 1); }},
      {"list_alsvc of type 3", 88, [&] { return kv::_sys_list_alsvc(3, 1, sets); }},
      {"del_role of two records", 92, [&] { return kv::_sys_del_role(&role, 2); }},
      {"get_mc of a negative id", 19, [&] { return kv::_sys_get_mc(&cat, -1); }},
      {"load_mu of no records", 17, [] { return kv::_sys_load_mu(nullptr, 0); }},
  };
  // The daemon's per-op counters are compared before and after each refused call. The return value
  // is ignored because only the absence of a call is under test.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    uint64_t before = kmod_.count(k.op);
    k.call();
    EXPECT_EQ(kmod_.count(k.op), before);
  }
  // 77, 78 and 88 are the header-list ops of the three service-rule set types. Since list_alsvc of
  // type 3 is refused, none of them may have run at all.
  for (int op : {77, 78, 88}) EXPECT_EQ(kmod_.count(op), 0u);
}

TEST_F(KmodDaemon, CapacitiesAndErrnoAnswersReachTheWrappers) {
  // 1025th kill entry.
  kv::KillAclEntry kill{};
  // The daemon holds 1024 kill entries, each with a distinct path. The 1025th entry is refused
  // with EOVERFLOW.
  for (int i = 0; i < 1024; ++i) {
    set_text(kill.path, "/k/" + std::to_string(i));
    ASSERT_EQ(kv::_sys_add_kacl(&kill), 0) << i;
  }
  set_text(kill.path, "/k/1024");
  EXPECT_EQ(kv::_sys_add_kacl(&kill), -1);
  EXPECT_EQ(errno, EOVERFLOW);

  // Duplicate and missing setuid programs.
  std::string prog = fx_.base() + "/su-prog";
  // The file exists with setuid mode 04755. The first add succeeds, the same path again gives
  // EEXIST, and a path with no file gives ENOENT.
  kv::test::write_file(prog, "", 04755);
  kv::SetuidAclEntry su{};
  su.permit = 1;
  set_text(su.path, prog);
  ASSERT_EQ(kv::_sys_add_spacl(&su), 0);
  EXPECT_EQ(kv::_sys_add_spacl(&su), -1);
  EXPECT_EQ(errno, EEXIST);
  set_text(su.path, fx_.base() + "/gone");
  EXPECT_EQ(kv::_sys_add_spacl(&su), -1);
  EXPECT_EQ(errno, ENOENT);

  // File-group ids are the module's, 1..512.
  kv::FileGroupEntry g{};
  // The daemon hands out file-group ids in order: the i-th group gets id i, up to 512. The 513th
  // group is refused with EOVERFLOW.
  for (int i = 1; i <= 512; ++i) {
    set_text(g.name, "g" + std::to_string(i));
    ASSERT_EQ(kv::_sys_set_fgroup(&g, nullptr, nullptr), i);
  }
  set_text(g.name, "one too many");
  EXPECT_EQ(kv::_sys_set_fgroup(&g, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EOVERFLOW);

  // Op 19 on a category the module does not hold.
  kv::MlsCategoryEntry cat{};
  EXPECT_EQ(kv::_sys_get_mc(&cat, 42), -1);
  EXPECT_EQ(errno, ENOENT);
}

// Three rules are stored for the path. Reading them back with rule_count 2 as the caller's room
// gives EOVERFLOW. With room for 3, got[2] holds id 100 + 2 = 102.
TEST_F(KmodDaemon, ArraysSmallerThanTheListAreRefusedNotOverrun) {
  kv::FileAclEntry h{};
  set_text(h.path, fx_.base());
  h.rule_count = 3;
  h.mode = 1;
  kv::FileAclRule rules[3]{};
  for (int i = 0; i < 3; ++i) rules[i].id = 100 + i;
  ASSERT_EQ(kv::_sys_add_facl(&h, rules), 0);

  kv::FileAclEntry q{};
  set_text(q.path, fx_.base());
  ASSERT_EQ(kv::_sys_get_facl(&q), 0);
  EXPECT_EQ(q.rule_count, 3);
  kv::FileAclRule got[3]{};
  q.rule_count = 2;
  EXPECT_EQ(kv::_sys_get_facl_rules(&q, got), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  q.rule_count = 3;
  ASSERT_EQ(kv::_sys_get_facl_rules(&q, got), 0);
  EXPECT_EQ(got[2].id, 102);

  std::vector<kv::AllowedCommandEntry> cmds(10);
  for (int i = 0; i < 10; ++i) set_text(cmds[static_cast<size_t>(i)].path, "/bin/c" + std::to_string(i));
  // Ten commands are loaded. A read with room for 3 returns exactly 3, the first three in load
  // order, so back[2] is "/bin/c2".
  ASSERT_EQ(kv::_sys_load_permitcmd(cmds.data(), 10), 0);
  std::vector<kv::AllowedCommandEntry> back(3);
  EXPECT_EQ(kv::_sys_get_permitcmd(back.data(), 3), 3);
  EXPECT_STREQ(back[2].path, "/bin/c2");
}

TEST_F(KmodDaemon, FileLabelsAndTheirDumps) {
  std::string file = fx_.base() + "/labelled", dir = fx_.base() + "/dir";
  kv::test::write_file(file, "x");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // A file that was never labelled reads 0. A label set directly reads back unchanged, and
  // set_file_label reads back as flabel_pack of its type and the two numbers, with 0 in the second
  // slot.
  EXPECT_EQ(kv::_sys_flabelget(file.c_str()), 0);
  ASSERT_EQ(kv::_sys_flabelset(file.c_str(), 0xC101), 0);
  EXPECT_EQ(kv::_sys_flabelget(file.c_str()), 0xC101);
  ASSERT_EQ(kv::set_file_label(dir.c_str(), kv::kFileTypeSA, 2, 5), 0);
  EXPECT_EQ(kv::_sys_flabelget(dir.c_str()), kv::flabel_pack(kv::kFileTypeSA, 0, 2, 5));

  // The labelled file and the labelled directory each show up once, in their own count and list.
  EXPECT_EQ(kv::_sys_count_mls_files(), 1);
  EXPECT_EQ(kv::_sys_count_mls_dirs(), 1);
  kv::MlsLabelEntry e{};
  ASSERT_EQ(kv::_sys_list_mls_files(&e, 1), 1);
  EXPECT_EQ(e.label, 0xC101u);
  ASSERT_EQ(kv::_sys_list_mls_dirs(&e, 1), 1);
  EXPECT_EQ(e.label, static_cast<uint32_t>(kv::flabel_pack(kv::kFileTypeSA, 0, 2, 5)));

  EXPECT_EQ(kv::_sys_flabelget((fx_.base() + "/missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(KmodDaemon, KernelLogAndPendingPathEntries) {
  std::vector<kv::KernelLogRecord> recs(3);
  for (int i = 0; i < 3; ++i) recs[static_cast<size_t>(i)].event_code = 0x2000401 + i;
  // Three records are queued. A read with n = 2 takes the first two, and the next read with room
  // for 100 gets the one left, 0x2000401 + 2 = 0x2000403. Reading consumes records.
  kmod_.queue_klog(std::as_bytes(std::span(recs)));
  std::vector<kv::KernelLogRecord> buf(100);
  int n = 2;
  ASSERT_EQ(kv::_sys_read_klog(buf.data(), &n), 0);
  EXPECT_EQ(n, 2);
  n = 100;
  ASSERT_EQ(kv::_sys_read_klog(buf.data(), &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(buf[0].event_code, 0x2000403);

  std::string dir = fx_.base() + "/later";
  // The pending pattern lies under a directory that does not exist yet. Applying it fails until
  // the directory is made, then succeeds and leaves the pending list.
  kmod_.queue_paths({dir + "/*"});
  EXPECT_EQ(kv::_sys_count_pathrec(), 1);
  kv::PathRecord pr{};
  ASSERT_EQ(kv::_sys_list_pathrec(&pr, 1), 1);
  EXPECT_EQ(kv::_sys_apply_pathrec(&pr), -1);
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  EXPECT_EQ(kv::_sys_apply_pathrec(&pr), 0);
  EXPECT_EQ(kv::_sys_count_pathrec(), 0);
}

// Counting the entries of set 500 gives its 3 rules, and an unknown id gives 0. The set is still
// counted afterwards, and op 65 was never sent.
TEST_F(KmodDaemon, CountingServiceRulesNeverDeletesASet) {
  kv::ServiceRuleSet set{};
  set.count = 3;
  set.id = 500;
  set_text(set.name, "alice");
  kv::ServiceRuleEntry entries[3]{};
  ASSERT_EQ(kv::_sys_add_alsvc(kv::kAlsvcUser, &set, entries), 0);
  EXPECT_EQ(kv::alsvc_count_entries_user(500), 3);
  EXPECT_EQ(kv::alsvc_count_entries_user(501), 0);
  EXPECT_EQ(kv::_sys_count_alsvc(kv::kAlsvcUser), 1);
  EXPECT_EQ(kmod_.count(65), 0u);
  // The delete itself is ops 65/66/82.
  EXPECT_EQ(kv::_sys_del_alsvc_by_id(kv::kAlsvcUser, 500), 0);
  EXPECT_EQ(kv::_sys_count_alsvc(kv::kAlsvcUser), 0);
}
