/*
 * Loads the console's SEED transport key from a file, checks it, and keeps its round keys and
 * vector in one process-wide state that every later framing call uses. Loading checks the file's
 * type, owner, mode and size on the open descriptor, reads it into a bounded buffer, and parses
 * its SEED_KEY and SEED_IV lines. Until seed_transport_setup has run, enciphering and deciphering
 * fail with ENOKEY; seed_transport_clear returns them to that state. Each call runs CBC from the
 * same stored vector, so no message depends on an earlier one.
 */
#include "core/seedframe.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kv/reza.h"
#include "kv/seed.h"

namespace kv {
namespace {

// ready stays false until seed_transport_setup fills rk and iv; both framing calls test it first.
struct SeedTransportState {
  bool ready = false;
  SeedRoundKeys rk{};
  uint8_t iv[kSeedBlockLen]{};
};

// A function-local static gives one state per process, built on first use; a forked child starts
// with its parent's copy.
SeedTransportState& transport() {
  static SeedTransportState s;
  return s;
}

// A key file is two short lines; anything bigger is not one.
constexpr std::size_t kKeyFileMax = 4096;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Exactly 32 digits, two per byte, high digit first: "0a" gives 0 and 10, so 0x0a. On a bad digit
// the bytes before it are already written.
bool parse_hex16(std::string_view text, uint8_t out[16]) {
  if (text.size() != 32) return false;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

int fail(std::string& why, const std::string& path, const std::string& what, int err) {
  why = "SEED transport key file " + path + ": " + what;
  errno = err;
  return -1;
}

// Parses the lines of a key file into out; false with the reason in what.
bool parse_key_file(std::string_view text, SeedTransportKey& out, std::string& what) {
  bool have_key = false;
  bool have_iv = false;
  int lineno = 0;
  // A last line without a newline is still taken whole; lineno counts blank and comment lines too,
  // so a message names the file's real line.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    ++lineno;
    while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
    while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // The name ends at the first blank or '='. Blanks and '=' are then stripped from the value's
    // front, so "SEED_KEY=ab…", "SEED_KEY ab…" and "SEED_KEY = ab…" read alike.
    std::size_t k = 0;
    while (k < line.size() && !is_blank(line[k]) && line[k] != '=') ++k;
    std::string_view name = line.substr(0, k);
    std::string_view value = line.substr(k);
    while (!value.empty() && (is_blank(value.front()) || value.front() == '=')) value.remove_prefix(1);
    uint8_t* dst = nullptr;
    bool* seen = nullptr;
    if (name == "SEED_KEY") {
      dst = out.key;
      seen = &have_key;
    } else if (name == "SEED_IV") {
      dst = out.iv;
      seen = &have_iv;
    } else {
      what = "unknown key on line " + std::to_string(lineno) + " (only SEED_KEY and SEED_IV belong there)";
      return false;
    }
    if (*seen) {
      what = std::string(name) + " is given twice";
      return false;
    }
    if (!parse_hex16(value, dst)) {
      what = std::string(name) + " must be 32 hexadecimal digits (16 bytes)";
      return false;
    }
    *seen = true;
  }
  // Both lines are required. When both are absent, SEED_KEY is the one reported.
  if (!have_key || !have_iv) {
    what = std::string(!have_key ? "SEED_KEY" : "SEED_IV") + " is missing";
    return false;
  }
  return true;
}

}  // namespace

std::string seed_key_path() {
  std::string root = kv_root_buffer();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Trailing slashes are dropped before joining: a root of "/opt/kv//" gives
  // "/opt/kv/conf/kvseed.key".
  return root + "/conf/" + kSeedKeyFileName;
}

int load_seed_transport_key(const std::string& path, SeedTransportKey& out, std::string& why) {
  // O_NONBLOCK: a FIFO in its place must not stop the start; it is refused
  // below as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int e = errno;
    return fail(why, path, std::string("cannot open it: ") + strerror(e), e);
  }
  // Every check runs on the opened descriptor, so it describes the very file that is read.
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return fail(why, path, std::string("cannot stat it: ") + strerror(e), e);
  }
  // Formatted before any check so the mode message can quote it, e.g. "0644".
  char mode_text[8];
  std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(why, path, "not a regular file", EINVAL);
  }
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return fail(why, path, "owned by uid " + std::to_string(st.st_uid) + ", not by the agent's user", EPERM);
  }
  if ((st.st_mode & 077) != 0) {
    ::close(fd);
    return fail(why, path, std::string("mode ") + mode_text + " lets group or others at it; it must be 0600",
                EPERM);
  }
  if (st.st_size > static_cast<off_t>(kKeyFileMax)) {
    ::close(fd);
    return fail(why, path, "too large for a key file", EFBIG);
  }
  // One byte beyond the limit: if the file grew after fstat, filling all 4097 bytes stops the loop
  // and the check below refuses it with EFBIG.
  char buf[kKeyFileMax + 1];
  std::size_t got = 0;
  for (;;) {
    ssize_t r = ::read(fd, buf + got, sizeof buf - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      ::close(fd);
      explicit_bzero(buf, sizeof buf);
      return fail(why, path, std::string("cannot read it: ") + strerror(e), e);
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
    if (got == sizeof buf) break;
  }
  ::close(fd);
  if (got > kKeyFileMax) {
    explicit_bzero(buf, sizeof buf);
    return fail(why, path, "too large for a key file", EFBIG);
  }
  SeedTransportKey parsed{};
  std::string what;
  bool ok = parse_key_file(std::string_view(buf, got), parsed, what);
  explicit_bzero(buf, sizeof buf);
  if (!ok) {
    explicit_bzero(&parsed, sizeof parsed);
    return fail(why, path, what, EINVAL);
  }
  // out is written only once the whole file has parsed; a failure leaves it untouched.
  out = parsed;
  explicit_bzero(&parsed, sizeof parsed);
  why.clear();
  return 0;
}

