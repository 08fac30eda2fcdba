// XML parsing with the system's MSXML through COM: version 6.0 when it can be had, 3.0 otherwise. The
// modules and class objects found stay until the process exits, when exit routines release them.
// ProhibitDTD is set as MSXML expects, but not every MSXML honours it, so a document type declaration
// is also refused by our own scan of the prolog before parsing and by a look at the parsed document.
#include <windows.h>
#include <ole2.h>
#include <shlwapi.h>
#include <msxml2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/XmlDom.h"

namespace qk::platform {

namespace {

constexpr CLSID kClsidDomDocument60 = {0x88D96A05, 0xF192, 0x11D4, {0xA6, 0x5F, 0x00, 0x40, 0x96, 0x32, 0x51, 0xE5}};
constexpr CLSID kClsidDomDocument30 = {0xF5078F32, 0xC551, 0x11D3, {0x89, 0xB9, 0x00, 0x00, 0xF8, 0x1F, 0xE2, 0x21}};
constexpr IID kIidDomDocument2 = {0x2933BF95, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
constexpr IID kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// As libxml2's default nesting limit, so that both backends accept the same documents.
constexpr int kMaxDepth = 256;

template <class T>
class Ptr {
 public:
  Ptr() = default;
  ~Ptr() {
    if (p_) p_->Release();
  }
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  T** operator&() { return &p_; }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void Swap(Ptr& other) { std::swap(p_, other.p_); }

 private:
  T* p_ = nullptr;
};

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(BSTR b) : b_(b) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR* operator&() { return &b_; }
  BSTR get() const { return b_; }
  const char16_t* text() const { return b_ ? reinterpret_cast<const char16_t*>(b_) : u""; }
  size_t length() const { return SysStringLen(b_); }

 private:
  BSTR b_ = nullptr;
};

using GetClassObjectFn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);

// One MSXML version: its module and export, found once per process, and the class object that COM hands
// out when the module's own export cannot.
struct Version {
  const wchar_t* dll;
  const CLSID* clsid;
  std::once_flag moduleOnce{};
  HMODULE module = nullptr;
  GetClassObjectFn entry = nullptr;
  std::once_flag fallbackOnce{};
  IClassFactory* fallback = nullptr;
  HRESULT fallbackStatus = E_FAIL;
};

Version g_versions[] = {{L"msxml6.dll", &kClsidDomDocument60}, {L"msxml3.dll", &kClsidDomDocument30}};

DWORD WINAPI ReleaseModule(void* module) {
  FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
  return 0;
}

// The module goes from a thread of its own, so that the exit does not wait on the loader for it.
template <int I>
void ReleaseModuleAtExit() {
  HANDLE thread = CreateThread(nullptr, 0, ReleaseModule, g_versions[I].module, 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}

template <int I>
void ReleaseFallbackAtExit() {
  if (g_versions[I].fallback != nullptr) g_versions[I].fallback->Release();
  g_versions[I].fallback = nullptr;
}

// A class factory of one MSXML version, with a reference.
template <int I>
HRESULT ClassFactory(IClassFactory** out) {
  Version& v = g_versions[I];
  std::call_once(v.moduleOnce, [&] {
    v.module = LoadLibraryW(v.dll);
    if (v.module == nullptr) return;
    std::atexit(&ReleaseModuleAtExit<I>);
    v.entry = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(v.module, "DllGetClassObject")));
  });
  HRESULT hr = E_FAIL;
  if (v.entry != nullptr) {
    hr = v.entry(*v.clsid, kIidClassFactory, reinterpret_cast<void**>(out));
    if (SUCCEEDED(hr) && *out != nullptr) return hr;
    *out = nullptr;
  }
  std::call_once(v.fallbackOnce, [&] {
    const HRESULT init = CoInitialize(nullptr);
    v.fallbackStatus = CoGetClassObject(*v.clsid, CLSCTX_INPROC_SERVER, nullptr, kIidClassFactory,
                                        reinterpret_cast<void**>(&v.fallback));
    if (SUCCEEDED(init)) CoUninitialize();
    if (FAILED(v.fallbackStatus)) v.fallback = nullptr;
    std::atexit(&ReleaseFallbackAtExit<I>);
  });
  if (v.fallback == nullptr) return FAILED(v.fallbackStatus) ? v.fallbackStatus : hr;
  v.fallback->AddRef();
  *out = v.fallback;
  return S_OK;
}

