// The key-value reader shared by /etc/.reza and every configuration file of
// the same kind, and the installation root (KV_ROOT) lookups.
//
// Syntax: lines of at most 2047 characters (longer lines are read as several
// pieces); a line starting with '#' or empty is skipped; tokens are separated
// by runs of white space and '='; a token starting with '#' ends the line and
// a '#' inside a token ends it; the first token is the key (255 characters at
// most), the second the value (1023 at most), the rest is ignored. Keys are
// matched case-insensitively and the first entry of a key wins.
//
// Not reentrant: one key table and one tokenizer position per process.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace kv {

inline constexpr std::size_t kRezaKeyMax = 255;
inline constexpr std::size_t kRezaValueMax = 1023;
inline constexpr std::size_t kConfigLineMax = 2047;
// Size of the KV_ROOT buffer and of reza_get's output buffer.
inline constexpr std::size_t kKvRootSize = 1024;

// The process-wide KV_ROOT buffer (kKvRootSize bytes). Path builders may
// remove one trailing '/' from it in place.
char* kv_root_buffer();

// Next token of a line, terminated in place (cut to 1023 characters). Given
// nullptr, continues after the previous token. nullptr at the end of the line
// or at a token that starts with '#'.
char* next_config_token(char* text);

// Number of line pieces whose first character is neither '#' nor newline.
[[nodiscard]] int count_config_lines(std::FILE* stream);

// Loads a key-value file as the process's key table: 1 loaded, 0 when the
// file cannot be opened or holds no counted line (no entries visible then).
[[nodiscard]] int reza_load(const char* path);

// Copies the value of key into out (kKvRootSize bytes): 1 found; 0 and an
// empty out when absent.
[[nodiscard]] int reza_get(const char* key, char* out);

// Releases the key table; always 1.
int reza_free();

// Reads KV_ROOT from /etc/.reza into kv_root_buffer(): 1; -1 with errno
// 10026 (file unreadable or without lines) or 10027 (key absent, or its
// value empty or relative). On failure
// the buffer keeps its previous content.
[[nodiscard]] int reza_get_root();

// reza_get_root, but a failure prints a fatal line and exits with status 1.
int reza_get_root_or_exit();

// KV_ROOT into dst without one trailing '/', at most len - 1 characters:
// 0; -1 with errno 22 (bad arguments), 10026, or 10027 (key absent, empty,
// relative or a lone '/').
[[nodiscard]] int reza_read_root(char* dst, int len);

// Why a key file was refused, for a line that names the file and the key.
struct ConfFault {
  std::string key;   // empty: the file as a whole
  std::string text;  // what is wrong, without a final '.'
};

// "In PATH, key KEY: TEXT." ("In PATH: TEXT." without a key).
std::string conf_fault_line(const std::string& path, const ConfFault& fault);

// The fault of key in the loaded key table, whose value must be what
// wanted says ("a number from 1 to 10"): missing, or "'VALUE' is not WANTED".
ConfFault conf_value_fault(const char* key, const char* wanted);

// The fault of a file that reza_load refused: it cannot be opened (the
// system's reason) or holds no key line.
ConfFault conf_load_fault(const char* path);

// The fault of a failed reza_get_root or reza_read_root (errno 10026 or
// 10027): /etc/.reza cannot be read, or KV_ROOT has no usable value.
// Its line names the host path of /etc/.reza (reza_file_path, kv/modctl.h).
ConfFault conf_root_fault();

}  // namespace kv
