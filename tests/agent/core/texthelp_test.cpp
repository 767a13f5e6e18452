/*
 * Tests for the text helpers: a field tokenizer whose position lives in numbered slots from a
 * fixed pool, exact and trimmed splits into caller buffers, trimming copies, small line cutters,
 * character-class checks, and file mode and stat checks. The slot pool is shared by every test, so
 * the fixture hands all slots back after each one. Pool tests then see the first allocation return
 * 0.
 */
#include "core/texthelp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fixture_root.h"

namespace kv {
namespace {

// Frees every slot a test took, whatever it did.
class TextHelp : public ::testing::Test {
 protected:
  // Freeing every index, not only those a test took, leaves the pool empty even when an assertion
  // ended the test early.
  void TearDown() override {
    for (int i = 0; i < kTokenSlots; ++i) free_token_slot(i);
  }
};

TEST_F(TextHelp, NextFieldKeepsEmptyFieldsAndEnds) {
  char text[] = "a||b";
  int slot = alloc_token_slot();
  ASSERT_GE(slot, 0);
  std::vector<std::string> got;
  // Only the first call passes the text; later calls pass nullptr and resume from the slot's saved
  // position. The empty middle of "a||b" comes back as "".
  for (char* f = next_field(text, '|', slot); f != nullptr; f = next_field(nullptr, '|', slot)) got.push_back(f);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "", "b"}));
  // Once the fields are used up, further calls keep answering nullptr.
  EXPECT_EQ(next_field(nullptr, '|', slot), nullptr);
  // Slot numbers outside 0..kTokenSlots-1 are refused with nullptr at either end of the range.
  EXPECT_EQ(next_field(text, '|', kTokenSlots), nullptr);
  EXPECT_EQ(next_field(text, '|', -1), nullptr);
}

TEST_F(TextHelp, InterleavedSlotsDoNotShareState) {
  char a[] = "1,2,3";
  char b[] = "x,y";
  int s1 = alloc_token_slot();
  int s2 = alloc_token_slot();
  // Each slot keeps its own position, so two texts can be walked in turn without disturbing each
  // other.
  EXPECT_STREQ(next_field(a, ',', s1), "1");
  EXPECT_STREQ(next_field(b, ',', s2), "x");
  EXPECT_STREQ(next_field(nullptr, ',', s1), "2");
  EXPECT_STREQ(next_field(nullptr, ',', s2), "y");
  EXPECT_STREQ(next_field(nullptr, ',', s1), "3");
  EXPECT_EQ(next_field(nullptr, ',', s2), nullptr);
}

TEST_F(TextHelp, SplitExactFields) {
  char two[] = "x|y";
  char* f3[3] = {};
  // Two fields for three outputs is a failure (-1).
  EXPECT_EQ(split_exact_fields(two, '|', f3), -1);

  char four[] = "x|y|z|w";
  // Extra fields do not fail the split: the third output ends at its separator ("z"), not at the
  // end of the text.
  EXPECT_EQ(split_exact_fields(four, '|', f3), 1);
  EXPECT_STREQ(f3[0], "x");
  EXPECT_STREQ(f3[1], "y");
  EXPECT_STREQ(f3[2], "z");
  // The slot was given back.
  EXPECT_EQ(alloc_token_slot(), 0);
}

TEST_F(TextHelp, PoolExhaustion) {
  // The pool gives out indexes from 0 upward in order, then -1 once every slot is taken.
  for (int i = 0; i < kTokenSlots; ++i) EXPECT_EQ(alloc_token_slot(), i);
  EXPECT_EQ(alloc_token_slot(), -1);
  char text[] = "a|b";
  char* f[2] = {};
  // An empty pool makes the split answer 0, told apart from the -1 of a wrong field count.
  EXPECT_EQ(split_exact_fields(text, '|', f), 0);
  // A freed slot is the next one given out.
  free_token_slot(4);
  EXPECT_EQ(alloc_token_slot(), 4);
}

