// The host account, group and lock commands through the real agent: kvad -d
// in a fixture root whose useradd is a stand-in under the sysroot, one
// security officer logged in over loopback.
#include <gtest/gtest.h>

#include <crypt.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "e2e_wait.h"
#include "login_fixture.h"
#include "officer_session.h"
#include "proc_wait.h"

namespace kv::test {
namespace {

std::string rec(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\a" : "") + fields[i];
  return out;
}

std::string field(const std::string& record, std::size_t n) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) start = record.find('\a', start) + 1;
  return record.substr(start, record.find('\a', start) - start);
}

class AccountsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.add_group("users", 100);
    // useradd: records its arguments and adds the account as the real one would.
    ::mkdir(fx_.sys_path("/usr").c_str(), 0755);
    ::mkdir(fx_.sys_path("/usr/sbin").c_str(), 0755);
    write_file(fx_.sys_path("/usr/sbin/useradd"),
               "#!/bin/sh\nd=$(dirname \"$0\")\nroot=$(dirname \"$(dirname \"$d\")\")\n"
               "printf '[%s]' \"$@\" > \"$d/useradd.args\"\nfor last; do :; done\nuid=1600\n"
               "while [ $# -gt 1 ]; do [ \"$1\" = -u ] && uid=$2; shift; done\n"
               "echo \"$last:x:$uid:100::/home/$last:/bin/sh\" >> \"$root/etc/passwd\"\n"
               "echo \"$last:!:19000:0:99999:7:::\" >> \"$root/etc/shadow\"\n",
               0755);
    session_ = std::make_unique<OfficerSession>(fx_);
    ASSERT_TRUE(session_->logged_in());
  }

  ConsoleClient& c() { return session_->console(); }
  // The answer to a change: the record alone.
  std::string change(uint32_t id, const std::string& payload) {
    if (!c().send(id, 0, payload)) return "<not sent>";
    auto m = c().recv();
    if (!m) return "<none>";
    return m->cmd_id == id ? m->payload : "<" + std::to_string(m->cmd_id) + ": " + m->payload + ">";
  }
  std::string shadow_hash(const std::string& name) const {
    const std::string text = read_file(fx_.sys_path("/etc/shadow"));
    const std::size_t p = text.find("\n" + name + ":");
    if (p == std::string::npos) return "";
    const std::size_t start = p + name.size() + 2;
    return text.substr(start, text.find(':', start) - start);
  }

  FixtureRoot fx_;
  std::unique_ptr<OfficerSession> session_;
};

TEST_F(AccountsE2e, AddShowLockAndGroup) {
  std::vector<std::string> add(22);
  add[0] = "1500";
  add[1] = "x";
  add[3] = "users";
  add[5] = "/bin/sh";
  add[6] = "two words";
  add[7] = "/home/x";
  add[8] = "Initial-1";
  add[17] = "1";
  const std::string added = change(1103, rec(add));
  EXPECT_EQ(field(added, 0) + " " + field(added, 1) + " " + field(added, 3), "1500 x users") << added;
  EXPECT_EQ(read_file(fx_.sys_path("/usr/sbin/useradd.args")),
            "[-u][1500][-g][users][-s][/bin/sh][-d][/home/x][-c][two words][-m][x]");
  const std::string hash = shadow_hash("x");
  crypt_data data{};
  EXPECT_EQ(hash.substr(0, 3), "$1$");
  EXPECT_EQ(std::string(crypt_r("Initial-1", hash.c_str(), &data)), hash);

  const ConsoleReply info = c().command(1102, rec({"", "x"}));
  ASSERT_TRUE(info.fin);
  EXPECT_EQ(field(info.data, 16), "0");  // not locked

  ASSERT_TRUE(c().command(1106, rec({"1500", "x"})).fin);
  EXPECT_EQ(shadow_hash("x"), "!!");
  const ConsoleReply locked = c().command(1102, rec({"1500", ""}));
  ASSERT_TRUE(locked.fin);
  EXPECT_EQ(field(locked.data, 16), "1");

  EXPECT_EQ(change(1113, rec({"", "g", "", "", "x"})), "1002\ag\a-1\a\ax\n");
  EXPECT_NE(read_file(fx_.sys_path("/etc/group")).find("\ng::1002:x\n"), std::string::npos);

  const ConsoleReply feats = c().command(1127);
  ASSERT_TRUE(feats.fin);
  EXPECT_EQ(feats.data.rfind("act_LockOut|1|", 0), 0u);
  EXPECT_NE(feats.data.find("act_GrpUserLists|1|Edit User Lists in Groups\n"), std::string::npos);
}