HRESULT CreateDocument(IXMLDOMDocument2** out) {
  HRESULT hr = E_FAIL;
  for (HRESULT (*factoryOf)(IClassFactory**) : {&ClassFactory<0>, &ClassFactory<1>}) {
    Ptr<IClassFactory> factory;
    hr = factoryOf(&factory);
    if (FAILED(hr)) continue;
    hr = factory->CreateInstance(nullptr, kIidDomDocument2, reinterpret_cast<void**>(out));
    if (SUCCEEDED(hr)) return hr;
  }
  return hr;
}

bool IsSpace(uint32_t c) { return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D; }

template <class Unit>
bool StartsWith(const Unit* p, const Unit* end, const char* ascii) {
  for (; *ascii; ++ascii, ++p)
    if (p >= end || static_cast<uint32_t>(*p) != static_cast<unsigned char>(*ascii)) return false;
  return true;
}

// Whether the prolog (before the first element) holds a document type declaration. Comments and
// processing instructions are skipped; anything unexpected ends the scan and is left to the parser.
template <class Unit>
bool PrologHasDocumentType(const Unit* p, const Unit* end) {
  while (p < end) {
    if (IsSpace(static_cast<uint32_t>(*p)) || static_cast<uint32_t>(*p) == 0xFEFF) {
      ++p;
    } else if (StartsWith(p, end, "<?")) {
      while (p < end && !StartsWith(p, end, "?>")) ++p;
      p += 2;
    } else if (StartsWith(p, end, "<!--")) {
      p += 4;
      while (p < end && !StartsWith(p, end, "-->")) ++p;
      p += 3;
    } else {
      return StartsWith(p, end, "<!DOCTYPE");
    }
  }
  return false;
}

bool BytesHaveDocumentType(const uint8_t* bytes, size_t length) {
  if (length >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == '<' && bytes[1] == 0))) {
    // UTF-16 little-endian: compare code units.
    const size_t units = length / 2;
    char16_t* copy = static_cast<char16_t*>(HeapAlloc(GetProcessHeap(), 0, units * 2 + 2));
    if (copy == nullptr) return true;  // cannot tell: refuse rather than parse unchecked
    std::memcpy(copy, bytes, units * 2);
    const bool found = PrologHasDocumentType(copy, copy + units);
    HeapFree(GetProcessHeap(), 0, copy);
    return found;
  }
  if (length >= 2 && ((bytes[0] == 0xFE && bytes[1] == 0xFF) || (bytes[0] == 0 && bytes[1] == '<'))) {
    const size_t units = length / 2;
    char16_t* copy = static_cast<char16_t*>(HeapAlloc(GetProcessHeap(), 0, units * 2 + 2));
    if (copy == nullptr) return true;
    for (size_t i = 0; i < units; ++i) copy[i] = static_cast<char16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    const bool found = PrologHasDocumentType(copy, copy + units);
    HeapFree(GetProcessHeap(), 0, copy);
    return found;
  }
  if (length >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) bytes += 3, length -= 3;
  return PrologHasDocumentType(bytes, bytes + length);
}

HRESULT Walk(IXMLDOMNode* element, XmlTreeBuilder& builder, int depth) {
  if (depth > kMaxDepth) return kXmlNotWellFormed;
  Bstr name, local;
  HRESULT hr = element->get_nodeName(&name);
  if (SUCCEEDED(hr)) hr = element->get_baseName(&local);
  if (FAILED(hr)) return hr;
  builder.StartElement(name.text(), name.length(), local.text(), local.length());
  Ptr<IXMLDOMNamedNodeMap> attributes;
  hr = element->get_attributes(&attributes);
  if (FAILED(hr)) return hr;
  long count = 0;
  if (attributes && FAILED(hr = attributes->get_length(&count))) return hr;
  for (long i = 0; i < count; ++i) {
    Ptr<IXMLDOMNode> attribute;
    if (FAILED(hr = attributes->get_item(i, &attribute))) return hr;
    if (!attribute) continue;
    Bstr attrName, value;
    if (FAILED(hr = attribute->get_nodeName(&attrName))) return hr;
    if (FAILED(hr = attribute->get_text(&value))) return hr;
    builder.Attribute(attrName.text(), attrName.length(), value.text(), value.length());
  }
  Ptr<IXMLDOMNode> current;
  if (FAILED(hr = element->get_firstChild(&current))) return hr;
  while (current) {
    DOMNodeType type = NODE_INVALID;
    if (FAILED(hr = current->get_nodeType(&type))) return hr;
    if (type == NODE_ELEMENT && FAILED(hr = Walk(current.get(), builder, depth + 1))) return hr;
    Ptr<IXMLDOMNode> next;
    if (FAILED(hr = current->get_nextSibling(&next))) return hr;
    current.Swap(next);
  }
  builder.EndElement();
  return S_OK;
}

