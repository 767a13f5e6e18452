// Account changes cut short through the real agent: kvad -d in a fixture
// root whose useradd and usermod are stand-ins under the sysroot that can be
// held mid-run, one security officer logged in over loopback. A cut comes
// from outside (the session killed) or from the system (a takeover, kvad's
// stop, kvad's death); what the account files hold afterwards is compared
// with what the console was last told.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e_wait.h"
#include "login_fixture.h"
#include "officer_session.h"
#include "proc_wait.h"

namespace kv::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kAdd = 1103, kMod = 1104, kDel = 1105, kLock = 1106;

std::string rec(const std::vector<std::string>& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? "\a" : "") + fields[i];
  return out;
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The line of name in a passwd or shadow text ("" when none).
std::string line_of(const std::string& text, const std::string& name) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    if (text.compare(at, name.size() + 1, name + ":") == 0) return text.substr(at, nl - at);
    at = nl + 1;
  }
  return "";
}

std::vector<std::string> colon_fields(const std::string& line) {
  std::vector<std::string> f;
  for (std::size_t from = 0;;) {
    const std::size_t colon = line.find(':', from);
    f.push_back(line.substr(from, colon - from));
    if (colon == std::string::npos) return f;
    from = colon + 1;
  }
}

// The programs' stand-ins. Each writes <prog>.started.<name> when it
// starts; with <prog>.hold.<name> it waits (for <prog>.go.<name> when the
// hold holds "go", and then N seconds more with "go+N", else that many
// seconds) before it acts; it writes <prog>.done.<name> at its end.
//   useradd (-u UID ... NAME): exits 14 and makes nothing with
//     useradd.nothing.<name>; 9 when the name is there; else appends the
//     account as the real one leaves it: locked, with its default ageing.
//   usermod (-c TEXT -d HOME [-m] ... NAME): sets the comment and the home
//     of NAME, and with -m moves the home there.
//   userdel ([-r] NAME): removes NAME's lines, with -r its home too.
constexpr const char* kHold =
    "h=\"$d/$p.hold.$last\"\n"
    "if [ -f \"$h\" ]; then\n"
    "  c=$(cat \"$h\")\n"
    "  case \"$c\" in\n"
    "  go*) i=0\n"
    "    while [ ! -e \"$d/$p.go.$last\" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n"
    "    if [ \"$c\" != go ]; then sleep \"${c#go+}\"; fi;;\n"
    "  *) sleep \"$c\";;\n"
    "  esac\n"
    "fi\n";

void write_standins(const FixtureRoot& fx) {
  ::mkdir(fx.sys_path("/usr").c_str(), 0755);
  ::mkdir(fx.sys_path("/usr/sbin").c_str(), 0755);
  const std::string head =
      "#!/bin/sh\nd=$(dirname \"$0\")\nroot=$(dirname \"$(dirname \"$d\")\")\np=$(basename \"$0\")\n"
      "for last; do :; done\n: > \"$d/$p.started.$last\"\n";
  write_file(fx.sys_path("/usr/sbin/useradd"),
             head + kHold +
                 "uid=1600\nwhile [ $# -gt 1 ]; do [ \"$1\" = -u ] && uid=$2; shift; done\n"
                 "if [ -e \"$d/useradd.nothing.$last\" ]; then : > \"$d/$p.done.$last\"; exit 14; fi\n"
                 "if grep -q \"^$last:\" \"$root/etc/passwd\"; then : > \"$d/$p.done.$last\"; exit 9; fi\n"
                 "echo \"$last:x:$uid:100::/home/$last:/bin/sh\" >> \"$root/etc/passwd\"\n"
                 "echo \"$last:!:19000:0:99999:7:::\" >> \"$root/etc/shadow\"\n"
                 ": > \"$d/$p.done.$last\"\n",
             0755);
  write_file(fx.sys_path("/usr/sbin/usermod"),
             head + kHold +
                 "c=- h= m=\nwhile [ $# -gt 1 ]; do\n"
                 "  case \"$1\" in -c) c=$2;; -d) h=$2;; -m) m=1;; esac; shift\ndone\n"
                 "if [ \"$c\" != - ]; then\n"
                 "  sed -i \"s/^\\($last:[^:]*:[^:]*:[^:]*:\\)[^:]*:/\\1$c:/\" \"$root/etc/passwd\"\nfi\n"
                 "if [ -n \"$h\" ]; then\n"
                 "  old=$(grep \"^$last:\" \"$root/etc/passwd\" | cut -d: -f6)\n"
                 "  if [ -n \"$m\" ]; then mv \"$root$old\" \"$root$h\" || exit 12; fi\n"
                 "  sed -i \"s|^\\($last:[^:]*:[^:]*:[^:]*:[^:]*:\\)[^:]*:|\\1$h:|\" \"$root/etc/passwd\"\nfi\n"
                 ": > \"$d/$p.done.$last\"\n",
             0755);
  write_file(fx.sys_path("/usr/sbin/userdel"),
             head + kHold +
                 "home=$(grep \"^$last:\" \"$root/etc/passwd\" | cut -d: -f6)\n"
                 "if [ \"$1\" = -r ]; then rm -rf \"$root$home\"; fi\n"
                 "sed -i \"/^$last:/d\" \"$root/etc/passwd\" \"$root/etc/shadow\"\n"
                 ": > \"$d/$p.done.$last\"\n",
             0755);
}

