// kvopt.conf: the SecureLog and alert options (storage of the SecureLog,
// storage alerts, potential-violation response, mail and SMS alerts).
// The caller builds the path (the conf directory of KV_ROOT) and owns the
// record; the library keeps no copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kv/reza.h"

namespace kv {

inline constexpr const char* kKvoptFileName = "kvopt.conf";

// The parsed file. Text fields are NUL-terminated inside their arrays; flag
// fields hold 'Y' or 'N' ('X' also for ModulePending: the module could not
// be asked or its version is unsupported, which programs treat like 'N').
struct OptRecord {
  char SecureLogDir[1024];
  char SecureLogBakDir[1024];  // empty: no backup directory
  int32_t SecureLogSize;       // megabytes (x 1,000,000 bytes)
  int32_t SecureLogFileCount;
  char AuditTrailAlert;
  char ModulePending;
  char PV_Enable;
  int32_t PV_Time;  // seconds
  int32_t PV_Count;
  char PV_ProcessKill;
  char MailEnable;
  char MailServer[32];
  char MailAddress[256];
  char ClearAllLog;
  int32_t CurrentFileRate;  // percent
  char BackupAndClear;
  char SmsEnable;
  char SmsServer[32];
  char SmsTel[256];
};

// 0 when every field holds a value that kvopt_write may store and
// kvopt_read reads back unchanged, else -1 (also for nullptr). Text values
// must not hold white space, '=' or '#', except blanks next to a ';' of
// MailAddress, which kvopt_write drops ("a@x; b@y" is stored as "a@x;b@y").
[[nodiscard]] int kvopt_validate(const OptRecord* opt);

// Replaces the file at path with the record (19 lines, mode 0600, through
// the path's fixed temporary (writer_temp_path) and rename, one writer at a time under a
// flock of the file's directory): 0, or -1 (old file untouched) when the record
// fails kvopt_validate (errno unchanged) or a system call fails (its errno).
[[nodiscard]] int kvopt_write(const char* path, const OptRecord* opt);

// Fills opt from the file at path: 0, or -1 (opt then partly filled) when
// the file cannot be loaded, SecureLogDir, SecureLogSize or
// SecureLogFileCount is missing or invalid, or SecureLogBakDir is given but
// not absolute. Other keys fall back to their defaults. ModulePending reads as 'X' unless the
// security module answers with a supported version. Uses the process's key
// table (reza_load), so none may be held across the call.
[[nodiscard]] int kvopt_read(const char* path, OptRecord* opt);
// The same; on -1 fault (when given) says which key, or the file, and why.
[[nodiscard]] int kvopt_read(const char* path, OptRecord* opt, ConfFault* fault);

}  // namespace kv
