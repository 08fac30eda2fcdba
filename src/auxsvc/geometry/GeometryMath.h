// GeometryMath: the stateless plane-geometry object (affine matrices, points,
// rectangles, quads) in double, float and mixed forms. Not dual: a query for
// IDispatch gets a tear-off.
#pragma once

#include "auxsvc/AuxInterfaces.h"
#include "com/QKComObject.h"
#include "com/TypeInfoHolder.h"

namespace qk::auxsvc {

// Offers plane-geometry operations on matrices, points, rectangles and quads as COM methods that
// hand results back through pointer parameters and report status as an HRESULT. The class declares
// no data members, so the object carries nothing from one call to the next and calls need no
// particular order. Apart from DecomposeD, the geometry methods are declared by expanding one
// table of rows, which keeps the double, float and mixed variants of an operation side by side.
// The static functions describe the object to COM, and two free functions hand out a new or shared
// instance.
class GeometryMath : public com::QKComObject<GeometryMath, IGeometryMath> {
 public:
// X(method, generic operation, parameters, arguments)
#define QK_GEOMETRY_METHODS                                                                                            \
  X(IsZeroD, IsZero, (const MatrixD* m, VARIANT_BOOL* o), (m, o))                                                      \
  X(IsZeroF, IsZero, (const MatrixF* m, VARIANT_BOOL* o), (m, o))                                                      \
  X(IsIdentityD, IsIdentity, (const MatrixD* m, VARIANT_BOOL* o), (m, o))                                              \
  X(IsIdentityF, IsIdentity, (const MatrixF* m, VARIANT_BOOL* o), (m, o))                                              \
  X(IsInvertibleD, IsInvertible, (const MatrixD* m, VARIANT_BOOL* o), (m, o))                                          \
  X(IsInvertibleF, IsInvertible, (const MatrixF* m, VARIANT_BOOL* o), (m, o))                                          \
  X(IsEqualD, IsEqual, (const MatrixD* m1, const MatrixD* m2, VARIANT_BOOL* o), (m1, m2, o))                           \
  X(IsEqualF, IsEqual, (const MatrixF* m1, const MatrixF* m2, VARIANT_BOOL* o), (m1, m2, o))                           \
  X(GetInverseDeterminantD, GetInverseDeterminant, (const MatrixD* m, double* o), (m, o))                              \
  X(GetInverseDeterminantF, GetInverseDeterminant, (const MatrixF* m, float* o), (m, o))                               \
  X(GetAverageScaleD, GetAverageScale, (const MatrixD* m, double* o), (m, o))                                          \
  X(GetAverageScaleF, GetAverageScale, (const MatrixF* m, float* o), (m, o))                                           \
  X(SetIdentityD, SetIdentity, (MatrixD * o), (o))                                                                     \
  X(SetIdentityF, SetIdentity, (MatrixF * o), (o))                                                                     \
  X(InvertD, Invert, (const MatrixD* m, MatrixD* o), (m, o))                                                           \
  X(InvertF, Invert, (const MatrixF* m, MatrixF* o), (m, o))                                                           \
  X(ConcatenateD, Concatenate, (const MatrixD* m1, const MatrixD* m2, MatrixD* o), (m1, m2, o))                        \
  X(ConcatenateF, Concatenate, (const MatrixF* m1, const MatrixF* m2, MatrixF* o), (m1, m2, o))                        \
  X(FromSegmentsD, FromSegments, (const PointD* p1, const PointD* p2, const PointD* q1, const PointD* q2, MatrixD* o), \
    (p1, p2, q1, q2, o))                                                                                               \
  X(FromSegmentsF, FromSegments, (const PointF* p1, const PointF* p2, const PointF* q1, const PointF* q2, MatrixF* o), \
    (p1, p2, q1, q2, o))                                                                                               \
  X(FromTrianglesD, FromTriangles,                                                                                     \
    (const PointD* p0, const PointD* p1, const PointD* p2, const PointD* q0, const PointD* q1, const PointD* q2,       \
     MatrixD* o),                                                                                                      \
    (p0, p1, p2, q0, q1, q2, o))                                                                                       \
  X(FromTrianglesF, FromTriangles,                                                                                     \
    (const PointF* p0, const PointF* p1, const PointF* p2, const PointF* q0, const PointF* q1, const PointF* q2,       \
     MatrixF* o),                                                                                                      \
    (p0, p1, p2, q0, q1, q2, o))                                                                                       \
  X(FromRectsD, FromRects, (const RectD* r1, const RectD* r2, MatrixD* o), (r1, r2, o))                                \
  X(FromRectsF, FromRects, (const RectF* r1, const RectF* r2, MatrixF* o), (r1, r2, o))                                \
  X(RotateD, Rotate, (const MatrixD* m, double t, MatrixD* o), (m, t, o))                                              \
  X(RotateF, Rotate, (const MatrixF* m, float t, MatrixF* o), (m, t, o))                                               \
  X(ScaleD, Scale, (const MatrixD* m, double x, double y, MatrixD* o), (m, x, y, o))                                   \
  X(ScaleF, Scale, (const MatrixF* m, float x, float y, MatrixF* o), (m, x, y, o))                                     \
  X(SkewD, Skew, (const MatrixD* m, double x, double y, MatrixD* o), (m, x, y, o))                                     \
  X(SkewF, Skew, (const MatrixF* m, float x, float y, MatrixF* o), (m, x, y, o))                                       \
  X(TranslateD, Translate, (const MatrixD* m, double x, double y, MatrixD* o), (m, x, y, o))                           \
  X(TranslateF, Translate, (const MatrixF* m, float x, float y, MatrixF* o), (m, x, y, o))                             \
  X(TransformXYD, TransformXY, (const MatrixD* m, double* x, double* y), (m, x, y))                                    \
  X(TransformXYF, TransformXY, (const MatrixF* m, float* x, float* y), (m, x, y))                                      \
  X(TransformXYDF, TransformXY, (const MatrixD* m, float* x, float* y), (m, x, y))                                     \
  X(TransformPointD, TransformPoint, (const MatrixD* m, PointD* p), (m, p))                                            \
  X(TransformPointF, TransformPoint, (const MatrixF* m, PointF* p), (m, p))                                            \
  X(TransformPointDF, TransformPoint, (const MatrixD* m, PointF* p), (m, p))                                           \
  X(TransformVectorD, TransformVector, (const MatrixD* m, PointD* p), (m, p))                                          \
  X(TransformVectorF, TransformVector, (const MatrixF* m, PointF* p), (m, p))                                          \
  X(TransformVectorDF, TransformVector, (const MatrixD* m, PointF* p), (m, p))                                         \
  X(TransformRectD, TransformRect, (const MatrixD* m, RectD* r), (m, r))                                               \
  X(TransformRectF, TransformRect, (const MatrixF* m, RectF* r), (m, r))                                               \
  X(TransformRectDF, TransformRect, (const MatrixD* m, RectF* r), (m, r))                                              \
  X(TransformExtentD, TransformExtent, (const MatrixD* m, RectD* r), (m, r))                                           \
  X(TransformExtentF, TransformExtent, (const MatrixF* m, RectF* r), (m, r))                                           \
  X(TransformExtentDF, TransformExtent, (const MatrixD* m, RectF* r), (m, r))                                          \
  X(IntersectRectsD, IntersectRects, (const RectD* r1, const RectD* r2, RectD* o), (r1, r2, o))                        \
  X(IntersectRectsF, IntersectRects, (const RectF* r1, const RectF* r2, RectF* o), (r1, r2, o))                        \
  X(RectsOverlapD, RectsOverlap, (const RectD* r1, const RectD* r2, VARIANT_BOOL* o), (r1, r2, o))                     \
  X(RectsOverlapF, RectsOverlap, (const RectF* r1, const RectF* r2, VARIANT_BOOL* o), (r1, r2, o))                     \
  X(UnionRectsD, UnionRects, (const RectD* r1, const RectD* r2, RectD* o), (r1, r2, o))                                \
  X(UnionRectsF, UnionRects, (const RectF* r1, const RectF* r2, RectF* o), (r1, r2, o))                                \
  X(RectsEqualD, RectsEqual, (const RectD* r1, const RectD* r2, VARIANT_BOOL* o), (r1, r2, o))                         \
  X(RectsEqualF, RectsEqual, (const RectF* r1, const RectF* r2, VARIANT_BOOL* o), (r1, r2, o))                         \
  X(NormalizeRectD, NormalizeRect, (RectD * r), (r))                                                                   \
  X(NormalizeRectF, NormalizeRect, (RectF * r), (r))                                                                   \
  X(RectContainsPointD, RectContainsPoint, (const RectD* r, const PointD* p, VARIANT_BOOL* o), (r, p, o))              \
  X(RectContainsPointF, RectContainsPoint, (const RectF* r, const PointF* p, VARIANT_BOOL* o), (r, p, o))              \
  X(TransformQuadD, TransformQuad, (const MatrixD* m, QuadD* q), (m, q))                                               \
  X(TransformQuadF, TransformQuad, (const MatrixF* m, QuadF* q), (m, q))                                               \
  X(TransformQuadDF, TransformQuad, (const MatrixD* m, QuadF* q), (m, q))                                              \
  X(QuadContainsPointD, QuadContainsPoint, (const QuadD* q, const PointD* p, VARIANT_BOOL* o), (q, p, o))              \
  X(QuadContainsPointF, QuadContainsPoint, (const QuadF* q, const PointF* p, VARIANT_BOOL* o), (q, p, o))              \
  X(QuadsIntersectD, QuadsIntersect, (const QuadD* q1, const QuadD* q2, VARIANT_BOOL* o), (q1, q2, o))                 \
  X(QuadsIntersectF, QuadsIntersect, (const QuadF* q1, const QuadF* q2, VARIANT_BOOL* o), (q1, q2, o))                 \
  X(RectToQuadD, RectToQuad, (const RectD* r, QuadD* o), (r, o))                                                       \
  X(RectToQuadF, RectToQuad, (const RectF* r, QuadF* o), (r, o))                                                       \
  X(QuadBoundsD, QuadBounds, (const QuadD* q, RectD* o), (q, o))                                                       \
  X(QuadBoundsF, QuadBounds, (const QuadF* q, RectF* o), (q, o))

// Turns one table row into one method declaration: the row for TransformPointDF becomes
// STDMETHODIMP TransformPointDF(const MatrixD* m, PointF* p) override. The parameter list reaches
// X inside its own parentheses, which keeps its commas from splitting it into several macro
// arguments and lets it be pasted straight after the name. The generic operation and the argument
// list are ignored here, but a row must still supply them because X takes four arguments. With
// override, a row that matches no virtual method of the base fails to compile. The semicolon
// belongs to X because the table puts nothing between rows.
#define X(name, base, params, args) STDMETHODIMP name params override;
  // X has to be defined by this point, not where the table is written. In the rows, a D suffix
  // means double operands and F means float; DF pairs a double matrix with float coordinates, as
  // in TransformRectDF, which takes a MatrixD and a RectF. A parameter named o receives a result,
  // while the Transform rows and NormalizeRect overwrite the non-const coordinates, point,
  // rectangle or quad they are given. Reordering rows leaves the vtable alone, since overrides
  // take the slots the interface gave them. X is undefined afterwards, but the table remains for
  // further expansions.
  QK_GEOMETRY_METHODS
#undef X
  STDMETHODIMP DecomposeD(const MatrixD* m, double* tx, double* ty, double* angle, double* sx, double* sy,
                          double* skew) override;

