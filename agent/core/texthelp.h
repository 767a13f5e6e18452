// The agent's text and file helpers: splitting console requests in place,
// trimming, character checks, ls-style mode text and stat tests. White space
// and character classes are the C locale's. Nothing here allocates; every
// helper that writes into a caller's buffer is told the buffer's size.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

namespace kv {

// ---- splitting and cutting ----

// Puts a NUL at the first c of s and returns the text after it; nullptr when
// c is absent or s is nullptr.
char* cut_at_char(char* s, char c);

// Occurrences of c in s; -1 for nullptr.
[[nodiscard]] int count_char(const char* s, char c);

// The tokenizer pool: ten slots per process, so up to ten splits can run
// interleaved. Not for signal handlers.
inline constexpr int kTokenSlots = 10;

// The lowest free slot (now in use), or -1 when all are in use.
[[nodiscard]] int alloc_token_slot();
// Marks the slot free and forgets its position (out-of-range slots ignored).
void free_token_slot(int slot);

// Next field of s up to c (which becomes a NUL). A non-null s starts a new
// split in the slot; nullptr continues it. Empty fields come back as "";
// runs of c are not merged. nullptr once the text is used up, or for a bad
// slot.
char* next_field(char* s, char c, int slot);

// First c in s outside quotes (one flag toggled by both '"' and '\''), or
// nullptr. A quote character is never taken as the separator.
char* find_unquoted_char(char* s, char c);

// next_field, but c inside quotes does not split; quotes stay in the field.
char* next_quoted_field(char* s, char c, int slot);

// Splits s at c into exactly fields.size() fields (text after the last one's
// c is dropped): 1 when all were found, -1 when fewer, 0 when no tokenizer
// slot was free. The fields point into s.
[[nodiscard]] int split_exact_fields(char* s, char c, std::span<char*> fields);

// Splits s at c into the caller's buffers, trimming each field and skipping
// empty ones; the last buffer takes the rest of the text. Each field is cut
// to its buffer's size - 1. Returns the number of non-empty fields stored, -1
// for nullptr or an empty buffer list or a buffer of size 0.
[[nodiscard]] int split_trimmed(const char* s, std::span<const std::span<char>> buffers, char c);

// First white-space-delimited word of buf, with a NUL put after it; nullptr
// when buf holds no word.
char* first_word(char* buf);

// ---- trimming (src and dst may be the same buffer) ----

// Copy of src without leading / trailing / both kinds of white space into
// dst, cut to dst.size() - 1 characters. Return dst.data(), or nullptr (and
// nothing done) for nullptr or an empty dst.
char* ltrim_copy(const char* src, std::span<char> dst);
char* rtrim_copy(const char* src, std::span<char> dst);
char* trim_copy(const char* src, std::span<char> dst);

// ---- character checks ----

// 1 when every character is a letter, a digit, '-', '.' or '_' ("" passes).
[[nodiscard]] int is_name_chars(const char* s);
[[nodiscard]] int is_name_chars2(const char* s);

// 1 when s is non-empty, starts with a digit or '-', and the rest are digits
// (a lone "-" passes); else 0.
[[nodiscard]] int is_integer_string(const char* s);

// ---- file modes ----

[[nodiscard]] int mode_is_regular(mode_t mode);
// 'b' 'c' 'd' '-' 'p' 'l' 's', '?' otherwise.
char mode_type_char(mode_t mode);

// Length of an ls-style mode text; mode_string writes exactly this many
// characters and no NUL.
inline constexpr std::size_t kModeTextLen = 10;

// Applies set-uid (position 3), set-gid (6) and sticky (9) to a mode text:
// 's'/'t' over an 'x', 'S'/'T' otherwise. -1 when text is shorter than 10.
[[nodiscard]] int mode_special_bits(mode_t mode, std::span<char> text);

// Type letter, three rwx triplets ('-' for a missing right) and the special
// bits: 0, or -1 (nothing written) when out is shorter than 10.
int mode_string(mode_t mode, std::span<char> out);

// 1 regular file / directory, 0 another type, -1 when stat fails (links are
// followed).
[[nodiscard]] int stat_is_regular(const char* path);
[[nodiscard]] int stat_is_directory(const char* path);

}  // namespace kv
