/*
 * Turns an integrity-check schedule into an IntegrityTimetable of minute-of-day slots.
 * parse_integrity_schedule stores the interval in minutes before anything else, because
 * schedule_parse_time_range steps through the window with tt.interval. The first field becomes an
 * HHMM window and the fourth a weekday list. A window that crosses midnight splits into a first
 * run ending before minute 1440 and a second run after midnight; second_start and second_last stay
 * -1 when there is no second run.
 */
#include "kv/intsched.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "kv/textutil.h"

namespace kv {
namespace {

constexpr int kDayMinutes = 1440;

bool digits_value(const char* text, int& value) {
  // Six digits at most keeps atoi inside int range, so 999999 is the largest value accepted.
  if (is_all_digits(text) != 1 || std::strlen(text) > 6) return false;
  value = std::atoi(text);
  return true;
}

bool is_clock_time(int hhmm, int max_hour_part) { return hhmm <= max_hour_part && hhmm % 100 < 60; }

}  // namespace

// Writes a NUL over the first '-' of text. "8-17" gives 8 and 17, and "5" gives 5 and 5. "5-" and
// "-5" fail because an empty side is not all digits.
int parse_number_range(char* text, int& first, int& last) {
  if (text == nullptr) return -1;
  char* dash = std::strchr(text, '-');
  if (dash != nullptr) *dash = '\0';
  if (!digits_value(text, first)) return -1;
  if (dash == nullptr) {
    last = first;
    return 0;
  }
  return digits_value(dash + 1, last) ? 0 : -1;
}

// Gives the latest start + k * interval that is not above limit: start 600, interval 90 and limit
// 1000 give 600 + 4 * 90 = 960.
int schedule_last_slot(int start, int interval, int limit) {
  if (limit < start || interval <= 0) return start;
  return start + (limit - start) / interval * interval;
}

int schedule_parse_time_range(const char* text, IntegrityTimetable& tt) {
  tt.second_start = tt.second_last = -1;
  int start = 0, end = 2359;
  if (std::strcmp(text, "*") != 0) {
    std::string copy(text);
    if (parse_number_range(copy.data(), start, end) != 0) return -1;
    if (!is_clock_time(start, 2359) || !is_clock_time(end, 2400)) return -1;
    if (start == 0 && end == 2400) end = 2359;
  }
  if (start != end && tt.interval <= 0) return -1;
  const int s = start / 100 * 60 + start % 100;
  const int e = end / 100 * 60 + end % 100;
  tt.first_start = s;
  if (s == e) {
    tt.first_last = s;
  } else if (s < e) {
    if (e == kDayMinutes) {
      // Example 2200-2400 every 60 minutes: the last slot is 1380, and 1380 + 60 lands on 1440, so
      // midnight (minute 0) becomes a one-slot second run.
      tt.first_last = schedule_last_slot(s, tt.interval, kDayMinutes - 1);
      if (tt.first_last + tt.interval == kDayMinutes) tt.second_start = tt.second_last = 0;
    } else {
      tt.first_last = schedule_last_slot(s, tt.interval, e);
    }
  } else {
    tt.first_last = schedule_last_slot(s, tt.interval, kDayMinutes - 1);
    // This is the first slot past midnight. For 2300-0100 every 45 minutes, slots run to 1425 and
    // carried is 30. That is not above 60, so the second run is 30..30.
    const int carried = tt.first_last + tt.interval - kDayMinutes;
    if (carried <= e) {
      tt.second_start = carried;
      tt.second_last = schedule_last_slot(carried, tt.interval, e);
    }
  }
  return 0;
}

int schedule_parse_weekdays(const char* text, IntegrityTimetable& tt) {
  if (std::strcmp(text, "*") == 0) {
    std::memset(tt.weekdays, 1, sizeof tt.weekdays);
    return 0;
  }
  std::memset(tt.weekdays, 0, sizeof tt.weekdays);
  std::string rest(text);
  for (;;) {
    const size_t comma = rest.find(',');
    std::string item = rest.substr(0, comma);
    int a = 0, b = 0;
    // An empty item, as after a trailing comma, is not all digits and fails.
    if (parse_number_range(item.data(), a, b) != 0 || a > 6 || b > 6 || a > b) return -1;
    for (int d = a; d <= b; ++d) tt.weekdays[d] = 1;
    if (comma == std::string::npos) return 0;
    rest.erase(0, comma + 1);
  }
}

int parse_integrity_schedule(const char* text, int32_t interval_seconds, IntegrityTimetable& tt) {
  if (text == nullptr) return -1;
  tt = IntegrityTimetable{};
  // Seconds are cut to whole minutes: 90 gives 1, and anything below 60 fails.
  tt.interval = interval_seconds / 60;
  if (tt.interval < 1 || tt.interval > kDayMinutes) return -1;
  // Four fields between single blanks; DAY and MONTH allow every day.
  char field[4][1024];
  const char* rest = text;
  for (int i = 0; i < 4; ++i) {
    if (rest == nullptr) return -1;
    rest = split_field(field[i], rest, ' ');
    if (field[i][0] == '\0') return -1;
    if (i < 3 && rest == nullptr) return -1;
  }
  if (rest != nullptr) return -1;
  if (schedule_parse_time_range(field[0], tt) != 0) return -1;
  return schedule_parse_weekdays(field[3], tt);
}

}  // namespace kv
