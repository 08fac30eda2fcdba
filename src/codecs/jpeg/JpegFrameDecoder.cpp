/*
 * Keeps pointers to the tables and headers in the segments it is handed, binds them to components
 * when a scan starts, then walks the scan one MCU at a time. Direct frames go through the inverse
 * transform at once into the row buffer; buffered ones fill per-component coefficient stores,
 * which the output pass later transforms band by band into the same buffer. Both routes send bands
 * out through EmitRowBuffer, whose progress counters let a call stop for lack of output room and
 * resume. A frame must be taken before StartScan, and StartScan must succeed before DecodeScan.
 */
#include "codecs/jpeg/JpegFrameDecoder.h"

#include <cstring>
#include <new>

#include "codecs/jpeg/JpegStatus.h"
#include "codecs/jpeg/JpegTables.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {
namespace {

// The sum is formed in 64 bits, so adding b - 1 cannot wrap for 32-bit image sizes; b must not be
// zero. CeilDiv(17, 8) gives 24 / 8 = 3.
constexpr uint32_t CeilDiv(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// In the JPEG standard these are the progressive frame types: SOF2, SOF6, SOF10 and SOF14.
bool IsProgressiveMarker(uint8_t m) { return m == 0xC2 || m == 0xC6 || m == 0xCA || m == 0xCE; }

}  // namespace

JpegFrameDecoder::JpegFrameDecoder() = default;

JpegFrameDecoder::~JpegFrameDecoder() {
  Reset();
  // Reset keeps the row buffer so that the next image can reuse it; it is released only here.
  qk_free(rowBuffer_);
}

// The group size is computed again from blocksPerRow and blockRows, so this must run while those
// fields still hold the values the store was made with. Stepping by group reaches the first row of
// each block; the other row pointers point inside it and must not be freed.
void JpegFrameDecoder::ReleaseStores() {
  for (uint32_t c = 0; c < componentCount_; ++c) {
    JpegComponentState& comp = components_[c];
    if (!comp.rows) continue;
    // A group of rows is one block, held by its first row.
    const uint32_t group = RowsPerGroup(comp);
    for (uint32_t r = 0; r < comp.blockRows; r += group) qk_free(comp.rows[r]);
    qk_free(comp.rows);
    comp.rows = nullptr;
  }
}

void JpegFrameDecoder::Reset() {
  // The stores hang from the component array, so they go first, while components_ and
  // componentCount_ are still valid. The output, the row converter and the row buffer with its
  // capacity outlast a reset.
  ReleaseStores();
  qk_free(components_);
  components_ = nullptr;
  componentCount_ = 0;
  hmax_ = vmax_ = 1;
  precision_ = 8;
  width_ = height_ = 0;
  progressive_ = haveFrame_ = buffered_ = scansStarted_ = false;
  duplicateIds_ = false;
  for (int i = 0; i < 16; ++i) quant_[i] = dcTables_[i] = acTables_[i] = nullptr;
  scan_ = nullptr;
  blockCount_ = scanComponents_ = 0;
  mcuCols_ = mcuRows_ = mcuX_ = mcuY_ = 0;
  rowPending_ = false;
  restartInterval_ = restartCount_ = restartIndex_ = 0;
  skipMcus_ = 0;
  eobRun_ = 0;
  deferred_ = 0;
  retryAt_ = 0;
  untried_ = false;
  nextRow_ = rowOffset_ = 0;
  rowTop_ = 0;
  passRow_ = 0;
  passPending_ = false;
}

// Checks and allocation come before any member changes, so a refused header or a failed allocation
// leaves the earlier frame and its stores as they were.
HRESULT JpegFrameDecoder::SetUpFrame(const JpegFrameHeader* frame) {
  if (frame->componentCount > kMaxFrameComponents) return kJpegInvalidStructure;
  const uint32_t n = frame->componentCount;
  uint32_t hmax = 1, vmax = 1;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t h = frame->components[i].sampling >> 4, v = frame->components[i].sampling & 15;
    // Only factors that a whole number of samples can be replicated by are placed (1, 2 and 4).
    if ((h != 1 && h != 2 && h != 4) || (v != 1 && v != 2 && v != 4)) return kJpegInvalidStructure;
    if (h > hmax) hmax = h;
    if (v > vmax) vmax = v;
  }
  if (hmax * vmax > 16) return kJpegInvalidStructure;
  auto* states = static_cast<JpegComponentState*>(qk_calloc(int64_t{n} * sizeof(JpegComponentState)));
  if (!states) return kJpegOutOfMemory;
  ReleaseStores();
  qk_free(components_);
  components_ = states;
  componentCount_ = n;
  progressive_ = IsProgressiveMarker(frame->marker);
  // A scan of one component carries single blocks in plain raster order whatever its sampling
  // factors say, so a progressive one-component frame is laid out as 1 x 1. At a width of 100 that
  // makes 13 blocks a row, where a declared factor of 2 would give 14.
  if (progressive_ && n == 1) hmax = vmax = 1;
  hmax_ = hmax;
  vmax_ = vmax;
  precision_ = frame->precision;
  width_ = frame->width;
  height_ = frame->height;
  duplicateIds_ = frame->duplicateIds;
  for (uint32_t i = 0; i < n; ++i) {
    JpegComponentState& comp = *new (&states[i]) JpegComponentState();
    comp.id = frame->components[i].id;
    comp.tq = frame->components[i].tq;
    comp.h = static_cast<uint8_t>(progressive_ && n == 1 ? 1 : frame->components[i].sampling >> 4);
    comp.v = static_cast<uint8_t>(progressive_ && n == 1 ? 1 : frame->components[i].sampling & 15);
    // Rows and columns are rounded up to whole MCUs, because interleaved scans also code the
    // padding blocks. Width 100 with hmax_ 2 makes 7 MCUs, so 14 blocks a row for h = 2 and 7 for
    // h = 1.
    comp.blocksPerRow = CeilDiv(width_, 8 * hmax_) * comp.h;
    comp.blockRows = CeilDiv(height_, 8 * vmax_) * comp.v;
  }
  BuildDequantTables();
  haveFrame_ = true;
  buffered_ = progressive_;
  scansStarted_ = false;
  nextRow_ = rowOffset_ = 0;
  return kJpegDone;
}

