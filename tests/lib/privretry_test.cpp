/*
 * Tests the priv_* file wrappers, which retry a failed call once after raise_privilege("_set_")
 * only when the first try fails with EACCES. The fixtures swap the functions in priv_fs_ops for
 * lambdas that consult the global g_script: the first `failures` calls fail with `err`, later ones
 * go to the default real functions, and every call is counted. PrivRetry also stubs raise_fn to
 * count raises and record the tag. RetryWithModule instead keeps the real raise, which talks to a
 * FakeModule that holds a module state and this process's label. Each TearDown puts the saved ops
 * back.
 */
#include "kv/privretry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fake_kmod.h"
#include "fixture_root.h"
#include "kv/kmod.h"
#include "kv/kmod_proto.h"
#include "kv/label.h"
#include "proc_wait.h"

namespace kv {
namespace {

using detail::priv_fs_ops;
using test::FakeAnswer;
using test::FakeCall;
using test::FakeModule;

// The file system as the tests script it: how many of the next calls fail,
// and with which errno; everything else goes to the real call.
struct Script {
  // Number of calls still to fail; each scripted failure uses one up.
  int failures = 0;
  int err = 0;
  // Counts every attempt, including those passed on to the real call, so one retry shows up as 2.
  int calls = 0;
  int raises = 0;
  std::string raise_tag;
};
// The replacement lambdas capture nothing, so they reach the script through this global and the
// real functions through the static real_.
Script g_script;

Script failing(int failures, int err) {
  Script s;
  s.failures = failures;
  s.err = err;
  return s;
}

bool scripted_failure() {
  ++g_script.calls;
  if (g_script.failures > 0) {
    --g_script.failures;
    errno = g_script.err;
    return true;
  }
  return false;
}

class PrivRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.activate();
    g_script = Script{};
    // Saved before any change, so TearDown restores what the process had before the test.
    saved_ = priv_fs_ops();
    const detail::PrivFsOps real = detail::default_priv_fs_ops();
    real_ = real;
    auto& ops = priv_fs_ops();
    ops.rename_fn = [](const char* a, const char* b) { return scripted_failure() ? -1 : real_.rename_fn(a, b); };
    ops.unlink_fn = [](const char* p) { return scripted_failure() ? -1 : real_.unlink_fn(p); };
    ops.mkdir_fn = [](const char* p, mode_t m) { return scripted_failure() ? -1 : real_.mkdir_fn(p, m); };
    ops.creat_fn = [](const char* p, mode_t m) { return scripted_failure() ? -1 : real_.creat_fn(p, m); };
    ops.fopen_fn = [](const char* p, const char* m) {
      return scripted_failure() ? static_cast<FILE*>(nullptr) : real_.fopen_fn(p, m);
    };
    ops.open_fn = [](const char* p, int f, mode_t m) { return scripted_failure() ? -1 : real_.open_fn(p, f, m); };
    ops.stat_fn = [](const char* p, struct stat* st) { return scripted_failure() ? -1 : real_.stat_fn(p, st); };
    // The stub always succeeds, so the retry path runs without a module; it records the tag so
    // tests can check that the wrappers pass exactly "_set_".
    ops.raise_fn = [](const char* tag) {
      ++g_script.raises;
      g_script.raise_tag = tag ? tag : "";
      return 0;
    };
  }
  void TearDown() override { priv_fs_ops() = saved_; }

  std::string path(const std::string& name) const { return root_.kv_path("logs", name); }

  test::FixtureRoot root_;
  detail::PrivFsOps saved_{};
  // Static because the lambdas capture nothing.
  static inline detail::PrivFsOps real_{};
};

// Each wrapper run once on a fresh file name; true when it succeeded.
std::map<std::string, std::function<bool(const std::string&)>> wrappers() {
  return {
      {"rename",
       [](const std::string& p) {
         test::write_file(p, "x");
         return priv_rename(p.c_str(), (p + ".moved").c_str()) == 0;
       }},
      {"unlink",
       [](const std::string& p) {
         test::write_file(p, "x");
         return priv_unlink(p.c_str()) == 0;
       }},
      {"mkdir", [](const std::string& p) { return priv_mkdir(p.c_str(), 0700) == 0; }},
      {"creat",
       [](const std::string& p) {
         const int fd = priv_creat(p.c_str(), 0600);
         if (fd >= 0) ::close(fd);
         return fd >= 0;
       }},
      {"fopen",
       [](const std::string& p) {
         FILE* f = priv_fopen(p.c_str(), "a");
         if (f != nullptr) std::fclose(f);
         return f != nullptr;
       }},
      {"open",
       [](const std::string& p) {
         const int fd = priv_open(p.c_str(), O_WRONLY | O_CREAT, 0600);
         if (fd >= 0) ::close(fd);
         return fd >= 0;
       }},
      {"open2",
       [](const std::string& p) {
         test::write_file(p, "x");
         const int fd = priv_open2(p.c_str(), O_RDONLY);
         if (fd >= 0) ::close(fd);
         return fd >= 0;
       }},
      {"stat",
       [](const std::string& p) {
         test::write_file(p, "x");
         struct stat st {};
         return priv_stat(p.c_str(), &st) == 0;
       }},
  };
}

