// The butterflies of one pass of the fast integer inverse DCT (Arai-Agui-Nakajima, 16 fractional
// bits), shared by the scalar and vector forms: Ops gives the value type's sum, difference and
// product (x * c) >> 16. Each form instantiates it with its own Ops, built for its instruction set.
#pragma once

namespace qk::codecs {

template <class Ops, class V>
inline void AanButterfly(const V* in, V* out) {
  const V tmp10 = Ops::Add(in[0], in[4]);
  const V tmp11 = Ops::Sub(in[0], in[4]);
  const V tmp13 = Ops::Add(in[2], in[6]);
  const V tmp12 = Ops::Sub(Ops::Mul(Ops::Sub(in[2], in[6]), 92682), tmp13);  // 1.414213562
  const V e0 = Ops::Add(tmp10, tmp13), e3 = Ops::Sub(tmp10, tmp13);
  const V e1 = Ops::Add(tmp11, tmp12), e2 = Ops::Sub(tmp11, tmp12);
  const V z13 = Ops::Add(in[5], in[3]), z10 = Ops::Sub(in[5], in[3]);
  const V z11 = Ops::Add(in[1], in[7]), z12 = Ops::Sub(in[1], in[7]);
  const V o7 = Ops::Add(z11, z13);
  const V t11 = Ops::Mul(Ops::Sub(z11, z13), 92682);
  const V z5 = Ops::Mul(Ops::Add(z10, z12), 121095);                    // 1.847759065
  const V t10 = Ops::Sub(Ops::Mul(z12, 70936), z5);                      // 1.082392200
  const V t12 = Ops::Sub(z5, Ops::Mul(z10, 171254));                     // 2.613125930
  const V o6 = Ops::Sub(t12, o7);
  const V o5 = Ops::Sub(t11, o6);
  const V o4 = Ops::Add(t10, o5);
  out[0] = Ops::Add(e0, o7);
  out[1] = Ops::Add(e1, o6);
  out[2] = Ops::Add(e2, o5);
  out[3] = Ops::Sub(e3, o4);
  out[4] = Ops::Add(e3, o4);
  out[5] = Ops::Sub(e2, o5);
  out[6] = Ops::Sub(e1, o6);
  out[7] = Ops::Sub(e0, o7);
}

}  // namespace qk::codecs
