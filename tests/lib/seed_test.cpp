/*
 * Tests a SEED block cipher variant from kv against OpenSSL's standard SEED, which serves only as
 * a reference. Small helpers turn hex strings and counting sequences into byte vectors and wrap
 * the kv key schedule and single-block calls. Fixed vectors pin known outputs. A mirrored wrapper
 * around OpenSSL's schedule and block functions reproduces the variant, so random keys and blocks
 * can be compared one for one. A fixture shares one key, its round keys and a two-block ciphertext
 * across the CBC tests, which cover both directions, in-place buffers, bad lengths, null arguments
 * and whether the caller's IV is left unchanged.
 */
#include <gtest/gtest.h>

// Standard SEED is deprecated in OpenSSL 3; it is only the oracle here.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/seed.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kv/seed.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads hex digits two at a time and skips single spaces, so "0a 1b" gives {0x0a, 0x1b}. The loop
// stops once fewer than two characters remain, which means a trailing odd digit is dropped.
Bytes unhex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Produces 0, 1, 2, … and the cast wraps values past 255. The tests only ask for 16 bytes.
Bytes iota_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

// Every caller here passes a 16-byte key.
kv::SeedRoundKeys schedule(const Bytes& key) {
  kv::SeedRoundKeys rk;
  kv::seed_key_schedule(key.data(), &rk);
  return rk;
}

// Builds fresh round keys on each call. The kv block functions take the output before the input,
// while OpenSSL's SEED_encrypt takes the input first.
Bytes encrypt_block(const Bytes& key, const Bytes& in) {
  auto rk = schedule(key);
  Bytes out(16);
  kv::seed_encrypt_block(&rk, out.data(), in.data());
  return out;
}

Bytes decrypt_block(const Bytes& key, const Bytes& in) {
  auto rk = schedule(key);
  Bytes out(16);
  kv::seed_decrypt_block(&rk, out.data(), in.data());
  return out;
}

struct BlockVector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// The second vector's ciphertext equals the first block of SeedCbc::expected. With a zero IV and a
// zero first plaintext block, CBC reduces to a single block encryption under the key 00..0f.
TEST(SeedVariant, BlockVectors) {
  const BlockVector vectors[] = {
      {"00000000000000000000000000000000", "000102030405060708090a0b0c0d0e0f", "b16edc9fb2a924e76a9d792c694b4e64"},
      {"000102030405060708090a0b0c0d0e0f", "00000000000000000000000000000000", "f5cbc82e2ebcf3ed7b1e98f03dc98c03"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(encrypt_block(unhex(v.key), unhex(v.plain)), unhex(v.cipher)) << v.key;
    EXPECT_EQ(decrypt_block(unhex(v.key), unhex(v.cipher)), unhex(v.plain)) << v.key;
  }
}

// Uses the same all-zero key and 00..0f plaintext as the first block vector, for which the variant
// gives b16e….
TEST(SeedVariant, IsNotRfc4269Seed) {
  const Bytes key(16, 0);
  const Bytes plain = iota_bytes(16);
  const Bytes rfc = unhex("5ebac6e0054e166819aff1cc6d346cdb");
  // The oracle itself is RFC 4269 SEED ...
  SEED_KEY_SCHEDULE ks;
  SEED_set_key(key.data(), &ks);
  Bytes std_out(16);
  SEED_encrypt(plain.data(), std_out.data(), &ks);
  // ASSERT stops here, so a failing EXPECT_NE below cannot come from OpenSSL producing a different
  // value.
  ASSERT_EQ(std_out, rfc);
  // ... which the variant must not reproduce.
  EXPECT_NE(encrypt_block(key, plain), rfc);
}

TEST(SeedVariant, GMatchesTheStandardG) {
  // The standard key schedule's first round key is G(A + C - KC0) with A, C the big-endian key
  // words: with C = 0 and A = x + KC0 it hands out G(x).
  std::mt19937 rng(7);
  for (int n = 0; n < 2000; ++n) {
    // For the first 256 cases, x is n with that byte placed at byte position n % 4. For example, n
    // = 5 gives 0x500. After that, x is random.
    const uint32_t x = n < 256 ? static_cast<uint32_t>(n) << (8 * (n % 4)) : rng();
    const uint32_t a = x + 0x9e3779b9u;
    // Only key bytes 0..3 are set, so A is a big-endian word and C, like the other words, is zero.
    uint8_t key[16] = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16), static_cast<uint8_t>(a >> 8),
                       static_cast<uint8_t>(a)};
    SEED_KEY_SCHEDULE ks;
    SEED_set_key(key, &ks);
    ASSERT_EQ(kv::seed_g(x), ks.data[0]) << std::hex << x;
  }
}

