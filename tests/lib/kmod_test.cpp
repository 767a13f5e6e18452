/*
 * Unit tests of the kv module wrappers without the real daemon. NoDaemon uses only a FixtureRoot,
 * so every call finds no module. WithFake starts a FakeModule on the root's socket; each test may
 * replace handler_ to script answers, then inspects the recorded calls for op, arguments, output
 * capacity and input bytes. Together they check that bad arguments are refused before any call,
 * that ops are chosen by set type, that capacities are sent and overlong answers refused, how
 * answers become return values and errno, and the version judge.
 */
#include "kv/kmod.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_kmod.h"
#include "fixture_root.h"
#include "kv/errors.h"
#include "kv/kmod_proto.h"

namespace kv {
namespace {

using test::FakeAnswer;
using test::FakeCall;
using test::FakeModule;

// Sentinel errno value set before each call. Seeing it afterwards means the wrapper left errno
// alone.
constexpr int kErrnoUntouched = 4321;

class NoDaemon : public ::testing::Test {
 protected:
  void SetUp() override { root_.activate(); }
  test::FixtureRoot root_;
};

TEST_F(NoDaemon, StateIsNotLoaded) {
  // With no module: state 2, KV_Checkmodule(1) returns 0 instead of ending the program, and the
  // version judgement is -1.
  EXPECT_EQ(kmod_get_state(), 2);
  EXPECT_EQ(KV_Checkmodule(1), 0);
  EXPECT_EQ(kmod_version_unsupported(), -1);

  ModuleInfo info;
  // The 0x5a fill makes sure state, mode and version were written by kmod_get_info even though it
  // returns 0, and are not left over from the buffer.
  std::memset(&info, 0x5a, sizeof(info));
  EXPECT_EQ(kmod_get_info(&info), 0);
  EXPECT_EQ(info.state, 2);
  EXPECT_EQ(info.mode, 0);
  EXPECT_EQ(info.version[0], '\0');
}

TEST_F(NoDaemon, CheckmoduleZeroEndsTheProgram) {
  // The threadsafe death-test style runs the statement in a freshly started copy of the test
  // binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message goes to stdout, but EXPECT_EXIT matches only stderr. So stdout is flushed, then
  // pointed at stderr, before the call. The anchored pattern allows no other output.
  EXPECT_EXIT(
      {
        std::fflush(stdout);
        ::dup2(STDERR_FILENO, STDOUT_FILENO);
        KV_Checkmodule(0);
      },
      ::testing::ExitedWithCode(1), "^KORVANDEL: Error:The Korvandel is not loaded or operate incorrectly\\.\n$");
}

TEST_F(NoDaemon, WrappersFailWithModuleNotLoaded) {
  ModuleInfo info{};
  MlsUserEntry mu[2]{};
  int n = 2;
  RestrictedCommandEntry cmd{};
  ServiceRuleSet sets[2]{};
  const std::vector<std::pair<const char*, std::function<int()>>> calls = {
      {"stop", [] { return _sys_stop_module(); }},
      {"modinfo", [&] { return _sys_get_modinfo(&info); }},
      {"count_mu", [] { return _sys_count_mu(); }},
      {"list_mu", [&] { return _sys_list_mu(mu, &n); }},
      {"load_rstcmd", [&] { return _sys_load_rstcmd(&cmd, 1); }},
      {"plabel", [] { return _sys_get_plabel(::getpid()); }},
      {"list_alsvc", [&] { return _sys_list_alsvc(2, 2, sets); }},
      {"count_entries", [] { return alsvc_count_entries_user(500); }},
  };
  for (const auto& [name, call] : calls) {
    // errno is reset before each call so that a value left by an earlier row cannot make this row
    // pass.
    errno = 0;
    EXPECT_EQ(call(), -1) << name;
    EXPECT_EQ(errno, lerr::kModuleNotLoaded) << name;
  }
}

TEST(KmodVersion, Rule) {
  const struct {
    const char* text;
    int want;
  } rows[] = {
      {"3.0.6", 0}, {"3.0.10", 0}, {"3.0.8", 0}, {"3.0.5", 1}, {"3.0.7", 1}, {"3.0", 1},
      {"3.0.4", 1}, {"3.0.", 1},   {"3", -1},    {"", -1},
      // Read as a decimal number: blanks and a sign before it, text after it.
      {"3.0. 8", 0}, {"3.0.+8", 0}, {"3.0.-8", 1}, {"3.0.8rc", 0}, {"3.0.x", 1}, {"1.2.3.12", 0},
      {"3.0.99999999999999999999", 1},
  };
  // The rows fix the judge's three answers. Text with dots but an unsuitable number gives 1, and
  // text too short to judge, like "3" or "", gives -1. The last number is read like a decimal
  // conversion: "3.0.+8" reads as 8, while "3.0.-8" and "3.0.x" do not pass.
  for (const auto& r : rows) EXPECT_EQ(kmod_version_judge(r.text), r.want) << r.text;
}

// A fake module with a handler per test; every call is recorded.
class WithFake : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.activate();
    // The fake starts only after the root is active, so it listens on that root's socket. Its
    // callback calls handler_ through `this` at every request, so a test can swap handler_ after
    // the fake is running.
    fake_ = std::make_unique<FakeModule>(root_.kmod_socket(), [this](const FakeCall& c) { return handler_(c); });
  }
  // The fake is destroyed before the root, so it stops while its socket path still exists.
  void TearDown() override { fake_.reset(); }

