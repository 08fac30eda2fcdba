// The stream stages, filter factories, security handler and ciphers as COM objects: each answers its own
// interface and, in the Windows build, an IDispatch tear-off through which its members are called by
// name; the handler's parameters record answers IUnknown only.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pdf/filters/FilterChain.h"
#include "pdf/filters/FilterRegistry.h"
#include "pdf/security/StandardSecurityHandler.h"

using namespace qk;
using namespace qk::pdf;

namespace {

template <class T>
struct Held {
  T* p = nullptr;
  Held() = default;
  explicit Held(T* object) : p(object) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (p) p->Release();
  }
  T** operator&() { return &p; }
  T* operator->() const { return p; }
  T* get() const { return p; }
};

// One object of every class family, made as the library makes them.
struct Stages {
  Held<FilterRegistry> registry{FilterRegistry::Create()};
  Held<FilterChain> chain{FilterChain::Create()};
  Held<IFilterReader> reader;
  Held<IFilterWriter> writer;
  Held<StandardSecurityHandler> handler{StandardSecurityHandler::Create()};
  Held<IStringCipher> stringCipher;
  Held<IStreamCipher> streamCipher;

  Stages() {
    EXPECT_EQ(registry->CreateDecoder(PdfAtoms::FlateDecode, &reader), S_OK);
    EXPECT_EQ(registry->CreateEncoder(PdfAtoms::FlateDecode, &writer), S_OK);
    EXPECT_EQ(handler->SetupEncryption(4, 4, -4, true, 16, nullptr, 0, nullptr, 0, nullptr, 0), S_OK);
    EXPECT_EQ(handler->CreateStringEncryptor(7, 0, &stringCipher), S_OK);
    StreamCryptParams params;
    params.objectNumber = 7;
    EXPECT_EQ(handler->CreateStreamEncryptor(&params, &streamCipher), S_OK);
    if (params.writeDecodeParms) params.writeDecodeParms->Release();
  }
};

struct Face {
  const char* name;
  IUnknown* object;
  const IID* own;
};

std::vector<Face> FacesOf(Stages& s) {
  return {{"filter registry", s.registry.get(), &IID_IFilterRegistry},
          {"filter chain", s.chain.get(), &IID_IFilterChain},
          {"filter reader", s.reader.get(), &IID_IFilterReader},
          {"filter writer", s.writer.get(), &IID_IFilterWriter},
          {"security handler", s.handler.get(), &IID_ISecurityHandler},
          {"string cipher", s.stringCipher.get(), &IID_IStringCipher},
          {"stream cipher", s.streamCipher.get(), &IID_IStreamCipher}};
}

// The method-table slot of a member in the C++ declaration.
template <class Method>
size_t SlotOf(Method method) {
  // Member-function pointers of single inheritance: the table offset + 1 under the Itanium-style ABI.
  uintptr_t raw;
  std::memcpy(&raw, &method, sizeof raw);
  return (raw - 1) / sizeof(void*);
}

