// The schedule text of fileint.conf ("TIME DAY MONTH WEEKDAY") as a
// timetable of minute slots. Shared by the log daemon, which runs it, and the
// writers of the schedule, which store only what it can run.
#pragma once

#include <cstdint>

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
[[nodiscard]] int parse_number_range(char* text, int& first, int& last);
// The greatest start + k * interval not above limit (the start itself when
// the limit is below it or the interval is not positive).
[[nodiscard]] int schedule_last_slot(int start, int interval, int limit);

[[nodiscard]] int schedule_parse_time_range(const char* text, IntegrityTimetable& tt);
[[nodiscard]] int schedule_parse_weekdays(const char* text, IntegrityTimetable& tt);

// The schedule text with its interval in seconds: 0, or -1.
[[nodiscard]] int parse_integrity_schedule(const char* text, int32_t interval_seconds, IntegrityTimetable& tt);

}  // namespace kv
