/*
 * Holds the daemon's single state and builds its own SecureLog records: logd_log_event stamps each
 * one with the clock from logd_now and the host from logd_host_field, formats the message, and
 * passes it to securelog_write.
 */
#include "logd_state.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kv/securelog.h"

namespace kv {

LogdState& logd() {
  static LogdState state;
  return state;
}

std::time_t logd_now() {
  const LogdState& s = logd();
  // An empty clock falls back to the system time.
  return s.clock ? s.clock() : std::time(nullptr);
}

void logd_host_field(char (&host)[16]) {
  std::memset(host, 0, sizeof host);
  // At most 15 bytes are copied, so the memset leaves the last byte NUL.
  std::memcpy(host, logd().server_address, strnlen(logd().server_address, 15));
}

int logd_log_event(int output, int code, int level, const char* fmt, ...) {
  SecureLogRecord rec{};
  rec.log_type = kSecureLogLogd;
  rec.event_code = code;
  rec.level = level;
  rec.event_time = static_cast<int32_t>(logd_now());
  std::snprintf(rec.source, sizeof rec.source, "kvlogd");
  logd_host_field(rec.host);
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(rec.message, sizeof rec.message, fmt, ap);
  va_end(ap);
  securelog_write(output, rec);
  return 0;
}

}  // namespace kv