  test::FixtureRoot root_;
  // The default answer is FakeAnswer{}, which the per-type test expects each wrapper to turn into
  // a result of 0.
  std::function<FakeAnswer(const FakeCall&)> handler_ = [](const FakeCall&) { return FakeAnswer{}; };
  std::unique_ptr<FakeModule> fake_;
};

TEST_F(WithFake, ArgumentChecksRefuseWithoutACall) {
  MlsUserEntry mu{};
  MlsCategoryEntry mc{};
  KernelLogRecord klog{};
  AllowedCommandEntry permit{};
  ServiceRuleSet set{};
  ServiceRuleEntry entry{};
  UserRoleEntry role{};
  int zero = 0;
  // Setting only the first 4 bytes to 0xff makes the record's leading 32-bit word -1 while the
  // rest stays zero.
  ProcessLabelRecord word_minus_one{};
  std::memset(&word_minus_one, 0xff, 4);
  ProcessLabelRecord level_minus_one{};
  level_minus_one.level = -1;
  ServiceRuleSet empty_set{};
  ServiceRuleSet negative_set{};
  negative_set.id = -1;
  negative_set.count = 1;
  set.count = 1;

  const struct {
    const char* name;
    std::function<int()> call;
    int result;
    int err;  // kErrnoUntouched: errno stays as it was
  } rows[] = {
      {"start null", [] { return _sys_start_module(nullptr); }, -1, EINVAL},
      {"modinfo null", [] { return _sys_get_modinfo(nullptr); }, -1, EINVAL},
      {"opmode null", [] { return _sys_set_opmode(nullptr); }, -1, EINVAL},
      {"get options null", [] { return _sys_get_options(nullptr); }, -1, EINVAL},
      {"set options null", [] { return _sys_set_options(nullptr); }, -1, EINVAL},
      {"featflags null", [] { return _sys_get_featflags(nullptr); }, -1, EINVAL},
      {"get_mu null", [] { return _sys_get_mu(nullptr, 500); }, -1, EINVAL},
      {"list_mu n 0", [&] { return _sys_list_mu(&mu, &zero); }, -1, EINVAL},
      {"list_mu no n", [&] { return _sys_list_mu(&mu, nullptr); }, -1, EINVAL},
      {"load_mu n 0", [&] { return _sys_load_mu(&mu, 0); }, -1, EINVAL},
      {"load_mu null", [] { return _sys_load_mu(nullptr, 1); }, -1, EINVAL},
      {"get_mc cid -1", [&] { return _sys_get_mc(&mc, -1); }, -1, EINVAL},
      {"load_mc n 0", [&] { return _sys_load_mc(&mc, 0); }, -1, EINVAL},
      {"read_klog n 0", [&] { return _sys_read_klog(&klog, &zero); }, -1, EINVAL},
      {"load_rstcmd null", [] { return _sys_load_rstcmd(nullptr, 1); }, -1, kErrnoUntouched},
      {"load_sulist null", [] { return _sys_load_sulist(nullptr, 0); }, -1, kErrnoUntouched},
      {"get_permitcmd null", [] { return _sys_get_permitcmd(nullptr, kPermitCmdMax); }, -1, EINVAL},
      {"load_permitcmd null", [] { return _sys_load_permitcmd(nullptr, 0); }, -1, EINVAL},
      {"load_permitcmd n -1", [&] { return _sys_load_permitcmd(&permit, -1); }, -1, EINVAL},
      {"get_plabel pid -1", [] { return _sys_get_plabel(-1); }, -1, ESRCH},
      {"set_plabel pid -1", [] { return _sys_set_plabel(-1, 0xE081); }, -1, EINVAL},
      {"set_plabel_m1 pid -1", [] { return _sys_set_plabel_m1(-1, 0xE081); }, -1, EINVAL},
      {"set_plabel_m2 pid -1", [] { return _sys_set_plabel_m2(-1); }, -1, EINVAL},
      {"set_plabel_rec word -1", [&] { return _sys_set_plabel_rec(&word_minus_one); }, -1, EINVAL},
      {"set_plabel_rec level -1", [&] { return _sys_set_plabel_rec(&level_minus_one); }, -1, EINVAL},
      {"get_plabel_rec null", [] { return _sys_get_plabel_rec(nullptr); }, -1, EINVAL},
      {"flabelget empty", [] { return _sys_flabelget(""); }, -1, EINVAL},
      {"flabelget null", [] { return _sys_flabelget(nullptr); }, -1, EINVAL},
      {"flabelget2 no record", [] { return _sys_flabelget2("/etc", nullptr); }, -1, EINVAL},
      {"flabelset2 no record", [] { return _sys_flabelset2("/etc", nullptr); }, -1, EINVAL},
      {"set_process_label all kept", [] { return set_process_label(1, 255, -1, -1); }, -1, EINVAL},
      {"set_process_label 0x1ff kept", [] { return set_process_label(1, 0x1ff, -1, -1); }, -1, EINVAL},
      {"set_file_label all kept", [] { return set_file_label("/etc", 255, -1, -1); }, -1, EINVAL},
      {"list_alsvc type 3", [&] { return _sys_list_alsvc(3, 1, &set); }, -1, EINVAL},
      {"list_alsvc type -1", [&] { return _sys_list_alsvc(-1, 1, &set); }, -1, EINVAL},
      {"list_alsvc n 0", [&] { return _sys_list_alsvc(0, 0, &set); }, -1, EINVAL},
      {"list_alsvc null", [] { return _sys_list_alsvc(0, 1, nullptr); }, -1, EINVAL},
      {"count_alsvc type 3", [] { return _sys_count_alsvc(3); }, -1, EINVAL},
      {"clear_alsvc type 3", [] { return _sys_clear_alsvc(3); }, -1, EINVAL},
      {"del_alsvc id -1", [] { return _sys_del_alsvc_by_id(0, -1); }, -1, EINVAL},
      {"del_alsvc type 3", [] { return _sys_del_alsvc_by_id(3, 0); }, -1, EINVAL},
      {"alsvc entries n 0", [&] { return _sys_get_alsvc_entries(1, 5, 0, &entry); }, -1, EINVAL},
      {"alsvc entries id -1", [&] { return _sys_get_alsvc_entries(1, -1, 1, &entry); }, -1, EINVAL},
      {"add_alsvc count 0", [&] { return _sys_add_alsvc(2, &empty_set, &entry); }, -1, EINVAL},
      {"add_alsvc id -1", [&] { return _sys_add_alsvc(0, &negative_set, &entry); }, -1, EINVAL},
      {"add_alsvc no entries", [&] { return _sys_add_alsvc(0, &set, nullptr); }, -1, EINVAL},
      {"remove_alsvc id -1", [&] { return _sys_remove_alsvc(0, &negative_set); }, -1, EINVAL},
      {"count_entries id -1", [] { return alsvc_count_entries_user(-1); }, -1, EINVAL},
      {"list_role null", [] { return _sys_list_role(nullptr, 1); }, -1, EINVAL},
      {"add_role null", [] { return _sys_add_role(nullptr, 1); }, -1, kErrnoUntouched},
      {"add_role n -1", [&] { return _sys_add_role(&role, -1); }, -1, kErrnoUntouched},
      {"del_role record n 2", [&] { return _sys_del_role(&role, 2); }, 2, kErrnoUntouched},
      {"del_role no record n 1", [] { return _sys_del_role(nullptr, 1); }, 1, kErrnoUntouched},
      {"del_role n -1", [&] { return _sys_del_role(&role, -1); }, -1, kErrnoUntouched},
      {"mod_role null", [] { return _sys_mod_role(nullptr, 1); }, -1, kErrnoUntouched},
  };
  // Each row starts with the sentinel in errno. Some rows expect it afterwards, and del_role
  // returns its count argument (2 or 1) without a call and without setting errno.
  for (const auto& r : rows) {
    errno = kErrnoUntouched;
    EXPECT_EQ(r.call(), r.result) << r.name;
    EXPECT_EQ(errno, r.err) << r.name;
  }
  // No row may have produced a call, whatever it returned.
  EXPECT_TRUE(fake_->calls().empty()) << "a refused argument reached the module";
}

