#include "admin/acct_cmds.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../agent_env.h"
#include "admin/group_cmds.h"
#include "admin/md5crypt.h"
#include "kmod_launcher.h"
#include "kv/kmod.h"
#include "login_fixture.h"
#include "swap_at_stop.h"
#include "kv/seams.h"

namespace kv {
namespace {

using test::ConsoleClient;
using test::read_file;
using test::write_file;

// A request record of the given fields joined with BEL.
std::string rec(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\a" : "") + fields[i];
  return out;
}

// The 22 fields of an add request, with overrides by field number.
std::string add_request(std::vector<std::pair<int, std::string>> set) {
  std::vector<std::string> f(22);
  for (auto& [i, v] : set) f[static_cast<std::size_t>(i)] = v;
  return rec(f);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

class AcctCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    packet_ = std::make_unique<CommandPacket>();
    ::mkdir(fx_.sys_path("/usr").c_str(), 0755);
    ::mkdir(fx_.sys_path("/usr/sbin").c_str(), 0755);
    ::mkdir(fx_.sys_path("/home").c_str(), 0755);
    for (const char* prog : {"useradd", "usermod", "userdel"}) standin(prog);
    fx_.add_group("users", 100);
    fx_.add_group("wheel", 10, {"alice"});
    fx_.add_group("staff", 50, {"bob", "alice"});
    write_file(fx_.sys_path("/etc/passwd"),
               "root:x:0:0:root:/root:/bin/bash\n"
               "alice:x:1500:100:Alice A:/home/alice:/bin/sh\n"
               "bob:x:1501:4000::/home/bob:/bin/sh\n"
               "carol:x:1502:100::/home/carol:/bin/sh\n"
               "dave:x:1503:100::/home/dave:/bin/sh\n"
               "erin:x:1504:100::/home/erin:/bin/sh\n"
               "nob:x:4294967294:4294967294::/:/bin/false\n");
    write_file(fx_.sys_path("/etc/shadow"),
               "root:!:19000:0:99999:7:::\n"
               "alice:$1$abcdefgh$abcdefghijklmnopqrstuv:19000:1:90:7::30000:\n"
               "bob:!!:0:::::" + std::to_string(shadow_today() - 1) + ":\n"
               "dave:!x:19001:0:0:0:::\n"
               "erin:NP:19001::::::\n",
               0640);
  }

  // A stand-in for a host program: records its arguments one per line and
  // exits with the status in <prog>.exit (0 when absent).
  void standin(const std::string& prog) {
    const std::string dir = fx_.sys_path("/usr/sbin");
    write_file(dir + "/" + prog,
               "#!/bin/sh\nd=$(dirname \"$0\")\n: > \"$d/" + prog + ".args\"\n"
               "for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$d/" + prog + ".args\"; done\n"
               "[ -f \"$d/" + prog + ".exit\" ] && exit $(cat \"$d/" + prog + ".exit\")\nexit 0\n",
               0755);
  }
  std::string args_of(const std::string& prog) const {
    struct stat st {};
    const std::string path = fx_.sys_path("/usr/sbin/" + prog + ".args");
    return ::stat(path.c_str(), &st) == 0 ? read_file(path) : "<not run>";
  }
  void exit_with(const std::string& prog, int status) {
    write_file(fx_.sys_path("/usr/sbin/" + prog + ".exit"), std::to_string(status) + "\n");
  }
  CommandPacket& packet(int id, const std::string& payload) {
    *packet_ = CommandPacket{};
    packet_->cmd_id = id;
    packet_->length = static_cast<int32_t>(payload.size());
    std::memcpy(packet_->data.data(), payload.data(), payload.size());
    return *packet_;
  }
  std::string shadow_of(const std::string& name) const {
    const std::string text = read_file(fx_.sys_path("/etc/shadow"));
    const std::size_t p = text.find("\n" + name + ":");
    return p == std::string::npos ? "" : text.substr(p + 1, text.find('\n', p + 1) - p - 1);
  }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
  test::ConsolePair pair_;
  Connection& conn_ = pair_.agent;
  SessionContext ctx_;
  std::unique_ptr<CommandPacket> packet_;
};

TEST_F(AcctCmds, RecordsFromPasswdGroupAndShadow) {
  const std::string today = std::to_string(shadow_today());
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"alice",
       "1500\aalice\a100\ausers\awheel,staff\a/bin/sh\aAlice A\a/home/alice\a\a2592000000\a1641600000\a-1\a\a-1\a-1\a0\a0"
       "\a-1\a-1\a1\a90\a7\a-1\a-1\a-1\a\a-1\n"},
      // No group 4000: no group names; last change 0 and no ageing; expired.
      {"bob", "1501\abob\a4000\a\a\a/bin/sh\a\a/home/bob\a\a" + std::to_string((shadow_today() - 1) * 86400) +
                  "\a-1\a-1\a\a-1\a-1\a" + std::to_string(0x810000) + "\a1\a-1\a-1\a-1\a-1\a-1\a-1\a-1\a-1\a\a-1\n"},
      // No shadow entry.
      {"carol", "1502\acarol\a100\ausers\a\a/bin/sh\a\a/home/carol\a\a-1\a-1\a-1\a\a-1\a-1\a0\a1\a-1\a-1\a-1\a-1\a-1"
                "\a-1\a-1\a-1\a\a-1\n"},
      // "!x" is no lock; zeros are no ageing.
      {"dave", "1503\adave\a100\ausers\a\a/bin/sh\a\a/home/dave\a\a-1\a" + std::to_string(19001LL * 86400) +
                   "\a-1\a\a-1\a-1\a" + std::to_string(0x10000) + "\a0\a-1\a-1\a0\a0\a0\a-1\a-1\a-1\a\a-1\n"},
      {"nob", "-2\anob\a-2\a\a\a/bin/false\a\a/\a\a-1\a-1\a-1\a\a-1\a-1\a0\a1\a-1\a-1\a-1\a-1\a-1\a-1\a-1\a-1\a\a-1\n"},
  };
  for (const Case& c : cases) {
    const std::optional<Account> a = account_by_name(c.name);
    ASSERT_TRUE(a) << c.name;
    const std::string got = format_account_record(*a);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(split(got, '\a').size(), 27u);
  }
  EXPECT_EQ(split(format_account_record(*account_by_name("erin")), '\a')[16], "1");
}