// Runs at the frame header and again at each StartScan, since quantization tables may arrive
// between the two. A buffered frame is therefore transformed with the tables known at its last
// scan start.
void JpegFrameDecoder::BuildDequantTables() {
  const JpegTables& t = GetJpegTables();
  for (uint32_t i = 0; i < componentCount_; ++i) {
    JpegComponentState& comp = components_[i];
    // An index past the 16 slots is replaced before it is used on quant_: the first component
    // falls back to slot 0, the others to slot 1. An empty slot then takes the default table
    // chosen by the same split.
    if (comp.tq >= 16) comp.tq = i > 0 ? 1 : 0;
    const uint8_t* record = quant_[comp.tq];
    if (!record) record = t.defaultQuant[i == 0 ? 0 : 1];
    BuildDequantTable(record, &comp.dequant);
  }
}

// Tables and the scan header are kept as pointers into the segment, not copied, so segments must
// stay alive as long as a later StartScan or DecodeScan may read them. Only a frame header can
// make this fail.
HRESULT JpegFrameDecoder::TakeSegment(const JpegSegment* segment) {
  const uint8_t m = segment->marker;
  if (IsFrameMarker(m)) {
    if (segment->length == 0) return kJpegDone;
    return SetUpFrame(static_cast<const JpegFrameHeader*>(segment));
  }
  switch (m) {
    case kDht: {
      const auto* dht = static_cast<const JpegHuffmanTableSegment*>(segment);
      for (uint32_t i = 0; i < dht->complete; ++i) {
        // The first byte of a record holds the class in its high half and the slot in its low
        // half: 0x11 goes to acTables_[1], 0x01 to dcTables_[1]. A later table for the same slot
        // replaces the earlier one from the next StartScan on.
        const uint8_t* record = dht->tables[i];
        ((record[0] & 0x10) ? acTables_ : dcTables_)[record[0] & 15] = record;
      }
      break;
    }
    case kDqt: {
      const auto* dqt = static_cast<const JpegQuantTableSegment*>(segment);
      // The low half of the first byte is the slot; the high half, the element precision, stays in
      // the record for the table builder.
      for (uint32_t i = 0; i < dqt->complete; ++i) quant_[dqt->tables[i][0] & 15] = dqt->tables[i];
      break;
    }
    case kDri:
      if (segment->length != 0) {
        restartInterval_ = static_cast<const JpegRestartIntervalSegment*>(segment)->interval;
        restartCount_ = 0;
        eobRun_ = 0;
      }
      break;
    // The standard has SOI switch restart intervals off until a DRI sets one again.
    case kSoi: restartInterval_ = 0; break;
    case kSos:
      if (segment->length != 0) scan_ = static_cast<const JpegScanHeader*>(segment);
      break;
    default: break;
  }
  return kJpegDone;
}

