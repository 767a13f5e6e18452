// Policy reads beside writers: every reply is one version that was
// committed, never one a killed writer left half-made, and every reader
// finishes beside a busy editor.
//
// Seeded and deterministic through the seams (a reader stopped inside its
// pass, a writer killed at its N-th step). CI runs a few rounds and kills
// at every third step; KV_TEST_READ_ROUNDS=3 or more runs more rounds and
// kills at every step. KV_TEST_READ_SEED picks the policies and the steps CI
// kills at (else KV_TEST_SEED, else the commit's; printed),
// KV_TEST_READ_ENTRIES sizes the busy-editor list, KV_TEST_READ_CASE runs one
// killed-writer case by its name.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/pf.h"
#include "kv/pgroup.h"
#include "kv/policy_list.h"
#include "kv/seams.h"
#include "loop_seed.h"
#include "overtaken_read.h"
#include "policy/dp_facl_cmds.h"
#include "policy/facl_cmds.h"
#include "policy/fgroup_cmds.h"
#include "policy/kill_cmds.h"
#include "policy/policy_lines.h"
#include "policy/polgrp_cmds.h"
#include "policy/rbac_cmds.h"
#include "policy/setuid_cmds.h"
#include "policy_env.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

constexpr int kGetPolgrpEntry = 1001, kGetFaclEntry = 1021, kAddFacl = 1023, kDelFacl = 1025;
constexpr int kAddFgroup = 1013, kDelFgroup = 1015;
constexpr int kGetSpacl = 1041, kAddSpacl = 1042, kGetKacl = 1031, kAddKacl = 1032;
constexpr int kGetRbac = 380, kAddRbac = 381, kDelRbac = 383;
constexpr int kDpGetFacl = 5051, kDpSetFacl = 5052, kDpSetSpacl = 5062, kDpSetKacl = 5057;

const std::string kAnyRead = "R|0|||0||4|0||\n";

int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}
int rounds() { return std::max(1, env_int("KV_TEST_READ_ROUNDS", 2)); }

// A reply without its rule lines.
std::string entry_lines(const std::string& reply) {
  std::string out;
  for (const std::string& line : test::lines_of(reply))
    if (line.rfind("R|", 0) != 0) out += line + "\n";
  return out;
}

class PolicyReads : public test::PolicyTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test_seams_built());
    dir_ = fx_.base() + "/files";
    ::mkdir(dir_.c_str(), 0755);
  }
  std::string file(int i) {
    const std::string p = dir_ + "/f" + std::to_string(i);
    if (::access(p.c_str(), F_OK) != 0) write_file(p, "x");
    return p;
  }

  // A whole file policy drawn from rng: policy groups with ids and names of
  // their own, file groups and file ACLs filed under them.
  std::string random_policy(std::mt19937& rng, int tag) {
    std::string out;
    std::vector<int> ids = {0};
    const int pgroups = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < pgroups; ++i) {
      const int id = 2 + static_cast<int>(rng() % 30);
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      ids.push_back(id);
      out += "P|0|" + std::to_string(id) + "|p" + std::to_string(tag) + "_" + std::to_string(id) + "|0|0|0|0\n";
    }
    const int groups = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < groups; ++i)
      out += "G|" + std::to_string(ids[rng() % ids.size()]) + "|0|g" + std::to_string(tag) + "_" +
             std::to_string(i) + "|0|1|1\n" + kAnyRead;
    const int acls = 1 + static_cast<int>(rng() % 6);
    std::set<int> used;
    for (int i = 0; i < acls; ++i) {
      const int f = static_cast<int>(rng() % 12);
      if (!used.insert(f).second) continue;
      out += "F|" + std::to_string(ids[rng() % ids.size()]) + "|" + file(f) + "|1|0|0|1\n" + kAnyRead;
    }
    return out;
  }


  // A read (handler, no request) in a child that stops itself at stop; while
  // it is stopped, change runs; then the read goes on. Its reply, or nullopt
  // when it did not stop or no whole reply came within the console's
  // time-out.
  std::optional<test::ConsoleReply> read_beside(const char* stop, CommandHandler handler, int id,
                                                const std::function<void()>& change) {
    const pid_t reader = handler_stopped_at(stop, handler, id);
    if (reader < 0) {
      ADD_FAILURE() << "the reader did not stop at " << stop;
      return std::nullopt;
    }
    change();
    ::kill(reader, SIGCONT);
    test::ConsoleReply reply = pair_.console->read_reply();
    // A reader still waiting on the console long after its last read fails
    // the test instead of holding it.
    int st = 0;
    if (!test::ended_within(reader, 60000, &st)) {
      ADD_FAILURE() << "the reader still waits on the console 60 s after the console's last read";
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the read failed: " << st;
    // What the reader sent after the console gave up would be taken for the
    // next command's reply.
    if (reply.broken) {
      ADD_FAILURE() << "no reply within the console's time-out";
      return std::nullopt;
    }
    return reply;
  }

  std::string dir_;
};

