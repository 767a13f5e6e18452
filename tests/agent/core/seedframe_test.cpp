/*
 * Tests for loading the console transport key file and for the SEED framing built on it. Each
 * fixture test activates a fresh fixture root, writes the key file at its conf path with a chosen
 * mode and contents, and checks the loader's return value, errno and reason text. The last fixture
 * test loads the key through the installation root, then enciphers and deciphers a frame with it.
 * Teardown clears the loaded transport key so that no test sees another's key.
 */
#include "core/seedframe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fixture_root.h"
#include "kv/reza.h"
#include "kv/seed.h"

namespace kv {
namespace {

// Covers the accepted syntax: a comment line, a blank line, and a name followed by hex either
// after a space or after " = ", in lower and upper case.
const char kGoodFile[] =
    "# console transport key\n"
    "SEED_KEY 000102030405060708090a0b0c0d0e0f\n"
    "\n"
    "SEED_IV = F0E1D2C3B4A5968778695A4B3C2D1E0F\n";

class SeedKeyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    root_.activate();
    path_ = root_.kv_path("conf", kSeedKeyFileName);
  }
  // Without this, a key loaded by one test would still be ready in the next.
  void TearDown() override { seed_transport_clear(); }

  test::FixtureRoot root_;
  std::string path_;
};

TEST_F(SeedKeyFile, LoadsKeyAndVector) {
  test::write_file(path_, kGoodFile, 0600);
  SeedTransportKey k{};
  // Starting from a non-empty reason shows that a successful load empties it.
  std::string why = "stale";
  ASSERT_EQ(load_seed_transport_key(path_, k, why), 0) << why;
  EXPECT_TRUE(why.empty());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(k.key[i], i);
  EXPECT_EQ(k.iv[0], 0xf0);
  EXPECT_EQ(k.iv[15], 0x0f);
}

TEST_F(SeedKeyFile, RefusesLooseModes) {
  // Each of these modes has a group or other permission bit, and each is refused with EPERM; the
  // owner-only read mode 0400 at the end is accepted.
  for (mode_t mode : {0640, 0604, 0620, 0644, 0660}) {
    test::write_file(path_, kGoodFile, mode);
    SeedTransportKey k{};
    std::string why;
    EXPECT_EQ(load_seed_transport_key(path_, k, why), -1) << std::oct << mode;
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(why.find(path_), std::string::npos) << why;
    EXPECT_NE(why.find("0600"), std::string::npos) << why;
  }
  test::write_file(path_, kGoodFile, 0400);
  SeedTransportKey k{};
  std::string why;
  EXPECT_EQ(load_seed_transport_key(path_, k, why), 0) << why;
}

