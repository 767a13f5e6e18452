// The file policy's changes killed at a step: the next command settles the
// change whole, old or new in every file and in the module.
#include "file_policy_cmds_fixture.h"

namespace kv {
namespace {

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
// change (CI: the turn at every 20th step, the next command at every third
// from a first step the loop's seed picks; KV_MEND_LOOP_STRIDE=1 each), then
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
  // CI takes every 20th step of the turn and every third of the add, so
  // that it holds on a loaded machine; KV_MEND_LOOP_STRIDE=1 takes each.
  const int turn_stride = static_cast<int>(std::max(1L, test::env_long("KV_MEND_LOOP_STRIDE", 20)));
  const int add_stride = static_cast<int>(std::max(1L, test::env_long("KV_MEND_LOOP_STRIDE", 3)));
  const int first_add = 1 + static_cast<int>(test::loop_seed("KV_TEST_KILL_SEED") % static_cast<unsigned>(add_stride));
  int journals = 0;
  for (int turn_step = 1;; turn_step += turn_stride) {
    fresh();
    if (HasFatalFailure()) return;
    if (!killed_at(turn_step, do_turn_acl, kTurnAcl, turn)) break;
    if (!std::filesystem::exists(data(".file_policy_change"))) continue;
    ++journals;
    for (int step = first_add;; step += add_stride) {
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

}  // namespace
}  // namespace kv
