// Region, symbol and pattern bitmaps are bounded by the page's size before they are made: a small
// page with a huge region is refused in bounded memory, a region that hangs off the page a little
// decodes as libjbig2dec decodes it.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "Jbig2TestSupport.h"
#include "codecs/jbig2/Jbig2Arith.h"

namespace qk::codecs::test {
namespace {

// Page 1 composed: 'D' decoded, 'R' refused as too large, '?' anything else; `hash` gets the page.
char Compose(const Bytes& file, std::string* hash = nullptr) {
  Jbig2Codec codec;
  codec.CreateDecoder(0, nullptr, 0, 0, nullptr);
  codec.AddData(file.data(), static_cast<uint32_t>(file.size()));
  codec.CollectPages();
  const int32_t r = codec.ComposePage(0);
  const MonoBitmap* page = codec.GetPageBitmap(0);
  if (r == kJbig2TooLarge) return page ? '?' : 'R';
  if (r != 0 || !page || !page->pixels) return '?';
  if (hash) *hash = HashText(*page);
  return 'D';
}

// `run` in a child whose address space may grow by 256 MB (elsewhere than Linux: in this process);
// its answer, or 'M' when the child's peak resident size grew by 32 MB or more.
char Bounded(const std::function<char()>& run) {
#ifdef _WIN32
  return run();
#else
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) return '?';
  if (child == 0) {
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(256) << 20);
    const rlimit bound{limit, limit};
    if (pages <= 0 || setrlimit(RLIMIT_AS, &bound) != 0) _exit('?');
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const char got = run();
    getrusage(RUSAGE_SELF, &after);
    _exit(after.ru_maxrss - before.ru_maxrss >= 32 * 1024 ? 'M' : got);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return '?';
  return static_cast<char>(WEXITSTATUS(status));
#endif
}

// The corpus file `name` (one 399x400 page) as a sequential file, the data of its first segment of
// `type` starting with `prefix` instead.
Bytes Patched(const char* name, uint8_t type, const Bytes& prefix) {
  Bytes file;
  if (!ReadFileBytes(std::string(QK_JBIG2_CORPUS) + "/" + name + ".jbig2", &file)) return {};
  Jbig2Codec codec;
  codec.CreateDecoder(0, nullptr, 0, 0, nullptr);
  codec.AddData(file.data(), static_cast<uint32_t>(file.size()));
  Bytes out = FileHeader(0x01, 1);
  bool patched = false;
  for (uint32_t i = 0; i < codec.context->segments.count; ++i) {
    Jbig2Segment* s = codec.context->segments[i];
    Bytes data(s->data.bytes, s->data.bytes + s->data.length);
    if (s->type == type && !patched && data.size() >= prefix.size()) {
      std::copy(prefix.begin(), prefix.end(), data.begin());
      patched = true;
    }
    Jbig2ByteBuffer header;
    if (!s->WriteHeader(header)) return {};
    out.insert(out.end(), header.bytes, header.bytes + header.length);
    out.insert(out.end(), data.begin(), data.end());
  }
  return patched ? out : Bytes{};
}

// Region information of w x h at (x, y) with the file's own flags byte after it left alone.
Bytes Where(uint32_t w, uint32_t h, int32_t x, int32_t y) {
  Bytes b = RegionInfo(w, h, static_cast<uint32_t>(x), static_cast<uint32_t>(y));
  b.pop_back();
  return b;
}

// Each kind of region of the corpus's 399x400 pages at sizes over the page in width, in height, in
// both, huge, and hanging off it a little. The bound is twice the page and 4 MB (33.9M pixels here).
// 'R' refused and 'D' decoded, both in bounded memory; 'J' decoded as libjbig2dec decodes it ('D'
// where it cannot: it has no intermediate generic regions, refuses coordinates past 2^31 and takes
// minutes over a page refinement 2^31 rows high; its page refinement placed off the page's corner
// differs, as it did before the bound).
// Immediate generic and refinement regions are decoded in whole rows (the coder must stay in step),
// cut to the page's rows; text and halftone regions, placed rather than decoded in order, are cut to
// the page in both directions; an intermediate region is not cut.
TEST(Jbig2RegionLimit, EveryKindOfRegionAgainstEverySize) {
  struct Size {
    uint32_t w, h;
    int32_t x, y;
  } sizes[] = {
      {100000, 400, 0, 0},          // over the page in width (40M pixels)
      {399, 20000, 0, 0},           // in height
      {100000, 200000, 0, 0},       // both
      {0x7FFFFFFF, 1, 0, 0},        // huge declared sizes
      {65536, 65536, 0, 0},
      {1, 0x7FFFFFFF, 0, 0},
      {420, 400, 0, 0},             // a little wider than the page
      {399, 410, 0, 0},             // a little taller
      {399, 400, -5, -3},           // off the top left
      {399, 400, 10, 7},            // off the bottom right
      {500, 500, 300, 350},         // mostly off the page
  };
  struct Kind {
    const char* what;
    const char* file;
    uint8_t type;
    const char* outcomes;  // one a size
  } kinds[] = {
      {"immediate generic", "bitmap", 39, "RJRRDJJJDJJ"},
      {"refinement of the page", "bitmap-refine-page", 42, "RJRRDDJJDDJ"},
      {"intermediate generic", "bitmap-refine", 36, "RDRRRRDDDDD"},
      {"refinement of an intermediate region", "bitmap-refine", 42, "RDRRDDDDDDD"},
      {"text", "bitmap-symbol", 7, "JJDDDDJJDJJ"},
      {"halftone", "bitmap-halftone", 23, "JJDDDDJJDJJ"},
  };
  for (const Kind& k : kinds) {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      const Size& s = sizes[i];
      const Bytes file = Patched(k.file, k.type, Where(s.w, s.h, s.x, s.y));
      ASSERT_FALSE(file.empty()) << k.what;
      const std::string label = std::string(k.what) + " " + std::to_string(s.w) + "x" + std::to_string(s.h) + " at " +
                                std::to_string(s.x) + "," + std::to_string(s.y);
      const char outcome = k.outcomes[i];
      if (outcome != 'J') {
        EXPECT_EQ(Bounded([&] { return Compose(file); }), outcome) << label;
        continue;
      }
      std::string ours;
      ASSERT_EQ(Compose(file, &ours), 'D') << label;
#if QK_HAVE_LIBJBIG2DEC
      EXPECT_EQ(ours, DecodeWithLibjbig2dec(file)) << label;
#endif
    }
  }
}

