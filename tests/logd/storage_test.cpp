#include "storage.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lib/fake_kmod.h"
#include "bounded_call.h"
#include "kmod_launcher.h"
#include "kv/kmod.h"
#include "kv/kmod_proto.h"
#include "kv/securelog.h"
#include "logd_fixture.h"
#include "login_fixture.h"

namespace kv::test {
namespace {

class Storage : public LogdFixture {
 protected:
  void SetUp() override {
    LogdFixture::SetUp();
    storage_watch_reset();
    // SecureLogSize 1 and 10 files: a capacity of ten million bytes. The
    // daemon's own entries go to another directory, so they do not count.
    dir_ = fx_.kv_path("data");
    OptRecord& o = logd().cfg.kvopt;
    o.AuditTrailAlert = 'Y';
    o.MailEnable = 'N';
    o.ModulePending = 'N';
  }
  void TearDown() override {
    logd().mail_port = kSmtpPort;
    LogdFixture::TearDown();
  }
  void use(int percent) {
    // Spread over two files, as the writer leaves them.
    const int64_t total = 100000LL * percent;
    ::truncate((dir_ + "/kvlog.01").c_str(), 0);
    write_file(dir_ + "/kvlog.01", "", 0644);
    write_file(dir_ + "/kvlog.02", "", 0644);
    ASSERT_EQ(::truncate((dir_ + "/kvlog.01").c_str(), total / 2), 0);
    ASSERT_EQ(::truncate((dir_ + "/kvlog.02").c_str(), total - total / 2), 0);
  }
  int check() { return check_securelog_storage(dir_.c_str(), 1000000, 10); }
  int reports(int percent) {
    const std::string log = securelog();
    const std::string needle = "Current SecureLog storage usage is " + std::to_string(percent) + "%.";
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  }
  std::string dir_;
};

TEST_F(Storage, EachFivePercentStepFromEightyIsReportedOnce) {
  use(85);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(reports(85), 1);
  use(89);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(reports(89), 0) << "same step";
  use(90);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(reports(90), 1);
  use(70);
  EXPECT_EQ(check(), 0);
  use(82);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(reports(82), 1) << "80 % again after falling below";
  EXPECT_NE(securelog().find("16779265\t3\t"), std::string::npos);
  EXPECT_EQ(check_securelog_storage(dir_.c_str(), 0, 10), -1);
  EXPECT_EQ(check_securelog_storage(nullptr, 1000000, 10), -1);
}

TEST_F(Storage, FullStorageRotatesTheSecureLog) {
  securelog_init("KVLog", (dir_ + "/kvlog.01").c_str(), 1000000, 10, 1);
  use(100);
  EXPECT_EQ(check(), 0);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ + "/kvlog.01").c_str(), &st), 0);
  EXPECT_LT(st.st_size, 1000) << "a new current file";
  EXPECT_EQ(::stat((dir_ + "/kvlog.02").c_str(), &st), 0) << "the files moved up";
}

TEST_F(Storage, AlertMailOnlyWhenMailIsOn) {
  SmtpSink sink;
  logd().mail_port = sink.port();
  OptRecord& o = logd().cfg.kvopt;
  std::snprintf(o.MailServer, sizeof o.MailServer, "127.0.0.1");
  std::snprintf(o.MailAddress, sizeof o.MailAddress, "ops@alerts.example");
  use(85);
  EXPECT_EQ(check(), 0);
  EXPECT_EQ(reports(85), 1);
  o.MailEnable = 'Y';
  use(90);
  EXPECT_EQ(check(), 0);
  const std::string mail = sink.transcript();
  EXPECT_EQ(std::count(mail.begin(), mail.end(), '\n') > 0, true);
  EXPECT_NE(mail.find("Subject: [Alert] Inspect storages of server[10.1.2.3]'s secure log\r\n"), std::string::npos)
      << mail;
  EXPECT_NE(mail.find("Storage space of server[10.1.2.3]'s secure log used 90%.\r\n\r\n"
                      "    All available space  : 10000000 bytes\r\n"
                      "    Current used space : 9000000 bytes\r\n\r\n"
                      "Configuration value when secure log storage reaches 100% : Rotate log files(Delete oldest "
                      "secure log automatically.)\r\n"),
            std::string::npos)
      << mail;
  EXPECT_EQ(mail.find("85%"), std::string::npos) << "no mail while MailEnable was N";
}

class PendingFromAFakeModule : public LogdFixture {};

class Pending : public LogdFixture {
 protected:
  KmodLauncher kmod_{fx_};
};

