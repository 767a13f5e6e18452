// The framing between the library's module call and the module stand-in
// (kvkmodd), over a Unix stream socket. One request, one reply, per call.
//
// A call carries the operation number, its four 32-bit arguments (a pointer
// argument travels as 0), and the bytes of its record arguments: every
// record or buffer that a1..a4 point to, in argument order, each exactly as
// long as the wrapper knows it to be. The reply carries the module's answer,
// its errno, and the bytes of the records the module filled, laid out the
// same way (never more than out_cap bytes). Control requests of kvkmodctl
// use the same framing with negative operation numbers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

inline constexpr uint32_t kKmodMagic = 0x4b564b4d;  // "KVKM"
inline constexpr uint32_t kKmodMaxPayload = 16u << 20;
inline constexpr const char* kKmodDefaultSocket = "/run/korvandel/kmod.sock";

struct KmodRequest {
  uint32_t magic;
  int32_t op;
  int32_t arg[4];
  uint32_t in_len;   // bytes of record data that follow
  uint32_t out_cap;  // most bytes the caller can take back
};
static_assert(sizeof(KmodRequest) == 32);
static_assert(offsetof(KmodRequest, arg) == 8);
static_assert(offsetof(KmodRequest, in_len) == 24);

struct KmodReply {
  uint32_t magic;
  int32_t ret;      // the module's answer
  int32_t err;      // errno when ret is -1
  uint32_t out_len; // bytes of record data that follow (<= out_cap)
};
static_assert(sizeof(KmodReply) == 16);

}  // namespace kv