TEST_F(AcctCmds, UseraddGetsOneArgumentPerField) {
  struct Case {
    std::vector<std::pair<int, std::string>> fields;
    std::string argv;
  } cases[] = {
      {{{0, "1500"}, {1, "x"}, {3, "users"}, {4, "wheel"}, {5, "/bin/sh"}, {6, "two words"}, {7, "/home/x"}, {17, "1"}},
       "-u 1500 -g users -s /bin/sh -d /home/x -c [two words] -G wheel -m x"},
      // The primary group (by GID) leaves the list; a trailing comma goes.
      {{{1, "x"}, {2, "100"}, {4, "users"}}, "-g 100 -M x"},
      {{{1, "x"}, {2, "100"}, {4, "users,wheel"}}, "-g 100 -G wheel -M x"},
      {{{1, "x"}, {3, "users"}, {4, "wheel,"}, {17, "0"}}, "-g users -G wheel -M x"},
      {{{1, "x"}, {4, "\"\""}, {17, "-1"}}, "-G [] -M x"},
      // Quoted text is one argument; what looks like options stays inside it.
      {{{1, "x"}, {6, "\"quoted\""}}, "-c quoted -M x"},
      {{{1, "x"}, {5, "/bin/sh -o -u 0"}, {6, "a\" -o \"b"}}, "-s [/bin/sh -o -u 0] -c [a\" -o \"b] -M x"},
  };
  for (const Case& c : cases) {
    AccountRequest req;
    ASSERT_TRUE(acct_parse_user_add(packet(kCmdAddSysAcct, add_request(c.fields)), req));
    std::vector<std::string> argv;
    ASSERT_EQ(build_useradd_argv(req, argv), 1);
    EXPECT_EQ(argv[0], fx_.sys_path("/usr/sbin/useradd"));
    std::string shown;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      const bool bracket = argv[i].empty() || argv[i].find(' ') != std::string::npos;
      shown += (i > 1 ? " " : "") + (bracket ? "[" + argv[i] + "]" : argv[i]);
    }
    EXPECT_EQ(shown, c.argv);
  }
}

TEST_F(AcctCmds, AddRunsUseraddThenSetsTheShadowFields) {
  // The stand-in adds nothing: the account is there already, as useradd would leave it.
  fx_.add_account("x", 1600, 100, "");
  const std::string req = add_request({{0, "1600"}, {1, "x"}, {3, "users"}, {4, "wheel"}, {5, "/bin/sh"},
                                       {6, "two words"}, {7, "/home/x"}, {8, "Secret-1"}, {9, "2592000000"},
                                       {17, "1"}, {19, "2"}, {20, "60"}});
  ASSERT_EQ(do_add_account(conn_, packet(kCmdAddSysAcct, req), ctx_), 1);
  EXPECT_EQ(args_of("useradd"), "[-u][1600][-g][users][-s][/bin/sh][-d][/home/x][-c][two words][-G][wheel][-m][x]");
  auto m = pair_.console->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->cmd_id, static_cast<uint32_t>(kCmdAddSysAcct));
  EXPECT_EQ(split(m->payload, '\a')[1], "x");
  EXPECT_TRUE(pair_.console->quiet_for(200));  // the answer to a change is the record alone
  const std::vector<std::string> sp = split(shadow_of("x"), ':');
  EXPECT_EQ(md5_crypt("Secret-1", sp[1]), sp[1]);
  EXPECT_EQ(sp[3] + ":" + sp[4] + ":" + sp[7], "2:60:30000");
  EXPECT_NE(fx_.read_syslog().find("New system account 'x' is successfully added."), std::string::npos);

  // A shadow field that cannot be set is a failure, and says the account stays.
  ASSERT_EQ(::mkdir(fx_.sys_path("/etc/stmp").c_str(), 0700), 0);
  write_file(fx_.sys_path("/etc/stmp/x"), "x", 0600);
  fx_.add_account("y", 1601, 100, "");
  EXPECT_EQ(do_add_account(conn_, packet(kCmdAddSysAcct, add_request({{1, "y"}, {8, "Secret-2"}})), ctx_), 0);
  EXPECT_EQ(pair_.text_reply().rfind("System account 'y' is added, but its password could not be set - ", 0), 0u);
}

