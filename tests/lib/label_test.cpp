/*
 * Tests the label helpers in kv. It packs and unpacks process and file labels as ints and module
 * records, detects whether standard input is the tty1 console, and runs the admin and SO caller
 * checks. Tests that need the kernel module start a FakeModule on the fixture's kmod socket. Its
 * callback answers by request op and keeps every call, so tests can check op codes, args and
 * payload bytes afterwards. The fixtures keep the answered state in members guarded by a mutex
 * that the callback also takes.
 */
#include "kv/label.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fake_kmod.h"
#include "fixture_root.h"
#include "kv/kmod.h"
#include "kv/kmod_proto.h"

namespace kv {
namespace {

using test::FakeAnswer;
using test::FakeCall;
using test::FakeModule;

// Walks all 8 × 8 × 128 = 8192 combinations of role, level and cid. Each label must unpack to the
// same parts and come back unchanged after a trip through a ProcessLabelRecord carrying pid 42.
TEST(LabelPacking, ProcessLabelRoundTrips) {
  for (int role = 0; role < 8; ++role)
    for (int level = 0; level < 8; ++level)
      for (int cid = 0; cid < 128; ++cid) {
        const int l = plabel_pack(role, level, cid);
        ASSERT_EQ(l & 0x1c00, 0);  // bits 10-12 stay 0
        ASSERT_EQ(plabel_role(l), role);
        ASSERT_EQ(plabel_level(l), level);
        ASSERT_EQ(plabel_cid(l), cid);
        const ProcessLabelRecord r = plabel_record(42, l);
        ASSERT_EQ(r.pid, 42);
        ASSERT_EQ(plabel_from_record(r), l);
      }
  // A fixed expected value pins the bit layout, so a change to the packing fails here even when
  // packing and unpacking still agree.
  EXPECT_EQ(plabel_pack(kRoleSO, 1, 1), 0xE081);
}

// Walks all 4 × 2 × 8 × 128 = 8192 file labels the same way.
TEST(LabelPacking, FileLabelRoundTrips) {
  for (int type = 0; type < 4; ++type)
    for (int flag = 0; flag < 2; ++flag)
      for (int level = 0; level < 8; ++level)
        for (int cid = 0; cid < 128; ++cid) {
          const int l = flabel_pack(type, flag, level, cid);
          ASSERT_EQ(l & 0x3080, 0);  // bits 7, 12 and 13 stay 0
          ASSERT_EQ(flabel_type(l), type);
          ASSERT_EQ(flabel_flag(l), flag);
          ASSERT_EQ(flabel_level(l), level);
          ASSERT_EQ(flabel_cid(l), cid);
          FileLabelRecord r{};
          // Sets a byte that flabel_apply has no label part for, so the check after the round trip
          // shows apply writes only the label fields.
          r.opaque2[3] = 0x77;
          flabel_apply(r, l);
          ASSERT_EQ(flabel_from_record(r), l);
          ASSERT_EQ(r.opaque2[3], 0x77);
        }
  EXPECT_EQ(flabel_pack(kFileTypeSO, 0, 1, 1), 0xC101);
  EXPECT_EQ(flabel_pack(0, 1, 0, 5), 0x0805);
}

// Standard input swapped for a terminal (or anything) while a check runs.
class StdinAs {
 public:
  explicit StdinAs(int fd) : saved_(::dup(STDIN_FILENO)) { ::dup2(fd, STDIN_FILENO); }
  ~StdinAs() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Opens a pseudo-terminal pair with O_NOCTTY, so neither end becomes the process's controlling
// terminal. If any step fails, slave stays -1 and ok() reports false.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
  Pty() {
    master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
    path = ::ptsname(master);
    slave = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  }
  ~Pty() {
    if (slave >= 0) ::close(slave);
    if (master >= 0) ::close(master);
  }
  bool ok() const { return slave >= 0; }
};

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.activate();
    if (!console_.ok() || !other_.ok()) GTEST_SKIP() << "no pseudo-terminals here";
    // Links the fixture's /dev/tty1 to console_'s slave, so console_ counts as tty1 and other_
    // does not.
    ASSERT_EQ(::symlink(console_.path.c_str(), root_.sys_path("/dev/tty1").c_str()), 0);
  }
  test::FixtureRoot root_;
  Pty console_;
  Pty other_;
};

