// StringValue: the scriptable object that carries one wide text (NUL characters allowed) between
// components. Method table: IStringValue (dual), then DeletingDestructor, GetInterfaceMap,
// SetRefCount; a second interface IStringValueClass tells holders that the object is a string value.
#pragma once

#include <cstdint>

#include "com/QKInterfaces.h"
#include "com/TypeInfoHolder.h"

namespace qk::com {

class StringValue : public QKDualComObject<StringValue, IStringValue>, public IStringValueClass {
 public:
  // Answered only by a StringValue (the private identity query): a reader of another value's storage
  // finds it with QKOwnObject.
  static constexpr IID kOwnClassId = qk::GuidLiteral("F57027F0-A656-44DA-9D99-7ADD1CE9CAE5");

  StringValue() = default;
  ~StringValue();

  // IUnknown through the second interface goes to the object.
  STDMETHODIMP QueryInterface(REFIID iid, void** ppv) override {
    return QKComObject<StringValue, IStringValue>::QueryInterface(iid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return QKComObject<StringValue, IStringValue>::AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return QKComObject<StringValue, IStringValue>::Release(); }

  // IStringValue
  STDMETHODIMP get_Text(BSTR* text) override;
  STDMETHODIMP put_Text(BSTR text) override;
  STDMETHODIMP get_IsEmpty(VARIANT_BOOL* empty) override;
  STDMETHODIMP Clear() override;
  STDMETHODIMP get_Length(int* length) override;
  STDMETHODIMP SetTextLen(LPCOLESTR text, int length) override;
#if QK_COM_NATIVE_DISPATCH
  // SetTextLen from a script is bounded by the script's text; everything else goes to the holder.
  STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excepInfo, UINT* argError) override;
#endif

  // IStringValueClass
  STDMETHODIMP GetClassId(GUID* classId) override;

  // Stores length characters of text (a negative length measures up to the terminator); null text or
  // length 0 clears. False when memory runs out; the old text stays then.
  bool SetText(const char16_t* text, int length);

  const char16_t* Text() const { return m_text; }
  int32_t Length() const { return m_length; }

  static const QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static TypeInfoHolder& TypeInfo();
#endif

 private:
  char16_t* m_text = nullptr;  // on the in-house allocator, terminated; null when empty
  int32_t m_length = 0;
};

}  // namespace qk::com