// One EACCES: the first call fails, one raise with "_set_" follows, and the second call reaches
// the real function, giving 2 calls and 1 raise.
TEST_F(PrivRetry, AccessRefusedOnceRaisesOnceAndRetriesOnce) {
  for (const auto& [name, run] : wrappers()) {
    g_script = failing(1, EACCES);
    EXPECT_TRUE(run(path(name + ".once"))) << name;
    EXPECT_EQ(g_script.calls, 2) << name;
    EXPECT_EQ(g_script.raises, 1) << name;
    EXPECT_EQ(g_script.raise_tag, "_set_") << name;
  }
}

// With two EACCES failures the retry's refusal is returned as-is, and there is no second raise.
TEST_F(PrivRetry, SecondRefusalIsReturned) {
  for (const auto& [name, run] : wrappers()) {
    g_script = failing(2, EACCES);
    EXPECT_FALSE(run(path(name + ".twice"))) << name;
    EXPECT_EQ(errno, EACCES) << name;
    EXPECT_EQ(g_script.calls, 2) << name;
    EXPECT_EQ(g_script.raises, 1) << name;
  }
}

// Failures other than EACCES come back at once: one call, no raise, errno kept.
TEST_F(PrivRetry, OtherFailuresAreNotRetried) {
  for (int err : {ENOENT, EPERM}) {
    for (const auto& [name, run] : wrappers()) {
      g_script = failing(1, err);
      EXPECT_FALSE(run(path(name + ".other"))) << name;
      EXPECT_EQ(errno, err) << name;
      EXPECT_EQ(g_script.calls, 1) << name;
      EXPECT_EQ(g_script.raises, 0) << name;
    }
  }
}

TEST_F(PrivRetry, SuccessIsNotRetried) {
  for (const auto& [name, run] : wrappers()) {
    g_script = Script{};
    EXPECT_TRUE(run(path(name + ".ok"))) << name;
    EXPECT_EQ(g_script.calls, 1) << name;
    EXPECT_EQ(g_script.raises, 0) << name;
  }
}

// Only the exact "_set_" is accepted. With no module running, the valid tag gives 0 for root and
// -1 for anyone else.
TEST(RaisePrivilege, TagMustBeExact) {
  test::FixtureRoot root;
  root.activate();
  for (const char* tag : {"_set", "_set_x", "", "_SET_", " _set_"}) EXPECT_EQ(raise_privilege(tag), -1) << tag;
  EXPECT_EQ(raise_privilege(nullptr), -1);
  // No module: nothing to raise, for root.
  EXPECT_EQ(raise_privilege("_set_"), ::geteuid() == 0 ? 0 : -1);
}

