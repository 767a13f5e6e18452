// The extension modules' modes and the PAM modules' files in a fixture
// root's /etc/security/pam_acl_conf.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kv/kmod.h"
#include "kv/kmod_records.h"
#include "locked_writer.h"
#include "policy/extac_cmds.h"
#include "policy/pam_files.h"
#include "policy/pamsm_cmds.h"
#include "policy_env.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

// Keeps the permission bits together with the setuid, setgid and sticky bits, and returns 0 when
// stat fails, so a missing file reads as mode 0; stat follows a symlink to its target.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Each test gets the pam_acl_conf tree, with its user and group subdirectories, under the fixture
// root, plus an account alice that the user-rule tests look up.
class PamCmds : public test::PolicyTest {
 protected:
  // The directories are listed parent first, because mkdir makes one level at a time; a failure
  // from a directory that already exists is ignored.
  void SetUp() override {
    dir_ = fx_.sys_path("/etc/security/pam_acl_conf");
    for (const std::string& d : {fx_.sys_path("/etc/security"), dir_, dir_ + "/user", dir_ + "/group"})
      ::mkdir(d.c_str(), 0755);
    fx_.add_account("alice", 500, 500, "");
  }
  std::string pam(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// The umask is 0 around the call, so the mode checked below comes from the handler alone and not
// from the process mask.
TEST_F(PamCmds, ModeChangeWritesTheModeFile) {
  const mode_t old_mask = ::umask(0);
  auto reply = run(do_set_mod_opmode, 149, "ctrl_PAMSVC|extac_PAMSM||x|1\n");
  ::umask(old_mask);
  EXPECT_TRUE(reply.fin) << (reply.text ? reply.text->payload : "");
  // Mode 1 of the session module is written as the word warn after two tabs.
  EXPECT_EQ(read_file(pam("pam_acl.conf")), "LimitLoginSession\t\twarn\n");
  EXPECT_EQ(mode_of(pam("pam_acl.conf")) & 0002, 0u);
  // The reply echoes each pair in the case it was sent, so the lookup ignores case.
  reply = run(do_get_mod_opmode, 148, "ctrl_pamsvc|EXTAC_PAMAC\nctrl_PAMSVC|extac_PAMSM\nctrl_NETWORK|extac_IPRAC\n");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data,
            "ctrl_pamsvc|EXTAC_PAMAC|1|Service Access Control (PAM)|3\n"
            "ctrl_PAMSVC|extac_PAMSM|1|Limit Max Login Session (PAM)|1\n"
            "ctrl_NETWORK|extac_IPRAC|0|IP Route Access Control|128\n");
  // The other module's line stays when one changes.
  reply = run(do_set_mod_opmode, 149, "ctrl_PAMSVC|extac_PAMAC||x|2\n");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(read_file(pam("pam_acl.conf")), "LimitLoginSession\t\twarn\nServiceAccessControl\t\tnolog\n");
}

// A pair with the wrong module is answered with a text reply that names the request's fourth
// field, x here, with mode 3 shown as On.
TEST_F(PamCmds, ModeRefusalsAndFailures) {
  auto reply = run(do_set_mod_opmode, 149, "ctrl_PAMSVC|extac_IPRAC||x|3\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload,
            "[*] Module Operation Mode has changed.\n\n[*] Fail to change Module Operation Mode\n  - x : On\n");
  // The second line has no module, so the request is refused; the first line's mode 0 is still
  // written to the file as off, as the check below shows.
  reply = run(do_set_mod_opmode, 149, "ctrl_PAMSVC|extac_PAMAC||x|0\nctrl_PAMSVC|||x|0\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot set Module Operation Mode\n - Invalid request data format.");
  EXPECT_EQ(read_file(pam("pam_acl.conf")), "ServiceAccessControl\t\toff\n");
  // A get request without a trailing newline is a format error.
  reply = run(do_get_mod_opmode, 148, "ctrl_PAMSVC|extac_PAMAC");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot get Module Operation Mode\n - Invalid request data format.");
  // Only modes 0 to 3 are taken: 4, -1, an empty field and 128 are each refused, and the file
  // stays as it was.
  for (const char* mode : {"4", "-1", "", "128"}) {
    reply = run(do_set_mod_opmode, 149, std::string("ctrl_PAMSVC|extac_PAMAC||x|") + mode + "\n");
    ASSERT_TRUE(reply.text) << mode;
    EXPECT_EQ(reply.text->payload, "Cannot set Module Operation Mode\n - Invalid request data format.");
  }
  EXPECT_EQ(read_file(pam("pam_acl.conf")), "ServiceAccessControl\t\toff\n");
  // An unknown control name is answered done.
  reply = run(do_set_mod_opmode, 149, "ctrl_OTHER|extac_PAMAC||x|0\n");
  EXPECT_TRUE(reply.fin);
  // The network module's mode is one option byte of the module.
  reply = run(do_set_mod_opmode, 149, "ctrl_NETWORK|extac_IPRAC||x|1\n");
  EXPECT_TRUE(reply.fin) << (reply.text ? reply.text->payload : "");
  OptionArray opts{};
  ASSERT_EQ(_sys_get_options(&opts), 0);
  EXPECT_EQ(opts.opt[10], 1);
}

// The list is fixed: three modules, each with its code and title.
TEST_F(PamCmds, ExtensionModuleList) {
  const auto reply = run(do_get_extac_list, 1211);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data,
            "extac_PAMAC|4103|Service Access Control (PAM)\nextac_PAMSM|4359|Limit Max Login Session (PAM)\n"
            "extac_IPRAC|6|IP Route Access Control\n");
}

