// The loop over the SecureLog options, the file integrity list and the
// security attribute reset list.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>

#include <random>

#include "../agent/firewall/fw_standin.h"
#include "loop_seed.h"
#include "tool_launcher.h"
#include "write_failure_loop.h"

namespace kv::test {
namespace {

const std::string kFakeLogd = std::string(KV_BINARY_DIR) + "/tests/fake_logd/kvlogd";

// A program to list, and a log daemon to tell of option changes (it
// detaches once its pid file is written).
void prepare_other(FixtureRoot& fx) {
  // The listed program and a second one are plain executable files under the base directory, which
  // the steps name through "@base/prog" and "@base/prog2".
  write_file(fx.base() + "/prog", "x", 0755);
  write_file(fx.base() + "/prog2", "y", 0755);
  // A nonzero status from starting the log daemon stops the preparation, so no case runs against
  // an agent with nothing to tell of option changes.
  ASSERT_EQ(std::system(kFakeLogd.c_str()), 0);
  install_fw_standins(fx);
}

// The integrity records' digests and times, which every add makes anew.
void mask_integrity_times(std::map<std::string, std::string>& state) {
  // Only the integrity database is touched; every other file's bytes are compared whole.
  for (auto& [path, bytes] : state) {
    if (!path.ends_with("/data/fileint.idb")) continue;
    // Records are taken as 100 bytes each from offset 200, and 28 bytes from offset 60 of each are
    // zeroed; for a 400-byte file the records at 200 and 300 are masked (bytes 260 to 287 and 360
    // to 387), and a trailing part shorter than 100 bytes is left as it is.
    for (std::size_t rec = 200; rec + 100 <= bytes.size(); rec += 100) bytes.replace(rec + 60, 28, 28, '\0');
  }
}

// Each family is a change and its undo; setup steps run once before and must answer done, and
// prepare_other is the prepare hook throughout.
std::vector<WriteFamily> other_families() {
  // Marked as answered by a single record, so the reply counts as done when that record comes,
  // with no FIN.
  const WriteStep add_prog{1144, "@base/prog", false, true};
  // Named, not built in place: GCC 12 optimising takes a step made inside
  // the list below for uninitialised.
  const WriteStep remove_prog{1145, "@base/prog\n", true};
  // In "integrity list" the removal is the change and add_prog the undo, so the program is listed
  // before each change; the list's times are masked because each add writes them anew.
  return {
      {"securelog options", {1132, "SecureLogFileCount|6|\nMailEnable|N|\n"}, {1132, "SecureLogFileCount|5|\nMailEnable|N|\n"}, {}, prepare_other},
      {"integrity check flag",
       {1149, "0|@base/prog|0|0|0|0|0|0|0|Y|\n"},
       {1149, "0|@base/prog|0|0|0|0|0|0|0|N|\n"},
       {add_prog},
       prepare_other},
      {"integrity schedule",
       {1147, "Y|0000-2400 * * *|3600|1|2\n"},
       {1147, "N|0000-2400 * * *|10800|0|0\n"},
       {},
       prepare_other},
      {"integrity list", remove_prog, add_prog, {}, prepare_other, mask_integrity_times},
      {"reset list entry",
       {1153, "@base/prog:2:1:0:0\n"},
       {1153, "@base/prog:1:1:0:0\n"},
       {{1152, "@base/prog:1:1:0:0\n"}},
       prepare_other},
      {"firewall services",
       {1233, "WEB|6|0|0|0|0|80|0|1|0|\n", true},
       {1235, "WEB", true},
       {},
       prepare_other},
      {"firewall networks",
       {1237, "LAN|4|10.0.0.0|255.0.0.0||\n", true},
       {1239, "LAN", true},
       {},
       prepare_other},
      {"firewall rules",
       {1231, "1|1|0|1|WEB|ANY|ANY|0|0||0|0|\n", true},
       {1231, "1|1|0|0|WEB|ANY|ANY|0|0||0|0|\n", true},
       {{181, ""}, {1233, "WEB|6|0|0|0|0|80|0|1|0|\n", true}},
       prepare_other,
       nullptr,
       {"fwstate/INPUT", "fwstate/OUTPUT", "fwstate/saved"}},
      {"reset list", {1152, "@base/prog2:2:1:0:0\n"}, {1154, "@base/prog2\n"}, {}, prepare_other},
  };
}

// Shares the agent fixture and adds only the stopping of the detached log daemon, which would
// otherwise outlive the case.
class OtherWriteFailureLoop : public WriteFailureLoop {
 protected:
  void TearDown() override {
    std::ifstream in(fx_.kv_path("etc", "kvlogd.pid"));
    pid_t logd = 0;
    // A missing or unreadable pid file, or a pid of 0 or less, sends no signal.
    if (in >> logd && logd > 0) ::kill(logd, SIGTERM);
  }
};

TEST_P(OtherWriteFailureLoop, AFailedWriteIsAnsweredAsAFailureWithNothingChanged) {
  // The whole walk (setup, settling, the fault loop and the checks after each fault) is the shared
  // run_loop, given this case's family.
  run_loop(GetParam());
}

// write_family_name turns each family's text into the test's name.
INSTANTIATE_TEST_SUITE_P(Other, OtherWriteFailureLoop, ::testing::ValuesIn(other_families()), write_family_name);

// BACKUP_AUDITLOG, whose dated directory no command takes back: a failure
// leaves nothing in the backup directory (no dated directory, nothing
// staged), a done leaves one dated directory whose copies are the SecureLog
// files as they were (each the start of its file now, the agent logging on),
// and every other file as it was.
class SecureLogBackupLoop : public OtherWriteFailureLoop {
 protected:
  std::vector<std::string> backups() const {
    std::vector<std::string> out;
    // A backup directory that cannot be opened counts as holding nothing.
    if (DIR* d = ::opendir(bak_.c_str())) {
      while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.emplace_back(e->d_name);
      ::closedir(d);
    }
    return out;
  }
  // The dated copy against the live SecureLog: "" when it is whole.
  std::string check_copy(const std::string& dated) const {
    std::string out;
    // The dated name must be 15 characters with an underscore at index 8; only that shape is
    // checked, not the digits.
    if (dated.size() != 15 || dated[8] != '_') out += "not a dated name: " + dated + "\n";
    // Each of kvlog.01 to kvlog.05 must be copied exactly when it exists live.
    for (int n = 1; n <= 5; ++n) {
      const std::string name = "kvlog.0" + std::to_string(n);
      const std::string live = fx_.kv_path("logs", name), copy = bak_ + "/" + dated + "/" + name;
      const bool has_live = ::access(live.c_str(), F_OK) == 0, has_copy = ::access(copy.c_str(), F_OK) == 0;
      if (has_live != has_copy) out += name + (has_copy ? " copied from nothing\n" : " not copied\n");
      // The copy needs only to be the start of the live file, since the agent keeps appending to
      // its log after the backup.
      if (has_live && has_copy && !read_file(live).starts_with(read_file(copy)) ) out += name + " is no copy\n";
    }
    return out;
  }
  // The backup directory lies outside kv/ and etc/, so state() never sees it; backups() and
  // check_copy judge it instead.
  std::string bak_ = fx_.base() + "/bak";
};

TEST_P(SecureLogBackupLoop, AFailedBackupLeavesNoBackup) {
  // The case's own backup step is run, not the family's change; the family only names the case and
  // brings its prepare step.
  const WriteStep backup{1133, "SecureLogBakDir|@base/bak|0\n"};
  std::mt19937 random(loop_seed("KV_WRITE_FAIL_SEED"));
  // A single snapshot serves every fault, since a backup, done or failed, must leave the compared
  // files as they were.
  const auto before = state();
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 200) << "the backup never completed";
    const int err = random() % 2 == 0 ? ENOSPC : EIO;
    arm(n, err);
    ConsoleReply r = run(backup);
    // The fault is taken as met when the control file is gone after the run.
    const bool met = fault_met();
    ::unlink(control_.c_str());
    auto made = backups();
    if (r.fin) {
      // A done must leave exactly one dated directory, whatever fault preceded it.
      ASSERT_EQ(made.size(), 1u) << "done answered at fault " << n;
      EXPECT_EQ(check_copy(made[0]), "") << "done answered at fault " << n << " (errno " << err << ")";
    } else {
      EXPECT_TRUE(met) << "failure answered with no fault: " << (r.text ? r.text->payload : "");
      EXPECT_EQ(made, std::vector<std::string>{}) << "failure answered at fault " << n << " (errno " << err << ")";
      // Anything a failure left is cleared before the retry, so the next count of backups sees
      // only what the retry makes.
      for (const std::string& m : made) remove_tree(bak_ + "/" + m);
      // The next command works: the same backup, with no fault armed, must answer done.
      r = run(backup);
      EXPECT_TRUE(r.fin) << "after fault " << n << ": " << (r.text ? r.text->payload : "");
      made = backups();
    }
    EXPECT_EQ(diff(before, state()), "") << "at fault " << n;
    // Each dated directory is removed after its check, so the next fault starts from an empty
    // backup directory.
    for (const std::string& m : made) remove_tree(bak_ + "/" + m);
    if (HasFailure() || !met) {
      std::cout << "[ faults   ] " << n - 1 << " walked\n";
      // A change no fault reaches proves nothing of its failures.
      EXPECT_TRUE(HasFailure() || n > 1) << "the change meets no write the faults reach";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Other, SecureLogBackupLoop,
                         ::testing::Values(WriteFamily{"securelog backup", {1133, ""}, {1135, ""}, {}, prepare_other}),
                         write_family_name);

// The list tools run by hand, their n-th write, sync or rename failed: an
// exit with success has changed exactly what the run untouched changes, one
// with failure has changed nothing, and the next run works.
struct ToolStep {
  // The tool's name under the fixture, run through ToolEnv.
  std::string tool;
  std::vector<std::string> args;
  // Lines fed to the tool's prompts in order; "@base" is replaced in them as in args.
  std::vector<std::string> answers = {};
};

struct ToolFamily {
  std::string what;
  ToolStep change, undo;
  // Runs that must exit 0 once, before the change is first run.
  std::vector<ToolStep> setup = {};
};

void PrintTo(const ToolFamily& f, std::ostream* os) { *os << f.what; }

class ToolWriteFailure : public ::testing::TestWithParam<ToolFamily> {
 protected:
  // Every case gets a fresh environment and the same files and account, whether or not its family
  // uses them.
  ToolWriteFailure() : control_(env_.fx.base() + "/write-fail") {
    write_file(env_.fx.base() + "/prog", "x", 0755);
    write_file(env_.fx.base() + "/doc", "", 0644);
    // The policy file names the doc file by its absolute path, so it is written after the base
    // directory is known.
    write_file(env_.fx.base() + "/policy",
               "[FGROUP]\n0\ndocs\n1\n1\n1\n0\n0:::::rw\n" + env_.fx.base() + "/doc\n1\n[/FGROUP]\n", 0644);
    // The account exists for the su permit family, whose setup makes alice a secure user.
    env_.fx.add_account("alice", 1001, 1001, "");
  }

