/*
 * Takes settings templates in as text, bytes or streams, keeps each parsed document, and compiles
 * item sets from all of them on request. The loaders end in LoadDocument, which parses, and
 * Attach, which stores the document and its root element under the lock. ItemSet compiles from the
 * stored roots and caches the result, and it expects its caller to hold that lock. Compiled sets
 * stay in place until the library is destroyed, so the template references made here hold a
 * library reference to keep the records they hand out valid.
 */
#include "settings/templates/TemplateLibrary.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "com/QKComModule.h"
#include "io/ComStreamCopy.h"
#include "io/IoStream.h"
#include "io/MemoryStreams.h"
#include "qkcrt/QKComSupport.h"
#include "qkcrt/QKMemory.h"
#include "qkcrt/QKString.h"

namespace qk::settings {

namespace {

// As every lock of the system.
constexpr uint32_t kLockSpinCount = 4000;

template <class T>
void Destroy(T* object) {
  if (object == nullptr) return;
  object->~T();
  qk_free(object);
}

template <class T>
T* New() {
  void* block = qk_malloc(sizeof(T));
  if (block == nullptr) throw std::bad_alloc();
  return new (block) T();
}

class Lock {
 public:
  explicit Lock(QKCriticalSection& section) : section_(section) { section_.Enter(); }
  ~Lock() { section_.Leave(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  QKCriticalSection& section_;
};

// A null id and an empty one give the same key, so both share one cache entry.
std::u16string_view IdText(const char16_t* id) { return id ? std::u16string_view(id) : std::u16string_view(); }

// The source of the template references that stores hold: the data is the library.
class LibrarySource final : public TemplateSource {
 public:
  void AddRef(void* data) override { static_cast<TemplateLibrary*>(data)->AddRef(); }
  void Release(void* data) override { static_cast<TemplateLibrary*>(data)->Release(); }
  // GetRootItemSet raises a ComError when nothing is selected; here that becomes null.
  const ItemTemplate* GetRoot(void* data) override {
    try {
      return static_cast<TemplateLibrary*>(data)->GetRootItemSet();
    } catch (const ComError&) {
      return nullptr;
    }
  }
  // The one instance is the static g_librarySource, so there is no block to free. ItemSetSource,
  // made on the heap for each reference, frees itself.
  void Delete() override {}
};

LibrarySource g_librarySource;

// Yields the library's item set with one id, whichever the library has selected.
class ItemSetSource final : public TemplateSource {
 public:
  static ItemSetSource* Create(const char16_t* id) {
    void* block = qk_malloc(sizeof(ItemSetSource));
    if (block == nullptr) return nullptr;
    auto* source = new (block) ItemSetSource();
    if (id != nullptr && *id != 0 && !source->id_.Assign(id)) {
      source->Delete();
      return nullptr;
    }
    return source;
  }
  void AddRef(void* data) override { static_cast<TemplateLibrary*>(data)->AddRef(); }
  void Release(void* data) override { static_cast<TemplateLibrary*>(data)->Release(); }
  const ItemTemplate* GetRoot(void* data) override { return static_cast<TemplateLibrary*>(data)->GetItemSet(id_.Text()); }
  void Delete() override {
    this->~ItemSetSource();
    qk_free(this);
  }

 private:
  ItemSetSource() = default;
  ~ItemSetSource() = default;
  QKString id_;
};

}  // namespace

const com::QKInterfaceMapEntry* TemplateLibrary::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(TemplateLibrary, ITemplateLibrary, IID_ITemplateLibraryAutomation),
      QK_INTERFACE_ENTRY(TemplateLibrary, ITemplateLibrary, IID_IDispatch),
      QK_INTERFACE_ENTRY(TemplateLibrary, ITemplateLibrary, IID_ITemplateLibrary),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& TemplateLibrary::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_ITemplateLibrary, &com::QKComModule::Instance().LibraryId(), 0xFFFF,
                                    0xFFFF);
  return holder;
}
#endif

TemplateLibrary* TemplateLibrary::Create() {
  TemplateLibrary* library = com::QKCreate<TemplateLibrary>();
  if (library == nullptr) return nullptr;
  if (library->lock_.Create(kLockSpinCount) != 0) {
    library->Release();
    return nullptr;
  }
  return library;
}

com::QKOwnRef<TemplateLibrary> TemplateLibrary::FromUnknown(IUnknown* unknown) {
  return com::QKOwnObject<TemplateLibrary>(unknown);
}

TemplateLibrary::~TemplateLibrary() {
  for (auto& [id, compiled] : cache_) Destroy(compiled);
  for (XmlDocument* doc : docs_) Destroy(doc);
  // There is no lock to delete when Create failed to make it and released the half-made library.
  if (lock_.IsCreated()) lock_.Delete();
}

HRESULT TemplateLibrary::Load(VARIANT source) {
  if (source.vt == VT_BSTR) {
    if (source.bstrVal == nullptr) return E_POINTER;
    // SysStringLen gives the stored length, so text with a zero unit inside is passed on whole.
    return LoadFromText(AsU16(source.bstrVal), SysStringLen(source.bstrVal));
  }
  // Scripts hand their objects over as VT_DISPATCH.
  if ((source.vt == VT_UNKNOWN || source.vt == VT_DISPATCH) && source.punkVal != nullptr)
    return LoadFromComStream(source.punkVal);
  return E_INVALIDARG;
}

HRESULT TemplateLibrary::LoadFromComStream(IUnknown* stream) {
  if (stream == nullptr) return E_POINTER;
  io::GrowableMemoryStream bytes;
  const HRESULT hr = io::Failed(bytes.Open()) ? E_OUTOFMEMORY : io::CopyComStream(stream, &bytes);
  // LoadFromStream seeks to the start first, so the position that the copy leaves behind does not
  // matter.
  return FAILED(hr) ? hr : LoadFromStream(&bytes);
}

// Takes ownership of doc: each path either stores it or destroys it, so LoadDocument must not
// touch it afterwards.
HRESULT TemplateLibrary::Attach(XmlDocument* doc) {
  const XmlElement* root = doc->Root();
  if (root == nullptr || root->name != u"CabTemplate") {
    Destroy(doc);
    return E_INVALIDARG;
  }
  Lock lock(lock_);
  try {
    // Room in both vectors is made before either changes, so the two push_back calls below cannot
    // throw, and docs_ and cabTemplates_ keep matching entries.
    docs_.reserve(docs_.size() + 1);
    cabTemplates_.reserve(cabTemplates_.size() + 1);
  } catch (const std::bad_alloc&) {
    Destroy(doc);
    return E_OUTOFMEMORY;
  }
  docs_.push_back(doc);
  cabTemplates_.push_back(root);
  return S_OK;
}

HRESULT TemplateLibrary::LoadDocument(const void* data, size_t length, bool text) {
  XmlDocument* doc = nullptr;
  try {
    doc = New<XmlDocument>();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  const HRESULT hr =
      text ? doc->ParseText(static_cast<const char16_t*>(data), length) : doc->ParseBytes(data, length);
  if (hr < 0) {
    Destroy(doc);
    return hr;
  }
  return Attach(doc);
}

HRESULT TemplateLibrary::LoadFromText(const char16_t* text, size_t length) {
  if (text == nullptr) return E_POINTER;
  return LoadDocument(text, length, true);
}

HRESULT TemplateLibrary::LoadFromBuffer(const void* buffer, uint64_t length) {
  if (buffer == nullptr && length != 0) return E_POINTER;
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // 3C 00 3F 00 is '<' '?' in little-endian UTF-16 without a byte order mark. An odd last byte is
  // left out: 9 bytes give 4 units, and 8 bytes are copied.
  if (length >= 4 && bytes[0] == 0x3C && bytes[1] == 0 && bytes[2] == 0x3F && bytes[3] == 0) {
    // Copied so that the units are aligned whatever the buffer's address.
    const uint64_t units = length / 2;
    auto* text = static_cast<char16_t*>(qk_malloc(static_cast<int64_t>(units * 2)));
    if (text == nullptr) return E_OUTOFMEMORY;
    std::memcpy(text, bytes, units * 2);
    const HRESULT hr = LoadDocument(text, units, true);
    qk_free(text);
    return hr;
  }
  return LoadDocument(buffer, length, false);
}

HRESULT TemplateLibrary::LoadFromStream(io::IoStream* stream) {
  if (stream == nullptr) return E_POINTER;
  io::Status status = stream->Seek(io::kSeekSet, 0);
  if (io::Failed(status)) return status;
  QKVector<uint8_t> bytes;
  try {
    uint8_t chunk[16384];
    for (;;) {
      int64_t read = 0;
      status = stream->Read(chunk, sizeof chunk, read);
      // Appended before the status is looked at, so that bytes delivered together with the
      // end-of-data status are kept.
      if (read > 0) bytes.insert(bytes.end(), chunk, chunk + read);
      if (io::Failed(status) && status != io::kEndOfData) return status;
      if (read <= 0 || status == io::kEndOfData) break;
    }
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return LoadDocument(bytes.data(), bytes.size(), false);
}

// Call with lock_ held. A cached set is returned as it was compiled, even when more documents have
// been loaded since. A failed compile is not cached and runs again on the next request.
const CompiledTemplate* TemplateLibrary::ItemSet(const char16_t* id) {
  const std::u16string_view key = IdText(id);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  if (cabTemplates_.empty()) RaiseComError(E_UNEXPECTED);
  CompiledTemplate* compiled = New<CompiledTemplate>();
  try {
    TemplateCompiler::Compile(cabTemplates_, key, *compiled);
    cache_.emplace(XmlText(key), compiled);
  } catch (...) {
    // Reached too when the cache insertion fails; the map does not hold the set then, so it has to
    // be freed here.
    Destroy(compiled);
    throw;
  }
  return compiled;
}

HRESULT TemplateLibrary::SelectRootItemSet(const char16_t* id) {
  Lock lock(lock_);
  try {
    selected_ = ItemSet(id);
    return S_OK;
  } catch (...) {
    return E_FAIL;
  }
}

const ItemTemplate* TemplateLibrary::GetRootItemSet() {
  if (selected_ == nullptr) RaiseComError(E_UNEXPECTED);
  return selected_->Root();
}

const ItemTemplate* TemplateLibrary::GetItemSet(const char16_t* id) {
  Lock lock(lock_);
  try {
    return ItemSet(id)->Root();
  } catch (...) {
    return nullptr;
  }
}

TemplateRef* TemplateLibrary::NewTemplateRef() {
  TemplateRef* ref = TemplateRef::Make(this, &g_librarySource);
  // The reference that g_librarySource gives back in Release. It is taken only once the
  // TemplateRef exists, so a failure leaves the count as it was.
  if (ref != nullptr) AddRef();
  return ref;
}

TemplateRef* TemplateLibrary::NewItemSetRef(const char16_t* id) {
  ItemSetSource* source = ItemSetSource::Create(id);
  if (source == nullptr) return nullptr;
  TemplateRef* ref = TemplateRef::Make(this, source);
  if (ref == nullptr) {
    // No TemplateRef exists to own the source, so it is freed here.
    source->Delete();
    return nullptr;
  }
  AddRef();
  return ref;
}

}  // namespace qk::settings
