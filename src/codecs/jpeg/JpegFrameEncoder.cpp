/*
 * Turns interleaved 8-bit rows into the entropy-coded data of a sequential JPEG scan. TakeSegment
 * must see a frame header, then the tables, then a scan header, because StartScan resolves the
 * scan against whatever is stored by then. EncodeScan alternates between two phases, filling a
 * band one MCU high through CloseRow and emptying it through EncodeBand. Both phases keep their
 * position in members, so a call that stops for input or output is continued by the next one.
 * Planes are held at full resolution, and subsampling happens when a block is fetched.
 */
#include "codecs/jpeg/JpegFrameEncoder.h"

#include <cstring>
#include <new>

#include "codecs/jpeg/JpegStatus.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {
namespace {

// With factors limited to 1 to 4, the one whole ratio this turns away is 3.
bool FetchableRatio(uint32_t r) { return r == 1 || r == 2 || r == 4; }

}  // namespace

JpegFrameEncoder::~JpegFrameEncoder() { Reset(); }

void JpegFrameEncoder::ReleaseComponents() {
  // The encoders were built by placement new in qk_calloc memory, so they go back through qk_free
  // and no destructor runs.
  for (uint32_t i = 0; i < componentCount_; ++i) qk_free(components_[i].encoder);
  qk_free(components_);
  components_ = nullptr;
  componentCount_ = 0;
}

void JpegFrameEncoder::Reset() {
  ReleaseComponents();
  qk_free(band_);
  band_ = nullptr;
  bandCapacity_ = 0;
  width_ = height_ = 0;
  hmax_ = vmax_ = 1;
  // These point into segments the caller owns, so they are dropped and not freed.
  for (int i = 0; i < 4; ++i) quant_[i] = dcTables_[i] = acTables_[i] = nullptr;
  scanReady_ = false;
  source_ = nullptr;
  sourceLeft_ = 0;
}

void JpegFrameEncoder::SetWriter(JpegSegmentWriter* writer) {
  writer_ = writer;
  // Encoders exist just for components that some scan has selected; the others receive the writer
  // when StartScan creates them.
  for (uint32_t i = 0; i < componentCount_; ++i) {
    if (JpegComponentEncoder* e = components_[i].encoder) e->writer = e->dc.writer = e->ac.writer = writer;
  }
}