// Only console_'s slave passes on stdin. A different terminal and a pipe, which is no terminal at
// all, are both refused.
TEST_F(Console, OnlyTheTty1DeviceCounts) {
  {
    StdinAs in(console_.slave);
    EXPECT_EQ(on_console_tty1(), 0);
  }
  {
    StdinAs in(other_.slave);
    EXPECT_EQ(on_console_tty1(), -1);
  }
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  {
    StdinAs in(pipefd[0]);
    EXPECT_EQ(on_console_tty1(), -1);
  }
  ::close(pipefd[0]);
  ::close(pipefd[1]);
}

TEST_F(Console, UnknownAccessTypeRefuses) {
  if (::geteuid() != 0) GTEST_SKIP() << "type 1 passes only for euid 0 without the module";
  StdinAs in(console_.slave);
  // No module: type 1 falls back to the effective uid, type 2 and 4 need a
  // running module, and a type nobody defined grants nothing.
  EXPECT_EQ(check_admin_access(1), 0);
  EXPECT_EQ(check_admin_access(2), -1);
  EXPECT_EQ(check_admin_access(4), -1);
  for (int type : {0, 3, 5, 8, -1, 255}) EXPECT_EQ(check_admin_access(type), -1) << type;
}

// On the console, with a running module that gives every process the
// same label (the parent's, for these checks).
class ConsoleWithModule : public Console {
 protected:
  // Base SetUp may call GTEST_SKIP, which only returns from that function, so IsSkipped is checked
  // before a module is started.
  void SetUp() override {
    Console::SetUp();
    if (IsSkipped()) return;
    // Reports a running module and answers every process-label request with label_, whatever pid
    // is asked about.
    fake_ = std::make_unique<FakeModule>(root_.kmod_socket(), [this](const FakeCall& c) {
      std::lock_guard lock(mu_);
      FakeAnswer a;
      if (c.rq.op == kmod_op::kGetModinfo) {
        ModuleInfo mi{};
        mi.state = kModRunning;
        a.add(mi);
      } else if (c.rq.op == kmod_op::kGetPlabel) {
        a.add(plabel_record(c.record<ProcessLabelRecord>().pid, label_));
      }
      return a;
    });
  }
  // Stops the module in TearDown, before the base fixture's members are destroyed.
  void TearDown() override { fake_.reset(); }
  void set_label(int label) {
    std::lock_guard lock(mu_);
    label_ = label;
  }

  std::mutex mu_;
  int label_ = 0;
  std::unique_ptr<FakeModule> fake_;
};

TEST_F(ConsoleWithModule, AccessTypesFollowTheParentsLabel) {
  const struct {
    int label;
    int type1, type2, type4;
  } rows[] = {
      {plabel_pack(kRoleSO, 1, 1), 0, 0, -1},
      {plabel_pack(kRoleSO, 2, 1), -1, -1, -1},
      {plabel_pack(kRoleMSO, 1, 1), -1, -1, 0},
      {plabel_pack(kRoleSA, 1, 1), -1, -1, -1},
  };
  for (const auto& r : rows) {
    set_label(r.label);
    {
      StdinAs in(console_.slave);
      EXPECT_EQ(check_admin_access(1), r.type1) << std::hex << r.label;
      EXPECT_EQ(check_admin_access(2), r.type2) << std::hex << r.label;
      EXPECT_EQ(check_admin_access(4), r.type4) << std::hex << r.label;
      EXPECT_EQ(check_mso_console(), r.type4) << std::hex << r.label;
    }
    // Off the console every type is refused, whatever the label.
    StdinAs in(other_.slave);
    for (int type : {1, 2, 4}) EXPECT_EQ(check_admin_access(type), -1) << type;
    EXPECT_EQ(check_mso_console(), -1);
  }
}

