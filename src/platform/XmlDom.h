// The XML parser seam: the system's XML DOM on Windows (MSXML 6.0, else 3.0, through COM), libxml2
// elsewhere. A document is parsed whole and its elements and attributes are handed, in document order,
// to a builder; nothing of the parser outlives the call. Text, comments and processing instructions are
// not reported.
//
// Document type declarations are refused on every backend by our own check, whatever the parser does
// with its DTD settings, and external resources are never loaded.
#pragma once

#include <cstddef>

#include "platform/ComStatus.h"

namespace qk::platform {

// A document carrying a document type declaration.
inline constexpr HRESULT kXmlDocumentTypeRefused = static_cast<HRESULT>(0x80070032u);  // not supported
// Not well formed (libxml2; MSXML answers its own parse error codes).
inline constexpr HRESULT kXmlNotWellFormed = static_cast<HRESULT>(0x8007000Du);         // invalid data

// Receives the elements of a document. Exceptions thrown by the builder leave the parse through the
// caller, after the parser's resources are released.
class XmlTreeBuilder {
 public:
  // name: qualified name; localName: the part after a prefix.
  virtual void StartElement(const char16_t* name, size_t nameLength, const char16_t* localName,
                            size_t localLength) = 0;
  // An attribute of the element last started, before any of its children.
  virtual void Attribute(const char16_t* name, size_t nameLength, const char16_t* value, size_t valueLength) = 0;
  virtual void EndElement() = 0;

 protected:
  ~XmlTreeBuilder() = default;
};

// Parses UTF-16 text (any encoding declaration inside is ignored).
HRESULT ParseXmlText(const char16_t* text, size_t length, XmlTreeBuilder& builder);
// Parses bytes whose encoding the parser detects (byte order mark, declaration; UTF-8 by default).
HRESULT ParseXmlBytes(const void* bytes, size_t length, XmlTreeBuilder& builder);

}  // namespace qk::platform
