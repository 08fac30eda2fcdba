// The runtime's own strings: QKString (UTF-16 code units) and QKStringA (8-bit characters), both on the
// in-house allocator, plus the UTF-8/UTF-16 converters, the UTF-8 validator and the case-insensitive
// comparison of wide text.
//
// Rules shared by both records:
// - a null buffer is the empty string (length and capacity 0); Text() reads a static empty text then;
// - a non-null buffer is always terminated at buffer[length], and length <= capacity;
// - appends grow in 32-character steps (capacity need | 31), assignments allocate exactly;
// - a length argument of type int that is negative means "up to the terminating zero" (0 for null);
// - an operation that fails (memory, or a result longer than 0x7FFFFFDF characters) answers false and
//   leaves the string as it was.
// The records own their buffer: they cannot be copied; a move hands the buffer over (a move assignment
// swaps the two buffers).
#pragma once

#include <cstdarg>
#include <cstdint>

#include "qkcrt/QKArray.h"

namespace qk {

class QKString {
 public:
  char16_t* buffer = nullptr;
  int32_t length = 0;
  int32_t capacity = 0;

  QKString() = default;
  ~QKString();
  QKString(const QKString&) = delete;
  QKString& operator=(const QKString&) = delete;
  QKString(QKString&& other) noexcept;
  QKString& operator=(QKString&& other) noexcept;
  void Swap(QKString& other) noexcept;

  // The text (a static empty text when nothing is allocated).
  const char16_t* Text() const { return buffer ? buffer : u""; }
  int32_t Length() const { return length; }
  bool IsEmpty() const { return length == 0; }

  // Frees the buffer; the record stays usable.
  void Clear();

  // Replaces the content with exactly length characters. Length 0 frees the buffer. The string's own buffer
  // as text: a shorter length truncates in place, a longer one changes nothing.
  bool Assign(const char16_t* text, int length = -1);
  // As Assign with the measured length; null or empty frees the buffer; keeps the old text when memory runs
  // out.
  QKString& operator=(const char16_t* text);
  // Converts from the ANSI code page (Windows-1252 on Linux); zero units frees the buffer.
  bool AssignFromAnsi(const char* text, int length = -1);

  // Sets the length (stepped growth when needed) and writes the terminator when a buffer exists; characters
  // between the old and the new length keep whatever the buffer held. 0 keeps the buffer allocated.
  bool SetLength(uint32_t n);
  // Capacity >= n by stepped growth.
  bool Reserve(uint32_t n);
  // Capacity >= length + n: stepped, or exactly length + n when stepped is false.
  bool ReserveExtra(uint32_t n, bool stepped = true);

  bool Append(const char16_t* text, int length = -1);
  bool AppendString(const QKString& other);
  bool AppendRepeated(char16_t ch, uint32_t count);
  // Inserts before position; a position that is negative as a signed number or not below the length
  // appends.
  bool Insert(uint32_t position, const char16_t* text, int length, bool stepped = true);

  // Replaces the content with printf-style output (see QKFormat.h for the conversions). False on a format
  // error or when memory runs out; the old text stays then. An empty result keeps the buffer at length 0.
  bool Format(const char16_t* format, ...);
  bool FormatV(const char16_t* format, va_list args);

  // On a non-empty string a last '\' or '/' is replaced by separator, any other last character gets it
  // appended. Returns the text.
  const char16_t* SetTrailingSeparator(char16_t separator);
};

class QKStringA {
 public:
  char* buffer = nullptr;
  int32_t length = 0;
  int32_t capacity = 0;

  QKStringA() = default;
  ~QKStringA();
  QKStringA(const QKStringA&) = delete;
  QKStringA& operator=(const QKStringA&) = delete;
  QKStringA(QKStringA&& other) noexcept;
  QKStringA& operator=(QKStringA&& other) noexcept;
  void Swap(QKStringA& other) noexcept;

  const char* Text() const { return buffer ? buffer : ""; }
  int32_t Length() const { return length; }
  bool IsEmpty() const { return length == 0; }

  void Clear();
  bool Assign(const char* text, int length = -1);
  // Converts to the ANSI code page (no default character; Windows-1252 on Linux, where a character
  // outside it becomes '?'); zero bytes frees the buffer.
  bool AssignFromWide(const char16_t* text, int length = -1);
  bool SetLength(uint32_t n);
  bool Reserve(uint32_t n);
  bool Append(const char* text, int length = -1);
  bool AppendRepeated(char ch, uint32_t count);
  // The C runtime's vsnprintf.
  bool Format(const char* format, ...)
#if defined(__GNUC__)
      __attribute__((format(printf, 2, 3)))
#endif
      ;
  bool FormatV(const char* format, va_list args);
};

// UTF-8 to UTF-16. Returns the units written (no terminator); with a null output or outCount 0, the units
// needed. A leading byte-order mark is skipped; continuation bytes are not checked; a stray byte is kept as
// U+0080-U+00BF with keepHighBytes, otherwise masked to 7 bits.
int Utf8ToUtf16(const char* bytes, int length, char16_t* out, int outCount, bool keepHighBytes);
// UTF-16 to UTF-8. Returns the bytes written (no terminator), cut at outLength even inside a character;
// with a null output or outLength 0, the bytes needed. With addBom a mark is written first unless the text
// starts with U+FEFF. Unpaired surrogates become three bytes each.
int Utf16ToUtf8(const char16_t* units, int count, char* out, uint32_t outLength, bool addBom);
// True when the bytes are acceptable UTF-8 (overlong forms and surrogates are accepted; values above
// U+10FFFF and the bytes F8-FF are not; a sequence cut by the end is accepted). Stray continuation bytes
// are accepted only with allowStray.
bool IsValidUtf8(const char* bytes, int length, bool allowStray);

// Compares count characters of a and b ignoring case (terminators are not special): an ASCII character
// sorts before a non-ASCII one; ASCII letters fold to upper case; runs of non-ASCII characters are
// upper-cased by the system 16 at a time. Negative, 0 or positive.
int CompareNoCase(const char16_t* a, const char16_t* b, uint32_t count);

// An array of owned string records (each record and its buffer come from the in-house allocator).
class QKStringPtrArray : public QKArray<QKString*> {
 public:
  QKStringPtrArray() = default;
  QKStringPtrArray(QKStringPtrArray&& other) noexcept : QKArray<QKString*>(std::move(other)) {}
  ~QKStringPtrArray();

  // Appends a new record holding a copy of the text; false when memory runs out (nothing added).
  bool AddCopy(const char16_t* text, int length = -1);
  // Index of the first non-null element equal to the text ignoring case, or -1.
  int FindNoCase(const char16_t* text, int length = -1) const;
  // Deletes every string; the count becomes 0 and the storage stays allocated.
  void DeleteAll();
};

}  // namespace qk
