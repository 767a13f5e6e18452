// The setuid and kill list commands and the policy group commands against
// the module stand-in, with a console on the other end of a socket pair.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kv/facl.h"
#include "kv/fgroup.h"
#include "kv/kacl.h"
#include "kv/kmod.h"
#include "kv/pgroup.h"
#include "kv/seams.h"
#include "kv/spacl.h"
#include "policy/dp_facl_cmds.h"
#include "policy/kill_cmds.h"
#include "policy/polgrp_cmds.h"
#include "policy/rstcmd_cmds.h"
#include "policy/setuid_cmds.h"
#include "overtaken_read.h"
#include "policy_env.h"
#include "same_inode.h"
#include "proc_wait.h"
#include "user_swap.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

constexpr int kAddSpacl = 1042, kGetSpacl = 1041, kFindSuid = 1046, kDpGetSpacl = 5061, kDpSetSpacl = 5062;
constexpr int kGetKacl = 1031, kAddKacl = 1032, kDpGetKacl = 5056, kDpSetKacl = 5057;

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t bar = line.find('|', start);
    out.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) return out;
    start = bar + 1;
  }
}

class AclCmds : public test::PolicyTest {};

TEST_F(AclCmds, AddSetuidAnswersTheRowAndSavesTheList) {
  const std::string prog = fx_.base() + "/p";
  write_file(prog, "#!/bin/sh\n", 04755);
  ::chmod(prog.c_str(), 04755);
  write_file(data("acl_setuid"), "", 0444);
  const std::string row = single(do_add_spacl, kAddSpacl, "S|" + prog + "|1\nS|/ignored|0\n");
  EXPECT_EQ(result_, 1);
  const auto f = fields(row);
  ASSERT_EQ(f.size(), 11u) << row;
  EXPECT_EQ(f[0], "S");
  EXPECT_EQ(f[1], prog);
  EXPECT_EQ(f[2], "-rwsr-xr-x");
  EXPECT_EQ(f[5], "UX");
  EXPECT_EQ(f[10], "1\n");
  EXPECT_EQ(read_file(data("acl_setuid")), "1:" + prog + "\n");
  struct stat st {};
  EXPECT_EQ(::stat(data(".acl_setuid_bak").c_str(), &st), 0);
}

// An entry whose save fails is taken back from the module's entries as they
// were, not by a load of the file: a program of the list that is gone since
// (a load stops there and empties the list) keeps its entry.
TEST_F(AclCmds, AnUnsavedSetuidChangeKeepsEveryOtherEntry) {
  std::vector<std::string> progs;
  for (const char* n : {"p1", "p2", "p3"}) {
    progs.push_back(fx_.base() + "/" + n);
    write_file(progs.back(), "#!/bin/sh\n", 04755);
    ::chmod(progs.back().c_str(), 04755);
  }
  single(do_add_spacl, kAddSpacl, "S|" + progs[0] + "|1\n");
  single(do_add_spacl, kAddSpacl, "S|" + progs[1] + "|0\n");
  ASSERT_EQ(::unlink(progs[0].c_str()), 0);
  ::unlink(data(".acl_setuid_bak").c_str());
  ASSERT_EQ(::mkdir(data(".acl_setuid_bak").c_str(), 0755), 0);
  EXPECT_FALSE(run(do_add_spacl, kAddSpacl, "S|" + progs[2] + "|1\n").fin);
  std::vector<SetuidAclEntry> held;
  int n = 0;
  ASSERT_EQ(spacl_get_list(&held, &n), 0);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(progs[0], held[0].path);
  EXPECT_EQ(held[0].permit, 1);
  EXPECT_EQ(progs[1], held[1].path);
  EXPECT_EQ(held[1].permit, 0);
}

// Each row of the setuid list carries its program's owner and group (by
// name, or the number where no account has it) and its label, whether the
// module's labels are read in one call or program by program (many labels
// besides the listed programs).
TEST_F(AclCmds, SetuidRowsCarryEachProgramsOwnerGroupAndLabel) {
  fx_.add_account("owner1", 1501, 1501, "");
  struct Prog {
    const char* name;
    uid_t uid;
    gid_t gid;
    int label;  // packed, -1 none
    std::string fields;  // owner, group, class, level, category
  } progs[] = {
      {"sa", 1501, 1501, flabel_pack(kFileTypeSA, 0, 2, 3), "owner1|owner1|SA|2|3"},
      {"mu", 0, 1501, flabel_pack(kFileTypeMU, 1, 1, 5), "root|owner1|MU|1|5"},
      {"none", 1777, 1888, -1, "1777|1888|UX|0|0"},
  };
  for (const Prog& p : progs) {
    const std::string path = fx_.base() + "/" + p.name;
    write_file(path, "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chown(path.c_str(), p.uid, p.gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), 04755), 0);
    if (p.label != -1) {
      ASSERT_EQ(_sys_flabelset(path.c_str(), p.label), 0);
    }
    single(do_add_spacl, kAddSpacl, "S|" + path + "|0\n");
  }
  const std::string others = fx_.base() + "/others";
  ASSERT_EQ(::mkdir(others.c_str(), 0755), 0);
  for (const int extra : {0, 60}) {
    SCOPED_TRACE(extra);
    for (int i = 0; i < extra; ++i) {
      const std::string path = others + "/f" + std::to_string(i);
      write_file(path, "x", 0644);
      ASSERT_EQ(_sys_flabelset(path.c_str(), flabel_pack(kFileTypeSO, 0, 7, 9)), 0);
    }
    const auto reply = run(do_get_spacl_entry, kGetSpacl);
    ASSERT_TRUE(reply.fin);
    const auto rows = test::lines_of(reply.data);
    ASSERT_EQ(rows.size(), 3u) << reply.data;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto f = fields(rows[i]);
      ASSERT_EQ(f.size(), 11u) << rows[i];
      EXPECT_EQ(f[1], fx_.base() + "/" + progs[i].name);
      EXPECT_EQ(f[3] + "|" + f[4] + "|" + f[5] + "|" + f[6] + "|" + f[7], progs[i].fields);
    }
  }
}

