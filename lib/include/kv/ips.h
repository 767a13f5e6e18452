// The module's 22 operation options: the key table that names the bytes of
// an OptionArray, the text file ips.conf that keeps the officer's choice
// (data directory of KV_ROOT, mode 0444, no backup), its reader and
// writer, the validity rule of a set, and the set loaded for an operation
// mode.
//
// Messages of the reader and writer go to standard output; callers log
// their own failures. Not reentrant: one tokenizer position and one default
// path per process.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "kv/kmod_records.h"
#include "kv/pf.h"

namespace kv {

inline constexpr const char* kIpsFileName = "ips.conf";

// One row of the key table: the letter selects how a value is parsed; the
// letter of row i names byte i (the 'z' rows take no value at all).
struct IpsKeyEntry {
  char letter;
  char name[16];
};

// The 22 rows in byte order, then an end row with an empty name.
std::span<const IpsKeyEntry> ips_key_table();

// All 22 bytes to 128 (unset).
void ips_clear_options(OptionArray* options);

// 1 when bytes 0..18 each hold a value the key table allows in a set, else 0.
[[nodiscard]] int ips_check_combination(const OptionArray* options);

// Reads the module's 8 feature bytes (op 7); where feature byte i (0..6) is
// 128, option byte 12 + i (PROCESS .. CHROOT) becomes 128. 1, or 0 when op
// 7 fails (options unchanged).
[[nodiscard]] int ips_get_kernel_flags(OptionArray* options);

// Row index of the key named exactly name (and its letter in *letter); -1.
[[nodiscard]] int ips_lookup_key(char* letter, const char* name);

// Parses value by the letter's rule into the letter's byte: the stored
// value, or -1 after printing "Invalid Keyword" (letter z or unknown) or
// "Invalid Value: KEY = VALUE" (a word the letter does not take; the byte
// is then left as it was). row names the key in the message.
[[nodiscard]] int ips_set_option(int row, OptionArray* options, char letter, const char* value);

// The reader's tokenizer (the key-value reader's token rule); nullptr
// continues after the previous token.
char* ips_next_token(char* line);

// Start values of ips_read_conf.
inline constexpr int kIpsStartKernel = 1;  // the module's options in force (op 4)
inline constexpr int kIpsStartUnset = 5;   // all bytes 128

// Applies ips.conf (path, or the default path for nullptr) over the start
// array. The number of keys applied, or -1: no regular file at path (no
// message), open failure ("file open failure"), op 4 failure, a bad start
// ("Invalid Request"), a bad keyword or value. After -1 the array must be
// discarded.
[[nodiscard]] int ips_read_conf(int start, OptionArray* options, const char* path);

// 0 when every byte that ips_write_conf writes holds a word it can write
// (USERSU may also be 128: its line is left out), else -1.
[[nodiscard]] int ips_writable(const OptionArray* options);

// Replaces ips.conf (path, or the default path for nullptr) with the eight
// written keys of the set, through a temporary file, a full checked write
// and a rename, under the file's list lock; mode 0444. 0; -1 with errno:
// EINVAL for a set that ips_writable refuses (nothing is written), the root
// lookup's code, EWOULDBLOCK (the lock not had in time), or the failed
// system call's (the old file then stays as it was).
[[nodiscard]] int ips_write_conf(const OptionArray* options, const char* path);

// ips.conf (default path) written from options that the module has just
// taken in place of previous; when the write fails the module gets previous
// back, so module and file still agree. 0; -1 with the write's errno.
// Call it under IpsConfLock, held since previous was read.
[[nodiscard]] int ips_write_conf_or_put_back(const OptionArray* options, const OptionArray* previous);

// The list lock of ips.conf at the default path (PfListLock): the agent, the
// mode change and the tools each hold it from their read of the file or of
// the module's options until the file is renamed, so the module's set and
// the file never part. held() false (errno set) when the root cannot be
// looked up or the lock not had in time.
class IpsConfLock {
 public:
  IpsConfLock();
  [[nodiscard]] bool held() const { return lock_ && lock_->held(); }

 private:
  std::optional<PfListLock> lock_;
};

// The two fixed sets.
void ips_preset_warning(OptionArray* options);
void ips_preset_enable(OptionArray* options);

// Where the set of ips_build_options came from.
inline constexpr int kIpsFromFile = 1;     // ips.conf over the options in force
inline constexpr int kIpsPreset = 0;       // a preset; ips.conf held nothing to keep
inline constexpr int kIpsPresetKept = -1;  // the ENABLE preset, because the ips.conf
                                           // that exists could not be used: it must
                                           // not be overwritten

// The set for an operation mode (1 WARNING: the WARNING preset; 2 ENABLE:
// ips.conf over the options in force, marked by the feature bytes, when it
// applies at least one key and gives a valid set, else the ENABLE preset;
// any other mode: the WARNING preset). Always fills out.
[[nodiscard]] int ips_build_options(OptionArray* out, int mode);

}  // namespace kv
