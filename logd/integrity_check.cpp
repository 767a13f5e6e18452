#include "integrity_check.h"

#include <cerrno>
#include <optional>

#include "integrity_sched.h"
#include "kv/errors.h"
#include "kv/fileint.h"
#include "logd_state.h"

namespace kv {
namespace {

// The schedule record in force while the schedule is on.
std::optional<IntegritySchedule> g_schedule;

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
  IntegrityList list;
  const IntegrityLock lock;  // the agent's and intdbinit's changes are not lost
  if (fileint_load(&list) != 0) {
    logd_log_event(kToFile, kEvIntegrity, kLevelError, "Fail to read File Integrity DB. [errno=%d]", errno);
    return -1;
  }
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
  if (examined > 0 && fileint_save(&list) != 0) {
    logd_log_event(kToFile, kEvIntegrity, kLevelError, "Fail to write File Integrity DB. [errno=%d]", errno);
    return -1;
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