TEST_F(WithFake, ServiceRuleOperationsPerSetType) {
  ServiceRuleSet set{};
  set.count = 1;
  ServiceRuleEntry entries[1]{};
  ServiceRuleSet headers[1]{};
  const struct {
    const char* name;
    std::function<int(int)> call;
    int ops[3];
  } rows[] = {
      {"delete by id", [](int t) { return _sys_del_alsvc_by_id(t, 0); }, {65, 66, 82}},
      {"entries", [&](int t) { return _sys_get_alsvc_entries(t, 0, 1, entries); }, {67, 68, 83}},
      {"add", [&](int t) { return _sys_add_alsvc(t, &set, entries); }, {69, 70, 84}},
      {"remove", [&](int t) { return _sys_remove_alsvc(t, &set); }, {71, 72, 85}},
      {"clear", [](int t) { return _sys_clear_alsvc(t); }, {73, 74, 86}},
      {"count", [](int t) { return _sys_count_alsvc(t); }, {75, 76, 87}},
      {"list", [&](int t) { return _sys_list_alsvc(t, 1, headers); }, {77, 78, 88}},
  };
  // Type 0, 1 and 2 each map to one of the three ops in the row. fake_->clear() keeps the recorded
  // list to this single call.
  for (const auto& r : rows) {
    for (int type = 0; type < 3; ++type) {
      fake_->clear();
      EXPECT_EQ(r.call(type), 0) << r.name << " type " << type;
      EXPECT_EQ(fake_->ops(), std::vector<int>{r.ops[type]}) << r.name << " type " << type;
    }
  }
}

