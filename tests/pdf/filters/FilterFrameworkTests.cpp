/*
 * Runs the PDF filter framework from name lookup to finished streams, using in-memory stages as
 * the two ends. A filter is chosen by a name atom, a registry or a table of factories makes a
 * reader or writer for it, and Init then links that stage to its source or sink and hands it a
 * parameter dictionary. Parameters are parsed leniently for decoding and strictly for encoding,
 * and a writer reports the entries a reader needs to undo its work. Objects are reference counted,
 * so many checks are on counts and on who must release what.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "MemoryStages.h"
#include "pdf/filters/FilterChain.h"
#include "pdf/filters/FilterFactories.h"
#include "pdf/filters/FilterParams.h"

using namespace qk;
using namespace qk::pdf;
using namespace qk::pdf::testing;

namespace {

// A filter can be asked for by its full name or its abbreviation, and both give the same stage.
// GetName then tells the two apart by index: 0 is the full name, 1 the abbreviation. Fl therefore
// answers FlateDecode for 0 and Fl for 1, while BrotliDecode has no short form and answers the
// same atom twice.
TEST(FilterRegistry, NamesFlagsAndUnknownNames) {
  struct Case {
    PdfAtom asked;
    PdfAtom full;
    PdfAtom abbreviation;
    uint32_t readerFlags;
    uint32_t writerFlags;
  };
  const Case cases[] = {
      {PdfAtoms::FlateDecode, PdfAtoms::FlateDecode, PdfAtoms::Fl, 0x1B0, 0x1A0},
      {PdfAtoms::Fl, PdfAtoms::FlateDecode, PdfAtoms::Fl, 0x1B0, 0x1A0},
      {PdfAtoms::LZW, PdfAtoms::LZWDecode, PdfAtoms::LZW, 0x1B0, 0x1A0},
      {PdfAtoms::BrotliDecode, PdfAtoms::BrotliDecode, PdfAtoms::BrotliDecode, 0x1B0, 0x1A0},
      {PdfAtoms::AHx, PdfAtoms::ASCIIHexDecode, PdfAtoms::AHx, 0x30, 0x30},
      {PdfAtoms::ASCII85Decode, PdfAtoms::ASCII85Decode, PdfAtoms::A85, 0x30, 0x30},
      {PdfAtoms::RunLengthDecode, PdfAtoms::RunLengthDecode, PdfAtoms::RL, 0x30, 0x30},
  };
  for (const Case& c : cases) {
    Ref<IFilterReader> reader = MakeDecoder(c.asked);
    Ref<IFilterWriter> writer = MakeEncoder(c.asked);
    ASSERT_TRUE(reader && writer);
    PdfAtom atom = 0;
    uint32_t flags = 0;
    EXPECT_EQ(reader->GetName(0, &atom), S_OK);
    EXPECT_EQ(atom, c.full);
    reader->GetName(0x10000, &atom);  // only the low word counts
    EXPECT_EQ(atom, c.full);
    writer->GetName(1, &atom);
    EXPECT_EQ(atom, c.abbreviation);
    EXPECT_EQ(reader->GetName(1, nullptr), E_POINTER);
    reader->GetFlags(&flags);
    EXPECT_EQ(flags, c.readerFlags);
    writer->GetFlags(&flags);
    EXPECT_EQ(flags, c.writerFlags);
    // Before Init there is no source, and that is not an error: the call succeeds and leaves the
    // reference empty.
    Ref<IFilterReader> source;
    EXPECT_EQ(reader->GetSource(source.Out()), S_OK);
    EXPECT_FALSE(source);
    // QueryInterface hands out a reference of its own, so it has to be released here or the reader
    // would outlive the loop pass.
    IUnknown* unknown = nullptr;
    EXPECT_EQ(reader->QueryInterface(IID_IFilterReader, reinterpret_cast<void**>(&unknown)), S_OK);
    unknown->Release();
  }

  Ref<FilterRegistry> registry(FilterRegistry::Create());
  // The pointer starts as a non-null dummy so that the null check below proves a failed lookup
  // clears the output. It must not be dereferenced or released.
  IFilterReader* reader = reinterpret_cast<IFilterReader*>(1);
  EXPECT_EQ(registry->CreateDecoder(PdfAtoms::Type, &reader), E_NOINTERFACE);
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(registry->CreateDecoder(PdfAtoms::FlateDecode, nullptr), E_POINTER);
  // Image filters are known names without a codec, so they get kCodecNotImplemented, where an
  // unknown name such as Type gets E_NOINTERFACE. Callers can tell the two apart by the status,
  // and both leave the output null.
  for (PdfAtom image : {PdfAtoms::DCTDecode, PdfAtoms::DCT, PdfAtoms::CCITTFaxDecode, PdfAtoms::CCF,
                        PdfAtoms::JBIG2Decode, PdfAtoms::JPXDecode}) {
    IFilterWriter* writer = nullptr;
    EXPECT_EQ(registry->CreateDecoder(image, &reader), kCodecNotImplemented);
    EXPECT_EQ(registry->CreateEncoder(image, &writer), kCodecNotImplemented);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(writer, nullptr);
  }
}

// Several factories may be registered for one name. The table asks the newest first and goes on to
// an older one when that fails; unregistering takes the newest away but refuses to remove the
// first.
TEST(FilterFactories, NewestRegistrationFirstAndTheFirstOneStays) {
  FilterFactories table;
  ASSERT_EQ(table.RegisterBuiltins(), S_OK);
  for (PdfAtom name : kBuiltinFilterNames) {
    // Starting from null lets the release below be skipped for the image filters, which produce no
    // reader.
    IFilterReader* reader = nullptr;
    const HRESULT hr = table.CreateDecoder(name, &reader);
    const bool image = name == PdfAtoms::DCTDecode || name == PdfAtoms::DCT || name == PdfAtoms::CCITTFaxDecode ||
                       name == PdfAtoms::CCF || name == PdfAtoms::JBIG2Decode || name == PdfAtoms::JPXDecode;
    EXPECT_EQ(hr, image ? kCodecNotImplemented : S_OK) << name;
    if (reader) reader->Release();
  }
  IFilterReader* reader = nullptr;
  // The table has its own status codes: an unknown name is kUnknownStreamFilter and a null output
  // kFilterInvalidArgument, where the registry answers E_NOINTERFACE and E_POINTER.
  EXPECT_EQ(table.CreateDecoder(PdfAtoms::Crypt, &reader), kUnknownStreamFilter);
  EXPECT_EQ(table.CreateDecoder(PdfAtoms::Crypt, nullptr), kFilterInvalidArgument);

  // A second factory for FlateDecode that makes RunLength readers is asked first.
  struct Other final : com::QKComObject<Other, IFilterRegistry> {
    // The map is static because only a pointer to it is returned, so it has to outlive the call.
    static const com::QKInterfaceMapEntry* InterfaceMap() {
      static const com::QKInterfaceMapEntry map[] = {QK_INTERFACE_ENTRY(Other, IFilterRegistry, IID_IFilterRegistry),
                                                     QK_INTERFACE_MAP_END};
      return map;
    }
    // The requested name is ignored. Asking for FlateDecode and getting a RunLength reader is what
    // shows which factory answered.
    STDMETHODIMP CreateDecoder(PdfAtom, IFilterReader** out) override {
      Ref<IFilterReader> reader = MakeDecoder(PdfAtoms::RL);
      // The local reference is released on return, so the caller needs one of its own; without
      // this AddRef the returned pointer would dangle.
      reader->AddRef();
      *out = reader.get();
      return S_OK;
    }
    // The failure status is what sends the table on to the next factory for the same name.
    STDMETHODIMP CreateEncoder(PdfAtom, IFilterWriter** out) override {
      *out = nullptr;
      return E_NOINTERFACE;
    }
  };
  Ref<Other> other(com::QKCreate<Other>());
  // Registration needs both a non-zero name and a factory. Neither refused call may keep a
  // reference, which the count at the end of the test would reveal.
  EXPECT_EQ(table.RegisterFilter(0, other.get(), 0), E_FAIL);
  EXPECT_EQ(table.RegisterFilter(PdfAtoms::FlateDecode, nullptr, 0), E_FAIL);
  ASSERT_EQ(table.RegisterFilter(PdfAtoms::FlateDecode, other.get(), 7), S_OK);
  ASSERT_EQ(table.CreateDecoder(PdfAtoms::FlateDecode, &reader), S_OK);
  PdfAtom atom = 0;
  reader->GetName(0, &atom);
  EXPECT_EQ(atom, PdfAtoms::RunLengthDecode);
  reader->Release();
  // The newer factory makes no writers, so the built-in one is asked next.
  IFilterWriter* writer = nullptr;
  ASSERT_EQ(table.CreateEncoder(PdfAtoms::FlateDecode, &writer), S_OK);
  writer->GetName(0, &atom);
  EXPECT_EQ(atom, PdfAtoms::FlateDecode);
  writer->Release();

  // The first call removes the newer factory. The second finds just the built-in one left and is
  // denied, so FlateDecode can still be decoded afterwards. A name without a registration gives
  // S_FALSE, which is still a success code.
  EXPECT_EQ(table.UnregisterFilter(PdfAtoms::FlateDecode), S_OK);
  EXPECT_EQ(table.UnregisterFilter(PdfAtoms::FlateDecode), E_ACCESSDENIED);
  EXPECT_EQ(table.UnregisterFilter(PdfAtoms::Crypt), S_FALSE);
  ASSERT_EQ(table.CreateDecoder(PdfAtoms::FlateDecode, &reader), S_OK);
  reader->GetName(0, &atom);
  EXPECT_EQ(atom, PdfAtoms::FlateDecode);
  reader->Release();
  // One reference is left, the local one, so the table dropped its own when the factory was
  // unregistered.
  EXPECT_EQ(other->RefCount(), 1);
}

// A chain is an ordered list of filter names, each with optional parameters. The Flate helpers
// build the parameter dictionary themselves, and the table further down lists what each call
// stored.
TEST(FilterChain, EntriesAndFlateHelpers) {
  Ref<FilterChain> chain(FilterChain::Create());
  // 0 and 0xFFFFFF are refused as atoms and add no entry, which is why the count below is 5 and
  // not 7.
  EXPECT_EQ(chain->Add(0, nullptr), kFilterInvalidArgument);
  EXPECT_EQ(chain->Add(0xFFFFFFu, nullptr), kFilterInvalidArgument);
  PdfObjectPtr params(PdfObject::NewDictionary());
  ASSERT_EQ(chain->Add(PdfAtoms::Type, params.Get()), S_OK);  // any valid atom
  // The chain shares the dictionary instead of copying it: one reference here, one in the chain. A
  // later change to params would show up in the chain too.
  EXPECT_EQ(params->RefCount(), 2);
  // AddFlate limits the level to the range -1 to 9, so -7 is stored as -1 and 15 as 9.
  ASSERT_EQ(chain->AddFlate(-7), S_OK);
  ASSERT_EQ(chain->AddFlate(15), S_OK);
  // The arguments are predictor, columns, colors, bits per component and level. With 0 columns the
  // predictor is dropped and just Level is stored, as in a plain Flate entry. With 5 columns all
  // five entries are stored, and the level stays 42 as given.
  ASSERT_EQ(chain->AddFlateWithPredictor(12, 0, 1, 8, 9), S_OK);
  ASSERT_EQ(chain->AddFlateWithPredictor(12, 5, 3, 8, 42), S_OK);
  uint32_t count = 0;
  chain->GetCount(&count);
  EXPECT_EQ(count, 5u);
  // A null count pointer is tolerated here, unlike the null name pointer below, which gives
  // E_POINTER.
  EXPECT_EQ(chain->GetCount(nullptr), S_OK);

  PdfAtom name = 0;
  // Valid indexes run from 0 to 4, so 5 is the first one past the end.
  EXPECT_EQ(chain->GetName(5, &name), kFilterInvalidArgument);
  EXPECT_EQ(chain->GetName(0, nullptr), E_POINTER);
  ASSERT_EQ(chain->GetName(0, &name), S_OK);
  EXPECT_EQ(name, PdfAtoms::Type);
  PdfObject* p = nullptr;
  ASSERT_EQ(chain->GetParams(0, &p), S_OK);
  EXPECT_EQ(p, params.Get());
  // GetParams returned its own reference to the shared dictionary, and this gives it back.
  p->Release();

  struct Expect {
    uint32_t index;
    int32_t level, predictor, columns, colors, bpc;  // 0: absent
    uint32_t entries;
  };
  const Expect expected[] = {{1, -1, 0, 0, 0, 0, 1}, {2, 9, 0, 0, 0, 0, 1}, {3, 9, 0, 0, 0, 0, 1}, {4, 42, 12, 5, 3, 8, 5}};
  for (const Expect& e : expected) {
    ASSERT_EQ(chain->GetName(e.index, &name), S_OK);
    EXPECT_EQ(name, PdfAtoms::FlateDecode);
    ASSERT_EQ(chain->GetParams(e.index, &p), S_OK);
    // The smart pointer takes over the reference from GetParams and releases it at the end of each
    // pass.
    PdfObjectPtr d(p);
    EXPECT_EQ(d->DictCount(), e.entries);
    EXPECT_EQ(d->FindEntry(PdfAtoms::Level)->IntValue(), e.level);
    // An absent entry reads as 0, to match the table. A stored 0 would look the same, so the
    // DictCount check is what proves that the entry is really missing.
    auto entry = [&](PdfAtom key) { return d->FindEntry(key) ? d->FindEntry(key)->IntValue() : 0; };
    EXPECT_EQ(entry(PdfAtoms::Predictor), e.predictor);
    EXPECT_EQ(entry(PdfAtoms::Columns), e.columns);
    EXPECT_EQ(entry(PdfAtoms::Colors), e.colors);
    EXPECT_EQ(entry(PdfAtoms::BitsPerComponent), e.bpc);
  }
}

TEST(FilterParams, DecodeParametersFallBackToDefaults) {
  // Values below 1 and entries of other types fall back as mutool reads them; Colors and Columns are
  // taken whatever their size, and what no data can be decoded with is kept as a status.
  struct Case {
    std::initializer_list<std::pair<PdfAtom, int32_t>> entries;
    LzDecodeParams expected;
  };
  auto P = [](int32_t predictor, int32_t colors, int32_t bpc, int32_t columns, bool early,
              HRESULT rowStatus = S_OK) {
    LzDecodeParams p;
    p.predictor = predictor;
    p.colors = colors;
    p.bitsPerComponent = bpc;
    p.columns = columns;
    p.earlyChange = early;
    p.rowStatus = rowStatus;
    return p;
  };
  // Predictors 0, 7 and 16 become 1, and with predictor 1 the row entries keep their defaults, so
  // Columns 5 alone gives 1. The row limit is 64 MiB: 0x100000 columns of 32 colors at 16 bits are
  // exactly 67108864 bytes and pass. 89000000 columns of 4 colors at 16 bits are 712000000 bytes
  // and fail; in bits that is 5696000000, more than 32 bits can hold. Bit depths 3 and 32 fall
  // back to 8 but leave a bad status, whereas 0 falls back without one.
  const Case cases[] = {
      {{{PdfAtoms::Predictor, 12}, {PdfAtoms::Colors, 40}}, P(12, 40, 8, 1, true)},
      {{{PdfAtoms::Predictor, 7}}, P(1, 1, 8, 1, true)},
      {{{PdfAtoms::Predictor, 0}}, P(1, 1, 8, 1, true)},
      {{{PdfAtoms::Predictor, 16}}, P(1, 1, 8, 1, true)},
      {{{PdfAtoms::Columns, 5}}, P(1, 1, 8, 1, true)},
      {{{PdfAtoms::Predictor, 2}, {PdfAtoms::Colors, 32}, {PdfAtoms::BitsPerComponent, 16}, {PdfAtoms::Columns, 0x100000}},
       P(2, 32, 16, 0x100000, true)},
      {{{PdfAtoms::Predictor, 15}, {PdfAtoms::Colors, 0}, {PdfAtoms::BitsPerComponent, 3}, {PdfAtoms::Columns, 0x100001}},
       P(15, 1, 8, 0x100001, true, kFilterBadDecodeParms)},
      {{{PdfAtoms::Predictor, 12}, {PdfAtoms::BitsPerComponent, 0}, {PdfAtoms::Colors, -3}}, P(12, 1, 8, 1, true)},
      {{{PdfAtoms::Predictor, 12}, {PdfAtoms::BitsPerComponent, 32}}, P(12, 1, 8, 1, true, kFilterBadDecodeParms)},
      {{{PdfAtoms::Predictor, 12}, {PdfAtoms::Colors, 4}, {PdfAtoms::BitsPerComponent, 16}, {PdfAtoms::Columns, 89000000}},
       P(12, 4, 16, 89000000, true, kFilterOutOfMemory)},
      {{{PdfAtoms::Predictor, 10}, {PdfAtoms::Columns, -4}, {PdfAtoms::EarlyChange, 0}}, P(10, 1, 8, 1, false)},
      {{{PdfAtoms::EarlyChange, 2}}, P(1, 1, 8, 1, true)},
      {{{PdfAtoms::EarlyChange, -1}}, P(1, 1, 8, 1, true)},
      {{{PdfAtoms::EarlyChange, 1}}, P(1, 1, 8, 1, true)},
  };
  for (const Case& c : cases) {
    PdfObjectPtr d(IntDict(c.entries));
    LzDecodeParams p;
    ParseDecodeParams(d.Get(), &p);
    EXPECT_EQ(p.predictor, c.expected.predictor);
    EXPECT_EQ(p.colors, c.expected.colors);
    EXPECT_EQ(p.bitsPerComponent, c.expected.bitsPerComponent);
    EXPECT_EQ(p.columns, c.expected.columns);
    EXPECT_EQ(p.earlyChange, c.expected.earlyChange);
    EXPECT_EQ(p.rowStatus, c.expected.rowStatus);
  }
  // Entries of other types: a name keeps EarlyChange on; a real 0.0 turns it off; a real is truncated
  // toward zero.
  PdfObjectPtr d(PdfObject::NewDictionary());
  d->SetNameEntry(PdfAtoms::EarlyChange, PdfAtoms::N);
  // Predictor drops the fraction, so 12.9 is 12, while Columns is rounded up in the cases below.
  // Keeping predictor 12 in this dictionary also matters later, because Columns is not read with
  // predictor 1.
  d->SetEntryTake(PdfAtoms::Predictor, PdfObject::NewReal(12.9));
  LzDecodeParams p;
  ParseDecodeParams(d.Get(), &p);
  EXPECT_TRUE(p.earlyChange);
  EXPECT_EQ(p.predictor, 12);
  d->SetEntryTake(PdfAtoms::EarlyChange, PdfObject::NewReal(0.0));
  ParseDecodeParams(d.Get(), &p);
  EXPECT_FALSE(p.earlyChange);
  // A null entry is an absent one.
  d->SetEntryTake(PdfAtoms::EarlyChange, PdfObject::NewNull());
  // The same result object is used again and still holds false from the call before, so true here
  // proves that parsing sets the field back to its default.
  ParseDecodeParams(d.Get(), &p);
  EXPECT_TRUE(p.earlyChange);
  struct RealCase {
    double value;
    int32_t columns;
    HRESULT rowStatus;
  };
  // Columns as a real is the number it is, a fraction rounded up as Width and Height are; NaN is the
  // default; past INT32_MAX the rows fail the reading.
  const RealCase reals[] = {{4.0, 4, S_OK},          {4.4, 5, S_OK},       {4.5, 5, S_OK},
                            {4.99, 5, S_OK},         {5.5, 6, S_OK},       {1.49, 2, S_OK},
                            {0.2, 1, S_OK},          {-0.4, 1, S_OK},      {std::nan(""), 1, S_OK},
                            {1e300, INT32_MAX, kFilterOutOfMemory},        {3e9, INT32_MAX, kFilterOutOfMemory}};
  // 4.4 rounds up to 5 and 0.2 to 1. -0.4 rounds up to 0, which is below 1 and so gives the
  // default of 1. 3e9 is held at INT32_MAX, and a row of that many one-byte samples is far over
  // the limit, hence the out-of-memory status.
  for (const RealCase& r : reals) {
    d->SetEntryTake(PdfAtoms::Columns, PdfObject::NewReal(r.value));
    ParseDecodeParams(d.Get(), &p);
    EXPECT_EQ(p.columns, r.columns) << r.value;
    EXPECT_EQ(p.rowStatus, r.rowStatus) << r.value;
  }
  // Not a dictionary: defaults.
  PdfObjectPtr name(PdfObject::NewNameFromAtom(PdfAtoms::Type));
  // The result still holds predictor 12 from the dictionary, so getting 1 shows that a
  // non-dictionary resets the fields too.
  ParseDecodeParams(name.Get(), &p);
  EXPECT_EQ(p.predictor, 1);
  EXPECT_TRUE(p.earlyChange);
}

// The encoding side refuses what the decoding side would replace by a default, since a writer must
// not produce rows other than those asked for. Only the level is adjusted silently.
TEST(FilterParams, EncodeParametersAreChecked) {
  struct Case {
    std::initializer_list<std::pair<PdfAtom, int32_t>> entries;
    int32_t maxLevel;
    HRESULT status;
    int32_t level;
  };
  // Levels are limited to -1 up to the cap passed in: 15 becomes 9 for Flate and 11 for Brotli,
  // and -5 becomes -1. Colors 5 is refused here although a reader accepts 40. In the case with 1
  // << 23 columns, 4 colors of 2 bytes each make 67108864 bytes, exactly the 64 MiB limit, so it
  // still passes.
  const Case cases[] = {
      {{{PdfAtoms::Level, 15}}, kMaxFlateLevel, S_OK, 9},
      {{{PdfAtoms::Level, 15}}, kMaxBrotliLevel, S_OK, 11},
      {{{PdfAtoms::Level, -5}}, kMaxFlateLevel, S_OK, -1},
      {{{PdfAtoms::Predictor, 3}}, kMaxFlateLevel, kFilterInvalidArgument, -1},
      {{{PdfAtoms::Predictor, 12}, {PdfAtoms::Colors, 5}}, kMaxFlateLevel, kFilterInvalidArgument, -1},
      {{{PdfAtoms::Predictor, 12}, {PdfAtoms::BitsPerComponent, 3}}, kMaxFlateLevel, kFilterInvalidArgument, -1},
      {{{PdfAtoms::Predictor, 12}, {PdfAtoms::Columns, 0}}, kMaxFlateLevel, kFilterInvalidArgument, -1},
      // Rows a reader refuses: over 64 MiB.
      {{{PdfAtoms::Predictor, 12}, {PdfAtoms::Colors, 4}, {PdfAtoms::BitsPerComponent, 16}, {PdfAtoms::Columns, 89000000}},
       kMaxFlateLevel, kFilterInvalidArgument, -1},
      {{{PdfAtoms::Predictor, 2}, {PdfAtoms::Columns, INT32_MAX}}, kMaxFlateLevel, kFilterInvalidArgument, -1},
      {{{PdfAtoms::Predictor, 15}, {PdfAtoms::Colors, 4}, {PdfAtoms::BitsPerComponent, 16}, {PdfAtoms::Columns, 1 << 23}},
       kMaxFlateLevel, S_OK, -1},
      {{{PdfAtoms::Predictor, 1}, {PdfAtoms::Colors, 5}}, kMaxFlateLevel, S_OK, -1},  // 1 ends the parsing
      {{{PdfAtoms::Predictor, 2}, {PdfAtoms::Colors, 4}, {PdfAtoms::Level, 3}}, kMaxFlateLevel, S_OK, 3},
  };
  for (const Case& c : cases) {
    PdfObjectPtr d(IntDict(c.entries));
    LzEncodeParams p;
    EXPECT_EQ(ParseEncodeParams(d.Get(), c.maxLevel, &p), c.status);
    // Level is compared on success only; the -1 in the failing cases is a filler.
    if (SUCCEEDED(c.status)) {
      EXPECT_EQ(p.level, c.level);
    }
  }
  // A real Columns is read as a reader reads it, so the rows written are the rows read back.
  struct RealCase {
    double value;
    HRESULT status;
    int32_t columns;
  };
  // -0.5 rounds up to 0 and NaN is no number of columns, so both are refused, where a reader would
  // use 1 for them.
  const RealCase reals[] = {{5.5, S_OK, 6}, {5.0, S_OK, 5}, {0.01, S_OK, 1}, {-0.5, kFilterInvalidArgument, 0},
                            {std::nan(""), kFilterInvalidArgument, 0}, {1e300, kFilterInvalidArgument, 0}};
  for (const RealCase& r : reals) {
    PdfObjectPtr real(IntDict({{PdfAtoms::Predictor, 12}}));
    real->SetEntryTake(PdfAtoms::Columns, PdfObject::NewReal(r.value));
    LzEncodeParams p;
    EXPECT_EQ(ParseEncodeParams(real.Get(), kMaxFlateLevel, &p), r.status) << r.value;
    if (SUCCEEDED(r.status)) {
      EXPECT_EQ(p.columns, r.columns) << r.value;
    }
  }
  PdfObjectPtr d(IntDict({{PdfAtoms::EarlyChange, 5}}));
  LzEncodeParams p;
  ParseEncodeParams(d.Get(), kNoLevelCap, &p);
  // EarlyChange is limited to 0 or 1 for writing, so 5 becomes 1 and -5 becomes 0.
  EXPECT_EQ(p.earlyChange, 1);
  d.Reset(IntDict({{PdfAtoms::EarlyChange, -5}}));
  ParseEncodeParams(d.Get(), kNoLevelCap, &p);
  EXPECT_EQ(p.earlyChange, 0);
}

// After Init a writer can say which DecodeParms belong beside its output, so that a reader given
// just those entries can undo the encoding.
TEST(FilterWriters, DecodeParmsTellReadersWhatTheyNeed) {
  struct Case {
    PdfAtom filter;
    std::initializer_list<std::pair<PdfAtom, int32_t>> params;
    std::initializer_list<std::pair<PdfAtom, int32_t>> expected;  // empty: a null object
  };
  // Level matters to the encoder alone and is left out. EarlyChange 1 is what readers assume
  // anyway, so it gives no entry, and Flate ignores EarlyChange altogether. When nothing is left
  // to say the result is a null object instead of an empty dictionary.
  const Case cases[] = {
      {PdfAtoms::FlateDecode, {{PdfAtoms::Predictor, 12}, {PdfAtoms::Columns, 5}, {PdfAtoms::Level, 9}},
       {{PdfAtoms::Predictor, 12}, {PdfAtoms::Columns, 5}}},
      {PdfAtoms::FlateDecode, {{PdfAtoms::Level, 3}}, {}},
      {PdfAtoms::FlateDecode, {{PdfAtoms::Predictor, 2}, {PdfAtoms::Colors, 3}, {PdfAtoms::BitsPerComponent, 16}},
       {{PdfAtoms::Predictor, 2}, {PdfAtoms::Colors, 3}, {PdfAtoms::BitsPerComponent, 16}}},
      // An LZW writer set to EarlyChange 0 must say so: readers take 1 when the entry is missing.
      {PdfAtoms::LZWDecode, {{PdfAtoms::EarlyChange, 0}}, {{PdfAtoms::EarlyChange, 0}}},
      {PdfAtoms::LZWDecode, {{PdfAtoms::Predictor, 12}, {PdfAtoms::Columns, 3}, {PdfAtoms::EarlyChange, 0}},
       {{PdfAtoms::Predictor, 12}, {PdfAtoms::Columns, 3}, {PdfAtoms::EarlyChange, 0}}},
      {PdfAtoms::LZWDecode, {{PdfAtoms::EarlyChange, 1}}, {}},
      {PdfAtoms::FlateDecode, {{PdfAtoms::EarlyChange, 0}}, {}},
  };
  for (const Case& c : cases) {
    Ref<IFilterWriter> writer = MakeEncoder(c.filter);
    Ref<MemorySink> sink(com::QKCreate<MemorySink>());
    PdfObjectPtr params(IntDict(c.params));
    // Init comes before GetDecodeParms because it is the call that gives the writer its
    // parameters.
    ASSERT_EQ(writer->Init(sink.get(), params.Get(), nullptr, 0), S_OK);
    PdfObject* out = nullptr;
    ASSERT_EQ(writer->GetDecodeParms(&out), S_OK);
    PdfObjectPtr decodeParms(out);
    // No parameters means a real object of type null, not a null pointer, so out can be
    // dereferenced in both branches.
    if (c.expected.size() == 0) {
      EXPECT_EQ(out->Type(), kPdfNull);
      continue;
    }
    ASSERT_EQ(out->Type(), kPdfDictionary);
    // Comparing the count as well catches extra entries, such as a Level that slipped through,
    // which the lookups below would miss.
    EXPECT_EQ(out->DictCount(), c.expected.size());
    for (const auto& [key, value] : c.expected) {
      ASSERT_NE(out->FindEntry(key), nullptr) << key;
      EXPECT_EQ(out->FindEntry(key)->IntValue(), value);
    }
    EXPECT_EQ(writer->GetDecodeParms(nullptr), E_POINTER);
  }
}

// Every available codec has to keep the same contract, checked in one long sequence on a single
// reader: reading too early, Init, Reset, reading, skipping to the end, starting over and changing
// the source. The order matters, since each step relies on the state left by the one before.
TEST(FilterReaders, ContractOfTheStages) {
  const Bytes data = RandomBytes(15000, 21);
  for (PdfAtom filter : {PdfAtoms::FlateDecode, PdfAtoms::LZWDecode, PdfAtoms::BrotliDecode, PdfAtoms::AHx,
                         PdfAtoms::A85, PdfAtoms::RL}) {
    // A codec that is not available is passed over instead of failing the test.
    if (!HaveCodec(filter)) continue;
    const Bytes encoded = Encode(filter, data);
    Ref<IFilterReader> reader = MakeDecoder(filter);
    uint8_t buffer[16];
    // The count starts at 7 so that the 0 below proves a failed Read clears it.
    uint32_t got = 7;
    EXPECT_EQ(reader->Read(buffer, 16, &got), E_FAIL) << filter;  // no source, no codec
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(reader->Init(nullptr, nullptr, nullptr, 0), kFilterInvalidArgument);
    Ref<MemorySource> source(com::QKCreate<MemorySource>(encoded));
    ASSERT_EQ(reader->Init(source.get(), nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(reader->Init(source.get(), nullptr, nullptr, 0), S_OK);  // the same source: no new reference
    // One reference is the local one and the other the reader's. Taking a second one in the
    // repeated Init would make this 3.
    EXPECT_EQ(source->RefCount(), 2);
    ASSERT_EQ(reader->Reset(), S_OK);
    // Reset is passed down to the source. A count of 1 also shows that neither Init reset it.
    EXPECT_EQ(source->resets, 1);
    EXPECT_EQ(reader->Read(nullptr, 16, &got), E_POINTER);
    uint64_t skipped = 0;
    ASSERT_TRUE(SUCCEEDED(reader->Read(buffer, 16, &got)));  // LZW may answer with a warning
    EXPECT_EQ(Bytes(buffer, buffer + got), Bytes(data.begin(), data.begin() + got));
    // Asking for more than is left still succeeds and reports the shorter count: after a first
    // read of 16 bytes it is 14984. The end of data is reported by the next call only.
    EXPECT_EQ(reader->Skip(20000, &skipped), S_OK);
    EXPECT_EQ(skipped, data.size() - got);
    // The end is a lasting state, so repeated reads keep reporting it until Reset.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader->Read(buffer, 16, &got), kFilterEndOfData);
    EXPECT_EQ(reader->Skip(5, &skipped), kFilterEndOfData);
    EXPECT_EQ(skipped, 0u);
    // Reset starts again.
    ASSERT_EQ(reader->Reset(), S_OK);
    Decoded again = ReadAll(reader.get(), 999);
    EXPECT_EQ(again.status, kFilterEndOfData);
    EXPECT_EQ(again.bytes, data);
    // Reading a byte at a time from the source gives the same bytes.
    ASSERT_EQ(reader->Init(source.get(), nullptr, nullptr, kReadByteAtATime), S_OK);
    ASSERT_EQ(reader->Reset(), S_OK);
    again = ReadAll(reader.get(), 4096);
    EXPECT_EQ(again.bytes, data);
    EXPECT_EQ(source->largestRequest > 1, true);  // earlier reads were blocks
    // A second Init with another source releases the first.
    Ref<MemorySource> other(com::QKCreate<MemorySource>(encoded));
    ASSERT_EQ(reader->Init(other.get(), nullptr, nullptr, 0), S_OK);
    // The counts are checked before GetSource, which would add another reference to the new
    // source.
    EXPECT_EQ(source->RefCount(), 1);
    EXPECT_EQ(other->RefCount(), 2);
    Ref<IFilterReader> got2;
    ASSERT_EQ(reader->GetSource(got2.Out()), S_OK);
    EXPECT_EQ(got2.get(), static_cast<IFilterReader*>(other.get()));
  }
}

// GetImageInfo travels down the chain to the source when the low word of its second argument is
// not 0. A recording stage at the bottom counts the calls that arrive.
TEST(FilterReaders, GetImageInfoIsPassedDown) {
  struct Recorder final : FilterReaderBase {
    Recorder() : FilterReaderBase(FilterName{0, 0, 0x11}) {}
    STDMETHODIMP GetImageInfo(IUnknown* info, uint32_t forward) override {
      ++calls;
      // S_FALSE differs from the S_OK a reader answers by itself, so the test can see that the
      // result came from below.
      return S_FALSE;
    }
    STDMETHODIMP Init(IFilterReader*, PdfObject*, IUnknown*, uint32_t) override { return E_NOTIMPL; }
    STDMETHODIMP Reset() override { return S_OK; }
    // Acts as an empty stream: no bytes, and the end at once. The count is still set, so a caller
    // does not use a stale value.
    STDMETHODIMP Read(void*, uint32_t, uint32_t* read) override {
      *read = 0;
      return kFilterEndOfData;
    }
    int calls = 0;
  };
  Ref<Recorder> bottom(com::QKCreate<Recorder>());
  Ref<IFilterReader> reader = MakeDecoder(PdfAtoms::AHx);
  EXPECT_EQ(reader->GetImageInfo(nullptr, 1), S_OK);  // no source yet
  ASSERT_EQ(reader->Init(bottom.get(), nullptr, nullptr, 0), S_OK);
  // The low word of 0x10000 is 0, so the reader answers S_OK by itself and the recorder is not
  // called.
  EXPECT_EQ(reader->GetImageInfo(nullptr, 0x10000), S_OK);
  EXPECT_EQ(bottom->calls, 0);
  EXPECT_EQ(reader->GetImageInfo(nullptr, 1), S_FALSE);
  EXPECT_EQ(bottom->calls, 1);
}

}  // namespace
