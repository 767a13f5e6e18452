// The mend of a list a killed writer left half-way, over every list kind:
// each change is killed at its Nth step (or a module call of the mend is
// refused), the list is then put in a hostile state (file damaged,
// unreadable or missing, a directory or a link at a fixed name), and the
// mend runs through a read, a change, the module start and the agent's
// start. After each: the module holds exactly what the list's file holds,
// or the request failed, the module is as it was and the mark is kept.
//
// The killed change is each list's library change, the console's command
// through the agent's handler, and the distribution session's store of the
// whole list; a second writer also waits on the lock while a mend runs.
//
// Each list kind runs as its own test (EachList/...), so the kinds run side
// by side. KV_MEND_LOOP_SEED picks the cases with the kind's place (else
// KV_TEST_SEED, else one derived from the commit, printed with the setting
// that replays it); KV_MEND_LOOP_ROUNDS runs more of them per step
// (default 1); KV_MEND_LOOP_STRIDE=1 walks every step of the library changes (CI takes every third) and of the agent's
// commands and stores (CI takes every tenth, and each command and store is
// killed at one step at least).
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <iterator>
#include <thread>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "../agent/agent_env.h"
#include "core/dispatch.h"
#include "core/wire.h"
#include "file_size_limit.h"
#include "fixture_root.h"
#include "kill_step.h"
#include "loop_seed.h"
#include "kmod_launcher.h"
#include "locked_writer.h"
#include "proc_wait.h"
#include "kv/alsvc.h"
#include "kv/cmddb.h"
#include "kv/errors.h"
#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/kacl.h"
#include "kv/kmod.h"
#include "kv/mcdb.h"
#include "kv/mls_records.h"
#include "kv/modctl.h"
#include "kv/mudb.h"
#include "kv/permitcmd.h"
#include "kv/pf.h"
#include "kv/policy_list.h"
#include "kv/policy_records.h"
#include "kv/rbac.h"
#include "kv/reza.h"
#include "kv/spacl.h"
#include "kv/sudb.h"
#include "policy/dp_facl_cmds.h"
#include "policy/fgroup_cmds.h"
#include "policy/iprac_cmds.h"
#include "policy/kill_cmds.h"
#include "policy/permitcmd_cmds.h"
#include "policy/rbac_cmds.h"
#include "policy/rstcmd_cmds.h"
#include "policy/setuid_cmds.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

// A, B: committed before the round; X: the killed change; Y: a later change.
// Z: the change after the round.
const char* const kNames[5] = {"zqalfa", "zqbrav", "zqxray", "zqyank", "zqzulu"};
constexpr int kA = 0, kB = 1, kX = 2, kY = 3, kZ = 4;
constexpr int kEntries = 5;

template <class T>
std::string bytes_of(const T& rec) {
  return std::string(reinterpret_cast<const char*>(&rec), sizeof rec);
}

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool regular(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void remove_any(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode))
    test::remove_tree(p);
  else
    ::unlink(p.c_str());
}

int env_int(const char* name, int dflt) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : dflt;
}

// One console command through the agent's handler, as the session loop runs
// it: true when the agent answered it done.
bool agent_command(CommandHandler handler, int id, const std::string& payload, std::string* reply = nullptr) {
  test::ConsolePair pair;
  if (!pair.console->send(static_cast<uint32_t>(id), 0, payload)) return false;
  // The console takes what comes and acknowledges each part, until the
  // agent's end is shut once the handler returned.
  std::string text;
  std::thread console([&] {
    while (auto m = pair.console->recv()) {
      if (m->cmd_id == test::ConsoleClient::kText) text = m->payload;
      if (reply != nullptr && m->cmd_id != test::ConsoleClient::kFin && m->cmd_id != test::ConsoleClient::kAck)
        *reply += m->payload;
      if (m->cmd_id != test::ConsoleClient::kFin && m->cmd_id != test::ConsoleClient::kText &&
          m->cmd_id != test::ConsoleClient::kAck && !pair.console->ack())
        return;
    }
  });
  CommandPacket packet;
  SessionContext ctx;
  const int result = read_cmd(pair.agent, packet) == 1 ? handler(pair.agent, packet, ctx) : -99;
  ::shutdown(pair.agent.fd, SHUT_RDWR);
  console.join();
  if (result != 1) std::fprintf(stderr, "command %d: %d %s\n", id, result, text.c_str());
  return result == 1;
}

// Another way a list is changed: adds entry i (a whole-list store stores
// the committed entries and i).
struct Via {
  const char* name;
  std::function<bool(int)> change;
};

// One list kind: its file, how the module shows it, its change and read.
struct Kind {
  const char* file;     // in the data directory
  const char* section;  // "[<section>]" of the stand-in's dump
  bool binary;          // fixed records (a part record is damage)
  std::function<std::string(int)> in_module;  // what the dump shows of entry i
  std::function<std::string(int)> in_file;    // what the file holds of entry i
  std::function<bool(int)> change;            // adds entry i: true when it says done
  std::function<bool()> read;                 // a read of the list: true when it answered
  std::vector<int> mend_ops;                  // module calls a mend may make
  std::vector<Via> vias = {};                 // the agent's command, the distribution store
};

enum Hostile { kNone, kDamaged, kUnreadable, kMissing, kMarkDir, kMarkLink, kTmpDir, kBackupTmp, kHostileCount };
const char* const kHostileNames[] = {"none",      "damaged file",     "unreadable file", "missing file",
                                     "mark dir",  "mark link",        "tmp dir",         "backup tmp"};
enum Trigger { kRead, kChange, kStart, kRestart, kTriggerCount };
const char* const kTriggerNames[] = {"read", "change", "module start", "agent start"};

class ListMendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fx_.activate();
    fx_.add_account("so1", 1001, 1001, "");
    // The route sets of the agent's command are named after accounts.
    for (int i = 0; i < kEntries; ++i) fx_.add_account(kNames[i], 7100 + i, 7100 + i, "");
    agent_ = std::make_unique<test::AgentEnv>(fx_);
    kmod_ = std::make_unique<test::KmodLauncher>(fx_);
    ASSERT_EQ(reza_get_root(), 1);
    mls_init_paths();
    cmddb_init_paths();
    sudb_init_paths();
    for (const char* n : kNames) write_file(fx_.kv_path("bin", n), "#!/bin/sh\n", 0755);
    kinds_ = make_kinds();
  }
  void TearDown() override {
    kmod_.reset();
    agent_.reset();
  }

  std::string data(const std::string& name) const { return fx_.kv_path("data", name); }

  std::vector<Kind> make_kinds() {
    std::vector<Kind> k;
    const auto name = [](int i) { return std::string(kNames[i]); };
    k.push_back({"acl_kill", "kill list", false, name, name,
                 [](int i) {
                   KillAclEntry e{};
                   std::snprintf(e.path, sizeof e.path, "/usr/bin/%s", kNames[i]);
                   e.signals = 1;
                   return kacl_change([&] { return kacl_add(&e) == 0 ? 0 : -1; }) == 0;
                 },
                 [] {
                   std::vector<KillAclEntry> v;
                   int n = 0;
                   return kacl_get_list(&v, &n) == 0;
                 },
                 {44, 46, 47, 48, 49}});
    k.push_back({"acl_setuid", "setuid list", false, name, name,
                 [this](int i) {
                   SetuidAclEntry e{};
                   e.permit = 1;
                   std::snprintf(e.path, sizeof e.path, "%s", fx_.kv_path("bin", kNames[i]).c_str());
                   return spacl_change([&] { return spacl_add(&e) == 0 ? 0 : -1; }) == 0;
                 },
                 [] {
                   std::vector<SetuidAclEntry> v;
                   int n = 0;
                   return spacl_get_list(&v, &n) == 0;
                 },
                 {50, 52, 53, 54, 55}});
    k.push_back({"acl_fgroup", "file groups", false, name, name,
                 [](int i) {
                   return fgroup_change([&] {
                            FileGroupEntry h{};
                            std::snprintf(h.name, sizeof h.name, "%s", kNames[i]);
                            return fgroup_set(&h, nullptr, nullptr, kFgroupAdd) > 0 ? 0 : -1;
                          }) == 0;
                 },
                 [] {
                   std::vector<FileGroupEntry> v;
                   int n = 0;
                   return fgroup_get_list(&v, &n) == 0;
                 },
                 {37, 38, 39, 40, 43}});
    k.push_back({"alsvc_user", "service sets user", false, name, name,
                 [](int i) {
                   // The agent's set change: under the list's lock, marked,
                   // the module first, then the file.
                   const PolicyListLock lock("alsvc_user");
                   if (!lock.held() || alsvc_ensure_loaded(kAlsvcUser) != 0) return false;
                   if (policy_list_mark("alsvc_user") != 0) return false;
                   ServiceRuleSet h{};
                   h.id = 7000 + i;
                   h.count = 1;
                   std::snprintf(h.name, sizeof h.name, "%s", kNames[i]);
                   ServiceRuleEntry e{};
                   std::snprintf(e.name, sizeof e.name, "ssh");
                   e.value1 = 1;
                   if (alsvc_add_set(kAlsvcUser, &h, &e) != 0) return false;
                   if (alsvc_write(kAlsvcUser, nullptr) == 0) return true;
                   if (alsvc_remove_set(kAlsvcUser, &h) != 0) policy_list_mark_keep("alsvc_user");
                   return false;
                 },
                 [] { return alsvc_count_user() >= 0; }, {69, 71, 73, 75, 77}});
    k.push_back({"permitcmd_file", "allowed commands", false, name, name,
                 [](int i) {
                   AllowedCommandEntry e{};
                   std::snprintf(e.path, sizeof e.path, "/usr/bin/%s", kNames[i]);
                   e.exec_role = 1;
                   return permitcmd_add(&e) == 0;
                 },
                 [] {
                   AllowedCommandList l{};
                   return permitcmd_read(&l) == 0;
                 },
                 {62, 63}});
    k.push_back({"cmd_file", "restricted commands", true, [](int i) { return "'" + std::string(kNames[i]) + "'"; },
                 name,
                 [](int i) {
                   RestrictedCommandEntry e{};
                   std::snprintf(e.name, sizeof e.name, "%s", kNames[i]);
                   e.flag = 1;
                   return cmddb_add(&e) == 0;
                 },
                 [] {
                   const bool ok = cmddb_read_all() != nullptr || errno == ENOENT || errno == lerr::kCmddbEmpty;
                   cmddb_iter_end();
                   return ok;
                 },
                 {26}});
    k.push_back({"su_file", "su list", true, [](int i) { return "uid " + std::to_string(7000 + i) + " mode"; },
                 [](int i) { return bytes_of(SuListEntry{7000 + i, 1}); },
                 [](int i) {
                   const SuListEntry e{7000 + i, 1};
                   return sudb_add(&e) == 0;
                 },
                 [] {
                   const int r = sudb_iter_begin();
                   const bool ok = r == 0 || errno == lerr::kSudbEmpty || errno == ENOENT;
                   sudb_iter_end();
                   return ok;
                 },
                 {28}});
    k.push_back({"rb_user_role.profile", "roles", true, [](int i) { return "'" + std::string(kNames[i]) + "'"; },
                 name, [](int i) { return rbac_create_role(kNames[i]) > 0; },
                 [] {
                   std::vector<UserRoleEntry> v;
                   return rbac_get_roles(&v) >= 0;
                 },
                 {89, 90, 91, 92}});

    // The console's change through the agent, and the distribution
    // session's store of the whole list (the committed entries and i).
    const auto whole = [](const std::function<std::string(int)>& line, int i) {
      return "3\n" + line(kA) + line(kB) + line(i);
    };
    const auto kill_line = [](int i) { return "K|/usr/bin/" + std::string(kNames[i]) + "|0|1\n"; };
    k[0].vias = {{"agent", [=](int i) { return agent_command(do_add_kacl, 1032, kill_line(i)); }},
                 {"store", [=](int i) { return agent_command(do_dp_tset_kacl, 5057, whole(kill_line, i)); }}};
    const auto setuid_line = [this](int i) { return "S|" + fx_.kv_path("bin", kNames[i]) + "|1\n"; };
    k[1].vias = {{"agent", [=](int i) { return agent_command(do_add_spacl, 1042, setuid_line(i)); }},
                 {"store", [=](int i) { return agent_command(do_dp_tset_spacl, 5062, whole(setuid_line, i)); }}};
    k[2].vias = {{"agent", [](int i) {
                    return agent_command(do_add_fgroup, 1013,
                                         "G|0|0|" + std::string(kNames[i]) + "|0|1|0\nR|0|||0||4|0||\n");
                  }}};
    k[3].vias = {{"agent", [](int i) {
                    return agent_command(do_set_iprac_user, 1172,
                                         "0:" + std::string(kNames[i]) + "\n::ssh:1:0:10.0.0.1\n");
                  }}};
    // The agent takes only commands that are there.
    const auto permit_line = [this](int i) { return fx_.kv_path("bin", kNames[i]) + "|1|0|0|0\n"; };
    k[4].vias = {{"agent",
                  [this](int i) {
                    return agent_command(do_add_permitcmd, 1152, fx_.kv_path("bin", kNames[i]) + ":1:0:0:0\n");
                  }},
                 {"store", [=](int i) { return agent_command(do_dp_tset_permitcmd, 5072, whole(permit_line, i)); }}};
    const auto rst_line = [](int i) { return std::string(kNames[i]) + "|1\n"; };
    // The agent's own restricted-command edits run the list's tool.
    k[5].vias = {{"store", [=](int i) { return agent_command(do_dp_tset_rstcmd, 5077, whole(rst_line, i)); }}};
    k[7].vias = {{"agent", [](int i) { return agent_command(do_add_rbac, 381, kNames[i]); }}};
    return k;
  }

  // The dump's section of the kind.
  std::string module_section(const Kind& k) const {
    const std::string dump = kmod_->dump();
    const std::string head = std::string("\n[") + k.section + "]";
    size_t at = dump.find(head);
    if (at == std::string::npos) return "<no section>";
    const size_t end = dump.find("\n[", at + 1);
    return dump.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }

  std::set<int> in_module(const Kind& k) const {
    const std::string s = module_section(k);
    std::set<int> out;
    for (int i = 0; i < kEntries; ++i)
      if (s.find(k.in_module(i)) != std::string::npos) out.insert(i);
    return out;
  }

  // What the file holds now: nothing when it is missing; nullopt when it is
  // no regular file.
  std::optional<std::set<int>> in_file(const Kind& k) const {
    const std::string p = data(k.file);
    if (!exists(p)) return std::set<int>{};
    if (!regular(p)) return std::nullopt;
    const std::string text = read_file(p);
    std::set<int> out;
    for (int i = 0; i < kEntries; ++i)
      if (text.find(k.in_file(i)) != std::string::npos) out.insert(i);
    return out;
  }

  std::string mark(const Kind& k) const { return pf_list_mark_path(data(k.file)); }
  // The fixed temporary of k's file.
  std::string tmp_of(const Kind& k) const { return data("." + std::string(k.file) + ".kvtmp"); }
  std::string backup_tmp(const Kind& k) const {
    const std::string f = k.file;
    if (f == "cmd_file" || f == "su_file") return data(".." + f + "_bak.kvtmp");
    if (f == "rb_user_role.profile") return data("..rb_user_role.profile.bak.kvtmp");
    return data(".." + f + "_bak.kvtmp");
  }

  // The names a writer of k only ever leaves for a moment: its file's and
  // its backup's temporaries (another list's round left its own).
  std::vector<std::string> temporaries(const Kind& k) const {
    std::vector<std::string> out;
    const std::string f = k.file;
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(data("").c_str()), ::closedir);
    while (dirent* e = ::readdir(d.get())) {
      const std::string n = e->d_name;
      if (n.find(".kvtmp") != std::string::npos &&
          (n.starts_with("." + f + ".") || n.starts_with(".." + f + "_") || n.starts_with(".." + f + ".")))
        out.push_back(n);
    }
    return out;
  }

  void fresh(const Kind& k) {
    kmod_->reset();
    for (const std::string& n : {std::string(k.file), std::string(".") + k.file + "_bak"}) remove_any(data(n));
    remove_any(data(std::string(k.file) + ".bak"));
    remove_any(data(".rb_user_role.profile.bak"));
    remove_any(mark(k));
    remove_any(tmp_of(k));
    remove_any(backup_tmp(k));
    fresh_users();
    ASSERT_TRUE(k.change(kA)) << k.file << ", errno " << errno;
    ASSERT_TRUE(k.change(kB)) << k.file << ", errno " << errno;
  }

  // The users a module start needs.
  void fresh_users() {
    MlsUserEntry so{};
    so.uid = 1001;
    so.gid = 1001;
    so.level = 1;
    so.cid = 1;
    so.fail_limit = 5;
    so.role = 3;
    std::strcpy(so.name, "so1");
    std::strcpy(so.group, "so1");
    write_file(data("mls_user"), bytes_of(so), 0444);
  }

  void make_hostile(const Kind& k, Hostile h) {
    const std::string p = data(k.file);
    switch (h) {
      case kNone: break;
      case kDamaged:
        saved_ = regular(p) ? std::optional<std::string>(read_file(p)) : std::nullopt;
        if (regular(p)) write_file(p, read_file(p) + (k.binary ? "xyz" : "[garbage\n"), 0444);
        break;
      case kUnreadable:
        saved_ = regular(p) ? std::optional<std::string>(read_file(p)) : std::nullopt;
        remove_any(p);
        ASSERT_EQ(::mkdir(p.c_str(), 0700), 0);
        break;
      case kMissing:
        remove_any(p);
        // A missing record file comes back from its backup.
        break;
      case kMarkDir:
        remove_any(mark(k));
        ASSERT_EQ(::mkdir(mark(k).c_str(), 0700), 0);
        break;
      case kMarkLink:
        remove_any(mark(k));
        ASSERT_EQ(::symlink(p.c_str(), mark(k).c_str()), 0);
        break;
      case kTmpDir:
        remove_any(tmp_of(k));
        ASSERT_EQ(::mkdir(tmp_of(k).c_str(), 0700), 0);
        break;
      case kBackupTmp: write_file(backup_tmp(k), "half a backup", 0600); break;
      default: break;
    }
  }

  // Puts the file back after a hostile state that took it away.
  void undo_hostile(const Kind& k, Hostile h) {
    const std::string p = data(k.file);
    if (h == kUnreadable || (h == kDamaged && saved_)) {
      remove_any(p);
      if (saved_) write_file(p, *saved_, 0444);
    }
    if (h == kTmpDir) remove_any(tmp_of(k));
  }

  bool run_trigger(const Kind& k, Trigger t) {
    switch (t) {
      case kRead: return k.read();
      case kChange: return k.change(kY);
      case kStart: {
        ModuleInfo info{};
        info.feature = 1;
        info.mode = kModeWarning;
        if (kmod_get_state() == kModRunning) {
          EXPECT_EQ(_sys_stop_module(), 0);
        }
        testing::internal::CaptureStdout();
        const int r = kmod_start(&info);
        testing::internal::GetCapturedStdout();
        return r == 0;
      }
      case kRestart: return kmod_mend_lists() == 0;
      default: return false;
    }
  }

  // The invariant after a request that may have mended the list.
  void check(const Kind& k, const std::string& where, const std::string& before, bool marked_before, bool ok,
             Trigger t, bool refused) {
    const std::set<int> held = in_module(k);
    const auto file = in_file(k);
    if (file && held == *file) return;
    const bool kept = exists(mark(k));
    // A put-back whose own module call was refused: sound when the mark
    // is kept and the request said it failed.
    if (refused && kept && !ok && t != kStart) return;
    // An emptied module with no mark is loaded from the file by the next
    // use: judged by what that loses or keeps.
    if (held.empty() && !kept && file) {
      if (k.read()) {
        EXPECT_EQ(in_module(k), *file) << where << ": the emptied list's next read is not the file's list";
      } else {
        // A file that cannot be loaded fails the read: it must still hold
        // every committed entry.
        const auto now = in_file(k);
        EXPECT_TRUE(now && now->contains(kA) && now->contains(kB)) << where << ": a committed entry is lost";
      }
      return;
    }
    // Not mended: nothing may have changed, the mark stays and the request
    // said it failed (the module start goes on and logs it).
    const std::string now = module_section(k);
    EXPECT_EQ(now, before) << where << ": the module's list changed but is not the file's";
    if (!marked_before) return;  // nothing to mend: the module is the master
    EXPECT_TRUE(kept) << where << ": the mark went with the list unmended";
    if (t != kStart) {
      EXPECT_FALSE(ok) << where << ": answered success with the module not the file's list";
    }
  }

  // Kills change at its step first, first + stride, ... until it completes,
  // each time in a hostile state and through a trigger the seed picks. The
  // number of steps it was killed at.
  int walk(const Kind& k, const char* via, const std::function<bool(int)>& change, int first, int stride,
           std::mt19937& rng, int rounds) {
    SCOPED_TRACE(std::string(k.file) + " (" + via + ")");
    int kills = 0;
    for (int step = first; step < 200; step += stride) {
      bool killed = false;
      for (int round = 0; round < rounds; ++round) {
        fresh(k);
        if (HasFatalFailure()) return kills;
        killed = test::killed_at_step(step, [&] { return change(kX); });
        kills += killed ? 1 : 0;
        const Hostile h = static_cast<Hostile>(rng() % kHostileCount);
        const Trigger t = static_cast<Trigger>(rng() % kTriggerCount);
        const bool refuse = rng() % 3 == 0;
        const int op = k.mend_ops[rng() % k.mend_ops.size()];
        const std::string where = std::string(k.file) + " (" + via + ") killed at step " + std::to_string(step) + ", " +
                                  kHostileNames[h] + ", " + kTriggerNames[t] +
                                  (refuse ? ", op " + std::to_string(op) + " refused" : "");
        make_hostile(k, h);
        if (HasFatalFailure()) return kills;
        const std::string before = module_section(k);
        const bool marked = regular(mark(k));
        if (refuse) kmod_->fail_next(op, EIO);
        const bool ok = run_trigger(k, t);
        check(k, where, before, marked, ok, t, refuse);
        undo_hostile(k, h);
        // A refusal the request never reached would hit the next one.
        if (kmod_->status().find("fail next op") != std::string::npos) {
          if (!killed) break;
          continue;
        }
        // With the file whole again, the next change mends and saves: the
        // killed writer's entry reaches the file only when the module had
        // it from the file.
        const bool marked_now = exists(mark(k));
        const bool saved = k.change(kZ);
        const auto file = in_file(k);
        if (saved) {
          if (!file) {
            ADD_FAILURE() << where << ": the file is no regular file";
            return kills;
          }
          EXPECT_EQ(in_module(k), *file) << where << ": after the next change";
          EXPECT_TRUE(file->contains(kZ)) << where;
          if (marked_now) {
            EXPECT_TRUE(temporaries(k).empty()) << where << ": " << temporaries(k).front();
          }
        } else {
          // An empty directory at the temporary's name goes: it never
          // refuses the change.
          EXPECT_TRUE(h == kMarkDir) << where << ": the next change failed, errno " << errno;
        }
        // What the round planted goes with it: no later round counts it.
        if (h == kBackupTmp) remove_any(backup_tmp(k));
        if (!killed) break;
      }
      if (!killed) break;
    }
    return kills;
  }

  test::FixtureRoot fx_;
  std::unique_ptr<test::AgentEnv> agent_;
  std::unique_ptr<test::KmodLauncher> kmod_;
  std::vector<Kind> kinds_;
  std::optional<std::string> saved_;
};

