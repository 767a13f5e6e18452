// The system's own SEED-based 128-bit block cipher and its CBC mode (console transport, password
// tokens). It shares S-boxes, G, constants and key schedule with RFC 4269 SEED but loads words
// little-endian and uses its own round function and order, so its output differs from RFC 4269:
// both ends of the console protocol use this variant, and stored tokens depend on it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

inline constexpr std::size_t kSeedBlockLen = 16;
inline constexpr std::size_t kSeedKeyLen = 16;

// Round keys of one key: 16 pairs, pair i = (k[2i], k[2i + 1]). Computed once per key.
struct SeedRoundKeys {
  uint32_t k[32];
};
static_assert(sizeof(SeedRoundKeys) == 128);

inline constexpr int kSeedDecrypt = 0;
inline constexpr int kSeedEncrypt = 1;

// RFC 4269's G function.
uint32_t seed_g(uint32_t x);

void seed_key_schedule(const uint8_t key[kSeedKeyLen], SeedRoundKeys* rk);

void seed_encrypt_block(const SeedRoundKeys* rk, uint8_t out[kSeedBlockLen], const uint8_t in[kSeedBlockLen]);
void seed_decrypt_block(const SeedRoundKeys* rk, uint8_t out[kSeedBlockLen], const uint8_t in[kSeedBlockLen]);

// CBC over len bytes (a multiple of 16, else nothing is written); direction kSeedEncrypt (1) or
// kSeedDecrypt (0). The caller's iv is never changed: every call starts from it. in may equal out.
void seed_cbc(const uint8_t* in, uint8_t* out, std::size_t len, const SeedRoundKeys* rk,
              const uint8_t iv[kSeedBlockLen], int direction);

// seed_cbc with round keys computed from a 16-byte key. 0 (nothing done) when an argument is
// missing or len is not a multiple of 16, else 1.
[[nodiscard]] int seed_cbc_encrypt_key(const uint8_t* in, const uint8_t* key, const uint8_t* iv, uint8_t* out, std::size_t len);
[[nodiscard]] int seed_cbc_decrypt_key(const uint8_t* in, const uint8_t* key, const uint8_t* iv, uint8_t* out, std::size_t len);

}  // namespace kv
