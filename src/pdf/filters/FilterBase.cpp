#include "pdf/filters/FilterBase.h"

#include "pdf/objects/PdfObject.h"

namespace qk::pdf {

HRESULT CheckStageParams(PdfObject* params) {
  if (!params) return S_OK;
  // Slot callers and scripts hand in whatever answers IPdfObject: only the object itself is read as one.
  auto* given = reinterpret_cast<IUnknown*>(params);
  return com::QKOwnObject<PdfObject>(given) == params ? S_OK : kFilterInvalidArgument;
}

const com::QKInterfaceMapEntry* FilterReaderBase::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(FilterReaderBase, IFilterReader, IID_IFilterReader),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

FilterReaderBase::~FilterReaderBase() {
  if (source_) source_->Release();
}

STDMETHODIMP FilterReaderBase::GetName(uint32_t abbreviate, PdfAtom* atom) {
  if (!atom) return E_POINTER;
  *atom = (abbreviate & 0xFFFFu) ? name_.abbreviation : name_.full;
  return S_OK;
}

STDMETHODIMP FilterReaderBase::GetSource(IFilterReader** source) {
  if (!source) return E_POINTER;
  *source = source_;
  if (source_) source_->AddRef();
  return S_OK;
}

STDMETHODIMP FilterReaderBase::GetFlags(uint32_t* flags) {
  if (!flags) return E_POINTER;
  *flags = name_.flags;
  return S_OK;
}

STDMETHODIMP FilterReaderBase::GetImageInfo(IUnknown* info, uint32_t forward) {
  if ((forward & 0xFFFFu) && source_) return source_->GetImageInfo(info, forward);
  return S_OK;
}

STDMETHODIMP FilterReaderBase::Skip(uint64_t count, uint64_t* skipped) {
  uint8_t scratch[kFilterBufferSize];
  uint64_t done = 0;
  HRESULT hr = S_OK;
  while (done < count) {
    const uint64_t want = count - done < kFilterBufferSize ? count - done : kFilterBufferSize;
    uint32_t got = 0;
    hr = Read(scratch, static_cast<uint32_t>(want), &got);
    if (FAILED(hr)) break;
    done += got;
  }
  if (skipped) *skipped = done;
  return done > 0 ? S_OK : hr;
}

namespace {

// True when the chain of sources that starts at source passes through self, or is deeper than the
// stages a reader follows.
bool LeadsBackTo(IFilterReader* self, IFilterReader* source) {
  source->AddRef();
  IFilterReader* stage = source;
  for (uint32_t depth = 0; stage; ++depth) {
    if (stage == self || depth >= kMaxSourceDepth) {
      stage->Release();
      return true;
    }
    IFilterReader* next = nullptr;
    if (FAILED(stage->GetSource(&next))) next = nullptr;
    stage->Release();
    stage = next;
  }
  return false;
}

}  // namespace

HRESULT FilterReaderBase::BindSource(IFilterReader* source) {
  if (!source) return kFilterInvalidArgument;
  if (source != source_) {
    if (LeadsBackTo(this, source)) return kFilterInvalidArgument;
    source->AddRef();
    if (source_) source_->Release();
    source_ = source;
  }
  return S_OK;
}

HRESULT FilterReaderBase::ReadSource(uint8_t* buffer, uint32_t size, uint32_t* got) {
  *got = 0;
  if (!source_) return E_FAIL;
  if (initFlags_ & kReadByteAtATime) size = size ? 1 : 0;
  uint32_t n = 0;
  HRESULT hr = source_->Read(buffer, size, &n);
  if (FAILED(hr)) return n ? S_OK : hr;
  *got = n;
  return hr;
}

const com::QKInterfaceMapEntry* FilterWriterBase::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(FilterWriterBase, IFilterWriter, IID_IFilterWriter),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

FilterWriterBase::~FilterWriterBase() {
  if (sink_) sink_->Release();
}

STDMETHODIMP FilterWriterBase::GetName(uint32_t abbreviate, PdfAtom* atom) {
  if (!atom) return E_POINTER;
  *atom = (abbreviate & 0xFFFFu) ? name_.abbreviation : name_.full;
  return S_OK;
}

STDMETHODIMP FilterWriterBase::GetSink(IFilterWriter** sink) {
  if (!sink) return E_POINTER;
  *sink = sink_;
  if (sink_) sink_->AddRef();
  return S_OK;
}

STDMETHODIMP FilterWriterBase::GetFlags(uint32_t* flags) {
  if (!flags) return E_POINTER;
  *flags = name_.flags;
  return S_OK;
}

HRESULT FilterWriterBase::BindSink(IFilterWriter* sink) {
  if (!sink) return kFilterInvalidArgument;
  if (sink != sink_) {
    sink->AddRef();
    if (sink_) sink_->Release();
    sink_ = sink;
  }
  return S_OK;
}

}  // namespace qk::pdf
