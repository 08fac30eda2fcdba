// Turns the marker segments of one JPEG image into rows of 8-bit samples (one byte per component,
// interleaved). A sequential frame whose first scan carries every component is decoded straight into
// an MCU-row buffer and leaves for the caller's buffer row band by row band. A progressive frame, and
// a sequential one whose components arrive in separate scans, gathers coefficients for the whole
// image (block rows are allocated as the data reaches them) and is turned into rows by the output pass.
//
// Work is resumable at MCU granularity: the reading position is saved before each MCU and restored
// when the input runs out inside it, so every call either finishes an MCU or leaves no trace of it.
#pragma once

#include <cstdint>

#include "codecs/jpeg/JpegEntropy.h"
#include "codecs/jpeg/JpegInputBuffer.h"
#include "codecs/jpeg/JpegRowConverters.h"
#include "codecs/jpeg/JpegSegments.h"
#include "platform/ComStatus.h"

namespace qk::codecs {

// The caller's output: a linear buffer of whole image rows (width x components bytes each).
struct JpegOutput {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  uint64_t position = 0;
};

inline constexpr uint32_t kMaxFrameComponents = 32;

struct JpegComponentState {
  uint8_t id = 0;
  uint8_t tq = 0;
  uint8_t h = 1, v = 1;
  int32_t predictor = 0;
  JpegDequantTable dequant;
  JpegHuffmanDecodeTable dc;
  JpegHuffmanDecodeTable ac;
  // Whole-image coefficients (buffered frames): block rows of blocksPerRow x 64, made when first used,
  // in groups of rows that share one block (JpegFrameDecoder::RowsPerGroup).
  int32_t** rows = nullptr;
  uint32_t blockRows = 0;
  uint32_t blocksPerRow = 0;
};

class JpegFrameDecoder {
 public:
  JpegFrameDecoder();
  ~JpegFrameDecoder();
  JpegFrameDecoder(const JpegFrameDecoder&) = delete;
  JpegFrameDecoder& operator=(const JpegFrameDecoder&) = delete;

  void Reset();
  // Takes a valid segment's tables or frame and scan parameters.
  HRESULT TakeSegment(const JpegSegment* segment);

  void SetOutput(JpegOutput* output) { output_ = output; }
  void SetRowConverter(const JpegRowConverter* converter) { converter_ = converter; }

  // Prepares the current scan (after its SOS was taken).
  HRESULT StartScan();
  void ResetPredictors();
  // kJpegDone at the scan's end, kJpegRestartDue, kJpegMarkerInScan, kJpegNeedInput,
  // kJpegNeedOutput, kJpegBadHuffmanCode or a failure.
  HRESULT DecodeScan(JpegInputBuffer* in);
  // A restart marker RSTn met in the current scan: moves to the interval it begins (the MCUs of
  // intervals whose data was lost are left empty). False when the marker belongs to an interval
  // already passed and is to be ignored.
  bool Restart(int n);
  // The input has ended: the MCU that ran short is tried again at the next DecodeScan whatever the
  // input grew by. True when input came that it has not been tried with yet.
  bool DropRetryWait();
  bool AtRestartPoint() const { return restartInterval_ && restartCount_ >= restartInterval_; }
  void DropRestartInterval() { restartInterval_ = 0; }

  // Whether the image leaves only through OutputPass.
  bool Buffered() const { return buffered_; }
  void PrepareOutputPass();
  HRESULT OutputPass();

 private:
  struct BlockRef {
    uint8_t component;
    uint8_t bx, by;  // block position inside the MCU, in blocks
  };

  HRESULT SetUpFrame(const JpegFrameHeader* frame);
  void BuildDequantTables();
  bool BlockStored(uint32_t c, uint32_t by) const;
  HRESULT DecodeMcu(JpegInputBuffer* in);
  HRESULT DecodeDirectMcu(JpegInputBuffer* in, bool skip);
  HRESULT DecodeBufferedMcu(JpegInputBuffer* in, bool skip);
  int32_t* StoredBlock(uint32_t c, uint32_t bx, uint32_t by, HRESULT* hr);
  static uint32_t RowsPerGroup(const JpegComponentState& comp);
  HRESULT EnsureRowBuffer(uint32_t width, uint32_t height);
  const JpegRowConverter* ActiveConverter() const;
  bool WholeMcuLayout() const;
  int McuConversion() const;
  HRESULT EmitRowBuffer();
  void ReleaseStores();

  JpegComponentState* components_ = nullptr;  // componentCount_ states
  uint32_t componentCount_ = 0;
  uint32_t hmax_ = 1, vmax_ = 1;
  uint32_t precision_ = 8;
  uint32_t width_ = 0, height_ = 0;
  bool progressive_ = false;
  bool haveFrame_ = false;
  bool buffered_ = false;
  bool scansStarted_ = false;

  const uint8_t* quant_[16] = {};
  const uint8_t* dcTables_[16] = {};
  const uint8_t* acTables_[16] = {};

  // Current scan.
  const JpegScanHeader* scan_ = nullptr;
  BlockRef blocks_[64];
  uint32_t blockCount_ = 0;
  uint32_t scanComponent_[4] = {};  // frame component of each scan selector
  uint32_t scanComponents_ = 0;
  bool interleaved_ = false;
  bool wholeMcus_ = false;  // direct decoding places each MCU in one pass (PlaceMcu3Avx2)
  int convertMcus_ = -1;    // and converts the current MCU row's colours as it places them: 0 RGB, 1 BGR
  uint32_t mcuCols_ = 0, mcuRows_ = 0;  // MCUs of the scan
  uint32_t mcuWidth_ = 0, mcuHeight_ = 0;  // pixels (direct decoding)
  uint32_t mcuX_ = 0, mcuY_ = 0;
  bool rowPending_ = false;  // the MCU-row buffer is full and waits to be copied out
  uint32_t restartInterval_ = 0;
  uint32_t restartCount_ = 0;
  uint32_t restartIndex_ = 0;
  uint64_t skipMcus_ = 0;
  uint32_t retryAt_ = 0;  // input bytes that make an MCU that ran short worth trying again
  bool untried_ = false;  // input came that the MCU waiting on retryAt_ has not been tried with
  uint32_t eobRun_ = 0;
  HRESULT deferred_ = 0;  // a marker or damage met in the last MCU, reported once its rows have left
  bool duplicateIds_ = false;
  // Coefficients that the current MCU's refinement made non-zero, cleared when it is gone back on.
  static constexpr uint32_t kUndoCapacity = 64 * 64;
  int32_t* undo_[kUndoCapacity];
  uint32_t undoCount_ = 0;

  // Sample rows: the MCU-row buffer (width x height pixels, componentCount_ bytes each), its top image row.
  uint8_t* rowBuffer_ = nullptr;
  uint32_t rowWidth_ = 0, rowHeight_ = 0;
  uint32_t rowTop_ = 0;
  uint64_t rowCapacity_ = 0;
  bool bandConverted_ = false;  // the row converter has been applied to the band in place

  // Output progress: the next image row and how much of it has been copied.
  JpegOutput* output_ = nullptr;
  const JpegRowConverter* converter_ = nullptr;
  uint32_t nextRow_ = 0;
  uint32_t rowOffset_ = 0;

  // Output pass.
  uint32_t passRow_ = 0;
  bool passPending_ = false;

  int32_t scratch_[64];
  // The direct path's coefficient block: all zero between blocks (ClearBlock after each transform).
  int32_t coefficients_[64] = {};
};

}  // namespace qk::codecs
