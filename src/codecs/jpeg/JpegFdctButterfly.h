// The butterflies of one pass of the fast integer forward DCT (Arai-Agui-Nakajima, in the arrangement
// of libjpeg's fast integer FDCT, 16 fractional bits), shared by the scalar and vector forms: Ops gives
// the value type's sum, difference and product (x * c) >> 16.
#pragma once

namespace qk::codecs {

inline constexpr int kFdctC0707 = 46341;  // 0.707106781
inline constexpr int kFdctC0382 = 25080;  // 0.382683433
inline constexpr int kFdctC0541 = 35468;  // 0.541196100
inline constexpr int kFdctC1306 = 85627;  // 1.306562965

template <class Ops, class V>
inline void AanForwardButterfly(const V* d, V* out) {
  const V t0 = Ops::Add(d[0], d[7]), t7 = Ops::Sub(d[0], d[7]);
  const V t1 = Ops::Add(d[1], d[6]), t6 = Ops::Sub(d[1], d[6]);
  const V t2 = Ops::Add(d[2], d[5]), t5 = Ops::Sub(d[2], d[5]);
  const V t3 = Ops::Add(d[3], d[4]), t4 = Ops::Sub(d[3], d[4]);

  const V t10 = Ops::Add(t0, t3), t13 = Ops::Sub(t0, t3), t11 = Ops::Add(t1, t2), t12 = Ops::Sub(t1, t2);
  out[0] = Ops::Add(t10, t11);
  out[4] = Ops::Sub(t10, t11);
  const V z1 = Ops::Mul(Ops::Add(t12, t13), kFdctC0707);
  out[2] = Ops::Add(t13, z1);
  out[6] = Ops::Sub(t13, z1);

  const V s10 = Ops::Add(t4, t5), s11 = Ops::Add(t5, t6), s12 = Ops::Add(t6, t7);
  const V z5 = Ops::Mul(Ops::Sub(s10, s12), kFdctC0382);
  const V z2 = Ops::Add(Ops::Mul(s10, kFdctC0541), z5);
  const V z4 = Ops::Add(Ops::Mul(s12, kFdctC1306), z5);
  const V z3 = Ops::Mul(s11, kFdctC0707);
  const V z11 = Ops::Add(t7, z3), z13 = Ops::Sub(t7, z3);
  out[5] = Ops::Add(z13, z2);
  out[3] = Ops::Sub(z13, z2);
  out[1] = Ops::Add(z11, z4);
  out[7] = Ops::Sub(z11, z4);
}

}  // namespace qk::codecs
