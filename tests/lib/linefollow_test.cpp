#include "kv/linefollow.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bounded_call.h"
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
  // The follower's next line (with finish: its last), each read with a limit
  // of its own, so a follower that never gets past what it holds fails the
  // test in seconds.
  Got next(std::string& line, std::size_t max) {
    return test::on_thread_within(10000, "a read of the follower", [&] { return f_.next(line, max); });
  }
  Got finish(std::string& line, std::size_t max) {
    return test::on_thread_within(10000, "a last read of the follower", [&] { return f_.finish(line, max); });
  }
  test::FixtureRoot fx_;
  std::string path_;
  LineFollower f_;
};

// Lines of at most 8 bytes with their line feed, measured by the bytes
// read; a longer line comes once, cut to 8 bytes, and nothing after its cut
// passes for a line of its own.
TEST_F(LineFollow, LinesCutLinesAndTheUnfinishedRest) {
  static const char kText[] = "one\n1234567\n12345678\nabcdefghijk\nnul\0in\n\0\0\n\nrest";
  test::write_file(path_, std::string(kText, sizeof kText - 1));
  open_at();
  const std::vector<std::pair<Got, std::string>> expected = {
      {Got::kLine, "one"},    {Got::kLine, "1234567"}, {Got::kCut, "12345678"}, {Got::kCut, "abcdefgh"},
      {Got::kLine, "nul?in"}, {Got::kLine, "??"},      {Got::kLine, ""},        {Got::kUnfinished, ""},
  };
  const int64_t offsets[] = {4, 12, 21, 33, 40, 43, 44, 44};
  std::string line;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(next(line, 8), expected[i].first);
    EXPECT_EQ(line, expected[i].second);
    EXPECT_EQ(f_.offset(), offsets[i]);
  }
  test::append_file(path_, "\n");
  EXPECT_EQ(next(line, 8), Got::kLine);
  EXPECT_EQ(line, "rest");
  EXPECT_EQ(next(line, 8), Got::kEnd);
  EXPECT_EQ(f_.offset(), 49);
}

// A long line whose rest holds what looks like a line of its own, its
// line feed before, at and after the follower's read chunks, and written
// in two steps: one cut line, then the next line, each once.
TEST_F(LineFollow, TheRestOfALongLineIsNeverALine) {
  const std::string forged = "Jan  1 00:00:00 forgedhost sshd[1]: Accepted password for root from 10.6.6.6";
  for (const size_t pad : {size_t{1022}, size_t{8192 - 1}, size_t{8192}, size_t{3 * 8192 + 5}}) {
    SCOPED_TRACE(pad);
    const std::string first = std::string(pad, 'p') + forged;
    test::write_file(path_, first.substr(0, pad + 10));
    open_at();
    std::string line;
    EXPECT_EQ(next(line, 1022), Got::kUnfinished) << "no line feed yet";
    EXPECT_EQ(next(line, 1022), Got::kUnfinished);
    EXPECT_EQ(f_.offset(), 0);
    test::append_file(path_, first.substr(pad + 10) + "\nnext\n");
    EXPECT_EQ(next(line, 1022), Got::kCut);
    EXPECT_EQ(line, std::string(1022, 'p'));
    EXPECT_EQ(f_.offset(), static_cast<int64_t>(first.size() + 1));
    EXPECT_EQ(next(line, 1022), Got::kLine);
    EXPECT_EQ(line, "next");
    EXPECT_EQ(next(line, 1022), Got::kEnd);
  }
}

// A long unfinished line whose file is cut and written again meanwhile is
// searched afresh: the new text comes as it is.
TEST_F(LineFollow, ALongUnfinishedLineCutMeanwhileIsReadAfresh) {
  test::write_file(path_, std::string(20000, 'x'));
  open_at();
  std::string line;
  ASSERT_EQ(next(line, 16), Got::kUnfinished);
  test::write_file(path_, "short\nline two\n");
  EXPECT_EQ(next(line, 16), Got::kLine);
  EXPECT_EQ(line, "short");
  EXPECT_EQ(next(line, 16), Got::kLine);
  EXPECT_EQ(line, "line two");
}

// A file replaced by a rotation is read to its end one last time: its
// unfinished last line comes as it stands, cut when long.
TEST_F(LineFollow, FinishTakesTheUnfinishedLastLine) {
  test::write_file(path_, "done\npartial");
  open_at();
  std::string line;
  ASSERT_EQ(next(line, 16), Got::kLine);
  ASSERT_EQ(next(line, 16), Got::kUnfinished);
  EXPECT_EQ(finish(line, 16), Got::kLine);
  EXPECT_EQ(line, "partial");
  EXPECT_EQ(f_.offset(), 12);
  EXPECT_EQ(finish(line, 16), Got::kEnd);
  test::write_file(path_, std::string(20000, 'y'));
  f_.seek(0);
  ASSERT_EQ(next(line, 16), Got::kUnfinished);
  EXPECT_EQ(finish(line, 16), Got::kCut);
  EXPECT_EQ(line, std::string(16, 'y'));
  EXPECT_EQ(f_.offset(), 20000);
}

