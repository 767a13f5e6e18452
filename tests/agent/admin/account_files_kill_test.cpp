// Writers of the host's account files and of kvopt.conf killed with
// SIGKILL at random points (the seed printed, KV_ACCOUNT_KILL_SEED replays
// it), 100 times each: the file is always whole,
// /etc/group and /etc/gshadow agree on which groups exist once the next
// edit has run, and no copy is left beside the files, neither a
// stamped temporary at any time nor a fixed one after one good rewrite.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../agent_env.h"
#include "admin/group_cmds.h"
#include "admin/lock_cmds.h"
#include "admin/shadow.h"
#include "kv/accounts.h"
#include "kv/kvopt.h"
#include "kill_step.h"
#include "loop_seed.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

// 100 kills, or fewer when a slow machine would make that take longer than
// the time bound (each kill costs a fork); never fewer than 20, or than
// KV_ACCOUNT_KILL_MIN (100: every kill, whatever the time).
constexpr int kKills = 100;
constexpr int kMinKills = 20;
constexpr auto kTimeBound = std::chrono::seconds(6);

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

// Entries of dir that hold a copy being written: a stamped temporary
// (".*.kvtmp.*"), and with fixed true also the writers' fixed temporaries.
std::vector<std::string> copies_in(const std::string& dir, bool fixed) {
  static const std::set<std::string> kFixed = {"stmp",          "gtmp",          "gstmp", "group.commit",
                                               ".shadow.old.kvtmp", ".group.old.kvtmp", ".gshadow.old.kvtmp",
                                               ".kvopt.conf.kvtmp"};
  std::vector<std::string> out;
  for (const std::string& name : entries(dir))
    if ((name.starts_with(".") && name.find(".kvtmp.") != std::string::npos) || (fixed && kFixed.count(name) != 0))
      out.push_back(name);
  return out;
}

std::set<std::string> names_in(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl - start);
    if (!line.empty()) out.insert(line.substr(0, line.find(':')));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

OptRecord options(int size) {
  OptRecord o{};
  std::snprintf(o.SecureLogDir, sizeof o.SecureLogDir, "/var/log/kv");
  o.SecureLogSize = size;
  o.SecureLogFileCount = 3;
  o.AuditTrailAlert = 'Y';
  o.ModulePending = 'N';
  o.PV_Enable = 'Y';
  o.PV_Time = 60;
  o.PV_Count = 5;
  o.PV_ProcessKill = 'N';
  o.MailEnable = 'N';
  o.ClearAllLog = 'N';
  o.CurrentFileRate = 100;
  o.BackupAndClear = 'Y';
  o.SmsEnable = 'N';
  return o;
}

class AccountFilesKilled : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(fx_.sys_path("/etc/passwd"),
               "root:x:0:0:root:/root:/bin/bash\nalice:x:1500:100::/home/alice:/bin/sh\n"
               "bob:x:1501:100::/home/bob:/bin/sh\n");
    write_file(fx_.sys_path("/etc/shadow"), "root:!:19000:0:99999:7:::\nalice:!!:19000:1:90:7:::\n", 0640);
    write_file(fx_.sys_path("/etc/group"), "root:x:0:\nusers:x:100:alice\nstaff:x:505:bob\n", 0644);
    write_file(fx_.sys_path("/etc/gshadow"), "root:*::\nusers:!::alice\nstaff:!:bob:bob\n", 0640);
  }

  // Runs step(i) for i = 0, 1, 2, ... in a child until it is killed, kKills
  // times (within the time bound), each kill after a random delay once the
  // child has done one step; check() after each kill. The delays spread
  // over two steps as long as this process takes for one, so the kills
  // land anywhere in a rewrite.
  void kill_repeatedly(const std::function<void(int)>& step, const std::function<void()>& check) {
    const auto started = std::chrono::steady_clock::now();
    step(0);
    step(1);
    const auto per_step = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 2;
    std::mt19937 random(test::loop_seed("KV_ACCOUNT_KILL_SEED"));
    const long min_kills = test::env_long("KV_ACCOUNT_KILL_MIN", kMinKills);
    std::uniform_int_distribution<int> delay(0, static_cast<int>(std::clamp<int64_t>(2 * per_step.count(), 1000, 50000)));
    const auto until = std::chrono::steady_clock::now() + kTimeBound;
    for (int k = 0; k < kKills && (k < min_kills || std::chrono::steady_clock::now() < until); ++k) {
      int ready[2];
      ASSERT_EQ(::pipe(ready), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::close(ready[0]);
        for (int i = 0;; ++i) {
          step(k + i);
          if (i == 0) (void)!::write(ready[1], "r", 1);
        }
      }
      ::close(ready[1]);
      char c = 0;
      // A writer that never finishes its first step is killed all the same.
      const bool started = ::kv::test::byte_within(ready[0], &c) == 1;
      ::close(ready[0]);
      ::usleep(static_cast<useconds_t>(delay(random)));
      ::kill(child, SIGKILL);
      int status = 0;
      ASSERT_TRUE(::kv::test::child_within(child, "the child's end", &status));
      ASSERT_TRUE(started) << "the writer failed before its first step";
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(copies_in(fx_.sys_path("/etc"), false), std::vector<std::string>{}) << "kill " << k;
      EXPECT_EQ(copies_in(fx_.kv_path("conf"), false), std::vector<std::string>{}) << "kill " << k;
      check();
      if (HasFailure()) return;
    }
  }

  test::FixtureRoot fx_;
  test::AgentEnv env_{fx_};
};

