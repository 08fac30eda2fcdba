// IPdfDocument and IDocumentLock over a PdfDocument.
#include "pdf/document/DocumentAutomation.h"

#include "pdf/document/PdfDocument.h"
#include "pdf/security/StandardSecurityHandler.h"

namespace qk::pdf {

namespace {

HRESULT HandOut(PdfObject* object, IPdfObject** out) {
  *out = object;  // the reference the getter gave
  return S_OK;
}

PdfObject* ObjectBehind(IPdfObject* value) { return com::QKOwnObject<PdfObject>(value); }

}  // namespace

// ---- PdfDocumentAutomation

PdfDocumentAutomation::PdfDocumentAutomation(PdfDocument* document) : document_(document) { document_->AddRef(); }
PdfDocumentAutomation::~PdfDocumentAutomation() { document_->Release(); }

PdfDocument* PdfDocumentAutomation::DocumentBehind(IUnknown* unknown) {
  PdfDocumentAutomation* face = com::QKOwnObject<PdfDocumentAutomation>(unknown);
  return face ? face->document_ : nullptr;
}

PdfDocumentAutomation* PdfDocumentAutomation::Create(PdfDocument* document) {
  return document ? com::QKCreate<PdfDocumentAutomation>(document) : nullptr;
}

HRESULT PdfDocumentAutomation::MakeLock(void* object, REFIID, void** ppv, uintptr_t) {
  DocumentLockTearOff* lock = DocumentLockTearOff::Create(static_cast<PdfDocumentAutomation*>(object)->document_);
  *ppv = static_cast<IDocumentLock*>(lock);
  return lock ? S_OK : E_OUTOFMEMORY;
}

const com::QKInterfaceMapEntry* PdfDocumentAutomation::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(PdfDocumentAutomation, IPdfDocument, IID_IPdfDocument),
      QK_INTERFACE_DELEGATE(IID_IDocumentLock, 0, &PdfDocumentAutomation::MakeLock),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& PdfDocumentAutomation::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IPdfDocument, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

STDMETHODIMP PdfDocumentAutomation::GetRoot(IPdfObject** root) {
  if (!root) return E_POINTER;
  *root = nullptr;
  PdfObject* trailer = document_->GetTrailer();
  if (!trailer) return kPdfInternalError;
  PdfObject* r = trailer->FindEntry(PdfAtoms::Root);
  trailer->Release();
  if (!r || !r->IsIndirectObject() || r->Type() != kPdfDictionary) return kPdfNoRootOrInfo;
  r->AddRef();
  return HandOut(r, root);
}

STDMETHODIMP PdfDocumentAutomation::HasExtensions(VARIANT_BOOL* has) {
  if (!has) return E_POINTER;
  *has = VARIANT_FALSE;
  PdfObject* catalog = nullptr;
  const HRESULT hr = document_->GetCatalog(false, &catalog);
  if (FAILED(hr)) return hr;
  static const PdfAtom extensions = FindPredefinedAtom("Extensions", 10);
  if (catalog->FindEntry(extensions)) *has = VARIANT_TRUE;
  catalog->Release();
  return S_OK;
}

STDMETHODIMP PdfDocumentAutomation::GetVersion(IPdfObject** baseVersion, LONG* level) {
  if (!baseVersion || !level) return E_POINTER;
  PdfObject* name = nullptr;
  int32_t l = 0;
  const HRESULT hr = document_->ReadExtensions(&name, &l);
  *baseVersion = name;
  *level = l;
  return hr == S_FALSE ? S_OK : hr;
}

STDMETHODIMP PdfDocumentAutomation::GetObject(LONG number, IPdfObject** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (number <= 0 || static_cast<uint32_t>(number) > document_->GetMaxObjectNumber()) return E_INVALIDARG;
  PdfObject* o = document_->GetObject(static_cast<uint32_t>(number));
  if (!o) return E_INVALIDARG;
  return HandOut(o, object);
}

STDMETHODIMP PdfDocumentAutomation::GetNextObject(LONG* position, IPdfObject** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  PdfObject* o = nullptr;
  const HRESULT hr = document_->GetNextObject(reinterpret_cast<uint32_t*>(position), &o);
  *object = o;
  return hr;
}

STDMETHODIMP PdfDocumentAutomation::CreateStreamDecryptor(IPdfObject* context, void* params, IStreamCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  if (!ObjectBehind(context)) return E_INVALIDARG;
  ISecurityHandler* handler = document_->GetSecurityHandler();
  if (!handler) return kPdfInternalError;
  return handler->CreateStreamDecryptor(static_cast<StreamCryptParams*>(params), cipher);
}

STDMETHODIMP PdfDocumentAutomation::CreateStreamEncryptor(IPdfObject* context, void* params, IStreamCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  if (!ObjectBehind(context)) return E_INVALIDARG;
  ISecurityHandler* handler = document_->GetSaveSecurityHandler();
  if (!handler) return kPdfInternalError;
  return handler->CreateStreamEncryptor(static_cast<StreamCryptParams*>(params), cipher);
}

STDMETHODIMP PdfDocumentAutomation::CreateStringDecryptor(ULONG objectNumber, USHORT generation,
                                                          IStringCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  ISecurityHandler* handler = document_->GetSecurityHandler();
  if (!handler) return kPdfInternalError;
  return handler->CreateStringDecryptor(objectNumber, generation, cipher);
}

STDMETHODIMP PdfDocumentAutomation::CreateStringEncryptor(ULONG objectNumber, USHORT generation,
                                                          IStringCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  ISecurityHandler* handler = document_->GetSaveSecurityHandler();
  if (!handler) return kPdfInternalError;
  return handler->CreateStringEncryptor(objectNumber, generation, cipher);
}

STDMETHODIMP PdfDocumentAutomation::Lock(VARIANT_BOOL wait) {
  document_->AccessLock().LockShared(wait != 0);
  return S_OK;
}
STDMETHODIMP PdfDocumentAutomation::LockExclusive(VARIANT_BOOL wait) {
  document_->AccessLock().LockExclusive(wait != 0);
  return S_OK;
}
STDMETHODIMP PdfDocumentAutomation::Unlock() {
  document_->AccessLock().UnlockShared();
  return S_OK;
}
STDMETHODIMP PdfDocumentAutomation::UnlockExclusive() {
  document_->AccessLock().UnlockExclusive();
  return S_OK;
}
STDMETHODIMP PdfDocumentAutomation::IsLockedByCurrentThread(VARIANT_BOOL* locked) {
  if (locked) *locked = document_->AccessLock().IsLockedByCurrentThread() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
STDMETHODIMP PdfDocumentAutomation::IsOwnedByCurrentThread(VARIANT_BOOL* owned) {
  if (owned) *owned = document_->AccessLock().IsOwnedByCurrentThread() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP PdfDocumentAutomation::GetTrailer(IPdfObject** trailer) {
  if (!trailer) return E_POINTER;
  return HandOut(document_->GetTrailer(), trailer);
}

STDMETHODIMP PdfDocumentAutomation::GetInfo(VARIANT_BOOL create, IPdfObject** info) {
  if (!info) return E_POINTER;
  PdfObject* o = nullptr;
  const HRESULT hr = document_->GetInfoDictionary(create != 0, &o);
  *info = o;
  return hr;
}

STDMETHODIMP PdfDocumentAutomation::GetMaxObjectNumber(LONG* number) {
  if (!number) return E_POINTER;
  *number = static_cast<LONG>(document_->GetMaxObjectNumber());
  return S_OK;
}

STDMETHODIMP PdfDocumentAutomation::GetFileId(IPdfObject** first, IPdfObject** second) {
  if (first) *first = document_->GetFileIdString(0);
  if (second) *second = document_->GetFileIdString(1);
  return S_OK;
}

STDMETHODIMP PdfDocumentAutomation::RegenerateFileId(VARIANT_BOOL regenerate) {
  return document_->UpdateFileId(regenerate != 0);
}

STDMETHODIMP PdfDocumentAutomation::GetFlags(LONG* flags) {
  if (!flags) return E_INVALIDARG;
  *flags = static_cast<LONG>(document_->DamageFlags());
  return S_OK;
}

STDMETHODIMP PdfDocumentAutomation::GetLinearizationDict(IPdfObject** dictionary) {
  if (!dictionary) return E_POINTER;
  return HandOut(document_->GetLinearizationDict(), dictionary);
}

// ---- DocumentLockTearOff

DocumentLockTearOff::DocumentLockTearOff(PdfDocument* document) : document_(document) { document_->AddRef(); }
DocumentLockTearOff::~DocumentLockTearOff() { document_->Release(); }

DocumentLockTearOff* DocumentLockTearOff::Create(PdfDocument* document) {
  return com::QKCreate<DocumentLockTearOff>(document);
}

const com::QKInterfaceMapEntry* DocumentLockTearOff::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(DocumentLockTearOff, IDocumentLock, IID_IDocumentLock),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& DocumentLockTearOff::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IDocumentLock, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

STDMETHODIMP DocumentLockTearOff::Lock(VARIANT_BOOL wait) {
  return document_->AccessLock().LockShared(wait != 0) ? S_OK : E_FAIL;
}
STDMETHODIMP DocumentLockTearOff::Unlock() {
  document_->AccessLock().UnlockShared();
  return S_OK;
}
STDMETHODIMP DocumentLockTearOff::LockExclusive(VARIANT_BOOL wait) {
  return document_->AccessLock().LockExclusive(wait != 0) ? S_OK : E_FAIL;
}
STDMETHODIMP DocumentLockTearOff::UnlockExclusive() {
  document_->AccessLock().UnlockExclusive();
  return S_OK;
}
STDMETHODIMP DocumentLockTearOff::Downgrade() { return document_->AccessLock().Downgrade() ? S_OK : E_FAIL; }
STDMETHODIMP DocumentLockTearOff::Upgrade(VARIANT_BOOL wait) {
  return document_->AccessLock().Upgrade(wait != 0) ? S_OK : E_FAIL;
}
STDMETHODIMP DocumentLockTearOff::GetLockState(LONG* state) {
  if (!state) return E_POINTER;
  *state = document_->AccessLock().GetLockState();
  return S_OK;
}

}  // namespace qk::pdf
