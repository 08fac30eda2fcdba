// The interfaces of the auxiliary services' own objects. The type library
// (com/typelib) describes the dual ones; their method order here must stay the
// same.
#pragma once

#include <cstdint>

#include "platform/ComBase.h"

namespace qk::auxsvc {

// Plane geometry records, packed as listed. A point (x, y) maps to (a x + c y +
// e, b x + d y + f).
template <class T>
struct Matrix {
  T a, b, c, d, e, f;
};
template <class T>
struct Point {
  T x, y;
};
template <class T>
struct Rect {
  T x0, y0, x1, y1;
};
template <class T>
struct Quad {
  Point<T> p0, p1, p2, p3;
};
using MatrixD = Matrix<double>;
using MatrixF = Matrix<float>;
using PointD = Point<double>;
using PointF = Point<float>;
using RectD = Rect<double>;
using RectF = Rect<float>;
using QuadD = Quad<double>;
using QuadF = Quad<float>;
static_assert(sizeof(MatrixD) == 48 && sizeof(MatrixF) == 24 && sizeof(QuadD) == 64 && sizeof(QuadF) == 32);

}  // namespace qk::auxsvc

// {F6C02B27-4D99-4737-AB4C-A50830ECA67B}
inline constexpr IID IID_IGeometryMath = qk::GuidLiteral("F6C02B27-4D99-4737-AB4C-A50830ECA67B");

