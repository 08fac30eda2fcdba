// Reads geometry requests from stdin, one per line, and prints each result's numbers (%.17g) on one line:
//   concat <m1> <m2> | rotate <m> t | scale <m> sx sy | translate <m> tx ty | invert <m> | triangles <6 points>
// for the outside comparisons of geometry_oracle.py.
#include <cstdio>
#include <cstring>

#include "auxsvc/geometry/GeometryMath.h"

using namespace qk::auxsvc;

namespace {

bool ReadN(double* v, int n) {
  for (int i = 0; i < n; ++i)
    if (std::scanf("%lf", &v[i]) != 1) return false;
  return true;
}

}  // namespace

int main() {
  IGeometryMath* g = nullptr;
  if (CreateGeometryMath(&g) != S_OK) return 2;
  char op[32];
  while (std::scanf("%31s", op) == 1) {
    double v[14];
    MatrixD m{}, out{};
    HRESULT hr = E_FAIL;
    if (!std::strcmp(op, "concat") && ReadN(v, 12)) {
      MatrixD m2{v[6], v[7], v[8], v[9], v[10], v[11]};
      std::memcpy(&m, v, sizeof m);
      hr = g->ConcatenateD(&m, &m2, &out);
    } else if (!std::strcmp(op, "rotate") && ReadN(v, 7)) {
      std::memcpy(&m, v, sizeof m);
      hr = g->RotateD(&m, v[6], &out);
    } else if (!std::strcmp(op, "scale") && ReadN(v, 8)) {
      std::memcpy(&m, v, sizeof m);
      hr = g->ScaleD(&m, v[6], v[7], &out);
    } else if (!std::strcmp(op, "translate") && ReadN(v, 8)) {
      std::memcpy(&m, v, sizeof m);
      hr = g->TranslateD(&m, v[6], v[7], &out);
    } else if (!std::strcmp(op, "invert") && ReadN(v, 6)) {
      std::memcpy(&m, v, sizeof m);
      hr = g->InvertD(&m, &out);
    } else if (!std::strcmp(op, "triangles") && ReadN(v, 12)) {
      PointD p[6];
      for (int i = 0; i < 6; ++i) p[i] = {v[2 * i], v[2 * i + 1]};
      hr = g->FromTrianglesD(&p[0], &p[1], &p[2], &p[3], &p[4], &p[5], &out);
    } else {
      return 2;
    }
    if (hr != S_OK) return 3;
    std::printf("%.17g %.17g %.17g %.17g %.17g %.17g\n", out.a, out.b, out.c, out.d, out.e, out.f);
  }
  g->Release();
  return 0;
}
