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

// ---------------------------------------------------------------------------
// Added for the stand-in (kvkmodd) and its control program (kvkmodctl).
//
// Payload conventions the stand-in keeps, per operation:
// - Input: the records a1..a4 point to, in argument order. Buffers that the
//   module only fills need not travel in (their bytes are ignored). A path
//   argument (ops 22 and 23, a2) travels after the record as NUL-terminated
//   text.
// - List operations (a buffer and n) answer the number of records written:
//   never more than n, than the records held, or than out_cap allows.
// - Op 62 has no n: it writes as many entries as out_cap holds.
// - Ops 26 and 28 answer a refusal with the errno itself (a positive
//   answer), as the module does; err carries the same value.
// - Ops 35 and 42 answer with the a1 header as the module holds it (its
//   counts are the true ones), followed by at most as many rules (and
//   members) as the caller's header named: a count in the reply above the
//   caller's own tells it that its arrays were too small.
// - A record the caller cannot take back (out_cap too small) gives EFAULT.
//
// Control requests (op < 0). Except the probe, they answer root only.
inline constexpr int32_t kKmodCtlProbe = -1;      // presence; answers 0 to anyone
inline constexpr int32_t kKmodCtlStatus = -2;     // out: status text
inline constexpr int32_t kKmodCtlDump = -3;       // out: every table as text
inline constexpr int32_t kKmodCtlSetState = -4;   // arg[0] = state
inline constexpr int32_t kKmodCtlSetMode = -5;    // arg[0] = mode
inline constexpr int32_t kKmodCtlSetVersion = -6; // in: version text
inline constexpr int32_t kKmodCtlSetBuild = -7;   // in: build text
inline constexpr int32_t kKmodCtlSetFeatures = -8;  // in: the 8 feature bytes
inline constexpr int32_t kKmodCtlFailNext = -9;   // arg[0] = op, arg[1] = errno
inline constexpr int32_t kKmodCtlQueueKlog = -10;   // in: KernelLogRecord x n
inline constexpr int32_t kKmodCtlQueuePath = -11;   // in: PathRecord x n
inline constexpr int32_t kKmodCtlCount = -12;     // arg[0] = op; answers its call count
inline constexpr int32_t kKmodCtlReset = -13;     // empty tables, stopped, defaults

}  // namespace kv
