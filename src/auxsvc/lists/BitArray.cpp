/*
 * Exposes a QKBitSet to COM callers: the interface methods work on m_bits and turn the outcome
 * into an HRESULT. An operation on two arrays first resolves the other interface pointer to a
 * BitArray through QKOwnObject, then reads that object's m_bits directly. Where a method tests the
 * read-only flag, it returns S_FALSE and leaves the bits alone. CreateBitArray sizes the set
 * before it hands the object out.
 */
#include "auxsvc/lists/BitArray.h"

namespace qk::auxsvc {

const com::QKInterfaceMapEntry* BitArray::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(BitArray, IBitArray, IID_IBitArray),
      QK_INTERFACE_ENTRY(BitArray, IBitArray, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& BitArray::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IBitArray, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

HRESULT BitArray::get_Bit(LONG index, VARIANT_BOOL* value) {
  if (!value) return E_POINTER;
  *value = AsVariantBool(m_bits.Test(static_cast<uint32_t>(index)));
  return S_OK;
}

HRESULT BitArray::put_Bit(LONG index, VARIANT_BOOL value) {
  // The cast turns -1 into 4294967295, so one comparison rejects negative and too-large indexes.
  // Unlike SetBitGrow, this setter does not enlarge the array.
  if (static_cast<uint32_t>(index) >= m_bits.Size()) return E_INVALIDARG;
  if (ReadOnly()) return S_FALSE;
  m_bits.Set(static_cast<uint32_t>(index), value != 0);
  return S_OK;
}

HRESULT BitArray::get_Size(LONG* size) {
  if (!size) return E_POINTER;
  *size = static_cast<LONG>(m_bits.Size());
  return S_OK;
}

// Empty means that no bit is set, so an array of 10 clear bits is empty although its size is 10.
HRESULT BitArray::get_IsEmpty(VARIANT_BOOL* empty) {
  if (!empty) return E_POINTER;
  *empty = AsVariantBool(m_bits.Size() == 0 || m_bits.None());
  return S_OK;
}

HRESULT BitArray::get_AnySet(VARIANT_BOOL* any) {
  if (!any) return E_POINTER;
  *any = AsVariantBool(m_bits.Any());
  return S_OK;
}

HRESULT BitArray::Reset(LONG count) {
  if (!m_bits.Create(static_cast<uint32_t>(count))) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT BitArray::SetRange(LONG first, LONG count, VARIANT_BOOL value) {
  // S_FALSE reports that nothing was written; a first equal to the size already counts as out of
  // range.
  if (count == 0 || static_cast<uint32_t>(first) >= m_bits.Size() || ReadOnly()) return S_FALSE;
  m_bits.SetRange(value != 0, static_cast<uint32_t>(first), static_cast<uint32_t>(count));
  return S_OK;
}

HRESULT BitArray::SetBitGrow(LONG index, VARIANT_BOOL value) {
  // Growth goes through a signed count: indexes from 2^31 on are refused, and a failed growth is reported.
  if (index < 0) return E_INVALIDARG;
  if (!m_bits.Set(static_cast<uint32_t>(index), value != 0)) return E_OUTOFMEMORY;
  return S_OK;
}

HRESULT BitArray::Assign(IBitArray* other) {
  auto from = com::QKOwnObject<BitArray>(other);
  if (!from) return E_INVALIDARG;
  if (ReadOnly()) return S_FALSE;
  if (from == this) return S_OK;
  return m_bits.Assign(from->m_bits) ? S_OK : E_OUTOFMEMORY;
}

HRESULT BitArray::Or(IBitArray* other) {
  auto from = com::QKOwnObject<BitArray>(other);
  if (!from) return E_INVALIDARG;
  if (ReadOnly()) return S_FALSE;
  return m_bits.Or(from->m_bits) ? S_OK : E_OUTOFMEMORY;
}

HRESULT BitArray::And(IBitArray* other) {
  auto from = com::QKOwnObject<BitArray>(other);
  if (!from) return E_INVALIDARG;
  if (ReadOnly()) return S_FALSE;
  m_bits.And(from->m_bits);
  return S_OK;
}

HRESULT BitArray::Intersects(IBitArray* other, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  *result = VARIANT_FALSE;
  auto from = com::QKOwnObject<BitArray>(other);
  if (!from) return E_INVALIDARG;
  *result = AsVariantBool(from == this ? m_bits.Any() : m_bits.Intersects(from->m_bits));
  return S_OK;
}

HRESULT BitArray::AndNot(IBitArray* other) {
  auto from = com::QKOwnObject<BitArray>(other);
  if (!from) return E_INVALIDARG;
  if (ReadOnly()) return S_FALSE;
  // A set minus itself is empty, so the self case just clears every bit, and AndNot is not handed
  // its own set as both operands.
  if (from == this)
    m_bits.SetAll(false);
  else
    m_bits.AndNot(from->m_bits);
  return S_OK;
}

HRESULT BitArray::IsEqual(IBitArray* other, VARIANT_BOOL* result) {
  if (!result) return E_POINTER;
  *result = VARIANT_FALSE;
  auto from = com::QKOwnObject<BitArray>(other);
  // A null other is a valid question with the answer false; a non-null object of another class is
  // an error.
  if (!from) return other ? E_INVALIDARG : S_OK;
  *result = AsVariantBool(m_bits.Equals(from->m_bits));
  return S_OK;
}

HRESULT BitArray::CountSetBits(LONG first, LONG end, LONG* count) {
  if (!count) return E_POINTER;
  *count = static_cast<LONG>(m_bits.CountSetBits(static_cast<uint32_t>(first), static_cast<uint32_t>(end)));
  return S_OK;
}

HRESULT CreateBitArray(LONG count, IBitArray** out) {
  if (count < 1 || static_cast<uint32_t>(count) > BitArray::kMaxCreateBits) return E_INVALIDARG;
  if (!out) return E_POINTER;
  *out = nullptr;
  BitArray* bits = com::QKCreate<BitArray>();
  if (!bits) return E_OUTOFMEMORY;
  if (!bits->Bits().Create(static_cast<uint32_t>(count))) {
    // Release gives up the creation reference, and the caller sees the null already stored in out.
    // On success that same reference passes to the caller, so no AddRef follows.
    bits->Release();
    return E_OUTOFMEMORY;
  }
  *out = bits;
  return S_OK;
}

}  // namespace qk::auxsvc
