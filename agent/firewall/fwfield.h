// Field codecs of the firewall's text forms: one bounded copy of a
// separated field, a splitter into slots, decimal and hexadecimal numbers,
// TCP flag words as letters and as the iptables clause, and port operator
// words. None of them fails: long fields are cut, unknown words give 0.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv {

// Copies the field of src up to sep into dst of width bytes. When sep
// occurs: at most width - 1 characters and a NUL (width 1: the first
// character alone, no NUL), result the position after sep. Otherwise the
// text up to a newline when it is shorter than width, else width - 1
// characters of the rest; result nullptr (the last field).
const char* KVFWCopyField(char* dst, std::size_t width, const char* src, char sep);

// Splits text in place. slots[1] is the start; when end is not 0 and occurs,
// the text is cut there and slots[0] is the position after it (else
// nullptr). slots[1..n-1] take the tokens at sep, the last one the unsplit
// rest; unused slots are nullptr. A single character left after a
// separator at the end of the text is not a token. Returns the number of
// tokens.
int KVFWSplitFields(char* text, char** slots, int n, char end, char sep);

// The next token of *cursor up to sep as a decimal number, the cursor moved
// past sep; a token that does not begin with a digit or '-' gives -1. Without
// sep the rest is the token and the cursor becomes nullptr. No text gives 0.
[[nodiscard]] int KVFWNextInt(char** cursor, char sep);

// Letters FSRPAU of the comparison byte, '/' when the word is 256 or more,
// then the letters of the mask byte ("S/SA" for 0x1202). out needs 14 bytes.
void KVFWTCPFlagsToText(int word, std::span<char> out);
// Upper-case letters before '/' (or without '/') set comparison bits, after
// it mask bits; other characters are ignored.
[[nodiscard]] int KVFWTCPFlagsFromText(const char* text);

// The two arguments of iptables' --tcp-flags for a flag word: the examined
// flags ("ALL" when all six) and the flags that must be set ("NONE" when
// none), e.g. "SYN,ACK SYN". 1 with the text in out (needs 64 bytes); 0 with
// out empty when the word examines no flag, so no clause is written.
[[nodiscard]] int KVFWTCPOptToStr(int word, std::span<char> out);

// Port operator of a word, without regard to case: EQ 1, LT 2, LE 4, GT 8,
// GE 16, RANGE 32, NORANGE 64, else 0.
[[nodiscard]] int KVFWOpFromWord(const char* word);
// Word of an operator ("NONE" for any other value) into out (8 bytes).
const char* KVFWOpToWord(int op, std::span<char> out);

// Hexadecimal digits (after the first 'x', else 'X', when there is one); -1
// on any other character; no digits 0.
[[nodiscard]] int KVFWHexValue(const char* text);
// "a/b" in hexadecimal as a * 256 + b; 0 without '/'.
[[nodiscard]] int KVFWHexFlagPair(const char* text);

// Decimal number as the text forms read it: leading blanks, a sign, digits
// up to the first other character; 0 when there are none; clamped to long.
[[nodiscard]] long fw_decimal(const char* text);

// The tokens of a line, separated by blanks, tabs, CR and LF.
std::vector<std::string_view> fw_tokens(std::string_view line);
// token equals word without regard to case.
[[nodiscard]] bool fw_word_is(std::string_view token, const char* word);
// The dotted text of an IPv4 address in network order.
std::string fw_dotted(uint32_t addr_net);

// The text of a fixed character field (it need not be NUL-terminated).
template <std::size_t N>
std::string fw_text(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

// Stores text in a fixed field, zero-filled, cut to max characters.
template <std::size_t N>
void fw_set_text(char (&field)[N], const std::string& text, std::size_t max = N - 1) {
  std::memset(field, 0, N);
  std::memcpy(field, text.data(), std::min({text.size(), max, N - 1}));
}

// Walks the '|' fields of one line with KVFWCopyField: once the line has
// ended every further field is missing.
class FwFieldCursor {
 public:
  explicit FwFieldCursor(const char* line) : pos_(line), more_(line != nullptr) {}
  // The next field into dst of width bytes; false (dst empty) when missing.
  bool take(char* dst, std::size_t width);
  // The next field cut to width - 1 characters; nullopt when missing.
  [[nodiscard]] std::optional<std::string> text(std::size_t width);

 private:
  const char* pos_;
  bool more_;
};

// Calls take(line) for every newline-ended line of text longer than 2
// characters, its newline counted; text after the last newline is ignored.
// 1, or 0 at the first line take() refused (returned 0).
[[nodiscard]] int fw_each_wire_line(const char* text, const std::function<int(const std::string&)>& take);

}  // namespace kv