// Whether the file still continues what was read: grown or untouched it
// does; cut below the offset, or cut and written again past it, it does
// not, also where the new text ends at the old offset in the very bytes
// the old one did (lines of one length with a long common end, a long
// line), which only its first bytes tell apart.
TEST_F(LineFollow, ACutIsToldFromGrowthAlsoWhereTheLastBytesAreAlike) {
  const auto line = [](const std::string& head) { return head + std::string(600, 'z') + "\n"; };
  struct Case {
    const char* what;
    std::string before;  // read whole
    std::string after;   // the file then (appended to before when grown)
    bool grown;
    bool continues;
  };
  const Case cases[] = {
      {"untouched", line("a1") + line("a2"), "", true, true},
      {"grown", line("a1") + line("a2"), line("a3"), true, true},
      {"cut below", line("a1") + line("a2"), line("a1"), false, false},
      {"cut, written again past", line("a1") + line("a2"), std::string(2000, 'n') + "\n", false, false},
      {"cut, the same last bytes", line("a1") + line("a2"), line("b1") + line("b2") + line("b3"), false, false},
      {"a long line, cut, the same last bytes", std::string(3000, 'x') + "\n",
       "y\n" + std::string(2998, 'x') + "\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(path_, c.before);
    open_at();
    std::string line_read;
    while (next(line_read, 1022) != Got::kEnd) {
    }
    ASSERT_EQ(f_.offset(), static_cast<int64_t>(c.before.size()));
    if (c.grown)
      test::append_file(path_, c.after);
    else
      test::write_file(path_, c.after);
    EXPECT_EQ(f_.continues(), c.continues);
    f_.seek(0);
    EXPECT_TRUE(f_.continues()) << "read again from its start";
  }
}

// Emptied in place and written again shorter: a restart at 0 reads what
// the file holds now, never what was read before.
TEST_F(LineFollow, RestartAfterACutReadsTheFileAsItIsNow) {
  test::write_file(path_, "first old line\nsecond old line\n");
  open_at();
  std::string line;
  ASSERT_EQ(next(line, 1022), Got::kLine);
  ASSERT_EQ(next(line, 1022), Got::kLine);
  ASSERT_EQ(next(line, 1022), Got::kEnd);
  test::write_file(path_, "new\n");
  f_.seek(0);
  EXPECT_EQ(next(line, 1022), Got::kLine);
  EXPECT_EQ(line, "new");
  EXPECT_EQ(next(line, 1022), Got::kEnd);
  // Also when the cut comes while lines are still held ahead.
  test::write_file(path_, "a\nb\nc\n");
  f_.seek(0);
  ASSERT_EQ(next(line, 1022), Got::kLine);
  test::write_file(path_, "x\n");
  f_.seek(0);
  EXPECT_EQ(next(line, 1022), Got::kLine);
  EXPECT_EQ(line, "x");
  ASSERT_TRUE(f_.seek_end());
  EXPECT_EQ(f_.offset(), 2);
}

// Reads stop at the bound: a line that reaches past it is unfinished (also
// one longer than the follower takes, and its search goes on from where it
// stopped once the bound moves), a line that ends right at it is whole,
// finish hands out only what lies before it, and a bound at or below the
// offset reads nothing.
TEST_F(LineFollow, ReadsGoNoFurtherThanTheBound) {
  const std::string text = "one\ntwo\n" + std::string(20000, 'l') + "\nlast";
  test::write_file(path_, text);
  open_at();
  std::string line;
  f_.bound(6);
  EXPECT_EQ(next(line, 16), Got::kLine);
  EXPECT_EQ(line, "one");
  EXPECT_EQ(next(line, 16), Got::kUnfinished) << "\"two\" reaches past the bound";
  EXPECT_EQ(f_.offset(), 4);
  f_.bound(8);
  EXPECT_EQ(next(line, 16), Got::kLine);
  EXPECT_EQ(line, "two");
  EXPECT_EQ(next(line, 16), Got::kEnd) << "nothing before the bound";
  f_.bound(8 + 12000);
  EXPECT_EQ(next(line, 16), Got::kUnfinished) << "the long line's feed lies past the bound";
  EXPECT_EQ(f_.offset(), 8);
  f_.bound(8 + 20001);
  EXPECT_EQ(next(line, 16), Got::kCut);
  EXPECT_EQ(line, std::string(16, 'l'));
  EXPECT_EQ(f_.offset(), 8 + 20001);
  f_.bound(8 + 20001 + 2);
  EXPECT_EQ(finish(line, 16), Got::kLine) << "finish, too, stops at the bound";
  EXPECT_EQ(line, "la");
  EXPECT_EQ(f_.offset(), 8 + 20001 + 2);
  f_.bound(3);
  EXPECT_EQ(next(line, 16), Got::kEnd) << "a bound below the offset";
  EXPECT_EQ(finish(line, 16), Got::kEnd);
  ASSERT_TRUE(f_.bound_to_size());
  test::append_file(path_, "\nafter\n");
  EXPECT_EQ(next(line, 16), Got::kUnfinished) << "what came after bound_to_size counts as not written";
  f_.bound(-1);
  EXPECT_EQ(next(line, 16), Got::kLine);
  EXPECT_EQ(line, "st");
  EXPECT_EQ(next(line, 16), Got::kLine);
  EXPECT_EQ(line, "after");
}

}  // namespace
}  // namespace kv