void seed_transport_setup(const SeedTransportKey& key) {
  SeedTransportState& s = transport();
  seed_key_schedule(key.key, &s.rk);
  std::memcpy(s.iv, key.iv, sizeof s.iv);
  s.ready = true;
}

int seed_transport_setup_from_root(std::string& why) {
  // The root is read from /etc/.reza only when none is known yet. A failure returns 0 with why
  // set, leaving the decision to the caller.
  if (kv_root_buffer()[0] == '\0' && reza_get_root() != 1) {
    why = "SEED transport key: the installation root (KV_ROOT of /etc/.reza) is unknown";
    return 0;
  }
  SeedTransportKey key{};
  if (load_seed_transport_key(seed_key_path(), key, why) != 0) return 0;
  seed_transport_setup(key);
  explicit_bzero(&key, sizeof key);
  return 1;
}

bool seed_transport_ready() { return transport().ready; }

void seed_transport_clear() {
  SeedTransportState& s = transport();
  // Wipes the round keys and the vector along with the flag.
  explicit_bzero(&s, sizeof s);
  s.ready = false;
}

// Rounds up to whole blocks: 0 gives 0, 1 gives 16, 16 gives 16, 17 gives 32.
std::size_t seed_padded_length(std::size_t n) { return (n + kSeedFrameBlock - 1) / kSeedFrameBlock * kSeedFrameBlock; }

int seed_encipher_append(std::span<const uint8_t> plain, std::vector<uint8_t>& out) {
  const SeedTransportState& s = transport();
  if (!s.ready) {
    errno = ENOKEY;
    return -1;
  }
  // The appended region is zero-filled, receives the copy, and is enciphered in place, so plain is
  // never changed. For an empty plain nothing is appended and seed_cbc gets length 0.
  const std::size_t at = out.size();
  out.resize(at + seed_padded_length(plain.size()), 0);
  if (!plain.empty()) std::memcpy(out.data() + at, plain.data(), plain.size());
  seed_cbc(out.data() + at, out.data() + at, out.size() - at, &s.rk, s.iv, kSeedEncrypt);
  return 0;
}

int seed_decipher_in_place(std::span<uint8_t> buf) {
  const SeedTransportState& s = transport();
  if (!s.ready) {
    errno = ENOKEY;
    return -1;
  }
  // Only whole blocks can be deciphered: a 20-byte buffer gives EINVAL and is left as it was.
  if (buf.size() % kSeedFrameBlock != 0) {
    errno = EINVAL;
    return -1;
  }
  seed_cbc(buf.data(), buf.data(), buf.size(), &s.rk, s.iv, kSeedDecrypt);
  return 0;
}

}  // namespace kv