TEST_F(AccountFilesKilled, ShadowIsWholeAndNoCopyStays) {
  const std::string shadow = fx_.sys_path("/etc/shadow");
  const std::set<std::string> whole = {"root:!:19000:0:99999:7:::\nalice:!!:19000:1:90:7:::\n",
                                       "root:!:19000:0:99999:7:::\nalice:!!:19000:2:90:7:::\n"};
  kill_repeatedly([](int i) { set_shadow_min_max("alice", 1 + i % 2, 90); },
                  [&] { EXPECT_EQ(whole.count(read_file(shadow)), 1u) << read_file(shadow); });
  ASSERT_EQ(set_shadow_min_max("alice", 1, 90), 1);
  EXPECT_EQ(copies_in(fx_.sys_path("/etc"), true), std::vector<std::string>{});
  EXPECT_EQ(whole.count(read_file(fx_.sys_path("/etc/shadow.old"))), 1u);
}

// An unlock killed at any step (N = 1, 2, ... until it completes): the
// entry is as it was (locked, its expiry passed) or unlocked whole (a new
// password, no expiry), never a new password beside the passed expiry.
TEST_F(AccountFilesKilled, AnUnlockKilledAtAnyStepIsWholeOrNotDone) {
  const std::string shadow = fx_.sys_path("/etc/shadow");
  const std::string locked = "alice:!!:19000:1:90:7::100:";
  test::ConsolePair pair;
  SessionContext ctx;
  auto packet = std::make_unique<CommandPacket>();
  const std::string request = "1500\aalice\a\aNew-pass1";
  packet->cmd_id = 1107;
  packet->length = static_cast<int32_t>(request.size());
  std::memcpy(packet->data.data(), request.data(), request.size());
  bool done = false;
  for (int step = 1; !done && step < 200; ++step) {
    write_file(shadow, "root:!:19000:0:99999:7:::\n" + locked + "\n", 0640);
    done = !test::killed_at_step(step, [&] { return do_unlock_account(pair.agent, *packet, ctx) == 1; });
    while (pair.console->quiet_for(0) == false && pair.console->recv()) {
    }
    const std::string text = read_file(shadow);
    const std::size_t at = text.find("\nalice:") + 1;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    std::vector<std::string> f;
    for (std::size_t from = 0;;) {
      const std::size_t colon = line.find(':', from);
      f.push_back(line.substr(from, colon - from));
      if (colon == std::string::npos) break;
      from = colon + 1;
    }
    ASSERT_EQ(f.size(), 9u) << line;
    const bool unlocked = f[1].starts_with("$1$") && f[7].empty();
    EXPECT_TRUE(line == locked || unlocked) << "killed at step " << step << ": " << line;
    if (done) {
      EXPECT_TRUE(unlocked) << line;
    }
    EXPECT_EQ(copies_in(fx_.sys_path("/etc"), false), std::vector<std::string>{}) << "step " << step;
  }
  EXPECT_TRUE(done) << "the unlock never completed";
}