// Two programs on two devices with one inode number, the first labelled:
// read in one call, the module's labels go each to its own program, so the
// second's row shows no label.
TEST_F(AclCmds, SetuidRowsMatchLabelsByDeviceAndInode) {
  const test::SameInodeOnTwoDevices progs(fx_.base(), "p", 04755);
  if (!progs.ok()) GTEST_SKIP() << "needs two tmpfs in a private mount namespace: " << progs.why();
  // The stand-in looks paths up itself: it must see the mounts.
  kmod_.reset();
  kmod_ = std::make_unique<test::KmodLauncher>(fx_);
  ASSERT_EQ(_sys_flabelset(progs.first().c_str(), flabel_pack(kFileTypeSA, 0, 2, 3)), 0);
  for (const std::string& p : {progs.first(), progs.second()}) single(do_add_spacl, kAddSpacl, "S|" + p + "|0\n");
  const auto reply = run(do_get_spacl_entry, kGetSpacl);
  ASSERT_TRUE(reply.fin);
  const auto rows = test::lines_of(reply.data);
  ASSERT_EQ(rows.size(), 2u) << reply.data;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto f = fields(rows[i]);
    ASSERT_EQ(f.size(), 11u) << rows[i];
    EXPECT_EQ(f[1], i == 0 ? progs.first() : progs.second());
    EXPECT_EQ(f[5] + "|" + f[6] + "|" + f[7], i == 0 ? "SA|2|3" : "UX|0|0") << rows[i];
  }
}

TEST_F(AclCmds, AddSetuidRefusals) {
  struct Case {
    std::string payload;
    std::string text;
  } cases[] = {
      {"", "Cannot add a new Setuid Program ACL\n - Requested data is empty."},
      {"S|/bin/sh\n", "Cannot add a new Setuid Program ACL\n - Invalid inquiry request."},
      {"S|/bin/sh|x\n", "Cannot add a new Setuid Program ACL\n - Invalid inquiry request."},
      {"S|/no/such/program|0\n", "Fail to add a new Setuid Program ACL [Path = /no/such/program]\n - "},
  };
  for (const auto& c : cases) {
    const auto reply = run(do_add_spacl, kAddSpacl, c.payload);
    ASSERT_TRUE(reply.text) << c.payload;
    EXPECT_EQ(reply.text->payload.substr(0, c.text.size()), c.text) << c.payload;
  }
  EXPECT_EQ(_sys_count_spacl(), 0);
}

TEST_F(AclCmds, KillListGoesOutInAcknowledgedFragments) {
  for (int i = 0; i < 300; ++i) {
    KillAclEntry e{};
    std::snprintf(e.path, sizeof e.path, "/opt/some/rather/long/program/path/number/%04d", i);
    e.permit = i % 2;
    e.signals = kKillAllSignals;
    ASSERT_EQ(_sys_add_kacl(&e), 0);
  }
  const auto reply = run(do_get_kacl_entry, kGetKacl);
  EXPECT_TRUE(reply.fin);
  ASSERT_GT(reply.fragments.size(), 1u);
  for (std::size_t i = 0; i < reply.fragments.size(); ++i) {
    EXPECT_LE(reply.fragments[i].payload.size(), 8191u);
    EXPECT_EQ(reply.fragments[i].flag, i + 1 < reply.fragments.size() ? 1u : 0u);
    EXPECT_EQ(reply.fragments[i].payload.back(), '\n');
  }
  const auto lines = test::lines_of(reply.data);
  ASSERT_EQ(lines.size(), 300u);
  EXPECT_EQ(lines[1], "K|/opt/some/rather/long/program/path/number/0001|1|-2147483521");
}

TEST_F(AclCmds, KillListFragmentAnsweredWithFinStopsTheReply) {
  for (int i = 0; i < 300; ++i) {
    KillAclEntry e{};
    std::snprintf(e.path, sizeof e.path, "/opt/some/rather/long/program/path/number/%04d", i);
    e.signals = 1;
    ASSERT_EQ(_sys_add_kacl(&e), 0);
  }
  auto agent = std::async(std::launch::async, [&] {
    CommandPacket packet;
    read_cmd(pair_.agent, packet);
    SessionContext ctx;
    return do_get_kacl_entry(pair_.agent, packet, ctx);
  });
  pair_.console->send(kGetKacl, 0);
  auto first = pair_.console->recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->flag, 1u);
  pair_.console->send(test::ConsoleClient::kFin, 0);
  auto text = pair_.console->recv();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->cmd_id, test::ConsoleClient::kText);
  EXPECT_EQ(text->payload, "ACK is not received. Abort sending data.");
  EXPECT_EQ(agent.get(), 0);
  EXPECT_TRUE(pair_.console->quiet_for(200));
}

TEST_F(AclCmds, KillDistributionInTwoFragmentsListsTheDuplicate) {
  write_file(data("acl_kill"), "", 0444);
  std::string payload = "3\nK|/a|0|1\n\nK|/b|1|-2147483521\n";
  payload += std::string(9000, '\n');  // a second fragment of empty lines
  payload += "K|/a|0|1\n";
  const auto reply = run(do_dp_tset_kacl, kDpSetKacl, payload, 8192);
  EXPECT_EQ(result_, 1);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "1\nK|/a|0|1|F|Rule already exists\n");
  EXPECT_EQ(_sys_count_kacl(), 2);
  EXPECT_NE(read_file(data("acl_kill")).find("/b"), std::string::npos);
  // What went out reads back as the module holds it.
  const auto got = run(do_dp_tget_kacl, kDpGetKacl);
  EXPECT_EQ(got.data, "2\nK|/a|0|1\nK|/b|1|-2147483521\n");
}