// The declarations keep the type library's order (its names by slot are checked in the Windows build):
// the members below, listed as the library lists them, sit at slots 3, 4, ...
TEST(PdfStageInterfaces, DeclarationsKeepTheTypeLibrarySlots) {
  const std::vector<std::pair<const char*, std::vector<size_t>>> interfaces = {
      {"IFilterReader",
       {SlotOf(&IFilterReader::GetName), SlotOf(&IFilterReader::GetSource), SlotOf(&IFilterReader::GetFlags),
        SlotOf(&IFilterReader::GetImageInfo), SlotOf(&IFilterReader::Init), SlotOf(&IFilterReader::Reset),
        SlotOf(&IFilterReader::Read), SlotOf(&IFilterReader::Skip)}},
      {"IFilterWriter",
       {SlotOf(&IFilterWriter::GetName), SlotOf(&IFilterWriter::GetSink), SlotOf(&IFilterWriter::GetFlags),
        SlotOf(&IFilterWriter::Init), SlotOf(&IFilterWriter::GetDecodeParms), SlotOf(&IFilterWriter::Write),
        SlotOf(&IFilterWriter::Close)}},
      {"IFilterRegistry", {SlotOf(&IFilterRegistry::CreateDecoder), SlotOf(&IFilterRegistry::CreateEncoder)}},
      {"IFilterChain",
       {SlotOf(&IFilterChain::Add), SlotOf(&IFilterChain::GetCount), SlotOf(&IFilterChain::GetName),
        SlotOf(&IFilterChain::GetParams)}},
      {"ISecurityHandler",
       {SlotOf(&ISecurityHandler::CreateStreamDecryptor), SlotOf(&ISecurityHandler::CreateStreamEncryptor),
        SlotOf(&ISecurityHandler::CreateStringDecryptor), SlotOf(&ISecurityHandler::CreateStringEncryptor),
        SlotOf(&ISecurityHandler::WriteEncryptDict)}},
      {"IStreamCipher",
       {SlotOf(&IStreamCipher::SetInput), SlotOf(&IStreamCipher::SetOutput), SlotOf(&IStreamCipher::Start),
        SlotOf(&IStreamCipher::Process), SlotOf(&IStreamCipher::Finish), SlotOf(&IStreamCipher::GetInputLeft),
        SlotOf(&IStreamCipher::GetOutputLeft)}},
      {"IStringCipher", {SlotOf(&IStringCipher::Process)}},
  };
  for (const auto& [name, slots] : interfaces)
    for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], 3 + i) << name << " member " << i;
}

