// The file policy's changes that fail: answered as failed with the module
// and the files put back as they were, and the ids the console was shown kept.
#include "file_policy_cmds_fixture.h"

namespace kv {
namespace {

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

}  // namespace
}  // namespace kv
