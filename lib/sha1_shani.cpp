// SHA-1 compression with the x86 SHA extensions. Compiled for those instructions by function
// attribute only, so the rest of the build needs no -m flags; used only when the CPU has them.
#include "kv/sha1.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace kv::detail {

#if defined(__x86_64__) || defined(__i386__)

// cpuid rather than __builtin_cpu_supports("sha"), which not every compiler knows.
bool sha1_shani_supported() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool ssse3 = (ecx & bit_SSSE3) != 0;
  const bool sse41 = (ecx & bit_SSE4_1) != 0;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  const bool sha = (ebx & bit_SHA) != 0;
  return sha && ssse3 && sse41;
}

// One 4-round step t (0..19). Mt holds the schedule words of step t; Mt1..Mt3 are the registers
// for steps t+1..t+3, advanced here as far as step t allows.
#define KV_SHA1_STEP(t, E, Eo, Mt, Mt1, Mt2, Mt3)                           \
  do {                                                                      \
    if ((t) == 0) {                                                         \
      E = _mm_add_epi32(E, Mt);                                             \
    } else {                                                                \
      E = _mm_sha1nexte_epu32(E, Mt);                                       \
    }                                                                       \
    Eo = abcd;                                                              \
    if ((t) >= 3 && (t) <= 18) Mt1 = _mm_sha1msg2_epu32(Mt1, Mt);           \
    abcd = _mm_sha1rnds4_epu32(abcd, E, (t) / 5);                           \
    if ((t) >= 1 && (t) <= 16) Mt3 = _mm_sha1msg1_epu32(Mt3, Mt);           \
    if ((t) >= 2 && (t) <= 17) Mt2 = _mm_xor_si128(Mt2, Mt);                \
  } while (0)

__attribute__((target("sha,sse4.1,ssse3"))) void sha1_blocks_shani(uint32_t state[5], const uint8_t* data,
                                                                   std::size_t nblocks) {
  const __m128i bswap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1;

  while (nblocks-- > 0) {
    const __m128i abcd_save = abcd;
    const __m128i e0_save = e0;
    __m128i m0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data)), bswap);
    __m128i m1 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16)), bswap);
    __m128i m2 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 32)), bswap);
    __m128i m3 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 48)), bswap);

    KV_SHA1_STEP(0, e0, e1, m0, m1, m2, m3);
    KV_SHA1_STEP(1, e1, e0, m1, m2, m3, m0);
    KV_SHA1_STEP(2, e0, e1, m2, m3, m0, m1);
    KV_SHA1_STEP(3, e1, e0, m3, m0, m1, m2);
    KV_SHA1_STEP(4, e0, e1, m0, m1, m2, m3);
    KV_SHA1_STEP(5, e1, e0, m1, m2, m3, m0);
    KV_SHA1_STEP(6, e0, e1, m2, m3, m0, m1);
    KV_SHA1_STEP(7, e1, e0, m3, m0, m1, m2);
    KV_SHA1_STEP(8, e0, e1, m0, m1, m2, m3);
    KV_SHA1_STEP(9, e1, e0, m1, m2, m3, m0);
    KV_SHA1_STEP(10, e0, e1, m2, m3, m0, m1);
    KV_SHA1_STEP(11, e1, e0, m3, m0, m1, m2);
    KV_SHA1_STEP(12, e0, e1, m0, m1, m2, m3);
    KV_SHA1_STEP(13, e1, e0, m1, m2, m3, m0);
    KV_SHA1_STEP(14, e0, e1, m2, m3, m0, m1);
    KV_SHA1_STEP(15, e1, e0, m3, m0, m1, m2);
    KV_SHA1_STEP(16, e0, e1, m0, m1, m2, m3);
    KV_SHA1_STEP(17, e1, e0, m1, m2, m3, m0);
    KV_SHA1_STEP(18, e0, e1, m2, m3, m0, m1);
    KV_SHA1_STEP(19, e1, e0, m3, m0, m1, m2);

    e0 = _mm_sha1nexte_epu32(e0, e0_save);
    abcd = _mm_add_epi32(abcd, abcd_save);
    data += 64;
  }

  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
  state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef KV_SHA1_STEP

#else

bool sha1_shani_supported() { return false; }

// Never chosen on this architecture; kept so the selection code is the same everywhere.
void sha1_blocks_shani(uint32_t state[5], const uint8_t* data, std::size_t nblocks) {
  sha1_blocks_portable(state, data, nblocks);
}

#endif

}  // namespace kv::detail
