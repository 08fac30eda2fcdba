/*
 * Turns a ColorValue into text and back. FormatColorSpec writes the compact form that get_Text
 * returns and ParseColorText reads again; FormatColorText writes a rounded display form with a
 * colon, which the parser does not accept. ParseColorText branches on the shape of the text
 * (single letter, '#', or a word before a parenthesis) and writes to the colour through its
 * setters once the text has been understood.
 */
#include <charconv>
#include <cmath>

#include "auxsvc/colour/ColorValue.h"
#include "platform/Desktop.h"
#include "platform/LocaleText.h"
#include "qkcrt/QKParse.h"
#include "qkcrt/QKString.h"

namespace qk::auxsvc {

namespace {

// An upper-case name with the index handed to platform::SystemColor.
struct SystemColorName {
  const char* name;
  int index;
};

// Searched in this order; the first and third rows hold the same name, so the third is never reached.
const SystemColorName kSystemColors[] = {
    {"3DFACE", 15},           {"3DDKSHADOW", 21},   {"3DFACE", 15},        {"3DHIGHLIGHT", 20},
    {"3DLIGHT", 22},          {"3DSHADOW", 16},     {"ACTIVEBORDER", 10},  {"ACTIVECAPTION", 2},
    {"APPWORKSPACE", 12},     {"BACKGROUND", 1},    {"BTNTEXT", 18},       {"CAPTIONTEXT", 9},
    {"GRAYTEXT", 17},         {"HIGHLIGHT", 13},    {"HIGHLIGHTTEXT", 14}, {"INACTIVEBORDER", 11},
    {"INACTIVECAPTION", 3},   {"INACTIVECAPTIONTEXT", 19},                 {"INFOBK", 24},
    {"INFOTEXT", 23},         {"MENU", 4},          {"MENUTEXT", 7},       {"SCROLLBAR", 0},
    {"WINDOW", 5},            {"WINDOWFRAME", 6},   {"WINDOWTEXT", 8},
};
static_assert(sizeof(kSystemColors) / sizeof(kSystemColors[0]) == 26);

// "%.3f" without the C runtime: correctly rounded (ties to even on exact binary ties) and locale-free, then
// trailing zeros and a trailing '.' dropped (1.000 -> 1, -0.000 -> -0).
bool AppendNumber(QKString& out, float value) {
  // The largest float has 39 integer digits; with a sign, the point and three decimals that makes
  // 44 characters, so 64 are enough.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<double>(value), std::chars_format::fixed, 3);
  if (result.ec != std::errc()) return false;
  char* end = result.ptr;
  const char* dot = nullptr;
  for (char* p = buffer; p < end; ++p)
    if (*p == '.') dot = p;
  // The loop stops at the point, so zeros of the integer part survive: 100.000 becomes "100." and
  // then "100", 0.500 becomes "0.5". Infinity and NaN are written without a point and are not
  // trimmed.
  if (dot) {
    while (end - 1 > buffer && end[-1] == '0') --end;
    if (end - 1 > buffer && end[-1] == '.') --end;
  }
  char16_t wide[64];
  int n = 0;
  for (char* p = buffer; p < end; ++p) wide[n++] = static_cast<char16_t>(*p);
  return out.Append(wide, n);
}

// Widens byte by byte, which is right for ASCII only, and takes at most 31 characters; the
// literals passed here are far shorter.
bool AppendAscii(QKString& out, const char* text) {
  char16_t wide[32];
  int n = 0;
  while (text[n] && n < 31) wide[n] = static_cast<char16_t>(text[n]), ++n;
  return out.Append(wide, n);
}

// Halves go away from zero on both sides: 2.5 gives 3 and -2.5 gives -3. A plain floor(v + 0.5)
// would turn -2.5 into -2.
int RoundAway(double v) { return static_cast<int>(v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5)); }

char16_t UpperAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool IsLetter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Only the text is upper-cased, so name must be given in capitals. Both must end together, which
// keeps "RGB" from matching "RGBD".
bool LettersAre(const char16_t* text, uint32_t n, const char* name) {
  uint32_t i = 0;
  for (; i < n && name[i]; ++i)
    if (UpperAscii(text[i]) != static_cast<char16_t>(name[i])) return false;
  return i == n && name[i] == 0;
}

// Takes what follows the opening parenthesis. One closing parenthesis is dropped if present; the
// rest must equal a table name in full, with no trimming of spaces.
HRESULT ParseSystemColor(ColorValue& colour, const char16_t* name, uint32_t n) {
  if (n > 0 && name[n - 1] == u')') --n;
  if (n == 0) return S_FALSE;
  for (const SystemColorName& row : kSystemColors) {
    uint32_t i = 0;
    for (; i < n && row.name[i]; ++i) {
      char16_t c = name[i];
      // ASCII is folded directly and the platform is asked only about other characters; one of
      // those can match only if its capital is an ASCII character.
      c = c < 0x80 ? UpperAscii(c) : platform::UpperCaseChar(c);
      if (c != static_cast<char16_t>(row.name[i])) break;
    }
    // The result is stored as a plain RGB colour; the link to the system colour's name is not
    // kept.
    if (i == n && row.name[i] == 0) return colour.put_RGBValue(platform::SystemColor(row.index));
  }
  return S_FALSE;
}

}  // namespace

