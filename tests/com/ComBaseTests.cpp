// The COM layer's BSTR, GUID and VARIANT behaviour. The same cases run on Linux against our own layer
// and under Wine against the system's oleaut32, so the two must agree.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/ComBase.h"

namespace {

// Takes the length from the BSTR itself, so zeros inside the text count and an odd last byte is
// left out.
std::u16string Text(BSTR b) { return std::u16string(qk::AsU16(b), SysStringLen(b)); }

TEST(ComBase, BstrCarriesItsByteLengthInFront) {
  const char16_t text[] = u"ab\0cd";
  // The count of 5 is passed because the text holds a zero, at which a search for the end would
  // stop after two characters.
  BSTR b = qk::AllocBstr(text, 5);
  ASSERT_NE(b, nullptr);
  uint32_t prefix;
  // A BSTR points at its first character and keeps its byte count in the four bytes before it.
  // Five characters of two bytes make 10; the terminator is not counted. The copy through memcpy
  // avoids reading the memory through a pointer of another type.
  std::memcpy(&prefix, reinterpret_cast<const char*>(b) - 4, 4);
  EXPECT_EQ(prefix, 10u);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 10u);
  EXPECT_EQ(Text(b), std::u16string(text, 5));
  EXPECT_EQ(b[5], 0);  // terminated after the counted text
  SysFreeString(b);
}

TEST(ComBase, BstrEdgeCases) {
  // A null BSTR stands for an empty string: its length is 0 and freeing it does nothing, so
  // callers need no check of their own.
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  // A count of 0 still allocates: the result is a string with a terminator and no characters, not
  // null, and it has to be freed like any other.
  BSTR empty = SysAllocStringLen(nullptr, 0);
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(SysStringLen(empty), 0u);
  EXPECT_EQ(empty[0], 0);
  SysFreeString(empty);

  // The byte count is kept exactly, while SysStringLen gives whole characters: 3 bytes are 3 / 2 =
  // 1 character.
  BSTR odd = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(SysStringByteLen(odd), 3u);
  EXPECT_EQ(SysStringLen(odd), 1u);
  SysFreeString(odd);

  // The call below takes characters 1 to 3 of the same string it replaces, so the text must be
  // copied before the old memory goes; s then points at the new string.
  BSTR s = qk::AllocBstr(u"hello");
  ASSERT_NE(s, nullptr);
  // Re-allocating from a part of itself works.
  ASSERT_TRUE(SysReAllocStringLen(&s, s + 1, 3));
  EXPECT_EQ(Text(s), u"ell");
  SysFreeString(s);
}

TEST(ComBase, GuidText) {
  constexpr GUID g = qk::GuidLiteral("4E50F5DD-AF02-4325-836F-AA750CAD8527");
  // Two braces, 32 digits and 4 hyphens make 38 characters, and the terminator makes 39.
  char16_t text[39];
  qk::GuidToString(g, text);
  EXPECT_EQ(std::u16string(text), u"{4E50F5DD-AF02-4325-836F-AA750CAD8527}");
  GUID back{};
  ASSERT_TRUE(qk::GuidFromString(text, &back));
  EXPECT_TRUE(IsEqualGUID(g, back));
  // Reading takes the braces as optional and accepts either letter case; writing gives braces and
  // capitals.
  ASSERT_TRUE(qk::GuidFromString(u"4e50f5dd-af02-4325-836f-aa750cad8527", &back));
  EXPECT_TRUE(IsEqualGUID(g, back));
  // Data1 is the first group read as one number, whereas Data4 holds bytes in the order of the
  // text, so its last is the text's last pair.
  EXPECT_EQ(g.Data1, 0x4E50F5DDu);
  EXPECT_EQ(g.Data4[7], 0x27);
  // In turn: nothing at all, a brace left open, a digit too few, a digit too many, a wrong
  // separator, a letter that is not hexadecimal, and text after the closing brace.
  for (const char16_t* bad : {u"", u"{4E50F5DD-AF02-4325-836F-AA750CAD8527", u"4E50F5DD-AF02-4325-836F-AA750CAD852",
                              u"4E50F5DD-AF02-4325-836F-AA750CAD85270", u"4E50F5DDXAF02-4325-836F-AA750CAD8527",
                              u"4E50F5DD-AF02-4325-836F-AA750CAD85G7", u"{4E50F5DD-AF02-4325-836F-AA750CAD8527}x"}) {
    // Starts from a known value, so that a parser which writes some fields before it finds the
    // mistake is caught.
    GUID untouched = g;
    EXPECT_FALSE(qk::GuidFromString(bad, &untouched));
    EXPECT_TRUE(IsEqualGUID(untouched, g));
  }
  // Well-known identifiers have the values every COM platform uses.
  qk::GuidToString(IID_IDispatch, text);
  // These identifiers begin with zeros, so they also show that the first group is padded to its
  // full width.
  EXPECT_EQ(std::u16string(text), u"{00020400-0000-0000-C000-000000000046}");
  qk::GuidToString(IID_IStream, text);
  EXPECT_EQ(std::u16string(text), u"{0000000C-0000-0000-C000-000000000046}");
  qk::GuidToString(IID_IEnumVARIANT, text);
  EXPECT_EQ(std::u16string(text), u"{00020404-0000-0000-C000-000000000046}");
}