// Resolves the scan's selectors to frame components, builds their decoding tables, works out the
// MCU layout and rewinds the scan position. nextRow_ and rowOffset_ are left alone, so a further
// scan over a direct frame does not send rows that have already left.
HRESULT JpegFrameDecoder::StartScan() {
  if (!scan_) return kJpegInvalidStructure;
  if (!haveFrame_) return kJpegInvalidArgument;
  const JpegTables& t = GetJpegTables();
  BuildDequantTables();
  scanComponents_ = 0;
  for (uint32_t j = 0; j < scan_->componentCount && scanComponents_ < 4; ++j) {
    uint32_t c = componentCount_;
    if (!progressive_ && duplicateIds_ && j < componentCount_) {
      c = j;  // ids were renumbered in the frame header: selectors go by position
    } else {
      for (uint32_t i = 0; i < componentCount_; ++i)
        if (components_[i].id == scan_->selectors[j].id) {
          c = i;
          break;
        }
    }
    if (c == componentCount_) {
      // A progressive scan with an unknown component is refused, while a sequential one drops that
      // selector and goes on with the others.
      if (progressive_) return kJpegInvalidStructure;
      continue;
    }
    JpegComponentState& comp = components_[c];
    const uint8_t td = scan_->selectors[j].tables >> 4, ta = scan_->selectors[j].tables & 15;
    // A stream without DHT segments (as motion-JPEG frames come) is coded with the standard tables:
    // luminance in slot 0, chrominance in the others.
    comp.dc.Build(dcTables_[td] ? dcTables_[td] : t.standardHuffman[td == 0 ? 0 : 1]);
    comp.ac.Build(acTables_[ta] ? acTables_[ta] : t.standardHuffman[ta == 0 ? 2 : 3]);
    scanComponent_[scanComponents_++] = c;
  }
  // Only the first scan of a sequential frame makes this choice, and it then holds for the rest of
  // the frame: a first scan with one of three components means that no MCU row can be completed
  // before later scans arrive.
  if (!progressive_ && !scansStarted_ && scanComponents_ < componentCount_) buffered_ = true;
  scansStarted_ = true;
  interleaved_ = scanComponents_ > 1;
  blockCount_ = 0;
  if (scanComponents_ == 0) {
    // With no MCU rows DecodeScan returns kJpegDone at once.
    mcuCols_ = mcuRows_ = 0;
  } else if (!interleaved_) {
    const JpegComponentState& comp = components_[scanComponent_[0]];
    const uint32_t hf = hmax_ / comp.h, vf = vmax_ / comp.v;
    // A scan of one component codes only the blocks that its own samples reach, without the
    // padding to whole MCUs. At width 100 and hmax_ 2, a component with h = 2 has 13 columns here
    // though 14 are stored, and one with h = 1 has 50 samples, so 7 columns.
    mcuCols_ = CeilDiv(CeilDiv(uint64_t{width_} * comp.h, hmax_), 8);
    mcuRows_ = CeilDiv(CeilDiv(uint64_t{height_} * comp.v, vmax_), 8);
    mcuWidth_ = 8 * hf;
    mcuHeight_ = 8 * vf;
    blocks_[blockCount_++] = {static_cast<uint8_t>(scanComponent_[0]), 0, 0};
  } else {
    mcuCols_ = CeilDiv(width_, 8 * hmax_);
    mcuRows_ = CeilDiv(height_, 8 * vmax_);
    mcuWidth_ = 8 * hmax_;
    mcuHeight_ = 8 * vmax_;
    // Blocks are listed in the order the data carries them: by component, then row by row, left to
    // right. With factors 2x2, 1x1, 1x1 that is four blocks and then one each. Four components of
    // at most 4 x 4 blocks fit the 64 entries exactly.
    for (uint32_t j = 0; j < scanComponents_; ++j) {
      const JpegComponentState& comp = components_[scanComponent_[j]];
      for (uint32_t by = 0; by < comp.v; ++by)
        for (uint32_t bx = 0; bx < comp.h && blockCount_ < 64; ++bx)
          blocks_[blockCount_++] = {static_cast<uint8_t>(scanComponent_[j]), static_cast<uint8_t>(bx),
                                    static_cast<uint8_t>(by)};
    }
  }
  // The one-pass placing tells components apart by the position of their blocks, so the scan must
  // also list them in frame order.
  wholeMcus_ = !buffered_ && interleaved_ && scanComponents_ == 3 && WholeMcuLayout();
  for (uint32_t j = 0; wholeMcus_ && j < 3; ++j) wholeMcus_ = scanComponent_[j] == j;
  if (!buffered_) {
    if (nextRow_ >= height_) mcuRows_ = 0;  // every row has left already
    if (mcuRows_) {
      const HRESULT hr = EnsureRowBuffer(mcuCols_ * mcuWidth_, mcuHeight_);
      if (hr != kJpegDone) return hr;
    }
  }
  rowTop_ = 0;
  mcuX_ = mcuY_ = 0;
  rowPending_ = false;
  skipMcus_ = 0;
  restartIndex_ = 0;
  deferred_ = 0;
  retryAt_ = 0;
  untried_ = false;
  ResetPredictors();
  return kJpegDone;
}

// DC values are coded as differences, and these start from zero at the beginning of a scan and of
// each restart interval.
void JpegFrameDecoder::ResetPredictors() {
  for (uint32_t c = 0; c < componentCount_; ++c) components_[c].predictor = 0;
  restartCount_ = 0;
  eobRun_ = 0;
}