TEST_F(AclCmds, DistributionCountLines) {
  const std::string prog = fx_.base() + "/p";
  write_file(prog, "x", 0755);
  SetuidAclEntry held{};
  held.permit = 1;
  std::snprintf(held.path, sizeof held.path, "%s", prog.c_str());
  struct Case {
    std::string payload;
    bool refused;
    int left;
  } cases[] = {
      {"", false, 0},
      {"0\n", false, 0},
      {"0", false, 0},
      {"many\nS|" + prog + "|0\n", true, 1},  // a count that is no number changes nothing
      {"-1\nS|" + prog + "|0\n", true, 1},
      {"3\nS|" + prog + "|0\n", false, 1},  // fewer lines than counted
  };
  for (const auto& c : cases) {
    _sys_clear_spacl();
    ASSERT_EQ(_sys_add_spacl(&held), 0);
    const auto reply = run(do_dp_tset_spacl, kDpSetSpacl, c.payload);
    EXPECT_EQ(bool(reply.text), c.refused) << c.payload;
    EXPECT_EQ(reply.fin, !c.refused) << c.payload;
    EXPECT_EQ(_sys_count_spacl(), c.left) << c.payload;
  }
  // An invalid line refuses the whole request: the list stays as it was.
  const auto reply = run(do_dp_tset_spacl, kDpSetSpacl, "2\nS|" + prog + "|1\nS|bad\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot set entire Setuid Program ACL entry from policy distribution\n"
                                 " - Invalid inquiry request.");
  const auto got = run(do_dp_tget_spacl, kDpGetSpacl);
  const auto lines = test::lines_of(got.data);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "1");
  EXPECT_EQ(fields(lines[1]).back(), "0");  // the permit held, not the one sent
  EXPECT_EQ(read_file(data("acl_setuid")), "0:" + prog + "\n");
  // Lines past the count are not read.
  EXPECT_TRUE(run(do_dp_tset_spacl, kDpSetSpacl, "1\nS|" + prog + "|1\nS|bad\n").fin);
  EXPECT_EQ(read_file(data("acl_setuid")), "1:" + prog + "\n");
}

// What a replacement must leave alone when it is refused or cannot save the
// emptied list: the module's list, the file and its backup.
struct ListState {
  std::string module, file, backup;
  bool operator==(const ListState&) const = default;
};

class AclReplace : public test::PolicyTest {
 protected:
  void SetUp() override {
    for (const char* p : {"sa", "sb", "sc", "mb"}) write_file(prog(p), "x", 0755);
  }
  std::string prog(const char* name) const { return fx_.base() + "/" + name; }
  // {sa, sb} in the module and the file, the file's previous content
  // ({sa}) in the backup.
  void hold_setuid() {
    for (const char* p : {"sa", "sb"}) {
      SetuidAclEntry e{};
      std::snprintf(e.path, sizeof e.path, "%s", prog(p).c_str());
      ASSERT_EQ(spacl_add(&e), 0);
      ASSERT_EQ(spacl_save(), 0);
    }
  }
  void hold_kill() {
    for (const char* p : {"/ka", "/kb"}) {
      KillAclEntry e{};
      std::snprintf(e.path, sizeof e.path, "%s", p);
      e.signals = 0x03;
      ASSERT_EQ(kacl_add(&e), 0);
      ASSERT_EQ(kacl_save(), 0);
    }
  }
  ListState setuid_state() {
    return {run(do_dp_tget_spacl, kDpGetSpacl).data, read_file(data("acl_setuid")), read_file(data(".acl_setuid_bak"))};
  }
  ListState kill_state() {
    return {run(do_dp_tget_kacl, kDpGetKacl).data, read_file(data("acl_kill")), read_file(data(".acl_kill_bak"))};
  }
};

TEST_F(AclReplace, AMalformedLineChangesNothing) {
  hold_setuid();
  const ListState before = setuid_state();
  ASSERT_EQ(before.file, "0:" + prog("sa") + "\n0:" + prog("sb") + "\n");
  ASSERT_EQ(before.backup, "0:" + prog("sa") + "\n");
  const std::string sc = "S|" + prog("sc") + "|0\n";
  for (const std::string& req : {"2\n" + sc + "S|broken\n", "2\nS|broken\n" + sc, "2\n" + sc + "K|/x|0|1\n",
                                 "2\n" + sc + "S|" + prog("sb") + "|yes\n"}) {
    const auto reply = run(do_dp_tset_spacl, kDpSetSpacl, req);
    ASSERT_TRUE(reply.text) << req;
    EXPECT_EQ(reply.text->payload,
              "Cannot set entire Setuid Program ACL entry from policy distribution\n - Invalid inquiry request.");
    EXPECT_EQ(result_, 0);
    EXPECT_TRUE(setuid_state() == before) << req;
  }

  hold_kill();
  const ListState kbefore = kill_state();
  ASSERT_EQ(kbefore.module, "2\nK|/ka|0|3\nK|/kb|0|3\n");
  // Masks outside the signal table are refused like a line that does not
  // parse: the file could not hold them.
  for (const char* req : {"2\nK|/kc|0|1\nK|broken\n", "2\nK|/kc|0|1\nS|/x|0\n", "1\nK|/kc|0|257\n",
                          "2\nK|/kc|0|1\nK|/kd|1|256\n", "1\nK|/kc|0|-2147483393\n"}) {
    const auto reply = run(do_dp_tset_kacl, kDpSetKacl, req);
    ASSERT_TRUE(reply.text) << req;
    EXPECT_EQ(reply.text->payload,
              "Cannot set entire Kill ACL entry from policy distribution\n - Invalid inquiry request.");
    EXPECT_TRUE(kill_state() == kbefore) << req;
  }
  // Every row of the table, and all of them, still go through.
  EXPECT_TRUE(run(do_dp_tset_kacl, kDpSetKacl, "2\nK|/kc|1|-2147483521\nK|/kd|0|127\n").fin);
  EXPECT_EQ(read_file(data("acl_kill")),
            "[KACL]\n/kc\n1\nALL\n[/KACL]\n[KACL]\n/kd\n0\nHUP:KILL:TERM:STOP:CONT:USR1:USR2\n[/KACL]\n");
}

