// Roles, IP route access control, the extension modules' modes and the PAM
// files against the module stand-in and a fixture root.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kv/alsvc.h"
#include "kv/mls_records.h"
#include "kv/pf.h"
#include "kv/seams.h"
#include "policy/iprac_cmds.h"
#include "policy/rbac_cmds.h"
#include "overtaken_read.h"
#include "policy_env.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

class ExtensionCmds : public test::PolicyTest {};

TEST_F(ExtensionCmds, RoleChangeLeavesUnusedSlotsUnset) {
  auto reply = run(do_add_rbac, 381, "web");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "1");
  reply = run(do_mod_rbac, 382, "1|web|13|1,3,500,501,502|2,0,|4,1,3|8,1,2\n");
  EXPECT_TRUE(reply.fin) << (reply.text ? reply.text->payload : "");
  const std::string profile = read_file(data("rb_user_role.profile"));
  ASSERT_EQ(profile.size(), sizeof(UserRoleEntry));
  UserRoleEntry r{};
  std::memcpy(&r, profile.data(), sizeof r);
  EXPECT_STREQ(r.name, "web");
  EXPECT_EQ(r.uid_count, 3);
  EXPECT_EQ(r.uids[2], 502);
  for (int i = 3; i < kRoleMaxMembers; ++i) EXPECT_EQ(r.uids[i], -1) << i;
  for (int i = 0; i < kRoleMaxMembers; ++i) EXPECT_EQ(r.gids[i], -1) << i;
  EXPECT_EQ(r.cid, 3);
  EXPECT_EQ(r.level, 2);
  reply = run(do_get_rbac, 380);
  EXPECT_EQ(reply.data, "1|web|13|1,3,500,501,502|2,0,|4,1,3|8,1,2\n");
}

TEST_F(ExtensionCmds, RoleRefusals) {
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    std::string text;
  } cases[] = {
      {do_add_rbac, 381, std::string(24, 'r'), "Cannot add RBAC entry in list  : Invalid argument."},
      {do_add_rbac, 381, "a|b", "Cannot add RBAC entry in list  : Invalid argument."},
      {do_mod_rbac, 382, "1|web|1|1,1,5|2,0,|4,0,", "Cannot modify RBAC entry in list. : Invalid inquiry request."},
      {do_mod_rbac, 382, "1|nobody|0|1,0,|2,0,|4,0,|8,0,", "Cannot modify RBAC entry in list. : Role not exists."},
      {do_del_rbac, 383, "nobody", "Cannot delete RBAC entry in list. : Role not exists."},
  };
  for (const auto& c : cases) {
    const auto reply = run(c.handler, c.id, c.payload);
    ASSERT_TRUE(reply.text) << c.payload;
    EXPECT_EQ(reply.text->payload, c.text) << c.payload;
  }
  EXPECT_EQ(run(do_get_rbac, 380).fragments.size(), 1u);
}

TEST_F(ExtensionCmds, UserRouteRulesStoreAndReadBack) {
  auto reply = run(do_set_iprac_user, 1172, "0:root\n::telnet:1:0:10.0.0.0\n");
  EXPECT_TRUE(reply.fin) << (reply.text ? reply.text->payload : "");
  EXPECT_NE(read_file(data("alsvc_user")).find("\n[ALSVC]\n0:root:1\ntelnet:1:0:10.0.0.0\n[/ALSVC]\n"), std::string::npos);
  reply = run(do_get_iprac_user, 1171, "root");
  EXPECT_EQ(reply.data, "0:root:telnet:1:0:10.0.0.0\n");
  // A second set replaces the first.
  reply = run(do_set_iprac_user, 1172, "0:root\n::ssh:-1:2:10.0.0.1\n::ftp:0:0:10.0.0.2\n");
  EXPECT_TRUE(reply.fin) << (reply.text ? reply.text->payload : "");
  reply = run(do_get_iprac_user, 1171, "root");
  EXPECT_EQ(reply.data, "0:root:ssh:-1:2:10.0.0.1\n0:root:ftp:0:0:10.0.0.2\n");
  // No rules: the set goes.
  reply = run(do_set_iprac_user, 1172, "0:root");
  EXPECT_TRUE(reply.fin);
  reply = run(do_get_iprac_user, 1171, "root");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "");
}