// Three components, the first at full resolution (h, v of 1 or 2), the others 1 x 1: each MCU fills
// a whole block of pixels and can be written in one pass.
bool JpegFrameDecoder::WholeMcuLayout() const {
  // Factors of at most 2 limit such an MCU to 2 x 2 + 1 + 1 = 6 blocks, the size of the sample
  // arrays used with it.
  if (componentCount_ != 3 || hmax_ > 2 || vmax_ > 2 || !JpegHasAvx2()) return false;
  return components_[0].h == hmax_ && components_[0].v == vmax_ && components_[1].h == 1 && components_[1].v == 1 &&
         components_[2].h == 1 && components_[2].v == 1;
}

// The colour conversion that whole MCUs can get as they are placed: 0 RGB, 1 BGR, -1 none.
int JpegFrameDecoder::McuConversion() const {
  const JpegRowConverter* converter = ActiveConverter();
  // Converters are matched by address. Any other active converter gives -1, and its work is left
  // to EmitRowBuffer.
  return !converter                              ? -1
         : converter == GetJpegRowConverter(10) ? 0
         : converter == GetJpegRowConverter(11) ? 1
                                                 : -1;
}

// The buffer only grows, and the new block is obtained before the old one is freed, so a failure
// leaves the old one usable. Growing does not carry samples over, so no band may be waiting in the
// buffer at that time.
HRESULT JpegFrameDecoder::EnsureRowBuffer(uint32_t width, uint32_t height) {
  const uint64_t bytes = uint64_t{width} * height * componentCount_;
  if (bytes > rowCapacity_) {
    auto* block = static_cast<uint8_t*>(qk_calloc(static_cast<int64_t>(bytes)));
    if (!block) return kJpegOutOfMemory;
    qk_free(rowBuffer_);
    rowBuffer_ = block;
    rowCapacity_ = bytes;
  }
  rowWidth_ = width;
  rowHeight_ = height;
  return kJpegDone;
}

const JpegRowConverter* JpegFrameDecoder::ActiveConverter() const {
  const JpegRowConverter* c = converter_;
  // Rows are converted in place and sized by componentCount_, so a converter is used only when its
  // source and target pixels both have that many bytes.
  if (!c || componentCount_ < 3 || c->sourceBytes != componentCount_ || c->targetBytes != componentCount_)
    return nullptr;
  return c;
}

// Sends the band's rows from nextRow_ on and can be called again after kJpegNeedOutput, going on
// at the exact byte. Rows that left earlier are skipped, because the loop starts at nextRow_.
HRESULT JpegFrameDecoder::EmitRowBuffer() {
  const uint64_t rowBytes = uint64_t{width_} * componentCount_;
  const uint64_t stride = uint64_t{rowWidth_} * componentCount_;
  // The last band is cut at the image's end: with height 100 and 16-row bands, the band at 96
  // sends 4 rows.
  const uint32_t end = rowTop_ + rowHeight_ < height_ ? rowTop_ + rowHeight_ : height_;
  const JpegRowConverter* converter = bandConverted_ ? nullptr : ActiveConverter();
  while (nextRow_ < end) {
    if (nextRow_ < rowTop_) return kJpegDone;  // rows above this band never arrived
    if (!output_ || !output_->data) return kJpegNeedOutput;
    const uint64_t room = output_->size - output_->position;
    uint8_t* row = rowBuffer_ + (nextRow_ - rowTop_) * stride;
    if (converter) {
      if (rowOffset_ == 0 && room >= rowBytes) {
        // Converted straight into the caller's buffer: no second pass over the row.
        converter->convert(row, output_->data + output_->position, width_);
        output_->position += rowBytes;
        ++nextRow_;
        continue;
      }
      // The row leaves in pieces: the rest of the band is converted where it is.
      for (uint32_t y = nextRow_ - rowTop_; y < rowHeight_; ++y) {
        uint8_t* r = rowBuffer_ + y * stride;
        converter->convert(r, r, rowWidth_);
      }
      // Records that the samples are already converted; without it the call that resumes this band
      // would convert them a second time.
      bandConverted_ = true;
      converter = nullptr;
    }
    // With 300-byte rows and room for 120, this copies 120 and asks for output; the next call
    // copies the other 180.
    uint64_t n = rowBytes - rowOffset_;
    if (n > room) n = room;
    std::memcpy(output_->data + output_->position, row + rowOffset_, n);
    output_->position += n;
    rowOffset_ += static_cast<uint32_t>(n);
    if (rowOffset_ < rowBytes) return kJpegNeedOutput;
    rowOffset_ = 0;
    ++nextRow_;
  }
  return kJpegDone;
}

// Block rows are made a group at a time, about 2 MB each: the system backs such blocks with large pages
// already zeroed, where row by row every row would be cleared and fault in 4 KB at a time.
uint32_t JpegFrameDecoder::RowsPerGroup(const JpegComponentState& comp) {
  // Rows of 512 blocks take 512 x 256 = 131072 bytes, so 16 of them make a group. The result is at
  // least 1 and depends only on sizes fixed by SetUpFrame, so allocation and release arrive at the
  // same groups.
  constexpr uint64_t kGroupBytes = uint64_t{2} << 20;
  const uint64_t rowBytes = uint64_t{comp.blocksPerRow} * 64 * sizeof(int32_t);
  const uint64_t group = rowBytes == 0 ? 1 : (kGroupBytes + rowBytes - 1) / rowBytes;
  return static_cast<uint32_t>(group < comp.blockRows ? group : comp.blockRows ? comp.blockRows : 1);
}