// The variant is standard SEED seen through a mirror: key words byte-reversed, the two round-key
// words of each round swapped, and the data block reversed before and after.
struct MirroredStandardSeed {
  // Holds the standard schedule with the two words of each round swapped. The round-key test reads
  // it directly.
  SEED_KEY_SCHEDULE ks;

  explicit MirroredStandardSeed(const uint8_t* key) {
    uint8_t k[16];
    for (int w = 0; w < 4; ++w)
      for (int j = 0; j < 4; ++j) k[4 * w + j] = key[4 * w + 3 - j];
    SEED_set_key(k, &ks);
    // There are 16 rounds with two words each, which gives the 32 words of the schedule.
    for (int i = 0; i < 16; ++i) std::swap(ks.data[2 * i], ks.data[2 * i + 1]);
  }
  void encrypt(const uint8_t* in, uint8_t* out) const { run(in, out, true); }
  void decrypt(const uint8_t* in, uint8_t* out) const { run(in, out, false); }

 private:
  // Reverses the whole 16-byte block on the way in and again on the way out.
  void run(const uint8_t* in, uint8_t* out, bool enc) const {
    uint8_t r[16], o[16];
    std::reverse_copy(in, in + 16, r);
    if (enc) {
      SEED_encrypt(r, o, &ks);
    } else {
      SEED_decrypt(r, o, &ks);
    }
    std::reverse_copy(o, o + 16, out);
  }
};

TEST(SeedVariant, RoundKeysAreTheStandardOnesMirrored) {
  const Bytes key = iota_bytes(16);
  MirroredStandardSeed oracle(key.data());
  const auto rk = schedule(key);
  // The constructor has already swapped each pair, so i ^ 1 swaps it back. For example, rk.k[0] is
  // compared with the standard schedule's first word for the byte-reversed key.
  for (int i = 0; i < 32; ++i) EXPECT_EQ(rk.k[i], oracle.ks.data[i ^ 1]) << "word " << i;
}

TEST(SeedVariant, OracleRandomKeysAndBlocks) {
  std::mt19937_64 rng(2024);
  uint8_t key[16], in[16], ours[16], theirs[16];
  // Fills 16 bytes from two 64-bit draws, copied in host byte order.
  auto fill = [&](uint8_t* p) {
    const uint64_t lo = rng(), hi = rng();
    std::memcpy(p, &lo, 8);
    std::memcpy(p + 8, &hi, 8);
  };
  for (int n = 0; n < 100000; ++n) {
    fill(key);
    fill(in);
    kv::SeedRoundKeys rk;
    kv::seed_key_schedule(key, &rk);
    MirroredStandardSeed oracle(key);

    kv::seed_encrypt_block(&rk, ours, in);
    oracle.encrypt(in, theirs);
    ASSERT_EQ(0, std::memcmp(ours, theirs, 16)) << "encrypt, case " << n;

    // Decrypts the random input as if it were ciphertext. Encrypting that result below must give
    // the input back.
    kv::seed_decrypt_block(&rk, ours, in);
    oracle.decrypt(in, theirs);
    ASSERT_EQ(0, std::memcmp(ours, theirs, 16)) << "decrypt, case " << n;

    kv::seed_encrypt_block(&rk, theirs, ours);
    ASSERT_EQ(0, std::memcmp(theirs, in, 16)) << "round trip, case " << n;
  }
}

