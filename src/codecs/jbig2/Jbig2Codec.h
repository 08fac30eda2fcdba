// The JBIG2 codec: the decoder that takes a file (or the embedded form PDF uses, with its globals in a
// second context) and composes its pages, and the encoder that turns page bitmaps into segments.
// Segments are kept until the context ends; pages refer to them by pointer.
#pragma once

#include <cstdint>

#include "codecs/jbig2/Jbig2Arith.h"
#include "codecs/jbig2/Jbig2ByteBuffer.h"
#include "codecs/jbig2/Jbig2Huffman.h"
#include "codecs/jbig2/MonoBitmap.h"
#include "qkcrt/QKArray.h"

namespace qk::codecs {

inline constexpr int32_t kJbig2InvalidPage = static_cast<int32_t>(0x82050004u);
inline constexpr int32_t kJbig2OutOfMemory = static_cast<int32_t>(0x820503E8u);
inline constexpr int32_t kJbig2TooLarge = static_cast<int32_t>(0x820503EAu);

// Objects of the codec live on the in-house allocator; a failed allocation gives null, never throws.
struct Jbig2Allocated {
  static void* operator new(size_t size) noexcept;
  static void operator delete(void* block) noexcept;
};

class Jbig2Context;
struct Jbig2Page;

// Severities of the diagnostics.
enum Jbig2Severity : int { kJbig2Debug = 0, kJbig2Info = 1, kJbig2Warning = 2, kJbig2Fatal = 3 };

class Jbig2Segment : public Jbig2Allocated {
 public:
  static constexpr uint32_t kUnknownLength = 0xFFFFFFFF;
  static constexpr uint32_t kMaxReferred = 4096;

  Jbig2Context* context = nullptr;
  uint32_t number = 0;
  uint8_t flags = 0;
  uint8_t type = 0xFF;
  QKArray<uint32_t> referred;
  uint32_t pageAssociation = 0;
  Jbig2ByteBuffer data;
  uint32_t dataLength = 0;
  bool done = false;
  bool attempted = false;  // decoding was started for a segment that refers to this one
  uint32_t userTablesTaken = 0;
  bool failedData = false;  // bytes were dropped for want of memory
  uint32_t received = 0;    // bytes dropped so far
  uint32_t scanFrom = 0;    // where the search for the end of data of unknown length goes on

  virtual ~Jbig2Segment() = default;
  virtual class Jbig2RegionSegment* AsRegion() { return nullptr; }
  uint32_t AppendData(const uint8_t* bytes, uint32_t n);
  bool Complete() const;
  virtual int Decode(Jbig2Page* page);
  int DecodeReferred(Jbig2Page* page);
  int EncodeReferred(Jbig2Page* page);
  virtual int Encode(Jbig2Page*) { return 0; }

  // The header length, or 0 when incomplete or refused.
  uint32_t ParseHeader(const uint8_t* bytes, uint32_t length);
  bool WriteHeader(Jbig2ByteBuffer& out) const;
  // Frees the data bytes once decoded.
  void DropData();
  // A refused segment: its data is dropped and the result is -1.
  int Fail() {
    DropData();
    return -1;
  }
  bool Immediate() const { return (type & 2) != 0; }
};

// The segment object for the header at `bytes`, or null when the header is not complete yet (or is
// refused: then *refused is set).
Jbig2Segment* Jbig2SegmentFactory(Jbig2Context* context, const uint8_t* bytes, uint32_t length, uint32_t* headerLength,
                                  bool* refused);
// A segment object of the class for `type`, with no header read.
Jbig2Segment* Jbig2MakeSegment(uint8_t type);

class Jbig2RegionSegment : public Jbig2Segment {
 public:
  uint32_t width = 0, height = 0;
  int32_t x = 0, y = 0;
  uint8_t regionFlags = 0;
  MonoBitmapOwner bitmap;