// Signed values go to the file as they are and come back from it once the
// module has lost its sets.
TEST_F(ExtensionCmds, SignedRouteRulesSurviveTheModulesLoss) {
  ASSERT_TRUE(run(do_set_iprac_user, 1172, "0:root\n::ssh:-1:2:10.0.0.1\n").fin);
  EXPECT_NE(read_file(data("alsvc_user")).find("\n0:root:1\nssh:-1:2:10.0.0.1\n"), std::string::npos);
  kmod_->reset();
  EXPECT_EQ(run(do_get_iprac_user, 1171, "root").data, "0:root:ssh:-1:2:10.0.0.1\n");
  kmod_->reset();
  const auto reply = run(do_set_iprac_user, 1172, "0:root\n::ftp:-3:-4:10.0.0.2\n");
  EXPECT_TRUE(reply.fin) << (reply.text ? reply.text->payload : "");
  EXPECT_EQ(run(do_get_iprac_user, 1171, "root").data, "0:root:ftp:-3:-4:10.0.0.2\n");
}

// The module refuses the new set: the old one is back in the module and in
// the file.
TEST_F(ExtensionCmds, ARefusedRouteSetLeavesTheOldOneEverywhere) {
  ASSERT_TRUE(run(do_set_iprac_user, 1172, "0:root\n::telnet:1:0:10.0.0.0\n").fin);
  const std::string file = read_file(data("alsvc_user"));
  ASSERT_NE(file.find("telnet"), std::string::npos);
  constexpr int kAddUserSetOp = 69;
  kmod_->fail_next(kAddUserSetOp, EPERM);
  const auto reply = run(do_set_iprac_user, 1172, "0:root\n::ssh:2:0:10.0.0.1\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Fail to save IP route access rule for user.");
  EXPECT_EQ(run(do_get_iprac_user, 1171, "root").data, "0:root:telnet:1:0:10.0.0.0\n");
  EXPECT_EQ(read_file(data("alsvc_user")), file);

  // The file cannot be written (a directory took its name): the change is
  // answered as failed and the module keeps the old set.
  ASSERT_EQ(::unlink(data("alsvc_user").c_str()), 0);
  ASSERT_EQ(::mkdir(data("alsvc_user").c_str(), 0755), 0);
  for (const char* req : {"0:root\n::ssh:2:0:10.0.0.1\n", "0:root\n"}) {
    const auto failed = run(do_set_iprac_user, 1172, req);
    ASSERT_TRUE(failed.text) << req;
    EXPECT_EQ(failed.text->payload, "Fail to save IP route access rule for user.");
    EXPECT_EQ(run(do_get_iprac_user, 1171, "root").data, "0:root:telnet:1:0:10.0.0.0\n") << req;
  }
  EXPECT_NE(fx_.read_syslog().find("Fail to export IPR Access Rule for User [root (0)]."), std::string::npos);
}

// A new route set whose file cannot be written, and whose put-back the module
// refuses too: the module may hold the unsaved set, so the list's mark stays
// and the next read gives the module the file's sets again.
TEST_F(ExtensionCmds, ARouteSetPutBackTheModuleRefusesKeepsTheMark) {
  ASSERT_TRUE(run(do_set_iprac_user, 1172, "0:root\n::telnet:1:0:10.0.0.0\n").fin);
  const std::string file = read_file(data("alsvc_user"));
  fx_.add_account("zqnew", 1501, 1501, "");
  const std::string tmp = data(".alsvc_user.kvtmp");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  write_file(tmp + "/x", "x", 0600);  // a directory that holds something stays
  constexpr int kRemoveUserSetOp = 71;
  kmod_->fail_next(kRemoveUserSetOp, EIO);
  const auto failed = run(do_set_iprac_user, 1172, "1501:zqnew\n::ssh:2:0:10.0.0.1\n");
  ASSERT_TRUE(failed.text);
  EXPECT_EQ(failed.text->payload, "Fail to save IP route access rule for user.");
  test::remove_tree(tmp);
  EXPECT_EQ(read_file(data("alsvc_user")), file);
  struct stat st {};
  EXPECT_TRUE(::lstat(pf_list_mark_path(data("alsvc_user")).c_str(), &st) == 0 && S_ISREG(st.st_mode));
  EXPECT_EQ(run(do_get_iprac_user, 1171, "root").data, "0:root:telnet:1:0:10.0.0.0\n");
  ServiceRuleList held;
  ASSERT_EQ(alsvc_module_sets(kAlsvcUser, &held), 0);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].head.id, 0);
}

