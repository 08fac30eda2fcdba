// The elements and attributes of a parsed template document, kept for the life of the template library
// (text, comments and processing instructions are dropped). Element lookups by name and "id" compare
// the id as plain text, so no id can change which element is chosen.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ComStatus.h"
#include "qkcrt/QKAllocator.h"

namespace qk::settings {

using XmlText = std::basic_string<char16_t, std::char_traits<char16_t>, QKAllocator<char16_t>>;

struct XmlElement {
  XmlText name;       // qualified name
  XmlText localName;  // without prefix
  std::vector<std::pair<XmlText, XmlText>, QKAllocator<std::pair<XmlText, XmlText>>> attributes;
  std::vector<const XmlElement*, QKAllocator<const XmlElement*>> children;

  // The attribute's value; null when the element has no attribute of that name.
  const XmlText* Attribute(std::u16string_view attributeName) const;
};

class XmlDocument {
 public:
  XmlDocument() = default;
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Parses UTF-16 text or bytes of any encoding the parser detects. S_OK, the parser's status (a
  // document type declaration is always refused) or E_OUTOFMEMORY; on failure the document is empty.
  HRESULT ParseText(const char16_t* text, size_t length);
  HRESULT ParseBytes(const void* bytes, size_t length);

  const XmlElement* Root() const { return elements_.empty() ? nullptr : &elements_.front(); }

 private:
  friend class XmlDocumentBuilder;
  template <class Parse>
  HRESULT Build(Parse parse);
  std::deque<XmlElement, QKAllocator<XmlElement>> elements_;  // document order; addresses stable
};

// The first element named `name` among the children of the given elements (in order) whose "id"
// attribute equals id; with anyId, the first element of that name whatever its id. Null when none.
const XmlElement* SelectChild(const std::vector<const XmlElement*, QKAllocator<const XmlElement*>>& parents,
                              std::u16string_view name, std::u16string_view id, bool anyId);

}  // namespace qk::settings
