// The arithmetic core of the JPEG decoder: Huffman decoding over the bit reader with an 8-bit
// lookahead, the decoding of sequential and progressive blocks, the scaled dequantisation tables,
// the fast integer inverse DCT (Arai-Agui-Nakajima, 16 fractional bits) and the placing of a block's
// samples into an interleaved pixel buffer with replication for subsampled components.
//
// Block decoders do not keep a position inside a block: the frame decoder saves the reading position
// before a unit of work and goes back to it when the input runs out part way.
#pragma once

#include <cstdint>

#include "codecs/jpeg/JpegInputBuffer.h"
#include "platform/ComStatus.h"

namespace qk::codecs {

struct JpegHuffmanDecodeTable {
  const uint8_t* symbols = nullptr;  // null: no table (every decode fails)
  int32_t mincode[17];
  int32_t maxcode[17];
  int32_t valptr[17];
  int32_t codeCount = 0;
  int32_t symbolCount = 0;
  uint8_t lookahead[256];  // shortest code length that can start with each 8-bit prefix, 0 for none
  int16_t lookSymbol[256]; // the symbol of a code of at most 8 bits, -1 otherwise
  // A code and the value bits it announces, when both fit the first kFastBits bits: value << 16 |
  // run << 8 | bits used, or for AC end-of-block and zero-run codes one of the flags | bits used
  // (an end-of-block code with its symbol's run field, the bit count of an end-of-band run, in the
  // run's place); 0 otherwise.
  static constexpr int kFastBits = 10;
  static constexpr int32_t kFastEndOfBlock = 1 << 12;
  static constexpr int32_t kFastZeroRun = 1 << 13;
  int32_t fast[1 << kFastBits];

  // From a 273-byte DHT record; null makes an absent table.
  void Build(const uint8_t* record);

