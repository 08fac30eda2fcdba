#include "qkcrt/QKString.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "platform/LocaleText.h"
#include "qkcrt/QKFormat.h"
#include "qkcrt/QKMemory.h"

namespace qk {

namespace {

// Longest text either record holds: need | 31 must still fit the signed 32-bit capacity.
constexpr uint64_t kMaxChars = 0x7FFFFFDF;

// QKString and QKStringA share one record shape {buffer, length, capacity}; the helpers below work on
// either through S, with C its character type.
template <typename S>
using CharOf = std::remove_pointer_t<decltype(S::buffer)>;

template <typename C>
size_t Measure(const C* text) {
  size_t n = 0;
  if (text != nullptr)
    while (text[n]) ++n;
  return n;
}

// Resolves an int length argument: negative measures up to the terminator. Lengths beyond the cap come
// back as kMaxChars + 1 so that callers refuse them. A null text has no characters, whatever length comes
// with it (they would be read from address 0).
template <typename C>
uint64_t ResolveLength(const C* text, int length) {
  if (text == nullptr) return 0;
  if (length >= 0) return uint64_t(length);
  const size_t n = Measure(text);
  return n > kMaxChars ? kMaxChars + 1 : n;
}

// Characters allocated by stepped growth: the smallest multiple of 32 above need.
uint64_t SteppedChars(uint64_t need) { return (need + 32) & ~uint64_t(31); }

template <typename S>
bool Inside(const S& s, const CharOf<S>* p) {
  return s.buffer != nullptr && p >= s.buffer && p <= s.buffer + s.capacity;
}

template <typename S>
void SwapRecords(S& a, S& b) {
  std::swap(a.buffer, b.buffer);
  std::swap(a.length, b.length);
  std::swap(a.capacity, b.capacity);
}

template <typename S>
void FreeRecord(S& s) {
  qk_free(s.buffer);
  s.buffer = nullptr;
  s.length = 0;
  s.capacity = 0;
}

// Takes block (length and capacity as given) in place of the old buffer, which is freed.
template <typename S>
void Adopt(S& s, CharOf<S>* block, int32_t length, int32_t capacity) {
  qk_free(s.buffer);
  s.buffer = block;
  s.length = length;
  s.capacity = capacity;
}

// Reallocates to chars characters, terminator included; a first buffer gets its terminator.
template <typename S>
bool Resize(S& s, uint64_t chars) {
  using C = CharOf<S>;
  const bool wasNull = s.buffer == nullptr;
  C* block = static_cast<C*>(qk_realloc(s.buffer, int64_t(chars * sizeof(C))));
  if (block == nullptr) return false;
  if (wasNull) block[s.length] = 0;
  s.buffer = block;
  s.capacity = static_cast<int32_t>(chars - 1);
  return true;
}

// Stepped growth: capacity >= need.
template <typename S>
bool GrowStepped(S& s, uint64_t need) {
  if (need <= uint64_t(s.capacity)) return true;
  if (need > kMaxChars) return false;
  return Resize(s, SteppedChars(need));
}

// Exact allocation of n + 1 characters holding a copy of text (which may lie in the old buffer).
template <typename S>
bool AssignExact(S& s, const CharOf<S>* text, uint64_t n) {
  using C = CharOf<S>;
  if (n > kMaxChars) return false;
  const int64_t bytes = int64_t((n + 1) * sizeof(C));
  // A source in the block that would be resized is copied into a fresh block first.
  const bool inside = Inside(s, text);
  C* block = static_cast<C*>(inside ? qk_malloc(bytes) : qk_realloc(s.buffer, bytes));
  if (block == nullptr) return false;
  std::memcpy(block, text, n * sizeof(C));
  block[n] = 0;
  if (inside) qk_free(s.buffer);
  s.buffer = block;
  s.length = static_cast<int32_t>(n);
  s.capacity = static_cast<int32_t>(n);
  return true;
}

template <typename S>
bool AssignText(S& s, const CharOf<S>* text, int len) {
  const uint64_t n = ResolveLength(text, len);
  if (n == 0) {
    FreeRecord(s);
    return true;
  }
  if (text == s.buffer) {
    if (n < uint64_t(s.length)) {
      s.length = static_cast<int32_t>(n);
      s.buffer[n] = 0;
    }
    return true;
  }
  return AssignExact(s, text, n);
}

// Replaces the content with text converted by convert(text, length, out, outCount), which measures when
// out is null and answers 0 or less on failure; a text that converts to nothing frees the buffer.
template <typename S, typename From, typename Convert>
bool AssignConverted(S& s, const From* text, int len, Convert convert) {
  using C = CharOf<S>;
  const uint64_t n = ResolveLength(text, len);
  if (n == 0 || n > kMaxChars) {
    if (n == 0) FreeRecord(s);
    return n == 0;
  }
  const int units = convert(text, static_cast<int>(n), nullptr, 0);
  if (units <= 0) {
    FreeRecord(s);
    return true;
  }
  if (uint64_t(units) > kMaxChars) return false;
  auto* block = static_cast<C*>(qk_malloc((int64_t(units) + 1) * int64_t(sizeof(C))));
  if (block == nullptr) return false;
  const int done = convert(text, static_cast<int>(n), block, units);
  if (done <= 0) {
    qk_free(block);
    FreeRecord(s);
    return true;
  }
  block[done] = 0;
  Adopt(s, block, done, units);
  return true;
}

template <typename S>
bool SetLengthText(S& s, uint32_t n) {
  if (n > kMaxChars) return false;
  if (!GrowStepped(s, n)) return false;
  s.length = static_cast<int32_t>(n);
  if (s.buffer != nullptr) s.buffer[n] = 0;
  return true;
}

template <typename S>
bool AppendText(S& s, const CharOf<S>* text, int len) {
  const uint64_t n = ResolveLength(text, len);
  if (n == 0) return true;
  if (uint64_t(s.length) + n > kMaxChars) return false;
  // The text may be part of this string: keep its offset across the reallocation.
  const bool inside = Inside(s, text);
  const size_t offset = inside ? size_t(text - s.buffer) : 0;
  if (!GrowStepped(s, uint64_t(s.length) + n)) return false;
  if (inside) text = s.buffer + offset;
  std::memmove(s.buffer + s.length, text, n * sizeof(CharOf<S>));
  s.length += static_cast<int32_t>(n);
  s.buffer[s.length] = 0;
  return true;
}

template <typename S>
bool AppendRepeatedText(S& s, CharOf<S> ch, uint32_t count) {
  if (count == 0) return true;
  if (uint64_t(s.length) + count > kMaxChars) return false;
  if (!GrowStepped(s, uint64_t(s.length) + count)) return false;
  for (uint32_t i = 0; i < count; ++i) s.buffer[s.length + i] = ch;
  s.length += static_cast<int32_t>(count);
  s.buffer[s.length] = 0;
  return true;
}

// Replaces the content with print(out, outCount, format, args) output, where print measures when out is
// null and answers a negative count on a format error. The format or an argument may point into this
// string, so the text is written into a fresh block of the capacity the string ends up with.
template <typename S, typename Print>
bool FormatText(S& s, Print print, const CharOf<S>* format, va_list args) {
  using C = CharOf<S>;
  va_list measure;
  va_copy(measure, args);
  const int n = print(nullptr, 0, format, measure);
  va_end(measure);
  if (n < 0) return false;
  if (n == 0) return SetLengthText(s, 0);
  if (uint64_t(n) > kMaxChars) return false;
  const uint64_t chars = uint64_t(n) <= uint64_t(s.capacity) ? uint64_t(s.capacity) + 1 : SteppedChars(uint64_t(n));
  auto* block = static_cast<C*>(qk_malloc(int64_t(chars * sizeof(C))));
  if (block == nullptr) return false;
  va_list write;
  va_copy(write, args);
  const int done = print(block, size_t(n) + 1, format, write);
  va_end(write);
  // The second pass allocates too (8-bit texts, long numbers) and may fail where the first did not.
  if (done != n) {
    qk_free(block);
    return false;
  }
  block[n] = 0;
  Adopt(s, block, n, static_cast<int32_t>(chars - 1));
  return true;
}

int PrintNarrow(char* out, size_t outCount, const char* format, va_list args) {
  return format == nullptr ? -1 : std::vsnprintf(out, outCount, format, args);
}

}  // namespace

// ---- QKString -------------------------------------------------------------------------------------------

QKString::~QKString() { Clear(); }

QKString::QKString(QKString&& other) noexcept { Swap(other); }

QKString& QKString::operator=(QKString&& other) noexcept {
  Swap(other);
  return *this;
}

void QKString::Swap(QKString& other) noexcept { SwapRecords(*this, other); }

void QKString::Clear() { FreeRecord(*this); }

bool QKString::Assign(const char16_t* text, int len) { return AssignText(*this, text, len); }

QKString& QKString::operator=(const char16_t* text) {
  Assign(text, -1);
  return *this;
}

bool QKString::AssignFromAnsi(const char* text, int len) {
  return AssignConverted(*this, text, len, qk::platform::AnsiToWide);
}

bool QKString::SetLength(uint32_t n) { return SetLengthText(*this, n); }

bool QKString::Reserve(uint32_t n) { return GrowStepped(*this, n); }

bool QKString::ReserveExtra(uint32_t n, bool stepped) {
  const uint64_t need = uint64_t(length) + n;
  if (need > kMaxChars) return false;
  if (stepped) return GrowStepped(*this, need);
  return need <= uint64_t(capacity) || Resize(*this, need + 1);
}

bool QKString::Append(const char16_t* text, int len) { return AppendText(*this, text, len); }

bool QKString::AppendString(const QKString& other) {
  return Append(other.Text(), other.length < 0 ? -1 : other.length);
}

bool QKString::AppendRepeated(char16_t ch, uint32_t count) { return AppendRepeatedText(*this, ch, count); }

bool QKString::Insert(uint32_t position, const char16_t* text, int len, bool stepped) {
  const uint64_t n = ResolveLength(text, len);
  if (n == 0) return true;
  if (static_cast<int32_t>(position) < 0 || position >= uint32_t(length))
    return Append(text, static_cast<int>(n));
  if (uint64_t(length) + n > kMaxChars) return false;
  // A text taken from this string is copied aside: the tail is about to move over it.
  char16_t* copy = nullptr;
  if (Inside(*this, text)) {
    copy = static_cast<char16_t*>(qk_malloc(int64_t(n) * 2));
    if (copy == nullptr) return false;
    std::memcpy(copy, text, n * 2);
    text = copy;
  }
  const bool ok = ReserveExtra(static_cast<uint32_t>(n), stepped);
  if (ok) {
    std::memmove(buffer + position + n, buffer + position, (size_t(length) - position) * 2);
    std::memcpy(buffer + position, text, n * 2);
    length += static_cast<int32_t>(n);
    buffer[length] = 0;
  }
  qk_free(copy);
  return ok;
}

bool QKString::Format(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = FormatV(format, args);
  va_end(args);
  return ok;
}

bool QKString::FormatV(const char16_t* format, va_list args) { return FormatText(*this, QKFormatWide, format, args); }

const char16_t* QKString::SetTrailingSeparator(char16_t separator) {
  if (length > 0) {
    char16_t& last = buffer[length - 1];
    if (last == u'\\' || last == u'/')
      last = separator;
    else
      AppendRepeated(separator, 1);
  }
  return Text();
}

// ---- QKStringA ------------------------------------------------------------------------------------------

QKStringA::~QKStringA() { Clear(); }

QKStringA::QKStringA(QKStringA&& other) noexcept { Swap(other); }

QKStringA& QKStringA::operator=(QKStringA&& other) noexcept {
  Swap(other);
  return *this;
}

void QKStringA::Swap(QKStringA& other) noexcept { SwapRecords(*this, other); }

void QKStringA::Clear() { FreeRecord(*this); }

bool QKStringA::Assign(const char* text, int len) { return AssignText(*this, text, len); }

bool QKStringA::AssignFromWide(const char16_t* text, int len) {
  return AssignConverted(*this, text, len, qk::platform::WideToAnsi);
}

bool QKStringA::SetLength(uint32_t n) { return SetLengthText(*this, n); }

bool QKStringA::Reserve(uint32_t n) { return GrowStepped(*this, n); }

bool QKStringA::Append(const char* text, int len) { return AppendText(*this, text, len); }

bool QKStringA::AppendRepeated(char ch, uint32_t count) { return AppendRepeatedText(*this, ch, count); }

bool QKStringA::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = FormatV(format, args);
  va_end(args);
  return ok;
}

