// Objects of the wrong kind handed to the stages through their method tables, as any slot caller (and,
// after the dispatcher's interface check, a script) can: parameters that are no PDF object of this
// library, chains that are no chain of it, and readers whose chain of sources leads back to them or runs
// deeper than a reader follows. Each is refused with nothing bound and no reference kept.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "MemoryStages.h"
#include "pdf/filters/FilterChain.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/StreamObjects.h"
#include "support/FakeStreamDocument.h"

using namespace qk;
using namespace qk::pdf;
using namespace qk::pdf::testing;

namespace {

// An outside reader that also claims to be a PDF object and a filter chain: it answers those published
// interfaces with its reader table, so any use of it as one of them would call the wrong methods.
class OutsideReader final : public com::QKComObject<OutsideReader, IFilterReader> {
 public:
  static const com::QKInterfaceMapEntry* InterfaceMap() {
    static const com::QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(OutsideReader, IFilterReader, IID_IFilterReader),
        QK_INTERFACE_ENTRY(OutsideReader, IFilterReader, IID_IPdfObject),
        QK_INTERFACE_ENTRY(OutsideReader, IFilterReader, IID_IFilterChain),
        QK_INTERFACE_MAP_END,
    };
    return map;
  }
  // The stage it reports as its source: none, a given one, or itself.
  IFilterReader* source = nullptr;
  bool failsGetSource = false;

  STDMETHODIMP GetName(uint32_t, PdfAtom* atom) override {
    *atom = 0;
    return S_OK;
  }
  STDMETHODIMP GetSource(IFilterReader** out) override {
    *out = nullptr;
    if (failsGetSource) return E_NOTIMPL;
    *out = source;
    if (source) source->AddRef();
    return S_OK;
  }
  STDMETHODIMP GetFlags(uint32_t* flags) override {
    *flags = 0;
    return S_OK;
  }
  STDMETHODIMP GetImageInfo(IUnknown*, uint32_t) override { return S_OK; }
  STDMETHODIMP Init(IFilterReader*, PdfObject*, IUnknown*, uint32_t) override { return E_NOTIMPL; }
  STDMETHODIMP Reset() override { return S_OK; }
  STDMETHODIMP Read(void*, uint32_t, uint32_t* read) override {
    *read = 0;
    return kFilterEndOfData;
  }
  STDMETHODIMP Skip(uint64_t, uint64_t* skipped) override {
    *skipped = 0;
    return kFilterEndOfData;
  }
};

// The built-in filters this build reads and writes.
std::vector<PdfAtom> StageNames() {
  std::vector<PdfAtom> names;
  for (PdfAtom name : {PdfAtoms::FlateDecode, PdfAtoms::LZWDecode, PdfAtoms::BrotliDecode, PdfAtoms::ASCIIHexDecode,
                       PdfAtoms::ASCII85Decode, PdfAtoms::RunLengthDecode})
    if (HaveCodec(name)) names.push_back(name);
  return names;
}

LONG CountOf(IUnknown* object) {
  object->AddRef();
  return static_cast<LONG>(object->Release());
}

IFilterReader* SourceOf(IFilterReader* reader) {
  IFilterReader* source = nullptr;
  EXPECT_EQ(reader->GetSource(&source), S_OK);
  if (source) source->Release();  // the stage's own reference keeps it
  return source;
}

