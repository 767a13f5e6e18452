// The scheduled file-integrity check: the schedule read from fileint.conf
// (at start and on SIGUSR1), and one check of every entry of the integrity
// list marked for the periodic check, its result written to the SecureLog.
#pragma once

#include "kv/fileint.h"

namespace kv {

// Reads and parses the schedule: 0 (also when it is not enabled), or -1
// after logging why it is off.
int load_integrity_schedule();

// One check of the list entries whose flag is 'Y', the database saved and
// the result logged at the schedule's levels: 0, or -1.
int run_integrity_check(const IntegritySchedule& sched);

// Every cycle: the check when the schedule says so.
void integrity_tick();

}  // namespace kv
