/*
 * Checks kv's SHA-1 against fixed known digests and against OpenSSL's SHA1. The inputs cover
 * lengths around the 64-byte block and its padding edges, random inputs, and the same bytes fed to
 * sha1_update in pieces. Each parameterized test runs twice: once with the portable compression
 * forced, and once on the SHA-instruction path, which is skipped when the CPU lacks it. TearDown
 * clears the forced setting so later tests see the default choice. Both digest helpers render the
 * 20 bytes through hex, so results compare as plain strings.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kv/sha1.h"

namespace {

// Lower-case hex, high nibble first: byte 0xA9 becomes "a9", so a 20-byte digest gives 40
// characters.
std::string hex(const uint8_t* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

std::string our_sha1(const void* data, std::size_t len) {
  uint8_t out[20];
  kv::sha1_digest(data, out, len);
  return hex(out, 20);
}

std::string openssl_sha1(const void* data, std::size_t len) {
  uint8_t out[20];
  SHA1(static_cast<const unsigned char*>(data), len, out);
  return hex(out, 20);
}

// Each test runs on both compression functions; the SHA-instruction one only where the CPU has it.
class Sha1Path : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !kv::detail::sha1_shani_supported()) GTEST_SKIP() << "CPU has no SHA instructions";
    // A false parameter forces portable and a true one unforces it; the assert then proves
    // dispatch really took the wanted path, so a test cannot pass on the other one.
    kv::detail::sha1_force_portable(!GetParam());
    ASSERT_EQ(kv::detail::sha1_using_shani(), GetParam());
  }
  void TearDown() override { kv::detail::sha1_force_portable(false); }
};

TEST_P(Sha1Path, StandardVectors) {
  EXPECT_EQ(our_sha1("abc", 3), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const char* two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  // At 56 bytes the 0x80 byte plus the 8-byte length no longer fit the first block (56+1+8 = 65),
  // so padding needs a second block.
  ASSERT_EQ(std::strlen(two), 56u);
  EXPECT_EQ(our_sha1(two, 56), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  std::vector<uint8_t> million(1000000, 'a');
  // One million bytes is exactly 15625 blocks, so this runs many compressions with no partial
  // block.
  EXPECT_EQ(our_sha1(million.data(), million.size()), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
  EXPECT_EQ(our_sha1("", 0), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

TEST_P(Sha1Path, PaddingBoundaries) {
  std::vector<uint8_t> buf(119);
  // Varying bytes (i*7+3, wrapping at 256) make any misplaced or dropped byte change the digest.
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 7 + 3);
  // 55 is the longest length whose padding fits one block, 56 and 57 need two, 63/64/65 straddle a
  // block end, and 119 (55+64) is the longest that fits two.
  for (std::size_t len : {0, 1, 55, 56, 57, 63, 64, 65, 119}) {
    EXPECT_EQ(our_sha1(buf.data(), len), openssl_sha1(buf.data(), len)) << "length " << len;
  }
}

TEST_P(Sha1Path, SplitUpdatesMatchOneShotAndLeaveInputAlone) {
  std::vector<uint8_t> buf(200);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(255 - i);
  const std::vector<uint8_t> copy = buf;

  uint8_t whole[20];
  kv::sha1_digest(buf.data(), whole, buf.size());
  // Hashing must leave the caller's buffer unchanged.
  EXPECT_EQ(buf, copy);
  EXPECT_EQ(hex(whole, 20), openssl_sha1(copy.data(), copy.size()));

  kv::Sha1Context ctx;
  kv::sha1_init(&ctx);
  // Pieces of 1 and 63 bytes together fill exactly one block; the 136-byte piece (2*64+8) then
  // leaves 8 bytes buffered for final.
  kv::sha1_update(&ctx, buf.data(), 1);
  kv::sha1_update(&ctx, buf.data() + 1, 63);
  kv::sha1_update(&ctx, buf.data() + 64, 136);
  uint8_t pieces[20];
  kv::sha1_final(pieces, &ctx);
  EXPECT_EQ(buf, copy);
  EXPECT_EQ(hex(pieces, 20), hex(whole, 20));

  // final wipes the context.
  const kv::Sha1Context zero{};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

TEST_P(Sha1Path, RandomInputsMatchOpenSsl) {
  // A different seed per path gives each run other inputs, while each run stays repeatable.
  std::mt19937 rng(GetParam() ? 11 : 12);
  std::uniform_int_distribution<int> len_dist(0, 2048);
  std::uniform_int_distribution<int> byte_dist(0, 255);
  for (int n = 0; n < 1000; ++n) {
    std::vector<uint8_t> buf(static_cast<std::size_t>(len_dist(rng)));
    for (auto& b : buf) b = static_cast<uint8_t>(byte_dist(rng));
    ASSERT_EQ(our_sha1(buf.data(), buf.size()), openssl_sha1(buf.data(), buf.size())) << "length " << buf.size();

    // The same bytes in random pieces.
    kv::Sha1Context ctx;
    kv::sha1_init(&ctx);
    std::size_t off = 0;
    while (off < buf.size()) {
      // Pieces of 1 to 150 bytes, cut to what remains; an empty buffer makes no update call at
      // all, only init and final.
      std::size_t piece = std::min<std::size_t>(buf.size() - off, static_cast<std::size_t>(len_dist(rng) % 150 + 1));
      kv::sha1_update(&ctx, buf.data() + off, piece);
      off += piece;
    }
    uint8_t out[20];
    kv::sha1_final(out, &ctx);
    ASSERT_EQ(hex(out, 20), openssl_sha1(buf.data(), buf.size())) << "pieces, length " << buf.size();
  }
}

// Names the instances Portable and ShaInstructions instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(Paths, Sha1Path, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("ShaInstructions") : std::string("Portable");
                         });

}  // namespace

TEST(Sha1Hex, FingerprintIsTheDigestInLowerCaseHex) {
  EXPECT_EQ(kv::sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(kv::sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}
