// The scriptable interfaces of the runtime's own classes. The type library (com/typelib) describes the
// same interfaces; a test checks that its method-table offsets match these declarations.
#pragma once

#include "platform/ComBase.h"

struct ILogMessage;

// {D1CB9426-FA08-4829-8470-C8C7FF7F7A00}
inline constexpr IID IID_IStringValue = qk::GuidLiteral("D1CB9426-FA08-4829-8470-C8C7FF7F7A00");
// {825CEFB3-61C7-439C-90C2-4E102005DFB5}
inline constexpr IID IID_IStringValueClass = qk::GuidLiteral("825CEFB3-61C7-439C-90C2-4E102005DFB5");
// What IStringValueClass::GetClassId writes: tells holders that the object is a string value.
inline constexpr GUID CLSID_StringValue = qk::GuidLiteral("70825DBC-556D-410F-9480-CA6AA82B8ADB");
// {4E50F5DD-AF02-4325-836F-AA750CAD8527}
inline constexpr IID IID_IMessageLog = qk::GuidLiteral("4E50F5DD-AF02-4325-836F-AA750CAD8527");
// {D52738DB-591C-4B2E-97FB-A308866F0733}
inline constexpr IID IID_ILogMessage = qk::GuidLiteral("D52738DB-591C-4B2E-97FB-A308866F0733");

struct IStringValue : IDispatch {
  STDMETHOD(get_Text)(BSTR* text) PURE;                      // 7
  STDMETHOD(put_Text)(BSTR text) PURE;                       // 8
  STDMETHOD(get_IsEmpty)(VARIANT_BOOL* empty) PURE;          // 9
  STDMETHOD(Clear)() PURE;                                   // 10
  STDMETHOD(get_Length)(int* length) PURE;                   // 11
  STDMETHOD(SetTextLen)(LPCOLESTR text, int length) PURE;    // 12
};

struct IStringValueClass : IUnknown {
  STDMETHOD(GetClassId)(GUID* classId) PURE;  // 3
};

// A message-log subscriber: any object whose first method after IUnknown takes (level, message).
struct ILogSink : IUnknown {
  STDMETHOD(OnMessage)(ULONG level, ILogMessage* message) PURE;  // 3
};

struct IMessageLog : IUnknown {
  STDMETHOD(Subscribe)(IUnknown* sink, LONG level) PURE;                                   // 3
  STDMETHOD(Unsubscribe)(IUnknown* sink) PURE;                                             // 4
  STDMETHOD(SetLevel)(IUnknown* sink, LONG level) PURE;                                    // 5
  STDMETHOD(Post)(ULONG level, LPCOLESTR text, LONG param1, LONG code, LONG param2, IUnknown* object1,
                  LONG param3, IUnknown* object2) PURE;                                    // 6
  STDMETHOD(PostText)(ULONG level, LPCOLESTR text, LONG param1, LONG code) PURE;           // 7
  STDMETHOD(PostError)(LONG code, LONG param1) PURE;                                       // 8
};

struct ILogMessage : IUnknown {
  STDMETHOD(GetLevel)(ULONG* level) PURE;        // 3
  STDMETHOD(GetParam1)(LONG* value) PURE;        // 4
  STDMETHOD(GetCode)(LONG* code) PURE;           // 5
  STDMETHOD(GetParam2)(LONG* value) PURE;        // 6
  STDMETHOD(GetParam3)(LONG* value) PURE;        // 7
  STDMETHOD(GetText)(BSTR* text) PURE;           // 8
  STDMETHOD(GetObject1)(IUnknown** object) PURE; // 9
  STDMETHOD(GetObject2)(IUnknown** object) PURE; // 10
};