// Each case builds stages over its readers, then binds `reader` to `source`, which must be refused.
TEST(StageArguments, ReadersRefuseSourcesThatLeadBackToThem) {
  struct Stages {
    explicit Stages(PdfAtom name) {
      Ref<FilterRegistry> registry(FilterRegistry::Create());
      for (IFilterReader*& reader : readers) registry->CreateDecoder(name, &reader);
    }
    ~Stages() {
      for (IFilterReader* reader : readers) reader->Release();
    }
    IFilterReader* readers[3] = {};  // of the filter under test
    Ref<MemorySource> bottom{com::QKCreate<MemorySource>(Bytes{})};
    Ref<OutsideReader> outside{com::QKCreate<OutsideReader>()};
    IFilterReader* r(size_t i) const { return readers[i]; }
  };
  struct Case {
    const char* what;
    std::function<void(Stages&, IFilterReader** reader, IFilterReader** source)> build;
  } cases[] = {
      {"itself", [](Stages& s, IFilterReader** reader, IFilterReader** source) { *reader = *source = s.r(0); }},
      {"its own source",
       [](Stages& s, IFilterReader** reader, IFilterReader** source) {
         ASSERT_EQ(s.r(1)->Init(s.r(0), nullptr, nullptr, 0), S_OK);
         *reader = s.r(0);
         *source = s.r(1);
       }},
      {"three stages round",
       [](Stages& s, IFilterReader** reader, IFilterReader** source) {
         ASSERT_EQ(s.r(0)->Init(s.r(1), nullptr, nullptr, 0), S_OK);
         ASSERT_EQ(s.r(1)->Init(s.r(2), nullptr, nullptr, 0), S_OK);
         *reader = s.r(2);
         *source = s.r(0);
       }},
      {"a bound reader keeps its source",
       [](Stages& s, IFilterReader** reader, IFilterReader** source) {
         ASSERT_EQ(s.r(0)->Init(s.bottom.get(), nullptr, nullptr, 0), S_OK);
         ASSERT_EQ(s.r(1)->Init(s.r(0), nullptr, nullptr, 0), S_OK);
         *reader = s.r(0);
         *source = s.r(1);
       }},
      {"through an outside reader",
       [](Stages& s, IFilterReader** reader, IFilterReader** source) {
         ASSERT_EQ(s.r(1)->Init(s.r(0), nullptr, nullptr, 0), S_OK);
         s.outside->source = s.r(1);
         *reader = s.r(0);
         *source = s.outside.get();
       }},
  };
  for (PdfAtom name : StageNames()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "filter " << name << ": " << c.what);
      Stages s(name);
      IFilterReader* reader = nullptr;
      IFilterReader* source = nullptr;
      c.build(s, &reader, &source);
      if (HasFatalFailure()) return;
      IFilterReader* before = SourceOf(reader);
      std::vector<LONG> counts;
      for (IFilterReader* r : s.readers) counts.push_back(CountOf(r));
      EXPECT_EQ(reader->Init(source, nullptr, nullptr, 0), kFilterInvalidArgument);
      EXPECT_EQ(SourceOf(reader), before);
      for (size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(CountOf(s.r(i)), counts[i]) << "reader " << i;
      s.outside->source = nullptr;  // the outside reader holds no reference of its own
    }
  }
}

