// The stages at the bottom of every chain over a stream's data: the raw reader of stored bytes (from the
// document's file or a separate data store), the reader that decrypts another reader's bytes, and the
// writer that collects a stream's new stored bytes and makes them the stream's data on Close. They are
// set up with Attach (or Create), not with Init.
#pragma once

#include "io/IoStream.h"
#include "pdf/filters/FilterBase.h"
#include "pdf/filters/StreamDocument.h"

namespace qk::pdf {

inline constexpr FilterName kRawReaderName{0, 0, 0x11};
inline constexpr FilterName kDecryptingReaderName{PdfAtoms::Crypt, PdfAtoms::Crypt, 0x02};
inline constexpr FilterName kStreamDataWriterName{0, 0, 0x31};

// New stream data stay in memory up to this many bytes and move to a temporary file above it.
inline constexpr int64_t kStreamDataMemoryLimit = 0x40000;

class StoredDataReader final : public FilterReaderBase {
 public:
  StoredDataReader() : FilterReaderBase(kRawReaderName) {}
  ~StoredDataReader() override;

  // Reads [offset, offset + length) of source (taken over; null: the document's file), clamped to its
  // size; a length of 0 or below reads nothing. Holds the document's access lock until destruction.
  HRESULT Attach(PdfStreamDocument* document, io::IoStream* source, int64_t offset, int64_t length);

  STDMETHODIMP Init(IFilterReader*, PdfObject*, IUnknown*, uint32_t) override { return E_NOTIMPL; }
  STDMETHODIMP Reset() override;
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override;
  STDMETHODIMP Skip(uint64_t count, uint64_t* skipped) override;

 private:
  // Records an IO or system failure as damage of the document's file.
  HRESULT NoteFailure(HRESULT status);

  PdfStreamDocument* document_ = nullptr;
  io::IoStream* source_ = nullptr;
  int64_t start_ = 0;
  int64_t end_ = 0;
  int64_t position_ = 0;
};

// The stored bytes of a stream kept in the document's temporary block store, read through a view of
// its own so that other readers and the store's own cursor are not disturbed.
class TempStoreDataReader final : public FilterReaderBase {
 public:
  TempStoreDataReader() : FilterReaderBase(kRawReaderName) {}
  ~TempStoreDataReader() override;

  // Reads length bytes of view (taken over; its position 0 is the first stored byte). Holds the
  // document's access lock until destruction.
  HRESULT Attach(PdfStreamDocument* document, io::IoStream* view, int64_t length);

  STDMETHODIMP Init(IFilterReader*, PdfObject*, IUnknown*, uint32_t) override { return E_NOTIMPL; }
  STDMETHODIMP Reset() override;
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override;
  STDMETHODIMP Skip(uint64_t count, uint64_t* skipped) override;

 private:
  PdfStreamDocument* document_ = nullptr;
  io::IoStream* view_ = nullptr;
  int64_t length_ = 0;
  int64_t remaining_ = 0;
};

class DecryptingReader final : public FilterReaderBase {
 public:
  DecryptingReader() : FilterReaderBase(kDecryptingReaderName) {}
  ~DecryptingReader() override;

  // A reader over source through cipher (null: the source's bytes unchanged), one reference to each.
  static HRESULT Create(IFilterReader* source, IStreamCipher* cipher, IFilterReader** out);

  STDMETHODIMP Init(IFilterReader*, PdfObject*, IUnknown*, uint32_t) override { return E_NOTIMPL; }
  STDMETHODIMP Reset() override;
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override;
  STDMETHODIMP Skip(uint64_t count, uint64_t* skipped) override;

  static constexpr uint32_t kInputSize = 4096;

 private:
  IStreamCipher* cipher_ = nullptr;
  uint8_t* input_ = nullptr;
  bool sourceEnded_ = false;
};

class StreamDataWriter final : public FilterWriterBase {
 public:
  StreamDataWriter() : FilterWriterBase(kStreamDataWriterName) {}
  ~StreamDataWriter() override;

  // Writes into store (taken over) from offset on; Close makes store the data of stream, with dictionary
  // (a reference is taken to both) as its dictionary. E_FAIL without a store.
  HRESULT Attach(PdfObject* stream, PdfObject* dictionary, io::IoStream* store, int64_t offset);

  STDMETHODIMP Init(IFilterWriter*, PdfObject*, const ImageFormat*, uint32_t) override { return E_FAIL; }
  STDMETHODIMP GetDecodeParms(PdfObject** params) override;
  // Moves the data from memory to a temporary file once they would pass kStreamDataMemoryLimit.
  STDMETHODIMP Write(const void* data, uint32_t count) override;
  // Sets Length in the dictionary and makes the bytes the stream's data; the stream is unchanged on
  // failure.
  STDMETHODIMP Close() override;

  io::IoStream* Store() const { return store_; }

 private:
  void ReleaseAll();
  HRESULT SpillToFile();

  PdfObject* stream_ = nullptr;
  PdfObject* dictionary_ = nullptr;
  io::IoStream* store_ = nullptr;
  int64_t start_ = 0;
};

}  // namespace qk::pdf
