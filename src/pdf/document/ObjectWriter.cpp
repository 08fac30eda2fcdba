/*
 * Turns PDF objects into the tokens of a PDF file and writes them to a target stream. WriteObject
 * enters WriteValue at depth 0, which picks the token by the object's raw type and calls itself
 * for the values of dictionaries and arrays; an indirect object met inside another becomes a
 * reference, which ends the descent there. Numbers, names, strings and references are built in one
 * shared text buffer and flushed before the next token is begun, so its contents do not outlast
 * the next write. The first failure ends the work, and what was written before it stays in the
 * target.
 */
#include "pdf/document/ObjectWriter.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pdf/objects/PdfText.h"
#include "qkcrt/QKMemory.h"

namespace qk::pdf {
namespace {

// Values nest no deeper than a clone goes; anything deeper was built to exhaust the stack.
constexpr uint32_t kMaxWriteDepth = 2048;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Bytes a name writes as "#XX": the white space and delimiters, '#', and everything outside 0x21..0x7E.
constexpr bool NameNeedsEscape(uint8_t c) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '#': case '%': case '(': case ')': case '/': case '<': case '>': case '[': case ']': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// The table is filled at compile time, so WriteName needs one lookup per byte.
struct NameTable {
  bool escape[256];
  constexpr NameTable() : escape() {
    for (int c = 0; c < 256; ++c) escape[c] = NameNeedsEscape(static_cast<uint8_t>(c));
  }
};
constexpr NameTable kNameTable;

// The second byte of a literal-string escape, or 0 for a byte written as itself.
struct LiteralTable {
  char escape[256];
  constexpr LiteralTable() : escape() {
    escape[0x08] = 'b';
    escape[0x09] = 't';
    escape[0x0A] = 'n';
    // A reader takes a bare carriage return inside a literal string as a line feed, so without
    // this escape the byte would change on reading.
    escape[0x0D] = 'r';
    escape['('] = '(';
    escape[')'] = ')';
    escape['\\'] = '\\';
  }
};
constexpr LiteralTable kLiteralTable;

}  // namespace

// Whole reals from this magnitude on are written with ".0".
constexpr double kWholeRealLimit = 2147483648.0;

// The shortest digits that read back as the same double (at most 17), placed without an exponent: zeros
// fill up to the point of a large value and lead the digits of a small one (at most 309 digits before the
// point, 324 after it).
size_t FormatShortestFixed(double value, char* out) {
  // The digits come from scientific form and the point is placed by hand. 1234.5 gives
  // "1.2345e+03": digits 12345, exponent 3, point 4, so "1234.5". 0.00125 gives "1.25e-03": digits
  // 125, point -2, so "0.", two zeros and "125". No terminating NUL is written.
  char sci[32];
  const char* end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  const char* p = sci;
  size_t n = 0;
  if (*p == '-') out[n++] = *p++;
  char digits[20];
  size_t count = 0;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits[count++] = *p;
  int exponent = 0;
  // from_chars does not accept a leading plus sign, so it is stepped over; a minus is left in
  // place.
  std::from_chars(p + 1 + (p[1] == '+'), end, exponent);
  // The value is 0.d1d2d3... times ten to the (exponent + 1).
  const int point = exponent + 1;
  if (point <= 0) {
    out[n++] = '0';
    out[n++] = '.';
    for (int i = 0; i < -point; ++i) out[n++] = '0';
    for (size_t i = 0; i < count; ++i) out[n++] = digits[i];
  } else {
    for (int i = 0; i < point; ++i) out[n++] = static_cast<size_t>(i) < count ? digits[i] : '0';
    if (static_cast<size_t>(point) < count) {
      out[n++] = '.';
      for (size_t i = static_cast<size_t>(point); i < count; ++i) out[n++] = digits[i];
    }
  }
  return n;
}

size_t FormatPdfReal(double value, uint32_t precision, bool keepFraction, char* out) {
  // inf and nan are not PDF tokens.
  if (!std::isfinite(value)) value = 0;
  size_t n;
  // The caller's buffer must hold 400 bytes: a sign, 309 digits, the point and 15 decimals fit.
  // Precision 0 or above 15 selects the shortest form.
  if (precision >= 1 && precision <= 15) {
    int written = std::snprintf(out, 400, "%.*f", static_cast<int>(precision), value);
    n = written > 0 ? static_cast<size_t>(written) : 0;
  } else {
    n = FormatShortestFixed(value, out);
  }
  // A whole number past the 32-bit range stays a real: readers cut or refuse integer tokens that long.
  const bool keepPoint = keepFraction || std::fabs(value) >= kWholeRealLimit;
  // Zeros are trimmed only behind a point, or "100" would shrink to "1". "2.500" becomes "2.5",
  // and "2.000" becomes "2", or "2.0" when the point has to stay.
  if (std::memchr(out, '.', n)) {
    while (n > 0 && out[n - 1] == '0') --n;
    if (n > 0 && out[n - 1] == '.') {
      if (keepPoint) ++n;  // "2.0": the zero after the point stays
      else --n;
    }
  } else if (keepPoint) {
    out[n++] = '.';
    out[n++] = '0';
  }
  // Small negative values can round to zero: -0.001 with precision 2 is "-0.00", is trimmed to
  // "-0" and is written as "0".
  if (n == 2 && out[0] == '-' && out[1] == '0') n = 1, out[0] = '0';
  if (n == 0) out[n++] = '0';
  out[n] = 0;
  return n;
}

PdfSerializer::~PdfSerializer() {
  qk_free(text_);
  qk_free(ciphered_);
}

// Capacity doubles from 256, so a request for 400 gives 512. The buffer may move, so pointers into
// text_ must be taken after this call.
bool PdfSerializer::Reserve(size_t bytes) {
  if (bytes <= textCapacity_) return true;
  size_t want = textCapacity_ ? textCapacity_ : 256;
  while (want < bytes) {
    if (want > (SIZE_MAX >> 1)) return false;
    want <<= 1;
  }
  // The result goes to a local first: if realloc fails, text_ still owns the old block and the
  // destructor can free it.
  void* grown = qk_realloc(text_, want);
  if (!grown) return false;
  text_ = static_cast<char*>(grown);
  textCapacity_ = want;
  return true;
}

// All output passes through here, except what the stream callback writes. A target that takes
// fewer bytes than given without reporting an error still counts as a failure.
HRESULT PdfSerializer::WriteRaw(const void* bytes, size_t length) {
  if (!target_) return kPdfInternalError;
  if (length == 0) return S_OK;
  int64_t written = 0;
  const io::Status s = target_->Write(bytes, static_cast<int64_t>(length), written);
  if (io::Failed(s)) return s;
  return written == static_cast<int64_t>(length) ? S_OK : kSaveShortWrite;
}

HRESULT PdfSerializer::WriteText(const char* text) { return WriteRaw(text, std::strlen(text)); }

HRESULT PdfSerializer::FlushText(size_t length) { return WriteRaw(text_, length); }

HRESULT PdfSerializer::WriteInteger(int64_t value) {
  // The longest value, -9223372036854775808, has 20 characters.
  if (!Reserve(24)) return kSaveOutOfMemory;
  auto result = std::to_chars(text_, text_ + 24, value);
  return FlushText(static_cast<size_t>(result.ptr - text_));
}

HRESULT PdfSerializer::WriteReal(double value, uint32_t precision, bool keepFraction) {
  if (!Reserve(400)) return kSaveOutOfMemory;
  return FlushText(FormatPdfReal(value, precision, keepFraction, text_));
}

HRESULT PdfSerializer::WriteName(const char* bytes, size_t length) {
  // In the worst case every byte becomes "#XX", plus the slash; the first test keeps that product
  // from overflowing. "A B" is written as "/A#20B".
  if (length > (SIZE_MAX - 1) / 3 || !Reserve(1 + 3 * length)) return kSaveOutOfMemory;
  char* p = text_;
  *p++ = '/';
  for (size_t i = 0; i < length; ++i) {
    const uint8_t c = static_cast<uint8_t>(bytes[i]);
    if (kNameTable.escape[c]) {
      *p++ = '#';
      *p++ = kHexDigits[c >> 4];
      *p++ = kHexDigits[c & 15];
    } else {
      *p++ = static_cast<char>(c);
    }
  }
  return FlushText(static_cast<size_t>(p - text_));
}

HRESULT PdfSerializer::WriteString(const uint8_t* bytes, size_t length, bool hex) {
  // Both forms need at most two characters per byte and two delimiters, so one reservation serves
  // either.
  if (length > (SIZE_MAX - 2) / 2 || !Reserve(2 * length + 2)) return kSaveOutOfMemory;
  char* p = text_;
  if (hex) {
    *p++ = '<';
    for (size_t i = 0; i < length; ++i) {
      *p++ = kHexDigits[bytes[i] >> 4];
      *p++ = kHexDigits[bytes[i] & 15];
    }
    *p++ = '>';
  } else {
    *p++ = '(';
    for (size_t i = 0; i < length; ++i) {
      const char e = kLiteralTable.escape[bytes[i]];
      if (e) {
        *p++ = '\\';
        *p++ = e;
      } else {
        *p++ = static_cast<char>(bytes[i]);
      }
    }
    *p++ = ')';
  }
  return FlushText(static_cast<size_t>(p - text_));
}

HRESULT PdfSerializer::WriteStringValue(const PdfStringData* s) {
  const bool hex = (s->flags & kPdfStringWriteHex) != 0;
  const auto length = static_cast<uint32_t>(s->length);
  if (!stringCipher_ || (s->flags & kPdfStringNoEncrypt)) return WriteString(s->bytes, length, hex);
  uint32_t needed = 0;
  // The first call has no output buffer and only asks for the size; the second does the work.
  // Encryption comes before escaping, because the escapes must protect the bytes that really stand
  // in the file.
  if (HRESULT hr = stringCipher_->Process(s->bytes, length, nullptr, &needed); FAILED(hr)) return hr;
  if (needed > cipheredCapacity_) {
    auto* grown = static_cast<uint8_t*>(qk_realloc(ciphered_, needed));
    if (!grown) return kSaveOutOfMemory;
    ciphered_ = grown;
    cipheredCapacity_ = needed;
  }
  uint32_t produced = needed;
  if (HRESULT hr = stringCipher_->Process(s->bytes, length, ciphered_, &produced); FAILED(hr)) return hr;
  return WriteString(ciphered_, produced, hex);
}

HRESULT PdfSerializer::WriteReference(PdfObject* object) {
  ReferenceTarget target;
  // The callback can supply another number than the object's own. Number 0 from either source
  // means there is nothing to refer to, and "null" is written instead of a reference.
  if (referenceCallback_) {
    if (HRESULT hr = referenceCallback_(object, &target, referenceUser_); FAILED(hr)) return hr;
  } else {
    target.number = static_cast<uint32_t>(object->ObjectNumber());
    target.generation = object->Generation();
  }
  if (target.number == 0) return WriteRaw("null", 4);
  if (!Reserve(40)) return kSaveOutOfMemory;
  char* p = std::to_chars(text_, text_ + 16, target.number).ptr;
  *p++ = ' ';
  p = std::to_chars(p, p + 8, target.generation).ptr;
  *p++ = ' ';
  *p++ = 'R';
  return FlushText(static_cast<size_t>(p - text_));
}

HRESULT PdfSerializer::WriteObject(PdfObject* object, bool nested) { return WriteValue(object, nested, 0); }

HRESULT PdfSerializer::WriteValue(PdfObject* object, bool nested, uint32_t depth) {
  if (!object) return kPdfInternalError;
  if (depth > kMaxWriteDepth) return kPdfInternalError;
  // A reference value that was never resolved is written as a reference wherever it stands.
  if ((nested && object->IsIndirectObject()) || object->RawType() == kPdfReference) return WriteReference(object);
  // This check stands after the one for references, so an indirect object that is only referred to
  // need not be loaded.
  if (!object->Loaded()) return kPdfInternalError;
  switch (object->RawType()) {
    case kPdfInteger:
      return WriteInteger(object->IntValue());
    case kPdfInt64:
      return WriteInteger(object->Int64Value());
    case kPdfReal:
      return WriteReal(object->RealValue(), object->Precision(), object->KeepsFraction());
    case kPdfBool:
      return object->BoolValue() ? WriteRaw("true", 4) : WriteRaw("false", 5);
    case kPdfName: {
      const std::string_view bytes = object->NameValue().Bytes();
      return WriteName(bytes.data(), bytes.size());
    }
    case kPdfString: {
      const PdfStringData* s = object->StringData();
      if (!s) return kPdfInternalError;
      return WriteStringValue(s);
    }
    case kPdfDictionary: {
      const PdfDictData* d = object->DictData();
      if (!d) return kPdfInternalError;
      // Each entry gets a line of its own: a dictionary with Rotate 90 is written as "<<",
      // "/Rotate 90" and ">>" on three lines.
      if (HRESULT hr = WriteRaw("<<\n", 3); FAILED(hr)) return hr;
      for (uint32_t i = 0; i < d->entries.count; ++i) {
        const PdfDictEntry& e = d->entries.items[i];
        if (!e.value) return kPdfInternalError;
        const std::string_view key = e.key.Bytes();
        HRESULT hr = WriteName(key.data(), key.size());
        if (SUCCEEDED(hr)) hr = WriteRaw(" ", 1);
        if (SUCCEEDED(hr)) hr = WriteValue(e.value, true, depth + 1);
        if (SUCCEEDED(hr)) hr = WriteRaw("\n", 1);
        if (FAILED(hr)) return hr;
      }
      return WriteRaw(">>", 2);
    }
    case kPdfArray: {
      const PdfArrayData* a = object->ArrayData();
      if (!a) return kPdfInternalError;
      if (HRESULT hr = WriteRaw("[", 1); FAILED(hr)) return hr;
      for (uint32_t i = 0; i < a->count; ++i) {
        if (i > 0) {
          // A line break replaces the space before items 16, 32 and so on, which keeps long arrays
          // from forming one endless line.
          if (HRESULT hr = WriteRaw(i % 16 == 0 ? "\n" : " ", 1); FAILED(hr)) return hr;
        }
        if (HRESULT hr = WriteValue(a->items[i], true, depth + 1); FAILED(hr)) return hr;
      }
      return WriteRaw("]", 1);
    }
    case kPdfStream:
      // The serialiser has no stream output of its own; without a callback a stream is an error.
      return streamCallback_ ? streamCallback_(object, streamUser_) : kPdfInternalError;
    // Null objects and any type without a case above end up here.
    default:
      return WriteRaw("null", 4);
  }
}

}  // namespace qk::pdf
