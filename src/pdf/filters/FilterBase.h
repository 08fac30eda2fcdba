// What every reading and writing stage has in common: the name, the flags, the source or sink held
// by reference, the forwarding of GetImageInfo and the scratch-buffer Skip. The filter classes derive
// from these two and supply Init, Reset and Read (readers) or Init, GetDecodeParms, Write and Close
// (writers). The contract of the stages is in FilterInterfaces.h.
#pragma once

#include "com/QKComObject.h"
#include "pdf/filters/FilterInterfaces.h"
#include "pdf/filters/FilterTypeInfo.h"

namespace qk::pdf {

// Where a stage of this library sits among the stages of this library that read from it or write into
// it (the stages above it): how many stages the longest line of them holds, kept up to date on every
// bind, so that a bind anywhere in a chain sees the whole chain however it was built, without walking up.
class StageLinks {
 public:
  StageLinks() = default;
  StageLinks(const StageLinks&) = delete;
  StageLinks& operator=(const StageLinks&) = delete;
  ~StageLinks();

  // Stages above this one on the longest line through it.
  uint32_t Height() const { return height_; }
  // Whether this stage stands on one of this library (its source or sink is ours).
  bool StandsOnOwn() const { return below_ != nullptr; }
  // The stage of this library this one stands on; null when none.
  const StageLinks* Below() const { return below_; }
  // Makes this stage one of those above below (null: none), leaving the one it was above. False, with
  // nothing changed, when memory runs out.
  bool StandOn(StageLinks* below);

 private:
  // The stage that stands on target reaches `from` stages high there (0: none) and now reaches `to`.
  static void Carry(StageLinks* target, uint32_t from, uint32_t to);

  StageLinks* below_ = nullptr;
  uint32_t height_ = 0;
  uint32_t above_ = 0;           // stages standing directly on this one
  uint32_t* counts_ = nullptr;   // from the second of them on: how many reach each height
};

// The name of a filter: its atom, and its abbreviation (the atom itself when it has none).
struct FilterName {
  PdfAtom full;
  PdfAtom abbreviation;
  uint32_t flags;  // capability flags of the stage
};

class FilterReaderBase : public com::QKComObject<FilterReaderBase, IFilterReader> {
 public:
  // Answered only by the readers of this library, with their own address.
  static constexpr IID kOwnClassId = qk::GuidLiteral("6A3E1C52-9B47-4F0D-A8E2-5D19C07B3F64");
  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo() { return FilterReaderTypeInfo(); }
#endif

  STDMETHODIMP GetName(uint32_t abbreviate, PdfAtom* atom) override;
  STDMETHODIMP GetSource(IFilterReader** source) override;
  STDMETHODIMP GetFlags(uint32_t* flags) override;
  STDMETHODIMP GetImageInfo(IUnknown* info, uint32_t forward) override;
  STDMETHODIMP Skip(uint64_t count, uint64_t* skipped) override;

  virtual ~FilterReaderBase();

 protected:
  explicit FilterReaderBase(const FilterName& name) : name_(name) {}

  // Takes a reference to source (none again for the present one) and releases the previous source;
  // kFilterInvalidArgument for null and for a source whose chain comes back here, or that would put more
  // than kMaxSourceDepth stages below a stage of the chain (those above this one counted).
  HRESULT BindSource(IFilterReader* source);
  // Every call into the source goes through these: a call that would put a stage more than
  // kMaxSourceDepth stages below the outermost reader of this library running on the thread is refused
  // with kFilterInvalidArgument (a stage of another maker may have linked the chain past the bound).
  // Reads into buffer: one byte with kReadByteAtATime, else up to size bytes. A failure after some
  // bytes counts as success; E_FAIL without a source.
  HRESULT ReadSource(uint8_t* buffer, uint32_t size, uint32_t* got);
  // The source's Read as it answers; E_FAIL without a source.
  HRESULT ReadSourceAsIs(void* buffer, uint32_t size, uint32_t* got);
  // Reset of the source, S_OK without one.
  HRESULT ResetSource();
  // The source's GetImageInfo, S_OK without one.
  HRESULT SourceImageInfo(IUnknown* info, uint32_t forward);

  IFilterReader* source_ = nullptr;
  uint32_t initFlags_ = 0;

 private:
  friend struct ReaderLine;
  FilterName name_;
  StageLinks links_;
};

class FilterWriterBase : public com::QKComObject<FilterWriterBase, IFilterWriter> {
 public:
  // Answered only by the writers of this library, with their own address.
  static constexpr IID kOwnClassId = qk::GuidLiteral("C4F2078B-3D6A-4E91-B05C-8A71E2D9F416");
  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo() { return FilterWriterTypeInfo(); }
#endif

  STDMETHODIMP GetName(uint32_t abbreviate, PdfAtom* atom) override;
  STDMETHODIMP GetSink(IFilterWriter** sink) override;
  STDMETHODIMP GetFlags(uint32_t* flags) override;

  virtual ~FilterWriterBase();

 protected:
  explicit FilterWriterBase(const FilterName& name) : name_(name) {}

  // Takes a reference to sink (none again for the present one) and releases the previous one;
  // kFilterInvalidArgument for null and for a sink whose chain comes back here or would put more than
  // kMaxSinkDepth stages below a stage of the chain.
  HRESULT BindSink(IFilterWriter* sink);
  // Every call into the sink goes through these, bounded as the readers' calls into their sources
  // (kMaxSinkDepth).
  // Writes to the sink; E_FAIL without one. A zero count does nothing.
  HRESULT WriteSink(const void* data, uint32_t count);
  // first when it is a failure, else the sink's Close. A stage that failed leaves its sink unclosed:
  // closing it would store the incomplete data (the raw writer's Close makes them the stream's).
  HRESULT CloseSink(HRESULT first);

  IFilterWriter* sink_ = nullptr;
  uint32_t initFlags_ = 0;

 private:
  friend struct WriterLine;
  FilterName name_;
  StageLinks links_;
};

// S_OK for null parameters or a PDF object of this library; kFilterInvalidArgument for any other object
// handed in as parameters through a stage's method table.
HRESULT CheckStageParams(PdfObject* params);

// Names of the built-in filters.
namespace FilterNames {
inline constexpr FilterName kFlateReader{PdfAtoms::FlateDecode, PdfAtoms::Fl, kLzReaderFlags};
inline constexpr FilterName kFlateWriter{PdfAtoms::FlateDecode, PdfAtoms::Fl, kLzWriterFlags};
inline constexpr FilterName kLzwReader{PdfAtoms::LZWDecode, PdfAtoms::LZW, kLzReaderFlags};
inline constexpr FilterName kLzwWriter{PdfAtoms::LZWDecode, PdfAtoms::LZW, kLzWriterFlags};
inline constexpr FilterName kBrotliReader{PdfAtoms::BrotliDecode, PdfAtoms::BrotliDecode, kLzReaderFlags};
inline constexpr FilterName kBrotliWriter{PdfAtoms::BrotliDecode, PdfAtoms::BrotliDecode, kLzWriterFlags};
inline constexpr FilterName kAsciiHex{PdfAtoms::ASCIIHexDecode, PdfAtoms::AHx, kByteFilterFlags};
inline constexpr FilterName kAscii85{PdfAtoms::ASCII85Decode, PdfAtoms::A85, kByteFilterFlags};
inline constexpr FilterName kRunLength{PdfAtoms::RunLengthDecode, PdfAtoms::RL, kByteFilterFlags};
}  // namespace FilterNames

}  // namespace qk::pdf
