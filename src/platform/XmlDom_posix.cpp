// XML parsing with libxml2: no network, no external DTD, no entity substitution; a document type
// declaration stops the parser as soon as it is seen.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/XmlDom.h"

namespace qk::platform {

namespace {

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
// xmlFree is a global function pointer that can be replaced, so it is looked up at each release.
struct XmlCharFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};

// UTF-8 (as libxml2 hands it out, always valid) to UTF-16.
std::u16string Widen(const xmlChar* text) {
  std::u16string out;
  if (text == nullptr) return out;
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    uint32_t c = *p++;
    // The lead byte gives the number of continuation bytes, and the mask keeps its payload bits.
    // For E2 82 AC, more is 2 and c becomes 2, then 0x82, then 0x20AC.
    int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    if (more) c &= 0x3Fu >> more;
    // The terminating zero is not a continuation byte, so a sequence cut short cannot carry the
    // loop past the end.
    for (; more > 0 && (*p & 0xC0) == 0x80; --more) c = (c << 6) | (*p++ & 0x3F);
    if (c >= 0x10000) {
      // Beyond the 16-bit range a surrogate pair is needed: 0x1F600 leaves 0xF600, which gives
      // D83D and DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

// UTF-16 to UTF-8; false on an unpaired surrogate.
bool Narrow(const char16_t* text, size_t length, std::string& out) {
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      // Refuses a low surrogate that comes first, a high one at the end of the text, and a high
      // one without a low one after it.
      if (c >= 0xDC00 || i + 1 >= length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      // Takes the second unit too, so the loop moves past the pair: D83D DE00 gives 0x10000 +
      // 0xF400 + 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// libxml2 keeps the prefix apart from the local name. A default namespace has no prefix, so its
// names get no colon.
std::u16string QualifiedName(const xmlChar* name, const xmlNs* ns) {
  std::u16string qualified;
  if (ns != nullptr && ns->prefix != nullptr) {
    qualified = Widen(ns->prefix);
    qualified.push_back(u':');
  }
  qualified += Widen(name);
  return qualified;
}

// Recurses once per nesting level; the parser's own depth limit bounds this, as XML_PARSE_HUGE is
// not set.
void Walk(xmlDoc* doc, xmlNode* element, XmlTreeBuilder& builder) {
  const std::u16string local = Widen(element->name);
  const std::u16string name = QualifiedName(element->name, element->ns);
  builder.StartElement(name.data(), name.size(), local.data(), local.size());
  // libxml2 keeps namespace declarations in a separate list, so xmlns attributes are not reported
  // here.
  for (xmlAttr* attr = element->properties; attr != nullptr; attr = attr->next) {
    const std::u16string attrName = QualifiedName(attr->name, attr->ns);
    // The value may be spread over several text and entity nodes; this joins them into a new
    // string that must be freed. An empty value can come back as null, which Widen turns into an
    // empty string.
    std::unique_ptr<xmlChar, XmlCharFree> raw(xmlNodeListGetString(doc, attr->children, 1));
    const std::u16string value = Widen(raw.get());
    builder.Attribute(attrName.data(), attrName.size(), value.data(), value.size());
  }
  for (xmlNode* child = element->children; child != nullptr; child = child->next)
    if (child->type == XML_ELEMENT_NODE) Walk(doc, child, builder);
  builder.EndElement();
}

// Takes the place of the SAX handler that would create the internal subset. The context is the
// parser itself, and its _private field leads to the flag in Parse.
void RefuseDocumentType(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  auto* ctxt = static_cast<xmlParserCtxt*>(context);
  *static_cast<bool*>(ctxt->_private) = true;
  xmlStopParser(ctxt);
}

HRESULT Parse(const char* bytes, size_t length, const char* encoding, int extraOptions, XmlTreeBuilder& builder) {
  // libxml2's global state lives until the process exits.
  static const bool initialised = (xmlInitParser(), std::atexit(xmlCleanupParser), true);
  (void)initialised;
  // xmlCtxtReadMemory takes the length as an int.
  if (length > INT32_MAX) return E_OUTOFMEMORY;
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return E_OUTOFMEMORY;
  bool sawDocumentType = false;
  ctxt->_private = &sawDocumentType;
  ctxt->sax->internalSubset = RefuseDocumentType;
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | extraOptions;
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlCtxtReadMemory(ctxt.get(), bytes, static_cast<int>(length), nullptr, encoding, options));
  // Tested before well-formedness, because a parser stopped by the handler would otherwise be
  // reported as a malformed document.
  if (sawDocumentType || (doc && (doc->intSubset != nullptr || doc->extSubset != nullptr)))
    return kXmlDocumentTypeRefused;
  if (!doc || !ctxt->wellFormed) return kXmlNotWellFormed;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr) return kXmlNotWellFormed;
  // The builder is first called here, after the whole document has parsed, so refused or malformed
  // input never reaches it.
  Walk(doc.get(), root, builder);
  return S_OK;
}

}  // namespace

HRESULT ParseXmlText(const char16_t* text, size_t length, XmlTreeBuilder& builder) {
  if (text == nullptr) return E_POINTER;
  std::string utf8;
  if (!Narrow(text, length, utf8)) return kXmlNotWellFormed;
  // The text is now UTF-8 whatever its declaration says, so a declaration of UTF-16, for example,
  // must not switch the decoder.
  return Parse(utf8.data(), utf8.size(), "UTF-8", XML_PARSE_IGNORE_ENC, builder);
}

// Null is accepted only with a length of zero. The null encoding passed on leaves detection to
// libxml2.
HRESULT ParseXmlBytes(const void* bytes, size_t length, XmlTreeBuilder& builder) {
  if (bytes == nullptr && length != 0) return E_POINTER;
  return Parse(static_cast<const char*>(bytes), length, nullptr, 0, builder);
}

}  // namespace qk::platform