// Item: a reply built from several lists (policy groups, file groups, file
// ACLs) that a whole replacement overtakes inside its pass is the old policy
// or the new one, never old policy groups with new entries.
TEST_F(PolicyReads, AReplyOfSeveralListsIsOneVersionBesideAReplacement) {
  std::mt19937 rng(test::loop_seed("KV_TEST_READ_SEED"));
  struct Reader {
    const char* what;
    CommandHandler handler;
    int id;
    const char* stop;
  } readers[] = {
      {"DP_TGET_FACL", do_dp_tget_facl, kDpGetFacl, "file_policy_listed"},
      {"GET_POLGRP_ENTRY", do_get_polgrp_entry, kGetPolgrpEntry, "file_policy_listed"},
      {"DP_TGET_FACL", do_dp_tget_facl, kDpGetFacl, "policy_module_counted"},
      {"GET_POLGRP_ENTRY", do_get_polgrp_entry, kGetPolgrpEntry, "policy_module_counted"},
  };
  for (int round = 0; round < rounds(); ++round) {
    const std::string a = random_policy(rng, 2 * round), b = random_policy(rng, 2 * round + 1);
    for (const Reader& r : readers) {
      SCOPED_TRACE(std::string(r.what) + " stopped at " + r.stop + ", round " + std::to_string(round));
      ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, a).fin);
      const test::ConsoleReply old_read = run(r.handler, r.id);
      ASSERT_TRUE(old_read.fin);
      const auto overtaken =
          read_beside(r.stop, r.handler, r.id, [&] { EXPECT_TRUE(run(do_dp_tset_facl, kDpSetFacl, b).fin); });
      const test::ConsoleReply new_read = run(r.handler, r.id);
      ASSERT_TRUE(new_read.fin);
      ASSERT_TRUE(overtaken.has_value());
      EXPECT_TRUE(overtaken->fin);
      EXPECT_TRUE(overtaken->data == old_read.data || overtaken->data == new_read.data)
          << "old:\n" << old_read.data << "new:\n" << new_read.data << "answered:\n" << overtaken->data;
    }
  }
}

// The role names of a GET_RBAC reply, in order.
std::string role_names(const std::string& reply) {
  std::string out;
  for (const std::string& line : test::lines_of(reply)) {
    const std::size_t a = line.find('|'), b = line.find('|', a + 1);
    if (a != std::string::npos && b != std::string::npos) out += line.substr(a + 1, b - a - 1) + " ";
  }
  return out;
}

// Item: the roles (a count, then the list) read beside changes that take
// the reader's count past a version: roles a b c, then d and e added and b
// deleted; every reply is one of the versions committed.
TEST_F(PolicyReads, RolesAreOneVersionBesideTheirWriters) {
  for (int round = 0; round < rounds(); ++round) {
    for (const char* r : {"a", "b", "c"}) ASSERT_TRUE(run(do_add_rbac, kAddRbac, r).fin);
    const auto reply = read_beside("policy_module_counted", do_get_rbac, kGetRbac, [&] {
      EXPECT_TRUE(run(do_add_rbac, kAddRbac, "d").fin);
      EXPECT_TRUE(run(do_add_rbac, kAddRbac, "e").fin);
      EXPECT_TRUE(run(do_del_rbac, kDelRbac, "b").fin);
    });
    ASSERT_TRUE(reply.has_value());
    EXPECT_TRUE(reply->fin);
    const std::string got = role_names(reply->data);
    EXPECT_TRUE(got == "a b c " || got == "a b c d " || got == "a b c d e " || got == "a c d e ")
        << "round " << round << " answered: " << got;
    for (const char* r : {"a", "c", "d", "e"}) ASSERT_TRUE(run(do_del_rbac, kDelRbac, r).fin);
  }
}

