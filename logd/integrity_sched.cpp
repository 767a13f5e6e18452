/*
 * Decides once per cycle whether a slot of the integrity timetable has come and, if it has, runs
 * the check through a callback. One shared state holds four things: the timetable in force, the
 * next slot as a minute of the day, the day of the month that slot belongs to, and a flag that
 * today's slots are used up. integrity_schedule_set clears all of it, and the first tick after
 * that finds the next slot from the current minute.
 */
#include "integrity_sched.h"

#include <cstring>
#include <optional>
#include <string>

#include "kv/textutil.h"
#include "logd_state.h"

namespace kv {
namespace {

constexpr int kDayMinutes = 1440;

struct SchedulerState {
  std::optional<IntegrityTimetable> tt;
  int next_slot = -1;
  int day = -1;
  bool done = false;
};
SchedulerState g_sched;

}  // namespace

int schedule_next_slot(const IntegrityTimetable& tt, int minute) {
  const int m = ((minute % kDayMinutes) + kDayMinutes) % kDayMinutes;
  auto first_at_or_after = [&](int start) {
    // Rounds up to the next multiple of interval counted from start: start 60, interval 30 and m
    // 75 give 60 + (15 + 29) / 30 * 30 = 90.
    return start + (m - start + tt.interval - 1) / tt.interval * tt.interval;
  };
  if (tt.first_start <= m && m <= tt.first_last) return first_at_or_after(tt.first_start);
  if (tt.second_start >= 0 && tt.second_start <= m && m <= tt.second_last) return first_at_or_after(tt.second_start);
  if (tt.second_start < 0 || (m > tt.second_last && m < tt.first_start)) return tt.first_start;
  return tt.second_start;
}

bool schedule_weekday_allowed(const IntegrityTimetable& tt, const std::tm& now, bool after_midnight) {
  const int day = after_midnight ? (now.tm_wday + 6) % 7 : now.tm_wday;
  return tt.weekdays[day] != 0;
}

void integrity_schedule_set(const IntegrityTimetable* tt) {
  g_sched = SchedulerState{};
  if (tt != nullptr) g_sched.tt = *tt;
}

void integrity_scheduler_tick(const std::function<void()>& run) {
  if (!g_sched.tt) return;
  const IntegrityTimetable& tt = *g_sched.tt;
  const std::time_t now = logd_now();
  std::tm tm{};
  localtime_r(&now, &tm);
  const int m = tm.tm_hour * 60 + tm.tm_min;
  if (g_sched.next_slot < 0) {
    g_sched.next_slot = schedule_next_slot(tt, m);
    // A next slot below the current minute means today's slots are over, so nothing runs until the
    // day of the month changes.
    if (g_sched.next_slot < m) g_sched.done = true;
    g_sched.day = tm.tm_mday;
  }
  if (m < g_sched.next_slot) return;
  if (tm.tm_mday != g_sched.day) {
    g_sched.done = false;
    g_sched.day = tm.tm_mday;
  } else if (g_sched.done) {
    return;
  }
  const int served = g_sched.next_slot;
  const bool after_midnight = tt.second_start >= 0 && tt.second_start <= served && served <= tt.second_last;
  if (schedule_weekday_allowed(tt, tm, after_midnight)) run();
  g_sched.next_slot = schedule_next_slot(tt, served + 1);
  // When advancing wraps back to a slot at or before the one just served, today's slots are spent.
  if (g_sched.next_slot <= served) g_sched.done = true;
}

}  // namespace kv
