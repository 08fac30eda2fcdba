/*
 * Builds a tree of elements from the callbacks of an XML parser and finds elements in it by name
 * and id. XmlDocument::Build hands a builder to the platform parser; the builder appends each
 * started element to the document's deque and links it to the element open around it. The first
 * element started is therefore the one that Root returns.
 */
#include "settings/templates/XmlTree.h"

#include <new>

#include "platform/XmlDom.h"

namespace qk::settings {

const XmlText* XmlElement::Attribute(std::u16string_view attributeName) const {
  for (const auto& [key, value] : attributes)
    if (key == attributeName) return &value;
  return nullptr;
}

class XmlDocumentBuilder final : public platform::XmlTreeBuilder {
 public:
  explicit XmlDocumentBuilder(XmlDocument& doc) : doc_(doc) {}

  void StartElement(const char16_t* name, size_t nameLength, const char16_t* localName,
                    size_t localLength) override {
    // A deque keeps its elements in place when it grows at the end, so the pointers in open_ and
    // in the children lists stay valid.
    XmlElement& element = doc_.elements_.emplace_back();
    element.name.assign(name, nameLength);
    element.localName.assign(localName, localLength);
    if (!open_.empty()) open_.back()->children.push_back(&element);
    open_.push_back(&element);
  }
  void Attribute(const char16_t* name, size_t nameLength, const char16_t* value, size_t valueLength) override {
    // A repeated name cannot occur in well-formed XML; the first is the one looked up.
    open_.back()->attributes.emplace_back(XmlText(name, nameLength), XmlText(value, valueLength));
  }
  void EndElement() override { open_.pop_back(); }

 private:
  XmlDocument& doc_;
  // The path from the document element to the innermost open one; the back receives attributes and
  // children.
  std::vector<XmlElement*, QKAllocator<XmlElement*>> open_;
};

template <class Parse>
HRESULT XmlDocument::Build(Parse parse) {
  elements_.clear();
  HRESULT hr;
  try {
    XmlDocumentBuilder builder(*this);
    hr = parse(builder);
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
  }
  // Drops the part of the tree built before the failure, so Root gives null.
  if (hr < 0) elements_.clear();
  return hr;
}

HRESULT XmlDocument::ParseText(const char16_t* text, size_t length) {
  return Build([&](platform::XmlTreeBuilder& b) { return platform::ParseXmlText(text, length, b); });
}

HRESULT XmlDocument::ParseBytes(const void* bytes, size_t length) {
  return Build([&](platform::XmlTreeBuilder& b) { return platform::ParseXmlBytes(bytes, length, b); });
}

const XmlElement* SelectChild(const std::vector<const XmlElement*, QKAllocator<const XmlElement*>>& parents,
                              std::u16string_view name, std::u16string_view id, bool anyId) {
  for (const XmlElement* parent : parents) {
    for (const XmlElement* child : parent->children) {
      if (child->name != name) continue;
      if (anyId) return child;
      const XmlText* value = child->Attribute(u"id");
      // An element without an id attribute never matches here, not even when the id looked for is
      // empty.
      if (value != nullptr && *value == id) return child;
    }
  }
  return nullptr;
}

}  // namespace qk::settings
