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

std::vector<std::string> colon_fields(const std::string& line) {
  std::vector<std::string> f;
  for (std::size_t from = 0;;) {
    const std::size_t colon = line.find(':', from);
    f.push_back(line.substr(from, colon - from));
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return f;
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

// Whatever is planted at the name of the additions' record (a FIFO, a link
// to another file, an empty directory) neither holds an addition up nor
// refuses it, and nothing is read or written through it.
TEST_F(AccountsE2e, AnAdditionGetsPastAnythingAtItsRecordsName) {
  const std::string record = fx_.kv_path("etc", ".acct_add_change");
  const std::string other = fx_.base() + "/other";
  write_file(other, "not a record\n", 0600);
  struct Case {
    const char* name;
    std::function<int()> plant;
  };
  const Case cases[] = {
      {"fifo", [&] { return ::mkfifo(record.c_str(), 0600); }},
      {"link", [&] { return ::symlink(other.c_str(), record.c_str()); }},
      {"dir", [&] { return ::mkdir(record.c_str(), 0700); }},
  };
  c().set_timeout(10);
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ASSERT_EQ(k.plant(), 0);
    const std::string login = "p" + std::to_string(++n);
    std::vector<std::string> add(22);
    add[0] = "-1";
    add[1] = login;
    add[3] = "users";
    add[8] = "Initial-1";
    const std::string added = change(1103, rec(add));
    EXPECT_EQ(field(added, 1), login) << added;
    EXPECT_EQ(shadow_hash(login).substr(0, 3), "$1$");
    struct stat st {};
    EXPECT_NE(::lstat(record.c_str(), &st), 0) << "the record outlived its addition";
    ::rmdir(record.c_str());
    ::unlink(record.c_str());
  }
  EXPECT_EQ(read_file(other), "not a record\n");
}

// kvad's stop lets a session finish the account change in hand (within
// its deadline), whatever step it is at: the session is held at each step
// (useradd waits for a go; a stop point stops the session) past the
// second a stop gave it, then let go. The account is there with its
// password and ageing both set, and the log says so.
TEST(AccountsStopE2e, AStopFinishesTheAccountChangeInHand) {
  struct Step {
    const char* name;
    const char* stop_at;  // nullptr: held inside useradd
  };
  const Step steps[] = {{"in useradd", nullptr},
                        {"after useradd", "add_account_added"},
                        {"after the expiry", "shadow_expiry_set"},
                        {"after the lifetime", "shadow_lifetime_set"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    FixtureRoot fx;
    fx.add_group("users", 100);
    ::mkdir(fx.sys_path("/usr").c_str(), 0755);
    ::mkdir(fx.sys_path("/usr/sbin").c_str(), 0755);
    const std::string started = fx.base() + "/useradd.started", go = fx.base() + "/useradd.go";
    // Adds the account as the real one would, once it is let go (or after 30 s).
    write_file(fx.sys_path("/usr/sbin/useradd"),
               "#!/bin/sh\nd=$(dirname \"$0\")\nroot=$(dirname \"$(dirname \"$d\")\")\n: > " + started +
                   "\ni=0\nwhile [ ! -e " + go + " ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
                   "for last; do :; done\n"
                   "echo \"$last:x:1500:100::/home/$last:/bin/sh\" >> \"$root/etc/passwd\"\n"
                   "echo \"$last:!:19000:0:99999:7:::\" >> \"$root/etc/shadow\"\n",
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
    pid_t held = -1;
    const bool at_step = true_within(std::chrono::seconds(30), [&] {
      if (step.stop_at == nullptr) return ::access(started.c_str(), F_OK) == 0;
      for (pid_t child : live_children(kvad)) {
        const std::string st = read_file("/proc/" + std::to_string(child) + "/stat");
        const std::size_t paren = st.rfind(')');
        if (paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'T') held = child;
      }
      return held > 0;
    });
    ASSERT_TRUE(at_step) << "the session never reached the step";
    ::kill(kvad, SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (held > 0) ::kill(held, SIGCONT);
    write_file(go, "");
    EXPECT_EQ(session.stop_kvad(), 0);
    const std::string log = fx.read_syslog();
    const std::string shadow = read_file(fx.sys_path("/etc/shadow"));
    const std::size_t at = shadow.find("\nx:");
    ASSERT_NE(at, std::string::npos) << shadow;
    const std::string line = shadow.substr(at + 1, shadow.find('\n', at + 1) - at - 1);
    const std::vector<std::string> f = colon_fields(line);  // name, password, last change, min, max
    ASSERT_GE(f.size(), 5u) << line;
    EXPECT_EQ(f[1].substr(0, 3), "$1$") << line;
    EXPECT_EQ(f[3] + " " + f[4], "3 30") << line;
    EXPECT_NE(log.find("New system account 'x' is successfully added."), std::string::npos) << log;
  }
}

// A takeover keeps its one second: an account change it cuts (the session
// stopped at a step, then killed) is put right by the next account command
// once the cut change's program deadline (lowered here) has passed: the
// account has its password and ageing, and the log says so.
TEST(AccountsStopE2e, AnAccountChangeATakeoverCutIsFinishedByTheNextCommand) {
  const char* const steps[] = {"add_account_added", "shadow_expiry_set", "shadow_lifetime_set"};
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    FixtureRoot fx;
    fx.add_group("users", 100);
    ::mkdir(fx.sys_path("/usr").c_str(), 0755);
    ::mkdir(fx.sys_path("/usr/sbin").c_str(), 0755);
    write_file(fx.sys_path("/usr/sbin/useradd"),
               "#!/bin/sh\nd=$(dirname \"$0\")\nroot=$(dirname \"$(dirname \"$d\")\")\nfor last; do :; done\n"
               "uid=1500; [ \"$last\" = y ] && uid=1501\n"
               "echo \"$last:x:$uid:100::/home/$last:/bin/sh\" >> \"$root/etc/passwd\"\n"
               "echo \"$last:!:19000:0:99999:7:::\" >> \"$root/etc/shadow\"\n",
               0755);
    OfficerSession session(fx, {std::string("KV_TEST_STOP_AT=") + step, "KV_TEST_TOOL_DEADLINE_MS=500"});
    ASSERT_TRUE(session.logged_in());
    const auto add = [](const std::string& uid, const std::string& name) {
      std::vector<std::string> f(22);
      f[0] = uid;
      f[1] = name;
      f[3] = "users";
      f[8] = "Initial-1";
      f[19] = "3";
      f[20] = "30";
      return rec(f);
    };
    ASSERT_TRUE(session.console().send(1103, 0, add("1500", "x")));
    pid_t held = -1;
    ASSERT_TRUE(true_within(std::chrono::seconds(30), [&] {
      for (pid_t child : live_children(session.kvad_pid())) {
        const std::string st = read_file("/proc/" + std::to_string(child) + "/stat");
        const std::size_t paren = st.rfind(')');
        if (paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'T') held = child;
      }
      return held > 0;
    })) << "the session never reached the step";
    // The takeover: a new main login ends the held session.
    ConsoleClient next = ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(session.port()));
    next.set_timeout(30);
    ASSERT_TRUE(next.command(127, login_record({"so1", "Sys-pass1", "Sec-pass1"})).fin);
    ASSERT_TRUE(true_within(std::chrono::seconds(10), [&] { return !running(held); })) << "the cut session lives on";
    // Past the cut change's program deadline, the next account command.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // (Another add would stop at the same step: a delete of no account.)
    // The next ones until the log says the repair is done: a loaded machine
    // may answer the first before the deadline is past.
    const auto next_command = [&] {
      EXPECT_TRUE(next.send(1105, 0, rec({"-1", "nobody-here"})));
      EXPECT_TRUE(next.recv()) << "the next command was not answered";
    };
    next_command();
    true_within(std::chrono::seconds(20), [&] {
      if (fx.read_syslog().find("'x' is finished") != std::string::npos) return true;
      next_command();
      return false;
    });
    EXPECT_EQ(session.stop_kvad(), 0);
    const std::string shadow = read_file(fx.sys_path("/etc/shadow"));
    const std::size_t at = shadow.find("\nx:");
    ASSERT_NE(at, std::string::npos) << shadow;
    const std::string line = shadow.substr(at + 1, shadow.find('\n', at + 1) - at - 1);
    const std::vector<std::string> f = colon_fields(line);  // name, password, last change, min, max
    ASSERT_GE(f.size(), 5u) << line;
    EXPECT_EQ(f[1].substr(0, 3), "$1$") << line;
    EXPECT_EQ(f[3] + " " + f[4], "3 30") << line;
    EXPECT_NE(fx.read_syslog().find("'x' is finished"), std::string::npos) << "the log does not say";
  }
}

// A cut addition's record is its own account's alone: an addition of a
// name that is already there (a console's retry after a takeover, or an
// account the agent never made) neither drops the record of the cut one
// nor leaves one that gives the existing account a password or ageing.
TEST(AccountsStopE2e, AnAdditionOfANameThereAlreadyKeepsToItsOwnRecord) {
  struct Case {
    const char* name;
    const char* login;  // the name added twice, or the one there before
    bool there_before;
    const char* shadow;  // its shadow line at the end: prefix, or the whole line
  };
  const Case cases[] = {
      {"retried after the takeover", "x", false, "x:$1$"},
      {"there before", "old", true, "old:!:19000:0:99999:7:::\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FixtureRoot fx;
    fx.add_group("users", 100);
    ::mkdir(fx.sys_path("/usr").c_str(), 0755);
    ::mkdir(fx.sys_path("/usr/sbin").c_str(), 0755);
    if (k.there_before) {
      write_file(fx.sys_path("/etc/passwd"), read_file(fx.sys_path("/etc/passwd")) + "old:x:1400:100::/home/old:/bin/sh\n");
      write_file(fx.sys_path("/etc/shadow"), read_file(fx.sys_path("/etc/shadow")) + "old:!:19000:0:99999:7:::\n");
    }
    const std::string started = fx.base() + "/useradd.started";
    // As the real one: a name that is there already is refused (slowly).
    write_file(fx.sys_path("/usr/sbin/useradd"),
               "#!/bin/sh\nd=$(dirname \"$0\")\nroot=$(dirname \"$(dirname \"$d\")\")\nfor last; do :; done\n: > " +
                   started + "\nif grep -q \"^$last:\" \"$root/etc/passwd\"; then sleep 10; exit 9; fi\n"
                   "echo \"$last:x:1500:100::/home/$last:/bin/sh\" >> \"$root/etc/passwd\"\n"
                   "echo \"$last:!:19000:0:99999:7:::\" >> \"$root/etc/shadow\"\n",
               0755);
    OfficerSession session(fx, {"KV_TEST_STOP_AT=add_account_added", "KV_TEST_TOOL_DEADLINE_MS=3000"});
    ASSERT_TRUE(session.logged_in());
    std::vector<std::string> add(22);
    add[0] = "-1";
    add[1] = k.login;
    add[3] = "users";
    add[8] = "Initial-1";
    add[19] = "3";
    add[20] = "30";
    ASSERT_TRUE(session.console().send(1103, 0, rec(add)));
    // Cut: stopped after its useradd, or while useradd refuses the name.
    ASSERT_TRUE(true_within(std::chrono::seconds(30), [&] {
      if (k.there_before) return ::access(started.c_str(), F_OK) == 0;
      for (pid_t child : live_children(session.kvad_pid())) {
        const std::string st = read_file("/proc/" + std::to_string(child) + "/stat");
        const std::size_t paren = st.rfind(')');
        if (paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'T') return true;
      }
      return false;
    })) << "the addition never reached its step";
    ConsoleClient next = ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(session.port()));
    next.set_timeout(30);
    ASSERT_TRUE(next.command(127, login_record({"so1", "Sys-pass1", "Sec-pass1"})).fin);
    // The console tries again at once: the name is there, it is refused.
    if (!k.there_before) {
      ASSERT_TRUE(next.send(1103, 0, rec(add)));
      ASSERT_TRUE(next.recv()) << "the retry was not answered";
    }
    // Past the cut change's program deadline, the next account command;
    // where the repair is due, the next ones until the log says it is done
    // (a loaded machine may answer the first before the deadline is past).
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    const auto next_command = [&] {
      EXPECT_TRUE(next.send(1105, 0, rec({"-1", "nobody-here"})));
      EXPECT_TRUE(next.recv()) << "the next command was not answered";
    };
    next_command();
    if (!k.there_before)
      true_within(std::chrono::seconds(20), [&] {
        if (fx.read_syslog().find(std::string("'") + k.login + "' is finished") != std::string::npos) return true;
        next_command();
        return false;
      });
    EXPECT_EQ(session.stop_kvad(), 0);
    const std::string shadow = read_file(fx.sys_path("/etc/shadow"));
    const std::size_t at = shadow.find(std::string("\n") + k.login + ":");
    ASSERT_NE(at, std::string::npos) << shadow;
    EXPECT_EQ(shadow.substr(at + 1, std::strlen(k.shadow)), k.shadow) << shadow;
    const bool finished = fx.read_syslog().find(std::string("'") + k.login + "' is finished") != std::string::npos;
    EXPECT_EQ(finished, !k.there_before) << fx.read_syslog();
  }
}

}  // namespace
}  // namespace kv::test
