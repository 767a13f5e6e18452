#include "integrity_check.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "integrity_sched.h"
#include "kv/errors.h"
#include "kv/fileint.h"
#include "kv/seams.h"
#include "logd_state.h"

namespace kv {
namespace {

// The schedule record in force while the schedule is on.
std::optional<IntegritySchedule> g_schedule;

// The self digest is made as a record is written: a fresh one in memory
// has none yet, the same record read back has it.
bool same_entry(const IntegrityListEntry& a, const IntegrityListEntry& b) {
  IntegrityDbRecord ra = a.rec, rb = b.rec;
  std::memset(ra.self_digest, 0, sizeof ra.self_digest);
  std::memset(rb.self_digest, 0, sizeof rb.self_digest);
  return std::strncmp(a.path, b.path, sizeof a.path) == 0 && a.type == b.type && a.check == b.check &&
         std::memcmp(&ra, &rb, sizeof ra) == 0;
}

bool same_list(const IntegrityList& a, const IntegrityList& b) {
  return std::equal(a.entries.begin(), a.entries.end(), b.entries.begin(), b.entries.end(), same_entry);
}

void schedule_off() {
  g_schedule.reset();
  integrity_schedule_set(nullptr);
}

}  // namespace

int load_integrity_schedule() {
  IntegritySchedule sched{};
  errno = 0;
  const int r = fileint_read_schedule(&sched);
  // A file that cannot be read, or one the library could not make sense
  // of (it then hands out the defaults), leaves the schedule off.
  if (r == -1 || errno == lerr::kRuleFileInvalid) {
    logd_log_event(kToFile, kEvIntegrity, kLevelError, "Fail to read file integrity configuration.");
    schedule_off();
    return -1;
  }
  if (sched.enabled != 'Y') {
    schedule_off();
    return 0;
  }
  IntegrityTimetable tt;
  if (parse_integrity_schedule(sched.text, sched.interval, tt) != 0) {
    logd_log_event(kToFile, kEvIntegrity, kLevelError, "Fail to convert file integrity configuration.");
    schedule_off();
    return -1;
  }
  g_schedule = sched;
  integrity_schedule_set(&tt);
  return 0;
}

int run_integrity_check(const IntegritySchedule& sched) {
  // The lock is held to read the list and to write the results, not while
  // the files are looked at: the agent's integrity commands wait for one
  // load or save, never for a whole check.
  IntegrityList read;
  {
    const IntegrityLock lock;
    if (!lock.held() || fileint_load(&read) != 0) {
      logd_log_event(kToFile, kEvIntegrity, kLevelError, "Fail to read File Integrity DB. [errno=%d]", errno);
      return -1;
    }
  }
  // A test may stop the check here, between its read and its look.
  seam_stop_point("integrity_check_looking");
  IntegrityList list = read;
  int examined = 0, ok = 0, changed = 0, missing = 0;
  for (std::size_t i = 0; i < list.entries.size(); ++i) {
    if (list.entries[i].check != 'Y') continue;
    const std::string path = list.entries[i].path;
    const IntegrityListEntry* e = fileint_check(path.c_str(), &list);
    if (e == nullptr) {
      logd_log_event(kToFile, kEvIntegrity, kLevelError, "Fail to check '%s' file integrity. [errno=%d]", path.c_str(),
                     errno);
      return -1;
    }
    ++examined;
    switch (e->rec.status) {
      case kIntegrityUnchanged:
      case kIntegrityBaseline:
        ++ok;
        break;
      case kIntegrityChanged:
        ++changed;
        break;
      case kIntegrityMissing:
        ++missing;
        break;
      default:
        break;
    }
  }
  if (examined > 0) {
    const IntegrityLock lock;
    IntegrityList now;
    if (!lock.held() || fileint_load(&now) != 0) {
      logd_log_event(kToFile, kEvIntegrity, kLevelError, "Fail to read File Integrity DB. [errno=%d]", errno);
      return -1;
    }
    // The results belong to the list they were made from: one the agent or
    // intdbinit changed meanwhile is kept as it is, and the next check
    // looks at it.
    if (!same_list(now, read)) {
      logd_log_event(kToFile, kEvIntegrity, kLevelError,
                     "Integrity Check - File Integrity DB changed during the check; the results are not written.");
      return -1;
    }
    if (fileint_save(&list) != 0) {
      logd_log_event(kToFile, kEvIntegrity, kLevelError, "Fail to write File Integrity DB. [errno=%d]", errno);
      return -1;
    }
  }
  if (ok != examined)
    logd_log_event(kToFile, kEvIntegrity, (sched.report_changed & 0xff) * 65536 + 2,
                   "Integrity Check - %d file OK, %d file changed, %d file not exist.", ok, changed, missing);
  else
    logd_log_event(kToFile, kEvIntegrity, (sched.report_same & 0xff) * 65536 + 1,
                   "Integrity Check - All file status is OK.");
  return 0;
}

void integrity_tick() {
  if (!g_schedule) return;
  const IntegritySchedule sched = *g_schedule;
  integrity_scheduler_tick([&sched] { run_integrity_check(sched); });
}

}  // namespace kv