// The handler runs on its own thread, since it reads several packets while the console sends them.
TEST_F(PamCmds, DefaultRuleInThreeFragmentsKeepsTheOldOne) {
  write_file(pam("default.conf"), "old rule\n");
  auto agent = std::async(std::launch::async, [&] {
    CommandPacket packet;
    read_cmd(pair_.agent, packet);
    SessionContext ctx;
    return do_set_pacl_default(pair_.agent, packet, ctx);
  });
  // A fragment whose flag is 1 must be acknowledged before the next one is sent; the fragment with
  // flag 0 ends the request.
  ASSERT_TRUE(pair_.console->send(1168, 1, "one "));
  auto ack = pair_.console->recv();
  ASSERT_TRUE(ack && ack->cmd_id == test::ConsoleClient::kAck);
  ASSERT_TRUE(pair_.console->send(1168, 1, "two "));
  ack = pair_.console->recv();
  ASSERT_TRUE(ack && ack->cmd_id == test::ConsoleClient::kAck);
  ASSERT_TRUE(pair_.console->send(1168, 0, "three\n"));
  EXPECT_TRUE(pair_.fin());
  EXPECT_EQ(agent.get(), 1);
  // The fragments are joined as sent, and the old content moves to default.conf.old.
  EXPECT_EQ(read_file(pam("default.conf")), "one two three\n");
  EXPECT_EQ(read_file(pam("default.conf.old")), "old rule\n");
  const auto got = run(do_get_pacl_default, 1167, "x");
  EXPECT_EQ(got.data, "one two three\n");
}

// A user without a rule file is answered with empty data.
TEST_F(PamCmds, UserRules) {
  auto reply = run(do_get_pacl_user, 1163, "alice");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "");
  reply = run(do_set_pacl_user, 1164, "alice\nallow sshd\n");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(read_file(dir_ + "/user/alice"), "allow sshd\n");
  EXPECT_EQ(run(do_get_pacl_user, 1163, "alice").data, "allow sshd\n");
  // The name is taken whole, trailing newline included, so no user matches it.
  reply = run(do_get_pacl_user, 1163, "alice\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot get PAM Access Rule for User\n - System user is not found.");
  reply = run(do_set_pacl_group, 1166, "\nx\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot save PAM Access Rule for Group\n - User Name is invalid");
  // A name that climbs out of the user directory is refused.
  reply = run(do_set_pacl_user, 1164, "../../etc/passwd\nx\n");
  ASSERT_TRUE(reply.text);
  // A name with no rule body leaves the user's file empty.
  reply = run(do_set_pacl_user, 1164, "alice");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(read_file(dir_ + "/user/alice"), "");
}