int32_t* JpegFrameDecoder::StoredBlock(uint32_t c, uint32_t bx, uint32_t by, HRESULT* hr) {
  JpegComponentState& comp = components_[c];
  // A block outside the store still has to be read from the data to keep the bit position right,
  // so it is decoded into scratch_.
  if (bx >= comp.blocksPerRow || by >= comp.blockRows) return scratch_;
  if (!comp.rows) {
    comp.rows = static_cast<int32_t**>(qk_calloc(int64_t{comp.blockRows} * sizeof(int32_t*)));
    if (!comp.rows) {
      *hr = kJpegOutOfMemory;
      return nullptr;
    }
  }
  if (!comp.rows[by]) {
    // With groups of 16, row 37 belongs to the group that starts at 32; if the component has 40
    // rows, that group holds 8. The memory comes zeroed, which matters because OutputPass
    // transforms blocks that no scan has filled.
    const uint32_t group = RowsPerGroup(comp), first = by - by % group;
    const uint32_t count = comp.blockRows - first < group ? comp.blockRows - first : group;
    const uint64_t rowValues = uint64_t{comp.blocksPerRow} * 64;
    auto* blocks = static_cast<int32_t*>(qk_calloc(static_cast<int64_t>(rowValues * count * sizeof(int32_t))));
    if (!blocks) {
      *hr = kJpegOutOfMemory;
      return nullptr;
    }
    for (uint32_t r = 0; r < count; ++r) comp.rows[first + r] = blocks + r * rowValues;
  }
  return comp.rows[by] + uint64_t{bx} * 64;
}

bool JpegFrameDecoder::BlockStored(uint32_t c, uint32_t by) const {
  const JpegComponentState& comp = components_[c];
  return comp.rows && by < comp.blockRows && comp.rows[by];
}

// Decodes, transforms and places one MCU. When it is skipped, or once a marker stops the data, the
// remaining blocks are transformed from zero coefficients, so the buffer does not keep samples of
// an earlier band there.
HRESULT JpegFrameDecoder::DecodeDirectMcu(JpegInputBuffer* in, bool skip) {
  HRESULT status = kJpegDone;
  bool stopped = skip;
  uint8_t samples[6 * 64];  // one block, or the whole MCU when it is placed in one pass
  const uint32_t stride = rowWidth_ * componentCount_;
  for (uint32_t i = 0; i < blockCount_; ++i) {
    const BlockRef& b = blocks_[i];
    JpegComponentState& comp = components_[b.component];
    int last = 0;
    if (!stopped) {
      const HRESULT hr = DecodeSequentialBlock(in, comp.dc, &comp.ac, &comp.predictor, coefficients_, &last);
      if (hr == kJpegNeedInput) {
        // The block may be partly filled and last is not relied on, so the whole range is cleared:
        // the retry expects zeros.
        ClearBlock(coefficients_, 63);
        return hr;
      }
      if (hr == kJpegMarkerInScan) {
        stopped = true;
        status = hr;
      } else if (hr == kJpegBadHuffmanCode && status == kJpegDone) {
        status = hr;
      }
    }
    uint8_t* out = wholeMcus_ ? samples + 64 * i : samples;
    InverseDct(coefficients_, last, comp.dequant, static_cast<int>(precision_), out);
    ClearBlock(coefficients_, last);
    if (wholeMcus_) continue;
    const uint32_t hf = hmax_ / comp.h, vf = vmax_ / comp.v;
    // With 16-pixel MCUs and mcuX_ 3, the second block of a component with h = 2 lands at 48 + 8 =
    // 56. A component with h = 1 lands at 48 and has its samples doubled across. y counts from the
    // top of the band, not of the image.
    const uint32_t x = mcuX_ * mcuWidth_ + b.bx * 8 * hf;
    const uint32_t y = b.by * 8 * vf;
    if (x >= rowWidth_ || y >= rowHeight_) continue;
    PlaceBlock(samples, rowBuffer_ + uint64_t{y} * stride + uint64_t{x} * componentCount_ + b.component, stride,
               componentCount_, static_cast<int>(hf), static_cast<int>(vf), rowWidth_ - x, rowHeight_ - y);
  }
  if (wholeMcus_) {
    uint8_t* target = rowBuffer_ + uint64_t{mcuX_} * mcuWidth_ * 3;
    // The colour conversion the rows would get on leaving, done while the samples are at hand.
    if (mcuX_ == 0) convertMcus_ = McuConversion();
    // The choice is made at the row's first MCU and kept to its end, so a converter changed midway
    // cannot leave a band half converted. DecodeScan passes it on through bandConverted_.
    if (convertMcus_ >= 0)
      PlaceMcuRgbAvx2(samples, static_cast<int>(hmax_), static_cast<int>(vmax_), target, stride, convertMcus_ == 1);
    else
      PlaceMcu3Avx2(samples, static_cast<int>(hmax_), static_cast<int>(vmax_), target, stride);
  }
  return status;
}

