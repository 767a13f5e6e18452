// The ACL policy tools as programs: template blocks into the module and
// acl_fgroup, the invalid-template and refusal paths, deletes, and what
// aclpolicyget prints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kv/fgroup.h"
#include "kv/policy_list.h"
#include "kv/pgroup.h"
#include "locked_writer.h"
#include "proc_wait.h"
#include "tool_launcher.h"

namespace kv::test {
namespace {

class AclPolicyTools : public ::testing::Test {
 protected:
  AclPolicyTools() {
    write_file(env_.fx.base() + "/doc1", "", 0644);
    write_file(env_.fx.base() + "/doc2", "", 0644);
  }
  std::string block(int id, const std::string& name, const std::string& member) const {
    return "[FGROUP]\n" + std::to_string(id) + "\n# a comment between fields\n\n" + name +
           "\n1\n1\n1\n0\n0:::::rw\n" + env_.fx.base() + "/" + member + "\n1\n[/FGROUP]\n";
  }
  std::string templet(const std::string& text) const {
    const std::string path = env_.fx.base() + "/t" + std::to_string(++n_);
    write_file(path, text, 0644);
    return path;
  }

  ToolEnv env_;
  mutable int n_ = 0;
};

TEST_F(AclPolicyTools, TemplateBlocksLandInTheModuleAndTheFile) {
  auto r = env_.run("aclpolicyget");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ACL Policy is empty.\n");
  r = env_.run("aclpolicyedit", {"-a", templet(block(0, "docs", "doc1") + block(0, "more", "doc2"))});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Total 2 ACL policies are successfully added.\n\n");
  r = env_.run("aclpolicyget");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nPolicy ID  Policy Name"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("docs"), std::string::npos);
  EXPECT_NE(r.out.find("more"), std::string::npos);
  const std::string file = read_file(env_.fx.kv_path("data", "acl_fgroup"));
  EXPECT_NE(file.find("docs"), std::string::npos);
  EXPECT_NE(file.find("more"), std::string::npos);

  r = env_.run("aclpolicyget", {"-g", "1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Policy Name     : docs\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n<Rules>\n0:::::rw\n\n<Member files>\nPath      : " + env_.fx.base() + "/doc1\nAutoTrace : 1\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(env_.securelog_lines().size(), 1u);
}

// A reader holds the file group list's lock while the last policy is
// deleted, and refills the module's list from the file when it finds it
// empty: the tool changes the module only once it has the lock, so the
// reader finds the policy still there, and the delete then stays.
TEST_F(AclPolicyTools, ADeleteChangesTheModuleOnlyUnderTheListLock) {
  ASSERT_EQ(env_.run("aclpolicyedit", {"-a", templet(block(0, "docs", "doc1"))}).status, 0);
  const std::string file = env_.fx.kv_path("data", "acl_fgroup");
  ASSERT_NE(read_file(file), "");
  LockedWriter reader(list_lock(file), [] {
    std::vector<FileGroupEntry> list;
    int n = 0;
    return fgroup_get_list(&list, &n) == 0;
  });
  const auto r = env_.run("aclpolicyedit", {"-d", "1"});
  ASSERT_TRUE(reader.finish());
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "The ACL policy 1 is removed.\n\n");
  EXPECT_EQ(read_file(file), "");
  EXPECT_EQ(env_.run("aclpolicyget").out, "ACL Policy is empty.\n");
}

// acl_fgroup cannot be saved (a directory holds its backup's name): every
// change puts the module's list back as it was, nothing is said done, and
// the run fails.
TEST_F(AclPolicyTools, AFailedSavePutsTheModulesListBack) {
  ASSERT_EQ(env_.run("aclpolicyedit", {"-a", templet(block(0, "a", "doc1") + block(0, "b", "doc2") +
                                                       block(0, "c", "doc1"))})
                .status,
            0);
  ASSERT_EQ(env_.run("aclpolicyedit", {"-d", "1"}).status, 0);  // ids 2 and 3 left
  const std::string file = env_.fx.kv_path("data", "acl_fgroup");
  const std::string file_before = read_file(file);
  // The module's groups byte for byte: ids, headers, rules and members.
  auto policies = [&] {
    std::vector<FileGroupCopy> groups;
    EXPECT_EQ(fgroup_copy_all(&groups), 0);
    std::string out;
    for (const auto& g : groups) {
      out.append(reinterpret_cast<const char*>(&g.header), sizeof g.header);
      out.append(reinterpret_cast<const char*>(g.rules.data()), g.rules.size() * sizeof(FileAclRule));
      out.append(reinterpret_cast<const char*>(g.members.data()), g.members.size() * sizeof(FileGroupMember));
    }
    return out;
  };
  const std::string before = policies();
  ASSERT_NE(env_.run("aclpolicyget", {"-g", "3"}).out.find("Policy Name     : c\n"), std::string::npos);
  const std::string backup = env_.fx.kv_path("data", ".acl_fgroup_bak");
  ::unlink(backup.c_str());
  ASSERT_EQ(::mkdir(backup.c_str(), 0755), 0);
  const std::string failed = "Fail to update ACL Policy List file. [errno=10017]\n";
  struct Case {
    ToolCall call;
    std::string out;
  } cases[] = {
      {{.args = {"-a", templet(block(0, "new", "doc1"))}}, failed},
      {{.args = {"-m", templet(block(3, "renamed", "doc2"))}}, failed},
      {{.args = {"-d", "2"}}, failed},
      {{.args = {"-d", "all"}, .answers = {"y"}, .prompt_end = "? "},
       "WARNING : All ACL policies will be deleted.\nDo you want to continue [y, n] ? " + failed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.call.args[0] + " " + c.call.args[1]);
    const auto r = env_.run("aclpolicyedit", c.call);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(policies(), before);
    EXPECT_EQ(read_file(file), file_before);
  }
  EXPECT_EQ(env_.securelog_lines().size(), 2u);  // the two changes that were saved
}

// A killed writer's mark, then acl_fgroup damaged by hand: the delete of
// every policy needs nothing of the file and goes through, the mark with it.
TEST_F(AclPolicyTools, DeleteAllGoesThroughADamagedFileAndAKilledWritersMark) {
  ASSERT_EQ(env_.run("aclpolicyedit", {"-a", templet(block(0, "docs", "doc1"))}).status, 0);
  const std::string file = env_.fx.kv_path("data", "acl_fgroup");
  const std::string mark = env_.fx.kv_path("data", ".acl_fgroup_replace");
  write_file(mark, "", 0600);
  write_file(file, read_file(file) + "[garbage\n", 0644);
  const auto r = env_.run("aclpolicyedit", {.args = {"-d", "all"}, .answers = {"y"}, .prompt_end = "? "});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("All ACL policies are deleted."), std::string::npos) << r.out;
  EXPECT_EQ(read_file(file), "");
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "the mark stayed";
  std::vector<FileGroupCopy> groups;
  EXPECT_EQ(fgroup_copy_all(&groups), 0);
  EXPECT_TRUE(groups.empty());
}

TEST_F(AclPolicyTools, InvalidTemplatesAndRefusals) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-a", templet("FGROUP\n" + block(0, "x", "doc1"))}, 255, "Error: templet file is invalid.\nTotal 0 ACL policies are added.\n"},
      {{"-a", templet(block(0, "ok", "doc1") + block(7, "bad", "doc2"))}, 255,
       "Error: Fail to add 'bad' policy. [10074]\nTotal 1 ACL policies are added.\n"},
      {{"-a", templet("")}, 0, ""},
      {{"-a", "/no/templet"}, 255, "Error: Fail to open templet file. [/no/templet]\n"},
      {{"-d", "abc"}, 255, "Error: policy id is invalid.\n"},
      {{"-d", "600"}, 255, "Error: Fail to delete policy 600. [22]\n"},
      {{"-d", "1"}, 0, "The ACL policy 1 is removed.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    auto r = env_.run("aclpolicyedit", c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
  EXPECT_EQ(read_file(env_.fx.kv_path("data", "acl_fgroup")).find("ok"), std::string::npos);
  auto r = env_.run("aclpolicyedit", {"-a", "x", "-d", "3"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out.rfind("\n  aclpolicyedit v3.0.2\n\n  ACL policy management tool\n\n", 0), 0u) << r.out;
  EXPECT_EQ(env_.run("aclpolicyedit", {"-h"}).status, 0);
  EXPECT_EQ(env_.run("aclpolicyget", {"-g", "5", "extra"}).status, 255);
  r = env_.run("aclpolicyget", {"-g", "x"});
  EXPECT_EQ(r.out, "Error: Policy ID is invalid.\n");
}

TEST_F(AclPolicyTools, GroupsAndPolicyByQuestions) {
  auto ask = [&](const std::string& opt, std::vector<std::string> answers, bool eof = false) {
    return env_.run("aclpolicyedit", ToolCall{.args = {opt}, .answers = std::move(answers), .eof_after = eof, .prompt_end = ": "});
  };
  auto r = ask("-p", {"X", "A", std::string(32, 'g'), "web"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\nCurrent Policy Group (0)\n  ID    Name\n"), std::string::npos);
  EXPECT_NE(r.out.find("Invalid input\n"), std::string::npos) << "X, then a 32-character name";
  ASSERT_EQ(ask("-p", {"A", "db"}).status, 0);
  r = ask("-p", {"D", "7", "1"});
  EXPECT_EQ(r.status, 0) << "only listed ids: 7 is asked again";
  EXPECT_NE(r.out.find("Invalid input\n"), std::string::npos);
  EXPECT_EQ(read_file(env_.fx.kv_path("data", "policy_group")), "2:db\n");

  const std::string d1 = env_.fx.base() + "/doc1", d2 = env_.fx.base() + "/doc2";
  r = ask("-i", {"2", "docs", "9", "relative", d1, d2, env_.fx.base() + "/nope", d1, d2, d1, "1", "Q", "A", "", "rwq", "rw",
                 "sometimes", "warn"});
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* text : {"Maximum count is 5. Ajust input 9 to maximum value 5.\n", "Invalid pathname (Not full pathname)\n",
                           "No such file\n", "Total 1 ACL policies are successfully added.\n\n"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  r = env_.run("aclpolicyget", {"-g", "1"});
  EXPECT_NE(r.out.find("Member Count    : 5\nApplicable Mode : Warn\nPolicy Group ID : 2\n"), std::string::npos) << r.out;

  r = ask("-p", {"D", "2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Policy group has policy.\n"), std::string::npos);
  r = ask("-i", {"2"}, true);
  EXPECT_EQ(r.status, 255) << "end of input cancels";
}

// The pid of the running program whose arguments are exactly args; 0.
pid_t pid_with_args(const std::vector<std::string>& args) {
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(d.path() / "cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> got;
    for (size_t at = 0; at < all.size();) {
      const size_t end = all.find('\0', at);
      got.push_back(all.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    if (got.size() == args.size() + 1 && std::vector<std::string>(got.begin() + 1, got.end()) == args)
      return static_cast<pid_t>(std::stol(d.path().filename().string()));
  }
  return 0;
}

// The pid of the running program started as argv0; 0.
pid_t pid_with_argv0(const std::string& argv0) {
  for (const auto& d : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(d.path() / "cmdline", std::ios::binary);
    std::string first;
    if (std::getline(in, first, '\0') && first == argv0)
      return static_cast<pid_t>(std::stol(d.path().filename().string()));
  }
  return 0;
}

// True once pid sleeps in read(2) (syscall 0 on x86_64).
bool sleeps_in_read(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
  std::ifstream sc("/proc/" + std::to_string(pid) + "/syscall");
  std::string nr;
  sc >> nr;
  return nr == "0";
}

// A template read from a FIFO whose writer stays open: while the tool waits
// for the rest it holds no lock, so another writer of the file group list
// goes through at once; the template's blocks land once it ends.
TEST_F(AclPolicyTools, ATemplateStillBeingSentHoldsNoLock) {
  const std::string fifo = env_.fx.base() + "/templet.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ToolResult slow;
  std::thread tool([&] { slow = env_.run("aclpolicyedit", {"-a", fifo}); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int w = -1;
  while (w < 0 && std::chrono::steady_clock::now() < deadline) {
    w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO until the tool opens it
    if (w < 0) std::this_thread::yield();
  }
  ASSERT_GE(w, 0) << "the tool never opened the template";
  const std::string first = block(0, "first", "doc1");
  ASSERT_EQ(::write(w, first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The first block is taken in, and the tool waits in read for the rest.
  const pid_t pid = pid_with_args({"-a", fifo});
  bool waiting = false;
  while (pid > 0 && !waiting && std::chrono::steady_clock::now() < deadline) {
    int queued = -1;
    waiting = ::ioctl(w, FIONREAD, &queued) == 0 && queued == 0 && sleeps_in_read(pid);
    if (!waiting) std::this_thread::yield();
  }
  EXPECT_TRUE(waiting) << pid;

  {
    // The agent's way of changing the list: its lock, the module, the file.
    const PolicyListLock lock(kFileGroupFileName);
    EXPECT_TRUE(lock.held()) << "the list is locked while the template is still being read";
    FileGroupEntry h{};
    std::strncpy(h.name, "other", sizeof h.name - 1);
    h.mode = 1;
    h.member_count = 1;
    FileGroupMember m{};
    const std::string doc = env_.fx.base() + "/doc2";
    std::strncpy(m.path, doc.c_str(), sizeof m.path - 1);
    m.auto_trace = 1;
    EXPECT_GT(fgroup_set(&h, nullptr, &m, kFgroupAdd), 0) << errno;
    EXPECT_EQ(fgroup_save(), 0) << errno;
  }

  const std::string second = block(0, "second", "doc2");
  EXPECT_EQ(::write(w, second.data(), second.size()), static_cast<ssize_t>(second.size()));
  ::close(w);
  tool.join();
  EXPECT_EQ(slow.status, 0) << slow.out;
  EXPECT_EQ(slow.out, "Total 2 ACL policies are successfully added.\n\n");
  const std::string file = read_file(env_.fx.kv_path("data", "acl_fgroup"));
  for (const char* name : {"other", "first", "second"}) {
    EXPECT_NE(file.find(name), std::string::npos) << name << "\n" << file;
    EXPECT_NE(env_.run("aclpolicyget").out.find(name), std::string::npos) << name;
  }
}

// The module's policies and the policy groups they name: every group named
// (0 is none) is one policy_group lists.
std::string groups_named_but_gone() {
  std::vector<FileGroupEntry> policies;
  std::vector<PolicyGroupEntry> groups;
  int n = 0;
  if (fgroup_get_list(&policies, &n) != 0 || pgroup_read(&groups, &n) != 0) return "lists unreadable";
  std::string gone;
  for (const auto& p : policies) {
    bool listed = p.pgroup == 0;
    for (const auto& g : groups) listed = listed || g.id == p.pgroup;
    if (!listed) gone += std::string(p.name) + " names " + std::to_string(p.pgroup) + "\n";
  }
  return gone;
}

// Another writer's way (the agent's): under the list's lock, a policy
// filed under pgroup, saved. False when the lock was not had.
bool add_policy_locked(const std::string& member, int pgroup) {
  const PolicyListLock lock(kFileGroupFileName);
  if (!lock.held()) return false;
  FileGroupEntry h{};
  std::strncpy(h.name, "late", sizeof h.name - 1);
  h.mode = 1;
  h.member_count = 1;
  h.pgroup = pgroup;
  FileGroupMember m{};
  std::strncpy(m.path, member.c_str(), sizeof m.path - 1);
  m.auto_trace = 1;
  EXPECT_GT(fgroup_set(&h, nullptr, &m, kFgroupAdd), 0) << errno;
  EXPECT_EQ(fgroup_save(), 0) << errno;
  return true;
}

// -p D found no policy in group 1 and is stopped before it deletes the
// group; another writer tries to file a policy under it meanwhile. The
// delete decides under the lock it deletes under: either the writer waits
// (and here gives up) and the group goes, or the policy came first and the
// group stays. Never a policy left naming a deleted group.
TEST_F(AclPolicyTools, APolicyGroupsDeleteDecidesUnderTheLockItDeletesUnder) {
  ASSERT_EQ(env_.run("aclpolicyedit", ToolCall{.args = {"-p"}, .answers = {"A", "web"}, .prompt_end = ": "}).status, 0);
  // Known by a name of its own among the tools other tests run.
  const std::string argv0 = env_.fx.base() + "/aclpolicyedit-stopped";
  ToolResult del;
  std::thread tool([&] {
    del = env_.run("aclpolicyedit", ToolCall{.args = {"-p"}, .answers = {"D", "1"}, .prompt_end = ": ", .argv0 = argv0,
                                             .extra_env = {"KV_TEST_STOP_AT=pgroup_delete_checked"}});
  });
  pid_t pid = 0;
  test::true_within(std::chrono::seconds(30), [&] { return (pid = pid_with_argv0(argv0)) != 0; },
                    std::chrono::milliseconds(5));
  ASSERT_NE(pid, 0) << "the tool did not start within 30 s";
  const bool stopped = wait_all_threads_stopped(pid);
  EXPECT_TRUE(stopped) << "the delete never reached its stop point";
  ::setenv("KV_TEST_LIST_LOCK_WAIT_MS", "300", 1);
  const bool added = add_policy_locked(env_.fx.base() + "/doc1", 1);
  ::unsetenv("KV_TEST_LIST_LOCK_WAIT_MS");
  ::kill(pid, SIGCONT);
  tool.join();
  EXPECT_FALSE(added) << "the stopped delete held no lock of the file groups";
  if (added) {
    EXPECT_EQ(del.status, 255);
    EXPECT_NE(del.out.find("Policy group has policy.\n"), std::string::npos) << del.out;
  } else {
    EXPECT_EQ(del.status, 0) << del.out;
  }
  EXPECT_EQ(groups_named_but_gone(), "");
}

// -i lists the groups and asks its questions holding no lock; group 2 is
// deleted while it asks for the name. The add looks for the group again
// under the file groups' lock and fails: no policy names a deleted group.
TEST_F(AclPolicyTools, AnAddByQuestionsFindsItsGroupUnderTheLock) {
  for (const char* name : {"web", "db"})
    ASSERT_EQ(env_.run("aclpolicyedit", ToolCall{.args = {"-p"}, .answers = {"A", name}, .prompt_end = ": "}).status, 0);
  bool deleted = false;
  const std::string d1 = env_.fx.base() + "/doc1";
  const auto r = env_.run(
      "aclpolicyedit",
      ToolCall{.args = {"-i"}, .answers = {"2", "docs", "1", d1, "1", "A", "", "rw", "on"}, .prompt_end = ": ",
               .on_output = [&](const std::string& out) {
                 if (!deleted && out.find("Input new Policy Name: ") != std::string::npos)
                   deleted = pgroup_delete(2) == 0;
               }});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.out.find("Fail to add policy. [10084]\n"), std::string::npos) << r.out;
  EXPECT_EQ(groups_named_but_gone(), "");
  EXPECT_EQ(env_.run("aclpolicyget").out, "ACL Policy is empty.\n");
}

// The module refuses to clear its list: "-d all" fails and saves nothing,
// so acl_fgroup and its backup stay as they were.
TEST_F(AclPolicyTools, ARefusedDeleteAllSavesNothing) {
  ASSERT_EQ(env_.run("aclpolicyedit", {"-a", templet(block(0, "a", "doc1"))}).status, 0);
  ASSERT_EQ(env_.run("aclpolicyedit", {"-a", templet(block(0, "b", "doc2"))}).status, 0);
  const std::string file = env_.fx.kv_path("data", "acl_fgroup");
  const std::string backup = env_.fx.kv_path("data", ".acl_fgroup_bak");
  const std::string file_before = read_file(file);
  const std::string backup_before = read_file(backup);
  ASSERT_NE(file_before, backup_before);
  env_.kmod->fail_next(43, EIO);
  const auto r = env_.run("aclpolicyedit", ToolCall{.args = {"-d", "all"}, .answers = {"y"}, .prompt_end = "? "});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "WARNING : All ACL policies will be deleted.\nDo you want to continue [y, n] ? ");
  EXPECT_EQ(read_file(file), file_before);
  EXPECT_EQ(read_file(backup), backup_before);
  EXPECT_NE(env_.run("aclpolicyget").out.find(" b"), std::string::npos);
}

}  // namespace
}  // namespace kv::test
