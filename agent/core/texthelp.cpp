/*
 * Helpers that cut, trim, check and format text in place or into fixed buffers. The field
 * splitters keep their position in a process-wide pool of cursors: a caller takes a cursor with
 * alloc_token_slot, starts a walk with next_field or next_quoted_field and a string, continues
 * with null, then returns the cursor with free_token_slot. Because each cursor is separate, walks
 * over different strings can run interleaved. The mode and stat helpers render ls-style type and
 * permission text and test what a path is.
 */
#include "core/texthelp.h"

#include <sys/stat.h>

#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

namespace kv {
namespace {

// One cursor: in_use marks it claimed; pos is where the next field starts, and null once the last
// field has been returned.
struct TokenSlot {
  bool in_use = false;
  char* pos = nullptr;
};

std::array<TokenSlot, kTokenSlots>& token_pool() {
  static std::array<TokenSlot, kTokenSlots> pool;
  return pool;
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The trimmed part of [b, e).
std::string_view trimmed(const char* b, const char* e) {
  while (b < e && is_space(*b)) ++b;
  while (e > b && is_space(e[-1])) --e;
  return {b, static_cast<std::size_t>(e - b)};
}

// Copies text into dst (cut to fit, NUL-terminated); memmove, so the text may
// lie inside dst.
void store(std::string_view text, std::span<char> dst) {
  std::size_t n = std::min(text.size(), dst.size() - 1);
  std::memmove(dst.data(), text.data(), n);
  dst[n] = '\0';
}

// A non-null s starts a new walk and a null s continues from pos; the separator found by find is
// overwritten with NUL. Empty fields come back as empty strings. For example, "a,,b" with ','
// gives "a", "", "b", then null.
char* next_field_with(char* s, char c, int slot, char* (*find)(char*, char)) {
  if (slot < 0 || slot >= kTokenSlots) return nullptr;
  TokenSlot& t = token_pool()[static_cast<std::size_t>(slot)];
  if (s != nullptr) t.pos = s;
  char* field = t.pos;
  if (field == nullptr) return nullptr;
  char* sep = find(field, c);
  if (sep != nullptr) {
    *sep = '\0';
    t.pos = sep + 1;
  } else {
    t.pos = nullptr;
  }
  return field;
}

// A NUL separator never matches, so the rest of the string is one field; strchr alone would find
// the terminator.
char* find_plain(char* s, char c) { return c == '\0' ? nullptr : std::strchr(s, c); }

}  // namespace

// Returns what follows the first c, with s cut there; null when s holds no c.
char* cut_at_char(char* s, char c) {
  if (s == nullptr) return nullptr;
  char* p = find_plain(s, c);
  if (p == nullptr) return nullptr;
  *p = '\0';
  return p + 1;
}

// -1 for null, so a missing string is told apart from a count of 0.
int count_char(const char* s, char c) {
  if (s == nullptr) return -1;
  int n = 0;
  for (; *s != '\0'; ++s)
    if (*s == c) ++n;
  return n;
}

// The lowest free cursor, with its position cleared; -1 when all kTokenSlots are taken.
int alloc_token_slot() {
  auto& pool = token_pool();
  for (int i = 0; i < kTokenSlots; ++i) {
    TokenSlot& t = pool[static_cast<std::size_t>(i)];
    if (!t.in_use) {
      t.in_use = true;
      t.pos = nullptr;
      return i;
    }
  }
  return -1;
}

void free_token_slot(int slot) {
  if (slot < 0 || slot >= kTokenSlots) return;
  TokenSlot& t = token_pool()[static_cast<std::size_t>(slot)];
  t.in_use = false;
  t.pos = nullptr;
}

char* next_field(char* s, char c, int slot) { return next_field_with(s, c, slot, find_plain); }

// Either quote character flips the same flag, so a ' can close a run opened by ". For example, in
// a"b,c"d,e the ',' that is found is the one before e.
char* find_unquoted_char(char* s, char c) {
  if (s == nullptr) return nullptr;
  bool quoted = false;
  for (; *s != '\0'; ++s) {
    if (*s == '"' || *s == '\'') {
      quoted = !quoted;
    } else if (*s == c && !quoted) {
      return s;
    }
  }
  return nullptr;
}

char* next_quoted_field(char* s, char c, int slot) { return next_field_with(s, c, slot, find_unquoted_char); }

// 1 only when fields.size() fields were found; 0 when no cursor is free. On -1 the leading entries
// of fields are still filled. For example, "a,b,c" into two fields gives "a", "b" and 1, while "a"
// gives -1.
int split_exact_fields(char* s, char c, std::span<char*> fields) {
  int slot = alloc_token_slot();
  if (slot < 0) return 0;
  std::size_t stored = 0;
  char* f = next_field(s, c, slot);
  while (f != nullptr && stored < fields.size()) {
    fields[stored++] = f;
    if (stored == fields.size()) break;
    f = next_field(nullptr, c, slot);
  }
  free_token_slot(slot);
  // next_field already cut the last field at its separator; what follows is dropped.
  return stored == fields.size() ? 1 : -1;
}

// Empty trimmed fields take no buffer, and the last buffer takes the trimmed rest, separators and
// all. For example, "a, ,b" with three buffers stores "a" and "b" and returns 2.
int split_trimmed(const char* s, std::span<const std::span<char>> buffers, char c) {
  if (s == nullptr || buffers.empty()) return -1;
  for (const auto& b : buffers)
    if (b.empty()) return -1;
  // An empty string returns 0 and leaves every buffer as it was.
  if (*s == '\0') return 0;
  const char* end = s + std::strlen(s);
  if (buffers.size() <= 1) {
    store(trimmed(s, end), buffers[0]);
    return buffers[0][0] != '\0' ? 1 : 0;
  }
  std::size_t stored = 0;
  const char* p = s;
  while (stored < buffers.size() - 1) {
    const char* sep = c == '\0' ? nullptr : std::strchr(p, c);
    if (sep == nullptr) break;
    std::string_view field = trimmed(p, sep);
    store(field, buffers[stored]);
    if (!field.empty()) ++stored;
    p = sep + 1;
    // A trailing separator ends the split with the fields stored so far.
    if (*p == '\0') return static_cast<int>(stored);
  }
  std::string_view rest = trimmed(p, end);
  store(rest, buffers[stored]);
  if (!rest.empty()) ++stored;
  return static_cast<int>(stored);
}

// Skips leading blanks and ends the first word in place; null when buf is null or all blank.
char* first_word(char* buf) {
  if (buf == nullptr) return nullptr;
  while (*buf != '\0' && is_space(*buf)) ++buf;
  if (*buf == '\0') return nullptr;
  char* e = buf;
  while (*e != '\0' && !is_space(*e)) ++e;
  *e = '\0';
  return buf;
}

char* ltrim_copy(const char* src, std::span<char> dst) {
  if (src == nullptr || dst.empty()) return nullptr;
  while (*src != '\0' && is_space(*src)) ++src;
  store(std::string_view(src), dst);
  return dst.data();
}

char* rtrim_copy(const char* src, std::span<char> dst) {
  if (src == nullptr || dst.empty()) return nullptr;
  const char* e = src + std::strlen(src);
  while (e > src && is_space(e[-1])) --e;
  store(std::string_view(src, static_cast<std::size_t>(e - src)), dst);
  return dst.data();
}

char* trim_copy(const char* src, std::span<char> dst) {
  if (src == nullptr || dst.empty()) return nullptr;
  store(trimmed(src, src + std::strlen(src)), dst);
  return dst.data();
}

namespace {
// An empty string passes; only letters, digits, '-', '.' and '_' are allowed.
int name_chars(const char* s) {
  if (s == nullptr) return 0;
  for (; *s != '\0'; ++s) {
    unsigned char ch = static_cast<unsigned char>(*s);
    if (std::isalnum(ch) == 0 && ch != '-' && ch != '.' && ch != '_') return 0;
  }
  return 1;
}
}  // namespace

int is_name_chars(const char* s) { return name_chars(s); }
int is_name_chars2(const char* s) { return name_chars(s); }

// A leading '-' is allowed, so "-" alone returns 1; a '+' is not.
int is_integer_string(const char* s) {
  if (s == nullptr || *s == '\0') return 0;
  if (*s != '-' && std::isdigit(static_cast<unsigned char>(*s)) == 0) return 0;
  for (++s; *s != '\0'; ++s)
    if (std::isdigit(static_cast<unsigned char>(*s)) == 0) return 0;
  return 1;
}

int mode_is_regular(mode_t mode) { return S_ISREG(mode) ? 1 : 0; }

char mode_type_char(mode_t mode) {
  if (S_ISBLK(mode)) return 'b';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISREG(mode)) return '-';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISSOCK(mode)) return 's';
  return '?';
}