TEST_F(TextHelp, QuotedFieldsKeepTheirQuotes) {
  char text[] = "-m \"a b\" c";
  int slot = alloc_token_slot();
  std::vector<std::string> got;
  for (char* f = next_quoted_field(text, ' ', slot); f != nullptr; f = next_quoted_field(nullptr, ' ', slot))
    got.push_back(f);
  EXPECT_EQ(got, (std::vector<std::string>{"-m", "\"a b\"", "c"}));

  // One flag for both kinds of quote: the '"' closes what the '\'' opened.
  char mixed[] = "'x\" y' z";
  EXPECT_EQ(find_unquoted_char(mixed, ' '), mixed + 3);
}

TEST_F(TextHelp, SplitTrimmed) {
  char b[4][16];
  std::span<char> bufs[] = {b[0], b[1], b[2], b[3]};
  // Fields empty after trimming are skipped, so " a , , b ,c" fills three of the four buffers.
  EXPECT_EQ(split_trimmed(" a , , b ,c", bufs, ','), 3);
  EXPECT_STREQ(b[0], "a");
  EXPECT_STREQ(b[1], "b");
  EXPECT_STREQ(b[2], "c");

  // The last buffer takes the rest, separators included.
  std::span<char> three[] = {b[0], b[1], b[2]};
  EXPECT_EQ(split_trimmed("host tag the message text", three, ' '), 3);
  EXPECT_STREQ(b[0], "host");
  EXPECT_STREQ(b[1], "tag");
  EXPECT_STREQ(b[2], "the message tex");  // cut to the buffer's 15 characters

  // A trailing empty field is not counted, an empty text gives 0, and only nullptr gives -1.
  EXPECT_EQ(split_trimmed("a,", three, ','), 1);
  EXPECT_EQ(split_trimmed("", three, ','), 0);
  EXPECT_EQ(split_trimmed(nullptr, three, ','), -1);
  std::span<char> one[] = {b[0]};
  // A single buffer takes the whole trimmed line, separators and all.
  EXPECT_EQ(split_trimmed("  ", one, ','), 0);
  EXPECT_EQ(split_trimmed(" x,y ", one, ','), 1);
  EXPECT_STREQ(b[0], "x,y");
}

TEST_F(TextHelp, SplitTrimmedNeverWritesPastABuffer) {
  char small[4];
  char guard[8] = "GUARD!!";
  char big[64];
  std::span<char> bufs[] = {small, big};
  // "abcdefghij" is cut to the three characters a 4-byte buffer holds with its terminator. The
  // guard declared between the buffers must come through unchanged.
  EXPECT_EQ(split_trimmed("  abcdefghij  | rest", bufs, '|'), 2);
  EXPECT_STREQ(small, "abc");
  EXPECT_STREQ(guard, "GUARD!!");
  EXPECT_STREQ(big, "rest");
}

TEST_F(TextHelp, TrimCopies) {
  char buf[8];
  // ltrim keeps trailing blanks and rtrim keeps leading ones; tabs and newlines count as blanks.
  EXPECT_STREQ(ltrim_copy("  ab ", buf), "ab ");
  EXPECT_STREQ(rtrim_copy("  ab \t\n", buf), "  ab");
  EXPECT_STREQ(rtrim_copy(" \t ", buf), "");
  // An 8-byte buffer holds 7 characters, so the trimmed "0123456789" becomes "0123456".
  EXPECT_STREQ(trim_copy(" 0123456789 ", buf), "0123456");
  char in_place[] = "  mid  ";
  // Source and destination may be the same buffer.
  EXPECT_STREQ(trim_copy(in_place, in_place), "mid");
  EXPECT_EQ(ltrim_copy(nullptr, buf), nullptr);
  EXPECT_EQ(trim_copy("x", std::span<char>{}), nullptr);
}