  Jbig2RegionSegment* AsRegion() override { return this; }
  int Decode(Jbig2Page* page) override;  // the base check and the region information
  // The start every region decoder shares: 1 when decoded already, -1 for unusable data, else 0 with
  // the region information read, the referred segments decoded and the segment marked done.
  int StartDecode(Jbig2Page* page);
  int Encode(Jbig2Page* page) override;  // writes the region information
  uint32_t combineOp() const { return regionFlags & 7; }
  // Of `rows` region rows, those to decode: an immediate region's rows below the page (or all of them,
  // when it lies right of or below the page) could never be seen, and later rows never shape earlier
  // ones.
  uint32_t VisibleRows(const Jbig2Page* page, uint32_t rows) const;
  // Of `columns` region columns, those left of the page's right edge, for an immediate region whose
  // pixels are placed rather than decoded in order (text, halftone).
  uint32_t VisibleColumns(const Jbig2Page* page, uint32_t columns) const;
  // Combines the region bitmap into the page bitmap, then drops it: nothing refers to an immediate region.
  void ComposeInto(Jbig2Page* page, uint32_t op);
};

struct Jbig2Page : Jbig2Allocated {
  uint32_t informationSeen = 0;
  uint32_t number = 0;
  uint32_t height = 0;
  uint32_t width = 0;
  uint32_t xResolution = 0, yResolution = 0;
  uint16_t maxStripeSize = 0;
  uint32_t striped = 0;
  uint8_t flags = 0;
  uint8_t defaultPixel = 0;
  uint32_t defaultOp = 0;
  uint32_t opOverridden = 0;
  MonoBitmapOwner bitmap;
  QKArray<Jbig2Segment*> segments;
  // The pixels any other bitmap made for the page (region, symbol, pattern) may have, set once the page
  // bitmap is made (0: no bound but the bitmap's own), and whether one was refused.
  uint64_t regionLimit = 0;
  bool regionRefused = false;

  int ReadPageInfo();
  // Makes the page bitmap unless the page has more than maxPixels pixels (0: no bound but the bitmap's).
  bool PrepareBitmap(uint64_t maxPixels);
  // 0, -1, or kJbig2TooLarge when a bitmap of the page's regions passed regionLimit (the page is dropped).
  int Compose(uint64_t maxPixels);
  // Encoder.
  int SetBitmap(const MonoBitmap& source);
  int BuildSegments(Jbig2Context* context, uint32_t options);
  int EncodeSegments();
};

// The output callback of the encoder: bytes, their length, a count it may set, the user pointer.
using Jbig2OutputCallback = int32_t (*)(const uint8_t* bytes, uint64_t length, uint64_t* written, void* user);

class Jbig2Context : public Jbig2Allocated {
 public:
  int32_t callerValue1 = 0, callerValue2 = 0;
  void* callerPointer = nullptr;
  uint8_t* input = nullptr;
  uint32_t inputCapacity = 0;
  uint32_t consumed = 0;
  uint32_t filled = 0;
  uint32_t state = 0;
  uint8_t fileFlags = 0;
  uint32_t currentData = 0;
  QKArray<Jbig2Segment*> segments;
  Jbig2HuffmanTable* standardTables[15] = {};
  uint32_t options = 0;
  Jbig2Context* globals = nullptr;
  QKArray<Jbig2Page*> pages;
  bool failed = false;
  bool stalled = false;
  uint64_t maxPagePixels = 0;  // 0: no bound but the bitmap's own
  uint32_t decodeDepth = 0;
  // The diagnostics, newest last, for the caller's sink and the tests.
  void (*logSink)(void* user, int severity, const char* text) = nullptr;
  void* logUser = nullptr;

  Jbig2Context() = default;
  ~Jbig2Context();
  Jbig2Context(const Jbig2Context&) = delete;
  Jbig2Context& operator=(const Jbig2Context&) = delete;

