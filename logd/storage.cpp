/*
 * Two pieces of state carried from cycle to cycle. g_last_step holds the last 5 % usage step
 * reported, so check_securelog_storage logs, mails and rotates once per step rather than every
 * cycle; storage_watch_reset sets it back to 0. g_pending holds one batch of the module's pending
 * path records. apply_pending_file_entries asks the module for a new batch only when the module's
 * count differs from the number held. It applies each entry whose path, or whose directory for a
 * wildcard last component, exists, and keeps the rest for the next cycle.
 */
#include "storage.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kv/fileutil.h"
#include "kv/kmod.h"
#include "kv/kmod_proto.h"
#include "kv/securelog.h"
#include "kv/smtp.h"
#include "logd_state.h"

namespace kv {
namespace {

int32_t g_last_step = 0;  // 0: below 80 %
std::vector<PathRecord> g_pending;

// The most entries one module request can hand over. A longer list is
// served in batches of this many, its head first: the module drops each
// entry it applies, so the next cycle's batch reaches further.
constexpr int kPendingMax = static_cast<int>(kKmodMaxPayload / sizeof(PathRecord));

// Empties the list and gives its memory back: a batch is 16 MB.
void forget_pending() { std::vector<PathRecord>().swap(g_pending); }

// 1 when the last component of path holds a '*'.
bool path_has_wildcard(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return std::strchr(slash != nullptr ? slash : path, '*') != nullptr;
}

}  // namespace

void storage_watch_reset() { g_last_step = 0; }

int send_storage_alert(int64_t capacity, int64_t used) {
  const LogdState& s = logd();
  const OptRecord& opt = s.cfg.kvopt;
  // Guards the division in the percentage below.
  if (capacity <= 0) return -1;
  if (opt.MailEnable != 'Y') return 0;
  char subject[128];
  std::snprintf(subject, sizeof subject, "[Alert] Inspect storages of server[%s]'s secure log", s.server_address);
  char text[512];
  std::string body;
  std::snprintf(text, sizeof text, "Storage space of server[%s]'s secure log used %d%%.\n\n", s.server_address,
                static_cast<int>(static_cast<double>(used) / static_cast<double>(capacity) * 100));
  body += text;
  std::snprintf(text, sizeof text, "    All available space  : %lld bytes\n", static_cast<long long>(capacity));
  body += text;
  std::snprintf(text, sizeof text, "    Current used space : %lld bytes\n\n", static_cast<long long>(used));
  body += text;
  if (opt.ModulePending == 'Y') {
    body += "Configuration value when secure log storage reaches 100% : Stop secure moudle\n\n";
    body += "Please backup secure log and initialze log file before secure log storage reaches 100%.\n";
  } else {
    body += "Configuration value when secure log storage reaches 100% : Rotate log files(Delete oldest secure log "
            "automatically.)\n";
  }
  const std::string sender = alert_mail_sender(opt.MailAddress);
  if (smtp_send_mail(opt.MailServer, opt.MailAddress, sender.c_str(), subject, body.c_str(), 1, s.mail_port) != 0) {
    logd_log_event(kToFile, kEvKernelLog, kLevelError,
                   "Fail to send E-mail to administrator. Please check E-mail configuration.");
    return -1;
  }
  return 0;
}

int check_securelog_storage(const char* dir, int64_t size, int count) {
  if (dir == nullptr || *dir == '\0' || size <= 0 || count <= 0) return -1;
  const int64_t total = securelog_total_size(dir, count);
  if (total < 0) return -1;
  const double capacity = static_cast<double>(size) * count;
  // For example, size 10 MB and count 4 give a capacity of 40 MB; a total of 34 MB is then 85 %.
  const int percent = static_cast<int>(static_cast<double>(total) / capacity * 100);
  if (percent < 80) {
    g_last_step = 0;
    return 0;
  }
  // Rounds down to a 5 % step: 87 % gives 85, 103 % gives 100.
  const int step = percent / 5 * 5;
  // A report comes only when the step differs from the last one, so a fall from 90 back to 85 also
  // reports again; dropping below 80 clears the step.
  if (step == g_last_step) return 0;
  g_last_step = step;
  logd_log_event(kToFile, kEvKernelLog, kLevelWarning, "Current SecureLog storage usage is %d%%.", percent);
  if (logd().cfg.kvopt.AuditTrailAlert == 'Y') send_storage_alert(size * count, total);
  // The rotation is tried at each new step from 100 up, and a failure is only logged.
  if (step >= 100 && securelog_rotate() != 0)
    logd_log_event(kToFile, kEvKernelLog, kLevelWarning, "The SecureLog cannot be rotated now [errno=%d].", errno);
  return 0;
}

int pending_entries_held() { return static_cast<int>(g_pending.size()); }

int apply_pending_file_entries() {
  if (kmod_get_state() != kModRunning) return 0;
  const int count = _sys_count_pathrec();
  // A failed count (negative) is treated like an empty list.
  if (count <= 0) {
    forget_pending();
    return 0;
  }
  // An unchanged count reuses the held batch without a module request. Entries applied are dropped
  // by the module, so a count equal to the entries kept fetches nothing new.
  if (static_cast<size_t>(count) != g_pending.size()) {
    const int batch = std::min(count, kPendingMax);
    g_pending.assign(static_cast<size_t>(batch), PathRecord{});
    const int n = _sys_list_pathrec(g_pending.data(), batch);
    if (n < 0) {
      forget_pending();
      return -1;
    }
    // A module answer larger than the batch is cut to the space asked for.
    g_pending.resize(static_cast<size_t>(std::min(n, batch)));
  }
  std::vector<PathRecord> kept;
  for (const PathRecord& entry : g_pending) {
    char path[sizeof entry.path];
    std::snprintf(path, sizeof path, "%s", entry.path);
    std::string test = path;
    if (path_has_wildcard(path)) {
      char dir[sizeof entry.path];
      // For a wildcard the parent directory must exist; when dir_name fails the test stays empty
      // and the entry is kept.
      test = dir_name(path, dir, sizeof dir) != nullptr ? dir : "";
    }
    // The module's paths name the host's own files.
    if (!test.empty() && ::access(test.c_str(), F_OK) == 0 && _sys_apply_pathrec(&entry) == 0) continue;
    kept.push_back(entry);
  }
  // Only the entries not applied stay held for the next cycle.
  g_pending = std::move(kept);
  return 0;
}

}  // namespace kv