// A record of cut additions an earlier version kept is only logged at the
// start, account by account, and removed with what a writer of it killed
// mid-write left: the account it names keeps what it holds. Anything else planted at its name (a FIFO, a link, a
// directory) neither holds the start up nor is read or followed.
TEST(AccountsStartE2e, ARecordOfCutAdditionsFromAnEarlierVersionIsOnlyLogged) {
  struct Case {
    const char* name;
    std::function<int(const std::string& record, const std::string& other)> plant;
    bool removed;
  };
  const Case cases[] = {
      {"record",
       [](const std::string& record, const std::string&) {
         write_file(record, "-1\t9\t-1\t3\t77\t1400\t1000\t$1$abcdefgh$abcdefghijklmnopqrstuv\told\n", 0600);
         // And the copy a writer of it killed mid-write left.
         write_file(record.substr(0, record.rfind('/') + 1) + "..acct_add_change.kvtmp", "-1\t9\t-1\t3\t77\t1400\t",
                    0600);
         return 0;
       },
       true},
      {"fifo", [](const std::string& record, const std::string&) { return ::mkfifo(record.c_str(), 0600); }, false},
      {"link",
       [](const std::string& record, const std::string& other) { return ::symlink(other.c_str(), record.c_str()); },
       false},
      {"dir", [](const std::string& record, const std::string&) { return ::mkdir(record.c_str(), 0700); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FixtureRoot fx;
    fx.add_group("users", 100);
    fx.add_account("old", 1400, 100, "");
    const std::string record = fx.kv_path("etc", ".acct_add_change");
    const std::string other = fx.base() + "/other";
    write_file(other, "-1\t9\t-1\t3\t77\t1400\t1000\t-\told\n", 0600);
    ASSERT_EQ(k.plant(record, other), 0);
    OfficerSession session(fx);
    ASSERT_TRUE(session.logged_in()) << "the start was held up";
    EXPECT_EQ(session.stop_kvad(), 0);
    const std::string shadow = read_file(fx.sys_path("/etc/shadow"));
    EXPECT_NE(shadow.find("\nold:!:19000:0:99999:7:::\n"), std::string::npos) << shadow;
    struct stat st {};
    EXPECT_EQ(::lstat(record.c_str(), &st) != 0, k.removed);
    EXPECT_NE(::lstat(fx.kv_path("etc", "..acct_add_change.kvtmp").c_str(), &st), 0);
    EXPECT_EQ(read_file(other), "-1\t9\t-1\t3\t77\t1400\t1000\t-\told\n");
    const bool logged = fx.read_syslog().find("System account 'old' was being added") != std::string::npos;
    EXPECT_EQ(logged, k.removed) << fx.read_syslog();
  }
}

// kvad's stop is answered within its bound whatever step an addition is
// at (useradd waits for a go; a stop point stops the session): it never
// waits for the change. useradd runs on to its end, and the account stays
// locked as useradd left it, with none of the request's fields, as a kill
// of the session would leave it; nothing says it was added.
TEST(AccountsStopE2e, AStopCutsAnAdditionAndLeavesTheAccountLocked) {
  struct Step {
    const char* name;
    const char* stop_at;  // nullptr: held inside useradd
  };
  const Step steps[] = {{"in useradd", nullptr}, {"after useradd", "add_account_added"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    FixtureRoot fx;
    fx.add_group("users", 100);
    ::mkdir(fx.sys_path("/usr").c_str(), 0755);
    ::mkdir(fx.sys_path("/usr/sbin").c_str(), 0755);
    const std::string started = fx.base() + "/useradd.started", go = fx.base() + "/useradd.go";
    const std::string done = fx.base() + "/useradd.done";
    // Adds the account as the real one would, once it is let go (or after 30 s).
    write_file(fx.sys_path("/usr/sbin/useradd"),
               "#!/bin/sh\nd=$(dirname \"$0\")\nroot=$(dirname \"$(dirname \"$d\")\")\n: > " + started +
                   "\ni=0\nwhile [ ! -e " + go + " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                   "for last; do :; done\n"
                   "echo \"$last:x:1500:100::/home/$last:/bin/sh\" >> \"$root/etc/passwd\"\n"
                   "echo \"$last:!:19000:0:99999:7:::\" >> \"$root/etc/shadow\"\n: > " + done + "\n",
               0755);
    if (step.stop_at != nullptr) write_file(go, "");
    std::vector<std::string> env;
    if (step.stop_at != nullptr) env.push_back(std::string("KV_TEST_STOP_AT=") + step.stop_at);
    OfficerSession session(fx, env);
    ASSERT_TRUE(session.logged_in());
    std::vector<std::string> add(22);
    add[0] = "1500";
    add[1] = "x";
    add[3] = "users";
    add[8] = "Initial-1";
    add[19] = "3";
    add[20] = "30";
    ASSERT_TRUE(session.console().send(1103, 0, rec(add)));
    // The session held at its step.
    const pid_t kvad = session.kvad_pid();
    const bool at_step = true_within(std::chrono::seconds(30), [&] {
      if (step.stop_at == nullptr) return ::access(started.c_str(), F_OK) == 0;
      for (pid_t child : live_children(kvad)) {
        const std::string st = read_file("/proc/" + std::to_string(child) + "/stat");
        const std::size_t paren = st.rfind(')');
        if (paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'T') return true;
      }
      return false;
    });
    ASSERT_TRUE(at_step) << "the session never reached the step";
    EXPECT_EQ(session.stop_kvad(), 0) << "kvad did not stop within 10 s while the addition was held";
    write_file(go, "");
    EXPECT_TRUE(true_within(std::chrono::seconds(30), [&] { return ::access(done.c_str(), F_OK) == 0; }))
        << "useradd never ended";
    const std::string shadow = read_file(fx.sys_path("/etc/shadow"));
    EXPECT_NE(shadow.find("\nx:!:19000:0:99999:7:::\n"), std::string::npos) << shadow;
    const std::string log = fx.read_syslog();
    EXPECT_EQ(log.find("New system account 'x' is successfully added."), std::string::npos) << log;
  }
}

}  // namespace
}  // namespace kv::test