  ToolResult run(const ToolStep& s) const {
    std::vector<std::string> args;
    for (std::string a : s.args) {
      // Every "@base" in the argument is replaced, not just the first.
      for (std::size_t at; (at = a.find("@base")) != std::string::npos;) a.replace(at, 5, env_.fx.base());
      args.push_back(a);
    }
    std::vector<std::string> answers;
    for (std::string a : s.answers) {
      for (std::size_t at; (at = a.find("@base")) != std::string::npos;) a.replace(at, 5, env_.fx.base());
      answers.push_back(a);
    }
    // With answers, input ends after the last answer and the prompt is looked for as " :" and a
    // newline; without them, as " : ".
    return env_.run(s.tool, ToolCall{.args = args,
                                     .answers = answers,
                                     .eof_after = !answers.empty(),
                                     .prompt_end = answers.empty() ? " : " : " :\n",
                                     .extra_env = {"KV_TEST_WRITE_FAIL=" + control_}});
  }
  // The state is taken from the fixture and its module, by the shared write_state.
  std::map<std::string, std::string> state() const { return write_state(env_.fx, *env_.kmod); }

  ToolEnv env_;
  std::string control_;
};

std::string show(const ToolResult& r) { return "exit " + std::to_string(r.status) + ": " + r.out + r.err; }

TEST_P(ToolWriteFailure, AFailedWriteExitsWithAFailureWithNothingChanged) {
  const ToolFamily& f = GetParam();
  // A setup run that does not exit 0 ends the case before any state is taken.
  for (const ToolStep& s : f.setup) ASSERT_EQ(run(s).status, 0) << "setup " << s.tool;
  std::mt19937 random(loop_seed("KV_WRITE_FAIL_SEED"));
  // Undo, change, undo, with exit codes ignored: whatever the tool backs up then holds what these
  // steps leave, so later snapshots compare like with like.
  ToolResult r = run(f.undo);
  r = run(f.change);
  r = run(f.undo);
  const auto before = state();
  r = run(f.change);
  ASSERT_EQ(r.status, 0) << show(r);
  const auto after = state();
  // A change with no visible effect could not tell a failed write from a done one.
  ASSERT_NE(write_state_diff(before, after), "") << "the change changes nothing it is seen by";
  r = run(f.undo);
  ASSERT_EQ(r.status, 0) << show(r);
  ASSERT_EQ(write_state_diff(before, state()), "") << "the undo does not take the change back";
  for (long n = 1;; ++n) {
    ASSERT_LT(n, 200) << "the change never completed";
    const int err = random() % 2 == 0 ? ENOSPC : EIO;
    // The control file holds "n errno"; the seed picks ENOSPC or EIO for each n.
    write_file(control_, std::to_string(n) + " " + std::to_string(err) + "\n");
    r = run(f.change);
    const bool met = ::access(control_.c_str(), F_OK) != 0;
    ::unlink(control_.c_str());
    if (r.status == 0) {
      // Exit 0 must leave exactly what the untouched change makes.
      EXPECT_EQ(write_state_diff(after, state()), "") << "success at fault " << n << " (errno " << err << ")";
    } else {
      EXPECT_TRUE(met) << "failure with no fault: " << show(r);
      EXPECT_EQ(write_state_diff(before, state()), "")
          << "failure at fault " << n << " (errno " << err << "): " << show(r);
      // After a failed run, a retry with no fault armed must succeed, and the undo below restores
      // the before state.
      r = run(f.change);
      EXPECT_EQ(r.status, 0) << "after fault " << n << ": " << show(r);
    }
    r = run(f.undo);
    ASSERT_EQ(r.status, 0) << "after fault " << n << ": " << show(r);
    ASSERT_EQ(write_state_diff(before, state()), "") << "after fault " << n;
    // The loop ends on the first failure or when the n-th write was never reached, so a change
    // with k faultable writes runs k + 1 times.
    if (HasFailure() || !met) {
      std::cout << "[ faults   ] " << n - 1 << " walked\n";
      // A change no fault reaches proves nothing of its failures.
      EXPECT_TRUE(HasFailure() || n > 1) << "the change meets no write the faults reach";
      break;
    }
  }
}

// Setup steps make the entry a change and its undo then act on, such as /bin/x in the kill list or
// alice as a secure user.
std::vector<ToolFamily> tool_families() {
  return {
      {"kill list tool",
       {"killacledit", {"-m", "/bin/x", "-s", "TERM", "-f", "N"}},
       {"killacledit", {"-m", "/bin/x", "-s", "HUP", "-f", "Y"}},
       {{"killacledit", {"-a", "/bin/x", "-s", "HUP", "-f", "Y"}}}},
      {"setuid list tool", {"setuidacledit", {"-a", "@base/prog"}}, {"setuidacledit", {"-d", "@base/prog"}}},
      {"command control list tool", {"cmdlistedit", {"-f", "Y", "-a", "vi"}}, {"cmdlistedit", {"-d", "vi"}}},
      {"su permit list tool",
       {"supermitedit", {"-a", "alice"}},
       {"supermitedit", {"-d", "alice"}},
       {{"secuseradd", {"alice"}}}},
      {"acl policy tool", {"aclpolicyedit", {"-a", "@base/policy"}}, {"aclpolicyedit", {"-d", "1"}}},
      {"reset list tool",
       {"permitcmd", {"-a"}, {"@base/prog", "UXR", "UXR"}},
       {"permitcmd", {"-d"}, {"1"}}},
  };
}

// Tool families are named by test_name_of, as the agent families are.
INSTANTIATE_TEST_SUITE_P(Other, ToolWriteFailure, ::testing::ValuesIn(tool_families()),
                         [](const ::testing::TestParamInfo<ToolFamily>& info) { return test_name_of(info.param.what); });

}  // namespace
}  // namespace kv::test