// Each loop runs as one test per list kind, so ctest runs the kinds side by
// side and none comes near its time-out on a loaded machine; the kind's
// cases come from the loop's seed and the kind's place (one seed replays
// every kind).
constexpr int kKindCount = 8;
const char* const kKindNames[kKindCount] = {"acl_kill", "acl_setuid", "acl_fgroup", "alsvc_user",
                                            "permitcmd_file", "cmd_file", "su_file", "rb_user_role_profile"};
// The kinds the agent changes by a command or a store.
const int kKindsWithVias[] = {0, 1, 2, 3, 4, 5, 7};

std::string kind_name(const ::testing::TestParamInfo<int>& info) { return kKindNames[info.param]; }

class ListMendLoop : public ListMendTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ListMendTest::SetUp();
    ASSERT_EQ(kinds_.size(), static_cast<size_t>(kKindCount));
    std::string file = kind().file;
    std::replace(file.begin(), file.end(), '.', '_');
    ASSERT_EQ(file, kKindNames[GetParam()]);
  }
  const Kind& kind() const { return kinds_[static_cast<size_t>(GetParam())]; }
  std::mt19937 kind_rng() const {
    std::seed_seq seq{test::loop_seed("KV_MEND_LOOP_SEED"), static_cast<unsigned>(GetParam())};
    return std::mt19937(seq);
  }
};

TEST_P(ListMendLoop, EveryKillAndHostileStateLeavesModuleAndFileAgreeing) {
  std::mt19937 rng = kind_rng();
  const int rounds = env_int("KV_MEND_LOOP_ROUNDS", 1);
  // Every step at a stride of 1; CI takes every third from where the seed
  // starts, so each run walks another third and ends well inside its bound.
  const int stride = std::max(1, env_int("KV_MEND_LOOP_STRIDE", 3));
  const int first = 1 + static_cast<int>(rng() % static_cast<unsigned>(stride));
  walk(kind(), "library", kind().change, first, stride, rng, rounds);
}

INSTANTIATE_TEST_SUITE_P(EachList, ListMendLoop, ::testing::Range(0, kKindCount), kind_name);

// The same through the console's commands run by the agent and through the
// distribution session's stores of whole lists, for each kind that has them.
class ListMendCommandLoop : public ListMendLoop {};

TEST_P(ListMendCommandLoop, TheAgentsCommandsAndStoresLeaveModuleAndFileAgreeing) {
  const Kind& k = kind();
  ASSERT_FALSE(k.vias.empty()) << k.file << ": no command or store to kill";
  std::mt19937 rng = kind_rng();
  const int rounds = env_int("KV_MEND_LOOP_ROUNDS", 1);
  const int stride = std::max(1, env_int("KV_MEND_LOOP_STRIDE", 10));
  for (const Via& v : k.vias) {
    const int first = 1 + static_cast<int>(rng() % static_cast<unsigned>(stride));
    // A change shorter than the first step the seed picked is killed at
    // its first step instead: every command and store is killed once.
    int kills = walk(k, v.name, v.change, first, stride, rng, rounds);
    if (kills == 0 && first > 1 && !HasFatalFailure()) kills = walk(k, v.name, v.change, 1, stride, rng, rounds);
    if (HasFatalFailure()) return;
    EXPECT_GT(kills, 0) << k.file << " (" << v.name << "): never killed";
  }
}

INSTANTIATE_TEST_SUITE_P(EachList, ListMendCommandLoop, ::testing::ValuesIn(kKindsWithVias), kind_name);

// The commands' and stores' loop runs for every kind that has one.
TEST_F(ListMendTest, EveryKindTheAgentChangesHasItsCommandLoop) {
  ASSERT_EQ(kinds_.size(), static_cast<size_t>(kKindCount));
  std::set<int> with_vias;
  for (int i = 0; i < kKindCount; ++i)
    if (!kinds_[static_cast<size_t>(i)].vias.empty()) with_vias.insert(i);
  EXPECT_EQ(with_vias, std::set<int>(std::begin(kKindsWithVias), std::end(kKindsWithVias)));
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

class ListMendCaseTest : public ListMendTest {
 protected:
  // Y committed as a file group of one member (made here), its id.
  int committed_group_of(const std::string& member) {
    write_file(member, "#!/bin/sh\n", 0755);
    FileGroupMember m{};
    std::snprintf(m.path, sizeof m.path, "%s", member.c_str());
    int id = 0;
    const int r = fgroup_change([&] {
      FileGroupEntry h{};
      std::snprintf(h.name, sizeof h.name, "%s", kNames[kY]);
      h.member_count = 1;
      id = fgroup_set(&h, nullptr, &m, kFgroupAdd);
      return id > 0 ? 0 : -1;
    });
    return r == 0 ? id : -1;
  }
  // Y committed as a group of one member, then renamed X by a change killed
  // after its module call (the module only, its mark left), then the
  // member's path removed, so the mend's put-back of Y is refused. Y's id.
  int killed_rename_of_a_group_whose_member_is_gone(const Kind& k) {
    const std::string member = fx_.kv_path("bin", "zqmemb");
    const int id = committed_group_of(member);
    if (id <= 0) return -1;
    write_file(mark(k), "", 0600);
    FileGroupEntry h{};
    h.id = id;
    std::snprintf(h.name, sizeof h.name, "%s", kNames[kX]);
    if (_sys_set_fgroup(&h, nullptr, nullptr) <= 0 || ::unlink(member.c_str()) != 0) return -1;
    return id;
  }
  // A's and B's list with a killed change of X in the module only: the
  // writer killed after its module call, its mark left.
  void killed_after_module_call(const Kind& k) {
    // The step found once per kind is the step every later case kills at;
    // the steps last seen are tried first (a search for each kind in each
    // test would cost most of the test), and searched again when the
    // change's steps moved.
    static std::map<std::string, int> found = {{"acl_kill", 10},     {"acl_setuid", 10},    {"acl_fgroup", 15},
                                               {"alsvc_user", 2},    {"permitcmd_file", 5}, {"cmd_file", 5},
                                               {"su_file", 5},       {"rb_user_role.profile", 6}};
    if (const auto it = found.find(k.file); it != found.end() && killed_with_x_alone(k, it->second)) return;
    // Killed before the change's module call, the change left X nowhere;
    // from that call on the module holds X (and from the save on the file
    // too, or the change ran to its end). The first step that leaves X in
    // the module is found by halving, then the steps from it one by one.
    const auto x_in_module = [&](int step) {
      fresh(k);
      return !test::killed_at_step(step, [&] { return k.change(kX); }) || in_module(k).contains(kX);
    };
    int none = 0, some = 8;
    while (some < 256 && !x_in_module(some)) {
      none = some;
      some *= 2;
    }
    while (some - none > 1) {
      const int mid = none + (some - none) / 2;
      (x_in_module(mid) ? some : none) = mid;
    }
    for (int step = some; step < 200; ++step) {
      if (killed_with_x_alone(k, step)) {
        found[k.file] = step;
        return;
      }
      if (HasFatalFailure() || !regular(mark(k))) break;
    }
    FAIL() << k.file << ": no step leaves the killed entry in the module alone";
  }

  // A's and B's list, the change of X killed at step: true when that left
  // X in the module alone, the mark kept.
  bool killed_with_x_alone(const Kind& k, int step) {
    fresh(k);
    if (HasFatalFailure() || !test::killed_at_step(step, [&] { return k.change(kX); })) return false;
    const auto file = in_file(k);
    return regular(mark(k)) && in_module(k).contains(kX) && file && !file->contains(kX);
  }
};

// The cases that run over every list kind, one test per kind (side by side
// under ctest).
class ListMendCaseEachList : public ListMendCaseTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    ListMendCaseTest::SetUp();
    ASSERT_EQ(kinds_.size(), static_cast<size_t>(kKindCount));
  }
  const Kind& kind() const { return kinds_[static_cast<size_t>(GetParam())]; }
};

