// Points in time as the system stores them (100-nanosecond units since 1601-01-01 UTC) and their
// calendar form.
#pragma once

#include <cstdint>

namespace qk {

// The fields in order; the day comes before the weekday.
struct CalendarTime {
  uint16_t year;
  uint16_t month;        // 1-12
  uint16_t day;          // 1-31
  uint16_t weekday;      // 0 Sunday .. 6 Saturday
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint16_t millisecond;
};

struct QKDateTime {
  uint64_t value = 0;

  static QKDateTime Now();
  // The proleptic Gregorian date and time of day (UTC); false for a value above 0x7FFFFFFFFFFFFFFF.
  static bool ToCalendar(QKDateTime time, CalendarTime* out);
};

}  // namespace qk
