/*
 * Checks the geometry object: building, combining, inverting and decomposing matrices, applying
 * them to points and rectangles, and testing rectangles and quads for overlap and containment. A
 * matrix {a, b, c, d, e, f} maps x to a*x + c*y + e and y to b*x + d*y + f, and the expected
 * numbers follow from that. Most tests create an object of their own through a small wrapper; the
 * last one uses the shared object behind GetGeometryMath and tears the services down before and
 * after. Several tests also fix which error a null argument gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "auxsvc/geometry/GeometryMath.h"
#include "com/AuxServices.h"

using namespace qk::auxsvc;

namespace {

// Holds the reference from CreateGeometryMath and releases it at the end of the scope, after a
// test has joined its threads.
struct Geo {
  IGeometryMath* g = nullptr;
  Geo() { EXPECT_EQ(CreateGeometryMath(&g), S_OK); }
  ~Geo() {
    if (g) g->Release();
  }
  IGeometryMath* operator->() { return g; }
};

// Compares field by field, so a failure names the wrong one. A tolerance of 0 demands equal
// values.
void ExpectNear(const MatrixD& m, const MatrixD& want, double tol = 1e-12) {
  EXPECT_NEAR(m.a, want.a, tol);
  EXPECT_NEAR(m.b, want.b, tol);
  EXPECT_NEAR(m.c, want.c, tol);
  EXPECT_NEAR(m.d, want.d, tol);
  EXPECT_NEAR(m.e, want.e, tol);
  EXPECT_NEAR(m.f, want.f, tol);
}

TEST(GeometryMath, SingularInverseUsesUnitFactor) {
  Geo g;
  // The inverse is {d, -b, -c, a} times 1/determinant. For {1, 2, 2, 4} the determinant is 4 - 4 =
  // 0, so the factor is taken as 1 and {4, -2, -2, 1} comes out with S_OK. In the last row the
  // determinant is 8: a = 4/8, d = 2/8, and the offsets are -8/8 = -1. Callers can't detect a
  // singular matrix from the result code.
  struct Case {
    MatrixD in, want;
  } cases[] = {
      {{1, 2, 2, 4, 0, 0}, {4, -2, -2, 1, 0, 0}},
      {{0, 0, 0, 0, 5, 7}, {0, 0, 0, 0, 0, 0}},
      {{2, 0, 0, 4, 2, 4}, {0.5, 0, 0, 0.25, -1, -1}},
  };
  for (const Case& c : cases) {
    MatrixD out{};
    ASSERT_EQ(g->InvertD(&c.in, &out), S_OK);
    ExpectNear(out, c.want, 0);
  }
  double k = 0;
  MatrixD singular{1, 2, 2, 4, 0, 0};
  EXPECT_EQ(g->GetInverseDeterminantD(&singular, &k), S_OK);
  EXPECT_EQ(k, 1);
}

TEST(GeometryMath, ConcatenationAppliesFirstThenSecond) {
  Geo g;
  // The offset (5, 7) is scaled by the second matrix to (10, 21). In the opposite order it would
  // stay (5, 7).
  MatrixD m1{1, 0, 0, 1, 5, 7}, m2{2, 0, 0, 3, 0, 0}, out{};
  ASSERT_EQ(g->ConcatenateD(&m1, &m2, &out), S_OK);
  ExpectNear(out, {2, 0, 0, 3, 10, 21}, 0);
  // In place: the output may be an input.
  ASSERT_EQ(g->ConcatenateD(&m1, &m2, &m1), S_OK);
  ExpectNear(m1, {2, 0, 0, 3, 10, 21}, 0);
}

TEST(GeometryMath, RotateScaleSkewTranslate) {
  Geo g;
  MatrixD id{}, out{};
  g->SetIdentityD(&id);
  ASSERT_EQ(g->RotateD(&id, 90, &out), S_OK);
  // The cosine of 90 degrees in radians is not exactly 0 in a double, hence the tiny tolerance.
  ExpectNear(out, {0, 1, -1, 0, 0, 0}, 1e-15);
  ASSERT_EQ(g->ScaleD(&id, 2, 3, &out), S_OK);
  ExpectNear(out, {2, 0, 0, 3, 0, 0}, 0);
  ASSERT_EQ(g->TranslateD(&id, 4, 5, &out), S_OK);
  ExpectNear(out, {1, 0, 0, 1, 4, 5}, 0);
  MatrixD m{2, 1, 3, 4, 5, 6};
  ASSERT_EQ(g->SkewD(&m, 0, 0, &out), S_OK);
  ExpectNear(out, m, 0);
  // The tangent of 45 degrees is 1, so each y part is added to its x part: a = 2 + 1, c = 3 + 4, e
  // = 5 + 6. The y parts b, d and f stay.
  ASSERT_EQ(g->SkewD(&m, 45, 0, &out), S_OK);
  ExpectNear(out, {2 + 1, 1, 3 + 4, 4, 5 + 6, 6}, 1e-12);
  // 90 degrees: the tangent is huge but finite, so it is used.
  ASSERT_EQ(g->SkewD(&id, 90, 0, &out), S_OK);
  EXPECT_GT(out.c, 1e15);
  EXPECT_TRUE(std::isfinite(out.c));
  double avg = 0;
  ASSERT_EQ(g->GetAverageScaleD(&id, &avg), S_OK);
  EXPECT_NEAR(avg, 0.999999999, 1e-9);
  // The tolerance above reaches up to about 1, so this check is what keeps the identity's average
  // scale just below 1.
  EXPECT_LT(avg, 1.0);
}

TEST(GeometryMath, MatricesFromTrianglesSegmentsAndRects) {
  Geo g;
  PointD p0{0, 0}, p1{1, 0}, p2{0, 1}, q0{10, 20}, q1{12, 20}, q2{10, 23};
  MatrixD out{};
  // The side (1,0) becomes (2,0), giving a and b; (0,1) becomes (0,3), giving c and d; and p0
  // lands on (10,20), giving e and f.
  ASSERT_EQ(g->FromTrianglesD(&p0, &p1, &p2, &q0, &q1, &q2, &out), S_OK);
  ExpectNear(out, {2, 0, 0, 3, 10, 20});
  // A similarity: segment (0,0)-(1,0) onto (1,1)-(1,3) is a turn by 90 degrees with scale 2.
  PointD s1{1, 1}, s2{1, 3};
  ASSERT_EQ(g->FromSegmentsD(&p0, &p1, &s1, &s2, &out), S_OK);
  ExpectNear(out, {0, 2, -2, 0, 1, 1});
  // Width 2 onto 4 gives scale 2, height 4 onto 2 gives 0.5. The flat target has no width, and the
  // x scale is then 1 instead of 0, so the matrix stays invertible.
  RectD r1{0, 0, 2, 4}, r2{10, 10, 14, 12}, flat{1, 1, 1, 5};
  ASSERT_EQ(g->FromRectsD(&r1, &r2, &out), S_OK);
  ExpectNear(out, {2, 0, 0, 0.5, 10, 10}, 0);
  ASSERT_EQ(g->FromRectsD(&r1, &flat, &out), S_OK);
  ExpectNear(out, {1, 0, 0, 1, 1, 1}, 0);
}

TEST(GeometryMath, Decompose) {
  Geo g;
  // The angle is in radians. For the singular row even the offset (5, 6) is reported as 0.
  struct Case {
    MatrixD m;
    double tx, ty, angle, sx, sy, skew;
  } cases[] = {
      {{2, 0, 0, 3, 10, 20}, 10, 20, 0, 2, 3, 0},
      {{1, 2, 2, 4, 5, 6}, 0, 0, 0, 1, 1, 0},                     // singular: the initial values
      {{0, 1, -1, 0, 0, 0}, 0, 0, std::acos(-1.0) / 2, 1, 1, 0},  // turned by 90 degrees
      {{0, -2, 2, 0, 0, 0}, 0, 0, -std::acos(-1.0) / 2, 2, 2, 0},
  };
  for (const Case& c : cases) {
    // Starts at zero, so the scales of 1 in the singular row must have been written by DecomposeD.
    double v[6] = {};
    ASSERT_EQ(g->DecomposeD(&c.m, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), S_OK);
    const double want[6] = {c.tx, c.ty, c.angle, c.sx, c.sy, c.skew};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(v[i], want[i], 1e-12) << i;
  }
  double x = 0;
  MatrixD m{1, 0, 0, 1, 0, 0};
  EXPECT_EQ(g->DecomposeD(&m, &x, &x, &x, &x, &x, nullptr), E_INVALIDARG);
  // Nearly singular shear: the cosine must not leave [-1, 1].
  MatrixD shear{1, 1e-9, 1, 1 + 1e-9, 0, 0};
  double v[6];
  ASSERT_EQ(g->DecomposeD(&shear, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]), S_OK);
  // acos returns NaN for an argument even slightly above 1, which rounding can produce here.
  for (double d : v) EXPECT_FALSE(std::isnan(d));
}

TEST(GeometryMath, TransformsInAllThreeForms) {
  Geo g;
  // Maps x to 2x + 10 and y to 20 - y, so (1, 2) goes to (12, 18). The negative y scale also turns
  // rectangles upside down.
  MatrixD m{2, 0, 0, -1, 10, 20};
  PointD pd{1, 2};
  ASSERT_EQ(g->TransformPointD(&m, &pd), S_OK);
  EXPECT_EQ(pd.x, 12);
  EXPECT_EQ(pd.y, 18);
  PointF pf{1, 2};
  // A vector takes no offset: (1, 2) becomes (2, -2). The DF form applies a double matrix to float
  // data.
  ASSERT_EQ(g->TransformVectorDF(&m, &pf), S_OK);
  EXPECT_EQ(pf.x, 2);
  EXPECT_EQ(pf.y, -2);
  RectD r{0, 0, 1, 1};
  // The y edges 0 and 1 map to 20 and 19 and are put back in order, so y0 is 19.
  ASSERT_EQ(g->TransformRectD(&m, &r), S_OK);
  EXPECT_EQ(r.x0, 10);
  EXPECT_EQ(r.y0, 19);
  EXPECT_EQ(r.x1, 12);
  EXPECT_EQ(r.y1, 20);
  RectF rf{0, 0, 1, 1};
  // An extent is mapped like the rectangle but without the offset: y runs from -1 to 0.
  ASSERT_EQ(g->TransformExtentDF(&m, &rf), S_OK);
  EXPECT_EQ(rf.x0, 0);
  EXPECT_EQ(rf.y0, -1);
  EXPECT_EQ(rf.x1, 2);
  EXPECT_EQ(rf.y1, 0);
  MatrixF mf{1, 0, 0, 1, 0.5f, 0.25f};
  float x = 1, y = 1;
  ASSERT_EQ(g->TransformXYF(&mf, &x, &y), S_OK);
  EXPECT_EQ(x, 1.5f);
  EXPECT_EQ(y, 1.25f);
  // The error depends on the argument: a null coordinate or matrix gives E_INVALIDARG, a null
  // point E_POINTER.
  EXPECT_EQ(g->TransformXYD(&m, nullptr, &pd.y), E_INVALIDARG);
  EXPECT_EQ(g->TransformPointD(&m, nullptr), E_POINTER);
  EXPECT_EQ(g->TransformPointD(nullptr, &pd), E_INVALIDARG);
}

TEST(GeometryMath, RectangleTests) {
  Geo g;
  RectD r{0, 0, 10, 10};
  // A point is inside when x0 <= x < x1 and y0 < y <= y1, so rectangles side by side don't both
  // claim a point on their shared edge.
  struct Case {
    PointD p;
    VARIANT_BOOL inside;
  } points[] = {
      {{0, 5}, VARIANT_TRUE},    // left edge
      {{10, 5}, VARIANT_FALSE},  // right edge
      {{5, 0}, VARIANT_FALSE},   // bottom edge
      {{5, 10}, VARIANT_TRUE},   // top edge
      {{5, 5}, VARIANT_TRUE},
  };
  for (const Case& c : points) {
    // 1 is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so an output left unwritten fails the
    // comparison.
    VARIANT_BOOL b = 1;
    ASSERT_EQ(g->RectContainsPointD(&r, &c.p, &b), S_OK);
    EXPECT_EQ(b, c.inside) << c.p.x << "," << c.p.y;
  }
  RectD a{0, 0, 1, 1}, b{2, 2, 3, 3}, out{};
  // With no common area the result collapses to a point: x1 = min(1, 3) = 1 is raised to x0 = 2,
  // and y0 = 2 is lowered to y1 = 1.
  ASSERT_EQ(g->IntersectRectsD(&a, &b, &out), S_OK);
  EXPECT_EQ(out.x0, 2);
  EXPECT_EQ(out.y0, 1);
  EXPECT_EQ(out.x1, 2);
  EXPECT_EQ(out.y1, 1);
  ASSERT_EQ(g->UnionRectsD(&a, &b, &out), S_OK);
  EXPECT_EQ(out.x0, 0);
  EXPECT_EQ(out.y1, 3);
  EXPECT_EQ(g->IntersectRectsD(&a, nullptr, nullptr), E_POINTER);
  EXPECT_EQ(g->IntersectRectsD(&a, nullptr, &out), E_INVALIDARG);
  VARIANT_BOOL v = 1;
  // Overlap needs a common area: a shared edge doesn't count, nor does a rectangle of zero width
  // lying inside the other.
  struct Overlap {
    RectD r1, r2;
    VARIANT_BOOL want;
  } overlaps[] = {
      {{0, 0, 2, 2}, {1, 1, 3, 3}, VARIANT_TRUE},
      {{0, 0, 1, 1}, {1, 0, 2, 1}, VARIANT_FALSE},    // sharing an edge only
      {{0, 0, 0, 2}, {-1, -1, 3, 3}, VARIANT_FALSE},  // zero width
  };
  for (const Overlap& o : overlaps) {
    ASSERT_EQ(g->RectsOverlapD(&o.r1, &o.r2, &v), S_OK);
    EXPECT_EQ(v, o.want);
  }
  v = 1;
  EXPECT_EQ(g->RectsOverlapD(&a, nullptr, &v), E_INVALIDARG);
  // The output is set to false even when the call fails.
  EXPECT_EQ(v, VARIANT_FALSE);
  RectD swapped{5, 6, 1, 2};
  ASSERT_EQ(g->NormalizeRectD(&swapped), S_OK);
  EXPECT_EQ(swapped.x0, 1);
  EXPECT_EQ(swapped.y0, 2);
  EXPECT_EQ(swapped.x1, 5);
  EXPECT_EQ(swapped.y1, 6);
  // Filled with nines to show that the failing call still clears its output.
  QuadD q{{9, 9}, {9, 9}, {9, 9}, {9, 9}};
  EXPECT_EQ(g->RectToQuadD(nullptr, &q), E_INVALIDARG);
  EXPECT_EQ(q.p2.x, 0);
}

TEST(GeometryMath, QuadTests) {
  Geo g;
  // The strip called crossing passes right through big, and neither has a corner inside the other,
  // so only the edge test can find it. For small no edges meet, so containment must be checked,
  // and in both directions.
  QuadD big{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, small{{2, 2}, {3, 2}, {3, 3}, {2, 3}};
  QuadD crossing{{5, -5}, {6, -5}, {6, 15}, {5, 15}}, corner{{10, 10}, {20, 10}, {20, 20}, {10, 20}};
  QuadD away{{20, 20}, {30, 20}, {30, 30}, {20, 30}};
  struct Case {
    const QuadD* q1;
    const QuadD* q2;
    VARIANT_BOOL want;
  } cases[] = {
      {&big, &small, VARIANT_TRUE},  // inside, by containment of the first point
      {&small, &big, VARIANT_TRUE},
      {&big, &crossing, VARIANT_TRUE},
      // Touching at a corner: a zero cross product counts as the non-negative side, so the edges meeting
      // there count as crossing.
      {&big, &corner, VARIANT_TRUE},
      {&big, &away, VARIANT_FALSE},
  };
  for (const Case& c : cases) {
    VARIANT_BOOL v = 1;
    ASSERT_EQ(g->QuadsIntersectD(c.q1, c.q2, &v), S_OK);
    EXPECT_EQ(v, c.want);
  }
  // A point on the bottom edge, (5, 0), counts as inside here, unlike in RectContainsPointD.
  struct PointCase {
    PointD p;
    VARIANT_BOOL want;
  } points[] = {{{5, 5}, VARIANT_TRUE}, {{11, 5}, VARIANT_FALSE}, {{5, -1}, VARIANT_FALSE}, {{5, 0}, VARIANT_TRUE}};
  for (const PointCase& c : points) {
    VARIANT_BOOL v = 1;
    ASSERT_EQ(g->QuadContainsPointD(&big, &c.p, &v), S_OK);
    EXPECT_EQ(v, c.want) << c.p.x << "," << c.p.y;
  }
  RectD bounds{};
  // A square standing on its corner: the bounds must come from all four corners, as no two
  // opposite ones span them.
  QuadD turned{{0, 5}, {5, 0}, {10, 5}, {5, 10}};
  ASSERT_EQ(g->QuadBoundsD(&turned, &bounds), S_OK);
  EXPECT_EQ(bounds.x0, 0);
  EXPECT_EQ(bounds.y1, 10);
}

TEST(GeometryMath, NullArgumentsCheckTheOutputFirst) {
  Geo g;
  MatrixD m{1, 0, 0, 1, 0, 0};
  VARIANT_BOOL b;
  // With both arguments null, E_POINTER shows that the output is checked before the matrix, whose
  // own error is E_INVALIDARG.
  EXPECT_EQ(g->IsIdentityD(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(g->IsIdentityD(nullptr, &b), E_INVALIDARG);
  EXPECT_EQ(g->InvertF(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(g->SetIdentityF(nullptr), E_POINTER);
  ASSERT_EQ(g->IsIdentityD(&m, &b), S_OK);
  EXPECT_EQ(b, VARIANT_TRUE);
  EXPECT_EQ(CreateGeometryMath(nullptr), E_POINTER);
}

TEST(GeometryMath, QueryInterface) {
  Geo g;
  IUnknown* u = nullptr;
  ASSERT_EQ(g->QueryInterface(IID_IGeometryMath, reinterpret_cast<void**>(&u)), S_OK);
  // The pointer must be the object's own IUnknown, since COM clients compare identity that way.
  // The query added a reference, released below.
  EXPECT_EQ(u, static_cast<IUnknown*>(g.g));
  u->Release();
}

TEST(GeometryMath, SharedObjectFromManyThreads) {
  Geo g;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&g, t] {
      for (int i = 0; i < 1000; ++i) {
        // Each thread takes and drops its own reference and calculates in locals, so the object is
        // all they share. Nothing is asserted; a fault would show as a crash or a sanitizer
        // report.
        IGeometryMath* math = g.g;
        math->AddRef();
        MatrixD m{1, 0, 0, 1, double(t), double(i)}, out{};
        math->RotateD(&m, 30, &out);
        math->Release();
      }
    });
  for (auto& th : threads) th.join();
}

TEST(GeometryMath, SharedObjectIsMadeOnceUnderRaces) {
  // Drops any shared object left by earlier tests, so that the eight threads really compete to
  // create it.
  qk::AuxServices::TearDownServices();
  std::vector<IGeometryMath*> got(8, nullptr);
  std::vector<std::thread> threads;
  // got has its full size already, and each thread writes only its own slot, so the vector needs
  // no lock.
  for (size_t t = 0; t < got.size(); ++t)
    threads.emplace_back([&got, t] { EXPECT_EQ(GetGeometryMath(&got[t]), S_OK); });
  for (auto& th : threads) th.join();
  for (IGeometryMath* g : got) {
    // The same pointer in each slot means one object was made. Each call handed out a reference,
    // so each is released.
    EXPECT_EQ(g, got[0]);
    g->Release();
  }
  EXPECT_EQ(GetGeometryMath(nullptr), E_POINTER);
  qk::AuxServices::TearDownServices();  // releases the shared object (ASan reports a leak otherwise)
}

}  // namespace
