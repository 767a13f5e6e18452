/*
 * Makes and checks fixed-size password tokens. A key is derived by hashing the name followed by
 * the password with sha1_digest over a buffer padded with 0xff. pwtoken_make encrypts a
 * PasswordToken record under that digest with seed_cbc_encrypt_key; the record's value is padded
 * with 0xff and its name with zeros. pwtoken_verify derives the same digest, decrypts the token,
 * and compares the name and value. The comparisons visit every byte and OR the differences into a
 * mask without early exits. Key material and plaintext are wiped with explicit_bzero.
 */
#include "kv/pwtoken.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <string.h>  // explicit_bzero

#include "kv/errors.h"
#include "kv/seed.h"
#include "kv/sha1.h"

namespace kv {

namespace {

constexpr std::size_t kMaterialMax = 160;
// The hashed length is rounded up to a multiple of 32, so even the longest text must fit. A sum of
// 159 gives 4*32+32 = 160.
static_assert(kPwTokenNameMax + kPwTokenPasswordMax < kMaterialMax);

// Wipes a buffer on every way out of the scope.
template <std::size_t N>
struct Wiped {
  uint8_t b[N];
  ~Wiped() { explicit_bzero(b, N); }
};

// Keeps the compiler from turning the accumulated masks back into early exits.
inline uint32_t opaque(uint32_t v) {
  // The empty asm claims it may change v in a register, so the compiler cannot know its value.
  __asm__("" : "+r"(v));
  return v;
}

// 1 when a byte is zero, else 0, without a branch.
inline uint32_t is_zero(uint8_t c) { return (uint32_t{c} - 1u) >> 31; }

// Non-zero when the fields differ as strncmp over kPwTokenNameMax bytes would see it: bytes are
// compared up to and including the first NUL; every byte is visited.
uint32_t name_field_diff(const char* field, const char* expected) {
  uint32_t diff = 0, done = 0;
  for (std::size_t i = 0; i < kPwTokenNameMax; ++i) {
    const auto a = static_cast<uint8_t>(field[i]);
    const auto b = static_cast<uint8_t>(expected[i]);
    // done turns all-ones only after the first NUL has been compared, so later bytes are masked
    // out. "ab\0x" and "ab\0y" therefore give 0.
    diff |= (uint32_t{a} ^ b) & ~done;
    done = opaque(done | (0u - is_zero(a)));
  }
  return diff;
}

uint32_t bytes_diff(const uint8_t* a, const uint8_t* b, std::size_t n) {
  uint32_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff = opaque(diff | (uint32_t{a[i]} ^ b[i]));
  return diff;
}

void fill_name(char (&field)[kPwTokenNameMax], const char* name) {
  std::memset(field, 0, sizeof field);
  // A name filling the whole field is stored without a terminating NUL.
  std::memcpy(field, name, strnlen(name, kPwTokenNameMax));
}

}  // namespace

int pwtoken_derive_key(const char* name, const char* password, uint8_t* out, std::size_t out_len) {
  if (name == nullptr || out == nullptr) return err_set(lerr::kNullPointer);
  if (out_len < kSha1DigestLen) {
    errno = EINVAL;
    return -1;
  }
  // A null password derives the same key as an empty one.
  if (password == nullptr) password = "";

  Wiped<kMaterialMax> material;
  // Bytes past the text keep 0xff and are hashed as padding.
  std::memset(material.b, 0xff, kMaterialMax);
  const std::size_t name_len = strnlen(name, kPwTokenNameMax);
  const std::size_t pw_len = strnlen(password, kPwTokenPasswordMax);
  std::memcpy(material.b, name, name_len);
  std::memcpy(material.b + name_len, password, pw_len);
  // The first multiple of 32 strictly above the text's length.
  const std::size_t padded = (name_len + pw_len) / 32 * 32 + 32;
  // A 5-byte name with an 8-byte password gives 13, so 32 bytes are hashed. A total of exactly 32
  // hashes 64 bytes.
  sha1_digest(material.b, out, padded);
  return static_cast<int>(kSha1DigestLen);
}

int pwtoken_make(const char* name, const char* password, const uint8_t* value, std::size_t value_len,
                 uint8_t* out, std::size_t out_len) {
  if (name == nullptr || out == nullptr) return err_set(lerr::kNullPointer);
  if (out_len < kPwTokenLen) {
    errno = EINVAL;
    return -1;
  }
  Wiped<kSha1DigestLen> digest;
  if (pwtoken_derive_key(name, password, digest.b, sizeof digest.b) < 0) return -1;

  PasswordToken plain;
  // A missing value leaves all 0xff. A value longer than kPwTokenValueMax is cut at that length.
  std::memset(plain.value, 0xff, sizeof plain.value);
  if (value != nullptr && value_len > 0) std::memcpy(plain.value, value, std::min(value_len, kPwTokenValueMax));
  fill_name(plain.name, name);

  // Key: digest bytes 0-15; vector: bytes 4-19.
  const int ok = seed_cbc_encrypt_key(reinterpret_cast<const uint8_t*>(&plain), digest.b, digest.b + 4, out,
                                      kPwTokenLen);
  // The plaintext is wiped, and the result is returned just as the encrypt call gave it.
  explicit_bzero(&plain, sizeof plain);
  return ok;
}

int pwtoken_verify(const char* name, const char* password, const uint8_t* value, std::size_t value_len,
                   const uint8_t* token) {
  if (name == nullptr || token == nullptr) return err_set(lerr::kNullPointer);
  Wiped<kSha1DigestLen> digest;
  if (pwtoken_derive_key(name, password, digest.b, sizeof digest.b) < 0) return -1;

  PasswordToken plain;
  // Anything but exactly 1 from the decrypt call fails the check with -1.
  if (seed_cbc_decrypt_key(token, digest.b, digest.b + 4, reinterpret_cast<uint8_t*>(&plain), kPwTokenLen) != 1)
    return -1;

  char expected_name[kPwTokenNameMax];
  fill_name(expected_name, name);
  uint8_t no_value[kPwTokenValueMax];
  // A token made without a value stores 0xff bytes, so that is what is compared.
  std::memset(no_value, 0xff, sizeof no_value);
  const bool has_value = value != nullptr && value_len > 0;
  const uint8_t* expected_value = has_value ? value : no_value;
  // With a value given, only its first n bytes are checked: value_len 3 compares 3 bytes and
  // ignores the rest of the stored value.
  const std::size_t n = has_value ? std::min(value_len, kPwTokenValueMax) : kPwTokenValueMax;

  const uint32_t diff = name_field_diff(plain.name, expected_name) | bytes_diff(plain.value, expected_value, n);
  explicit_bzero(&plain, sizeof plain);
  // Returns 1 when both fields match and 0 otherwise. Errors before this point return -1.
  return diff == 0 ? 1 : 0;
}

}  // namespace kv
