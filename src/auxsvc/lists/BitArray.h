// BitArray: a scriptable set of numbered bits over QKBitSet. Set operations take only another BitArray of
// this class (checked with QKOwnObject): its words are read directly.
#pragma once

#include "auxsvc/AuxInterfaces.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"
#include "qkcrt/QKBitSet.h"

namespace qk::auxsvc {

class BitArray : public com::QKDualComObject<BitArray, IBitArray> {
 public:
  static constexpr IID kOwnClassId = qk::GuidLiteral("E2A88E44-AFB6-47C1-AC6C-18F706EFD122");
  // The sizes a new array may have.
  static constexpr uint32_t kMaxCreateBits = 99'999'999;

  STDMETHODIMP get_Bit(LONG index, VARIANT_BOOL* value) override;
  STDMETHODIMP put_Bit(LONG index, VARIANT_BOOL value) override;
  STDMETHODIMP get_Size(LONG* size) override;
  STDMETHODIMP get_IsEmpty(VARIANT_BOOL* empty) override;
  STDMETHODIMP get_AnySet(VARIANT_BOOL* any) override;
  STDMETHODIMP Reset(LONG count) override;
  STDMETHODIMP SetRange(LONG first, LONG count, VARIANT_BOOL value) override;
  STDMETHODIMP SetBitGrow(LONG index, VARIANT_BOOL value) override;
  STDMETHODIMP Assign(IBitArray* other) override;
  STDMETHODIMP Or(IBitArray* other) override;
  STDMETHODIMP And(IBitArray* other) override;
  STDMETHODIMP Intersects(IBitArray* other, VARIANT_BOOL* result) override;
  STDMETHODIMP AndNot(IBitArray* other) override;
  STDMETHODIMP IsEqual(IBitArray* other, VARIANT_BOOL* result) override;
  STDMETHODIMP CountSetBits(LONG first, LONG end, LONG* count) override;

  QKBitSet& Bits() { return m_bits; }

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  bool ReadOnly() const { return (m_flags & 1) != 0; }

  QKBitSet m_bits;
  uint32_t m_flags = 0;  // bit 0: read-only (nothing sets it yet)
};

// A new array of count clear bits. E_INVALIDARG outside 1..kMaxCreateBits; E_POINTER; E_OUTOFMEMORY.
HRESULT CreateBitArray(LONG count, IBitArray** out);

}  // namespace qk::auxsvc
