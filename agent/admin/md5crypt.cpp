/*
 * Computes MD5 and the "$1$" crypt string built on it. A digest is made by md5_init, any number of
 * md5_update calls and one md5_final; md5_final pads, appends the bit length, returns the digest
 * and wipes the context, so a context must be initialised again before reuse. md5_crypt chains two
 * such digests, then runs 1000 rounds of fresh digests over password, salt and the previous
 * result, and encodes the last 16 bytes as 22 characters. md5_crypt_new_salt hashes clock, process
 * and random bytes to pick 8 salt characters.
 */
#include "admin/md5crypt.h"

#include <sys/random.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

namespace kv {
namespace {

// 64 characters, so any 6-bit value (0 to 63) indexes it.
constexpr char kAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr std::string_view kMagic = "$1$";
constexpr std::size_t kSaltMax = 8;
constexpr int kRounds = 1000;

// Step i of md5_transform adds kSine[i], one constant per step.
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// Row is the round (i / 16) and column i % 4 picks the rotation for that step.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// Every n passed here is between 4 and 23, so neither shift reaches 32.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

void md5_transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  // Words are read little-endian: bytes 01 02 03 04 give 0x04030201.
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t{block[i * 4]} | uint32_t{block[i * 4 + 1]} << 8 | uint32_t{block[i * 4 + 2]} << 16 |
           uint32_t{block[i * 4 + 3]} << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    uint32_t f = 0;
    int g = 0;
    switch (round) {
      case 0: f = (b & c) | (~b & d); g = i; break;
      // g picks the message word for the step; at i = 16 it is (5*16+1) % 16 = 1.
      case 1: f = (d & b) | (~d & c); g = (5 * i + 1) % 16; break;
      case 2: f = b ^ c ^ d; g = (3 * i + 5) % 16; break;
      default: f = c ^ (b | ~d); g = (7 * i) % 16; break;
    }
    // Only b gets a new value; the other registers move along a <- d, d <- c, c <- b.
    const uint32_t next = b + rotl(a + f + kSine[i] + m[g], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

void md5_init(Md5Context& ctx) {
  ctx.state[0] = 0x67452301;
  ctx.state[1] = 0xefcdab89;
  ctx.state[2] = 0x98badcfe;
  ctx.state[3] = 0x10325476;
  ctx.count[0] = ctx.count[1] = 0;
  std::memset(ctx.buffer, 0, sizeof ctx.buffer);
}

void md5_update(Md5Context& ctx, const void* data, std::size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  // Bytes already buffered: after 100 bytes count[0] is 800, 800 >> 3 = 100, and 100 & 63 = 36.
  std::size_t used = (ctx.count[0] >> 3) & 63;
  // The bit count spans both words; a carry out of count[0] lands in count[1].
  const uint64_t bits = (uint64_t{ctx.count[1]} << 32 | ctx.count[0]) + (uint64_t{len} << 3);
  ctx.count[0] = static_cast<uint32_t>(bits);
  ctx.count[1] = static_cast<uint32_t>(bits >> 32);
  while (len > 0) {
    const std::size_t take = std::min(len, 64 - used);
    std::memcpy(ctx.buffer + used, p, take);
    used += take;
    p += take;
    len -= take;
    if (used == 64) {
      md5_transform(ctx.state, ctx.buffer);
      used = 0;
    }
  }
}

Md5Digest md5_final(Md5Context& ctx) {
  uint8_t length[8];
  // The length is taken before padding, because the padding updates change count.
  for (int i = 0; i < 8; ++i) length[i] = static_cast<uint8_t>(ctx.count[i / 4] >> (8 * (i % 4)));
  const std::size_t used = (ctx.count[0] >> 3) & 63;
  static constexpr uint8_t kPad[64] = {0x80};
  // One 0x80 byte then zeros bring the total to 56 mod 64: 36 buffered takes 20 bytes, 60 buffered
  // takes 60, so the 8 length bytes then finish a block.
  md5_update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
  md5_update(ctx, length, 8);
  Md5Digest out{};
  for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = static_cast<uint8_t>(ctx.state[i / 4] >> (8 * (i % 4)));
  // The whole context is zeroed, state included.
  std::memset(&ctx, 0, sizeof ctx);
  return out;
}

void to64(std::string& out, uint32_t value, int n) {
  while (n-- > 0) {
    out += kAlphabet[value & 0x3f];
    value >>= 6;
  }
}

std::string md5_crypt(std::string_view password, std::string_view salt_text) {
  std::string_view salt = salt_text;
  if (salt.substr(0, kMagic.size()) == kMagic) salt.remove_prefix(kMagic.size());
  // find gives npos when there is no '$', so the size or 8 wins; "$1$abc$xyz" leaves "abc".
  salt = salt.substr(0, std::min({salt.find('$'), salt.size(), kSaltMax}));

  Md5Context a;
  md5_init(a);
  md5_update(a, password.data(), password.size());
  md5_update(a, kMagic.data(), kMagic.size());
  md5_update(a, salt.data(), salt.size());

  Md5Context b;
  md5_init(b);
  md5_update(b, password.data(), password.size());
  md5_update(b, salt.data(), salt.size());
  md5_update(b, password.data(), password.size());
  Md5Digest f = md5_final(b);
  // The second digest is added once per 16 password bytes, the last share partial: 20 bytes add
  // 16, then 4.
  for (std::size_t left = password.size(); left > 0; left -= std::min<std::size_t>(left, 16))
    md5_update(a, f.data(), std::min<std::size_t>(left, 16));
  // After this f holds zeros, so the loop below adds a zero byte for each set bit.
  f.fill(0);
  // Walks the length's bits from the lowest: length 5 (101) adds a zero byte, the first password
  // byte, a zero byte; an empty password adds nothing.
  for (std::size_t bits = password.size(); bits != 0; bits >>= 1) {
    if (bits & 1)
      md5_update(a, f.data(), 1);
    else
      md5_update(a, password.data(), 1);
  }
  f = md5_final(a);

  for (int i = 0; i < kRounds; ++i) {
    Md5Context r;
    md5_init(r);
    if (i & 1)
      md5_update(r, password.data(), password.size());
    else
      md5_update(r, f.data(), f.size());
    if (i % 3) md5_update(r, salt.data(), salt.size());
    if (i % 7) md5_update(r, password.data(), password.size());
    if (i & 1)
      md5_update(r, f.data(), f.size());
    else
      md5_update(r, password.data(), password.size());
    f = md5_final(r);
  }

  std::string out(kMagic);
  out.append(salt);
  out += '$';
  // Packs three digest bytes, first one highest; to64 then writes the lowest 6 bits first.
  auto word = [&](int x, int y, int z) { return uint32_t{f[static_cast<std::size_t>(x)]} << 16 | uint32_t{f[static_cast<std::size_t>(y)]} << 8 | f[static_cast<std::size_t>(z)]; };
  to64(out, word(0, 6, 12), 4);
  to64(out, word(1, 7, 13), 4);
  to64(out, word(2, 8, 14), 4);
  to64(out, word(3, 9, 15), 4);
  to64(out, word(4, 10, 5), 4);
  // Five groups of 4 characters plus these 2 make the 22; byte 11 alone needs two 6-bit
  // characters.
  to64(out, f[11], 2);
  f.fill(0);
  return out;
}

std::string md5_crypt_new_salt(std::string_view password) {
  // The clock, the pid and the processor time, and random bytes, which
  // alone make the salt unpredictable.
  struct {
    int32_t sec;
    int32_t usec;
    int32_t pid;
    int32_t cpu;
    uint8_t random[16];
  } seed{};
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  seed.sec = static_cast<int32_t>(tv.tv_sec);
  seed.usec = static_cast<int32_t>(tv.tv_usec);
  seed.pid = static_cast<int32_t>(::getpid());
  seed.cpu = static_cast<int32_t>(std::clock());
  std::size_t got = 0;
  // Stops early when getrandom fails or returns 0; bytes not filled keep the zero from seed{}.
  while (got < sizeof seed.random) {
    const ssize_t n = ::getrandom(seed.random + got, sizeof seed.random - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  Md5Context ctx;
  md5_init(ctx);
  md5_update(ctx, &seed, sizeof seed);
  const Md5Digest d = md5_final(ctx);
  std::string salt(kMagic);
  // Each of the first 8 digest bytes gives one character from its low 6 bits.
  for (std::size_t i = 0; i < kSaltMax; ++i) salt += kAlphabet[d[i] & 0x3f];
  // md5_crypt strips the "$1$" again before using the salt.
  return md5_crypt(password, salt);
}

}  // namespace kv
