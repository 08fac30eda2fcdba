/*
 * Feeds whole JBIG2 streams to the decoder and checks the status codes, page contents, log texts
 * and segment headers that come back. The corpus tests compare against a list of expected pages
 * read from disk, while the later tests assemble their streams segment by segment with the shared
 * support helpers. Tests that drive a Jbig2Codec directly create the decoder, add data, collect
 * pages, then ask for page information or compose a page. The tests for hostile input and failed
 * allocations mostly require that decoding comes to an end with a status, and compare pages only
 * where the right result is known.
 */
#include "codecs/jbig2/Jbig2Codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Jbig2TestSupport.h"
#include "codecs/jbig2/Jbig2Regions.h"
#include "support/FailAllocations.h"

namespace qk::codecs::test {
namespace {

// One line of the expectation list: the stream's name without its extension, a source used only in
// failure messages, and one string per page in page order, compared directly with the pages
// DecodeStream returns.
struct Expected {
  std::string name;
  std::string source;
  std::vector<std::string> pages;
};

// Fields are separated by whitespace, and whatever follows the first two counts as a page, so a
// name or source can't contain a space. A list that can't be opened gives an empty vector rather
// than an error; the callers notice through their fixed counts.
std::vector<Expected> LoadExpected() {
  std::vector<Expected> all;
  std::ifstream in(QK_JBIG2_EXPECTED);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Expected e;
    fields >> e.name >> e.source;
    std::string page;
    while (fields >> page) e.pages.push_back(page);
    all.push_back(e);
  }
  return all;
}

TEST(Jbig2Corpus, EveryStreamDecodesToItsExpectedPagesWholeAndInPieces) {
  std::vector<Expected> expected = LoadExpected();
  // The exact count catches a missing or shortened list, with which the loop below would pass
  // without checking a thing. It has to change along with the list.
  ASSERT_EQ(expected.size(), 109u);
  for (const Expected& e : expected) {
    Bytes data;
    ASSERT_TRUE(ReadFileBytes(std::string(QK_JBIG2_CORPUS) + "/" + e.name + ".jbig2", &data)) << e.name;
    // The pages must not depend on where the input is cut. Pieces of 1 put a boundary inside each
    // multi-byte field, and pieces of 7 make the boundaries drift through the segments.
    for (uint32_t chunk : {0u, 1u, 7u, 8192u}) {
      Decoded d = DecodeStream(data, chunk);
      // Both 0 and 1 are good results here: a random-access file reports 1 once its last data is
      // in, while a sequential one stays at 0.
      EXPECT_GE(d.addResult, 0) << e.name;
      EXPECT_EQ(d.collectResult, 0) << e.name;
      EXPECT_EQ(d.pages, e.pages) << e.name << " (" << e.source << ") in pieces of " << chunk;
    }
  }
}

// The segments of a file, split into the globals (page association 0) and the page's own segments,
// each stream in the embedded form (headers without a file header).
void SplitEmbedded(const Bytes& file, Bytes* globals, Bytes* pageStream) {
  // Adding the data is enough to get the segments with their raw bytes; no page is collected or
  // composed.
  Jbig2Codec codec;
  codec.CreateDecoder(0, nullptr, 0, 0, nullptr);
  codec.AddData(file.data(), static_cast<uint32_t>(file.size()));
  for (uint32_t i = 0; i < codec.context->segments.count; ++i) {
    Jbig2Segment* s = codec.context->segments[i];
    // Type 51 is the end-of-file segment, which belongs to the file form and has no place in an
    // embedded stream.
    if (s->type == 51) continue;
    Jbig2ByteBuffer header;
    // ASSERT_TRUE can only be used in a function returning void, which is why the results go out
    // through pointers. A failure leaves this helper but not the calling test.
    ASSERT_TRUE(s->WriteHeader(header));
    Bytes& out = s->pageAssociation == 0 ? *globals : *pageStream;
    out.insert(out.end(), header.bytes, header.bytes + header.length);
    out.insert(out.end(), s->data.bytes, s->data.bytes + s->data.length);
  }
}

TEST(Jbig2Embedded, GlobalsInTheirOwnContextOrFedFirstGiveTheFilesPages) {
  const Bytes synthetic = {0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0A, 0x01, 0x00, 0x00, 0x00, 0x00};
  std::vector<Expected> expected = LoadExpected();
  int checked = 0;
  for (const Expected& e : expected) {
    // Streams are picked by name alone. The count of 3 at the end keeps the test from passing if a
    // renaming leaves this filter with nothing to match.
    if (e.name.find("global") == std::string::npos) continue;
    Bytes file, globals, page;
    ASSERT_TRUE(ReadFileBytes(std::string(QK_JBIG2_CORPUS) + "/" + e.name + ".jbig2", &file));
    SplitEmbedded(file, &globals, &page);
    ASSERT_FALSE(globals.empty()) << e.name;
    for (uint32_t chunk : {0u, 1u, 8192u}) {
      // A new globals codec for each piece size, so that no decode starts with a context an
      // earlier one has already worked on.
      Jbig2Codec globalsCodec;
      globalsCodec.CreateDecoder(kJbig2EmbeddedSegments, nullptr, 0, 0, nullptr);
      globalsCodec.AddData(globals.data(), static_cast<uint32_t>(globals.size()));
      EXPECT_EQ(DecodeStream(page, chunk, kJbig2EmbeddedSegments, &globalsCodec).pages, e.pages) << e.name;
      // The image filter's way: one context after the 13-byte header, the globals and the page data.
      Bytes joined = Concat({globals, page});
      EXPECT_EQ(DecodeStream(joined, chunk, 2, nullptr, synthetic).pages, e.pages) << e.name;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 3);
}

// ---- the stream layer ----

struct LogCapture {
  // Severity and text of each message, in order of arrival. The text is copied into a std::string,
  // so the entries don't depend on the sink's pointer staying valid.
  std::vector<std::pair<int, std::string>> lines;
  // Static so that it can serve as a plain function pointer; the capture object itself travels
  // through the user pointer.
  static void Sink(void* user, int severity, const char* text) {
    static_cast<LogCapture*>(user)->lines.emplace_back(severity, text);
  }
  // Both severity and the full text must match, but neither position nor number of messages
  // matters, so messages beyond the wanted ones don't fail a test.
  bool Has(int severity, const std::string& text) const {
    for (const auto& l : lines)
      if (l.first == severity && l.second == text) return true;
    return false;
  }
};

TEST(Jbig2Stream, LogsThePinnedTexts) {
  struct Case {
    Bytes data;
    int32_t result;
    std::vector<std::pair<int, std::string>> wanted;
  };
  const Bytes page = Segment(1, 48, 1, PageInfo(8, 8));
  // The first case differs from a proper signature only in its eighth byte. The last is
  // random-access: the page header announces 19 bytes that come only after the end-of-file header,
  // and the single 0x00 behind them is the garbage, which is logged while the result is still 1.
  const Case cases[] = {
      {{0x97, 0x4A, 0x42, 0x32, 0x0D, 0x0A, 0x1A, 0x0B, 0x01}, -1, {{3, "Not a JBIG2 file header"}}},
      {Concat({FileHeader(0x01, 1), page}),
       0,
       {{1, "file header indicates a single page document"},
        {0, "file header indicates sequential organization"},
        {1, "new segment: code: 48"}}},
      {Concat({FileHeader(0x01, 0)}), 0, {{1, "file header indicates a 0 page document"}}},
      {Concat({FileHeader(0x05, 3)}),
       0,
       {{2, "reserved bits (2-7) of file header flags are not zero (0x05)"},
        {1, "file header indicates a 3 page document"}}},
      {Concat({FileHeader(0x02, 0), Segment(1, 48, 1, {}, {}, 19), Segment(2, 51, 0, {}), PageInfo(8, 8), {0x00}}),
       1,
       {{0, "file header indicates random-access organization"}, {2, "Garbage beyond end of file"}}},
  };
  for (const Case& c : cases) {
    LogCapture log;
    Jbig2Codec codec;
    codec.CreateDecoder(0, nullptr, 0, 0, nullptr);
    // The sink has to be in place before AddData, since the file header's messages are logged
    // during that call.
    codec.context->logSink = LogCapture::Sink;
    codec.context->logUser = &log;
    EXPECT_EQ(codec.AddData(c.data.data(), static_cast<uint32_t>(c.data.size())), c.result);
    for (const auto& w : c.wanted) EXPECT_TRUE(log.Has(w.first, w.second)) << w.second;
    // A failed header is final: even a well-formed segment sent afterwards gets -1.
    if (c.result < 0) {
      EXPECT_EQ(codec.AddData(page.data(), static_cast<uint32_t>(page.size())), -1);
    }
  }
}

TEST(Jbig2Stream, OrganisationDecidesWhenTheInputIsComplete) {
  const Bytes info = PageInfo(8, 8);
  // Random-access: every header first, then the data; complete once the last data is in.
  Bytes random = Concat({FileHeader(0x02, 0), Segment(1, 48, 1, {}, {}, 19), Segment(2, 51, 0, {}), info});
  Jbig2Codec codec;
  codec.CreateDecoder(0, nullptr, 0, 0, nullptr);
  // Holding back just the last byte of the page information shows that the change from 0 to 1
  // comes with that byte, not with the end-of-file header before it.
  EXPECT_EQ(codec.AddData(random.data(), static_cast<uint32_t>(random.size() - 1)), 0);
  EXPECT_EQ(codec.AddData(random.data() + random.size() - 1, 1), 1);
  // Sequential data never says it is complete, not even after an end-of-file segment.
  Bytes sequential = Concat({FileHeader(0x01, 1), Segment(1, 48, 1, info), Segment(2, 51, 0, {})});
  EXPECT_EQ(DecodeStream(sequential, 0).addResult, 0);
  // A header that refers to 4096 segments stops the input.
  Bytes refusing = Concat({FileHeader(0x01, 1), Segment(1, 48, 1, info)});
  // A header written by hand: segment number 2, a flags byte of 0, then the long form of the
  // reference count. 0xE0001000 has its top three bits set to mark that form, and the low 29 bits
  // give 0x1000 = 4096.
  PutU32(refusing, 2);
  refusing.insert(refusing.end(), {0x00, 0xE0, 0x00, 0x10, 0x00});
  Jbig2Codec stalled;
  stalled.CreateDecoder(0, nullptr, 0, 0, nullptr);
  // The refusal isn't reported as an error: AddData returns 0, and only the segment count, still
  // 1, shows that the header was not accepted.
  EXPECT_EQ(stalled.AddData(refusing.data(), static_cast<uint32_t>(refusing.size())), 0);
  EXPECT_EQ(stalled.context->segments.count, 1u);
}

TEST(Jbig2Stream, PagesAndTheirInformation) {
  Jbig2Codec empty;
  empty.CreateDecoder(2, nullptr, 0, 0, nullptr);
  Bytes header = FileHeader(0x01, 0);
  empty.AddData(header.data(), static_cast<uint32_t>(header.size()));
  // A document without pages collects successfully. ComposePage also returns 0 for it, so that
  // result alone doesn't prove there is a page; GetPageInfo and GetPageBits do tell the
  // difference.
  EXPECT_EQ(empty.CollectPages(), 0);
  EXPECT_EQ(empty.GetPageCount(), 0);
  uint32_t w = 0, h = 0;
  EXPECT_EQ(empty.GetPageInfo(0, &w, &h, nullptr, nullptr), kJbig2InvalidPage);
  EXPECT_EQ(empty.ComposePage(0), 0);
  EXPECT_EQ(empty.GetPageBits(0), nullptr);

  // Default pixel 1: the page starts black.
  Bytes black = Concat({FileHeader(0x01, 1), Segment(1, 48, 1, PageInfo(9, 3, 0x04))});
  Jbig2Codec codec;
  codec.CreateDecoder(0, nullptr, 0, 0, nullptr);
  codec.AddData(black.data(), static_cast<uint32_t>(black.size()));
  ASSERT_EQ(codec.CollectPages(), 0);
  ASSERT_EQ(codec.GetPageInfo(0, &w, &h, nullptr, nullptr), 0);
  EXPECT_EQ(w, 9u);
  EXPECT_EQ(h, 3u);
  ASSERT_EQ(codec.ComposePage(0), 0);
  // The last pixel of the 9x3 page. Column 8 is the first one past a full byte of 8 pixels, so a
  // fill that covered only whole bytes would miss it.
  EXPECT_TRUE(codec.GetPageBitmap(0)->GetPixel(8, 2));
}

TEST(Jbig2Stream, UnknownPageHeightTakesTheLastEndOfStripe) {
  // The height is the greatest end row plus one, whatever the order: {99, 199} and {199, 99} both
  // give 200. With no end row there is no height, and collecting fails. 0xFFFFFFFE plus one would
  // be the "unknown" value again, and 0xFFFFFFFF plus one would wrap to 0. One row that is too
  // large spoils the page even after a valid one, as in {99, kMaxHeight}.
  struct Case {
    std::vector<uint32_t> endRows;
    int32_t collect;
    uint32_t height;
  };
  // Rows past 2^16 are rows like any other; only a height no bitmap can have (or that would wrap to
  // 0 or to "unknown") is refused.
  const Case cases[] = {
      {{99, 199}, 0, 200},
      {{199, 99}, 0, 200},
      {{}, -1, 0},
      {{0}, 0, 1},
      {{255, 65535}, 0, 65536},
      {{65535, 65536}, 0, 65537},
      {{70000}, 0, 70001},
      {{32766, 65533, 98300, 131067, 163834, 196601, 229368, 262135, 294902, 299999}, 0, 300000},
      {{MonoBitmap::kMaxHeight - 1}, 0, MonoBitmap::kMaxHeight},
      {{99, MonoBitmap::kMaxHeight}, -1, 0},
      {{0xFFFFFFFE}, -1, 0},
      {{0xFFFFFFFF}, -1, 0},
  };
  for (const Case& c : cases) {
    Bytes data = Concat({FileHeader(0x01, 1), Segment(1, 48, 1, PageInfo(16, 0xFFFFFFFF, 0, 0x8064))});
    uint32_t number = 2;
    for (uint32_t row : c.endRows) {
      Bytes end;
      PutU32(end, row);
      data = Concat({data, Segment(number++, 50, 1, end)});
    }
    Jbig2Codec codec;
    codec.CreateDecoder(0, nullptr, 0, 0, nullptr);
    codec.AddData(data.data(), static_cast<uint32_t>(data.size()));
    // back() is undefined on an empty vector, so the case without end rows needs its own label.
    const std::string label = c.endRows.empty() ? "no end row" : "last end row " + std::to_string(c.endRows.back());
    EXPECT_EQ(codec.CollectPages(), c.collect) << label;
    if (c.collect == 0) {
      uint32_t h = 0;
      codec.GetPageInfo(0, nullptr, &h, nullptr, nullptr);
      EXPECT_EQ(h, c.height) << label;
    }
  }
}

// The page limit is applied at the size the bitmap is made at: a striped page at its stripes' height,
// page information that collecting never reached (a broken page before it) included.
TEST(Jbig2Stream, APageOverTheLimitIsNotComposed) {
  // The limit counts pixels and is inclusive, with 0 meaning none: 16 x 100 = 1600 passes at 1600
  // and fails at 1599. For striped pages the end rows decide: a last row of 99 gives 100 rows and
  // passes, while 100 gives 101 rows, or 1616 pixels, and fails.
  struct Case {
    uint32_t height;
    std::vector<uint32_t> endRows;
    bool brokenPageFirst;
    uint64_t limit;
    bool composes;
  };
  const Case cases[] = {
      {100, {}, false, 1600, true},
      {100, {}, false, 1599, false},
      {100, {}, false, 0, true},
      {0xFFFFFFFF, {9, 99}, false, 1600, true},
      {0xFFFFFFFF, {9, 99, 100}, false, 1600, false},
      {100, {}, true, 1600, true},
      {100, {}, true, 1599, false},
  };
  for (const Case& c : cases) {
    Bytes data = FileHeader(0x01, 2);
    uint32_t number = 1;
    // A page of width 0 placed ahead of the one under test.
    if (c.brokenPageFirst) data = Concat({data, Segment(number++, 48, 2, PageInfo(0, 10))});
    data = Concat({data, Segment(number++, 48, 1, PageInfo(16, c.height, 0, c.height == 0xFFFFFFFF ? 0x8000 : 0))});
    for (uint32_t row : c.endRows) {
      Bytes end;
      PutU32(end, row);
      data = Concat({data, Segment(number++, 50, 1, end)});
    }
    Jbig2Codec codec;
    codec.CreateDecoder(0, nullptr, 0, 0, nullptr);
    codec.AddData(data.data(), static_cast<uint32_t>(data.size()));
    // The result is left unchecked because a broken page may make collecting fail; what matters is
    // whether ComposePage(0) then yields the 16-pixel-wide page.
    codec.CollectPages();
    // Set after collecting, so the limit must be applied when the page is composed.
    codec.SetPageLimit(c.limit);
    const std::string label = std::to_string(c.height) + " rows, limit " + std::to_string(c.limit);
    EXPECT_EQ(codec.ComposePage(0) == 0, c.composes) << label;
    EXPECT_EQ(codec.GetPageBitmap(0) != nullptr, c.composes) << label;
  }
}

TEST(Jbig2Stream, SegmentHeadersWriteTheFormsTheyNeed) {
  struct Case {
    uint32_t number;
    uint32_t page;
    uint32_t referred;
    Bytes prefix;  // bytes 4 onwards up to the referred numbers
    // The sum is the part up to the referred numbers, those numbers, the page association and 4
    // bytes of data length. Referred numbers take 1 byte each up to segment number 256 and 2 bytes
    // from 257. In the long form there is one retention bit per reference plus one for the segment
    // itself, so 5 references fit in one byte and 8 need two.
    uint32_t length;
  };
  // 5 referred: long form E0 00 00 05 and one retention byte; 8 referred: two; page 256 in 4 bytes.
  const Case cases[] = {
      {3, 1, 2, {0x00, 0x40}, 6 + 2 + 1 + 4},
      {10, 1, 5, {0x00, 0xE0, 0x00, 0x00, 0x05, 0x00}, 10 + 5 + 1 + 4},
      {10, 1, 8, {0x00, 0xE0, 0x00, 0x00, 0x08, 0x00, 0x00}, 11 + 8 + 1 + 4},
      {257, 256, 1, {0x40, 0x20}, 6 + 2 + 4 + 4},
      {256, 255, 1, {0x00, 0x20}, 6 + 1 + 1 + 4},
  };
  for (const Case& c : cases) {
    Jbig2Segment s;
    s.number = c.number;
    s.type = 0;
    s.pageAssociation = c.page;
    // Numbers 1 to n, so the last one read back must equal the count.
    for (uint32_t i = 0; i < c.referred; ++i) s.referred.Add(i + 1);
    Jbig2ByteBuffer out;
    ASSERT_TRUE(s.WriteHeader(out));
    EXPECT_EQ(out.length, c.length);
    EXPECT_EQ(Bytes(out.bytes + 4, out.bytes + 4 + c.prefix.size()), c.prefix);
    Jbig2Segment back;
    // ParseHeader returns how many bytes the header took, which must be exactly what WriteHeader
    // produced.
    EXPECT_EQ(back.ParseHeader(out.bytes, out.length), c.length);
    EXPECT_EQ(back.pageAssociation, c.page);
    ASSERT_EQ(back.referred.count, c.referred);
    EXPECT_EQ(back.referred[c.referred - 1], c.referred);
  }
}

// ---- hostile streams ----

TEST(Jbig2Hostile, EndWithAStatusInBoundedMemoryAndTime) {
  const Bytes header = FileHeader(0x01, 1);
  const Bytes page = Segment(1, 48, 1, PageInfo(64, 64));
  Bytes hugeSymbols = {0x00, 0x00, 3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE};
  // Two symbol counts of 0xFFFFFE, about 16.7 million each, backed by only 64 bytes of coded data.
  PutU32(hugeSymbols, 0xFFFFFE);
  PutU32(hugeSymbols, 0xFFFFFE);
  hugeSymbols.insert(hugeSymbols.end(), 64, 0x5A);
  Bytes text = RegionInfo(64, 64, 0, 0);
  text.insert(text.end(), {0x00, 0x10});
  PutU32(text, 1000000);
  text.insert(text.end(), 64, 0xA5);
  Bytes halftone = RegionInfo(64, 64, 0, 0);
  halftone.push_back(0x00);
  // 0x10000 cells each way make 2^32 cells, a product that becomes 0 in 32 bits. The zeros that
  // follow leave the grid without offset or step, so all cells fall on the same place.
  PutU32(halftone, 0x10000);
  PutU32(halftone, 0x10000);
  for (int i = 0; i < 3; ++i) PutU32(halftone, 0);
  halftone.insert(halftone.end(), 16, 0x33);
  Bytes pattern = {0x00, 4, 4, 0, 0, 0, 3};
  pattern.insert(pattern.end(), 32, 0x77);
  Bytes generic = RegionInfo(64, 64, 0, 0);
  generic.insert(generic.end(), {0x00, 3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE});
  generic.insert(generic.end(), 32, 0x11);
  Bytes refine = RegionInfo(64, 64, 0, 0);
  refine.insert(refine.end(), {0x00, 0xFF, 0xFF, 0xFF, 0xFF});
  refine.insert(refine.end(), 16, 0x99);
  // Intermediate refinements, each refining the one before.
  Bytes chain = Concat({header, page, Segment(2, 36, 1, generic)});
  // Segments 3 to 198 are intermediate refinements (type 40) and 199 is the immediate one (type
  // 42), so painting the last one depends on the whole chain of 197 refinements.
  for (uint32_t n = 3; n < 200; ++n) chain = Concat({chain, Segment(n, n + 1 < 200 ? 40 : 42, 1, refine, {n - 1})});

  struct Case {
    const char* what;
    Bytes data;
  };
  const Case cases[] = {
      {"huge page", Concat({header, Segment(1, 48, 1, PageInfo(200000, 200000)), Segment(2, 39, 1, generic)})},
      {"symbol counts", Concat({header, page, Segment(2, 0, 1, hugeSymbols), Segment(3, 6, 1, text, {2})})},
      {"halftone grid", Concat({header, page, Segment(2, 16, 1, pattern), Segment(3, 22, 1, halftone, {2})})},
      {"refinement chain", chain},
      {"references to nowhere", Concat({header, page, Segment(2, 6, 1, text, {9, 77}), Segment(3, 42, 1, refine, {42})})},
      {"references in a circle", Concat({header, page, Segment(2, 40, 1, refine, {3, 3}), Segment(3, 42, 1, refine, {2, 2})})},
  };
  for (const Case& c : cases) {
    for (uint32_t chunk : {0u, 7u}) {
      Decoded d = DecodeStream(c.data, chunk);
      EXPECT_GE(d.addResult, 0) << c.what;
      // Whether a page comes out, and what it shows, is left open; there just can't be more than
      // the one page declared.
      EXPECT_LE(d.pages.size(), 1u) << c.what;
    }
  }
}

// A region taller than the page, or off it, decodes only what can be seen: the page is that of the
// region cut to the page, or blank.
TEST(Jbig2Hostile, ImmediateRegionsDecodeOnlyTheRowsOnThePage) {
  struct Stream {
    const char* name;
    size_t regionAt;  // where the immediate region's data starts (its region information)
  } streams[] = {{"bitmap", 54}, {"bitmap-symbol", 342}};
  for (const Stream& stream : streams) {
    Bytes data;
    ASSERT_TRUE(ReadFileBytes(std::string(QK_JBIG2_CORPUS) + "/" + stream.name + ".jbig2", &data));
    // Both: a 399x400 page whose information ends at byte 43, then the region over all of it.
    auto withRegion = [&](uint32_t h, uint32_t x, uint32_t y) {
      Bytes moved = data;
      const Bytes info = RegionInfo(399, h, x, y);
      // Only width, height, x and y are replaced, 4 bytes each. The 17th byte of the region
      // information, which holds the combination operator, stays as it is in the file.
      std::copy(info.begin(), info.begin() + 16, moved.begin() + static_cast<ptrdiff_t>(stream.regionAt));
      return moved;
    };
    const std::vector<std::string> whole = DecodeStream(data, 0).pages;
    // Cut right after the page information, the stream yields the page with no region on it.
    const std::vector<std::string> blank = DecodeStream(Bytes(data.begin(), data.begin() + 43), 0).pages;
    ASSERT_EQ(whole.size(), 1u);
    // If the two were equal, the cases below could not tell a painted page from an empty one.
    ASSERT_NE(whole, blank);
    // Row 400 and column 399 are the first ones off the 399x400 page. With y at 0x7FFFFFFF, adding
    // the 200000 rows goes past the signed 32-bit range, and the region must still count as off
    // the page.
    struct Case {
      uint32_t h, x, y;
      const std::vector<std::string>& expected;
    } cases[] = {{200000, 0, 0, whole}, {0xFFFFFF00, 0, 0, whole}, {400, 0, 400, blank},
                 {200000, 0, 0x7FFFFFFF, blank}, {400, 399, 0, blank}};
    for (const Case& c : cases) {
      Decoded d = DecodeStream(withRegion(c.h, c.x, c.y), 0);
      EXPECT_EQ(d.pages, c.expected) << stream.name << ": " << c.h << " rows at " << c.x << "," << c.y;
    }
  }
}

// Regions far larger than their data: once the data is used up (here it ends at once, in a marker)
// the decoders stop after a bounded number of decisions instead of one per pixel.
TEST(Jbig2Hostile, RegionsStopOnceTheirDataIsUsedUp) {
  const Bytes header = FileHeader(0x01, 1);
  // A page large enough that its regions pass the bound on region bitmaps.
  const Bytes page = Segment(1, 48, 1, PageInfo(16000, 16000));
  // 256 million pixels, described by four bytes of coded data that end in a marker.
  Bytes generic = RegionInfo(16000, 16000, 0, 0);
  generic.insert(generic.end(), {0x00, 3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE, 0x12, 0x34, 0xFF, 0xAC});
  Bytes tpgdon = generic;
  // Region information takes 17 bytes, indices 0 to 16, so index 17 is the generic region's flags
  // byte. Bit 3 turns on TPGDON, which adds a decision per row on whether the row repeats the one
  // above.
  tpgdon[16 + 1] = 0x08;
  Bytes refine = RegionInfo(16000, 16000, 0, 0);
  refine.insert(refine.end(), {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x56, 0xFF, 0xAC});
  Bytes symbols = {0x00, 0x00, 3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE};
  // One exported and one new symbol. A symbol's size isn't a header field but is itself decoded
  // from the data that follows.
  PutU32(symbols, 1);
  PutU32(symbols, 1);
  symbols.insert(symbols.end(), {0x7F, 0xFF, 0xAC});
  struct Case {
    const char* what;
    Bytes data;
  };
  const Case cases[] = {
      {"intermediate generic region", Concat({header, page, Segment(2, 36, 1, generic), Segment(3, 42, 1, refine, {2})})},
      {"intermediate TPGDON region", Concat({header, page, Segment(2, 36, 1, tpgdon), Segment(3, 42, 1, refine, {2})})},
      {"symbol dictionary", Concat({header, page, Segment(2, 0, 1, symbols)})},
  };
  // Unbounded, each takes a decision per pixel of a 16000 x 16000 region (over ten seconds under the
  // sanitizers): the run's time limit is the check.
  for (const Case& c : cases) {
    Decoded d = DecodeStream(c.data, 0);
    EXPECT_GE(d.addResult, 0) << c.what;
    // Running out of data costs the region its content but not the page, which must still come
    // out.
    EXPECT_EQ(d.pages.size(), 1u) << c.what;
  }
}

// ---- out of memory ----

TEST(Jbig2Memory, EveryFailedAllocationEndsTheDecodeWithAStatus) {
  for (const char* name : {"annex-h", "bitmap-symbol-symhuff-texthuff", "bitmap-halftone", "bitmap-refine"}) {
    Bytes data;
    ASSERT_TRUE(ReadFileBytes(std::string(QK_JBIG2_CORPUS) + "/" + name + ".jbig2", &data));
    // The reference pages, decoded before any allocation is made to fail.
    const std::vector<std::string> good = DecodeStream(data, 0).pages;
    int64_t trials = qk::test::WalkAllocationFailures([&](int64_t n) {
      // Declared outside the two lambdas because the first fills it and the second inspects it.
      Decoded d;
      return qk::test::RunTrial(
          n, AllocationFailures::kOnce, [&] {
            d = DecodeStream(data, 0);
            return true;
          },
          [&](bool failed, bool) {
            // Pages are compared only when no allocation failed in this trial. After a failure the
            // requirement is just that the decode returns.
            if (!failed) {
              EXPECT_EQ(d.pages, good) << name;
            }
          });
    });
    // Guards against a walk that ends almost at once, which would mean that hardly any of the
    // decoder's allocations were put to the test.
    EXPECT_GT(trials, 10) << name;
  }
}

}  // namespace
}  // namespace qk::codecs::test