TEST_P(ListMendCaseEachList, AMendBesideADamagedFileChangesNothingKeepsTheMarkAndFails) {
  const Kind& k = kind();
  for (const Hostile h : {kDamaged, kUnreadable}) {
    SCOPED_TRACE(std::string(k.file) + ", " + kHostileNames[h]);
    killed_after_module_call(k);
    if (HasFatalFailure()) return;
    make_hostile(k, h);
    const std::string before = module_section(k);
    EXPECT_FALSE(k.read());
    EXPECT_EQ(module_section(k), before);
    EXPECT_TRUE(in_module(k).contains(kA) && in_module(k).contains(kB));
    EXPECT_TRUE(regular(mark(k)));
    // No change saves the killed entry meanwhile.
    EXPECT_FALSE(k.change(kZ));
    EXPECT_EQ(module_section(k), before);
    // The file whole again, the next read mends: every committed entry,
    // no uncommitted one, and the mark gone.
    undo_hostile(k, h);
    EXPECT_TRUE(k.read());
    EXPECT_EQ(in_module(k), (std::set<int>{kA, kB}));
    EXPECT_FALSE(exists(mark(k)));
  }
}

// The distribution session's store of a whole list beside a killed
// writer's mark whose mend cannot finish (the file damaged, or the mend's
// load of the file's list refused), on a full disk: the store's save fails, and
// the mark stays with the module's list as it was (or goes with a module
// that holds the file's list). With the file whole again, the next holder
// mends: the module holds what the file holds, and the mark goes.
TEST_F(ListMendCaseTest, AWholeStoreThatCannotBeSavedBesideAnUnfinishedMendKeepsTheMark) {
  int stores = 0;
  for (const Kind& k : kinds_) {
    for (const Via& v : k.vias) {
      if (std::string(v.name) != "store") continue;
      ++stores;
      for (const bool damaged : {true, false}) {
        SCOPED_TRACE(std::string(k.file) + ", the whole list's store, " +
                     (damaged ? "the file damaged" : "the mend's load refused"));
        killed_after_module_call(k);
        if (HasFatalFailure()) return;
        if (damaged)
          make_hostile(k, kDamaged);
        else
          kmod_->fail_next(k.mend_ops.back(), EIO);  // the load of the file's list
        const std::string before = module_section(k);
        {
          // Room for the lock's change count, none for the list.
          const test::FileSizeLimit full(16);
          EXPECT_FALSE(v.change(kZ)) << "saved on a full disk";
        }
        EXPECT_EQ(kmod_->status().find("fail next op"), std::string::npos) << "the mend never asked the module";
        // The mark goes only with a module that holds the file's list.
        if (regular(mark(k))) {
          EXPECT_EQ(module_section(k), before) << "the module's list is neither as it was nor the file's";
        } else {
          EXPECT_EQ(std::optional(in_module(k)), in_file(k))
              << "the failed store took away the mark of a mend that never finished";
        }
        if (damaged) undo_hostile(k, kDamaged);
        EXPECT_TRUE(k.read());
        EXPECT_EQ(in_module(k), (std::set<int>{kA, kB})) << "the next holder did not mend";
        EXPECT_FALSE(exists(mark(k)));
      }
    }
  }
  EXPECT_EQ(stores, 4);
}

// A read whose mend fails beside a damaged or unreadable file says which
// file it is, for the one who is to mend it.
TEST_F(ListMendCaseTest, AMendThatCannotLoadTheFileNamesIt) {
  for (const Kind& k : kinds_) {
    for (const Hostile h : {kDamaged, kUnreadable}) {
      SCOPED_TRACE(std::string(k.file) + ", " + kHostileNames[h]);
      killed_after_module_call(k);
      if (HasFatalFailure()) return;
      make_hostile(k, h);
      const std::size_t logged = fx_.read_syslog().size();
      EXPECT_FALSE(k.read());
      const std::string log = fx_.read_syslog().substr(logged);
      EXPECT_NE(log.find(data(k.file) + " cannot be loaded"), std::string::npos) << log;
      undo_hostile(k, h);
      EXPECT_TRUE(k.read());
    }
  }
}

TEST_P(ListMendCaseEachList, AMendWhoseModuleStepIsRefusedIsNotDone) {
  const Kind& k = kind();
  for (const int op : k.mend_ops) {
    SCOPED_TRACE(std::string(k.file) + ", op " + std::to_string(op) + " refused");
    killed_after_module_call(k);
    if (HasFatalFailure()) return;
    const std::string before = module_section(k);
    kmod_->fail_next(op, EIO);
    const bool ok = k.read();
    if (kmod_->status().find("fail next op") != std::string::npos) continue;  // the mend never asked
    // Mended (the module the file's list), or not done at all.
    if (in_module(k) != in_file(k)) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(module_section(k), before);
      EXPECT_TRUE(regular(mark(k)));
    }
    // Whatever the read answered, no uncommitted entry is ever saved.
    ASSERT_TRUE(k.change(kZ));
    const auto file = in_file(k);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(*file, (std::set<int>{kA, kB, kZ}));
    EXPECT_EQ(in_module(k), *file);
  }
}

TEST_F(ListMendCaseTest, TheAllowedCommandClearUndoesAKilledAddFirst) {
  const Kind& k = kinds_[4];
  ASSERT_STREQ(k.file, "permitcmd_file");
  killed_after_module_call(k);
  ASSERT_FALSE(HasFatalFailure());
  // The clear's save is refused: its put-back must not keep the killed add.
  const std::string tmp = data(".permitcmd_file.kvtmp");
  ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
  write_file(tmp + "/x", "x", 0600);  // one that holds something stays
  EXPECT_EQ(permitcmd_clear(), -1);
  remove_any(tmp);
  ASSERT_TRUE(k.change(kZ));
  const auto file = in_file(k);
  ASSERT_TRUE(file.has_value());
  EXPECT_FALSE(file->contains(kX));
  EXPECT_EQ(in_module(k), *file);
}

TEST_F(ListMendCaseTest, StartsMendEveryMarkedList) {
  for (const Trigger t : {kStart, kRestart}) {
    for (const Kind& k : kinds_) {
      SCOPED_TRACE(std::string(k.file) + ", " + kTriggerNames[t]);
      killed_after_module_call(k);
      if (HasFatalFailure()) return;
      run_trigger(k, t);
      EXPECT_EQ(in_module(k), (std::set<int>{kA, kB}));
      EXPECT_FALSE(exists(mark(k)));
    }
  }
}

TEST_F(ListMendCaseTest, AToolAddingToAnEmptyKillListWhileTheModuleStartsIsKept) {
  remove_any(data("acl_kill"));
  KillAclEntry e{};
  std::snprintf(e.path, sizeof e.path, "/usr/bin/%s", kNames[kX]);
  e.signals = 1;
  std::string file;
  {
    // The tool holds the list while the start looks at it.
    test::LockedWriter tool(
        [] { return std::shared_ptr<void>(std::make_shared<PolicyListLock>("acl_kill")); },
        [&] { return kacl_change([&] { return kacl_add(&e) == 0 ? 0 : -1; }) == 0; });
    ModuleInfo info{};
    info.feature = 1;
    info.mode = kModeWarning;
    fresh_users();
    testing::internal::CaptureStdout();
    const int r = kmod_start(&info);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(tool.finish());
    if (r == 0) {
      EXPECT_TRUE(in_module(kinds_[0]).contains(kX)) << fx_.read_syslog();
    }
  }
  EXPECT_TRUE(in_file(kinds_[0])->contains(kX));
}

// A committed group the module no longer takes (a member's path gone from
// the host) while it holds a killed writer's version of it: the mend loads
// the list as a start loads it. The group goes in without the member that
// is gone (logged by its path), the killed version never stays nor is
// saved; the next save keeps the gone member in the file.
TEST_F(ListMendCaseTest, AFileGroupWhoseMemberIsGoneGoesInWithoutItAsAStartLoadsIt) {
  const Kind& k = kinds_[2];
  ASSERT_STREQ(k.file, "acl_fgroup");
  fresh(k);
  ASSERT_FALSE(HasFatalFailure());
  const int id = killed_rename_of_a_group_whose_member_is_gone(k);
  ASSERT_GT(id, 0);
  const std::string member = fx_.kv_path("bin", "zqmemb");
  EXPECT_TRUE(k.read());
  EXPECT_EQ(in_module(k), (std::set<int>{kA, kB, kY}));
  EXPECT_EQ(module_section(k).find(member), std::string::npos) << module_section(k);
  EXPECT_FALSE(exists(mark(k)));
  EXPECT_NE(fx_.read_syslog().find("File Group '" + std::string(kNames[kY]) + "' [" + std::to_string(id) +
                                   "]: member '" + member + "' is left out"),
            std::string::npos)
      << fx_.read_syslog();
  auto file = in_file(k);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, (std::set<int>{kA, kB, kY})) << "a read wrote the file";
  EXPECT_TRUE(k.change(kZ));
  file = in_file(k);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, (std::set<int>{kA, kB, kY, kZ}));
  EXPECT_EQ(in_module(k), *file);
  EXPECT_NE(read_file(data(k.file)).find(member), std::string::npos) << "the gone member was dropped from the file";
}

