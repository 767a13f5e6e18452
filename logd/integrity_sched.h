// The scheduled file-integrity check: the schedule text of fileint.conf
// ("TIME DAY MONTH WEEKDAY") as a timetable of minute slots, and the
// per-cycle decision whether a slot has come.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

namespace kv {

struct IntegrityTimetable {
  int32_t first_start = 0;   // minute of the day
  int32_t first_last = 0;
  int32_t second_start = -1;  // after midnight of a range that runs past it
  int32_t second_last = -1;
  int32_t interval = 0;  // minutes, 1..1440
  uint8_t weekdays[7] = {0, 0, 0, 0, 0, 0, 0};  // Sunday .. Saturday
};

// "a" or "a-b", digits only (text is split in place): 0 or -1.
int parse_number_range(char* text, int& first, int& last);
// The greatest start + k * interval not above limit (the start itself when
// the limit is below it or the interval is not positive).
int schedule_last_slot(int start, int interval, int limit);

int schedule_parse_time_range(const char* text, IntegrityTimetable& tt);
int schedule_parse_weekdays(const char* text, IntegrityTimetable& tt);

// The schedule text with its interval in seconds: 0, or -1.
int parse_integrity_schedule(const char* text, int32_t interval_seconds, IntegrityTimetable& tt);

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
