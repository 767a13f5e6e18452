/*
 * Table tests for the text helpers: integer parsers with different strictness, digit and name
 * checks, chomp, trim, field splitting and base_name.
 */
#include "kv/textutil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>

// Accepts only unsigned digit strings; an empty string gives 0 without error. Any sign, blank,
// letter or overflow gives -1 with errno 10001.
TEST(ParseDecimal, Table) {
  struct Case {
    const char* text;
    int value;
    int err;  // errno when value is -1
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"42", 42, 0},
      {"007", 7, 0},
      {"", 0, 0},
      {"2147483647", INT_MAX, 0},
      {"2147483648", -1, 10001},  // INT_MAX + 1 is refused, not cut
      {"4294967297", -1, 10001},  // would wrap to 1 through a 32-bit cut
      {"99999999999999999999999999", -1, 10001},
      {"-5", -1, 10001},
      {"+5", -1, 10001},
      {" 5", -1, 10001},
      {"5 ", -1, 10001},
      {"12a", -1, 10001},
      {"0x10", -1, 10001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    errno = 0;
    EXPECT_EQ(kv::parse_decimal(c.text), c.value);
    // Rows that succeed do not check errno.
    if (c.value == -1) {
      EXPECT_EQ(errno, c.err);
    }
  }
  errno = 0;
  EXPECT_EQ(kv::parse_decimal(nullptr), -1);
  // A null pointer fails with EINVAL.
  EXPECT_EQ(errno, EINVAL);
}

// The whole text must be one int32: a leading '-' is allowed but '+' is not. Empty text, a lone
// '-' and any extra character, even a newline, give nullopt.
TEST(WholeInt32, Table) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"-7", -7},
      {"007", 7},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"4294967297", std::nullopt},  // 1 through a 32-bit cut
      {"", std::nullopt},
      {"-", std::nullopt},
      {"5x", std::nullopt},
      {" 50", std::nullopt},
      {"50 ", std::nullopt},
      {"+5", std::nullopt},
      {"5\n", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kv::whole_int32(c.text), c.value);
  }
}

// Skips leading blanks, accepts '+' or '-', and stops at the first non-digit. Text with no digits
// gives 0, and only overflow gives nullopt.
TEST(PrefixInt32, Table) {
  struct Case {
    const char* text;
    std::optional<int32_t> value;
  };
  const Case cases[] = {
      {"0", 0},           {"5x", 5},          {" \t50", 50},   {"+5", 5},          {"-7|", -7},
      {"", 0},            {"abc", 0},         {"-", 0},         {"5\n", 5},         {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},             {"2147483648", std::nullopt},         {"4294967297", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kv::prefix_int32(c.text), c.value);
  }
}