// A symbol dictionary of one arithmetic-coded symbol of w x h on a 64x64 page (bound: 33.6M pixels),
// and a pattern dictionary whose collective bitmap is n patterns of w x h.
Bytes OneSymbol(uint32_t w, uint32_t h) {
  Bytes data = {0x00, 0x00, 3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE};
  PutU32(data, 1);
  PutU32(data, 1);
  Jbig2ByteBuffer coded;
  Jbig2ArithEncoder encoder(coded);
  Jbig2IntegerContext dh, dw;
  dh.Encode(encoder, static_cast<int32_t>(h));
  dw.Encode(encoder, static_cast<int32_t>(w));
  encoder.Flush();
  data.insert(data.end(), coded.bytes, coded.bytes + coded.length);
  data.insert(data.end(), 16, 0x5A);
  return Concat({FileHeader(0x01, 1), Segment(1, 48, 1, PageInfo(64, 64)), Segment(2, 0, 1, data)});
}

Bytes Patterns(uint8_t w, uint8_t h, uint32_t count) {
  Bytes data = {0x00, w, h};
  PutU32(data, count - 1);
  data.insert(data.end(), 32, 0x77);
  return Concat({FileHeader(0x01, 1), Segment(1, 48, 1, PageInfo(64, 64)), Segment(2, 16, 1, data)});
}

TEST(Jbig2RegionLimit, SymbolsAndPatternsAreBoundedByThePage) {
  struct Case {
    const char* what;
    Bytes file;
    char outcome;
  } cases[] = {
      {"symbol 100000x400", OneSymbol(100000, 400), 'R'},
      {"symbol 65536x65536", OneSymbol(65536, 65536), 'R'},
      {"symbol 400x100000", OneSymbol(400, 100000), 'R'},
      {"symbol 5000x5000", OneSymbol(5000, 5000), 'D'},
      {"symbol 8x8", OneSymbol(8, 8), 'D'},
      {"784 patterns of 255x255", Patterns(255, 255, 784), 'R'},
      {"256 patterns of 255x255", Patterns(255, 255, 256), 'D'},
      {"16 patterns of 8x8", Patterns(8, 8, 16), 'D'},
  };
  for (const Case& c : cases) EXPECT_EQ(Bounded([&] { return Compose(c.file); }), c.outcome) << c.what;
}

// The page of unknown height bounds its regions at the height its stripes give.
TEST(Jbig2RegionLimit, AStripedPageBoundsItsRegionsAtItsStripesHeight) {
  auto striped = [](uint32_t stripeEnd) {
    Bytes end;
    PutU32(end, stripeEnd);
    Bytes generic = RegionInfo(200000, 200, 0, 0);
    generic.insert(generic.end(), {0x00, 3, 0xFF, 0xFD, 0xFF, 2, 0xFE, 0xFE, 0xFE, 0x12, 0x34, 0xFF, 0xAC});
    return Concat({FileHeader(0x01, 1), Segment(1, 48, 1, PageInfo(1000, 0xFFFFFFFF, 0, 0x8000)),
                   Segment(2, 36, 1, generic), Segment(3, 50, 1, end)});
  };
  // An intermediate region of 40M pixels: within the bound of a page of 1000 x 20000 (73.5M pixels),
  // past that of 1000 x 10 (33.6M).
  EXPECT_EQ(Bounded([&] { return Compose(striped(19999)); }), 'D');
  EXPECT_EQ(Bounded([&] { return Compose(striped(9)); }), 'R');
}