TEST(CallerChecks, ModuleNotLoaded) {
  test::FixtureRoot root;
  root.activate();
  // Sets errno to a marker value, so the last check shows that these refusals leave errno alone.
  errno = 77;
  EXPECT_EQ(check_so_caller(), -1);
  // With no module, check_so_process falls back to the effective uid being 0, while
  // check_so_level1 refuses outright.
  EXPECT_EQ(check_so_process(::getpid()), ::geteuid() == 0 ? 0 : -1);
  EXPECT_EQ(check_so_level1(::getpid()), -1);
  EXPECT_EQ(errno, 77);
}

// A fake module that keeps a state and a label per pid.
class FakeLabels : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.activate();
    fake_ = std::make_unique<FakeModule>(root_.kmod_socket(), [this](const FakeCall& c) { return answer(c); });
  }
  void TearDown() override { fake_.reset(); }

  FakeAnswer answer(const FakeCall& c) {
    std::lock_guard lock(mu_);
    FakeAnswer a;
    switch (c.rq.op) {
      case kmod_op::kGetModinfo: {
        ModuleInfo mi{};
        mi.state = state_;
        a.add(mi);
        break;
      }
      case kmod_op::kGetPlabel: {
        const auto r = c.record<ProcessLabelRecord>();
        auto it = labels_.find(r.pid);
        // An unknown pid gets -1 with ESRCH and no payload, which _sys_get_plabel passes through
        // as -1 and errno.
        if (it == labels_.end()) return FakeAnswer{-1, ESRCH, {}};
        a.add(plabel_record(r.pid, it->second));
        break;
      }
      case kmod_op::kSetPlabel:
        // A request with arg[3] equal to 2 carries no record (see RequestModes), so it changes no
        // label.
        if (c.rq.arg[3] != 2) {
          const auto r = c.record<ProcessLabelRecord>();
          labels_[r.pid] = plabel_from_record(r);
        }
        break;
      case kmod_op::kFlabelGet:
        // Returns file_ as it stands, so tests can preset the module-side bytes that a later write
        // must keep.
        a.add(file_);
        break;
      default:
        break;
    }
    return a;
  }

  void set_state(int s) {
    std::lock_guard lock(mu_);
    state_ = s;
  }
  void set_label(int pid, int label) {
    std::lock_guard lock(mu_);
    labels_[pid] = label;
  }
  int label_of(int pid) {
    std::lock_guard lock(mu_);
    auto it = labels_.find(pid);
    return it == labels_.end() ? -1 : it->second;
  }

  test::FixtureRoot root_;
  std::mutex mu_;
  int state_ = kModRunning;
  std::map<int, int> labels_;
  FileLabelRecord file_{};
  std::unique_ptr<FakeModule> fake_;
};

TEST_F(FakeLabels, GetPlabelPacksTheRecord) {
  set_label(4242, plabel_pack(kRoleSO, 1, 1));
  EXPECT_EQ(_sys_get_plabel(4242), 0xE081);
  // module_calls keeps the requests in order, so index 0 is the get just made.
  const auto c = fake_->module_calls().at(0);
  EXPECT_EQ(c.rq.op, 12);
  EXPECT_EQ(c.rq.arg[2], 16);
  EXPECT_EQ(c.record<ProcessLabelRecord>().pid, 4242);
  EXPECT_EQ(_sys_get_plabel(4243), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(FakeLabels, SetProcessLabelChangesOnlyWhatIsGiven) {
  set_label(500, plabel_pack(kRoleSA, 3, 9));
  // 255 for the role and -1 for level or cid keep the current part. Starting from (SA, 3, 9),
  // changing cid gives (SA, 3, 5) and then level gives (SA, 6, 5). Giving all three produces
  // 0xE081.
  ASSERT_EQ(set_process_label(500, 255, -1, 5), 0);
  EXPECT_EQ(label_of(500), plabel_pack(kRoleSA, 3, 5));
  ASSERT_EQ(set_process_label(500, 255, 6, -1), 0);
  EXPECT_EQ(label_of(500), plabel_pack(kRoleSA, 6, 5));
  ASSERT_EQ(set_process_label(500, 7, 1, 1), 0);
  EXPECT_EQ(label_of(500), 0xE081);
  const auto c = fake_->module_calls().back();
  EXPECT_EQ(c.rq.op, 13);
  EXPECT_EQ(c.rq.arg[3], 0);
  // Pid 501 has no label, so reading the current label fails and nothing is set.
  EXPECT_EQ(set_process_label(501, 7, 1, 1), -1);  // unreadable label
}

TEST_F(FakeLabels, RequestModes) {
  // Mode 1 sends a full record and sets arg[3] to 1. Mode 2 sends only the pid in arg[1], sets
  // arg[3] to 2 and carries no payload.
  ASSERT_EQ(_sys_set_plabel_m1(77, 0xE081), 0);
  ASSERT_EQ(_sys_set_plabel_m2(78), 0);
  const auto calls = fake_->module_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].rq.arg[3], 1);
  EXPECT_EQ(calls[0].record<ProcessLabelRecord>().pid, 77);
  EXPECT_EQ(calls[1].rq.arg[1], 78);
  EXPECT_EQ(calls[1].rq.arg[3], 2);
  EXPECT_TRUE(calls[1].in.empty());
}

