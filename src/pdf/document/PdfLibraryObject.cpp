/*
 * Makes PDF objects, decoders, encoders and empty documents, and starts and ends the process-wide
 * tables they rest on. Most object creators clear the out pointer, build a free-standing value and
 * pass it to HandOut, which gives out that value itself or copies it into a new indirect object
 * under the document's exclusive lock. CreateNull has no indirect form and CreateStream no
 * free-standing one. The class has no fields: filter calls go straight to FilterFactories, and
 * names to PdfLibrary. SetUp may follow TearDown, since it registers the built-in filters again.
 */
#include "pdf/document/PdfLibraryObject.h"

#include <cstring>

#include "pdf/document/LibraryAutomation.h"
#include "pdf/document/ObjectAutomation.h"
#include "pdf/filters/FilterChain.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/objects/PdfLibraryNames.h"
#include "pdf/parser/Tokenizer.h"

namespace qk::pdf {

namespace {

// Holds a document's access lock exclusively for a scope.
class ExclusiveHold {
 public:
  // Keeps a bare pointer and takes no reference, so the document must outlive the hold.
  explicit ExclusiveHold(PdfDocument* document) : document_(document) { document_->AccessLock().LockExclusive(true); }
  ~ExclusiveHold() { document_->AccessLock().UnlockExclusive(); }
  // A copy would unlock a second time for a single lock.
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  PdfDocument* document_;
};

// Hands out value as made (free-standing), or a new indirect object of the document holding a copy of
// it. The value is made first, so a failure leaves no indirect object behind. made: the value, null
// when it could not be made (then E_OUTOFMEMORY, or 0x821403E8 for an indirect object).
HRESULT HandOut(PdfObject* made, PdfDocument* document, bool indirect, PdfObject** out,
                uint32_t reserveItems = 0) {
  // Takes over made, so each early return below releases it.
  PdfObjectPtr value(made);
  if (!indirect) {
    if (!value) return E_OUTOFMEMORY;
    *out = value.Detach();
    return S_OK;
  }
  // Tested before the value, so a missing document is reported even when making the value failed
  // too.
  if (!document) return kPdfInvalidArgument;
  if (!value) return kPdfInsufficientMemory;
  // Declared before object: on a failure the unfinished object is released while the lock is still
  // held, as locals are destroyed in reverse order.
  ExclusiveHold hold(document);
  PdfObjectPtr object(document->CreateIndirectObject(value->RawType()));
  if (!object) return kPdfInsufficientMemory;
  HRESULT hr = object->CopyValueFrom(value.Get());
  // The room is reserved in the object that is handed out, after the copy, and not in the
  // temporary value.
  if (SUCCEEDED(hr) && reserveItems > 0 && !object->ReserveItems(reserveItems)) hr = kPdfInsufficientMemory;
  if (FAILED(hr)) return hr;
  *out = object.Detach();
  return S_OK;
}

// Expands to two statements and returns from the enclosing function, so it must stand at the top
// level of a body returning HRESULT, not under an unbraced if.
#define QK_CHECK_OUT(out) \
  if (!(out)) return E_POINTER; \
  *(out) = nullptr

}  // namespace

PdfLibraryObject::PdfLibraryObject() {
  // The built-in filters are there from the start: a failure leaves those after it unregistered.
  FilterFactories::Instance().RegisterBuiltins();
  // Objects made or parsed without any document write themselves and reach their stream data too.
  InstallObjectAutomation();
}

PdfLibraryObject& PdfLibraryObject::Instance() {
  // Constructed once per process, so the constructor's registrations do not run again after a
  // TearDown.
  static PdfLibraryObject library;
  return library;
}

void PdfLibraryObject::SetUp() {
  PdfLibrary::Instance();
  Instance();
  // Again after a TearDown, which the made object does not see.
  FilterFactories::Instance().RegisterBuiltins();
  PdfLibraryAutomation::Instance();
}

void PdfLibraryObject::TearDown() {
  FilterFactories::Instance().ReleaseAll();
  PdfLibrary::Instance().Registry().Release();
}

// ---- filters

HRESULT PdfLibraryObject::RegisterFilter(PdfAtom atom, IFilterRegistry* factory, uint64_t cookie) {
  return FilterFactories::Instance().RegisterFilter(atom, factory, cookie);
}

HRESULT PdfLibraryObject::UnregisterFilter(PdfAtom atom) { return FilterFactories::Instance().UnregisterFilter(atom); }

HRESULT PdfLibraryObject::CreateDecoder(PdfAtom atom, IFilterReader** out) {
  return FilterFactories::Instance().CreateDecoder(atom, out);
}

HRESULT PdfLibraryObject::CreateEncoder(PdfAtom atom, IFilterWriter** out) {
  return FilterFactories::Instance().CreateEncoder(atom, out);
}

// Null out is passed on for CreateDecoder to answer; a null name is refused here.
HRESULT PdfLibraryObject::CreateDecoderForName(PdfObject* name, IFilterReader** out) {
  if (out) *out = nullptr;
  if (!name) return kPdfInvalidArgument;
  // Stands for no atom. An object that is not loaded, or is not a name, keeps it, and
  // CreateDecoder decides the result.
  PdfAtom atom = static_cast<PdfAtom>(-1);
  if (name->Loaded() && name->RawType() == kPdfName) atom = PdfLibrary::Instance().AtomOfName(name->NameValue(), false);
  return CreateDecoder(atom, out);
}

HRESULT PdfLibraryObject::CreateFilterChain(IFilterChain** out) {
  QK_CHECK_OUT(out);
  FilterChain* chain = FilterChain::Create();
  if (!chain) return E_OUTOFMEMORY;
  *out = chain;
  return S_OK;
}

// ---- objects

HRESULT PdfLibraryObject::CreateNull(PdfObject** out) {
  QK_CHECK_OUT(out);
  *out = PdfObject::NewNull();
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT PdfLibraryObject::CreateInteger(int32_t value, PdfDocument* document, bool indirect, PdfObject** out) {
  QK_CHECK_OUT(out);
  return HandOut(PdfObject::NewInteger(value), document, indirect, out);
}

HRESULT PdfLibraryObject::CreateInt64(int64_t value, PdfDocument* document, bool indirect, PdfObject** out) {
  QK_CHECK_OUT(out);
  return HandOut(PdfObject::NewInt64(value), document, indirect, out);
}

HRESULT PdfLibraryObject::CreateReal(double value, PdfDocument* document, bool indirect, PdfObject** out) {
  QK_CHECK_OUT(out);
  return HandOut(PdfObject::NewReal(value), document, indirect, out);
}

HRESULT PdfLibraryObject::CreateRealWithPrecision(double value, int32_t precision, PdfDocument* document,
                                                  bool indirect, PdfObject** out) {
  QK_CHECK_OUT(out);
  // Outside 1 to 15 the precision is dropped without an error: 3 is kept, while 0 or 16 gives a
  // plain real.
  const bool kept = precision >= 1 && precision <= 15;
  return HandOut(kept ? PdfObject::NewRealWithPrecision(value, static_cast<uint32_t>(precision), false)
                      : PdfObject::NewReal(value),
                 document, indirect, out);
}

HRESULT PdfLibraryObject::CreateBool(int16_t value, PdfDocument* document, bool indirect, PdfObject** out) {
  QK_CHECK_OUT(out);
  return HandOut(PdfObject::NewBool(value != 0 ? 1 : 0), document, indirect, out);
}

HRESULT PdfLibraryObject::CreateNameW(const char16_t* text, PdfDocument* document, bool indirect, PdfObject** out) {
  QK_CHECK_OUT(out);
  PdfNameScope name;
  // If the name cannot be built, made stays null and HandOut reports it as a memory failure.
  PdfObject* made = PdfName::FromWide(name.name, text ? text : u"", -1) ? PdfObject::NewName(name.name) : nullptr;
  return HandOut(made, document, indirect, out);
}

HRESULT PdfLibraryObject::CreateNameA(const char* bytes, int32_t length, PdfDocument* document, bool indirect,
                                      PdfObject** out) {
  QK_CHECK_OUT(out);
  // Unlike the wide version, null is refused here and not taken as the empty name.
  if (!bytes) return E_INVALIDARG;
  PdfNameScope name;
  PdfObject* made = PdfName::FromBytes(name.name, bytes, length) ? PdfObject::NewName(name.name) : nullptr;
  return HandOut(made, document, indirect, out);
}

HRESULT PdfLibraryObject::CreateNameAtom(PdfAtom atom, PdfDocument* document, bool indirect, PdfObject** out) {
  QK_CHECK_OUT(out);
  PdfNameScope name;
  // An atom without a name fails before anything is allocated.
  if (!PdfLibrary::Instance().NameFromAtom(atom, name.name)) return kPdfInvalidArgument;
  return HandOut(PdfObject::NewName(name.name), document, indirect, out);
}

HRESULT PdfLibraryObject::CreateTextW(const char16_t* text, PdfDocument* document, bool indirect, PdfObject** out) {
  QK_CHECK_OUT(out);
  return HandOut(PdfObject::NewText(text, -1), document, indirect, out);
}

HRESULT PdfLibraryObject::CreateStringA(const char* bytes, int32_t length, PdfDocument* document, bool indirect,
                                        PdfObject** out) {
  QK_CHECK_OUT(out);
  if (!bytes) return E_INVALIDARG;
  return HandOut(PdfObject::NewString(bytes, length, 0), document, indirect, out);
}

HRESULT PdfLibraryObject::CreateArray(int32_t capacity, PdfDocument* document, bool indirect, PdfObject** out) {
  QK_CHECK_OUT(out);
  // A negative capacity counts as 0. With capacity 10, a free-standing array is made with room for
  // 10; an indirect one starts from a value with room 0, and HandOut reserves 10 in the document's
  // object.
  const uint32_t room = capacity > 0 ? static_cast<uint32_t>(capacity) : 0;
  return HandOut(PdfObject::NewArray(indirect ? 0 : room), document, indirect, out, room);
}

HRESULT PdfLibraryObject::CreateDictionary(PdfDocument* document, bool indirect, PdfObject** out) {
  QK_CHECK_OUT(out);
  return HandOut(PdfObject::NewDictionary(), document, indirect, out);
}

HRESULT PdfLibraryObject::CreateStream(PdfDocument* document, PdfObject** out) {
  QK_CHECK_OUT(out);
  if (!document) return E_INVALIDARG;
  // The stream is created directly in the document, with no value to copy, so the lock is taken
  // here and not by HandOut.
  ExclusiveHold hold(document);
  *out = document->CreateIndirectObject(kPdfStream);
  return *out ? S_OK : E_OUTOFMEMORY;
}

HRESULT PdfLibraryObject::CreateFromVariant(const VARIANT* value, PdfDocument* document, bool indirect,
                                            PdfObject** out) {
  QK_CHECK_OUT(out);
  if (!value) return E_INVALIDARG;
  // Checked early so that a missing document gives E_INVALIDARG here, not HandOut's
  // kPdfInvalidArgument.
  if (indirect && !document) return E_INVALIDARG;
  VARIANT copy;
  VariantInit(&copy);
  // Follows a by-reference variant to its value, so the switch needs only the direct types. The
  // copy is owned here and must be cleared.
  HRESULT hr = VariantCopyInd(&copy, const_cast<VARIANT*>(value));
  if (FAILED(hr)) return hr;
  PdfObject* made = nullptr;
  bool known = true;
  switch (copy.vt) {
    case VT_NULL: made = PdfObject::NewNull(); break;
    // The cast fixes the sign whatever the platform's plain char is: byte 0xFF gives -1.
    case VT_I1: made = PdfObject::NewInteger(static_cast<int8_t>(copy.cVal)); break;
    case VT_UI1: made = PdfObject::NewInteger(copy.bVal); break;
    case VT_I2: made = PdfObject::NewInteger(copy.iVal); break;
    case VT_UI2: made = PdfObject::NewInteger(copy.uiVal); break;
    case VT_I4: made = PdfObject::NewInteger(copy.lVal); break;
    // The 32 bits are kept and read as signed: 4294967295 becomes -1.
    case VT_UI4: made = PdfObject::NewInteger(static_cast<int32_t>(copy.ulVal)); break;
    case VT_INT: made = PdfObject::NewInteger(copy.intVal); break;
    case VT_UINT: made = PdfObject::NewInteger(static_cast<int32_t>(copy.uintVal)); break;
    case VT_R4: made = PdfObject::NewReal(copy.fltVal); break;
    case VT_R8: made = PdfObject::NewReal(copy.dblVal); break;
    case VT_BOOL: made = PdfObject::NewBool(copy.boolVal != 0 ? 1 : 0); break;
    case VT_BSTR:
    case VT_LPWSTR: made = PdfObject::NewText(reinterpret_cast<const char16_t*>(copy.bstrVal), -1); break;
    case VT_I8: made = PdfObject::NewInt64(copy.llVal); break;
    case VT_UI8: made = PdfObject::NewInt64(static_cast<int64_t>(copy.ullVal)); break;
    // Made is null here as after a failed allocation; the flag tells an unsupported type from lack
    // of memory.
    default: known = false; break;
  }
  VariantClear(&copy);
  if (!known) return E_INVALIDARG;
  if (!made) return E_OUTOFMEMORY;
  hr = HandOut(made, document, indirect, out);
  // Callers of this method see one out-of-memory code for both kinds of object; other failures
  // pass unchanged.
  return hr == kPdfInsufficientMemory ? E_OUTOFMEMORY : hr;
}

HRESULT PdfLibraryObject::ParseObject(PdfDocument* document, const char* text, bool indirect, PdfObject** out) {
  QK_CHECK_OUT(out);
  if (!text || (indirect && !document)) return E_INVALIDARG;
  MemoryByteSource source(text, std::strlen(text));
  Tokenizer tokenizer;
  tokenizer.SetSource(&source);
  tokenizer.SetDocument(document);
  // Reads the first token, from which MakeObject then builds the object; a negative status from
  // either step is returned as it is.
  int32_t status = tokenizer.NextToken();
  if (status < 0) return status;
  PdfObjectPtr parsed;
  const int32_t made = tokenizer.MakeObject(parsed);
  if (made < 0) return made;
  // Detach gives the parsed object to HandOut, which releases it if it fails.
  const HRESULT hr = HandOut(parsed.Detach(), document, indirect, out);
  if (FAILED(hr)) return hr == kPdfInsufficientMemory ? E_OUTOFMEMORY : hr;
  // Success returns the first token's status, which may be above 0, so test the result with
  // SUCCEEDED and not against S_OK.
  return status;
}

HRESULT PdfLibraryObject::CreateDocument(PdfDocument** out) {
  QK_CHECK_OUT(out);
  PdfDocument* document = PdfDocument::Create();
  if (!document) return E_OUTOFMEMORY;
  HRESULT hr = document->InitNew();
  if (SUCCEEDED(hr)) {
    // The inner scope ends the hold before the Release below; otherwise the unlock could reach a
    // document already destroyed.
    ExclusiveHold hold(document);
    hr = document->UpdateFileId(true);
  }
  if (FAILED(hr)) {
    document->Release();
    return hr;
  }
  *out = document;
  return S_OK;
}

}  // namespace qk::pdf