TEST_F(WithFake, CountEntriesReadsTheHeaderListAndNeverDeletes) {
  // Count ops answer 2 and list ops answer two headers. Any other op fails with EINVAL, so a
  // delete would show up both as an extra op and as a failure.
  handler_ = [](const FakeCall& c) {
    FakeAnswer a;
    if (c.rq.op == 75 || c.rq.op == 76 || c.rq.op == 87) {
      a.ret = 2;
    } else if (c.rq.op == 77 || c.rq.op == 78 || c.rq.op == 88) {
      // Set s1 has count 3 and id 400; s2 has count 7 and id 500, or id 0 in the answer to op 88.
      ServiceRuleSet s1{3, 400, "alice"};
      ServiceRuleSet s2{7, c.rq.op == 88 ? 0 : 500, "bob"};
      a.add(s1);
      a.add(s2);
      a.ret = 2;
    } else {
      a.ret = -1;
      a.err = EINVAL;
    }
    return a;
  };
  // For user 500, the count op comes first and then the list op, and the matching header s2 gives
  // 7. Group 401 matches neither 400 nor 500, so it gives 0. The op-88 answer puts id 0 on s2, and
  // the default count gives 7.
  EXPECT_EQ(alsvc_count_entries_user(500), 7);
  EXPECT_EQ(fake_->ops(), (std::vector<int>{75, 77}));
  fake_->clear();
  EXPECT_EQ(alsvc_count_entries_group(401), 0);
  EXPECT_EQ(fake_->ops(), (std::vector<int>{76, 78}));
  fake_->clear();
  EXPECT_EQ(alsvc_count_entries_def(), 7);
  EXPECT_EQ(fake_->ops(), (std::vector<int>{87, 88}));
}

