// Records of the log database under <KV_ROOT>/logdbs that the log daemon
// writes and the log tools read, and the host's login record as the
// daemon takes it from wtmp and btmp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// The host's login record in the 32-bit utmp layout (384 bytes; on x86_64
// glibc keeps the same layout, with 32-bit times).
struct UtmpRecord {
  int16_t ut_type;
  int16_t pad0;  // zero
  int32_t ut_pid;
  char ut_line[32];
  char ut_id[4];
  char ut_user[32];
  char ut_host[256];
  int16_t ut_exit_termination;
  int16_t ut_exit_exit;
  int32_t ut_session;
  int32_t ut_tv_sec;
  int32_t ut_tv_usec;
  int32_t ut_addr_v6[4];
  char unused[20];
};
static_assert(sizeof(UtmpRecord) == 384);
static_assert(offsetof(UtmpRecord, ut_type) == 0);
static_assert(offsetof(UtmpRecord, ut_pid) == 4);
static_assert(offsetof(UtmpRecord, ut_line) == 8);
static_assert(offsetof(UtmpRecord, ut_id) == 40);
static_assert(offsetof(UtmpRecord, ut_user) == 44);
static_assert(offsetof(UtmpRecord, ut_host) == 76);
static_assert(offsetof(UtmpRecord, ut_session) == 336);
static_assert(offsetof(UtmpRecord, ut_tv_sec) == 340);
static_assert(offsetof(UtmpRecord, ut_addr_v6) == 348);

// One record of wtmpx.NN: the log index, the collection time, then the
// source record exactly as read.
struct WtmpxDbRecord {
  int32_t log_index;
  int32_t collect_time;
  UtmpRecord ut;
};
static_assert(sizeof(WtmpxDbRecord) == 392);
static_assert(offsetof(WtmpxDbRecord, log_index) == 0);
static_assert(offsetof(WtmpxDbRecord, collect_time) == 4);
static_assert(offsetof(WtmpxDbRecord, ut) == 8);
static_assert(offsetof(WtmpxDbRecord, ut) + offsetof(UtmpRecord, ut_tv_sec) == 348);

// Fields of the text databases' tab-separated lines.
inline constexpr int kLoginlogDbFields = 6;
inline constexpr int kSulogDbFields = 7;
inline constexpr int kSyslogDbFields = 6;

// After this log index the next is 1.
inline constexpr int32_t kLogIndexMax = 2000000000;

}  // namespace kv
