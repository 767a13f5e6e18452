// Small text helpers shared by the library, the agent and the tools. They
// work on NUL-terminated C texts in caller buffers; "white space" is the C
// locale's (space, \t, \n, \v, \f, \r).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

// 1 when name holds none of & newline / : * ? " < > |; else 0 with errno
// 10002 (22 for nullptr).
[[nodiscard]] int check_name_chars(const char* name);

// Removes all trailing CR and LF in place; returns the new length.
std::size_t chomp(char* text);

// Copy src without leading / trailing / both kinds of white space into dst
// (dst may be src; it needs room for src). Return dst, or nullptr when an
// argument is missing (nothing done).
char* trim_left(const char* src, char* dst);
char* trim_right(const char* src, char* dst);
char* trim(const char* src, char* dst);

// Copies the text before the first sep of src into dst (trimmed, cut to
// dst_len - 1 characters) and returns the text after that sep; without a sep
// the whole text is copied and nullptr returned. nullptr for bad arguments.
const char* split_field(char* dst, std::size_t dst_len, const char* src, char sep);
template <std::size_t N>
const char* split_field(char (&dst)[N], const char* src, char sep) {
  return split_field(dst, N, src, sep);
}

// 1 when text is not empty and all decimal digits, else 0 (also nullptr).
[[nodiscard]] int is_all_digits(const char* text);

// Decimal value of an all-digit text (the empty text gives 0); -1 for
// nullptr (errno 22); -1 with errno 10001 for any other character (a sign
// too) or a value above INT_MAX.
[[nodiscard]] int parse_decimal(const char* text);

// The text with TAB, CR and LF made blanks, so that outside text can neither
// add a field to a TAB- or '|'-separated row nor start a new one.
std::string one_line_field(std::string_view text);

// Outside text (a file, login, host, group or command name, a link target)
// made safe for one field of a '|'- or TAB-separated row: control characters,
// DEL and '|' become '?', and a leading "Error:" or "KORVANDEL: Error:" (any
// case) gets '?' for its last colon, since the agent takes a tool's line that
// starts so for its error line and ends the listing there.
std::string row_field(std::string_view text);

// One row and its newline, at most max bytes (max >= 1): a longer row loses
// the end of its last field, never its newline; its start made safe as in
// row_field(). row is the text without the newline.
std::string row_line(std::string_view row, std::size_t max);

// The part after the last '/', the whole text without one; nullptr for nullptr.
const char* base_name(const char* path);

// The whole text as a decimal 32-bit number: digits with an optional
// leading '-' and nothing else. Never a prefix of the text ("5x", " 50",
// "+5") nor a number cut to 32 bits: nullopt for those.
[[nodiscard]] std::optional<int32_t> whole_int32(std::string_view text);

// The number a decimal strtol reads at the head of text (leading blanks, a
// sign, the digits; 0 when there are none), as long as it fits 32 bits:
// nullopt for one that would be cut to another number.
[[nodiscard]] std::optional<int32_t> prefix_int32(std::string_view text);

}  // namespace kv
