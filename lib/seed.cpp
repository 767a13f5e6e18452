#include "kv/seed.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include <string.h>  // explicit_bzero

namespace kv {

namespace {

// RFC 4269 S-boxes.
constexpr uint8_t kS1[256] = {
    0xa9, 0x85, 0xd6, 0xd3, 0x54, 0x1d, 0xac, 0x25, 0x5d, 0x43, 0x18, 0x1e, 0x51, 0xfc, 0xca, 0x63,
    0x28, 0x44, 0x20, 0x9d, 0xe0, 0xe2, 0xc8, 0x17, 0xa5, 0x8f, 0x03, 0x7b, 0xbb, 0x13, 0xd2, 0xee,
    0x70, 0x8c, 0x3f, 0xa8, 0x32, 0xdd, 0xf6, 0x74, 0xec, 0x95, 0x0b, 0x57, 0x5c, 0x5b, 0xbd, 0x01,
    0x24, 0x1c, 0x73, 0x98, 0x10, 0xcc, 0xf2, 0xd9, 0x2c, 0xe7, 0x72, 0x83, 0x9b, 0xd1, 0x86, 0xc9,
    0x60, 0x50, 0xa3, 0xeb, 0x0d, 0xb6, 0x9e, 0x4f, 0xb7, 0x5a, 0xc6, 0x78, 0xa6, 0x12, 0xaf, 0xd5,
    0x61, 0xc3, 0xb4, 0x41, 0x52, 0x7d, 0x8d, 0x08, 0x1f, 0x99, 0x00, 0x19, 0x04, 0x53, 0xf7, 0xe1,
    0xfd, 0x76, 0x2f, 0x27, 0xb0, 0x8b, 0x0e, 0xab, 0xa2, 0x6e, 0x93, 0x4d, 0x69, 0x7c, 0x09, 0x0a,
    0xbf, 0xef, 0xf3, 0xc5, 0x87, 0x14, 0xfe, 0x64, 0xde, 0x2e, 0x4b, 0x1a, 0x06, 0x21, 0x6b, 0x66,
    0x02, 0xf5, 0x92, 0x8a, 0x0c, 0xb3, 0x7e, 0xd0, 0x7a, 0x47, 0x96, 0xe5, 0x26, 0x80, 0xad, 0xdf,
    0xa1, 0x30, 0x37, 0xae, 0x36, 0x15, 0x22, 0x38, 0xf4, 0xa7, 0x45, 0x4c, 0x81, 0xe9, 0x84, 0x97,
    0x35, 0xcb, 0xce, 0x3c, 0x71, 0x11, 0xc7, 0x89, 0x75, 0xfb, 0xda, 0xf8, 0x94, 0x59, 0x82, 0xc4,
    0xff, 0x49, 0x39, 0x67, 0xc0, 0xcf, 0xd7, 0xb8, 0x0f, 0x8e, 0x42, 0x23, 0x91, 0x6c, 0xdb, 0xa4,
    0x34, 0xf1, 0x48, 0xc2, 0x6f, 0x3d, 0x2d, 0x40, 0xbe, 0x3e, 0xbc, 0xc1, 0xaa, 0xba, 0x4e, 0x55,
    0x3b, 0xdc, 0x68, 0x7f, 0x9c, 0xd8, 0x4a, 0x56, 0x77, 0xa0, 0xed, 0x46, 0xb5, 0x2b, 0x65, 0xfa,
    0xe3, 0xb9, 0xb1, 0x9f, 0x5e, 0xf9, 0xe6, 0xb2, 0x31, 0xea, 0x6d, 0x5f, 0xe4, 0xf0, 0xcd, 0x88,
    0x16, 0x3a, 0x58, 0xd4, 0x62, 0x29, 0x07, 0x33, 0xe8, 0x1b, 0x05, 0x79, 0x90, 0x6a, 0x2a, 0x9a,
};

constexpr uint8_t kS2[256] = {
    0x38, 0xe8, 0x2d, 0xa6, 0xcf, 0xde, 0xb3, 0xb8, 0xaf, 0x60, 0x55, 0xc7, 0x44, 0x6f, 0x6b, 0x5b,
    0xc3, 0x62, 0x33, 0xb5, 0x29, 0xa0, 0xe2, 0xa7, 0xd3, 0x91, 0x11, 0x06, 0x1c, 0xbc, 0x36, 0x4b,
    0xef, 0x88, 0x6c, 0xa8, 0x17, 0xc4, 0x16, 0xf4, 0xc2, 0x45, 0xe1, 0xd6, 0x3f, 0x3d, 0x8e, 0x98,
    0x28, 0x4e, 0xf6, 0x3e, 0xa5, 0xf9, 0x0d, 0xdf, 0xd8, 0x2b, 0x66, 0x7a, 0x27, 0x2f, 0xf1, 0x72,
    0x42, 0xd4, 0x41, 0xc0, 0x73, 0x67, 0xac, 0x8b, 0xf7, 0xad, 0x80, 0x1f, 0xca, 0x2c, 0xaa, 0x34,
    0xd2, 0x0b, 0xee, 0xe9, 0x5d, 0x94, 0x18, 0xf8, 0x57, 0xae, 0x08, 0xc5, 0x13, 0xcd, 0x86, 0xb9,
    0xff, 0x7d, 0xc1, 0x31, 0xf5, 0x8a, 0x6a, 0xb1, 0xd1, 0x20, 0xd7, 0x02, 0x22, 0x04, 0x68, 0x71,
    0x07, 0xdb, 0x9d, 0x99, 0x61, 0xbe, 0xe6, 0x59, 0xdd, 0x51, 0x90, 0xdc, 0x9a, 0xa3, 0xab, 0xd0,
    0x81, 0x0f, 0x47, 0x1a, 0xe3, 0xec, 0x8d, 0xbf, 0x96, 0x7b, 0x5c, 0xa2, 0xa1, 0x63, 0x23, 0x4d,
    0xc8, 0x9e, 0x9c, 0x3a, 0x0c, 0x2e, 0xba, 0x6e, 0x9f, 0x5a, 0xf2, 0x92, 0xf3, 0x49, 0x78, 0xcc,
    0x15, 0xfb, 0x70, 0x75, 0x7f, 0x35, 0x10, 0x03, 0x64, 0x6d, 0xc6, 0x74, 0xd5, 0xb4, 0xea, 0x09,
    0x76, 0x19, 0xfe, 0x40, 0x12, 0xe0, 0xbd, 0x05, 0xfa, 0x01, 0xf0, 0x2a, 0x5e, 0xa9, 0x56, 0x43,
    0x85, 0x14, 0x89, 0x9b, 0xb0, 0xe5, 0x48, 0x79, 0x97, 0xfc, 0x1e, 0x82, 0x21, 0x8c, 0x1b, 0x5f,
    0x77, 0x54, 0xb2, 0x1d, 0x25, 0x4f, 0x00, 0x46, 0xed, 0x58, 0x52, 0xeb, 0x7e, 0xda, 0xc9, 0xfd,
    0x30, 0x95, 0x65, 0x3c, 0xb6, 0xe4, 0xbb, 0x7c, 0x0e, 0x50, 0x39, 0x26, 0x32, 0x84, 0x69, 0x93,
    0x37, 0xe7, 0x24, 0xa4, 0xcb, 0x53, 0x0a, 0x87, 0xd9, 0x4c, 0x83, 0x8f, 0xce, 0x3b, 0x4a, 0xb7,
};

constexpr uint32_t kKC[16] = {
    0x9e3779b9u, 0x3c6ef373u, 0x78dde6e6u, 0xf1bbcdccu, 0xe3779b99u, 0xc6ef3733u, 0x8dde6e67u, 0x1bbcdccfu,
    0x3779b99eu, 0x6ef3733cu, 0xdde6e678u, 0xbbcdccf1u, 0x779b99e3u, 0xef3733c6u, 0xde6e678du, 0xbcdccf1bu,
};

// G folded into four tables: SSj[b] is byte position j's S-box output spread over the four result
// bytes with the rotated masks, so G(x) = SS0[x0] ^ SS1[x1] ^ SS2[x2] ^ SS3[x3].
using GTable = std::array<uint32_t, 256>;

constexpr GTable make_ss(const uint8_t (&sbox)[256], int first_mask) {
  constexpr uint8_t masks[4] = {0xfc, 0xf3, 0xcf, 0x3f};
  GTable t{};
  for (int b = 0; b < 256; ++b) {
    uint32_t y = sbox[b];
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) v |= (y & masks[(first_mask + j) & 3]) << (8 * j);
    t[static_cast<std::size_t>(b)] = v;
  }
  return t;
}

alignas(64) constexpr GTable kSS0 = make_ss(kS1, 0);
alignas(64) constexpr GTable kSS1 = make_ss(kS2, 1);
alignas(64) constexpr GTable kSS2 = make_ss(kS1, 2);
alignas(64) constexpr GTable kSS3 = make_ss(kS2, 3);

inline uint32_t g(uint32_t x) {
  return kSS0[x & 0xff] ^ kSS1[(x >> 8) & 0xff] ^ kSS2[(x >> 16) & 0xff] ^ kSS3[x >> 24];
}

// Words are little-endian in memory whatever the host's order.
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

struct Block {
  uint32_t a0, a1, b0, b1;
};

inline Block load_block(const uint8_t* in) {
  return {load_le32(in), load_le32(in + 4), load_le32(in + 8), load_le32(in + 12)};
}

// Output order: B in bytes 0-7, A in bytes 8-15.
inline void store_block(uint8_t* out, const Block& s) {
  store_le32(out, s.b0);
  store_le32(out + 4, s.b1);
  store_le32(out + 8, s.a0);
  store_le32(out + 12, s.a1);
}

// N blocks' state, worked on together (N > 1 lets the CPU overlap independent blocks).
template <int N>
struct Lanes {
  uint32_t a0[N], a1[N], b0[N], b1[N];
  uint32_t gin[N];  // C ^ D of the coming round
};

// Forced inline: a call would pass the block through memory on the CBC chain.
#define KV_SEED_INLINE [[gnu::always_inline]] inline

// The round function F of a round-key pair (k0, k1) and a half (h0, h1): with C = h0 ^ k0 and
// D = h1 ^ k1, X = G(C ^ D), Y = G(D + X), Z = G(X + Y), and the result is (Z, Z + Y). The caller
// hands in C ^ D (see one_round) and D.
KV_SEED_INLINE void seed_round_f(uint32_t c_xor_d, uint32_t d, uint32_t& z, uint32_t& z_plus_y) {
  const uint32_t x = g(c_xor_d);
  const uint32_t y = g(d + x);
  z = g(x + y);
  z_plus_y = z + y;
}

// Round R (0..15) of N blocks: F of one half H is XORed into the other half X; even rounds H = A,
// X = B, odd rounds the reverse. Encryption takes the round keys in order, decryption in reverse.
//
// F's C ^ D for the next round is (x0 ^ x1 ^ k0' ^ k1') ^ (Z ^ (Z + Y)), since that round's H is
// this round's X: the first part is ready before Z, which keeps one XOR off the chain of dependent
// steps that bounds CBC encryption.
template <bool Encrypt, int N, int R>
KV_SEED_INLINE void one_round(const uint32_t* k, Lanes<N>& s) {
  constexpr int kr = Encrypt ? R : 15 - R;
  uint32_t* h1 = R % 2 == 0 ? s.a1 : s.b1;
  uint32_t* x0 = R % 2 == 0 ? s.b0 : s.a0;
  uint32_t* x1 = R % 2 == 0 ? s.b1 : s.a1;
  uint32_t knext = 0;
  if constexpr (R < 15) {
    constexpr int kn = Encrypt ? R + 1 : 14 - R;
    knext = k[2 * kn] ^ k[2 * kn + 1];
  }
  for (int j = 0; j < N; ++j) {
    uint32_t f0, f1;
    seed_round_f(s.gin[j], h1[j] ^ k[2 * kr + 1], f0, f1);
    const uint32_t base = x0[j] ^ x1[j] ^ knext;
    x0[j] ^= f0;
    x1[j] ^= f1;
    s.gin[j] = base ^ (f0 ^ f1);
  }
}

template <bool Encrypt, int N, int... R>
KV_SEED_INLINE void all_rounds(const uint32_t* k, Lanes<N>& s, std::integer_sequence<int, R...>) {
  (one_round<Encrypt, N, R>(k, s), ...);
}

template <bool Encrypt, int N>
KV_SEED_INLINE void rounds(const uint32_t* k, Block* blocks) {
  Lanes<N> s;
  const int k0 = Encrypt ? 0 : 15;
  for (int j = 0; j < N; ++j) {
    s.a0[j] = blocks[j].a0;
    s.a1[j] = blocks[j].a1;
    s.b0[j] = blocks[j].b0;
    s.b1[j] = blocks[j].b1;
    s.gin[j] = s.a0[j] ^ s.a1[j] ^ k[2 * k0] ^ k[2 * k0 + 1];
  }
  all_rounds<Encrypt, N>(k, s, std::make_integer_sequence<int, 16>{});
  for (int j = 0; j < N; ++j) blocks[j] = {s.a0[j], s.a1[j], s.b0[j], s.b1[j]};
}

}  // namespace