// The list cannot be saved (the backup name is taken by a directory): the
// replacement stops at its one save, and the old list is neither lost nor
// merged with the new one.
TEST_F(AclReplace, AnUnsavedClearStopsTheReplacement) {
  SetuidAclEntry ma{};
  std::snprintf(ma.path, sizeof ma.path, "%s", prog("sa").c_str());
  ASSERT_EQ(spacl_add(&ma), 0);
  ASSERT_EQ(spacl_save(), 0);
  ASSERT_EQ(::mkdir(data(".acl_setuid_bak").c_str(), 0755), 0);
  const std::string held = run(do_dp_tget_spacl, kDpGetSpacl).data;
  const std::string title = "Cannot set entire Setuid Program ACL entry from policy distribution\n";
  const struct {
    std::string req, reason;
  } cases[] = {{"1\nS|" + prog("mb") + "|0\n", " - Failed to creating temporary file."},
               {"0\n", " - Fail to remove all Setuid Program ACL Entry."},
               {"", " - Fail to remove all Setuid Program ACL Entry."}};
  for (const auto& c : cases) {
    const auto reply = run(do_dp_tset_spacl, kDpSetSpacl, c.req);
    ASSERT_TRUE(reply.text) << c.req;
    EXPECT_EQ(reply.text->payload, title + c.reason);
    EXPECT_EQ(result_, -1);
    EXPECT_EQ(run(do_dp_tget_spacl, kDpGetSpacl).data, held) << c.req;
    EXPECT_EQ(read_file(data("acl_setuid")), "0:" + prog("sa") + "\n");
  }

  KillAclEntry ka{};
  std::snprintf(ka.path, sizeof ka.path, "/ka");
  ka.signals = 1;
  ASSERT_EQ(kacl_add(&ka), 0);
  ASSERT_EQ(kacl_save(), 0);
  ASSERT_EQ(::mkdir(data(".acl_kill_bak").c_str(), 0755), 0);
  const auto reply = run(do_dp_tset_kacl, kDpSetKacl, "1\nK|/kb|0|1\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload,
            "Cannot set entire Kill ACL entry from policy distribution\n - Failed to creating temporary file.");
  EXPECT_EQ(run(do_dp_tget_kacl, kDpGetKacl).data, "1\nK|/ka|0|1\n");
}

// Every whole-list replacement keeps the file as it was before the request
// as its backup, also where it saves the list more than once (the emptied
// list first, the new one after it).
TEST_F(AclReplace, AReplacementKeepsThePreviousFileAsItsBackup) {
  const std::string any_read = "R|0|||0||4|0||\n";
  auto facl_policy = [&](int a, int b, const char* sfx) {
    std::string t;
    for (int pg : {a, b}) {
      const std::string id = std::to_string(pg);
      t += "P|0|" + id + "|pg" + id + sfx + "|0|0|0|0\n";
    }
    for (int pg : {a, b}) {
      const std::string id = std::to_string(pg);
      t += "G|" + id + "|0|g" + id + sfx + "|0|1|1\n" + any_read;
      t += "F|" + id + "|" + prog(pg == a ? "sa" : "sb") + "|1|0|0|1\n" + any_read;
    }
    return t;
  };
  const std::string sa = "S|" + prog("sa") + "|0\n", sb = "S|" + prog("sb") + "|1\n", sc = "S|" + prog("sc") + "|0\n";
  struct Case {
    const char* what;
    CommandHandler handler;
    int id;
    std::string first, second;
    std::vector<std::string> files;  // each with its backup ".<name>_bak"
  } cases[] = {
      {"setuid", do_dp_tset_spacl, kDpSetSpacl, "2\n" + sa + sb, "1\n" + sc, {"acl_setuid"}},
      {"setuid count 0", do_dp_tset_spacl, kDpSetSpacl, "2\n" + sa + sb, "0\n", {"acl_setuid"}},
      {"setuid empty", do_dp_tset_spacl, kDpSetSpacl, "2\n" + sa + sb, "", {"acl_setuid"}},
      {"kill", do_dp_tset_kacl, kDpSetKacl, "2\nK|/ka|0|1\nK|/kb|1|3\n", "1\nK|/kc|0|4\n", {"acl_kill"}},
      {"kill count 0", do_dp_tset_kacl, kDpSetKacl, "2\nK|/ka|0|1\nK|/kb|1|3\n", "0\n", {"acl_kill"}},
      {"restricted commands", do_dp_tset_rstcmd, 5077, "2\nvi|1\nls|0\n", "1\nsh|1\n", {"cmd_file"}},
      {"restricted commands count 0", do_dp_tset_rstcmd, 5077, "2\nvi|1\nls|0\n", "0\n", {"cmd_file"}},
      {"restricted commands empty", do_dp_tset_rstcmd, 5077, "2\nvi|1\nls|0\n", "", {"cmd_file"}},
      {"file policy", do_dp_tset_facl, 5052, facl_policy(3, 4, "a"), facl_policy(5, 6, "b"),
       {"policy_group", "acl_fgroup", "acl_file"}},
      {"file policy empty", do_dp_tset_facl, 5052, facl_policy(3, 4, "a"), "",
       {"policy_group", "acl_fgroup", "acl_file"}},
  };
  for (const auto& k : cases) {
    const auto first = run(k.handler, k.id, k.first);
    ASSERT_TRUE(first.fin) << k.what << ": " << (first.text ? first.text->payload : first.data);
    std::vector<std::string> before;
    for (const std::string& f : k.files) before.push_back(read_file(data(f)));
    const auto second = run(k.handler, k.id, k.second);
    ASSERT_TRUE(second.fin) << k.what << ": " << (second.text ? second.text->payload : second.data);
    for (std::size_t i = 0; i < k.files.size(); ++i) {
      EXPECT_NE(read_file(data(k.files[i])), before[i]) << k.what << ": " << k.files[i] << " unchanged";
      EXPECT_EQ(read_file(data("." + k.files[i] + "_bak")), before[i]) << k.what << ": " << k.files[i];
    }
  }

  // A damaged kill list (one valid block, one malformed): the module holds
  // nothing of it, and the damaged file survives as the backup.
  const std::string damaged = "[KACL]\n/kv\n0\nHUP\n[/KACL]\n[KACL]\n/kx\nmaybe\nHUP\n[/KACL]\n";
  write_file(data("acl_kill"), damaged);
  ASSERT_EQ(_sys_clear_kacl(), 0);
  EXPECT_TRUE(run(do_dp_tset_kacl, kDpSetKacl, "1\nK|/kc|0|1\n").fin);
  EXPECT_EQ(read_file(data(".acl_kill_bak")), damaged);
  EXPECT_EQ(read_file(data("acl_kill")), "[KACL]\n/kc\n0\nHUP\n[/KACL]\n");
}