TEST(ComBase, StatusValues) {
  // Failure codes have the top bit set and are negative as HRESULT; the casts compare them as the
  // unsigned values they are known by.
  EXPECT_EQ(static_cast<uint32_t>(E_POINTER), 0x80004003u);
  EXPECT_EQ(static_cast<uint32_t>(E_OUTOFMEMORY), 0x8007000Eu);
  EXPECT_EQ(static_cast<uint32_t>(E_INVALIDARG), 0x80070057u);
  EXPECT_EQ(static_cast<uint32_t>(DISP_E_BADPARAMCOUNT), 0x8002000Eu);
  // The Win32 code 183 is 0xB7 and goes into the low 16 bits under 0x8007; code 0 is success and
  // stays S_OK.
  EXPECT_EQ(static_cast<uint32_t>(HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS)), 0x800700B7u);
  EXPECT_EQ(HRESULT_FROM_WIN32(0), S_OK);
  // Holds for 64-bit builds: 8 bytes for the type and reserved words, then a union as large as two
  // pointers.
  EXPECT_EQ(sizeof(VARIANT), 24u);
}

// This and the helpers below return a VARIANT by value, with its fields set after VariantInit.
// Except for Str they allocate no memory.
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
// VARIANT_TRUE is -1, all 16 bits set, not 1; the rows that turn true into numbers rest on this.
VARIANT Bool(bool v) {
  VARIANT x;
  VariantInit(&x);
  x.vt = VT_BOOL;
  x.boolVal = v ? VARIANT_TRUE : VARIANT_FALSE;
  return x;
}
// The VARIANT owns the new BSTR, so the test that receives it has to clear it or convert it in
// place.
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
// Writes all 64 bits of the union and leaves it to the type which of them count. On a
// little-endian machine a narrower field reads the lowest bytes, so Bits(VT_UI1, 200) has bVal
// 200. This also makes values that Bool and the like cannot, such as a boolean stored as 1 or a
// value under a type number that does not exist.
VARIANT Bits(VARTYPE vt, int64_t bits) {
  VARIANT x = Of(vt);
  x.llVal = bits;
  return x;
}
VARIANT R4(float v) {
  VARIANT x = Of(VT_R4);
  x.fltVal = v;
  return x;
}
// Currency is a 64-bit count of ten-thousandths: 25000 is 2.5 and -5000 is -0.5.
VARIANT Cy(int64_t tenThousandths) {
  VARIANT x = Of(VT_CY);
  x.cyVal.int64 = tenThousandths;
  return x;
}

