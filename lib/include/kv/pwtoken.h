// Security-password tokens: the user's name (and an optional value) encrypted with a key derived
// from name and password. The password itself is never stored.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

inline constexpr std::size_t kPwTokenLen = 32;
inline constexpr std::size_t kPwTokenNameMax = 24;      // characters of the name that count
inline constexpr std::size_t kPwTokenPasswordMax = 128; // characters of the password that count
inline constexpr std::size_t kPwTokenValueMax = 8;

// The plain block before encryption.
struct PasswordToken {
  uint8_t value[8];  // optional value, rest 0xFF; all 0xFF when none
  char name[24];     // strncpy of the name: NUL-padded, unterminated at 24 characters
};
static_assert(sizeof(PasswordToken) == 32);
static_assert(offsetof(PasswordToken, value) == 0);
static_assert(offsetof(PasswordToken, name) == 8);

// SHA-1 of name (24 chars max) + password (128 max; null = empty), 0xFF-padded to the next of
// 32/64/96/128/160 strictly above its length. Writes 20 bytes; returns 20, or -1 when name or
// out is missing or out_len < 20.
[[nodiscard]] int pwtoken_derive_key(const char* name, const char* password, uint8_t* out, std::size_t out_len);

// Writes the 32-byte encrypted token of name, password and the optional value (first
// min(value_len, 8) bytes) to out. Returns 1, or -1 (nothing written) when name or out is
// missing or out_len < 32.
[[nodiscard]] int pwtoken_make(const char* name, const char* password, const uint8_t* value, std::size_t value_len,
                 uint8_t* out, std::size_t out_len);

// 1 when the 32-byte token decrypts, under the key of name and password, to a block holding that
// name (compared like strncmp over 24 characters) and the value (value_len 0 or no value: eight
// 0xFF bytes); 0 when either differs; -1 when name or token is missing. Compared in constant time.
[[nodiscard]] int pwtoken_verify(const char* name, const char* password, const uint8_t* value, std::size_t value_len,
                   const uint8_t* token);

}  // namespace kv
