#include "klog.h"

#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kmod_launcher.h"
#include "logd_fixture.h"

namespace kv::test {
namespace {

// euid 4242 has no account and prints as unknown(4242), and ruid 0 prints as root(0). With target
// -1, the two target uids print bare, as (7) and (8).
KernelLogRecord record(int32_t code, int32_t result = 2) {
  KernelLogRecord r{};
  r.event_code = code;
  r.result = result;
  r.event_time = 1782124215;
  r.pid = 3001;
  r.ppid = 3000;
  r.euid = 4242;  // no account
  r.ruid = 0;
  r.target = -1;
  r.target_uid = 7;
  r.target_uid2 = 8;
  r.num9 = 9;
  r.num14 = 14;
  return r;
}

// Zero-fills the fixed field, then copies at most N bytes, so a text of N bytes or more leaves no
// terminating NUL.
template <std::size_t N>
void put(char (&field)[N], const std::string& text) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

std::string message_of(const KernelLogRecord& rec) {
  SecureLogRecord out{};
  format_kernel_log_message(rec, out);
  return out.message;
}

class KernelLog : public LogdFixture {
 protected:
  void SetUp() override {
    LogdFixture::SetUp();
    // Gives uid 1001 the name alice, which uid fields and descriptions then show.
    fx_.add_account("alice", 1001, 1001, "");
  }
};

TEST_F(KernelLog, DeniedReadGivesTheColonForm) {
  KernelLogRecord r = record(0x2000401);
  put(r.resource, "/a:b");
  put(r.process, "/bin/cat");
  put(r.text3, "t3");
  put(r.text8, "t8");
  put(r.text10, "t10");
  put(r.text13, "13");
  put(r.text15, "t15");
  put(r.level_text, "Deny");
  put(r.message, "tail");
  save_kernel_log_record(r);
  const std::string expected =
      "Read violation on /a.b by unknown.::t3:3001:3000:unknown(4242):root(0):t8:9:t10:/bin/cat:/a.b:13:14:t15:-1:"
      "(7):(8):Deny:tail";
  const std::string log = securelog();
  // 0x2000401 is 33555457 in decimal: the code and result 2 are written as numbers ahead of the
  // message.
  EXPECT_NE(log.find("1\t33555457\t2\t"), std::string::npos) << log;
  EXPECT_NE(log.find("\t1782124215\tkernel\t10.1.2.3\t" + expected + "\n"), std::string::npos) << log;
}

TEST_F(KernelLog, ColonsOnlyInTheLastFieldAndOneLine) {
  KernelLogRecord r = record(0x2000402);
  put(r.text3, "a:b");
  put(r.text10, "c:d");
  put(r.text15, "e:f");
  put(r.process, "p:q");
  put(r.level_text, "x:y");
  put(r.message, "last:field\nsecond line");
  // With a target other than -1, the target uids are named: alice for 1001 and unknown for 5555.
  r.target = 77;
  r.target_uid = 1001;
  r.target_uid2 = 5555;
  const std::string m = message_of(r);
  EXPECT_EQ(m.find('\n'), std::string::npos);
  // 20 fields: 19 separators before the last field, whose own ':' stays.
  std::vector<std::string> fields;
  size_t at = 0;
  // Every ':' inside fields 0 to 18 has become '.', so the first 19 colons are exactly the
  // separators.
  for (int i = 0; i < 19; ++i) {
    const size_t c = m.find(':', at);
    ASSERT_NE(c, std::string::npos) << m;
    fields.push_back(m.substr(at, c - at));
    at = c + 1;
  }
  fields.push_back(m.substr(at));
  EXPECT_EQ(fields[2], "a.b");
  EXPECT_EQ(fields[9], "c.d");
  EXPECT_EQ(fields[10], "p.q");
  EXPECT_EQ(fields[14], "e.f");
  EXPECT_EQ(fields[15], "77");
  EXPECT_EQ(fields[16], "alice(1001)");
  EXPECT_EQ(fields[17], "unknown(5555)");
  EXPECT_EQ(fields[18], "x.y");
  EXPECT_EQ(fields[19], "last:field second line");
}

TEST_F(KernelLog, NoticesCarryTheirOwnText) {
  // A notice (code 0x1000801, result 1) is its own text alone, with the newline turned to a blank
  // and no description or fields.
  KernelLogRecord r = record(0x1000801, 1);
  put(r.message, "Module started: mode 2\nok");
  EXPECT_EQ(message_of(r), "Module started: mode 2 ok");
}

TEST_F(KernelLog, DescriptionsByCode) {
  struct Case {
    int32_t code;
    const char* description;
  };
  const Case cases[] = {
      {0x2000201, "Unauthorized process creation by alice."},
      {0x2000202, "SU failed from alice to root."},
      {0x2000203, "Denied setuid to root on /bin/su."},
      {0x200040e, "/srv/x executed with SO privilege."},
      {0x2008001, "Connect violation to /srv/x port by alice. [10.0.0.1.22]"},
      {0x2000999, "Access violation on /srv/x by unknown."},
      {0x200040c, "Restricted command violation on /srv/x by unknown."},
  };
  for (const auto& c : cases) {
    KernelLogRecord r = record(c.code);
    r.ruid = 1001;
    r.target = 1;
    r.target_uid2 = 0;
    put(r.process, "/bin/su");
    put(r.resource, "/srv/x");
    put(r.text8, "SO");
    put(r.message, "10.0.0.1:22");
    const std::string m = message_of(r);
    // Field 1 is empty, so the text before the first "::" is the description alone. 0x2000999
    // gives the general Access violation, and the connect case's address has its ':' turned to
    // '.'.
    EXPECT_EQ(m.substr(0, m.find("::")), c.description) << std::hex << c.code;
  }
  char small[8];
  // The name is cut to fit the buffer with its NUL: 7 characters of "Read violation" in 8 bytes. A
  // size of 0 gives nullptr.
  EXPECT_STREQ(violation_type_name(0x2000401, small, sizeof small), "Read vi");
  EXPECT_EQ(violation_type_name(0x2000401, small, 0), nullptr);
}

class KernelLogFromModule : public KernelLog {
 protected:
  void queue(int n) {
    std::vector<KernelLogRecord> recs(static_cast<size_t>(n), record(0x1000801, 1));
    // The notices are numbered so that the last one read can be found by its text.
    for (int i = 0; i < n; ++i) std::snprintf(recs[i].message, sizeof recs[i].message, "notice %d", i);
    kmod_->queue_klog(std::as_bytes(std::span(recs)));
  }
  // Kernel records in the SecureLog.
  int lines() {
    const std::string log = securelog();
    int n = 0;
    for (size_t at = log.find("\tkernel\t"); at != std::string::npos; at = log.find("\tkernel\t", at + 1)) ++n;
    return n;
  }
  std::unique_ptr<KmodLauncher> kmod_ = std::make_unique<KmodLauncher>(fx_);
};

TEST_F(KernelLogFromModule, FullBatchSkipsTheNextSleep) {
  kmod_->set_state(1);
  queue(100);
  queue(99);
  KernelLogRecord* buf = logd().klog_buffer.data();
  // With 199 queued, the first call takes a full batch of 100 and sets kPendingKlog so the next
  // sleep is skipped. The second call takes the 99 left and clears the mark.
  EXPECT_EQ(collect_kernel_log(buf, kKlogBatch), 0);
  EXPECT_EQ(logd().collect_pending & kPendingKlog, kPendingKlog);
  EXPECT_EQ(lines(), 100);
  EXPECT_EQ(collect_kernel_log(buf, kKlogBatch), 0);
  EXPECT_EQ(logd().collect_pending & kPendingKlog, 0u) << "99 records: the daemon sleeps";
  EXPECT_EQ(lines(), 199);
  EXPECT_NE(securelog().find("\tkernel\t10.1.2.3\tnotice 98\n"), std::string::npos);
}

TEST_F(KernelLogFromModule, StoppedModuleIsReadAbsentOneIsNot) {
  kmod_->set_state(0);
  queue(3);
  KernelLogRecord* buf = logd().klog_buffer.data();
  EXPECT_EQ(collect_kernel_log(buf, kKlogBatch), 0);
  EXPECT_EQ(lines(), 3);
  kmod_->fail_next(24, 5);
  EXPECT_EQ(collect_kernel_log(buf, kKlogBatch), -1);
  // 0x1000801 is 16779265, so the failed read is logged under the notice code, with result 4 and
  // its errno.
  EXPECT_NE(securelog().find("\t16779265\t4\t"), std::string::npos);
  EXPECT_NE(securelog().find("Fail to collect kernel log. [errno = 5]"), std::string::npos);
  // With the module gone rather than stopped, a collect is no error and adds no line.
  kmod_->stop();
  const int before = lines();
  EXPECT_EQ(collect_kernel_log(buf, kKlogBatch), 0);
  EXPECT_EQ(lines(), before);
}

}  // namespace
}  // namespace kv::test
