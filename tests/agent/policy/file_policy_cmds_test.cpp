// File groups, file ACLs, state switching, policy groups and the
// whole-policy transfer against the module stand-in: what each command
// answers, refuses and lists.
#include "file_policy_cmds_fixture.h"

namespace kv {
namespace {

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
