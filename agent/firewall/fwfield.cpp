/*
 * Converts the fields of the firewall's text forms in both directions: '|'-separated fields copied
 * or split in place, decimal and hexadecimal numbers, TCP flag words, port operator words and
 * dotted IPv4 text. A flag word holds the comparison (must-be-set) flags in its low byte and the
 * examined mask flags in the next byte. KVFWTCPFlagsFromText, KVFWTCPFlagsToText, KVFWTCPOptToStr
 * and KVFWHexFlagPair all share that layout. FwFieldCursor feeds one line to KVFWCopyField field
 * by field until that returns nullptr.
 */
#include "firewall/fwfield.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/agentlog.h"
#include "firewall/fwrecords.h"

namespace kv {
namespace {

constexpr char kFlagLetters[] = "FSRPAU";
constexpr const char* kFlagWords[] = {"FIN", "SYN", "RST", "PSH", "ACK", "URG"};

struct OpWord {
  int op;
  const char* word;
};
constexpr OpWord kOpWords[] = {{kPortEq, "EQ"},       {kPortLt, "LT"},       {kPortLe, "LE"},
                               {kPortGt, "GT"},       {kPortGe, "GE"},       {kPortRange, "RANGE"},
                               {kPortNoRange, "NORANGE"}};

// Cuts text to out.size() - 1 characters and always ends it with a NUL; an empty span is left
// untouched.
void put(std::span<char> out, const std::string& text) {
  if (out.empty()) return;
  const std::size_t n = std::min(text.size(), out.size() - 1);
  std::memcpy(out.data(), text.data(), n);
  out[n] = '\0';
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Worked case: "ab|cd" with sep '|' and width 4 copies "ab" and returns "cd". The next call finds
// no '|', copies "cd" and returns nullptr. A sep of '\0' is never treated as found, though strchr
// would find the terminator.
const char* KVFWCopyField(char* dst, std::size_t width, const char* src, char sep) {
  if (dst == nullptr || width == 0) return nullptr;
  if (src == nullptr) {
    dst[0] = '\0';
    return nullptr;
  }
  if (const char* s = std::strchr(src, sep); s != nullptr && sep != '\0') {
    const std::size_t len = static_cast<std::size_t>(s - src);
    if (width == 1) {
      dst[0] = len > 0 ? src[0] : '\0';
    } else {
      const std::size_t n = std::min(len, width - 1);
      std::memcpy(dst, src, n);
      dst[n] = '\0';
    }
    return s + 1;
  }
  // A newline counts only within width: with width 3, "abcd\n" skips this branch and the fallback
  // copies "ab".
  if (const char* nl = std::strchr(src, '\n'); nl != nullptr && static_cast<std::size_t>(nl - src) < width) {
    const std::size_t len = static_cast<std::size_t>(nl - src);
    if (width == 1) {
      dst[0] = '\0';
    } else {
      std::memcpy(dst, src, len);
      dst[len] = '\0';
    }
    return nullptr;
  }
  const std::size_t n = ::strnlen(src, width - 1);
  std::memcpy(dst, src, n);
  dst[n] = '\0';
  return nullptr;
}

// Example: "ab,cd,ef" with n 4 and sep ',' gives slots[1] "ab", slots[2] "cd", slots[3] "ef" and
// returns 3; slots after an early stop stay nullptr.
int KVFWSplitFields(char* text, char** slots, int n, char end, char sep) {
  if (slots == nullptr || n <= 0) return 0;
  for (int i = 0; i < n; ++i) slots[i] = nullptr;
  if (text == nullptr) return 0;
  if (end != '\0') {
    if (char* e = std::strchr(text, end); e != nullptr) {
      *e = '\0';
      slots[0] = e + 1;
    }
  }
  if (n < 2) return 0;
  int tokens = 0;
  char* pos = text;
  for (int i = 1; i < n && pos != nullptr; ++i) {
    slots[i] = pos;
    ++tokens;
    if (i == n - 1) break;  // the last slot keeps the rest
    char* s = sep != '\0' ? std::strchr(pos, sep) : nullptr;
    if (s == nullptr) break;
    *s = '\0';
    pos = s + 1;
    if (pos[0] != '\0' && pos[1] == '\0') break;  // a lone character at the end
    // A separator that ends the text ends the walk without an empty token, so "ab," gives one
    // token.
    if (pos[0] == '\0') pos = nullptr;
  }
  return tokens;
}

// The digit-or-'-' check applies only to a token ended by sep; the last token goes straight to
// fw_decimal. So "12,x" yields 12 and then 0, while "x,12" yields -1.
int KVFWNextInt(char** cursor, char sep) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == '\0') {
    if (cursor != nullptr) *cursor = nullptr;
    return 0;
  }
  char* token = *cursor;
  char* s = sep != '\0' ? std::strchr(token, sep) : nullptr;
  if (s != nullptr) {
    *s = '\0';
    *cursor = s + 1;
    if (!((token[0] >= '0' && token[0] <= '9') || token[0] == '-')) return -1;
  } else {
    *cursor = nullptr;
  }
  const long v = fw_decimal(token);
  return static_cast<int>(static_cast<int64_t>(v));
}

void KVFWTCPFlagsToText(int word, std::span<char> out) {
  std::string text;
  for (int i = 0; i < 6; ++i)
    if (word & (1 << i)) text += kFlagLetters[i];
  // The '/' depends only on word >= 256, so 0x0100 gives "/F" and 0x02 gives "S"; bits 6, 7 and 14
  // upward are never printed.
  if (word >= 256) text += '/';
  for (int i = 0; i < 6; ++i)
    if (word & (1 << (i + 8))) text += kFlagLetters[i];
  put(out, text);
}

int KVFWTCPFlagsFromText(const char* text) {
  if (text == nullptr) return 0;
  int word = 0;
  bool mask_part = false;  // letters after the first '/' are mask bits
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '/') {
      mask_part = true;
      continue;
    }
    const char* at = std::strchr(kFlagLetters, *p);
    if (at == nullptr) continue;
    // A letter's index is its bit: 'A' sets 0x10, or 0x1000 after '/'; lower-case letters match
    // nothing and are skipped.
    const int bit = 1 << (at - kFlagLetters);
    word |= mask_part ? bit << 8 : bit;
  }
  return word;
}