// Decodes one MCU into the coefficient stores. A skipped MCU leaves its blocks untouched, so they
// keep what earlier scans gave them.
HRESULT JpegFrameDecoder::DecodeBufferedMcu(JpegInputBuffer* in, bool skip) {
  if (skip) return kJpegDone;
  const int ss = scan_->ss, se = scan_->se, ah = scan_->ahal >> 4, al = scan_->ahal & 15;
  const bool acPass = progressive_ && ss != 0;
  HRESULT status = kJpegDone;
  for (uint32_t i = 0; i < blockCount_; ++i) {
    const BlockRef& b = blocks_[i];
    JpegComponentState& comp = components_[b.component];
    // Interleaved, MCU column 3 with h = 2 covers block columns 6 and 7; otherwise an MCU is one
    // block and its position is the block's own.
    const uint32_t bx = interleaved_ ? mcuX_ * comp.h + b.bx : mcuX_;
    const uint32_t by = interleaved_ ? mcuY_ * comp.v + b.by : mcuY_;
    int32_t* const row = comp.rows && by < comp.blockRows ? comp.rows[by] : nullptr;
    if (acPass && eobRun_ > 0 && !row) {
      --eobRun_;  // an untouched block has nothing to refine either
      continue;
    }
    HRESULT hr = kJpegDone;
    int32_t* block = row && bx < comp.blocksPerRow ? row + uint64_t{bx} * 64 : StoredBlock(b.component, bx, by, &hr);
    if (!block) return hr;
    if (!progressive_) {
      // A retry or a repeated scan may find old values here, and a sequential block has to start
      // from zero.
      std::memset(block, 0, 64 * sizeof(int32_t));
      hr = DecodeSequentialBlock(in, comp.dc, &comp.ac, &comp.predictor, block);
    } else if (ss == 0) {
      hr = ah == 0 ? DecodeDcFirst(in, comp.dc, &comp.predictor, al, block) : DecodeDcRefine(in, al, block);
    } else if (ah == 0) {
      hr = DecodeAcFirst(in, comp.ac, ss, se, al, &eobRun_, block);
    } else {
      uint8_t touched[64];
      int count = 0;
      hr = DecodeAcRefine(in, comp.ac, ss, se, al, &eobRun_, block, touched, &count);
      // Refinement reads bits differently for coefficients that are already non-zero, so those set
      // by an unfinished attempt must be zeroed before the retry. Their addresses are gathered
      // over the whole MCU.
      for (int k = 0; k < count && undoCount_ < kUndoCapacity; ++k) undo_[undoCount_++] = block + touched[k];
    }
    if (hr == kJpegNeedInput) return hr;
    if (hr == kJpegMarkerInScan) return hr;
    if (hr == kJpegBadHuffmanCode) status = hr;
  }
  return status;
}

// Makes an MCU all or nothing: reading position, predictors and end-of-band run are saved first
// and put back if it cannot be finished. A bad Huffman code is not undone; that MCU counts as
// decoded.
HRESULT JpegFrameDecoder::DecodeMcu(JpegInputBuffer* in) {
  const JpegInputBuffer::Mark mark = in->Save();
  int32_t predictors[4];
  for (uint32_t j = 0; j < scanComponents_; ++j) predictors[j] = components_[scanComponent_[j]].predictor;
  const uint32_t eobRun = eobRun_;
  undoCount_ = 0;
  const HRESULT hr = buffered_ ? DecodeBufferedMcu(in, false) : DecodeDirectMcu(in, false);
  if (hr == kJpegNeedInput || hr == kJpegOutOfMemory || hr == kJpegMarkerInScan) {
    // Back to where the MCU began: with more input it is decoded again; an MCU cut short by a
    // marker counts as not decoded, so that the marker's handling decides where decoding goes on.
    in->Restore(mark);
    for (uint32_t j = 0; j < scanComponents_; ++j) components_[scanComponent_[j]].predictor = predictors[j];
    eobRun_ = eobRun;
    for (uint32_t k = 0; k < undoCount_; ++k) *undo_[k] = 0;
    if (hr != kJpegMarkerInScan && !in->Stash()) return kJpegOutOfMemory;
  }
  return hr;
}

