// The document's IPdfDocument methods and its IDocumentLock tear-off.
#include "pdf/document/DocumentAutomation.h"

#include "com/HeldRelease.h"
#include "pdf/document/PdfDocument.h"
#include "pdf/security/StandardSecurityHandler.h"

namespace qk::pdf {

namespace {

// Passes on a reference the caller already holds and takes none of its own, so a borrowed pointer
// needs an AddRef first. Null goes out as null, still with S_OK.
HRESULT HandOut(PdfObject* object, IPdfObject** out) {
  *out = object;  // the reference the getter gave
  return S_OK;
}

com::QKOwnRef<PdfObject> ObjectBehind(IPdfObject* value) { return com::QKOwnObject<PdfObject>(value); }

}  // namespace

// ---- the document's own interface

HRESULT PdfDocument::MakeLock(void* object, REFIID, void** ppv, uintptr_t) {
  DocumentLockTearOff* lock = DocumentLockTearOff::Create(static_cast<PdfDocument*>(object));
  *ppv = static_cast<IDocumentLock*>(lock);
  // The cast of a null lock is null too, so an allocation failure leaves *ppv null beside
  // E_OUTOFMEMORY.
  return lock ? S_OK : E_OUTOFMEMORY;
}

// A query for IID_IDocumentLock is answered by running MakeLock instead of casting the document,
// so two queries give two different pointers onto the same access lock.
const com::QKInterfaceMapEntry* PdfDocument::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(PdfDocument, IPdfDocument, IID_IPdfDocument),
      QK_INTERFACE_DELEGATE(IID_IDocumentLock, 0, &PdfDocument::MakeLock),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& PdfDocument::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IPdfDocument, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

STDMETHODIMP PdfDocument::GetRoot(IPdfObject** root) {
  if (!root) return E_POINTER;
  *root = nullptr;
  PdfObject* trailer = GetTrailer();
  if (!trailer) return kPdfInternalError;
  // FindEntry only lends its result, while GetTrailer gave a reference; hence the Release for the
  // trailer and the AddRef for the root before it is handed out.
  PdfObject* r = trailer->FindEntry(PdfAtoms::Root);
  trailer->Release();
  if (!r || !r->IsIndirectObject() || r->Type() != kPdfDictionary) return kPdfNoRootOrInfo;
  r->AddRef();
  return HandOut(r, root);
}

STDMETHODIMP PdfDocument::HasExtensions(VARIANT_BOOL* has) {
  if (!has) return E_POINTER;
  *has = VARIANT_FALSE;
  PdfObject* catalog = nullptr;
  const HRESULT hr = GetCatalog(false, &catalog);
  if (FAILED(hr)) return hr;
  static const PdfAtom extensions = FindPredefinedAtom("Extensions", 10);
  // Presence alone decides: an entry of whatever type gives VARIANT_TRUE.
  if (catalog->FindEntry(extensions)) *has = VARIANT_TRUE;
  catalog->Release();
  return S_OK;
}

STDMETHODIMP PdfDocument::GetVersion(IPdfObject** baseVersion, LONG* level) {
  if (!baseVersion || !level) return E_POINTER;
  PdfObject* name = nullptr;
  int32_t l = 0;
  // The name and level start as null and 0 and go out whatever the status is. S_FALSE is folded
  // into S_OK, so the caller has to look at the values themselves.
  const HRESULT hr = ReadExtensions(&name, &l);
  *baseVersion = name;
  *level = l;
  return hr == S_FALSE ? S_OK : hr;
}

STDMETHODIMP PdfDocument::GetObject(LONG number, IPdfObject** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  // Valid numbers run from 1 to the maximum. With a maximum of 12, the calls for 0, -1 and 13 are
  // refused here; the sign is tested first because the cast would turn -1 into 4294967295.
  if (number <= 0 || static_cast<uint32_t>(number) > GetMaxObjectNumber()) return E_INVALIDARG;
  PdfObject* o = GetObject(static_cast<uint32_t>(number));
  if (!o) return E_INVALIDARG;
  return HandOut(o, object);
}

STDMETHODIMP PdfDocument::GetNextObject(LONG* position, IPdfObject** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  PdfObject* o = nullptr;
  const HRESULT hr = GetNextObject(reinterpret_cast<uint32_t*>(position), &o);
  *object = o;
  return hr;
}

// params has to point to a StreamCryptParams, since the cast cannot check an untyped pointer. The
// handler is borrowed, and context serves only for the check that a PdfObject stands behind it.
STDMETHODIMP PdfDocument::CreateStreamDecryptor(IPdfObject* context, void* params, IStreamCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  if (!ObjectBehind(context)) return E_INVALIDARG;
  ISecurityHandler* handler = GetSecurityHandler();
  if (!handler) return kPdfInternalError;
  return handler->CreateStreamDecryptor(static_cast<StreamCryptParams*>(params), cipher);
}

STDMETHODIMP PdfDocument::CreateStreamEncryptor(IPdfObject* context, void* params, IStreamCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  if (!ObjectBehind(context)) return E_INVALIDARG;
  // The encryptors ask the save handler, unlike the decryptors: what is written may be protected
  // differently from what was read.
  ISecurityHandler* handler = GetSaveSecurityHandler();
  if (!handler) return kPdfInternalError;
  return handler->CreateStreamEncryptor(static_cast<StreamCryptParams*>(params), cipher);
}

STDMETHODIMP PdfDocument::CreateStringDecryptor(ULONG objectNumber, USHORT generation,
                                                          IStringCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  ISecurityHandler* handler = GetSecurityHandler();
  if (!handler) return kPdfInternalError;
  return handler->CreateStringDecryptor(objectNumber, generation, cipher);
}

STDMETHODIMP PdfDocument::CreateStringEncryptor(ULONG objectNumber, USHORT generation,
                                                          IStringCipher** cipher) {
  if (!cipher) return E_POINTER;
  *cipher = nullptr;
  ISecurityHandler* handler = GetSaveSecurityHandler();
  if (!handler) return kPdfInternalError;
  return handler->CreateStringEncryptor(objectNumber, generation, cipher);
}

// A failed attempt answers a failure, as the tear-off does: a caller told S_OK would go on unprotected
// and its paired release would end another thread's hold. A release of what the caller does not hold
// changes nothing and fails.
STDMETHODIMP PdfDocument::Lock(VARIANT_BOOL wait) { return AccessLock().LockShared(wait != 0) ? S_OK : E_FAIL; }
STDMETHODIMP PdfDocument::LockExclusive(VARIANT_BOOL wait) {
  return AccessLock().LockExclusive(wait != 0) ? S_OK : E_FAIL;
}
// Shared and exclusive holds are counted apart: after Lock and LockExclusive on one thread, both
// Unlock and UnlockExclusive are due, in either order.
STDMETHODIMP PdfDocument::Unlock() { return AccessLock().UnlockShared() ? S_OK : E_FAIL; }
STDMETHODIMP PdfDocument::UnlockExclusive() { return AccessLock().UnlockExclusive() ? S_OK : E_FAIL; }
// True for a shared as well as an exclusive hold of the calling thread, while
// IsOwnedByCurrentThread counts only the exclusive one. Both accept a null pointer and still give
// S_OK.
STDMETHODIMP PdfDocument::IsLockedByCurrentThread(VARIANT_BOOL* locked) {
  if (locked) *locked = AccessLock().IsLockedByCurrentThread() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}
STDMETHODIMP PdfDocument::IsOwnedByCurrentThread(VARIANT_BOOL* owned) {
  if (owned) *owned = AccessLock().IsOwnedByCurrentThread() ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

STDMETHODIMP PdfDocument::GetTrailer(IPdfObject** trailer) {
  if (!trailer) return E_POINTER;
  return HandOut(GetTrailer(), trailer);
}

STDMETHODIMP PdfDocument::GetInfo(VARIANT_BOOL create, IPdfObject** info) {
  if (!info) return E_POINTER;
  PdfObject* o = nullptr;
  const HRESULT hr = GetInfoDictionary(create != 0, &o);
  *info = o;
  return hr;
}

STDMETHODIMP PdfDocument::GetMaxObjectNumber(LONG* number) {
  if (!number) return E_POINTER;
  *number = static_cast<LONG>(GetMaxObjectNumber());
  return S_OK;
}

STDMETHODIMP PdfDocument::GetFileId(IPdfObject** first, IPdfObject** second) {
  if (first) *first = GetFileIdString(0);
  if (second) *second = GetFileIdString(1);
  return S_OK;
}

STDMETHODIMP PdfDocument::RegenerateFileId(VARIANT_BOOL regenerate) {
  return UpdateFileId(regenerate != 0);
}

STDMETHODIMP PdfDocument::GetFlags(LONG* flags) {
  if (!flags) return E_INVALIDARG;
  *flags = static_cast<LONG>(DamageFlags());
  return S_OK;
}

STDMETHODIMP PdfDocument::GetLinearizationDict(IPdfObject** dictionary) {
  if (!dictionary) return E_POINTER;
  return HandOut(GetLinearizationDict(), dictionary);
}

// ---- DocumentLockTearOff

DocumentLockTearOff::DocumentLockTearOff(PdfDocument* document) : document_(document) { document_->AddRef(); }
// Gives back the reference the constructor took. Lock holds are not released with it: they belong
// to the thread, which still has to unlock.
DocumentLockTearOff::~DocumentLockTearOff() { com::ReleaseHeld(document_); }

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

// Uses the same access lock as PdfDocument::Lock, so a hold taken through one interface or
// tear-off can be released through another, as long as the thread is the same.
STDMETHODIMP DocumentLockTearOff::Lock(VARIANT_BOOL wait) {
  return document_->AccessLock().LockShared(wait != 0) ? S_OK : E_FAIL;
}
STDMETHODIMP DocumentLockTearOff::Unlock() { return document_->AccessLock().UnlockShared() ? S_OK : E_FAIL; }
STDMETHODIMP DocumentLockTearOff::LockExclusive(VARIANT_BOOL wait) {
  return document_->AccessLock().LockExclusive(wait != 0) ? S_OK : E_FAIL;
}
STDMETHODIMP DocumentLockTearOff::UnlockExclusive() {
  return document_->AccessLock().UnlockExclusive() ? S_OK : E_FAIL;
}
// Fails unless the thread has exactly one exclusive hold. On success that hold has become a shared
// one, so LockExclusive followed by Downgrade is closed by Unlock, not by UnlockExclusive.
STDMETHODIMP DocumentLockTearOff::Downgrade() { return document_->AccessLock().Downgrade() ? S_OK : E_FAIL; }
// After Downgrade the extra shared hold turns exclusive again. Without one, existing shared holds
// stay counted and the exclusive hold comes on top; for an owner it is one more nested hold.
STDMETHODIMP DocumentLockTearOff::Upgrade(VARIANT_BOOL wait) {
  return document_->AccessLock().Upgrade(wait != 0) ? S_OK : E_FAIL;
}
// Describes the calling thread only: 0 for no hold, 1 for shared, 2 for exclusive, and 2 when it
// has both. Another thread's hold reads as 0.
STDMETHODIMP DocumentLockTearOff::GetLockState(LONG* state) {
  if (!state) return E_POINTER;
  *state = document_->AccessLock().GetLockState();
  return S_OK;
}

}  // namespace qk::pdf