// A user's route set replaced (one rule by two) and killed after each of its
// steps in turn (module calls and the file's write): the file holds the old
// set or the new one, never none, and the module what the file holds.
TEST_F(ExtensionCmds, AKilledRouteSetReplacementLeavesTheOldSetOrTheNew) {
  ASSERT_TRUE(test_seams_built());
  const std::string old_req = "0:root\n::telnet:1:0:10.0.0.0\n";
  const std::string new_req = "0:root\n::ssh:2:0:10.0.0.1\n::ftp:0:0:10.0.0.2\n";
  ASSERT_TRUE(run(do_set_iprac_user, 1172, new_req).fin);
  const std::string new_file = read_file(data("alsvc_user"));
  const std::string new_rows = run(do_get_iprac_user, 1171, "root").data;
  ASSERT_TRUE(run(do_set_iprac_user, 1172, old_req).fin);
  const std::string old_file = read_file(data("alsvc_user"));
  const std::string old_rows = run(do_get_iprac_user, 1171, "root").data;
  bool killed = true;
  for (int step = 1; killed; ++step) {
    ASSERT_LT(step, 60) << "it never completed";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
      test::ConsolePair p;
      p.console->send(1172, 0, new_req);
      CommandPacket packet;
      SessionContext ctx;
      const int r = read_cmd(p.agent, packet) == 1 ? do_set_iprac_user(p.agent, packet, ctx) : -99;
      ::_exit(r == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
    killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    ASSERT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "step " << step;
    const std::string file = read_file(data("alsvc_user"));
    ASSERT_TRUE(file == old_file || file == new_file) << "killed at step " << step << ":\n" << file;
    EXPECT_EQ(run(do_get_iprac_user, 1171, "root").data, file == old_file ? old_rows : new_rows)
        << "killed at step " << step;
    ASSERT_TRUE(run(do_set_iprac_user, 1172, old_req).fin) << "after step " << step;
  }
}

// A route set read overtaken by another session's replacement between the
// set's rule count and its rules (the seam stops it there): the reply is the
// old set or the new one, never part of either.
TEST_F(ExtensionCmds, ARouteSetReadOvertakenByAReplacementAnswersOneVersion) {
  ASSERT_TRUE(test_seams_built());
  const std::string old_req = "0:root\n::ftp:0:0:10.0.0.2\n";
  const std::string new_req = "0:root\n::telnet:1:0:10.0.0.0\n::ssh:2:0:10.0.0.1\n";
  ASSERT_TRUE(run(do_set_iprac_user, 1172, new_req).fin);
  const std::string new_rows = run(do_get_iprac_user, 1171, "root").data;
  ASSERT_TRUE(run(do_set_iprac_user, 1172, old_req).fin);
  const std::string old_rows = run(do_get_iprac_user, 1171, "root").data;
  const pid_t reader = handler_stopped_at("policy_module_counted", do_get_iprac_user, 1171, "root");
  int st = 0;
  if (reader < 0) FAIL() << "the reader did not stop between the set's count and its rules";
  EXPECT_TRUE(run(do_set_iprac_user, 1172, new_req).fin) << "the writer waited for the stopped reader";
  ::kill(reader, SIGCONT);
  const test::ConsoleReply overtaken = pair_.console->read_reply();
  ASSERT_TRUE(::kv::test::child_within(reader, "the reader's end", &st));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_TRUE(overtaken.fin);
  EXPECT_TRUE(overtaken.data == old_rows || overtaken.data == new_rows) << "answered:\n" << overtaken.data;
}

TEST_F(ExtensionCmds, RouteRuleRefusals) {
  const std::string bad[] = {
      "::telnet:1:0:10.0.0\n",          // no dotted quad
      "::telnet:1:0:bogus\n",
      "::telnet:x:0:10.0.0.1\n",
      ":::1:0:10.0.0.1\n",              // no service
      "::telnet:1:0\n",                 // five fields
      "::a:1:0:10.0.0.1\n\n::b:1:0:10.0.0.2\n",
  };
  for (const std::string& rules : bad) {
    const auto reply = run(do_set_iprac_user, 1172, "0:root\n" + rules);
    ASSERT_TRUE(reply.text) << rules;
    EXPECT_EQ(reply.text->payload, "Cannot save IP route access rule for user\n - Invalid inquiry request.");
  }
  std::string many;
  for (int i = 0; i < 513; ++i) many += "::s:1:0:10.0.0.1\n";
  std::vector<ServiceRuleEntry> out;
  EXPECT_EQ(parse_iprac(many, out), 0);
  many.resize(many.size() - std::string("::s:1:0:10.0.0.1\n").size());
  EXPECT_EQ(parse_iprac(many, out), 1);
  EXPECT_EQ(out.size(), 512u);
  EXPECT_EQ(parse_iprac("::s:1:0:10.0.0.1\n::t:1:0:10.0.0.1", out), 1);
  EXPECT_EQ(out.size(), 1u);
  auto reply = run(do_set_iprac_user, 1172, "root\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot save IP route access rule for user\n - User Name is invalid.");
  reply = run(do_set_iprac_group, 1174, "5:nogroup\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot save IP route access rule for group\n - System group is not found.");
}

// A service name begins its line in alsvc_user, where fields are trimmed and
// '#' starts a comment: a name that would not read back is refused at the
// request and nothing is written; every other name reads back as sent once
// the module has lost its sets, and so does another user's set.
TEST_F(ExtensionCmds, ServiceNamesAreRefusedOrReadBack) {
  fx_.add_account("alice", 1500, 1500, "");
  ASSERT_TRUE(run(do_set_iprac_user, 1172, "1500:alice\n::telnet:1:0:10.0.0.9\n").fin);
  struct Case {
    std::string name;
    bool refused;
  } cases[] = {
      {"#ssh", true},      {" ssh", true},    {"ssh ", true},     {"\tssh", true},   {"ssh\t", true},
      {"s\rh", true},      {"s:h", true},     {"s|h", false},     {"[ssh", false},   {"s[h]", false},
      {"s#h", false},      {"s h", false},    {"s\th", false},    {"s\x01h", false}, {"s\x7fh", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name));
    const std::string file = read_file(data("alsvc_user"));
    const auto reply = run(do_set_iprac_user, 1172, "0:root\n::" + c.name + ":1:0:10.0.0.1\n");
    if (c.refused) {
      ASSERT_TRUE(reply.text);
      EXPECT_EQ(reply.text->payload, "Cannot save IP route access rule for user\n - Invalid inquiry request.");
      EXPECT_EQ(read_file(data("alsvc_user")), file);
    } else {
      ASSERT_TRUE(reply.fin) << (reply.text ? reply.text->payload : "");
      kmod_->reset();
      ServiceRuleSet h{};
      h.count = 1;
      ServiceRuleEntry e{};
      ASSERT_EQ(alsvc_entries_user(&h, &e), 1);
      EXPECT_EQ(std::string(e.name, strnlen(e.name, sizeof e.name)), c.name);
    }
    kmod_->reset();
    EXPECT_EQ(run(do_get_iprac_user, 1171, "alice").data, "1500:alice:telnet:1:0:10.0.0.9\n");
  }
}

TEST_F(ExtensionCmds, DefaultRouteRules) {
  auto reply = run(do_set_iprac_dflt, 1176, "x\n::http:1:1:192.168.1.1\n");
  EXPECT_TRUE(reply.fin) << (reply.text ? reply.text->payload : "");
  EXPECT_EQ(run(do_get_iprac_dflt, 1175).data, "0:DFLT:http:1:1:192.168.1.1\n");
  reply = run(do_set_iprac_dflt, 1176, "x\n");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(run(do_get_iprac_dflt, 1175).data, "");
  EXPECT_EQ(read_file(data("alsvc_def")).find("[ALSVC]"), std::string::npos);
}

}  // namespace
}  // namespace kv
