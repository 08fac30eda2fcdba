// The arithmetic core of the codec's encoding direction: canonical Huffman codes from a DHT record,
// the resumable Huffman coding of one block through the segment writer, the quantisation table folded
// with the reciprocal AAN scale factors, the fast integer forward DCT (Arai-Agui-Nakajima, 16
// fractional bits) and the fetching of a block from an interleaved pixel buffer with box-average
// downsampling.
#pragma once

#include <bit>
#include <cstdint>

#include "codecs/jpeg/JpegSegmentWriter.h"
#include "platform/ComStatus.h"

namespace qk::codecs {

struct JpegHuffmanEncodeTable {
  JpegSegmentWriter* writer = nullptr;
  uint32_t code[256] = {};
  uint8_t size[256] = {};  // 0: the symbol has no code

  // The canonical codes of a 273-byte DHT record (T.81 Annex C); null clears every code.
  void Build(const uint8_t* record);
};

// One component's block coder. A block (quantised coefficients, natural order) is written field by
// field; when the writer's output fills, the next call goes on with the next field.
struct JpegComponentEncoder {
  uint32_t step = 0;
  JpegHuffmanEncodeTable dc;
  JpegHuffmanEncodeTable ac;
  int32_t block[64] = {};
  uint32_t k = 0;
  uint32_t acSize = 0;
  uint32_t run = 0;
  int32_t previousDc = 0;
  int32_t dcDiff = 0;
  uint32_t dcSize = 0;
  JpegSegmentWriter* writer = nullptr;

  // kJpegDone with the block written (step back at 0); kJpegNeedOutput when the writer's output
  // filled before the block's end; kJpegOutOfMemory when the writer's overflow could not grow;
  // kJpegInvalidStructure when a value needs a code its table lacks.
  HRESULT EncodeBlock();

 private:
  // The whole block at once, into the writer's buffer or through a scratch block: false when it needs
  // the field-by-field coding (a code its tables lack, no end-of-block code), nothing written then.
  bool EncodeWhole(HRESULT* result);
};

// The number of bits of |v| (0 for 0).
inline uint32_t MagnitudeBits(int32_t v) {
  const uint32_t m = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  return static_cast<uint32_t>(std::bit_width(m));
}

// Quantiser entries (natural order, 16 fractional bits) that fold 1/q with the AAN output scale:
// `record` is a DQT record {Pq/Tq, 64 entries in zigzag order}; null divides by 1.
void BuildQuantEncodeTable(const uint8_t* record, int32_t* entries);

// 64 samples (natural order) -> 64 quantised coefficients. Uses the vector form where the processor
// has one; the result is the same either way.
void ForwardDct(const uint8_t* samples, const int32_t* entries, int32_t* coefficients);
// The 64-bit scalar transform.
void ForwardDctPortable(const uint8_t* samples, const int32_t* entries, int32_t* coefficients);
// The same transform in 32-bit AVX2 lanes, only on a processor that has AVX2 (see JpegHasAvx2); false,
// nothing written, when the build has no such form.
bool ForwardDctAvx2(const uint8_t* samples, const int32_t* entries, int32_t* coefficients);

// The 8 x 8 block of one component starting at `origin` of an interleaved buffer (rows `stride`
// bytes apart, `step` bytes per pixel): each sample the average of the hf x vf pixels it covers
// (hf, vf in 1, 2, 4), the sum shifted down.
void FetchBlock(const uint8_t* origin, uint32_t stride, uint32_t step, int hf, int vf, uint8_t* samples);
// The same for hf = vf = 2 and step 1 in AVX2 lanes (16 bytes read from each of 16 rows), only on a
// processor that has AVX2 (see JpegHasAvx2); false, nothing written, when the build has no such form.
bool FetchBlock22Avx2(const uint8_t* origin, uint32_t stride, uint8_t* samples);

// Bit i set when coefficient i (natural order) is not zero; only on a processor that has AVX2 (see
// JpegHasAvx2), 0 when the build has no such form.
uint64_t NonzeroMaskAvx2(const int32_t* block);

// Splits `pixels` interleaved three-byte pixels into three planes.
void SplitRow3(const uint8_t* row, uint32_t pixels, uint8_t* p0, uint8_t* p1, uint8_t* p2);
// The same in AVX2 lanes for whole groups of 16 pixels, only where the processor has them: the count of
// pixels split (0 without the form).
uint32_t SplitRow3Avx2(const uint8_t* row, uint32_t pixels, uint8_t* p0, uint8_t* p1, uint8_t* p2);

}  // namespace qk::codecs
