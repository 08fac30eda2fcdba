// Number parsers, the calendar split and the processor feature word, checked against Python's float
// arithmetic and datetime (oracle_cases.inc) and against /proc/cpuinfo; date patterns, locale texts, locks.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "oracle_cases.inc"
#include "qkcrt/QKCriticalSection.h"
#include "qkcrt/QKDateTime.h"
#include "qkcrt/QKLocale.h"
#include "qkcrt/QKParse.h"
#include "qkcrt/QKSystem.h"

using namespace qk;

namespace {

// Feeds parsers, the calendar split, date patterns, locale lookups and locks with fixed inputs and
// generated tables. The parsers report how far they read as well as the value, so both are
// checked; an index streamed into a failure message names the table row. The feature word is
// tested first from made-up processor answers, which reach combinations the test machine may not
// have, and then against the running kernel. In the lock tests a second thread makes the competing
// attempt and is joined before its result is read.
std::u16string Str(const QKString& s) { return std::u16string(s.Text(), size_t(s.length)); }

TEST(ParseDouble, MatchesPythonModelBitForBit) {
  for (const DoubleCase& c : kDoubleCases) {
    // Starts with an unlikely value, so a parser that forgets to store the end position does not
    // pass by accident.
    int end = 12345;
    const double v = ParseDouble(c.text, -1, &end, c.exponent);
    // NaN is not equal even to itself, so it needs its own check.
    if (std::isnan(c.value))
      EXPECT_TRUE(std::isnan(v));
    else
      EXPECT_EQ(v, c.value) << "exp " << c.exponent << " case " << (&c - kDoubleCases);
    // 0.0 and -0.0 compare as equal; only the sign bit tells them apart.
    EXPECT_EQ(std::signbit(v), std::signbit(c.value));
    EXPECT_EQ(end, c.end) << (&c - kDoubleCases);
  }
}

TEST(ParseDouble, CloseToPythonFloat) {
  for (const FloatCase& c : kPythonFloatCases) {
    const double v = ParseDouble(c.text, -1, nullptr, true);
    // The tolerance is relative, a few units in the last place of a double. For an expected zero
    // it is zero as well, so that result must be exact.
    EXPECT_NEAR(v, c.value, std::fabs(c.value) * 1e-15) << (&c - kPythonFloatCases);
  }
}

TEST(ParseDouble, EdgeCasesAndLimit) {
  int end = 0;
  EXPECT_EQ(ParseDouble(u"  -12.5e2", -1, &end, true), -1250.0);
  // The end counts from the start of the text, leading spaces included: 2 spaces, 5 characters of
  // "-12.5" and 2 of "e2". Without exponent parsing it stops at 7, before the e.
  EXPECT_EQ(end, 9);
  EXPECT_EQ(ParseDouble(u"  -12.5e2", -1, &end, false), -12.5);
  EXPECT_EQ(end, 7);
  EXPECT_EQ(ParseDouble(u"abc", -1, &end, true), 0.0);
  // Without any digits the value is 0 and so is the end, which is how a caller tells a missing
  // number from a real zero.
  EXPECT_EQ(end, 0);
  EXPECT_EQ(ParseDouble(u".5", -1, &end, true), 0.5);
  EXPECT_EQ(ParseDouble(u"123456", 3, &end, true), 123.0);  // the end bounds the text
  EXPECT_EQ(end, 3);
  EXPECT_EQ(ParseDouble(nullptr, -1, &end, true), 0.0);
  EXPECT_EQ(end, 0);
  // A thousand digits gathered into one double would pass its limit near 1.8e308 and become
  // infinite, and dividing infinity by an infinite scale gives NaN. The parser has to stay finite
  // and still read all 2 + 1000 characters.
  std::u16string longFraction = u"0." + std::u16string(1000, u'9');
  const double v = ParseDouble(longFraction.c_str(), -1, &end, true);
  EXPECT_FALSE(std::isnan(v));
  EXPECT_NEAR(v, 1.0, 1e-12);
  EXPECT_EQ(end, 1002);
}

TEST(ParseInt, MatchesPythonModel) {
  for (const IntCase& c : kIntCases) {
    int end = 12345;
    EXPECT_EQ(ParseInt(c.text, -1, &end), c.value) << (&c - kIntCases);
    EXPECT_EQ(end, c.end) << (&c - kIntCases);
  }
  EXPECT_EQ(ParseInt(u"123", -1, nullptr), 123);  // no end pointer
  int end = 0;
  EXPECT_EQ(ParseInt(u"98765", 2, &end), 98);
  EXPECT_EQ(end, 2);
}

TEST(ParseHexAndDecimal, Table) {
  uint32_t consumed = 99;
  EXPECT_EQ(ParseHex(u"1aZ", 10, &consumed), 0x1Au);
  EXPECT_EQ(consumed, 2u);
  // At most eight hex digits are taken, as many as fit 32 bits. The ninth stays unread although
  // the count would allow it.
  EXPECT_EQ(ParseHex(u"123456789", 10, &consumed), 0x12345678u);
  EXPECT_EQ(consumed, 8u);
  EXPECT_EQ(ParseHex(u"FFff", 3, &consumed), 0xFFFu);
  EXPECT_EQ(consumed, 3u);
  EXPECT_EQ(ParseHex(u"g", 5, &consumed), 0u);
  EXPECT_EQ(consumed, 0u);
  // 4294967296 is 2^32. An overflow is not reported, so the consumed count of 10 is all that
  // distinguishes this result from finding no digits.
  EXPECT_EQ(ParseDecimal(u"4294967296", 20, &consumed), 0u);  // wraps in 32 bits
  EXPECT_EQ(consumed, 10u);
  // Reading stops after ten digits, so the final 1 is left over.
  EXPECT_EQ(ParseDecimal(u"12345678901", 20, &consumed), 1234567890u);
  EXPECT_EQ(ParseDecimal(u"42x", 20, &consumed), 42u);
  EXPECT_EQ(consumed, 2u);
  EXPECT_EQ(ParseDecimal(u"42", 1, &consumed), 4u);
}

TEST(ParseHexAndDecimal, MatchPythonInt) {
  for (const PrefixCase& c : kHexCases) {
    uint32_t consumed = 99;
    EXPECT_EQ(ParseHex(c.text, c.count, &consumed), c.value) << (&c - kHexCases);
    EXPECT_EQ(consumed, c.consumed) << (&c - kHexCases);
  }
  for (const PrefixCase& c : kDecimalCases) {
    uint32_t consumed = 99;
    EXPECT_EQ(ParseDecimal(c.text, c.count, &consumed), c.value) << (&c - kDecimalCases);
    EXPECT_EQ(consumed, c.consumed) << (&c - kDecimalCases);
  }
}

TEST(ConvertDateFormat, MatchesPythonRegularExpression) {
  for (const DatePatternCase& c : kDatePatternCases) {
    QKString out;
    ASSERT_TRUE(ConvertDateFormat(c.pattern, -1, out));
    EXPECT_EQ(Str(out), std::u16string(c.strftime)) << (&c - kDatePatternCases);
  }
}

TEST(QKDateTime, CalendarMatchesPythonDatetime) {
  for (const CalendarCase& c : kCalendarCases) {
    CalendarTime t{};
    ASSERT_TRUE(QKDateTime::ToCalendar(QKDateTime{c.value}, &t)) << c.value;
    EXPECT_EQ(t.year, c.y) << c.value;
    EXPECT_EQ(t.month, c.mo) << c.value;
    EXPECT_EQ(t.day, c.d) << c.value;
    EXPECT_EQ(t.weekday, c.wd) << c.value;
    EXPECT_EQ(t.hour, c.h);
    EXPECT_EQ(t.minute, c.mi);
    EXPECT_EQ(t.second, c.s);
    EXPECT_EQ(t.millisecond, c.ms);
  }
}

TEST(QKDateTime, EdgeCases) {
  CalendarTime t{};
  ASSERT_TRUE(QKDateTime::ToCalendar(QKDateTime{0}, &t));
  EXPECT_EQ(t.year, 1601);
  EXPECT_EQ(t.month, 1);
  EXPECT_EQ(t.day, 1);
  // Weekdays count from Sunday as 0, so this Monday is 1.
  EXPECT_EQ(t.weekday, 1);
  // The value is in units of 100 nanoseconds since the start of 1601, the same scale as a Windows
  // FILETIME. The date checks the 400-year rule: 2000 is a leap year although it is divisible by
  // 100.
  ASSERT_TRUE(QKDateTime::ToCalendar(QKDateTime{0x01BF82BB320EF700ull}, &t));
  EXPECT_EQ(t.year, 2000);
  EXPECT_EQ(t.month, 2);
  EXPECT_EQ(t.day, 29);
  EXPECT_EQ(t.weekday, 2);
  EXPECT_EQ(t.hour, 13);
  EXPECT_EQ(t.minute, 45);
  EXPECT_EQ(t.second, 10);
  // A value with the top bit set is refused; the largest one without it, tested next, still
  // converts.
  EXPECT_FALSE(QKDateTime::ToCalendar(QKDateTime{0x8000000000000000ull}, &t));
  ASSERT_TRUE(QKDateTime::ToCalendar(QKDateTime{0x7FFFFFFFFFFFFFFFull}, &t));
  EXPECT_EQ(t.year, 30828);
  // Now lies after 2020 and before 2200.
  ASSERT_TRUE(QKDateTime::ToCalendar(QKDateTime::Now(), &t));
  EXPECT_GE(t.year, 2020);
  EXPECT_LT(t.year, 2200);
}

TEST(ConvertDateFormat, Table) {
  // Each run is matched by its longest known pattern first and the rest starts again: "yyyyy" is
  // yyyy plus a y that stays literal, and "ddddd" is dddd plus d. Case matters: m is the month and
  // M the minute, and upper-case Y and D are not patterns at all.
  struct Case {
    const char16_t* in;
    const char16_t* out;
  } cases[] = {
      {u"dd.mm.yyyy HH:MM", u"%d.%m.%Y %H:%M"},
      {u"d/m/yy", u"%e/%m/%y"},
      {u"dddd, mmmm d, yyyy", u"%A, %B %e, %Y"},
      {u"ddd mmm", u"%a %b"},
      {u"hh:MM:ss", u"%H:%M:%S"},
      {u"h:M:s S SS", u"%H:%M:%S %S %S"},
      {u"y", u"y"},
      {u"yyy", u"%yy"},
      {u"yyyyy", u"%Yy"},
      {u"ddddd", u"%A%e"},
      {u"YYYY DD", u"YYYY DD"},
      {u"dd%", u"%d%%"},  // a literal percent sign stays literal for strftime
      {u"100% yy", u"100%% %y"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    QKString out;
    ASSERT_TRUE(ConvertDateFormat(c.in, -1, out));
    EXPECT_EQ(Str(out), c.out);
  }
  QKString out;
  // Only the first two letters belong to the pattern, so it must convert as "yy" and not look at
  // the rest.
  ASSERT_TRUE(ConvertDateFormat(u"yyyy", 2, out));  // a counted pattern
  EXPECT_EQ(Str(out), u"%y");
}

TEST(Locale, NumberStrings) {
  QKString s;
  EXPECT_EQ(std::u16string(GetLocaleNumberString(u"en-US", s, 0)), u".");
  EXPECT_EQ(std::u16string(GetLocaleNumberString(u"en-US", s, 1)), u",");
  EXPECT_EQ(std::u16string(GetLocaleNumberString(u"en-US", s, 4)), u"-");
  EXPECT_EQ(std::u16string(GetLocaleNumberString(u"en-US", s, 6)), u"$");
  EXPECT_EQ(std::u16string(GetLocaleNumberString(u"en-US", s, 7)), u"USD");
  EXPECT_EQ(std::u16string(GetLocaleNumberString(u"en-US", s, 10)), u"0123456789");
  EXPECT_EQ(std::u16string(GetLocaleNumberString(u"de-DE", s, 0)), u",");
  EXPECT_EQ(std::u16string(GetLocaleNumberString(u"de-DE", s, 7)), u"EUR");
  // Selector 10 above still gives the digits, while 11 is out of range. Such a lookup returns
  // empty text and also releases what s held from the previous call, so no stale answer remains.
  EXPECT_EQ(std::u16string(GetLocaleNumberString(u"en-US", s, 11)), u"");
  EXPECT_EQ(s.buffer, nullptr);
  EXPECT_EQ(std::u16string(GetLocaleNumberString(u"en-US", s, -1)), u"");
  // An unknown locale name gives empty text; it does not fall back to some default locale.
  EXPECT_EQ(std::u16string(GetLocaleNumberString(u"xx-NOPE", s, 0)), u"");
}

TEST(CpuFeatures, ComputedFromTheProcessorAnswers) {
  CpuIdFacts f;
  f.maxLeaf = 7;
  // Bits of CPUID leaf 1: FPU (0), CMOV (15), MMX (23), SSE (25) and SSE2 (26). The ECX word on
  // the next line adds FMA (12), SSE4.1 (19), SSE4.2 (20), POPCNT (23), XSAVE (26), OSXSAVE (27)
  // and AVX (28).
  f.leaf1Edx = (1u << 0) | (1u << 23) | (1u << 25) | (1u << 26) | (1u << 15);
  f.leaf1Ecx = (1u << 19) | (1u << 20) | (1u << 23) | (1u << 12) | (1u << 28) | (1u << 26) | (1u << 27);
  f.leaf7Ebx = 1u << 5;
  // The low three bits of XCR0 say that the system saves the x87, SSE and AVX register state. AVX
  // code needs the last two; 0x3 below lacks the AVX one.
  f.xcr0 = 0x7;
  EXPECT_EQ(ComputeCpuFeatures(f), 0x7F3Fu);
  // AVX present but the OS does not save the YMM state: FMA, AVX and AVX2 stay clear.
  f.xcr0 = 0x3;
  EXPECT_EQ(ComputeCpuFeatures(f) & (kCpuFma | kCpuAvx | kCpuAvx2), 0u);
  f.xcr0 = 0x7;
  // Without OSXSAVE, XCR0 cannot be read, so the 7 stored there must count for nothing.
  f.leaf1Ecx &= ~(1u << 27);  // no OSXSAVE
  EXPECT_EQ(ComputeCpuFeatures(f) & (kCpuFma | kCpuAvx | kCpuAvx2), 0u);
  CpuIdFacts amd;
  amd.maxExtLeaf = 0x80000001u;
  amd.ext1Edx = (1u << 30) | (1u << 31);
  // No SSE bit is set here, yet kCpuSseOr3DNowExt appears, because the extended 3DNow bit alone is
  // enough for it.
  EXPECT_EQ(ComputeCpuFeatures(amd), kCpuAlways | kCpuSseOr3DNowExt | kCpu3DNow | kCpu3DNowExt);
  EXPECT_EQ(ComputeCpuFeatures(CpuIdFacts{}), kCpuAlways);
}

#ifndef _WIN32
TEST(CpuFeatures, MatchProcCpuinfo) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::set<std::string> flags;
  std::string family, model;
  while (std::getline(in, line)) {
    // The file repeats its block for each processor, so only the first flags line is kept. rfind
    // with position 0 tests whether the line starts with the word.
    if (line.rfind("flags", 0) == 0 && flags.empty()) {
      std::istringstream words(line.substr(line.find(':') + 1));
      for (std::string w; words >> w;) flags.insert(w);
    }
    if (line.rfind("cpu family", 0) == 0 && family.empty()) family = line.substr(line.find(':') + 2);
  }
  // Some architectures list no line of this name; then there is nothing to compare with.
  if (flags.empty()) GTEST_SKIP() << "no /proc/cpuinfo flags";
  const uint32_t word = CpuFeatureWord();
  EXPECT_EQ(CpuFeatureWord(), word);  // read once
  const struct {
    const char* flag;
    uint32_t bit;
  } table[] = {{"fpu", kCpuFpu},     {"mmx", kCpuMmx},       {"sse", kCpuSse},       {"sse2", kCpuSse2},
               {"cmov", kCpuCmov},   {"sse4_1", kCpuSse41},  {"sse4_2", kCpuSse42},  {"popcnt", kCpuPopcnt},
               {"avx", kCpuAvx},     {"fma", kCpuFma},       {"avx2", kCpuAvx2},     {"3dnow", kCpu3DNow},
               {"3dnowext", kCpu3DNowExt}};
  // Checks both directions: a bit must be set when the kernel lists the flag and clear when it
  // does not.
  for (const auto& row : table) EXPECT_EQ((word & row.bit) != 0, flags.count(row.flag) == 1) << row.flag;
  EXPECT_TRUE(word & kCpuAlways);
  // The kernel adds the extended family; the word keeps the base family only when it is below 15.
  if (!family.empty() && std::stoi(family) < 15) {
    EXPECT_EQ(CpuFamily(), uint32_t(std::stoi(family)));
  }
}
#endif

TEST(System, Information) {
  EXPECT_GT(GetProcessorCount(), 0u);
  EXPECT_GT(GetAllocationGranularity(), 0u);
  ReadSystemInfo();
  EXPECT_GT(GetOsVersion().major, 0u);
#ifdef _WIN32
  EXPECT_EQ(GetOsVersion().platformId, 2u);  // VER_PLATFORM_WIN32_NT
  EXPECT_EQ(GetAllocationGranularity(), 65536u);
  EXPECT_TRUE(IsRunningOnWine());  // the tests run under Wine
#else
  EXPECT_FALSE(IsRunningOnWine());
#endif
}

TEST(Locks, CriticalSectionIsRecursiveAndExcludes) {
  QKCriticalSection cs(4000);
  EXPECT_TRUE(cs.IsCreated());
  cs.Enter();
  cs.Enter();  // recursive
  std::atomic<bool> taken{true};
  // The attempt must come from another thread, since the owner would simply enter a third time.
  // The flag starts as true, so only an actual refusal turns it false.
  std::thread other([&] { taken = cs.TryEnter(); });
  other.join();
  EXPECT_FALSE(taken.load());
  // Each Enter needs its own Leave. After just one, the second thread would still be refused.
  cs.Leave();
  cs.Leave();
  std::thread again([&] {
    taken = cs.TryEnter();
    if (taken) cs.Leave();
  });
  again.join();
  EXPECT_TRUE(taken.load());
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) {
        QKCriticalSectionLock lock(cs);
        // A plain int on purpose: only the lock keeps the four threads from losing increments, and
        // a single lost one makes the total fall short of 4 * 10000.
        ++counter;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(counter, 40000);
}

TEST(Locks, SrwExclusiveAndShared) {
  QKSrwLock lock;
  InitSrwLock(&lock);
  ASSERT_TRUE(LockSrwShared(&lock, false));
  ASSERT_TRUE(LockSrwShared(&lock, true));
  std::atomic<bool> got{true};
  // With false the call must return at once. A waiting call would never finish, because this
  // thread gives up its shared holds only after the join.
  std::thread writer([&] { got = LockSrwExclusive(&lock, false); });
  writer.join();
  EXPECT_FALSE(got.load());
  // Two shared holds were taken, so two are released; one left over would keep the exclusive lock
  // below from being granted.
  UnlockSrwShared(&lock);
  UnlockSrwShared(&lock);
  ASSERT_TRUE(LockSrwExclusive(&lock, true));
  std::thread reader([&] { got = LockSrwShared(&lock, false); });
  reader.join();
  EXPECT_FALSE(got.load());
  UnlockSrwExclusive(&lock);
}

}  // namespace