TEST_F(TextHelp, CutCountFirstWord) {
  char line[] = "a|b|c\n";
  // The separator is overwritten with a terminator, and the rest after it is returned (here ""). A
  // character not present gives nullptr.
  char* rest = cut_at_char(line, '\n');
  EXPECT_STREQ(line, "a|b|c");
  EXPECT_STREQ(rest, "");
  EXPECT_EQ(cut_at_char(line, '#'), nullptr);
  EXPECT_EQ(count_char(line, '|'), 2);
  EXPECT_EQ(count_char(nullptr, '|'), -1);

  char pid[] = "  4242  junk\n";
  // first_word skips leading blanks and ends the word at the next one.
  EXPECT_STREQ(first_word(pid), "4242");
  char blank[] = " \t\n";
  EXPECT_EQ(first_word(blank), nullptr);
}

TEST_F(TextHelp, CharacterChecks) {
  struct Case {
    const char* s;
    int integer;
    int name;
  };
  // Integers allow only a leading '-', even on its own, never '+'; "" is not one. Name characters
  // are letters, digits, '-', '.' and '_', and "" passes. Both name checks must agree on every
  // case.
  const Case cases[] = {
      {"", 0, 1},     {"1a", 0, 1},  {"+5", 0, 0}, {"-", 1, 1},
      {"-12", 1, 1},  {"007", 1, 1}, {"a b", 0, 0}, {"host-1.x_y", 0, 1},
      {"a/b", 0, 0},  {"1-2", 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_integer_string(c.s), c.integer) << c.s;
    EXPECT_EQ(is_name_chars(c.s), c.name) << c.s;
    EXPECT_EQ(is_name_chars2(c.s), c.name) << c.s;
  }
}

TEST_F(TextHelp, ModeStrings) {
  struct Case {
    mode_t mode;
    const char* text;
  };
  // Setuid, setgid and sticky show lower case over an execute bit and upper case ('S', 'T')
  // without one.
  const Case cases[] = {
      {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFREG | 04644, "-rwSr--r--"}, {S_IFREG | 06755, "-rwsr-sr-x"},
      {S_IFDIR | 01754, "drwxr-xr-T"}, {S_IFLNK | 0777, "lrwxrwxrwx"},  {S_IFSOCK | 0600, "srw-------"},
      {S_IFIFO | 0640, "prw-r-----"},  {S_IFCHR | 0620, "crw--w----"},  {S_IFBLK | 0660, "brw-rw----"},
  };
  for (const Case& c : cases) {
    char out[11] = {};
    out[10] = '#';
    // A span of exactly 10 is enough; the '#' at out[10] shows no terminator is written.
    EXPECT_EQ(mode_string(c.mode, std::span<char>(out, 10)), 0);
    EXPECT_EQ(std::string(out, 10), c.text);
    EXPECT_EQ(out[10], '#');  // no terminator written
  }
  char tiny[9];
  EXPECT_EQ(mode_string(S_IFREG | 0644, tiny), -1);
  EXPECT_EQ(mode_type_char(0), '?');
  EXPECT_EQ(mode_is_regular(S_IFREG), 1);
  EXPECT_EQ(mode_is_regular(S_IFDIR), 0);
}

TEST_F(TextHelp, StatTests) {
  test::FixtureRoot root;
  std::string file = root.kv_path("conf", "f");
  test::write_file(file, "x");
  std::string link = root.kv_path("conf", "l");
  // A link to a regular file counts as regular, so the check follows links. A missing path and
  // nullptr both give -1.
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_EQ(stat_is_regular(file.c_str()), 1);
  EXPECT_EQ(stat_is_regular(link.c_str()), 1);
  EXPECT_EQ(stat_is_regular(root.kv_path("conf").c_str()), 0);
  EXPECT_EQ(stat_is_regular(root.kv_path("conf", "none").c_str()), -1);
  EXPECT_EQ(stat_is_directory(root.kv_path("conf").c_str()), 1);
  EXPECT_EQ(stat_is_directory(file.c_str()), 0);
  EXPECT_EQ(stat_is_directory(nullptr), -1);
}

}  // namespace
}  // namespace kv
