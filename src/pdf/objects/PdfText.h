// PDF string bodies, text stored into strings (PDFDocEncoding or UTF-16BE) and bytes read back as text.
#pragma once

#include <cstdint>

#include "platform/ComStatus.h"

namespace qk {
class QKString;
}

namespace qk::pdf {

// Columns of the single-byte encoding table, and the other DecodePdfText choices.
enum PdfTextEncoding : int32_t {
  kPdfStandardEncoding = 0,
  kPdfMacRomanEncoding = 1,
  kPdfWinAnsiEncoding = 2,
  kPdfDocEncoding = 3,
  kPdfMacExpertEncoding = 4,
  kPdfSymbolEncoding = 5,
  kPdfUtf8OrAnsi = -4,   // UTF-8 when the bytes are valid UTF-8, else the ANSI code page
  kPdfAnsiCodePage = -1  // any other value: the ANSI code page
};

// 256 rows (byte values) of six code points, columns as PdfTextEncoding 0-5; 0 = undefined.
extern const uint16_t kPdfTextEncodingTable[256][6];

inline constexpr HRESULT kPdfInsufficientMemory = static_cast<HRESULT>(0x821403E8u);

// String flags.
inline constexpr uint32_t kPdfStringParsedHex = 0x1;
inline constexpr uint32_t kPdfStringWriteHex = 0x100;
inline constexpr uint32_t kPdfStringNoEncrypt = 0x200;

// The body of a string object. The bytes are always followed by a zero byte; the length, not the
// terminator, ends them.
struct PdfStringData {
  uint8_t* bytes = nullptr;
  int32_t length = 0;
  int32_t capacity = 0;  // bytes allocated without the terminator
  uint32_t flags = 0;

  // Room for exactly length bytes plus the terminator (the block is kept when it is big enough); newly
  // used bytes are zero. 0 frees the bytes. False (string unchanged) when memory runs out or the length
  // is negative or too large.
  bool Resize(int64_t newLength);
  // Stores text: PDFDocEncoding when every character has a byte, else FE FF and UTF-16BE. A negative
  // count measures up to the terminator (null text is empty); a leading U+FEFF is dropped. The rest
  // reads back unchanged: single bytes that would read as a byte-order mark go to UTF-16 instead, and a
  // leading U+001B is written twice there, since a reader drops one as a language escape. False (string
  // unchanged) when memory runs out or the text is too long for a string.
  bool SetText(const char16_t* text, int64_t count);
  // Copies bytes in (length as Resize).
  bool SetBytes(const void* data, int64_t count);
  void Free();
};

// Whether bytes begin the way DecodePdfText takes for a byte-order mark (UTF-16 either order, UTF-8).
inline bool StartsLikeByteOrderMark(const uint8_t* bytes, int64_t length) {
  return (length > 1 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0xFF && bytes[1] == 0xFE))) ||
         (length > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF);
}

// Decodes string or name bytes to text: byte-order marks (UTF-16 either order, UTF-8), then by encoding.
// S_OK, or kPdfInsufficientMemory. A negative length is taken as 0.
HRESULT DecodePdfText(const uint8_t* bytes, int32_t length, QKString& out, int32_t encoding);

// Unicode -> PDFDocEncoding, built once on first use.
class PdfDocEncodingReverseMap {
 public:
  // Makes the lock that guards the building (otherwise made by the first Build); the map itself is
  // still built on first use and freed at exit.
  static void PrepareLock();
  // True once the map is built.
  static bool Build();
  // True when every one of the count characters has a PDFDocEncoding byte; with out, writes one byte per
  // character. Count 0 is true.
  static bool Encode(const char16_t* text, int64_t count, uint8_t* out);
  // Number of segments (for tests of the compact form).
  static int32_t SegmentCount();
};

}  // namespace qk::pdf