// The limit the image filter sets: 4 MB of page always, four times the declared image up to 2^32
// pixels, 2^30 pixels when no usable size is declared.
TEST(Jbig2PageLimit, FollowsTheDeclaredImageSize) {
  struct Case {
    uint32_t width, height;
    uint64_t limit;
  } cases[] = {
      {0, 0, uint64_t{1} << 30},
      {640, 0, uint64_t{1} << 30},
      {MonoBitmap::kMaxWidth + 1, 10, uint64_t{1} << 30},
      {10, MonoBitmap::kMaxHeight + 1, uint64_t{1} << 30},
      {100, 100, uint64_t{1} << 25},
      {4096, 4096, uint64_t{1} << 26},
      {65536, 65536, uint64_t{1} << 32},
      {MonoBitmap::kMaxWidth, MonoBitmap::kMaxWidth, uint64_t{1} << 32},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Jbig2PageLimit(c.width, c.height), c.limit) << c.width << "x" << c.height;
}

// Page 1 of `file` composed under the limit of an image without a declared size: 'D' decoded, 'F' failed
// with no page bitmap, '?' anything else.
char ComposeUndeclared(const Bytes& file) {
  Jbig2Codec codec;
  codec.CreateDecoder(0, nullptr, 0, 0, nullptr);
  codec.AddData(file.data(), static_cast<uint32_t>(file.size()));
  codec.CollectPages();
  codec.SetPageLimit(Jbig2PageLimit(0, 0));
  const int32_t r = codec.ComposePage(0);
  const MonoBitmap* page = codec.GetPageBitmap(0);
  if (r == 0 && page && page->pixels) return 'D';
  return r != 0 && !page ? 'F' : '?';
}

// A page information segment of 19 bytes may declare gigabytes of page; past the limit the page fails
// before its bitmap is made, so the decoder's memory stays bounded. Pages up to the limit still decode.
TEST(Jbig2PageLimit, PagesOfGigabytesFailBeforeTheirBitmap) {
  struct Case {
    uint32_t width, height;
    char outcome;
  } cases[] = {
      {64, 0x0F777777, 'F'},    // 2 GB in 8-byte rows
      {32, 0x1FFFFFF0, 'F'},    // 2 GB in 4-byte rows
      {28, 0x1C1C1C1C, 'F'},    // 1.8 GB in 4-byte rows
      {200000, 80000, 'F'},     // 2 GB, as wide as a bitmap may be
      {32769, 32768, 'F'},      // a row past 2^30 pixels
      {4096, 4096, 'D'},        // 2 MB
      {399, 400, 'D'},
  };
  for (const Case& c : cases) {
    const Bytes file = Concat({FileHeader(0x01, 1), Segment(1, 48, 1, PageInfo(c.width, c.height)),
                               Segment(2, 49, 1, {})});
    EXPECT_EQ(Bounded([&] { return ComposeUndeclared(file); }), c.outcome) << c.width << "x" << c.height;
  }
}

// A Huffman text region over a symbol dictionary that declares millions of exports and holds none: the
// symbol ID table those need cannot fit in a few bytes of data, so the region fails before the table is
// made, and the page decodes in bounded memory.
TEST(Jbig2PageLimit, ASymbolIdTableTheDataCannotHoldFailsBeforeItIsMade) {
  for (const uint32_t declared : {0xFFFF00u, 0x100000u, 5000u}) {
    Bytes dictionary = {0x00, 0x01};  // Huffman, standard tables
    PutU32(dictionary, declared);
    PutU32(dictionary, 0);
    Bytes text = Concat({RegionInfo(399, 400, 0, 0), {0x00, 0x01, 0x00, 0x00}});
    PutU32(text, 4);
    // Run codes: length 1 is coded 0, length 2 is coded 1; the zero bits that follow (and any read past
    // the data) give every symbol a code of length 1.
    text.insert(text.end(), {0x01, 0x10});
    text.insert(text.end(), 30, 0x00);
    Bytes file = Concat({FileHeader(0x01, 1), Segment(1, 48, 1, PageInfo(399, 400)), Segment(2, 0, 1, dictionary),
                         Segment(3, 6, 1, text, {2}), Segment(4, 49, 1, {})});
    std::string hash;
    EXPECT_EQ(Bounded([&] { return Compose(file, &hash); }), 'D') << declared;
  }
}
}  // namespace
}  // namespace qk::codecs::test