HRESULT JpegFrameEncoder::TakeSegment(const JpegSegment* segment) {
  if (!segment) return kJpegInvalidArgument;
  switch (segment->marker) {
    case 0xC0:
    case 0xC1: {
      const auto* frame = static_cast<const JpegFrameHeader*>(segment);
      if (!frame->IsValid() || frame->precision != 8 || frame->componentCount > 4) return kJpegInvalidStructure;
      uint32_t hmax = 1, vmax = 1;
      for (uint32_t i = 0; i < frame->componentCount; ++i) {
        const uint32_t h = frame->components[i].sampling >> 4, v = frame->components[i].sampling & 15;
        if (h < 1 || h > 4 || v < 1 || v > 4) return kJpegInvalidStructure;
        hmax = h > hmax ? h : hmax;
        vmax = v > vmax ? v : vmax;
      }
      // Sample ratios the block fetch cannot average over.
      for (uint32_t i = 0; i < frame->componentCount; ++i) {
        const uint32_t h = frame->components[i].sampling >> 4, v = frame->components[i].sampling & 15;
        // With luma 2x2 and chroma 1x1 the ratios are 1 and 2, which pass. Factors 3 and 2 in one
        // frame fail, since 3 % 2 is not 0.
        if (hmax % h || vmax % v || !FetchableRatio(hmax / h) || !FetchableRatio(vmax / v)) return kJpegInvalidStructure;
      }
      // All checks come before this point, so a refused header leaves the previous frame and its
      // scan usable.
      ReleaseComponents();
      scanReady_ = false;
      // Component's member initialisers do not run here; the null encoder that StartScan tests for
      // comes from the zeroed memory.
      components_ = static_cast<Component*>(qk_calloc(int64_t{sizeof(Component)} * frame->componentCount));
      if (!components_) return kJpegOutOfMemory;
      componentCount_ = frame->componentCount;
      for (uint32_t i = 0; i < componentCount_; ++i) {
        Component& c = components_[i];
        c.id = frame->components[i].id;
        c.tq = frame->components[i].tq;
        c.h = static_cast<uint8_t>(frame->components[i].sampling >> 4);
        c.v = static_cast<uint8_t>(frame->components[i].sampling & 15);
      }
      width_ = frame->width;
      height_ = frame->height;
      hmax_ = hmax;
      vmax_ = vmax;
      scanReady_ = false;
      return kJpegDone;
    }
    case kDht: {
      const auto* dht = static_cast<const JpegHuffmanTableSegment*>(segment);
      for (uint32_t i = 0; i < dht->complete; ++i) {
        const uint8_t* record = dht->tables[i];
        const uint32_t slot = record[0] & 15;
        // The low four bits choose the slot and a nonzero high half means AC, so 0x11 goes to AC
        // slot 1. A later record for the same slot replaces the earlier one.
        if (slot > 3) return kJpegInvalidStructure;
        ((record[0] >> 4) ? acTables_ : dcTables_)[slot] = record;
      }
      return kJpegDone;
    }
    case kDqt: {
      const auto* dqt = static_cast<const JpegQuantTableSegment*>(segment);
      for (uint32_t i = 0; i < dqt->complete; ++i) {
        const uint8_t* record = dqt->tables[i];
        if ((record[0] & 15) > 3) return kJpegInvalidStructure;
        // Storing the pointer does not affect a scan already prepared, because StartScan converts
        // the table into the component's own quant array.
        quant_[record[0] & 15] = record;
      }
      return kJpegDone;
    }
    case kSos:
      return StartScan(static_cast<const JpegScanHeader*>(segment));
    default:
      return kJpegDone;
  }
}