  Jbig2Segment* FindSegment(uint32_t number) const;
  const Jbig2HuffmanTable* GetStandardTable(uint32_t index);
  const Jbig2HuffmanTable* NextUserTable(Jbig2Segment* user);
  Jbig2Page* FindPage(uint32_t number) const;
  int AddSegment(Jbig2Segment* segment, uint8_t type, uint32_t pageNumber);
  int AddData(const uint8_t* bytes, uint32_t length);
  int CollectPages();

 private:
  int Run();
  bool FindGenericEnd(Jbig2Segment* segment, const uint8_t* p, uint32_t avail);
};

// A zero-filled bitmap for a region, symbol or pattern of `page`, or null: one of more pixels than the
// page's regionLimit is not made and marks the page refused.
MonoBitmap* Jbig2NewRegionBitmap(Jbig2Page* page, uint32_t width, uint32_t height);

// Formats and hands one message to the context's sink; -1 for a fatal message, else 0.
int Jbig2Log(Jbig2Context* context, int severity, int32_t segment, const char* format, ...);

class Jbig2Codec {
 public:
  uint32_t mode = 0;
  Jbig2Context* context = nullptr;

  Jbig2Codec() = default;
  ~Jbig2Codec();
  Jbig2Codec(const Jbig2Codec&) = delete;
  Jbig2Codec& operator=(const Jbig2Codec&) = delete;

  int32_t CreateDecoder(uint32_t options, Jbig2Codec* globals, int32_t value1, int32_t value2, void* pointer);
  int32_t CreateEncoder(uint32_t options);

  int32_t AddData(const uint8_t* bytes, uint32_t length);
  int32_t CollectPages();
  int32_t GetPageCount();
  int32_t GetPageInfo(uint32_t index, uint32_t* width, uint32_t* height, uint32_t* xResolution, uint32_t* yResolution);
  // A page of more pixels is not composed: it fails before its bitmap is made (0, the default: no bound
  // but the bitmap's own). Set before ComposePage. The page's other bitmaps are bounded by its size.
  void SetPageLimit(uint64_t pixels);
  int32_t ComposePage(uint32_t index);
  const uint8_t* GetPageBits(uint32_t index);
  // The composed page bitmap itself, for callers that need its geometry.
  const MonoBitmap* GetPageBitmap(uint32_t index);
  // The composed page bitmap handed over to the caller (who deletes it), or null; the page has none after.
  MonoBitmap* TakePageBitmap(uint32_t index);

  int32_t AddPage(const MonoBitmap& bitmap);
  int32_t Encode(Jbig2OutputCallback callback, void* user, uint32_t flags);

 private:
  Jbig2Page* PageAt(uint32_t index) const;
  bool Decoding() const { return (mode & 1) && context; }
  bool Encoding() const { return (mode & 2) && context; }
};

// The page limit (for SetPageLimit) of a page that an image declared as declaredWidth x declaredHeight
// (0: not declared) is decoded for. A declared size says how much of the page can ever be read: a page
// far larger is refused, but one of a few megabytes always decodes, and even a consistent declaration
// stops at 2^32 pixels (512 MB, a 65536-pixel square). A side past what a bitmap can have declares
// nothing. Without a declared size only a fixed ceiling holds: 2^30 pixels (128 MB), nearly twice A0 at
// 600 dpi.
uint64_t Jbig2PageLimit(uint32_t declaredWidth, uint32_t declaredHeight);

inline constexpr uint32_t kJbig2EmbeddedSegments = 0x1;  // decoder option: data starts with segment headers
inline constexpr uint32_t kJbig2EncodeSequential = 0x1000;
inline constexpr uint32_t kJbig2EncodeFileHeader = 0x2000;
inline constexpr uint32_t kJbig2EncodeEndOfFile = 0x4000;
inline constexpr uint32_t kJbig2EncodeEndOfPage = 0x100;

}  // namespace qk::codecs