// Loads the source (a BSTR or an IStream in a VARIANT) and hands its elements to the builder.
HRESULT Load(bool fromText, BSTR text, IStream* stream, XmlTreeBuilder& builder) {
  Ptr<IXMLDOMDocument2> doc;
  HRESULT hr = CreateDocument(&doc);
  if (FAILED(hr)) return hr;
  if (FAILED(hr = doc->put_async(VARIANT_FALSE))) return hr;
  if (FAILED(hr = doc->put_validateOnParse(VARIANT_TRUE))) return hr;
  if (FAILED(hr = doc->put_resolveExternals(VARIANT_FALSE))) return hr;
  VARIANT prohibit;
  VariantInit(&prohibit);
  prohibit.vt = VT_BOOL;
  prohibit.boolVal = VARIANT_TRUE;
  Bstr property(SysAllocString(L"ProhibitDTD"));
  if (property.get() == nullptr) return E_OUTOFMEMORY;
  if (FAILED(hr = doc->setProperty(property.get(), prohibit))) return hr;
  VARIANT_BOOL ok = VARIANT_FALSE;
  if (fromText) {
    hr = doc->loadXML(text, &ok);
  } else {
    VARIANT source;
    VariantInit(&source);
    source.vt = VT_UNKNOWN;
    source.punkVal = stream;
    hr = doc->load(source, &ok);
  }
  if (FAILED(hr) || ok != VARIANT_TRUE) {
    Ptr<IXMLDOMParseError> error;
    long code = 0;
    if (SUCCEEDED(doc->get_parseError(&error)) && error && SUCCEEDED(error->get_errorCode(&code)) && code != 0)
      return static_cast<HRESULT>(code);
    return FAILED(hr) ? hr : kXmlNotWellFormed;
  }
  Ptr<IXMLDOMDocumentType> doctype;
  if (SUCCEEDED(doc->get_doctype(&doctype)) && doctype) return kXmlDocumentTypeRefused;
  Ptr<IXMLDOMElement> root;
  if (FAILED(hr = doc->get_documentElement(&root))) return hr;
  if (!root) return kXmlNotWellFormed;
  return Walk(root.get(), builder, 1);
}

}  // namespace

HRESULT ParseXmlText(const char16_t* text, size_t length, XmlTreeBuilder& builder) {
  if (text == nullptr) return E_POINTER;
  if (length > 0x7FFFFFFF) return E_OUTOFMEMORY;
  if (PrologHasDocumentType(text, text + length)) return kXmlDocumentTypeRefused;
  Bstr bstr(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text), static_cast<UINT>(length)));
  if (bstr.get() == nullptr) return E_OUTOFMEMORY;
  return Load(true, bstr.get(), nullptr, builder);
}

HRESULT ParseXmlBytes(const void* bytes, size_t length, XmlTreeBuilder& builder) {
  if (bytes == nullptr && length != 0) return E_POINTER;
  if (length > 0x7FFFFFFF) return E_OUTOFMEMORY;
  if (BytesHaveDocumentType(static_cast<const uint8_t*>(bytes), length)) return kXmlDocumentTypeRefused;
  Ptr<IStream> stream;
  *&stream = SHCreateMemStream(static_cast<const BYTE*>(bytes), static_cast<UINT>(length));
  if (!stream) return E_OUTOFMEMORY;
  return Load(false, nullptr, stream.get(), builder);
}

}  // namespace qk::platform