// Booleans are VARIANT_BOOL (-1 / 0).
struct IGeometryMath : IUnknown {
  using MatrixD = qk::auxsvc::MatrixD;
  using MatrixF = qk::auxsvc::MatrixF;
  using PointD = qk::auxsvc::PointD;
  using PointF = qk::auxsvc::PointF;
  using RectD = qk::auxsvc::RectD;
  using RectF = qk::auxsvc::RectF;
  using QuadD = qk::auxsvc::QuadD;
  using QuadF = qk::auxsvc::QuadF;
  STDMETHOD(IsZeroD)(const MatrixD* m, VARIANT_BOOL* out) PURE;  // 3
  STDMETHOD(IsZeroF)(const MatrixF* m, VARIANT_BOOL* out) PURE;
  STDMETHOD(IsIdentityD)(const MatrixD* m, VARIANT_BOOL* out) PURE;  // 5
  STDMETHOD(IsIdentityF)(const MatrixF* m, VARIANT_BOOL* out) PURE;
  STDMETHOD(IsInvertibleD)(const MatrixD* m, VARIANT_BOOL* out) PURE;  // 7
  STDMETHOD(IsInvertibleF)(const MatrixF* m, VARIANT_BOOL* out) PURE;
  STDMETHOD(IsEqualD)
  (const MatrixD* m1, const MatrixD* m2, VARIANT_BOOL* out) PURE;  // 9
  STDMETHOD(IsEqualF)
  (const MatrixF* m1, const MatrixF* m2, VARIANT_BOOL* out) PURE;
  STDMETHOD(GetInverseDeterminantD)(const MatrixD* m, double* out) PURE;  // 11
  STDMETHOD(GetInverseDeterminantF)(const MatrixF* m, float* out) PURE;
  STDMETHOD(GetAverageScaleD)(const MatrixD* m, double* out) PURE;  // 13
  STDMETHOD(GetAverageScaleF)(const MatrixF* m, float* out) PURE;
  STDMETHOD(SetIdentityD)(MatrixD* out) PURE;  // 15
  STDMETHOD(SetIdentityF)(MatrixF* out) PURE;
  STDMETHOD(InvertD)(const MatrixD* m, MatrixD* out) PURE;  // 17
  STDMETHOD(InvertF)(const MatrixF* m, MatrixF* out) PURE;
  STDMETHOD(ConcatenateD)
  (const MatrixD* m1, const MatrixD* m2, MatrixD* out) PURE;  // 19
  STDMETHOD(ConcatenateF)
  (const MatrixF* m1, const MatrixF* m2, MatrixF* out) PURE;
  STDMETHOD(FromSegmentsD)
  (const PointD* p1, const PointD* p2, const PointD* q1, const PointD* q2,
   MatrixD* out) PURE;  // 21
  STDMETHOD(FromSegmentsF)
  (const PointF* p1, const PointF* p2, const PointF* q1, const PointF* q2, MatrixF* out) PURE;
  STDMETHOD(FromTrianglesD)
  (const PointD* p0, const PointD* p1, const PointD* p2, const PointD* q0, const PointD* q1, const PointD* q2,
   MatrixD* out) PURE;  // 23
  STDMETHOD(FromTrianglesF)
  (const PointF* p0, const PointF* p1, const PointF* p2, const PointF* q0, const PointF* q1, const PointF* q2,
   MatrixF* out) PURE;
  STDMETHOD(FromRectsD)
  (const RectD* r1, const RectD* r2, MatrixD* out) PURE;  // 25
  STDMETHOD(FromRectsF)(const RectF* r1, const RectF* r2, MatrixF* out) PURE;
  STDMETHOD(RotateD)(const MatrixD* m, double degrees, MatrixD* out) PURE;  // 27
  STDMETHOD(RotateF)(const MatrixF* m, float degrees, MatrixF* out) PURE;
  STDMETHOD(ScaleD)
  (const MatrixD* m, double sx, double sy, MatrixD* out) PURE;  // 29
  STDMETHOD(ScaleF)(const MatrixF* m, float sx, float sy, MatrixF* out) PURE;
  STDMETHOD(SkewD)
  (const MatrixD* m, double alpha, double beta, MatrixD* out) PURE;  // 31
  STDMETHOD(SkewF)
  (const MatrixF* m, float alpha, float beta, MatrixF* out) PURE;
  STDMETHOD(TranslateD)
  (const MatrixD* m, double tx, double ty, MatrixD* out) PURE;  // 33
  STDMETHOD(TranslateF)
  (const MatrixF* m, float tx, float ty, MatrixF* out) PURE;
  STDMETHOD(DecomposeD)
  (const MatrixD* m, double* tx, double* ty, double* angle, double* sx, double* sy,
   double* skew) PURE;                                                   // 35
  STDMETHOD(TransformXYD)(const MatrixD* m, double* x, double* y) PURE;  // 36
  STDMETHOD(TransformXYF)(const MatrixF* m, float* x, float* y) PURE;
  STDMETHOD(TransformXYDF)(const MatrixD* m, float* x, float* y) PURE;
  STDMETHOD(TransformPointD)(const MatrixD* m, PointD* p) PURE;  // 39
  STDMETHOD(TransformPointF)(const MatrixF* m, PointF* p) PURE;
  STDMETHOD(TransformPointDF)(const MatrixD* m, PointF* p) PURE;
  STDMETHOD(TransformVectorD)(const MatrixD* m, PointD* p) PURE;  // 42
  STDMETHOD(TransformVectorF)(const MatrixF* m, PointF* p) PURE;
  STDMETHOD(TransformVectorDF)(const MatrixD* m, PointF* p) PURE;
  STDMETHOD(TransformRectD)(const MatrixD* m, RectD* r) PURE;  // 45
  STDMETHOD(TransformRectF)(const MatrixF* m, RectF* r) PURE;
  STDMETHOD(TransformRectDF)(const MatrixD* m, RectF* r) PURE;
  STDMETHOD(TransformExtentD)(const MatrixD* m, RectD* r) PURE;  // 48
  STDMETHOD(TransformExtentF)(const MatrixF* m, RectF* r) PURE;
  STDMETHOD(TransformExtentDF)(const MatrixD* m, RectF* r) PURE;
  STDMETHOD(IntersectRectsD)
  (const RectD* r1, const RectD* r2, RectD* out) PURE;  // 51
  STDMETHOD(IntersectRectsF)(const RectF* r1, const RectF* r2, RectF* out) PURE;
  STDMETHOD(RectsOverlapD)
  (const RectD* r1, const RectD* r2, VARIANT_BOOL* out) PURE;  // 53
  STDMETHOD(RectsOverlapF)
  (const RectF* r1, const RectF* r2, VARIANT_BOOL* out) PURE;
  STDMETHOD(UnionRectsD)
  (const RectD* r1, const RectD* r2, RectD* out) PURE;  // 55
  STDMETHOD(UnionRectsF)(const RectF* r1, const RectF* r2, RectF* out) PURE;
  STDMETHOD(RectsEqualD)
  (const RectD* r1, const RectD* r2, VARIANT_BOOL* out) PURE;  // 57
  STDMETHOD(RectsEqualF)
  (const RectF* r1, const RectF* r2, VARIANT_BOOL* out) PURE;
  STDMETHOD(NormalizeRectD)(RectD* r) PURE;  // 59
  STDMETHOD(NormalizeRectF)(RectF* r) PURE;
  STDMETHOD(RectContainsPointD)
  (const RectD* r, const PointD* p, VARIANT_BOOL* out) PURE;  // 61
  STDMETHOD(RectContainsPointF)
  (const RectF* r, const PointF* p, VARIANT_BOOL* out) PURE;
  STDMETHOD(TransformQuadD)(const MatrixD* m, QuadD* q) PURE;  // 63
  STDMETHOD(TransformQuadF)(const MatrixF* m, QuadF* q) PURE;
  STDMETHOD(TransformQuadDF)(const MatrixD* m, QuadF* q) PURE;
  STDMETHOD(QuadContainsPointD)
  (const QuadD* q, const PointD* p, VARIANT_BOOL* out) PURE;  // 66
  STDMETHOD(QuadContainsPointF)
  (const QuadF* q, const PointF* p, VARIANT_BOOL* out) PURE;
  STDMETHOD(QuadsIntersectD)
  (const QuadD* q1, const QuadD* q2, VARIANT_BOOL* out) PURE;  // 68
  STDMETHOD(QuadsIntersectF)
  (const QuadF* q1, const QuadF* q2, VARIANT_BOOL* out) PURE;
  STDMETHOD(RectToQuadD)(const RectD* r, QuadD* out) PURE;  // 70
  STDMETHOD(RectToQuadF)(const RectF* r, QuadF* out) PURE;
  STDMETHOD(QuadBoundsD)(const QuadD* q, RectD* out) PURE;  // 72
  STDMETHOD(QuadBoundsF)(const QuadF* q, RectF* out) PURE;
};