// Their own interface and IUnknown give the object; IDispatch gives a separate tear-off where the
// system has type information (Windows), E_NOINTERFACE and a null out-pointer elsewhere.
TEST(PdfStageInterfaces, AnswerTheirInterfaceAndIDispatchWhereScriptable) {
  Stages s;
  for (const Face& f : FacesOf(s)) {
    ASSERT_NE(f.object, nullptr) << f.name;
    for (const IID* iid : {f.own, &IID_IUnknown}) {
      void* p = nullptr;
      ASSERT_EQ(f.object->QueryInterface(*iid, &p), S_OK) << f.name;
      EXPECT_EQ(p, f.object) << f.name;
      static_cast<IUnknown*>(p)->Release();
    }
    void* dispatch = reinterpret_cast<void*>(uintptr_t{1});
#if QK_COM_NATIVE_DISPATCH
    ASSERT_EQ(f.object->QueryInterface(IID_IDispatch, &dispatch), S_OK) << f.name;
    ASSERT_NE(dispatch, nullptr);
    EXPECT_NE(dispatch, f.object) << f.name;
    // The tear-off keeps its own identity; its owner is reached by the owner's own interface only.
    void* again = nullptr;
    EXPECT_EQ(static_cast<IDispatch*>(dispatch)->QueryInterface(IID_IUnknown, &again), S_OK);
    EXPECT_EQ(again, dispatch);
    static_cast<IUnknown*>(again)->Release();
    UINT count = 0;
    EXPECT_EQ(static_cast<IDispatch*>(dispatch)->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    static_cast<IDispatch*>(dispatch)->Release();
#else
    EXPECT_EQ(f.object->QueryInterface(IID_IDispatch, &dispatch), E_NOINTERFACE) << f.name;
    EXPECT_EQ(dispatch, nullptr) << f.name;
#endif
  }
}

// The parameters record answers IUnknown (itself, counted on its handler) and nothing else, IDispatch
// included, in every build.
TEST(PdfStageInterfaces, EncryptionParamsAnswerIUnknownOnly) {
  Held<StandardSecurityHandler> handler(StandardSecurityHandler::Create());
  ASSERT_NE(handler.get(), nullptr);
  IUnknown* params = handler->ParamsObject();
  void* p = nullptr;
  ASSERT_EQ(params->QueryInterface(IID_IUnknown, &p), S_OK);
  EXPECT_EQ(p, params);
  EXPECT_EQ(handler->RefCount(), 2);
  static_cast<IUnknown*>(p)->Release();
  EXPECT_EQ(handler->RefCount(), 1);
  for (const IID* iid : {&IID_IDispatch, &IID_ISecurityHandler, &IID_StandardSecurityHandler}) {
    p = reinterpret_cast<void*>(uintptr_t{1});
    EXPECT_EQ(params->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_EQ(params->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(handler->RefCount(), 1);
}

#if QK_COM_NATIVE_DISPATCH

// A member of object's tear-off by name, with arguments in reading order.
HRESULT CallStage(IUnknown* object, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result) {
  IDispatch* dispatch = nullptr;
  HRESULT hr = object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  if (FAILED(hr)) return hr;
  LPOLESTR text = const_cast<LPOLESTR>(name);
  DISPID id = DISPID_UNKNOWN;
  hr = dispatch->GetIDsOfNames(IID_NULL, &text, 1, 0, &id);
  if (SUCCEEDED(hr)) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    hr = dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, result, nullptr, nullptr);
  }
  dispatch->Release();
  return hr;
}

VARIANT LongArg(LONG v) { VARIANT r{}; r.vt = VT_I4; r.lVal = v; return r; }
VARIANT NullArg() { VARIANT r{}; r.vt = VT_NULL; return r; }

// One member of each interface by name, with the value its method gives natively.
TEST(PdfStageDispatch, OneMemberOfEachByName) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  {
    Stages s;
    VARIANT r;
    // Registry: the new stage comes back as an object that scripts can call in turn.
    VariantInit(&r);
    ASSERT_EQ(CallStage(s.registry.get(), L"CreateDecoder", {LongArg(static_cast<LONG>(PdfAtoms::LZWDecode))}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_DISPATCH);
    VARIANT name;
    VariantInit(&name);
    ASSERT_EQ(CallStage(r.pdispVal, L"GetName", {LongArg(0)}, &name), S_OK);
    ASSERT_EQ(name.vt, VT_I4);
    EXPECT_EQ(static_cast<PdfAtom>(name.lVal), PdfAtoms::LZWDecode);
    VariantClear(&r);
    VariantInit(&r);
    EXPECT_EQ(CallStage(s.registry.get(), L"CreateDecoder", {LongArg(static_cast<LONG>(PdfAtoms::Type))}, &r),
              E_NOINTERFACE);
    VariantClear(&r);

    // Reader: the argument reaches the method (the abbreviation flag) and the atom comes back.
    const std::pair<LONG, PdfAtom> names[] = {{0, PdfAtoms::FlateDecode}, {1, PdfAtoms::Fl}};
    for (const auto& [abbreviate, atom] : names) {
      VariantInit(&r);
      ASSERT_EQ(CallStage(s.reader.get(), L"GetName", {LongArg(abbreviate)}, &r), S_OK);
      ASSERT_EQ(r.vt, VT_I4);
      EXPECT_EQ(static_cast<PdfAtom>(r.lVal), atom) << abbreviate;
    }

    // An object handed back as its tear-off reaches the method as the object itself: here the source
    // that a script binds a reader to, which the reader then calls through its own interface.
    {
      Held<IFilterReader> top;
      ASSERT_EQ(s.registry->CreateDecoder(PdfAtoms::ASCIIHexDecode, &top), S_OK);
      IDispatch* source = nullptr;
      ASSERT_EQ(s.reader->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&source)), S_OK);
      VARIANT arg{};
      arg.vt = VT_DISPATCH;
      arg.pdispVal = source;
      VariantInit(&r);
      ASSERT_EQ(CallStage(top.get(), L"Init", {arg, NullArg(), NullArg(), LongArg(0)}, &r), S_OK);
      source->Release();
      Held<IFilterReader> bound;
      ASSERT_EQ(top->GetSource(&bound), S_OK);
      EXPECT_EQ(bound.get(), s.reader.get());
      uint32_t flags = 0;
      ASSERT_EQ(bound->GetFlags(&flags), S_OK);
      EXPECT_EQ(flags, kLzReaderFlags);
    }

    // Writer.
    VariantInit(&r);
    ASSERT_EQ(CallStage(s.writer.get(), L"GetFlags", {}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_UI4);
    EXPECT_EQ(r.ulVal, kLzWriterFlags);

    // Chain: an entry added by name, without parameters, is there natively.
    VariantInit(&r);
    ASSERT_EQ(CallStage(s.chain.get(), L"Add", {LongArg(static_cast<LONG>(PdfAtoms::ASCIIHexDecode)), NullArg()}, &r), S_OK);
    VariantInit(&r);
    EXPECT_EQ(CallStage(s.chain.get(), L"Add", {LongArg(0), NullArg()}, &r), kFilterInvalidArgument);
    uint32_t count = 0;
    ASSERT_EQ(s.chain->GetCount(&count), S_OK);
    ASSERT_EQ(count, 1u);
    PdfAtom first = 0;
    ASSERT_EQ(s.chain->GetName(0, &first), S_OK);
    EXPECT_EQ(first, PdfAtoms::ASCIIHexDecode);
    PdfObject* params = reinterpret_cast<PdfObject*>(uintptr_t{1});
    ASSERT_EQ(s.chain->GetParams(0, &params), S_OK);
    EXPECT_EQ(params, nullptr);

    // Security handler: a string cipher for an object, itself callable by name; an unbound handler refuses.
    VariantInit(&r);
    ASSERT_EQ(CallStage(s.handler.get(), L"CreateStringDecryptor", {LongArg(12), LongArg(3)}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_DISPATCH);
    ASSERT_NE(r.pdispVal, nullptr);
    VariantClear(&r);
    {
      Held<StandardSecurityHandler> unbound(StandardSecurityHandler::Create());
      VariantInit(&r);
      EXPECT_EQ(CallStage(unbound.get(), L"CreateStringDecryptor", {LongArg(12), LongArg(3)}, &r),
                static_cast<HRESULT>(0x82140011u));
      VariantClear(&r);
    }

    // Stream cipher: the room given natively, as the cipher counts it.
    uint8_t room[100];
    ASSERT_EQ(s.streamCipher->SetOutput(room, sizeof room), S_OK);
    VariantInit(&r);
    ASSERT_EQ(CallStage(s.streamCipher.get(), L"GetOutputLeft", {}, &r), S_OK);
    ASSERT_EQ(r.vt, VT_UI4);
    EXPECT_EQ(r.ulVal, 100u);

    // String cipher: its one member takes caller's buffers, so it resolves by name but is refused (below).
  }
  CoUninitialize();
}

// Members that take a caller's buffer with a count, or a record, are for native callers: each name
// resolves, and Invoke refuses it before any argument is read; the slot still works natively.
TEST(PdfStageDispatch, BufferAndRecordMembersAreNotForScripts) {
  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  {
    Stages s;
    const std::pair<IUnknown*, const wchar_t*> refused[] = {
        {s.reader.get(), L"Read"},
        {s.writer.get(), L"Init"},
        {s.writer.get(), L"Write"},
        {s.streamCipher.get(), L"SetInput"},
        {s.streamCipher.get(), L"SetOutput"},
        {s.stringCipher.get(), L"Process"},
        {s.handler.get(), L"CreateStreamDecryptor"},
        {s.handler.get(), L"CreateStreamEncryptor"},
    };
    for (const auto& [object, name] : refused) {
      VARIANT r;
      VariantInit(&r);
      EXPECT_EQ(CallStage(object, name, {LongArg(1), LongArg(1), LongArg(1), LongArg(1)}, &r), DISP_E_MEMBERNOTFOUND) << name;
    }
    uint32_t needed = 0;
    const uint8_t text[5] = {'h', 'e', 'l', 'l', 'o'};
    EXPECT_EQ(s.stringCipher->Process(text, sizeof text, nullptr, &needed), S_OK);
    EXPECT_EQ(needed, 32u);
  }
  CoUninitialize();
}

#endif

}  // namespace