HRESULT JpegFrameEncoder::StartScan(const JpegScanHeader* scan) {
  // Cleared first, so that after any failure below EncodeScan refuses to run on half-prepared
  // state.
  scanReady_ = false;
  // Only a scan covering coefficients 0 to 63 in one go, without successive approximation, is
  // accepted.
  if (!components_ || !scan->IsValid() || scan->ss != 0 || scan->se != 63 || scan->ahal != 0)
    return kJpegInvalidStructure;
  uint32_t selected[4];
  for (uint32_t j = 0; j < scan->componentCount; ++j) {
    uint32_t c = 0;
    while (c < componentCount_ && components_[c].id != scan->selectors[j].id) ++c;
    const uint8_t td = scan->selectors[j].tables >> 4, ta = scan->selectors[j].tables & 15;
    // The test for an unknown id must stay first, as c is then one past the end of components_.
    if (c == componentCount_ || td > 3 || ta > 3 || components_[c].tq > 3 || !dcTables_[td])
      return kJpegInvalidStructure;
    selected[j] = c;
  }
  // MCU geometry (T.81 A.2): a scan of one component codes its blocks one by one, and then only a
  // component at full resolution has the image's own block grid.
  blockCount_ = 0;
  if (scan->componentCount == 1) {
    const Component& c = components_[selected[0]];
    if (c.h != hmax_ || c.v != vmax_) return kJpegInvalidStructure;
    mcuWidth_ = mcuHeight_ = 8;
    blocks_[blockCount_++] = {static_cast<uint8_t>(selected[0]), 0, 0, 1, 1};
  } else {
    mcuWidth_ = 8 * hmax_;
    mcuHeight_ = 8 * vmax_;
    for (uint32_t j = 0; j < scan->componentCount; ++j) {
      const Component& c = components_[selected[j]];
      const uint8_t hf = static_cast<uint8_t>(hmax_ / c.h), vf = static_cast<uint8_t>(vmax_ / c.v);
      // For 4:2:0, luma 2x2 gives blocks at (0,0), (8,0), (0,8) and (8,8) with factors 1. Each 1x1
      // chroma gives one block at (0,0) with factors 2, spanning 16x16 samples, so the MCU has 6
      // blocks.
      for (uint32_t k = 0; k < uint32_t{c.h} * c.v; ++k) {
        if (blockCount_ == 10) return kJpegInvalidStructure;  // T.81 B.2.3: at most 10 blocks per MCU
        blocks_[blockCount_++] = {static_cast<uint8_t>(selected[j]), (k % c.h) * 8 * hf, (k / c.h) * 8 * vf, hf, vf};
      }
    }
  }
  for (uint32_t j = 0; j < scan->componentCount; ++j) {
    Component& c = components_[selected[j]];
    // An encoder is kept for later scans of the frame; its step and DC prediction must therefore
    // restart at zero here.
    if (!c.encoder) {
      void* memory = qk_calloc(sizeof(JpegComponentEncoder));
      if (!memory) return kJpegOutOfMemory;
      c.encoder = new (memory) JpegComponentEncoder();
    }
    JpegComponentEncoder& e = *c.encoder;
    e.step = 0;
    e.previousDc = 0;
    e.writer = e.dc.writer = e.ac.writer = writer_;
    e.dc.Build(dcTables_[scan->selectors[j].tables >> 4]);
    e.ac.Build(acTables_[scan->selectors[j].tables & 15]);
    BuildQuantEncodeTable(quant_[c.tq], c.quant);
  }
  // Rounds up to whole MCUs: width 17 with 16-pixel MCUs gives 2 columns and a stride of 32.
  mcuCols_ = (width_ + mcuWidth_ - 1) / mcuWidth_;
  planeStride_ = mcuCols_ * mcuWidth_;
  planeSize_ = uint64_t{planeStride_} * mcuHeight_;
  const uint64_t need = planeSize_ * componentCount_ + uint64_t{width_} * componentCount_;
  // The buffer only grows, and its old contents need not be copied because a scan starts with an
  // empty band.
  if (need > bandCapacity_) {
    qk_free(band_);
    band_ = static_cast<uint8_t*>(qk_malloc(static_cast<int64_t>(need)));
    bandCapacity_ = band_ ? need : 0;
    if (!band_) return kJpegOutOfMemory;
  }
  // Recomputed even when the buffer is reused, since the size of the planes before it may have
  // changed.
  gather_ = band_ + planeSize_ * componentCount_;
  // Every scan reads the image again from its first row, with all the frame's components
  // interleaved, including those the scan does not select.
  imageRow_ = bandRow_ = 0;
  rowFill_ = 0;
  mcuX_ = block_ = 0;
  blockReady_ = encoding_ = finished_ = false;
  scanReady_ = true;
  return kJpegDone;
}

// Replaces the current source without copying it, so bytes not yet consumed are lost. After
// kJpegNeedOutput there may still be some; after kJpegNeedInput there are none.
void JpegFrameEncoder::SetSource(const uint8_t* data, uint64_t size) {
  source_ = data;
  sourceLeft_ = data ? size : 0;
}

// A complete image row into the planes, its last pixel repeated to the band's right edge.
void JpegFrameEncoder::CloseRow(const uint8_t* row) {
  const uint32_t n = componentCount_;
  uint8_t* plane = band_ + uint64_t{bandRow_} * planeStride_;
  if (n == 1) {
    std::memcpy(plane, row, width_);
  } else if (n == 3) {
    SplitRow3(row, width_, plane, plane + planeSize_, plane + 2 * planeSize_);
  } else {
    for (uint32_t c = 0; c < n; ++c)
      for (uint32_t x = 0; x < width_; ++x) plane[c * planeSize_ + x] = row[uint64_t{x} * n + c];
  }
  // Width 17 and stride 32 give 15 copies of the last sample. This loop moves plane itself, so it
  // has to follow the split, which needs the first plane's address.
  for (uint32_t c = 0; c < n; ++c, plane += planeSize_)
    std::memset(plane + width_, plane[width_ - 1], planeStride_ - width_);
  ++bandRow_;
  ++imageRow_;
  rowFill_ = 0;
}

