/*
 * Computes SHA-1 digests in three steps: sha1_init sets the five chaining words and zeroes the bit
 * count and buffer, sha1_update feeds bytes through a 64-byte buffer into a block function, and
 * sha1_final pads, appends the big-endian bit length and writes out the state. The block function
 * is chosen on first use between the SHA-extension version and the portable one, and kept in an
 * atomic pointer that sha1_force_portable can override. sha1_digest and sha1_hex run the three
 * steps for a one-shot hash.
 */
#include "kv/sha1.h"

#include <atomic>
#include <cstring>

#include <string.h>  // explicit_bzero

namespace kv {

namespace {

// Rotates left by n. Callers pass only 1, 5 or 30, so the right shift by 32 - n never reaches the
// full 32-bit width.
inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Reads four bytes as one big-endian word: bytes 01 02 03 04 give 0x01020304.
inline uint32_t load_be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

using BlocksFn = void (*)(uint32_t*, const uint8_t*, std::size_t);

// Probes the CPU on every call; current_blocks keeps the answer so the probe normally runs once.
BlocksFn choose_blocks() {
  return detail::sha1_shani_supported() ? detail::sha1_blocks_shani : detail::sha1_blocks_portable;
}

// Chosen on first use (no static-initialisation order to depend on); tests may force the portable one.
std::atomic<BlocksFn> g_blocks{nullptr};

// Two threads may both see null and both probe; each stores the same choice, so relaxed ordering
// is enough for a value that holds only a function address.
BlocksFn current_blocks() {
  BlocksFn fn = g_blocks.load(std::memory_order_relaxed);
  if (fn == nullptr) {
    fn = choose_blocks();
    g_blocks.store(fn, std::memory_order_relaxed);
  }
  return fn;
}

}  // namespace

namespace detail {

// Message schedule kept in a 16-word ring; rounds fully unrolled.
void sha1_blocks_portable(uint32_t state[5], const uint8_t* data, std::size_t nblocks) {
  // The chaining values stay in locals across all blocks and are written back to state only at the
  // end.
  uint32_t a0 = state[0], b0 = state[1], c0 = state[2], d0 = state[3], e0 = state[4];
  while (nblocks-- > 0) {
    uint32_t w[16];
    // The first 16 schedule words come straight from the block, big-endian; words 16..79 are
    // rebuilt in place in the same ring by KV_SHA1_W.
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    uint32_t a = a0, b = b0, c = c0, d = d0, e = e0;

// W(i) is rol(W(i-3) ^ W(i-8) ^ W(i-14) ^ W(i-16), 1); in a 16-slot ring these are slots i+13,
// i+8, i+2 and i, mod 16. For i = 16 that is slots 13, 8, 2 and 0, still holding W13, W8, W2 and
// W0.
#define KV_SHA1_W(i) \
  (w[(i) & 15] = rol(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))
// Each round adds into z and rotates w_ by 30 instead of moving all five variables. The callers
// rotate the argument order, so the names line up again every five rounds. R0 uses loaded words,
// while R1 to R4 extend the schedule. Rounds 0-19 use the choice function, 40-59 the majority and
// the rest the parity.
#define KV_SHA1_R0(v, w_, x, y, z, i) \
  z += ((w_ & (x ^ y)) ^ y) + w[i] + 0x5a827999u + rol(v, 5); w_ = rol(w_, 30);
#define KV_SHA1_R1(v, w_, x, y, z, i) \
  z += ((w_ & (x ^ y)) ^ y) + KV_SHA1_W(i) + 0x5a827999u + rol(v, 5); w_ = rol(w_, 30);
#define KV_SHA1_R2(v, w_, x, y, z, i) \
  z += (w_ ^ x ^ y) + KV_SHA1_W(i) + 0x6ed9eba1u + rol(v, 5); w_ = rol(w_, 30);
#define KV_SHA1_R3(v, w_, x, y, z, i) \
  z += (((w_ | x) & y) | (w_ & x)) + KV_SHA1_W(i) + 0x8f1bbcdcu + rol(v, 5); w_ = rol(w_, 30);
#define KV_SHA1_R4(v, w_, x, y, z, i) \
  z += (w_ ^ x ^ y) + KV_SHA1_W(i) + 0xca62c1d6u + rol(v, 5); w_ = rol(w_, 30);

    KV_SHA1_R0(a, b, c, d, e, 0) KV_SHA1_R0(e, a, b, c, d, 1) KV_SHA1_R0(d, e, a, b, c, 2)
    KV_SHA1_R0(c, d, e, a, b, 3) KV_SHA1_R0(b, c, d, e, a, 4) KV_SHA1_R0(a, b, c, d, e, 5)
    KV_SHA1_R0(e, a, b, c, d, 6) KV_SHA1_R0(d, e, a, b, c, 7) KV_SHA1_R0(c, d, e, a, b, 8)
    KV_SHA1_R0(b, c, d, e, a, 9) KV_SHA1_R0(a, b, c, d, e, 10) KV_SHA1_R0(e, a, b, c, d, 11)
    KV_SHA1_R0(d, e, a, b, c, 12) KV_SHA1_R0(c, d, e, a, b, 13) KV_SHA1_R0(b, c, d, e, a, 14)
    KV_SHA1_R0(a, b, c, d, e, 15) KV_SHA1_R1(e, a, b, c, d, 16) KV_SHA1_R1(d, e, a, b, c, 17)
    KV_SHA1_R1(c, d, e, a, b, 18) KV_SHA1_R1(b, c, d, e, a, 19)
    KV_SHA1_R2(a, b, c, d, e, 20) KV_SHA1_R2(e, a, b, c, d, 21) KV_SHA1_R2(d, e, a, b, c, 22)
    KV_SHA1_R2(c, d, e, a, b, 23) KV_SHA1_R2(b, c, d, e, a, 24) KV_SHA1_R2(a, b, c, d, e, 25)
    KV_SHA1_R2(e, a, b, c, d, 26) KV_SHA1_R2(d, e, a, b, c, 27) KV_SHA1_R2(c, d, e, a, b, 28)
    KV_SHA1_R2(b, c, d, e, a, 29) KV_SHA1_R2(a, b, c, d, e, 30) KV_SHA1_R2(e, a, b, c, d, 31)
    KV_SHA1_R2(d, e, a, b, c, 32) KV_SHA1_R2(c, d, e, a, b, 33) KV_SHA1_R2(b, c, d, e, a, 34)
    KV_SHA1_R2(a, b, c, d, e, 35) KV_SHA1_R2(e, a, b, c, d, 36) KV_SHA1_R2(d, e, a, b, c, 37)
    KV_SHA1_R2(c, d, e, a, b, 38) KV_SHA1_R2(b, c, d, e, a, 39)
    KV_SHA1_R3(a, b, c, d, e, 40) KV_SHA1_R3(e, a, b, c, d, 41) KV_SHA1_R3(d, e, a, b, c, 42)
    KV_SHA1_R3(c, d, e, a, b, 43) KV_SHA1_R3(b, c, d, e, a, 44) KV_SHA1_R3(a, b, c, d, e, 45)
    KV_SHA1_R3(e, a, b, c, d, 46) KV_SHA1_R3(d, e, a, b, c, 47) KV_SHA1_R3(c, d, e, a, b, 48)
    KV_SHA1_R3(b, c, d, e, a, 49) KV_SHA1_R3(a, b, c, d, e, 50) KV_SHA1_R3(e, a, b, c, d, 51)
    KV_SHA1_R3(d, e, a, b, c, 52) KV_SHA1_R3(c, d, e, a, b, 53) KV_SHA1_R3(b, c, d, e, a, 54)
    KV_SHA1_R3(a, b, c, d, e, 55) KV_SHA1_R3(e, a, b, c, d, 56) KV_SHA1_R3(d, e, a, b, c, 57)
    KV_SHA1_R3(c, d, e, a, b, 58) KV_SHA1_R3(b, c, d, e, a, 59)
    KV_SHA1_R4(a, b, c, d, e, 60) KV_SHA1_R4(e, a, b, c, d, 61) KV_SHA1_R4(d, e, a, b, c, 62)
    KV_SHA1_R4(c, d, e, a, b, 63) KV_SHA1_R4(b, c, d, e, a, 64) KV_SHA1_R4(a, b, c, d, e, 65)
    KV_SHA1_R4(e, a, b, c, d, 66) KV_SHA1_R4(d, e, a, b, c, 67) KV_SHA1_R4(c, d, e, a, b, 68)
    KV_SHA1_R4(b, c, d, e, a, 69) KV_SHA1_R4(a, b, c, d, e, 70) KV_SHA1_R4(e, a, b, c, d, 71)
    KV_SHA1_R4(d, e, a, b, c, 72) KV_SHA1_R4(c, d, e, a, b, 73) KV_SHA1_R4(b, c, d, e, a, 74)
    KV_SHA1_R4(a, b, c, d, e, 75) KV_SHA1_R4(e, a, b, c, d, 76) KV_SHA1_R4(d, e, a, b, c, 77)
    KV_SHA1_R4(c, d, e, a, b, 78) KV_SHA1_R4(b, c, d, e, a, 79)

#undef KV_SHA1_W
#undef KV_SHA1_R0
#undef KV_SHA1_R1
#undef KV_SHA1_R2
#undef KV_SHA1_R3
#undef KV_SHA1_R4

    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
    e0 += e;
    // The schedule ring is wiped after each block, so no message-derived words stay on the stack.
    explicit_bzero(w, sizeof w);
    data += 64;
  }
  // Written back only after the loop, so nblocks == 0 leaves state untouched.
  state[0] = a0;
  state[1] = b0;
  state[2] = c0;
  state[3] = d0;
  state[4] = e0;
}

bool sha1_using_shani() { return current_blocks() == sha1_blocks_shani; }

// Turning the override off probes again rather than storing null, so the next hash does not probe.
void sha1_force_portable(bool on) {
  g_blocks.store(on ? sha1_blocks_portable : choose_blocks(), std::memory_order_relaxed);
}

}  // namespace detail

void sha1_init(Sha1Context* ctx) {
  // The five initial chaining words of SHA-1.
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  ctx->state[4] = 0xc3d2e1f0u;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void sha1_update(Sha1Context* ctx, const void* data, std::size_t len) {
  // Returns before the counters change, so a zero-length update is a no-op.
  if (len == 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  // Bytes already buffered are the low bit count divided by 8, mod 64. After 100 bytes, count[0]
  // is 800, 800 >> 3 = 100 and 100 & 63 = 36.
  std::size_t used = (ctx->count[0] >> 3) & 63;

  // 64-bit bit count, modulo 2^64.
  uint64_t bits = (uint64_t{ctx->count[1]} << 32) | ctx->count[0];
  // The count is kept in bits. It is summed as 64 bits so a carry out of count[0] reaches
  // count[1].
  bits += static_cast<uint64_t>(len) << 3;
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);

  // Read once, so a single update uses one block function even if sha1_force_portable runs
  // meanwhile.
  BlocksFn blocks = current_blocks();
  // A partial buffer is topped up first. With 36 bytes buffered and len 100, take is 28 and the
  // buffer is hashed. Of the remaining 72 bytes, one block goes straight from the input and 8 are
  // buffered.
  if (used > 0) {
    std::size_t take = 64 - used;
    if (len < take) {
      std::memcpy(ctx->buffer + used, p, len);
      return;
    }
    std::memcpy(ctx->buffer + used, p, take);
    blocks(ctx->state, ctx->buffer, 1);
    p += take;
    len -= take;
  }
  if (len >= 64) {
    std::size_t n = len / 64;
    blocks(ctx->state, p, n);
    p += n * 64;
    len -= n * 64;
  }
  // The tail goes to the start of the buffer; the next call recovers its length from count[0].
  if (len > 0) std::memcpy(ctx->buffer, p, len);
}

void sha1_final(uint8_t digest[kSha1DigestLen], Sha1Context* ctx) {
  // The length is captured before padding, high word first, as the final 8 bytes need it.
  uint8_t length[8];
  store_be32(length, ctx->count[1]);
  store_be32(length + 4, ctx->count[0]);

  std::size_t used = (ctx->count[0] >> 3) & 63;
  BlocksFn blocks = current_blocks();
  // The pad byte always fits, since used is at most 63 here.
  ctx->buffer[used++] = 0x80;
  // After the pad byte there may be no room for the 8-byte length. Then the block is zero-filled
  // and hashed, and the length goes into a fresh block of zeros. For example, 60 message bytes
  // give used 61.
  if (used > 56) {
    std::memset(ctx->buffer + used, 0, 64 - used);
    blocks(ctx->state, ctx->buffer, 1);
    used = 0;
  }
  // With exactly 55 message bytes, used is 56 and no zero fill is needed before the length.
  std::memset(ctx->buffer + used, 0, 56 - used);
  std::memcpy(ctx->buffer + 56, length, 8);
  blocks(ctx->state, ctx->buffer, 1);

  for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, ctx->state[i]);
  // The whole context is wiped, so it needs sha1_init again before any reuse.
  explicit_bzero(ctx, sizeof *ctx);
}

// The output buffer comes before the length in this argument list.
void sha1_digest(const void* data, uint8_t out[kSha1DigestLen], std::size_t len) {
  Sha1Context ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, data, len);
  sha1_final(out, &ctx);
}

std::string sha1_hex(std::string_view bytes) {
  uint8_t d[kSha1DigestLen];
  sha1_digest(bytes.data(), d, bytes.size());
  // Each byte becomes two lowercase digits, high nibble first: 0xa5 gives "a5".
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kSha1DigestLen);
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace kv
