/*
 * Table tests for the firewall field helpers: copying a delimited field into a bounded buffer,
 * splitting text into slots, reading integers token by token, turning TCP flag words into letters
 * and clauses and back, port operator words, hex parsing, and a cursor that reads fields in turn.
 * Where a conversion runs both ways, each row is checked in both directions.
 */
#include "firewall/fwfield.h"

#include <gtest/gtest.h>

#include <string>

#include "firewall/fwrecords.h"

namespace kv {
namespace {

TEST(FwField, CopyFieldTable) {
  const std::string sixty(60, 'n');
  struct Case {
    std::string src;
    std::size_t width;
    std::string want;
    // Row one traces truncation: a width of 51 keeps 50 characters plus the terminator, and the
    // result still points past the '|' at index 60, at offset 61.
    long rest;  // offset of the result in src, -1 for none
  } cases[] = {
      {sixty + "|next", 51, std::string(50, 'n'), 61},
      {"abc\n", 8, "abc", -1},
      {"abc", 2, "a", -1},
      {"abc|d", 8, "abc", 4},
      {"|d", 8, "", 1},
      {"abcdefgh\n", 4, "abc", -1},  // the newline is beyond the width: cut
      {"", 8, "", -1},
  };
  for (const Case& c : cases) {
    char dst[64];
    // Filling with 'Z' means an expected string only matches if the copy wrote its own terminator.
    std::memset(dst, 'Z', sizeof dst);
    const char* r = KVFWCopyField(dst, c.width, c.src.c_str(), '|');
    EXPECT_EQ(std::string(dst), c.want) << c.src;
    EXPECT_EQ(r == nullptr ? -1L : static_cast<long>(r - c.src.c_str()), c.rest) << c.src;
  }
  // Width 1 copies the first character and writes no terminator.
  char one[2] = {'Z', 'Z'};
  KVFWCopyField(one, 1, "xyz|", '|');
  EXPECT_EQ(one[0], 'x');
  EXPECT_EQ(one[1], 'Z');
  char none[4];
  // A null source returns null and still leaves dst as an empty string.
  EXPECT_EQ(KVFWCopyField(none, sizeof none, nullptr, '|'), nullptr);
  EXPECT_STREQ(none, "");
}

TEST(FwField, SplitFieldsFillsSlotsAndClearsTheRest) {
  char text[] = "FRAG,KEEPSTAT";
  char* slots[12];
  // With '\0' as the leading marker, no marker is found, so slot 0 stays null and the fields fill
  // from slot 1.
  KVFWSplitFields(text, slots, 12, '\0', ',');
  EXPECT_EQ(slots[0], nullptr);
  ASSERT_NE(slots[1], nullptr);
  ASSERT_NE(slots[2], nullptr);
  EXPECT_STREQ(slots[1], "FRAG");
  EXPECT_STREQ(slots[2], "KEEPSTAT");
  for (int i = 3; i < 12; ++i) EXPECT_EQ(slots[i], nullptr) << i;

  char text2[] = "a,b,c,d#tail";
  char* s3[3];
  // The text after '#' goes to slot 0, and the fields before it fill the later slots.
  KVFWSplitFields(text2, s3, 3, '#', ',');
  ASSERT_NE(s3[0], nullptr);
  EXPECT_STREQ(s3[0], "tail");
  EXPECT_STREQ(s3[1], "a");
  EXPECT_STREQ(s3[2], "b,c,d");  // the last slot keeps the rest unsplit
}

TEST(FwField, NextIntWalksTokens) {
  char text[] = "12,x5,7";
  char* cur = text;
  EXPECT_EQ(KVFWNextInt(&cur, ','), 12);
  // "x5" gives -1 but still moves the cursor past its token, so the next call reads 7 and then
  // sets cur to null.
  EXPECT_EQ(KVFWNextInt(&cur, ','), -1);
  EXPECT_EQ(KVFWNextInt(&cur, ','), 7);
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(KVFWNextInt(&cur, ','), 0);
  EXPECT_EQ(KVFWNextInt(nullptr, ','), 0);
}

TEST(FwField, TcpFlagLettersTable) {
  struct Case {
    int word;
    const char* text;
  } cases[] = {{0x1202, "S/SA"}, {0x02, "S"}, {0x3F3F, "FSRPAU/FSRPAU"}, {0x0100, "/F"}, {0, ""}};
  for (const Case& c : cases) {
    char buf[16];
    KVFWTCPFlagsToText(c.word, buf);
    EXPECT_STREQ(buf, c.text) << c.word;
    EXPECT_EQ(KVFWTCPFlagsFromText(c.text), c.word) << c.text;
  }
  EXPECT_EQ(KVFWTCPFlagsFromText("sa"), 0);
  EXPECT_EQ(KVFWTCPFlagsFromText("NONE"), 0);
  // Unknown characters are skipped, while "sa" and "NONE" give 0, so the letters must be
  // uppercase.
  EXPECT_EQ(KVFWTCPFlagsFromText("S-x/A?"), 0x1002);
  EXPECT_EQ(KVFWTCPFlagsFromText(nullptr), 0);
}

TEST(FwField, TcpFlagClauseTable) {
  struct Case {
    int word;
    int result;
    const char* text;
  } cases[] = {
      {0x1202, 1, "SYN,ACK SYN"},
      {0x3F02, 1, "ALL SYN"},
      {0x0300, 1, "FIN,SYN NONE"},
      {0x3F00, 1, "ALL NONE"},
      {0x0012, 0, ""},  // flags to compare but none examined: no clause
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    // Starting from "junk" shows the buffer is emptied even when no clause is written.
    char buf[64] = "junk";
    EXPECT_EQ(KVFWTCPOptToStr(c.word, buf), c.result) << c.word;
    EXPECT_STREQ(buf, c.text) << c.word;
  }
}

TEST(FwField, PortOperatorWordsRoundTrip) {
  struct Case {
    const char* word;
    int op;
  } cases[] = {{"EQ", kPortEq}, {"LT", kPortLt}, {"LE", kPortLe}, {"GT", kPortGt},
               {"GE", kPortGe}, {"RANGE", kPortRange}, {"NORANGE", kPortNoRange}};
  for (const Case& c : cases) {
    char buf[8];
    EXPECT_STREQ(KVFWOpToWord(c.op, buf), c.word);
    EXPECT_EQ(KVFWOpFromWord(c.word), c.op);
  }
  // Words match without regard to case, and any unknown word or "NONE" gives 0.
  EXPECT_EQ(KVFWOpFromWord("range"), kPortRange);
  EXPECT_EQ(KVFWOpFromWord("NONE"), 0);
  EXPECT_EQ(KVFWOpFromWord("bogus"), 0);
  char buf[8];
  EXPECT_STREQ(KVFWOpToWord(3, buf), "NONE");
  EXPECT_STREQ(KVFWOpToWord(0, buf), "NONE");
}

TEST(FwField, HexTable) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"0x17", 0x17}, {"ff", 0xff}, {"0XAb", 0xab}, {"0x1g", -1}, {"", 0}, {"0x", 0}, {"12 ", -1}};
  for (const Case& c : cases) EXPECT_EQ(KVFWHexValue(c.text), c.value) << c.text;
  // The part before the slash becomes the high byte: 0x17 << 8 | 0x02 = 0x1702, and a value with
  // no slash gives 0.
  EXPECT_EQ(KVFWHexFlagPair("0x17/0x02"), 0x1702);
  EXPECT_EQ(KVFWHexFlagPair("0x17"), 0);
}

TEST(FwField, FieldCursorMissesFieldsAfterTheEnd) {
  // The cursor yields "web", "6", then the empty field before the newline, and after that nullopt.
  FwFieldCursor f("web|6|\n");
  EXPECT_EQ(f.text(51), "web");
  EXPECT_EQ(f.text(8), "6");
  EXPECT_EQ(f.text(8), "");  // present: the empty text before the newline
  EXPECT_EQ(f.text(8), std::nullopt);
  FwFieldCursor none(nullptr);
  EXPECT_EQ(none.text(8), std::nullopt);
}

}  // namespace
}  // namespace kv
