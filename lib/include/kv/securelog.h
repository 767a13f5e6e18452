// The SecureLog: the audit trail every program appends to. Records go to
// kvlog.01 (the current file) in one directory, rotating to kvlog.02 ..
// kvlog.NN; kvlog.lock beside them serialises every append, rotation, clear
// and backup across processes. The writer state is process-wide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace kv {

// The syslog ident of every SecureLog writer: the echo of a record (also
// the record itself where the file cannot take it) and the failure report.
inline constexpr const char* kSecureLogIdent = "KVLog";

// Whether a syslog line's tag is one the suite's own programs write under:
// a SecureLog writer's, the agent's log lines', a program's own. Such a
// line repeats what the suite wrote (a record that fell back to syslog
// quotes the event it came from), so it is never an event of the host's.
[[nodiscard]] bool suite_syslog_tag(std::string_view tag);

// One SecureLog event, built by the caller.
struct SecureLogRecord {
  int32_t log_type;     // 1 kernel module, 2 agent, 3 log daemon, 4 tools, 5 firewall
  int32_t event_code;   // 0 for tool events, 1 for the writer's own failure report
  int32_t level;        // 1 Info, 2 Notice, 3 Warning, 4 Error, 5 Critical, 6 Alert
  int32_t create_time;  // set by securelog_write
  int32_t event_time;
  char source[16];
  char host[16];  // dotted IPv4
  char message[1024];
};
static_assert(sizeof(SecureLogRecord) == 1076);
static_assert(offsetof(SecureLogRecord, log_type) == 0);
static_assert(offsetof(SecureLogRecord, event_code) == 4);
static_assert(offsetof(SecureLogRecord, level) == 8);
static_assert(offsetof(SecureLogRecord, create_time) == 12);
static_assert(offsetof(SecureLogRecord, event_time) == 16);
static_assert(offsetof(SecureLogRecord, source) == 20);
static_assert(offsetof(SecureLogRecord, host) == 36);
static_assert(offsetof(SecureLogRecord, message) == 52);

// Record log types.
inline constexpr int32_t kSecureLogKernel = 1;
inline constexpr int32_t kSecureLogAgent = 2;
inline constexpr int32_t kSecureLogLogd = 3;
inline constexpr int32_t kSecureLogTools = 4;
inline constexpr int32_t kSecureLogFirewall = 5;

// securelog_write output bits.
inline constexpr int kSecureLogToStdout = 1;  // '|' line on standard output
inline constexpr int kSecureLogToSyslog = 2;  // '|' line to syslog
inline constexpr int kSecureLogToFile = 4;    // tab line to the current file

// securelog_report_failure kinds.
inline constexpr int kSecureLogOpenFail = 1;
inline constexpr int kSecureLogLockFail = 2;
inline constexpr int kSecureLogWriteFail = 3;

// Sets the writer up. ident must be non-empty. With no path (nullptr or
// empty) only the ident is set. With a path (the current file, ending in
// ".01"), size (bytes) and count must be positive and overwrite 0 or 1; the
// lock file is the path less its last two characters followed by "lock".
// 0, or -1 with errno EINVAL (nothing changed).
[[nodiscard]] int securelog_init(const char* ident, const char* path, int64_t size, int count, int overwrite);

// The tools' set-up: KV_ROOT, then kvopt.conf in its conf directory, then
// securelog_init("KVLog", <SecureLogDir>/kvlog.01, SecureLogSize x 1000000,
// SecureLogFileCount, 0). 0, or -1 with errno.
[[nodiscard]] int securelog_init_default();

// Writes one record: creation time := now (the caller's record is updated),
// then the lines the flag bits ask for. TAB, CR and LF in source, host and
// message are written as blanks so a record stays one line of eight fields.
// A lock, open or write failure of the file is reported to syslog together
// (so a caller may drop the result)
// with the event's own line, and the call still returns 0: only an
// uninitialised writer gives -1.
int securelog_write(int flags, SecureLogRecord& rec);