// Special kinds become one letter. The others become a head and the raw components in the model's
// own units, so HSL hue stays 0 to 360 while RGB stays 0 to 1. A kind outside the list leaves out
// empty and gives S_FALSE.
HRESULT FormatColorSpec(const ColorValue& colour, QKString& out) {
  out.Clear();
  const float* c = colour.Components();
  const char* head = nullptr;
  int n = 0;
  switch (colour.Kind()) {
    case kColorAuto: return AppendAscii(out, "A") ? S_OK : E_OUTOFMEMORY;
    case kColorDefault: return AppendAscii(out, "D") ? S_OK : E_OUTOFMEMORY;
    case kColorNone: return AppendAscii(out, "N") ? S_OK : E_OUTOFMEMORY;
    case kColorRGB: head = "RGB(", n = 3; break;
    case kColorCMYK: head = "CMYK(", n = 4; break;
    case kColorGray: head = "Gray(", n = 1; break;
    case kColorLab: head = "LAB(", n = 3; break;
    case kColorHSL: head = "HSL(", n = 3; break;
    case kColorHSV: head = "HSV(", n = 3; break;
    default: return S_FALSE;
  }
  bool ok = AppendAscii(out, head);
  // The first failed append stops the loop, and the check below clears out, so a caller does not
  // receive half a text.
  for (int i = 0; i < n && ok; ++i) {
    if (i > 0) ok = AppendAscii(out, ",");
    if (ok) ok = AppendNumber(out, c[i]);
  }
  if (ok) ok = AppendAscii(out, ")");
  if (!ok) {
    out.Clear();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

// Scales for reading: RGB and Gray to 0..255, CMYK to percent, while Lab, HSL and HSV already have
// display units. An RGB component of 0.5 is 127.5 and shows as 128.
HRESULT FormatColorText(const ColorValue& colour, QKString& out) {
  out.Clear();
  const float* c = colour.Components();
  bool ok = true;
  switch (colour.Kind()) {
    case kColorAuto: ok = AppendAscii(out, "Auto"); break;
    case kColorDefault: ok = AppendAscii(out, "Default"); break;
    case kColorNone: ok = AppendAscii(out, "None"); break;
    case kColorRGB:
      ok = out.Format(u"RGB: %d, %d, %d", RoundAway(c[0] * 255.0), RoundAway(c[1] * 255.0), RoundAway(c[2] * 255.0));
      break;
    case kColorCMYK:
      ok = out.Format(u"CMYK: %d, %d, %d, %d", RoundAway(c[0] * 100.0), RoundAway(c[1] * 100.0),
                      RoundAway(c[2] * 100.0), RoundAway(c[3] * 100.0));
      break;
    case kColorGray: ok = out.Format(u"Gray: %d", RoundAway(c[0] * 255.0)); break;
    case kColorLab: ok = out.Format(u"Lab: %d, %d, %d", RoundAway(c[0]), RoundAway(c[1]), RoundAway(c[2])); break;
    case kColorHSL: ok = out.Format(u"HSL: %d, %d, %d", RoundAway(c[0]), RoundAway(c[1]), RoundAway(c[2])); break;
    case kColorHSV: ok = out.Format(u"HSV: %d, %d, %d", RoundAway(c[0]), RoundAway(c[1]), RoundAway(c[2])); break;
    default: break;
  }
  if (!ok) {
    out.Clear();
    return E_OUTOFMEMORY;
  }
  // No case matched if the text is still empty, as each handled kind writes something.
  return out.IsEmpty() ? S_FALSE : S_OK;
}

// The length is passed in, so the text needs no terminating zero; each index below is checked
// against it before the character is read.
HRESULT ParseColorText(ColorValue& colour, const char16_t* text, uint32_t length) {
  if (!text || length == 0) return S_FALSE;
  if (length == 1) {
    switch (text[0]) {
      case u'A': case u'a': return colour.put_Kind(kColorAuto);
      case u'D': case u'd': return colour.put_Kind(kColorDefault);
      case u'N': case u'n': case u'-': return colour.put_Kind(kColorNone);
      default: return S_FALSE;
    }
  }
  // Two or three characters are too few for the remaining forms; the shortest have four, such as
  // "#F80" or "G(0)".
  if (length <= 3) return S_FALSE;
  if (text[0] == u'#') {
    uint32_t digits = 0;
    const uint32_t value = ParseHex(text + 1, length - 1, &digits);
    // Three or four digits are read as one digit per channel, six or more as two; five fit neither
    // pattern.
    if (digits < 3 || digits == 5) return S_FALSE;
    ULONG rgb;
    // Times 17 doubles a hex digit (8 becomes 0x88). "#F80" gives red 255, green 136, blue 0,
    // packed with red lowest as 0x0088FF. A leading alpha digit or pair is masked away.
    if (digits <= 4)
      rgb = ((value >> 8 & 0xF) * 17) | ((value >> 4 & 0xF) * 17) << 8 | ((value & 0xF) * 17) << 16;
    else
      rgb = (value >> 16 & 0xFF) | (value >> 8 & 0xFF) << 8 | (value & 0xFF) << 16;
    colour.put_RGBValue(rgb);
    return S_OK;
  }
  uint32_t letters = 0;
  while (letters < length && IsLetter(text[letters])) ++letters;
  if (letters == 0 || letters >= length || text[letters] != u'(') return S_FALSE;
  // One accepted head: how many numbers must follow, and whether they are given as 0..255 (bytes)
  // instead of in the model's own range.
  struct Form {
    const char* letters;
    int32_t kind;
    int values;
    bool bytes;
  };
  static const Form kForms[] = {
      {"RGB", kColorRGB, 3, false}, {"RGBD", kColorRGB, 3, true}, {"CMY", kColorCMYK, 3, false},
      {"CMYK", kColorCMYK, 4, false}, {"G", kColorGray, 1, false}, {"GRAY", kColorGray, 1, false},
      {"LAB", kColorLab, 3, false}, {"HSL", kColorHSL, 3, false}, {"HSV", kColorHSV, 3, false},
  };
  const Form* form = nullptr;
  // The heads are all different and LettersAre compares whole words, so at most one row can match
  // and the loop needs no break.
  for (const Form& f : kForms)
    if (LettersAre(text, letters, f.letters)) form = &f;
  if (!form) {
    // An unlisted five-letter word introduces a system colour. The offset 6 skips the word and its
    // parenthesis; length is at least 6 here, so the subtraction cannot wrap.
    if (letters == 5) return ParseSystemColor(colour, text + 6, length - 6);
    return S_FALSE;
  }
  double values[4] = {0, 0, 0, 0};
  uint32_t i = letters + 1;
  // Separators before a value may be any run of commas, semicolons and spaces, so "RGB(1;0.5 0)"
  // reads like "RGB(1,0.5,0)". Text after the last needed value is not examined.
  for (int v = 0; v < form->values; ++v) {
    while (i < length && (text[i] == u',' || text[i] == u';' || text[i] == u' ')) ++i;
    const uint32_t start = i;
    while (i < length && (text[i] == u'-' || text[i] == u'.' || (text[i] >= u'0' && text[i] <= u'9'))) ++i;
    if (i == start) return S_FALSE;
    int end = 0;
    const int runLength = static_cast<int>(i - start);
    values[v] = ParseDouble(text + start, runLength, &end, false);
    // The number must use up the whole run of digits, points and minus signs; a run that converts
    // only in part rejects the text.
    if (end != runLength) return S_FALSE;
  }
  // Limits to 0..255 before scaling, so RGBD(300,51,0) becomes 1, 0.2, 0.
  if (form->bytes)
    for (int v = 0; v < 3; ++v) values[v] = (values[v] < 0 ? 0 : (values[v] > 255 ? 255 : values[v])) / 255;
  // Each value clamped to its component's range in the named kind; the setters clamp the same way.
  float f[4];
  for (int v = 0; v < 4; ++v) {
    float lo, hi;
    ColorValue::ComponentRange(form->kind, v, &lo, &hi);
    const double x = values[v];
    f[v] = static_cast<float>(x < lo ? lo : (x > hi ? hi : x));
  }
  // The colour is first touched here, after all values have parsed, so a bad last number cannot
  // leave it half changed. The three-value CMY form sets black to 0.
  switch (form->kind) {
    case kColorRGB: colour.SetRGB(f[0], f[1], f[2]); break;
    case kColorCMYK: colour.SetCMYK(f[0], f[1], f[2], form->values == 4 ? f[3] : 0.0f); break;
    case kColorGray: colour.SetGray(f[0]); break;
    case kColorLab: colour.SetLab(f[0], f[1], f[2]); break;
    case kColorHSL: colour.SetHSL(f[0], f[1], f[2]); break;
    default: colour.SetHSV(f[0], f[1], f[2]); break;
  }
  return S_OK;
}

// S_FALSE from the formatter is passed on together with an allocated empty string; the output is
// null on failure.
HRESULT ColorValue::get_Text(BSTR* text) {
  if (!text) return E_POINTER;
  *text = nullptr;
  QKString spec;
  HRESULT hr = FormatColorSpec(*this, spec);
  if (FAILED(hr)) return hr;
  *text = AllocBstr(spec.Text(), static_cast<uint32_t>(spec.Length()));
  return *text ? hr : E_OUTOFMEMORY;
}

// A null string counts as empty and gives S_FALSE. The length is found by scanning for a zero, so
// text behind an embedded zero is ignored.
HRESULT ColorValue::put_Text(BSTR text) {
  uint32_t n = 0;
  const char16_t* t = AsU16(text);
  if (t)
    while (t[n]) ++n;
  return ParseColorText(*this, t, n);
}

}  // namespace qk::auxsvc