uint32_t seed_g(uint32_t x) { return g(x); }

void seed_key_schedule(const uint8_t key[kSeedKeyLen], SeedRoundKeys* rk) {
  uint32_t a = load_le32(key), b = load_le32(key + 4), c = load_le32(key + 8), d = load_le32(key + 12);
  for (int i = 0; i < 16; ++i) {
    rk->k[2 * i] = g(a + c - kKC[i]);
    rk->k[2 * i + 1] = g(b - d + kKC[i]);
    if (i % 2 == 0) {  // A||B rotated right by 8
      const uint32_t t = a;
      a = (a >> 8) | (b << 24);
      b = (b >> 8) | (t << 24);
    } else {  // C||D rotated left by 8
      const uint32_t t = c;
      c = (c << 8) | (d >> 24);
      d = (d << 8) | (t >> 24);
    }
  }
}

void seed_encrypt_block(const SeedRoundKeys* rk, uint8_t out[kSeedBlockLen], const uint8_t in[kSeedBlockLen]) {
  Block s = load_block(in);
  rounds<true, 1>(rk->k, &s);
  store_block(out, s);
}

void seed_decrypt_block(const SeedRoundKeys* rk, uint8_t out[kSeedBlockLen], const uint8_t in[kSeedBlockLen]) {
  Block s = load_block(in);
  rounds<false, 1>(rk->k, &s);
  store_block(out, s);
}