HRESULT JpegFrameDecoder::DecodeScan(JpegInputBuffer* in) {
  if (!scan_) return kJpegInvalidStructure;
  if (!haveFrame_) return kJpegInvalidArgument;
  for (;;) {
    // A full band leaves before anything else happens, since the next MCU would overwrite it.
    // rowTop_ moves only once the whole band is out, so a call after kJpegNeedOutput resumes here.
    if (rowPending_) {
      const HRESULT hr = EmitRowBuffer();
      if (hr != kJpegDone) return hr;
      rowPending_ = false;
      rowTop_ += mcuHeight_;
    }
    if (deferred_) {
      const HRESULT hr = deferred_;
      deferred_ = 0;
      return hr;
    }
    if (mcuY_ >= mcuRows_) return kJpegDone;
    HRESULT hr;
    if (skipMcus_ > 0) {
      hr = buffered_ ? DecodeBufferedMcu(in, true) : DecodeDirectMcu(in, true);
      // When the last lost MCU has passed, the interval that the marker began is counted from
      // zero.
      if (--skipMcus_ == 0) restartCount_ = 0;
    } else {
      // Tested after the end of the scan, so no restart marker is asked for behind the last MCU.
      if (restartInterval_ && restartCount_ >= restartInterval_) return kJpegRestartDue;
      if (buffered_ && progressive_ && !interleaved_ && scan_->ss != 0 && eobRun_ > 0 &&
          !BlockStored(blocks_[0].component, mcuY_)) {
        // An end-of-band run over blocks no data has reached: passed in one step, so that a run
        // announced in a few bytes costs no work per block.
        uint32_t n = mcuCols_ - mcuX_;
        // The step stops at the nearest of three limits: 10 MCUs left in the row, a run of 500 and
        // 4 left in the interval give 4. It must not cross the row's end, because the next block
        // row may hold data to refine.
        if (eobRun_ < n) n = eobRun_;
        if (restartInterval_ && restartInterval_ - restartCount_ < n) n = restartInterval_ - restartCount_;
        eobRun_ -= n;
        if (restartInterval_) restartCount_ += n;
        mcuX_ += n;
        if (mcuX_ == mcuCols_) {
          mcuX_ = 0;
          ++mcuY_;
        }
        continue;
      }
      // An MCU that ran out of input is tried again once the input has doubled or may hold a
      // marker, so that input fed a byte at a time costs linear work, not quadratic.
      const bool ffSeen = in->TakeFfSeen();
      if (retryAt_ && in->Available() < retryAt_ && !ffSeen) {
        if (!in->Stash()) return kJpegOutOfMemory;
        untried_ = true;
        return kJpegNeedInput;
      }
      untried_ = false;
      hr = DecodeMcu(in);
      // DecodeMcu has moved the position back to the MCU's start, so Available counts its bytes
      // too: 40 bytes that were too few set the next try at 80.
      retryAt_ = hr == kJpegNeedInput ? 2 * in->Available() : 0;
      if (hr != kJpegDone && hr != kJpegBadHuffmanCode) return hr;
      if (restartInterval_) ++restartCount_;
    }
    if (++mcuX_ == mcuCols_) {
      mcuX_ = 0;
      ++mcuY_;
      if (!buffered_) {
        bandConverted_ = wholeMcus_ && convertMcus_ >= 0;
        rowPending_ = true;
      }
    }
    // Damage is reported on a later turn of the loop, after a band completed by this MCU has been
    // sent.
    if (hr != kJpegDone) deferred_ = hr;
  }
}

bool JpegFrameDecoder::DropRetryWait() {
  const bool untried = untried_;
  retryAt_ = 0;
  untried_ = false;
  return untried;
}

// Compares the marker's number with the expected one modulo 8 and turns the difference into MCUs
// to pass over. With restartIndex_ 9 number 1 is expected: 3 gives d = 2, two intervals lost; 0
// gives 7 and is ignored; 5 gives 4 and is taken as the expected one.
bool JpegFrameDecoder::Restart(int n) {
  if (!restartInterval_) {
    ResetPredictors();
    return true;
  }
  uint32_t d = static_cast<uint32_t>(n - static_cast<int>(restartIndex_ & 7)) & 7;
  if (d >= 6) return false;  // a marker of an interval already passed (a repeated one, say)
  if (d >= 3) d = 0;         // too far ahead to trust: taken as the expected one
  // The rest of the current interval is lost along with the d whole ones: 7 of 10 MCUs done and d
  // = 1 give 3 + 10 = 13. This must come before ResetPredictors, which zeroes restartCount_.
  uint64_t skip = (restartCount_ < restartInterval_ ? restartInterval_ - restartCount_ : 0) +
                  uint64_t{d} * restartInterval_;
  const uint64_t done = uint64_t{mcuY_} * mcuCols_ + mcuX_;
  const uint64_t total = uint64_t{mcuRows_} * mcuCols_;
  // A skip past the end of the scan is cut to the MCUs that remain.
  if (skip > total - done) skip = total - done;
  restartIndex_ += d + 1;
  ResetPredictors();
  skipMcus_ = skip;
  return true;
}

// Rewinds the bands but not nextRow_, so rows that have already left are not sent again.
void JpegFrameDecoder::PrepareOutputPass() {
  passRow_ = 0;
  passPending_ = false;
}

