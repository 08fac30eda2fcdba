// The parts of IPdfObject that need the layers above the object model (stream data, the serialiser), and
// the enumerator that _NewEnum hands out.
#pragma once

#include <cstdint>

#include "com/HeldRelease.h"
#include "com/QKComObject.h"
#include "pdf/objects/PdfObject.h"

namespace qk::pdf {

inline constexpr HRESULT kPdfInvalidVariantType = static_cast<HRESULT>(0x82141004u);

// Supplied by the document library (InstallObjectAutomation); until then these members answer E_NOTIMPL.
// The stream members are called only for a loaded stream with a value, after the argument checks.
class PdfObjectAutomationLayer {
 public:
  virtual HRESULT OpenReader(PdfObject* stream, uint32_t flags, int32_t filterCount, IFilterReader** reader) = 0;
  virtual HRESULT OpenWriter(PdfObject* stream, IFilterChain* chain, const ImageFormat* format,
                             IFilterWriter** writer) = 0;
  virtual HRESULT SetData(PdfObject* stream, IStream* data, IFilterChain* chain, const ImageFormat* format,
                          uint32_t flags) = 0;
  virtual HRESULT CopyDataTo(PdfObject* stream, IStream* target, int32_t filterCount, bool flag) = 0;
  virtual HRESULT SetDataFrom(PdfObject* stream, IByteBuffer* data, IFilterChain* chain,
                              const ImageFormat* format) = 0;
  virtual HRESULT ReadData(PdfObject* stream, IByteBuffer* target, int32_t filterCount, bool flag) = 0;
  virtual HRESULT OpenWriterKeepFilters(PdfObject* stream, const ImageFormat* format, uint32_t flags,
                                        IFilterWriter** writer) = 0;
  virtual HRESULT EmbedExternalData(PdfObject* stream, bool removeOnFailure) = 0;
  virtual bool IsExternal(PdfObject* stream) = 0;
  // Any object, direct ones included, in PDF syntax into the buffer (after the null check).
  virtual HRESULT WriteTo(PdfObject* object, IByteBuffer* target) = 0;

 protected:
  ~PdfObjectAutomationLayer() = default;
};

void SetObjectAutomationLayer(PdfObjectAutomationLayer* layer);
PdfObjectAutomationLayer* ObjectAutomationLayer();

// IEnumVARIANT over a container's items (or its dictionary values in storage order), read through the
// container's GetCount and GetItem at each step, so it sees later changes.
class PdfObjectEnum final : public com::QKComObject<PdfObjectEnum, IEnumVARIANT> {
 public:
  static const com::QKInterfaceMapEntry* InterfaceMap();
  // One reference to the enumerator, which holds one to the container; null when memory runs out.
  static PdfObjectEnum* Create(IPdfObject* container, uint32_t index);

  STDMETHODIMP Next(ULONG wanted, VARIANT* items, ULONG* fetched) override;
  STDMETHODIMP Skip(ULONG count) override;
  STDMETHODIMP Reset() override;
  STDMETHODIMP Clone(IEnumVARIANT** copy) override;

 private:
  friend class com::QKComObject<PdfObjectEnum, IEnumVARIANT>;
  template <class T, class... Args>
  friend T* com::QKCreate(Args&&... args);
  PdfObjectEnum(IPdfObject* container, uint32_t index) : container_(container), index_(index) {
    if (container_) container_->AddRef();
  }
  ~PdfObjectEnum() { com::ReleaseHeld(container_); }

  IPdfObject* container_;
  uint32_t index_;
};

}  // namespace qk::pdf
