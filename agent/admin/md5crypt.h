// MD5 (RFC 1321) and the MD5-based crypt scheme ("$1$", 1000 rounds) the
// agent writes host password hashes with. libcrypt only verifies them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];  // bits hashed, low word first
  uint8_t buffer[64];
};

using Md5Digest = std::array<uint8_t, 16>;

void md5_init(Md5Context& ctx);
void md5_update(Md5Context& ctx, const void* data, std::size_t len);
Md5Digest md5_final(Md5Context& ctx);
void md5_transform(uint32_t state[4], const uint8_t block[64]);

// Appends n characters of the crypt alphabet for value, lowest 6 bits first.
void to64(std::string& out, uint32_t value, int n);

// "$1$" + salt + "$" + 22 characters. The salt is salt_text without a
// leading "$1$", up to its first '$', at most 8 characters.
std::string md5_crypt(std::string_view password, std::string_view salt_text);
// The same with a fresh 8-character salt.
std::string md5_crypt_new_salt(std::string_view password);

}  // namespace kv
