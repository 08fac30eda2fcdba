// The region and dictionary segments of JBIG2 and the coding procedures they share: generic and
// refinement coding, symbol dictionaries, text regions, pattern dictionaries and halftone regions.
#pragma once

#include <cstdint>

#include "codecs/jbig2/Jbig2Codec.h"

namespace qk::codecs {

struct Jbig2GenericParams {
  bool mmr = false;
  uint32_t gbTemplate = 0;
  bool tpgdon = false;
  const MonoBitmap* skip = nullptr;  // USESKIP when set
  int32_t at[8] = {3, -1, -3, -1, 2, -2, -2, -2};
};

inline constexpr uint32_t kGenericContextSize[4] = {65536, 8192, 1024, 1024};
inline constexpr uint32_t kRefineContextSize[2] = {8192, 1024};

// Makes AT pixels causal (when `change`); answers whether all of them were.
bool Jbig2FixAtPixels(int8_t* pairs, uint32_t count, bool change);

// Arithmetic generic decoding of the whole target (T.88 6.2.5.7).
void Jbig2DecodeGenericArith(const Jbig2GenericParams& params, uint8_t* contexts, Jbig2ArithDecoder& decoder,
                             MonoBitmap& target);
// MMR rows into the target; answers the bytes used (rounded up, past an end-of-block).
uint32_t Jbig2DecodeGenericMmr(const uint8_t* data, uint32_t length, MonoBitmap& target);
// Generic decoding of a byte range: 0, or -1 when the contexts cannot be had.
int Jbig2DecodeGeneric(const Jbig2GenericParams& params, const uint8_t* data, uint32_t length, MonoBitmap& target);
void Jbig2EncodeGenericArith(const Jbig2GenericParams& params, uint8_t* contexts, Jbig2ArithEncoder& encoder,
                             const MonoBitmap& source);

struct Jbig2RefineParams {
  uint32_t grTemplate = 0;
  const MonoBitmap* reference = nullptr;
  int32_t dx = 0, dy = 0;
  bool tpgron = false;
  int8_t at[4] = {-1, -1, -1, -1};
};

void Jbig2DecodeRefinement(const Jbig2RefineParams& params, uint8_t* contexts, Jbig2ArithDecoder& decoder,
                           MonoBitmap& target);

class Jbig2GenericRegionSegment : public Jbig2RegionSegment {
 public:
  Jbig2GenericParams params;
  int Decode(Jbig2Page* page) override;
  int Encode(Jbig2Page* page) override;
};

class Jbig2RefinementRegionSegment : public Jbig2RegionSegment {
 public:
  int Decode(Jbig2Page* page) override;
};

class Jbig2SymbolDictionarySegment : public Jbig2Segment {
 public:
  uint16_t sdFlags = 0;
  int8_t at[8] = {3, -1, -3, -1, 2, -2, -2, -2};
  int8_t refAt[4] = {-1, -1, -1, -1};
  uint32_t numExported = 0;
  uint32_t numNew = 0;
  uint32_t numInput = 0;
  uint8_t* genericContexts = nullptr;
  uint8_t* refineContexts = nullptr;
  QKArray<MonoBitmap*> exported;
  // Encoder: the symbols to code, owned.
  QKArray<MonoBitmap*> symbols;

  ~Jbig2SymbolDictionarySegment() override;
  int Decode(Jbig2Page* page) override;
  int Encode(Jbig2Page* page) override;
  const MonoBitmap* GetExportedSymbol(uint32_t index) const;