class SeedCbc : public ::testing::Test {
 protected:
  // The expected value is the CBC encryption of 32 zero bytes under this key with a zero IV.
  const Bytes key = iota_bytes(16);
  const Bytes zero_iv = Bytes(16, 0);
  kv::SeedRoundKeys rk = schedule(key);
  const Bytes expected =
      unhex("f5cbc82e2ebcf3ed7b1e98f03dc98c03 a6a23fa910011471eaf88c41507dd6c5");
};

TEST_F(SeedCbc, VectorBothDirections) {
  const Bytes plain(32, 0);
  // The 0xaa fill makes any byte left unwritten show up in the comparison.
  Bytes out(32, 0xaa);
  kv::seed_cbc(plain.data(), out.data(), out.size(), &rk, zero_iv.data(), kv::kSeedEncrypt);
  EXPECT_EQ(out, expected);

  Bytes back(32, 0xaa);
  kv::seed_cbc(out.data(), back.data(), back.size(), &rk, zero_iv.data(), kv::kSeedDecrypt);
  EXPECT_EQ(back, plain);

  Bytes via_key(32, 0xaa);
  // The key-taking wrappers build their own round keys. They return 1 on success and 0 when the
  // input is rejected, as the later tests check.
  EXPECT_EQ(kv::seed_cbc_encrypt_key(plain.data(), key.data(), zero_iv.data(), via_key.data(), 32), 1);
  EXPECT_EQ(via_key, expected);
  EXPECT_EQ(kv::seed_cbc_decrypt_key(expected.data(), key.data(), zero_iv.data(), via_key.data(), 32), 1);
  EXPECT_EQ(via_key, plain);
}

TEST_F(SeedCbc, InPlaceMatchesSeparateBuffers) {
  std::mt19937 rng(3);
  Bytes plain(16 * 9);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  const Bytes iv = iota_bytes(16);

  Bytes separate(plain.size());
  kv::seed_cbc(plain.data(), separate.data(), plain.size(), &rk, iv.data(), kv::kSeedEncrypt);
  Bytes buf = plain;
  // Input and output point to the same buffer, so an in-place call must produce the same output as
  // separate buffers.
  kv::seed_cbc(buf.data(), buf.data(), buf.size(), &rk, iv.data(), kv::kSeedEncrypt);
  EXPECT_EQ(buf, separate);
  kv::seed_cbc(buf.data(), buf.data(), buf.size(), &rk, iv.data(), kv::kSeedDecrypt);
  EXPECT_EQ(buf, plain);
}

TEST_F(SeedCbc, MatchesMirroredStandardCbc) {
  std::mt19937 rng(5);
  Bytes plain(16 * 20), iv(16);
  for (auto& b : plain) b = static_cast<uint8_t>(rng());
  for (auto& b : iv) b = static_cast<uint8_t>(rng());
  MirroredStandardSeed oracle(key.data());
  Bytes want(plain.size());
  uint8_t chain[16];
  std::memcpy(chain, iv.data(), 16);
  // Reference CBC: each plaintext block is XORed with the previous ciphertext (the IV for the
  // first block), then encrypted through the mirrored oracle.
  for (std::size_t off = 0; off < plain.size(); off += 16) {
    uint8_t x[16];
    for (int j = 0; j < 16; ++j) x[j] = plain[off + j] ^ chain[j];
    oracle.encrypt(x, want.data() + off);
    std::memcpy(chain, want.data() + off, 16);
  }
  // Lengths around the groups of blocks that decryption works on together.
  for (std::size_t blocks : {1, 3, 4, 5, 8, 9, 20}) {
    const std::size_t len = blocks * 16;
    Bytes got(len);
    kv::seed_cbc(plain.data(), got.data(), len, &rk, iv.data(), kv::kSeedEncrypt);
    // Comparing against a prefix of want is valid because CBC output for the first len bytes
    // depends only on those bytes and the IV.
    EXPECT_EQ(got, Bytes(want.begin(), want.begin() + static_cast<long>(len))) << blocks << " blocks";
    Bytes back(len);
    kv::seed_cbc(want.data(), back.data(), len, &rk, iv.data(), kv::kSeedDecrypt);
    EXPECT_EQ(back, Bytes(plain.begin(), plain.begin() + static_cast<long>(len))) << blocks << " blocks";
  }
}