TEST_F(AcctCmds, UseraddExitStatusesAreReasons) {
  struct Case {
    int status;
    std::string reply;
  } cases[] = {
      {9, "Fail to add a new system user [UserName = x]\n - User name is not unique."},
      {7, "Fail to add a new system user [UserName = x]\n - Unknown Error."},
  };
  for (const Case& c : cases) {
    exit_with("useradd", c.status);
    EXPECT_EQ(do_add_account(conn_, packet(kCmdAddSysAcct, add_request({{1, "x"}})), ctx_), -1);
    EXPECT_EQ(pair_.text_reply(), c.reply);
  }
  EXPECT_NE(fx_.read_syslog().find("[ADD_ACCOUNT.ERROR] Fail to add a new system user [UserName = x] - User name is "
                                   "not unique [errno = 9]."),
            std::string::npos);
  ::unlink(fx_.sys_path("/usr/sbin/useradd").c_str());
  EXPECT_EQ(do_add_account(conn_, packet(kCmdAddSysAcct, add_request({{1, "x"}})), ctx_), -1);
  EXPECT_EQ(pair_.text_reply(), "Fail to add a new system user [UserName = x]\n - System command is not exit.");
}

TEST_F(AcctCmds, RefusedRequestsRunNothing) {
  struct Case {
    std::string payload;
    int result;
    std::string reply;
  } cases[] = {
      {"", 0, "Cannot add a new system user\n - Requested data is empty."},
      {rec({"1", "x"}), 0, "Cannot add a new system user\n - Invalid inquiry request."},
      {add_request({{0, "12a"}, {1, "x"}}), 0, "Cannot add a new system user\n - Invalid inquiry request."},
      {add_request({{0, "-"}, {1, "x"}}), 0, "Cannot add a new system user\n - Invalid inquiry request."},
      {add_request({{5, "/bin/sh"}}), -1, "Cannot add a new system user [UserName = Unknown]\n - User name is empty."},
      {add_request({{1, std::string(33, 'n')}}), -1,
       "Cannot add a new system user [UserName = " + std::string(33, 'n') + "]\n - User name is too long."},
      {add_request({{1, "-o"}}), -1, "Cannot add a new system user [UserName = -o]\n - User Name is invalid."},
      {add_request({{1, "a:b"}}), -1, "Cannot add a new system user [UserName = a:b]\n - User Name is invalid."},
      {add_request({{1, "x"}, {5, "bin/sh"}}), -1,
       "Cannot add a new system user [UserName = x]\n - Shell is not a full path name."},
      // A new account gets a shell and a home: the empty marker is not one.
      {add_request({{1, "x"}, {5, "\"\""}}), -1,
       "Cannot add a new system user [UserName = x]\n - Shell is not a full path name."},
      {add_request({{1, "x"}, {7, "\"\""}}), -1,
       "Cannot add a new system user [UserName = x]\n - Home directory is not a full path name."},
      {add_request({{1, "x"}, {6, "a:b"}}), -1, "Cannot add a new system user [UserName = x]\n - Invalid inquiry request."},
      {add_request({{1, "x"}, {7, "/home/x\ty"}}), -1, "Cannot add a new system user [UserName = x]\n - Invalid inquiry request."},
      {add_request({{1, "x"}, {17, "2"}}), -1,
       "Cannot add a new system user [UserName = x]\n - Invalid option for creating home directory."},
      // A command line longer than the runner takes is refused whole, never cut.
      {add_request({{1, "x"}, {4, std::string(1100, 'g')}}), -1,
       "Fail to add a new system user [UserName = x]\n - Invalid inquiry request."},
      {add_request({{1, "x"}, {8, "12345"}}), 0,
       "Cannot add a new system user [UserName = x] - User password is too short [Min. Passwd Length = 6]."},
      {add_request({{1, "x"}, {8, std::string(33, 'p')}}), 0,
       "Cannot add a new system user [UserName = x] - User password is too long [Max. Passwd Length = 32]."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(do_add_account(conn_, packet(kCmdAddSysAcct, c.payload), ctx_), c.result) << c.reply;
    EXPECT_EQ(pair_.text_reply(), c.reply);
  }
  EXPECT_EQ(args_of("useradd"), "<not run>");
}

// UID and GID 0 are what the host programs judge: a new account in group 0,
// and root's own record sent back with a new comment, both reach them.
TEST_F(AcctCmds, RootsIdsGoToTheHostPrograms) {
  fx_.add_account("svc", 1700, 0, "");
  ASSERT_EQ(do_add_account(conn_, packet(kCmdAddSysAcct, add_request({{1, "svc"}, {2, "0"}})), ctx_), 1);
  EXPECT_EQ(args_of("useradd"), "[-g][0][-M][svc]");
  auto m = pair_.console->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(split(m->payload, '\a')[1], "svc");

  auto reply = std::async(std::launch::async, [&] { return pair_.console->read_reply(); });
  ASSERT_EQ(do_get_acct_info(conn_, packet(kCmdGetAcctInfo, rec({"0", "root"})), ctx_), 1);
  std::vector<std::string> root = split(reply.get().data, '\a');
  ASSERT_EQ(root.size(), 27u);
  ASSERT_EQ(root[0] + ":" + root[2] + ":" + root[3], "0:0:root");
  root.resize(22);
  root[6] = "the superuser";
  root.insert(root.begin(), {"0", "root"});
  ASSERT_EQ(do_mod_account(conn_, packet(kCmdModSysAcct, rec(root)), ctx_), 1) << pair_.text_reply();
  EXPECT_EQ(args_of("usermod"), "[-u][0][-g][root][-s][/bin/bash][-d][/root][-c][the superuser][root]");
  m = pair_.console->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(split(m->payload, '\a')[1], "root");
}

TEST_F(AcctCmds, ListingGoesOutInAcknowledgedFragments) {
  std::string passwd = read_file(fx_.sys_path("/etc/passwd"));
  for (int i = 0; i < 500; ++i)
    passwd += "user" + std::to_string(i) + ":x:" + std::to_string(2000 + i) + ":100:User " + std::to_string(i) +
              ":/home/user" + std::to_string(i) + ":/bin/sh\n";
  write_file(fx_.sys_path("/etc/passwd"), passwd);
  auto reply = std::async(std::launch::async, [&] { return pair_.console->read_reply(); });
  EXPECT_EQ(do_get_acct_entry(conn_, packet(kCmdGetAcctEntry, ""), ctx_), 1);
  const test::ConsoleReply r = reply.get();
  EXPECT_TRUE(r.fin);
  EXPECT_GT(r.fragments.size(), 3u);
  for (const auto& f : r.fragments) {
    EXPECT_LE(f.payload.size(), 8191u);
    EXPECT_EQ(f.payload.back(), '\n');
  }
  std::vector<std::string> records = split(r.data, '\n');
  records.pop_back();
  ASSERT_EQ(records.size(), 507u);
  for (const std::string& line : records) EXPECT_EQ(split(line, '\a').size(), 27u) << line;
  EXPECT_EQ(split(records.back(), '\a')[1], "user499");
}

TEST_F(AcctCmds, OneAccountByUidFirst) {
  auto ask = [&](const std::string& payload) {
    auto reply = std::async(std::launch::async, [&] { return pair_.console->read_reply(); });
    const int r = do_get_acct_info(conn_, packet(kCmdGetAcctInfo, payload), ctx_);
    return std::make_pair(r, reply.get());
  };
  auto [r1, by_uid] = ask(rec({"1501", "alice"}));
  EXPECT_EQ(r1, 1);
  EXPECT_TRUE(by_uid.fin);
  EXPECT_EQ(split(by_uid.data, '\a')[1], "bob");
  auto [r2, by_name] = ask(rec({"", "alice"}));
  EXPECT_EQ(split(by_name.data, '\a')[0], "1500");
  auto [r3, none] = ask(rec({"4242", ""}));
  EXPECT_EQ(r3, -1);
  ASSERT_TRUE(none.text);
  EXPECT_EQ(none.text->payload,
            "Fail to get system user's information [UID = 4242 / UserName = Unknown] - System user is not found.");
  EXPECT_EQ(do_get_acct_info(conn_, packet(kCmdGetAcctInfo, rec({"", ""})), ctx_), 0);
  EXPECT_EQ(pair_.text_reply(), "Cannot get system user's information\n - Empty uid and user name.");
}

TEST_F(AcctCmds, ModifyRunsUsermodOnlyWhenNeeded) {
  auto mod = [&](const std::vector<std::pair<int, std::string>>& key_and_fields) {
    std::vector<std::string> f(24);
    for (auto& [i, v] : key_and_fields) f[static_cast<std::size_t>(i)] = v;
    return do_mod_account(conn_, packet(kCmdModSysAcct, rec(f)), ctx_);
  };
  // Only an expiry: no usermod, the expiry set, the record answered.
  EXPECT_EQ(mod({{0, "1500"}, {2 + 9, "864000000"}}), 1);
  EXPECT_EQ(args_of("usermod"), "<not run>");
  EXPECT_EQ(split(shadow_of("alice"), ':')[7], "10000");
  auto m = pair_.console->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(split(m->payload, '\a')[9], "864000000");
  // Nothing to change: logged and answered with the record found by UID.
  EXPECT_EQ(mod({{1, "alice"}}), 0);
  EXPECT_NE(fx_.read_syslog().find("No modification on system user 'alice'."), std::string::npos);
  m = pair_.console->recv();
  ASSERT_TRUE(m);
  EXPECT_EQ(split(m->payload, '\a')[0], "1500");
  // Options in order; the current primary group leaves the list.
  EXPECT_EQ(mod({{0, "1500"}, {2 + 1, "alice2"}, {2 + 5, "\"\""}, {2 + 4, "users,staff,"}, {2 + 6, "new comment"}}), 1);
  EXPECT_EQ(args_of("usermod"), "[-l][alice2][-s][][-c][new comment][-G][staff][alice]");
  pair_.console->recv();
  // An existing home is moved with -m alone.
  ASSERT_EQ(::mkdir(fx_.sys_path("/home/alice").c_str(), 0755), 0);
  EXPECT_EQ(mod({{0, "1500"}, {2 + 17, "1"}}), 1);
  EXPECT_EQ(args_of("usermod"), "[-m][alice]");
  pair_.console->recv();
  // A garbage new UID is refused, not read as 0.
  EXPECT_EQ(mod({{0, "1500"}, {2, "x1"}}), 0);
  EXPECT_EQ(pair_.text_reply(), "Cannot modify a system user\n - Invalid inquiry request.");
  exit_with("usermod", 6);
  EXPECT_EQ(mod({{1, "bob"}, {2 + 3, "nogroup"}}), -1);
  EXPECT_EQ(pair_.text_reply(),
            "Fail to modify a system user [UID = -1 / UserName = bob]\n - The user to be modified does not exist, "
            "group or login shell does not exist.");
}

// A home made for the account gets its mode and owner through what was
// made: a link swapped in for it after the mkdir leaves what it leads to
// as it was, whatever the reply.
TEST_F(AcctCmds, AMissingHomeIsSetUpThroughWhatWasMade) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  const std::string victim = fx_.base() + "/victim";
  write_file(victim, "root:secret:\n", 0600);
  struct stat before {};
  ASSERT_EQ(::lstat(victim.c_str(), &before), 0);
  const std::string home = fx_.sys_path("/home/newhome");
  std::vector<std::string> f(24);
  f[0] = "1500";
  f[2 + 7] = "/home/newhome";
  f[2 + 17] = "1";
  ASSERT_TRUE(test::swapped_at_stop(
      "made_dir", [&] { do_mod_account(conn_, packet(kCmdModSysAcct, rec(f)), ctx_); },
      [&] {
        ASSERT_EQ(::rmdir(home.c_str()), 0);
        ASSERT_EQ(::symlink(victim.c_str(), home.c_str()), 0);
      }));
  struct stat after {};
  ASSERT_EQ(::lstat(victim.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(read_file(victim), "root:secret:\n");
}

TEST_F(AcctCmds, DeleteProtectsSecurityUsersByUidOrName) {
  auto del = [&](const std::string& payload) { return do_del_account(conn_, packet(kCmdDelSysAcct, payload), ctx_); };
  EXPECT_EQ(del(rec({"1500", "", "1", "", "", ""})), 0);
  EXPECT_EQ(pair_.text_reply(), "Cannot remove a system user\n - Korvandel Security Module is not loaded.");

  test::KmodLauncher kmod(fx_);
  std::vector<MlsUserEntry> mu = {test::security_user("alice", 1500, kMuRoleSO, 1)};
  ASSERT_EQ(_sys_load_mu(mu.data(), 1), 0);
  for (const std::string& payload : {rec({"1500", "", "", "", "", ""}), rec({"", "alice", "", "", "", ""})}) {
    EXPECT_EQ(del(payload), 0);
    EXPECT_EQ(pair_.text_reply(), "Cannot remove a system user\n - Account is security user.");
  }
  EXPECT_EQ(args_of("userdel"), "<not run>");
  // Option 1 with a missing home: no -r.
  EXPECT_EQ(del(rec({"", "carol", "1", "", "", ""})), 1);
  EXPECT_TRUE(pair_.fin());
  EXPECT_EQ(args_of("userdel"), "[carol]");
  ASSERT_EQ(::mkdir(fx_.sys_path("/home/carol").c_str(), 0755), 0);
  EXPECT_EQ(del(rec({"1502", "", "1", "", "", ""})), 1);
  EXPECT_TRUE(pair_.fin());
  EXPECT_EQ(args_of("userdel"), "[-r][carol]");
  EXPECT_EQ(del(rec({"4242", "", "", "", "", ""})), -1);
  EXPECT_EQ(pair_.text_reply(), "Fail to remove a system user [UID = 4242 / UserName = Unknown]\n - System user is "
                                "not found.");
}

// A home's removal or move grows with the home, and removing a tree reads
// and writes no file: userdel -r and usermod -m run while they work (here
// a stand-in that works the CPU for several deadlines, lowered), answered
// by their own exit.
TEST_F(AcctCmds, AHomesRemovalOrMoveRunsWhileItWorks) {
  constexpr int kDeadlineMs = 300;
  test::KmodLauncher kmod(fx_);
  ASSERT_EQ(::mkdir(fx_.sys_path("/home/carol").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(fx_.sys_path("/home/alice").c_str(), 0755), 0);
  // The loop reads and writes nothing (no command substitution).
  const std::string busy =
      "#!/bin/bash\nt=${EPOCHREALTIME/./}; end=$((10#$t + 1500000));"
      " while t=${EPOCHREALTIME/./}; ((10#$t < end)); do :; done\nexit 0\n";
  for (const char* prog : {"userdel", "usermod"}) write_file(fx_.sys_path(std::string("/usr/sbin/") + prog), busy, 0755);
  struct Case {
    const char* name;
    std::function<int()> run;
  };
  const Case cases[] = {
      {"userdel -r", [&] { return do_del_account(conn_, packet(kCmdDelSysAcct, rec({"1502", "", "1", "", "", ""})), ctx_); }},
      {"usermod -m", [&] {
         std::vector<std::string> f(24);
         f[0] = "1500";
         f[2 + 17] = "1";
         return do_mod_account(conn_, packet(kCmdModSysAcct, rec(f)), ctx_);
       }},
  };
  ::setenv("KV_TEST_TOOL_DEADLINE_MS", std::to_string(kDeadlineMs).c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), 1);
    // The removal ends with FIN, the move with the account's record.
    const auto m = pair_.console->recv();
    ASSERT_TRUE(m);
    EXPECT_NE(m->cmd_id, test::ConsoleClient::kText) << m->payload;
  }
  ::unsetenv("KV_TEST_TOOL_DEADLINE_MS");
}

TEST_F(AcctCmds, FeatureTable) {
  auto reply = std::async(std::launch::async, [&] { return pair_.console->read_reply(); });
  EXPECT_EQ(do_get_acct_feat(conn_, packet(kCmdGetAcctFeat, "act_lockout\nact_Other\n"), ctx_), 1);
  EXPECT_EQ(reply.get().data,
            "act_LockOut|1|Option for killing user login session when account is locked\nact_Other|0|Not Supported\n");
}

TEST_F(AcctCmds, EveryShadowStepIsTriedBeforeTheAnswer) {
  // No shadow rewrite can succeed: a directory that holds something.
  ASSERT_EQ(::mkdir(fx_.sys_path("/etc/stmp").c_str(), 0700), 0);
  write_file(fx_.sys_path("/etc/stmp/x"), "x", 0600);
  fx_.add_account("y", 1601, 100, "");
  fx_.add_account("z", 1602, 100, "");
  const std::string req_y = add_request({{1, "y"}, {8, "Secret-2"}, {9, "2592000000"}, {19, "2"}});
  EXPECT_EQ(do_add_account(conn_, packet(kCmdAddSysAcct, req_y), ctx_), 0);
  EXPECT_EQ(pair_.text_reply(),
            "System account 'y' is added, but its expiration date, password lifetime, password could not be set - "
            "Is a directory.");
  const std::string log = fx_.read_syslog();
  for (const char* note : {"Fail to set expiration date for 'y'.", "Fail to set password lifetime for 'y'.",
                           "Fail to set password for 'y'."})
    EXPECT_NE(log.find(note), std::string::npos) << note;

  set_session_language(kLangKorean);
  EXPECT_EQ(do_add_account(conn_, packet(kCmdAddSysAcct, add_request({{1, "z"}, {8, "Secret-3"}, {20, "60"}})), ctx_),
            0);
  // "시스템 계정 'z'이(가) 추가되었으나 암호 사용 기간, 암호을(를) 설정하지 못했습니다 - Is a directory." in EUC-KR.
  EXPECT_EQ(pair_.text_reply(), "\xbd\xc3\xbd\xba\xc5\xdb \xb0\xe8\xc1\xa4 'z'\xc0\xcc(\xb0\xa1) \xc3\xdf\xb0\xa1\xb5\xc7\xbe\xfa\xc0\xb8\xb3\xaa \xbe\xcf\xc8\xa3 \xbb\xe7\xbf\xeb \xb1\xe2\xb0\xa3, \xbe\xcf\xc8\xa3\xc0\xbb(\xb8\xa6) \xbc\xb3\xc1\xa4\xc7\xcf\xc1\xf6 \xb8\xf8\xc7\xdf\xbd\xc0\xb4\xcf\xb4\xd9 - Is a directory.");
  set_session_language(kLangEnglish);

  // A change of an account writes its fields first: nothing was modified.
  std::vector<std::string> mod(24);
  mod[0] = "1500";
  mod[2 + 19] = "3";
  EXPECT_EQ(do_mod_account(conn_, packet(kCmdModSysAcct, rec(mod)), ctx_), 0);
  EXPECT_EQ(pair_.text_reply(), "Fail to modify a system user [UID = 1500 / UserName = alice]\n - Is a directory.");
}

TEST_F(AcctCmds, OneAccountRecordsMayFillTheirWholeBuffer) {
  struct Case {
    std::size_t gecos;
    std::size_t one;      // length of the one-account record
    std::size_t listing;  // length of its listing record
  } cases[] = {
      {3000, 0, 0},
      {6000, 0, 4095},
      {9000, 8191, 4095},
  };
  for (const Case& c : cases) {
    write_file(fx_.sys_path("/etc/passwd"),
               "root:x:0:0:root:/root:/bin/bash\nlong:x:1700:100:" + std::string(c.gecos, 'g') + ":/home/long:/bin/sh\n");
    // The whole record: fields 0-7, the empty password and 18 shadow fields.
    const std::string whole = "1700\along\a100\ausers\a\a/bin/sh\a" + std::string(c.gecos, 'g') +
                              "\a/home/long\a\a-1\a-1\a-1\a\a-1\a-1\a0\a1\a-1\a-1\a-1\a-1\a-1\a-1\a-1\a-1\a\a-1\n";
    const std::string one = format_account_record(*account_by_name("long"));
    const std::vector<std::string> listing = account_entry_records();
    ASSERT_EQ(listing.size(), 2u);
    if (c.one == 0) {
      EXPECT_EQ(one, whole);
    } else {
      EXPECT_EQ(one.size(), c.one);
      EXPECT_EQ(one, whole.substr(0, c.one - 1) + "\n");
    }
    if (c.listing == 0) {
      EXPECT_EQ(listing[1], whole);
    } else {
      EXPECT_EQ(listing[1].size(), c.listing);
      EXPECT_EQ(listing[1], whole.substr(0, c.listing - 1) + "\n");
    }
  }
}


// A name /etc/shadow still holds an entry of, its passwd line removed by
// hand: an add or a rename to it is refused as a name in use, no host
// program runs and the files stay as they were.
TEST_F(AcctCmds, AStaleShadowEntryOfTheNameRefusesIt) {
  test::append_file(fx_.sys_path("/etc/shadow"), "ghost:$1$oldsalt$abcdefghijklmnopqrstuv:19000:0:99999:7:::\n");
  const std::string shadow_before = read_file(fx_.sys_path("/etc/shadow"));
  const std::string passwd_before = read_file(fx_.sys_path("/etc/passwd"));
  EXPECT_EQ(do_add_account(conn_, packet(kCmdAddSysAcct, add_request({{1, "ghost"}, {8, "Secret-1"}})), ctx_), -1);
  EXPECT_EQ(pair_.text_reply(), "Fail to add a new system user [UserName = ghost]\n - User name is not unique.");
  EXPECT_EQ(args_of("useradd"), "<not run>");
  std::vector<std::string> mod(24);
  mod[0] = "1500";
  mod[1] = "alice";
  mod[3] = "ghost";
  EXPECT_EQ(do_mod_account(conn_, packet(kCmdModSysAcct, rec(mod)), ctx_), -1);
  EXPECT_EQ(pair_.text_reply(),
            "Fail to modify a system user [UID = 1500 / UserName = alice]\n - New user name is already in use.");
  EXPECT_EQ(args_of("usermod"), "<not run>");
  EXPECT_EQ(read_file(fx_.sys_path("/etc/shadow")), shadow_before);
  EXPECT_EQ(read_file(fx_.sys_path("/etc/passwd")), passwd_before);
}

// A group edit killed between its renames (/etc/gshadow renamed, /etc/gtmp
// and the record left), then a host account program that adds a group of
// its own: the group change is finished first, so the program's change
// stays, the files agree, and the next group edit goes on.
TEST_F(AcctCmds, AGroupChangeLeftBetweenItsRenamesIsFinishedBeforeAHostProgram) {
  const std::string g0 = "root:x:0:\nusers:x:100:\n", gs0 = "root:*::\nusers:!::\n";
  const std::string g1 = g0 + "late::700:\n", gs1 = gs0 + "late:!::\n";
  write_file(fx_.sys_path("/etc/group"), g0, 0644);
  write_file(fx_.sys_path("/etc/gshadow"), gs1, 0640);
  write_file(fx_.sys_path("/etc/gtmp"), g1, 0600);
  write_file(fx_.sys_path("/etc/group.commit"),
             group_change_record(GroupFileChange{gs0, gs1}, GroupFileChange{g0, g1}),
             0600);
  // useradd's own group for the account, as the host program adds it.
  write_file(fx_.sys_path("/usr/sbin/useradd"),
             "#!/bin/sh\nd=$(dirname \"$0\")/../../etc\nprintf 'newu:x:1700:\\n' >> \"$d/group\"\n"
             "printf 'newu:!::\\n' >> \"$d/gshadow\"\nexit 0\n",
             0755);
  do_add_account(conn_, packet(kCmdAddSysAcct, add_request({{1, "newu"}, {8, "Secret-1"}})), ctx_);
  EXPECT_EQ(read_file(fx_.sys_path("/etc/group")), g1 + "newu:x:1700:\n");
  EXPECT_EQ(read_file(fx_.sys_path("/etc/gshadow")), gs1 + "newu:!::\n");
  struct stat st {};
  for (const char* name : {"/etc/gtmp", "/etc/group.commit"})
    EXPECT_NE(::lstat(fx_.sys_path(name).c_str(), &st), 0) << name;
  GroupKey k{700, ""};
  GroupRequest r;
  r.members = "alice";
  EXPECT_EQ(mod_group_entry(k, r), 1);
  EXPECT_EQ(read_file(fx_.sys_path("/etc/group")), g0 + "late::700:alice\nnewu:x:1700:\n");
}

// The fields of an addition go to the account's shadow line in one write,
// only while it is exactly as useradd left it: a line changed in between
// (the account locked by hand) keeps that change, and the reply says what
// was not set.
TEST_F(AcctCmds, AnAddedAccountsLineChangedBeforeItsFieldsAreSetKeepsThatChange) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  fx_.add_account("x", 1600, 100, "");  // as useradd left it
  const std::string locked = "x:!!:19000:0:99999:7:::";
  ASSERT_TRUE(test::swapped_at_stop(
      "add_account_added",
      [&] {
        const std::string req = add_request({{1, "x"}, {8, "Secret-1"}, {19, "2"}, {20, "60"}});
        std::_Exit(do_add_account(conn_, packet(kCmdAddSysAcct, req), ctx_) == 0 ? 0 : 1);
      },
      [&] {
        const std::string text = read_file(fx_.sys_path("/etc/shadow"));
        const std::size_t at = text.find("\nx:") + 1;
        write_file(fx_.sys_path("/etc/shadow"), text.substr(0, at) + locked + text.substr(text.find('\n', at)),
                   0640);
      }));
  EXPECT_EQ(shadow_of("x"), locked);
  EXPECT_EQ(pair_.text_reply(),
            "System account 'x' is added, but its password lifetime, password could not be set - shadow entry was "
            "changed by another writer meanwhile.");
}