// Every file under the installation root's directories the agent keeps its
// own state in, by path, with its content.
std::map<std::string, std::string> kept_state(const FixtureRoot& fx) {
  std::map<std::string, std::string> out;
  for (const char* sub : {"etc", "data", "conf"}) {
    const std::filesystem::path dir = fx.kv_root() + "/" + sub;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file()) out[it->path().string()] = read_file(it->path().string());
    }
  }
  return out;
}

// The held session: a child of kvad stopped at a stop point.
pid_t stopped_child(pid_t kvad) {
  for (pid_t child : live_children(kvad)) {
    const std::string st = read_file("/proc/" + std::to_string(child) + "/stat");
    const std::size_t paren = st.rfind(')');
    if (paren != std::string::npos && paren + 2 < st.size() && st[paren + 2] == 'T') return child;
  }
  return -1;
}

// An addition with a password and ageing.
std::string add_request(const std::string& uid, const std::string& name) {
  std::vector<std::string> f(22);
  f[0] = uid;
  f[1] = name;
  f[3] = "users";
  f[8] = "Initial-1";
  f[19] = "3";
  f[20] = "77";
  f[21] = "9";
  return rec(f);
}

// A modification of the account uid: fields by record number (0-21).
std::string mod_request(const std::string& uid, const std::vector<std::pair<int, std::string>>& set) {
  std::vector<std::string> f(24);
  f[0] = uid;
  for (const auto& [i, v] : set) f[2 + static_cast<std::size_t>(i)] = v;
  return rec(f);
}

// ---- an addition cut, then what the officer does ----

enum class Cut {
  kInUseradd,       // the session killed while useradd runs (it runs on)
  kAfterUseradd,    // the session stopped after useradd, then taken over
  kUseraddNothing,  // killed in a useradd that then makes nothing
};
enum class Later {
  kNothing,  // the account as useradd left it
  kMod,      // MOD_SYS_ACCT min 5 max 50
  kLock,     // LOCK_ACCOUNT
  kExpire,   // MOD_SYS_ACCT: expiry day 30000
  kRetry,    // the same addition again (refused: the name is there)
  kByHand,   // root makes the name by hand
};

struct CutCase {
  const char* name;
  Cut cut;
  Later later;
  const char* shadow;  // the account's shadow line at the end
};