TEST(RaisePrivilege, NotRootIsRefused) {
  if (::geteuid() != 0) {
    EXPECT_EQ(raise_privilege("_set_"), -1);
    return;
  }
  test::FixtureRoot root;
  root.activate();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child drops its euid so the parent stays root; exit 2 means the drop failed, which is a
  // different failure from a wrong result.
  if (pid == 0) {
    if (::seteuid(65534) != 0) ::_exit(2);
    ::_exit(raise_privilege("_set_") == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_TRUE(::kv::test::child_within(pid, "the child's end", &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// raise_privilege against a module that keeps a state and labels.
class RaiseWithModule : public ::testing::Test {
 protected:
  // The fake module's handler guards the fields below with mu_, because the test thread reads and
  // changes them too. A get-label request answers with label_, and a set-label request stores the
  // new label and the pid it was sent for.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "raise_privilege needs euid 0";
    root_.activate();
    fake_ = std::make_unique<FakeModule>(root_.kmod_socket(), [this](const FakeCall& c) {
      std::lock_guard lock(mu_);
      FakeAnswer a;
      if (c.rq.op == kmod_op::kGetModinfo) {
        ModuleInfo mi{};
        mi.state = state_;
        a.add(mi);
      } else if (c.rq.op == kmod_op::kGetPlabel) {
        a.add(plabel_record(c.record<ProcessLabelRecord>().pid, label_));
      } else if (c.rq.op == kmod_op::kSetPlabel) {
        label_ = plabel_from_record(c.record<ProcessLabelRecord>());
        set_pid_ = c.record<ProcessLabelRecord>().pid;
      }
      return a;
    });
  }
  void TearDown() override { fake_.reset(); }

  test::FixtureRoot root_;
  std::mutex mu_;
  int state_ = kModRunning;
  // The starting label; tests compare against it to show that no change was made.
  int label_ = plabel_pack(kRoleSA, 2, 3);
  int set_pid_ = -1;
  std::unique_ptr<FakeModule> fake_;
};

TEST_F(RaiseWithModule, RunningModuleGivesThisProcessSoLevel1Category1) {
  ASSERT_EQ(raise_privilege("_set_"), 0);
  EXPECT_EQ(label_, 0xE081);
  EXPECT_EQ(set_pid_, ::getpid());
  // Already SO: no second change.
  fake_->clear();
  // The label now already matches the target, so this raise must not send a set-label request.
  ASSERT_EQ(raise_privilege("_set_"), 0);
  for (int op : fake_->ops()) EXPECT_NE(op, kmod_op::kSetPlabel);
}

// With the module stopped, the raise succeeds without touching the label.
TEST_F(RaiseWithModule, StoppedModuleNeedsNoLabel) {
  state_ = kModStopped;
  ASSERT_EQ(raise_privilege("_set_"), 0);
  for (int op : fake_->ops()) EXPECT_NE(op, kmod_op::kSetPlabel);
  EXPECT_EQ(label_, plabel_pack(kRoleSA, 2, 3));
}

// The file system refuses the first open with EACCES (through the seam);
// the raise itself is the real one, against the module.
class RetryWithModule : public RaiseWithModule {
 protected:
  void SetUp() override {
    RaiseWithModule::SetUp();
    // The base SetUp may have skipped; without this return, the open seam would be replaced for a
    // test that never runs.
    if (IsSkipped()) return;
    saved_ = priv_fs_ops();
    g_script = failing(1, EACCES);
    // Only open is scripted; raise_fn keeps its real function, so the retry's raise goes to the
    // fake module.
    priv_fs_ops().open_fn = [](const char* p, int f, mode_t m) {
      return scripted_failure() ? -1 : detail::default_priv_fs_ops().open_fn(p, f, m);
    };
  }
  void TearDown() override {
    priv_fs_ops() = saved_;
    RaiseWithModule::TearDown();
  }
  // The descriptor is already closed when returned; callers only look at its sign.
  int open_once() {
    const int fd = priv_open(root_.kv_path("logs", "kvlog.01").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd >= 0) ::close(fd);
    return fd;
  }
  detail::PrivFsOps saved_{};
};

TEST_F(RetryWithModule, RunningModuleRaisesTheLabelAndOpensAgain) {
  EXPECT_GE(open_once(), 0);
  EXPECT_EQ(g_script.calls, 2);
  EXPECT_EQ(label_, 0xE081);
  EXPECT_EQ(set_pid_, ::getpid());
}

TEST_F(RetryWithModule, StoppedModuleRetriesWithoutALabelChange) {
  state_ = kModStopped;
  EXPECT_GE(open_once(), 0);
  EXPECT_EQ(g_script.calls, 2);
  for (int op : fake_->ops()) EXPECT_NE(op, kmod_op::kSetPlabel);
  EXPECT_EQ(label_, plabel_pack(kRoleSA, 2, 3));
}

// An EPERM refusal gets no retry and no raise, so the module is never contacted.
TEST_F(RetryWithModule, OtherRefusalLeavesTheLabelAlone) {
  g_script = failing(1, EPERM);
  EXPECT_EQ(open_once(), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_EQ(g_script.calls, 1);
  EXPECT_TRUE(fake_->module_calls().empty());
  EXPECT_EQ(label_, plabel_pack(kRoleSA, 2, 3));
}

// A wrong tag is refused before any request reaches the module.
TEST_F(RaiseWithModule, BadTagMakesNoCall) {
  EXPECT_EQ(raise_privilege("_set"), -1);
  EXPECT_TRUE(fake_->calls().empty());
}

}  // namespace
}  // namespace kv