TEST_F(FakeLabels, FileLabelKeepsFlagAndModuleBytes) {
  file_.type = 0;
  file_.flag = 1;
  file_.level = 0;
  file_.cid = 5;
  file_.opaque1[0] = 0xab;
  file_.opaque2[15] = 0xcd;
  // The preset parts (type 0, flag 1, level 0, cid 5) read back as 0x0805, which equals
  // flabel_pack(0, 1, 0, 5).
  EXPECT_EQ(_sys_flabelget("/data/f"), 0x0805);
  // Only the type changes to 3, so the flag, level and cid of 0x0805 remain and the label written
  // is 0xC805.
  ASSERT_EQ(set_file_label("/data/f", 3, -1, -1), 0);
  const auto c = fake_->module_calls().back();
  EXPECT_EQ(c.rq.op, 23);
  // The payload is the full record followed by the path and its 0 byte.
  ASSERT_EQ(c.in.size(), sizeof(FileLabelRecord) + std::strlen("/data/f") + 1);
  const auto written = c.record<FileLabelRecord>();
  EXPECT_EQ(flabel_from_record(written), 0xC805);
  EXPECT_EQ(written.opaque1[0], 0xab);
  EXPECT_EQ(written.opaque2[15], 0xcd);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.in.data() + sizeof(FileLabelRecord))), "/data/f");

  ASSERT_EQ(_sys_flabelset("/data/g", 0xC101), 0);
  const auto last = fake_->module_calls();
  ASSERT_GE(last.size(), 2u);
  // _sys_flabelset reads the current record first, so the opaque bytes it got (opaque2[15] ==
  // 0xcd) are carried into the write.
  EXPECT_EQ(last[last.size() - 2].rq.op, 22);  // read first
  const auto w = last.back().record<FileLabelRecord>();
  EXPECT_EQ(flabel_from_record(w), 0xC101);
  EXPECT_EQ(w.opaque2[15], 0xcd);
}

TEST_F(FakeLabels, CallerChecksFollowTheModuleState) {
  // The caller checks look at the parent process's label, so the label is set for getppid().
  const int parent = ::getppid();
  set_label(parent, plabel_pack(kRoleSO, 1, 1));
  EXPECT_EQ(check_so_caller(), 0);
  EXPECT_EQ(check_so_level1(parent), 0);
  EXPECT_EQ(get_parent_role(), kRoleSO);

  set_label(parent, plabel_pack(kRoleSO, 2, 1));
  EXPECT_EQ(check_so_caller(), -1);
  EXPECT_EQ(check_so_process(parent), -1);
  set_label(parent, plabel_pack(kRoleSA, 1, 1));
  EXPECT_EQ(check_so_caller(), -1);
  EXPECT_EQ(check_so_process(12345), -1);  // no label at all

  set_state(kModStopped);
  set_label(parent, plabel_pack(kRoleSO, 1, 1));
  // With the module stopped, check_so_caller falls back to the real uid and check_so_process to
  // the effective uid, and check_so_level1 refuses even a level-1 SO label.
  EXPECT_EQ(check_so_caller(), ::getuid() == 0 ? 0 : -1);
  EXPECT_EQ(check_so_process(12345), ::geteuid() == 0 ? 0 : -1);
  EXPECT_EQ(check_so_level1(parent), -1);
}

}  // namespace
}  // namespace kv
