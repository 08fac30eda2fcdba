// The COM layer's BSTR, GUID and VARIANT behaviour. The same cases run on Linux against our own layer
// and under Wine against the system's oleaut32, so the two must agree.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "platform/ComBase.h"

namespace {

std::u16string Text(BSTR b) { return std::u16string(qk::AsU16(b), SysStringLen(b)); }

TEST(ComBase, BstrCarriesItsByteLengthInFront) {
  const char16_t text[] = u"ab\0cd";
  BSTR b = qk::AllocBstr(text, 5);
  ASSERT_NE(b, nullptr);
  uint32_t prefix;
  std::memcpy(&prefix, reinterpret_cast<const char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 10u);
  EXPECT_EQ(Text(b), std::u16string(text, 5));
  EXPECT_EQ(b[5], 0);  // terminated after the counted text
  SysFreeString(b);
}

TEST(ComBase, BstrEdgeCases) {
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  BSTR empty = SysAllocStringLen(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], 0);
  SysFreeString(empty);

  BSTR odd = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  SysFreeString(odd);

  BSTR s = qk::AllocBstr(u"hello");
  ASSERT_NE(s, nullptr);
  // Re-allocating from a part of itself works.
  ASSERT_TRUE(SysReAllocStringLen(&s, s + 1, 3));
  EXPECT_EQ(Text(s), u"ell");
  SysFreeString(s);
}

TEST(ComBase, GuidText) {
  constexpr GUID g = qk::GuidLiteral("4E50F5DD-AF02-4325-836F-AA750CAD8527");
  char16_t text[39];
  qk::GuidToString(g, text);
  EXPECT_EQ(std::u16string(text), u"{4E50F5DD-AF02-4325-836F-AA750CAD8527}");
  GUID back{};
  ASSERT_TRUE(qk::GuidFromString(text, &back));
  EXPECT_TRUE(IsEqualGUID(g, back));
  ASSERT_TRUE(qk::GuidFromString(u"4e50f5dd-af02-4325-836f-aa750cad8527", &back));
  EXPECT_TRUE(IsEqualGUID(g, back));
  EXPECT_EQ(g.Data1, 0x4E50F5DDu);
  EXPECT_EQ(g.Data4[7], 0x27);
  for (const char16_t* bad : {u"", u"{4E50F5DD-AF02-4325-836F-AA750CAD8527", u"4E50F5DD-AF02-4325-836F-AA750CAD852",
                              u"4E50F5DD-AF02-4325-836F-AA750CAD85270", u"4E50F5DDXAF02-4325-836F-AA750CAD8527",
                              u"4E50F5DD-AF02-4325-836F-AA750CAD85G7", u"{4E50F5DD-AF02-4325-836F-AA750CAD8527}x"}) {
    GUID untouched = g;
    EXPECT_FALSE(qk::GuidFromString(bad, &untouched));
    EXPECT_TRUE(IsEqualGUID(untouched, g));
  }
  // Well-known identifiers have the values every COM platform uses.
  qk::GuidToString(IID_IDispatch, text);
  EXPECT_EQ(std::u16string(text), u"{00020400-0000-0000-C000-000000000046}");
  qk::GuidToString(IID_IStream, text);
  EXPECT_EQ(std::u16string(text), u"{0000000C-0000-0000-C000-000000000046}");
  qk::GuidToString(IID_IEnumVARIANT, text);
  EXPECT_EQ(std::u16string(text), u"{00020404-0000-0000-C000-000000000046}");
}

TEST(ComBase, StatusValues) {
  EXPECT_EQ(static_cast<uint32_t>(E_POINTER), 0x80004003u);
  EXPECT_EQ(static_cast<uint32_t>(E_OUTOFMEMORY), 0x8007000Eu);
  EXPECT_EQ(static_cast<uint32_t>(E_INVALIDARG), 0x80070057u);
  EXPECT_EQ(static_cast<uint32_t>(DISP_E_BADPARAMCOUNT), 0x8002000Eu);
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)), 0x800700B7u);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  EXPECT_EQ(sizeof(VARIANT), 24u);
}

VARIANT I4(LONG v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_I4;
  x.lVal = v;
  return x;
}
VARIANT R8(double v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_R8;
  x.dblVal = v;
  return x;
}
VARIANT Bool(bool v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BOOL;
  x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}
VARIANT Str(const char16_t* s) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BSTR;
  x.bstrVal = qk::AllocBstr(s);
  return x;
}
VARIANT Of(VARTYPE vt) {
  VARIANT x;
  VariantInit(&x);
  x.vt = vt;
  return x;
}

struct ChangeCase {
  const char* name;
  VARIANT (*make)();
  VARTYPE to;
  HRESULT hr;
  int64_t asInt;             // expected integer value (integer and bool targets)
  const char16_t* asText;    // expected text (VT_BSTR target)
};