class AccountsCutE2e : public ::testing::Test {
 protected:
  void start() {
    fx_.add_group("users", 100);
    write_standins(fx_);
    session_ = std::make_unique<OfficerSession>(fx_, std::vector<std::string>{"KV_TEST_STOP_AT=add_account_added"});
    ASSERT_TRUE(session_->logged_in());
  }
  std::string sbin(const std::string& name) const { return fx_.sys_path("/usr/sbin/" + name); }
  std::string shadow_line(const std::string& name) const {
    return line_of(read_file(fx_.sys_path("/etc/shadow")), name);
  }
  pid_t main_session() const {
    const std::vector<SessionSlot> slots = read_slots(session_->shmid());
    return slots.empty() ? -1 : slots[0].session_pid;
  }
  // A new login, which takes over the main session.
  std::unique_ptr<ConsoleClient> take_over() {
    auto next = std::make_unique<ConsoleClient>(
        ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(session_->port())));
    next->set_timeout(60);
    if (!next->command(127, login_record({"so1", "Sys-pass1", "Sec-pass1"})).fin) return nullptr;
    return next;
  }
  // The answer to a change: the record alone, or what came instead.
  static std::string change(ConsoleClient& c, uint32_t id, const std::string& payload) {
    if (!c.send(id, 0, payload)) return "<not sent>";
    auto m = c.recv();
    if (!m) return "<none>";
    return m->cmd_id == id ? m->payload : "<" + std::to_string(m->cmd_id) + ": " + m->payload + ">";
  }

  // Each case in turn on one agent: the addition of its own name cut as it
  // says, then the officer's change through the login that follows. The
  // agent keeps nothing of a cut request that a later step could apply: its
  // own state under the installation root is as before the additions. More
  // account commands and kvad's stop; every account then holds exactly
  // what its case says.
  void run(const std::vector<CutCase>& cases) {
    start();
    ConsoleClient* c = &session_->console();
    std::vector<std::unique_ptr<ConsoleClient>> logins;
    const std::map<std::string, std::string> state = kept_state(fx_);
    int n = 0;
    for (const CutCase& k : cases) {
      SCOPED_TRACE(k.name);
      const std::string name = "c" + std::to_string(++n), uid = std::to_string(1700 + n);
      const pid_t session = main_session();
      ASSERT_GT(session, 0);
      if (k.cut != Cut::kAfterUseradd) write_file(sbin("useradd.hold." + name), "go");
      if (k.cut == Cut::kUseraddNothing) write_file(sbin("useradd.nothing." + name), "");
      ASSERT_TRUE(c->send(kAdd, 0, add_request(uid, name)));
      if (k.cut == Cut::kAfterUseradd) {
        ASSERT_TRUE(eventually([&] { return stopped_child(session_->kvad_pid()) == session; }, 30s))
            << "the addition never stopped after its useradd";
      } else {
        ASSERT_TRUE(eventually([&] { return exists(sbin("useradd.started." + name)); }, 30s));
        ASSERT_EQ(::kill(session, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return !running(session); }, 10s));
        write_file(sbin("useradd.go." + name), "");
        ASSERT_TRUE(eventually([&] { return exists(sbin("useradd.done." + name)); }, 30s)) << "useradd never ended";
      }
      logins.push_back(take_over());
      ASSERT_TRUE(logins.back()) << "the login after the cut failed";
      c = logins.back().get();
      ASSERT_TRUE(eventually([&] { return !running(session); }, 10s)) << "the cut session lives on";
      switch (k.later) {
        case Later::kNothing:
          break;
        case Later::kMod:
          EXPECT_EQ(change(*c, kMod, mod_request(uid, {{19, "5"}, {20, "50"}})).substr(0, uid.size() + 1),
                    uid + "\a");
          break;
        case Later::kLock:
          EXPECT_TRUE(c->command(kLock, rec({uid, name})).fin);
          break;
        case Later::kExpire:
          EXPECT_EQ(change(*c, kMod, mod_request(uid, {{9, "2592000000"}})).substr(0, uid.size() + 1), uid + "\a");
          break;
        case Later::kRetry:
          EXPECT_EQ(change(*c, kAdd, add_request(uid, name)).rfind("<255: Fail to add a new system user", 0), 0u);
          break;
        case Later::kByHand:
          append_file(fx_.sys_path("/etc/passwd"), name + ":x:" + uid + ":100::/home/" + name + ":/bin/sh\n");
          append_file(fx_.sys_path("/etc/shadow"), name + ":!!:19500:1:2:3:::\n");
          break;
      }
    }
    EXPECT_EQ(kept_state(fx_), state) << "the agent keeps something of a cut addition";
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(c->send(kDel, 0, rec({"-1", "nobody-here", "", "", "", ""})));
      EXPECT_TRUE(c->recv()) << "the account command was not answered";
    }
    EXPECT_EQ(session_->stop_kvad(), 0);
    n = 0;
    for (const CutCase& k : cases) {
      const std::string name = "c" + std::to_string(++n);
      EXPECT_EQ(shadow_line(name), name + k.shadow) << k.name;
    }
  }

  FixtureRoot fx_;
  std::unique_ptr<OfficerSession> session_;
};

// The account a cut addition's useradd made stands locked as useradd left
// it, or holds exactly what the officer set on it afterwards: nothing of
// the cut request is ever applied later.
TEST_F(AccountsCutE2e, AnAdditionKilledInUseraddLeavesTheOfficersLaterChange) {
  run({{"left alone", Cut::kInUseradd, Later::kNothing, ":!:19000:0:99999:7:::"},
       {"modified", Cut::kInUseradd, Later::kMod, ":!:19000:5:50:7:::"},
       {"locked", Cut::kInUseradd, Later::kLock, ":!!:19000:0:99999:7:::"},
       {"expired", Cut::kInUseradd, Later::kExpire, ":!:19000:0:99999:7::30000:"}});
}