// A modification writes the shadow fields before usermod runs; a usermod
// that fails takes back exactly that write, and not a change another
// writer made to the line meanwhile.
TEST_F(AcctCmds, AFailedUsermodTakesBackOnlyItsOwnShadowWrite) {
  const std::string alice = "alice:$1$abcdefgh$abcdefghijklmnopqrstuv:19000:1:90:7::30000:";
  const std::string by_hand = "alice:!!:19000:5:50:7::30000:";
  struct Case {
    const char* name;
    const char* usermod;  // what the stand-in does before it exits with 6
    std::string left;     // alice's line afterwards
  };
  const Case cases[] = {
      {"nothing else", "", alice},
      {"locked meanwhile",
       "sed -i 's/^alice:[^:]*:19000:5:50:/alice:!!:19000:5:50:/' \"$(dirname \"$0\")/../../etc/shadow\"\n",
       by_hand},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string text = read_file(fx_.sys_path("/etc/shadow"));
    const std::size_t at = text.find("\nalice:") + 1;
    write_file(fx_.sys_path("/etc/shadow"), text.substr(0, at) + alice + text.substr(text.find('\n', at)), 0640);
    write_file(fx_.sys_path("/usr/sbin/usermod"), std::string("#!/bin/sh\n") + k.usermod + "exit 6\n", 0755);
    std::vector<std::string> f(24);
    f[0] = "1500";
    f[2 + 6] = "new comment";
    f[2 + 19] = "5";
    f[2 + 20] = "50";
    EXPECT_EQ(do_mod_account(conn_, packet(kCmdModSysAcct, rec(f)), ctx_), -1);
    EXPECT_EQ(pair_.text_reply(),
              "Fail to modify a system user [UID = 1500 / UserName = alice]\n - The user to be modified does not "
              "exist, group or login shell does not exist.");
    EXPECT_EQ(shadow_of("alice"), k.left);
  }
}