TEST_F(SeedKeyFile, RefusesMissingFileAndLinks) {
  SeedTransportKey k{};
  std::string why;
  EXPECT_EQ(load_seed_transport_key(path_, k, why), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(why.find(path_), std::string::npos) << why;

  std::string target = root_.kv_path("etc", "real.key");
  test::write_file(target, kGoodFile, 0600);
  // A symlink at the key path is refused with ELOOP even though its target is a valid 0600 file.
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  EXPECT_EQ(load_seed_transport_key(path_, k, why), -1);
  EXPECT_EQ(errno, ELOOP);

  ::unlink(path_.c_str());
  // A directory at the key path also fails; only the -1 result is checked here.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  EXPECT_EQ(load_seed_transport_key(path_, k, why), -1);
}

TEST_F(SeedKeyFile, RefusesBadContents) {
  struct Case {
    const char* text;
    const char* says;
  };
  // Each text is refused with a reason containing its phrase: a missing name, 30 or 34 hex digits,
  // a non-hex 'g', a repeated name, and an unknown name.
  const Case cases[] = {
      {"SEED_KEY 000102030405060708090a0b0c0d0e0f\n", "SEED_IV is missing"},
      {"SEED_IV 000102030405060708090a0b0c0d0e0f\n", "SEED_KEY is missing"},
      {"", "SEED_KEY is missing"},
      {"SEED_KEY 000102030405060708090a0b0c0d0e\nSEED_IV 000102030405060708090a0b0c0d0e0f\n", "32 hexadecimal"},
      {"SEED_KEY 000102030405060708090a0b0c0d0e0g\nSEED_IV 000102030405060708090a0b0c0d0e0f\n", "32 hexadecimal"},
      {"SEED_KEY 000102030405060708090a0b0c0d0e0f00\nSEED_IV 000102030405060708090a0b0c0d0e0f\n", "32 hexadecimal"},
      {"SEED_KEY 000102030405060708090a0b0c0d0e0f\nSEED_KEY 000102030405060708090a0b0c0d0e0f\n", "twice"},
      {"SEED_KEY 000102030405060708090a0b0c0d0e0f\nSEED_VI 000102030405060708090a0b0c0d0e0f\n", "unknown key"},
  };
  for (const Case& c : cases) {
    test::write_file(path_, c.text, 0600);
    SeedTransportKey k{};
    std::string why;
    EXPECT_EQ(load_seed_transport_key(path_, k, why), -1) << c.text;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

TEST_F(SeedKeyFile, SetupFromTheInstallationRoot) {
  ASSERT_EQ(reza_get_root(), 1);
  EXPECT_EQ(seed_key_path(), path_);
  std::string why;
  // With no key file present, setup returns 0 and the transport stays not ready, but the reason
  // names the file.
  EXPECT_EQ(seed_transport_setup_from_root(why), 0);
  EXPECT_FALSE(seed_transport_ready());
  EXPECT_NE(why.find("kvseed.key"), std::string::npos) << why;

  test::write_file(path_, kGoodFile, 0600);
  ASSERT_EQ(seed_transport_setup_from_root(why), 1) << why;
  EXPECT_TRUE(seed_transport_ready());

  // The framing enciphers with exactly that key and vector.
  const uint8_t plain[5] = {'h', 'e', 'l', 'l', 'o'};
  // The 0xee byte checks that enciphering appends: 5 plain bytes are padded to one 16-byte block,
  // giving 1 + 16 = 17 bytes.
  std::vector<uint8_t> out = {0xee};
  ASSERT_EQ(seed_encipher_append(plain, out), 0);
  ASSERT_EQ(out.size(), 17u);
  uint8_t want[16] = {'h', 'e', 'l', 'l', 'o'};
  uint8_t key[16], iv[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
  const uint8_t ivs[16] = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87,
                           0x78, 0x69, 0x5a, 0x4b, 0x3c, 0x2d, 0x1e, 0x0f};
  std::memcpy(iv, ivs, 16);
  ASSERT_EQ(seed_cbc_encrypt_key(want, key, iv, want, 16), 1);
  EXPECT_EQ(std::memcmp(out.data() + 1, want, 16), 0);
  EXPECT_EQ(out[0], 0xee);

  std::span<uint8_t> block(out.data() + 1, 16);
  ASSERT_EQ(seed_decipher_in_place(block), 0);
  EXPECT_EQ(std::memcmp(block.data(), plain, 5), 0);
  // 15 bytes is not a whole block, so deciphering is refused with EINVAL.
  std::span<uint8_t> odd(out.data(), 15);
  EXPECT_EQ(seed_decipher_in_place(odd), -1);
  EXPECT_EQ(errno, EINVAL);

  seed_transport_clear();
  // Once the key is cleared, enciphering fails with ENOKEY.
  EXPECT_EQ(seed_encipher_append(plain, out), -1);
  EXPECT_EQ(errno, ENOKEY);
}

TEST(SeedFrame, PaddedLengths) {
  // Lengths round up to a multiple of 16: 0 stays 0, 17 becomes 32, and 8191 becomes 8192.
  EXPECT_EQ(seed_padded_length(0), 0u);
  EXPECT_EQ(seed_padded_length(1), 16u);
  EXPECT_EQ(seed_padded_length(16), 16u);
  EXPECT_EQ(seed_padded_length(17), 32u);
  EXPECT_EQ(seed_padded_length(8191), 8192u);
}

}  // namespace
}  // namespace kv