HRESULT JpegFrameDecoder::OutputPass() {
  if (!haveFrame_ || !buffered_) return kJpegDone;
  const uint32_t bandHeight = 8 * vmax_;
  const uint32_t bands = CeilDiv(height_, bandHeight);
  // While a band waits in the row buffer it is left alone, because growing the buffer would lose
  // the band.
  if (!passPending_ && passRow_ < bands) {
    const HRESULT hr = EnsureRowBuffer(CeilDiv(width_, 8 * hmax_) * 8 * hmax_, bandHeight);
    if (hr != kJpegDone) return hr;
  }
  static const int32_t kZeroBlock[64] = {};
  uint8_t samples[64];
  const uint32_t stride = rowWidth_ * componentCount_;
  for (;;) {
    if (passPending_) {
      const HRESULT hr = EmitRowBuffer();
      if (hr != kJpegDone) return hr;
      passPending_ = false;
      ++passRow_;
    }
    if (passRow_ >= bands) return kJpegDone;
    rowTop_ = passRow_ * bandHeight;
    if (WholeMcuLayout()) {
      // A whole MCU at a time, converted as it is placed when the rows would be converted on leaving.
      const int convert = McuConversion();
      // A band of whole image rows goes straight to the caller's buffer when it has room for all of it.
      const uint64_t rowBytes = uint64_t{width_} * 3;
      // Writing straight out needs rows without padding, no half-sent row, a band wholly inside
      // the image, and no conversion left over. Width 1920 with 16-pixel MCUs has no padding; at
      // height 1080 the band at 1072 would reach 1088, so it goes through the buffer.
      const bool straight = rowWidth_ == width_ && rowOffset_ == 0 && nextRow_ == rowTop_ &&
                            rowTop_ + bandHeight <= height_ && output_ && output_->data &&
                            output_->size - output_->position >= rowBytes * bandHeight &&
                            (convert >= 0 || !ActiveConverter());
      uint8_t* const band = straight ? output_->data + output_->position : rowBuffer_;
      uint8_t mcu[6 * 64];
      for (uint32_t x = 0; x < rowWidth_; x += 8 * hmax_) {
        int i = 0;
        for (uint32_t c = 0; c < 3; ++c) {
          const JpegComponentState& comp = components_[c];
          for (uint32_t by = 0; by < comp.v; ++by) {
            const int32_t* blocks = comp.rows ? comp.rows[passRow_ * comp.v + by] : nullptr;
            for (uint32_t bx = 0; bx < comp.h; ++bx, ++i) {
              // At x = 32 with 16-pixel MCUs and h = 2, the block with bx = 1 is number 2 x 2 + 1
              // = 5, so its coefficients start at 320.
              const uint64_t at = (uint64_t{x} / (8 * hmax_) * comp.h + bx) * 64;
              InverseDct(blocks ? blocks + at : kZeroBlock, comp.dequant, static_cast<int>(precision_), mcu + 64 * i);
            }
          }
        }
        uint8_t* target = band + uint64_t{x} * 3;
        if (convert >= 0)
          PlaceMcuRgbAvx2(mcu, static_cast<int>(hmax_), static_cast<int>(vmax_), target, stride, convert == 1);
        else
          PlaceMcu3Avx2(mcu, static_cast<int>(hmax_), static_cast<int>(vmax_), target, stride);
      }
      // The samples are already in the caller's buffer, so the counters move on by a whole band
      // and EmitRowBuffer has nothing to send.
      if (straight) {
        output_->position += rowBytes * bandHeight;
        nextRow_ += bandHeight;
        ++passRow_;
        continue;
      }
      bandConverted_ = convert >= 0;
      passPending_ = true;
      continue;
    }
    for (uint32_t c = 0; c < componentCount_; ++c) {
      const JpegComponentState& comp = components_[c];
      const uint32_t hf = hmax_ / comp.h, vf = vmax_ / comp.v;
      for (uint32_t by = 0; by < comp.v; ++by) {
        const uint32_t row = passRow_ * comp.v + by;
        if (row >= comp.blockRows) break;
        const int32_t* blocks = comp.rows ? comp.rows[row] : nullptr;
        const uint32_t y = by * 8 * vf;
        for (uint32_t bx = 0; bx < comp.blocksPerRow; ++bx) {
          const uint32_t x = bx * 8 * hf;
          // Padding blocks that start right of the image are not transformed: at width 100 the
          // fourteenth 8-pixel block would start at 104.
          if (x >= width_ || x >= rowWidth_) break;
          InverseDct(blocks ? blocks + uint64_t{bx} * 64 : kZeroBlock, comp.dequant, static_cast<int>(precision_),
                     samples);
          PlaceBlock(samples, rowBuffer_ + uint64_t{y} * stride + uint64_t{x} * componentCount_ + c, stride,
                     componentCount_, static_cast<int>(hf), static_cast<int>(vf), rowWidth_ - x, rowHeight_ - y);
        }
      }
    }
    // These samples are placed unconverted, so EmitRowBuffer applies any active converter as the
    // rows leave.
    bandConverted_ = false;
    passPending_ = true;
  }
}

}  // namespace qk::codecs