TEST_F(AccountsCutE2e, AnAdditionTakenOverAfterUseraddLeavesTheOfficersLaterChange) {
  run({{"left alone", Cut::kAfterUseradd, Later::kNothing, ":!:19000:0:99999:7:::"},
       {"modified", Cut::kAfterUseradd, Later::kMod, ":!:19000:5:50:7:::"},
       {"locked", Cut::kAfterUseradd, Later::kLock, ":!!:19000:0:99999:7:::"},
       {"expired", Cut::kAfterUseradd, Later::kExpire, ":!:19000:0:99999:7::30000:"},
       {"retried", Cut::kAfterUseradd, Later::kRetry, ":!:19000:0:99999:7:::"}});
}

// An account the agent did not make is never changed: one root makes by
// hand after a cut addition whose useradd made nothing.
TEST_F(AccountsCutE2e, AnAccountMadeByHandAfterACutIsNeverChanged) {
  run({{"made by hand", Cut::kUseraddNothing, Later::kByHand, ":!!:19500:1:2:3:::"}});
}

// An addition of a name that is there already is refused by useradd and
// changes nothing of that account, now or later.
TEST_F(AccountsCutE2e, AnAdditionOfANameThereAlreadyChangesNothing) {
  fx_.add_account("old", 1400, 100, "");
  start();
  const std::map<std::string, std::string> state = kept_state(fx_);
  EXPECT_EQ(change(session_->console(), kAdd, add_request("-1", "old")),
            "<255: Fail to add a new system user [UserName = old]\n - User name is not unique.>");
  EXPECT_EQ(kept_state(fx_), state) << "the agent keeps something of the refused addition";
  EXPECT_TRUE(session_->console().send(kDel, 0, rec({"-1", "nobody-here", "", "", "", ""})));
  EXPECT_TRUE(session_->console().recv());
  EXPECT_EQ(session_->stop_kvad(), 0);
  EXPECT_EQ(shadow_line("old"), "old:!:19000:0:99999:7:::");
}

// ---- a change whose session the system ends, or that is killed, while
// its program runs ----

enum class Way { kSessionKilled, kTakeover, kKvadStops, kKvadKilled };

// What the case's account holds once its program and session are over.
enum class Left {
  kModified,      // ageing 5 50 9 and the comment "changed"
  kMoved,         // ageing 5 50 9, the home moved to /home/alice2 whole
  kRemoved,       // no account, no home
  kAddedWhole,    // the password and ageing asked for
  kAddedLocked,   // locked, as useradd left it
};

struct EndCase {
  const char* name;
  uint32_t command;
  Way way;
  std::vector<std::pair<int, std::string>> mod;  // a modification's fields
  Left left;
};

