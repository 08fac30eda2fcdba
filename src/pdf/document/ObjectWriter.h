// PdfSerializer: one PDF value in PDF syntax on an IoStream. It decides the exact bytes of every value
// (numbers, names with their escapes, literal and hexadecimal strings, dictionaries one entry per line,
// arrays with a line break every 16 items); how a nested indirect object is numbered and how a stream
// object is written are left to callbacks of its user.
#pragma once

#include <cstdint>

#include "io/IoStream.h"
#include "pdf/filters/StreamDocument.h"
#include "pdf/objects/PdfObject.h"

namespace qk::pdf {

inline constexpr HRESULT kSaveShortWrite = static_cast<HRESULT>(0x82020011u);
inline constexpr HRESULT kSaveOutOfMemory = static_cast<HRESULT>(0x821403E8u);

// The number and generation a reference to an indirect object carries; number 0 writes "null".
struct ReferenceTarget {
  uint32_t number = 0;
  uint16_t generation = 0;
};

class PdfSerializer {
 public:
  // Given an indirect object met as a nested value, fills the reference it is written as.
  using ReferenceCallback = HRESULT (*)(PdfObject* object, ReferenceTarget* target, void* user);
  // Writes a whole stream object: dictionary and data.
  using StreamCallback = HRESULT (*)(PdfObject* stream, void* user);

  explicit PdfSerializer(io::IoStream* target = nullptr) : target_(target) {}
  ~PdfSerializer();
  PdfSerializer(const PdfSerializer&) = delete;
  PdfSerializer& operator=(const PdfSerializer&) = delete;

  void SetTarget(io::IoStream* target) { target_ = target; }
  io::IoStream* Target() const { return target_; }
  void SetReferenceCallback(ReferenceCallback callback, void* user) {
    referenceCallback_ = callback;
    referenceUser_ = user;
  }
  void SetStreamCallback(StreamCallback callback, void* user) {
    streamCallback_ = callback;
    streamUser_ = user;
  }
  // Strings are written through cipher (not owned; null: as they are), except those flagged
  // kPdfStringNoEncrypt.
  void SetStringCipher(IStringCipher* cipher) { stringCipher_ = cipher; }

  // nested is false for the body of an indirect object (never a reference to itself).
  HRESULT WriteObject(PdfObject* object, bool nested);
  // "/" and the escaped bytes.
  HRESULT WriteName(const char* bytes, size_t length);
  // The bytes as a literal or (hex) hexadecimal string.
  HRESULT WriteString(const uint8_t* bytes, size_t length, bool hex);
  // A real as the writer prints it: precision 1..15 as "%.*f" trimmed, otherwise the shortest digits that
  // read back as the same double, always without an exponent; a whole value of 2^31 or more keeps ".0"
  // (an integer token that long is past what readers take); a non-finite value is written 0.
  HRESULT WriteReal(double value, uint32_t precision, bool keepFraction);
  HRESULT WriteInteger(int64_t value);
  // Bytes as they are; a short write is kSaveShortWrite.
  HRESULT WriteRaw(const void* bytes, size_t length);
  HRESULT WriteText(const char* text);

 private:
  HRESULT WriteValue(PdfObject* object, bool nested, uint32_t depth);
  HRESULT WriteReference(PdfObject* object);
  HRESULT WriteStringValue(const PdfStringData* s);
  bool Reserve(size_t bytes);
  HRESULT FlushText(size_t length);

  io::IoStream* target_ = nullptr;
  ReferenceCallback referenceCallback_ = nullptr;
  void* referenceUser_ = nullptr;
  StreamCallback streamCallback_ = nullptr;
  void* streamUser_ = nullptr;
  IStringCipher* stringCipher_ = nullptr;
  // The ciphered bytes of one string.
  uint8_t* ciphered_ = nullptr;
  size_t cipheredCapacity_ = 0;
  // The formatting buffer: lives as long as the serializer, so a number costs no allocation.
  char* text_ = nullptr;
  size_t textCapacity_ = 0;
};

// Formats a real into out (room for 400 bytes); returns the length.
size_t FormatPdfReal(double value, uint32_t precision, bool keepFraction, char* out);

}  // namespace qk::pdf
