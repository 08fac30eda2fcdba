// PDF values as compact text, for tests that compare values or print them in failures.
#pragma once

#include <cstdio>
#include <string>

#include "pdf/objects/PdfObject.h"

namespace qk::pdf::test {

inline std::string Escaped(const char* bytes, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

// A value in a compact text form: 5, 5L (64-bit), 1.5, /Name, (bytes), <hex-flagged bytes>, true, null,
// [a b], <<K v>>, 3 0 R (placeholder).
inline std::string Describe(PdfObject* o) {
  if (!o) return "<none>";
  char buf[64];
  switch (o->RawType()) {
    case kPdfNull: return "null";
    case kPdfInteger: return std::to_string(o->IntValue());
    case kPdfInt64: return std::to_string(o->Int64Value()) + "L";
    case kPdfReal: std::snprintf(buf, sizeof buf, "%.17g", o->RealValue()); return buf;
    case kPdfBool: return o->BoolValue() ? "true" : "false";
    case kPdfName: {
      const std::string_view b = o->NameValue().Bytes();
      return "/" + Escaped(b.data(), b.size());
    }
    case kPdfString: {
      const PdfStringData* s = o->StringData();
      const std::string body = Escaped(reinterpret_cast<const char*>(s->bytes), static_cast<size_t>(s->length));
      return (s->flags & kPdfStringParsedHex) ? "<" + body + ">" : "(" + body + ")";
    }
    case kPdfArray: {
      std::string out = "[";
      for (uint32_t i = 0; i < o->ArrayCount(); ++i) out += (i ? " " : "") + Describe(o->ItemAt(i));
      return out + "]";
    }
    case kPdfDictionary: {
      std::string out = "<<";
      for (uint32_t i = 0; i < o->DictCount(); ++i) {
        const std::string_view k = o->KeyAt(i).Bytes();
        out += (i ? " /" : "/") + std::string(k) + " " + Describe(o->ValueAt(i));
      }
      return out + ">>";
    }
    case kPdfReference:
      return std::to_string(o->ObjectNumber()) + " " + std::to_string(o->Generation()) + " R";
    default: return "?" + std::to_string(o->RawType());
  }
}

// Sets dictionary d's entry under the key given as bytes, through the registry's name.
inline bool SetByText(PdfObject* d, const char* key, PdfObject* value) {
  PdfNameScope k;
  return PdfName::FromBytes(k.name, key, -1) && d->SetEntryByName(value, k.name);
}

}  // namespace qk::pdf::test
