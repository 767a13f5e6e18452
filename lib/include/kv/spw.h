// The security-password database kvpasswd (in the etc directory of the
// installation root): one 76-byte record per security user, nothing else in
// the file. Rewrites copy the new content over kvpasswd in place, so it keeps
// its inode; kvpasswd.old holds the version before.
//
// kvpasswd holds unsalted password tokens and is therefore private to its
// owner: 0400 at rest, 02400 read-locked, 02600 write-locked.
//
// Crash safety of a rewrite: kvpasswd.old is replaced whole (the atomic
// writer: fixed temporary, rename) and synced first, then the marker
// ".kvpwd.lock" is made, then kvpasswd is overwritten in place and the
// marker removed. A writer that dies in between leaves the marker; the
// next load or rewrite, under kvpasswd's write lock, puts kvpasswd.old back.
// kvpasswd is therefore always read as a complete old or new version. A
// rewrite that fails puts kvpasswd back, and then kvpasswd.old as well.
#pragma once

#include <sys/types.h>

#include <string>

#include <cstddef>
#include <cstdint>

namespace kv {

inline constexpr uint8_t kSpwFlagMustSet = 0x01;  // no token yet: the system password is checked
inline constexpr uint8_t kSpwFlagLocked = 0x02;   // every login refused
inline constexpr uint8_t kSpwFormatToken = ' ';   // every record this system writes
inline constexpr int kSpwDefaultFailLimit = 5;

struct SecPasswdEntry {
  char name[24];       // NUL-terminated, at most 23 characters; the key
  uint8_t token[44];   // 32-byte password token, then 12 zero bytes; all zero while unset
  uint8_t reserved;    // 0
  uint8_t fail_limit;  // 1..99; 0 and 100..255 read as 5
  uint8_t format_marker;  // ' ' token record; 0 an old record checked with crypt
  uint8_t flags;          // kSpwFlag*
  int32_t change_time;    // seconds since the epoch
};
static_assert(sizeof(SecPasswdEntry) == 76);
static_assert(offsetof(SecPasswdEntry, name) == 0);
static_assert(offsetof(SecPasswdEntry, token) == 24);
static_assert(offsetof(SecPasswdEntry, reserved) == 68);
static_assert(offsetof(SecPasswdEntry, fail_limit) == 69);
static_assert(offsetof(SecPasswdEntry, format_marker) == 70);
static_assert(offsetof(SecPasswdEntry, flags) == 71);
static_assert(offsetof(SecPasswdEntry, change_time) == 72);

// Results: 1 success, -1 failure with the code in errno, unless said
// otherwise.

// The installation root into the library's root buffer (reza_get_root).
[[nodiscard]] int spw_get_root();

// Looks up the root and builds the paths of kvpasswd, kvpasswd.old, the
// marker and a fresh temporary template (".kvpasswd.kvtmp.XXXXXX"); -1 with 10026
// or 10027.
[[nodiscard]] int spw_init_paths();
// The paths spw_init_paths built ("" before the first call).
const char* spw_db_path();
const char* spw_old_path();
const char* spw_temp_path();
// A new temporary file for a rewrite (mkstemp of spw_temp_path(), mode
// 0600), kept locked until it is closed so that no load's stale-temporary
// cleanup removes it meanwhile: its descriptor and its name in path, or -1.
[[nodiscard]] int spw_open_temp(std::string& path);

// Loads kvpasswd into the process's table and keeps it read-locked: -1 with
// ENOENT (missing), 10092 (size not a positive multiple of 76, or a short
// read), or the lock's failure.
[[nodiscard]] int spw_load();
// The next record of the loaded table, nullptr at the end.
SecPasswdEntry* spw_next_record();
// Releases kvpasswd and frees the table.
void spw_close();
[[nodiscard]] int spw_alloc_table(int n);
void spw_free_table();

// One write of the 76 bytes; write's result.
[[nodiscard]] ssize_t spw_write_record(const SecPasswdEntry* record, int fd);

// One writer at a time: every rewrite holds kvpasswd's write lock
// (PfListLock on spw_db_path(), kv/pf.h) from its read to the installation.
// A caller that walks the table itself and installs a temporary file takes
// that lock before spw_load and keeps it until spw_install_temp returns; the
// rewrites below take it again at once inside that hold.

// Installs a finished temporary file (records written with
// spw_write_record) as the new kvpasswd: kvpasswd.old refreshed, kvpasswd
// overwritten in place. A table this process still has loaded is closed
// first. 1 / -1.
[[nodiscard]] int spw_install_temp(const char* temp_path);

// A copy of the first record of that name in a static record; nullptr when
// absent (errno unchanged) or when the load fails.
SecPasswdEntry* spw_find(const char* name);
// fail_limit as a signed byte: 1..99 as stored, anything else 5. -1 with
// ENOENT when no record has the name, else with the load's own code (10092
// damaged file, a lock held elsewhere, 10026/10027 no root).
[[nodiscard]] int spw_get_fail_limit(const char* name);
// 1 locked, 0 not; -1 as spw_get_fail_limit.
[[nodiscard]] int spw_is_locked(const char* name);

// Copy-over rewrites: 1 installed; 0 a record was not written whole to the
// temporary file (kvpasswd and kvpasswd.old untouched); -1 when the load,
// the temporary file or the installation fails.
[[nodiscard]] int spw_update(const SecPasswdEntry* record);  // every record of that name replaced
[[nodiscard]] int spw_delete(const char* name);              // every record of that name removed
[[nodiscard]] int spw_append(const SecPasswdEntry* record);  // added at the end; a missing file is created

[[nodiscard]] int spw_reset(const char* name);                  // flags 1, token zeroed
[[nodiscard]] int spw_set_fail_limit(const char* name, int limit);
[[nodiscard]] int spw_lock(const char* name);
[[nodiscard]] int spw_unlock(const char* name);

// Checks plain against a crypt string: the whole crypt output is compared
// with the whole stored string in constant time. 1 match, 0 mismatch; -1
// with 10016 for an empty argument, 10068 when crypt gives no result (a
// stored string it cannot use, as a locked "!..." hash).
[[nodiscard]] int spw_verify_crypt(const char* stored, const char* plain);

// 1 when not empty, only letters, digits and punctuation, and at least one
// of each; else 0.
[[nodiscard]] int spw_check_complexity(const char* password);

// Reads one line from the controlling terminal with echo off; a static
// buffer with at most 256 characters, or nullptr without a terminal or at
// the end of input before any answer.
char* prompt_no_echo(const char* prompt);
// Asks twice; out (16 bytes) gets at most 15 characters. 1; 0 without a
// terminal; -1 with 10070 (first answer shorter than 8) or 10071 (the
// answers differ).
[[nodiscard]] int spw_prompt_new(char* out);
// Asks once; 1, or 0 without a terminal (out untouched).
[[nodiscard]] int spw_prompt(char* out);

// unlink: 1 removed, -1 failed.
[[nodiscard]] int remove_file(const char* path);

}  // namespace kv