// A NUL inside an uploaded list would cut the entry it stands in (a
// command or a path naming another one): the list is refused whole and
// nothing changes. A C string's terminating NUL is no part of it.
TEST_F(AclReplace, AnUploadWithANulInsideIsRefusedWhole) {
  using namespace std::string_literals;
  const struct {
    CommandHandler handler;
    int id;
    std::string payload;
    const char* file;
  } cases[] = {
      {do_dp_tset_rstcmd, 5077, "1\nsh\0rm|1\n"s, "cmd_file"},
      {do_dp_tset_kacl, kDpSetKacl, "1\nK|/kc\0/x|0|1\n"s, "acl_kill"},
      {do_dp_tset_spacl, kDpSetSpacl, "1\nS|" + prog("sc") + "\0/x|0\n"s, "acl_setuid"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.file);
    const std::string before = read_file(data(t.file));
    const auto refused = run(t.handler, t.id, t.payload);
    ASSERT_TRUE(refused.text);
    EXPECT_EQ(refused.text->payload.substr(refused.text->payload.find('\n')), "\n - Invalid request data format.");
    EXPECT_EQ(result_, 0);
    EXPECT_EQ(read_file(data(t.file)), before);
  }
  EXPECT_TRUE(run(do_dp_tset_kacl, kDpSetKacl, "1\nK|/kc|0|1\n\0"s).fin);
  EXPECT_EQ(read_file(data("acl_kill")), "[KACL]\n/kc\n0\nHUP\n[/KACL]\n");
}

// The new list cannot be saved (the module fails the read of its list): the
// module's list, the file and its backup are put back as they were.
TEST_F(AclReplace, AnUnsavedReplacementPutsEverythingBack) {
  constexpr int kListSpaclOp = 54, kListKaclOp = 48;
  write_file(data("acl_setuid"), "");
  write_file(data(".acl_setuid_bak"), "0:" + prog("sa") + "\n", 0444);
  const ListState before = setuid_state();
  kmod_->fail_next(kListSpaclOp, EIO);
  auto reply = run(do_dp_tset_spacl, kDpSetSpacl, "1\nS|" + prog("sc") + "|0\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload.substr(0, reply.text->payload.find('\n')),
            "Cannot set entire Setuid Program ACL entry from policy distribution");
  EXPECT_EQ(result_, -1);
  EXPECT_TRUE(setuid_state() == before);

  write_file(data("acl_kill"), "");
  write_file(data(".acl_kill_bak"), "[KACL]\n/ko\n0\nHUP\n[/KACL]\n", 0444);
  const ListState kbefore = kill_state();
  kmod_->fail_next(kListKaclOp, EIO);
  reply = run(do_dp_tset_kacl, kDpSetKacl, "1\nK|/kc|0|1\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(result_, -1);
  EXPECT_TRUE(kill_state() == kbefore);
}

// The names in data/ that are a copy of name or of its backup being written.
std::vector<std::string> temporaries_of(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    for (const std::string& base : {name, "." + name + "_bak"})
      if (n.rfind("." + base + ".kvtmp", 0) == 0) out.push_back(n);
  }
  ::closedir(d);
  return out;
}

