// The security module's event records: each cycle up to 100 of them become
// SecureLog records of log type 1 with a ':'-separated message (the form
// the SecureLog query and violation report tools split), and denied
// violations go on to the potential-violation analysis.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "kv/kmod_records.h"
#include "kv/securelog.h"

namespace kv {

// One turn: 0, or -1 after a failed module read.
int collect_kernel_log(KernelLogRecord* buffer, int limit);

// Writes one record's SecureLog record (and hands a denied violation to the
// analysis while PV_Enable is 'Y').
void save_kernel_log_record(KernelLogRecord& rec);

// The message of the record's SecureLog record.
void format_kernel_log_message(const KernelLogRecord& rec, SecureLogRecord& out);

// The user names of the ids at 52, 48 and (when the target is not -1) 500
// and 496: "unknown" for an id without an account, cut to 31 characters.
struct KernelLogUsers {
  std::string ruid, euid, target_uid2, target_uid;
};
KernelLogUsers resolve_kernel_log_users(const KernelLogRecord& rec);

// The description text of the record by its code.
std::string describe_kernel_event(const KernelLogRecord& rec, const KernelLogUsers& users);

// The table name of a violation code, or "Access violation", cut to
// size - 1 into buf: buf, or nullptr for no buffer or a size below 1.
const char* violation_type_name(int32_t code, char* buf, std::size_t size);

// Every ':' made '.'; every line feed made a blank.
void replace_colons(std::string& text);
void replace_newlines(std::string& text);

// A record's text field up to its terminator (or its whole width).
template <std::size_t N>
std::string record_text(const char (&field)[N]) {
  std::size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string(field, n);
}

}  // namespace kv
