// The growable byte buffer's interface (the auxiliary services make the objects; the PDF library's
// object interface reads and fills them).
#pragma once

#include <cstdint>

#include "platform/ComBase.h"

// {65BCC286-157D-4D50-A3D6-6DFA9337311B}
inline constexpr IID IID_IByteBuffer = qk::GuidLiteral("65BCC286-157D-4D50-A3D6-6DFA9337311B");

// The trailing numbers are vtable slots: IUnknown takes 0 to 2, so GetData is slot 3. Callers
// reach a method by its slot, so the order of declarations is part of the binary contract, and
// moving or inserting a method would send existing callers to the wrong one.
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
  // ReadAt has a separate count output beside its HRESULT; WriteAt has none, so its caller learns
  // the outcome from the status alone.
  STDMETHOD(ReadAt)(int64_t offset, void* destination, int64_t length, int64_t* count) PURE;  // 13
  STDMETHOD(WriteAt)(int64_t offset, const void* data, int64_t length) PURE;                  // 14
};
