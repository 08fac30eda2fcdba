/*
 * Walks a wide printf format once and sends plain text and converted arguments into one bounded
 * sink. A conversion is parsed in order into a Spec (flags, width, precision, length modifier),
 * checked against the output limit, then dispatched on its letter. Numbers go through the C
 * runtime with a rebuilt narrow format; texts and characters are padded here, 8-bit ones after
 * conversion to UTF-16. The sink keeps counting past the end of the buffer, so the same pass
 * yields the full length.
 */
#include "qkcrt/QKFormat.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "platform/LocaleText.h"
#include "qkcrt/QKMemory.h"

namespace qk {

namespace {

// Bounded output that stores what fits and counts the rest; count_ is the length of the whole
// output and may run past cap_.
class Sink {
 public:
  // A null buffer gets capacity 0, which turns the sink into a pure length counter.
  Sink(char16_t* out, size_t cap) : out_(out), cap_(out ? cap : 0) {}
  void Put(char16_t c) {
    // The last slot is kept for the terminator: with cap_ 5, units 0 to 3 are stored and a fifth
    // is only counted.
    if (count_ + 1 < cap_) out_[count_] = c;
    ++count_;
  }
  void Repeat(char16_t c, int64_t n) {
    // Looping ends once the buffer is full and the rest of n is added in one step, so a huge width
    // into a small buffer costs little.
    for (; n > 0 && count_ + 1 < cap_; --n) Put(c);
    // What does not land in the buffer is only counted.
    if (n > 0) count_ += uint64_t(n) < kLimit ? uint64_t(n) : kLimit + 1;
  }
  void Finish() {
    // Without capacity there is no slot for a terminator, and cap_ - 1 would wrap.
    if (cap_ == 0) return;
    out_[count_ < cap_ ? count_ : cap_ - 1] = 0;
  }
  bool Overflowed() const { return count_ > kLimit; }
  // Whether n more units would still fit the limit.
  bool Fits(int64_t n) const { return n <= int64_t(kLimit - count_); }
  int Count() const { return static_cast<int>(count_); }
  static constexpr uint64_t kLimit = 0x7FFFFFFF;

