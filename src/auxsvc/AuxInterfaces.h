// The interfaces of the auxiliary services' own objects. The type library
// (com/typelib) describes the dual ones; their method order here must stay the
// same.
#pragma once

#include <cstdint>

#include "com/ByteBufferInterface.h"
#include "platform/ComBase.h"

namespace qk::auxsvc {

// Plane geometry records, packed as listed. A point (x, y) maps to (a x + c y +
// e, b x + d y + f).
template <class T>
struct Matrix {
  // The member order is the binary layout. In MatrixD the linear part a, b, c, d fills bytes 0 to
  // 31, and the translation e, f sits at 32 and 40. For example {2, 0, 0, 3, 10, 20} takes (1, 1)
  // to (2 + 0 + 10, 0 + 3 + 20) = (12, 23). Identity is {1, 0, 0, 1, 0, 0}.
  T a, b, c, d, e, f;
};
// Also the argument type of the TransformVector methods, since there is no separate record for a
// direction without a position.
template <class T>
struct Point {
  T x, y;
};
// Two corners of an upright rectangle. Nothing in the record forces x0 <= x1 or y0 <= y1, so {5,
// 1, 2, 4} is a value it can hold; NormalizeRectD and NormalizeRectF exist for such input.
template <class T>
struct Rect {
  T x0, y0, x1, y1;
};
// Four free corners, so it can hold the image of a rectangle under rotation or skew, which a Rect
// cannot.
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
// These records cross the interface by bare pointer, so both sides must agree on their size. Six
// doubles make 48 bytes and four points of two doubles make 64; the float forms are half of that.
// Padding or an added member stops the build here instead of shifting fields at run time.
static_assert(sizeof(MatrixD) == 48 && sizeof(MatrixF) == 24 && sizeof(QuadD) == 64 && sizeof(QuadF) == 32);

// A bool as the automation interfaces answer it.
inline VARIANT_BOOL AsVariantBool(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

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
  // The slot numbers start at 3 because IUnknown takes 0 to 2. Each yes/no answer goes through
  // out, while the HRESULT tells whether the call itself worked. Test it against VARIANT_FALSE:
  // VARIANT_TRUE is -1, so a comparison with TRUE, which is 1, fails.
  STDMETHOD(IsZeroD)(const MatrixD* m, VARIANT_BOOL* out) PURE;  // 3
  STDMETHOD(IsZeroF)(const MatrixF* m, VARIANT_BOOL* out) PURE;
  STDMETHOD(IsIdentityD)(const MatrixD* m, VARIANT_BOOL* out) PURE;  // 5
  STDMETHOD(IsIdentityF)(const MatrixF* m, VARIANT_BOOL* out) PURE;
  // A matrix of this form can be undone exactly when a d - b c is not zero. {2, 0, 0, 3, 10, 20}
  // gives 6; {1, 2, 2, 4, 0, 0} gives 4 - 4 = 0 and flattens the plane to a line. The translation
  // plays no part.
  STDMETHOD(IsInvertibleD)(const MatrixD* m, VARIANT_BOOL* out) PURE;  // 7
  STDMETHOD(IsInvertibleF)(const MatrixF* m, VARIANT_BOOL* out) PURE;
  STDMETHOD(IsEqualD)
  (const MatrixD* m1, const MatrixD* m2, VARIANT_BOOL* out) PURE;  // 9
  STDMETHOD(IsEqualF)
  (const MatrixF* m1, const MatrixF* m2, VARIANT_BOOL* out) PURE;
  // The value divides by a d - b c, so it has no finite result for a matrix that IsInvertibleD
  // rules out.
  STDMETHOD(GetInverseDeterminantD)(const MatrixD* m, double* out) PURE;  // 11
  STDMETHOD(GetInverseDeterminantF)(const MatrixF* m, float* out) PURE;
  STDMETHOD(GetAverageScaleD)(const MatrixD* m, double* out) PURE;  // 13
  STDMETHOD(GetAverageScaleF)(const MatrixF* m, float* out) PURE;
  STDMETHOD(SetIdentityD)(MatrixD* out) PURE;  // 15
  STDMETHOD(SetIdentityF)(MatrixF* out) PURE;
  STDMETHOD(InvertD)(const MatrixD* m, MatrixD* out) PURE;  // 17
  STDMETHOD(InvertF)(const MatrixF* m, MatrixF* out) PURE;
  // The order of m1 and m2 matters, as matrix products do not commute. Doubling and then moving by
  // 10 takes x = 1 to 12; moving first and then doubling takes it to 22.
  STDMETHOD(ConcatenateD)
  (const MatrixD* m1, const MatrixD* m2, MatrixD* out) PURE;  // 19
  STDMETHOD(ConcatenateF)
  (const MatrixF* m1, const MatrixF* m2, MatrixF* out) PURE;
  // Two point pairs give four equations for the six coefficients, so the points alone do not
  // settle the matrix. FromTrianglesD, with three pairs, has as many equations as unknowns.
  STDMETHOD(FromSegmentsD)
  (const PointD* p1, const PointD* p2, const PointD* q1, const PointD* q2,
   MatrixD* out) PURE;  // 21
  STDMETHOD(FromSegmentsF)
  (const PointF* p1, const PointF* p2, const PointF* q1, const PointF* q2, MatrixF* out) PURE;
  // Three pairs fix the six coefficients only if p0, p1 and p2 do not lie on one line. With (0,
  // 0), (1, 1), (2, 2) the equations depend on each other and no single matrix follows.
  STDMETHOD(FromTrianglesD)
  (const PointD* p0, const PointD* p1, const PointD* p2, const PointD* q0, const PointD* q1, const PointD* q2,
   MatrixD* out) PURE;  // 23
  STDMETHOD(FromTrianglesF)
  (const PointF* p0, const PointF* p1, const PointF* p2, const PointF* q0, const PointF* q1, const PointF* q2,
   MatrixF* out) PURE;
  STDMETHOD(FromRectsD)
  (const RectD* r1, const RectD* r2, MatrixD* out) PURE;  // 25
  STDMETHOD(FromRectsF)(const RectF* r1, const RectF* r2, MatrixF* out) PURE;
  // The angle is in degrees, whereas the C library's sine and cosine take radians: 90 here is
  // about 1.5708 there.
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
  // The one operation up to here without a float twin. It shifts the rhythm of the table: D forms
  // sit on odd slots up to 35, and the next one is at 36. Six numbers come out for the six
  // coefficients, each through its own pointer.
  STDMETHOD(DecomposeD)
  (const MatrixD* m, double* tx, double* ty, double* angle, double* sx, double* sy,
   double* skew) PURE;                                                   // 35
  // x and y are both input and output, and each result needs both old values. With {0, 1, -1, 0,
  // 0, 0} the point (1, 0) goes to (0, 1); storing the new x before working out y would give (0,
  // 0).
  STDMETHOD(TransformXYD)(const MatrixD* m, double* x, double* y) PURE;  // 36
  STDMETHOD(TransformXYF)(const MatrixF* m, float* x, float* y) PURE;
  // The DF suffix marks a double matrix applied to float coordinates. The matrix keeps its full
  // precision, but the results are narrowed to float on the way out.
  STDMETHOD(TransformXYDF)(const MatrixD* m, float* x, float* y) PURE;
  // The point is changed in place, as p is the one pointer that is not const. A caller who still
  // needs the old position must copy it first.
  STDMETHOD(TransformPointD)(const MatrixD* m, PointD* p) PURE;  // 39
  STDMETHOD(TransformPointF)(const MatrixF* m, PointF* p) PURE;
  STDMETHOD(TransformPointDF)(const MatrixD* m, PointF* p) PURE;
  STDMETHOD(TransformVectorD)(const MatrixD* m, PointD* p) PURE;  // 42
  STDMETHOD(TransformVectorF)(const MatrixF* m, PointF* p) PURE;
  STDMETHOD(TransformVectorDF)(const MatrixD* m, PointF* p) PURE;
  // Takes the rectangle in place. Under rotation or skew the image of an upright rectangle is no
  // longer upright, so a Rect cannot describe it exactly; RectToQuadD followed by TransformQuadD
  // keeps the four true corners.
  STDMETHOD(TransformRectD)(const MatrixD* m, RectD* r) PURE;  // 45
  STDMETHOD(TransformRectF)(const MatrixF* m, RectF* r) PURE;
  STDMETHOD(TransformRectDF)(const MatrixD* m, RectF* r) PURE;
  STDMETHOD(TransformExtentD)(const MatrixD* m, RectD* r) PURE;  // 48
  STDMETHOD(TransformExtentF)(const MatrixF* m, RectF* r) PURE;
  STDMETHOD(TransformExtentDF)(const MatrixD* m, RectF* r) PURE;
  // There is no flag for an empty result. For {0, 0, 1, 1} and {2, 2, 3, 3} the larger of the lows
  // is 2 and the smaller of the highs is 1, so the edges cross. RectsOverlapD is the call that
  // answers yes or no.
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
  // Works in place on its single argument, so the corner order the caller passed in is not kept.
  STDMETHOD(NormalizeRectD)(RectD* r) PURE;  // 59
  STDMETHOD(NormalizeRectF)(RectF* r) PURE;
  STDMETHOD(RectContainsPointD)
  (const RectD* r, const PointD* p, VARIANT_BOOL* out) PURE;  // 61
  STDMETHOD(RectContainsPointF)
  (const RectF* r, const PointF* p, VARIANT_BOOL* out) PURE;
  // Going through a quad keeps the shape. Under {1, 0, 1, 1, 0, 0} the unit square becomes the
  // corners (0, 0), (1, 0), (2, 1), (1, 1), with area 1, while the upright box around them, {0, 0,
  // 2, 1}, has area 2.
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
  // Gives up the shape for an upright box, so RectToQuadD does not bring the original quad back
  // unless it was upright to begin with.
  STDMETHOD(QuadBoundsD)(const QuadD* q, RectD* out) PURE;  // 72
  STDMETHOD(QuadBoundsF)(const QuadF* q, RectF* out) PURE;
};

// {5B1CB5B5-8FC9-426B-B0D0-42BCADFE3935}
inline constexpr IID IID_IWaitableEvent = qk::GuidLiteral("5B1CB5B5-8FC9-426B-B0D0-42BCADFE3935");

// The first method has slot 7 because IDispatch adds four methods, 3 to 6, to the three of
// IUnknown. The same holds for the other interfaces here that derive from IDispatch.
struct IWaitableEvent : IDispatch {
  STDMETHOD(get_Signaled)(VARIANT_BOOL* signaled) PURE;  // 7
  STDMETHOD(put_Signaled)(VARIANT_BOOL signaled) PURE;   // 8
  // Automation has no handle type, so the value travels as a 64-bit integer, wide enough for a
  // handle in 32-bit and 64-bit processes alike. Cast it back before waiting on it. A handle value
  // has meaning only within the process whose handle table it belongs to.
  STDMETHOD(get_Handle)(LONGLONG* handle) PURE;          // 9: the event handle's value
};

// {E663B47E-D10C-4690-B1EE-1BDB10C73EBE}: the progress objects of long operations. Operations 7 to 10 and
// 17 belong to the progress object's owner; a sub-range passes them on as two pointer-sized words.
inline constexpr IID IID_IProgress = qk::GuidLiteral("E663B47E-D10C-4690-B1EE-1BDB10C73EBE");

// Derives from IUnknown, not IDispatch, so its own slots start at 3 and scripts cannot call it by
// name.
struct IProgress : IUnknown {
  STDMETHOD(GetTotal)(double* total) PURE;                  // 3
  STDMETHOD(SetTotal)(double total) PURE;                   // 4
  STDMETHOD(GetPosition)(double* position) PURE;            // 5
  STDMETHOD(SetPosition)(double position) PURE;             // 6
  // ULONG_PTR is as wide as a pointer, so either a pointer or an integer survives being passed on.
  // Narrowing these to ULONG would cut addresses in a 64-bit process.
  STDMETHOD(Operation7)(ULONG_PTR a, ULONG_PTR b) PURE;     // 7
  STDMETHOD(Operation8)(ULONG_PTR a, ULONG_PTR b) PURE;     // 8
  STDMETHOD(Operation9)(ULONG_PTR a, ULONG_PTR b) PURE;     // 9
  STDMETHOD(Operation10)(ULONG_PTR a, ULONG_PTR b) PURE;    // 10
  STDMETHOD(GetFlags)(ULONG* flags) PURE;                   // 11
  STDMETHOD(SetFlags)(ULONG flags) PURE;                    // 12
  STDMETHOD(SetFlagsMasked)(ULONG flags, ULONG mask) PURE;  // 13
  // Takes no argument, so the saved flags have to live in the progress object itself. Whoever
  // saves must restore on each way out, error paths included, or later users of the same object
  // see the changed flags.
  STDMETHOD(SaveFlags)() PURE;                              // 14
  STDMETHOD(RestoreFlags)() PURE;                           // 15
  // The answer comes through cancel, apart from the HRESULT, so a long loop has to look at both.
  STDMETHOD(QueryCancel)(VARIANT_BOOL* cancel) PURE;        // 16
  STDMETHOD(Operation17)(ULONG_PTR a, ULONG_PTR b) PURE;    // 17
};

// The lists, bit array, colour and name tables. Indexes, counts and positions are unsigned 32-bit values
// carried as LONG so that scripts can pass -1 ("append").
inline constexpr IID IID_IObjectList = qk::GuidLiteral("4B1C806E-791F-4D81-AD28-28C84A7F9626");
// Callers reach an interface by passing its IID to QueryInterface, so each value must match the
// type library and the clients built on it. The constants are inline, which lets several source
// files include this header without duplicate definitions.
inline constexpr IID IID_IObjectCollection = qk::GuidLiteral("874C499C-FA85-4B0C-A5E9-CA8F022CAC9F");
inline constexpr IID IID_INumberList = qk::GuidLiteral("7C0A30CF-1B2F-4091-AC7F-9D11D74326B0");
inline constexpr IID IID_IIntegerList = qk::GuidLiteral("F25D53D5-5F88-4FDD-BB3F-88EFC7E7C2CE");
inline constexpr IID IID_IStringList = qk::GuidLiteral("05917844-D520-4B9C-9557-0A9219652549");
inline constexpr IID IID_ISortableStringList = qk::GuidLiteral("BCBDCD6D-0C0A-4040-A69C-2008C35B7525");
inline constexpr IID IID_IBitArray = qk::GuidLiteral("E18E8434-3DF3-4A20-BFDC-F1F5272F162E");
inline constexpr IID IID_IColorValue = qk::GuidLiteral("DFA5BEFF-8BDD-4AE1-AD40-6D11FAD0CA1C");
inline constexpr IID IID_INameTable = qk::GuidLiteral("AFE955F3-4ADE-4C79-B40A-8DD1955A328F");
inline constexpr IID IID_IHashedNameTable = qk::GuidLiteral("8DF8461E-52D3-4E37-8AF6-3B5C1F6F7E87");
inline constexpr IID IID_IAuxServices = qk::GuidLiteral("3F5231AB-AF92-4184-A361-5A3307A3464E");
// What an object must answer to be kept in an ObjectCollection: its id (7) and the broadcast value (10).
inline constexpr IID IID_ICollectionElement = qk::GuidLiteral("4F5B4690-A9FE-4412-BC86-D63E90DCD499");

// An object kept in a collection implements this itself, so its method order binds code outside
// the collection as well.
struct ICollectionElement : IDispatch {
  STDMETHOD(get_Id)(LONG* id) PURE;         // 7
  // Holds its place in the table. Without the two reserved entries OnCollectionValue would move
  // from slot 10 to 8, and a call meant for it would land in another method.
  STDMETHOD(Reserved8)() PURE;              // 8
  STDMETHOD(Reserved9)() PURE;              // 9
  STDMETHOD(OnCollectionValue)(LONG value) PURE;  // 10
};

// The list interfaces look alike but their slots differ. Slot 10 is Clear here and get_Count in
// INumberList, so a pointer cast to the wrong list type could empty a list instead of counting it.
// Go through QueryInterface.
struct IObjectList : IDispatch {
  // The doubled underscore is deliberate: the property is called _NewEnum, the name automation
  // uses for the enumerator behind a script's For Each loop.
  STDMETHOD(get__NewEnum)(IUnknown** out) PURE;                                          // 7
  // By COM convention an interface pointer handed out carries a reference that the caller
  // releases. An index above 2147483647 arrives as a negative LONG: 3000000000 is carried as
  // -1294967296, so it must be cast to unsigned before any comparison with the count.
  STDMETHOD(get_Item)(LONG index, IUnknown** out) PURE;                                  // 8
  STDMETHOD(get_Count)(LONG* count) PURE;                                                // 9
  STDMETHOD(Clear)() PURE;                                                               // 10
  STDMETHOD(RemoveRange)(LONG index, LONG count) PURE;                                   // 11
  // One object can be known by several interface pointers. COM guarantees a stable identity only
  // for the pointer that QueryInterface returns for IUnknown, so comparing raw pointers can miss a
  // match. The same goes for IndexOf.
  STDMETHOD(Remove)(IUnknown* object) PURE;                                              // 12
  // As an unsigned value -1 is 4294967295, above any index a list could really hold, which is why
  // it can stand for "append" without a separate flag.
  STDMETHOD(Insert)(IUnknown* object, LONG position) PURE;                               // 13
  STDMETHOD(IndexOf)(IUnknown* object, LONG* index) PURE;                                // 14
  STDMETHOD(InsertFrom)(IObjectList* source, LONG first, LONG count, LONG position) PURE;  // 15
  STDMETHOD(Assign)(IObjectList* source) PURE;                                           // 16
};

// Deals in IDispatch where IObjectList deals in IUnknown, since its elements must answer
// ICollectionElement, itself a dispatch interface.
struct IObjectCollection : IDispatch {
  STDMETHOD(get__NewEnum)(IUnknown** out) PURE;                        // 7
  STDMETHOD(get_Item)(LONG index, IDispatch** out) PURE;               // 8
  STDMETHOD(get_Count)(LONG* count) PURE;                              // 9
  STDMETHOD(Clear)() PURE;                                             // 10
  STDMETHOD(RemoveRange)(LONG index, LONG count) PURE;                 // 11
  STDMETHOD(Insert)(IDispatch* object, LONG position) PURE;            // 12
  // Hands back both the position and the object. The position is only good until the next
  // insertion or removal before it; the object pointer does not depend on the order.
  STDMETHOD(FindById)(LONG id, LONG* index, IDispatch** object) PURE;  // 13
  STDMETHOD(ForEach)(LONG value) PURE;                                 // 14
};

// Has put_Item at slot 9, which the two object lists lack, so the methods from get_Count onwards
// sit one slot later than in IObjectList.
struct INumberList : IDispatch {
  STDMETHOD(get__NewEnum)(IUnknown** out) PURE;                                          // 7
  STDMETHOD(get_Item)(LONG index, double* value) PURE;                                   // 8
  STDMETHOD(put_Item)(LONG index, double value) PURE;                                    // 9
  STDMETHOD(get_Count)(LONG* count) PURE;                                                // 10
  STDMETHOD(Clear)() PURE;                                                               // 11
  STDMETHOD(RemoveRange)(LONG index, LONG count) PURE;                                   // 12
  STDMETHOD(Insert)(double value, LONG position) PURE;                                   // 13
  // The pointer carries no length, so the caller vouches that count elements can be read: a count
  // of 3 means 24 bytes of doubles.
  STDMETHOD(InsertArray)(const double* values, LONG count, LONG position) PURE;          // 14
  STDMETHOD(InsertFrom)(INumberList* source, LONG first, LONG count, LONG position) PURE;  // 15
  STDMETHOD(Assign)(INumberList* source) PURE;                                           // 16
};

struct IIntegerList : IDispatch {
  STDMETHOD(get__NewEnum)(IUnknown** out) PURE;                                           // 7
  STDMETHOD(get_Item)(LONG index, LONG* value) PURE;                                      // 8
  STDMETHOD(put_Item)(LONG index, LONG value) PURE;                                       // 9
  STDMETHOD(get_Count)(LONG* count) PURE;                                                 // 10
  STDMETHOD(Clear)() PURE;                                                                // 11
  STDMETHOD(RemoveRange)(LONG index, LONG count) PURE;                                    // 12
  STDMETHOD(Insert)(LONG value, LONG position) PURE;                                      // 13
  // LONG stays 32 bits wide in 64-bit Windows processes, so each element is 4 bytes there too.
  STDMETHOD(InsertArray)(const LONG* values, LONG count, LONG position) PURE;             // 14
  STDMETHOD(InsertFrom)(IIntegerList* source, LONG first, LONG count, LONG position) PURE;  // 15
  STDMETHOD(Assign)(IIntegerList* source) PURE;                                           // 16
};

// There is no InsertArray, so InsertFrom is at slot 14 here and at 15 in the number lists.
struct IStringList : IDispatch {
  STDMETHOD(get__NewEnum)(IUnknown** out) PURE;                                          // 7
  // By COM convention the caller owns the string it receives and releases it with SysFreeString.
  STDMETHOD(get_Item)(LONG index, BSTR* text) PURE;                                      // 8
  STDMETHOD(put_Item)(LONG index, BSTR text) PURE;                                       // 9
  STDMETHOD(get_Count)(LONG* count) PURE;                                                // 10
  STDMETHOD(Clear)() PURE;                                                               // 11
  STDMETHOD(RemoveRange)(LONG index, LONG count) PURE;                                   // 12
  STDMETHOD(Insert)(BSTR text, LONG position) PURE;                                      // 13
  STDMETHOD(InsertFrom)(IStringList* source, LONG first, LONG count, LONG position) PURE;  // 14
  STDMETHOD(Assign)(IStringList* source) PURE;                                           // 15
};

// Offers neither put_Item nor a position argument, so a caller cannot choose where a string goes.
// An index held from an earlier Find may therefore be out of date after an Add.
struct ISortableStringList : IDispatch {
  STDMETHOD(get__NewEnum)(IUnknown** out) PURE;                                  // 7
  STDMETHOD(get_Item)(LONG index, BSTR* text) PURE;                              // 8
  STDMETHOD(get_Count)(LONG* count) PURE;                                        // 9
  STDMETHOD(Clear)() PURE;                                                       // 10
  STDMETHOD(RemoveRange)(LONG index, LONG count) PURE;                           // 11
  STDMETHOD(Add)(BSTR text) PURE;                                                // 12
  STDMETHOD(Find)(BSTR text, LONG* index) PURE;                                  // 13
  STDMETHOD(AddFrom)(ISortableStringList* source, LONG first, LONG count) PURE;  // 14
  STDMETHOD(Assign)(ISortableStringList* source) PURE;                           // 15
};

// The combining methods Or, And and AndNot have no output argument: the result replaces this
// array's own content, so copy it with Assign first if the old bits are still needed.
struct IBitArray : IDispatch {
  STDMETHOD(get_Bit)(LONG index, VARIANT_BOOL* value) PURE;                 // 7
  STDMETHOD(put_Bit)(LONG index, VARIANT_BOOL value) PURE;                  // 8
  STDMETHOD(get_Size)(LONG* size) PURE;                                     // 9
  STDMETHOD(get_IsEmpty)(VARIANT_BOOL* empty) PURE;                         // 10
  STDMETHOD(get_AnySet)(VARIANT_BOOL* any) PURE;                            // 11
  STDMETHOD(Reset)(LONG count) PURE;                                        // 12
  // Takes a start and a length, while CountSetBits takes a start and an end. The pair (8, 4) is a
  // run of four bits here but an end that lies before its start there.
  STDMETHOD(SetRange)(LONG first, LONG count, VARIANT_BOOL value) PURE;     // 13
  STDMETHOD(SetBitGrow)(LONG index, VARIANT_BOOL value) PURE;               // 14
  STDMETHOD(Assign)(IBitArray* other) PURE;                                 // 15
  STDMETHOD(Or)(IBitArray* other) PURE;                                     // 16
  STDMETHOD(And)(IBitArray* other) PURE;                                    // 17
  STDMETHOD(Intersects)(IBitArray* other, VARIANT_BOOL* result) PURE;       // 18
  STDMETHOD(AndNot)(IBitArray* other) PURE;                                 // 19
  STDMETHOD(IsEqual)(IBitArray* other, VARIANT_BOOL* result) PURE;          // 20
  STDMETHOD(CountSetBits)(LONG first, LONG end, LONG* count) PURE;          // 21
};

// One object serves several colour models, each with its own pair of get and set methods; kind is
// a plain LONG, so the table itself does not stop a caller from asking for a model other than the
// current one.
struct IColorValue : IDispatch {
  STDMETHOD(get_Kind)(LONG* kind) PURE;                                      // 7
  STDMETHOD(put_Kind)(LONG kind) PURE;                                       // 8
  STDMETHOD(get_Text)(BSTR* text) PURE;                                      // 9
  STDMETHOD(put_Text)(BSTR text) PURE;                                       // 10
  STDMETHOD(get_RGBValue)(ULONG* value) PURE;                                // 11
  STDMETHOD(put_RGBValue)(ULONG value) PURE;                                 // 12
  STDMETHOD(get_IsSpecial)(VARIANT_BOOL* special) PURE;                      // 13
  STDMETHOD(GetRGB)(float* r, float* g, float* b) PURE;                      // 14
  STDMETHOD(SetRGB)(float r, float g, float b) PURE;                         // 15
  STDMETHOD(GetCMYK)(float* c, float* m, float* y, float* k) PURE;           // 16
  STDMETHOD(SetCMYK)(float c, float m, float y, float k) PURE;               // 17
  STDMETHOD(GetGray)(float* level) PURE;                                     // 18
  STDMETHOD(SetGray)(float level) PURE;                                      // 19
  // Four outputs cover the largest model here, CMYK. All four pointers belong to the call even for
  // a colour with fewer components; get_ComponentCount tells how many values count.
  STDMETHOD(GetComponents)(float* c0, float* c1, float* c2, float* c3) PURE;  // 20
  STDMETHOD(CopyFrom)(IColorValue* other) PURE;                              // 21
  // Gives a new object with a reference for the caller, whereas CopyFrom writes into the object it
  // is called on and so affects everyone who shares that object.
  STDMETHOD(Clone)(IColorValue** out) PURE;                                  // 22
  STDMETHOD(IsEqual)(IColorValue* other, VARIANT_BOOL* equal) PURE;          // 23
  STDMETHOD(get_ComponentCount)(LONG* count) PURE;                           // 24
  // Limits are asked for per component, as they need not be alike: in Lab, a and b can be
  // negative, which RGB levels are not.
  STDMETHOD(GetComponentRange)(LONG which, float* min, float* max) PURE;     // 25
  STDMETHOD(GetLab)(float* l, float* a, float* b) PURE;                      // 26
  STDMETHOD(SetLab)(float l, float a, float b) PURE;                         // 27
  STDMETHOD(GetHSL)(float* h, float* s, float* l) PURE;                      // 28
  STDMETHOD(SetHSL)(float h, float s, float l) PURE;                         // 29
  STDMETHOD(GetHSV)(float* h, float* s, float* v) PURE;                      // 30
  STDMETHOD(SetHSV)(float h, float s, float v) PURE;                         // 31
};

struct INameTable : IDispatch {
  STDMETHOD(GetValue)(BSTR name, LONG* value) PURE;                  // 7
  STDMETHOD(get_DefaultValue)(LONG* value) PURE;                     // 8
  STDMETHOD(get_Count)(LONG* count) PURE;                            // 9
  STDMETHOD(GetEntry)(LONG index, BSTR* name, LONG* value) PURE;     // 10
};

// Differs from INameTable from its first slot: 7 takes a LONG id here and a BSTR name there, so
// the two must not be mixed up.
struct IHashedNameTable : IDispatch {
  STDMETHOD(GetValueById)(LONG id, LONG* value) PURE;                // 7
  STDMETHOD(GetValue)(BSTR name, LONG* value) PURE;                  // 8
  STDMETHOD(get_DefaultValue)(LONG* value) PURE;                     // 9
  STDMETHOD(get_Count)(LONG* count) PURE;                            // 10
  // Gives an id where INameTable gives the name. No method here turns an id back into its text, so
  // a caller who needs the names has to keep them.
  STDMETHOD(GetEntry)(LONG index, LONG* id, LONG* value) PURE;       // 11
};

inline constexpr IID IID_IPageRange = qk::GuidLiteral("7F6E91C4-12B5-4E2F-9C2B-479EF525A9F7");

// Rectangles cross this interface as four doubles {left, bottom, right, top}; the members that take or
// hand out such a pointer are out of reach of scripts.
struct IPageRange : IDispatch {
  // Kind and the other choices are separate properties on one object, so a caller sets them one
  // call at a time and the object can be read in a half-changed state between two of them.
  STDMETHOD(get_Kind)(LONG* kind) PURE;                                                     // 7
  STDMETHOD(put_Kind)(LONG kind) PURE;                                                      // 8
  STDMETHOD(get_Parity)(LONG* filter) PURE;                                                 // 9
  STDMETHOD(put_Parity)(LONG filter) PURE;                                                  // 10
  STDMETHOD(get_HasRanges)(VARIANT_BOOL* has) PURE;                                         // 11
  STDMETHOD(get_RangeText)(BSTR* text) PURE;                                                // 12
  STDMETHOD(put_RangeText)(BSTR text) PURE;                                                 // 13
  STDMETHOD(get_SourceText)(BSTR* text) PURE;                                               // 14
  STDMETHOD(get_HasPageList)(VARIANT_BOOL* has) PURE;                                       // 15
  // The list is an input pointer, not an output one: the caller creates it first, for instance
  // with CreateIntegerList, and passes it to be filled. GetPageBits and GetPages follow the same
  // pattern.
  STDMETHOD(GetPageList)(IIntegerList* list) PURE;                                          // 16
  STDMETHOD(SetPageList)(IIntegerList* list) PURE;                                          // 17
  STDMETHOD(get_CurrentPage)(LONG* page) PURE;                                              // 18
  STDMETHOD(put_CurrentPage)(LONG page) PURE;                                               // 19
  // The pointer must lead to room for four doubles, 32 bytes; the signature cannot check it.
  STDMETHOD(GetCurrentPageRect)(double* rect) PURE;                                         // 20
  STDMETHOD(SetCurrentPageRect)(const double* rect) PURE;                                   // 21
  STDMETHOD(get_HasCurrentPage)(VARIANT_BOOL* has) PURE;                                    // 22
  STDMETHOD(get_HasCurrentPageRect)(VARIANT_BOOL* has) PURE;                                // 23
  STDMETHOD(SetCustom)(LONG page, const double* rect) PURE;                                 // 24
  STDMETHOD(GetCustom)(LONG* page, double* rect) PURE;                                      // 25
  STDMETHOD(get_HasCustomRect)(VARIANT_BOOL* has) PURE;                                     // 26
  // The setter comes before the getter, the reverse of the other property pairs here. Putting them
  // in the usual order would swap slots 27 and 28.
  STDMETHOD(put_IsReversed)(VARIANT_BOOL reversed) PURE;                                    // 27
  STDMETHOD(get_IsReversed)(VARIANT_BOOL* reversed) PURE;                                   // 28
  STDMETHOD(get_PageCount)(LONG* count) PURE;                                               // 29
  STDMETHOD(put_PageCount)(LONG count) PURE;                                                // 30
  // Read-only, unlike PageCount at 29 and 30, which the caller supplies.
  STDMETHOD(get_Count)(LONG* count) PURE;                                                   // 31
  STDMETHOD(get_IsEmpty)(VARIANT_BOOL* empty) PURE;                                         // 32
  STDMETHOD(Clear)() PURE;                                                                  // 33
  STDMETHOD(Validate)(LONG fallback) PURE;                                                  // 34
  STDMETHOD(SetRange)(LONG first, LONG last) PURE;                                          // 35
  STDMETHOD(GetPageBits)(IBitArray* bits) PURE;                                             // 36
  STDMETHOD(GetPages)(IIntegerList* list, VARIANT_BOOL sorted) PURE;                        // 37
  // The page comes out and restart is the only input, so the position between calls is held by the
  // object. Start a walk with restart set to VARIANT_TRUE and read page only while valid is set.
  // Two loops over the same object would disturb each other.
  STDMETHOD(NextPage)(VARIANT_BOOL restart, LONG* page, VARIANT_BOOL* newRun, VARIANT_BOOL* valid) PURE;  // 38
  STDMETHOD(Load)(IDispatch* node, LONG flags) PURE;                                        // 39
  STDMETHOD(Save)(IDispatch* node) PURE;                                                    // 40
  STDMETHOD(CopyFrom)(IPageRange* other) PURE;                                              // 41
};

// What a caller hands to the operation-parameter methods of the services object: GetParameters gives the
// store automation object holding the operation's parameters, with a reference.
inline constexpr IID IID_IParameterSource = qk::GuidLiteral("B17A80CF-C1CF-4892-935C-50DA1BDCCF6D");

struct IParameterSource : IDispatch {
  // Keeps GetParameters at slot 8.
  STDMETHOD(Reserved)() PURE;                         // 7
  STDMETHOD(GetParameters)(IDispatch** store) PURE;  // 8
};

// A forward declaration is enough, as IAuxServices only passes pointers to this type. Code that
// calls its methods needs the full definition.
struct IStringValue;

// The process-wide services object.
struct IAuxServices : IDispatch {
  // The size is 64 bits wide even in a 32-bit process, where a plain cast to size_t would turn
  // 4294967296 into 0. The range has to be checked before narrowing.
  STDMETHOD(Alloc)(ULONGLONG size, void** block) PURE;                                          // 7
  // block is passed by value, so the caller's own pointer does not change. After success use the
  // address in out, as the block may have moved. Give blocks back through Free of this object, not
  // through another allocator.
  STDMETHOD(Realloc)(void* block, ULONGLONG size, void** out) PURE;                             // 8
  STDMETHOD(Free)(void* block) PURE;                                                            // 9
  STDMETHOD(Reserved)() PURE;                                                                   // 10
  STDMETHOD(CreateSettings)(IDispatch** out) PURE;                                              // 11
  STDMETHOD(CreateByteBuffer)(ULONGLONG size, IUnknown** out) PURE;                             // 12
  STDMETHOD(CreateBitArray)(LONG count, IBitArray** out) PURE;                                  // 13
  STDMETHOD(CreateColor)(LONG kind, IColorValue** out) PURE;                                    // 14
  STDMETHOD(CreateObjectCollection)(IObjectCollection** out) PURE;                              // 15
  STDMETHOD(CreateUndoStack)(IDispatch** out) PURE;                                             // 16
  STDMETHOD(CreateObjectList)(IObjectList** out) PURE;                                          // 17
  STDMETHOD(CreateStringList)(IStringList** out) PURE;                                          // 18
  STDMETHOD(CreateSortableStringList)(ISortableStringList** out) PURE;                          // 19
  STDMETHOD(CreateSubProgressSimple)(IUnknown* parent, double range, IUnknown** out) PURE;      // 20
  // Takes 8-bit text with an explicit length, not a BSTR, so the bytes need no terminating zero
  // for their end to be known.
  STDMETHOD(CreateSettingsFromTemplateText)(const char* text, LONG length, BSTR itemSetId, IDispatch** out) PURE;  // 21
  STDMETHOD(CreateStringValue)(BSTR text, IStringValue** out) PURE;                             // 22
  STDMETHOD(CreateWaitableEvent)(IWaitableEvent** out) PURE;                                    // 23
  STDMETHOD(CreateIntegerList)(IIntegerList** out) PURE;                                        // 24
  // Hands out a plain IDispatch, unlike the typed list factories, so native callers query it for
  // IID_IPageRange before using the slots of that interface.
  STDMETHOD(CreatePageRange)(IDispatch** out) PURE;                                             // 25
  STDMETHOD(SplitText)(BSTR text, IStringList** out) PURE;                                      // 26
  STDMETHOD(CreateSettingsFromTemplateStream)(IUnknown* stream, BSTR itemSetId, IDispatch** out) PURE;  // 27
  // An HRESULT is a signed 32-bit value, so failure codes show up as negative numbers:
  // E_INVALIDARG, 0x80070057, arrives as -2147024809.
  STDMETHOD(FormatErrorText)(LONG code, LONG flags, BSTR* text) PURE;                           // 28
  // Two results must be kept apart: the HRESULT says whether the question could be answered, and
  // result holds the answer about code.
  STDMETHOD(IsCancelledError)(LONG code, VARIANT_BOOL* result) PURE;                            // 29
  STDMETHOD(IsInvalidArgError)(LONG code, VARIANT_BOOL* result) PURE;                           // 30
  STDMETHOD(IsNotImplementedError)(LONG code, VARIANT_BOOL* result) PURE;                       // 31
  STDMETHOD(GetPaperSize)(LONG id, LONG* group, double* width, double* height) PURE;            // 32
  // The source arguments of slots 33 to 40 are typed IUnknown, and the parameters are reached
  // through IParameterSource. The output methods mirror the input ones four slots later:
  // GetInputItem is 34, GetOutputItem 38.
  STDMETHOD(GetInputCount)(IUnknown* source, LONG* count) PURE;                                 // 33
  STDMETHOD(GetInputItem)(IUnknown* source, LONG index, IUnknown** out) PURE;                   // 34
  STDMETHOD(SetInput)(IUnknown* source, IUnknown* object) PURE;                                 // 35
  STDMETHOD(ClearInput)(IUnknown* source) PURE;                                                 // 36
  STDMETHOD(GetOutputCount)(IUnknown* source, LONG* count) PURE;                                // 37
  STDMETHOD(GetOutputItem)(IUnknown* source, LONG index, IUnknown** out) PURE;                  // 38
  STDMETHOD(SetOutput)(IUnknown* source, IUnknown* object) PURE;                                // 39
  STDMETHOD(ClearOutput)(IUnknown* source) PURE;                                                // 40
  STDMETHOD(ShowInFolder)(BSTR folder, ISortableStringList* names, VARIANT_BOOL absolute) PURE;  // 41
  STDMETHOD(CreateNumberList)(INumberList** out) PURE;                                          // 42
  STDMETHOD(GetMessageLog)(IUnknown** out) PURE;                                                // 43
  // Typed IUnknown, so the caller queries for IID_IGeometryMath. That interface does not derive
  // from IDispatch, which makes this a service for native code.
  STDMETHOD(GetGeometryMath)(IUnknown** out) PURE;                                              // 44
  STDMETHOD(CreateNameTable)(BSTR spec, LONG lowest, LONG highest, LONG defaultValue, BSTR prefix,
                             VARIANT_BOOL caseSensitive, INameTable** out) PURE;                // 45
  // The arguments match CreateNameTable one for one; only the type of out differs. Passing the
  // result on as an INameTable would send a BSTR to GetValueById.
  STDMETHOD(CreateHashedNameTable)(BSTR spec, LONG lowest, LONG highest, LONG defaultValue, BSTR prefix,
                                   VARIANT_BOOL caseSensitive, IHashedNameTable** out) PURE;    // 46
  // Compared with CreateSubProgressSimple, the caller also passes allowed and blocked. They are
  // LONG here while the flags of IProgress are ULONG; the 32 bits are the same, only the sign
  // reading differs.
  STDMETHOD(CreateSubProgress)(IUnknown* parent, double range, LONG allowed, LONG blocked, IUnknown** out) PURE;  // 47
  STDMETHOD(LoadTemplateLibrary)(IUnknown* stream, IDispatch** out) PURE;                       // 48
  // Works on a library that LoadTemplateLibrary or LoadTemplateLibraryText gave out, so several
  // item sets can be drawn from one loaded library. Their IDispatch pointer can be passed as it
  // is, since IDispatch derives from IUnknown.
  STDMETHOD(CreateSettingsFromTemplate)(IUnknown* library, BSTR itemSetId, IDispatch** out) PURE;  // 49
  STDMETHOD(GetDefaultPaperSize)(LONG* id) PURE;                                                // 50
  STDMETHOD(ProtectStringValue)(IUnknown* key, IStringValue* value, IStringValue** out) PURE;   // 51
  STDMETHOD(UnprotectStringValue)(IUnknown* key, IStringValue* value, IStringValue** out) PURE;  // 52
  // The key is an object, not text, and the result is a separate string in out, which the caller
  // frees. The original text is still in the caller's hands afterwards.
  STDMETHOD(ProtectBstr)(IUnknown* key, BSTR text, BSTR* out) PURE;                             // 53
  STDMETHOD(UnprotectBstr)(IUnknown* key, BSTR text, BSTR* out) PURE;                           // 54
  STDMETHOD(LoadTemplateLibraryText)(const char* text, LONG length, IDispatch** out) PURE;           // 55
  STDMETHOD(OpenUrl)(BSTR text, LONG flags) PURE;                                               // 56
  // The last slot. New methods belong after it, because inserting one earlier renumbers what
  // follows and breaks callers built against the old order.
  STDMETHOD(CreateByteBufferFrom)(const void* data, ULONGLONG size, IUnknown** out) PURE;       // 57
};
