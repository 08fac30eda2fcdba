// A library of settings templates: the parsed documents of every template loaded into it, and the item
// sets compiled from them on first request, cached by id for the life of the library.
//
// Several loads merge: the CabTemplate elements of later documents follow those of earlier ones, so
// that on duplicate ids the first in load order wins. A document that does not parse (a document type
// declaration is always refused) or has no CabTemplate element changes nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "platform/ComStatus.h"
#include "qkcrt/QKCriticalSection.h"
#include "settings/items/DataItem.h"
#include "settings/templates/TemplateCompiler.h"
#include "settings/templates/XmlTree.h"

namespace qk::io {
class IoStream;
}

namespace qk::settings {

class TemplateLibrary {
 public:
  // A new library with one reference; null when it cannot be made.
  static TemplateLibrary* Create();
  void AddRef() { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Destroys the library, its documents and every compiled item set at 0.
  void Release();

  // Loads UTF-16 text (any encoding declaration inside is ignored). E_POINTER for null text; the
  // parser's status; E_INVALIDARG without a CabTemplate document element; E_OUTOFMEMORY.
  HRESULT LoadFromText(const char16_t* text, size_t length);
  // Bytes that begin with the UTF-16 units '<' '?' are taken as length / 2 units of text; any other
  // bytes are parsed with the parser's encoding detection.
  HRESULT LoadFromBuffer(const void* buffer, uint64_t length);
  // Loads the whole stream from its start (the seek's failure is returned).
  HRESULT LoadFromStream(io::IoStream* stream);

  // Compiles (or finds) the item set with this id (null or empty: the first Root) and makes it the one
  // stores are built from. S_OK, or E_FAIL with the earlier selection left in force.
  HRESULT SelectRootItemSet(const char16_t* id);
  // The selected item set's root record; raises ComError(E_UNEXPECTED) when none was selected.
  const ItemTemplate* GetRootItemSet();
  // The root record of the item set with this id; null when it does not compile. The records stay
  // valid as long as the library.
  const ItemTemplate* GetItemSet(const char16_t* id);

  // A template reference for a store built from the selected item set: it holds a reference to the
  // library. Null when memory runs out.
  TemplateRef* NewTemplateRef();

 private:
  TemplateLibrary() = default;
  ~TemplateLibrary();
  TemplateLibrary(const TemplateLibrary&) = delete;
  TemplateLibrary& operator=(const TemplateLibrary&) = delete;

  // Parses into a new document (text: UTF-16 units, else bytes) and attaches it.
  HRESULT LoadDocument(const void* data, size_t length, bool text);
  HRESULT Attach(XmlDocument* doc);
  // Compiles or finds; throws as the compiler, and ComError(E_UNEXPECTED) before any load.
  const CompiledTemplate* ItemSet(const char16_t* id);

  std::atomic<int32_t> refs_{0};
  QKCriticalSection lock_;  // guards the documents and the cache
  QKVector<XmlDocument*> docs_;
  QKVector<const XmlElement*> cabTemplates_;
  std::map<XmlText, CompiledTemplate*, std::less<>, QKAllocator<std::pair<const XmlText, CompiledTemplate*>>> cache_;
  const CompiledTemplate* selected_ = nullptr;
};

}  // namespace qk::settings