TEST_F(AccountFilesKilled, GroupAndGshadowAgreeAndNoCopyStays) {
  const std::string group = fx_.sys_path("/etc/group");
  const std::string gshadow = fx_.sys_path("/etc/gshadow");
  int edits = 0;
  kill_repeatedly(
      [](int i) {
        // A group that comes and goes, so the files disagree if only one changes.
        if (i % 2 == 0) {
          GroupRequest add;
          add.gid = 777;
          add.name = "flip";
          add.members = "alice";
          add_group_entry(add);
        } else {
          GroupKey key{777, ""};
          del_group_entry(key);
        }
      },
      [&] {
        // The next edit finishes or undoes what the killed one left.
        GroupKey key{505, ""};
        GroupRequest members;
        members.members = ++edits % 2 == 0 ? "bob" : "alice,bob";
        ASSERT_EQ(mod_group_entry(key, members), 1) << errno;
        EXPECT_EQ(names_in(read_file(group)), names_in(read_file(gshadow))) << read_file(group) << read_file(gshadow);
        EXPECT_EQ(copies_in(fx_.sys_path("/etc"), true), std::vector<std::string>{});
      });
}

TEST_F(AccountFilesKilled, KvoptIsWholeAndNoCopyStays) {
  const std::string path = fx_.kv_path("conf", "kvopt.conf");
  const OptRecord a = options(10), b = options(20);
  ASSERT_EQ(kvopt_write(path.c_str(), &a), 0);
  const std::string text_a = read_file(path);
  ASSERT_EQ(kvopt_write(path.c_str(), &b), 0);
  const std::string text_b = read_file(path);
  ASSERT_NE(text_a, text_b);
  kill_repeatedly(
      [&](int i) { kvopt_write(path.c_str(), i % 2 == 0 ? &a : &b); },
      [&] {
        const std::string now = read_file(path);
        EXPECT_TRUE(now == text_a || now == text_b) << now;
      });
  ASSERT_EQ(kvopt_write(path.c_str(), &a), 0);
  EXPECT_EQ(copies_in(fx_.kv_path("conf"), true), std::vector<std::string>{});
}

// A writer of a group change stopped between any two of its steps, as a
// kill -9 of the session would stop it: right after /etc/group's rename the
// two files already agree; at any other point they agree once the next
// edit ran, and hold the change either in both or in neither.
TEST_F(AccountFilesKilled, GroupChangesStoppedAtEveryStep) {
  const std::string group = fx_.sys_path("/etc/group");
  const std::string gshadow = fx_.sys_path("/etc/gshadow");
  struct Case {
    const char* point;
    bool done;  // the change is there after the next edit
  } cases[] = {{"group-files-prepared", false}, {"gshadow-renamed", true}, {"group-renamed", true}};
  for (const bool adding : {true, false, true, false}) {
    for (const Case& c : cases) {
      // Before the change: "flip" absent when it is added, there when it goes.
      write_file(group, std::string("root:x:0:\nusers:x:100:alice\nstaff:x:505:bob\n") + (adding ? "" : "flip::777:\n"));
      write_file(gshadow, std::string("root:*::\nusers:!::alice\nstaff:!:bob:bob\n") + (adding ? "" : "flip:!::\n"),
                 0640);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::setenv("KV_TEST_CRASH_AT", c.point, 1);
        if (adding) {
          GroupRequest add;
          add.gid = 777;
          add.name = "flip";
          add_group_entry(add);
        } else {
          GroupKey key{777, ""};
          del_group_entry(key);
        }
        ::_exit(3);  // the point was not reached
      }
      int status = 0;
      ASSERT_TRUE(::kv::test::child_within(child, "the child's end", &status));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.point << " " << status;
      if (std::string(c.point) == "group-renamed") {
        EXPECT_EQ(names_in(read_file(group)), names_in(read_file(gshadow))) << c.point;
      }
      EXPECT_EQ(copies_in(fx_.sys_path("/etc"), false), std::vector<std::string>{}) << c.point;
      // The next edit.
      GroupKey staff{505, ""};
      GroupRequest members;
      members.members = "alice,bob";
      ASSERT_EQ(mod_group_entry(staff, members), 1) << c.point;
      EXPECT_EQ(names_in(read_file(group)), names_in(read_file(gshadow))) << c.point << (adding ? " add" : " del");
      EXPECT_EQ(names_in(read_file(group)).count("flip") != 0, c.done == adding) << c.point << (adding ? " add" : " del");
      EXPECT_EQ(copies_in(fx_.sys_path("/etc"), true), std::vector<std::string>{}) << c.point;
    }
  }
}

