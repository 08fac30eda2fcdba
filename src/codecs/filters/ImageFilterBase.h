// Pieces the image filters share: reading their parameters, and the GetImageInfo frame (the store
// looked up, the filter's own values written, then the source asked when the caller forwards).
#pragma once

#include <cstdint>

#include "codecs/filters/ImageFilterTypes.h"
#include "codecs/filters/ImageInfo.h"
#include "pdf/objects/PdfObject.h"

namespace qk::codecs {

// The dictionary of a filter's parameters: the object itself, a stream's dictionary, or null for any
// other type.
pdf::PdfObject* ParamsDictionary(pdf::PdfObject* params);
// An integer or 64-bit integer entry; false when missing or of another type.
bool IntegerEntry(pdf::PdfObject* dictionary, pdf::PdfAtom key, int64_t* out);
// As IntegerEntry, reals too (truncated toward zero).
bool NumberEntry(pdf::PdfObject* dictionary, pdf::PdfAtom key, int64_t* out);
// A boolean entry; false when missing or of another type.
bool BoolEntry(pdf::PdfObject* dictionary, pdf::PdfAtom key, bool* out);

// A reader whose GetImageInfo writes its own values (WriteInfo) into the caller's store.
class ImageReaderBase : public pdf::FilterReaderBase {
 public:
  // kFilterInvalidArgument without a store. Otherwise Describe runs, WriteInfo writes what is known,
  // and the result is Describe's unless forward asks for the source's answer.
  STDMETHODIMP GetImageInfo(IUnknown* info, uint32_t forward) override;

 protected:
  explicit ImageReaderBase(const pdf::FilterName& name) : FilterReaderBase(name) {}
  // Work before the store is locked (header probes); its failure is the filter's result.
  virtual HRESULT Describe() { return S_OK; }
  virtual void WriteInfo(ImageInfoWriter& info) = 0;
};

// The CCITT and JBIG2 readers: one bit, one channel; width and height are the stream dictionary's.
class BilevelReaderBase : public ImageReaderBase {
 protected:
  explicit BilevelReaderBase(const pdf::FilterName& name) : ImageReaderBase(name) {}
  void WriteInfo(ImageInfoWriter& info) override;
};

}  // namespace qk::codecs
