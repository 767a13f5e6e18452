// File groups, file ACLs, state switching and the whole-policy transfer
// against the module stand-in.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kv/facl.h"
#include "kv/fgroup.h"
#include "file_size_limit.h"
#include "kv/kmod.h"
#include "kv/modctl.h"
#include "kv/pf.h"
#include "kv/pgroup.h"
#include "kv/policy_journal.h"
#include "kv/policy_list.h"
#include "kv/seams.h"
#include "policy/acl_state_cmds.h"
#include "policy/dp_facl_cmds.h"
#include "policy/facl_cmds.h"
#include "policy/fgroup_cmds.h"
#include "policy/polgrp_cmds.h"
#include "policy/setuid_cmds.h"
#include "kill_step.h"
#include "loop_seed.h"
#include "overtaken_read.h"
#include "policy_env.h"
#include "proc_wait.h"

namespace kv {
namespace {

using test::read_file;
using test::write_file;

constexpr int kGetFgrpEntry = 1011, kGetFgrpInfo = 1012, kAddFgroup = 1013, kDelAllFgroup = 1016;
constexpr int kTurnAcl = 1017, kGetFaclInfo = 1022, kAddFacl = 1023, kDelAllFacl = 1026;
constexpr int kDpGetFacl = 5051, kDpSetFacl = 5052;

const std::string kAnyRead = "R|0|||0||4|0||\n";

// An F block whose saved file is larger than kDiskRoom: 32 rules of long
// programs (about 33 KB).
std::string big_facl_block(const std::string& path) {
  std::string block = "F|0|" + path + "|32|0|0|1\n";
  for (int i = 0; i < 32; ++i) block += "R|0|||0|/p" + std::to_string(i) + std::string(1000, 'x') + "|4|0||\n";
  return block;
}
// What a full data directory takes: small lists are saved, the big one not.
constexpr rlim_t kDiskRoom = 16 * 1024;

// The module's file groups and file ACLs, byte for byte, "id=name" first;
// the file ACLs by path (a removed one comes back at the end of the list).
std::string module_bytes() {
  std::string out = "groups " + std::to_string(_sys_count_fgroup()) + "\n";
  std::vector<FileGroupCopy> groups;
  if (fgroup_copy_all(&groups) != 0) return "(no file groups)";
  for (const auto& g : groups) {
    out += std::to_string(g.header.id) + "=" + g.header.name + ":";
    out.append(reinterpret_cast<const char*>(&g.header), sizeof g.header);
    for (const auto& r : g.rules) out.append(reinterpret_cast<const char*>(&r), sizeof r);
    for (const auto& m : g.members) out.append(reinterpret_cast<const char*>(&m), sizeof m);
    out += "\n";
  }
  std::vector<FileAclCopy> acls;
  if (facl_copy_all(&acls) != 0) return "(no file ACLs)";
  std::map<std::string, std::string> by_path;
  for (const auto& a : acls) {
    std::string& bytes = by_path[a.header.path];
    bytes.append(reinterpret_cast<const char*>(&a.header), sizeof a.header);
    for (const auto& r : a.rules) bytes.append(reinterpret_cast<const char*>(&r), sizeof r);
  }
  for (const auto& [path, bytes] : by_path) out += bytes;
  return out;
}

const char* const kPolicyFiles[] = {"policy_group", "acl_fgroup", "acl_file",
                                    ".policy_group_bak", ".acl_fgroup_bak", ".acl_file_bak"};

// The module's file groups ("id=name:mode") and file ACLs ("path:mode"): a
// list loaded from its file again may differ from what the requests made in
// other bytes.
std::string module_summary() {
  std::vector<FileGroupEntry> groups;
  std::vector<FileAclEntry> acls;
  int n = 0;
  if (fgroup_get_list(&groups, &n) != 0 || facl_get_list(&acls, &n) != 0) return "(unread)";
  std::string out;
  for (const auto& g : groups) out += std::to_string(g.id) + "=" + g.name + ":" + std::to_string(g.mode) + " ";
  for (const auto& a : acls) out += std::string(a.path) + ":" + std::to_string(a.mode) + " ";
  return out;
}

// What a killed change may leave in data/: temporaries, marks, kept files.
std::string left_in_data(const std::string& dir) {
  std::string out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      for (const char* part : {".tmp", ".kvtmp", "_replace", "_before", ".file_policy_change"})
        if (std::strstr(e->d_name, part) != nullptr) {
          out += std::string(e->d_name) + " ";
          break;
        }
    ::closedir(d);
  }
  return out;
}

class FilePolicyCmds : public test::PolicyTest {
 protected:
  void SetUp() override {
    dir_ = fx_.base() + "/files";
    ::mkdir(dir_.c_str(), 0755);
    for (const char* f : {"a", "b", "c"}) write_file(dir_ + "/" + f, "x");
  }
  std::string file(const char* name) const { return dir_ + "/" + name; }
  std::string left_in_data() const { return kv::left_in_data(data("")); }
  // The file policy's three files, or their backups, as one text.
  std::string policy_files(bool backups = false) const {
    std::string out;
    for (const char* f : {"policy_group", "acl_fgroup", "acl_file"})
      out += read_file(data(backups ? "." + std::string(f) + "_bak" : std::string(f))) + "\n--\n";
    return out;
  }
  // The module's group of that id with its members; mode -1 when it has none.
  // The one message a command answers with, its record or a refusal's text.
  std::string answer_of(CommandHandler handler, int id, std::string_view payload) {
    auto agent = std::async(std::launch::async, [&] {
      CommandPacket packet;
      if (read_cmd(pair_.agent, packet) != 1) return -99;
      SessionContext ctx;
      return handler(pair_.agent, packet, ctx);
    });
    if (payload.size() <= 8191)
      pair_.console->send(static_cast<uint32_t>(id), 0, payload);
    else
      EXPECT_TRUE(pair_.console->upload(static_cast<uint32_t>(id), payload, 8191));
    const auto m = pair_.console->recv();
    result_ = handler_result(agent);
    return m ? m->payload : "<none>";
  }

  static FileGroupEntry module_group(int32_t id, std::vector<FileGroupMember>* members = nullptr) {
    FileGroupEntry g{};
    g.id = id;
    std::vector<FileAclRule> rules;
    std::vector<FileGroupMember> own;
    if (fgroup_get(&g, &rules, members != nullptr ? members : &own) != 0) g.mode = -1;
    return g;
  }
  std::string dir_;
};

TEST_F(FilePolicyCmds, AGroupUploadedInTwoFragmentsReadsBackWhole) {
  std::string block = "G|0|0|big|40|2|1\n";
  const std::string stem(200, 'm');
  for (int i = 0; i < 40; ++i) block += "f|0|" + dir_ + "/" + stem + std::to_string(i) + "*|" + (i % 2 ? "1" : "0") + "|0\n";
  block += kAnyRead + "R|0|||0|/bin/sh|1|0|10.0.0.0|\n";
  ASSERT_GT(block.size(), 8192u);
  EXPECT_EQ(single(do_add_fgroup, kAddFgroup, block, 8192), "G|0|1|big|40|2|1\n");

  const auto info = run(do_get_fgrp_info, kGetFgrpInfo, "G|0|1|x|0|0|0");
  EXPECT_TRUE(info.fin);
  const auto lines = test::lines_of(info.data);
  ASSERT_EQ(lines.size(), 43u);
  EXPECT_EQ(lines[0], "G|0|1|big|40|2|1");
  EXPECT_EQ(lines[2], "f|1|" + dir_ + "/" + stem + "1*|1|0");
  EXPECT_EQ(lines[42], "R|0|-1||0|/bin/sh|1|0|10.0.0.0|");
  EXPECT_NE(read_file(data("acl_fgroup")).find("big"), std::string::npos);
}

TEST_F(FilePolicyCmds, BlockRefusals) {
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    std::string text;
  } cases[] = {
      {do_add_facl, kAddFacl, "F|0|" + file("a") + "|2|0|0|1\n" + kAnyRead + kAnyRead + kAnyRead,
       "Cannot add a new File ACL\n - Invalid inquiry request."},
      {do_add_facl, kAddFacl, "", "Cannot add a new File ACL\n - Requested data is empty."},
      {do_add_fgroup, kAddFgroup, "G|0|5|web|0|1|1\n" + kAnyRead, "Fail to add a new ACL File Policy\n - ACL header is invalid."},
      {do_get_fgrp_info, kGetFgrpInfo, "G|0|9|x|0|0|1", "Cannot get a File Policy information\n - Policy Group is not found."},
      {do_get_facl_info, kGetFaclInfo, "F|0|" + file("a") + "/|1|0|0|1",
       "Cannot get a File ACL information\n - Policy Group is not found."},
  };
  for (const auto& c : cases) {
    const auto reply = run(c.handler, c.id, c.payload);
    ASSERT_TRUE(reply.text) << c.payload;
    EXPECT_EQ(reply.text->payload, c.text) << c.payload;
  }
  EXPECT_EQ(_sys_count_facl(), 0);
  EXPECT_EQ(_sys_count_fgroup(), 0);
}

