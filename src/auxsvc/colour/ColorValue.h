// ColorValue: one colour in one of six models (RGB, CMYK, Gray, Lab, HSL, HSV) or a special value (Auto,
// Default, None). It keeps the model it was last set in and converts on request (through RGB, except the
// direct HSL/HSV conversions). Its text forms are in ColorText.cpp.
#pragma once

#include <cstdint>

#include "auxsvc/AuxInterfaces.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"

namespace qk {
class QKString;
}

namespace qk::auxsvc {

enum ColorKind : int32_t {
  kColorAuto = -3,
  kColorDefault = -2,
  kColorNone = -1,
  kColorRGB = 0,
  kColorCMYK = 1,
  kColorGray = 2,
  kColorLab = 3,
  kColorHSL = 4,
  kColorHSV = 5,
};

class ColorValue : public com::QKDualComObject<ColorValue, IColorValue> {
 public:
  static constexpr IID kOwnClassId = qk::GuidLiteral("B0D45A32-21B5-496D-B8A0-32F781F34841");
  explicit ColorValue(int32_t kind = kColorRGB) : m_kind(kind) {}

  STDMETHODIMP get_Kind(LONG* kind) override;
  STDMETHODIMP put_Kind(LONG kind) override;
  STDMETHODIMP get_Text(BSTR* text) override;
  STDMETHODIMP put_Text(BSTR text) override;
  STDMETHODIMP get_RGBValue(ULONG* value) override;
  STDMETHODIMP put_RGBValue(ULONG value) override;
  STDMETHODIMP get_IsSpecial(VARIANT_BOOL* special) override;
  STDMETHODIMP GetRGB(float* r, float* g, float* b) override;
  STDMETHODIMP SetRGB(float r, float g, float b) override;
  STDMETHODIMP GetCMYK(float* c, float* m, float* y, float* k) override;
  STDMETHODIMP SetCMYK(float c, float m, float y, float k) override;
  STDMETHODIMP GetGray(float* level) override;
  STDMETHODIMP SetGray(float level) override;
  STDMETHODIMP GetComponents(float* c0, float* c1, float* c2, float* c3) override;
  STDMETHODIMP CopyFrom(IColorValue* other) override;
  STDMETHODIMP Clone(IColorValue** out) override;
  STDMETHODIMP IsEqual(IColorValue* other, VARIANT_BOOL* equal) override;
  STDMETHODIMP get_ComponentCount(LONG* count) override;
  STDMETHODIMP GetComponentRange(LONG which, float* min, float* max) override;
  STDMETHODIMP GetLab(float* l, float* a, float* b) override;
  STDMETHODIMP SetLab(float l, float a, float b) override;
  STDMETHODIMP GetHSL(float* h, float* s, float* l) override;
  STDMETHODIMP SetHSL(float h, float s, float l) override;
  STDMETHODIMP GetHSV(float* h, float* s, float* v) override;
  STDMETHODIMP SetHSV(float h, float s, float v) override;

  int32_t Kind() const { return m_kind; }
  const float* Components() const { return m_c; }
  static int ComponentCount(int32_t kind);
  static void ComponentRange(int32_t kind, int which, float* min, float* max);

  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  static com::TypeInfoHolder& TypeInfo();
#endif

 private:
  HRESULT Rgb(float out[3]) const;  // E_FAIL for a kind that cannot be
  void Store(int32_t kind, float c0, float c1, float c2, float c3);

  int32_t m_kind;
  float m_c[4] = {0, 0, 0, 1};
};

// The serialised text ("RGB(1,0.5,0)", "A" ...); S_FALSE when it is empty.
HRESULT FormatColorSpec(const ColorValue& colour, QKString& out);
// The display text ("RGB: 255, 128, 0" ...); S_FALSE when it is empty.
HRESULT FormatColorText(const ColorValue& colour, QKString& out);
// Reads a serialised, hexadecimal ("#F80", "#80FF0000": ARGB order) or system-colour text into colour;
// S_FALSE with the colour unchanged when the text is not understood.
HRESULT ParseColorText(ColorValue& colour, const char16_t* text, uint32_t length);

// A new colour of kind -3..2 (components 0, 0, 0, 1). E_INVALIDARG for other kinds; E_POINTER; E_OUTOFMEMORY.
HRESULT CreateColor(LONG kind, IColorValue** out);

}  // namespace qk::auxsvc