// A chain of sources as deep as a reader follows is taken; one stage more, or an outside reader that
// reports itself as its source, is refused without walking on for ever.
TEST(StageArguments, SourceChainsDeeperThanAReaderFollowsAreRefused) {
  // A memory source under stages - 1 RunLength readers: the top stage, with one reference.
  auto stackOf = [](uint32_t stages) {
    IFilterReader* top = com::QKCreate<MemorySource>(Bytes{});
    for (uint32_t i = 1; i < stages; ++i) {
      Ref<IFilterReader> next = MakeDecoder(PdfAtoms::RunLengthDecode);
      EXPECT_EQ(next->Init(top, nullptr, nullptr, 0), S_OK);
      top->Release();
      top = next.get();
      top->AddRef();
    }
    return Ref<IFilterReader>(top);
  };
  const std::pair<uint32_t, HRESULT> depths[] = {{kMaxSourceDepth, S_OK}, {kMaxSourceDepth + 1, kFilterInvalidArgument}};
  for (const auto& [stages, status] : depths) {
    Ref<IFilterReader> below = stackOf(stages);
    Ref<IFilterReader> reader = MakeDecoder(PdfAtoms::ASCIIHexDecode);
    EXPECT_EQ(reader->Init(below.get(), nullptr, nullptr, 0), status) << stages;
    EXPECT_EQ(SourceOf(reader.get()), status == S_OK ? below.get() : nullptr);
  }
  Ref<OutsideReader> loop(com::QKCreate<OutsideReader>());
  loop->source = loop.get();
  Ref<IFilterReader> reader = MakeDecoder(PdfAtoms::FlateDecode);
  EXPECT_EQ(reader->Init(loop.get(), nullptr, nullptr, 0), kFilterInvalidArgument);
  loop->source = nullptr;
  EXPECT_EQ(CountOf(loop.get()), 1);
  // An outside reader that tells nothing of its source is taken as the bottom of the chain.
  loop->failsGetSource = true;
  EXPECT_EQ(reader->Init(loop.get(), nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(SourceOf(reader.get()), loop.get());
}

// Parameters are read as PDF objects: a reader, a chain or an outside object that claims IPdfObject is
// refused by every reader and writer and by a chain's Add, before anything is bound or kept.
TEST(StageArguments, StagesAndChainsTakeOnlyPdfObjectsAsParameters) {
  Ref<IFilterReader> otherReader = MakeDecoder(PdfAtoms::FlateDecode);
  Ref<IFilterWriter> otherWriter = MakeEncoder(PdfAtoms::FlateDecode);
  Ref<FilterChain> otherChain(FilterChain::Create());
  Ref<OutsideReader> outside(com::QKCreate<OutsideReader>());
  const std::pair<const char*, IUnknown*> wrong[] = {{"a reader", otherReader.get()},
                                                     {"a writer", otherWriter.get()},
                                                     {"a chain", otherChain.get()},
                                                     {"an outside object", outside.get()}};
  PdfObjectPtr dictionary(PdfObject::NewDictionary());
  Ref<FilterChain> chain(FilterChain::Create());
  for (PdfAtom name : StageNames()) {
    for (const auto& [what, object] : wrong) {
      SCOPED_TRACE(::testing::Message() << "filter " << name << ", parameters " << what);
      auto* params = reinterpret_cast<PdfObject*>(object);
      const LONG count = CountOf(object);
      Ref<IFilterReader> reader = MakeDecoder(name);
      Ref<MemorySource> source(com::QKCreate<MemorySource>(Bytes{}));
      EXPECT_EQ(reader->Init(source.get(), params, nullptr, 0), kFilterInvalidArgument);
      EXPECT_EQ(SourceOf(reader.get()), nullptr);
      EXPECT_EQ(source->RefCount(), 1);
      Ref<IFilterWriter> writer = MakeEncoder(name);
      Ref<MemorySink> sink(com::QKCreate<MemorySink>());
      EXPECT_EQ(writer->Init(sink.get(), params, nullptr, 0), kFilterInvalidArgument);
      EXPECT_EQ(sink->RefCount(), 1);
      EXPECT_EQ(chain->Add(name, params), kFilterInvalidArgument);
      EXPECT_EQ(CountOf(object), count);
      // The same stages take a dictionary and no parameters.
      EXPECT_EQ(reader->Init(source.get(), dictionary.Get(), nullptr, 0), S_OK);
      EXPECT_EQ(reader->Init(source.get(), nullptr, nullptr, 0), S_OK);
      EXPECT_EQ(writer->Init(sink.get(), dictionary.Get(), nullptr, 0), S_OK);
    }
  }
  uint32_t entries = 1;
  EXPECT_EQ(chain->GetCount(&entries), S_OK);
  EXPECT_EQ(entries, 0u);
}

// A stream's writers are built from a chain's entries: only a chain of this library gives them.
TEST(StageArguments, StreamWritersTakeOnlyChainsOfThisLibrary) {
  ASSERT_EQ(FilterFactories::Instance().RegisterBuiltins(), S_OK);
  qk::pdf::test::FakeStreamDocument doc;
  PdfObject* stream = doc.AddNewStream(1);
  PdfObject* old = stream->StreamDictionary();
  Ref<IFilterReader> reader = MakeDecoder(PdfAtoms::FlateDecode);
  Ref<OutsideReader> outside(com::QKCreate<OutsideReader>());
  PdfObjectPtr dictionary(PdfObject::NewDictionary());
  const std::pair<const char*, IUnknown*> wrong[] = {
      {"a reader", reader.get()}, {"an outside object", outside.get()}, {"a dictionary", dictionary.Get()}};
  for (const auto& [what, object] : wrong) {
    const LONG count = CountOf(object);
    IFilterWriter* writer = reinterpret_cast<IFilterWriter*>(1);
    EXPECT_EQ(OpenStreamWriter(stream, reinterpret_cast<IFilterChain*>(object), &writer, nullptr, 0),
              kFilterInvalidArgument)
        << what;
    EXPECT_EQ(writer, nullptr) << what;
    EXPECT_EQ(CountOf(object), count) << what;
    EXPECT_EQ(stream->StreamDictionary(), old) << what;
  }
  Ref<FilterChain> chain(FilterChain::Create());
  IFilterWriter* writer = nullptr;
  ASSERT_EQ(OpenStreamWriter(stream, chain.get(), &writer, nullptr, 0), S_OK);
  writer->Release();
}

}  // namespace