TEST_F(FilePolicyCmds, AclInfoAndRemovalByPolicyGroup) {
  write_file(data("policy_group"), "3:three\n", 0644);
  EXPECT_EQ(single(do_add_facl, kAddFacl, "F|3|" + file("a") + "|1|0|0|1\n" + kAnyRead), "F|3|" + file("a") + "|1|0|0|1\n");
  EXPECT_EQ(single(do_add_facl, kAddFacl, "F|0|" + file("b") + "|1|0|0|2\n" + kAnyRead), "F|0|" + file("b") + "|1|0|0|2\n");
  const auto info = run(do_get_facl_info, kGetFaclInfo, "F|0|" + file("a") + "|0|0|0|0");
  EXPECT_TRUE(info.fin);
  EXPECT_EQ(info.data, "F|3|" + file("a") + "|1|0|0|1\nR|0|-1||0||4|0|0.0.0.0|\n");
  auto reply = run(do_del_all_facl, kDelAllFacl, "P|0|3||0|0|0|0\n");
  EXPECT_TRUE(reply.fin);
  std::vector<FileAclEntry> left;
  int n = 0;
  ASSERT_EQ(facl_get_list(&left, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(file("b"), left[0].path);
  EXPECT_EQ(read_file(data("acl_file")).find(file("a")), std::string::npos);
  reply = run(do_del_all_facl, kDelAllFacl);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(_sys_count_facl(), 0);
  EXPECT_EQ(read_file(data("acl_file")), "");
}

TEST_F(FilePolicyCmds, StateSwitching) {
  ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|web|1|1|1\nf|0|" + file("c") + "|0|0\n" + kAnyRead),
            "G|0|1|web|1|1|1\n");
  ASSERT_EQ(single(do_add_facl, kAddFacl, "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead), "F|0|" + file("a") + "|1|0|0|1\n");
  auto reply = run(do_turn_acl, kTurnAcl, "G|0|1|web|0|0|2\nF|0|" + file("a") + "|0|0|0|0\n");
  EXPECT_TRUE(reply.fin);
  std::vector<FileGroupMember> members;
  EXPECT_EQ(module_group(1, &members).mode, 2);
  EXPECT_EQ(members.size(), 1u);
  EXPECT_NE(read_file(data("acl_file")).find(file("a")), std::string::npos);
  // A missing group makes the request partial: answered as a failure, so
  // the line that could be applied is put back too.
  const std::string before = read_file(data("acl_file"));
  reply = run(do_turn_acl, kTurnAcl, "G|0|7|gone|0|0|1\nF|0|" + file("a") + "|0|0|0|1\n");
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload.substr(0, reply.text->payload.find('\n')), "Cannot turn Enable flag ACL Entry");
  EXPECT_EQ(read_file(data("acl_file")), before);
  reply = run(do_turn_acl, kTurnAcl, std::string(513, '\n'));
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload, "Cannot turn Enable flag ACL Entry\n - Invalid inquiry request.");
}

TEST_F(FilePolicyCmds, WholePolicyCopiesToAnEmptyModule) {
  write_file(data("policy_group"), "2:two\n5:five\n", 0644);
  single(do_add_fgroup, kAddFgroup, "G|2|0|g2|1|1|1\nf|0|" + file("a") + "|1|0\n" + kAnyRead);
  single(do_add_fgroup, kAddFgroup, "G|0|0|g0|0|1|0\n" + kAnyRead);
  single(do_add_fgroup, kAddFgroup, "G|5|0|g5|2|0|2\nf|0|" + file("b") + "|0|0\nf|0|" + dir_ + "/*|0|0\n");
  single(do_add_facl, kAddFacl, "F|5|" + file("c") + "|2|1|0|1\n" + kAnyRead + "R|0|||0|/bin/ls|1|0|10.1.2.3|\n");
  single(do_add_facl, kAddFacl, "F|0|" + file("a") + "|1|0|0|0\n" + kAnyRead);
  const auto got = run(do_dp_tget_facl, kDpGetFacl);
  ASSERT_TRUE(got.fin);
  EXPECT_EQ(test::lines_of(got.data)[0], "P|0|0|Root Policy|2|1|1|0");

  // A fresh module and no policy files: another host.
  kmod_.reset();
  for (const char* f : {"acl_fgroup", "acl_file", "policy_group", ".acl_fgroup_bak", ".acl_file_bak"})
    ::unlink(data(f).c_str());
  kmod_ = std::make_unique<test::KmodLauncher>(fx_);
  const auto set = run(do_dp_tset_facl, kDpSetFacl, got.data);
  EXPECT_TRUE(set.fin) << set.data;
  EXPECT_EQ(result_, 1);
  EXPECT_EQ(read_file(data("policy_group")), "2:two\n5:five\n");
  const auto again = run(do_dp_tget_facl, kDpGetFacl);
  // Only file group ids may differ (G field 3, f field 2).
  auto without_ids = [](const std::string& text) {
    std::string out;
    for (const std::string& l : test::lines_of(text)) {
      std::string line = l;
      if (line[0] == 'G' || line[0] == 'f') {
        const std::size_t a = line.find('|', line[0] == 'G' ? 2 : 0);
        const std::size_t b = line.find('|', a + 1);
        line = line.substr(0, a + 1) + line.substr(b);
      }
      out += line + "\n";
    }
    return out;
  };
  EXPECT_EQ(without_ids(again.data), without_ids(got.data));
}

TEST_F(FilePolicyCmds, ABadPolicyGroupLineChangesNothing) {
  write_file(data("policy_group"), "2:two\n", 0644);
  single(do_add_facl, kAddFacl, "F|2|" + file("a") + "|1|0|0|1\n" + kAnyRead);
  single(do_add_fgroup, kAddFgroup, "G|2|0|g|0|1|1\n" + kAnyRead);
  const std::string pg = read_file(data("policy_group")), fg = read_file(data("acl_fgroup")),
                    fa = read_file(data("acl_file"));
  const std::string bad[] = {
      "P|0|3|x|0|0|0|0\nP|0|4\n",                   // too few fields
      "P|0|3|x|0|0|0|0\nP|0|3|y|0|0|0|0\n",         // repeated id
      "P|0|3||0|0|0|0\n",                           // no name
      "P|0|600|x|0|0|0|0\n",                        // id out of range
      "P|0|-4|x|0|0|0|0\n",
  };
  for (const std::string& text : bad) {
    const auto reply = run(do_dp_tset_facl, kDpSetFacl, text + "F|0|" + file("b") + "|1|0|0|1\n" + kAnyRead);
    ASSERT_TRUE(reply.text) << text;
    EXPECT_EQ(reply.text->payload, "Cannot set entire File ACL entry from policy distribution\n - Invalid inquiry request.");
    EXPECT_EQ(read_file(data("policy_group")), pg);
    EXPECT_EQ(read_file(data("acl_fgroup")), fg);
    EXPECT_EQ(read_file(data("acl_file")), fa);
    EXPECT_EQ(_sys_count_facl(), 1);
  }
}

// An emptied list that cannot be saved (its backup name is taken by a
// directory) stops the whole-policy replacement, and the module takes back
// what the file still holds.
// The cleared lists are saved only once they are complete: a file group
// list that cannot be saved stops the replacement, and everything is put
// back; so is everything when the file ACLs cannot be saved.
TEST_F(FilePolicyCmds, AnUnsavedClearStopsTheWholePolicy) {
  single(do_add_fgroup, kAddFgroup, "G|0|0|held|0|1|1\n" + kAnyRead);
  single(do_add_facl, kAddFacl, "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead);
  const std::string groups = read_file(data("acl_fgroup")), acls = read_file(data("acl_file"));
  const std::string request = "G|0|0|new|0|1|1\n" + kAnyRead + "F|0|" + file("b") + "|1|0|0|1\n" + kAnyRead;

  ASSERT_EQ(::mkdir(data(".acl_fgroup_bak").c_str(), 0755), 0);
  auto reply = run(do_dp_tset_facl, kDpSetFacl, request);
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload,
            "Cannot set entire File ACL entry from policy distribution\n - Fail to add a new ACL File Policy.");
  EXPECT_EQ(result_, -1);
  std::vector<FileGroupEntry> held;
  int n = 0;
  ASSERT_EQ(fgroup_get_list(&held, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(held[0].name, "held");
  EXPECT_EQ(read_file(data("acl_fgroup")), groups);
  EXPECT_EQ(_sys_count_facl(), 1);
  ASSERT_EQ(::rmdir(data(".acl_fgroup_bak").c_str()), 0);

  // The file groups' clear goes through, the file ACLs' does not: the file
  // groups are put back too, in the module and in the file.
  ASSERT_EQ(::mkdir(data(".acl_file_bak").c_str(), 0755), 0);
  reply = run(do_dp_tset_facl, kDpSetFacl, request);
  ASSERT_TRUE(reply.text);
  EXPECT_EQ(reply.text->payload,
            "Cannot set entire File ACL entry from policy distribution\n - Fail to add a new File ACL.");
  ASSERT_EQ(fgroup_get_list(&held, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_STREQ(held[0].name, "held");
  EXPECT_EQ(read_file(data("acl_fgroup")), groups);
  std::vector<FileAclEntry> acl_list;
  ASSERT_EQ(facl_get_list(&acl_list, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(std::string(acl_list[0].path), file("a"));
  EXPECT_EQ(read_file(data("acl_file")), acls);
}

// File groups g1=1, g3=3, g4=4: a change that cannot be saved (the backup
// name is taken, as a full data directory fails the save), a removal that
// cannot be saved, and a whole-policy replacement whose clear the module
// refuses all put the groups back under the ids the console was shown,
// records byte for byte; DEL_FGROUP 3 then removes g3.
TEST_F(FilePolicyCmds, PutBacksKeepTheIdsTheConsoleWasShown) {
  constexpr int kDelFgroup = 1015, kClearFaclOp = 36;
  for (const char* g : {"g1", "g2", "g3", "g4"})
    single(do_add_fgroup, kAddFgroup, std::string("G|0|0|") + g + "|0|1|1\n" + kAnyRead);
  ASSERT_TRUE(run(do_del_fgroup, kDelFgroup, "G|0|2|g2|0|1|1\n").fin);
  auto held = [] {
    std::vector<FileGroupCopy> c;
    EXPECT_EQ(fgroup_copy_all(&c), 0);
    std::string out;
    for (const auto& g : c) {
      out += std::to_string(g.header.id) + "=" + g.header.name + ":";
      out.append(reinterpret_cast<const char*>(&g.header), sizeof g.header);
      for (const auto& r : g.rules) out.append(reinterpret_cast<const char*>(&r), sizeof r);
      out += "\n";
    }
    return out;
  };
  const std::string module_before = held();
  ASSERT_EQ(module_before.substr(0, 5), "1=g1:");
  const std::string file_before = read_file(data("acl_fgroup"));
  ASSERT_NE(file_before.find("[FGROUP]\n3\ng3\n"), std::string::npos);
  ASSERT_NE(file_before.find("[FGROUP]\n4\ng4\n"), std::string::npos);

  ::unlink(data(".acl_fgroup_bak").c_str());
  ASSERT_EQ(::mkdir(data(".acl_fgroup_bak").c_str(), 0755), 0);
  EXPECT_FALSE(run(do_add_fgroup, kAddFgroup, "G|0|0|g5|0|1|1\n" + kAnyRead).fin);
  EXPECT_EQ(held(), module_before) << "ADD_FGROUP";
  EXPECT_FALSE(run(do_del_fgroup, kDelFgroup, "G|0|3|g3|0|1|1\n").fin);
  EXPECT_EQ(held(), module_before) << "DEL_FGROUP";
  EXPECT_FALSE(run(do_dp_tset_facl, kDpSetFacl, "G|0|0|n|0|1|1\n" + kAnyRead).fin);
  EXPECT_EQ(held(), module_before) << "DP_TSET_FACL";
  EXPECT_EQ(read_file(data("acl_fgroup")), file_before);
  ASSERT_EQ(::rmdir(data(".acl_fgroup_bak").c_str()), 0);

  kmod_->fail_next(kClearFaclOp, EIO);
  EXPECT_FALSE(run(do_dp_tset_facl, kDpSetFacl, "G|0|0|n|0|1|1\n" + kAnyRead).fin);
  EXPECT_EQ(held(), module_before) << "DP_TSET_FACL, clear refused";
  EXPECT_EQ(read_file(data("acl_fgroup")), file_before);

  ASSERT_TRUE(run(do_del_fgroup, kDelFgroup, "G|0|3|g3|0|1|1\n").fin);
  const std::string after = held();
  EXPECT_EQ(after.find("=g3:"), std::string::npos) << after;
  EXPECT_NE(after.find("4=g4:"), std::string::npos) << after;
}

// File ACLs whose records a load of acl_file would not give back (an any-
// subject rule of id -1; the file holds no id for it): a change that cannot
// be saved, also while one ACL's path is gone (a load stops there and
// empties the list), and a whole-policy replacement that cannot be saved or
// whose clear the module refuses put the module's records back byte for byte.
TEST_F(FilePolicyCmds, FaclPutBacksKeepTheRecordsByteForByte) {
  constexpr int kClearFaclOp = 36;
  single(do_add_facl, kAddFacl, "F|0|" + file("a") + "|1|0|0|1\nR|0|-1||0||4|0||\n");
  single(do_add_facl, kAddFacl, "F|0|" + file("b") + "|1|0|0|1\nR|0|-1||0||4|0||\n");
  auto held = [] {
    std::vector<FileAclCopy> c;
    if (facl_copy_all(&c) != 0) return std::string("(no list)");
    std::string out;
    for (const auto& a : c) {
      out.append(reinterpret_cast<const char*>(&a.header), sizeof a.header);
      for (const auto& r : a.rules) out.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
    return out;
  };
  const std::string before = held();
  std::vector<FileAclCopy> c;
  ASSERT_EQ(facl_copy_all(&c), 0);
  ASSERT_EQ(c.size(), 2u);
  ASSERT_EQ(c[0].rules.at(0).id, -1);
  const std::string file_before = read_file(data("acl_file"));

  ::unlink(data(".acl_file_bak").c_str());
  ASSERT_EQ(::mkdir(data(".acl_file_bak").c_str(), 0755), 0);
  ASSERT_EQ(::unlink(file("a").c_str()), 0);
  EXPECT_FALSE(run(do_add_facl, kAddFacl, "F|0|" + file("c") + "|1|0|0|1\n" + kAnyRead).fin);
  EXPECT_TRUE(held() == before) << "ADD_FACL, a path gone";
  write_file(file("a"), "x");
  EXPECT_FALSE(run(do_dp_tset_facl, kDpSetFacl, "F|0|" + file("c") + "|1|0|0|1\n" + kAnyRead).fin);
  EXPECT_TRUE(held() == before) << "DP_TSET_FACL";
  ASSERT_EQ(::rmdir(data(".acl_file_bak").c_str()), 0);

  kmod_->fail_next(kClearFaclOp, EIO);
  EXPECT_FALSE(run(do_dp_tset_facl, kDpSetFacl, "F|0|" + file("c") + "|1|0|0|1\n" + kAnyRead).fin);
  EXPECT_TRUE(held() == before) << "DP_TSET_FACL, clear refused";
  EXPECT_EQ(read_file(data("acl_file")), file_before);
}

// The module's groups as "id=name " pairs.
std::string held_names() {
  std::vector<FileGroupEntry> held;
  int n = 0;
  EXPECT_EQ(fgroup_get_list(&held, &n), 0);
  std::string ids;
  for (const auto& g : held) ids += std::to_string(g.id) + "=" + g.name + " ";
  return ids;
}

// Groups g1, g2, g3; g2's member is removed from the host, so the module
// refuses g2 back. A DEL_FGROUP 2 that cannot be saved fails; the put-back
// never empties the module for that, so g3 stays under its id. The next
// change mends the list as a start loads it: g2 goes in without its gone
// member (logged by its path), which the file keeps; g1, g2 and g3 keep
// their ids, and the change goes through.
TEST_F(FilePolicyCmds, AFailedFgroupPutBackLosesNoOtherGroup) {
  constexpr int kDelFgroup = 1015;
  write_file(file("d"), "x");
  const char* names[] = {"g1", "g2", "g3"};
  const char* files[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i)
    single(do_add_fgroup, kAddFgroup,
           std::string("G|0|0|") + names[i] + "|1|1|1\nf|0|" + file(files[i]) + "|0|0\n" + kAnyRead);
  ASSERT_EQ(::unlink(file("b").c_str()), 0);
  ::unlink(data(".acl_fgroup_bak").c_str());
  ASSERT_EQ(::mkdir(data(".acl_fgroup_bak").c_str(), 0755), 0);
  const std::string committed = read_file(data("acl_fgroup"));
  EXPECT_FALSE(run(do_del_fgroup, kDelFgroup, "G|0|2|g2|1|1|1\n").fin);
  std::vector<FileGroupEntry> held;
  ASSERT_EQ(policy_module_list(_sys_count_fgroup, _sys_list_fgroup, held), 0);
  std::string ids;
  for (const auto& g : held) ids += std::to_string(g.id) + "=" + g.name + " ";
  EXPECT_EQ(ids, "1=g1 3=g3 ");
  EXPECT_EQ(read_file(data("acl_fgroup")), committed);
  ASSERT_EQ(::rmdir(data(".acl_fgroup_bak").c_str()), 0);
  single(do_add_fgroup, kAddFgroup, "G|0|0|g4|1|1|1\nf|0|" + file("d") + "|0|0\n" + kAnyRead);
  // g2 goes in without the member that is gone, which the file keeps.
  EXPECT_EQ(held_names(), "1=g1 2=g2 3=g3 4=g4 ");
  EXPECT_NE(fx_.read_syslog().find("File Group 'g2' [2]: member '" + file("b") + "' is left out"), std::string::npos)
      << fx_.read_syslog();
  const std::string saved = read_file(data("acl_fgroup"));
  for (const std::string& g : {std::string("[FGROUP]\n1\ng1\n"), std::string("[FGROUP]\n2\ng2\n1\n1\n1\n0\n"), file("b") + "\n0\n[/FGROUP]",
                               std::string("[FGROUP]\n3\ng3\n"), std::string("[FGROUP]\n4\ng4\n")})
    EXPECT_NE(saved.find(g), std::string::npos) << g << " not in\n" << saved;
}

// g1=1, g3=3, g4=4; DEL_ALL_FGROUP that cannot be saved puts g3 back through
// a placeholder at id 2, whose removal the module refuses once: the request
// fails, no save writes the placeholder, and the next use of the list mends
// the module from the file.
TEST_F(FilePolicyCmds, ARefusedPlaceholderRemovalLeavesAGroupBehind) {
  constexpr int kDelFgroup = 1015, kDelFgroupOp = 38;
  for (const char* g : {"g1", "g2", "g3", "g4"})
    single(do_add_fgroup, kAddFgroup, std::string("G|0|0|") + g + "|0|1|1\n" + kAnyRead);
  ASSERT_TRUE(run(do_del_fgroup, kDelFgroup, "G|0|2|g2|0|1|1\n").fin);
  const std::string file_before = read_file(data("acl_fgroup"));
  ::unlink(data(".acl_fgroup_bak").c_str());
  ASSERT_EQ(::mkdir(data(".acl_fgroup_bak").c_str(), 0755), 0);
  kmod_->fail_next(kDelFgroupOp, EIO);
  EXPECT_FALSE(run(do_del_all_fgroup, kDelAllFgroup).fin);
  EXPECT_EQ(read_file(data("acl_fgroup")), file_before);
  std::vector<FileGroupEntry> held;  // the module's own list: reads leave placeholders out
  ASSERT_EQ(policy_module_list(_sys_count_fgroup, _sys_list_fgroup, held), 0);
  ASSERT_EQ(held.size(), 4u);
  EXPECT_TRUE(fgroup_is_placeholder(held[1]));
  EXPECT_NE(fgroup_save(), 0) << "a placeholder was saved";
  EXPECT_EQ(read_file(data("acl_fgroup")), file_before);
  // The list's mark stayed: the next one to use the list mends the module
  // from the file, each group under the id the file gives it.
  EXPECT_EQ(held_names(), "1=g1 3=g3 4=g4 ");
  EXPECT_EQ(::access(data(".acl_fgroup_replace").c_str(), F_OK), -1);
  ASSERT_EQ(policy_module_list(_sys_count_fgroup, _sys_list_fgroup, held), 0);
  EXPECT_EQ(held.size(), 3u) << "the placeholder is still in the module";
  ASSERT_EQ(::rmdir(data(".acl_fgroup_bak").c_str()), 0);
  EXPECT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|g5|0|1|1\n" + kAnyRead), "G|0|2|g5|0|1|1\n");
  EXPECT_EQ(held_names(), "1=g1 2=g5 3=g3 4=g4 ");
  EXPECT_EQ(read_file(data("acl_fgroup")).find("put_back"), std::string::npos) << read_file(data("acl_fgroup"));
}

// A console may name a group ".put_back_2": g1=1, .put_back_2=3, g4=4. A
// DEL_ALL_FGROUP that cannot be saved puts all three back under their ids;
// the placeholder for id 2 has a name no console can give.
TEST_F(FilePolicyCmds, AGroupNamedLikeThePlaceholderIsLostByThePutBack) {
  constexpr int kDelFgroup = 1015;
  for (const char* g : {"g1", "g2", ".put_back_2", "g4"})
    single(do_add_fgroup, kAddFgroup, std::string("G|0|0|") + g + "|0|1|1\n" + kAnyRead);
  ASSERT_TRUE(run(do_del_fgroup, kDelFgroup, "G|0|2|g2|0|1|1\n").fin);
  ::unlink(data(".acl_fgroup_bak").c_str());
  ASSERT_EQ(::mkdir(data(".acl_fgroup_bak").c_str(), 0755), 0);
  EXPECT_FALSE(run(do_del_all_fgroup, kDelAllFgroup).fin);
  EXPECT_EQ(held_names(), "1=g1 3=.put_back_2 4=g4 ");
  // No console or template name can be taken for a placeholder.
  EXPECT_FALSE(run(do_add_fgroup, kAddFgroup, "G|0|0|#put_back_2|0|1|1\n" + kAnyRead).fin);
}

// Two groups whose names were swapped (a template of several blocks can do
// that) are put back without emptying the module: each waits under its
// placeholder until the other has let its name go.
TEST_F(FilePolicyCmds, APutBackUndoesSwappedNames) {
  for (const char* g : {"one", "two"})
    single(do_add_fgroup, kAddFgroup, std::string("G|0|0|") + g + "|0|1|1\n" + kAnyRead);
  std::vector<FileGroupCopy> before;
  ASSERT_EQ(fgroup_copy_all(&before), 0);
  const FileAclRule any = before[0].rules[0];
  for (auto [id, name] : {std::pair{1, "x"}, std::pair{2, "one"}, std::pair{1, "two"}}) {
    FileGroupEntry h = before[0].header;
    h.id = id;
    std::snprintf(h.name, sizeof h.name, "%s", name);
    ASSERT_EQ(fgroup_set(&h, &any, nullptr, kFgroupReplace), id) << name;
  }
  ASSERT_EQ(held_names(), "1=two 2=one ");
  kmod_->fail_next(43, EIO);  // an emptying of the module is refused
  EXPECT_EQ(fgroup_put_back(before), 0);
  EXPECT_EQ(held_names(), "1=one 2=two ");
}

// The lists a whole-policy replacement reads first cannot be read (the
// module fails the read of the list): nothing changes (the policy groups,
// both lists in the module, the files and their backups), and the request is
// answered as a failure. Saves that fail are put back (the test above).
TEST_F(FilePolicyCmds, AnUnsavedWholePolicyIsPutBackAndAnswered) {
  single(do_add_fgroup, kAddFgroup, "G|0|0|held|0|1|1\n" + kAnyRead);
  single(do_add_facl, kAddFacl, "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead);
  single(do_add_facl, kAddFacl, "F|0|" + file("c") + "|1|0|0|1\n" + kAnyRead);
  write_file(data("policy_group"), "4:old\n");
  const std::string request = "P|0|3|x|0|0|0|0\nG|0|0|new|0|1|1\n" + kAnyRead + "F|0|" + file("b") +
                              "|1|0|0|1\n" + kAnyRead;
  std::map<std::string, std::string> before;
  for (const char* f : {"policy_group", "acl_fgroup", "acl_file", ".policy_group_bak", ".acl_fgroup_bak",
                        ".acl_file_bak"})
    before[f] = read_file(data(f));
  constexpr int kListFgroupOp = 40, kListFaclOp = 33;
  struct Case {
    int op;
    const char* reply;
  } cases[] = {
      {kListFgroupOp, "Cannot set entire File ACL entry from policy distribution\n - Fail to get File Policy Entry."},
      {kListFaclOp, "Cannot set entire File ACL entry from policy distribution\n - Fail to get File ACL Entry."},
  };
  for (const auto& k : cases) {
    kmod_->fail_next(k.op, EIO);
    const auto reply = run(do_dp_tset_facl, kDpSetFacl, request);
    ASSERT_TRUE(reply.text) << k.op;
    EXPECT_EQ(reply.text->payload, k.reply);
    EXPECT_FALSE(reply.fin);
    EXPECT_EQ(result_, -1);
    std::vector<FileGroupEntry> groups;
    std::vector<FileAclEntry> acls;
    int n = 0;
    ASSERT_EQ(fgroup_get_list(&groups, &n), 0);
    ASSERT_EQ(groups.size(), 1u) << k.op;
    EXPECT_STREQ(groups[0].name, "held");
    ASSERT_EQ(facl_get_list(&acls, &n), 0);
    ASSERT_EQ(acls.size(), 2u) << k.op;
    for (const auto& [f, content] : before) EXPECT_EQ(read_file(data(f)), content) << k.op << " " << f;
  }
}

// A whole-policy replacement killed right after one of its steps (module
// calls and file writes, every 11th), from policy group pa, file groups
// g1=1, g3=3, g4=4 and one file ACL. Once the console reads the policy
// again the three files are the old policy or the new one as a whole, the
// module what the files hold, every group under the id its file gives (a
// console's DEL_FGROUP 3 removes g3), no list is left marked and, after the
// completed replacements, nothing of the kills is left in data/.
TEST_F(FilePolicyCmds, AKilledWholePolicyReplacementKeepsTheShownIds) {
  ASSERT_TRUE(test_seams_built());
  constexpr int kDelFgroup = 1015;
  std::string old_req = "P|0|5|pa|0|0|0|0\n", new_req = "P|0|6|pb|0|0|0|0\n";
  for (const char* g : {"g1", "g2", "g3", "g4"}) old_req += std::string("G|0|0|") + g + "|0|1|1\n" + kAnyRead;
  old_req += "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead;
  for (int i = 1; i <= 6; ++i) new_req += "G|0|0|n" + std::to_string(i) + "|0|1|1\n" + kAnyRead;
  for (const char* f : {"b", "c"}) new_req += "F|0|" + file(f) + "|1|0|0|1\n" + kAnyRead;
  auto acl_paths = [] {
    std::vector<FileAclEntry> acls;
    int n = 0;
    EXPECT_EQ(facl_get_list(&acls, &n), 0);
    std::string out;
    for (const auto& a : acls) out += std::string(a.path) + " ";
    return out;
  };
  ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, new_req).fin);
  const std::string new_groups = read_file(data("acl_fgroup")), new_acls = read_file(data("acl_file")),
                    new_pgroups = read_file(data("policy_group"));
  ASSERT_EQ(held_names(), "1=n1 2=n2 3=n3 4=n4 5=n5 6=n6 ");
  auto set_old = [&] {
    ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, old_req).fin);
    ASSERT_TRUE(run(do_del_fgroup, kDelFgroup, "G|0|2|g2|0|1|1\n").fin);
  };
  set_old();
  const std::string old_groups = read_file(data("acl_fgroup")), old_acls = read_file(data("acl_file")),
                    old_pgroups = read_file(data("policy_group"));
  ASSERT_NE(old_pgroups, new_pgroups);
  ASSERT_EQ(held_names(), "1=g1 3=g3 4=g4 ");
  // Killed after step, then looked at; true when it was killed.
  auto kill_at = [&](int step) {
    const bool killed = killed_at(step, do_dp_tset_facl, kDpSetFacl, new_req);
    EXPECT_TRUE(run(do_dp_tget_facl, kDpGetFacl).fin) << "read after step " << step;
    const std::string groups = read_file(data("acl_fgroup")), acls = read_file(data("acl_file")),
                      pgroups = read_file(data("policy_group"));
    EXPECT_TRUE((groups == old_groups && acls == old_acls && pgroups == old_pgroups) ||
                (groups == new_groups && acls == new_acls && pgroups == new_pgroups))
        << "killed at step " << step << ": policy_group " << (pgroups == new_pgroups ? "new" : "old")
        << ", acl_fgroup " << (groups == new_groups ? "new" : "old") << ", acl_file "
        << (acls == new_acls ? "new" : "old");
    EXPECT_EQ(acl_paths(), acls == new_acls ? file("b") + " " + file("c") + " " : file("a") + " ")
        << "killed at step " << step;
    if (groups == new_groups) {
      EXPECT_EQ(held_names(), "1=n1 2=n2 3=n3 4=n4 5=n5 6=n6 ") << "killed at step " << step;
    } else {
      EXPECT_EQ(held_names(), "1=g1 3=g3 4=g4 ") << "killed at step " << step;
      EXPECT_TRUE(run(do_del_fgroup, kDelFgroup, "G|0|3|g3|0|1|1\n").fin) << "after step " << step;
      EXPECT_EQ(held_names(), "1=g1 4=g4 ") << "after step " << step;
    }
    for (const char* f : {".acl_fgroup_replace", ".acl_file_replace"})
      EXPECT_NE(::access(data(f).c_str(), F_OK), 0) << f << " after step " << step;
    set_old();
    return killed;
  };
  int step = 0;
  while (kill_at(step += 11)) ASSERT_LT(step, 1000) << "it never completed";
  EXPECT_GT(step, 60);  // every group and ACL added was a step it could stop at
  EXPECT_EQ(left_in_data(), "");
}

// The empty whole-policy request (every policy group removed with its
// members, as one change) and a state switch of a file group and a file
// ACL, each killed at every step: once the agent starts again (the module's
// lists mended) the three files are the old policy or the changed one as a
// whole, and so is the module.
TEST_F(FilePolicyCmds, AKilledChangeOfSeveralFilesIsOldOrNewAsAWhole) {
  ASSERT_TRUE(test_seams_built());
  const std::string policy = "P|0|5|pa|0|0|0|0\nP|0|6|pb|0|0|0|0\nG|5|0|g1|0|1|1\n" + kAnyRead +
                             "G|6|0|g2|1|1|1\nf|0|" + file("c") + "|0|0\n" + kAnyRead + "F|5|" + file("a") +
                             "|1|0|0|1\n" + kAnyRead + "F|6|" + file("b") + "|1|0|0|1\n" + kAnyRead;
  const std::string off = "G|0|2|g2|0|0|0\nF|0|" + file("a") + "|0|0|0|0\n";
  struct Case {
    const char* what;
    CommandHandler handler;
    int id;
    std::string request;
    int stride;  // killed at every stride-th step: every step would take too long
  } cases[] = {
      {"DP_TSET_FACL, empty", do_dp_tset_facl, kDpSetFacl, "", 7},
      {"TURN_ACL", do_turn_acl, kTurnAcl, off, 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, policy).fin);
    const std::string old_files = policy_files(), old_module = module_summary();
    ASSERT_TRUE(run(k.handler, k.id, k.request).fin);
    const std::string new_files = policy_files(), new_module = module_summary();
    ASSERT_NE(old_files, new_files);
    int step = 0;
    for (;;) {
      ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, policy).fin);
      ASSERT_EQ(policy_files(), old_files);
      const bool killed = killed_at(step += k.stride, k.handler, k.id, k.request);
      EXPECT_EQ(kmod_mend_lists(), 0);
      const std::string files = policy_files();
      EXPECT_TRUE(files == old_files || files == new_files) << "killed at step " << step << ":\n" << files;
      EXPECT_EQ(module_summary(), files == new_files ? new_module : old_module) << "killed at step " << step;
      EXPECT_EQ(left_in_data(), "") << "killed at step " << step;
      if (!killed) break;
      ASSERT_LT(step, 500) << "it never completed";
    }
    EXPECT_GT(step, 40);  // every module call and file write was a step it could stop at
    EXPECT_EQ(left_in_data(), "");
  }
}

// The file policy's files and their backups with an owner of the host's
// choosing: a whole-policy change killed at each step, then its settle
// (put back, or kept as saved): each file keeps its mode and its owner.
TEST_F(FilePolicyCmds, EverySettleOfAKilledChangeKeepsEachFilesModeAndOwner) {
  ASSERT_TRUE(test_seams_built());
  const std::string policy = "P|0|5|pa|0|0|0|0\nG|5|0|g1|1|1|1\n" + kAnyRead + "F|5|" + file("a") + "|1|0|0|1\n" +
                             kAnyRead;
  const std::string other = "P|0|6|pb|0|0|0|0\nG|6|0|g2|0|1|1\n" + kAnyRead + "F|6|" + file("b") + "|1|0|0|1\n" +
                            kAnyRead;
  auto mode_owner = [&](const char* f) { return test::mode_owner(data(f)); };
  ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, other).fin);
  int step = 0;
  for (;;) {
    ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, policy).fin);
    std::map<std::string, std::string> before;
    for (const char* f : kPolicyFiles) {
      ASSERT_EQ(::chown(data(f).c_str(), 0, 4303), 0) << f;
      before[f] = mode_owner(f);
    }
    const bool killed = killed_at(step += 3, do_dp_tset_facl, kDpSetFacl, other);
    EXPECT_EQ(kmod_mend_lists(), 0) << "killed at step " << step;
    EXPECT_EQ(left_in_data(), "") << "killed at step " << step;
    for (const char* f : kPolicyFiles) EXPECT_EQ(mode_owner(f), before[f]) << f << ", killed at step " << step;
    if (!killed) break;
    ASSERT_LT(step, 500) << "it never completed";
  }
  EXPECT_GT(step, 20);  // its saves were steps it could stop at
}