// A home the modification made for usermod goes again when usermod fails;
// one that was there already, or that holds something by then, stays.
TEST_F(AcctCmds, AFailedUsermodTakesBackTheHomeItMade) {
  exit_with("usermod", 12);
  struct Case {
    const char* name;
    bool there;           // the home is there before the request
    const char* usermod;  // what the stand-in puts in it before it fails
    bool left;
  };
  const Case cases[] = {
      {"made, then failed", false, "", false},
      {"there already", true, "", true},
      {"made, filled, then failed", false, "x", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string home = fx_.sys_path("/home/newhome");
    ::unlink((home + "/x").c_str());
    ::rmdir(home.c_str());
    if (k.there) {
      ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    }
    write_file(fx_.sys_path("/usr/sbin/usermod"),
               std::string("#!/bin/sh\n") + (*k.usermod ? "touch \"$(dirname \"$0\")/../../home/newhome/x\"\n" : "") +
                   "exit 12\n",
               0755);
    std::vector<std::string> f(24);
    f[0] = "1500";
    f[2 + 7] = "/home/newhome";
    f[2 + 17] = "1";
    EXPECT_EQ(do_mod_account(conn_, packet(kCmdModSysAcct, rec(f)), ctx_), -1);
    pair_.text_reply();
    EXPECT_EQ(::access(home.c_str(), F_OK) == 0, k.left);
  }
}

// The modification's own shadow write comes first: when it cannot be made,
// the request is refused whole, usermod never runs and the account keeps
// its name, comment and ageing.
TEST_F(AcctCmds, AModificationWhoseShadowWriteFailsRunsNothing) {
  ASSERT_EQ(::mkdir(fx_.sys_path("/etc/stmp").c_str(), 0700), 0);
  write_file(fx_.sys_path("/etc/stmp/x"), "x", 0600);
  const std::string passwd = read_file(fx_.sys_path("/etc/passwd"));
  const std::string alice = shadow_of("alice");
  std::vector<std::string> f(24);
  f[0] = "1500";
  f[2 + 1] = "alice2";
  f[2 + 6] = "new comment";
  f[2 + 7] = "/home/newhome";
  f[2 + 17] = "1";
  f[2 + 19] = "5";
  EXPECT_EQ(do_mod_account(conn_, packet(kCmdModSysAcct, rec(f)), ctx_), 0);
  EXPECT_EQ(pair_.text_reply(), "Fail to modify a system user [UID = 1500 / UserName = alice]\n - Is a directory.");
  EXPECT_EQ(args_of("usermod"), "<not run>");
  EXPECT_NE(::access(fx_.sys_path("/home/newhome").c_str(), F_OK), 0) << "the home made stays";
  EXPECT_EQ(read_file(fx_.sys_path("/etc/passwd")), passwd);
  EXPECT_EQ(shadow_of("alice"), alice);
}

// A modification killed at any step of its own (a group change left
// pending is finished on the way): the account's shadow line is new only
// once nothing but usermod's start was left, for usermod runs on to its end
// after a kill; killed before that, the line is as it was.
TEST_F(AcctCmds, AModificationKilledAtAnyStepLeavesItsShadowWriteOnlyWithUsermod) {
  if (!kv::test_seams_built()) GTEST_SKIP() << "needs a build with the test seams";
  const std::string g0 = "root:x:0:\nusers:x:100:\n", gs0 = "root:*::\nusers:!::\n";
  const std::string g1 = g0 + "late::700:\n", gs1 = gs0 + "late:!::\n";
  const std::string shadow = read_file(fx_.sys_path("/etc/shadow"));
  const std::string old_line = shadow_of("alice");
  std::vector<std::string> f(24);
  f[0] = "1500";
  f[2 + 6] = "new comment";
  f[2 + 7] = "/home/newhome";
  f[2 + 17] = "1";
  f[2 + 19] = "5";
  bool killed = true;
  for (int step = 1; killed; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    ASSERT_LT(step, 80) << "it never completed";
    write_file(fx_.sys_path("/etc/shadow"), shadow, 0640);
    write_file(fx_.sys_path("/etc/group"), g0, 0644);
    write_file(fx_.sys_path("/etc/gshadow"), gs1, 0640);
    write_file(fx_.sys_path("/etc/gtmp"), g1, 0600);
    write_file(fx_.sys_path("/etc/group.commit"),
               group_change_record(GroupFileChange{gs0, gs1}, GroupFileChange{g0, g1}), 0600);
    ::unlink(fx_.sys_path("/usr/sbin/usermod.args").c_str());
    ::rmdir(fx_.sys_path("/home/newhome").c_str());
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
      std::_Exit(do_mod_account(conn_, packet(kCmdModSysAcct, rec(f)), ctx_) == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(test::child_within(pid, "the modification's end", &status));
    killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (killed) {
      EXPECT_EQ(shadow_of("alice"), old_line) << "the fields were written, yet usermod was never started";
      EXPECT_EQ(args_of("usermod"), "<not run>");
    } else {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(split(shadow_of("alice"), ':')[3], "5");
      EXPECT_EQ(args_of("usermod"), "[-d][/home/newhome][-c][new comment][alice]");
      EXPECT_TRUE(pair_.console->recv()) << "the record was not answered";
    }
  }
}

}  // namespace
}  // namespace kv
