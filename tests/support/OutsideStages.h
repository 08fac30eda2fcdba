// Filter stages for tests, light enough to build by the hundred thousand: pass-throughs of ours and
// pass-throughs of another component (plain objects behind the stage interfaces, linked to whatever Init
// gives them without a check, releasing their link with a plain Release when they go, as a registered
// factory's stages do).
#pragma once

#include "pdf/filters/FilterBase.h"
#include "pdf/filters/FilterInterfaces.h"
#include "pdf/objects/PdfNames.h"

namespace qk::test {

// Outside stages alive now.
inline int g_outsideStagesLive = 0;

// The common part of both kinds. A stage starts with one reference, its creator's, and holds one
// on the stage it is linked to. The last Release deletes it and the destructor releases the link,
// so a chain held only by its head goes down in nested calls, one level for each stage.
template <class Stage>
class OutsideStage : public Stage {
 public:
  explicit OutsideStage(const IID& iid) : iid_(iid) { ++g_outsideStagesLive; }
  virtual ~OutsideStage() {
    if (link_) link_->Release();
    --g_outsideStagesLive;
  }
  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    // Answers to nothing but IUnknown and the one interface given at construction.
    if (!IsEqualGUID(iid, IID_IUnknown) && !IsEqualGUID(iid, iid_)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Stage*>(this);
    this->AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    // The count is copied out because refs_ is gone once the object is deleted.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  STDMETHODIMP GetName(uint32_t, pdf::PdfAtom* atom) override {
    *atom = pdf::PdfAtoms::Type;
    return S_OK;
  }
  STDMETHODIMP GetFlags(uint32_t* flags) override {
    *flags = 0;
    return S_OK;
  }

 protected:
  // The caller gets a reference of its own to release. An unlinked stage still answers S_OK, with
  // null.
  HRESULT GetLink(Stage** link) {
    *link = link_;
    if (link_) link_->AddRef();
    return S_OK;
  }
  HRESULT Link(Stage* link) {
    // The new link is referenced before the old one is released. Linking the same stage again,
    // held only here, takes its count from 1 to 2 and back to 1; the other order would delete it
    // on the way.
    if (link) link->AddRef();
    if (link_) link_->Release();
    link_ = link;
    return S_OK;
  }

  Stage* link_ = nullptr;

 private:
  // A reference, not a copy, so the IID passed in must outlive the stage.
  const IID& iid_;
  ULONG refs_ = 1;
};

class OutsideReader : public OutsideStage<IFilterReader> {
 public:
  OutsideReader() : OutsideStage(IID_IFilterReader) {}
  STDMETHODIMP GetSource(IFilterReader** source) override { return GetLink(source); }
  STDMETHODIMP GetImageInfo(IUnknown* info, uint32_t forward) override {
    // Without a source this and Reset succeed, while Read and Skip fail.
    return link_ ? link_->GetImageInfo(info, forward) : S_OK;
  }
  STDMETHODIMP Init(IFilterReader* source, pdf::PdfObject*, IUnknown*, uint32_t) override {
    return Link(source);
  }
  STDMETHODIMP Reset() override { return link_ ? link_->Reset() : S_OK; }
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override {
    // Zeroed first, so that an unlinked stage reports no bytes along with its E_FAIL.
    if (read) *read = 0;
    return link_ ? link_->Read(buffer, count, read) : E_FAIL;
  }
  STDMETHODIMP Skip(uint64_t count, uint64_t* skipped) override {
    if (skipped) *skipped = 0;
    return link_ ? link_->Skip(count, skipped) : E_FAIL;
  }
};

class OutsideWriter : public OutsideStage<IFilterWriter> {
 public:
  OutsideWriter() : OutsideStage(IID_IFilterWriter) {}
  STDMETHODIMP GetSink(IFilterWriter** sink) override { return GetLink(sink); }
  // Only the sink is used; Init may be called again to link the stage elsewhere.
  STDMETHODIMP Init(IFilterWriter* sink, pdf::PdfObject*, const pdf::ImageFormat*, uint32_t) override {
    return Link(sink);
  }
  STDMETHODIMP GetDecodeParms(pdf::PdfObject** params) override {
    *params = nullptr;
    return S_OK;
  }
  STDMETHODIMP Write(const void* data, uint32_t count) override { return link_ ? link_->Write(data, count) : E_FAIL; }
  // Unlike the reader's Reset, this fails when nothing is linked.
  STDMETHODIMP Close() override { return link_ ? link_->Close() : E_FAIL; }
};

// Our stages that only pass the data on (each built-in reader holds an 8 KB buffer).
class PassReader final : public pdf::FilterReaderBase {
 public:
  PassReader() : FilterReaderBase(pdf::FilterName{pdf::PdfAtoms::Type, pdf::PdfAtoms::Type, 0}) {}
  STDMETHODIMP Init(IFilterReader* source, pdf::PdfObject*, IUnknown*, uint32_t) override {
    return BindSource(source);
  }
  STDMETHODIMP Reset() override { return ResetSource(); }
  STDMETHODIMP Read(void* buffer, uint32_t count, uint32_t* read) override {
    // Counted in a local, so that a caller may pass null for read.
    uint32_t got = 0;
    const HRESULT hr = ReadSource(static_cast<uint8_t*>(buffer), count, &got);
    if (read) *read = got;
    return hr;
  }
};

class PassWriter final : public pdf::FilterWriterBase {
 public:
  PassWriter() : FilterWriterBase(pdf::FilterName{pdf::PdfAtoms::Type, pdf::PdfAtoms::Type, 0}) {}
  STDMETHODIMP Init(IFilterWriter* sink, pdf::PdfObject*, const pdf::ImageFormat*, uint32_t) override {
    return BindSink(sink);
  }
  STDMETHODIMP GetDecodeParms(pdf::PdfObject** params) override {
    *params = nullptr;
    return S_OK;
  }
  STDMETHODIMP Write(const void* data, uint32_t count) override { return WriteSink(data, count); }
  // Write holds nothing back, so there is nothing to flush and no failure of this stage's own to
  // pass on.
  STDMETHODIMP Close() override { return CloseSink(S_OK); }
};

}  // namespace qk::test