// {65BCC286-157D-4D50-A3D6-6DFA9337311B}
inline constexpr IID IID_IByteBuffer = qk::GuidLiteral("65BCC286-157D-4D50-A3D6-6DFA9337311B");

struct IByteBuffer : IUnknown {
  STDMETHOD(GetData)(void** data) PURE;                                                       // 3
  STDMETHOD(GetSize)(uint64_t* size) PURE;                                                    // 4
  STDMETHOD(GetCapacity)(uint64_t* capacity) PURE;                                            // 5
  STDMETHOD(SetSize)(uint64_t size, int16_t exact) PURE;                                      // 6
  STDMETHOD(Compact)() PURE;                                                                  // 7
  STDMETHOD(Clear)() PURE;                                                                    // 8
  STDMETHOD(Append)(const void* data, uint64_t length) PURE;                                  // 9
  STDMETHOD(Assign)(const void* data, uint64_t length) PURE;                                  // 10
  STDMETHOD(Reserve)(uint64_t capacity) PURE;                                                 // 11
  STDMETHOD(Grow)(uint64_t additional) PURE;                                                  // 12
  STDMETHOD(ReadAt)(int64_t offset, void* destination, int64_t length, int64_t* count) PURE;  // 13
  STDMETHOD(WriteAt)(int64_t offset, const void* data, int64_t length) PURE;                  // 14
};

// {5B1CB5B5-8FC9-426B-B0D0-42BCADFE3935}
inline constexpr IID IID_IWaitableEvent = qk::GuidLiteral("5B1CB5B5-8FC9-426B-B0D0-42BCADFE3935");

struct IWaitableEvent : IDispatch {
  STDMETHOD(get_Signaled)(VARIANT_BOOL* signaled) PURE;  // 7
  STDMETHOD(put_Signaled)(VARIANT_BOOL signaled) PURE;   // 8
  STDMETHOD(get_Handle)(LONGLONG* handle) PURE;          // 9: the event handle's value
};

// {E663B47E-D10C-4690-B1EE-1BDB10C73EBE}: the progress objects of long operations. Operations 7 to 10 and
// 17 belong to the progress object's owner; a sub-range passes them on as two pointer-sized words.
inline constexpr IID IID_IProgress = qk::GuidLiteral("E663B47E-D10C-4690-B1EE-1BDB10C73EBE");

struct IProgress : IUnknown {
  STDMETHOD(GetTotal)(double* total) PURE;                  // 3
  STDMETHOD(SetTotal)(double total) PURE;                   // 4
  STDMETHOD(GetPosition)(double* position) PURE;            // 5
  STDMETHOD(SetPosition)(double position) PURE;             // 6
  STDMETHOD(Operation7)(ULONG_PTR a, ULONG_PTR b) PURE;     // 7
  STDMETHOD(Operation8)(ULONG_PTR a, ULONG_PTR b) PURE;     // 8
  STDMETHOD(Operation9)(ULONG_PTR a, ULONG_PTR b) PURE;     // 9
  STDMETHOD(Operation10)(ULONG_PTR a, ULONG_PTR b) PURE;    // 10
  STDMETHOD(GetFlags)(ULONG* flags) PURE;                   // 11
  STDMETHOD(SetFlags)(ULONG flags) PURE;                    // 12
  STDMETHOD(SetFlagsMasked)(ULONG flags, ULONG mask) PURE;  // 13
  STDMETHOD(SaveFlags)() PURE;                              // 14
  STDMETHOD(RestoreFlags)() PURE;                           // 15
  STDMETHOD(QueryCancel)(VARIANT_BOOL* cancel) PURE;        // 16
  STDMETHOD(Operation17)(ULONG_PTR a, ULONG_PTR b) PURE;    // 17
};
