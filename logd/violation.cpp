/*
 * Counts violation events per real user in a ring of PV_Count slots, kept in a list that exists
 * only after violation_list_init. check_potential_violation takes records whose event code has
 * 0x02 in its top byte and writes each record's time and kind into its user's ring. When the ring
 * is full and every time lies within PV_Time of every other, it logs a detection and calls
 * respond_violation with the span and the kind. It then erases the user, so counting starts over.
 * respond_violation kills when the settings allow it, then mails and tries SMS.
 */
#include "violation.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <vector>

#include "klog.h"
#include "kv/accounts.h"
#include "kv/proc_signal.h"
#include "kv/smtp.h"
#include "logd_state.h"

namespace kv {
namespace {

// A detection holds the denied kind when any of its events was denied, else the warning kind.
constexpr int32_t kKindWarning = 1;
constexpr int32_t kKindDenied = 2;

struct RingEntry {
  int32_t time = 0;
  int32_t kind = 0;
};

struct UserCount {
  int32_t ruid;
  // The slot the next event goes into, wrapping modulo PV_Count: with 3 slots it runs 0, 1, 2, 0.
  int32_t next = 0;
  std::vector<RingEntry> ring;
};

// Absent: the analysis is off for the daemon's life.
std::optional<std::list<UserCount>> g_list;

// Unknown uids read "unknown"; names are cut to 31 characters.
std::string name_of(int32_t uid) {
  const auto acct = account_by_uid(static_cast<uid_t>(uid));
  std::string name = acct ? acct->name : "unknown";
  if (name.size() > 31) name.resize(31);
  return name;
}

// Gives -1 for ids 0 and 1, negatives, ids beyond int32 and the daemon's own pid, so none of these
// is ever signalled.
pid_t as_pid(int64_t id) { return id > 1 && id <= INT32_MAX && id != ::getpid() ? static_cast<pid_t>(id) : -1; }

// The record names its processes by pid only: each is killed only when it
// started by the event (a wall-clock time, so within a clock step) and runs
// as the user who caused it, and the session is reached through the process
// (else its parent) so proven.
void kill_violators(const KernelLogRecord& rec) {
  ProcessProof proof;
  proof.started_by = rec.event_time;
  proof.ruid = static_cast<uid_t>(rec.ruid);
  const pid_t pid = as_pid(rec.pid);
  const pid_t ppid = as_pid(rec.ppid);
  pid_t sid = -1;
  // One gone already needs no kill.
  if (pid > 1) (void)signal_proven(pid, SIGKILL, proof, SignalReach::kSession, &sid);
  // When the process's session was found, the parent gets only its own kill; otherwise the parent
  // is used to reach the session.
  if (ppid > 1) (void)signal_proven(ppid, SIGKILL, proof, sid > 1 ? SignalReach::kProcess : SignalReach::kSession,
                              sid > 1 ? nullptr : &sid);
  // Logged whether or not any kill landed; PGRP is -1 when no session was reached.
  logd_log_event(kToFile, kEvViolation, kLevelWarning,
                 "Violation process's group was killed. [PID:%" PRId64 ", PPID:%" PRId64 ", PGRP:%d]", rec.pid,
                 rec.ppid, static_cast<int>(sid < 0 ? -1 : sid));
}

std::string violation_mail_body(const KernelLogRecord& rec, int32_t first, int32_t last, bool killed) {
  const LogdState& s = logd();
  const std::string ruser = mail_text(name_of(rec.ruid));
  const std::string euser = mail_text(name_of(rec.euid));
  char first_text[20], last_text[20], type[64];
  format_time_text(first, first_text);
  format_time_text(last, last_text);
  violation_type_name(rec.event_code, type, sizeof type);
  std::string body;
  char line[1400];
  auto add = [&](const char* fmt, auto... args) {
    std::snprintf(line, sizeof line, fmt, args...);
    body += line;
  };
  add("User[%s] tried to many violations.\n\n", ruser.c_str());
  add("    User\t\t\t: %s (EUID = %d) / %s (RUID = %d)\n", euser.c_str(), rec.euid, ruser.c_str(), rec.ruid);
  add("    Server Address\t: %s\n", s.server_address);
  add("    Started violation time\t: %s\n", first_text);
  add("    Ended violation time\t: %s\n", last_text);
  // The configured count, not a count taken from the ring.
  add("    Violation counts\t: %d tries\n", s.cfg.kvopt.PV_Count);
  add("    Process\t\t: %s\n", mail_text(record_text(rec.process)).c_str());
  add("    Process ID\t\t: %" PRId64 "\n", rec.pid);
  add("    Violation type\t: %s\n", type);
  const std::string resource = mail_text(record_text(rec.resource));
  // The resource line is left out when it is empty after control characters are removed.
  if (!resource.empty()) add("    Accessed resource\t: %s\n", resource.c_str());
  if (killed) body += "    Responding result\t: Killing violation process\n";
  body += "\nPlease verify user's violations in detail while inspecting secure log.\n";
  return body;
}

}  // namespace

std::string mail_text(const std::string& text) {
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  return out;
}

void violation_list_init() { g_list.emplace(); }

void violation_list_clear() {
  if (g_list) g_list->clear();
}

int violation_list_size() { return g_list ? static_cast<int>(g_list->size()) : -1; }

int send_sms_alert() { return -1; }

void check_potential_violation(const KernelLogRecord& rec) {
  const int32_t count = logd().cfg.kvopt.PV_Count;
  // A count of 0 or less switches the analysis off.
  if (!g_list || count <= 0 || ((static_cast<uint32_t>(rec.event_code) >> 24) & 0xff) != 0x02) return;
  auto node = g_list->begin();
  while (node != g_list->end() && node->ruid != rec.ruid) ++node;
  if (node == g_list->end()) {
    try {
      // Each slot starts with time 0, which the fullness check below treats as empty.
      node = g_list->insert(g_list->end(), UserCount{rec.ruid, 0, std::vector<RingEntry>(static_cast<size_t>(count))});
    } catch (const std::bad_alloc&) {
      logd_log_event(kToFile, kEvAnalysisFail, kLevelError, "Fail to allocate memory for Potential Violation analysis.");
      return;
    }
  }
  // Any level text other than "Warning" counts as denied.
  const bool warning = record_text(rec.level_text) == "Warning";
  node->ring[static_cast<size_t>(node->next)] = {rec.event_time, warning ? kKindWarning : kKindDenied};
  node->next = (node->next + 1) % count;
  // Every entry within PV_Time of every other, whatever order they came in:
  // a clock stepped back or records out of order make no window of events
  // far apart. An empty slot (time 0) never lies within it.
  int64_t first = rec.event_time, last = rec.event_time;
  for (const auto& e : node->ring) {
    if (e.time == 0) return;
    first = std::min<int64_t>(first, e.time);
    last = std::max<int64_t>(last, e.time);
  }
  // For example, PV_Count 3, times 100, 104 and 109, and PV_Time 10 give 109 - 100 = 9, which is
  // within the window, so this is a detection.
  if (last - first > logd().cfg.kvopt.PV_Time) return;
  int32_t kind = kKindWarning;
  for (const auto& e : node->ring)
    if (e.kind == kKindDenied) kind = kKindDenied;
  logd_log_event(kToFile, kEvViolation, kLevelWarning, "Potential violation detected. Too many violation by %s(%d).",
                 name_of(rec.ruid).c_str(), rec.ruid);
  respond_violation(rec, static_cast<int32_t>(first), static_cast<int32_t>(last), kind);
  // The user's ring is dropped after the response, so the next event starts a fresh one.
  g_list->erase(node);
}

int respond_violation(const KernelLogRecord& rec, int32_t first, int32_t last, int kind) {
  const LogdState& s = logd();
  const OptRecord& opt = s.cfg.kvopt;
  // Kill only for a denied detection with PV_ProcessKill 'Y'; the mail reports the kill on the
  // same condition.
  const bool kill_applies = opt.PV_ProcessKill == 'Y' && kind == kKindDenied;
  if (kill_applies && rec.pid > 1) kill_violators(rec);
  if (opt.MailEnable == 'Y') {
    char subject[128];
    std::snprintf(subject, sizeof subject, "[Alert] Detect potential violation in server[%s]", s.server_address);
    const std::string body = violation_mail_body(rec, first, last, kill_applies);
    const std::string sender = alert_mail_sender(opt.MailAddress);
    if (smtp_send_mail(opt.MailServer, opt.MailAddress, sender.c_str(), subject, body.c_str(), 1, s.mail_port) != 0)
      logd_log_event(kToFile, kEvAnalysisFail, kLevelError,
                     "Fail to send E-mail to administrator. Please check E-mail configuration.");
  }
  if (opt.SmsEnable == 'Y' && send_sms_alert() != 0)
    logd_log_event(kToFile, kEvAnalysisFail, kLevelError,
                   "Fail to send SMS to administrator. Please check SMS configuration.");
  // Mail and SMS failures are only logged, so the result is always 0.
  return 0;
}

}  // namespace kv
