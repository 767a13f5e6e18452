/*
 * Small C-string and text helpers: trimming into a caller buffer, line-end stripping, field
 * splitting, strict decimal parsing, and escaping of text for one-line rows. The buffer helpers
 * need room for the result plus its terminator. The numeric parsers refuse out-of-range values
 * instead of wrapping, and the row helpers replace characters a row reader could take for
 * separators or error lines.
 */
#include "kv/textutil.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "kv/errors.h"

namespace kv {

namespace {

// C-locale white space, whatever locale the process runs in.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Copies [begin, end) to dst; the ranges may overlap.
char* copy_range(const char* begin, const char* end, char* dst) {
  // dst must hold end - begin bytes plus the terminator written after them.
  std::size_t n = static_cast<std::size_t>(end - begin);
  std::memmove(dst, begin, n);
  dst[n] = '\0';
  return dst;
}

const char* skip_left(const char* s) {
  while (is_blank(*s)) ++s;
  return s;
}

const char* end_right(const char* begin, const char* end) {
  while (end > begin && is_blank(end[-1])) --end;
  return end;
}

}  // namespace

int check_name_chars(const char* name) {
  if (name == nullptr) {
    errno = EINVAL;
    return 0;
  }
  if (std::strpbrk(name, "&\n/:*?\"<>|") != nullptr) {
    err_set(lerr::kBadNameChar);
    return 0;
  }
  return 1;
}

// Removes every trailing CR and LF, so "ab\r\n\n" becomes "ab" and 2 is returned.
std::size_t chomp(char* text) {
  if (text == nullptr) return 0;
  std::size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  return n;
}

char* trim_left(const char* src, char* dst) {
  if (src == nullptr || dst == nullptr) return nullptr;
  const char* b = skip_left(src);
  return copy_range(b, b + std::strlen(b), dst);
}

char* trim_right(const char* src, char* dst) {
  if (src == nullptr || dst == nullptr) return nullptr;
  return copy_range(src, end_right(src, src + std::strlen(src)), dst);
}

char* trim(const char* src, char* dst) {
  if (src == nullptr || dst == nullptr) return nullptr;
  const char* b = skip_left(src);
  return copy_range(b, end_right(b, b + std::strlen(b)), dst);
}

const char* split_field(char* dst, std::size_t dst_len, const char* src, char sep) {
  if (dst == nullptr || dst_len == 0 || src == nullptr) return nullptr;
  const char* hit = std::strchr(src, sep);
  const char* field_end = (hit != nullptr && sep != '\0') ? hit : src + std::strlen(src);
  const char* b = skip_left(src);
  // With a blank as sep, "  x" gives a hit at the first byte and skip_left runs past it, so the
  // clamp leaves an empty field.
  if (b > field_end) b = field_end;
  const char* e = end_right(b, field_end);
  std::size_t n = static_cast<std::size_t>(e - b);
  if (n > dst_len - 1) n = dst_len - 1;
  copy_range(b, b + n, dst);
  // The rest after the separator, or nullptr when this was the last field or sep is NUL.
  return (hit != nullptr && sep != '\0') ? hit + 1 : nullptr;
}

int is_all_digits(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
  }
  return 1;
}

int parse_decimal(const char* text) {
  if (text == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // An empty string gives 0, and "2147483648" is refused at its last digit.
  long long value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return err_set(lerr::kNotNumeric);
    value = value * 10 + (*p - '0');
    // A value that does not fit is refused, never cut to another number.
    if (value > INT_MAX) return err_set(lerr::kNotNumeric);
  }
  return static_cast<int>(value);
}

std::string one_line_field(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  return s;
}

namespace {

// The starts of a line the agent reads as a tool's error line.
constexpr std::string_view kErrorStarts[] = {"error:", "korvandel: error:"};

void defuse_error_start(std::string& text) {
  for (std::string_view start : kErrorStarts) {
    if (text.size() >= start.size() && ::strncasecmp(text.data(), start.data(), start.size()) == 0) {
      // Only the colon of the first matching start is changed, case-insensitively: "Error: x"
      // becomes "Error? x".
      text[start.size() - 1] = '?';
      return;
    }
  }
}

}  // namespace

std::string row_field(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    const auto u = static_cast<unsigned char>(c);
    // Control bytes, DEL and the '|' separator each become '?', so one field cannot end or split a
    // row.
    if (u < 0x20 || u == 0x7f || c == '|') c = '?';
  }
  defuse_error_start(s);
  return s;
}

std::string row_line(std::string_view row, std::size_t max) {
  // max - 1 bytes leave room for the line feed: max 5 turns "abcdefg" into "abcd\n", and max 0
  // gives "\n".
  std::string line(row.substr(0, max > 0 ? max - 1 : 0));
  defuse_error_start(line);
  line += '\n';
  return line;
}

const char* base_name(const char* path) {
  if (path == nullptr) return nullptr;
  const char* slash = std::strrchr(path, '/');
  // A path ending in '/' yields an empty name.
  return slash != nullptr ? slash + 1 : path;
}

std::optional<int32_t> whole_int32(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  // Ten digits fit in int64_t, so the loop cannot overflow; '+' and blanks are refused, and
  // "-2147483648" is accepted.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    v = v * 10 + (ch - '0');
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

std::optional<int32_t> prefix_int32(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // Skips leading C white space and one sign, then stops at the first non-digit: "  42abc" gives
  // 42, and text with no digits gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // INT32_MAX + 1 is let through so "-2147483648" survives until the sign is applied.
    if (v > static_cast<int64_t>(INT32_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

}  // namespace kv