// A file a killed change of the whole policy had not reached yet, edited
// in place afterwards (its inode, which the change's record links, stays):
// it was changed since, so the files as they stand are the truth. The file
// the change had saved already is not put back over, and nothing the
// killed writer left stays (a list the module does not hold included).
TEST_F(FilePolicyCmds, AFileEditedInPlaceSinceAKilledChangeIsTheTruth) {
  ASSERT_TRUE(test_seams_built());
  const std::string policy = "P|0|5|pa|0|0|0|0\nG|5|0|g1|1|1|1\n" + kAnyRead + "F|5|" + file("a") + "|1|0|0|1\n" +
                             kAnyRead;
  // The hand edit: each file as a state switch leaves it.
  ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, policy).fin);
  ASSERT_TRUE(run(do_turn_acl, kTurnAcl, "F|0|" + file("a") + "|0|0|0|0\n").fin);
  std::map<std::string, std::string> by_hand;
  for (const char* f : kPolicyFiles) by_hand[f] = read_file(data(f));
  const auto kill_at = [&](int step) {
    EXPECT_TRUE(run(do_dp_tset_facl, kDpSetFacl, policy).fin);
    return killed_at(step, do_dp_tset_facl, kDpSetFacl, "");
  };
  // The steps of the whole change (the first one it is not killed at),
  // found by halving: the saves are its last steps.
  int killed = 1, done = 32;
  while (kill_at(done)) killed = done, done *= 2;
  while (done - killed > 1) (kill_at((killed + done) / 2) ? killed : done) = (killed + done) / 2;
  const auto same_inode = [&](const std::string& a, const std::string& b) {
    struct stat x {}, y {};
    return ::stat(data(a).c_str(), &x) == 0 && ::stat(data(b).c_str(), &y) == 0 && x.st_ino == y.st_ino;
  };
  int tried = 0;
  for (int step = done - 1; step > 0; --step) {
    std::map<std::string, std::string> old;
    ASSERT_TRUE(kill_at(step));
    for (const char* f : kPolicyFiles) old[f] = read_file(data(std::string(".") + f + "_before"));
    if (::access(data(".file_policy_change").c_str(), F_OK) != 0) continue;  // past its end
    std::string saved, unreached;
    for (const char* f : kPolicyFiles) {
      const std::string name(f);
      if (same_inode(name, "." + name + "_before")) {
        if (unreached.empty() && by_hand[name] != old[name]) unreached = name;
      } else if (read_file(data(name)) != old[name]) {
        saved = name;
      }
    }
    if (saved.empty()) break;  // before its first save
    if (unreached.empty()) continue;
    SCOPED_TRACE("killed at step " + std::to_string(step) + ", " + unreached + " edited in place, " + saved +
                 " saved");
    ++tried;
    const std::string saved_now = read_file(data(saved));
    {
      const int fd = ::open(data(unreached).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      const std::string& text = by_hand[unreached];
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    }
    EXPECT_EQ(kmod_mend_lists(), 0) << errno;
    EXPECT_EQ(read_file(data(unreached)), by_hand[unreached]) << "the edit in place is lost";
    EXPECT_EQ(read_file(data(saved)), saved_now) << "a file the change saved was put back";
    EXPECT_EQ(left_in_data(), "");
  }
  EXPECT_GT(tried, 0) << "no step left one file saved and another not reached";
}

// A store of the whole policy killed late (policy_group saved, the record
// left), then a file written by hand and a leftover at its temporaries'
// names: the mend that finds it drops the record, and is itself killed at
// each of its steps. After the module's start mends, the files are as they
// stood after the edit, the lists the first mend did not hold included (no
// part of the record is put back once the drop began), the module follows
// them, and nothing the killed writers left stays.
TEST_F(FilePolicyCmds, AMendKilledWhileItDropsAChangedSinceRecordLeavesTheFilesAsTheyStand) {
  ASSERT_TRUE(test_seams_built());
  const std::string before = "P|0|5|pa|0|0|0|0\nG|5|0|g1|1|1|1\nf|0|" + file("a") + "|0|0\n" + kAnyRead + "F|5|" +
                             file("a") + "|1|0|0|1\n" + kAnyRead;
  const std::string after = "P|0|7|pc|0|0|0|0\nG|7|0|g9|1|1|1\nf|0|" + file("b") + "|0|0\n" + kAnyRead + "F|7|" +
                            file("c") + "|1|0|0|1\n" + kAnyRead;
  const auto differs = [&](const char* f) {
    return read_file(data(f)) != read_file(data(std::string(".") + f + "_before"));
  };
  // The store killed at step, over the old policy: -1 when it completed, 0
  // when it left no record; else 2 when policy_group was saved, 1 when not.
  const auto kill_store_at = [&](int step) {
    EXPECT_TRUE(run(do_dp_tset_facl, kDpSetFacl, before).fin);
    if (!killed_at(step, do_dp_tset_facl, kDpSetFacl, after)) return -1;
    if (::access(data(".file_policy_change").c_str(), F_OK) != 0) return 0;
    return differs("policy_group") ? 2 : 1;
  };
  // Its last steps are its saves: looked for back from the first step at a
  // stride of 5 that it completes.
  int store_step = 1;
  while (kill_store_at(store_step) >= 0 && store_step < 400) store_step += 5;
  while (--store_step > 0 && kill_store_at(store_step) != 2) {
  }
  ASSERT_GT(store_step, 0) << "no step left the record with policy_group saved";
  const struct {
    const char* file;
    const char* by_hand;
    const char* mend;
    bool (*run)();
  } cases[] = {
      {"acl_fgroup", "", "the module's start", [] { return kmod_mend_lists() == 0; }},
      // A list the module does not hold: no mark of its own clears what
      // its killed writer left.
      {"policy_group", "9:by hand\n", "a read of the policy groups",
       [] {
         std::vector<PolicyGroupEntry> groups;
         int n = 0;
         return pgroup_read(&groups, &n) == 0;
       }},
  };
  for (const auto& c : cases) {
    for (int step = 1;; ++step) {
      SCOPED_TRACE(std::string(c.file) + " written by hand, " + c.mend + " killed at step " + std::to_string(step));
      ASSERT_EQ(kill_store_at(store_step), 2);
      write_file(data(c.file), c.by_hand, 0444);
      for (const std::string& left : {"." + std::string(c.file) + ".kvtmp", ".." + std::string(c.file) + "_after.kvtmp"})
        write_file(data(left), "left", 0600);
      std::map<std::string, std::string> as_they_stand;
      for (const char* f : kPolicyFiles) as_they_stand[f] = read_file(data(f));
      const bool killed = test::killed_at_step(step, c.run);
      EXPECT_EQ(kmod_mend_lists(), 0) << errno;
      for (const char* f : kPolicyFiles) EXPECT_EQ(read_file(data(f)), as_they_stand[f]) << f << " is not as it stood";
      const std::string module = module_summary();
      for (const char* g : {"g1", "g9"})
        EXPECT_EQ(module.find(std::string("=") + g + ":") != std::string::npos,
                  as_they_stand["acl_fgroup"].find(std::string("\n") + g + "\n") != std::string::npos)
            << module << " against acl_fgroup:\n" << as_they_stand["acl_fgroup"];
      for (const char* f : {"a", "c"})
        EXPECT_EQ(module.find(file(f) + ":") != std::string::npos,
                  as_they_stand["acl_file"].find(file(f) + "\n") != std::string::npos)
            << module << " against acl_file:\n" << as_they_stand["acl_file"];
      EXPECT_EQ(left_in_data(), "");
      for (const char* f : kPolicyFiles)
        for (const char* kept : {"_after", "_after_prev"})
          EXPECT_NE(::access(data(std::string(".") + f + kept).c_str(), F_OK), 0) << "." << f << kept << " left";
      if (!killed || HasFailure()) break;
      ASSERT_LT(step, 100) << "the mend never completed";
    }
  }
}

