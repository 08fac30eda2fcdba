// The codec's encoding direction, scan by scan: takes the frame header, the tables and a scan header
// (the segments the owner writes), then rows of 8-bit samples (components interleaved, width x
// components bytes each), and writes the scan's entropy-coded data through the segment writer. Rows
// gather in an MCU-row buffer, one plane per component (the right edge and the bottom repeated out to
// whole MCUs); each full band leaves MCU by MCU, block by block, resumably when the writer's output fills.
#pragma once

#include <cstdint>

#include "codecs/jpeg/JpegEncoding.h"
#include "codecs/jpeg/JpegSegmentWriter.h"
#include "codecs/jpeg/JpegSegments.h"
#include "platform/ComStatus.h"

namespace qk::codecs {

class JpegFrameEncoder {
 public:
  JpegFrameEncoder() = default;
  ~JpegFrameEncoder();
  JpegFrameEncoder(const JpegFrameEncoder&) = delete;
  JpegFrameEncoder& operator=(const JpegFrameEncoder&) = delete;

  void Reset();
  void SetWriter(JpegSegmentWriter* writer);
  // Takes a sequential 8-bit frame header (SOF0, SOF1), DHT, DQT or SOS segment; the segment must
  // outlive the scans that use it. An SOS prepares its scan: kJpegInvalidStructure for a scan the
  // frame cannot be coded with, kJpegOutOfMemory.
  HRESULT TakeSegment(const JpegSegment* segment);

  // The next bytes of rows; rows may be split anywhere.
  void SetSource(const uint8_t* data, uint64_t size);
  // kJpegDone once the scan's last MCU and its final bits are written (some may wait in the
  // writer's overflow); kJpegNeedInput when the source ran out first; kJpegNeedOutput when the
  // writer's output filled (drain it and call again); kJpegEncoderFailed without a scan header.
  HRESULT EncodeScan();

 private:
  struct Component {
    uint8_t id = 0, tq = 0, h = 1, v = 1;
    int32_t quant[64];
    JpegComponentEncoder* encoder = nullptr;
  };
  struct BlockRef {
    uint8_t component;
    uint32_t x, y;  // pixel offset inside the MCU
    uint8_t hf, vf;
  };

  HRESULT StartScan(const JpegScanHeader* scan);
  HRESULT EncodeBand();
  void CloseRow(const uint8_t* row);
  void ReleaseComponents();

  JpegSegmentWriter* writer_ = nullptr;
  Component* components_ = nullptr;
  uint32_t componentCount_ = 0;
  uint32_t width_ = 0, height_ = 0;
  uint32_t hmax_ = 1, vmax_ = 1;
  const uint8_t* quant_[4] = {};
  const uint8_t* dcTables_[4] = {};
  const uint8_t* acTables_[4] = {};

  bool scanReady_ = false;
  BlockRef blocks_[10];
  uint32_t blockCount_ = 0;
  uint32_t mcuWidth_ = 0, mcuHeight_ = 0, mcuCols_ = 0;

  // One plane per component of mcuCols_ * mcuWidth_ x mcuHeight_ samples, then one interleaved row
  // that gathers a row split between sources.
  uint8_t* band_ = nullptr;
  uint64_t bandCapacity_ = 0;
  uint32_t planeStride_ = 0;
  uint64_t planeSize_ = 0;
  uint8_t* gather_ = nullptr;
  uint32_t imageRow_ = 0;      // rows taken from the source so far
  uint32_t bandRow_ = 0;       // rows of the band filled
  uint64_t rowFill_ = 0;       // bytes of the current row taken
  uint32_t mcuX_ = 0, block_ = 0;
  bool blockReady_ = false;
  bool encoding_ = false;      // the band is full and leaving
  bool finished_ = false;

  const uint8_t* source_ = nullptr;
  uint64_t sourceLeft_ = 0;
};

}  // namespace qk::codecs
