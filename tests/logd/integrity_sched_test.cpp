/*
 * Tests the integrity-check schedule. parse_integrity_schedule turns a text of four fields and an
 * interval in seconds into an IntegrityTimetable, and integrity_schedule_set makes that timetable
 * the active one. integrity_scheduler_tick then calls its callback whenever the time read from
 * logd().clock reaches a slot. The tick tests swap that clock for a lambda over a local time and
 * record each run as a weekday and time.
 */
#include "integrity_sched.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logd_state.h"

namespace kv {
namespace {

std::time_t utc(int y, int mo, int d, int h = 0, int mi = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_isdst = -1;
  return std::mktime(&tm);  // the tests run with TZ=UTC
}

std::string when(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%a %H:%M", &tm);
  return buf;
}

TEST(IntegritySchedule, TextsThatConvertAndTextsThatDoNot) {
  struct Case {
    const char* text;
    int interval;
    int result;
  };
  // Intervals below 60 fail: the same text is refused with 59 and accepted with 60. Hours reach
  // 2400 only as a range end, and minutes stop at 59. Weekdays run 0 to 6, must rise within a
  // range, and may be listed with commas but no trailing one. Exactly four fields, split by single
  // blanks; the middle two accept even "abc".
  const Case cases[] = {
      {"0000-2400 * * *", 10800, 0}, {"2200-0200 * * 1-5", 3600, 0}, {"0930 * * *", 59, -1},
      {"0930 * * *", 60, 0},         {"* * * *", 60, 0},             {"1200-1300 * * *", 59, -1},
      {"1200-1300 * * *", 86460, -1}, {"2400-0100 * * *", 60, -1},   {"1260-1300 * * *", 60, -1},
      {"0000-2401 * * *", 60, -1},   {"0000-2400 * * 7", 60, -1},    {"0000-2400 * * 5-3", 60, -1},
      {"0000-2400 * * 0,2-4,6", 60, 0}, {"0000-2400  * * *", 60, -1}, {"0000-2400 15 abc *", 60, 0},
      {"0000-2400 * *", 60, -1},     {"0000-2400 * * * *", 60, -1},  {"12a0-1300 * * *", 60, -1},
      {"0000-2400 * * 1,", 60, -1},
  };
  for (const auto& c : cases) {
    IntegrityTimetable tt;
    EXPECT_EQ(parse_integrity_schedule(c.text, c.interval, tt), c.result) << c.text << " / " << c.interval;
  }
}

TEST(IntegritySchedule, SlotHelpers) {
  // With a start of 0 and a step of 180, the last slot not after 1439 is 7 × 180 = 1260. A limit
  // before the start (500 < 600), or a step of 0, gives the start itself.
  EXPECT_EQ(schedule_last_slot(0, 180, 1439), 1260);
  EXPECT_EQ(schedule_last_slot(600, 60, 500), 600);
  EXPECT_EQ(schedule_last_slot(600, 0, 900), 600);
  char text[] = "3-5";
  int a = 0, b = 0;
  EXPECT_EQ(parse_number_range(text, a, b), 0);
  EXPECT_EQ(a, 3);
  EXPECT_EQ(b, 5);
  char bad[] = "3-x";
  EXPECT_EQ(parse_number_range(bad, a, b), -1);
}

class IntegrityTicks : public ::testing::Test {
 protected:
  void TearDown() override {
    // Both are global daemon state, so they are cleared for each test, even one that failed
    // halfway.
    integrity_schedule_set(nullptr);
    logd().clock = nullptr;
  }
  // Ticks once a minute from start for the given minutes; the times of
  // the runs.
  std::vector<std::string> run(const char* text, int interval, std::time_t start, int minutes) {
    IntegrityTimetable tt;
    EXPECT_EQ(parse_integrity_schedule(text, interval, tt), 0) << text;
    integrity_schedule_set(&tt);
    std::time_t now = start;
    // The lambda holds a reference to the local now, so each step of the loop moves the daemon's
    // time. It is cleared before the return because that reference dies with this frame.
    logd().clock = [&now] { return now; };
    std::vector<std::string> runs;
    for (int i = 0; i < minutes; ++i, now += 60) integrity_scheduler_tick([&] { runs.push_back(when(now)); });
    logd().clock = nullptr;
    return runs;
  }
};

TEST_F(IntegrityTicks, EveryThreeHoursAllDay) {
  // From Sunday 00:30 over 2880 ticks, the 00:00 slot already past at the first tick is not run.
  // The last tick, Tuesday 00:29, takes the Tuesday 00:00 slot, for 16 runs in all.
  const auto runs = run("0000-2400 * * *", 10800, utc(2026, 6, 21, 0, 30), 2 * 1440);
  const std::vector<std::string> expected = {"Sun 03:00", "Sun 06:00", "Sun 09:00", "Sun 12:00", "Sun 15:00",
                                             "Sun 18:00", "Sun 21:00", "Mon 00:00", "Mon 03:00", "Mon 06:00",
                                             "Mon 09:00", "Mon 12:00", "Mon 15:00", "Mon 18:00", "Mon 21:00",
                                             "Tue 00:00"};
  EXPECT_EQ(runs, expected);
}

TEST_F(IntegrityTicks, NightRangeOnWorkingDaysJudgedByTheEveningsDay) {
  // Sunday 2026-06-21, 12:00, for a week.
  const auto runs = run("2200-0200 * * 1-5", 3600, utc(2026, 6, 21, 12, 0), 7 * 1440);
  // Each night range belongs to the day it starts. Friday evening's runs on into Saturday morning,
  // while the small hours of Monday, which belong to Sunday, never run. The end, 0200, is itself a
  // slot.
  std::vector<std::string> expected;
  const char* evenings[] = {"Mon", "Tue", "Wed", "Thu", "Fri"};
  const char* mornings[] = {"Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int i = 0; i < 5; ++i) {
    expected.push_back(std::string(evenings[i]) + " 22:00");
    expected.push_back(std::string(evenings[i]) + " 23:00");
    expected.push_back(std::string(mornings[i]) + " 00:00");
    expected.push_back(std::string(mornings[i]) + " 01:00");
    expected.push_back(std::string(mornings[i]) + " 02:00");
  }
  EXPECT_EQ(runs, expected);
}

TEST_F(IntegrityTicks, OnceADayAtItsTime) {
  // Starting a minute after Sunday's 09:30 misses it, and the 4320th tick lands on Wednesday
  // 09:30, so there are three runs.
  const auto runs = run("0930 * * *", 7200, utc(2026, 6, 21, 9, 31), 3 * 1440);
  EXPECT_EQ(runs, (std::vector<std::string>{"Mon 09:30", "Tue 09:30", "Wed 09:30"}));
}

TEST_F(IntegrityTicks, MissedSlotsAreServedOnePerCycle) {
  IntegrityTimetable tt;
  ASSERT_EQ(parse_integrity_schedule("0000-2400 * * *", 10800, tt), 0);
  integrity_schedule_set(&tt);
  std::time_t now = utc(2026, 6, 22, 0, 0);
  logd().clock = [&now] { return now; };
  int runs = 0;
  integrity_scheduler_tick([&] { ++runs; });
  EXPECT_EQ(runs, 1);
  now = utc(2026, 6, 22, 9, 5);  // busy through 03:00, 06:00 and 09:00
  // Five ticks at one time serve the three missed slots one per tick, then find nothing due before
  // 12:00.
  for (int cycle = 0; cycle < 5; ++cycle) integrity_scheduler_tick([&] { ++runs; });
  EXPECT_EQ(runs, 4);
}

TEST_F(IntegrityTicks, OffScheduleNeverRuns) {
  integrity_schedule_set(nullptr);
  int runs = 0;
  integrity_scheduler_tick([&] { ++runs; });
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace kv