// Item: a reader stopped inside its pass while a writer is killed after
// each of its steps: the reply holds the killed writer's entry only when
// its list's file does (the change was committed), and never part of a
// replacement.
TEST_F(PolicyReads, AReadNeverAnswersAKilledWritersEntry) {
  // Setuid programs, as the setuid list takes only those.
  const std::string x = dir_ + "/x", base1 = file(1), base2 = file(2);
  write_file(x, "x");
  for (const std::string& p : {x, base1, base2}) ::chmod(p.c_str(), 04755);
  struct Case {
    const char* what;
    const char* list;  // its file in the data directory
    CommandHandler get;
    int get_id;
    CommandHandler setup;
    int setup_id;
    std::string setup_req;
    CommandHandler change;
    int change_id;
    std::string change_req;
    std::string shown;  // what shows the change's entry in a reply
    int stride;
  } cases[] = {
      {"setuid add", "acl_setuid", do_get_spacl_entry, kGetSpacl, do_dp_tset_spacl, kDpSetSpacl,
       "2\nS|" + base1 + "|1\nS|" + base2 + "|0\n", do_add_spacl, kAddSpacl, "S|" + x + "|1\n", x, 1},
      {"setuid replacement", "acl_setuid", do_get_spacl_entry, kGetSpacl, do_dp_tset_spacl, kDpSetSpacl,
       "2\nS|" + base1 + "|1\nS|" + base2 + "|0\n", do_dp_tset_spacl, kDpSetSpacl,
       "2\nS|" + x + "|1\nS|" + base1 + "|0\n",
       x, 1},
      {"kill add", "acl_kill", do_get_kacl_entry, kGetKacl, do_dp_tset_kacl, kDpSetKacl, "1\nK|" + base1 + "|1|3\n",
       do_add_kacl, kAddKacl, "K|" + x + "|1|3\n", x, 1},
      {"file ACL add", "acl_file", do_get_facl_entry, kGetFaclEntry, do_dp_tset_facl, kDpSetFacl,
       "F|0|" + base1 + "|1|0|0|1\n" + kAnyRead, do_add_facl, kAddFacl, "F|0|" + x + "|1|0|0|1\n" + kAnyRead, x, 1},
      {"role add", "rb_user_role.profile", do_get_rbac, kGetRbac, do_add_rbac, kAddRbac, "base", do_add_rbac,
       kAddRbac, "xrole", "|xrole|", 1},
  };
  const char* only = std::getenv("KV_TEST_READ_CASE");
  // CI walks every third step, from a place the seed picks, so the runs of
  // other commits walk the steps this one skips; more rounds walk every one.
  const int first_skip = rounds() > 2 ? 0 : static_cast<int>(test::loop_seed("KV_TEST_READ_SEED") % 3);
  for (const Case& k : cases) {
    if (only != nullptr && std::string(only) != k.what) continue;
    SCOPED_TRACE(k.what);
    const test::ConsoleReply set = run(k.setup, k.setup_id, k.setup_req);
    ASSERT_EQ(result_, 1) << set.data << (set.text ? set.text->payload : "");
    const std::string committed_before = read_file(data(k.list));
    const test::ConsoleReply before = run(k.get, k.get_id);
    ASSERT_TRUE(before.fin) << (before.text ? before.text->payload : before.data) << " broken " << before.broken
                            << " fragments " << before.fragments.size();
    ASSERT_EQ(before.data.find(k.shown), std::string::npos);
    int step = -first_skip * k.stride;
    for (;;) {
      step += rounds() > 2 ? k.stride : 3 * k.stride;
      bool killed = false;
      const auto reply = read_beside("policy_module_counted", k.get, k.get_id,
                                     [&] { killed = killed_at(step, k.change, k.change_id, k.change_req); });
      ASSERT_TRUE(reply.has_value()) << "step " << step;
      const std::string committed = read_file(data(k.list));
      EXPECT_TRUE(reply->fin) << "step " << step;
      // Entries by their own lines: a list loaded from its file again may
      // hold its rules in other bytes than the requests made them.
      if (committed == committed_before)
        EXPECT_EQ(entry_lines(reply->data), entry_lines(before.data))
            << "killed at step " << step << ": the reply holds what no file holds";
      else
        EXPECT_NE(reply->data.find(k.shown), std::string::npos) << "step " << step;
      // Back to the list as it was: a read mends, the setup writes it again.
      EXPECT_TRUE(run(k.get, k.get_id).fin);
      if (k.change == do_add_rbac) (void)run(do_del_rbac, kDelRbac, "xrole");
      if (k.change == do_add_spacl || k.change == do_dp_tset_spacl) {
        run(do_dp_tset_spacl, kDpSetSpacl, k.setup_req);
        ASSERT_EQ(result_, 1);
      } else if (k.change == do_add_kacl) {
        run(do_dp_tset_kacl, kDpSetKacl, k.setup_req);
        ASSERT_EQ(result_, 1);
      } else if (k.change == do_add_facl) {
        run(do_dp_tset_facl, kDpSetFacl, k.setup_req);
        ASSERT_EQ(result_, 1);
      }
      ASSERT_EQ(read_file(data(k.list)), committed_before) << "step " << step;
      if (!killed) break;
      ASSERT_LT(step, 400) << "it never completed";
    }
    EXPECT_GT(step, 2);
  }
}