 private:
  void BuildFast(bool acTable);
};

// Results of DecodeSymbol and GetBits besides symbols.
inline constexpr int kNeedBits = -1;
inline constexpr int kMarkerMet = -2;
inline constexpr int kNoSuchCode = -3;

// One symbol (0-255), or kNeedBits, kMarkerMet (nothing consumed) or kNoSuchCode (bits consumed).
int DecodeSymbolSlow(JpegInputBuffer* in, const JpegHuffmanDecodeTable& table);
inline int DecodeSymbol(JpegInputBuffer* in, const JpegHuffmanDecodeTable& table) {
  // Most codes are at most 8 bits long: one lookup when enough bits are held.
  if (in->bitCount >= 8 && table.symbols) {
    const uint32_t prefix = static_cast<uint32_t>(in->bits >> (in->bitCount - 8)) & 0xFF;
    const int l = table.lookahead[prefix];
    if (l != 0 && l <= 8 && table.lookSymbol[prefix] >= 0) {
      in->bitCount -= l;
      return table.lookSymbol[prefix];
    }
  }
  return DecodeSymbolSlow(in, table);
}
// n (<= 16) bits into *value; 0 or kNeedBits / kMarkerMet with nothing consumed.
int GetBitsSlow(JpegInputBuffer* in, int n, int32_t* value);
inline int GetBits(JpegInputBuffer* in, int n, int32_t* value) {
  if (in->bitCount >= n) {
    *value = static_cast<int32_t>(static_cast<uint32_t>(in->bits >> (in->bitCount - n)) & ((1u << n) - 1));
    in->bitCount -= n;
    return 0;
  }
  return GetBitsSlow(in, n, value);
}
// The signed value of an s-bit magnitude category (T.81 F.2.2.1).
inline int32_t Extend(int32_t bits, int s) {
  return s == 0 ? 0 : (bits < (1 << (s - 1)) ? bits - (1 << s) + 1 : bits);
}

// Sequential block: DC difference added to *predictor, AC coefficients to their natural positions
// (the block must be zero on entry). kJpegDone, kJpegNeedInput, kJpegMarkerInScan or
// kJpegBadHuffmanCode; the last two end the block where it stands. `last`, when given, receives the
// highest zigzag position written (0: only the DC term can be non-zero).
HRESULT DecodeSequentialBlock(JpegInputBuffer* in, const JpegHuffmanDecodeTable& dc,
                              const JpegHuffmanDecodeTable* ac, int32_t* predictor, int32_t* block,
                              int* last = nullptr);

// Progressive passes of one block (T.81 G.1.2). The AC refinement records the coefficients it makes
// non-zero in `touched` (up to 64) so that the caller can undo them when it must go back.
HRESULT DecodeDcFirst(JpegInputBuffer* in, const JpegHuffmanDecodeTable& dc, int32_t* predictor, int al,
                      int32_t* block);
HRESULT DecodeDcRefine(JpegInputBuffer* in, int al, int32_t* block);
HRESULT DecodeAcFirst(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                      uint32_t* eobRun, int32_t* block);
HRESULT DecodeAcRefine(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                       uint32_t* eobRun, int32_t* block, uint8_t* touched, int* touchedCount);
// The same in portable form, and with the bit-deposit instructions (only on a processor that has
// them, see JpegHasBitDeposit; a build without that form uses the portable one); the results are
// the same.
HRESULT DecodeAcRefinePortable(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                               uint32_t* eobRun, int32_t* block, uint8_t* touched, int* touchedCount);
HRESULT DecodeAcRefineBmi2(JpegInputBuffer* in, const JpegHuffmanDecodeTable& ac, int ss, int se, int al,
                           uint32_t* eobRun, int32_t* block, uint8_t* touched, int* touchedCount);
bool JpegHasBitDeposit();

// The dequantisation table folded with the AAN scale factors, natural order, with the 32-bit form
// the vector transform works from.
struct JpegDequantTable {
  int64_t entry[64];
  int32_t narrow[64];  // entry, or 0 when it is 2^27 or more
  int32_t limit[64];   // the largest |coefficient| whose product with narrow stays below 2^27
};
// `record` is a DQT record (null: every entry 1).
void BuildDequantTable(const uint8_t* record, JpegDequantTable* table);

// 64 coefficients (natural order) -> 64 8-bit samples, the level shift applied. Uses the vector form
// when the block allows it; the result is the same either way.
void InverseDct(const int32_t* coefficients, const JpegDequantTable& table, int precision, uint8_t* samples);
// The same, when the caller knows the highest zigzag position that may be non-zero (0..63).
void InverseDct(const int32_t* coefficients, int last, const JpegDequantTable& table, int precision,
                uint8_t* samples);
// Zeroes the coefficients up to zigzag position `last`, leaving a block that was zero beyond it all zero.
void ClearBlock(int32_t* coefficients, int last);
// The 64-bit scalar transform, for every input.
void InverseDctPortable(const int32_t* coefficients, const JpegDequantTable& table, int precision,
                        uint8_t* samples);
// The same transform in 32-bit SSE2 lanes (or AVX2 lanes: only on a processor that has them, see
// JpegHasAvx2); false (nothing written) when the build has no such form or an input or column
// result is too large for the lanes to hold every intermediate exactly.
bool InverseDctVector(const int32_t* coefficients, const JpegDequantTable& table, int precision,
                      uint8_t* samples);
bool InverseDctAvx2(const int32_t* coefficients, const JpegDequantTable& table, int precision,
                    uint8_t* samples);
bool JpegHasAvx2();

// Writes the 8 x 8 samples to `target` (rows `stride` bytes apart, samples of one component every
// `step` bytes), each repeated hf x vf times; only the first `cols` x `rows` target pixels are written.
void PlaceBlock(const uint8_t* samples, uint8_t* target, uint32_t stride, uint32_t step, int hf, int vf,
                uint32_t cols, uint32_t rows);
// A whole MCU of three components as PlaceBlock would write it block by block: `samples` holds the
// first component's h x v blocks (h, v 1 or 2; row by row) and then one block of each other, 64
// bytes each; 8h x 8v pixels of 3 bytes are written, rows `stride` bytes apart. Only on a processor
// that has AVX2 (see JpegHasAvx2); false, nothing written, when the build has no such form.
bool PlaceMcu3Avx2(const uint8_t* samples, int h, int v, uint8_t* target, uint32_t stride);
// The same MCU taken as YCbCr and written as RGB (BGR) pixels, the bytes PlaceMcu3Avx2 and then
// row converter kind 10 (11) make.
bool PlaceMcuRgbAvx2(const uint8_t* samples, int h, int v, uint8_t* target, uint32_t stride, bool bgr);

}  // namespace qk::codecs