const ChangeCase kChangeCases[] = {
    {"I4 to I2", [] { return I4(-1234); }, VT_I2, S_OK, -1234, nullptr},
    {"I4 to UI1 overflow", [] { return I4(300); }, VT_UI1, DISP_E_OVERFLOW, 0, nullptr},
    {"I4 to UI4 keeps the bits", [] { return I4(-5); }, VT_UI4, S_OK, 0xFFFFFFFB, nullptr},
    {"negative I2 to UI4 overflow", [] { VARIANT v = I4(0); v.vt = VT_I2; v.iVal = -5; return v; }, VT_UI4,
     DISP_E_OVERFLOW, 0, nullptr},
    {"negative I8 to UI4 overflow", [] { VARIANT v = I4(0); v.vt = VT_I8; v.llVal = -5; return v; }, VT_UI4,
     DISP_E_OVERFLOW, 0, nullptr},
    {"I8 to UI8 keeps the bits", [] { VARIANT v = I4(0); v.vt = VT_I8; v.llVal = -5; return v; }, VT_UI8, S_OK,
     -5, nullptr},
    {"I4 to NULL", [] { return I4(5); }, VT_NULL, S_OK, 0, nullptr},
    {"R8 2.5 to I4 rounds to even", [] { return R8(2.5); }, VT_I4, S_OK, 2, nullptr},
    {"R8 3.5 to I4 rounds to even", [] { return R8(3.5); }, VT_I4, S_OK, 4, nullptr},
    {"R8 -2.5 to I4 rounds to even", [] { return R8(-2.5); }, VT_I4, S_OK, -2, nullptr},
    {"R8 too large for I4", [] { return R8(3e9); }, VT_I4, DISP_E_OVERFLOW, 0, nullptr},
    {"BOOL true to I4", [] { return Bool(true); }, VT_I4, S_OK, -1, nullptr},
    {"I4 to BOOL", [] { return I4(7); }, VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
    {"I4 zero to BOOL", [] { return I4(0); }, VT_BOOL, S_OK, VARIANT_FALSE, nullptr},
    {"text to I4", [] { return Str(u"42"); }, VT_I4, S_OK, 42, nullptr},
    {"text with blanks to I4", [] { return Str(u" -17 "); }, VT_I4, S_OK, -17, nullptr},
    {"bad text to I4", [] { return Str(u"abc"); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"empty text to I4", [] { return Str(u""); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"text out of range for I2", [] { return Str(u"40000"); }, VT_I2, DISP_E_OVERFLOW, 0, nullptr},
    {"text True to BOOL", [] { return Str(u"True"); }, VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
    {"text false to BOOL", [] { return Str(u"false"); }, VT_BOOL, S_OK, VARIANT_FALSE, nullptr},
    {"EMPTY to I4", [] { return Of(VT_EMPTY); }, VT_I4, S_OK, 0, nullptr},
    {"NULL to I4", [] { return Of(VT_NULL); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"I4 to text", [] { return I4(-42); }, VT_BSTR, S_OK, 0, u"-42"},
    {"BOOL to text", [] { return Bool(true); }, VT_BSTR, S_OK, 0, u"-1"},
    {"BOOL false to text", [] { return Bool(false); }, VT_BSTR, S_OK, 0, u"0"},
    {"R8 to text", [] { return R8(0.5); }, VT_BSTR, S_OK, 0, u"0.5"},
    {"R8 whole to text", [] { return R8(1234567.0); }, VT_BSTR, S_OK, 0, u"1234567"},
    {"R8 large to text", [] { return R8(1e20); }, VT_BSTR, S_OK, 0, u"1E+20"},
    {"EMPTY to text", [] { return Of(VT_EMPTY); }, VT_BSTR, S_OK, 0, u""},
    {"NULL to text", [] { return Of(VT_NULL); }, VT_BSTR, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"EMPTY to UNKNOWN", [] { return Of(VT_EMPTY); }, VT_UNKNOWN, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"NULL to DISPATCH", [] { return Of(VT_NULL); }, VT_DISPATCH, DISP_E_TYPEMISMATCH, 0, nullptr},
};

class VariantChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(VariantChange, AgreesWithTheTable) {
  const ChangeCase& c = GetParam();
  VARIANT src = c.make();
  VARIANT dst;
  VariantInit(&dst);
  HRESULT hr = VariantChangeType(&dst, &src, 0, c.to);
  EXPECT_EQ(static_cast<uint32_t>(hr), static_cast<uint32_t>(c.hr));
  if (SUCCEEDED(hr)) {
    EXPECT_EQ(dst.vt, c.to);
    switch (c.to) {
      case VT_I2: EXPECT_EQ(dst.iVal, c.asInt); break;
      case VT_I4: EXPECT_EQ(dst.lVal, c.asInt); break;
      case VT_BOOL: EXPECT_EQ(dst.boolVal, c.asInt); break;
      case VT_UI1: EXPECT_EQ(dst.bVal, c.asInt); break;
      case VT_UI4: EXPECT_EQ(dst.ulVal, static_cast<ULONG>(c.asInt)); break;
      case VT_UI8: EXPECT_EQ(dst.ullVal, static_cast<ULONGLONG>(c.asInt)); break;
      case VT_BSTR: EXPECT_EQ(Text(dst.bstrVal), c.asText); break;
      default: break;
    }
  } else {
    EXPECT_EQ(dst.vt, VT_EMPTY);  // untouched on failure
  }
  VariantClear(&dst);
  VariantClear(&src);
}

INSTANTIATE_TEST_SUITE_P(Table, VariantChange, testing::ValuesIn(kChangeCases),
                         [](const testing::TestParamInfo<ChangeCase>& info) {
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return n;
                         });

TEST(ComBase, ChangeTypeInPlaceAndByReference) {
  VARIANT v = Str(u"123");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the BSTR is released, not leaked
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 123);

  LONG target = 99;
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out.bstrVal), u"99");
  VariantClear(&out);

  ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 99);
}

TEST(ComBase, CopyDuplicatesTextAndClearFreesIt) {
  VARIANT a = Str(u"x\0y");
  a.bstrVal[1] = 0;
  VARIANT b;
  VariantInit(&b);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_EQ(Text(b.bstrVal), Text(a.bstrVal));
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&b), S_OK);

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x0FFF;
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

}  // namespace