TEST_F(Pending, EntryIsAppliedOnceItsDirectoryExists) {
  kmod_.set_state(1);
  // The module's paths are the host's own, as it sees them.
  const std::string data = fx_.base() + "/data";
  kmod_.queue_paths({data + "/new/*", data + "/file"});
  EXPECT_EQ(apply_pending_file_entries(), 0);
  EXPECT_EQ(pending_entries_held(), 2);
  ::mkdir(data.c_str(), 0755);
  ::mkdir((data + "/new").c_str(), 0755);
  EXPECT_EQ(apply_pending_file_entries(), 0);
  EXPECT_EQ(pending_entries_held(), 1) << "no file needs to match the pattern";
  EXPECT_EQ(kmod_.count(58), 1u) << "the missing file is not offered";
  // A refusal keeps the entry for the next cycle.
  write_file(data + "/file", "x");
  kmod_.fail_next(58, 13);
  EXPECT_EQ(apply_pending_file_entries(), 0);
  EXPECT_EQ(pending_entries_held(), 1);
  EXPECT_EQ(apply_pending_file_entries(), 0);
  EXPECT_EQ(pending_entries_held(), 0);
}

// More entries than one list request carries: each cycle applies a
// request's worth from the head of the module's list, so all are applied
// over cycles and none is dropped on the way.
TEST_F(Pending, ListLongerThanOneRequestIsAppliedOverCycles) {
  // A whole request's worth takes the stand-in more than the usual
  // deadline on a loaded machine; what is tested is the batching.
  ::setenv("KV_TEST_KMOD_TIMEOUT", "120", 1);
  kmod_.set_state(1);
  const int per_request = static_cast<int>(kKmodMaxPayload / sizeof(PathRecord));
  const int total = per_request + 5;
  const std::string data = fx_.base() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
  // A few files named over and over: the module applies the first entry of
  // a path, so each entry still leaves the list on its own.
  std::vector<std::string> paths;
  for (int i = 0; i < total; ++i) {
    paths.push_back(data + "/f" + std::to_string(i % 64));
    if (i < 64) write_file(paths.back(), "");
  }
  for (size_t at = 0; at < paths.size(); at += 8000)  // the control request has the same cap
    kmod_.queue_paths({paths.begin() + static_cast<long>(at),
                       paths.begin() + static_cast<long>(std::min(at + 8000, paths.size()))});
  ASSERT_EQ(_sys_count_pathrec(), total);
  EXPECT_EQ(apply_pending_file_entries(), 0);
  EXPECT_EQ(_sys_count_pathrec(), 5) << "one request's worth applied";
  EXPECT_EQ(apply_pending_file_entries(), 0);
  EXPECT_EQ(_sys_count_pathrec(), 0);
  EXPECT_EQ(pending_entries_held(), 0);
  EXPECT_EQ(kmod_.count(58), static_cast<uint64_t>(total)) << "each entry offered once";
}

TEST_F(Pending, OnlyWhileTheModuleRuns) {
  kmod_.set_state(0);
  kmod_.queue_paths({"/"});
  EXPECT_EQ(apply_pending_file_entries(), 0);
  EXPECT_EQ(kmod_.count(56), 0u);
  kmod_.set_state(1);
  kmod_.fail_next(57, 5);
  EXPECT_EQ(apply_pending_file_entries(), -1);
  EXPECT_EQ(pending_entries_held(), 0);
  EXPECT_EQ(apply_pending_file_entries(), 0);
  EXPECT_EQ(pending_entries_held(), 0) << "read again and applied";
}

// A module that answers the pending-entry count with a number no list could
// hold: nothing is allocated for it (a child, so an abort fails the test
// instead of ending it); one request's worth is asked for and served.
TEST_F(PendingFromAFakeModule, CountBeyondAnyListIsNotAllocated) {
  const struct {
    int32_t count;
    int expect;  // the pass's result
    size_t held;
    bool listed;
  } cases[] = {{INT32_MAX, 0, 3, true}, {1000000, 0, 3, true}, {3, 0, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    FakeModule fake(fx_.kmod_socket(), [&](const FakeCall& call) {
      FakeAnswer a;
      if (call.rq.op == 1) {
        ModuleInfo mi{};
        mi.state = 1;
        a.add(mi);
      } else if (call.rq.op == 56) {
        a.ret = c.count;
      } else if (call.rq.op == 57) {
        if (call.rq.out_cap > kKmodMaxPayload) return a;  // a list no request carries: none
        for (int i = 0; i < 3; ++i) {
          PathRecord rec{};
          std::snprintf(rec.path, sizeof rec.path, "%s/none/%d", fx_.base().c_str(), i);
          a.add(rec);
        }
        a.ret = 3;
      }
      return a;
    });
    const auto r = call_within(20000, [&] {
      const int got = apply_pending_file_entries();
      return got == c.expect && pending_entries_held() == static_cast<int>(c.held) ? 0 : 1;
    });
    ASSERT_TRUE(r.has_value()) << "the pass did not end";
    EXPECT_EQ(*r, 0);
    const auto ops = fake.ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), 57) > 0, c.listed);
  }
}

}  // namespace
}  // namespace kv::test
