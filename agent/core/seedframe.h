// The SEED framing of the console transport, and its key.
//
// Every header and every payload is a CBC message of its own, enciphered
// from the same stored initialisation vector with the system's SEED variant:
// a header is its 12 bytes and 4 zero bytes, one 16-byte block; a payload of
// n bytes travels as n rounded up to 16 with zero bytes added, the header
// still announcing n. Enciphering always works on a copy: the caller's bytes
// are never changed.
//
// The transport key and vector are the console's; they live in a root-only
// setting file, never in the code:
//   <KV_ROOT>/conf/kvseed.key, mode 0600 (no group or other access), owned by
//   the agent's user (root), with two lines of a key and 32 hex digits:
//     SEED_KEY 00112233445566778899aabbccddeeff
//     SEED_IV  ffeeddccbbaa99887766554433221100
//   ('=' may stand between key and value; '#' starts a comment line).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kv {

inline constexpr char kSeedKeyFileName[] = "kvseed.key";
inline constexpr std::size_t kSeedFrameBlock = 16;

struct SeedTransportKey {
  uint8_t key[16];
  uint8_t iv[16];
};

// <KV_ROOT>/conf/kvseed.key, from the KV_ROOT the process has read.
std::string seed_key_path();

// Reads and checks a key file: 0, or -1 with errno and a sentence for the
// operator in why (the file, and what is wrong with it).
[[nodiscard]] int load_seed_transport_key(const std::string& path, SeedTransportKey& out, std::string& why);

// Computes the round keys and keeps key schedule and vector for every later
// framing call of this process (and its children).
void seed_transport_setup(const SeedTransportKey& key);
// load_seed_transport_key(seed_key_path()) then seed_transport_setup: 1, or
// 0 with the reason in why (start-up fails on it in SEED mode).
[[nodiscard]] int seed_transport_setup_from_root(std::string& why);
[[nodiscard]] bool seed_transport_ready();
void seed_transport_clear();

// n rounded up to a multiple of 16.
std::size_t seed_padded_length(std::size_t n);

// Appends the enciphered, zero-padded copy of plain to out. -1 (errno
// ENOKEY, nothing appended) when the transport has no key.
[[nodiscard]] int seed_encipher_append(std::span<const uint8_t> plain, std::vector<uint8_t>& out);

// Deciphers buf (a multiple of 16 bytes) in place: 0, or -1 (errno ENOKEY or
// EINVAL) with buf unchanged.
[[nodiscard]] int seed_decipher_in_place(std::span<uint8_t> buf);

}  // namespace kv