HRESULT JpegFrameEncoder::EncodeScan() {
  if (!scanReady_ || !writer_) return kJpegEncoderFailed;
  const uint64_t rowBytes = uint64_t{width_} * componentCount_;
  for (;;) {
    if (finished_) return kJpegDone;
    if (!encoding_) {
      while (bandRow_ < mcuHeight_ && imageRow_ < height_) {
        // A row already begun in gather_ must be finished there, hence the rowFill_ test. With
        // 51-byte rows, a 120-byte source yields two direct rows and leaves 18 bytes gathered; the
        // next source supplies the other 33.
        if (rowFill_ == 0 && sourceLeft_ >= rowBytes) {
          // A whole row in the source is split from there.
          const uint8_t* row = source_;
          source_ += rowBytes;
          sourceLeft_ -= rowBytes;
          CloseRow(row);
          continue;
        }
        const uint64_t n = rowBytes - rowFill_ < sourceLeft_ ? rowBytes - rowFill_ : sourceLeft_;
        // The guard keeps memcpy from being given a null source when no input is set.
        if (n) std::memcpy(gather_ + rowFill_, source_, static_cast<size_t>(n));
        rowFill_ += n;
        source_ += n;
        sourceLeft_ -= n;
        if (rowFill_ < rowBytes) return kJpegNeedInput;
        CloseRow(gather_);
      }
      // Below the image's last row, that row again.
      for (; bandRow_ < mcuHeight_; ++bandRow_) {
        for (uint32_t c = 0; c < componentCount_; ++c) {
          uint8_t* row = band_ + c * planeSize_ + uint64_t{bandRow_} * planeStride_;
          std::memcpy(row, row - planeStride_, planeStride_);
        }
      }
      encoding_ = true;
      mcuX_ = block_ = 0;
    }
    const HRESULT hr = EncodeBand();
    // encoding_ stays set on this return, so the next call skips the filling phase and goes on
    // with the same band.
    if (hr != kJpegDone) return hr;
    encoding_ = false;
    bandRow_ = 0;
    if (imageRow_ >= height_) {
      // The last partial byte is flushed once, after the final band; finished_ then makes further
      // calls return kJpegDone until another scan is prepared.
      writer_->FlushBits();
      if (writer_->Failed()) return kJpegOutOfMemory;
      finished_ = true;
    }
  }
}

HRESULT JpegFrameEncoder::EncodeBand() {
  uint8_t samples[64];
  // Neither loop initialises its counter, which lets a repeated call resume at the saved MCU and
  // block.
  for (; mcuX_ < mcuCols_; ++mcuX_, block_ = 0) {
    for (; block_ < blockCount_; ++block_) {
      const BlockRef& b = blocks_[block_];
      Component& c = components_[b.component];
      JpegComponentEncoder& e = *c.encoder;
      // When EncodeBlock stopped partway, the coefficients are still in e.block and must not be
      // computed again over it.
      if (!blockReady_) {
        const uint8_t* origin =
            band_ + b.component * planeSize_ + uint64_t{b.y} * planeStride_ + uint64_t{mcuX_} * mcuWidth_ + b.x;
        FetchBlock(origin, planeStride_, 1, b.hf, b.vf, samples);
        ForwardDct(samples, c.quant, e.block);
        blockReady_ = true;
      }
      const HRESULT hr = e.EncodeBlock();
      if (hr != kJpegDone) return hr;
      blockReady_ = false;
      // The block is complete but the return bypasses the loop increments, so the position is
      // advanced by hand; otherwise this block would be coded twice. After the band's last block,
      // the next call finds mcuX_ equal to mcuCols_ and returns kJpegDone at once.
      if (writer_->full) {
        ++block_;
        if (block_ == blockCount_) {
          ++mcuX_;
          block_ = 0;
        }
        return kJpegNeedOutput;
      }
    }
  }
  return kJpegDone;
}

}  // namespace qk::codecs
