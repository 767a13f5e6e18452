#include "kv/linefollow.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fixture_root.h"

namespace kv {
namespace {

using Got = LineFollower::Got;

class LineFollow : public ::testing::Test {
 protected:
  void SetUp() override { path_ = fx_.base() + "/log"; }
  void open_at(int64_t offset = 0) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    f_.attach(fd, offset);
  }
  test::FixtureRoot fx_;
  std::string path_;
  LineFollower f_;
};

// Lines of at most 8 bytes with their line feed, cut as fgets with a
// 9-byte buffer would cut them, but measured by the bytes read.
TEST_F(LineFollow, LinesPiecesAndTheUnfinishedRest) {
  static const char kText[] = "one\n1234567\n12345678\nabcdefghijk\nnul\0in\n\0\0\n\nrest";
  test::write_file(path_, std::string(kText, sizeof kText - 1));
  open_at();
  const std::vector<std::pair<Got, std::string>> expected = {
      {Got::kLine, "one"},   {Got::kLine, "1234567"}, {Got::kPiece, "12345678"}, {Got::kLine, ""},
      {Got::kPiece, "abcdefgh"}, {Got::kLine, "ijk"}, {Got::kLine, "nul?in"},   {Got::kLine, "??"},
      {Got::kLine, ""},      {Got::kUnfinished, ""},
  };
  const int64_t offsets[] = {4, 12, 20, 21, 29, 33, 40, 43, 44, 44};
  std::string line;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(f_.next(line, 8), expected[i].first);
    EXPECT_EQ(line, expected[i].second);
    EXPECT_EQ(f_.offset(), offsets[i]);
  }
  test::append_file(path_, "\n");
  EXPECT_EQ(f_.next(line, 8), Got::kLine);
  EXPECT_EQ(line, "rest");
  EXPECT_EQ(f_.next(line, 8), Got::kEnd);
  EXPECT_EQ(f_.offset(), 49);
}

// Emptied in place and written again shorter: a restart at 0 reads what
// the file holds now, never what was read before.
TEST_F(LineFollow, RestartAfterACutReadsTheFileAsItIsNow) {
  test::write_file(path_, "first old line\nsecond old line\n");
  open_at();
  std::string line;
  ASSERT_EQ(f_.next(line, 1022), Got::kLine);
  ASSERT_EQ(f_.next(line, 1022), Got::kLine);
  ASSERT_EQ(f_.next(line, 1022), Got::kEnd);
  test::write_file(path_, "new\n");
  f_.seek(0);
  EXPECT_EQ(f_.next(line, 1022), Got::kLine);
  EXPECT_EQ(line, "new");
  EXPECT_EQ(f_.next(line, 1022), Got::kEnd);
  // Also when the cut comes while lines are still held ahead.
  test::write_file(path_, "a\nb\nc\n");
  f_.seek(0);
  ASSERT_EQ(f_.next(line, 1022), Got::kLine);
  test::write_file(path_, "x\n");
  f_.seek(0);
  EXPECT_EQ(f_.next(line, 1022), Got::kLine);
  EXPECT_EQ(line, "x");
  ASSERT_TRUE(f_.seek_end());
  EXPECT_EQ(f_.offset(), 2);
}

}  // namespace
}  // namespace kv