// Whether text holds line as one of its lines.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// A group change killed after its record is written (before its first
// rename, between its renames, after its last), then the files or the
// writer's names changed before the next command, as an administrator or
// the host's own group tools change them. The commands that follow (a read,
// an add, another edit, the read again) all go through; nothing committed
// or written by hand is lost; the killed change, never answered, is in both
// files or in neither.
TEST_F(AccountFilesKilled, AfterAKillAndAChangeByHandEveryGroupCommandGoesOn) {
  const std::string group = fx_.sys_path("/etc/group");
  const std::string gshadow = fx_.sys_path("/etc/gshadow");
  const std::string g0 = "root:x:0:\nusers:x:100:alice\nstaff:x:505:bob\n";
  const std::string gs0 = "root:*::\nusers:!::alice\nstaff:!:bob:bob\n";
  struct Killed {
    const char* what;
    bool flip_before;                     // "flip" is there before the change
    std::function<int()> run;
    std::vector<std::string> names;       // each in both files or in neither
  };
  const std::vector<Killed> changes = {
      {"add flip", false,
       [] {
         GroupRequest r;
         r.gid = 777;
         r.name = "flip";
         r.members = "alice";
         return add_group_entry(r);
       },
       {"flip"}},
      {"delete flip", true,
       [] {
         GroupKey k{777, ""};
         return del_group_entry(k);
       },
       {"flip"}},
      {"rename flip to flop", true,
       [] {
         GroupKey k{777, ""};
         GroupRequest r;
         r.name = "flop";
         r.members = "bob";
         return mod_group_entry(k, r);
       },
       {"flip", "flop"}},
  };
  const char* points[] = {"group-files-prepared", "group-commit-written", "gshadow-renamed", "group-renamed"};
  // The names a killed writer may leave; what one kill left is put back for
  // each change by hand, so the kill runs once per point.
  const char* left_names[] = {"/etc/group",  "/etc/gshadow",      "/etc/gtmp",          "/etc/gstmp",
                              "/etc/group.commit", "/etc/group.old", "/etc/gshadow.old", "/etc/.group.old.kvtmp",
                              "/etc/.gshadow.old.kvtmp", "/etc/.pwd.lock"};
  struct ByHand {
    const char* what;
    std::string group_add, gshadow_add;  // appended to each file
    std::vector<const char*> dirs, fifos;  // planted at the writer's names
    bool adds_only = false;                // only where the killed change adds "flip"
    bool over = false;                     // the plants replace what is there
  };
  const std::vector<ByHand> hands = {
      {"nothing", "", "", {}, {}},
      {"a line added to /etc/group", "hand:x:900:alice\n", "", {}, {}},
      {"a group added to both files", "hand:x:900:\n", "hand:!::\n", {}, {}},
      {"/etc/group damaged", "#damaged\x01 line", "", {}, {}},
      {"things at the writer's names", "", "", {"/etc/.group.old.kvtmp"}, {"/etc/.gshadow.old.kvtmp"}},
      {"a directory at the record's name or a FIFO at a temporary's", "", "", {"/etc/group.commit"}, {"/etc/gtmp"}},
      // Its gshadow line the very one the killed add writes there.
      {"the killed group's name added to both files", "flip:x:901:\n", "flip:!::alice\n", {}, {}, true},
      {"a directory at a backup's name and a FIFO at the other's and the lock's", "", "", {"/etc/group.old"},
       {"/etc/gshadow.old", "/etc/.pwd.lock"}, false, true},
  };
  auto clear_left = [&] {
    for (const char* n : left_names) {
      ::unlink(fx_.sys_path(n).c_str());
      ::rmdir(fx_.sys_path(n).c_str());
    }
  };
  for (const Killed& change : changes) {
    for (const char* point : points) {
      clear_left();
      write_file(group, g0 + (change.flip_before ? "flip::777:\n" : ""), 0644);
      write_file(gshadow, gs0 + (change.flip_before ? "flip:!::\n" : ""), 0640);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        ::setenv("KV_TEST_CRASH_AT", point, 1);
        change.run();
        ::_exit(3);  // the point was not reached
      }
      int status = 0;
      ASSERT_TRUE(::kv::test::child_within(child, "the child's end", &status));
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << change.what << " at " << point << ": " << status;
      std::vector<std::tuple<std::string, std::string, mode_t>> left;
      for (const char* n : left_names) {
        struct stat st {};
        if (::lstat(fx_.sys_path(n).c_str(), &st) == 0) left.emplace_back(n, read_file(fx_.sys_path(n)), st.st_mode & 07777);
      }
      for (const ByHand& hand : hands) {
        if (hand.adds_only && change.flip_before) continue;
        const std::string label = std::string(change.what) + ", killed at " + point + ", then " + hand.what;
        clear_left();
        for (const auto& [n, text, mode] : left) write_file(fx_.sys_path(n), text, mode);
        // The change by hand (a plant only where the kill left nothing).
        write_file(group, read_file(group) + hand.group_add, 0644);
        write_file(gshadow, read_file(gshadow) + hand.gshadow_add, 0640);
        struct stat st {};
        if (hand.over) {
          for (const auto* set : {&hand.dirs, &hand.fifos})
            for (const char* n : *set) test::remove_tree(fx_.sys_path(n));
        }
        for (const char* d : hand.dirs)
          if (::lstat(fx_.sys_path(d).c_str(), &st) != 0) {
            ASSERT_EQ(::mkdir(fx_.sys_path(d).c_str(), 0700), 0) << label;
          }
        for (const char* f : hand.fifos)
          if (::lstat(fx_.sys_path(f).c_str(), &st) != 0) {
            ASSERT_EQ(::mkfifo(fx_.sys_path(f).c_str(), 0600), 0) << label;
          }
        const std::string hand_group = read_file(group), hand_gshadow = read_file(gshadow);
        // The commands, in order.
        std::set<std::string> read_before;
        for (const GroupInfo& g : group_list()) read_before.insert(g.name);
        EXPECT_EQ(read_file(group), hand_group) << label << ": the read changed a file";
        EXPECT_EQ(read_file(gshadow), hand_gshadow) << label << ": the read changed a file";
        GroupRequest next;
        next.gid = 800;
        next.name = "next";
        ASSERT_EQ(add_group_entry(next), 1) << label << ": errno " << errno;
        GroupKey staff{505, ""};
        GroupRequest members;
        members.members = "alice,bob";
        ASSERT_EQ(mod_group_entry(staff, members), 1) << label << ": errno " << errno;
        std::set<std::string> read_after;
        for (const GroupInfo& g : group_list()) read_after.insert(g.name);
        const std::string g_end = read_file(group), gs_end = read_file(gshadow);
        for (const char* name : {"root", "users", "staff", "next"}) {
          EXPECT_EQ(read_after.count(name), 1u) << label << ": " << name;
          EXPECT_EQ(names_in(gs_end).count(name), 1u) << label << ": " << name;
        }
        EXPECT_TRUE(has_line(g_end, "staff::505:alice,bob")) << label << "\n" << g_end;
        EXPECT_TRUE(has_line(g_end, "next::800:")) << label << "\n" << g_end;
        // What was written by hand is there as it was written.
        for (const std::string& added : {hand.group_add}) {
          if (added.empty()) continue;
          const std::string line = added.back() == '\n' ? added.substr(0, added.size() - 1) : added;
          EXPECT_TRUE(has_line(g_end, line)) << label << "\n" << g_end;
        }
        if (!hand.gshadow_add.empty()) {
          EXPECT_TRUE(has_line(gs_end, hand.gshadow_add.substr(0, hand.gshadow_add.size() - 1))) << label << "\n"
                                                                                                 << gs_end;
        }
        for (const std::string& name : change.names)
          EXPECT_EQ(names_in(g_end).count(name), names_in(gs_end).count(name))
              << label << ": " << name << " in one file only\n"
              << g_end << "--\n"
              << gs_end;
        EXPECT_EQ(copies_in(fx_.sys_path("/etc"), true), std::vector<std::string>{}) << label;
        if (HasFailure()) return;
      }
    }
  }
}

}  // namespace
}  // namespace kv
