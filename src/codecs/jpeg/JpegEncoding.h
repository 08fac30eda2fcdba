// The arithmetic core of the codec's encoding direction: canonical Huffman codes from a DHT record,
// the resumable Huffman coding of one block through the segment writer, the quantisation table folded
// with the reciprocal AAN scale factors, the fast integer forward DCT (Arai-Agui-Nakajima, 16
// fractional bits) and the fetching of a block from an interleaved pixel buffer with box-average
// downsampling.
#pragma once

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
};

// The number of bits of |v| (0 for 0).
uint32_t MagnitudeBits(int32_t v);

// Quantiser entries (natural order, 16 fractional bits) that fold 1/q with the AAN output scale:
// `record` is a DQT record {Pq/Tq, 64 entries in zigzag order}; null divides by 1.
void BuildQuantEncodeTable(const uint8_t* record, int32_t* entries);

// 64 samples (natural order) -> 64 quantised coefficients.
void ForwardDct(const uint8_t* samples, const int32_t* entries, int32_t* coefficients);

// The 8 x 8 block of one component starting at `origin` of an interleaved buffer (rows `stride`
// bytes apart, `step` bytes per pixel): each sample the average of the hf x vf pixels it covers
// (hf, vf in 1, 2, 4), the sum shifted down.
void FetchBlock(const uint8_t* origin, uint32_t stride, uint32_t step, int hf, int vf, uint8_t* samples);

}  // namespace qk::codecs