// Positions 3, 6 and 9 hold the owner, group and other execute letters written by mode_string. A
// set bit shows in lower case over an 'x' and in upper case otherwise, so mode 04755 gives
// "-rwsr-xr-x".
int mode_special_bits(mode_t mode, std::span<char> text) {
  if (text.size() < kModeTextLen) return -1;
  auto apply = [&](mode_t bit, std::size_t pos, char set_x, char set_no_x) {
    if ((mode & bit) != 0) text[pos] = text[pos] == 'x' ? set_x : set_no_x;
  };
  apply(S_ISUID, 3, 's', 'S');
  apply(S_ISGID, 6, 's', 'S');
  apply(S_ISVTX, 9, 't', 'T');
  return 0;
}

// Writes positions 0 to 9 only; no terminator is written.
int mode_string(mode_t mode, std::span<char> out) {
  if (out.size() < kModeTextLen) return -1;
  static constexpr mode_t kBits[9] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                      S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};
  static constexpr char kLetters[] = "rwxrwxrwx";
  out[0] = mode_type_char(mode);
  for (std::size_t i = 0; i < 9; ++i) out[i + 1] = (mode & kBits[i]) != 0 ? kLetters[i] : '-';
  return mode_special_bits(mode, out);
}

// -1 for a null path or a failed stat. stat follows links, so a link to a regular file returns 1.
int stat_is_regular(const char* path) {
  struct stat st{};
  if (path == nullptr || ::stat(path, &st) != 0) return -1;
  return S_ISREG(st.st_mode) ? 1 : 0;
}

int stat_is_directory(const char* path) {
  struct stat st{};
  if (path == nullptr || ::stat(path, &st) != 0) return -1;
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

}  // namespace kv
