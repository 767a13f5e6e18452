/*
 * Checks password tokens against layouts rebuilt in the test. A SHA-1 digest of the name and
 * password, padded with 0xFF, gives a SEED-CBC key and vector, and these encrypt a 32-byte block
 * made of an 8-byte value field and a 24-byte name field. The helpers rebuild the digest and open
 * or seal tokens without the library's own derivation, so every byte the library writes can be
 * compared. pwtoken_verify must return 1 on a match, 0 on a mismatch and -1 on bad arguments.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "kv/errors.h"
#include "kv/pwtoken.h"
#include "kv/seed.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Key material built independently: name (24 max) + password (128 max), 0xFF up to padded_len.
Bytes expected_digest(const std::string& name, const std::string& password, std::size_t padded_len) {
  // The name and password are joined with no separator, so the cuts at 24 and 128 characters are
  // the only bounds in the key material.
  std::string text = name.substr(0, 24) + password.substr(0, 128);
  Bytes material(text.begin(), text.end());
  // padded_len must leave room for at least one 0xFF byte, so a length that is already a multiple
  // of 32 still moves up to the next one.
  EXPECT_LT(material.size(), padded_len);
  material.resize(padded_len, 0xff);
  Bytes d(20);
  // The digest is 20 bytes, the size derive asks the library for.
  SHA1(material.data(), material.size(), d.data());
  return d;
}

Bytes derive(const char* name, const char* password) {
  Bytes d(20, 0);
  // With exactly 20 bytes of room the library returns the digest length, 20.
  EXPECT_EQ(kv::pwtoken_derive_key(name, password, d.data(), d.size()), 20);
  return d;
}

Bytes make(const char* name, const char* password, const uint8_t* value = nullptr, std::size_t value_len = 0) {
  // The buffer has 13 spare zero bytes past the 32-byte token, so a write beyond 32 bytes shows up
  // in the check below.
  Bytes t(45, 0);
  EXPECT_EQ(kv::pwtoken_make(name, password, value, value_len, t.data(), t.size()), 1);
  EXPECT_EQ(Bytes(t.begin() + 32, t.end()), Bytes(13, 0)) << "only 32 bytes are written";
  t.resize(32);
  return t;
}

// Decrypts a token with the key and vector taken from the digest.
Bytes open_token(const Bytes& token, const Bytes& digest) {
  Bytes plain(32);
  // The key comes from the start of the digest and the vector from byte 4 on, so the two overlap.
  // 32 bytes are two 16-byte cipher blocks.
  EXPECT_EQ(kv::seed_cbc_decrypt_key(token.data(), digest.data(), digest.data() + 4, plain.data(), 32), 1);
  return plain;
}

Bytes seal(const Bytes& plain, const Bytes& digest) {
  Bytes token(32);
  EXPECT_EQ(kv::seed_cbc_encrypt_key(plain.data(), digest.data(), digest.data() + 4, token.data(), 32), 1);
  return token;
}

struct DeriveCase {
  std::string name;
  std::string password;
  std::size_t padded;
};

TEST(PwToken, DerivationPadding) {
  const std::string n5 = "alice";
  const std::string n30(30, 'n');  // only 24 count
  // padded is the smallest multiple of 32 above name plus password: 5 + 27 = 32 is not below 32,
  // so it pads to 64.
  const DeriveCase cases[] = {
      {"", "", 32},
      {n5, "", 32},
      {n5, std::string(26, 'p'), 32},   // 31 characters
      {n5, std::string(27, 'p'), 64},   // 32
      {n5, std::string(58, 'p'), 64},   // 63
      {n5, std::string(59, 'p'), 96},   // 64
      {n5, std::string(90, 'p'), 96},   // 95
      {n5, std::string(91, 'p'), 128},  // 96
      {n5, std::string(122, 'p'), 128}, // 127
      {n5, std::string(123, 'p'), 160}, // 128
      {n30, std::string(200, 'p'), 160},  // 24 + 128 = 152
  };
  for (const auto& c : cases) {
    EXPECT_EQ(derive(c.name.c_str(), c.password.c_str()), expected_digest(c.name, c.password, c.padded))
        << c.name.size() << "+" << c.password.size();
  }
  // A null password derives the same key as an empty one.
  EXPECT_EQ(derive("alice", nullptr), derive("alice", ""));
}

TEST(PwToken, DeriveRejectsMissingArgumentsAndShortOutput) {
  Bytes d(20, 0xaa);
  errno = 0;
  EXPECT_EQ(kv::pwtoken_derive_key(nullptr, "pw", d.data(), 20), -1);
  EXPECT_EQ(errno, kv::lerr::kNullPointer);
  EXPECT_EQ(kv::pwtoken_derive_key("bob", "pw", nullptr, 20), -1);
  EXPECT_EQ(kv::pwtoken_derive_key("bob", "pw", d.data(), 19), -1);
  // A refused call writes nothing: the 0xAA fill survives a null name, a null output and room for
  // only 19 bytes.
  EXPECT_EQ(d, Bytes(20, 0xaa));
}

TEST(PwToken, PlainBlockLayout) {
  const Bytes token = make("operator1", "S3cret!pw");
  const Bytes plain = open_token(token, expected_digest("operator1", "S3cret!pw", 32));
  // With no value the first 8 bytes stay 0xFF. The name follows them, and zeros fill the block to
  // 32.
  Bytes want(8, 0xff);
  const std::string name = "operator1";
  want.insert(want.end(), name.begin(), name.end());
  want.resize(32, 0);
  EXPECT_EQ(plain, want);

  // A value takes the first min(len, 8) bytes; the rest stays 0xFF.
  const uint8_t value[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Bytes v3 = open_token(make("u", "p", value, 3), expected_digest("u", "p", 32));
  EXPECT_EQ(Bytes(v3.begin(), v3.begin() + 8), (Bytes{1, 2, 3, 0xff, 0xff, 0xff, 0xff, 0xff}));
  const Bytes v10 = open_token(make("u", "p", value, 10), expected_digest("u", "p", 32));
  EXPECT_EQ(Bytes(v10.begin(), v10.begin() + 8), Bytes(value, value + 8));

  // A 24-character name fills the field without a terminator; longer names are cut there.
  const std::string long_name(30, 'z');
  // A 30-character name is cut to 24 both in the key material and in the name field.
  const Bytes lp = open_token(make(long_name.c_str(), "pw"), expected_digest(long_name, "pw", 32));
  EXPECT_EQ(Bytes(lp.begin() + 8, lp.end()), Bytes(24, 'z'));
}

// A password or name one character short or long fails with 0, not -1.
TEST(PwToken, RoundTripAndMismatches) {
  const Bytes token = make("alice", "correct horse");
  EXPECT_EQ(kv::pwtoken_verify("alice", "correct horse", nullptr, 0, token.data()), 1);
  EXPECT_EQ(kv::pwtoken_verify("alice", "correct hors", nullptr, 0, token.data()), 0);
  EXPECT_EQ(kv::pwtoken_verify("alice", "correct horse!", nullptr, 0, token.data()), 0);
  EXPECT_EQ(kv::pwtoken_verify("alice", "", nullptr, 0, token.data()), 0);
  EXPECT_EQ(kv::pwtoken_verify("alic", "correct horse", nullptr, 0, token.data()), 0);
  EXPECT_EQ(kv::pwtoken_verify("alicex", "correct horse", nullptr, 0, token.data()), 0);

  // A changed first cipher block garbles the value field and the start of the name.
  Bytes flipped = token;
  flipped[0] ^= 1;
  // Whatever else the flip changes, verify reports a mismatch rather than an error.
  EXPECT_EQ(kv::pwtoken_verify("alice", "correct horse", nullptr, 0, flipped.data()), 0);
}

TEST(PwToken, BoundToTheName) {
  const Bytes alice = make("alice", "shared-pw1");
  const Bytes bob = make("bob", "shared-pw1");
  // The name is part of both the digest and the plain block, so one shared password gives each
  // name its own token.
  EXPECT_NE(alice, bob);
  EXPECT_EQ(kv::pwtoken_verify("bob", "shared-pw1", nullptr, 0, alice.data()), 0);
  EXPECT_EQ(kv::pwtoken_verify("alice", "shared-pw1", nullptr, 0, bob.data()), 0);
}

TEST(PwToken, Values) {
  const uint8_t value[3] = {0x10, 0x20, 0x30};
  const uint8_t other[3] = {0x10, 0x20, 0x31};
  const Bytes with = make("carol", "pw", value, 3);
  EXPECT_EQ(kv::pwtoken_verify("carol", "pw", value, 3, with.data()), 1);
  // Values differing only in their last byte do not match.
  EXPECT_EQ(kv::pwtoken_verify("carol", "pw", other, 3, with.data()), 0);
  EXPECT_EQ(kv::pwtoken_verify("carol", "pw", nullptr, 0, with.data()), 0);  // expects eight 0xFF
  EXPECT_EQ(kv::pwtoken_verify("carol", "pw", value, 2, with.data()), 1);    // only n bytes compared

  const Bytes without = make("carol", "pw");
  EXPECT_EQ(kv::pwtoken_verify("carol", "pw", value, 0, without.data()), 1);  // length 0: no value
  EXPECT_EQ(kv::pwtoken_verify("carol", "pw", value, 3, without.data()), 0);
}

// Only the first 128 password characters count: the 128-character base alone verifies, and one
// character less fails.
TEST(PwToken, PasswordBeyond128CharactersIgnored) {
  const std::string base(128, 'x');
  const std::string a = base + "abc", b = base + "zzzzzz";
  const Bytes token = make("dave", a.c_str());
  // make is deterministic, so two passwords that agree in their first 128 characters give
  // identical tokens.
  EXPECT_EQ(make("dave", b.c_str()), token);
  EXPECT_EQ(kv::pwtoken_verify("dave", base.c_str(), nullptr, 0, token.data()), 1);
  EXPECT_EQ(kv::pwtoken_verify("dave", b.c_str(), nullptr, 0, token.data()), 1);
  EXPECT_EQ(kv::pwtoken_verify("dave", base.substr(1).c_str(), nullptr, 0, token.data()), 0);
}

TEST(PwToken, EmptyPasswordIsValid) {
  const Bytes token = make("erin", "");
  // A null password and an empty one give the same token, and both verify against it.
  EXPECT_EQ(make("erin", nullptr), token);
  EXPECT_EQ(kv::pwtoken_verify("erin", "", nullptr, 0, token.data()), 1);
  EXPECT_EQ(kv::pwtoken_verify("erin", nullptr, nullptr, 0, token.data()), 1);
  EXPECT_EQ(kv::pwtoken_verify("erin", "a", nullptr, 0, token.data()), 0);
}

TEST(PwToken, MakeRefusesBadArgumentsWithoutWriting) {
  Bytes out(45, 0xaa);
  EXPECT_EQ(kv::pwtoken_make("frank", "pw", nullptr, 0, out.data(), 31), -1);
  EXPECT_EQ(out, Bytes(45, 0xaa));
  errno = 0;
  EXPECT_EQ(kv::pwtoken_make(nullptr, "pw", nullptr, 0, out.data(), 45), -1);
  EXPECT_EQ(errno, kv::lerr::kNullPointer);
  EXPECT_EQ(out, Bytes(45, 0xaa));
  EXPECT_EQ(kv::pwtoken_make("frank", "pw", nullptr, 0, nullptr, 45), -1);
  EXPECT_EQ(kv::pwtoken_make("frank", "pw", nullptr, 0, out.data(), 32), 1);

  // verify refuses a null name or a null token with -1.
  EXPECT_EQ(kv::pwtoken_verify(nullptr, "pw", nullptr, 0, out.data()), -1);
  EXPECT_EQ(kv::pwtoken_verify("frank", "pw", nullptr, 0, nullptr), -1);
}

// The name is compared like strncmp over 24 characters: up to and including the first NUL.
TEST(PwToken, NameComparisonStopsAtTheFirstNulWithin24) {
  const Bytes digest = expected_digest("bob", "pw", 32);
  // Each token is sealed under the bob/pw digest, so the decrypted value field is 0xFF and only
  // the name field varies.
  auto token_with_field = [&](const std::string& field) {
    Bytes plain(8, 0xff);
    plain.insert(plain.end(), field.begin(), field.end());
    plain.resize(32, 0);
    return seal(plain, digest);
  };
  struct Case {
    std::string field;
    int want;
  };
  const Case cases[] = {
      {std::string("bob\0garbage", 11), 1},  // bytes after the NUL do not count
      {"bob", 1},
      {"bobx", 0},
      {"bo", 0},
      {"Bob", 0},
  };
  for (const auto& c : cases) {
    const Bytes t = token_with_field(c.field);
    EXPECT_EQ(kv::pwtoken_verify("bob", "pw", nullptr, 0, t.data()), c.want) << c.field;
  }

  // Names that agree in their first 24 characters are not told apart.
  const std::string n24(24, 'q');
  // Because the stored field holds 24 'q' with no terminator, any name starting with those 24
  // characters matches, the bare 24-character one included.
  const Bytes t = make((n24 + "one").c_str(), "pw");
  EXPECT_EQ(kv::pwtoken_verify((n24 + "two").c_str(), "pw", nullptr, 0, t.data()), 1);
  EXPECT_EQ(kv::pwtoken_verify(n24.c_str(), "pw", nullptr, 0, t.data()), 1);
}

}  // namespace
