// Records exchanged with the security module: the module information
// record, pending path records, label dump entries, kernel-log records and
// the option and feature byte arrays. Layouts are shared with the module
// (32-bit x86 origin): fixed-width fields, explicit zeroed padding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

// Module state as kmod_get_state() and ModuleInfo::state give it.
inline constexpr int32_t kModStopped = 0;
inline constexpr int32_t kModRunning = 1;
inline constexpr int32_t kModNotLoaded = 2;
inline constexpr int32_t kModPreset = 3;     // user space presets it before asking
inline constexpr int32_t kModSuspended = 8;  // reported by some modules

// Operation modes (ModuleInfo::mode, KV_MODE in /etc/.reza).
inline constexpr int32_t kModeDisable = 0;
inline constexpr int32_t kModeWarning = 1;
inline constexpr int32_t kModeEnable = 2;

// Ops 0, 1 and 94.
struct ModuleInfo {
  char version[16];       // dot-separated numbers, NUL-terminated
  uint8_t reserved1[32];  // zero in records user space builds
  int32_t state;
  int32_t reserved2;
  char build[16];  // NUL-terminated
  int32_t feature;  // user space always sets 1
  int32_t mode;
};
static_assert(sizeof(ModuleInfo) == 80);
static_assert(offsetof(ModuleInfo, version) == 0);
static_assert(offsetof(ModuleInfo, reserved1) == 16);
static_assert(offsetof(ModuleInfo, state) == 48);
static_assert(offsetof(ModuleInfo, reserved2) == 52);
static_assert(offsetof(ModuleInfo, build) == 56);
static_assert(offsetof(ModuleInfo, feature) == 72);
static_assert(offsetof(ModuleInfo, mode) == 76);

// Ops 56-58: a policy entry naming a path that did not exist at load time.
struct PathRecord {
  char path[1024];    // absolute; the last component may hold '*'
  uint8_t opaque[16];  // the module's; user space only copies it
};
static_assert(sizeof(PathRecord) == 1040);
static_assert(offsetof(PathRecord, path) == 0);
static_assert(offsetof(PathRecord, opaque) == 1024);

// Ops 60 and 61, and the records of mls_file / mls_dir.
struct MlsLabelEntry {
  uint64_t dev;    // major << 20 | minor
  uint64_t ino;
  uint32_t label;  // packed FileLabel
  uint32_t zero;
};
static_assert(sizeof(MlsLabelEntry) == 24);
static_assert(offsetof(MlsLabelEntry, dev) == 0);
static_assert(offsetof(MlsLabelEntry, ino) == 8);
static_assert(offsetof(MlsLabelEntry, label) == 16);
static_assert(offsetof(MlsLabelEntry, zero) == 20);

// Op 59 kinds.
inline constexpr int32_t kMlsKindFiles = 1;
inline constexpr int32_t kMlsKindDirs = 2;

// Op 24: one event record of the module.
struct KernelLogRecord {
  int32_t event_code;  // 0x01xxxxxx notices, 0x02xxxxxx violations
  int32_t result;      // SecureLog level
  int32_t event_time;
  char text3[20];
  int64_t pid;
  int64_t ppid;
  int32_t euid;
  int32_t ruid;
  char text8[4];
  int32_t num9;
  char text10[40];
  char process[80];
  char resource[256];
  char text13[4];
  int32_t num14;
  char text15[40];
  int64_t target;  // -1 when the event has none
  int32_t target_uid;
  int32_t target_uid2;
  char level_text[8];
  char message[512];
};
static_assert(sizeof(KernelLogRecord) == 1024);
static_assert(offsetof(KernelLogRecord, event_code) == 0);
static_assert(offsetof(KernelLogRecord, result) == 4);
static_assert(offsetof(KernelLogRecord, event_time) == 8);
static_assert(offsetof(KernelLogRecord, text3) == 12);
static_assert(offsetof(KernelLogRecord, pid) == 32);
static_assert(offsetof(KernelLogRecord, ppid) == 40);
static_assert(offsetof(KernelLogRecord, euid) == 48);
static_assert(offsetof(KernelLogRecord, ruid) == 52);
static_assert(offsetof(KernelLogRecord, text8) == 56);
static_assert(offsetof(KernelLogRecord, num9) == 60);
static_assert(offsetof(KernelLogRecord, text10) == 64);
static_assert(offsetof(KernelLogRecord, process) == 104);
static_assert(offsetof(KernelLogRecord, resource) == 184);
static_assert(offsetof(KernelLogRecord, text13) == 440);
static_assert(offsetof(KernelLogRecord, num14) == 444);
static_assert(offsetof(KernelLogRecord, text15) == 448);
static_assert(offsetof(KernelLogRecord, target) == 488);
static_assert(offsetof(KernelLogRecord, target_uid) == 496);
static_assert(offsetof(KernelLogRecord, target_uid2) == 500);
static_assert(offsetof(KernelLogRecord, level_text) == 504);
static_assert(offsetof(KernelLogRecord, message) == 512);

// Ops 4 and 8: one byte per option, in the key order of ips.conf.
inline constexpr int kOptionCount = 22;
inline constexpr uint8_t kOptOff = 0;
inline constexpr uint8_t kOptWarn = 1;
inline constexpr uint8_t kOptOn = 3;
inline constexpr uint8_t kOptUnset = 128;

struct OptionArray {
  uint8_t opt[kOptionCount];
};
static_assert(sizeof(OptionArray) == 22);

// Op 7: the module's feature bytes (128 = not available).
inline constexpr int kFeatureCount = 8;
struct FeatureFlags {
  uint8_t flag[kFeatureCount];
};
static_assert(sizeof(FeatureFlags) == 8);

}  // namespace kv