// A replacement of 2 entries by 20 killed right after each of its steps in
// turn (every module call and every step of a file write), each kill followed
// by one ordinary add and one completed replacement: the file always holds
// the old list or the new one entire (and then the added entry), the module
// what the file holds, the backup is never empty nor a list in between, and
// no temporary of the list or its backup is left once a change has completed.
TEST_F(AclReplace, AKilledReplacementLeavesTheOldListOrTheNewOneWhole) {
  ASSERT_TRUE(test_seams_built());
  std::string spacl_new = "20\n", kacl_new = "20\n";
  for (int i = 0; i < 20; ++i) {
    const std::string p = prog("sa") + "_" + std::to_string(i);
    write_file(p, "x", 0755);
    spacl_new += "S|" + p + "|" + std::to_string(i % 2) + "\n";
    kacl_new += "K|/k" + std::to_string(i) + "|" + std::to_string(i % 2) + "|3\n";
  }
  write_file(prog("sz"), "x", 0755);
  struct Kind {
    const char* file;
    CommandHandler handler, get, add;
    int id, get_id, add_id;
    std::string old_req, new_req, add_req;
  } kinds[] = {
      {"acl_kill", do_dp_tset_kacl, do_dp_tget_kacl, do_add_kacl, kDpSetKacl, kDpGetKacl, kAddKacl,
       "2\nK|/ka|0|1\nK|/kb|1|3\n", kacl_new, "K|/kz|0|1\n"},
      {"acl_setuid", do_dp_tset_spacl, do_dp_tget_spacl, do_add_spacl, kDpSetSpacl, kDpGetSpacl, kAddSpacl,
       "2\nS|" + prog("sa") + "|0\nS|" + prog("sb") + "|1\n", spacl_new, "S|" + prog("sz") + "|0\n"},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.file);
    // The file and the module's list after each whole version, with and
    // without the added entry.
    struct Version {
      std::string file, module;
    };
    auto version = [&] { return Version{read_file(data(k.file)), run(k.get, k.get_id).data}; };
    auto add = [&] { return single(k.add, k.add_id, k.add_req); };
    ASSERT_TRUE(run(k.handler, k.id, k.new_req).fin);
    const Version new_list = version();
    // The added entry's row: its kind and path as the request gave them.
    const std::string added_row = add();
    ASSERT_EQ(added_row.rfind(k.add_req.substr(0, k.add_req.find('|', 2) + 1), 0), 0u) << added_row;
    const Version new_added = version();
    ASSERT_TRUE(run(k.handler, k.id, k.old_req).fin);
    const Version old_list = version();
    ASSERT_EQ(add(), added_row);
    const Version old_added = version();
    ASSERT_TRUE(run(k.handler, k.id, k.old_req).fin);
    ASSERT_EQ(read_file(data(k.file)), old_list.file);
    auto whole = [&](const std::string& text) { return text == old_list.file || text == new_list.file; };
    auto whole_or_added = [&](const std::string& text) {
      return whole(text) || text == old_added.file || text == new_added.file;
    };
    const std::string backup = "." + std::string(k.file) + "_bak";
    // Killed after step (or run whole when it has fewer), then one add and one
    // completed replacement; true when it was killed.
    auto kill_at = [&](int step) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
        test::ConsolePair p;
        p.console->send(static_cast<uint32_t>(k.id), 0, k.new_req);
        CommandPacket packet;
        SessionContext ctx;
        const int r = read_cmd(p.agent, packet) == 1 ? k.handler(p.agent, packet, ctx) : -99;
        ::_exit(r == 1 ? 0 : 1);
      }
      int status = 0;
      EXPECT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
      const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      EXPECT_TRUE(killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "step " << step;
      const std::string file = read_file(data(k.file));
      EXPECT_TRUE(whole(file)) << "killed at step " << step;
      EXPECT_TRUE(whole_or_added(read_file(data(backup)))) << "killed at step " << step;
      // The module holds what the file holds, also for the add after it.
      const bool was_new = file == new_list.file;
      EXPECT_EQ(run(k.get, k.get_id).data, was_new ? new_list.module : old_list.module) << "killed at step " << step;
      EXPECT_EQ(add(), added_row) << "after step " << step;
      const Version added = version();
      EXPECT_EQ(added.file, was_new ? new_added.file : old_added.file) << "after step " << step;
      EXPECT_EQ(added.module, was_new ? new_added.module : old_added.module) << "after step " << step;
      EXPECT_EQ(read_file(data(backup)), file) << "after step " << step;
      EXPECT_TRUE(run(k.handler, k.id, k.old_req).fin) << "after step " << step;
      EXPECT_EQ(read_file(data(k.file)), old_list.file) << "after step " << step;
      EXPECT_TRUE(whole_or_added(read_file(data(backup)))) << "after step " << step;
      EXPECT_EQ(temporaries_of(data(""), k.file), std::vector<std::string>{}) << "after step " << step;
      return killed;
    };
    // The first steps, then every 17th until the replacement runs whole, then
    // each of the last steps before that (the save's own steps among them).
    int step = 0;
    while (kill_at(step = step < 3 ? step + 1 : step + 17)) ASSERT_LT(step, 1000) << "it never completed";
    EXPECT_GT(step, 40);  // every add was a step it could stop at
    for (int s = std::max(4, step - 8); s < step; ++s)
      if ((s - 3) % 17 != 0) kill_at(s);
  }
}