// Rules go in as u|name|count|x|y and are stored colon-separated; the last field 7 is stored as 0,
// while 1 is kept.
TEST_F(PamCmds, SessionRules) {
  const std::string file = pam("user_session.conf");
  EXPECT_TRUE(run(do_set_pamsm_rule, 1224, "u|alice|5|1|7\n").fin);
  EXPECT_TRUE(run(do_set_pamsm_rule, 1224, "u|bob|2|0|0\n").fin);
  EXPECT_EQ(read_file(file), "u:alice:5:1:0\nu:bob:2:0:0\n");
  EXPECT_TRUE(run(do_set_pamsm_rule, 1224, "u|alice|3|0|1\n").fin);
  EXPECT_EQ(read_file(file), "u:alice:3:0:1\nu:bob:2:0:0\n");
  // A count of -2 removes the user's line and keeps the others.
  EXPECT_TRUE(run(do_set_pamsm_rule, 1224, "u|alice|-2|0|0\n").fin);
  EXPECT_EQ(read_file(file), "u:bob:2:0:0\n");
  EXPECT_EQ(mode_of(file), 0444u);
  // A name with a colon is refused, and the file keeps its lines.
  auto reply = run(do_set_pamsm_rule, 1224, "u|alice:0|5|0|0\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(read_file(file), "u:bob:2:0:0\n");
  // An address rule is refused by this command.
  reply = run(do_set_pamsm_rule, 1224, "i|10.0.0.1|5|0|0\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot save Session Management Rule\n - Invalid request data format.");
  // Reading back: a user without a rule gets an empty reply.
  reply = run(do_get_pamsm_rule, 1223, "u|alice");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "");
  // A default rule has its name field empty; it is read back with * in both of the first two
  // fields.
  EXPECT_TRUE(run(do_set_pamsm_rule, 1224, "*||4|0|0\n").fin);
  reply = run(do_get_pamsm_rule, 1223, "*");
  EXPECT_EQ(reply.data, "*|*|4|0|0\n");
}