struct ChangeCase {
  const char* name;
  // A function rather than a VARIANT, so that each run gets a fresh source of its own; a text
  // source allocates a BSTR that the test frees.
  VARIANT (*make)();
  VARTYPE to;
  // On failure just this and the untouched destination are checked. Refusals are not limited to
  // values outside the range: R8 -2^63 is refused for I8 although it would fit, while the same
  // number as text is accepted.
  HRESULT hr;
  // Unsigned 64-bit results are written as the signed number with the same bits: -1 is the
  // greatest UI8 and INT64_MIN is 2^63. In rows that fail, or whose target has no integer to
  // compare, the 0 is a filler that is not read.
  int64_t asInt;             // expected integer value (integer and bool targets)
  const char16_t* asText;    // expected text (VT_BSTR target)
  USHORT flags = 0;
};

// Halves go to the even neighbour before the range is checked: 2147483647.5 becomes 2147483648,
// one too many for I4, while -2147483648.5 becomes -2147483648 and fits. I4 -5 keeps its bits as
// UI4 0xFFFFFFFB, but I2 -5 to UI4 overflows, as the widths differ. Currency needs integer
// division: 9223372036854775001 and 9223372036854774999 round to 922337203685478 and
// 922337203685477, yet a double cannot tell the two apart.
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
    // A boolean is its stored 16-bit value: true keeps its bits in unsigned types.
    {"BOOL true to UI1", [] { return Bool(true); }, VT_UI1, S_OK, 0xFF, nullptr},
    {"BOOL true to UI2", [] { return Bool(true); }, VT_UI2, S_OK, 0xFFFF, nullptr},
    {"BOOL true to UI4", [] { return Bool(true); }, VT_UI4, S_OK, 0xFFFFFFFF, nullptr},
    {"BOOL true to UI8", [] { return Bool(true); }, VT_UI8, S_OK, -1, nullptr},
    {"BOOL true to I1", [] { return Bool(true); }, VT_I1, S_OK, -1, nullptr},
    {"BOOL true to CY", [] { return Bool(true); }, VT_CY, S_OK, -10000, nullptr},
    {"BOOL stored 1 to I4", [] { return Bits(VT_BOOL, 1); }, VT_I4, S_OK, 1, nullptr},
    {"BOOL stored 1 to text", [] { return Bits(VT_BOOL, 1); }, VT_BSTR, S_OK, 0, u"1"},
    {"BOOL true to text alpha", [] { return Bool(true); }, VT_BSTR, S_OK, 0, u"True", VARIANT_ALPHABOOL},
    {"BOOL false to text alpha", [] { return Bool(false); }, VT_BSTR, S_OK, 0, u"False", VARIANT_ALPHABOOL},
    // An error code converts to nothing else, and nothing converts to it.
    {"ERROR to I4", [] { return Bits(VT_ERROR, 5); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"ERROR to text", [] { return Bits(VT_ERROR, 5); }, VT_BSTR, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"ERROR to EMPTY", [] { return Bits(VT_ERROR, 5); }, VT_EMPTY, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"ERROR to NULL", [] { return Bits(VT_ERROR, 5); }, VT_NULL, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"ERROR to ERROR", [] { return Bits(VT_ERROR, 5); }, VT_ERROR, S_OK, 0, nullptr},
    {"I4 to ERROR", [] { return I4(5); }, VT_ERROR, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"EMPTY to ERROR", [] { return Of(VT_EMPTY); }, VT_ERROR, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"text to ERROR", [] { return Str(u"42"); }, VT_ERROR, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"NULL to EMPTY", [] { return Of(VT_NULL); }, VT_EMPTY, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"I4 to EMPTY", [] { return I4(5); }, VT_EMPTY, S_OK, 0, nullptr},
    {"EMPTY to NULL", [] { return Of(VT_EMPTY); }, VT_NULL, S_OK, 0, nullptr},
    {"I4 to VARIANT", [] { return I4(5); }, VT_VARIANT, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"I4 to BYREF I4", [] { return I4(5); }, VT_BYREF | VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"I4 to an unknown type", [] { return I4(5); }, 0x0FFF, DISP_E_BADVARTYPE, 0, nullptr},
    // Same-width integers keep their bits.
    {"UI4 max to I4", [] { return Bits(VT_UI4, 0xFFFFFFFF); }, VT_I4, S_OK, -1, nullptr},
    {"UI1 200 to I1", [] { return Bits(VT_UI1, 200); }, VT_I1, S_OK, -56, nullptr},
    {"UINT max to I4", [] { return Bits(VT_UINT, 0xFFFFFFFF); }, VT_I4, S_OK, -1, nullptr},
    // Reals: ties to even at the limits, infinities overflow, no negative zero in text.
    {"R8 2147483647.5 to I4 overflow", [] { return R8(2147483647.5); }, VT_I4, DISP_E_OVERFLOW, 0, nullptr},
    {"R8 -2147483648.5 to I4", [] { return R8(-2147483648.5); }, VT_I4, S_OK, INT32_MIN, nullptr},
    {"R8 -0.4 to UI1", [] { return R8(-0.4); }, VT_UI1, S_OK, 0, nullptr},
    {"R8 -0.6 to UI1 overflow", [] { return R8(-0.6); }, VT_UI1, DISP_E_OVERFLOW, 0, nullptr},
    {"R8 1e39 to R4 overflow", [] { return R8(1e39); }, VT_R4, DISP_E_OVERFLOW, 0, nullptr},
    {"R8 infinity to R4 overflow", [] { return R8(HUGE_VAL); }, VT_R4, DISP_E_OVERFLOW, 0, nullptr},
    {"R8 minus infinity to R4 overflow", [] { return R8(-HUGE_VAL); }, VT_R4, DISP_E_OVERFLOW, 0, nullptr},
    {"R8 minus zero to text", [] { return R8(-0.0); }, VT_BSTR, S_OK, 0, u"0"},
    {"R4 minus zero to text", [] { return R4(-0.0f); }, VT_BSTR, S_OK, 0, u"0"},
    {"R4 to text", [] { return R4(16777216.f); }, VT_BSTR, S_OK, 0, u"1.677722E+07"},
    {"R8 to text 15 digits", [] { return R8(123456789012345678.0); }, VT_BSTR, S_OK, 0, u"1.23456789012346E+17"},
    {"R8 small to text", [] { return R8(-1.5e-7); }, VT_BSTR, S_OK, 0, u"-1.5E-07"},
    {"R8 to CY rounds to four places", [] { return R8(1.23456); }, VT_CY, S_OK, 12346, nullptr},
    {"R8 too large for CY", [] { return R8(9.3e14); }, VT_CY, DISP_E_OVERFLOW, 0, nullptr},
    // Currency: exact text, rounding half to even to integers.
    {"CY to text exact", [] { return Cy(922337203685477580); }, VT_BSTR, S_OK, 0, u"92233720368547.758"},
    {"CY min to text", [] { return Cy(INT64_MIN); }, VT_BSTR, S_OK, 0, u"-922337203685477.5808"},
    {"CY negative half to text", [] { return Cy(-5000); }, VT_BSTR, S_OK, 0, u"-0.5"},
    {"CY whole to text", [] { return Cy(1000000); }, VT_BSTR, S_OK, 0, u"100"},
    {"CY 2.5 to I4", [] { return Cy(25000); }, VT_I4, S_OK, 2, nullptr},
    {"CY 3.5 to I4", [] { return Cy(35000); }, VT_I4, S_OK, 4, nullptr},
    {"CY -2.5 to I4", [] { return Cy(-25000); }, VT_I4, S_OK, -2, nullptr},
    {"CY -3.5001 to I4", [] { return Cy(-35001); }, VT_I4, S_OK, -4, nullptr},
    {"CY large just over half to I8", [] { return Cy(9223372036854775001); }, VT_I8, S_OK, 922337203685478, nullptr},
    {"CY large just under half to I8", [] { return Cy(9223372036854774999); }, VT_I8, S_OK, 922337203685477, nullptr},
    {"CY too large for I4", [] { return Cy(21474836480000); }, VT_I4, DISP_E_OVERFLOW, 0, nullptr},
    // (The very last whole amount is left out: the reference refuses it.)
    {"I8 large currency exact", [] { return Bits(VT_I8, 922337203685476); }, VT_CY, S_OK, 9223372036854760000, nullptr},
    {"I8 beyond currency", [] { return Bits(VT_I8, 922337203685478); }, VT_CY, DISP_E_OVERFLOW, 0, nullptr},
    {"I8 negative currency exact", [] { return Bits(VT_I8, -922337203685476); }, VT_CY, S_OK, -9223372036854760000,
     nullptr},
    {"UI8 beyond currency", [] { return Bits(VT_UI8, -1); }, VT_CY, DISP_E_OVERFLOW, 0, nullptr},
    {"text integer to CY", [] { return Str(u"922337203685477"); }, VT_CY, S_OK, 9223372036854770000, nullptr},
    // Reals from 2^53 to 2^63 are whole numbers: they convert exactly, on both sides of zero.
    {"R8 2^53 to I8", [] { return R8(9007199254740992.0); }, VT_I8, S_OK, 9007199254740992, nullptr},
    {"R8 -2^53 to I8", [] { return R8(-9007199254740992.0); }, VT_I8, S_OK, -9007199254740992, nullptr},
    {"R8 -(2^53+2) to I8", [] { return R8(-9007199254740994.0); }, VT_I8, S_OK, -9007199254740994, nullptr},
    {"R8 1e18 to I8", [] { return R8(1e18); }, VT_I8, S_OK, 1000000000000000000, nullptr},
    {"R8 -1e18 to I8", [] { return R8(-1e18); }, VT_I8, S_OK, -1000000000000000000, nullptr},
    {"R8 -2^62 to I8", [] { return R8(-4611686018427387904.0); }, VT_I8, S_OK, -4611686018427387904, nullptr},
    {"R8 -2^63 to I8 overflow", [] { return R8(-9223372036854775808.0); }, VT_I8, DISP_E_OVERFLOW, 0, nullptr},
    {"R8 2^63 to I8 overflow", [] { return R8(9223372036854775808.0); }, VT_I8, DISP_E_OVERFLOW, 0, nullptr},
    {"R8 2^63 to UI8", [] { return R8(9223372036854775808.0); }, VT_UI8, S_OK, INT64_MIN, nullptr},
    {"R8 -2^53 to UI8 overflow", [] { return R8(-9007199254740992.0); }, VT_UI8, DISP_E_OVERFLOW, 0, nullptr},
    {"R8 -2^53 to text", [] { return R8(-9007199254740992.0); }, VT_BSTR, S_OK, 0, u"-9.00719925474099E+15"},
    // Currency limits.
    {"CY max to I8", [] { return Cy(INT64_MAX); }, VT_I8, S_OK, 922337203685478, nullptr},
    {"CY min to I8", [] { return Cy(INT64_MIN); }, VT_I8, S_OK, -922337203685478, nullptr},
    {"CY max to text", [] { return Cy(INT64_MAX); }, VT_BSTR, S_OK, 0, u"922337203685477.5807"},
    {"CY min to I4 overflow", [] { return Cy(INT64_MIN); }, VT_I4, DISP_E_OVERFLOW, 0, nullptr},
    {"R8 -9.3e14 to CY overflow", [] { return R8(-9.3e14); }, VT_CY, DISP_E_OVERFLOW, 0, nullptr},
    {"R8 -9.2e14 to CY", [] { return R8(-9.2e14); }, VT_CY, S_OK, -9200000000000000000, nullptr},
    {"I8 negative beyond currency", [] { return Bits(VT_I8, -922337203685478); }, VT_CY, DISP_E_OVERFLOW, 0,
     nullptr},
    // Text: blanks of every kind around a number, exponents, limits.
    {"text with line breaks to I4", [] { return Str(u"\n5\r\n"); }, VT_I4, S_OK, 5, nullptr},
    {"text with vertical blanks to I4", [] { return Str(u"\v\f5"); }, VT_I4, S_OK, 5, nullptr},
    {"text with no-break space to I4", [] { return Str(u"\u00A05"); }, VT_I4, S_OK, 5, nullptr},
    {"text True with blanks to BOOL", [] { return Str(u" True "); }, VT_BOOL, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"text TRUE to BOOL", [] { return Str(u"TRUE"); }, VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
    {"text number to BOOL", [] { return Str(u"1.5"); }, VT_BOOL, S_OK, VARIANT_TRUE, nullptr},
    {"text many leading zeros to I4",
     [] { return Str(u"00000000000000000000000000000000000000000000000000000000000000001"); }, VT_I4, S_OK, 1, nullptr},
    {"text exponent to I4", [] { return Str(u"1e3"); }, VT_I4, S_OK, 1000, nullptr},
    {"text 2.5 to I4 rounds to even", [] { return Str(u"2.5"); }, VT_I4, S_OK, 2, nullptr},
    {"text minus zero to UI4", [] { return Str(u"-0"); }, VT_UI4, S_OK, 0, nullptr},
    {"text -1 to UI4 overflow", [] { return Str(u"-1"); }, VT_UI4, DISP_E_OVERFLOW, 0, nullptr},
    {"text I4 min", [] { return Str(u"-2147483648"); }, VT_I4, S_OK, INT32_MIN, nullptr},
    {"text below I8 min", [] { return Str(u"-9223372036854775809"); }, VT_I8, DISP_E_OVERFLOW, 0, nullptr},
    {"text I8 min", [] { return Str(u"-9223372036854775808"); }, VT_I8, S_OK, INT64_MIN, nullptr},
    {"text UI8 max", [] { return Str(u"18446744073709551615"); }, VT_UI8, S_OK, -1, nullptr},
    {"text above UI8 max", [] { return Str(u"18446744073709551616"); }, VT_UI8, DISP_E_OVERFLOW, 0, nullptr},
    {"text huge to R8 overflow", [] { return Str(u"1e400"); }, VT_R8, DISP_E_OVERFLOW, 0, nullptr},
    {"text dangling exponent", [] { return Str(u"1e"); }, VT_R8, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"text two numbers", [] { return Str(u"1 2"); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"text sign alone", [] { return Str(u"+"); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
    {"blank text to I4", [] { return Str(u"   "); }, VT_I4, DISP_E_TYPEMISMATCH, 0, nullptr},
};

class VariantChange : public testing::TestWithParam<ChangeCase> {};

TEST_P(VariantChange, AgreesWithTheTable) {
  const ChangeCase& c = GetParam();
  // The test owns src, and also what the conversion puts in dst; both are cleared at the end,
  // whichever branch ran.
  VARIANT src = c.make();
  VARIANT dst;
  // Makes dst VT_EMPTY, which gives the conversion a valid destination and the failure branch a
  // known type to find again.
  VariantInit(&dst);
  HRESULT hr = VariantChangeType(&dst, &src, c.flags, c.to);
  EXPECT_EQ(static_cast<uint32_t>(hr), static_cast<uint32_t>(c.hr));
  if (SUCCEEDED(hr)) {
    EXPECT_EQ(dst.vt, c.to);
    // Each type has its own union field, so a row with a new target type needs a case here for its
    // value to be compared.
    switch (c.to) {
      case VT_I2: EXPECT_EQ(dst.iVal, c.asInt); break;
      case VT_I4: EXPECT_EQ(dst.lVal, c.asInt); break;
      case VT_BOOL: EXPECT_EQ(dst.boolVal, c.asInt); break;
      case VT_UI1: EXPECT_EQ(dst.bVal, c.asInt); break;
      // The cast keeps the low 32 bits, so an expected value can be written as 0xFFFFFFFB or as
      // -5.
      case VT_UI4: EXPECT_EQ(dst.ulVal, static_cast<ULONG>(c.asInt)); break;
      case VT_UI8: EXPECT_EQ(dst.ullVal, static_cast<ULONGLONG>(c.asInt)); break;
      case VT_I1: EXPECT_EQ(dst.cVal, c.asInt); break;
      case VT_UI2: EXPECT_EQ(dst.uiVal, c.asInt); break;
      case VT_I8: EXPECT_EQ(dst.llVal, c.asInt); break;
      case VT_CY: EXPECT_EQ(dst.cyVal.int64, c.asInt); break;
      case VT_BSTR: EXPECT_EQ(Text(dst.bstrVal), c.asText); break;
      // Rows that succeed as EMPTY, NULL or ERROR come here: their type was checked above and no
      // value is compared.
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
                           // GoogleTest wants parameter names made of letters, digits and
                           // underscores, each used once. Other characters turn into underscores,
                           // so "I4 to I2" becomes I4_to_I2, and two row names must still differ
                           // after that.
                           std::string n;
                           for (const char* p = info.param.name; *p; ++p)
                             n += (std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           return n;
                         });

TEST(ComBase, ChangeTypeInPlaceAndByReference) {
  // Source and destination are the same VARIANT here, so the text has to be read before it is
  // replaced.
  VARIANT v = Str(u"123");
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_I4), S_OK);  // the BSTR is released, not leaked
  EXPECT_EQ(v.vt, VT_I4);
  EXPECT_EQ(v.lVal, 123);

  LONG target = 99;
  VARIANT ref;
  VariantInit(&ref);
  // The VARIANT points at target and does not own it, so ref needs no clearing, and target has to
  // outlive each use.
  ref.vt = VT_BYREF | VT_I4;
  ref.plVal = &target;
  VARIANT out;
  VariantInit(&out);
  // Reads through the pointer: the text comes from target's 99, and ref stays by reference for the
  // calls after this one.
  ASSERT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
  EXPECT_EQ(Text(out.bstrVal), u"99");
  VariantClear(&out);

  // This gives out a plain VT_I4 with the value itself; the by-reference flag is gone, so out no
  // longer depends on target.
  ASSERT_EQ(VariantCopyInd(&out, &ref), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 99);

  // A by-reference VARIANT whose value is itself by reference (a script's variable passed on).
  VARIANT outer;
  VariantInit(&outer);
  outer.vt = VT_BYREF | VT_VARIANT;
  outer.pvarVal = &ref;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &outer, 0, VT_I4), S_OK);
  EXPECT_EQ(out.vt, VT_I4);
  EXPECT_EQ(out.lVal, 99);
  VariantClear(&out);

  // A by-reference VARIANT holding a type nobody knows is refused, not read as zero.
  VARIANT unknown = Bits(0x0FFF, 42);
  // The type of outer stays and just its pointer changes. As out was cleared before this, the
  // VT_EMPTY check below shows that the refusal wrote nothing to it.
  outer.pvarVal = &unknown;
  EXPECT_EQ(VariantChangeType(&out, &outer, 0, VT_I4), DISP_E_BADVARTYPE);
  EXPECT_EQ(out.vt, VT_EMPTY);
  EXPECT_EQ(VariantChangeType(&out, &outer, 0, VT_BSTR), DISP_E_BADVARTYPE);
  EXPECT_EQ(VariantCopyInd(&out, &outer), DISP_E_BADVARTYPE);
}

TEST(ComBase, CopyDuplicatesTextAndClearFreesIt) {
  VARIANT a = Str(u"x\0y");
  a.bstrVal[1] = 0;
  VARIANT b;
  VariantInit(&b);
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  EXPECT_NE(a.bstrVal, b.bstrVal);
  EXPECT_EQ(Text(b.bstrVal), Text(a.bstrVal));
  // Each VARIANT frees its own string. Clearing also sets the type to VT_EMPTY, so a second clear
  // would find nothing to free.
  EXPECT_EQ(VariantClear(&a), S_OK);
  EXPECT_EQ(a.vt, VT_EMPTY);
  EXPECT_EQ(VariantClear(&b), S_OK);

  VARIANT bad;
  VariantInit(&bad);
  bad.vt = 0x0FFF;
  // VariantClear cannot know what an unknown type owns, so it refuses the type and reports it.
  EXPECT_EQ(VariantClear(&bad), DISP_E_BADVARTYPE);
}

}  // namespace
