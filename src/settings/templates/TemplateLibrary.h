// A library of settings templates: the parsed documents of every template loaded into it, and the item
// sets compiled from them on first request, cached by id for the life of the library.
//
// The library is itself the scriptable object that scripts and the services object hand around: its one
// interface answers the hand-out id, IDispatch and the library id.
//
// Several loads merge: the CabTemplate elements of later documents follow those of earlier ones, so
// that on duplicate ids the first in load order wins. A document that does not parse (a document type
// declaration is always refused) or has no CabTemplate element changes nothing.
#pragma once

#include <cstdint>
#include <map>

#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "platform/ComStatus.h"
#include "qkcrt/QKCriticalSection.h"
#include "settings/items/DataItem.h"
#include "settings/templates/TemplateCompiler.h"
#include "settings/templates/XmlTree.h"

namespace qk::io {
class IoStream;
}

namespace qk::settings {

inline constexpr IID IID_ITemplateLibrary = qk::GuidLiteral("D86F709D-899F-4759-8378-AB30722EDB73");
// The id under which the services object hands libraries out (the same interface).
inline constexpr IID IID_ITemplateLibraryAutomation = qk::GuidLiteral("53D6E3DD-6F2C-45BC-8B43-D74267B6BBB8");

struct ITemplateLibrary : IDispatch {
  // A template as text (VT_BSTR) or as a stream (an object answering IStream); E_INVALIDARG otherwise.
  STDMETHOD(Load)(VARIANT source) PURE;  // 7
};

class TemplateLibrary final : public com::QKDualComObject<TemplateLibrary, ITemplateLibrary> {
 public:
  // Answers only to objects of this class (the private identity query).
  static constexpr IID kOwnClassId = qk::GuidLiteral("4CC4D05F-F49B-47C1-9FB1-3AD0D3E445C5");

  // A new library with one reference; null when it cannot be made.
  static TemplateLibrary* Create();
  // The library behind an interface when it is one; null for null and any other object. Adds no reference.
  static com::QKOwnRef<TemplateLibrary> FromUnknown(IUnknown* unknown);
  // The library's interface with one added reference.
  IDispatch* GetDispatch() {
    AddRef();
    return this;
  }

  STDMETHODIMP Load(VARIANT source) override;

  // Loads UTF-16 text (any encoding declaration inside is ignored). E_POINTER for null text; the
  // parser's status; E_INVALIDARG without a CabTemplate document element; E_OUTOFMEMORY.
  HRESULT LoadFromText(const char16_t* text, size_t length);
  // Bytes that begin with the UTF-16 units '<' '?' are taken as length / 2 units of text; any other
  // bytes are parsed with the parser's encoding detection.
  HRESULT LoadFromBuffer(const void* buffer, uint64_t length);
  // Loads the whole stream from its start (the seek's failure is returned).
  HRESULT LoadFromStream(io::IoStream* stream);
  // The same from a COM stream; E_INVALIDARG for an object that is no IStream.
  HRESULT LoadFromComStream(IUnknown* stream);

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
  // The same for the item set with this id (null or empty: the first Root), compiled when first asked for.
  TemplateRef* NewItemSetRef(const char16_t* id);

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

  TemplateLibrary() = default;
  ~TemplateLibrary();
  TemplateLibrary(const TemplateLibrary&) = delete;
  TemplateLibrary& operator=(const TemplateLibrary&) = delete;

 private:

  // Parses into a new document (text: UTF-16 units, else bytes) and attaches it.
  HRESULT LoadDocument(const void* data, size_t length, bool text);
  HRESULT Attach(XmlDocument* doc);
  // Compiles or finds; throws as the compiler, and ComError(E_UNEXPECTED) before any load.
  const CompiledTemplate* ItemSet(const char16_t* id);

  QKCriticalSection lock_;  // guards the documents and the cache
  QKVector<XmlDocument*> docs_;
  QKVector<const XmlElement*> cabTemplates_;
  std::map<XmlText, CompiledTemplate*, std::less<>, QKAllocator<std::pair<const XmlText, CompiledTemplate*>>> cache_;
  const CompiledTemplate* selected_ = nullptr;
};

}  // namespace qk::settings
