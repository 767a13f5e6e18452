// The log daemon's process-wide state (one instance, filled at start) and
// its own SecureLog entries. Everything the cycle acts on by time reads the
// clock held here, so tests drive the daemon with a clock of their own.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <vector>

#include "kv/kmod_records.h"
#include "kv/logconf.h"
#include "kv/smtp.h"

namespace kv {

// collect_pending bits: sources that still hold records after their turn.
inline constexpr uint32_t kPendingKlog = 0x01;
inline constexpr uint32_t kPendingWtmpx = 0x02;
inline constexpr uint32_t kPendingLoginlog = 0x04;
inline constexpr uint32_t kPendingSulog = 0x08;
inline constexpr uint32_t kPendingSyslog = 0x10;
inline constexpr uint32_t kPendingFirewall = 0x20;

// Event codes of the daemon's own SecureLog records.
inline constexpr int kEvStart = 2;
inline constexpr int kEvStop = 3;
inline constexpr int kEvCollect = 4;
inline constexpr int kEvSaveFail = 5;
inline constexpr int kEvSourceShrunk = 6;
inline constexpr int kEvLogIndex = 7;
inline constexpr int kEvReload = 9;
inline constexpr int kEvIntegrity = 11;
inline constexpr int kEvKernelLog = 0x1000801;
inline constexpr int kEvAnalysisFail = 0x1008001;
inline constexpr int kEvViolation = 0x2000101;

inline constexpr int kLevelInfo = 1;
inline constexpr int kLevelWarning = 3;
inline constexpr int kLevelError = 4;

// logd_log_event outputs.
inline constexpr int kToSyslog = 2;
inline constexpr int kToFile = 4;

inline constexpr int kKlogBatch = 100;

struct LogdState {
  LogdConfig cfg{};
  char server_address[32] = "0.0.0.0";
  uint32_t collect_pending = 0;
  int32_t log_index = 0;
  bool module_registered = false;
  std::vector<KernelLogRecord> klog_buffer;  // kKlogBatch records, made at start
  std::function<std::time_t()> clock;         // empty: the system clock
  int mail_port = kSmtpPort;
};

LogdState& logd();
// The time of the daemon's clock.
std::time_t logd_now();

// One record of the daemon (log type 3, source "kvlogd", this host) with
// the formatted message (at most 1023 characters) to the outputs: 0.
int logd_log_event(int output, int code, int level, const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// The first 15 characters of the host's address, for every record's host field.
void logd_host_field(char (&host)[16]);

}  // namespace kv