// Where a record's line goes in the SecureLog: the current file's inode,
// its size before the line, the line's length.
struct SecureLogPlace {
  int64_t inode = 0;
  int64_t offset = 0;
  int64_t length = 0;
};
using SecureLogPlaced = std::function<void(const SecureLogPlace&)>;

// securelog_write to the file, with placed called under the lock right
// before the line is appended (not when the file cannot be opened). A
// writer that must not write a record twice notes the place there.
int securelog_write_placed(SecureLogRecord& rec, const SecureLogPlaced& placed);

// Whether a line noted by placed was written: under the lock, the file of
// the configured writer (kvlog.01 .. kvlog.NN; rotated on since, it has a
// higher number) with that inode holds at place one whole line of
// place.length bytes beginning with log_type: 1; else 0 (not written). A
// file that ends inside place with an unfinished line, a kill's part of
// the line, is cut back to place.offset.
[[nodiscard]] int securelog_settle_line(const SecureLogPlace& place, int32_t log_type);

// A tool's audit event (log type 4, event code 0, this host's address),
// written to the file only. 1 without writing for a level outside 1..6; 0
// when the clock cannot be read; else securelog_write's result.
int securelog_event(int level, const char* source, const char* message);

// One line to syslog (facility user, priority err), never read as a format.
void securelog_syslog(const char* line);

// Reports that the record could not be written: kind 1 open, 2 lock, any
// other kind a plain failure; the report is a syslog line of its own.
void securelog_report_failure(int kind, const SecureLogRecord& rec);

// How long a writer waits for the SecureLog's lock.
inline constexpr int kSecureLogLockWaitMs = 3000;
// Opens (creating, mode 02600) the lock file and waits for the lock on its
// first byte, at most kSecureLogLockWaitMs (not at all after a wait for the
// same file in this process ran out, until the lock is had again): the
// descriptor, or -1 with errno (EWOULDBLOCK when the bound ran out).
// Released by close_lock_fd.
[[nodiscard]] int securelog_lock(const char* lock_path);
void close_lock_fd(int fd);

// Rotates the files of the configured writer under the lock: with overwrite
// off and kvlog.NN present nothing happens; otherwise kvlog.NN is removed,
// the others move up by one and an empty kvlog.01 is made. 0, or -1 with
// errno when the lock cannot be had.
[[nodiscard]] int securelog_rotate();

// Under the lock of dir: removes kvlog.10 .. kvlog.02, then removes (0),
// keeps (100) or cuts (1..99, securelog_cut_file) kvlog.01. 0, or -1 with
// errno (EINVAL for a relative dir, size <= 0 or percent outside 0..100).
[[nodiscard]] int securelog_clear(const char* dir, int64_t size, int percent);

// Keeps the whole lines among the last size x percent / 100 bytes of path
// (1 <= percent <= 99). 0 (also for a missing or small enough file), or -1
// with errno; the file is replaced through a temporary file and rename.
[[nodiscard]] int securelog_cut_file(const char* path, int64_t size, int percent);

// Copies kvlog.01 .. kvlog.NN (count files; missing ones skipped) under the
// lock into a new directory bakdir/YYYYMMDD_HHMMSS (local time, mode 0700).
// 0, or -1 with errno (copies and directory removed).
[[nodiscard]] int securelog_backup(const char* dir, const char* bakdir, int count);

// INIT_AUDITLOG's backup and clear in one hold of the lock of dir, so no
// record leaves the directory without a copy: a backup as securelog_backup
// of kvlog.01 .. kvlog.NN, NN the larger of count and 10 (every file the
// clear removes or cuts), then securelog_clear (size, percent). 0, or -1
// with errno; *backed_up (when given) tells whether the backup was made
// whole, so nothing was removed when it is false.
[[nodiscard]] int securelog_backup_and_clear(const char* dir, const char* bakdir, int count, int64_t size, int percent,
                               bool* backed_up);

// Sum of the sizes of kvlog.01 .. kvlog.NN in dir (missing files count 0);
// -1 with errno on another stat failure, EINVAL for bad arguments.
[[nodiscard]] int64_t securelog_total_size(const char* dir, int count);

}  // namespace kv