// A killed delete of a committed group the module no longer takes (a
// member's path gone from the host): the module lacks it, the file holds
// it. The mend and the next change keep every other committed group and
// never the killed writer's state beside it: module and file agree.
TEST_F(ListMendCaseTest, AKilledDeleteOfAGroupTheModuleNoLongerTakesLosesNoOtherGroup) {
  const Kind& k = kinds_[2];
  ASSERT_STREQ(k.file, "acl_fgroup");
  fresh(k);
  ASSERT_FALSE(HasFatalFailure());
  const std::string member = fx_.kv_path("bin", "zqmemb");
  const int id = committed_group_of(member);
  ASSERT_GT(id, 0);
  // The delete killed after its module call: the module only, its mark left.
  write_file(mark(k), "", 0600);
  ASSERT_EQ(_sys_del_fgroup(id), 0);
  ASSERT_EQ(::unlink(member.c_str()), 0);
  EXPECT_TRUE(k.read());
  EXPECT_TRUE(k.change(kZ));
  auto file = in_file(k);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->contains(kA) && file->contains(kB) && file->contains(kZ));
  EXPECT_EQ(in_module(k), *file);
  EXPECT_FALSE(exists(mark(k)));
  // The path back, module and file still agree.
  write_file(member, "#!/bin/sh\n", 0755);
  EXPECT_TRUE(k.read());
  file = in_file(k);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(in_module(k), *file);
}

// A forked child running what with the seam stop point at set (nothing
// when at is empty).
pid_t run_child(const char* at, const std::function<bool()>& what) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (*at != '\0') ::setenv("KV_TEST_STOP_AT", at, 1);
    ::_exit(what() ? 0 : 1);
  }
  return pid;
}

// Waits for the child to end: true with *status its status. One that does
// not end within 60 s fails the test, naming what, and is killed.
bool ended_within(pid_t pid, const char* what, int* status = nullptr) {
  int st = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t r = 0;
  while ((r = ::waitpid(pid, &st, WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << what << " did not end within 60 s";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return false;
    }
    ::usleep(2000);
  }
  if (status != nullptr) *status = st;
  return r == pid;
}

// Waits until the child stops at its stop point (true) or ends (false,
// *done its answer). One that does neither within 60 s fails the test and
// is killed.
bool stopped_or_done(pid_t pid, bool* done) {
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pid_t r = 0;
  while ((r = ::waitpid(pid, &status, WUNTRACED | WNOHANG)) == 0) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the child neither stopped at its stop point nor ended within 60 s";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      *done = false;
      return false;
    }
    ::usleep(2000);
  }
  if (r != pid) return false;
  if (WIFSTOPPED(status)) return true;
  *done = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return false;
}