 private:
  char16_t* out_;
  size_t cap_;
  uint64_t count_ = 0;
};

struct Spec {
  bool left = false, plus = false, blank = false, alt = false, zero = false;
  // -1 means not given; -2 marks a number too large to accept.
  int64_t width = -1, precision = -1;
  enum Len { kNone, kHH, kH, kL, kLL, kBigL, kJ, kZ, kT } len = kNone;
  bool wideFlag = false;  // w
};

// The widest field and the largest precision of a number. The C runtime builds a number whole before
// its length is known, and for fields near the length limit that takes it minutes and gigabytes.
constexpr int64_t kMaxNumberField = 0x100000;

bool IsNumberConversion(char16_t c) {
  // The zero test is needed because strchr also finds the terminator; c < 128 keeps the cast from
  // turning a wide unit into a matching letter.
  return c != 0 && c < 128 && std::strchr("diuoxXeEfFgGaAp", static_cast<char>(c)) != nullptr;
}

// Reads a decimal number of a width or precision; -2 when it is absurdly large.
int64_t ReadNumber(const char16_t*& p) {
  int64_t v = 0;
  while (*p >= u'0' && *p <= u'9') {
    v = v * 10 + (*p - u'0');
    // Tested after each digit, so v cannot overflow. With no digits the result is 0, as for the
    // precision of "%.f".
    if (v > 0x7FFFFFFF) return -2;
    ++p;
  }
  return v;
}

// Uses only the width and the left flag; text callers have already applied the precision through
// n. Width 8 with n 3 gives 5 blanks.
void PutPadded(Sink& sink, const Spec& spec, const char16_t* text, int64_t n) {
  const int64_t pad = spec.width > n ? spec.width - n : 0;
  if (!spec.left) sink.Repeat(u' ', pad);
  for (int64_t i = 0; i < n; ++i) sink.Put(text[i]);
  if (spec.left) sink.Repeat(u' ', pad);
}

// Formats one numeric conversion with the C runtime's snprintf and widens the result.
template <typename V>
bool PutNumber(Sink& sink, const Spec& spec, char conv, const char* lengthMod, V value) {
  // The longest format fits: percent sign, five flags, width and precision of up to seven digits
  // each, the point, two length letters, conversion and terminator make 25.
  char fmt[40];
  char* f = fmt;
  *f++ = '%';
  if (spec.left) *f++ = '-';
  if (spec.plus) *f++ = '+';
  if (spec.blank) *f++ = ' ';
  if (spec.alt) *f++ = '#';
  if (spec.zero) *f++ = '0';
  if (spec.width >= 0) f += std::snprintf(f, 12, "%d", static_cast<int>(spec.width));
  if (spec.precision >= 0) f += std::snprintf(f, 13, ".%d", static_cast<int>(spec.precision));
  for (const char* m = lengthMod; *m;) *f++ = *m++;
  *f++ = conv;
  *f = 0;
  char small[128];
  // snprintf returns the full length even when small is too short, so n decides whether a second
  // run into an exactly sized heap buffer is needed.
  const int n = std::snprintf(small, sizeof small, fmt, value);
  if (n < 0) return false;
  if (static_cast<size_t>(n) < sizeof small) {
    for (int i = 0; i < n; ++i) sink.Put(static_cast<unsigned char>(small[i]));
    return true;
  }
  char* big = static_cast<char*>(qk_malloc(int64_t(n) + 1));
  if (big == nullptr) return false;
  std::snprintf(big, size_t(n) + 1, fmt, value);
  for (int i = 0; i < n; ++i) sink.Put(static_cast<unsigned char>(big[i]));
  qk_free(big);
  return true;
}

bool PutNarrowText(Sink& sink, const Spec& spec, const char* text) {
  if (text == nullptr) text = "(null)";
  // The precision limits the bytes read, while the width applies to the UTF-16 units made from
  // them.
  size_t n = 0;
  while (text[n] && (spec.precision < 0 || int64_t(n) < spec.precision)) ++n;
  // Handled apart because the units <= 0 test below treats a zero count as failure, and the
  // padding is still due.
  if (n == 0) {
    PutPadded(sink, spec, u"", 0);
    return true;
  }
  const int units = qk::platform::AnsiToWide(text, static_cast<int>(n), nullptr, 0);
  if (units <= 0) return false;
  auto* wide = static_cast<char16_t*>(qk_malloc(int64_t(units) * 2));
  if (wide == nullptr) return false;
  const int done = qk::platform::AnsiToWide(text, static_cast<int>(n), wide, units);
  PutPadded(sink, spec, wide, done);
  qk_free(wide);
  return true;
}

}  // namespace

int QKFormatWide(char16_t* out, size_t outCount, const char16_t* format, va_list argsIn) {
  if (format == nullptr) return -1;
  va_list args;
  // Arguments are taken from a copy, which va_end below must close; that is why errors break out
  // of the loop instead of returning.
  va_copy(args, argsIn);
  Sink sink(out, outCount);
  bool ok = true;
  for (const char16_t* p = format; *p && ok && !sink.Overflowed();) {
    if (*p != u'%') {
      sink.Put(*p++);
      continue;
    }
    ++p;
    if (*p == u'%') {
      sink.Put(u'%');
      ++p;
      continue;
    }
    Spec spec;
    // Zeros here are flags, so in "%-08d" the width starts at the 8.
    for (;; ++p) {
      if (*p == u'-') spec.left = true;
      else if (*p == u'+') spec.plus = true;
      else if (*p == u' ') spec.blank = true;
      else if (*p == u'#') spec.alt = true;
      else if (*p == u'0') spec.zero = true;
      else break;
    }
    if (*p == u'*') {
      const int w = va_arg(args, int);
      ++p;
      // A negative * width means left-aligned at its absolute value: -6 acts like "%-6". INT32_MIN
      // has no positive int counterpart and is refused.
      if (w < 0) {
        spec.left = true;
        spec.width = w == INT32_MIN ? -2 : -int64_t(w);
      } else {
        spec.width = w;
      }
    } else if (*p >= u'1' && *p <= u'9') {
      spec.width = ReadNumber(p);
    }
    if (spec.width == -2) {
      ok = false;
      break;
    }
    if (*p == u'.') {
      ++p;
      if (*p == u'*') {
        const int pr = va_arg(args, int);
        ++p;
        // A negative * precision counts as not given, as in C.
        spec.precision = pr < 0 ? -1 : pr;
      } else {
        spec.precision = ReadNumber(p);
        if (spec.precision == -2) {
          ok = false;
          break;
        }
      }
    }
    // Length modifiers.
    if (*p == u'h') {
      ++p;
      spec.len = Spec::kH;
      if (*p == u'h') {
        ++p;
        spec.len = Spec::kHH;
      }
    } else if (*p == u'l') {
      ++p;
      spec.len = Spec::kL;
      if (*p == u'l') {
        ++p;
        spec.len = Spec::kLL;
      }
    } else if (*p == u'L') {
      ++p;
      spec.len = Spec::kBigL;
    } else if (*p == u'q') {
      ++p;
      spec.len = Spec::kLL;
    } else if (*p == u'j') {
      ++p;
      spec.len = Spec::kJ;
    } else if (*p == u'z') {
      ++p;
      spec.len = Spec::kZ;
    } else if (*p == u't') {
      ++p;
      spec.len = Spec::kT;
    } else if (*p == u'w') {
      ++p;
      spec.wideFlag = true;
    } else if (*p == u'I') {
      // I64 and I32 must be tried before a lone I. I32 leaves len at kNone, so its argument is
      // read as a plain int.
      if (p[1] == u'6' && p[2] == u'4') {
        p += 3;
        spec.len = Spec::kLL;
      } else if (p[1] == u'3' && p[2] == u'2') {
        p += 3;
      } else {
        ++p;
        spec.len = Spec::kZ;
      }
    }
    const char16_t conv = *p;
    // The format ended inside a conversion, as in "%5"; leaving here keeps p from stepping past
    // the terminator.
    if (conv == 0) {
      ok = false;
      break;
    }
    ++p;
    // Fields that cannot fit are refused before any of their output is made.
    const bool number = IsNumberConversion(conv);
    // An unset width of -1 passes. "%2000000d" is refused because 2000000 exceeds 0x100000
    // (1048576), while "%2000000s" is held only to the output limit.
    if (!sink.Fits(spec.width) || (number && (spec.width > kMaxNumberField || spec.precision > kMaxNumberField))) {
      ok = false;
      break;
    }
    switch (conv) {
      case u'd':
      case u'i':
      case u'u':
      case u'o':
      case u'x':
      case u'X': {
        const char c = static_cast<char>(conv);
        const bool isSigned = conv == u'd' || conv == u'i';
        switch (spec.len) {
          case Spec::kHH:
            // char and short arguments arrive promoted to int, so int is the type to fetch; the
            // length modifier makes the runtime narrow the value again.
            ok = PutNumber(sink, spec, c, "hh", va_arg(args, int));
            break;
          case Spec::kH:
            ok = PutNumber(sink, spec, c, "h", va_arg(args, int));
            break;
          case Spec::kL:
            ok = isSigned ? PutNumber(sink, spec, c, "l", va_arg(args, long))
                          : PutNumber(sink, spec, c, "l", va_arg(args, unsigned long));
            break;
          case Spec::kLL:
          case Spec::kJ:
          case Spec::kZ:
          case Spec::kT:
            // intmax_t, size_t and ptrdiff_t are 64-bit on both targets.
            ok = isSigned ? PutNumber(sink, spec, c, "ll", va_arg(args, long long))
                          : PutNumber(sink, spec, c, "ll", va_arg(args, unsigned long long));
            break;
          default:
            ok = isSigned ? PutNumber(sink, spec, c, "", va_arg(args, int))
                          : PutNumber(sink, spec, c, "", va_arg(args, unsigned int));
            break;
        }
        break;
      }
      case u'e':
      case u'E':
      case u'f':
      case u'F':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
        if (spec.len == Spec::kBigL)
          ok = PutNumber(sink, spec, static_cast<char>(conv), "L", va_arg(args, long double));
        else
          ok = PutNumber(sink, spec, static_cast<char>(conv), "", va_arg(args, double));
        break;
      case u'p':
        ok = PutNumber(sink, spec, 'p', "", va_arg(args, void*));
        break;
      case u'c':
      case u'C': {
        const int v = va_arg(args, int);
        // h selects an 8-bit character, and so does the capital letter unless l or w is given: %hc
        // and %C are narrow, %lC and %wC wide.
        const bool narrow = spec.len == Spec::kH || (conv == u'C' && spec.len != Spec::kL && !spec.wideFlag);
        if (narrow) {
          const char b[2] = {static_cast<char>(v), 0};
          Spec s = spec;
          // Fixed at 1 so that "%.0hc" still prints its character.
          s.precision = 1;
          // A zero character would read as an empty text, so it is put directly as one unit.
          if (b[0] == 0) {
            const char16_t z = 0;
            PutPadded(sink, spec, &z, 1);
          } else {
            ok = PutNarrowText(sink, s, b);
          }
        } else {
          const char16_t ch = static_cast<char16_t>(v);
          PutPadded(sink, spec, &ch, 1);
        }
        break;
      }
      case u's':
      case u'S': {
        const bool narrow = spec.len == Spec::kH || (conv == u'S' && spec.len != Spec::kL && !spec.wideFlag);
        if (narrow) {
          ok = PutNarrowText(sink, spec, va_arg(args, const char*));
        } else {
          const char16_t* text = va_arg(args, const char16_t*);
          if (text == nullptr) text = u"(null)";
          int64_t n = 0;
          while (text[n] && (spec.precision < 0 || n < spec.precision)) ++n;
          PutPadded(sink, spec, text, n);
        }
        break;
      }
      // Reached when something stands between the two signs, as in "%-5%"; one sign is put,
      // without padding.
      case u'%':
        sink.Put(u'%');
        break;
      default:  // %n and anything unknown
        ok = false;
        break;
    }
  }
  va_end(args);
  // On failure the partial output is withdrawn by emptying the buffer.
  if (!ok || sink.Overflowed()) {
    if (out && outCount) out[0] = 0;
    return -1;
  }
  // A buffer that is too small is no error: ten units of output with outCount 5 store four and
  // still return 10.
  sink.Finish();
  return sink.Count();
}

}  // namespace qk
