/*
 * Implements matrix, rectangle and quadrilateral arithmetic as templates, which the macro at the
 * end exposes as the methods of GeometryMath. A matrix maps x to a*x + c*y + e and y to b*x + d*y
 * + f, and operations that extend a matrix act after it. The small helpers at the top do the
 * arithmetic; the HRESULT templates check pointers and then call them, mostly with E_POINTER for a
 * null result and E_INVALIDARG for a null input. The object has no part in the calculations, so
 * GetGeometryMath hands out one shared instance.
 */
#include "auxsvc/geometry/GeometryMath.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "com/AuxServices.h"

namespace qk::auxsvc {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kHalfSqrt2 = 0.707106781;  // not the exact value: scripts and
                                            // files depend on these results
constexpr double kDecomposeEpsilon = 1e-10;

template <class T>
Matrix<T> Inverse(const Matrix<T>& m) {
  T det = m.a * m.d - m.c * m.b;
  T k = det == 0 ? T(1) : T(1) / det;
  Matrix<T> r;
  r.a = m.d * k;
  r.b = -m.b * k;
  r.c = -m.c * k;
  r.d = m.a * k;
  r.e = -m.e * r.a - m.f * r.c;
  r.f = -m.e * r.b - m.f * r.d;
  return r;
}

// m1, then m2.
template <class T>
Matrix<T> Concat(const Matrix<T>& m1, const Matrix<T>& m2) {
  // The order matters: scale 2 followed by a move of 10 takes x = 3 to 16, while the move followed
  // by the scale takes it to 26.
  return {m2.a * m1.a + m2.c * m1.b, m2.b * m1.a + m2.d * m1.b,        m2.a * m1.c + m2.c * m1.d,
          m2.b * m1.c + m2.d * m1.d, m2.a * m1.e + m2.c * m1.f + m2.e, m2.b * m1.e + m2.d * m1.f + m2.f};
}

// The matrix that takes (0,0), (1,0) and (0,1) to p0, p1 and p2.
template <class T>
Matrix<T> FromTriangle(const Point<T>& p0, const Point<T>& p1, const Point<T>& p2) {
  return {p1.x - p0.x, p1.y - p0.y, p2.x - p0.x, p2.y - p0.y, p0.x, p0.y};
}

// The start point plus the segment's direction turned by 90 degrees.
template <class T>
Point<T> ThirdPoint(const Point<T>& s, const Point<T>& e) {
  return {s.x - (e.y - s.y), s.y + (e.x - s.x)};
}

// G: geometry value type; the arithmetic is done in M's type.
template <class M, class G>
void Apply(const Matrix<M>& m, G& x, G& y, bool translate) {
  // Both results are computed before either is stored, since the second still needs the old x.
  M nx = m.a * M(x) + m.c * M(y) + (translate ? m.e : M(0));
  M ny = m.b * M(x) + m.d * M(y) + (translate ? m.f : M(0));
  x = G(nx);
  y = G(ny);
}

// Moves all four corners and takes their bounding box, so a rotated rectangle comes back as the
// larger upright box around it, with its edges in ascending order.
template <class M, class G>
void ApplyRect(const Matrix<M>& m, Rect<G>& r, bool translate) {
  G xs[4] = {r.x0, r.x1, r.x1, r.x0};
  G ys[4] = {r.y0, r.y0, r.y1, r.y1};
  for (int i = 0; i < 4; ++i) Apply(m, xs[i], ys[i], translate);
  r = {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
       *std::max_element(ys, ys + 4)};
}

template <class T>
bool QuadContains(const Quad<T>& q, const Point<T>& p) {
  const Point<T>* pts[4] = {&q.p0, &q.p1, &q.p2, &q.p3};
  bool inside = false;
  // Edges (p0, p3), (p1, p0), (p2, p1), (p3, p2).
  for (int i = 0; i < 4; ++i) {
    const Point<T>& s = *pts[i];
    const Point<T>& e = *pts[(i + 3) % 4];
    T lo = std::min(s.y, e.y), hi = std::max(s.y, e.y);
    // Counts the edges to the left of the point; an odd count means inside. The half-open height
    // test counts a corner shared by two edges once. It also drops horizontal edges, where lo
    // equals hi, before the division by e.y - s.y, so it must stay in front.
    if (p.y >= lo && hi > p.y && p.x > (e.x - s.x) * (p.y - s.y) / (e.y - s.y) + s.x) inside = !inside;
  }
  return inside;
}

// The sign tells on which side of the line from p to q the point r lies; 0 means on the line.
template <class T>
T Cross(const Point<T>& p, const Point<T>& q, const Point<T>& r) {
  return (q.x - p.x) * (r.y - p.y) - (q.y - p.y) * (r.x - p.x);
}

// A zero cross product counts with the non-negative side, so touching segments
// do not cross.
template <class T>
bool SegmentsCross(const Point<T>& p, const Point<T>& q, const Point<T>& r, const Point<T>& s) {
  // Each segment's ends must lie on different sides of the other segment's line; one condition
  // alone would accept segments that merely point at each other.
  return (Cross(p, q, r) < 0) != (Cross(p, q, s) < 0) && (Cross(r, s, p) < 0) != (Cross(r, s, q) < 0);
}

template <class T>
bool QuadsIntersect(const Quad<T>& a, const Quad<T>& b) {
  const Point<T>* pa[4] = {&a.p0, &a.p1, &a.p2, &a.p3};
  const Point<T>* pb[4] = {&b.p0, &b.p1, &b.p2, &b.p3};
  // Tests all 16 pairs of edges first. If none cross, the shapes are either apart or one lies
  // within the other, and then a single corner of each is enough to tell.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (SegmentsCross(*pa[i], *pa[(i + 1) % 4], *pb[j], *pb[(j + 1) % 4])) return true;
  return QuadContains(a, b.p0) || QuadContains(b, a.p0);
}

// ---- the operations, generic over the value types ----

template <class T>
HRESULT IsZero(const Matrix<T>* m, VARIANT_BOOL* o) {
  if (!o) return E_POINTER;
  if (!m) return E_INVALIDARG;
  *o = AsVariantBool(m->a == 0 && m->b == 0 && m->c == 0 && m->d == 0 && m->e == 0 && m->f == 0);
  return S_OK;
}
template <class T>
HRESULT IsIdentity(const Matrix<T>* m, VARIANT_BOOL* o) {
  if (!o) return E_POINTER;
  if (!m) return E_INVALIDARG;
  *o = AsVariantBool(m->a == 1 && m->d == 1 && m->b == 0 && m->c == 0 && m->e == 0 && m->f == 0);
  return S_OK;
}
// An exact comparison without tolerance: a nearly singular matrix still counts as invertible.
template <class T>
HRESULT IsInvertible(const Matrix<T>* m, VARIANT_BOOL* o) {
  if (!o) return E_POINTER;
  if (!m) return E_INVALIDARG;
  *o = AsVariantBool(m->a * m->d != m->c * m->b);
  return S_OK;
}
template <class T>
HRESULT IsEqual(const Matrix<T>* m1, const Matrix<T>* m2, VARIANT_BOOL* o) {
  if (!o) return E_POINTER;
  if (!m1 || !m2) return E_INVALIDARG;
  *o = AsVariantBool(m1->a == m2->a && m1->b == m2->b && m1->c == m2->c && m1->d == m2->d && m1->e == m2->e &&
                     m1->f == m2->f);
  return S_OK;
}
// Gives 1 for a singular matrix, the same factor that Inverse falls back to.
template <class T>
HRESULT GetInverseDeterminant(const Matrix<T>* m, T* o) {
  if (!o) return E_POINTER;
  if (!m) return E_INVALIDARG;
  T det = m->a * m->d - m->c * m->b;
  *o = det == 0 ? T(1) : T(1) / det;
  return S_OK;
}
template <class T>
HRESULT GetAverageScale(const Matrix<T>* m, T* o) {
  if (!o) return E_POINTER;
  if (!m) return E_INVALIDARG;
  // The length of the image of a unit vector at 45 degrees, without translation. Scale 2 in both
  // directions gives 2; scales 3 and 4 give the square root of 12.5, about 3.54.
  T u = (m->b + m->d) * T(kHalfSqrt2), v = (m->a + m->c) * T(kHalfSqrt2);
  *o = std::sqrt(u * u + v * v);
  return S_OK;
}
template <class T>
HRESULT SetIdentity(Matrix<T>* o) {
  if (!o) return E_POINTER;
  *o = {1, 0, 0, 1, 0, 0};
  return S_OK;
}
template <class T>
HRESULT Invert(const Matrix<T>* m, Matrix<T>* o) {
  if (!o) return E_POINTER;
  if (!m) return E_INVALIDARG;
  *o = Inverse(*m);
  return S_OK;
}
// The product is complete before it is stored, so o may point to either input.
template <class T>
HRESULT Concatenate(const Matrix<T>* m1, const Matrix<T>* m2, Matrix<T>* o) {
  if (!o) return E_POINTER;
  if (!m1 || !m2) return E_INVALIDARG;
  *o = Concat(*m1, *m2);
  return S_OK;
}
// Goes back from the first triangle to the unit triangle and on to the second. If p0, p1 and p2
// lie on one line, Inverse uses its fallback and the result does not map the points.
template <class T>
HRESULT FromTriangles(const Point<T>* p0, const Point<T>* p1, const Point<T>* p2, const Point<T>* q0,
                      const Point<T>* q1, const Point<T>* q2, Matrix<T>* o) {
  if (!o) return E_POINTER;
  if (!p0 || !p1 || !p2 || !q0 || !q1 || !q2) return E_INVALIDARG;
  *o = Concat(Inverse(FromTriangle(*p0, *p1, *p2)), FromTriangle(*q0, *q1, *q2));
  return S_OK;
}
template <class T>
HRESULT FromSegments(const Point<T>* p1, const Point<T>* p2, const Point<T>* q1, const Point<T>* q2, Matrix<T>* o) {
  if (!o) return E_POINTER;
  if (!p1 || !p2 || !q1 || !q2) return E_INVALIDARG;
  // A third point at a right angle and equal distance gives both triangles the same shape, so the
  // result only rotates, scales evenly and moves. Mapping (0,0)-(1,0) to (0,0)-(0,2) gives q3 =
  // (-2,0) and the matrix 0, 2, -2, 0, 0, 0.
  Point<T> p3 = ThirdPoint(*p1, *p2), q3 = ThirdPoint(*q1, *q2);
  return FromTriangles(p1, p2, &p3, q1, q2, &q3, o);
}
template <class T>
HRESULT FromRects(const Rect<T>* r1, const Rect<T>* r2, Matrix<T>* o) {
  if (!o) return E_POINTER;
  if (!r1 || !r2) return E_INVALIDARG;
  T sx = 1, sy = 1;
  // If either rectangle has no width or no height, both scales stay 1 and the matrix only moves
  // corner x0, y0. From 0,0,10,10 to 5,5,25,15 it gives sx = 2, sy = 1 and a move of 5, 5.
  if (r2->x0 != r2->x1 && r2->y1 != r2->y0 && r1->x1 != r1->x0 && r1->y1 != r1->y0) {
    sx = (r2->x1 - r2->x0) / (r1->x1 - r1->x0);
    sy = (r2->y1 - r2->y0) / (r1->y1 - r1->y0);
  }
  *o = {sx, 0, 0, sy, r2->x0 - sx * r1->x0, r2->y0 - sy * r1->y0};
  return S_OK;
}
// The angle is in degrees and the turn follows m, so the translation turns too. With an identity m
// and 90 degrees, (1,0) goes to (0,1).
template <class T>
HRESULT Rotate(const Matrix<T>* m, T t, Matrix<T>* o) {
  if (!o) return E_POINTER;
  if (!m) return E_INVALIDARG;
  T r = t * T(kPi) / T(180), s = std::sin(r), k = std::cos(r);
  Matrix<T> x = *m;
  *o = {x.a * k - x.b * s, x.a * s + x.b * k, x.c * k - x.d * s,
        x.c * s + x.d * k, x.e * k - x.f * s, x.e * s + x.f * k};
  return S_OK;
}
// The scaling follows m, so e and f are scaled as well.
template <class T>
HRESULT Scale(const Matrix<T>* m, T sx, T sy, Matrix<T>* o) {
  if (!o) return E_POINTER;
  if (!m) return E_INVALIDARG;
  Matrix<T> x = *m;
  *o = {x.a * sx, x.b * sy, x.c * sx, x.d * sy, x.e * sx, x.f * sy};
  return S_OK;
}
template <class T>
HRESULT Skew(const Matrix<T>* m, T alpha, T beta, Matrix<T>* o) {
  if (!o) return E_POINTER;
  if (!m) return E_INVALIDARG;
  T ta = std::tan(alpha * T(kPi) / T(180)), tb = std::tan(beta * T(kPi) / T(180));
  Matrix<T> x = *m;
  // Angles are in degrees. With alpha 45 and beta 0, (0,1) goes to (1,1). If a tangent is not
  // finite, or both are 0, m is copied unchanged.
  if (!std::isfinite(ta) || !std::isfinite(tb) || (ta == 0 && tb == 0)) {
    *o = x;
  } else {
    *o = {x.a + ta * x.b, tb * x.a + x.b, x.c + ta * x.d, tb * x.c + x.d, x.e + ta * x.f, tb * x.e + x.f};
  }
  return S_OK;
}
// Adds to e and f directly: the move is in the target space and is not scaled or turned by m.
template <class T>
HRESULT Translate(const Matrix<T>* m, T tx, T ty, Matrix<T>* o) {
  if (!o) return E_POINTER;
  if (!m) return E_INVALIDARG;
  Matrix<T> x = *m;
  x.e += tx;
  x.f += ty;
  *o = x;
  return S_OK;
}
// The coordinates are both input and output, and a null among them is E_INVALIDARG here. The
// matrix and coordinate types may differ; Apply converts to the matrix type and back.
template <class M, class G>
HRESULT TransformXY(const Matrix<M>* m, G* x, G* y) {
  if (!m || !x || !y) return E_INVALIDARG;
  Apply(*m, *x, *y, true);
  return S_OK;
}
template <class M, class G>
HRESULT TransformPoint(const Matrix<M>* m, Point<G>* p) {
  if (!p) return E_POINTER;
  if (!m) return E_INVALIDARG;
  Apply(*m, p->x, p->y, true);
  return S_OK;
}
// Leaves out e and f, as a direction or distance has no position to move.
template <class M, class G>
HRESULT TransformVector(const Matrix<M>* m, Point<G>* p) {
  if (!p) return E_POINTER;
  if (!m) return E_INVALIDARG;
  Apply(*m, p->x, p->y, false);
  return S_OK;
}
template <class M, class G>
HRESULT TransformRect(const Matrix<M>* m, Rect<G>* r) {
  if (!r) return E_POINTER;
  if (!m) return E_INVALIDARG;
  ApplyRect(*m, *r, true);
  return S_OK;
}
// Like TransformRect but without the translation, for a rectangle used as a size.
template <class M, class G>
HRESULT TransformExtent(const Matrix<M>* m, Rect<G>* r) {
  if (!r) return E_POINTER;
  if (!m) return E_INVALIDARG;
  ApplyRect(*m, *r, false);
  return S_OK;
}
template <class M, class G>
HRESULT TransformQuad(const Matrix<M>* m, Quad<G>* q) {
  if (!q) return E_POINTER;
  if (!m) return E_INVALIDARG;
  for (Point<G>* p : {&q->p0, &q->p1, &q->p2, &q->p3}) Apply(*m, p->x, p->y, true);
  return S_OK;
}
template <class T>
HRESULT IntersectRects(const Rect<T>* r1, const Rect<T>* r2, Rect<T>* o) {
  if (!o) return E_POINTER;
  if (!r1 || !r2) return E_INVALIDARG;
  Rect<T> r;
  // x0 and y1 come first because the other two edges are limited against them. Disjoint inputs
  // then give an empty rectangle, not an inverted one: x ranges 0..10 and 20..30 give 20..20, and
  // the same ranges in y give 10..10.
  r.x0 = std::max(r1->x0, r2->x0);
  r.y1 = std::min(r1->y1, r2->y1);
  r.x1 = std::max(r.x0, std::min(r1->x1, r2->x1));
  r.y0 = std::min(r.y1, std::max(r1->y0, r2->y0));
  *o = r;
  return S_OK;
}
// Empty rectangles get no special treatment: one lying at the origin still stretches the result to
// the origin.
template <class T>
HRESULT UnionRects(const Rect<T>* r1, const Rect<T>* r2, Rect<T>* o) {
  if (!o) return E_POINTER;
  if (!r1 || !r2) return E_INVALIDARG;
  *o = {std::min(r1->x0, r2->x0), std::min(r1->y0, r2->y0), std::max(r1->x1, r2->x1), std::max(r1->y1, r2->y1)};
  return S_OK;
}
// Strict comparisons: rectangles that share only an edge do not overlap, and an empty or inverted
// one overlaps nothing.
template <class T>
HRESULT RectsOverlap(const Rect<T>* r1, const Rect<T>* r2, VARIANT_BOOL* o) {
  if (!o) return E_POINTER;
  *o = VARIANT_FALSE;
  if (!r1 || !r2) return E_INVALIDARG;
  *o = AsVariantBool(r1->x1 > r1->x0 && r1->y1 > r1->y0 && r2->x1 > r2->x0 && r2->y1 > r2->y0 && r1->x1 > r2->x0 &&
            r1->x0 < r2->x1 && r1->y0 < r2->y1 && r1->y1 > r2->y0);
  return S_OK;
}
template <class T>
HRESULT RectsEqual(const Rect<T>* r1, const Rect<T>* r2, VARIANT_BOOL* o) {
  if (!o) return E_POINTER;
  *o = VARIANT_FALSE;
  if (!r1 || !r2) return E_INVALIDARG;
  *o = AsVariantBool(r1->x0 == r2->x0 && r1->y0 == r2->y0 && r1->x1 == r2->x1 && r1->y1 == r2->y1);
  return S_OK;
}
template <class T>
HRESULT NormalizeRect(Rect<T>* r) {
  if (!r) return E_POINTER;
  if (r->x1 < r->x0) std::swap(r->x0, r->x1);
  if (r->y0 > r->y1) std::swap(r->y0, r->y1);
  return S_OK;
}
// Edges x0 and y1 belong to the rectangle, x1 and y0 do not, so neighbours sharing an edge never
// both claim a point. In 0,0,10,10 the point (0,10) is inside and (10,0) is not.
template <class T>
HRESULT RectContainsPoint(const Rect<T>* r, const Point<T>* p, VARIANT_BOOL* o) {
  if (!o) return E_POINTER;
  *o = VARIANT_FALSE;
  if (!r || !p) return E_INVALIDARG;
  *o = AsVariantBool(r->x0 <= p->x && p->x < r->x1 && r->y0 < p->y && p->y <= r->y1);
  return S_OK;
}
template <class T>
HRESULT QuadContainsPoint(const Quad<T>* q, const Point<T>* p, VARIANT_BOOL* o) {
  if (!o) return E_POINTER;
  *o = VARIANT_FALSE;
  if (!q || !p) return E_INVALIDARG;
  *o = AsVariantBool(QuadContains(*q, *p));
  return S_OK;
}
// Calls the two-argument overload of the same name above, which does the geometry.
template <class T>
HRESULT QuadsIntersect(const Quad<T>* q1, const Quad<T>* q2, VARIANT_BOOL* o) {
  if (!o) return E_POINTER;
  *o = VARIANT_FALSE;
  if (!q1 || !q2) return E_INVALIDARG;
  *o = AsVariantBool(QuadsIntersect(*q1, *q2));
  return S_OK;
}
// The corners go round the outline; QuadContains and the edge test take neighbouring points as
// edges, so this order must stay.
template <class T>
HRESULT RectToQuad(const Rect<T>* r, Quad<T>* o) {
  if (!o) return E_POINTER;
  if (!r) {
    *o = {};
    return E_INVALIDARG;
  }
  *o = {{r->x0, r->y0}, {r->x1, r->y0}, {r->x1, r->y1}, {r->x0, r->y1}};
  return S_OK;
}
template <class T>
HRESULT QuadBounds(const Quad<T>* q, Rect<T>* o) {
  if (!o) return E_POINTER;
  if (!q) {
    *o = {};
    return E_INVALIDARG;
  }
  T xs[4] = {q->p0.x, q->p1.x, q->p2.x, q->p3.x}, ys[4] = {q->p0.y, q->p1.y, q->p2.y, q->p3.y};
  *o = {*std::min_element(xs, xs + 4), *std::min_element(ys, ys + 4), *std::max_element(xs, xs + 4),
        *std::max_element(ys, ys + 4)};
  return S_OK;
}

}  // namespace