// Returns 1 only for non-empty text made entirely of digits; empty text and null give 0.
TEST(IsAllDigits, Table) {
  const std::pair<const char*, int> cases[] = {
      {"0123456789", 1}, {"", 0}, {"12 ", 0}, {"-1", 0}, {"1.5", 0}, {nullptr, 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(kv::is_all_digits(text), want) << (text ? text : "(null)");
}

// Returns 1 when no forbidden character appears, even for an empty name. Each listed character
// placed mid-name gives 0 and errno 10002.
TEST(CheckNameChars, ForbiddenCharacters) {
  EXPECT_EQ(kv::check_name_chars("good_name-1.x"), 1);
  EXPECT_EQ(kv::check_name_chars(""), 1);
  for (char c : std::string("&\n/:*?\"<>|")) {
    std::string name = std::string("ab") + c + "cd";
    errno = 0;
    EXPECT_EQ(kv::check_name_chars(name.c_str()), 0) << int(c);
    EXPECT_EQ(errno, 10002);
  }
}

// Strips every trailing '\r' and '\n' and returns the new length; inner newlines and trailing
// spaces stay.
TEST(Chomp, RemovesAllTrailingCrLf) {
  const std::pair<const char*, const char*> cases[] = {
      {"line\r\n", "line"}, {"line\n\n\r", "line"}, {"line", "line"}, {"\n", ""}, {"a\nb\n", "a\nb"},
      {"tail \n", "tail "},
  };
  for (const auto& [in, want] : cases) {
    std::string buf = in;
    EXPECT_EQ(kv::chomp(buf.data()), std::strlen(want));
    EXPECT_STREQ(buf.c_str(), want);
  }
}

// Writes into dst and returns it, also when dst is the source buffer. The blank set covers space
// and \t\r\n\v\f.
TEST(Trim, ThreeFormsInPlaceAndCopied) {
  struct Case {
    const char* in;
    const char* left;
    const char* right;
    const char* both;
  };
  const Case cases[] = {
      {"  a b \t\n", "a b \t\n", "  a b", "a b"},
      {"x", "x", "x", "x"},
      {" \t\r\n\v\f", "", "", ""},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char dst[64];
    EXPECT_STREQ(kv::trim_left(c.in, dst), c.left);
    EXPECT_STREQ(kv::trim_right(c.in, dst), c.right);
    EXPECT_STREQ(kv::trim(c.in, dst), c.both);
    char same[64];
    std::strcpy(same, c.in);
    kv::trim_left(same, same);
    EXPECT_STREQ(same, c.left);
    std::strcpy(same, c.in);
    kv::trim(same, same);
    EXPECT_STREQ(same, c.both);
  }
  char dst[4] = "abc";
  // A null source returns null and leaves dst untouched.
  EXPECT_EQ(kv::trim_left(nullptr, dst), nullptr);
  EXPECT_STREQ(dst, "abc");
  EXPECT_EQ(kv::trim_left("x", nullptr), nullptr);
}

// Copies the text before sep, with surrounding blanks trimmed, into dst. Returns the untrimmed
// text after sep, or nullptr when sep is absent: "a : b" gives "a" and " b".
TEST(SplitField, Table) {
  struct Case {
    const char* src;
    char sep;
    const char* field;
    const char* rest;  // nullptr: no separator
  };
  const Case cases[] = {
      {"a : b", ':', "a", " b"},
      {"abc", ':', "abc", nullptr},
      {"  abc  ", '|', "abc", nullptr},
      {"x|y|z", '|', "x", "y|z"},
      {"|y", '|', "", "y"},
      {"k;", ';', "k", ""},
      {" : ", ':', "", " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    char dst[32];
    const char* rest = kv::split_field(dst, c.src, c.sep);
    EXPECT_STREQ(dst, c.field);
    if (c.rest == nullptr) {
      EXPECT_EQ(rest, nullptr);
    } else {
      ASSERT_NE(rest, nullptr);
      EXPECT_STREQ(rest, c.rest);
    }
  }
}

TEST(SplitField, WalksFieldsAndCutsToTheBuffer) {
  const char* line = "root: 0 :0:/root";
  std::vector<std::string> fields;
  char f[8];
  // The last field is still copied on the call that returns nullptr, and blanks around " 0 " are
  // dropped.
  for (const char* p = line; p != nullptr;) {
    p = kv::split_field(f, p, ':');
    fields.push_back(f);
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"root", "0", "0", "/root"}));

  char small[4];
  // The field is cut to 3 characters plus the terminator, yet rest still points past the
  // separator.
  const char* rest = kv::split_field(small, "abcdefgh|next", '|');
  EXPECT_STREQ(small, "abc");
  EXPECT_STREQ(rest, "next");
  EXPECT_EQ(kv::split_field(small, nullptr, '|'), nullptr);
}

// Returns the part after the last '/'; a trailing slash gives an empty name, and null gives null.
TEST(BaseName, Table) {
  EXPECT_STREQ(kv::base_name("/usr/sbin/kvad"), "kvad");
  EXPECT_STREQ(kv::base_name("kvad"), "kvad");
  EXPECT_STREQ(kv::base_name("./bin/"), "");
  EXPECT_EQ(kv::base_name(nullptr), nullptr);
}
