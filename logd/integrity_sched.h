// The scheduled file-integrity check: the per-cycle decision whether a slot
// of the schedule's timetable has come.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

#include "kv/intsched.h"

namespace kv {

// The next slot at or after minute (taken modulo 1440), or the day's first
// slot when none is left today (a result below the minute).
int schedule_next_slot(const IntegrityTimetable& tt, int minute);
// Today's weekday flag, or yesterday's for a slot after midnight.
bool schedule_weekday_allowed(const IntegrityTimetable& tt, const std::tm& now, bool after_midnight);

// The scheduler: a timetable in force (or none), and what it served.
void integrity_schedule_set(const IntegrityTimetable* tt);  // nullptr: off
// Every cycle: runs the check (through run) when a slot has come. One slot
// is served per call, so slots missed while busy follow one per cycle.
void integrity_scheduler_tick(const std::function<void()>& run);

}  // namespace kv
