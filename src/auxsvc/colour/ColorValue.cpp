/*
 * Stores a colour as a kind and four floats, and converts when another model is asked for. Setters
 * clamp their input and replace kind and components together through Store. Getters return the
 * stored numbers when the kind already matches; otherwise most go through Rgb, the common
 * intermediate, and a few pairs such as HSL and HSV convert directly. put_Kind joins the two
 * halves: it reads the colour in the target model and stores that result. Text conversion and
 * equality rely on the components staying in the ranges the setters enforce.
 */
#include "auxsvc/colour/ColorValue.h"

#include <cmath>
#include <cstring>

namespace qk::auxsvc {

namespace {

// Below this spread between the largest and smallest channel a colour counts as grey: hue and
// saturation become 0 instead of being divided out of rounding noise.
constexpr float kGreyThreshold = 0.00001f;

// NaN takes the lower bound: nothing can mean a NaN component, and it would compare unequal to itself.
float Clamp(float v, float lo, float hi) {
  // Written as a negated >= because comparisons with NaN are false: v < lo would let NaN through,
  // this form catches it.
  if (!(v >= lo)) return lo;
  return v > hi ? hi : v;
}

// Relies on the three special kinds having adjacent values, -3 to -1.
bool IsSpecialKind(int32_t kind) { return kind >= kColorAuto && kind <= kColorNone; }

// H is in degrees, S and L in percent, the output in 0..1. For 30, 100, 50: q = 1 and p = 0, and
// the three channels sample the curve t at 5/12, 1/12 and 3/4, giving 1, 0.5, 0.
void RgbFromHsl(float H, float S, float L, float out[3]) {
  const float s = Clamp(S, 0, 100) / 100;
  const float l = Clamp(L, 0, 100) / 100;
  if (s <= 0) {
    out[0] = out[1] = out[2] = l;
    return;
  }
  // SetHSL admits 360, which is the same hue as 0; it is mapped there along with anything out of
  // range.
  const float h = (H >= 0 && H < 360) ? H : 0;
  const float q = l < 0.5f ? l * (1 + s) : l + s - l * s;
  const float p = 2 * l - q;
  auto t = [&](float x) {
    // The offsets of a third push x at most one turn outside 0..1, so a single correction each way
    // is enough.
    if (x < 0) x += 1;
    if (x > 1) x -= 1;
    if (6 * x < 1) return p + (q - p) * 6 * x;
    if (2 * x < 1) return q;
    if (3 * x < 2) return p + (q - p) * (2.0f / 3 - x) * 6;
    return p;
  };
  out[0] = t(h / 360 + 1.0f / 3);
  out[1] = t(h / 360);
  out[2] = t(h / 360 - 1.0f / 3);
}

void RgbFromHsv(float H, float S, float V, float out[3]) {
  float h = H < 0 ? 0 : (H > 360 ? 360 : H);
  // Without this, 360 would give sector 6, fall to the last row with f = 0 and turn full red into
  // magenta.
  if (h == 360) h = 0;
  const float s = Clamp(S, 0, 100) / 100;
  const float v = Clamp(V, 0, 100) / 100;
  if (s <= 0) {
    out[0] = out[1] = out[2] = v;
    return;
  }
  // Splits the hue circle into six sectors of 60 degrees: i picks the row, f is the position
  // inside it. For 30, 100, 100: i = 0, f = 0.5, t = 0.5, p = 0, so the first row gives 1, 0.5, 0.
  const float x = h / 60;
  const int i = static_cast<int>(x);
  const float f = x - static_cast<float>(i);
  const float p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
  const float rows[6][3] = {{v, t, p}, {q, v, p}, {p, v, t}, {p, q, v}, {t, p, v}, {v, p, q}};
  const float* row = rows[i >= 0 && i < 5 ? i : 5];
  out[0] = row[0], out[1] = row[1], out[2] = row[2];
}

// Goes from Lab to XYZ, then by matrix to linear RGB, then through the sRGB curve. Many Lab
// colours lie outside RGB; they are clamped per channel, so a round trip through here can change
// them.
void RgbFromLab(float L, float A, float B, float out[3]) {
  const double fy = (L + 16.0) / 116.0, fx = fy + A / 500.0, fz = fy - B / 200.0;
  // A cube above the cut and a straight line below it. This is the inverse of the lambda f in
  // LabFromRgb, whose cut is the cube of this one; the two sets of constants must change together.
  auto F = [](double t) { return t > 0.20689655172413793 ? t * t * t : (t - 0.13793103448275862) * 0.12841854934601665; };
  const double X = 0.95047 * F(fx), Z = 1.08883 * F(fz);
  const double Y = L > 8 ? fy * fy * fy : L / 903.2962962962963;
  const double lin[3] = {
      3.2404541621141054 * X - 1.5371385127977166 * Y - 0.4985314095560162 * Z,
      -0.9692660305051867 * X + 1.8760108454466942 * Y + 0.04155601753034983 * Z,
      0.05564343095911477 * X - 0.20402591351675395 * Y + 1.0572251882231796 * Z,
  };
  for (int i = 0; i < 3; ++i) {
    const double c = lin[i];
    // Negative linear values take the straight branch, so pow never sees a negative base; the
    // clamp then makes them 0.
    const double g = c > 0.0031308 ? 1.055 * std::pow(c, 1 / 2.4) - 0.055 : 12.92 * c;
    out[i] = Clamp(static_cast<float>(g), 0, 1);
  }
}

// Rounds to two decimals with halves away from zero, so 53.3889 becomes 53.39. It removes the
// small residue that the matrix steps leave in Lab values, such as a nearly zero a or b for a
// grey.
double RoundTwo(double v) {
  const double scaled = v * 100;
  return (scaled < 0 ? -std::floor(-scaled + 0.5) : std::floor(scaled + 0.5)) / 100;
}

// The reverse path of RgbFromLab. White (1, 1, 1) gives X = 0.95047, Y = 1 and Z = 1.08883, each
// ratio to the white point is 1, and the result is L 100, a 0, b 0.
void LabFromRgb(const float rgb[3], float out[3]) {
  double c[3];
  for (int i = 0; i < 3; ++i) {
    const double v = Clamp(rgb[i], 0, 1);
    c[i] = v > 0.04045 ? std::pow((v + 0.055) / 1.055, 2.4) : v / 12.92;
  }
  const double X = 0.4124564390896921 * c[0] + 0.357576077643909 * c[1] + 0.1804374832663988 * c[2];
  const double Y = 0.21267285140562248 * c[0] + 0.715152155287818 * c[1] + 0.07217499330655952 * c[2];
  const double Z = 0.019333895582329296 * c[0] + 0.11919202588130297 * c[1] + 0.9503040785363671 * c[2];
  auto f = [](double t) { return t > 0.008856451679035631 ? std::cbrt(t) : 7.787037037037037 * t + 0.13793103448275862; };
  const double fx = f(X / 0.95047), fy = f(Y), fz = f(Z / 1.08883);
  out[0] = static_cast<float>(RoundTwo(116 * fy - 16));
  out[1] = static_cast<float>(RoundTwo(500 * (fx - fy)));
  out[2] = static_cast<float>(RoundTwo(200 * (fy - fz)));
}

// Hue of RGB with d = mx - mn above the grey threshold.
float Hue(const float c[3], float mx, float d) {
  // The largest channel picks a base of 0, 2 or 4 sectors and the difference of the other two
  // moves within it. (1, 0.5, 0) gives 0.5 and so 30 degrees; (1, 0, 0.5) gives -30, which is
  // wrapped to 330. On a tie the earlier channel wins.
  float h;
  if (c[0] >= mx)
    h = (c[1] - c[2]) / d;
  else if (c[1] >= mx)
    h = (c[2] - c[0]) / d + 2;
  else
    h = (c[0] - c[1]) / d + 4;
  h *= 60;
  return h < 0 ? h + 360 : h;
}

void HslFromRgb(const float c[3], float out[3]) {
  const float mx = std::fmax(c[0], std::fmax(c[1], c[2]));
  const float mn = std::fmin(c[0], std::fmin(c[1], c[2]));
  const float l = (mx + mn) / 2, d = mx - mn;
  if (d < kGreyThreshold) {
    out[0] = 0, out[1] = 0, out[2] = l * 100;
    return;
  }
  // The divisor is the largest spread possible at this lightness, which makes full saturation 100.
  // It cannot be 0 here because the grey case has already returned. For (1, 0.5, 0): l = 0.5, d =
  // 1, divisor 1, saturation 100.
  out[1] = (l < 0.5f ? d / (mx + mn) : d / (2 - mx - mn)) * 100;
  out[2] = l * 100;
  out[0] = Hue(c, mx, d);
}

void HsvFromRgb(const float c[3], float out[3]) {
  const float mx = std::fmax(c[0], std::fmax(c[1], c[2]));
  const float mn = std::fmin(c[0], std::fmin(c[1], c[2]));
  const float d = mx - mn;
  out[2] = mx * 100;
  if (d < kGreyThreshold) {
    out[0] = out[1] = 0;
    return;
  }
  // Black cannot reach this division: with channels in 0..1 the maximum is at least d, which has
  // passed the threshold.
  out[1] = d / mx * 100;
  out[0] = Hue(c, mx, d);
}

// Presets every given output to 0; E_INVALIDARG when none is given.
HRESULT Preset(std::initializer_list<float*> outs) {
  bool any = false;
  for (float* p : outs)
    if (p) *p = 0, any = true;
  return any ? S_OK : E_INVALIDARG;
}

// Lets callers of the getters pass null for components they do not want.
void Put(float* p, float v) {
  if (p) *p = v;
}

}  // namespace

// IDispatch is answered through the same IColorValue base, since the interface is a dual one.
const com::QKInterfaceMapEntry* ColorValue::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(ColorValue, IColorValue, IID_IColorValue),
      QK_INTERFACE_ENTRY(ColorValue, IColorValue, IID_IDispatch),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

#if QK_COM_NATIVE_DISPATCH
// The holder is a function-local static, constructed on the first call, so whichever caller comes
// first fixes its place in the start-up order.
com::TypeInfoHolder& ColorValue::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IColorValue, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

// Special and unknown kinds have 0 components, which makes IsEqual compare their kinds alone.
int ColorValue::ComponentCount(int32_t kind) {
  switch (kind) {
    case kColorCMYK: return 4;
    case kColorGray: return 1;
    case kColorRGB:
    case kColorLab:
    case kColorHSL:
    case kColorHSV: return 3;
    default: return 0;
  }
}

// RGB, CMYK and Gray, as well as special and unknown kinds, get 0..1. The index is not checked:
// anything but 0 gets the range of the later components. The setters repeat these bounds as
// literals, so a changed range must be changed there too.
void ColorValue::ComponentRange(int32_t kind, int which, float* min, float* max) {
  float lo = 0, hi = 1;
  if (kind == kColorLab) {
    lo = which == 0 ? 0.0f : -128.0f;
    hi = which == 0 ? 100.0f : 127.0f;
  } else if (kind == kColorHSL || kind == kColorHSV) {
    hi = which == 0 ? 360.0f : 100.0f;
  }
  Put(min, lo);
  Put(max, hi);
}

// Stores without checking; clamping is the callers' task.
void ColorValue::Store(int32_t kind, float c0, float c1, float c2, float c3) {
  m_kind = kind;
  m_c[0] = c0, m_c[1] = c1, m_c[2] = c2, m_c[3] = c3;
}

// The common intermediate for conversions. Special kinds succeed and give black, so callers that
// must treat them differently test IsSpecialKind first.
HRESULT ColorValue::Rgb(float out[3]) const {
  out[0] = out[1] = out[2] = 0;
  switch (m_kind) {
    case kColorRGB: out[0] = m_c[0], out[1] = m_c[1], out[2] = m_c[2]; return S_OK;
    case kColorCMYK:
      // Black is added to each ink and the sum is capped at full coverage, so a channel cannot go
      // below 0: cyan 0.2 with black 0.3 gives red 0.5.
      for (int i = 0; i < 3; ++i) out[i] = 1 - std::fmin(1.0f, m_c[i] + m_c[3]);
      return S_OK;
    case kColorGray: out[0] = out[1] = out[2] = m_c[0]; return S_OK;
    case kColorLab: RgbFromLab(m_c[0], m_c[1], m_c[2], out); return S_OK;
    case kColorHSL: RgbFromHsl(m_c[0], m_c[1], m_c[2], out); return S_OK;
    case kColorHSV: RgbFromHsv(m_c[0], m_c[1], m_c[2], out); return S_OK;
    default: return IsSpecialKind(m_kind) ? S_OK : E_FAIL;
  }
}

HRESULT ColorValue::get_Kind(LONG* kind) {
  if (!kind) return E_POINTER;
  *kind = m_kind;
  return S_OK;
}

// Returns S_OK only when the kind is already set, S_FALSE otherwise. An unknown kind changes
// nothing. Moving to a special kind discards the components; moving from one to a model stores all
// zeros. RGB (1, 0.5, 0) turned to HSL is stored as 30, 100, 50.
HRESULT ColorValue::put_Kind(LONG kind) {
  if (kind == m_kind) return S_OK;
  float c[4] = {0, 0, 0, 0};
  switch (kind) {
    case kColorAuto:
    case kColorDefault:
    case kColorNone: Store(kind, 0, 0, 0, 1); break;
    case kColorRGB:
      if (GetRGB(&c[0], &c[1], &c[2]) == S_OK) SetRGB(c[0], c[1], c[2]);
      break;
    case kColorCMYK:
      if (GetCMYK(&c[0], &c[1], &c[2], &c[3]) == S_OK) SetCMYK(c[0], c[1], c[2], c[3]);
      break;
    case kColorGray:
      if (GetGray(&c[0]) == S_OK) SetGray(c[0]);
      break;
    case kColorLab:
      if (GetLab(&c[0], &c[1], &c[2]) == S_OK) SetLab(c[0], c[1], c[2]);
      break;
    case kColorHSL:
      if (GetHSL(&c[0], &c[1], &c[2]) == S_OK) SetHSL(c[0], c[1], c[2]);
      break;
    case kColorHSV:
      if (GetHSV(&c[0], &c[1], &c[2]) == S_OK) SetHSV(c[0], c[1], c[2]);
      break;
    default: break;
  }
  return S_FALSE;
}

// Red goes in the lowest byte and the top byte is 0xFF, so RGB (1, 0.5, 0) gives 0xFF0080FF.
// Special kinds read as black, 0xFF000000, with S_OK.
HRESULT ColorValue::get_RGBValue(ULONG* value) {
  if (!value) return E_POINTER;
  *value = 0;
  float c[3];
  if (Rgb(c) != S_OK) return S_FALSE;
  ULONG v = 0xFF000000u;
  for (int i = 0; i < 3; ++i) v |= static_cast<ULONG>(static_cast<int>(c[i] * 255 + 0.5f)) << (8 * i);
  *value = v;
  return S_OK;
}

// The top byte is ignored, so a value from get_RGBValue can be passed back as it is. The colour
// becomes RGB whatever its kind was.
HRESULT ColorValue::put_RGBValue(ULONG value) {
  return SetRGB(static_cast<float>(value & 0xFF) / 255, static_cast<float>(value >> 8 & 0xFF) / 255,
                static_cast<float>(value >> 16 & 0xFF) / 255);
}

HRESULT ColorValue::get_IsSpecial(VARIANT_BOOL* special) {
  if (!special) return E_INVALIDARG;
  *special = IsSpecialKind(m_kind) ? VARIANT_TRUE : VARIANT_FALSE;
  return S_OK;
}

HRESULT ColorValue::GetRGB(float* r, float* g, float* b) {
  if (Preset({r, g, b}) != S_OK) return E_INVALIDARG;
  float c[3];
  if (Rgb(c) != S_OK) return S_FALSE;
  Put(r, c[0]), Put(g, c[1]), Put(b, c[2]);
  return S_OK;
}

HRESULT ColorValue::SetRGB(float r, float g, float b) {
  Store(kColorRGB, Clamp(r, 0, 1), Clamp(g, 0, 1), Clamp(b, 0, 1), 0);
  return S_OK;
}

HRESULT ColorValue::GetCMYK(float* c, float* m, float* y, float* k) {
  if (Preset({c, m, y, k}) != S_OK) return E_INVALIDARG;
  if (IsSpecialKind(m_kind)) return S_OK;
  if (m_kind == kColorCMYK) {
    Put(c, m_c[0]), Put(m, m_c[1]), Put(y, m_c[2]), Put(k, m_c[3]);
    return S_OK;
  }
  if (m_kind == kColorGray) {
    Put(k, 1 - m_c[0]);
    return S_OK;
  }
  float rgb[3];
  if (Rgb(rgb) != S_OK) return S_FALSE;
  const float cc = 1 - rgb[0], mm = 1 - rgb[1], yy = 1 - rgb[2];
  // The ink shared by all three channels moves entirely to black. RGB (0.5, 0.25, 0) needs inks
  // 0.5, 0.75, 1, so black is 0.5 and the rest is 0, 0.25, 0.5.
  const float kk = std::fmin(cc, std::fmin(mm, yy));
  Put(c, cc - kk), Put(m, mm - kk), Put(y, yy - kk), Put(k, kk);
  return S_OK;
}

HRESULT ColorValue::SetCMYK(float c, float m, float y, float k) {
  Store(kColorCMYK, Clamp(c, 0, 1), Clamp(m, 0, 1), Clamp(y, 0, 1), Clamp(k, 0, 1));
  return S_OK;
}

// The weights add up to 1, so neutral colours keep their level; RGB (1, 0.5, 0) gives 0.595. For
// CMYK the weighted inks plus black are capped at 1 before being subtracted.
HRESULT ColorValue::GetGray(float* level) {
  if (!level) return E_INVALIDARG;
  *level = 0;
  switch (m_kind) {
    case kColorGray: *level = m_c[0]; return S_OK;
    case kColorCMYK:
      *level = 1 - std::fmin(1.0f, 0.3f * m_c[0] + 0.59f * m_c[1] + 0.11f * m_c[2] + m_c[3]);
      return S_OK;
    default: {
      if (IsSpecialKind(m_kind)) return S_OK;
      float c[3];
      if (Rgb(c) != S_OK) return S_FALSE;
      *level = 0.3f * c[0] + 0.59f * c[1] + 0.11f * c[2];
      return S_OK;
    }
  }
}

HRESULT ColorValue::SetGray(float level) {
  Store(kColorGray, Clamp(level, 0, 1), 0, 0, 0);
  return S_OK;
}

// Gives the raw slots in the current model without conversion; slots the model does not use are
// returned too. Unlike the model getters it succeeds even if all pointers are null.
HRESULT ColorValue::GetComponents(float* c0, float* c1, float* c2, float* c3) {
  Put(c0, m_c[0]), Put(c1, m_c[1]), Put(c2, m_c[2]), Put(c3, m_c[3]);
  return S_OK;
}

// Reads the other object's fields directly, so it must be this class; another implementation of
// the interface is refused.
HRESULT ColorValue::CopyFrom(IColorValue* other) {
  auto from = com::QKOwnObject<ColorValue>(other);
  if (!from) return E_INVALIDARG;
  m_kind = from->m_kind;
  std::memcpy(m_c, from->m_c, sizeof(m_c));
  return S_OK;
}

HRESULT ColorValue::Clone(IColorValue** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  ColorValue* copy = com::QKCreate<ColorValue>(m_kind);
  if (!copy) return E_OUTOFMEMORY;
  std::memcpy(copy->m_c, m_c, sizeof(m_c));
  *out = copy;
  return S_OK;
}

// Colours of different kinds are unequal even if they look the same, such as RGB black and Gray 0.
// Only the components the kind uses are compared, bit for bit. A null other is a valid question
// with the answer false.
HRESULT ColorValue::IsEqual(IColorValue* other, VARIANT_BOOL* equal) {
  if (!equal) return E_POINTER;
  *equal = VARIANT_FALSE;
  if (!other) return S_OK;
  auto that = com::QKOwnObject<ColorValue>(other);
  if (!that) return E_INVALIDARG;
  const int n = ComponentCount(m_kind);
  if (that->m_kind == m_kind && std::memcmp(m_c, that->m_c, sizeof(float) * size_t(n)) == 0) *equal = VARIANT_TRUE;
  return S_OK;
}

HRESULT ColorValue::get_ComponentCount(LONG* count) {
  if (!count) return E_POINTER;
  *count = ComponentCount(m_kind);
  return S_OK;
}

HRESULT ColorValue::GetComponentRange(LONG which, float* min, float* max) {
  ComponentRange(m_kind, which, min, max);
  return S_OK;
}

// A stored Lab colour comes back exactly; one converted from another model is rounded to two
// decimals.
HRESULT ColorValue::GetLab(float* l, float* a, float* b) {
  if (Preset({l, a, b}) != S_OK) return E_INVALIDARG;
  if (IsSpecialKind(m_kind)) return S_OK;
  float lab[3];
  if (m_kind == kColorLab) {
    lab[0] = m_c[0], lab[1] = m_c[1], lab[2] = m_c[2];
  } else {
    float rgb[3];
    if (Rgb(rgb) != S_OK) return S_FALSE;
    LabFromRgb(rgb, lab);
  }
  Put(l, lab[0]), Put(a, lab[1]), Put(b, lab[2]);
  return S_OK;
}

HRESULT ColorValue::SetLab(float l, float a, float b) {
  Store(kColorLab, Clamp(l, 0, 100), Clamp(a, -128, 127), Clamp(b, -128, 127), 0);
  return S_OK;
}

HRESULT ColorValue::GetHSL(float* h, float* s, float* l) {
  if (Preset({h, s, l}) != S_OK) return E_INVALIDARG;
  if (IsSpecialKind(m_kind)) return S_OK;
  float out[3];
  if (m_kind == kColorHSL) {
    out[0] = m_c[0], out[1] = m_c[1], out[2] = m_c[2];
  } else if (m_kind == kColorHSV) {
    // Direct formula, so the hue survives even when saturation is 0; through RGB a grey would come
    // back with hue 0. HSV 30, 100, 100 gives lightness 0.5 and saturation 0.5 / 0.5, so HSL 30,
    // 100, 50. Lightness 0 or 1 would divide by zero and takes saturation 0.
    const float v = m_c[2] / 100, sv = m_c[1] / 100;
    const float ll = v * (1 - sv / 2);
    const float sat = (ll == 0 || ll == 1) ? 0 : (v - ll) / std::fmin(ll, 1 - ll);
    out[0] = m_c[0], out[1] = sat * 100, out[2] = ll * 100;
  } else {
    float rgb[3];
    if (Rgb(rgb) != S_OK) return S_FALSE;
    HslFromRgb(rgb, out);
  }
  Put(h, out[0]), Put(s, out[1]), Put(l, out[2]);
  return S_OK;
}

HRESULT ColorValue::SetHSL(float h, float s, float l) {
  Store(kColorHSL, Clamp(h, 0, 360), Clamp(s, 0, 100), Clamp(l, 0, 100), 0);
  return S_OK;
}

HRESULT ColorValue::GetHSV(float* h, float* s, float* v) {
  if (Preset({h, s, v}) != S_OK) return E_INVALIDARG;
  if (IsSpecialKind(m_kind)) return S_OK;
  float out[3];
  if (m_kind == kColorHSV) {
    out[0] = m_c[0], out[1] = m_c[1], out[2] = m_c[2];
  } else if (m_kind == kColorHSL) {
    // Inverse of the step in GetHSL: HSL 30, 100, 50 gives value 0.5 + 0.5 = 1 and saturation 2 -
    // 1 = 1, so HSV 30, 100, 100. Black has value 0 and must skip the division.
    const float l = m_c[2] / 100, sl = m_c[1] / 100;
    const float vv = l + sl * std::fmin(l, 1 - l);
    out[0] = m_c[0], out[1] = (vv != 0 ? 2 - 2 * l / vv : 0) * 100, out[2] = vv * 100;
  } else if (m_kind == kColorGray) {
    out[0] = 0, out[1] = 0, out[2] = m_c[0] * 100;
  } else {
    float rgb[3];
    if (Rgb(rgb) != S_OK) return S_FALSE;
    HsvFromRgb(rgb, out);
  }
  Put(h, out[0]), Put(s, out[1]), Put(v, out[2]);
  return S_OK;
}

HRESULT ColorValue::SetHSV(float h, float s, float v) {
  Store(kColorHSV, Clamp(h, 0, 360), Clamp(s, 0, 100), Clamp(v, 0, 100), 0);
  return S_OK;
}

HRESULT CreateColor(LONG kind, IColorValue** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Lab, HSL and HSV cannot be requested here; a colour reaches those kinds through its setters,
  // put_Kind or put_Text.
  if (kind < kColorAuto || kind > kColorGray) return E_INVALIDARG;
  ColorValue* colour = com::QKCreate<ColorValue>(static_cast<int32_t>(kind));
  if (!colour) return E_OUTOFMEMORY;
  *out = colour;
  return S_OK;
}

}  // namespace qk::auxsvc