TEST_F(SeedCbc, LengthNotMultipleOf16WritesNothing) {
  const Bytes plain(32, 0x11);
  // Zero length is included. Every length in the list must leave the whole output untouched.
  for (std::size_t len : {0, 1, 15, 17, 31}) {
    Bytes out(32, 0xaa);
    kv::seed_cbc(plain.data(), out.data(), len, &rk, zero_iv.data(), kv::kSeedEncrypt);
    EXPECT_EQ(out, Bytes(32, 0xaa)) << "length " << len;
    kv::seed_cbc(plain.data(), out.data(), len, &rk, zero_iv.data(), kv::kSeedDecrypt);
    EXPECT_EQ(out, Bytes(32, 0xaa)) << "length " << len;
  }
  Bytes out(32, 0xaa);
  EXPECT_EQ(kv::seed_cbc_encrypt_key(plain.data(), key.data(), zero_iv.data(), out.data(), 17), 0);
  EXPECT_EQ(kv::seed_cbc_decrypt_key(plain.data(), key.data(), zero_iv.data(), out.data(), 15), 0);
  EXPECT_EQ(out, Bytes(32, 0xaa));
}

TEST_F(SeedCbc, MissingArgumentsDoNothing) {
  const Bytes plain(16, 0);
  Bytes out(16, 0xaa);
  // Each call passes exactly one null pointer. The output buffer must stay untouched, and each
  // call must return 0.
  EXPECT_EQ(kv::seed_cbc_encrypt_key(nullptr, key.data(), zero_iv.data(), out.data(), 16), 0);
  EXPECT_EQ(kv::seed_cbc_encrypt_key(plain.data(), nullptr, zero_iv.data(), out.data(), 16), 0);
  EXPECT_EQ(kv::seed_cbc_encrypt_key(plain.data(), key.data(), nullptr, out.data(), 16), 0);
  EXPECT_EQ(kv::seed_cbc_decrypt_key(plain.data(), key.data(), zero_iv.data(), nullptr, 16), 0);
  EXPECT_EQ(out, Bytes(16, 0xaa));
}

TEST_F(SeedCbc, EveryCallStartsFromTheCallersVector) {
  const Bytes iv = unhex("0f0e0d0c0b0a09080706050403020100");
  Bytes iv_copy = iv;
  const Bytes plain(48, 0x5a);
  Bytes first(48), second(48);
  kv::seed_cbc(plain.data(), first.data(), 48, &rk, iv_copy.data(), kv::kSeedEncrypt);
  // The IV buffer must not be changed, so it can be reused as it is for the next call.
  EXPECT_EQ(iv_copy, iv);
  kv::seed_cbc(plain.data(), second.data(), 48, &rk, iv_copy.data(), kv::kSeedEncrypt);
  // Identical output shows that no chaining state is carried from the first call into the second.
  EXPECT_EQ(first, second);
  kv::seed_cbc(first.data(), second.data(), 48, &rk, iv_copy.data(), kv::kSeedDecrypt);
  EXPECT_EQ(second, plain);
  // The key-taking wrapper, given the same IV, must match the output of the round-key path.
  EXPECT_EQ(kv::seed_cbc_encrypt_key(plain.data(), key.data(), iv_copy.data(), second.data(), 48), 1);
  EXPECT_EQ(second, first);
  EXPECT_EQ(iv_copy, iv);
}

}  // namespace
