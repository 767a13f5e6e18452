// The state, index and database files kvlogd holds open between turns:
// whatever happens at their names while they are held is seen at the next
// turn, whether the names are watched or, with the installation reached
// through a link, looked at every turn. A file given a second name or
// another owner is never written again, and a name that leads elsewhere
// is taken back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "file_size_limit.h"
#include "logd_fixture.h"

namespace kv::test {
namespace {

enum class Held { kState, kIndex, kDb };
enum class Change { kSecondName, kDirMadeAnew, kOtherOwner };

const char* held_name(Held h) { return h == Held::kState ? "state" : h == Held::kIndex ? "index" : "db"; }
const char* change_name(Change c) {
  return c == Change::kSecondName ? "SecondName" : c == Change::kDirMadeAnew ? "DirMadeAnew" : "OtherOwner";
}

void PrintTo(Held h, std::ostream* os) { *os << held_name(h); }
void PrintTo(Change c, std::ostream* os) { *os << change_name(c); }

// Through a link: the installation root as /etc/.reza names it is a link to
// the real one, so a watch could not see every change on the way.
using Case = std::tuple<Held, Change, bool>;

class HeldFilesBase : public LogdFixture {
 protected:
  std::string wtmp_records(int n, int first) {
    std::string out;
    for (int i = first; i < first + n; ++i)
      out += utmp_bytes(make_utmp(7, "user" + std::to_string(i), "pts/1", "h.example", 1700000000 + i));
    return out;
  }
  std::string index() const { return fx_.kv_path("logdbs", "logindex.idx"); }
  std::string path_of(Held h) const {
    return h == Held::kState ? info("wtmpx.inf") : h == Held::kIndex ? index() : db("wtmpx.01");
  }
  // The users of the records in wtmpx.01, in order.
  std::string stored_users() {
    const std::string data = read_file(db("wtmpx.01"));
    std::string out;
    for (size_t at = 0; at + sizeof(WtmpxDbRecord) <= data.size(); at += sizeof(WtmpxDbRecord)) {
      WtmpxDbRecord r;
      std::memcpy(&r, data.data() + at, sizeof r);
      out += std::string(r.ut.ut_user, strnlen(r.ut.ut_user, sizeof r.ut.ut_user)) + " ";
    }
    return out;
  }
  static std::string read_fd(int fd) {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(fd, buf, sizeof buf, at);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      at += n;
    }
  }
};

class HeldFiles : public HeldFilesBase, public ::testing::WithParamInterface<Case> {};

TEST_P(HeldFiles, AChangeAtAHeldNameIsSeenAtTheNextTurn) {
  const auto [held, change, through_link] = GetParam();
  if (through_link) {
    const std::string link = fx_.base() + "/via";
    ASSERT_EQ(::symlink(fx_.kv_root().c_str(), link.c_str()), 0);
    fx_.write_reza("KV_ROOT\t\t" + link + "\nKV_MODE\t\tWARNING\n");
    reset_state();
    ASSERT_EQ(prepare(), 0);
  }
  write_file(sys("/var/adm/wtmp"), wtmp_records(3, 0));
  ASSERT_EQ(one_turn(collect_wtmpx), 0);
  // A turn with nothing new: the files opened by the first are watched now.
  ASSERT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_EQ(logdb_names_watched(), !through_link);
  ASSERT_EQ(stored_users(), "user0 user1 user2 ");

  const std::string name = path_of(held);
  // What is at the name now, held by the test to read it afterwards.
  const int old_fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old_fd, 0);
  const std::string before = read_fd(old_fd);
  const std::string dir = name.substr(0, name.rfind('/'));
  switch (change) {
    case Change::kSecondName:
      ASSERT_EQ(::link(name.c_str(), (fx_.base() + "/outside").c_str()), 0);
      break;
    case Change::kDirMadeAnew:
      ASSERT_EQ(::rename(dir.c_str(), (dir + ".old").c_str()), 0);
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      // The whole database directory moved: its two directories made again too.
      if (held == Held::kIndex) {
        for (const char* sub : {"/dbs", "/info"}) ASSERT_EQ(::mkdir((dir + sub).c_str(), 0700), 0);
      }
      break;
    case Change::kOtherOwner:
      ASSERT_EQ(::chown(name.c_str(), 1, 1), 0);
      break;
  }
  append_file(sys("/var/adm/wtmp"), wtmp_records(2, 3));
  ASSERT_EQ(one_turn(collect_wtmpx), 0);

  EXPECT_EQ(read_fd(old_fd), before) << "written after the change";
  struct stat old{}, now{};
  ASSERT_EQ(::fstat(old_fd, &old), 0);
  ::close(old_fd);
  if (change == Change::kOtherOwner) {
    // Another user's file with no other name keeps its name; nothing goes in.
    ASSERT_EQ(::lstat(name.c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, old.st_ino);
    return;
  }
  // The name is taken back: a file of the daemon's own alone, written on.
  ASSERT_EQ(::lstat(name.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old.st_ino);
  EXPECT_TRUE(S_ISREG(now.st_mode) && now.st_nlink == 1) << "not taken back";
  switch (held) {
    case Held::kState: {
      const std::string text = read_file(name);
      EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1) + 1),
                std::to_string(inode_of(sys("/var/adm/wtmp"))) + "\n" + std::to_string(5 * 384) + "\n");
      break;
    }
    case Held::kIndex:
      EXPECT_EQ(read_file(name), "5\n");
      break;
    case Held::kDb:
      EXPECT_EQ(stored_users(), "user3 user4 ");
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(
    , HeldFiles,
    ::testing::Combine(::testing::Values(Held::kState, Held::kIndex, Held::kDb),
                       ::testing::Values(Change::kSecondName, Change::kDirMadeAnew, Change::kOtherOwner),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(held_name(std::get<0>(info.param))) + "_" + change_name(std::get<1>(info.param)) +
             (std::get<2>(info.param) ? "_ThroughALink" : "_Watched");
    });

// The database file's size is kept as it is written, not asked at every
// block: a file emptied by hand meanwhile, then a write that falls short,
// loses the part written and does not grow to the size kept.
TEST_F(HeldFilesBase, AShortWriteIntoADatabaseFileEmptiedByHandLeavesItEmpty) {
  write_file(sys("/var/adm/wtmp"), wtmp_records(3, 0));
  ASSERT_EQ(one_turn(collect_wtmpx), 0);
  ASSERT_EQ(one_turn(collect_wtmpx), 0);
  ASSERT_EQ(::truncate(db("wtmpx.01").c_str(), 0), 0);
  append_file(sys("/var/adm/wtmp"), wtmp_records(2, 3));
  {
    const FileSizeLimit limit(100);
    EXPECT_EQ(one_turn(collect_wtmpx), 0);
  }
  EXPECT_EQ(size_of(db("wtmpx.01")), 0) << "a part of a record stays, or the file grew";
  EXPECT_EQ(one_turn(collect_wtmpx), 0);
  EXPECT_EQ(stored_users(), "user3 user4 ");
}

}  // namespace
}  // namespace kv::test