const com::QKInterfaceMapEntry* GeometryMath::InterfaceMap() {
  static const com::QKInterfaceMapEntry map[] = {
      QK_INTERFACE_ENTRY(GeometryMath, IGeometryMath, IID_IGeometryMath),
      QK_INTERFACE_MAP_END,
  };
  return map;
}

// Splits the matrix into a scale, then an equal skew on both axes, then a rotation, then the
// translation. angle is in radians, unlike the degrees Rotate takes, and skew is a tangent, not an
// angle.
HRESULT GeometryMath::DecomposeD(const MatrixD* m, double* tx, double* ty, double* angle, double* sx, double* sy,
                                 double* skew) {
  if (!m || !tx || !ty || !angle || !sx || !sy || !skew) return E_INVALIDARG;
  *tx = *ty = *angle = *skew = 0;
  *sx = *sy = 1;
  const double a = m->a, b = m->b, c = m->c, d = m->d;
  // A singular matrix cannot be split; it succeeds with the presets, which leaves tx and ty at 0
  // as well.
  if (a * d == c * b) return S_OK;
  *tx = m->e;
  *ty = m->f;
  // l equals (a*c + b*d) squared, so it is 0 when the two axes stay perpendicular. There is then
  // no skew, and the formula for u would divide 0 by 0.
  double p = a * a + b * b, q = c * c + d * d, det2 = (a * d - c * b) * (a * d - c * b), l = p * q - det2;
  double u = std::fabs(l) < kDecomposeEpsilon ? 0.0 : (det2 + p * q - std::sqrt(4 * p * q * det2)) / l;
  // Rounding can leave u slightly negative, and its square root would be NaN.
  u = std::max(u, 0.0);
  *skew = std::sqrt(u);
  double w = 1 + u;
  *sx = std::sqrt(p / w);
  *sy = std::sqrt(q / w);
  // Rounding can push these just past 1; acos/asin would then give NaN.
  double cs = std::clamp((b / *sx * *skew + a / *sx) / w, -1.0, 1.0);
  double sn = std::clamp((b / *sx - a / *sx * *skew) / w, -1.0, 1.0);
  *angle = std::acos(cs);
  // acos only covers 0 to pi; the sign of the sine picks the direction of the turn. The matrix 0,
  // 2, -2, 0 gives cs = 0, sn = 1 and the angle pi / 2.
  if (std::asin(sn) < 0) *angle = -*angle;
  double c1 = c / *sy, d1 = d / *sy;
  // Works out the cosine and sine again from the second axis. If they point against the first
  // axis's, the matrix mirrors, and sy carries the minus sign: a = 1, d = -1 gives angle 0 and sy
  // = -1.
  if ((*skew * c1 + d1) / w * cs < 0 || (*skew * d1 - c1) / w * sn < 0) *sy = -*sy;
  return S_OK;
}