  // Returns the table that pairs interface ids with this object's interfaces, which is what a
  // QueryInterface lookup needs. It is static because the answer belongs to the class and not to
  // an instance; the base template gets GeometryMath as its first argument, so it can name the
  // function without a virtual call. Only a bare pointer is returned, so the table has to outlive
  // its users: the BitArray and ListEnumerator versions use a function-local static array closed
  // by QK_INTERFACE_MAP_END. An IDispatch row suits a dual class such as BitArray, whose interface
  // pointer can serve as IDispatch.
  static const com::QKInterfaceMapEntry* InterfaceMap();
#if QK_COM_NATIVE_DISPATCH
  // Gives access to the type information that the IDispatch tear-off needs to describe
  // IGeometryMath to late-bound callers. The declaration exists only when QK_COM_NATIVE_DISPATCH
  // is non-zero, so its definition and every direct use must sit under the same condition. The
  // preprocessor reads an undefined macro as 0, which means the function would vanish without a
  // diagnostic here if the header that sets the macro were not included first. The result is a
  // reference, so the holder must outlive its users; BitArray meets this with a function-local
  // static built on the first call.
  static com::TypeInfoHolder& TypeInfo();
#endif
};

// A new GeometryMath with one reference; E_POINTER for a null out, E_OUTOFMEMORY.
HRESULT CreateGeometryMath(IGeometryMath** out);
// The process's shared GeometryMath (one more reference), made on first use and kept by the services
// until exit. Safe to call from several threads at once.
HRESULT GetGeometryMath(IGeometryMath** out);

}  // namespace qk::auxsvc