 private:
  int DecodeSymbols(Jbig2Page* page, const uint8_t* coded, uint32_t length,
                    QKArray<Jbig2SymbolDictionarySegment*>& inputs);
};

struct Jbig2TextInstance {
  int32_t s, t;
  uint32_t id;
  uint32_t unused;
};

// The parameters of the text region decoding procedure (T.88 6.4).
struct Jbig2TextParams {
  bool huffman = false;
  bool refine = false;
  uint32_t logStrips = 0;
  uint32_t refCorner = 0;
  bool transposed = false;
  uint32_t combOp = 0;
  uint32_t defPixel = 0;
  int32_t dsOffset = 0;
  uint32_t rTemplate = 0;
  int8_t rAt[4] = {-1, -1, -1, -1};
  uint32_t numInstances = 0;
  uint32_t numSymbols = 0;
  uint32_t symCodeLength = 0;
  // Huffman tables: first S, S increment, T increment, RDW, RDH, RDX, RDY, refinement size.
  const Jbig2HuffmanTable* tables[8] = {};
  const class Jbig2PrefixCode* symbolIds = nullptr;  // null: IDs of symCodeLength bits
  Jbig2Page* page = nullptr;  // bounds the refined symbols (Jbig2NewRegionBitmap)
};

// The arithmetic contexts of the text region procedure, kept together so that an aggregate symbol
// shares them with its dictionary.
struct Jbig2TextContexts {
  Jbig2IntegerContext iadt, iafs, iads, iait, iari, iardw, iardh, iardx, iardy;
  Jbig2SymbolIdContext iaid;
};

// Symbol lookup for the procedure: the bitmap of an ID, or null.
using Jbig2SymbolLookup = const MonoBitmap* (*)(void* user, uint32_t id);

// Places the instances into `region`; 0 or -1.
int Jbig2DecodeTextInstances(const Jbig2TextParams& p, Jbig2SymbolLookup lookup, void* lookupUser,
                             Jbig2ArithDecoder* arith, Jbig2TextContexts* contexts, uint8_t* refineContexts,
                             Jbig2BitReader* bits, const uint8_t* data, uint32_t length, MonoBitmap& region);

class Jbig2TextRegionSegment : public Jbig2RegionSegment {
 public:
  uint16_t tFlags = 0;
  uint16_t huffFlags = 0;
  int8_t rAt[4] = {-1, -1, -1, -1};
  uint32_t numInstances = 0;
  QKArray<Jbig2TextInstance> instances;  // encoder

  int Decode(Jbig2Page* page) override;
  int Encode(Jbig2Page* page) override;
};

class Jbig2PatternDictionarySegment : public Jbig2Segment {
 public:
  uint8_t pdFlags = 0;
  uint32_t patternWidth = 0, patternHeight = 0;
  uint32_t grayMax = 0;
  MonoBitmapOwner collective;
  int Decode(Jbig2Page* page) override;
};

class Jbig2HalftoneRegionSegment : public Jbig2RegionSegment {
 public:
  int Decode(Jbig2Page* page) override;
};

class Jbig2CodeTablesSegment : public Jbig2Segment {
 public:
  Jbig2HuffmanTable table;
  int Decode(Jbig2Page* page) override;
};

class Jbig2PageInfoSegment : public Jbig2Segment {
 public:
  int Decode(Jbig2Page* page) override;
  int Encode(Jbig2Page* page) override;
};

class Jbig2EndOfStripeSegment : public Jbig2Segment {
 public:
  int Decode(Jbig2Page* page) override;
};

// Big-endian reads with the bytes past `length` read as 0.
uint32_t Jbig2ReadU32(const uint8_t* data, uint32_t length, uint32_t at);
uint32_t Jbig2ReadU16(const uint8_t* data, uint32_t length, uint32_t at);
uint8_t Jbig2ReadU8(const uint8_t* data, uint32_t length, uint32_t at);
bool Jbig2PutU32(Jbig2ByteBuffer& out, uint32_t v);

// Refinement decoding with its own decoder and contexts over a byte range (the Huffman forms).
int Jbig2DecodeRefinementRange(const Jbig2RefineParams& params, const uint8_t* data, uint32_t length,
                               MonoBitmap& target);

}  // namespace qk::codecs