// Item: one editor adding and deleting a file ACL back to back beside log-view reads of the whole file ACL list: every read ends,
// within a bound far above its time alone, with one committed version (the
// base entries, with or without the editor's), and the editor never fails.
TEST_F(PolicyReads, ReadersFinishBesideABusyEditor) {
  const int entries = env_int("KV_TEST_READ_ENTRIES", 200);
  std::string policy;
  for (int i = 0; i < entries; ++i) policy += "F|0|" + file(100 + i) + "|1|0|0|1\n" + kAnyRead;
  pair_.console->set_timeout(60);
  ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, policy).fin);
  pair_.console->set_timeout(10);
  const test::ConsoleReply alone = run(do_get_facl_entry, kGetFaclEntry);
  ASSERT_TRUE(alone.fin);
  const std::string x = file(1);
  const std::string stop = fx_.base() + "/stop-editor";

  const pid_t editor = ::fork();
  if (editor == 0) {
    // ADD_FACL's and DEL_FACL's changes back to back.
    FaclBlock extra;
    if (parse_facl_block("F|0|" + x + "|1|0|0|1\n" + kAnyRead, extra) != 1) ::_exit(2);
    int failed = 0;
    while (::access(stop.c_str(), F_OK) != 0) {
      if (facl_change([&] { return facl_add(&extra.header, extra.rules.data()); }) != 0) ++failed;
      if (facl_change([&] { return facl_delete(&extra.header); }) != 0) ++failed;
    }
    ::_exit(failed == 0 ? 0 : 1);
  }
  // An assertion that ends the test early stops the editor too.
  struct EditorGuard {
    pid_t pid;
    bool waited = false;
    ~EditorGuard() {
      if (waited) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } guard{editor};
  const std::string x_block = "F|0|" + x + "|";
  for (int i = 0; i < 2 * rounds(); ++i) {
    // A reader in a child, so one that never ends is stopped at the bound
    // (no reply within it).
    const pid_t reader = ::fork();
    if (reader == 0) {
      CommandPacket packet;
      packet.cmd_id = kGetFaclEntry;
      SessionContext ctx;
      ::_exit(do_get_facl_entry(pair_.agent, packet, ctx) == 1 ? 0 : 1);
    }
    pair_.console->set_timeout(45);
    const test::ConsoleReply reply = pair_.console->read_reply();
    pair_.console->set_timeout(10);
    if (reply.broken) ::kill(reader, SIGKILL);
    int rst = 0;
    ASSERT_TRUE(::kv::test::child_within(reader, "the reader's end", &rst));
    ASSERT_FALSE(reply.broken) << "read " << i << " did not end within 45 s beside the editor";
    ASSERT_TRUE(reply.fin) << "read " << i << ": " << (reply.text ? reply.text->payload : reply.data);
    // Without the editor's entry (its F line and its rules) it is the base.
    std::string stripped;
    bool skip = false;
    for (const std::string& line : test::lines_of(reply.data)) {
      if (line.rfind("F|", 0) == 0) skip = line.rfind(x_block, 0) == 0;
      if (!skip) stripped += line + "\n";
    }
    EXPECT_EQ(stripped, alone.data) << "read " << i << " is no committed version";
  }
  write_file(stop, "");
  int st = 0;
  guard.waited = true;
  ASSERT_TRUE(::kv::test::child_within(editor, "the editor's end", &st));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the editor failed beside the readers";
}

// No change marks the policy groups (their file is written whole under
// its lock): a regular file left at their mark's name is nobody's change,
// and a read of the file policy never waits on it (it waited its whole
// bound and failed, every time, until someone removed the name).
TEST_F(PolicyReads, ANameAtThePolicyGroupsMarkNeverHoldsAReadUp) {
  ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, "P|0|2|p2|0|0|0|0\nF|2|" + file(1) + "|1|0|0|1\n" + kAnyRead).fin);
  PolicyFilePaths p;
  ASSERT_EQ(policy_file_paths(kPolicyGroupFileName, &p), 0);
  write_file(pf_list_mark_path(p.file), "");
  const pid_t reader = ::fork();
  if (reader == 0) {
    FilePolicySnapshot snap;
    const int r = take_file_policy_snapshot(kSnapPgroups | kSnapFgroups | kSnapFacls, kAllPolicyGroups, snap);
    ::_exit(r == 0 && snap.pgroups.size() == 1 && snap.facls.size() == 1 ? 0 : 1);
  }
  // A read of one group and one ACL alone takes a moment; the bound is far
  // above it and below the read's own.
  int st = 0;
  if (!test::ended_within(reader, 20000, &st)) {
    FAIL() << "the read waited on the name at the policy groups' mark";
  }
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the read failed or answered another policy: " << st;
  ::unlink(pf_list_mark_path(p.file).c_str());
}

}  // namespace
}  // namespace kv
