// What a load of the file policy left out (a path or member gone from the
// host): kept in its list through every save, never enforced or joined
// elsewhere, and gone with the officer's removal.
#include "file_policy_cmds_fixture.h"

namespace kv {
namespace {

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
  // Loading the full list into the module and listing it back for the save
  // are some 8,000 calls to the stand-in: under the sanitizers on a loaded
  // machine (four tests a core) that takes a minute and more. The wait only
  // keeps a lost reply from holding the test until ctest's time-out. For
  // the same reason one call the starved stand-in answers late is not taken
  // for a module gone.
  pair_.console->set_timeout(240);
  ::setenv("KV_TEST_KMOD_TIMEOUT", "120", 1);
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
  pair_.console->set_timeout(240);  // a full list, as above
  ::setenv("KV_TEST_KMOD_TIMEOUT", "120", 1);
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

}  // namespace
}  // namespace kv
