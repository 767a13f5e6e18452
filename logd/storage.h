// Two duties of every cycle: the SecureLog storage watch (each new 5 % step
// from 80 % reported, mailed, and the SecureLog rotated at 100 %), and the
// security module's pending policy entries, applied once their path exists.
#pragma once

#include <cstdint>

namespace kv {

// -1 for a missing directory, a size or count not above 0, or a total that
// cannot be measured; else 0.
int check_securelog_storage(const char* dir, int64_t size, int count);
// The storage alert mail: 0 when sent or when MailEnable is not 'Y', -1
// when capacity is 0 or sending failed.
int send_storage_alert(int64_t capacity, int64_t used);
// Forgets the last reported step (a new daemon).
void storage_watch_reset();

// 0, or -1 when the module's list cannot be read. A list longer than one
// module request can carry is read and applied a request's worth a cycle.
int apply_pending_file_entries();
// Entries held at present (for tests).
int pending_entries_held();

}  // namespace kv
