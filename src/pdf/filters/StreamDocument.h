// What the stream layer asks of the document that owns a stream, and the ciphers the security handler
// hands it. The document layer sits above this library: it implements PdfStreamDocument and answers it
// from PdfObjectDocument::GetStreamDocument, so stream readers and writers reach the document's file,
// locks and security without depending on the document library.
#pragma once
#include <cstdint>
#include "io/IoStream.h"
#include "platform/ComBase.h"

namespace qk::pdf {
struct XrefEntry;
}

// {F6E7F833-9638-4892-893A-D4AB9C561425}
inline constexpr IID IID_IStreamCipher = {0xF6E7F833, 0x9638, 0x4892, {0x89, 0x3A, 0xD4, 0xAB, 0x9C, 0x56, 0x14, 0x25}};
// {007127FA-5143-431E-88AA-D13C893F2D32}
inline constexpr IID IID_IStringCipher = {0x007127FA, 0x5143, 0x431E, {0x88, 0xAA, 0xD1, 0x3C, 0x89, 0x3F, 0x2D, 0x32}};

// Encrypts or decrypts one stream's data incrementally, for one key.
struct IStreamCipher : public IUnknown {
  STDMETHOD(SetInput)(const uint8_t* data, uint32_t count) PURE;
  STDMETHOD(SetOutput)(uint8_t* buffer, uint32_t capacity) PURE;
  // Sets the key up and resets the state; comes before any processing.
  STDMETHOD(Start)() PURE;
  // 0: all done (only after Finish); 1: needs more input; 2: the output is full; a failure otherwise.
  STDMETHOD(Process)() PURE;
  // No more input will come; processes the rest with the results of Process.
  STDMETHOD(Finish)() PURE;
  STDMETHOD(GetInputLeft)(uint32_t* count) PURE;
  STDMETHOD(GetOutputLeft)(uint32_t* count) PURE;
};

// Encrypts or decrypts one string at a time. A null target reports the needed target length; source
// and target may be the same buffer.
struct IStringCipher : public IUnknown {
  STDMETHOD(Process)(const uint8_t* source, uint32_t sourceLength, uint8_t* target, uint32_t* targetLength) PURE;
};

namespace qk::pdf {

// Results of IStreamCipher::Process and Finish.
inline constexpr HRESULT kCipherDone = 0;
inline constexpr HRESULT kCipherNeedsInput = 1;
inline constexpr HRESULT kCipherOutputFull = 2;

// Damage flag a raw reader sets when the document's file could not be read completely.
inline constexpr uint32_t kIoErrorDamageFlag = 0x400000;

class PdfStreamDocument {
 public:
  // The document's critical section: held while the document's file is touched, and by the document
  // while it writes its temporary block store (whose own lock comes after this one). Re-entrant.
  virtual void EnterCritical() = 0;
  virtual void LeaveCritical() = 0;

  // Shared hold of the document's access lock, taken by a raw reader for its whole life; it keeps the
  // document alive as well, so that a reader may outlive its caller's last reference to the document.
  virtual void LockAccess() = 0;
  virtual void UnlockAccess() = 0;

  // The document's own file, positioned and read under the critical section; null when the document
  // has no file (a new document).
  virtual io::IoStream* SourceStream() = 0;

  // Records damage found while reading (kIoErrorDamageFlag); called under the critical section.
  virtual void AddDamage(uint32_t flags) = 0;

  // True when the stored bytes of this indirect stream lie in the document's file (its current entry
  // belongs to a section read from, merged from or rebuilt over the file; an entry the writer has not
  // completed answers for the entry it replaces). False for sections made in memory, whose bytes are
  // in the temporary block store.
  virtual bool StoredInFile(const XrefEntry* entry) = 0;

  // A private read view of the temporary block store from position on (its chain seen as consecutive
  // bytes, position first), which keeps the bytes readable for as long as it lives; kPdfInternalError
  // without a store, the store's failure otherwise. The caller owns the view.
  virtual HRESULT OpenStoreView(int64_t position, io::IoStream** view) = 0;

  // True when the document withholds this object's data (its stream reads as empty).
  virtual bool WithholdsData(const XrefEntry* entry) = 0;

  // The decryptor for this object's stream data: S_OK with null when the document is not encrypted or
  // the object is not; a failure of the security handler otherwise. One reference to the caller.
  virtual HRESULT GetStreamDecryptor(const XrefEntry* entry, IStreamCipher** cipher) = 0;

  // A clone of the document's shared empty memory stream (the data of new, empty streams); null when
  // memory runs out.
  virtual io::IoStream* CloneEmptyDataStream() = 0;

  // The document's COM identity, handed to filters' Init as their document.
  virtual IUnknown* GetDocumentUnknown() = 0;

 protected:
  ~PdfStreamDocument() = default;
};

// Holds the document's critical section for a scope; does nothing for a null document (a stream with none).
class CriticalScope {
 public:
  explicit CriticalScope(PdfStreamDocument* document) : document_(document) {
    if (document_) document_->EnterCritical();
  }
  ~CriticalScope() {
    if (document_) document_->LeaveCritical();
  }
  CriticalScope(const CriticalScope&) = delete;
  CriticalScope& operator=(const CriticalScope&) = delete;

 private:
  PdfStreamDocument* document_;
};

}  // namespace qk::pdf