// A whole-list read (DP_TGET) overtaken by another session's replacement
// between the module's count and its list (the seam stops it there): the
// reply is the old list or the new one, never part of the new list nor an
// empty one. The replacement is not held up by the stopped reader.
TEST_F(AclReplace, AListReadOvertakenByAReplacementAnswersOneVersion) {
  ASSERT_TRUE(test_seams_built());
  // A 400-entry replacement takes longer than the usual wait on a loaded
  // machine; a writer that waited for the stopped reader still never answers.
  pair_.console->set_timeout(60);
  std::string spacl_new = "40\n", kacl_new = "400\n";
  for (int i = 0; i < 400; ++i) kacl_new += "K|/k" + std::to_string(i) + "|0|3\n";
  for (int i = 0; i < 40; ++i) {
    const std::string p = prog("sa") + "_" + std::to_string(i);
    write_file(p, "x", 0755);
    spacl_new += "S|" + p + "|" + std::to_string(i % 2) + "\n";
  }
  struct Kind {
    const char* list;
    CommandHandler set, get;
    int set_id, get_id;
    std::string old_req, new_req;
  } kinds[] = {
      {"acl_kill", do_dp_tset_kacl, do_dp_tget_kacl, kDpSetKacl, kDpGetKacl, "2\nK|/ka|0|1\nK|/kb|1|3\n", kacl_new},
      {"acl_setuid", do_dp_tset_spacl, do_dp_tget_spacl, kDpSetSpacl, kDpGetSpacl,
       "2\nS|" + prog("sa") + "|0\nS|" + prog("sb") + "|1\n", spacl_new},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.list);
    ASSERT_TRUE(run(k.set, k.set_id, k.new_req).fin);
    const std::string new_read = run(k.get, k.get_id).data;
    ASSERT_TRUE(run(k.set, k.set_id, k.old_req).fin);
    const std::string old_read = run(k.get, k.get_id).data;
    ASSERT_NE(old_read, new_read);

    const pid_t reader = handler_stopped_at("policy_module_counted", k.get, k.get_id);
    int st = 0;
    if (reader < 0) FAIL() << "the reader did not stop between the module's count and its list";
    const test::ConsoleReply replaced = run(k.set, k.set_id, k.new_req);
    EXPECT_TRUE(replaced.fin) << "the writer waited for the stopped reader";
    ::kill(reader, SIGCONT);
    const test::ConsoleReply overtaken = pair_.console->read_reply();
    ASSERT_TRUE(::kv::test::child_within(reader, "the reader's end", &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(overtaken.fin);
    EXPECT_TRUE(overtaken.data == old_read || overtaken.data == new_read)
        << "old:\n" << old_read << "answered:\n" << overtaken.data.substr(0, 200);
  }
}

TEST_F(AclCmds, SetuidDistributionListsTheFailures) {
  const auto reply = run(do_dp_tset_spacl, kDpSetSpacl, "2\nS|/bin/sh|0\nS|/no/such|1\n");
  EXPECT_EQ(result_, 0);
  const auto lines = test::lines_of(reply.data);
  ASSERT_EQ(lines.size(), 2u) << reply.data;
  EXPECT_EQ(lines[0], "1");
  const auto f = fields(lines[1]);
  ASSERT_EQ(f.size(), 13u);
  EXPECT_EQ(f[1], "/no/such");
  EXPECT_EQ(f[2], "");
  EXPECT_EQ(f[8], "0");
  EXPECT_EQ(f[11], "F");
  EXPECT_EQ(f[12], "File not exists");
}

TEST_F(AclCmds, AnEmptyListIsAnEmptyFragment) {
  const auto reply = run(do_get_spacl_entry, kGetSpacl);
  EXPECT_TRUE(reply.fin);
  ASSERT_EQ(reply.fragments.size(), 1u);
  EXPECT_EQ(reply.fragments[0].length, 0u);
  EXPECT_EQ(run(do_dp_tget_spacl, kDpGetSpacl).data, "0\n");
}

TEST_F(AclCmds, KillMaskChecks) {
  auto reply = run(do_add_kacl, kAddKacl, "K|/bin/x|1|256\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot add a new Kill ACL\n - Invalid deny signal.");
  reply = run(do_add_kacl, kAddKacl, "K|/bin/x||1\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot add a new Kill ACL\n - Invalid inquiry request.");
  EXPECT_EQ(single(do_add_kacl, kAddKacl, "K|/bin/x|1|-2147483521\n"), "K|/bin/x|1|-2147483521\n");
  EXPECT_NE(read_file(data("acl_kill")).find("/bin/x"), std::string::npos);
}

// The scan reports what find reports for the same depth.
TEST_F(AclCmds, SetuidScanMatchesFind) {
  const std::string top = fx_.base() + "/scan";
  const std::vector<std::pair<std::string, mode_t>> files = {
      {"/a", 04755}, {"/b", 0755}, {"/d1/c", 02755}, {"/d1/d2/e", 04711}, {"/d1/d2/d3/f", 06755}, {"/g/h", 0644}};
  for (const auto& [name, mode] : files) {
    const std::string path = top + name;
    ::mkdir(top.c_str(), 0755);
    for (std::size_t p = top.size() + 1; (p = path.find('/', p)) != std::string::npos; ++p)
      ::mkdir(path.substr(0, p).c_str(), 0755);
    write_file(path, "x", 0755);
    ::chmod(path.c_str(), mode);
  }
  ::symlink((top + "/a").c_str(), (top + "/link").c_str());
  ::mkdir((top + "/closed").c_str(), 0);  // root reads it all the same; it holds nothing
  for (int depth = 1; depth <= 4; ++depth) {
    std::string payload(1, static_cast<char>(depth));
    payload += top + "/";
    payload += '\0';
    const auto reply = run(do_find_suid_prog, kFindSuid, payload);
    ASSERT_TRUE(reply.fin) << depth;
    std::set<std::string> got;
    for (const auto& l : test::lines_of(reply.data)) got.insert(fields(l)[1]);
    std::set<std::string> want;
    const std::string cmd = "find " + top + " -mindepth 1 -maxdepth " + std::to_string(depth + 1) +
                            " -type f -perm /6000";
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) want.insert(std::string(line, std::strlen(line) - 1));
    ::pclose(p);
    EXPECT_EQ(got, want) << depth;
  }
  struct Case {
    std::string payload;
    std::string text;
  } refusals[] = {
      {std::string(1, '\0') + "/tmp", "Cannot find Setuid Program\n - Requested data is empty."},
      {std::string(1, char(101)) + "/tmp", "Cannot find Setuid Program\n - Invalid search depth '101'."},
      {std::string(1, char(200)) + "/tmp", "Cannot find Setuid Program\n - Invalid search depth '200'."},
      {std::string(1, char(1)) + "tmp", "Cannot find Setuid Program\n - Path must be full pathname."},
      {std::string(1, char(1)) + top + "/a", "Cannot find Setuid Program\n - Not a regular direcotry."},
  };
  for (const auto& c : refusals) {
    const auto reply = run(do_find_suid_prog, kFindSuid, c.payload);
    ASSERT_TRUE(reply.text);
    EXPECT_EQ(reply.text->payload, c.text);
  }
}

