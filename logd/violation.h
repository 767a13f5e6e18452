// Potential-violation analysis: denied events of the kernel log counted per
// real user; PV_Count of them within PV_Time seconds make a detection, with
// an optional kill of the violating process group and an alert mail.
#pragma once

#include <cstdint>
#include <string>

#include "kv/kmod_records.h"

namespace kv {

// Builds the empty list; a failure logs and leaves the analysis off.
void violation_list_init();
// Drops every user's counting (a reload that changes PV_Count).
void violation_list_clear();
// Users counted at present (for tests).
int violation_list_size();

// Counts one denied event of the record's real user, and responds when it
// completes PV_Count events within PV_Time seconds.
void check_potential_violation(const KernelLogRecord& rec);

// The response to a detection: the kill (kind 2 and PV_ProcessKill 'Y'),
// the mail and the SMS notice. 0.
int respond_violation(const KernelLogRecord& rec, int32_t first, int32_t last, int kind);

// This system has no SMS transport: always -1.
int send_sms_alert();

// Text for an alert mail: control characters removed.
std::string mail_text(const std::string& text);

}  // namespace kv