bool go_on(pid_t pid, const char* what) {
  ::kill(pid, SIGCONT);
  int status = 0;
  return ended_within(pid, what, &status) && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A writer that comes while a read mends a killed change waits for the
// lock and then makes its change over the mended list; when the mend
// cannot finish, the writer is refused too and saves nothing of the
// killed change.
TEST_P(ListMendCaseEachList, ASecondWriterWaitingWhileTheMendRunsKeepsItsChange) {
  const Kind& k = kind();
  for (const Hostile h : {kNone, kDamaged}) {
    SCOPED_TRACE(std::string(k.file) + ", " + kHostileNames[h]);
    killed_after_module_call(k);
    if (HasFatalFailure()) return;
    make_hostile(k, h);
    const std::string before = module_section(k);
    bool read_ok = false, write_ok = false;
    const pid_t mend = run_child("policy_list_mending", [&] { return k.read(); });
    ASSERT_TRUE(stopped_or_done(mend, &read_ok)) << "the read ran no mend";
    const pid_t writer = run_child("pf_list_lock_wait", [&] { return k.change(kY); });
    const bool waited = stopped_or_done(writer, &write_ok);
    read_ok = go_on(mend, "the mend");
    if (waited) write_ok = go_on(writer, "the writer");
    EXPECT_TRUE(waited) << "the writer did not wait for the mend";
    const auto file = in_file(k);
    ASSERT_TRUE(file.has_value());
    if (read_ok) {
      // Mended: the writer's change over the committed list, no X.
      EXPECT_TRUE(write_ok);
      EXPECT_TRUE(file->contains(kY));
      EXPECT_FALSE(file->contains(kX));
      if (h == kNone) {
        EXPECT_EQ(*file, (std::set<int>{kA, kB, kY}));
      }
      EXPECT_EQ(in_module(k), *file);
      EXPECT_FALSE(exists(mark(k)));
    } else {
      // Not mended: the writer refused too, nothing changed, the mark kept.
      EXPECT_FALSE(write_ok);
      EXPECT_FALSE(file->contains(kY));
      EXPECT_FALSE(file->contains(kX));
      EXPECT_EQ(module_section(k), before);
      EXPECT_TRUE(regular(mark(k)));
    }
    undo_hostile(k, h);
  }
}

INSTANTIATE_TEST_SUITE_P(EachList, ListMendCaseEachList, ::testing::Range(0, kKindCount), kind_name);

// A read that finds a killed writer's mark while a live process holds the
// list's lock: the mark is not the holder's, and the read must not go on
// unmended once the holder is gone without mending it (here it is killed
// before its own mend). The read waits for the lock and mends, or fails.
TEST_F(ListMendCaseTest, AReadBesideALiveHolderNeverAnswersTheUnmendedList) {
  for (const Kind& k : kinds_) {
    SCOPED_TRACE(k.file);
    killed_after_module_call(k);
    if (HasFatalFailure()) return;
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(ready[0]);
      const PfListLock lock(data(k.file));
      if (!lock.held()) ::_exit(1);
      ::close(ready[1]);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    std::string ignored;
    const bool ready_seen = test::text_until_closed(ready[0], &ignored);
    ::close(ready[0]);
    if (!ready_seen) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
      FAIL() << "the holder did not take the lock within 60 s";
    }
    bool read_ok = false;
    const pid_t reader = run_child("pf_list_lock_wait", [&] { return k.read(); });
    // The reader waits: stopped at the lock, or pausing between its looks.
    bool stopped = false;
    const bool waits = test::true_within(
        std::chrono::seconds(60),
        [&] {
          int status = 0;
          if (::waitpid(reader, &status, WUNTRACED | WNOHANG) == reader) {
            stopped = WIFSTOPPED(status);
            if (!stopped) read_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            return true;
          }
          const long call = test::blocked_syscall(reader);
          return call == SYS_nanosleep || call == SYS_clock_nanosleep;
        },
        std::chrono::milliseconds(2));
    EXPECT_TRUE(waits) << "the read neither waited for the holder nor ended within 60 s";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    if (stopped) {
      read_ok = go_on(reader, "the read");
    } else {
      int status = 0;
      if (ended_within(reader, "the read once the holder was gone", &status))
        read_ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    if (read_ok) {
      EXPECT_EQ(in_module(k), (std::set<int>{kA, kB})) << "answered with the killed writer's entry";
      EXPECT_FALSE(exists(mark(k)));
    } else {
      EXPECT_TRUE(regular(mark(k)));
    }
  }
}

// A live change in a child: it holds list's lock with its mark, runs
// in_hold, and once let go runs put_back and ends its hold (its mark
// removed). Once started, the child is inside its hold.
struct LiveChange {
  pid_t pid = -1;
  int let_go = -1;  // closing it lets the change go on
  // Lets the change end its hold: true when it ended cleanly.
  bool finish() {
    ::close(let_go);
    int st = 0;
    return ended_within(pid, "the live change once let go", &st) && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
};

LiveChange start_live_change(const std::string& list, const std::string& mark_path,
                             const std::function<bool()>& in_hold, const std::function<bool()>& put_back) {
  int ready[2], let_go[2];
  if (::pipe(ready) != 0 || ::pipe(let_go) != 0) return {};
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(let_go[1]);
    const PfListLock lock(list);
    if (!lock.held() || pf_list_mark(list) != 0) ::_exit(1);
    if (in_hold && !in_hold()) ::_exit(2);
    ::close(ready[1]);
    char c;
    while (::read(let_go[0], &c, 1) > 0) {
    }
    if (put_back && !put_back()) ::_exit(3);
    ::unlink(mark_path.c_str());  // as the hold ends (no destructor runs)
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(let_go[0]);
  std::string ignored;
  if (!test::text_until_closed(ready[0], &ignored)) ADD_FAILURE() << "the live change did not begin within 60 s";
  ::close(ready[0]);
  return {holder, let_go[1]};
}

// A live change holds the list's lock with its own mark (a steady editor
// does so nearly all the time). A read's preparation (making sure the
// module's list is loaded) must not wait for that holder as a mend would:
// the read itself waits for writers, counts no pass while the mark is
// left, and answers once the change is through.
// in_hold, when given, is the change's step inside its hold (its undo,
// put_back, runs before the hold ends).
void expect_read_waits_for_live_change(const std::string& list, const std::string& mark_path,
                                       const std::function<bool()>& read,
                                       const std::function<bool()>& in_hold = nullptr,
                                       const std::function<bool()>& put_back = nullptr) {
  LiveChange change = start_live_change(list, mark_path, in_hold, put_back);
  ASSERT_GT(change.pid, 0);
  const pid_t reader = run_child("pf_list_lock_wait", [&] {
    ::close(change.let_go);  // else the holder never sees its end
    const bool ok = read();
    if (!ok) std::fprintf(stderr, "read failed: %s\n", std::strerror(errno));
    return ok;
  });
  // Seen waiting between its looks (the read's own wait), never stopped
  // where a lock take begins to wait, nor ended before the change.
  bool stopped = false, ended = false, waiting = false;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stopped && !ended && !waiting) {
    const pid_t r = ::waitpid(reader, &status, WUNTRACED | WNOHANG);
    if (r == reader) {
      stopped = WIFSTOPPED(status);
      ended = !stopped;
      break;
    }
    const long call = test::blocked_syscall(reader);
    waiting = call == SYS_nanosleep || call == SYS_clock_nanosleep;
    if (!waiting && std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the read neither waited between its looks, stopped nor ended within 60 s";
      ::kill(reader, SIGKILL);
      ::waitpid(reader, nullptr, 0);
      change.finish();
      return;
    }
    if (!waiting) ::usleep(2000);
  }
  EXPECT_TRUE(change.finish()) << "the change failed";
  if (stopped) {
    ADD_FAILURE() << "the read's preparation waited for the live change's lock";
    go_on(reader, "the read");
    return;
  }
  EXPECT_FALSE(ended) << "the read ended beside the live change, status " << status;
  if (!ended) {
    EXPECT_TRUE(ended_within(reader, "the read once the change was through", &status) && WIFEXITED(status) &&
                WEXITSTATUS(status) == 0)
        << "the read failed once the change was through, status " << status;
  }
  EXPECT_FALSE(exists(mark_path));
}

TEST_F(ListMendCaseTest, AReadsPreparationNeverWaitsForALiveChange) {
  for (const Kind& k : kinds_) {
    const std::string file = k.file;
    if (file != "acl_kill" && file != "acl_setuid" && file != "acl_fgroup" && file != "rb_user_role.profile")
      continue;
    SCOPED_TRACE(file);
    fresh(k);
    ASSERT_FALSE(HasFatalFailure());
    expect_read_waits_for_live_change(data(k.file), mark(k), k.read);
  }
}

// The same for the reads of the lists no kind above reads through the
// shared read: the security categories and users, and the agent's reply of
// a user's route set. Each list is loaded first (an empty module's refill
// waits for the lock by design).
TEST_F(ListMendCaseTest, TheOtherReadsPreparationNeverWaitsForALiveChange) {
  fresh_users();
  write_file(mls_cat_path(), bytes_of(mcdb_root_entry()) + bytes_of(mcdb_sysadmins_entry()), 0444);
  Kind sets = kinds_[3];
  ASSERT_STREQ(sets.file, "alsvc_user");
  fresh(sets);
  ASSERT_FALSE(HasFatalFailure());
  const struct {
    const char* what;
    std::string list;
    std::function<bool()> read;
  } reads[] = {
      {"categories", mls_cat_path(),
       [] {
         std::vector<MlsCategoryEntry> v;
         return mcdb_get_all(v, 0) >= 0;
       }},
      {"security users", mls_user_path(),
       [] {
         std::vector<MlsUserEntry> v;
         return mudb_get_kernel(v, 0) >= 0;
       }},
      {"route set reply", data(sets.file),
       [] { return agent_command(do_get_iprac_user, 1171, std::string(kNames[kA]) + "\n"); }},
  };
  for (const auto& r : reads) {
    SCOPED_TRACE(r.what);
    ASSERT_TRUE(r.read()) << "errno " << errno;
    expect_read_waits_for_live_change(r.list, pf_list_mark_path(r.list), r.read);
  }
}

// A replacement empties the module's list first and fills it again under
// its hold, which may outlast a writer's wait for the lock (a long list on
// a loaded machine). A read's preparation that finds the list empty then
// must wait as a read waits for writers, not as a writer (which gives up
// and fails the read), and answers the list once the change is through.
TEST_F(ListMendCaseTest, AReadBesideAReplacementsEmptiedListWaitsForIt) {
  const Kind& k = kinds_[0];
  ASSERT_STREQ(k.file, "acl_kill");
  fresh(k);
  ASSERT_FALSE(HasFatalFailure());
  expect_read_waits_for_live_change(
      data(k.file), mark(k),
      [] {
        std::vector<KillAclEntry> v;
        int n = 0;
        return kacl_get_list(&v, &n) == 0 && n == 2;
      },
      [] { return _sys_clear_kacl() == 0; }, [] { return kacl_load() == 0; });
}

// A live change of kind k holds the list's lock with its mark and has
// changed the module's list (uncommitted) while read, started first, is
// stopped before its first module call of the entry; the read goes on and
// the change then fails its save and puts the list back. read must answer
// the committed version (true), never the change's, nor parts of two.
void expect_read_skips_live_change(const std::string& list, const std::string& mark_path,
                                   const std::function<bool()>& uncommitted, const std::function<bool()>& put_back,
                                   const std::function<bool()>& read) {
  const pid_t reader = run_child("policy_entry_read", read);
  bool done = false;
  ASSERT_TRUE(stopped_or_done(reader, &done)) << "the read never came to the entry";
  LiveChange change = start_live_change(list, mark_path, uncommitted, put_back);
  ASSERT_GT(change.pid, 0);
  ::kill(reader, SIGCONT);
  // The read ends (it answered the change's entry, or failed) or is seen
  // waiting for the change.
  bool ended = false, waiting = false;
  int status = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended && !waiting) {
    if (::waitpid(reader, &status, WNOHANG) == reader) {
      ended = true;
      break;
    }
    const long call = test::blocked_syscall(reader);
    waiting = call == SYS_nanosleep || call == SYS_clock_nanosleep;
    if (!waiting && std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the read neither waited for the live change nor ended within 60 s";
      ::kill(reader, SIGKILL);
      ::waitpid(reader, nullptr, 0);
      change.finish();
      return;
    }
    if (!waiting) ::usleep(2000);
  }
  EXPECT_TRUE(change.finish()) << "the change failed";
  if (!ended) {
    ASSERT_TRUE(ended_within(reader, "the read once the change was through", &status));
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the read answered the live change's entry, or failed, status " << status;
  EXPECT_FALSE(exists(mark_path));
}

// Reads whose module calls come after their one look for a mark: one file
// group whole (a tool's listing of it: its header, then its rules and
// members) and the allowed commands (their reply and the tool's listing).
TEST_F(ListMendCaseTest, AnEntrysReadNeverAnswersALiveChangesEntry) {
  {
    const Kind& k = kinds_[2];
    ASSERT_STREQ(k.file, "acl_fgroup");
    SCOPED_TRACE(k.file);
    fresh(k);
    ASSERT_FALSE(HasFatalFailure());
    std::vector<FileGroupEntry> list;
    int n = 0;
    ASSERT_EQ(fgroup_get_list(&list, &n), 0);
    int id = 0;
    for (const FileGroupEntry& g : list)
      if (std::strcmp(g.name, kNames[kA]) == 0) id = g.id;
    ASSERT_GT(id, 0);
    // The change renames the group in the module.
    FileGroupEntry held{};
    std::vector<FileAclRule> rules;
    std::vector<FileGroupMember> members;
    expect_read_skips_live_change(
        data(k.file), mark(k),
        [&] {
          held.id = id;
          if (fgroup_get(&held, &rules, &members) != 0) return false;
          FileGroupEntry renamed = held;
          std::snprintf(renamed.name, sizeof renamed.name, "%s", kNames[kX]);
          return fgroup_set(&renamed, rules.data(), members.data(), kFgroupReplace) > 0;
        },
        [&] { return fgroup_set(&held, rules.data(), members.data(), kFgroupReplace) > 0; },
        [&] {
          FileGroupEntry h{};
          h.id = id;
          std::vector<FileAclRule> r;
          std::vector<FileGroupMember> m;
          if (fgroup_get(&h, &r, &m) != 0) {
            std::fprintf(stderr, "read failed: %s\n", std::strerror(errno));
            return false;
          }
          if (std::strcmp(h.name, kNames[kA]) == 0) return true;
          std::fprintf(stderr, "read answered '%s'\n", h.name);
          return false;
        });
  }
  {
    const Kind& k = kinds_[4];
    ASSERT_STREQ(k.file, "permitcmd_file");
    SCOPED_TRACE(k.file);
    fresh(k);
    ASSERT_FALSE(HasFatalFailure());
    // The change gives the module the list with X.
    AllowedCommandList before{};
    expect_read_skips_live_change(
        data(k.file), mark(k),
        [&] {
          const int n = _sys_get_permitcmd(before.entry, kPermitCmdMax);
          if (n < 0) return false;
          before.count = n;
          AllowedCommandList with_x = before;
          AllowedCommandEntry& e = with_x.entry[with_x.count++];
          e = AllowedCommandEntry{};
          std::snprintf(e.path, sizeof e.path, "/usr/bin/%s", kNames[kX]);
          e.exec_role = 1;
          return _sys_load_permitcmd(with_x.entry, with_x.count) == 0;
        },
        [&] { return _sys_load_permitcmd(before.entry, before.count) == 0; },
        [&] {
          AllowedCommandList l{};
          if (permitcmd_read(&l) != 0) {
            std::fprintf(stderr, "read failed: %s\n", std::strerror(errno));
            return false;
          }
          for (int i = 0; i < l.count; ++i)
            if (std::strstr(l.entry[i].path, kNames[kX]) != nullptr) {
              std::fprintf(stderr, "read answered '%s'\n", l.entry[i].path);
              return false;
            }
          return l.count == 2;
        });
  }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// ---- the way out: what changes after the kill and before the next command --

// After a writer is killed (its mark, or the file policy's journal, left),
// something outside the agent changes before the next command comes.
enum After { kHandEdit, kMemberGone, kDamagedAfter, kTurnFifo, kLockFifo, kAfterCount };
const char* const kAfterNames[] = {"hand edit", "member path gone", "damaged file", "FIFO at the readers' turn",
                                   "FIFO at the lock"};

const std::string kAnyRead = "R|0|||0||4|0||\n";

class WayOutTest : public ListMendCaseTest {
 protected:
  // The whole new content of a list through the agent: A and Z.
  bool whole_replacement(const Kind& k) {
    const std::string f = k.file;
    if (f == "acl_kill") {
      const auto line = [](int i) { return "K|/usr/bin/" + std::string(kNames[i]) + "|0|1\n"; };
      return agent_command(do_dp_tset_kacl, 5057, "2\n" + line(kA) + line(kZ));
    }
    if (f == "acl_setuid") {
      const auto line = [this](int i) { return "S|" + fx_.kv_path("bin", kNames[i]) + "|1\n"; };
      return agent_command(do_dp_tset_spacl, 5062, "2\n" + line(kA) + line(kZ));
    }
    return agent_command(do_dp_tset_facl, 5052,
                         "G|0|0|" + std::string(kNames[kA]) + "|0|1|1\n" + kAnyRead + "G|0|0|" + kNames[kZ] +
                             "|0|1|1\n" + kAnyRead);
  }

  // The kinds with a whole replacement, and the file policy's store killed
  // (its journal left) beside their library change.
  std::vector<std::pair<const Kind*, Via>> ways() {
    std::vector<std::pair<const Kind*, Via>> out;
    for (const Kind& k : kinds_) {
      const std::string f = k.file;
      if (f != "acl_kill" && f != "acl_setuid" && f != "acl_fgroup") continue;
      out.push_back({&k, Via{"library", k.change}});
      if (f == "acl_fgroup")
        out.push_back({&k, Via{"file policy store", [](int i) {
                                 std::string text;
                                 for (int e : {kA, kB, i})
                                   text += "G|0|0|" + std::string(kNames[e]) + "|0|1|1\n" + kAnyRead;
                                 return agent_command(do_dp_tset_facl, 5052, text);
                               }}});
    }
    return out;
  }

  // One round: A and B committed (and Y with a member for the file
  // groups), text_a the file as it was with A alone; the change of X
  // killed at step; then after; then the commands in their fixed order.
  // False when the change ran to its end.
  bool round(const Kind& k, const Via& via, int step, After after) {
    const std::string where = std::string(k.file) + " (" + via.name + ") killed at step " + std::to_string(step) +
                              ", then " + kAfterNames[after];
    SCOPED_TRACE(where);
    const std::string f = k.file;
    kmod_->reset();
    for (const std::string& n : {f, "." + f + "_bak", "." + f + ".kvtmp", "." + f + "_lock", "." + f + "_lock_read"})
      remove_any(data(n));
    remove_any(mark(k));
    fresh_users();
    if (!k.change(kA)) {
      ADD_FAILURE() << "A, errno " << errno;
      return false;
    }
    const std::string text_a = read_file(data(f));
    if (!k.change(kB)) {
      ADD_FAILURE() << "B, errno " << errno;
      return false;
    }
    const std::string member = fx_.kv_path("bin", "zqmemb");
    const bool grouped = f == "acl_fgroup" && after == kMemberGone;
    if (grouped && committed_group_of(member) <= 0) {
      ADD_FAILURE() << "Y, errno " << errno;
      return false;
    }
    const bool killed = test::killed_at_step(step, [&] { return via.change(kX); });
    const auto after_kill = in_file(k);
    const bool x_committed = after_kill && after_kill->contains(kX);
    const bool marked = regular(mark(k)) || exists(data(".file_policy_change"));
    switch (after) {
      case kHandEdit: write_file(data(f), text_a, 0444); break;
      case kMemberGone:
        if (grouped) ::unlink(member.c_str());
        break;
      case kDamagedAfter: write_file(data(f), read_file(data(f)) + "[garbage\n", 0444); break;
      case kTurnFifo:
      case kLockFifo: {
        const std::string name = data("." + f + (after == kTurnFifo ? "_lock_read" : "_lock"));
        remove_any(name);
        EXPECT_EQ(::mkfifo(name.c_str(), 0600), 0) << name;
        break;
      }
      default: break;
    }
    // Nothing committed or hand-written lost, no never-answered change in
    // one of module and file only, after each command.
    const auto sound = [&](const char* what, bool ok) {
      SCOPED_TRACE(what);
      auto file = in_file(k);
      // The group whose member is gone is left out of the module, as a
      // start leaves it out.
      std::set<int> held = in_module(k);
      if (file && after == kMemberGone) file->erase(kY);
      if (after == kMemberGone) held.erase(kY);
      if (!file) {
        ADD_FAILURE() << "the file is no regular file";
        return;
      }
      if (!x_committed) {
        EXPECT_FALSE(file->contains(kX)) << "the never-answered change reached the file";
      }
      // Without a record left, the module is the list's master: a hand
      // edit beside the running agent is no file it follows.
      const bool master = after == kHandEdit && !marked;
      if (ok && after != kDamagedAfter && !master) {
        EXPECT_EQ(held, *file) << "answered with the module not the file's list";
      }
      if (!ok && held != *file && !master) {
        EXPECT_TRUE(regular(mark(k)) || after == kDamagedAfter) << "the mark went with the list unmended";
      }
      EXPECT_TRUE(file->contains(kA)) << "a committed entry is lost";
      if (after == kHandEdit && marked) {
        EXPECT_FALSE(file->contains(kB)) << "the hand edit is lost";
      } else if (!master) {
        EXPECT_TRUE(file->contains(kB)) << "a committed entry is lost";
      }
    };
    const bool fifo = after == kTurnFifo || after == kLockFifo;
    const bool read1 = k.read();
    sound("the read", read1);
    if (fifo || after == kHandEdit) {
      EXPECT_TRUE(read1) << "the read failed, errno " << errno;
    }
    const bool change = k.change(kZ);
    sound("the one-entry change", change);
    if (fifo || after == kHandEdit) {
      EXPECT_TRUE(change) << "the one-entry change failed, errno " << errno;
    }
    // The way out: the whole new content goes through, whatever came before.
    EXPECT_TRUE(whole_replacement(k)) << "the whole replacement was refused";
    auto file = in_file(k);
    EXPECT_EQ(file, (std::set<int>{kA, kZ})) << "after the whole replacement";
    EXPECT_EQ(in_module(k), (std::set<int>{kA, kZ})) << "after the whole replacement";
    EXPECT_FALSE(exists(mark(k))) << "the whole replacement left the mark";
    EXPECT_TRUE(kmod_mend_lists() == 0) << "the restart's mend failed, errno " << errno;
    EXPECT_TRUE(k.read()) << "the read after failed, errno " << errno;
    file = in_file(k);
    EXPECT_TRUE(file.has_value() && in_module(k) == *file) << "the read after";
    remove_any(data("." + f + "_lock_read"));
    remove_any(data("." + f + "_lock"));
    return killed;
  }
};

// Every kill step (at the loop's stride), a change after it (the next in
// turn from where the seed starts; KV_MEND_LOOP_ROUNDS of them per step,
// every one from 5 on): the way out is there, and nothing committed or
// written by hand is lost on it. One test per way (list and writer), side
// by side under ctest; the way's cases come from the seed and its place.
const char* const kWayNames[] = {"acl_kill", "acl_setuid", "acl_fgroup", "acl_fgroup_file_policy_store"};
constexpr int kWayCount = static_cast<int>(std::size(kWayNames));

class WayOutEachWay : public WayOutTest, public ::testing::WithParamInterface<int> {};

TEST_P(WayOutEachWay, EveryKillThenAnOutsideChangeLeavesAWayOut) {
  const auto all = ways();
  ASSERT_EQ(all.size(), static_cast<size_t>(kWayCount));
  const auto& [k, via] = all[static_cast<size_t>(GetParam())];
  std::string way = k->file;
  if (std::string(via.name) != "library") way += std::string("_") + via.name;
  std::replace(way.begin(), way.end(), ' ', '_');
  ASSERT_EQ(way, kWayNames[GetParam()]);
  std::seed_seq seq{test::loop_seed("KV_MEND_LOOP_SEED"), static_cast<unsigned>(GetParam())};
  std::mt19937 rng(seq);
  const int stride = std::max(1, env_int("KV_MEND_LOOP_STRIDE", 10));
  const int rounds = std::clamp(env_int("KV_MEND_LOOP_ROUNDS", 1), 1, static_cast<int>(kAfterCount));
  const int first = 1 + static_cast<int>(rng() % static_cast<unsigned>(stride));
  int turn = static_cast<int>(rng() % kAfterCount);
  for (int step = first; step < 200; step += stride) {
    bool killed = false;
    for (int r = 0; r < rounds; ++r) {
      killed = round(*k, via, step, static_cast<After>(turn++ % kAfterCount)) || killed;
      if (HasFatalFailure()) return;
    }
    if (!killed) break;
  }
}

INSTANTIATE_TEST_SUITE_P(EachWay, WayOutEachWay, ::testing::Range(0, kWayCount),
                         [](const ::testing::TestParamInfo<int>& info) { return kWayNames[info.param]; });

// A killed file group writer's mark, then a committed group's member path
// removed: the delete of that group and the whole file policy each go
// through, and the read after answers.
TEST_F(WayOutTest, AGroupWhoseMemberIsGoneCanBeDeletedAndReplaced) {
  const Kind& k = kinds_[2];
  ASSERT_STREQ(k.file, "acl_fgroup");
  fresh(k);
  ASSERT_FALSE(HasFatalFailure());
  // The mend must set Y back, which the module refuses.
  const int id2 = killed_rename_of_a_group_whose_member_is_gone(k);
  ASSERT_GT(id2, 0);
  EXPECT_TRUE(agent_command(do_del_fgroup, 1015,
                            "G|0|" + std::to_string(id2) + "|" + kNames[kY] + "|1|1|1\n"));
  EXPECT_TRUE(agent_command(do_dp_tset_facl, 5052, "G|0|0|" + std::string(kNames[kZ]) + "|0|1|1\n" + kAnyRead));
  EXPECT_TRUE(k.read());
  const auto file = in_file(k);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, (std::set<int>{kZ}));
  EXPECT_EQ(in_module(k), *file);
  EXPECT_FALSE(exists(mark(k)));
}

// A killed setuid writer's mark, then acl_setuid damaged by hand: a whole
// list of one entry goes through, and the entry read answers it.
TEST_F(WayOutTest, ADamagedSetuidListIsReplacedWhole) {
  const Kind& k = kinds_[1];
  ASSERT_STREQ(k.file, "acl_setuid");
  killed_after_module_call(k);
  ASSERT_FALSE(HasFatalFailure());
  write_file(data(k.file), read_file(data(k.file)) + "[garbage\n", 0444);
  const std::string path = fx_.kv_path("bin", kNames[kZ]);
  EXPECT_TRUE(agent_command(do_dp_tset_spacl, 5062, "1\nS|" + path + "|1\n"));
  std::string reply;
  EXPECT_TRUE(agent_command(do_get_spacl_entry, 1041, "", &reply));
  EXPECT_NE(reply.find(path), std::string::npos) << reply;
  EXPECT_EQ(reply.find(kNames[kA]), std::string::npos) << reply;
  EXPECT_EQ(read_file(data(k.file)), "1:" + path + "\n");
  EXPECT_FALSE(exists(mark(k)));
}

// Also of a count of 0, and the clear of the whole list, for both lists
// the frame replaces.
TEST_F(WayOutTest, ADamagedListIsClearedWhole) {
  const struct {
    int kind;
    CommandHandler handler;
    int id;
    const char* payload;
  } cases[] = {
      {0, do_dp_tset_kacl, 5057, "0\n"},
      {0, do_del_all_kacl, 1035, ""},
      {1, do_dp_tset_spacl, 5062, "0\n"},
      {1, do_del_all_spacl, 1045, ""},
  };
  for (const auto& c : cases) {
    const Kind& k = kinds_[static_cast<size_t>(c.kind)];
    SCOPED_TRACE(std::string(k.file) + " " + std::to_string(c.id));
    killed_after_module_call(k);
    ASSERT_FALSE(HasFatalFailure());
    write_file(data(k.file), read_file(data(k.file)) + "[garbage\n", 0444);
    EXPECT_TRUE(agent_command(c.handler, c.id, c.payload));
    EXPECT_TRUE(in_module(k).empty());
    EXPECT_EQ(read_file(data(k.file)), "");
    EXPECT_FALSE(exists(mark(k)));
    EXPECT_TRUE(k.read());
  }
}

// The whole stores of the lists (a distribution of the whole list or
// policy, of a count of 0, of nothing; the clears of the whole list) beside
// a damaged file, a killed writer's mark beside it, or a mark whose mend's
// module step is refused: each brings the whole new content and goes
// through. Module and file then hold the new list,
// the mark is gone, and a replacement of cmd_file kept the previous file
// as its backup.
TEST_F(WayOutTest, AWholeListStoreGoesThroughAnyStateItFinds) {
  const auto permit_line = [this](int i) { return fx_.kv_path("bin", kNames[i]) + "|1|0|0|0\n"; };
  const auto rst_line = [](int i) { return std::string(kNames[i]) + "|1\n"; };
  const auto kill_line = [](int i) { return "K|/usr/bin/" + std::string(kNames[i]) + "|0|1\n"; };
  const auto setuid_line = [this](int i) { return "S|" + fx_.kv_path("bin", kNames[i]) + "|1\n"; };
  const auto group_block = [](int i) { return "G|0|0|" + std::string(kNames[i]) + "|0|1|1\n" + kAnyRead; };
  const struct Store {
    int kind;
    const char* what;
    std::function<bool()> run;
    std::set<int> after;
    bool backup_previous;  // the previous file becomes the backup
  } stores[] = {
      {0, "5057 whole", [&] { return agent_command(do_dp_tset_kacl, 5057, "2\n" + kill_line(kA) + kill_line(kZ)); },
       {kA, kZ}, false},
      {0, "5057 count 0", [] { return agent_command(do_dp_tset_kacl, 5057, "0\n"); }, {}, false},
      {0, "1035", [] { return agent_command(do_del_all_kacl, 1035, ""); }, {}, false},
      {1, "5062 whole", [&] { return agent_command(do_dp_tset_spacl, 5062, "2\n" + setuid_line(kA) + setuid_line(kZ)); },
       {kA, kZ}, false},
      {1, "5062 count 0", [] { return agent_command(do_dp_tset_spacl, 5062, "0\n"); }, {}, false},
      {1, "1045", [] { return agent_command(do_del_all_spacl, 1045, ""); }, {}, false},
      {2, "5052 whole", [&] { return agent_command(do_dp_tset_facl, 5052, group_block(kA) + group_block(kZ)); },
       {kA, kZ}, false},
      {2, "1016", [] { return agent_command(do_del_all_fgroup, 1016, ""); }, {}, false},
      {4, "5072 whole", [&] { return agent_command(do_dp_tset_permitcmd, 5072, "2\n" + permit_line(kA) + permit_line(kZ)); },
       {kA, kZ}, false},
      {4, "5072 count 0", [] { return agent_command(do_dp_tset_permitcmd, 5072, "0\n"); }, {}, false},
      {4, "5072 empty", [] { return agent_command(do_dp_tset_permitcmd, 5072, ""); }, {}, false},
      {4, "1155", [] { return agent_command(do_del_permitcmd_all, 1155, ""); }, {}, false},
      {5, "5077 whole", [&] { return agent_command(do_dp_tset_rstcmd, 5077, "2\n" + rst_line(kA) + rst_line(kZ)); },
       {kA, kZ}, true},
      {5, "5077 count 0", [] { return agent_command(do_dp_tset_rstcmd, 5077, "0\n"); }, {}, true},
      {5, "5077 empty", [] { return agent_command(do_dp_tset_rstcmd, 5077, ""); }, {}, true},
      {5, "the list tool's clear", [] { return cmddb_clear() == 0; }, {}, false},
      {6, "the list tool's clear", [] { return sudb_clear() == 0; }, {}, false},
  };
  enum Start { kDamagedAlone, kMarkAndDamaged, kMarkAndMendRefused };
  const char* const kStartNames[] = {"a damaged file", "a killed writer's mark and a damaged file",
                                     "a killed writer's mark whose mend's module step is refused"};
  for (const Store& s : stores) {
    const Kind& k = kinds_[static_cast<size_t>(s.kind)];
    for (const Start start : {kDamagedAlone, kMarkAndDamaged, kMarkAndMendRefused}) {
      // The file groups' mend and their store make the same module calls:
      // one refused there refuses the store's own step, which changes
      // nothing.
      if (start == kMarkAndMendRefused && s.kind == 2) continue;
      SCOPED_TRACE(std::string(k.file) + ", " + s.what + ", beside " + kStartNames[start]);
      if (start == kDamagedAlone)
        fresh(k);
      else
        killed_after_module_call(k);
      ASSERT_FALSE(HasFatalFailure());
      // The mend's load of the file's list (the list's last module call).
      if (start == kMarkAndMendRefused)
        kmod_->fail_next(k.mend_ops.back(), EIO);
      else
        make_hostile(k, kDamaged);
      const std::string previous = read_file(data(k.file));
      EXPECT_TRUE(s.run()) << "the whole store was refused, errno " << errno;
      EXPECT_EQ(kmod_->status().find("fail next op"), std::string::npos) << "the mend never asked the module";
      EXPECT_EQ(in_module(k), s.after);
      EXPECT_EQ(in_file(k), std::optional(s.after));
      EXPECT_FALSE(exists(mark(k))) << "the whole store left the mark";
      if (s.backup_previous) {
        EXPECT_EQ(read_file(data(std::string(".") + k.file + "_bak")), previous) << "the backup";
      }
      EXPECT_TRUE(k.read()) << "the read after, errno " << errno;
    }
  }
}

// A journal a killed store of the whole file policy left, then acl_file
// written by hand: the next read keeps it byte for byte.
TEST_F(WayOutTest, AJournalNeverPutsBackOverAHandWrittenFile) {
  const std::string acl = fx_.kv_path("bin", kNames[kA]);
  const std::string acl2 = fx_.kv_path("bin", kNames[kB]);
  const std::string block = "F|0|" + acl + "|1|0|0|1\n" + kAnyRead;
  ASSERT_TRUE(agent_command(do_dp_tset_facl, 5052, block));
  const std::string hand = read_file(data("acl_file"));
  ASSERT_NE(hand.find(acl), std::string::npos);
  ASSERT_TRUE(agent_command(do_dp_tset_facl, 5052, block + "F|0|" + acl2 + "|1|0|0|1\n" + kAnyRead));
  const std::string before = read_file(data("acl_file"));
  const std::string later = fx_.kv_path("bin", kNames[kX]);
  bool journal = false;
  for (int step = 1; step < 200 && !journal; ++step) {
    if (!test::killed_at_step(step, [&] {
          return agent_command(do_dp_tset_facl, 5052, "F|0|" + later + "|1|0|0|1\n" + kAnyRead);
        }))
      break;
    journal = exists(data(".file_policy_change"));
  }
  ASSERT_TRUE(journal) << "no step left the journal";
  ::unlink(data("acl_file").c_str());
  write_file(data("acl_file"), hand, 0444);
  std::vector<FileAclEntry> v;
  int n = 0;
  EXPECT_EQ(facl_get_list(&v, &n), 0) << errno;
  EXPECT_EQ(read_file(data("acl_file")), hand);
  EXPECT_FALSE(exists(data(".file_policy_change")));
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::string(v[0].path), acl);
  (void)before;
}

