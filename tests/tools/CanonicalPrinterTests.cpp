/*
 * Checks the canonical text against expected strings, from single scalars up to whole tables in
 * graph form. The helpers build objects by hand and pass ownership along: Put, Append, Stream and
 * Text each take over the caller's reference, so a value handed to them is not released again by
 * the test. Fake StreamBytes classes supply stored and decoded data separately, so filter names
 * decide what prints while no real decoding happens. Tables hold raw pointers, so the objects in
 * them must stay alive until the lines have been made.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pdf/objects/PdfObject.h"
#include "pdf/objects/StandInDocument.h"
#include "qkcrt/QKMemory.h"
#include "support/PeakResident.h"
#include "tools/CanonicalPrinter.h"

using namespace qk::pdf;
using namespace qk::pdf::canon;

namespace {

// Stream bytes by object; a stream without decoded bytes fails to decode.
struct FakeStreams : StreamBytes {
  std::map<PdfObject*, std::string> raw;
  std::map<PdfObject*, std::optional<std::string>> decoded;
  bool Raw(PdfObject* stream, const ByteSink& sink) override {
    // operator[] adds an empty string for an unknown stream, so a test that sets no raw bytes gets
    // the hash of empty data and no failure.
    sink(raw[stream]);
    return true;
  }
  bool Decoded(PdfObject* stream, const ByteSink& sink) override {
    // An unknown stream gets an empty optional here, which is how a test asks for data=error: it
    // leaves the decoded entry unset.
    const std::optional<std::string>& d = decoded[stream];
    if (!d) return false;
    sink(*d);
    return true;
  }
};

PdfObject* Name(const char* bytes) {
  PdfNameScope n;
  // EXPECT and not ASSERT, since a fatal assertion returns without a value and so works only in
  // void functions.
  EXPECT_TRUE(PdfName::FromBytes(n.name, bytes, -1));
  return PdfObject::NewName(n.name);
}

// Adds key -> value to the dictionary and gives up the caller's reference to value.
void Put(PdfObject* dictionary, const char* key, PdfObject* value) {
  PdfNameScope k;
  // A failed ASSERT leaves just this helper; the calling test goes on with the entry missing.
  ASSERT_TRUE(PdfName::FromBytes(k.name, key, -1));
  ASSERT_TRUE(dictionary->SetEntryByName(value, k.name));
  value->Release();
}

// No Release follows, unlike in Put, because AppendItemTake takes over the caller's reference.
void Append(PdfObject* array, PdfObject* value) { ASSERT_TRUE(array->AppendItemTake(value)); }

PdfObject* Stream(PdfObject* dictionary) {
  PdfObject* s = PdfObject::NewNull();
  auto* body = static_cast<StreamData*>(qk_malloc(sizeof(StreamData)));
  // The stream takes over the dictionary: callers keep and release only the returned object.
  body->dictionary = dictionary;
  body->destroy = nullptr;
  s->AdoptStreamBody(body);
  return s;
}

std::string Text(PdfObject* value, const std::vector<TableObject>& table = {}) {
  FakeStreams streams;
  // Takes ownership of value and frees it on return, so each value can be printed once. Objects in
  // the table remain the caller's.
  PdfObjectPtr hold(value);
  return ValueText(value, table, streams);
}

TEST(CanonicalPrinter, Scalars) {
  struct Case {
    PdfObject* value;
    const char* text;
  };
  // The values cover the edges of each form: -0.0 keeps its sign, 9999999999 does not fit 32 bits,
  // and 1e-7 and 1e16 must not turn to exponents. In the names, ~ and ! are the last and first
  // bytes that stay as they are. The string with a zero byte needs its explicit length of 4, and
  // one flagged as parsed from hex prints like any other.
  const Case cases[] = {
      {PdfObject::NewNull(), "null"},
      {PdfObject::NewBool(1), "true"},
      {PdfObject::NewBool(0), "false"},
      {PdfObject::NewInteger(-17), "-17"},
      {PdfObject::NewInt64(9999999999), "9999999999"},
      {PdfObject::NewReal(0.5), "0.5"},
      {PdfObject::NewReal(-0.5), "-0.5"},
      {PdfObject::NewReal(5.0), "5.0"},
      {PdfObject::NewReal(-0.0), "-0.0"},
      {PdfObject::NewReal(0.1), "0.1"},
      {PdfObject::NewReal(1e-7), "0.0000001"},
      {PdfObject::NewReal(1e16), "10000000000000000.0"},
      {PdfObject::NewReal(1e23), "99999999999999991611392.0"},  // whole values in their exact digits
      {PdfObject::NewReal(123.456), "123.456"},
      {PdfObject::NewReal(1.0 / 3.0), "0.3333333333333333"},
      {Name("Type"), "/Type"},
      {Name("A b#c"), "/A#20b#23c"},
      {Name("\xE9\x01~!"), "/#E9#01~!"},
      {Name("()<>[]{}/%"), "/#28#29#3C#3E#5B#5D#7B#7D#2F#25"},
      {PdfObject::NewString("", 0, 0), "<>"},
      {PdfObject::NewString("A\x00\xFF\x9f", 4, 0), "<4100FF9F>"},
      {PdfObject::NewString("ab", 2, kPdfStringParsedHex), "<6162>"},
  };
  for (const Case& c : cases) EXPECT_EQ(Text(c.value), c.text) << c.text;
}

// The keys go in unsorted. K (4B), T (54), Z (5A), b (62) and C3 give the expected order, which
// would put C3 first if bytes compared as signed. The null under A vanishes with its key, while
// the null inside Kids stays.
TEST(CanonicalPrinter, ContainersSortKeysByBytesAndDropNullEntries) {
  PdfObject* d = PdfObject::NewDictionary();
  Put(d, "b", PdfObject::NewInteger(1));
  Put(d, "Zz-unpredefined", PdfObject::NewInteger(2));
  Put(d, "Type", Name("X"));
  Put(d, "A", PdfObject::NewNull());
  Put(d, "\xC3", PdfObject::NewInteger(3));
  PdfObject* a = PdfObject::NewArray(0);
  Append(a, PdfObject::NewNull());
  Append(a, PdfObject::NewDictionary());
  Append(a, PdfObject::NewArray(0));
  Put(d, "Kids", a);
  EXPECT_EQ(Text(d), "<</Kids [null <<>> []] /Type /X /Zz-unpredefined 2 /b 1 /#C3 3>>");
}

TEST(CanonicalPrinter, ReferencesToNullOrMissingObjectsDropTheirEntriesButStayInArrays) {
  PdfObjectPtr present(PdfObject::NewInteger(4));
  PdfObjectPtr nullObject(PdfObject::NewNull());
  // Number 7 is missing on purpose, and 6 is present but null, so N and M lose their entries for
  // different reasons.
  const std::vector<TableObject> table = {{5, 0, present.Get()}, {6, 0, nullObject.Get()}};
  PdfObject* d = PdfObject::NewDictionary();
  Put(d, "P", PdfObject::NewReference(5, 0));
  Put(d, "N", PdfObject::NewReference(6, 0));
  Put(d, "M", PdfObject::NewReference(7, 0));
  // Same number as P but another generation: the table has no 5 1, so this entry drops out too.
  Put(d, "G", PdfObject::NewReference(5, 1));
  PdfObject* a = PdfObject::NewArray(0);
  Append(a, PdfObject::NewReference(7, 0));
  Append(a, PdfObject::NewReference(5, 0));
  Put(d, "A", a);
  EXPECT_EQ(Text(d, table), "<</A [7 0 R 5 0 R] /P 5 0 R>>");
}

TEST(CanonicalPrinter, IndirectObjectsPrintAsReferencesInsideAndAsValuesAtTheTop) {
  qk::pdf::testing::StandInDocument doc;
  // The leaf is placed in the root directly and not through NewReference, so this covers indirect
  // objects held as values. Printing must recognise them as indirect and write 3 0 R.
  PdfObject* leaf = doc.AddObject(3, [](PdfObject* o) { o->SetType(kPdfArray, nullptr); o->AppendInteger(1); });
  PdfObject* root = doc.AddObject(1, [leaf](PdfObject* o) {
    o->SetType(kPdfDictionary, nullptr);
    o->SetEntry(leaf, PdfAtoms::Kids);
  });
  FakeStreams streams;
  // Listed as 3 then 1, while the expected lines run 1 then 3, which shows the sorting by number.
  const std::vector<TableObject> table = {{3, 0, leaf}, {1, 0, root}};
  PdfObjectPtr trailer(PdfObject::NewDictionary());
  ASSERT_TRUE(trailer->SetEntry(root, PdfAtoms::Root));
  EXPECT_EQ(CanonicalLines(table, trailer.Get(), false, streams),
            (std::vector<std::string>{"1 0 <</Kids 3 0 R>>", "3 0 [1]", "trailer <</Root 1 0 R>>"}));
}

TEST(CanonicalPrinter, StreamsHashStoredAndDecodedBytes) {
  const std::string kRawHash = Sha256Hex("stored");
  const std::string kDataHash = Sha256Hex("decoded");
  struct Case {
    std::vector<const char*> filters;  // one name is written as a name, more as an array
    bool decodes;
    std::string text;
  };
  // In the DCTDecode and JBIG2Decode cases decoded bytes are available, yet raw is expected: the
  // filter names decide, before any decoding is tried. The last case has a filter that can be
  // decoded but no decoded bytes, which gives error.
  const Case cases[] = {
      {{}, true, "<<>> stream raw=" + kRawHash + " data=" + kDataHash},
      {{"FlateDecode"}, true, "<</Filter /FlateDecode>> stream raw=" + kRawHash + " data=" + kDataHash},
      {{"AHx", "LZW", "RL", "A85", "Fl"}, true,
       "<</Filter [/AHx /LZW /RL /A85 /Fl]>> stream raw=" + kRawHash + " data=" + kDataHash},
      {{"FlateDecode", "DCTDecode"}, true, "<</Filter [/FlateDecode /DCTDecode]>> stream raw=" + kRawHash + " data=raw"},
      {{"JBIG2Decode"}, true, "<</Filter /JBIG2Decode>> stream raw=" + kRawHash + " data=raw"},
      {{"FlateDecode"}, false, "<</Filter /FlateDecode>> stream raw=" + kRawHash + " data=error"},
  };
  for (const Case& c : cases) {
    PdfObject* d = PdfObject::NewDictionary();
    // Present in each case but in no expected text, so every line also checks that Length is
    // dropped.
    Put(d, "Length", PdfObject::NewInteger(6));
    if (c.filters.size() == 1) {
      Put(d, "Filter", Name(c.filters[0]));
    } else if (!c.filters.empty()) {
      PdfObject* a = PdfObject::NewArray(0);
      for (const char* f : c.filters) Append(a, Name(f));
      Put(d, "Filter", a);
    }
    PdfObjectPtr stream(Stream(d));
    FakeStreams streams;
    streams.raw[stream.Get()] = "stored";
    if (c.decodes) streams.decoded[stream.Get()] = "decoded";
    const std::vector<TableObject> table = {{2, 0, stream.Get()}};
    PdfObjectPtr trailer(PdfObject::NewDictionary());
    const std::vector<std::string> lines = CanonicalLines(table, trailer.Get(), false, streams);
    // One line for the stream and one for the empty trailer.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "2 0 " + c.text);  // without the dictionary's /Length
  }
}

// Stream bytes that come in pieces, as a reader decodes them: a small stream may decode to gigabytes (padding
// after an object stream's members, say). The hashes are those of the whole bytes, and the printer keeps no
// piece: printing 256 MB leaves the peak resident memory far below that.
TEST(CanonicalPrinter, StreamsHashTheirBytesPieceByPiece) {
  struct PieceStreams : StreamBytes {
    uint64_t pieces = 0;
    std::string piece = std::string(65536, '\0');
    bool Raw(PdfObject*, const ByteSink& sink) override {
      // The split, with an empty piece in the middle, must hash like the whole word stored.
      sink("st");
      sink("");
      sink("ored");
      return true;
    }
    bool Decoded(PdfObject*, const ByteSink& sink) override {
      for (uint64_t k = 0; k < pieces; ++k) sink(piece);
      return true;
    }
  };
  PdfObject* d = PdfObject::NewDictionary();
  Put(d, "Filter", Name("FlateDecode"));
  PdfObjectPtr stream(Stream(d));
  const std::vector<TableObject> table = {{2, 0, stream.Get()}};
  PdfObjectPtr trailer(PdfObject::NewDictionary());
  const std::string kDictionary = "2 0 <</Filter /FlateDecode>> stream raw=" + Sha256Hex("stored") + " data=";

  PieceStreams streams;
  // Three pieces of 65536 bytes make 196608 zero bytes, few enough to build as one string and hash
  // for comparison.
  streams.pieces = 3;
  std::vector<std::string> lines = CanonicalLines(table, trailer.Get(), false, streams);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], kDictionary + Sha256Hex(std::string(3 * 65536, '\0')));

  // 256 MB in pieces of 64 KB makes 4096 calls of the sink, all with the same buffer, so the fake
  // itself needs no more memory than before.
  streams.pieces = (uint64_t{256} << 20) / streams.piece.size();
  const long before = qk::test::PeakResidentKb(true);
  lines = CanonicalLines(table, trailer.Get(), false, streams);
  const long after = qk::test::PeakResidentKb(false);
  ASSERT_EQ(lines.size(), 2u);
  // Only the text up to data= is compared. Computing the expected hash from one string would need
  // the 256 MB that this test shows are not held.
  EXPECT_EQ(lines[0].compare(0, kDictionary.size(), kDictionary), 0) << lines[0];
  // The limit of 32 MB is an eighth of the data, so keeping the pieces would exceed it. The check
  // is skipped when no positive starting figure is available.
  if (before > 0) {
    EXPECT_LT(after - before, 32 * 1024) << "peak resident memory grew by " << after - before << " kB";
  }
}

// The forms that name one filter chain print alike when filters print as read, and as they stand otherwise;
// an F that is a file specification stays, with its DP.
TEST(CanonicalPrinter, StreamFiltersAsReadPrintTheChainTheReaderPairs) {
  const std::string kHashes = " stream raw=" + Sha256Hex("stored") + " data=" + Sha256Hex("decoded");
  // Builds a new dictionary on each call, because the container it goes into takes over the
  // reference and the cases cannot share one.
  const auto predictor = [] {
    PdfObject* p = PdfObject::NewDictionary();
    Put(p, "Predictor", PdfObject::NewInteger(12));
    return p;
  };
  const auto array = [](std::initializer_list<PdfObject*> items) {
    PdfObject* a = PdfObject::NewArray(0);
    for (PdfObject* item : items) Append(a, item);
    return a;
  };
  struct Case {
    std::vector<std::pair<const char*, PdfObject*>> entries;
    std::string stored, read;
  };
  const std::string kFlate = "<</Filter /FlateDecode>>" + kHashes;
  const std::string kFlateParms = "<</DecodeParms <</Predictor 12>> /Filter /FlateDecode>>" + kHashes;
  // Each case gives the stored form first and the form as read second. A one-item array collapses
  // to a bare name, and [null] parameters disappear. With two filters the null stays, since it
  // ties the predictor to the second one. For F /DCTDecode the stored form hashes decoded data, as
  // it has no Filter entry, while the form as read prints raw.
  const Case cases[] = {
      {{{"Filter", Name("FlateDecode")}}, kFlate, kFlate},
      {{{"Filter", array({Name("FlateDecode")})}, {"DecodeParms", array({PdfObject::NewNull()})}},
       "<</DecodeParms [null] /Filter [/FlateDecode]>>" + kHashes, kFlate},
      {{{"Filter", Name("FlateDecode")}, {"DecodeParms", PdfObject::NewNull()}}, kFlate, kFlate},
      {{{"F", Name("FlateDecode")}}, "<</F /FlateDecode>>" + kHashes, kFlate},
      {{{"F", Name("FlateDecode")}, {"Filter", Name("FlateDecode")}},
       "<</F /FlateDecode /Filter /FlateDecode>>" + kHashes, kFlate},
      {{{"Filter", Name("FlateDecode")}, {"DecodeParms", predictor()}}, kFlateParms, kFlateParms},
      {{{"Filter", array({Name("FlateDecode")})}, {"DecodeParms", array({predictor()})}},
       "<</DecodeParms [<</Predictor 12>>] /Filter [/FlateDecode]>>" + kHashes, kFlateParms},
      {{{"F", Name("FlateDecode")}, {"DP", predictor()}}, "<</DP <</Predictor 12>> /F /FlateDecode>>" + kHashes,
       kFlateParms},
      {{{"Filter", array({Name("ASCIIHexDecode"), Name("FlateDecode")})},
        {"DecodeParms", array({PdfObject::NewNull(), predictor()})}},
       "<</DecodeParms [null <</Predictor 12>>] /Filter [/ASCIIHexDecode /FlateDecode]>>" + kHashes,
       "<</DecodeParms [null <</Predictor 12>>] /Filter [/ASCIIHexDecode /FlateDecode]>>" + kHashes},
      // Which bytes print decoded follows the chain as read.
      {{{"F", Name("DCTDecode")}}, "<</F /DCTDecode>>" + kHashes,
       "<</Filter /DCTDecode>> stream raw=" + Sha256Hex("stored") + " data=raw"},
      {{{"F", PdfObject::NewString("data.bin", 8, 0)}, {"DP", predictor()}},
       "<</DP <</Predictor 12>> /F <646174612E62696E>>>" + kHashes,
       "<</DP <</Predictor 12>> /F <646174612E62696E>>>" + kHashes},
  };
  for (const Case& c : cases) {
    PdfObject* d = PdfObject::NewDictionary();
    Put(d, "Length", PdfObject::NewInteger(6));
    // Put uses up the values of the case, so each case can build just one stream; both forms are
    // printed from it.
    for (const auto& [key, value] : c.entries) Put(d, key, value);
    PdfObjectPtr stream(Stream(d));
    FakeStreams streams;
    streams.raw[stream.Get()] = "stored";
    streams.decoded[stream.Get()] = "decoded";
    const std::vector<TableObject> table = {{2, 0, stream.Get()}};
    PdfObjectPtr trailer(PdfObject::NewDictionary());
    const std::vector<std::string> stored = CanonicalLines(table, trailer.Get(), false, streams);
    const std::vector<std::string> read =
        CanonicalLines(table, trailer.Get(), false, streams, StreamFilters::kFiltersAsRead);
    ASSERT_EQ(stored.size(), 2u);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(stored[0], "2 0 " + c.stored) << c.read;
    EXPECT_EQ(read[0], "2 0 " + c.read) << c.stored;
  }
}

// Two tables with the same objects under other numbers, and objects the trailer does not reach.
std::vector<std::string> GraphOf(int32_t catalog, int32_t pages, int32_t page, int32_t stray) {
  auto dictionary = [](std::initializer_list<std::pair<const char*, PdfObject*>> entries) {
    PdfObject* d = PdfObject::NewDictionary();
    for (const auto& [key, value] : entries) Put(d, key, value);
    return d;
  };
  PdfObject* kids = PdfObject::NewArray(0);
  Append(kids, PdfObject::NewReference(page, 0));
  Append(kids, PdfObject::NewReference(999, 0));  // not in the table: null
  PdfObjectPtr c(dictionary({{"Type", Name("Catalog")}, {"Pages", PdfObject::NewReference(pages, 0)}}));
  // Root points back at the catalog and Parent below points back at this object, so the walk meets
  // cycles and must number each object once.
  PdfObjectPtr p(dictionary({{"Kids", kids}, {"Root", PdfObject::NewReference(catalog, 0)}}));
  PdfObjectPtr g(dictionary({{"Parent", PdfObject::NewReference(pages, 0)}}));
  // Refers only to itself. Nothing reachable from the trailer leads here, so it must not appear in
  // the output.
  PdfObjectPtr s(dictionary({{"Self", PdfObject::NewReference(stray, 0)}}));
  PdfObjectPtr info(PdfObject::NewString("i", 1, 0));
  const std::vector<TableObject> table = {
      {catalog, 0, c.Get()}, {pages, 0, p.Get()}, {page, 0, g.Get()}, {stray, 0, s.Get()}, {50, 0, info.Get()}};
  PdfObjectPtr trailer(dictionary({{"Root", PdfObject::NewReference(catalog, 0)}, {"Info", PdfObject::NewReference(50, 0)}}));
  FakeStreams streams;
  return CanonicalLines(table, trailer.Get(), true, streams);
}

TEST(CanonicalPrinter, GraphRenumbersBreadthFirstFromTheTrailer) {
  // The walk numbers the two trailer entries first, then Pages from the catalog, then the page
  // from Kids. The reference to 999 gets no number and prints null in its place.
  const std::vector<std::string> expected = {
      "1 0 <69>",  // /Info sorts before /Root
      "2 0 <</Pages 3 0 R /Type /Catalog>>",
      "3 0 <</Kids [4 0 R null] /Root 2 0 R>>",
      "4 0 <</Parent 3 0 R>>",
      "trailer <</Info 1 0 R /Root 2 0 R>>",
  };
  EXPECT_EQ(GraphOf(1, 2, 3, 4), expected);
  // Here the stray has the lowest number and the catalog the highest of the four, so any order
  // taken from the table instead of the walk would change the lines.
  EXPECT_EQ(GraphOf(40, 7, 12, 2), expected);
}

}  // namespace