TEST_F(WithFake, LabelDumpsFilesAndDirectories) {
  MlsLabelEntry buf[4]{};
  EXPECT_EQ(_sys_count_mls_files(), 0);
  EXPECT_EQ(_sys_count_mls_dirs(), 0);
  EXPECT_EQ(_sys_list_mls_files(buf, 4), 0);
  EXPECT_EQ(_sys_list_mls_dirs(buf, 4), 0);
  // Both counts use op 59, told apart by arg[2], 1 for files and 2 for directories. The lists use
  // ops 60 and 61, with room for 4 entries sent as 4 * sizeof(MlsLabelEntry).
  const auto calls = fake_->module_calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].rq.op, 59);
  EXPECT_EQ(calls[0].rq.arg[2], 1);
  EXPECT_EQ(calls[1].rq.op, 59);
  EXPECT_EQ(calls[1].rq.arg[2], 2);
  EXPECT_EQ(calls[2].rq.op, 60);
  EXPECT_EQ(calls[3].rq.op, 61);
  EXPECT_EQ(calls[2].rq.out_cap, 4 * sizeof(MlsLabelEntry));
}

TEST_F(WithFake, ListAnswersAboveTheCapacityAreRefused) {
  // Every answer fills the full output buffer but claims 5 records, more than any caller below
  // made room for.
  handler_ = [](const FakeCall& c) {
    FakeAnswer a;
    a.out.resize(c.rq.out_cap);
    a.ret = 5;  // more than anyone asked for
    return a;
  };
  KillAclEntry kacl[2]{};
  EXPECT_EQ(_sys_list_kacl(kacl, 2), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  MlsUserEntry mu[2]{};
  int n = 2;
  // The refused list must leave n at the caller's 2 rather than the module's 5.
  EXPECT_EQ(_sys_list_mu(mu, &n), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(n, 2);
  AllowedCommandEntry permit[3]{};
  EXPECT_EQ(_sys_get_permitcmd(permit, 3), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  // Ops 62 and 48 are the permit-command and kill-ACL lists. Each sends its capacity as record
  // count times record size.
  for (const auto& c : fake_->module_calls()) {
    if (c.rq.op == 62) {
      EXPECT_EQ(c.rq.out_cap, 3 * sizeof(AllowedCommandEntry));
    }
    if (c.rq.op == 48) {
      EXPECT_EQ(c.rq.out_cap, 2 * sizeof(KillAclEntry));
    }
  }
}

TEST_F(WithFake, ListCountReplacesN) {
  handler_ = [](const FakeCall& c) {
    FakeAnswer a;
    KernelLogRecord r{};
    r.event_code = 0x2000401;
    a.add(r);
    // One record is returned whenever at least one was asked for.
    a.ret = c.rq.arg[2] >= 1 ? 1 : 0;
    return a;
  };
  KernelLogRecord buf[100]{};
  int n = 100;
  // n = 100 goes out as arg[2] and as an out_cap of 100 records. The module's count of 1 comes
  // back through n, and the call itself returns 0.
  EXPECT_EQ(_sys_read_klog(buf, &n), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(buf[0].event_code, 0x2000401);
  const auto calls = fake_->module_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rq.op, 24);
  EXPECT_EQ(calls[0].rq.arg[2], 100);
  EXPECT_EQ(calls[0].rq.out_cap, 100 * sizeof(KernelLogRecord));
}

TEST_F(WithFake, FaclRulesPassTheCallersCapacity) {
  int held = 1;
  // Each answer is the request's header with rule_count set to `held`, followed by that many rules
  // with ids from 100 up.
  handler_ = [&held](const FakeCall& c) {
    FakeAnswer a;
    FileAclEntry e = c.record<FileAclEntry>();
    e.rule_count = held;
    a.add(e);
    for (int i = 0; i < held; ++i) {
      FileAclRule r{};
      r.id = 100 + i;
      a.add(r);
    }
    return a;
  };
  FileAclEntry entry{};
  std::strcpy(entry.path, "/data/x");
  entry.rule_count = 2;
  FileAclRule rules[2]{};
  ASSERT_EQ(_sys_get_facl_rules(&entry, rules), 0);
  EXPECT_EQ(entry.rule_count, 1);
  EXPECT_EQ(rules[0].id, 100);
  auto calls = fake_->module_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rq.op, 35);
  // The request carries the caller's header unchanged, and its rule_count of 2 is the room
  // offered, which sets out_cap to one header plus 2 rules. The answer's count of 1 then replaces
  // entry.rule_count.
  EXPECT_EQ(calls[0].record<FileAclEntry>().rule_count, 2);
  EXPECT_STREQ(calls[0].record<FileAclEntry>().path, "/data/x");
  EXPECT_EQ(calls[0].rq.out_cap, sizeof(FileAclEntry) + 2 * sizeof(FileAclRule));

  // The ACL grew past what the caller made room for: refused, nothing touched.
  held = 3;
  entry.rule_count = 2;
  // rules[0].id is cleared so that any write by the refused call would be seen.
  rules[0].id = 0;
  EXPECT_EQ(_sys_get_facl_rules(&entry, rules), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(entry.rule_count, 2);
  EXPECT_EQ(rules[0].id, 0);
}

TEST_F(WithFake, FgroupMembersPassBothCapacities) {
  int held_members = 2;
  // Each answer is one rule with perms 7, then `held_members` members whose paths are "/a", "/b"
  // and so on.
  handler_ = [&held_members](const FakeCall& c) {
    FakeAnswer a;
    FileGroupEntry h = c.record<FileGroupEntry>();
    h.rule_count = 1;
    h.member_count = held_members;
    a.add(h);
    FileAclRule r{};
    r.perms = 7;
    a.add(r);
    for (int i = 0; i < held_members; ++i) {
      FileGroupMember m{};
      m.path[0] = '/';
      m.path[1] = static_cast<char>('a' + i);
      a.add(m);
    }
    return a;
  };
  FileGroupEntry hdr{};
  hdr.id = 9;
  hdr.rule_count = 1;
  hdr.member_count = 2;
  FileAclRule rules[1]{};
  FileGroupMember members[2]{};
  ASSERT_EQ(_sys_get_fgroup_members(&hdr, rules, members), 0);
  EXPECT_EQ(rules[0].perms, 7);
  EXPECT_STREQ(members[1].path, "/b");
  const auto c = fake_->module_calls().at(0);
  EXPECT_EQ(c.rq.op, 42);
  EXPECT_EQ(c.record<FileGroupEntry>().id, 9);
  // Both counts from the header size the output: one header, 1 rule and 2 members.
  EXPECT_EQ(c.rq.out_cap, sizeof(FileGroupEntry) + sizeof(FileAclRule) + 2 * sizeof(FileGroupMember));

  // With 3 members held but room for 2, the call is refused and member_count stays at the caller's
  // 2.
  held_members = 3;
  hdr.member_count = 2;
  EXPECT_EQ(_sys_get_fgroup_members(&hdr, rules, members), -1);
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(hdr.member_count, 2);
}

TEST_F(WithFake, LoadRstcmdTakesTheAnswerAsErrno) {
  const struct {
    int ret, err, want, want_errno;
  } rows[] = {{0, 0, 0, 0}, {5, 5, -1, 5}, {5, 0, -1, 5}, {-1, 5, -1, 5}};
  RestrictedCommandEntry cmd{};
  std::strcpy(cmd.name, "/bin/su");
  cmd.flag = 1;
  for (const auto& r : rows) {
    handler_ = [&r](const FakeCall&) { return FakeAnswer{r.ret, r.err, {}}; };
    errno = 0;
    EXPECT_EQ(_sys_load_rstcmd(&cmd, 1), r.want) << r.ret;
    if (r.want != 0) {
      EXPECT_EQ(errno, r.want_errno) << r.ret;
    }
  }
  // The request is op 26 with arg[2] = 1 and exactly one record of input.
  const auto c = fake_->module_calls().back();
  EXPECT_EQ(c.rq.op, 26);
  EXPECT_EQ(c.rq.arg[2], 1);
  ASSERT_EQ(c.in.size(), sizeof(RestrictedCommandEntry));
  EXPECT_STREQ(c.record<RestrictedCommandEntry>().name, "/bin/su");
}

TEST_F(WithFake, StateAndVersionFromModuleInfo) {
  const char* version = "3.0.10";
  int ret = 0;
  // Only op 1 is answered with module info. `version` and `ret` are read when each call arrives,
  // so changing them later changes the next answers.
  handler_ = [&](const FakeCall& c) {
    FakeAnswer a;
    if (c.rq.op != 1) return a;
    ModuleInfo mi{};
    std::strcpy(mi.version, version);
    mi.state = 1;
    mi.mode = 2;
    a.add(mi);
    a.ret = ret;
    if (ret != 0) a.err = EIO;
    return a;
  };
  // With a loaded module, KV_Checkmodule(0) returns the state, 1, instead of ending the program.
  EXPECT_EQ(KV_Checkmodule(0), 1);
  EXPECT_EQ(kmod_get_state(), 1);
  EXPECT_EQ(kmod_version_unsupported(), 0);
  ModuleInfo info{};
  EXPECT_EQ(kmod_get_info(&info), 0);
  EXPECT_EQ(info.mode, 2);
  EXPECT_STREQ(info.version, "3.0.10");
  const auto c = fake_->module_calls().at(0);
  // The info request asks for 80 bytes, both in arg[2] and as out_cap.
  EXPECT_EQ(c.rq.arg[2], 80);
  EXPECT_EQ(c.rq.out_cap, 80u);

  version = "3.0.7";
  EXPECT_EQ(kmod_version_unsupported(), 1);
  // A failing module answer gives -1 from all three readers. This differs from an absent module,
  // where the state is 2 and the info read returns 0.
  ret = -1;
  EXPECT_EQ(kmod_get_state(), -1);
  EXPECT_EQ(kmod_version_unsupported(), -1);
  EXPECT_EQ(kmod_get_info(&info), -1);
}

TEST_F(WithFake, RecordsTravelInArgumentOrder) {
  FileAclEntry e{};
  std::strcpy(e.path, "/srv/*");
  e.rule_count = 2;
  FileAclRule rules[2]{};
  rules[0].id = 11;
  rules[1].id = 22;
  ASSERT_EQ(_sys_add_facl(&e, rules), 0);

  FileGroupEntry g{};
  g.rule_count = 1;
  g.member_count = 1;
  FileGroupMember m{};
  std::strcpy(m.path, "/srv/a");
  ASSERT_EQ(_sys_set_fgroup(&g, rules, &m), 0);

  const auto calls = fake_->module_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rq.op, 29);
  // Input bytes are laid out in argument order: the header, then each rule. record<T>(offset)
  // reads at a byte offset, so the second rule sits after the header and one rule and has id 22.
  ASSERT_EQ(calls[0].in.size(), sizeof(FileAclEntry) + 2 * sizeof(FileAclRule));
  EXPECT_EQ(calls[0].record<FileAclRule>(sizeof(FileAclEntry) + sizeof(FileAclRule)).id, 22);
  EXPECT_EQ(calls[1].rq.op, 37);
  // The group call sends its header, its one rule and its one member in that order, so the
  // member's path starts after the header and the rule.
  ASSERT_EQ(calls[1].in.size(), sizeof(FileGroupEntry) + sizeof(FileAclRule) + sizeof(FileGroupMember));
  EXPECT_STREQ(calls[1].record<FileGroupMember>(sizeof(FileGroupEntry) + sizeof(FileAclRule)).path, "/srv/a");
}

TEST_F(WithFake, ModRoleSendsTheOneRecordItWasGiven) {
  UserRoleEntry role{};
  std::strcpy(role.name, "ops");
  role.id = 4;
  // The count 3 travels in arg[2], but only the single record given is sent as input.
  ASSERT_EQ(_sys_mod_role(&role, 3), 0);
  const auto calls = fake_->module_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].rq.op, 93);
  EXPECT_EQ(calls[0].rq.arg[2], 3);
  ASSERT_EQ(calls[0].in.size(), sizeof(UserRoleEntry));
  EXPECT_STREQ(calls[0].record<UserRoleEntry>().name, "ops");
}

TEST(KmodRawCall, OversizedPayloadIsRefusedLocally) {
  // One byte over kKmodMaxPayload is enough. No fixture or fake exists in this test, and the
  // failure comes back as -1 with EINVAL written through the err out-parameter rather than through
  // errno.
  const int32_t args[4] = {0, 0, 0, 0};
  std::vector<std::byte> big(kKmodMaxPayload + 1);
  int err = 0;
  EXPECT_EQ(kmod_raw_call(17, args, big, {}, nullptr, &err), -1);
  EXPECT_EQ(err, EINVAL);
}

}  // namespace
}  // namespace kv