// A FIFO, a link or an empty directory at a name the file policy's
// record owns: the next read and the next store of the whole file policy
// go through, and the name goes.
TEST_F(WayOutTest, ANonRegularObjectAtARecordsNameNeverBlocksTheFilePolicy) {
  const std::string acl = fx_.kv_path("bin", kNames[kA]);
  const std::string block = "F|0|" + acl + "|1|0|0|1\n" + kAnyRead;
  for (const char* name : {".file_policy_change", ".acl_file_after", ".acl_file_after_prev", ".acl_file_before",
                           ".acl_fgroup_before_none"}) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::string p = data(name);
      SCOPED_TRACE(std::string(name) + " " + std::to_string(kind));
      remove_any(p);
      const int made = kind == 0   ? ::mkfifo(p.c_str(), 0600)
                       : kind == 1 ? ::mkdir(p.c_str(), 0700)
                                   : ::symlink(data("acl_file").c_str(), p.c_str());
      ASSERT_EQ(made, 0);
      std::vector<FileAclEntry> v;
      int n = 0;
      EXPECT_EQ(facl_get_list(&v, &n), 0) << errno;
      EXPECT_TRUE(agent_command(do_dp_tset_facl, 5052, block));
      EXPECT_NE(read_file(data("acl_file")).find(acl), std::string::npos);
      EXPECT_FALSE(exists(p)) << "the name is still there";
      remove_any(p);
    }
  }
}