void seed_cbc(const uint8_t* in, uint8_t* out, std::size_t len, const SeedRoundKeys* rk,
              const uint8_t iv[kSeedBlockLen], int direction) {
  if (len == 0 || len % kSeedBlockLen != 0) return;
  const uint32_t* k = rk->k;
  // Chaining block kept as words in memory order (bytes 0-3, 4-7, 8-11, 12-15).
  uint32_t v0 = load_le32(iv), v1 = load_le32(iv + 4), v2 = load_le32(iv + 8), v3 = load_le32(iv + 12);
  if (direction == kSeedEncrypt) {
    for (std::size_t off = 0; off < len; off += kSeedBlockLen) {
      Block s = load_block(in + off);
      s.a0 ^= v0;
      s.a1 ^= v1;
      s.b0 ^= v2;
      s.b1 ^= v3;
      rounds<true, 1>(k, &s);
      store_block(out + off, s);
      v0 = s.b0;
      v1 = s.b1;
      v2 = s.a0;
      v3 = s.a1;
    }
  } else {
    // Decryption does not chain through the cipher, so blocks are deciphered in groups.
    constexpr std::size_t kGroup = 4;
    std::size_t off = 0;
    auto finish = [&](const Block& plain, const Block& cipher, std::size_t at) {
      // plain's memory order is b0 b1 a0 a1.
      const Block p{plain.a0 ^ v2, plain.a1 ^ v3, plain.b0 ^ v0, plain.b1 ^ v1};
      store_block(out + at, p);
      v0 = cipher.a0;
      v1 = cipher.a1;
      v2 = cipher.b0;
      v3 = cipher.b1;
    };
    for (; len - off >= kGroup * kSeedBlockLen; off += kGroup * kSeedBlockLen) {
      Block cipher[kGroup], s[kGroup];  // cipher saved before out (which may be in) is written
      for (std::size_t j = 0; j < kGroup; ++j) s[j] = cipher[j] = load_block(in + off + j * kSeedBlockLen);
      rounds<false, kGroup>(k, s);
      for (std::size_t j = 0; j < kGroup; ++j) finish(s[j], cipher[j], off + j * kSeedBlockLen);
    }
    for (; off < len; off += kSeedBlockLen) {
      const Block cipher = load_block(in + off);
      Block s = cipher;
      rounds<false, 1>(k, &s);
      finish(s, cipher, off);
    }
  }
}

namespace {

int cbc_with_key(const uint8_t* in, const uint8_t* key, const uint8_t* iv, uint8_t* out, std::size_t len,
                 int direction) {
  if (in == nullptr || key == nullptr || iv == nullptr || out == nullptr || len % kSeedBlockLen != 0) return 0;
  SeedRoundKeys rk;
  seed_key_schedule(key, &rk);
  seed_cbc(in, out, len, &rk, iv, direction);
  explicit_bzero(&rk, sizeof rk);
  return 1;
}

}  // namespace

int seed_cbc_encrypt_key(const uint8_t* in, const uint8_t* key, const uint8_t* iv, uint8_t* out, std::size_t len) {
  return cbc_with_key(in, key, iv, out, len, kSeedEncrypt);
}

int seed_cbc_decrypt_key(const uint8_t* in, const uint8_t* key, const uint8_t* iv, uint8_t* out, std::size_t len) {
  return cbc_with_key(in, key, iv, out, len, kSeedDecrypt);
}

}  // namespace kv