// Two lists' holders mend one killed store at once: the holder of
// acl_fgroup looks at acl_file while the holder of acl_file puts it back
// (its kept version gone between two looks). Nothing was changed since, so
// the record is put back as a whole: no list keeps the killed change.
TEST_F(FilePolicyCmds, AListPutBackByItsHolderWhileAnotherLooksIsNoChangeSince) {
  ASSERT_TRUE(test_seams_built());
  const std::string before = "P|0|5|pa|0|0|0|0\nG|5|0|g1|1|1|1\nf|0|" + file("a") + "|0|0\n" + kAnyRead + "F|5|" +
                             file("a") + "|1|0|0|1\n" + kAnyRead;
  const std::string after = "P|0|7|pc|0|0|0|0\nG|7|0|g9|1|1|1\nf|0|" + file("b") + "|0|0\n" + kAnyRead + "F|7|" +
                            file("c") + "|1|0|0|1\n" + kAnyRead;
  // Twice, as each try below does it: the backups hold it too.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, before).fin);
  std::map<std::string, std::string> old;
  for (const char* f : kPolicyFiles) old[f] = read_file(data(f));
  // Killed after its save of acl_fgroup, with its record left.
  bool left = false;
  for (int step = 1; step < 400 && !left; step += 3) {
    ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, before).fin);
    ASSERT_TRUE(killed_at(step, do_dp_tset_facl, kDpSetFacl, after)) << "it completed before acl_fgroup was saved";
    left = ::access(data(".file_policy_change").c_str(), F_OK) == 0 && read_file(data("acl_fgroup")) != old["acl_fgroup"];
  }
  ASSERT_TRUE(left);
  const pid_t looker = ::fork();
  if (looker == 0) {
    ::setenv("KV_TEST_STOP_AT", "policy_journal_judging_acl_file", 1);
    ::_exit(policy_journal_recover(kFileGroupFileName) == 0 ? 0 : 1);
  }
  ASSERT_TRUE(test::wait_stopped(looker)) << "the holder of acl_fgroup never looked at acl_file";
  EXPECT_EQ(policy_journal_recover(kFileAclFileName), 0) << errno;
  ::kill(looker, SIGCONT);
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(looker, "the looker's end", &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(kmod_mend_lists(), 0) << errno;
  for (const char* f : kPolicyFiles) EXPECT_EQ(read_file(data(f)), old[f]) << f << " keeps the killed change";
  EXPECT_EQ(left_in_data(), "");
}

// A whole-policy replacement the data directory cannot take whole (it takes
// small files only): the old file of the first list it saves is larger than
// the directory takes now, so it cannot be kept as that list's backup, and
// the first save fails. Answered as failed, it changes nothing: files,
// backups, module, ids.
TEST_F(FilePolicyCmds, AWholePolicyReplacementTheDiskCannotTakeChangesNothing) {
  std::string many_pgroups, big_rules;
  for (int i = 1; i <= 300; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "P|0|%d|group-%03d-abcdefghijklmnopqrst|0|0|0|0\n", i, i);
    many_pgroups += line;
  }
  for (int i = 0; i < 32; ++i) big_rules += "R|0|||0|/p" + std::to_string(i) + std::string(1000, 'x') + "|4|0||\n";
  struct Case {
    const char* what;
    std::string old_req, new_req;
    int result;  // the policy groups' save failing is answered as a refusal
  } cases[] = {
      {"300 policy groups saved over by 1", many_pgroups + "G|0|0|g1|0|1|1\n" + kAnyRead,
       "P|0|7|one|0|0|0|0\nG|0|0|big|0|32|1\n" + big_rules, 0},
      {"a large file group saved over by a small one", "G|0|0|oldbig|0|32|1\n" + big_rules,
       "G|0|0|newsmall|0|1|1\n" + kAnyRead + "F|0|" + file("a") + "|32|0|0|1\n" + big_rules, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, k.old_req).fin);
    const std::string files = policy_files(), backups = policy_files(true), module = module_bytes();
    const std::string shown = held_names();
    test::ConsoleReply reply;
    {
      const test::FileSizeLimit full(8 * 1024);
      reply = run(do_dp_tset_facl, kDpSetFacl, k.new_req);
    }
    EXPECT_FALSE(reply.fin);
    EXPECT_EQ(result_, k.result);
    EXPECT_TRUE(policy_files() == files) << "the files after the failed request:\n" << policy_files();
    EXPECT_TRUE(policy_files(true) == backups) << "the backups after the failed request";
    EXPECT_TRUE(module_bytes() == module) << "the module's lists changed";
    EXPECT_EQ(held_names(), shown);
    EXPECT_EQ(left_in_data(), "");
  }
}

// File groups g1=1, g3=3, g4=4, and the module loses them (a module
// restart): the load of acl_fgroup gives the console ids 1, 3, 4 again. An
// ADD_FGROUP killed after its module call leaves the mark; the next use
// mends the module from the file, and the ids stay those shown: DEL_FGROUP 3
// removes g3.
TEST_F(FilePolicyCmds, ALoadAndAKillsMendKeepTheIdsTheFileGives) {
  ASSERT_TRUE(test_seams_built());
  constexpr int kDelFgroup = 1015;
  for (const char* g : {"g1", "g2", "g3", "g4"})
    single(do_add_fgroup, kAddFgroup, std::string("G|0|0|") + g + "|0|1|1\n" + kAnyRead);
  ASSERT_TRUE(run(do_del_fgroup, kDelFgroup, "G|0|2|g2|0|1|1\n").fin);
  ASSERT_EQ(held_names(), "1=g1 3=g3 4=g4 ");
  ASSERT_EQ(_sys_clear_fgroup(), 0);
  EXPECT_EQ(held_names(), "1=g1 3=g3 4=g4 ") << "after the load";
  bool marked = false;
  for (int step = 1; step < 200 && !marked; ++step) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setenv("KV_TEST_KILL_AT_STEP", std::to_string(step).c_str(), 1);
      test::ConsolePair p;
      p.console->send(static_cast<uint32_t>(kAddFgroup), 0, "G|0|0|g5|0|1|1\n" + kAnyRead);
      CommandPacket packet;
      SessionContext ctx;
      const int r = read_cmd(p.agent, packet) == 1 ? do_add_fgroup(p.agent, packet, ctx) : -99;
      ::_exit(r == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
    ASSERT_TRUE(WIFSIGNALED(status)) << "completed at step " << step;
    marked = ::access(data(".acl_fgroup_replace").c_str(), F_OK) == 0;
  }
  ASSERT_TRUE(marked) << "no kill left the mark";
  EXPECT_EQ(held_names(), "1=g1 3=g3 4=g4 ") << "after the mend";
  ASSERT_TRUE(run(do_del_fgroup, kDelFgroup, "G|0|3|g3|0|1|1\n").fin);
  EXPECT_EQ(held_names(), "1=g1 4=g4 ");
}

// A load that stops at a group the module refuses (its name given twice by
// a hand edit) and whose emptying the module refuses too leaves part of the
// file in the module: the mark stays and nothing saves that part over the
// file. No one-entry change goes through while g2 cannot come back; with
// the file mended, the next use mends the module from the file, and the
// later changes keep g2 and g3 under their ids.
TEST_F(FilePolicyCmds, APartLoadThatCannotBeEmptiedKeepsTheFile) {
  constexpr int kClearFgroupOp = 43;
  const char* names[] = {"g1", "g2", "g3"};
  const char* files[] = {"a", "b", "c"};
  for (int i = 0; i < 3; ++i)
    single(do_add_fgroup, kAddFgroup,
           std::string("G|0|0|") + names[i] + "|1|1|1\nf|0|" + file(files[i]) + "|0|0\n" + kAnyRead);
  const std::string committed = read_file(data("acl_fgroup"));
  std::string twice = committed;
  const std::size_t at = twice.find("[FGROUP]\n2\ng2\n");
  ASSERT_NE(at, std::string::npos);
  twice.replace(at, std::strlen("[FGROUP]\n2\ng2\n"), "[FGROUP]\n2\ng1\n");
  ::unlink(data("acl_fgroup").c_str());
  write_file(data("acl_fgroup"), twice, 0644);
  const std::string file_before = read_file(data("acl_fgroup"));
  ASSERT_EQ(_sys_clear_fgroup(), 0);  // the module restarted
  kmod_->fail_next(kClearFgroupOp, EIO);
  std::vector<FileGroupEntry> list;
  int n = 0;
  errno = 0;
  EXPECT_NE(fgroup_get_list(&list, &n), 0);
  EXPECT_EQ(errno, lerr::kRuleExists);
  EXPECT_EQ(_sys_count_fgroup(), 1) << "g1, the part loaded";
  EXPECT_EQ(::access(data(".acl_fgroup_replace").c_str(), F_OK), 0) << "the mark went";
  errno = 0;
  EXPECT_NE(fgroup_save(), 0);
  EXPECT_EQ(errno, lerr::kRuleFileWrite);
  EXPECT_EQ(read_file(data("acl_fgroup")), file_before);
  EXPECT_FALSE(run(do_add_fgroup, kAddFgroup, "G|0|0|g4|0|1|1\n" + kAnyRead).fin);
  EXPECT_EQ(read_file(data("acl_fgroup")), file_before);
  ::unlink(data("acl_fgroup").c_str());
  write_file(data("acl_fgroup"), committed, 0644);
  single(do_add_fgroup, kAddFgroup, "G|0|0|g4|0|1|1\n" + kAnyRead);
  single(do_add_fgroup, kAddFgroup, "G|0|0|g5|0|1|1\n" + kAnyRead);
  EXPECT_EQ(held_names(), "1=g1 2=g2 3=g3 4=g4 5=g5 ");
  EXPECT_NE(read_file(data("acl_fgroup")).find("[FGROUP]\n2\ng2\n"), std::string::npos);
  EXPECT_NE(read_file(data("acl_fgroup")).find("[FGROUP]\n3\ng3\n"), std::string::npos);
}

