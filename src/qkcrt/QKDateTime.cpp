/*
 * Reads the system clock and splits a 100-nanosecond count into calendar fields by integer
 * division. The time of day comes from the remainder within a day, the date from the number of
 * whole days.
 */
#include "qkcrt/QKDateTime.h"

#include "platform/Clock.h"

namespace qk {

QKDateTime QKDateTime::Now() {
  QKDateTime t;
  t.value = qk::platform::SystemTimeNow();
  return t;
}

bool QKDateTime::ToCalendar(QKDateTime time, CalendarTime* out) {
  const uint64_t v = time.value;
  if (v > 0x7FFFFFFFFFFFFFFFull || out == nullptr) return false;
  out->millisecond = static_cast<uint16_t>((v % 10000000ull) / 10000);
  const uint64_t secondsOfDay = (v / 10000000ull) % 86400;
  out->hour = static_cast<uint16_t>(secondsOfDay / 3600);
  out->minute = static_cast<uint16_t>(secondsOfDay / 60 % 60);
  out->second = static_cast<uint16_t>(secondsOfDay % 60);
  const uint64_t days = v / 864000000000ull;
  // Day 0, 1601-01-01, was a Monday, hence the + 1 with Sunday as 0.
  out->weekday = static_cast<uint16_t>((days + 1) % 7);
  // Civil date from days since 1601-01-01, which starts a 400-year cycle.
  uint64_t rest = days;
  uint64_t year = 1601 + 400 * (rest / 146097);
  rest %= 146097;
  // Day 146096, the last of the cycle, divides to 4, though it still belongs to the century that
  // began at 300.
  uint64_t centuries = rest / 36524;
  if (centuries == 4) centuries = 3;  // the last day of a 400-year cycle
  year += 100 * centuries;
  rest -= centuries * 36524;
  year += 4 * (rest / 1461);
  rest %= 1461;
  uint64_t years = rest / 365;
  if (years == 4) years = 3;  // the last day of a 4-year cycle
  year += years;
  rest -= years * 365;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static const uint16_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint16_t month = 0;
  for (; month < 12; ++month) {
    // rest is the zero-based day of the year: 59 in a common year loses 31 and 28 and ends as 1
    // March.
    const uint64_t len = kMonthDays[month] + (month == 1 && leap ? 1 : 0);
    if (rest < len) break;
    rest -= len;
  }
  out->year = static_cast<uint16_t>(year);
  out->month = static_cast<uint16_t>(month + 1);
  out->day = static_cast<uint16_t>(rest + 1);
  return true;
}

}  // namespace qk