// A user swaps its directory in the scanned tree, the scanned directory
// itself, or a setuid program of its own for a link to root's programs
// once the scan has examined it: no row names or describes anything
// outside, and the user's programs are reported as the scan found them.
TEST_F(AclCmds, AUserSwapDuringTheScanListsNothingOutside) {
  ASSERT_TRUE(test_seams_built());
  int n = 0;
  struct Case {
    const char* what;
    bool named;     // the scanned directory swapped, else one below it
    bool program;   // the user's program swapped, not its directory
  } cases[] = {{"a directory below", false, false}, {"the scanned directory", true, false}, {"a program", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string top = fx_.base() + "/suid" + std::to_string(n++);
    const std::string home = top + "/home", s = home + "/s", out = top + ".out";
    for (const std::string& d : {top, home, s, s + "/sub", out}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    for (const std::string& f : {s + "/f", s + "/sub/g", out + "/f", out + "/outsider"}) write_file(f, "x", 0755);
    for (const std::string& p : {home, s, s + "/sub", s + "/f", s + "/sub/g"})
      ASSERT_EQ(::lchown(p.c_str(), test::kWalkUser, test::kWalkUser), 0);
    for (const std::string& f : {s + "/f", s + "/sub/g", out + "/f", out + "/outsider"})
      ASSERT_EQ(::chmod(f.c_str(), 04755), 0);
    const std::string scanned = c.named ? s : top;
    const std::string swapped = c.program ? s + "/f" : s;
    const std::string target = c.program ? out + "/outsider" : out;
    std::string payload(1, char(5));
    payload += scanned;
    payload += '\0';
    const std::string stop = "suid_scan_examined:" + (c.named ? s : c.program ? std::string("f") : std::string("s"));
    const pid_t agent = handler_stopped_at(stop.c_str(), do_find_suid_prog, kFindSuid, payload);
    if (agent < 0) FAIL() << "the scan did not stop at " << stop;
    EXPECT_TRUE(test::user_swaps_for_link(test::kWalkUser, swapped, swapped + ".moved", target));
    ::kill(agent, SIGCONT);
    const test::ConsoleReply reply = pair_.console->read_reply();
    int st = 0;
    ASSERT_TRUE(::kv::test::child_within(agent, "the scan's end", &st));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(reply.fin);
    std::set<std::string> paths;
    for (const auto& l : test::lines_of(reply.data)) {
      const auto f = fields(l);
      ASSERT_GE(f.size(), 5u) << l;
      paths.insert(f[1].substr(f[1].rfind('/') + 1));
      EXPECT_EQ(f[2] + "|" + f[3] + "|" + f[4], "-rwsr-xr-x|4321|4321") << l << " describes another program";
      EXPECT_EQ(f[1].find("outsider"), std::string::npos) << l;
    }
    EXPECT_TRUE(paths.contains("f") && paths.contains("g")) << reply.data;
  }
}

// ---- policy groups ----------------------------------------------------------------

TEST_F(AclCmds, AddPolicyGroupTakesTheLowestFreeId) {
  write_file(data("policy_group"), "1:one\n2:two\n4:four\n", 0644);
  EXPECT_EQ(single(do_add_polgrp, 1003, "P|0|9|three|0|0|0|0\n"), "P|0|3|three|0|0|0|0\n");
  std::vector<PolicyGroupEntry> list;
  int n = 0;
  ASSERT_EQ(pgroup_read(&list, &n), 0);
  ASSERT_EQ(n, 4);
  const auto reply = run(do_add_polgrp, 1003, "P|0|0||0|0|0|0\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot add a new ACL Policy Group\n - Invalid inquiry request.");
  ASSERT_EQ(pgroup_read(&list, &n), 0);
  EXPECT_EQ(n, 4);
}

TEST_F(AclCmds, PolicyGroupListAndInfo) {
  write_file(data("policy_group"), "5:web\n", 0644);
  FileAclEntry a{};
  std::snprintf(a.path, sizeof a.path, "/etc/passwd");
  a.rule_count = 1;
  a.mode = 1;
  a.pgroup = 5;
  FileAclRule r{};
  r.perms = 4;
  r.file_mark = 1;
  ASSERT_EQ(facl_add(&a, &r), 0);
  auto reply = run(do_get_polgrp_entry, 1001);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "P|0|0|Root Policy|1|0|0|0\nP|0|5|web|0|0|1|0\n");
  reply = run(do_get_polgrp_info, 1002, "5");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data, "P|0|5|web|0|0|1|0\nF|5|/etc/passwd|1|0|0|1\nR|0|0||0||4|1|0.0.0.0|\n");
  reply = run(do_get_polgrp_info, 1002, "5\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload.substr(reply.text->payload.find('\n')), "\n - Invalid Policy Group ID.");
  reply = run(do_get_polgrp_info, 1002, "6");
  ASSERT_TRUE(reply.text);
  EXPECT_NE(reply.text->payload.find("Policy Group ID '6' is not exist!"), std::string::npos);
}

TEST_F(AclCmds, DeletePolicyGroupMovesOrRemovesItsMembers) {
  write_file(data("policy_group"), "1:one\n2:two\n", 0644);
  FileAclRule r{};
  r.perms = 4;
  r.file_mark = 1;
  for (int pg : {1, 2}) {
    FileGroupEntry g{};
    std::snprintf(g.name, sizeof g.name, "g%d", pg);
    g.rule_count = 1;
    g.mode = 1;
    g.pgroup = pg;
    ASSERT_GT(fgroup_set(&g, &r, nullptr, kFgroupAdd), 0);
  }
  ASSERT_EQ(fgroup_save(), 0);
  auto reply = run(do_del_polgrp, 1005, "P|0|1|x|0|0|0|0\n");
  EXPECT_TRUE(reply.fin);
  reply = run(do_del_all_polgrp, 1006, "P|0|2|x|0|0|0|0\n");
  EXPECT_TRUE(reply.fin);
  std::vector<FileGroupEntry> left;
  int n = 0;
  ASSERT_EQ(fgroup_get_list(&left, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(left[0].name, "g1");
  EXPECT_EQ(left[0].pgroup, 0);
  const std::string file = read_file(data("acl_fgroup"));
  EXPECT_NE(file.find("g1"), std::string::npos);
  EXPECT_EQ(file.find("g2"), std::string::npos);
  EXPECT_EQ(read_file(data("policy_group")), "");
  reply = run(do_del_polgrp, 1005, "P|0|9|x|0|0|0|0\n");
  ASSERT_TRUE(reply.text);
  EXPECT_NE(reply.text->payload.find("Policy Group is not found"), std::string::npos);
}

}  // namespace
}  // namespace kv