// The request replaces the address file whole.
TEST_F(PamCmds, AddressRulesReplacedWhole) {
  std::string payload = "i|10.0.0.1|3\n";
  payload += "i|10.0.0.2|4|9\n";
  auto reply = run(do_set_pamsm_ip, 1226, payload);
  EXPECT_TRUE(reply.fin);
  // The fields after the count are written as 0 whatever was sent: 4|9 becomes 4:0:0.
  EXPECT_EQ(read_file(pam("ip_session.conf")), "i:10.0.0.1:3:0:0\ni:10.0.0.2:4:0:0\n");
  EXPECT_EQ(mode_of(pam("ip_session.conf")), 0444u);
  // One count that is not a number refuses the whole request, and the file is left as it was.
  reply = run(do_set_pamsm_ip, 1226, "i|10.0.0.3|x\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(read_file(pam("ip_session.conf")), "i:10.0.0.1:3:0:0\ni:10.0.0.2:4:0:0\n");
  reply = run(do_get_pamsm_ip, 1225);
  EXPECT_EQ(reply.data, "i|10.0.0.1|3|0|0\ni|10.0.0.2|4|0|0\n");
}

// A rule file made because it was missing is root's alone; one rewritten
// through a temporary file is read-only. The address and default files
// hold the one rule sent, a count of -2 included.
TEST_F(PamCmds, SessionRuleFileModesAndContent) {
  // A file made because it was missing gets 0600, and a rewritten file gets 0444. The bob line
  // removes nothing but still rewrites the file; a -2 for a group on a missing file makes an empty
  // file.
  struct Case {
    std::string request, file, content;
    mode_t mode;
  } cases[] = {
      {"*||4|0|0\n", "default_session.conf", "*:*:4:0:0\n", 0600},
      {"*||-2|0|1\n", "default_session.conf", "*:*:-2:0:1\n", 0444},
      {"u|alice|2|0|0\n", "user_session.conf", "u:alice:2:0:0\n", 0600},
      {"u|bob|-2|0|0\n", "user_session.conf", "u:alice:2:0:0\n", 0444},
      {"g|staff|-2|0|0\n", "group_session.conf", "", 0600},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(run(do_set_pamsm_rule, 1224, c.request).fin) << c.request;
    EXPECT_EQ(read_file(pam(c.file)), c.content) << c.request;
    EXPECT_EQ(mode_of(pam(c.file)), c.mode) << c.request;
  }
  // The default file holds only the last rule sent, so the -2 rule is what is read back.
  EXPECT_EQ(run(do_get_pamsm_rule, 1223, "*").data, "*|*|-2|0|1\n");
}

// A file line that does not parse fails the lookup; the failure is logged
// with the name it was for.
TEST_F(PamCmds, SessionRuleLookupFailureNamesTheSubject) {
  // staff must exist as a group so that the group lookup reaches the file.
  fx_.add_group("staff", 600);
  write_file(pam("user_session.conf"), "not a rule\nu:alice:2:0:0\n");
  write_file(pam("group_session.conf"), "not a rule\n");
  struct Case {
    const char* request;
    const char* title;
    const char* logged;
  } cases[] = {
      {"u|alice", "Fail to get PAM Session Management Rule for User", " [User=alice]."},
      {"g|staff", "Fail to get PAM Session Management Rule for Group", " [Group=staff]."},
  };
  for (const Case& c : cases) {
    const auto reply = run(do_get_pamsm_rule, 1223, c.request);
    ASSERT_TRUE(reply.text) << c.request;
    // rfind at position 0 checks that the reply starts with the title.
    EXPECT_EQ(reply.text->payload.rfind(std::string(c.title) + "\n - ", 0), 0u) << reply.text->payload;
    EXPECT_EQ(result_, -1);
    const std::string log = fx_.read_syslog();
    // The log line joins the title and the reason with " - " where the reply uses a newline.
    const std::size_t at = log.find(std::string(c.title) + " - ");
    ASSERT_NE(at, std::string::npos) << log;
    // Only the matched log line, up to its newline, is searched for the subject's name.
    EXPECT_EQ(log.substr(at, log.find('\n', at) - at).find(c.logged) != std::string::npos, true)
        << log.substr(at, log.find('\n', at) - at);
  }
}

// Each fragment of the address rules is read up to its own first empty line.
TEST_F(PamCmds, AddressRulesStopAtAnEmptyLinePerFragment) {
  // The handler runs on its own thread so that it can read both fragments.
  auto agent = std::async(std::launch::async, [&] {
    CommandPacket packet;
    read_cmd(pair_.agent, packet);
    SessionContext ctx;
    return do_set_pamsm_ip(pair_.agent, packet, ctx);
  });
  ASSERT_TRUE(pair_.console->send(1226, 1, "i|10.0.0.1|3\n\ni|10.0.0.9|1\n"));
  auto ack = pair_.console->recv();
  ASSERT_TRUE(ack && ack->cmd_id == test::ConsoleClient::kAck);
  ASSERT_TRUE(pair_.console->send(1226, 0, "i|10.0.0.2|4\n"));
  EXPECT_TRUE(pair_.fin());
  EXPECT_EQ(agent.get(), 1);
  EXPECT_EQ(read_file(pam("ip_session.conf")), "i:10.0.0.1:3:0:0\ni:10.0.0.2:4:0:0\n");
}

// A write that cannot finish is answered by the step it stopped at, and
// leaves the file and its backup as they were.
TEST_F(PamCmds, FailedWritesAnswerTheirStep) {
  // 253 characters fit in a 255-byte name, but the temporary name adds 7 more, which makes 260.
  const std::string long_name(253, 'l');  // a file name fits, its temporary ".<name>.kvtmp" does not
  fx_.add_account(long_name, 501, 501, "");
  // Directories stand at the default file's and the service list's names, and each case expects
  // the failure message of the step given in its row.
  ASSERT_EQ(::mkdir(pam("default.conf").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(pam("service_session.conf").c_str(), 0755), 0);
  write_file(dir_ + "/user/alice.old", "v0\n");
  write_file(fx_.base() + "/elsewhere", "v1\n");
  // alice's rule file is a symlink to a file outside the tree; its target and the backup must come
  // through the failed write unchanged.
  ASSERT_EQ(::symlink((fx_.base() + "/elsewhere").c_str(), (dir_ + "/user/alice").c_str()), 0);
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    std::string text;
  } cases[] = {
      {do_set_pacl_user, 1164, long_name + "\nallow\n",
       "Cannot save PAM Access Rule for User\n - Cannot create temporary file."},
      {do_set_pacl_default, 1168, "allow\n", "Fail to save default PAM Access\n - Cannot write to temporary file."},
      {do_set_pamsm_svclist, 1222, "sshd\n",
       "Fail to save service list for PAM Session Management\n - Cannot write to temporary file."},
      {do_set_pacl_user, 1164, "alice\nallow\n", "Fail to save PAM Access Rule for User\n - Cannot write to temporary file."},
  };
  for (const Case& c : cases) {
    const auto reply = run(c.handler, c.id, c.payload);
    ASSERT_TRUE(reply.text) << c.payload;
    EXPECT_EQ(reply.text->payload, c.text);
    EXPECT_EQ(result_, -1);
  }
  EXPECT_EQ(read_file(fx_.base() + "/elsewhere"), "v1\n");
  EXPECT_EQ(read_file(dir_ + "/user/alice.old"), "v0\n");

  // A file-size limit stops the write part-way (EFBIG).
  write_file(pam("service.conf"), "old\n");
  // SIGXFSZ is ignored, so a write past RLIMIT_FSIZE fails with EFBIG instead of killing the test
  // process; both the handler and the limit are put back after the call.
  struct sigaction ign {}, old_sa {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ign, &old_sa);
  rlimit old_lim{};
  ::getrlimit(RLIMIT_FSIZE, &old_lim);
  rlimit lim = old_lim;
  // A 16-byte limit stops the 100-byte service list part-way through.
  lim.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
  const auto short_write = run(do_set_pacl_svclist, 1162, std::string(100, 's'));
  ::setrlimit(RLIMIT_FSIZE, &old_lim);
  ::sigaction(SIGXFSZ, &old_sa, nullptr);
  ASSERT_TRUE(short_write.text);
  EXPECT_EQ(short_write.text->payload, "Cannot save service list for PAM Access\n - Cannot write to temporary file.");
  EXPECT_EQ(read_file(pam("service.conf")), "old\n");

  // Once the link is gone, the write goes through and the backup takes what
  // it replaced, read-only.
  ASSERT_EQ(::unlink((dir_ + "/user/alice").c_str()), 0);
  write_file(dir_ + "/user/alice", "v1\n");
  EXPECT_TRUE(run(do_set_pacl_user, 1164, "alice\nv2\n").fin);
  EXPECT_EQ(read_file(dir_ + "/user/alice"), "v2\n");
  EXPECT_EQ(read_file(dir_ + "/user/alice.old"), "v1\n");
  // The backup gets mode 0444, and the new file gets 0600.
  EXPECT_EQ(mode_of(dir_ + "/user/alice.old"), 0444u);
  EXPECT_EQ(mode_of(dir_ + "/user/alice"), 0600u);
}

// A rule file whose previous version cannot be kept as its backup (a
// directory at the backup's name) is not replaced: answered as failed, the
// file as it was.
TEST_F(PamCmds, AFileWhoseBackupCannotBeKeptIsNotReplaced) {
  // The directory holds a child, so rmdir cannot remove it.
  write_file(pam("default.conf"), "old rule\n");
  ASSERT_EQ(::mkdir(pam("default.conf.old").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pam("default.conf.old") + "/in").c_str(), 0755), 0);
  const auto reply = run(do_set_pacl_default, 1168, "new rule\n");
  EXPECT_FALSE(reply.fin) << "answered done without the backup";
  EXPECT_EQ(result_, -1);
  EXPECT_EQ(read_file(pam("default.conf")), "old rule\n");
  // Once the directory is removed, the same request goes through and the backup takes the old
  // rule.
  ASSERT_EQ(::rmdir((pam("default.conf.old") + "/in").c_str()), 0);
  ASSERT_EQ(::rmdir(pam("default.conf.old").c_str()), 0);
  EXPECT_TRUE(run(do_set_pacl_default, 1168, "new rule\n").fin);
  EXPECT_EQ(read_file(pam("default.conf")), "new rule\n");
  EXPECT_EQ(read_file(pam("default.conf.old")), "old rule\n");
}

