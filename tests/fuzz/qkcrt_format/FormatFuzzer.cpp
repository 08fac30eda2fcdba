// printf-style formatting with fuzzed format strings. The input is cut into pieces of one conversion
// each, and each piece gets exactly one argument of the type its conversion reads, so the target
// itself never passes a wrong argument.
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "../FuzzInput.h"
#include "qkcrt/QKFormat.h"
#include "qkcrt/QKString.h"

using namespace qk;

namespace {

// Huge widths and precisions are refused before any work; up to six digits the output stays small
// enough for the fuzzer's memory limit.
constexpr int kMaxNumberDigits = 6;

enum class Arg { kNone, kInt, kLong, kLongLong, kDouble, kLongDouble, kPointer, kNarrowText, kWideText, kSkip };

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// Reads one conversion after its '%' (mirroring the documented grammar) and tells what it consumes.
Arg ReadConversion(const std::u16string& f, size_t& i) {
  while (i < f.size() && std::u16string_view(u"-+ #0").find(f[i]) != std::u16string_view::npos) ++i;
  for (int part = 0; part < 2; ++part) {
    if (part == 1) {
      if (i >= f.size() || f[i] != u'.') break;
      ++i;
    }
    if (i < f.size() && f[i] == u'*') return Arg::kSkip;
    size_t digits = 0;
    while (i < f.size() && IsDigit(f[i])) ++i, ++digits;
    if (digits > kMaxNumberDigits) return Arg::kSkip;
  }
  enum { kNone, kHH, kH, kL, kLL, kBigL } len = kNone;
  bool wide = false;
  const std::u16string_view rest = std::u16string_view(f).substr(i);
  if (rest.starts_with(u"hh") || rest.starts_with(u"ll")) {
    len = rest[0] == u'h' ? kHH : kLL;
    i += 2;
  } else if (rest.starts_with(u"I64")) {
    len = kLL;
    i += 3;
  } else if (rest.starts_with(u"I32")) {
    i += 3;
  } else if (!rest.empty()) {
    switch (rest[0]) {
      case u'h': len = kH; ++i; break;
      case u'l': len = kL; ++i; break;
      case u'L': len = kBigL; ++i; break;
      case u'q': case u'j': case u'z': case u't': case u'I': len = kLL; ++i; break;
      case u'w': wide = true; ++i; break;
      default: break;
    }
  }
  if (i >= f.size()) return Arg::kNone;
  const char16_t conv = f[i++];
  switch (conv) {
    case u'd': case u'i': case u'u': case u'o': case u'x': case u'X':
      return len == kL ? Arg::kLong : len == kLL ? Arg::kLongLong : Arg::kInt;
    case u'e': case u'E': case u'f': case u'F': case u'g': case u'G': case u'a': case u'A':
      return len == kBigL ? Arg::kLongDouble : Arg::kDouble;
    case u'p':
      return Arg::kPointer;
    case u'c': case u'C':
      return Arg::kInt;
    case u's': case u'S': {
      const bool narrow = len == kH || (conv == u'S' && len != kL && !wide);
      return narrow ? Arg::kNarrowText : Arg::kWideText;
    }
    default:
      return Arg::kNone;
  }
}

int Measure(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = QKFormatWide(nullptr, 0, format, args);
  va_end(args);
  return n;
}

// Formats the piece with the argument, and checks that the string and the measuring call agree.
template <typename T>
void FormatPiece(const std::u16string& piece, T value) {
  QKString out;
  const int measured = Measure(piece.c_str(), value);
  const bool ok = out.Format(piece.c_str(), value);
  QK_FUZZ_CHECK(ok == (measured >= 0));
  if (ok) QK_FUZZ_CHECK(out.Length() == measured);
}

void FormatPiece(const std::u16string& piece, Arg arg, uint8_t seed) {
  static const int kInts[] = {0, -1, 42, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
  static const double kDoubles[] = {0.0, -0.0, 3.14159, 1e308, 5e-324, -2.5e-10,
                                    std::numeric_limits<double>::infinity(), std::nan("")};
  switch (arg) {
    case Arg::kSkip: return;
    case Arg::kNone: FormatPiece(piece, 0); return;  // nothing is read
    case Arg::kInt: FormatPiece(piece, kInts[seed % 5]); return;
    case Arg::kLong: FormatPiece(piece, static_cast<long>(kInts[seed % 5])); return;
    case Arg::kLongLong: FormatPiece(piece, static_cast<long long>(kInts[seed % 5]) << (seed % 33)); return;
    case Arg::kDouble: FormatPiece(piece, kDoubles[seed % 8]); return;
    case Arg::kLongDouble: FormatPiece(piece, static_cast<long double>(kDoubles[seed % 8])); return;
    case Arg::kPointer: FormatPiece(piece, static_cast<const void*>(&piece)); return;
    case Arg::kNarrowText: FormatPiece(piece, seed % 4 ? "text \xE9\x80" : static_cast<const char*>(nullptr)); return;
    case Arg::kWideText: FormatPiece(piece, seed % 4 ? u"text \u3042" : static_cast<const char16_t*>(nullptr)); return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string format = qk::fuzz::ByteUnits(data, size);
  format = format.substr(0, format.find(u'\0'));
  size_t start = 0;
  size_t i = 0;
  while (i < format.size()) {
    if (format[i] != u'%') {
      ++i;
      continue;
    }
    ++i;
    Arg arg = Arg::kNone;
    if (i < format.size() && format[i] == u'%') {
      ++i;
    } else {
      arg = ReadConversion(format, i);
    }
    FormatPiece(format.substr(start, i - start), arg, static_cast<uint8_t>(start));
    start = i;
  }
  if (start < format.size()) FormatPiece(format.substr(start), Arg::kNone, 0);
  return 0;
}