int KVFWTCPOptToStr(int word, std::span<char> out) {
  const int mask = (word >> 8) & 0x3F;
  const int set = word & 0x3F;
  if (mask == 0) {
    // Nothing examined: iptables would take the next option as the flag
    // list, so no clause at all.
    put(out, "");
    return 0;
  }
  // Example: 0x3F00 examines all six flags and requires none, giving "ALL NONE". Set bits outside
  // the mask are still listed, so 0x0103 gives "FIN FIN,SYN".
  std::string text;
  if (mask == 0x3F) {
    text = "ALL";
  } else {
    for (int i = 0; i < 6; ++i) {
      if (!(mask & (1 << i))) continue;
      if (!text.empty()) text += ',';
      text += kFlagWords[i];
    }
  }
  text += ' ';
  std::string set_words;
  for (int i = 0; i < 6; ++i) {
    if (!(set & (1 << i))) continue;
    if (!set_words.empty()) set_words += ',';
    set_words += kFlagWords[i];
  }
  text += set_words.empty() ? "NONE" : set_words;
  agent_log("KVFWTCPOptToStr", LogLevel::Debug, "PF string is %s", text.c_str());
  put(out, text);
  return 1;
}

int KVFWOpFromWord(const char* word) {
  if (word == nullptr) return kPortNone;
  for (const OpWord& w : kOpWords)
    if (::strcasecmp(word, w.word) == 0) return w.op;
  return kPortNone;
}

// An unknown operator keeps "NONE"; the result points into out, or is "" when out is empty.
const char* KVFWOpToWord(int op, std::span<char> out) {
  const char* word = "NONE";
  for (const OpWord& w : kOpWords)
    if (w.op == op) word = w.word;
  put(out, word);
  return out.empty() ? "" : out.data();
}

// Everything after the first 'x' (else 'X') must be hex: "0x1F" and "1F" give 31, "0x" gives 0,
// and "0x1G" gives -1. Digits past eight wrap in the unsigned accumulator before the cast.
int KVFWHexValue(const char* text) {
  if (text == nullptr) return 0;
  const char* p = std::strchr(text, 'x');
  if (p == nullptr) p = std::strchr(text, 'X');
  p = p != nullptr ? p + 1 : text;
  uint32_t value = 0;
  for (; *p != '\0'; ++p) {
    const int d = hex_digit(*p);
    if (d < 0) return -1;
    value = value * 16u + static_cast<uint32_t>(d);
  }
  return static_cast<int>(value);
}

int KVFWHexFlagPair(const char* text) {
  if (text == nullptr) return 0;
  const char* slash = std::strchr(text, '/');
  if (slash == nullptr) return 0;
  const std::string left(text, static_cast<std::size_t>(slash - text));
  const uint32_t a = static_cast<uint32_t>(KVFWHexValue(left.c_str()));
  const uint32_t b = static_cast<uint32_t>(KVFWHexValue(slash + 1));
  // Example: "0x12/0x02" gives 0x12 * 256 + 0x02 = 0x1202, with the left half in the high byte.
  return static_cast<int>(a * 256u + b);
}

long fw_decimal(const char* text) {
  if (text == nullptr) return 0;
  return std::strtol(text, nullptr, 10);
}

bool FwFieldCursor::take(char* dst, std::size_t width) {
  if (!more_) {
    if (width > 0) dst[0] = '\0';
    return false;
  }
  pos_ = KVFWCopyField(dst, width, pos_, '|');
  // The call that copies the last field still returns true and only later calls miss, so "a|b"
  // yields "a", "b", then false.
  if (pos_ == nullptr) more_ = false;
  return true;
}

std::optional<std::string> FwFieldCursor::text(std::size_t width) {
  std::string buf(width, '\0');
  if (!take(buf.data(), width)) return std::nullopt;
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}

int fw_each_wire_line(const char* text, const std::function<int(const std::string&)>& take) {
  if (text == nullptr) return 1;
  const char* p = text;
  while (const char* nl = std::strchr(p, '\n')) {
    const std::size_t len = static_cast<std::size_t>(nl - p) + 1;
    // len counts the newline, so lines of at most two bytes, such as "\r\n" or "x\n", are skipped.
    if (len > 2 && take(std::string(p, len)) == 0) return 0;
    p = nl + 1;
  }
  return 1;
}

std::vector<std::string_view> fw_tokens(std::string_view line) {
  std::vector<std::string_view> out;
  // A byte at a time: a read-back splits every rule of a table.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  std::size_t p = 0;
  const std::size_t n = line.size();
  while (p < n) {
    while (p < n && blank(line[p])) ++p;
    if (p == n) break;
    std::size_t e = p;
    while (e < n && !blank(line[e])) ++e;
    out.push_back(line.substr(p, e - p));
    p = e;
  }
  return out;
}

bool fw_word_is(std::string_view token, const char* word) {
  // The length test comes first, so strncasecmp never reads past the view, and "ACCEPTX" does not
  // equal "ACCEPT".
  return token.size() == std::strlen(word) && ::strncasecmp(token.data(), word, token.size()) == 0;
}

std::string fw_dotted(uint32_t addr_net) {
  in_addr a{};
  a.s_addr = addr_net;
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace kv
