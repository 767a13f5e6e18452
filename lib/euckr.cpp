/*
 * Converts UTF-8 text to EUC-KR with iconv, writing '?' for each character it cannot convert or
 * cannot decode. euckr_text keeps one converted copy per literal pointer, so callers get a lasting
 * C string.
 */
#include "kv/euckr.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <memory>

namespace kv {

std::string utf8_to_euckr(std::string_view utf8) {
  std::string out;
  iconv_t cd = iconv_open("EUC-KR", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // No converter on this host: keep ASCII, mark the rest.
    for (unsigned char c : utf8) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }
  std::string in(utf8);
  char* src = in.data();
  size_t left = in.size();
  char buf[512];
  while (left > 0) {
    char* dst = buf;
    size_t room = sizeof buf;
    // Output goes through a 512-byte buffer. E2BIG only means the buffer filled: what was written
    // is kept and the loop goes on with the rest.
    size_t r = iconv(cd, &src, &left, &dst, &room);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (r == static_cast<size_t>(-1)) {
      if (errno == E2BIG) continue;
      // Unconvertible or broken sequence: skip one UTF-8 character.
      out.push_back('?');
      // The failing byte plus any following 10xxxxxx continuation bytes, bounded by left; a 3-byte
      // character gives skip 3.
      size_t skip = 1;
      while (skip < left && (static_cast<unsigned char>(src[skip]) & 0xC0) == 0x80) ++skip;
      src += skip;
      left -= skip;
    }
  }
  iconv_close(cd);
  return out;
}

const char* euckr_text(const char* utf8_literal) {
  if (utf8_literal == nullptr) return nullptr;
  // Keyed by pointer, not by content. Entries are never freed, so each returned pointer lasts for
  // the life of the process.
  static std::map<const char*, std::unique_ptr<std::string>> cache;
  auto it = cache.find(utf8_literal);
  if (it == cache.end()) {
    it = cache.emplace(utf8_literal, std::make_unique<std::string>(utf8_to_euckr(utf8_literal))).first;
  }
  return it->second->c_str();
}

}  // namespace kv
