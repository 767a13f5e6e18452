// SHA-1 (FIPS 180-1). Used for integrity-database entries and password-token keys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv {

inline constexpr std::size_t kSha1DigestLen = 20;

struct Sha1Context {
  uint32_t state[5];    // chaining words
  uint32_t count[2];    // bits hashed so far: [0] low word, [1] high word
  uint8_t buffer[64];   // partial block
};

void sha1_init(Sha1Context* ctx);
// Adds len bytes of data; data is only read.
void sha1_update(Sha1Context* ctx, const void* data, std::size_t len);
// Pads, writes the 20-byte digest and wipes the whole context.
void sha1_final(uint8_t digest[kSha1DigestLen], Sha1Context* ctx);
// One-shot: digest of len bytes of data into out (20 bytes).
void sha1_digest(const void* data, uint8_t out[kSha1DigestLen], std::size_t len);
// The digest of bytes as 40 lower-case hex digits: a version's fingerprint.
std::string sha1_hex(std::string_view bytes);

namespace detail {
// True when the SHA instruction path is available and in use.
[[nodiscard]] bool sha1_using_shani();
// Tests: force the portable compression function (true) or restore run-time choice (false).
void sha1_force_portable(bool on);
// The two compression functions, for tests and benchmarks: process nblocks 64-byte blocks.
void sha1_blocks_portable(uint32_t state[5], const uint8_t* data, std::size_t nblocks);
[[nodiscard]] bool sha1_shani_supported();
void sha1_blocks_shani(uint32_t state[5], const uint8_t* data, std::size_t nblocks);
}  // namespace detail

}  // namespace kv
