// Number parsers and the calendar conversion over any input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "../FuzzInput.h"
#include "qkcrt/QKDateTime.h"
#include "qkcrt/QKParse.h"

using namespace qk;

// Widens each byte to one UTF-16 unit for the number parsers, then reuses the first eight raw
// bytes as a time value. Parsed numbers are ignored: the checks cover reported positions, digit
// counts and calendar fields. A failed check aborts, so returning means they held.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::u16string text = qk::fuzz::ByteUnits(data, size);
  const int length = static_cast<int>(text.size());
  // Every parser is given the exact length, and also asked to stop at the terminator.
  for (int end : {length, -1}) {
    int index = 0;
    ParseDouble(text.c_str(), end, &index, true);
    // The index may be negative, hence a bound on both sides: -3 to 3 for three units.
    QK_FUZZ_CHECK(index >= -length && index <= length);
    ParseDouble(text.c_str(), end, &index, false);
    QK_FUZZ_CHECK(index >= -length && index <= length);
    ParseInt(text.c_str(), end, &index);
    QK_FUZZ_CHECK(index >= -length && index <= length);
  }
  uint32_t consumed = 0;
  ParseHex(text.c_str(), static_cast<uint32_t>(length), &consumed);
  QK_FUZZ_CHECK(consumed <= 8 && consumed <= static_cast<uint32_t>(length));
  ParseDecimal(text.c_str(), static_cast<uint32_t>(length), &consumed);
  // Ten digits suffice for the largest 32-bit value, 4294967295.
  QK_FUZZ_CHECK(consumed <= 10 && consumed <= static_cast<uint32_t>(length));

  if (size >= 8) {
    QKDateTime time;
    std::memcpy(&time.value, data, 8);
    CalendarTime c{};
    if (QKDateTime::ToCalendar(time, &c)) {
      QK_FUZZ_CHECK(time.value <= 0x7FFFFFFFFFFFFFFFull);
      QK_FUZZ_CHECK(c.year >= 1601 && c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31);
      QK_FUZZ_CHECK(c.weekday <= 6 && c.hour <= 23 && c.minute <= 59 && c.second <= 59 && c.millisecond <= 999);
    } else {
      // Together the two branches fix the limit exactly: 0x7FFFFFFFFFFFFFFF must convert, one more
      // must be refused.
      QK_FUZZ_CHECK(time.value > 0x7FFFFFFFFFFFFFFFull);
    }
  }
  return 0;
}
