#include "kv/reza.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kv/errors.h"
#include "kv/fileutil.h"
#include "kv/hostpath.h"
#include "kv/textutil.h"

namespace kv {

namespace {

struct KeyEntry {
  std::string key;    // at most kRezaKeyMax characters
  std::string value;  // at most kRezaValueMax characters
};

std::vector<KeyEntry> g_table;
char* g_token_pos = nullptr;
char g_kv_root[kKvRootSize];

constexpr const char* kRezaPath = "/etc/.reza";

bool is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '=';
}

bool ascii_iequal(const std::string& a, const char* b) {
  std::size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A line piece as read into the 2048-byte buffer: skipped when empty or a comment.
bool counted_line(const char* line) { return line[0] != '#' && line[0] != '\n'; }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Every path of the library starts with the root: an empty or relative one
// would put kvpasswd or mls_user under the working directory or the host's own
// /etc, so it counts as missing.
bool usable_root(const char* value) { return value[0] == '/'; }

}  // namespace

char* kv_root_buffer() { return g_kv_root; }

char* next_config_token(char* text) {
  char* p = text != nullptr ? text : g_token_pos;
  if (p == nullptr) return nullptr;
  while (*p != '\0' && is_separator(*p)) ++p;
  if (*p == '\0' || *p == '#') {
    g_token_pos = nullptr;
    return nullptr;
  }
  char* start = p;
  while (*p != '\0' && !is_separator(*p) && *p != '#') ++p;
  if (*p != '\0') {
    *p = '\0';
    g_token_pos = p + 1;
  } else {
    g_token_pos = p;
  }
  if (static_cast<std::size_t>(p - start) > kRezaValueMax) start[kRezaValueMax] = '\0';
  return start;
}

int count_config_lines(std::FILE* stream) {
  if (stream == nullptr) return 0;
  char line[kConfigLineMax + 1];
  int count = 0;
  while (std::fgets(line, sizeof line, stream) != nullptr) {
    if (counted_line(line)) ++count;
  }
  return count;
}

int reza_load(const char* path) {
  g_table.clear();
  if (path == nullptr) return 0;
  std::unique_ptr<std::FILE, FileCloser> f(fopen_regular(path));
  if (!f) return 0;
  int lines = count_config_lines(f.get());
  if (lines <= 0) return 0;
  if (std::fseek(f.get(), 0, SEEK_SET) != 0) return 0;
  std::vector<KeyEntry> table;
  table.reserve(static_cast<std::size_t>(lines) + 1);
  char line[kConfigLineMax + 1];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    if (!counted_line(line)) continue;
    const char* key = next_config_token(line);
    if (key == nullptr) continue;
    KeyEntry e;
    e.key.assign(key, strnlen(key, kRezaKeyMax));
    const char* value = next_config_token(nullptr);
    if (value != nullptr) e.value.assign(value, strnlen(value, kRezaValueMax));
    table.push_back(std::move(e));
  }
  g_table = std::move(table);
  return 1;
}

int reza_get(const char* key, char* out) {
  if (out != nullptr) out[0] = '\0';
  if (key == nullptr || out == nullptr) return 0;
  for (const KeyEntry& e : g_table) {
    if (ascii_iequal(e.key, key)) {
      std::memcpy(out, e.value.c_str(), e.value.size() + 1);
      return 1;
    }
  }
  return 0;
}

int reza_free() {
  g_table.clear();
  g_table.shrink_to_fit();
  return 1;
}

int reza_get_root() {
  if (reza_load(host_path(kRezaPath).c_str()) != 1) return err_set(lerr::kRezaOpen);
  char value[kKvRootSize];
  int found = reza_get("KV_ROOT", value);
  reza_free();
  if (found != 1 || !usable_root(value)) return err_set(lerr::kRezaRoot);
  std::memcpy(g_kv_root, value, sizeof value);
  return 1;
}

int reza_get_root_or_exit() {
  if (reza_get_root() == 1) return 1;
  const int code = errno;
  // The line says what is wrong; the code itself has no tool text and would
  // add "The undefined error code".
  errno = 0;
  if (code == lerr::kRezaOpen) err_fatal("Cannot open %s.\n", kRezaPath);
  err_fatal("Cannot get $KV_ROOT on %s.\n", kRezaPath);
}

int reza_read_root(char* dst, int len) {
  if (dst == nullptr || len <= 0) {
    errno = EINVAL;
    return -1;
  }
  if (reza_load(host_path(kRezaPath).c_str()) != 1) return err_set(lerr::kRezaOpen);
  char value[kKvRootSize];
  int found = reza_get("KV_ROOT", value);
  reza_free();
  std::size_t n = std::strlen(value);
  if (found != 1 || n < 2 || !usable_root(value)) return err_set(lerr::kRezaRoot);
  if (value[n - 1] == '/') value[--n] = '\0';
  if (n > static_cast<std::size_t>(len) - 1) n = static_cast<std::size_t>(len) - 1;
  std::memcpy(dst, value, n);
  dst[n] = '\0';
  return 0;
}

}  // namespace kv

namespace kv {

std::string conf_fault_line(const std::string& path, const ConfFault& fault) {
  // The path and the value are outside text on their way to a terminal and
  // to '|'-separated log lines.
  return row_field("In " + path + (fault.key.empty() ? std::string() : ", key " + fault.key) + ": " + fault.text +
                   ".");
}

ConfFault conf_value_fault(const char* key, const char* wanted) {
  char value[kKvRootSize];
  if (reza_get(key, value) != 1) return {key, "the key is missing"};
  // Built by appends: "'" + std::string + ... inlines a self-overlapping
  // copy GCC 12 cannot prove in range.
  std::string text;
  text.reserve(std::strlen(value) + std::strlen(wanted) + 10);
  text.append(1, '\'').append(value).append("' is not ").append(wanted);
  return {key, std::move(text)};
}

ConfFault conf_load_fault(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {"", std::string("the file cannot be opened (") + std::strerror(errno) + ")"};
  ::close(fd);
  return {"", "the file holds no key line"};
}

ConfFault conf_root_fault() {
  return {"KV_ROOT", errno == lerr::kRezaOpen ? "the file cannot be read" : "no usable value"};
}

}  // namespace kv