// Whichever way the session ends while useradd, usermod or userdel runs,
// the end is answered while the program still works (a takeover's login
// within 10 s, kvad's stop within the launcher's 10 s): the program holds
// until then. The program runs on to its end, and the account is whole:
// a modification's own write comes before usermod, so usermod, which runs
// on, is its last step; an addition cut after useradd stays locked as
// useradd left it. kvad killed leaves its session to finish (its stop
// signal ends nothing in hand); the program holds three seconds there.
TEST(AccountsEndE2e, AChangeInHandIsWholeAfterItsSessionEnds) {
  const std::vector<std::pair<int, std::string>> ageing = {{19, "5"}, {20, "50"}, {21, "9"}};
  auto with = [&](std::vector<std::pair<int, std::string>> f) {
    f.insert(f.end(), ageing.begin(), ageing.end());
    return f;
  };
  const auto commented = with({{6, "changed"}});
  const auto moved = with({{7, "/home/alice2"}, {17, "1"}});
  const EndCase cases[] = {
      {"modified, session killed", kMod, Way::kSessionKilled, commented, Left::kModified},
      {"modified, taken over", kMod, Way::kTakeover, commented, Left::kModified},
      {"modified, kvad stops", kMod, Way::kKvadStops, commented, Left::kModified},
      {"modified, kvad killed", kMod, Way::kKvadKilled, commented, Left::kModified},
      {"home moved, taken over", kMod, Way::kTakeover, moved, Left::kMoved},
      {"home moved, kvad stops", kMod, Way::kKvadStops, moved, Left::kMoved},
      {"removed with its home, taken over", kDel, Way::kTakeover, {}, Left::kRemoved},
      {"added, taken over", kAdd, Way::kTakeover, {}, Left::kAddedLocked},
      {"added, kvad killed", kAdd, Way::kKvadKilled, {}, Left::kAddedWhole},
  };
  for (const EndCase& k : cases) {
    SCOPED_TRACE(k.name);
    FixtureRoot fx;
    fx.add_group("users", 100);
    write_standins(fx);
    fx.add_account("alice", 1500, 100, "");
    ::mkdir(fx.sys_path("/home").c_str(), 0755);
    ::mkdir(fx.sys_path("/home/alice").c_str(), 0755);
    write_file(fx.sys_path("/home/alice/kept"), "alice's own\n");
    OfficerSession session(fx);
    ASSERT_TRUE(session.logged_in());
    const bool add = k.command == kAdd;
    const std::string name = add ? "x" : "alice";
    const std::string prog = add ? "useradd" : k.command == kDel ? "userdel" : "usermod";
    const std::string sbin = fx.sys_path("/usr/sbin/");
    write_file(sbin + prog + ".hold." + name, k.way == Way::kKvadKilled ? "3" : "go");
    const std::vector<SessionSlot> slots = read_slots(session.shmid());
    ASSERT_FALSE(slots.empty());
    const pid_t child = slots[0].session_pid;
    const std::string request =
        add ? add_request("1500", "x") : k.command == kDel ? rec({"1500", "", "1", "", "", ""}) : mod_request("1500", k.mod);
    ASSERT_TRUE(session.console().send(k.command, 0, request));
    ASSERT_TRUE(eventually([&] { return exists(sbin + prog + ".started." + name); }, 30s)) << "never started";
    std::unique_ptr<ConsoleClient> next;
    switch (k.way) {
      case Way::kSessionKilled:
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        ASSERT_TRUE(eventually([&] { return !running(child); }, 10s));
        break;
      case Way::kTakeover:
        next = std::make_unique<ConsoleClient>(
            ConsoleClient::connect_tcp("127.0.0.1", static_cast<uint16_t>(session.port())));
        next->set_timeout(10);
        EXPECT_TRUE(next->command(127, login_record({"so1", "Sys-pass1", "Sec-pass1"})).fin)
            << "the takeover was not answered within 10 s while " << prog << " works";
        break;
      case Way::kKvadStops:
        EXPECT_EQ(session.stop_kvad(), 0) << "kvad did not stop within 10 s while " << prog << " works";
        break;
      case Way::kKvadKilled:
        session.kill_kvad();
        break;
    }
    if (k.way != Way::kKvadKilled) {
      ASSERT_FALSE(exists(sbin + prog + ".done." + name)) << "the program ended before its session's end";
      write_file(sbin + prog + ".go." + name, "");
    }
    ASSERT_TRUE(eventually([&] { return exists(sbin + prog + ".done." + name); }, 30s)) << "never ended";
    ASSERT_TRUE(eventually([&] { return !running(child); }, 30s)) << "the session outlived its change";
    const std::string shadow = line_of(read_file(fx.sys_path("/etc/shadow")), name);
    const std::string passwd = line_of(read_file(fx.sys_path("/etc/passwd")), name);
    switch (k.left) {
      case Left::kModified:
        EXPECT_EQ(shadow, "alice:!:19000:5:50:9:::");
        EXPECT_EQ(passwd, "alice:x:1500:100:changed:/home/alice:/bin/sh");
        break;
      case Left::kMoved:
        EXPECT_EQ(shadow, "alice:!:19000:5:50:9:::");
        EXPECT_EQ(passwd, "alice:x:1500:100::/home/alice2:/bin/sh");
        EXPECT_EQ(read_file(fx.sys_path("/home/alice2/kept")), "alice's own\n");
        EXPECT_FALSE(exists(fx.sys_path("/home/alice")));
        break;
      case Left::kRemoved:
        EXPECT_EQ(shadow, "");
        EXPECT_EQ(passwd, "");
        EXPECT_FALSE(exists(fx.sys_path("/home/alice")));
        break;
      case Left::kAddedWhole: {
        // name, the password set, today, min, max, warn, and nothing more.
        const std::vector<std::string> f = colon_fields(shadow);
        ASSERT_EQ(f.size(), 9u) << shadow;
        EXPECT_EQ(f[1].substr(0, 3), "$1$") << shadow;
        EXPECT_EQ(f[3] + ":" + f[4] + ":" + f[5] + ":" + f[6] + ":" + f[7] + ":" + f[8], "3:77:9:::") << shadow;
        break;
      }
      case Left::kAddedLocked:
        EXPECT_EQ(shadow, "x:!:19000:0:99999:7:::");
        break;
    }
  }
}

}  // namespace
}  // namespace kv::test
