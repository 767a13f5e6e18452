#include "logdb.h"

#include <sys/stat.h>

#include <cstring>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "kv/logconf.h"
#include "immutable_file.h"
#include "logd_fixture.h"

namespace kv::test {
namespace {

class LogDb : public LogdFixture {};

TEST_F(LogDb, RotationWithCountThreeAndOne) {
  const std::string p = db("sulog.01");
  write_file(db("sulog.01"), "one\n", 0600);
  write_file(db("sulog.02"), "two\n", 0600);
  write_file(db("sulog.03"), "three\n", 0600);
  ASSERT_EQ(rotate_db_file(p.c_str(), 3), 0);
  EXPECT_EQ(read_file(db("sulog.01")), "");
  EXPECT_EQ(read_file(db("sulog.02")), "one\n");
  EXPECT_EQ(read_file(db("sulog.03")), "two\n");
  struct stat st{};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  write_file(db("sulog.01"), "again\n", 0600);
  ASSERT_EQ(rotate_db_file(p.c_str(), 1), 0);
  EXPECT_EQ(read_file(db("sulog.01")), "");
  EXPECT_EQ(read_file(db("sulog.02")), "one\n") << "count 1 leaves the others alone";
}

TEST_F(LogDb, NextRecordAfterTheLimitRotatesFirst) {
  // MaxLogSize 1000000: a file of 999999 bytes still takes the next record.
  set_clock(local_at(2026, 5, 1));
  write_file(db("syslog.01"), std::string(999999, 'x'), 0600);
  ASSERT_EQ(save_syslog_record("May  1 00:00:00 h t: first"), 0);
  EXPECT_GT(size_of(db("syslog.01")), 1000000);
  EXPECT_EQ(size_of(db("syslog.02")), -1);
  ASSERT_EQ(save_syslog_record("May  1 00:00:00 h t: second"), 0);
  EXPECT_GT(size_of(db("syslog.02")), 1000000);
  EXPECT_EQ(read_file(db("syslog.01")), "2\t2026-05-01 00:00:00\t2026-05-01 00:00:00\th\tt:\tsecond\n");
}

// A database file that cannot be moved (kept as evidence) stops the
// rotation with every record in the set; the record goes into file 01.
TEST_F(LogDb, ARotationThatCannotMoveOneFileLosesNone) {
  set_clock(local_at(2026, 5, 1));
  const std::string big(1000001, 'x');
  for (int stuck = 1; stuck <= 3; ++stuck) {
    logdb_close_files();
    for (int n = 1; n <= 4; ++n) ::unlink(db("syslog.0" + std::to_string(n)).c_str());
    std::string all;
    for (int n = 1; n <= 3; ++n) {
      const std::string text = "file" + std::to_string(n) + " " + std::to_string(stuck) + "\n";
      write_file(db("syslog.0" + std::to_string(n)), n == 1 ? big + "\n" + text : text, 0600);
      all += text;
    }
    {
      ImmutableFile keep(db("syslog.0" + std::to_string(stuck)));
      ASSERT_EQ(save_syslog_record(("May  1 00:00:00 h t: after" + std::to_string(stuck)).c_str()), 0) << stuck;
    }
    std::string set;
    for (int n = 1; n <= 4; ++n) set += read_file(db("syslog.0" + std::to_string(n)));
    for (std::size_t at = 0, nl; (nl = all.find('\n', at)) != std::string::npos; at = nl + 1)
      EXPECT_NE(set.find(all.substr(at, nl + 1 - at)), std::string::npos)
          << "syslog.0" << stuck << " stuck: lost " << all.substr(at, nl - at);
    EXPECT_NE(read_file(db("syslog.01")).find("\tafter" + std::to_string(stuck) + "\n"), std::string::npos) << stuck;
    EXPECT_NE(securelog().find("Fail to rotate log database."), std::string::npos) << stuck;
  }
  // The same rotation with nothing stuck moves the set.
  ASSERT_EQ(rotate_db_file(db("syslog.01").c_str(), 3), 0);
  EXPECT_EQ(size_of(db("syslog.01")), 0);
  EXPECT_EQ(read_file(db("syslog.03")), "file2 3\n");
}

TEST_F(LogDb, IndexWrapsAfterTwoBillion) {
  logd().log_index = 2000000000;
  write_file(fx_.kv_path("logdbs", "logindex.idx"), "2000000000\n", 0600);
  set_clock(local_at(2026, 5, 1));
  ASSERT_EQ(save_syslog_record("May  1 00:00:00 h t: x"), 0);
  EXPECT_EQ(logd().log_index, 1);
  const std::string idx = read_file(fx_.kv_path("logdbs", "logindex.idx"));
  EXPECT_EQ(idx.substr(0, idx.find('\n') + 1), "1\n");
  EXPECT_EQ(read_file(db("syslog.01")).substr(0, 2), "1\t");
  EXPECT_EQ(next_log_index(5), 6);
}

TEST_F(LogDb, CollectStateFiles) {
  struct Case {
    const char* content;
    int result;
    int64_t inode, offset;
  };
  const Case cases[] = {
      {"123\n4567\n", 0, 123, 4567},
      {"123\n4567\n890\nleft over", 0, 123, 4567},
      {"123\n45a7\n", -1, 0, 0},
      {"123\n", -1, 0, 0},
      {"", -1, 0, 0},
      {"8589934592\n4294967296\n", 0, 8589934592LL, 4294967296LL},
  };
  const std::string path = info("test.inf");
  for (const auto& c : cases) {
    write_file(path, c.content, 0600);
    int64_t ino = 9, off = 9;
    EXPECT_EQ(read_collect_state(path.c_str(), &ino, &off), c.result) << c.content;
    EXPECT_EQ(ino, c.inode) << c.content;
    EXPECT_EQ(off, c.offset) << c.content;
  }
  int64_t ino = 9, off = 9;
  EXPECT_EQ(read_collect_state(info("missing.inf").c_str(), &ino, &off), 0);
  EXPECT_EQ(ino, 0);
  EXPECT_EQ(off, 0);
  // Rewritten in place over a longer text: its own values are read back.
  write_file(path, "123456\n7890123\n", 0600);
  ASSERT_EQ(write_collect_state(path.c_str(), 12, 3), 0);
  EXPECT_EQ(read_collect_state(path.c_str(), &ino, &off), 0);
  EXPECT_EQ(ino, 12);
  EXPECT_EQ(off, 3);
}

// The third line names the block being written, and counts only when it
// starts where the state stands; each write leaves only its own text.
TEST_F(LogDb, CollectStateNamesTheBlockBeingWritten) {
  struct Case {
    const char* content;
    int64_t offset;
    int64_t from;  // -1: no block
  };
  const Case cases[] = {
      {"12\n4567\n+4567 4951 9 100 392\n", 4567, 4567},
      {"12\n4567\n+4567 4951 9 100 392", 4567, 4567},
      {"12\n4951\n+4567 4951 9 100 392\n", 4951, -1},  // written whole: the state is past it
      {"12\n4567\n4567 4951 9 100 392\n", 4567, -1},
      {"12\n4567\n+4567 4951 9 100\n", 4567, -1},
      {"12\n4567\n+4567 4951 9 100 392 7\n", 4567, -1},
      {"12\n4567\n+4567 4567 9 100 392\n", 4567, -1},
      {"12\n4567\n+4567 4951 9 1x0 392\n", 4567, -1},
      {"12\n4567\n", 4567, -1},
  };
  const std::string path = info("test.inf");
  for (const auto& c : cases) {
    write_file(path, c.content, 0600);
    int64_t ino = 0, off = 0;
    CollectIntent intent;
    EXPECT_EQ(read_collect_state(path.c_str(), &ino, &off, &intent), 0) << c.content;
    EXPECT_EQ(off, c.offset) << c.content;
    EXPECT_EQ(intent.from, c.from) << c.content;
    if (c.from >= 0) {
      EXPECT_EQ(intent.next, 4951);
      EXPECT_EQ(intent.db_inode, 9);
      EXPECT_EQ(intent.db_end, 100);
      EXPECT_EQ(intent.length, 392);
    }
  }
  const CollectIntent block{4567, 4951, 9, 100, 392};
  ASSERT_EQ(write_collect_state(path.c_str(), 12, 4567, &block), 0);
  EXPECT_EQ(read_file(path), "12\n4567\n+4567 4951 9 100 392\n");
  // A shorter text is padded with a line of blanks: one write, and nothing
  // of the block's line left.
  ASSERT_EQ(write_collect_state(path.c_str(), 12, 4951), 0);
  EXPECT_EQ(read_file(path), "12\n4951\n" + std::string(20, ' ') + "\n");
  int64_t ino = 0, off = 0;
  CollectIntent intent;
  EXPECT_EQ(read_collect_state(path.c_str(), &ino, &off, &intent), 0);
  EXPECT_EQ(off, 4951);
  EXPECT_EQ(intent.from, -1);
}

// The source's id (device, inode, length and hash of its first bytes)
// follows the offset and the block; a state without it (an older daemon's)
// still loads, its id empty.
TEST_F(LogDb, CollectStateKeepsTheSourcesId) {
  const std::string path = info("test.inf");
  const FileId id{2049, 12, 1024, 0x0123456789abcdefull};
  const CollectIntent block{4567, 4951, 9, 100, 392};
  ASSERT_EQ(write_collect_state(path.c_str(), 12, 4567, &block, &id), 0);
  EXPECT_EQ(read_file(path), "12\n4567\n+4567 4951 9 100 392\n@2049 12 1024 0123456789abcdef\n");
  struct Case {
    const char* content;
    bool has_id;
    int64_t from;
  };
  const Case cases[] = {
      {"12\n4567\n+4567 4951 9 100 392\n@2049 12 1024 0123456789abcdef\n", true, 4567},
      {"12\n4567\n@2049 12 1024 0123456789abcdef\n+4567 4951 9 100 392\n", true, 4567},
      {"12\n4567\n@2049 12 1024 0123456789abcdef\n        \n", true, -1},
      {"12\n4567\n", false, -1},
      {"12\n4567\n+4567 4951 9 100 392\n", false, 4567},
      {"12\n4567\n@2049 12 1025 0123456789abcdef\n", false, -1},  // longer than a fingerprint is
      {"12\n4567\n@2049 12 1024 0123456789abcdeg\n", false, -1},
      {"12\n4567\n@2049 12 1024\n", false, -1},
  };
  for (const auto& c : cases) {
    write_file(path, c.content, 0600);
    int64_t ino = 0, off = 0;
    CollectIntent intent;
    FileId got;
    EXPECT_EQ(read_collect_state(path.c_str(), &ino, &off, &intent, &got), 0) << c.content;
    EXPECT_EQ(ino, 12);
    EXPECT_EQ(off, 4567);
    EXPECT_EQ(intent.from, c.from) << c.content;
    EXPECT_EQ(got.inode, c.has_id ? 12u : 0u) << c.content;
    if (c.has_id) {
      EXPECT_EQ(got.device, 2049u);
      EXPECT_EQ(got.length, 1024);
      EXPECT_EQ(got.hash, 0x0123456789abcdefull);
    }
  }
}

TEST_F(LogDb, UnparsableLinesCountAsStored) {
  EXPECT_EQ(save_sulog_record("nonsense"), 0);
  EXPECT_EQ(save_syslog_record("short"), 0);
  EXPECT_EQ(size_of(db("sulog.01")), -1);
  EXPECT_EQ(logd().log_index, 0);
}

// The tools split a loginlog line at tabs and trim each field, dropping
// empty ones: a user, terminal or host of blanks, or with a blank at an
// end, is stored so that the line reads back as six fields, as stored.
TEST_F(LogDb, LoginlogFieldsOfBlanksReadBackAsStored) {
  struct Case {
    const char* user;
    const char* line;
    const char* host;
    const char* stored;  // the last three fields
  };
  const Case cases[] = {
      {"   ", "ssh:notty", "10.6.6.6", "???\tssh:notty\t10.6.6.6"},
      {"bob", " ", "10.6.6.7", "bob\t?\t10.6.6.7"},
      {"carol", "pts/1", "  ", "carol\tpts/1\t??"},
      {" lead", "pts/2", "trail \v", "?lead\tpts/2\ttrail??"},
      {"in side", "", "", "in side\t_\t_"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    write_file(db("loginlog.01"), "");
    const UtmpRecord ut = make_utmp(6, c.user, c.line, c.host, 1700000000);
    ASSERT_EQ(save_loginlog_records(std::span<const UtmpRecord>(&ut, 1)), 1);
    std::string out = read_file(db("loginlog.01"));
    ASSERT_FALSE(out.empty());
    ASSERT_EQ(out.back(), '\n');
    out.pop_back();
    EXPECT_EQ(out.substr(out.size() - std::strlen(c.stored)), c.stored);
    std::string f[6];
    ASSERT_EQ(split_fields_nonempty(out.c_str(), f, '\t'), 6) << out;
    EXPECT_EQ(f[3] + "\t" + f[4] + "\t" + f[5], c.stored);
  }
}

}  // namespace
}  // namespace kv::test