bool QKStringA::FormatV(const char* format, va_list args) { return FormatText(*this, PrintNarrow, format, args); }

// ---- UTF-8 and UTF-16 -----------------------------------------------------------------------------------

int Utf8ToUtf16(const char* text, int len, char16_t* out, int outCount, bool keepHighBytes) {
  if (text == nullptr || len == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t n = len < 0 ? std::strlen(text) : size_t(len);
  if (n > 2 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    p += 3;
    n -= 3;
  }
  const unsigned char* end = p + n;
  if (out == nullptr || outCount <= 0) {
    uint64_t units = 0;
    while (p < end) {
      const unsigned char b = *p;
      const size_t step = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
      units += b >= 0xF0 ? 2 : 1;
      p += size_t(end - p) < step ? size_t(end - p) : step;
    }
    return units > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(units);
  }
  int written = 0;
  while (p < end && written < outCount) {
    const unsigned char b = *p++;
    uint32_t v;
    if ((b & 0xC0) == 0xC0) {
      int more;
      if (b < 0xE0) {
        v = b & 0x1F;
        more = 1;
      } else if (b < 0xF0) {
        v = b & 0x0F;
        more = 2;
      } else {
        v = b & 0x07;
        more = 3;
      }
      for (; more > 0 && p < end; --more) v = (v << 6) | (*p++ & 0x3F);
    } else {
      v = keepHighBytes ? b : (b & 0x7F);
    }
    if (v > 0xFFFF) {
      out[written++] = static_cast<char16_t>(0xD800 | (((v - 0x10000) >> 10) & 0x3FF));
      if (written == outCount) break;
      out[written++] = static_cast<char16_t>(0xDC00 | (v & 0x3FF));
    } else {
      out[written++] = static_cast<char16_t>(v);
    }
  }
  return written;
}

int Utf16ToUtf8(const char16_t* units, int count, char* out, uint32_t outLength, bool addBom) {
  if (units == nullptr || count == 0) return 0;
  const size_t n = count < 0 ? Measure(units) : size_t(count);
  if (n == 0) return 0;
  const bool counting = out == nullptr || outLength == 0;
  uint64_t produced = 0;
  auto put = [&](unsigned char byte) {
    if (!counting && produced < outLength) out[produced] = static_cast<char>(byte);
    ++produced;
  };
  if (addBom && units[0] != 0xFEFF) {
    put(0xEF);
    put(0xBB);
    put(0xBF);
  }
  for (size_t i = 0; i < n && (counting || produced < outLength); ++i) {
    uint32_t c = units[i];
    if (c < 0x80) {
      put(static_cast<unsigned char>(c));
    } else if (c < 0x800) {
      put(static_cast<unsigned char>(0xC0 | (c >> 6)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
      put(static_cast<unsigned char>(0xF0 | (c >> 18)));
      put(static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    } else {
      put(static_cast<unsigned char>(0xE0 | (c >> 12)));
      put(static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F)));
      put(static_cast<unsigned char>(0x80 | (c & 0x3F)));
    }
  }
  if (!counting && produced > outLength) produced = outLength;
  return produced > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(produced);
}

bool IsValidUtf8(const char* text, int len, bool allowStray) {
  if (text == nullptr || len == 0) return true;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t n = len < 0 ? std::strlen(text) : size_t(len);
  if (n > 2 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    p += 3;
    n -= 3;
  }
  const unsigned char* end = p + n;
  while (p < end) {
    const unsigned char b = *p++;
    if (b < 0x80) continue;
    if (b < 0xC0) {
      if (!allowStray) return false;
      continue;
    }
    if (b >= 0xF8) return false;
    int more = b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    uint32_t v = b < 0xE0 ? (b & 0x1F) : b < 0xF0 ? (b & 0x0F) : (b & 0x07);
    bool complete = true;
    for (; more > 0; --more) {
      if (p == end) {
        complete = false;
        break;
      }
      if ((*p & 0xC0) != 0x80) return false;
      v = (v << 6) | (*p++ & 0x3F);
    }
    if (complete && v > 0x10FFFF) return false;
  }
  return true;
}

// ---- Case-insensitive comparison ------------------------------------------------------------------------

namespace {

// The key a character is compared by: ASCII letters folded to upper case; any other character to its
// upper case unless that is ASCII (U+0131 and U+017F upper-case to 'I' and 'S'), so ASCII text only
// ever equals ASCII text and sorts first, and every character has one key wherever it stands: the order
// is the same total order inside and outside runs of non-ASCII text.
char16_t CompareKey(char16_t original, char16_t upper) {
  if (original < 128) return (original >= u'a' && original <= u'z') ? original - 32 : original;
  return upper < 128 ? original : upper;
}

}  // namespace

int CompareNoCase(const char16_t* a, const char16_t* b, uint32_t count) {
  uint32_t i = 0;
  while (i < count) {
    const char16_t ca = a[i], cb = b[i];
    if (ca < 128 && cb < 128) {
      const char16_t fa = CompareKey(ca, ca), fb = CompareKey(cb, cb);
      if (fa != fb) return fa < fb ? -1 : 1;
      ++i;
      continue;
    }
    if ((ca < 128) != (cb < 128)) return ca < 128 ? -1 : 1;
    const uint32_t chunk = count - i < 16 ? count - i : 16;
    char16_t ua[16], ub[16];
    std::memcpy(ua, a + i, chunk * 2);
    std::memcpy(ub, b + i, chunk * 2);
    qk::platform::UpperCaseBuffer(ua, chunk);
    qk::platform::UpperCaseBuffer(ub, chunk);
    for (uint32_t k = 0; k < chunk; ++k) {
      const char16_t ka = CompareKey(a[i + k], ua[k]), kb = CompareKey(b[i + k], ub[k]);
      if (ka != kb) return ka < kb ? -1 : 1;
    }
    i += chunk;
  }
  return 0;
}

// ---- QKStringPtrArray -----------------------------------------------------------------------------------

QKStringPtrArray::~QKStringPtrArray() { DeleteAll(); }

bool QKStringPtrArray::AddCopy(const char16_t* text, int len) {
  void* memory = qk_malloc(sizeof(QKString));
  if (memory == nullptr) return false;
  auto* s = new (memory) QKString();
  if (!s->Assign(text, len) || !Add(s)) {
    s->~QKString();
    qk_free(memory);
    return false;
  }
  return true;
}

int QKStringPtrArray::FindNoCase(const char16_t* text, int len) const {
  const uint64_t n = ResolveLength(text, len);
  if (n > kMaxChars) return -1;
  // Exactly n characters are compared; a zero inside them never matches.
  for (uint64_t k = 0; k < n; ++k)
    if (text[k] == 0) return -1;
  auto fold = [](char16_t c) -> char16_t {
    if (c < 128) return (c >= u'a' && c <= u'z') ? c - 32 : c;
    return qk::platform::UpperCaseChar(c);
  };
  for (uint32_t i = 0; i < count; ++i) {
    const QKString* s = items[i];
    if (s == nullptr || uint64_t(s->length) != n) continue;
    const char16_t* t = s->Text();
    uint64_t k = 0;
    while (k < n && fold(t[k]) == fold(text[k])) ++k;
    if (k == n) return static_cast<int>(i);
  }
  return -1;
}

void QKStringPtrArray::DeleteAll() {
  for (uint32_t i = 0; i < count; ++i) {
    QKString* s = items[i];
    items[i] = nullptr;
    if (s == nullptr) continue;
    s->~QKString();
    qk_free(s);
  }
  count = 0;
}

}  // namespace qk
