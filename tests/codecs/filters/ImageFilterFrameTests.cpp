// What the eight image stages share: their names and capability values in the filter table, the
// GetImageInfo frame, Skip, and parameters that are not a dictionary.
#include <gtest/gtest.h>

#include "ImageFilterTestSupport.h"
#include "codecs/filters/CcittFilters.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/FilterRegistry.h"

namespace qk::codecs::testing {
namespace {

using pdf::PdfAtom;
namespace PdfAtoms = pdf::PdfAtoms;

// FilterFactories::Instance() is shared by the whole process, so what is registered here stays
// registered for tests that run later. Asking by either name must give the same stage: it reports
// the full name at index 0 and the short one at index 1, even when it was created through the
// short one.
TEST(ImageFilterFrame, TheTableHandsOutEveryStageWithItsNamesAndFlags) {
  pdf::FilterFactories& table = pdf::FilterFactories::Instance();
  // Any success code will do here, because another test in the same process may already have
  // registered the built-in filters.
  ASSERT_TRUE(SUCCEEDED(table.RegisterBuiltins()));
  {
    // The library alone knows the names but has no codecs.
    Ref<pdf::FilterRegistry> builtin(pdf::FilterRegistry::Create());
    IFilterReader* none = nullptr;
    // This asks a registry created just for the check, not the shared table, so the result does
    // not depend on whether the image filters were registered there earlier.
    EXPECT_EQ(builtin->CreateDecoder(PdfAtoms::DCT, &none), pdf::kCodecNotImplemented);
  }
  ASSERT_EQ(RegisterImageFilters(), S_OK);
  struct Case {
    PdfAtom asked;
    PdfAtom full, abbreviated;
    uint32_t readerFlags, writerFlags;
  } cases[] = {
      {PdfAtoms::DCTDecode, PdfAtoms::DCTDecode, PdfAtoms::DCT, 0x1C0, 0x1C0},
      {PdfAtoms::DCT, PdfAtoms::DCTDecode, PdfAtoms::DCT, 0x1C0, 0x1C0},
      {PdfAtoms::CCITTFaxDecode, PdfAtoms::CCITTFaxDecode, PdfAtoms::CCF, 0x1E0, 0x60},
      {PdfAtoms::CCF, PdfAtoms::CCITTFaxDecode, PdfAtoms::CCF, 0x1E0, 0x60},
      {PdfAtoms::JBIG2Decode, PdfAtoms::JBIG2Decode, PdfAtoms::JBIG2Decode, 0x1E0, 0x1E0},
      {PdfAtoms::JPXDecode, PdfAtoms::JPXDecode, PdfAtoms::JPXDecode, 0x1C0, 0x40},
  };
  // JBIG2Decode and JPXDecode have no short form, so their rows expect the full name at index 1 as
  // well.
  for (const Case& c : cases) {
    Ref<IFilterReader> reader;
    Ref<IFilterWriter> writer;
    ASSERT_EQ(table.CreateDecoder(c.asked, reader.Out()), S_OK) << c.asked;
    ASSERT_EQ(table.CreateEncoder(c.asked, writer.Out()), S_OK) << c.asked;
    PdfAtom atom = 0;
    uint32_t flags = 0;
    EXPECT_EQ(reader->GetName(0, &atom), S_OK);
    EXPECT_EQ(atom, c.full);
    reader->GetName(0x10000, &atom);  // only the low word counts
    EXPECT_EQ(atom, c.full);
    reader->GetName(1, &atom);
    EXPECT_EQ(atom, c.abbreviated);
    writer->GetName(1, &atom);
    EXPECT_EQ(atom, c.abbreviated);
    // Reader and writer of one name carry separate flags: CCITTFaxDecode expects 0x1E0 from its
    // reader but 0x60 from its writer, while DCTDecode expects 0x1C0 from both.
    reader->GetFlags(&flags);
    EXPECT_EQ(flags, c.readerFlags) << c.asked;
    writer->GetFlags(&flags);
    EXPECT_EQ(flags, c.writerFlags) << c.asked;
    EXPECT_EQ(reader->GetName(0, nullptr), E_POINTER);
    // No stage to bind: Init refuses.
    EXPECT_EQ(reader->Init(nullptr, nullptr, nullptr, 0), pdf::kFilterInvalidArgument);
    const pdf::ImageFormat format = Format(8, 8, 1);
    // The format is a valid one, which leaves the null sink as the reason for the refusal.
    EXPECT_EQ(writer->Init(nullptr, nullptr, &format, 0), pdf::kFilterInvalidArgument);
  }
}

// Every image stage takes only PDF objects of this library as its parameters (another stage handed in
// through the method table is refused before anything is bound), and an image reader refuses itself, or a
// reader that reads from it, as its source.
TEST(ImageFilterFrame, StagesRefuseArgumentsOfTheWrongKind) {
  // Registration has to be repeatable: more than one test calls it in the same process, and each
  // expects S_OK.
  ASSERT_EQ(RegisterImageFilters(), S_OK);
  const pdf::ImageFormat format = Format(8, 8, 1);
  for (PdfAtom name : {PdfAtoms::DCTDecode, PdfAtoms::CCITTFaxDecode, PdfAtoms::JBIG2Decode, PdfAtoms::JPXDecode}) {
    SCOPED_TRACE(::testing::Message() << "filter " << name);
    Ref<IFilterReader> reader = MakeImageDecoder(name);
    Ref<IFilterReader> above = MakeImageDecoder(name);
    Ref<IFilterWriter> writer = MakeImageEncoder(name);
    Ref<MemorySource> source(com::QKCreate<MemorySource>(Bytes{}));
    Ref<pdf::testing::MemorySink> sink(com::QKCreate<pdf::testing::MemorySink>());
    for (IUnknown* wrong : {static_cast<IUnknown*>(above.get()), static_cast<IUnknown*>(writer.get())}) {
      // The cast converts nothing. Init receives a pointer to an object with a different method
      // table, so it has to establish what the object is before using it as a PdfObject.
      auto* params = reinterpret_cast<pdf::PdfObject*>(wrong);
      EXPECT_EQ(reader->Init(source.get(), params, nullptr, 0), pdf::kFilterInvalidArgument);
      EXPECT_EQ(writer->Init(sink.get(), params, &format, 0), pdf::kFilterInvalidArgument);
    }
    // A count of 1 is the local Ref alone, which shows that the refused Init calls kept no
    // reference to the source or the sink.
    EXPECT_EQ(source->RefCount(), 1);
    EXPECT_EQ(sink->RefCount(), 1);
    EXPECT_EQ(reader->Init(reader.get(), nullptr, nullptr, 0), pdf::kFilterInvalidArgument);
    // A reader that is not yet bound is accepted as a source. That sets up the longer loop tried
    // next: above reads from reader, so binding reader to above would leave each waiting on the
    // other for data.
    ASSERT_EQ(above->Init(reader.get(), nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(reader->Init(above.get(), nullptr, nullptr, 0), pdf::kFilterInvalidArgument);
    IFilterReader* bound = nullptr;
    // With nothing bound, GetSource still succeeds and gives null, so neither refused loop left a
    // source behind.
    EXPECT_EQ(reader->GetSource(&bound), S_OK);
    EXPECT_EQ(bound, nullptr);
    // The earlier refusals must not use the reader up: the same object still binds to a proper
    // source.
    EXPECT_EQ(reader->Init(source.get(), nullptr, nullptr, 0), S_OK);
  }
}

// A source that answers GetImageInfo with a status of its own and writes one key.
class InfoSource final : public pdf::FilterReaderBase {
 public:
  static constexpr pdf::FilterName kName{0, 0, 0x11};
  InfoSource() : FilterReaderBase(kName) {}
  // The tests pass this object on as a source without initialising it, so Init is never needed.
  STDMETHODIMP Init(IFilterReader*, pdf::PdfObject*, IUnknown*, uint32_t) override { return E_NOTIMPL; }
  STDMETHODIMP Reset() override { return S_OK; }
  STDMETHODIMP Read(void*, uint32_t, uint32_t* read) override {
    *read = 0;
    return pdf::kFilterEndOfData;
  }
  STDMETHODIMP GetImageInfo(IUnknown* info, uint32_t) override {
    // StoreOf hands back a reference that the caller owns, hence the Release once the key is
    // written.
    settings::SettingsStore* store = StoreOf(info);
    ImageInfoWriter(store).SetInt(ImageInfoKeys::kWidth, 77);
    store->Release();
    // A failure code the reader under test would not return by itself here, so seeing it in the
    // result proves that the source was asked.
    return E_ABORT;
  }
};

TEST(ImageFilterFrame, ImageInfoIsWrittenThenAskedOfTheSourceOnlyWhenForwarded) {
  struct Case {
    uint32_t forward;
    HRESULT status;
    const char* info;
  } cases[] = {
      {0, S_OK, "ChannelsCount=1 BPC=1"},
      {0x10000, S_OK, "ChannelsCount=1 BPC=1"},
      {1, E_ABORT, "Width=77 ChannelsCount=1 BPC=1"},
  };
  // With forwarding on, the source's status replaces S_OK, yet the reader's own keys are still
  // written. The value 0x10000 does not forward: its low word is 0, as with the index of GetName.
  for (const Case& c : cases) {
    Ref<IFilterReader> reader = MakeImageDecoder(PdfAtoms::CCITTFaxDecode);
    Ref<InfoSource> source(com::QKCreate<InfoSource>());
    ASSERT_EQ(reader->Init(source.get(), nullptr, nullptr, 0), S_OK);
    // A fresh store for each case keeps a Width written by one case from showing up in another.
    InfoStore store;
    EXPECT_EQ(reader->GetImageInfo(store.get(), c.forward), c.status) << c.forward;
    EXPECT_EQ(store.Text(), c.info) << c.forward;
    EXPECT_EQ(reader->GetImageInfo(nullptr, c.forward), pdf::kFilterInvalidArgument);
    EXPECT_EQ(reader->GetImageInfo(source.get(), c.forward), pdf::kFilterInvalidArgument);  // no store behind it
  }
}

TEST(ImageFilterFrame, SkipPastTheEndCountsWhatThereWas) {
  // A 800 x 100 page: 10000 bytes of rows.
  const Bytes white(10000, 0xFF);
  const Encoded page = EncodeImage(PdfAtoms::JBIG2Decode, Format(800, 100, 1), white);
  ASSERT_EQ(page.status, S_OK);
  OpenReader r(PdfAtoms::JBIG2Decode, page.bytes);
  uint64_t skipped = 0;
  // Asking for more than is left is a success as long as something was skipped. Only the next
  // call, which finds nothing, reports the end, and it must also overwrite the old count of 10000
  // with 0.
  EXPECT_EQ(r.reader->Skip(20000, &skipped), S_OK);
  EXPECT_EQ(skipped, 10000u);
  EXPECT_EQ(r.reader->Skip(5, &skipped), pdf::kFilterEndOfData);
  EXPECT_EQ(skipped, 0u);
}

// A value of the wrong type or out of range leaves its field at the default. Only a bad Columns
// makes Parse fail, and even then columns reads 1728, not the rejected value.
TEST(ImageFilterFrame, FaxParametersKeepTheirDefaultsForValuesOfAnotherType) {
  using pdf::PdfObject;
  struct Case {
    const char* label;
    PdfObject* params;
    HRESULT status;
    int32_t k;
    bool endOfLine, endOfBlock, blackIs1;
    uint32_t columns, rows;
  } cases[] = {
      {"none", nullptr, S_OK, 0, false, true, false, 1728, 0},
      {"array", PdfObject::NewArray(0), S_OK, 0, false, true, false, 1728, 0},
      {"typed", Params({{PdfAtoms::K, -1}, {PdfAtoms::Columns, 10}, {PdfAtoms::Rows, 3}},
                       {{PdfAtoms::EndOfLine, true}, {PdfAtoms::EndOfBlock, false}, {PdfAtoms::BlackIs1, true}}),
       S_OK, -1, true, false, true, 10, 3},
      {"integers for booleans", Params({{PdfAtoms::EndOfLine, 1}, {PdfAtoms::BlackIs1, 1}, {PdfAtoms::EndOfBlock, 0}}),
       S_OK, 0, false, true, false, 1728, 0},
      {"rows out of range", Params({{PdfAtoms::Rows, 0}}), S_OK, 0, false, true, false, 1728, 0},
      {"columns 0", Params({{PdfAtoms::Columns, 0}}), kFilterBadDecodeParms, 0, false, true, false, 1728, 0},
      {"columns too many", Params({{PdfAtoms::Columns, 2000000}}), kFilterBadDecodeParms, 0, false, true, false, 1728, 0},
  };
  // K given as a name is not a number: the default stays.
  PdfObject* nameK = PdfObject::NewDictionary();
  // SetEntryTake takes over the name object, so releasing the dictionary is enough.
  nameK->SetEntryTake(PdfAtoms::K, PdfObject::NewNameFromAtom(PdfAtoms::DCT));
  CcittParams p;
  EXPECT_EQ(p.Parse(nameK), S_OK);
  EXPECT_EQ(p.k, 0);
  nameK->Release();
  // One CcittParams serves all the cases, so Parse must put every field back to its default first.
  // After "typed" sets k to -1 and columns to 10, the next case expects 0 and 1728 again.
  for (const Case& c : cases) {
    EXPECT_EQ(p.Parse(c.params), c.status) << c.label;
    EXPECT_EQ(p.k, c.k) << c.label;
    EXPECT_EQ(p.endOfLine, c.endOfLine) << c.label;
    EXPECT_EQ(p.endOfBlock, c.endOfBlock) << c.label;
    EXPECT_EQ(p.blackIs1, c.blackIs1) << c.label;
    EXPECT_EQ(p.columns, c.columns) << c.label;
    EXPECT_EQ(p.rows, c.rows) << c.label;
    // Each case owns the object built for it in the table, and "none" has nothing to release.
    if (c.params) c.params->Release();
  }
}

}  // namespace
}  // namespace qk::codecs::testing