// A state switch answered as failed changes nothing, whichever step fails:
// the file ACLs' save after the file groups' went through (the data
// directory takes no file as large as theirs), a backup name taken (seen
// before anything changes), a group the module does not hold, a line that
// does not parse. Module, files and backups stay as they were.
TEST_F(FilePolicyCmds, AStateSwitchAnsweredAsFailedChangesNothing) {
  ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|web|0|1|1\n" + kAnyRead), "G|0|1|web|0|1|1\n");
  ASSERT_EQ(single(do_add_facl, kAddFacl, "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead),
            "F|0|" + file("a") + "|1|0|0|1\n");
  ASSERT_EQ(test::lines_of(single(do_add_facl, kAddFacl, big_facl_block(file("c")))).size(), 1u);
  const std::string module_before = module_bytes();
  std::map<std::string, std::string> before;
  for (const char* f : kPolicyFiles) before[f] = read_file(data(f));
  const std::string both = "G|0|1|web|0|0|2\nF|0|" + file("a") + "|0|0|0|0\n";
  const std::string backup = data(".acl_file_bak");
  struct Case {
    const char* what;
    std::string request;
    bool disk_full, backup_taken;
  } cases[] = {
      {"file ACLs not saved", both, true, false},
      {"backup name taken", both, false, true},
      {"a group the module does not hold", "F|0|" + file("a") + "|0|0|0|0\nG|0|7|gone|0|0|1\n", false, false},
      {"a line that does not parse", "G|0|1|web|0|0|2\nF|0|" + file("a") + "\n", false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.backup_taken) {
      ASSERT_EQ(::unlink(backup.c_str()), 0);
      ASSERT_EQ(::mkdir(backup.c_str(), 0755), 0);
    }
    test::ConsoleReply reply;
    {
      std::optional<test::FileSizeLimit> full;
      if (k.disk_full) full.emplace(kDiskRoom);
      reply = run(do_turn_acl, kTurnAcl, k.request);
    }
    ASSERT_TRUE(reply.text);
    EXPECT_FALSE(reply.fin);
    EXPECT_EQ(reply.text->payload.substr(0, reply.text->payload.find('\n')), "Cannot turn Enable flag ACL Entry");
    EXPECT_NE(result_, 1);
    if (k.backup_taken) {
      ASSERT_EQ(::rmdir(backup.c_str()), 0);
      write_file(backup, before[".acl_file_bak"], 0444);
    }
    EXPECT_TRUE(module_bytes() == module_before) << "the module's lists changed";
    for (const auto& [f, content] : before) EXPECT_TRUE(read_file(data(f)) == content) << f;
  }
  EXPECT_EQ(module_group(1).mode, 1);
}

// Policy groups 1 (no member) and 2 (file group in2, file ACL b); the root
// policy holds a file ACL whose file the data directory cannot take, so
// the file ACLs' save fails once a member of group 2 was handled, after the
// file groups and policy group 1 were saved. Each removal is answered as
// failed and leaves module, files, backups and the ids the console was
// shown as they were; DEL_FGROUP by the shown id then still reaches in2.
TEST_F(FilePolicyCmds, APolicyGroupRemovalThatFailsLateChangesNothing) {
  constexpr int kDelPolgrp = 1005, kDelAllPolgrp = 1006, kDelFgroup = 1015;
  write_file(data("policy_group"), "1:one\n2:two\n", 0644);
  for (const char* g : {"G|0|0|g1|0|1|1\n", "G|0|0|gap|0|1|1\n", "G|2|0|in2|0|1|1\n"})
    single(do_add_fgroup, kAddFgroup, g + kAnyRead);
  ASSERT_TRUE(run(do_del_fgroup, kDelFgroup, "G|0|2|gap|0|1|1\n").fin);
  single(do_add_facl, kAddFacl, "F|2|" + file("b") + "|1|0|0|1\n" + kAnyRead);
  single(do_add_facl, kAddFacl, big_facl_block(file("c")));
  ASSERT_EQ(held_names(), "1=g1 3=in2 ");
  const std::string module_before = module_bytes();
  std::map<std::string, std::string> before;
  for (const char* f : kPolicyFiles) before[f] = read_file(data(f));
  struct Case {
    const char* what;
    CommandHandler handler;
    int id;
    const char* request;
  } cases[] = {
      {"DEL_POLGRP 2", do_del_polgrp, kDelPolgrp, "P|0|2|two|0|0|0|0\n"},
      {"DEL_ALL_POLGRP 2", do_del_all_polgrp, kDelAllPolgrp, "P|0|2|two|0|0|0|0\n"},
      {"DEL_POLGRP of every group", do_del_polgrp, kDelPolgrp, "P|0||x|0|0|0|0\n"},
      {"DEL_ALL_POLGRP of every group", do_del_all_polgrp, kDelAllPolgrp, "P|0||x|0|0|0|0\n"},
      {"DP_TSET_FACL, empty", do_dp_tset_facl, kDpSetFacl, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    test::ConsoleReply reply;
    {
      const test::FileSizeLimit full(kDiskRoom);
      reply = run(k.handler, k.id, k.request);
    }
    ASSERT_TRUE(reply.text);
    EXPECT_FALSE(reply.fin);
    EXPECT_EQ(result_, -1);
    EXPECT_TRUE(module_bytes() == module_before) << "the module's lists changed";
    for (const auto& [f, content] : before) EXPECT_TRUE(read_file(data(f)) == content) << f;
  }
  EXPECT_EQ(held_names(), "1=g1 3=in2 ");
  ASSERT_TRUE(run(do_del_fgroup, kDelFgroup, "G|0|3|in2|0|1|1\n").fin);
  EXPECT_EQ(held_names(), "1=g1 ");
}

// The module lost its lists (a restart) while the files hold them: the
// whole-policy clear reads the lists from the files before it begins, so
// the members of the removed policy groups go from module and files, and
// the Root Policy's stay.
TEST_F(FilePolicyCmds, AWholePolicyClearOfAnEmptiedModuleRemovesTheMembers) {
  write_file(data("policy_group"), "2:two\n", 0644);
  single(do_add_fgroup, kAddFgroup, "G|0|0|root|0|1|1\n" + kAnyRead);
  single(do_add_fgroup, kAddFgroup, "G|2|0|in2|0|1|1\n" + kAnyRead);
  single(do_add_facl, kAddFacl, "F|2|" + file("b") + "|1|0|0|1\n" + kAnyRead);
  ASSERT_EQ(_sys_clear_fgroup(), 0);
  ASSERT_EQ(_sys_clear_facl(), 0);
  EXPECT_TRUE(run(do_dp_tset_facl, kDpSetFacl).fin);
  EXPECT_EQ(read_file(data("policy_group")), "");
  EXPECT_EQ(held_names(), "1=root ");
  EXPECT_EQ(_sys_count_facl(), 0);
  EXPECT_EQ(read_file(data("acl_fgroup")).find("in2"), std::string::npos) << read_file(data("acl_fgroup"));
  EXPECT_EQ(read_file(data("acl_file")), "");
}

// DEL_ALL_FGROUP and DEL_ALL_FACL of a policy group whose first removal the
// module refuses: answered as failed, so the other entry of the group is
// not removed either (nor saved); ids and files stay as they were.
TEST_F(FilePolicyCmds, ARemovalByPolicyGroupAnsweredAsFailedChangesNothing) {
  constexpr int kDelFgroupOp = 38, kDelFaclOp = 31;
  write_file(data("policy_group"), "3:three\n", 0644);
  for (const char* g : {"G|3|0|x1|0|1|1\n", "G|3|0|x2|0|1|1\n"}) single(do_add_fgroup, kAddFgroup, g + kAnyRead);
  for (const char* f : {"a", "b"}) single(do_add_facl, kAddFacl, "F|3|" + file(f) + "|1|0|0|1\n" + kAnyRead);
  const std::string module_before = module_bytes();
  std::map<std::string, std::string> before;
  for (const char* f : kPolicyFiles) before[f] = read_file(data(f));
  struct Case {
    const char* what;
    CommandHandler handler;
    int id, refused_op;
  } cases[] = {
      {"DEL_ALL_FGROUP", do_del_all_fgroup, kDelAllFgroup, kDelFgroupOp},
      {"DEL_ALL_FACL", do_del_all_facl, kDelAllFacl, kDelFaclOp},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    kmod_->fail_next(k.refused_op, EIO);
    const auto reply = run(k.handler, k.id, "P|0|3|three|0|0|0|0\n");
    ASSERT_TRUE(reply.text);
    EXPECT_FALSE(reply.fin);
    EXPECT_TRUE(module_bytes() == module_before) << "the module's list changed";
    for (const auto& [f, content] : before) EXPECT_TRUE(read_file(data(f)) == content) << f;
  }
}

// Placeholders a put-back leaves (a kill, a removal the module refused),
// the ".put_back_<id>" ones of older versions among them, are nobody's
// groups: no read shows or counts them, and a read does not remove them;
// the next change does, also from the file an older version saved one to.
TEST_F(FilePolicyCmds, PlaceholdersAreNotShownAndGoAtTheNextChange) {
  constexpr int kGetPolgrpEntry = 1001;
  for (const char* placeholder : {".put_back_2", "#put_back_2"}) {
    SCOPED_TRACE(placeholder);
    ASSERT_EQ(_sys_clear_fgroup(), 0);
    write_file(data("acl_fgroup"), "", 0644);
    for (const char* g : {"g1", "g2", "g3"})
      single(do_add_fgroup, kAddFgroup, std::string("G|0|0|") + g + "|0|1|1\n" + kAnyRead);
    // g2 gives way to a placeholder, as a put-back stopped half-way leaves it.
    ASSERT_EQ(_sys_del_fgroup(2), 0);
    FileGroupEntry p{};
    std::snprintf(p.name, sizeof p.name, "%s", placeholder);
    ASSERT_EQ(_sys_set_fgroup(&p, nullptr, nullptr), 2);
    if (placeholder[0] == '.') {
      // As an older version saved it.
      ASSERT_EQ(fgroup_save(), 0);
      ASSERT_NE(read_file(data("acl_fgroup")).find(placeholder), std::string::npos);
    }

    auto reply = run(do_get_fgrp_entry, kGetFgrpEntry);
    EXPECT_EQ(reply.data, "G|0|1|g1|0|1|1\nR|0|-1||0||4|0|0.0.0.0|\nG|0|3|g3|0|1|1\nR|0|-1||0||4|0|0.0.0.0|\n");
    reply = run(do_get_fgrp_info, kGetFgrpInfo, "G|0|2|x|0|0|0");
    EXPECT_FALSE(reply.fin) << reply.data;
    reply = run(do_get_polgrp_entry, kGetPolgrpEntry);
    EXPECT_EQ(reply.data, "P|0|0|Root Policy|0|2|0|0\n");
    reply = run(do_dp_tget_facl, kDpGetFacl);
    EXPECT_EQ(reply.data.find("put_back"), std::string::npos) << reply.data;
    std::vector<FileGroupEntry> listed;
    int n = 0;
    ASSERT_EQ(fgroup_get_list(&listed, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(_sys_count_fgroup(), 3) << "a read removed the placeholder";

    ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|g4|0|1|1\n" + kAnyRead), "G|0|2|g4|0|1|1\n");
    EXPECT_EQ(held_names(), "1=g1 2=g4 3=g3 ");
    EXPECT_EQ(read_file(data("acl_fgroup")).find("put_back"), std::string::npos);
  }
}

// The removal of a policy group whose file groups cannot be saved: the
// module's file groups are put back, the group stays, the request fails.
TEST_F(FilePolicyCmds, AnUnsavedPolicyGroupRemovalKeepsTheGroup) {
  write_file(data("policy_group"), "3:three\n", 0644);
  single(do_add_fgroup, kAddFgroup, "G|3|0|in3|0|1|1\n" + kAnyRead);
  const std::string groups = read_file(data("acl_fgroup"));
  ASSERT_EQ(::mkdir(data(".acl_fgroup_bak").c_str(), 0755), 0);
  const auto reply = run(do_del_polgrp, 1005, "P|0|3|x|0|0|0|0\n");
  ASSERT_TRUE(reply.text);
  EXPECT_FALSE(reply.fin);
  EXPECT_EQ(reply.text->payload.substr(0, reply.text->payload.find('\n')), "Fail to remove a ACL Policy Group");
  std::vector<FileGroupEntry> held;
  int n = 0;
  ASSERT_EQ(fgroup_get_list(&held, &n), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(held[0].pgroup, 3);
  EXPECT_EQ(read_file(data("acl_fgroup")), groups);
  EXPECT_EQ(read_file(data("policy_group")), "3:three\n");
}

// A removal by policy group has found group 2 and is stopped before it
// removes; another writer (the agent's removal of the group) tries to
// remove the group meanwhile. The look and the removal are under one hold:
// the other writer waits (here it gives up), and the removal of what was
// found is answered done. Before, the removal answered a group deleted
// meanwhile as a failed removal, or as done for a group gone.
TEST_F(FilePolicyCmds, ARemovalByPolicyGroupFindsTheGroupUnderTheLockItRemovesUnder) {
  constexpr int kDelPolgrp = 1005;
  struct Case {
    const char* what;
    CommandHandler handler;
    int id;
    const char* groups_after;
  };
  const Case cases[] = {
      {"DEL_POLGRP", do_del_polgrp, kDelPolgrp, "3:three\n"},
      {"DEL_ALL_FGROUP", do_del_all_fgroup, kDelAllFgroup, "2:two\n3:three\n"},
      {"DEL_ALL_FACL", do_del_all_facl, kDelAllFacl, "2:two\n3:three\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(data("policy_group"), "2:two\n3:three\n", 0644);
    ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|2|0|in2|0|1|1\n" + kAnyRead).substr(0, 4), "G|2|");
    ASSERT_EQ(single(do_add_facl, kAddFacl, "F|2|" + file("a") + "|1|0|0|1\n" + kAnyRead).substr(0, 4), "F|2|");
    const pid_t agent = handler_stopped_at("polgrp_found", c.handler, c.id, "P|0|2|x|0|0|0|0\n");
    if (agent < 0) FAIL() << "the removal did not stop once it found the group";
    ::setenv("KV_TEST_LIST_LOCK_WAIT_MS", "300", 1);
    PolicyGroupEntry two{};
    two.id = 2;
    std::strcpy(two.name, "two");
    const bool removed = remove_polgrp(two, kMoveMembersToRoot) == 1;
    ::unsetenv("KV_TEST_LIST_LOCK_WAIT_MS");
    ::kill(agent, SIGCONT);
    const test::ConsoleReply reply = pair_.console->read_reply();
    int st = 0;
    ASSERT_TRUE(::kv::test::child_within(agent, "the agent's end", &st));
    EXPECT_FALSE(removed) << "the stopped removal held no lock";
    EXPECT_TRUE(reply.fin) << (reply.text ? reply.text->payload : std::string());
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(read_file(data("policy_group")), c.groups_after);
    std::vector<FileGroupEntry> groups;
    std::vector<FileAclEntry> acls;
    int n = 0;
    ASSERT_EQ(fgroup_get_list(&groups, &n), 0);
    ASSERT_EQ(facl_get_list(&acls, &n), 0);
    EXPECT_EQ(std::count_if(groups.begin(), groups.end(), [](const FileGroupEntry& e) { return e.pgroup == 2; }) +
                  std::count_if(acls.begin(), acls.end(), [](const FileAclEntry& e) { return e.pgroup == 2; }),
              c.id == kDelPolgrp ? 0 : 1)
        << "what the removal left filed under group 2";
    // The next case starts from no policy.
    ASSERT_TRUE(run(do_del_all_fgroup, kDelAllFgroup).fin);
    ASSERT_TRUE(run(do_del_all_facl, kDelAllFacl).fin);
  }
}

// A listing of one policy group's entries is stopped before its pass while
// the group (nothing filed under it) is deleted: the group is looked up in
// the version whose entries are listed, so the console is told it is gone,
// not sent an empty list of a group that no longer exists.
TEST_F(FilePolicyCmds, AListingByPolicyGroupLooksTheGroupUpInTheVersionItLists) {
  struct Case {
    const char* what;
    CommandHandler handler;
    int id;
    const char* unknown;  // a request naming group 9
    const char* two;
    const char* answer;  // '#' stands for the group's id
  };
  const auto answer = [](const Case& c, char id) {
    std::string a = c.answer;
    if (const auto at = a.find('#'); at != std::string::npos) a[at] = id;
    return a;
  };
  const Case cases[] = {
      {"GET_FGRP_ENTRY", do_get_fgrp_entry, kGetFgrpEntry, "P|0|9|nine|0|0|0|0\n", "P|0|2|two|0|0|0|0\n",
       "Cannot get File Policy Entry - Policy Group is not found."},
      {"GET_FACL_ENTRY", do_get_facl_entry, 1021, "P|0|9|nine|0|0|0|0\n", "P|0|2|two|0|0|0|0\n",
       "Cannot get File ACL Entry - Policy Group is not found."},
      {"GET_POLGRP_INFO", do_get_polgrp_info, 1002, "9", "2",
       "Cannot get a ACL Policy Group information\n - Policy Group ID '#' is not exist!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(data("policy_group"), "2:two\n3:three\n", 0644);
    const auto unknown = run(c.handler, c.id, c.unknown);
    ASSERT_TRUE(unknown.text);
    EXPECT_EQ(unknown.text->payload, answer(c, '9')) << "a group that never was";
    const pid_t agent = handler_stopped_at("pf_list_read_counted", c.handler, c.id, c.two, 0);
    if (agent < 0) FAIL() << "the listing did not stop before its pass";
    PolicyGroupEntry two{};
    two.id = 2;
    std::strcpy(two.name, "two");
    EXPECT_EQ(remove_polgrp(two, kMoveMembersToRoot), 1);
    ::kill(agent, SIGCONT);
    const test::ConsoleReply reply = pair_.console->read_reply();
    int st = 0;
    ASSERT_TRUE(::kv::test::child_within(agent, "the agent's end", &st));
    EXPECT_FALSE(reply.fin) << reply.data;
    ASSERT_TRUE(reply.text) << "answered " << reply.data;
    EXPECT_EQ(reply.text->payload, answer(c, '2'));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
}

TEST_F(FilePolicyCmds, WholePolicyFailureLines) {
  const std::string text = "junk before\nG|0|0|lone|0|0|1\nG|0|0|short|3|0|1\nf|0|" + file("a") +
                           "|0|0\nF|0|relative|1|0|0|1\n" + kAnyRead + "G|0|0|last|0|0|1\n";
  const auto reply = run(do_dp_tset_facl, kDpSetFacl, text);
  EXPECT_EQ(result_, 0);
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(reply.data,
            "G|0|0|short|3|0|1|F|Invalid inquiry request\nF|0|relative|1|0|0|1|F|ACL header is invalid\n");
  std::vector<FileGroupEntry> groups;
  int n = 0;
  ASSERT_EQ(fgroup_get_list(&groups, &n), 0);
  ASSERT_EQ(n, 2);  // "lone" (its G line alone) and "last"
  EXPECT_STREQ(groups[0].name, "lone");
  // A request without any block empties everything, the Root Policy's too.
  const auto cleared = run(do_dp_tset_facl, kDpSetFacl, "\n");
  EXPECT_TRUE(cleared.fin);
  EXPECT_EQ(_sys_count_fgroup(), 0);
  EXPECT_EQ(read_file(data("acl_fgroup")), "");
}

// An entry removed between the read of its list and the read of the entry
// (the module answers ENOENT for it) is left out of every read of the file
// policy, counts included; the rest of the reply still comes. Any other
// failure of the module still fails the read.
TEST_F(FilePolicyCmds, AnEntryGoneBeforeItIsReadIsLeftOut) {
  write_file(data("policy_group"), "2:two\n", 0644);
  ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|2|0|first|0|1|1\n" + kAnyRead), "G|2|1|first|0|1|1\n");
  ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|2|0|second|0|1|1\n" + kAnyRead), "G|2|2|second|0|1|1\n");
  single(do_add_facl, kAddFacl, "F|2|" + file("a") + "|1|0|0|1\n" + kAnyRead);
  single(do_add_facl, kAddFacl, "F|2|" + file("b") + "|1|0|0|1\n" + kAnyRead);
  constexpr int kGetFaclOp = 34, kGetFgroupOp = 41, kGetPolgrpInfo = 1002;
  const std::string rule = "R|0|-1||0||4|0|0.0.0.0|";
  const std::string fa = "F|2|" + file("a") + "|1|0|0|1", fb = "F|2|" + file("b") + "|1|0|0|1";
  struct Case {
    CommandHandler handler;
    int id;
    std::string payload;
    int op;  // its first read fails with ENOENT
    std::vector<std::string> lines;
  } cases[] = {
      {do_get_facl_entry, 1021, "", kGetFaclOp, {fb, rule}},
      {do_get_fgrp_entry, kGetFgrpEntry, "", kGetFgroupOp, {"G|2|2|second|0|1|1", rule}},
      {do_get_polgrp_info, kGetPolgrpInfo, "2", kGetFaclOp,
       {"P|0|2|two|0|2|1|0", "G|2|1|first|0|1|1", rule, "G|2|2|second|0|1|1", rule, fb, rule}},
      {do_get_polgrp_info, kGetPolgrpInfo, "2", kGetFgroupOp,
       {"P|0|2|two|0|1|2|0", "G|2|2|second|0|1|1", rule, fa, rule, fb, rule}},
      {do_dp_tget_facl, kDpGetFacl, "", kGetFgroupOp,
       {"P|0|0|Root Policy|1|0|0|0", "P|0|2|two|0|1|2|0", "G|2|2|second|0|1|1", rule, fa, rule, fb, rule}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.id);
    kmod_->fail_next(k.op, ENOENT);
    const auto reply = run(k.handler, k.id, k.payload);
    EXPECT_TRUE(reply.fin) << (reply.text ? reply.text->payload : "");
    EXPECT_EQ(test::lines_of(reply.data), k.lines);
  }

  kmod_->fail_next(kGetFaclOp, EIO);
  const auto failed = run(do_get_facl_entry, 1021);
  ASSERT_TRUE(failed.text);
  EXPECT_EQ(failed.text->payload, "Fail to get File ACL Entry\n - Input/output error.");
  EXPECT_EQ(failed.data, "") << "nothing of the list before the failure";
}

TEST_F(FilePolicyCmds, GroupListsByPolicyGroup) {
  write_file(data("policy_group"), "3:three\n", 0644);
  single(do_add_fgroup, kAddFgroup, "G|3|0|in3|0|1|1\n" + kAnyRead);
  single(do_add_fgroup, kAddFgroup, "G|0|0|in0|0|1|1\n" + kAnyRead);
  auto reply = run(do_get_fgrp_entry, kGetFgrpEntry, "P|0|0||0|0|0|0");
  EXPECT_EQ(reply.data, "G|0|2|in0|0|1|1\nR|0|-1||0||4|0|0.0.0.0|\n");
  reply = run(do_get_fgrp_entry, kGetFgrpEntry);
  EXPECT_EQ(test::lines_of(reply.data).size(), 4u);
  reply = run(do_del_all_fgroup, kDelAllFgroup, "P|0|3||0|0|0|0\n");
  EXPECT_TRUE(reply.fin);
  EXPECT_EQ(_sys_count_fgroup(), 1);
  EXPECT_EQ(read_file(data("acl_fgroup")).find("in3"), std::string::npos);
}

// A whole-policy read that a whole replacement overtakes between its read
// of the file groups' list and its reads of the groups (the seam stops it
// there): the reply is one version of the policy, the old or the new, never
// the old list with the new groups. The replacement is not held up by the
// stopped reader.
TEST_F(FilePolicyCmds, AReadOvertakenByAReplacementAnswersOneVersion) {
  const std::string old_policy = "G|0|0|a1|1|1|1\nf|0|" + file("a") + "|1|0\n" + kAnyRead + "G|0|0|a2|0|1|0\n" +
                                 kAnyRead + "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead + "F|0|" + file("b") +
                                 "|1|0|0|2\n" + kAnyRead;
  const std::string new_policy = "G|0|0|b1|1|1|2\nf|0|" + file("c") + "|0|0\n" + kAnyRead + "G|0|0|b2|0|1|1\n" +
                                 "R|0|||0|/bin/ls|1|0|10.1.2.3|\n" + "G|0|0|b3|0|1|1\n" + kAnyRead + "F|0|" +
                                 file("c") + "|1|1|0|1\n" + kAnyRead;
  ASSERT_TRUE(run(do_dp_tset_facl, kDpSetFacl, old_policy).fin);
  const test::ConsoleReply old_read = run(do_dp_tget_facl, kDpGetFacl);
  ASSERT_TRUE(old_read.fin);

  const pid_t reader = handler_stopped_at("file_policy_listed", do_dp_tget_facl, kDpGetFacl);
  int st = 0;
  if (reader < 0) FAIL() << "the reader did not stop after its list read";
  const test::ConsoleReply replaced = run(do_dp_tset_facl, kDpSetFacl, new_policy);
  EXPECT_TRUE(replaced.fin) << "the writer waited for the stopped reader";
  ::kill(reader, SIGCONT);
  const test::ConsoleReply overtaken = pair_.console->read_reply();
  ASSERT_TRUE(::kv::test::child_within(reader, "the reader's end", &st));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const test::ConsoleReply new_read = run(do_dp_tget_facl, kDpGetFacl);
  ASSERT_TRUE(new_read.fin);
  ASSERT_NE(old_read.data, new_read.data);
  EXPECT_TRUE(overtaken.fin);
  EXPECT_TRUE(overtaken.data == old_read.data || overtaken.data == new_read.data)
      << "old:\n" << old_read.data << "new:\n" << new_read.data << "answered:\n" << overtaken.data;
}

// A path missing when a list is loaded, over every list that loads paths:
// the entry is left out of the module and logged by its path; an unrelated
// add keeps it in the file (the setuid list drops it: a gone program is
// dropped), also one made once the path is back before the module
// restarts; once the module restarted it is loaded again; a delete of it
// removes it from the file. After each step the
// file, the module and the console's read hold it or not as the row says.
TEST_F(FilePolicyCmds, APathMissingAtALoadNeverDeletesItsStoredPolicy) {
  constexpr int kGetSpaclEntry = 1041, kAddSpacl = 1042, kDelSpacl = 1044, kGetFaclEntry = 1021, kDelFacl = 1025,
                kDelFgroup = 1015;
  const std::string gone = file("a"), kept = file("b"), other = file("c"), another = file("d");
  struct Held {
    bool file, module, read;
  };
  struct Row {
    const char* list;     // the list's file
    const char* section;  // the module dump's section
    std::string commit;   // makes the entry whose path goes (and one that stays)
    std::function<void()> commit_run;
    CommandHandler read;
    int read_id;
    std::function<bool()> add_unrelated;
    std::function<bool()> add_another;  // an unrelated add once the path is back, before the module restarts
    std::function<bool()> del;          // the console's delete of the entry
    Held at_load, after_add, after_back_added, after_back, after_delete;
  };
  const auto ok = [&](CommandHandler h, int id, const std::string& payload) {
    const auto r = run(h, id, payload);
    if (r.text) ADD_FAILURE() << id << ": " << r.text->payload;
    return !r.text;
  };
  const auto one = [&](CommandHandler h, int id, const std::string& payload) {
    return single(h, id, payload).rfind("<none>", 0) != 0 && result_ == 1;
  };
  const std::string group = "G|0|0|web|2|1|1\nf|0|" + gone + "|0|0\nf|0|" + kept + "|0|0\n" + kAnyRead;
  const std::vector<Row> rows = {
      {"acl_setuid", "[setuid list]", "",
       [&] {
         EXPECT_TRUE(one(do_add_spacl, kAddSpacl, "S|" + gone + "|1\n"));
         EXPECT_TRUE(one(do_add_spacl, kAddSpacl, "S|" + kept + "|1\n"));
       },
       do_get_spacl_entry, kGetSpaclEntry, [&] { return one(do_add_spacl, kAddSpacl, "S|" + other + "|1\n"); },
       [&] { return one(do_add_spacl, kAddSpacl, "S|" + another + "|1\n"); },
       [&] { return ok(do_del_spacl, kDelSpacl, "S|" + gone + "|1\n"); },
       {true, false, false}, {false, false, false}, {false, false, false}, {false, false, false},
       {false, false, false}},
      {"acl_file", "[file ACLs]", "",
       [&] {
         EXPECT_TRUE(one(do_add_facl, kAddFacl, "F|0|" + gone + "|1|0|0|1\n" + kAnyRead));
         EXPECT_TRUE(one(do_add_facl, kAddFacl, "F|0|" + kept + "|1|0|0|1\n" + kAnyRead));
       },
       do_get_facl_entry, kGetFaclEntry,
       [&] { return one(do_add_facl, kAddFacl, "F|0|" + other + "|1|0|0|1\n" + kAnyRead); },
       [&] { return one(do_add_facl, kAddFacl, "F|0|" + another + "|1|0|0|1\n" + kAnyRead); },
       [&] { return ok(do_del_facl, kDelFacl, "F|0|" + gone + "|1|0|0|1\n"); },
       {true, false, false}, {true, false, false}, {true, false, false}, {true, true, true}, {false, false, false}},
      {"acl_fgroup", "[file groups]", "",
       [&] { EXPECT_EQ(single(do_add_fgroup, kAddFgroup, group), "G|0|1|web|2|1|1\n"); },
       do_get_fgrp_entry, kGetFgrpEntry,
       [&] { return one(do_add_fgroup, kAddFgroup, "G|0|0|other|1|1|1\nf|0|" + other + "|0|0\n" + kAnyRead); },
       [&] { return one(do_add_fgroup, kAddFgroup, "G|0|0|another|1|1|1\nf|0|" + another + "|0|0\n" + kAnyRead); },
       [&] { return ok(do_del_fgroup, kDelFgroup, "G|0|1|web|2|1|1\n"); },
       {true, false, false}, {true, false, false}, {true, false, false}, {true, true, true}, {false, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.list);
    kmod_->reset();
    for (const char* f : {"acl_setuid", "acl_file", "acl_fgroup"}) ::unlink(data(f).c_str());
    for (const std::string& p : {gone, kept, other, another}) write_file(p, "x");
    row.commit_run();
    const auto section = [&] {
      const std::string dump = kmod_->dump();
      const std::size_t at = dump.find(row.section);
      return at == std::string::npos ? std::string() : dump.substr(at, dump.find("\n[", at + 1) - at);
    };
    // The group's delete takes its other member with it.
    const bool group = std::string(row.list) == "acl_fgroup";
    const auto check = [&](const char* step, const Held& want, bool kept_stays = true) {
      SCOPED_TRACE(step);
      const std::string read = run(row.read, row.read_id).data;
      EXPECT_EQ(read_file(data(row.list)).find(gone) != std::string::npos, want.file) << read_file(data(row.list));
      EXPECT_EQ(section().find(gone) != std::string::npos, want.module) << section();
      EXPECT_EQ(read.find(gone) != std::string::npos, want.read) << read;
      // What stays on the host stays protected, and stays in the file.
      if (!kept_stays) return;
      EXPECT_NE(section().find(kept), std::string::npos) << section();
      EXPECT_NE(read.find(kept), std::string::npos) << read;
      EXPECT_NE(read_file(data(row.list)).find(kept), std::string::npos);
    };
    // The path goes and the module restarts: its load leaves the entry out.
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    kmod_->reset();
    const std::size_t logged = fx_.read_syslog().size();
    check("a load with the path missing", row.at_load);
    EXPECT_NE(fx_.read_syslog().substr(logged).find(gone), std::string::npos) << "the log does not name the path";
    EXPECT_TRUE(row.add_unrelated());
    check("an unrelated add", row.after_add);
    write_file(gone, "x");
    EXPECT_TRUE(row.add_another());
    check("the path back, then an unrelated add before the module restarts", row.after_back_added);
    kmod_->reset();
    check("the path back and the module restarted", row.after_back);
    if (!row.after_back.module) continue;
    // The path gone again and the module restarted: a delete of the entry
    // the module left out removes it from the file.
    ASSERT_EQ(::unlink(gone.c_str()), 0);
    kmod_->reset();
    check("a load with the path missing again", row.at_load);
    EXPECT_TRUE(row.del());
    check("the console's delete of the left-out entry", row.after_delete, !group);
    write_file(gone, "x");
    kmod_->reset();
    check("the path back after the delete", row.after_delete, !group);
  }
}

// A file group with one member missing at a load: the group goes in with
// the member that exists, which stays protected, and an unrelated add of
// a group keeps both members in acl_fgroup.
TEST_F(FilePolicyCmds, AGroupWithAMissingMemberKeepsBothMembersAndProtectsTheOther) {
  ASSERT_EQ(single(do_add_fgroup, kAddFgroup,
                   "G|0|0|web|2|1|1\nf|0|" + file("a") + "|0|0\nf|0|" + file("b") + "|0|0\n" + kAnyRead),
            "G|0|1|web|2|1|1\n");
  const std::string before = read_file(data("acl_fgroup"));
  ASSERT_EQ(::unlink(file("a").c_str()), 0);
  kmod_->reset();
  ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|other|1|1|1\nf|0|" + file("c") + "|0|0\n" + kAnyRead),
            "G|0|2|other|1|1|1\n");
  std::vector<FileGroupMember> members;
  const FileGroupEntry web = module_group(1, &members);
  EXPECT_EQ(std::string(web.name), "web");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(std::string(members[0].path), file("b"));
  // The group's block as it was, the new group after it.
  const std::string now = read_file(data("acl_fgroup"));
  EXPECT_EQ(now.substr(0, before.size()), before) << now;
  EXPECT_NE(now.find("other"), std::string::npos) << now;
}

// The file groups ("name:mode") and file ACLs ("path:mode") of the files
// and of the module, the module's as it holds them (no mend on the way).
std::string file_states(const std::string& fgroups, const std::string& facls) {
  std::set<std::string> out;
  const auto lines = [](const std::string& text) {
    std::vector<std::string> v;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      v.push_back(text.substr(at, nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return v;
  };
  const auto g = lines(fgroups);
  for (std::size_t i = 0; i + 5 < g.size(); ++i)
    if (g[i] == "[FGROUP]") out.insert("G " + g[i + 2] + ":" + g[i + 5]);
  const auto f = lines(facls);
  for (std::size_t i = 0; i + 3 < f.size(); ++i)
    if (f[i] == "[ACL]") out.insert("F " + f[i + 1] + ":" + f[i + 3]);
  std::string text;
  for (const auto& e : out) text += e + " ";
  return text;
}
std::string module_states() {
  std::set<std::string> out;
  std::vector<FileGroupEntry> groups;
  std::vector<FileAclEntry> acls;
  if (policy_module_list(_sys_count_fgroup, _sys_list_fgroup, groups) != 0 ||
      policy_module_list(_sys_count_facl, _sys_list_facl, acls) != 0)
    return "(unread)";
  for (const auto& g : groups)
    if (!fgroup_is_placeholder(g)) out.insert("G " + std::string(g.name) + ":" + std::to_string(g.mode));
  for (const auto& a : acls) out.insert("F " + std::string(a.path) + ":" + std::to_string(a.mode));
  std::string text;
  for (const auto& e : out) text += e + " ";
  return text;
}

// A change of the file policy killed at each step, then an answered
// command of another of its lists (file ACLs, file groups, policy groups):
// the killed change is settled whole
// first, so the module's file groups and file ACLs equal the files', and a
// change of both files (TURN_ACL) is in both files or in neither. CI kills
// at every third step of each case's stride, from a first step the loop's
// seed picks (so its runs take every step in turn);
// KV_MEND_LOOP_STRIDE=1 kills at each step of every case.
TEST_F(FilePolicyCmds, AKilledChangeIsSettledWholeByTheNextCommandOfAnotherList) {
  ASSERT_TRUE(test_seams_built());
  const long stride_set = test::env_long("KV_MEND_LOOP_STRIDE", 0);
  const unsigned seed = test::loop_seed("KV_TEST_KILL_SEED");
  constexpr int kDelFgroup = 1015, kDelFacl = 1025, kAddPolgrp = 1003;
  const std::string web = "G|0|0|web|1|1|1\nf|0|" + file("a") + "|0|0\n" + kAnyRead;
  const std::string acl = "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead;
  const std::string add_facl = "F|0|" + file("c") + "|1|0|0|1\n" + kAnyRead;
  const std::string add_fgroup = "G|0|0|other|1|1|1\nf|0|" + file("c") + "|0|0\n" + kAnyRead;
  struct Case {
    const char* what;
    CommandHandler handler;
    int id;
    std::string request;
    CommandHandler next;  // a command of another list
    int next_id;
    std::string next_request;
    bool both;   // the killed change is one of both files
    int stride;  // CI kills at every (3 * stride)-th step
  } cases[] = {
      {"DEL_FGROUP, then ADD_FACL", do_del_fgroup, kDelFgroup, "G|0|1|web|1|1|1\n", do_add_facl, kAddFacl, add_facl,
       false, 1},
      {"DEL_FGROUP, then ADD_POLGRP", do_del_fgroup, kDelFgroup, "G|0|1|web|1|1|1\n", do_add_polgrp, kAddPolgrp,
       "P|0|0|pnew|0|0|0|0\n", false, 1},
      {"ADD_FGROUP, then ADD_FACL", do_add_fgroup, kAddFgroup, add_fgroup, do_add_facl, kAddFacl, add_facl, false, 3},
      {"DEL_FACL, then ADD_FGROUP", do_del_facl, kDelFacl, "F|0|" + file("a") + "|1|0|0|1\n", do_add_fgroup,
       kAddFgroup, add_fgroup, false, 3},
      {"TURN_ACL, then ADD_FACL", do_turn_acl, kTurnAcl, "G|0|1|web|1|1|0\nF|0|" + file("a") + "|1|0|0|0\n",
       do_add_facl, kAddFacl, add_facl, true, 1},
      {"TURN_ACL, then ADD_FGROUP", do_turn_acl, kTurnAcl, "G|0|1|web|1|1|0\nF|0|" + file("a") + "|1|0|0|0\n",
       do_add_fgroup, kAddFgroup, add_fgroup, true, 3},
      {"DEL_FGROUP, then TURN_ACL of the ACL", do_del_fgroup, kDelFgroup, "G|0|1|web|1|1|1\n", do_turn_acl, kTurnAcl,
       "F|0|" + file("a") + "|1|0|0|2\n", false, 1},
      {"DEL_FACL, then TURN_ACL of the group", do_del_facl, kDelFacl, "F|0|" + file("a") + "|1|0|0|1\n", do_turn_acl,
       kTurnAcl, "G|0|1|web|1|1|2\n", false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int stride = stride_set > 0 ? static_cast<int>(stride_set) : 3 * k.stride;
    int step = 1 + static_cast<int>(seed % static_cast<unsigned>(stride)) - stride;
    for (;;) {
      kmod_->reset();
      for (const char* f : {"acl_fgroup", "acl_file", ".acl_fgroup_bak", ".acl_file_bak", "policy_group",
                            ".acl_fgroup_left_out", ".acl_file_left_out"})
        ::unlink(data(f).c_str());
      ASSERT_EQ(single(do_add_fgroup, kAddFgroup, web), "G|0|1|web|1|1|1\n") << "before step " << step + stride;
      ASSERT_EQ(single(do_add_facl, kAddFacl, acl), "F|0|" + file("a") + "|1|0|0|1\n");
      const bool killed = killed_at(step += stride, k.handler, k.id, k.request);
      const std::string where = "killed at step " + std::to_string(step);
      if (k.next_id == kTurnAcl) {
        const auto r = run(k.next, k.next_id, k.next_request);
        EXPECT_TRUE(r.fin) << where << ": " << (r.text ? r.text->payload : "");
      } else {
        const std::string next = single(k.next, k.next_id, k.next_request);
        EXPECT_EQ(next.substr(0, 2), k.next_request.substr(0, 2)) << where << ": " << next;
      }
      const std::string fgroups = read_file(data("acl_fgroup")), facls = read_file(data("acl_file"));
      EXPECT_EQ(module_states(), file_states(fgroups, facls)) << where;
      if (k.both) {
        const std::string files = file_states(fgroups, facls);
        const bool group_off = files.find("G web:0") != std::string::npos;
        const bool acl_off = files.find("F " + file("a") + ":0") != std::string::npos;
        EXPECT_EQ(group_off, acl_off) << where << ": half the change is in the files: " << files;
      }
      if (!killed) break;
      ASSERT_LT(step, 400) << "it never completed";
    }
  }
}

// A TURN_ACL of a group and an ACL killed where it leaves its journal, then
// the next command killed at each step of its settle and of its own
// change (the turn at every 20th step; KV_MEND_LOOP_STRIDE=1 each), then
// one answered: the turn is in both files or in neither, and
// the module's states equal the files'.
TEST_F(FilePolicyCmds, ASettleKilledAtEachStepStillSettlesWhole) {
  ASSERT_TRUE(test_seams_built());
  const std::string turn = "G|0|1|web|1|1|0\nF|0|" + file("a") + "|1|0|0|0\n";
  const std::string add_facl = "F|0|" + file("c") + "|1|0|0|1\n" + kAnyRead;
  const auto fresh = [&] {
    kmod_->reset();
    for (const char* f : {"acl_fgroup", "acl_file", ".acl_fgroup_bak", ".acl_file_bak", "policy_group", "acl_file_c"})
      ::unlink(data(f).c_str());
    ::unlink(file("c").c_str());
    write_file(file("c"), "x");
    ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|web|1|1|1\nf|0|" + file("a") + "|0|0\n" + kAnyRead),
              "G|0|1|web|1|1|1\n");
    ASSERT_EQ(single(do_add_facl, kAddFacl, "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead),
              "F|0|" + file("a") + "|1|0|0|1\n");
  };
  // CI takes every 20th step of the turn; KV_MEND_LOOP_STRIDE=1 takes each.
  const char* stride_env = std::getenv("KV_MEND_LOOP_STRIDE");
  const int turn_stride = std::max(1, stride_env != nullptr ? std::atoi(stride_env) : 20);
  int journals = 0;
  for (int turn_step = 1;; turn_step += turn_stride) {
    fresh();
    if (HasFatalFailure()) return;
    if (!killed_at(turn_step, do_turn_acl, kTurnAcl, turn)) break;
    if (!std::filesystem::exists(data(".file_policy_change"))) continue;
    ++journals;
    for (int step = 1;; ++step) {
      const std::string where = "turn killed at " + std::to_string(turn_step) + ", the add at " + std::to_string(step);
      const bool killed = killed_at(step, do_add_facl, kAddFacl, add_facl);
      // Answered done, or as already there when the killed one got that far.
      const std::string next = answer_of(do_add_facl, kAddFacl, add_facl);
      const std::string fgroups = read_file(data("acl_fgroup")), facls = read_file(data("acl_file"));
      const std::string files = file_states(fgroups, facls);
      EXPECT_EQ(module_states(), files) << where;
      EXPECT_EQ(files.find("G web:0") != std::string::npos, files.find("F " + file("a") + ":0") != std::string::npos)
          << where << ": half the turn is in the files: " << files;
      EXPECT_NE(files.find("F " + file("c") + ":1"), std::string::npos) << where << ": " << next;
      if (!killed) break;
      ASSERT_LT(step, 400) << "the add never completed";
      // Back to the killed turn for the next step of the add.
      fresh();
      if (HasFatalFailure()) return;
      ASSERT_TRUE(killed_at(turn_step, do_turn_acl, kTurnAcl, turn)) << where;
    }
    ASSERT_LT(turn_step, 400) << "the turn never completed";
  }
  EXPECT_GT(journals, 0) << "no step of the turn left its journal";
}

// A TURN_ACL of a group and an ACL killed at each step (CI: every third), while another
// list's lock is held by a writer stopped inside its change: the next
// ADD_FACL is answered within its bound, and the files never keep half the
// killed turn (it waits for the whole settle or is refused).
TEST_F(FilePolicyCmds, AStoppedHolderNeverLetsAKilledChangeBeHalfKept) {
  ASSERT_TRUE(test_seams_built());
  const std::string turn = "G|0|1|web|1|1|0\nF|0|" + file("a") + "|1|0|0|0\n";
  const std::string add_facl = "F|0|" + file("c") + "|1|0|0|1\n" + kAnyRead;
  // CI kills at every third step, from a first step the loop's seed picks;
  // KV_MEND_LOOP_STRIDE=1 kills at each.
  const int stride = static_cast<int>(std::max(1L, test::env_long("KV_MEND_LOOP_STRIDE", 3)));
  const int first = 1 + static_cast<int>(test::loop_seed("KV_TEST_KILL_SEED") % static_cast<unsigned>(stride));
  for (int step = first;; step += stride) {
    kmod_->reset();
    for (const char* f : {"acl_fgroup", "acl_file", ".acl_fgroup_bak", ".acl_file_bak", "policy_group",
                          ".acl_fgroup_left_out", ".acl_file_left_out"})
      ::unlink(data(f).c_str());
    ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|web|1|1|1\nf|0|" + file("a") + "|0|0\n" + kAnyRead),
              "G|0|1|web|1|1|1\n");
    ASSERT_EQ(single(do_add_facl, kAddFacl, "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead),
              "F|0|" + file("a") + "|1|0|0|1\n");
    const bool killed = killed_at(step, do_turn_acl, kTurnAcl, turn);
    const std::string where = "killed at step " + std::to_string(step);
    const pid_t holder = ::fork();
    if (holder == 0) {
      const PolicyListLock lock(kPolicyGroupFileName);
      if (!lock.held()) ::_exit(1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(test::wait_child(holder, &status, WUNTRACED, 30000, "the holder's stop"));
    ASSERT_TRUE(WIFSTOPPED(status));
    ::setenv("KV_TEST_LIST_LOCK_WAIT_MS", "300", 1);
    // Answered done (its one record) or refused (a text), never left unanswered.
    const std::string answer = answer_of(do_add_facl, kAddFacl, add_facl);
    ::unsetenv("KV_TEST_LIST_LOCK_WAIT_MS");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_NE(answer, "<none>") << where << ": not answered";
    // Answered done only once the turn is settled whole; refused, it is
    // left whole for the next one.
    const auto whole = [&](const std::string& when) {
      const std::string files = file_states(read_file(data("acl_fgroup")), read_file(data("acl_file")));
      EXPECT_EQ(files.find("G web:0") != std::string::npos, files.find("F " + file("a") + ":0") != std::string::npos)
          << where << ", " << when << ": half the turn is in the files: " << files;
    };
    if (answer.rfind("F|0|", 0) == 0) whole("answered done");
    answer_of(do_add_facl, kAddFacl, add_facl);
    whole("the holder gone, the add again");
    if (!killed) break;
    ASSERT_LT(step, 400) << "it never completed";
  }
}

// A killed change left, a writer holding the file groups' lock that then
// asks for the file ACLs', and meanwhile a command of the file policy
// whose settle must take every list's lock: taken in the one order every
// writer of several lists takes them (file groups first), the settle waits
// for the holder, the holder gets the ACLs' lock, and both are done well
// inside one lock wait. Out of that order each holds what the other wants
// until the wait's bound, and one is refused.
TEST_F(FilePolicyCmds, ASettleTakesTheListLocksInTheOrderOfEveryWriter) {
  ASSERT_TRUE(test_seams_built());
  const std::string turn = "G|0|1|web|1|1|0\nF|0|" + file("a") + "|1|0|0|0\n";
  const std::string add_facl = "F|0|" + file("c") + "|1|0|0|1\n" + kAnyRead;
  bool left = false;
  for (int step = 1; step < 400 && !left; ++step) {
    kmod_->reset();
    for (const char* f : {"acl_fgroup", "acl_file", ".acl_fgroup_bak", ".acl_file_bak", "policy_group"})
      ::unlink(data(f).c_str());
    ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|web|1|1|1\nf|0|" + file("a") + "|0|0\n" + kAnyRead),
              "G|0|1|web|1|1|1\n");
    ASSERT_EQ(single(do_add_facl, kAddFacl, "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead),
              "F|0|" + file("a") + "|1|0|0|1\n");
    ASSERT_TRUE(killed_at(step, do_turn_acl, kTurnAcl, turn)) << "no step of the turn left its journal";
    left = std::filesystem::exists(data(".file_policy_change"));
  }
  ASSERT_TRUE(left) << "no step of the turn left its journal";

  PolicyFilePaths fgroups, facls;
  ASSERT_EQ(policy_file_paths(kFileGroupFileName, &fgroups), 0);
  ASSERT_EQ(policy_file_paths(kFileAclFileName, &facls), 0);
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    ::close(go[1]);
    const PfListLock first(fgroups.file, 0);
    if (!first.held() || ::write(ready[1], "h", 1) != 1) ::_exit(2);
    pollfd p{go[0], POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, 30000) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(3);
    const PfListLock second(facls.file, kPfListLockWaitMs);
    ::_exit(second.held() ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(go[0]);
  char c = 0;
  const bool holds = test::read_within(ready[0], &c, 1, 30000, "the file groups' lock taken by the holder") == 1;
  ::close(ready[0]);
  if (!holds) {
    ::close(go[1]);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    FAIL() << "the holder did not get the file groups' lock";
  }
  // The command stops at its first lock wait: the file groups' lock, with
  // whatever it took before it.
  const pid_t command = ::fork();
  if (command == 0) {
    ::setenv("KV_TEST_STOP_AT", "pf_list_lock_wait", 1);
    test::ConsolePair pair;
    pair.console->send(static_cast<uint32_t>(kAddFacl), 0, add_facl);
    std::thread console([&] {
      while (const auto m = pair.console->recv())
        if (!pair.console->ack()) break;
    });
    console.detach();
    CommandPacket packet;
    SessionContext ctx;
    const int r = read_cmd(pair.agent, packet) == 1 ? do_add_facl(pair.agent, packet, ctx) : -99;
    ::_exit(r == 1 ? 0 : 1);
  }
  int status = 0;
  const bool stopped = test::wait_child(command, &status, WUNTRACED, 30000, "the command's lock wait") &&
                       WIFSTOPPED(status);
  const int64_t asked = test::clock_ms();
  (void)!::write(go[1], "g", 1);
  ::close(go[1]);
  ::kill(command, SIGCONT);
  int held_status = 0, command_status = 0;
  const bool holder_ended = test::wait_child(holder, &held_status, 0, 30000, "the holder's end");
  const bool command_ended = test::wait_child(command, &command_status, 0, 30000, "the command's end");
  const int64_t took = test::clock_ms() - asked;
  ASSERT_TRUE(stopped) << "the command never waited for the file groups' lock";
  ASSERT_TRUE(holder_ended && command_ended);
  EXPECT_TRUE(WIFEXITED(held_status) && WEXITSTATUS(held_status) == 0)
      << "the holder was refused the file ACLs' lock after " << took << " ms (the wait's bound is "
      << kPfListLockWaitMs << " ms)";
  EXPECT_TRUE(WIFEXITED(command_status) && WEXITSTATUS(command_status) == 0)
      << "the command was not answered done (" << command_status << ")";
  EXPECT_LT(took, kPfListLockWaitMs * 4 / 5) << "the two waited on each other";
  // And the killed turn is settled whole.
  const std::string files = file_states(read_file(data("acl_fgroup")), read_file(data("acl_file")));
  EXPECT_EQ(files.find("G web:0") != std::string::npos, files.find("F " + file("a") + ":0") != std::string::npos)
      << "half the turn is in the files: " << files;
  EXPECT_EQ(module_states(), files);
}

// A TURN_ACL of a group and an ACL killed once the group's file is saved
// and before the ACLs' is, while another list's lock is held by a writer
// stopped inside its change; then DEL_ALL_FACL, a whole replacement, goes
// through. Once the holder is gone, the next file group command settles
// the rest of the turn: never answered, it is undone in the group's file.
TEST_F(FilePolicyCmds, AWholeReplacementBesideAStoppedHolderLeavesTheRestOfAKilledChangeToUndo) {
  ASSERT_TRUE(test_seams_built());
  const std::string turn = "G|0|1|web|1|1|0\nF|0|" + file("a") + "|1|0|0|0\n";
  for (int step = 1;; ++step) {
    kmod_->reset();
    for (const char* f : {"acl_fgroup", "acl_file", ".acl_fgroup_bak", ".acl_file_bak", "policy_group"})
      ::unlink(data(f).c_str());
    ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|web|1|1|1\nf|0|" + file("a") + "|0|0\n" + kAnyRead),
              "G|0|1|web|1|1|1\n");
    ASSERT_EQ(single(do_add_facl, kAddFacl, "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead),
              "F|0|" + file("a") + "|1|0|0|1\n");
    ASSERT_TRUE(killed_at(step, do_turn_acl, kTurnAcl, turn)) << "no step left the group's file turned alone";
    const std::string files = file_states(read_file(data("acl_fgroup")), read_file(data("acl_file")));
    if (!std::filesystem::exists(data(".file_policy_change")) || files.find("G web:0") == std::string::npos ||
        files.find("F " + file("a") + ":1") == std::string::npos)
      continue;
    const pid_t holder = ::fork();
    if (holder == 0) {
      const PolicyListLock lock(kPolicyGroupFileName);
      if (!lock.held()) ::_exit(1);
      ::raise(SIGSTOP);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_TRUE(test::wait_child(holder, &status, WUNTRACED, 30000, "the holder's stop"));
    ASSERT_TRUE(WIFSTOPPED(status));
    ::setenv("KV_TEST_LIST_LOCK_WAIT_MS", "300", 1);
    const auto cleared = run(do_del_all_facl, kDelAllFacl);
    ::unsetenv("KV_TEST_LIST_LOCK_WAIT_MS");
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(cleared.fin) << "killed at step " << step << ": " << (cleared.text ? cleared.text->payload : "");
    ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|other|1|1|1\nf|0|" + file("c") + "|0|0\n" + kAnyRead)[0], 'G');
    const std::string after = file_states(read_file(data("acl_fgroup")), read_file(data("acl_file")));
    EXPECT_NE(after.find("G web:1"), std::string::npos) << "killed at step " << step << ": " << after;
    EXPECT_EQ(module_states(), after);
    return;
  }
}

// What a load left out (a file ACL whose path is gone, a file group's gone
// member) stays in the files as it stood through every partial save: an
// add, a state switch, a delete of another entry, a tool's save. The whole
// policy stored again as the console read it replaces the lists: what it
// does not hold goes from the files.
TEST_F(FilePolicyCmds, WhatALoadLeftOutStaysAsItStoodThroughEverySave) {
  constexpr int kDelFacl = 1025;
  ASSERT_EQ(single(do_add_facl, kAddFacl, "F|0|" + file("b") + "|1|0|0|1\n" + kAnyRead),
            "F|0|" + file("b") + "|1|0|0|1\n");
  ASSERT_EQ(single(do_add_facl, kAddFacl, "F|0|" + file("a") + "|1|0|0|1\n" + kAnyRead),
            "F|0|" + file("a") + "|1|0|0|1\n");
  ASSERT_EQ(single(do_add_fgroup, kAddFgroup,
                   "G|0|0|web|2|1|1\nf|0|" + file("b") + "|0|0\nf|0|" + file("a") + "|0|0\n" + kAnyRead),
            "G|0|1|web|2|1|1\n");
  const std::string acl_a = "[ACL]\n" + file("a") + "\n1\n1\n0\n0\n0:::::r\n[/ACL]\n";
  const std::string members = file("b") + "\n0\n" + file("a") + "\n0\n[/FGROUP]\n";
  ASSERT_NE(read_file(data("acl_file")).find(acl_a), std::string::npos) << read_file(data("acl_file"));
  ASSERT_NE(read_file(data("acl_fgroup")).find(members), std::string::npos) << read_file(data("acl_fgroup"));
  ASSERT_EQ(::unlink(file("a").c_str()), 0);
  kmod_->reset();
  const std::string whole = run(do_dp_tget_facl, kDpGetFacl).data;
  ASSERT_EQ(whole.find(file("a")), std::string::npos) << whole;
  const struct {
    const char* what;
    std::function<bool()> save;
    bool kept;
  } saves[] = {
      {"ADD_FACL", [&] { return single(do_add_facl, kAddFacl, "F|0|" + file("c") + "|1|0|0|1\n" + kAnyRead)[0] == 'F'; }, true},
      {"TURN_ACL", [&] { return run(do_turn_acl, kTurnAcl, "G|0|1|web|2|1|2\nF|0|" + file("b") + "|1|0|0|2\n").fin; }, true},
      {"DEL_FACL", [&] { return run(do_del_facl, kDelFacl, "F|0|" + file("c") + "|1|0|0|1\n").fin; }, true},
      {"a tool's saves", [&] { return fgroup_save() == 0 && facl_save() == 0; }, true},
      {"DP_TSET_FACL", [&] { return run(do_dp_tset_facl, kDpSetFacl, whole).fin; }, false},
  };
  for (const auto& save : saves) {
    SCOPED_TRACE(save.what);
    EXPECT_TRUE(save.save());
    const std::string acls = read_file(data("acl_file")), groups = read_file(data("acl_fgroup"));
    if (!save.kept) {
      EXPECT_EQ(acls.find(file("a")), std::string::npos) << acls;
      EXPECT_EQ(groups.find(file("a")), std::string::npos) << groups;
      EXPECT_NE(groups.find(file("b") + "\n0\n[/FGROUP]\n"), std::string::npos) << groups;
      continue;
    }
    // The ACL of b before it, as it was in the file.
    const std::size_t b = acls.find(file("b") + "\n"), a = acls.find(acl_a);
    EXPECT_TRUE(b != std::string::npos && a != std::string::npos && b < a) << acls;
    EXPECT_NE(groups.find(members), std::string::npos) << groups;
    EXPECT_EQ(groups.find("[FGROUP]"), groups.rfind("[FGROUP]")) << groups;
  }
}

// A MOD_FGROUP that renames a group (its members as the console read
// them) keeps the member a load left out: a rename is no delete. Once the
// path is back and the module restarts, the renamed group holds it again.
TEST_F(FilePolicyCmds, ARenameKeepsTheMemberALoadLeftOut) {
  constexpr int kModFgroup = 1014;
  ASSERT_EQ(single(do_add_fgroup, kAddFgroup,
                   "G|0|0|web|2|1|1\nf|0|" + file("a") + "|0|0\nf|0|" + file("b") + "|0|0\n" + kAnyRead),
            "G|0|1|web|2|1|1\n");
  ASSERT_EQ(::unlink(file("a").c_str()), 0);
  kmod_->reset();
  ASSERT_EQ(single(do_mod_fgroup, kModFgroup, "G|0|1|site|1|1|1\nf|0|" + file("b") + "|0|0\n" + kAnyRead),
            "G|0|1|site|1|1|1\n");
  const std::string groups = read_file(data("acl_fgroup"));
  EXPECT_NE(groups.find("[FGROUP]\n1\nsite\n1\n2\n"), std::string::npos) << groups;
  EXPECT_NE(groups.find(file("a") + "\n0\n" + file("b") + "\n0\n[/FGROUP]\n"), std::string::npos) << groups;
  write_file(file("a"), "x");
  kmod_->reset();
  std::vector<FileGroupMember> members;
  EXPECT_EQ(std::string(module_group(1, &members).name), "site");
  EXPECT_EQ(members.size(), 2u);
}

// A member whose path went from the host while the module held it was left
// out by no load: a MOD_FGROUP without it removes it from acl_fgroup too,
// and once its path is back a new load does not bring it back.
TEST_F(FilePolicyCmds, AMemberTheOfficerRemovedNeverComesBack) {
  constexpr int kModFgroup = 1014;
  ASSERT_EQ(single(do_add_fgroup, kAddFgroup,
                   "G|0|0|grp|2|1|1\nf|0|" + file("a") + "|0|0\nf|0|" + file("b") + "|0|0\n" + kAnyRead),
            "G|0|1|grp|2|1|1\n");
  ASSERT_EQ(::unlink(file("b").c_str()), 0);
  ASSERT_EQ(single(do_mod_fgroup, kModFgroup, "G|0|1|grp|1|1|1\nf|0|" + file("a") + "|0|0\n" + kAnyRead),
            "G|0|1|grp|1|1|1\n");
  const std::string groups = read_file(data("acl_fgroup"));
  EXPECT_EQ(groups, "[FGROUP]\n1\ngrp\n1\n1\n1\n0\n0:::::r\n" + file("a") + "\n0\n[/FGROUP]\n");
  write_file(file("b"), "x");
  kmod_->reset();
  std::vector<FileGroupMember> members;
  EXPECT_EQ(std::string(module_group(1, &members).name), "grp");
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(std::string(members[0].path), file("a"));
}

// A member a load left out is left out no more once the module holds it
// again (added back, or a new group of the id got it): when its path goes
// once more, a MOD_FGROUP without it removes it like any other member.
TEST_F(FilePolicyCmds, AMemberLeftOutByAnEarlierLoadIsRemovedOnceTheModuleHeldItAgain) {
  constexpr int kModFgroup = 1014, kDelFgroup = 1015;
  const std::string ab = "f|0|" + file("a") + "|0|0\nf|0|" + file("b") + "|0|0\n" + kAnyRead;
  const struct {
    const char* what;
    std::function<void()> held_again;
  } rows[] = {
      {"added back", [&] {
         ASSERT_EQ(single(do_mod_fgroup, kModFgroup, "G|0|1|grp|2|1|1\n" + ab), "G|0|1|grp|2|1|1\n");
       }},
      {"a new group of the id", [&] {
         ASSERT_TRUE(run(do_del_fgroup, kDelFgroup, "G|0|1|grp|0|1|1\n").fin);
         ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|grp|2|1|1\n" + ab), "G|0|1|grp|2|1|1\n");
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kmod_->reset();
    for (const char* f : {"acl_file", "acl_fgroup", ".acl_fgroup_left_out"}) ::unlink(data(f).c_str());
    for (const char* f : {"a", "b"}) write_file(file(f), "x");
    ASSERT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|grp|2|1|1\n" + ab), "G|0|1|grp|2|1|1\n");
    // A load leaves b out.
    ASSERT_EQ(::unlink(file("b").c_str()), 0);
    kmod_->reset();
    ASSERT_EQ(module_group(1).member_count, 1);
    write_file(file("b"), "x");
    row.held_again();
    ASSERT_EQ(::unlink(file("b").c_str()), 0);
    ASSERT_EQ(single(do_mod_fgroup, kModFgroup, "G|0|1|grp|1|1|1\nf|0|" + file("a") + "|0|0\n" + kAnyRead),
              "G|0|1|grp|1|1|1\n");
    EXPECT_EQ(read_file(data("acl_fgroup")), "[FGROUP]\n1\ngrp\n1\n1\n1\n0\n0:::::r\n" + file("a") + "\n0\n[/FGROUP]\n");
    write_file(file("b"), "x");
    kmod_->reset();
    EXPECT_EQ(module_group(1).member_count, 1);
  }
}

// Something other than a record at the names of what a load left out: a
// replacement of the whole policy still gets through (a link's target keeps
// its bytes) and writes its record in the place of a FIFO, so a later change
// gets through too. The writer never renames over a link or a directory.
TEST_F(FilePolicyCmds, AWholePolicyGetsThroughWhateverStandsAtTheLeftOutRecords) {
  const std::string outside = dir_ + "/outside";
  const struct {
    const char* what;
    std::function<int(const std::string&)> make;
    bool replaced;
  } rows[] = {
      {"a directory", [](const std::string& at) { return ::mkdir(at.c_str(), 0700); }, false},
      {"a FIFO", [](const std::string& at) { return ::mkfifo(at.c_str(), 0600); }, true},
      {"a link", [&](const std::string& at) { return ::symlink(outside.c_str(), at.c_str()); }, false},
  };
  const std::string whole = "P|0|0|Root Policy|2|1|1|0\nG|0|0|grp|1|1|1\nf|0|" + file("a") + "|0|0\n" + kAnyRead +
                            "F|0|" + file("b") + "|1|0|0|0\n" + kAnyRead;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kmod_->reset();
    for (const char* f : {"acl_file", "acl_fgroup"}) ::unlink(data(f).c_str());
    write_file(outside, "mine\n");
    ASSERT_EQ(single(do_add_facl, kAddFacl, "F|0|" + file("c") + "|1|0|0|0\n" + kAnyRead),
              "F|0|" + file("c") + "|1|0|0|0\n");
    for (const char* f : {".acl_file_left_out", ".acl_fgroup_left_out"}) {
      std::filesystem::remove_all(data(f));
      ASSERT_EQ(row.make(data(f)), 0);
    }
    const auto set = run(do_dp_tset_facl, kDpSetFacl, whole);
    EXPECT_TRUE(set.fin) << set.data;
    EXPECT_EQ(result_, 1) << (set.text ? set.text->payload : "");
    EXPECT_NE(read_file(data("acl_file")).find(file("b")), std::string::npos);
    EXPECT_EQ(read_file(data("acl_file")).find(file("c")), std::string::npos);
    EXPECT_EQ(read_file(outside), "mine\n");
    if (row.replaced) {
      EXPECT_EQ(single(do_add_facl, kAddFacl, "F|0|" + file("c") + "|1|0|0|0\n" + kAnyRead),
                "F|0|" + file("c") + "|1|0|0|0\n");
    }
    for (const char* f : {".acl_file_left_out", ".acl_fgroup_left_out"}) std::filesystem::remove_all(data(f));
  }
}

// A policy group's delete moves the ACLs a load left out (their paths gone)
// to the Root Policy as it moves its live ones; its removal with members
// drops them. No ACL keeps the deleted id, so the next group of that id never
// gets one, also once the path is back and the module loads it again.
TEST_F(FilePolicyCmds, ADeletedPolicyGroupsLeftOutAclNeverJoinsTheNextGroup) {
  constexpr int kAddPolgrp = 1003, kDelPolgrp = 1005, kDelAllPolgrp = 1006;
  // (path, policy group) of every block of acl_file, in its order.
  const auto blocks = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    const auto lines = test::lines_of(read_file(data("acl_file")));
    for (size_t i = 0; i + 5 < lines.size(); ++i)
      if (lines[i] == "[ACL]") out.emplace_back(lines[i + 1], lines[i + 5]);
    return out;
  };
  using Blocks = std::vector<std::pair<std::string, std::string>>;
  const struct {
    const char* what;
    CommandHandler handler;
    int id;
    Blocks after;
  } rows[] = {
      {"DEL_POLGRP", do_del_polgrp, kDelPolgrp, {{file("a"), "0"}, {file("b"), "0"}, {file("c"), "0"}}},
      {"DEL_ALL_POLGRP", do_del_all_polgrp, kDelAllPolgrp, {{file("c"), "0"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kmod_->reset();
    for (const char* f : {"acl_file", "acl_fgroup"}) ::unlink(data(f).c_str());
    write_file(data("policy_group"), "1:ops\n", 0644);
    for (const char* f : {"a", "b", "c"}) write_file(file(f), "x");
    for (const auto& [name, group] : {std::pair{"a", 1}, std::pair{"b", 1}, std::pair{"c", 0}}) {
      const std::string line = "F|" + std::to_string(group) + "|" + file(name) + "|1|0|0|1\n";
      ASSERT_EQ(single(do_add_facl, kAddFacl, line + kAnyRead), line);
    }
    ASSERT_EQ(::unlink(file("a").c_str()), 0);
    kmod_->reset();
    const auto r = run(row.handler, row.id, "P|0|1|ops|0|0|0|0\n");
    EXPECT_TRUE(r.fin) << (r.text ? r.text->payload : "");
    EXPECT_EQ(blocks(), row.after);
    EXPECT_EQ(single(do_add_polgrp, kAddPolgrp, "P|0|0|next|0|0|0|0\n"), "P|0|1|next|0|0|0|0\n");
    write_file(file("a"), "x");
    kmod_->reset();
    FileAclEntry h{};
    std::strncpy(h.path, file("a").c_str(), sizeof h.path - 1);
    std::vector<FileAclRule> rules;
    const bool moved = row.after.size() == 3;
    EXPECT_EQ(facl_get(&h, &rules), moved ? 0 : -1);
    if (moved) {
      EXPECT_EQ(h.pgroup, 0);
    }
  }
}

// acl_file full with an ACL a load left out among its 4096: an add the
// module takes is refused as the list being full, and changes nothing (the
// module and the file as they were).
TEST_F(FilePolicyCmds, AnAddBeyondTheBoundWithWhatALoadLeftOutChangesNothing) {
  std::string text;
  for (int i = 0; i < kFaclMax; ++i) {
    const std::string path = i == 7 ? file("gone") : file("p*") + std::to_string(i);
    text += "[ACL]\n" + path + "\n1\n1\n0\n0\n0:::::r\n[/ACL]\n";
  }
  write_file(data("acl_file"), text, 0600);
  kmod_->reset();
  // A save of the whole full list is slow under the sanitizers.
  pair_.console->set_timeout(60);
  const auto reply = run(do_add_facl, kAddFacl, "F|0|" + file("c") + "|1|0|0|1\n" + kAnyRead);
  ASSERT_TRUE(reply.text.has_value()) << "no failure answered";
  EXPECT_NE(reply.text->payload.find("Cannot add new entry (list is full)"), std::string::npos) << reply.text->payload;
  EXPECT_EQ(read_file(data("acl_file")), text);
  EXPECT_EQ(kmod_->dump().find(file("c")), std::string::npos);
}

// A file group full with a member a load left out among its 1024: a
// MOD_FGROUP that gives the module a 1024th member is refused as the list
// being full, and changes nothing (the module and the file as they were).
TEST_F(FilePolicyCmds, AMemberBeyondTheBoundWithWhatALoadLeftOutChangesNothing) {
  constexpr int kModFgroup = 1014;
  std::string block = "[FGROUP]\n1\nweb\n1\n" + std::to_string(kFgroupMaxMembers) + "\n1\n0\n0:::::r\n";
  std::string members;
  for (int i = 0; i < kFgroupMaxMembers; ++i) {
    const std::string path = file("m") + std::to_string(i);
    if (i != 5) write_file(path, "x");
    block += path + "\n0\n";
    if (i != 5) members += "f|0|" + path + "|0|0\n";
  }
  block += "[/FGROUP]\n";
  write_file(data("acl_fgroup"), block, 0600);
  kmod_->reset();
  const std::string request = "G|0|1|web|" + std::to_string(kFgroupMaxMembers) + "|1|1\n" + members + "f|0|" +
                              file("c") + "|0|0\n" + kAnyRead;
  const std::string answer = answer_of(do_mod_fgroup, kModFgroup, request);
  EXPECT_NE(answer.find("Cannot add new entry (list is full)"), std::string::npos) << answer;
  EXPECT_EQ(read_file(data("acl_fgroup")), block);
  std::vector<FileGroupMember> held;
  module_group(1, &held);
  EXPECT_EQ(held.size(), static_cast<size_t>(kFgroupMaxMembers - 1));
}

// A delete of all file ACLs, of a policy group's, and a policy group's
// removal with its members delete the ACLs the module left out at its load
// (their paths gone) from acl_file too; another group's stay.
TEST_F(FilePolicyCmds, ADeleteOfAllRemovesWhatALoadLeftOut) {
  constexpr int kDelAllPolgrp = 1006;
  const struct {
    const char* what;
    CommandHandler handler;
    int id;
    std::string payload;
    bool c_stays;  // the ACL of policy group 0
  } rows[] = {
      {"DEL_ALL_FACL of policy group 3", do_del_all_facl, kDelAllFacl, "P|0|3|three|0|0|0|0\n", true},
      {"DEL_ALL_POLGRP 3", do_del_all_polgrp, kDelAllPolgrp, "P|0|3|three|0|0|0|0\n", true},
      {"DEL_ALL_FACL", do_del_all_facl, kDelAllFacl, "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    kmod_->reset();
    for (const char* f : {"acl_file", "acl_fgroup"}) ::unlink(data(f).c_str());
    write_file(data("policy_group"), "3:three\n", 0644);
    for (const char* f : {"a", "b", "c"}) write_file(file(f), "x");
    for (const auto& [name, group] : {std::pair{"a", 3}, std::pair{"b", 3}, std::pair{"c", 0}}) {
      const std::string line = "F|" + std::to_string(group) + "|" + file(name) + "|1|0|0|1\n";
      ASSERT_EQ(single(do_add_facl, kAddFacl, line + kAnyRead), line);
    }
    ASSERT_EQ(::unlink(file("a").c_str()), 0);
    kmod_->reset();
    const auto r = run(row.handler, row.id, row.payload);
    EXPECT_TRUE(r.fin) << (r.text ? r.text->payload : "");
    const std::string acls = read_file(data("acl_file"));
    EXPECT_EQ(acls.find(file("a")), std::string::npos) << acls;
    EXPECT_EQ(acls.find(file("b")), std::string::npos) << acls;
    EXPECT_EQ(acls.find(file("c")) != std::string::npos, row.c_stays) << acls;
  }
}

// A live writer of the file ACLs stopped inside its change (its lock held,
// its list marked): a command of another list of the file policy waits for
// it a bounded time at most and is answered done; the writer's change is
// never taken for a killed one.
TEST_F(FilePolicyCmds, ALiveWriterOfAnotherListNeverFailsACommand) {
  const pid_t writer = ::fork();
  if (writer == 0) {
    const PolicyListLock lock(kFileAclFileName);
    if (!lock.held() || policy_list_mark(kFileAclFileName) != 0) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_TRUE(test::wait_child(writer, &status, WUNTRACED, 30000, "the writer's stop"));
  ASSERT_TRUE(WIFSTOPPED(status));
  ::setenv("KV_TEST_LIST_LOCK_WAIT_MS", "300", 1);
  EXPECT_EQ(single(do_add_fgroup, kAddFgroup, "G|0|0|web|1|1|1\nf|0|" + file("a") + "|0|0\n" + kAnyRead),
            "G|0|1|web|1|1|1\n");
  EXPECT_TRUE(run(do_del_all_fgroup, kDelAllFgroup, "P|0|0|Root Policy|0|0|0|0\n").fin);
  ::unsetenv("KV_TEST_LIST_LOCK_WAIT_MS");
  EXPECT_TRUE(std::filesystem::exists(pf_list_mark_path(data("acl_file")))) << "the live writer's mark went";
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
}

}  // namespace
}  // namespace kv
