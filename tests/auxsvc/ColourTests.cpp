/*
 * Checks colour objects through their COM interface: conversion between models, clamping,
 * equality, and parsing and writing of text. A small wrapper creates one object per test colour
 * and turns its out-parameters into values that can be compared. The tests set a colour in one
 * model and read it back in another, or parse a text and compare both the HRESULT and the text
 * written afterwards. S_FALSE needs care, as it accompanies some changes that took effect as well
 * as input that was refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "auxsvc/colour/ColorValue.h"
#include "platform/Desktop.h"
#include "platform/LocaleText.h"

using namespace qk::auxsvc;

namespace {

// Owns the one reference CreateColor hands out and releases it at the end of the scope. If
// creation fails, the expectation reports it and c stays null.
struct Colour {
  IColorValue* c = nullptr;
  explicit Colour(LONG kind = 0) { EXPECT_EQ(CreateColor(kind, &c), S_OK); }
  ~Colour() {
    if (c) c->Release();
  }
  IColorValue* operator->() { return c; }
  // Narrows each UTF-16 unit to a char, which is enough for the ASCII texts compared here.
  std::string Text() {
    BSTR t = nullptr;
    c->get_Text(&t);
    std::string s;
    for (uint32_t i = 0; i < SysStringLen(t); ++i) s += static_cast<char>(t[i]);
    SysFreeString(t);
    return s;
  }
  HRESULT Parse(const char16_t* text) {
    BSTR b = qk::AllocBstr(text);
    HRESULT hr = c->put_Text(b);
    SysFreeString(b);
    return hr;
  }
  // Returns the four stored numbers unconverted; what they mean depends on the current kind.
  std::vector<float> Components() {
    float v[4];
    c->GetComponents(&v[0], &v[1], &v[2], &v[3]);
    return {v[0], v[1], v[2], v[3]};
  }
  LONG Kind() {
    // 99 shows up in a comparison if get_Kind writes nothing.
    LONG k = 99;
    c->get_Kind(&k);
    return k;
  }
};

}  // namespace

TEST(Colour, ConversionEdgeCases) {
  Colour grey;
  grey->SetRGB(0.5f, 0.5f, 0.5f);
  float a, b, c, d;
  grey->GetHSL(&a, &b, &c);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  // HSL lightness is a percentage, while RGB, CMYK and grey run from 0 to 1.
  EXPECT_EQ(c, 50);
  grey->GetCMYK(&a, &b, &c, &d);
  EXPECT_EQ(d, 0.5f);
  grey->GetGray(&a);
  EXPECT_NEAR(a, 0.5f, 1e-6);

  Colour g;
  g->SetGray(0.2f);
  // A change of kind converts the value: grey 0.2 becomes black 1 - 0.2 = 0.8. It returns S_FALSE,
  // and S_OK when the kind is already right. The unknown kind 7 also gives S_FALSE but changes
  // nothing.
  EXPECT_EQ(g->put_Kind(kColorCMYK), S_FALSE);
  EXPECT_EQ(g.Kind(), kColorCMYK);
  EXPECT_EQ(g.Components(), (std::vector<float>{0, 0, 0, 0.8f}));
  EXPECT_EQ(g->put_Kind(kColorCMYK), S_OK);
  EXPECT_EQ(g->put_Kind(7), S_FALSE);
  EXPECT_EQ(g.Kind(), kColorCMYK);

  Colour h;
  // Out-of-range values are clamped, and the hue is not wrapped: 400 becomes 360, not 40.
  h->SetHSL(400, 150, -5);
  EXPECT_EQ(h.Components(), (std::vector<float>{360, 100, 0, 0}));
  h->GetRGB(&a, &b, &c);
  EXPECT_EQ(a + b + c, 0);

  Colour r;
  // Red is the low byte: 0x00FF8000 is red 0, green 0x80 = 128 and blue 255. Reading it back sets
  // the top byte to FF.
  r->put_RGBValue(0x00FF8000u);
  r->GetRGB(&a, &b, &c);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 128.0f / 255);
  EXPECT_EQ(c, 1);
  ULONG ref = 0;
  r->get_RGBValue(&ref);
  EXPECT_EQ(ref, 0xFFFF8000u);

  Colour k;
  // Black is added to each ink and the sum capped at 1: red is 1 - min(1, 0.5 + 0.75) = 0, green 1
  // - 0.75 = 0.25. Multiplying would give red 0.125.
  k->SetCMYK(0.5f, 0, 0, 0.75f);
  k->GetRGB(&a, &b, &c);
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0.25f);
  EXPECT_EQ(c, 0.25f);

  Colour white;
  white->SetRGB(1, 1, 1);
  white->GetLab(&a, &b, &c);
  EXPECT_EQ(a, 100);
  EXPECT_NEAR(b, 0, 0.005);
  EXPECT_NEAR(c, 0, 0.005);

  EXPECT_EQ(grey->GetRGB(nullptr, nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(grey->get_IsSpecial(nullptr), E_INVALIDARG);
}

TEST(Colour, NanComponentsTakeTheLowerBound) {
  Colour c;
  // A stored NaN would compare unequal even to itself, so it has to be replaced before IsEqual can
  // work.
  c->SetRGB(NAN, 0.5f, NAN);
  EXPECT_EQ(c.Components(), (std::vector<float>{0, 0.5f, 0, 0}));
  Colour same;
  same->SetRGB(0, 0.5f, 0);
  VARIANT_BOOL eq = 0;
  c->IsEqual(same.c, &eq);
  EXPECT_EQ(eq, VARIANT_TRUE);
}

TEST(Colour, CreationKindsAndEquality) {
  IColorValue* none = nullptr;
  EXPECT_EQ(CreateColor(kColorLab, &none), E_INVALIDARG);
  EXPECT_EQ(CreateColor(-4, &none), E_INVALIDARG);
  Colour n1(kColorNone), n2(kColorNone), autoColour(kColorAuto);
  VARIANT_BOOL eq = 0;
  n1->IsEqual(n2.c, &eq);
  EXPECT_EQ(eq, VARIANT_TRUE);
  n1->IsEqual(autoColour.c, &eq);
  EXPECT_EQ(eq, VARIANT_FALSE);
  n1->IsEqual(nullptr, &eq);
  EXPECT_EQ(eq, VARIANT_FALSE);
  ULONG ref = 0;
  n1->get_RGBValue(&ref);
  EXPECT_EQ(ref, 0xFF000000u);
  // Another object handed over as a colour is refused, never read.
  EXPECT_EQ(n1->CopyFrom(reinterpret_cast<IColorValue*>(static_cast<IUnknown*>(nullptr))), E_INVALIDARG);
}

TEST(Colour, TextFormsRoundTrip) {
  struct Case {
    const char16_t* text;
    HRESULT hr;
    const char* after;  // serialised text afterwards
  };
  // Short hex digits are doubled, so 8 becomes 0x88 = 136, and 136/255 is written as 0.533. A
  // leading alpha digit or pair is dropped. A missing closing bracket is accepted, a missing
  // component is not. "A" and "-" return S_FALSE although they do change the kind.
  const Case cases[] = {
      {u"RGB(1,0.5,0)", S_OK, "RGB(1,0.5,0)"},
      {u"#F80", S_OK, "RGB(1,0.533,0)"},
      {u"#0F80", S_OK, "RGB(1,0.533,0)"},
      {u"#80FF0000", S_OK, "RGB(1,0,0)"},
      {u"#12345", S_FALSE, "RGB(0,0,0)"},
      {u"#12", S_FALSE, "RGB(0,0,0)"},
      {u"#", S_FALSE, "RGB(0,0,0)"},
      {u"rgb(255, 0, 0)", S_OK, "RGB(1,0,0)"},
      {u"RGBD(255,128,0)", S_OK, "RGB(1,0.502,0)"},
      {u"CMY(0.1;0.2 0.3)", S_OK, "CMYK(0.1,0.2,0.3,0)"},
      {u"hsl(400,10,20", S_OK, "HSL(360,10,20)"},
      {u"G(0.25)", S_OK, "Gray(0.25)"},
      {u"LAB(50,-200,20)", S_OK, "LAB(50,-128,20)"},
      {u"RGB(1,0)", S_FALSE, "RGB(0,0,0)"},
      {u"RGB(1e5,0,0)", S_FALSE, "RGB(0,0,0)"},
      {u"Gray(1e5)", S_OK, "Gray(1)"},
      {u"Auto", S_FALSE, "RGB(0,0,0)"},
      {u"XYZ(1,2,3)", S_FALSE, "RGB(0,0,0)"},
      {u"Ab", S_FALSE, "RGB(0,0,0)"},
      {u"A", S_FALSE, "A"},
      {u"-", S_FALSE, "N"},
      {u"RGB(1.2.3,0,0)", S_FALSE, "RGB(0,0,0)"},
  };
  for (const Case& c : cases) {
    // A new black colour per case, so refused text shows as RGB(0,0,0) and not as the previous
    // case's value.
    Colour colour;
    EXPECT_EQ(colour.Parse(c.text), c.hr) << c.after;
    EXPECT_EQ(colour.Text(), c.after);
  }
  Colour lab;
  lab->SetLab(100, -0.0f, 0);
  // Negative zero passes the clamp and keeps its sign in the text.
  EXPECT_EQ(lab.Text(), "LAB(100,-0,0)");
  Colour a(kColorAuto);
  EXPECT_EQ(a.Parse(u"a"), S_OK);  // already Auto
}

TEST(Colour, SystemColourNames) {
  Colour c;
  EXPECT_EQ(c.Parse(u"syscl(window)"), S_OK);
  ULONG ref = 0;
  c->get_RGBValue(&ref);
  // The mask removes the FF in the top byte before the comparison with the plain system colour.
  EXPECT_EQ(ref & 0xFFFFFF, qk::platform::SystemColor(5));
  EXPECT_EQ(c.Parse(u"SYSCL(3dface)"), S_OK);
  c->get_RGBValue(&ref);
  EXPECT_EQ(ref & 0xFFFFFF, qk::platform::SystemColor(15));
  // Letters outside ASCII go through the system's upper-casing: whatever it folds onto ASCII matches.
  const HRESULT dotless = c.Parse(u"syscl(w\u0131ndow)");
  EXPECT_EQ(dotless, qk::platform::UpperCaseChar(u'\u0131') == u'I' ? S_OK : S_FALSE);
  Colour d;
  // A space before the name is not skipped, and a refused name leaves the colour as it was.
  EXPECT_EQ(d.Parse(u"syscl( window)"), S_FALSE);
  EXPECT_EQ(d.Parse(u"syscl()"), S_FALSE);
  EXPECT_EQ(d.Parse(u"syscl(nosuch)"), S_FALSE);
  EXPECT_EQ(d.Text(), "RGB(0,0,0)");
}
