// The conversions between VARIANTs and items that the item peer uses, the turning of a VARIANT key into
// a path or an index, and ItemStream, the IStream handed out for Stream items.
#pragma once

#include <atomic>
#include <cstdint>

#include "com/QKComObject.h"
#include "platform/ComBase.h"
#include "qkcrt/QKString.h"
#include "settings/items/DataItem.h"

namespace qk::io {
class IoStream;
}

namespace qk::settings {

// Sets item from the VARIANT and answers the item type that was set; a null item only answers the type
// the VARIANT maps to. 0 when the VARIANT does not convert, has no item form, or the setter refuses.
int32_t ItemFromVariant(DataItemT* item, const VARIANT* value);
// Fills out (initialised here) from the item; false when the item's type has no VARIANT form.
bool VariantFromItem(DataItemT* item, VARIANT* out);
// The path a key names: texts as they are, integers as "[n]"; empty for EMPTY, NULL, ERROR and what
// converts to nothing. False only when memory runs out.
bool KeyToPath(const VARIANT* key, QKString* path);
// The index a key names: NULL is 0xFFFFFFFF (the last element); false when the key does not convert.
bool KeyToIndex(const VARIANT* key, uint32_t* index);

// An IStream over its own clone of an item's stream, for one thread at a time.
class ItemStream final : public com::QKComObject<ItemStream, IStream> {
 public:
  // A new object with one reference over a clone of the stream; null when the clone or the object
  // cannot be made.
  static IStream* Create(io::IoStream* stream);

  explicit ItemStream(io::IoStream* clone) : stream_(clone) {}
  ~ItemStream();

  STDMETHODIMP Read(void* buffer, ULONG count, ULONG* read) override;
  STDMETHODIMP Write(const void* buffer, ULONG count, ULONG* written) override;
  STDMETHODIMP Seek(LARGE_INTEGER offset, DWORD origin, ULARGE_INTEGER* position) override;
  STDMETHODIMP SetSize(ULARGE_INTEGER size) override;
  STDMETHODIMP CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) override { return E_NOTIMPL; }
  STDMETHODIMP Commit(DWORD) override { return S_OK; }
  STDMETHODIMP Revert() override { return E_NOTIMPL; }
  STDMETHODIMP LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return E_NOTIMPL; }
  STDMETHODIMP Stat(STATSTG* stat, DWORD flags) override;
  STDMETHODIMP Clone(IStream** out) override;

  static const com::QKInterfaceMapEntry* InterfaceMap();

 private:
  io::IoStream* stream_;
};

}  // namespace qk::settings