#if QK_COM_NATIVE_DISPATCH
com::TypeInfoHolder& GeometryMath::TypeInfo() {
  static com::TypeInfoHolder holder(&IID_IGeometryMath, &com::QKComModule::Instance().LibraryId(), 0xFFFF, 0xFFFF);
  return holder;
}
#endif

HRESULT CreateGeometryMath(IGeometryMath** out) {
  if (!out) return E_POINTER;
  *out = com::QKCreate<GeometryMath>();
  return *out ? S_OK : E_OUTOFMEMORY;
}

// Makes the shared object on first use without a lock: several threads may each create one, but
// only one is published in the slot.
HRESULT GetGeometryMath(IGeometryMath** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  std::atomic_ref<IUnknown*> slot(AuxServices::Services().held);
  IUnknown* shared = slot.load(std::memory_order_acquire);
  if (!shared) {
    IGeometryMath* made = nullptr;
    if (HRESULT hr = CreateGeometryMath(&made); FAILED(hr)) return hr;
    // The first one published wins; a thread that lost the race drops its own, never the other's.
    IUnknown* expected = nullptr;
    // On failure the exchange writes the published pointer into expected, which is why the losing
    // branch can use it.
    if (slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
      shared = made;
    } else {
      made->Release();
      shared = expected;
    }
  }
  // The caller gets a reference of its own through QueryInterface; the one from creation stays
  // with the slot.
  return shared->QueryInterface(IID_IGeometryMath, reinterpret_cast<void**>(out));
}

// The interface's methods: each forwards to the generic operation of its base
// name.
#define X(name, base, params, args) \
  HRESULT GeometryMath::name params { return base args; }
// The list expands to one method definition per row, so a new row needs an operation with its base
// name above.
QK_GEOMETRY_METHODS
#undef X

}  // namespace qk::auxsvc