// Another session holds a file's lock and changes it while a change waits:
// the change reads the file (and keeps its backup) only once it has the
// lock, so what the other wrote stays.
TEST_F(PamCmds, ChangesNeverWriteOverAChangeMadeWhileTheyWaited) {
  // In each case the other session's content is written while this change waits; after is the
  // expected final file, and backup is what .old must hold.
  struct Case {
    const char* file;
    std::string before, theirs;
    CommandHandler handler;
    int id;
    const char* request;
    std::string after, backup;  // backup: "" when none is kept
  } cases[] = {
      {"pam_acl.conf", "ServiceAccessControl\t\toff\nLimitLoginSession\t\toff\n",
       "ServiceAccessControl\t\tnolog\nLimitLoginSession\t\toff\n", do_set_mod_opmode, 149,
       "ctrl_PAMSVC|extac_PAMSM||x|1\n", "ServiceAccessControl\t\tnolog\nLimitLoginSession\t\twarn\n", ""},
      {"user_session.conf", "u:alice:5:1:0\n", "u:alice:5:1:0\nu:bob:2:0:0\n", do_set_pamsm_rule, 1224,
       "u|alice|3|0|1\n", "u:alice:3:0:1\nu:bob:2:0:0\n", "u:alice:5:1:0\nu:bob:2:0:0\n"},
      {"default.conf", "old rule\n", "their rule\n", do_set_pacl_default, 1168, "my rule\n", "my rule\n",
       "their rule\n"},
  };
  for (const Case& c : cases) {
    const std::string path = pam(c.file);
    write_file(path, c.before, 0444);
    // The writer holds the file's lock and swaps in its content by renaming a new file over the
    // path.
    test::LockedWriter writer(test::list_lock(path), [&] {
      write_file(path + ".new", c.theirs, 0444);
      return ::rename((path + ".new").c_str(), path.c_str()) == 0;
    });
    const auto reply = run(c.handler, c.id, c.request);
    EXPECT_TRUE(reply.fin) << c.file << ": " << (reply.text ? reply.text->payload : "");
    // finish reports whether the writer's rename succeeded.
    ASSERT_TRUE(writer.finish()) << c.file;
    EXPECT_EQ(read_file(path), c.after) << c.file;
    if (!c.backup.empty()) {
      EXPECT_EQ(read_file(path + ".old"), c.backup) << c.file;
    }
  }
}

}  // namespace
}  // namespace kv