// A FIFO, a directory or a link at a list's readers' turn name, or at its
// lock name: the list is read all the same.
TEST_F(WayOutTest, ANonRegularObjectAtTheTurnOrLockNameNeverFailsReads) {
  const Kind& k = kinds_[1];
  ASSERT_STREQ(k.file, "acl_setuid");
  for (const char* name : {".acl_setuid_lock_read", ".acl_setuid_lock"}) {
    for (int kind = 0; kind < 3; ++kind) {
      const std::string p = data(name);
      SCOPED_TRACE(std::string(name) + " " + std::to_string(kind));
      fresh(k);
      ASSERT_FALSE(HasFatalFailure());
      remove_any(p);
      const int made = kind == 0   ? ::mkfifo(p.c_str(), 0600)
                       : kind == 1 ? ::mkdir(p.c_str(), 0700)
                                   : ::symlink(data("acl_setuid").c_str(), p.c_str());
      ASSERT_EQ(made, 0);
      std::string reply;
      EXPECT_TRUE(agent_command(do_get_spacl_entry, 1041, "", &reply));
      EXPECT_NE(reply.find(kNames[kA]), std::string::npos) << reply;
      EXPECT_TRUE(k.change(kZ));
      EXPECT_TRUE(regular(p)) << "the name is still no regular file";
      remove_any(p);
    }
  }
}

}  // namespace
}  // namespace kv
