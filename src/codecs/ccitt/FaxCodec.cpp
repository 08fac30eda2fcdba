// Decoder: the input is taken into a 64-bit window so that codes are found by one lookup of the next 13
// bits; a code is taken only when all its bits are there, and the bits of a code cut by the end of an
// input buffer stay in the window until the next buffer comes. Rows are kept as their changing
// elements, which serve both the rendering and the next row's two-dimensional reference.
// Encoder: a row is gathered from the bitmap, coded whole into a row buffer and then handed out.
#include "codecs/ccitt/FaxCodec.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "codecs/ccitt/FaxTables.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {
namespace {

constexpr uint32_t kAlignMask = kFaxAlign8 | kFaxAlign16 | kFaxAlign32;
constexpr uint32_t kRowPadMask = kFaxRowPad8 | kFaxRowPad16 | kFaxRowPad32;
constexpr uint32_t kEolBits = 12;
constexpr uint32_t kRtcEols = 6;      // T.4 return to control
constexpr uint32_t kEofbEols = 2;     // T.6 end of facsimile block
constexpr uint32_t kG3EndEols = 5;    // the decoder stops at the fifth EOL in a row
constexpr uint32_t kZeroRunCap = 1u << 30;
constexpr int kKeepDecoding = -3;

uint32_t AlignBits(uint32_t mode) {
  if (mode & kFaxAlign32) return 32;
  if (mode & kFaxAlign16) return 16;
  if (mode & kFaxAlign8) return 8;
  return 0;
}

// Bits from `position` to the next multiple of `unit` (a power of two).
uint32_t BitsToBoundary(uint64_t position, uint32_t unit) {
  return static_cast<uint32_t>((unit - (position & (unit - 1))) & (unit - 1));
}

// Sets bits [from, to) of a row to `value`.
void SetBitRange(uint8_t* row, uint64_t from, uint64_t to, bool value) {
  if (from >= to) return;
  uint64_t firstByte = from >> 3;
  uint64_t lastByte = (to - 1) >> 3;
  uint8_t headMask = static_cast<uint8_t>(0xFF >> (from & 7));
  uint8_t tailMask = static_cast<uint8_t>(0xFF << (7 - ((to - 1) & 7)));
  if (firstByte == lastByte) {
    uint8_t mask = headMask & tailMask;
    row[firstByte] = value ? (row[firstByte] | mask) : (row[firstByte] & ~mask);
    return;
  }
  row[firstByte] = value ? (row[firstByte] | headMask) : (row[firstByte] & ~headMask);
  if (lastByte > firstByte + 1) std::memset(row + firstByte + 1, value ? 0xFF : 0x00, lastByte - firstByte - 1);
  row[lastByte] = value ? (row[lastByte] | tailMask) : (row[lastByte] & ~tailMask);
}

}  // namespace

FaxCodec::FaxCodec() = default;

FaxCodec::~FaxCodec() { qk_free(rowBuf_); }

HRESULT FaxCodec::SetSize(uint32_t columns, uint32_t rows) {
  if (columns == 0 || columns > kFaxMaxColumns) return kFaxInvalidArgument;
  columns_ = columns;
  rows_ = rows;
  rowsDone_ = 0;
  rowBytes_ = (columns + 7) / 8;
  if (mode & kFaxRowPad32)
    rowBytes_ = (rowBytes_ + 3) & ~3u;
  else if (mode & kFaxRowPad16)
    rowBytes_ = (rowBytes_ + 1) & ~1u;
  return kFaxOk;
}

uint32_t FaxCodec::ImageRowBits() const {
  uint32_t bits = columns_;
  if (mode & kFaxRowPad32) return (bits + 31) & ~31u;
  if (mode & kFaxRowPad16) return (bits + 15) & ~15u;
  if (mode & kFaxRowPad8) return (bits + 7) & ~7u;
  return bits;
}

// The row buffer (of at least rowBufBytes) and the two run lists: all the memory a codec uses.
bool FaxCodec::Allocate(uint32_t rowBufBytes) {
  if (rowBufBytes > rowBufBytes_) {
    qk_free(rowBuf_);
    rowBufBytes_ = 0;
    rowBuf_ = static_cast<uint8_t*>(qk_malloc(rowBufBytes));
    if (!rowBuf_) return false;
    rowBufBytes_ = rowBufBytes;
  }
  cur_.count = 0;
  ref_.count = 0;
  // A row has at most `columns` changes; the reference keeps two end marks after them.
  return cur_.Reserve(columns_ + 2) && ref_.Reserve(columns_ + 2);
}

// ---------------------------------------------------------------------------------------------------
// Decoder

HRESULT FaxCodec::ResetDecoder() {
  if (columns_ == 0) return kFaxInvalidArgument;
  SetSize(columns_, rows_);
  if (!Allocate(ImageRowBits() / 8 + 4)) return kFaxOutOfMemory;
  whiteLookup_ = WhiteRunLookup();
  blackLookup_ = BlackRunLookup();
  modeLookup_ = ModeLookup();
  ref_.items[0] = columns_;  // the imaginary all-white row above the first
  ref_.items[1] = columns_;
  phase_ = DecodePhase::kRowStart;
  firstRow_ = true;
  tagPending_ = haveTag_ = seekEol_ = eolEnded_ = false;
  eolCount_ = zeroRun_ = pendingSkip_ = 0;
  win_ = 0;
  winBits_ = fromCurrent_ = 0;
  consumed_ = 0;
  StartRow();
  return kFaxOk;
}

void FaxCodec::Fill() {
  if (winBits_ <= 56 && in.bitOffset == 0 && in.size - in.bytePos >= 8) {
    // The usual case: as many whole bytes as fit, from one 8-byte load.
    uint64_t v;
    std::memcpy(&v, in.buffer + in.bytePos, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    uint32_t take = (64 - winBits_) / 8 * 8;
    uint64_t keep = take + winBits_ == 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> (winBits_ + take));
    win_ |= (v >> winBits_) & keep;
    winBits_ += take;
    fromCurrent_ += take;
    in.bytePos += take / 8;
    return;
  }
  while (winBits_ <= 56 && in.bytePos < in.size) {
    uint32_t avail = 8 - in.bitOffset;
    uint64_t byte = static_cast<uint8_t>(in.buffer[in.bytePos] << in.bitOffset);
    win_ |= byte << (56 - winBits_);
    winBits_ += avail;
    fromCurrent_ += avail;
    in.bitOffset = 0;
    ++in.bytePos;
  }
}

void FaxCodec::Consume(uint32_t n) {
  win_ = n >= 64 ? 0 : win_ << n;
  winBits_ -= n;
  consumed_ += n;
}

// Hands the window bits that came from the current input buffer back to it, so that its position
// tells where decoding stopped.
void FaxCodec::GiveBack() {
  uint32_t k = std::min(winBits_, fromCurrent_);
  uint64_t position = in.BitsUsed() - k;
  in.bytePos = static_cast<uint32_t>(position >> 3);
  in.bitOffset = static_cast<uint32_t>(position & 7);
  winBits_ -= k;
  win_ = winBits_ == 0 ? 0 : win_ & (~uint64_t{0} << (64 - winBits_));
  fromCurrent_ = 0;
}

// Reads a run of zero bits and the 1 bit after it. An EOL when at least minZeros zeros came; otherwise
// the zeros are dropped (and with dropOthers so is the 1, as when searching for the next EOL).
FaxCodec::Zeros FaxCodec::ScanZeros(uint32_t minZeros, bool dropOthers) {
  for (;;) {
    Fill();
    if (winBits_ == 0) return Zeros::kNeedInput;
    uint32_t z = std::min<uint32_t>(std::countl_zero(win_), winBits_);
    if (z == winBits_) {
      zeroRun_ = std::min(zeroRun_ + z, kZeroRunCap);
      Consume(z);
      continue;
    }
    zeroRun_ = std::min(zeroRun_ + z, kZeroRunCap);
    Consume(z);
    bool eol = zeroRun_ >= minZeros;
    zeroRun_ = 0;
    if (eol) {
      Consume(1);
      return Zeros::kEol;
    }
    if (dropOthers) {
      Consume(1);
      continue;
    }
    return Zeros::kDropped;
  }
}

bool FaxCodec::OnEol() {
  // An EOL at the very start of two-dimensional data: from here on rows are found by their EOLs.
  if (firstRow_ && (mode & kFaxTwoD) && (mode & kFaxNoEolYet)) mode &= ~kFaxNoEolYet;
  ++eolCount_;
  if (eolCount_ >= ((mode & kFaxGroup3) ? kG3EndEols : kEofbEols)) return true;
  // Every EOL of mixed data is followed by its tag bit, those of the closing sequence included.
  if (Mixed()) tagPending_ = true;
  return false;
}

void FaxCodec::StartRow() {
  cur_.count = 0;
  refIndex_ = 0;
  a0_ = -1;
  white_ = true;
  runAcc_ = 0;
  horizontal_ = false;
  horizontalLeft_ = 0;
  rowIs1D_ = !(mode & kFaxTwoD);
}

bool FaxCodec::AddChange(uint32_t position) {
  uint32_t last = cur_.count ? cur_[cur_.count - 1] : 0;
  if (cur_.count && position < last) position = last;
  if (position >= columns_) return false;
  if (cur_.count && position == last) {
    --cur_.count;  // a run of no pixels: the two changes cancel
  } else {
    cur_.items[cur_.count++] = position;  // room reserved: at most `columns` changes
  }
  return true;
}

// b1: the first change of the reference row right of a0 (at or right of 0 before the first pixel) to
// the colour opposite a0's; b2 the change after it. The end marks stand in for missing ones.
void FaxCodec::FindB1B2(uint32_t* b1, uint32_t* b2) {
  const uint32_t* r = ref_.items;
  while (refIndex_ > 0 && static_cast<int64_t>(r[refIndex_ - 1]) > a0_) --refIndex_;
  while (static_cast<int64_t>(r[refIndex_]) <= a0_ && r[refIndex_] < columns_) ++refIndex_;
  // Changes at even indices turn to black; b1 must turn to the colour opposite the current one.
  if ((refIndex_ & 1) != (white_ ? 0u : 1u) && r[refIndex_] < columns_) ++refIndex_;
  *b1 = r[refIndex_];
  *b2 = *b1 < columns_ ? r[refIndex_ + 1] : columns_;
}

int FaxCodec::DecodeStep() {
  fromCurrent_ = 0;
  int result = kFaxNeedInput;
  for (;;) {
    switch (phase_) {
      case DecodePhase::kEnded:
        result = kFaxEndOfData;
        break;
      case DecodePhase::kRowStart:
        result = DecodeRowStart();
        if (result < 0) continue;
        break;
      case DecodePhase::kRowData:
        result = DecodeRowData();
        if (result < 0) continue;
        break;
      case DecodePhase::kOutput:
        if (!CopyRowOut()) {
          result = kFaxOutputFull;
          break;
        }
        pendingSkip_ = 0;
        if ((mode & kFaxNoEolYet) && (mode & kAlignMask)) {
          uint64_t position = consumed_ + ((mode & (kFaxEndOfLine | kFaxAlignEolEnd)) ? kEolBits : 0);
          pendingSkip_ = BitsToBoundary(position, AlignBits(mode));
        }
        phase_ = DecodePhase::kAlign;
        continue;
      case DecodePhase::kAlign:
        while (pendingSkip_) {
          Fill();
          if (winBits_ == 0) return kFaxNeedInput;
          uint32_t n = std::min(pendingSkip_, winBits_);
          Consume(n);
          pendingSkip_ -= n;
        }
        phase_ = DecodePhase::kRowStart;
        if (mode & kFaxRowMode) {
          result = kFaxRowDone;
          break;
        }
        if (out.bytePos >= out.size) {
          result = kFaxOutputFull;
          break;
        }
        continue;
    }
    break;
  }
  if (result != kFaxNeedInput) GiveBack();
  return result;
}

int FaxCodec::DecodeAll(bool byteAlign) {
  int result;
  while ((result = DecodeStep()) == kFaxRowDone) {
  }
  if (result == kFaxEndOfData && byteAlign && in.bitOffset != 0 && in.bytePos < in.size) {
    in.bitOffset = 0;
    ++in.bytePos;
  }
  return result;
}

// Before a row: the EOL search of EOL-framed data, EOLs (which may end the data) and the tag bit of
// mixed data. Answers -1 when the row's codes come next.
int FaxCodec::DecodeRowStart() {
  if (seekEol_) {
    Zeros z = ScanZeros(11, true);
    if (z == Zeros::kNeedInput) return kFaxNeedInput;
    seekEol_ = false;
    if (OnEol()) {
      phase_ = DecodePhase::kEnded;
      return kFaxEndOfData;
    }
  }
  for (;;) {
    if (tagPending_) {
      Fill();
      if (winBits_ == 0) return kFaxNeedInput;
      rowIs1D_ = Peek(1) != 0;
      Consume(1);
      tagPending_ = false;
      haveTag_ = true;
    }
    Fill();
    if (zeroRun_ == 0 && winBits_ < 8 && (winBits_ == 0 || Peek(winBits_) == 0)) return kFaxNeedInput;
    if (zeroRun_ == 0 && Peek(8) != 0) break;
    Zeros z = ScanZeros(11, false);
    if (z == Zeros::kNeedInput) return kFaxNeedInput;
    if (z == Zeros::kEol && OnEol()) {
      phase_ = DecodePhase::kEnded;
      return kFaxEndOfData;
    }
  }
  if (Mixed()) {
    if (!haveTag_) {
      Fill();
      if (winBits_ == 0) return kFaxNeedInput;
      rowIs1D_ = Peek(1) != 0;
      Consume(1);
    }
  } else {
    rowIs1D_ = !(mode & kFaxTwoD);
  }
  haveTag_ = false;
  phase_ = DecodePhase::kRowData;
  return -1;
}

// An EOL inside a row: before any pixel it only separated rows; otherwise the row ends in the colour
// of the run in progress. `ended` tells whether the data ended. Answers whether the row is complete.
bool FaxCodec::EolInRow(bool* ended) {
  *ended = OnEol();
  if (*ended) return false;
  eolEnded_ = true;
  bool rowIs1D = rowIs1D_;
  if (a0_ <= 0 && cur_.count == 0 && !horizontal_ && runAcc_ == 0) {
    StartRow();
    rowIs1D_ = rowIs1D;
    eolEnded_ = false;
    phase_ = DecodePhase::kRowStart;
    return false;
  }
  return true;
}

int FaxCodec::DecodeRowData() {
  int result = rowIs1D_ ? DecodeRow1D() : DecodeRow2D();
  if (result != -2) return result;
  // The row is complete. Once rows are found by their EOLs, whatever follows a row up to the next EOL
  // is skipped.
  seekEol_ = !(mode & kFaxNoEolYet) && !eolEnded_;
  eolEnded_ = false;
  firstRow_ = false;
  eolCount_ = 0;
  RenderRow();
  ref_.Swap(cur_);
  ref_.items[ref_.count] = columns_;
  ref_.items[ref_.count + 1] = columns_;
  StartRow();
  phase_ = DecodePhase::kOutput;
  return -1;
}

// Reads one run code of the colour runWhite_; answers false for more input. `done` is set when a
// terminating code completed the run (its length is then in runAcc_).
bool FaxCodec::ReadRun(bool white, bool* done) {
  *done = false;
  const FaxCodeEntry& e = (white ? whiteLookup_ : blackLookup_)[Peek(kFaxLookupBits)];
  if (e.length > winBits_) return false;
  Consume(e.length);
  if (e.kind == FaxCodeKind::kMakeUp) {
    runAcc_ += static_cast<uint32_t>(e.value);
  } else if (e.kind == FaxCodeKind::kTerminating) {
    runAcc_ += static_cast<uint32_t>(e.value);
    *done = true;
  }
  // An invalid code is dropped.
  return true;
}

// Zero bits inside a row: an EOL, which completes or restarts the row or ends the data, or damage that
// is dropped (kKeepDecoding).
int FaxCodec::ZerosInRow(uint32_t minZeros) {
  Zeros z = ScanZeros(minZeros, false);
  if (z == Zeros::kNeedInput) return kFaxNeedInput;
  if (z == Zeros::kDropped) return kKeepDecoding;
  bool ended;
  bool complete = EolInRow(&ended);
  if (ended) {
    phase_ = DecodePhase::kEnded;
    return kFaxEndOfData;
  }
  return complete ? -2 : -1;
}

// Row codes: answer -2 when the row is complete, -1 to go on in another phase, else a step result.
int FaxCodec::DecodeRow1D() {
  if (a0_ < 0) a0_ = 0;
  for (;;) {
    Fill();
    if (winBits_ == 0) return kFaxNeedInput;
    if (zeroRun_ > 0 || (winBits_ >= 8 && Peek(8) == 0)) {
      int result = ZerosInRow(11);
      if (result != kKeepDecoding) return result;
      continue;
    }
    bool done;
    if (!ReadRun(white_, &done)) return kFaxNeedInput;
    eolCount_ = 0;
    if (!done) continue;
    uint64_t end = std::min<uint64_t>(uint64_t{static_cast<uint32_t>(a0_)} + runAcc_, columns_);
    runAcc_ = 0;
    AddChange(static_cast<uint32_t>(end));
    a0_ = static_cast<int32_t>(end);
    white_ = !white_;
    if (end >= columns_) return -2;
  }
}

// The common case of two-dimensional rows, with the state in locals: plenty of input in a byte-aligned
// buffer, mode codes and horizontal runs only. Anything else (EOLs, damage, the end of the buffer) is
// handed to the general loop with the state written back. Answers -2 when the row is complete.
int FaxCodec::DecodeRow2DFast() {
  if (in.bitOffset != 0 || horizontal_ || zeroRun_ || runAcc_) return -1;
  const uint8_t* const buf = in.buffer;
  const uint32_t size = in.size;
  uint32_t pos = in.bytePos;
  uint64_t win = win_;
  uint32_t bits = winBits_;
  uint64_t used = 0;
  uint32_t fetched = 0;
  int64_t a0 = a0_;
  bool white = white_;
  uint32_t ri = refIndex_;
  uint32_t* const cur = cur_.items;
  uint32_t n = cur_.count;
  const uint32_t* const r = ref_.items;
  const uint32_t cols = columns_;
  const FaxCodeEntry* const modes = modeLookup_;
  int result = -1;
  // Horizontal mode cut short: the state the general loop continues from.
  bool inHorizontal = false;
  uint32_t runsLeft = 0;
  bool runWhite = true;

  auto refill = [&]() {
    if (bits > 56) return true;
    if (size - pos < 8) return false;
    uint64_t v;
    std::memcpy(&v, buf + pos, 8);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
    uint32_t take = (64 - bits) / 8 * 8;
    uint64_t keep = take + bits == 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> (bits + take));
    win |= (v >> bits) & keep;
    bits += take;
    fetched += take;
    pos += take / 8;
    return true;
  };
  auto consume = [&](uint32_t k) {
    win <<= k;
    bits -= k;
    used += k;
  };
  auto addChange = [&](uint32_t p) {
    uint32_t last = n ? cur[n - 1] : 0;
    if (n && p < last) p = last;
    if (p >= cols) return;
    if (n && p == last)
      --n;
    else
      cur[n++] = p;
  };

  for (;;) {
    if (!refill()) break;
    const FaxCodeEntry e = modes[static_cast<uint32_t>(win >> (64 - kFaxLookupBits))];
    if (e.kind != FaxCodeKind::kPass && e.kind != FaxCodeKind::kVertical && e.kind != FaxCodeKind::kHorizontal) break;
    consume(e.length);
    if (e.kind == FaxCodeKind::kHorizontal) {
      if (a0 < 0) a0 = 0;
      runWhite = white;
      runsLeft = 2;
      uint32_t acc = 0;
      while (runsLeft) {
        if (!refill()) {
          inHorizontal = true;
          break;
        }
        const FaxCodeEntry* runs = runWhite ? whiteLookup_ : blackLookup_;
        const FaxCodeEntry c = runs[static_cast<uint32_t>(win >> (64 - kFaxLookupBits))];
        if (c.kind != FaxCodeKind::kTerminating && c.kind != FaxCodeKind::kMakeUp) {
          inHorizontal = true;
          break;
        }
        consume(c.length);
        acc += static_cast<uint32_t>(c.value);
        if (c.kind == FaxCodeKind::kMakeUp) continue;
        uint64_t end = std::min<uint64_t>(static_cast<uint64_t>(a0) + acc, cols);
        acc = 0;
        addChange(static_cast<uint32_t>(end));
        a0 = static_cast<int64_t>(end);
        runWhite = !runWhite;
        --runsLeft;
      }
      if (inHorizontal) {
        runAcc_ = acc;
        break;
      }
      if (a0 >= cols) {
        result = -2;
        break;
      }
      continue;
    }
    // b1 and b2 as FindB1B2 finds them.
    while (ri > 0 && static_cast<int64_t>(r[ri - 1]) > a0) --ri;
    while (static_cast<int64_t>(r[ri]) <= a0 && r[ri] < cols) ++ri;
    if ((ri & 1) != (white ? 0u : 1u) && r[ri] < cols) ++ri;
    uint32_t b1 = r[ri];
    uint32_t b2 = b1 < cols ? r[ri + 1] : cols;
    if (e.kind == FaxCodeKind::kPass) {
      a0 = b2;
    } else {
      int64_t a1 = std::clamp<int64_t>(int64_t{b1} + e.value, std::max<int64_t>(a0, 0), cols);
      addChange(static_cast<uint32_t>(a1));
      a0 = a1;
      white = !white;
    }
    if (a0 >= cols) {
      result = -2;
      break;
    }
  }

  in.bytePos = pos;
  win_ = win;
  winBits_ = bits;
  fromCurrent_ += fetched;
  consumed_ += used;
  if (used) eolCount_ = 0;
  a0_ = static_cast<int32_t>(a0);
  white_ = white;
  refIndex_ = ri;
  cur_.count = n;
  if (inHorizontal) {
    horizontal_ = true;
    horizontalLeft_ = runsLeft;
    runWhite_ = runWhite;
  }
  return result;
}

int FaxCodec::DecodeRow2D() {
  if (DecodeRow2DFast() == -2) return -2;
  for (;;) {
    Fill();
    if (winBits_ == 0) return kFaxNeedInput;
    if (zeroRun_ > 0 || (winBits_ >= 8 && Peek(8) == 0)) {
      int result = ZerosInRow(horizontal_ ? 11 : 10);
      if (result != kKeepDecoding) return result;
      continue;
    }
    if (horizontal_) {
      bool done;
      if (!ReadRun(runWhite_, &done)) return kFaxNeedInput;
      eolCount_ = 0;
      if (!done) continue;
      uint32_t start = a0_ < 0 ? 0 : static_cast<uint32_t>(a0_);
      uint64_t end = std::min<uint64_t>(uint64_t{start} + runAcc_, columns_);
      runAcc_ = 0;
      AddChange(static_cast<uint32_t>(end));
      a0_ = static_cast<int32_t>(end);
      runWhite_ = !runWhite_;
      if (--horizontalLeft_ == 0) {
        horizontal_ = false;
        if (static_cast<uint32_t>(a0_) >= columns_) return -2;
      }
      continue;
    }
    const FaxCodeEntry& e = modeLookup_[Peek(kFaxLookupBits)];
    if (e.length > winBits_) return kFaxNeedInput;
    Consume(e.length);
    eolCount_ = 0;
    uint32_t b1, b2;
    switch (e.kind) {
      case FaxCodeKind::kPass:
        FindB1B2(&b1, &b2);
        a0_ = static_cast<int32_t>(b2);
        break;
      case FaxCodeKind::kHorizontal:
        horizontal_ = true;
        horizontalLeft_ = 2;
        runWhite_ = white_;
        if (a0_ < 0) a0_ = 0;
        continue;
      case FaxCodeKind::kVertical: {
        FindB1B2(&b1, &b2);
        int64_t a1 = int64_t{b1} + e.value;
        a1 = std::clamp<int64_t>(a1, std::max<int32_t>(a0_, 0), columns_);
        AddChange(static_cast<uint32_t>(a1));
        a0_ = static_cast<int32_t>(a1);
        white_ = !white_;
        break;
      }
      default:
        continue;  // dropped
    }
    if (a0_ >= 0 && static_cast<uint32_t>(a0_) >= columns_) return -2;
  }
}

void FaxCodec::RenderRow() {
  // Row completed: cur_ still holds its changes here (called before the swap).
  uint32_t bits = ImageRowBits();
  bool blackIs1 = (mode & kFaxBlackIs1) != 0;
  uint32_t bytes = (bits + 7) / 8;
  std::memset(rowBuf_, blackIs1 ? 0x00 : 0xFF, bytes);
  // Black spans; the last span runs into the padding.
  uint32_t padEnd = bytes * 8;
  for (uint32_t i = 0; i < cur_.count; i += 2) {
    uint32_t to = i + 1 < cur_.count ? cur_[i + 1] : padEnd;
    SetBitRange(rowBuf_, cur_[i], to, blackIs1);
  }
  rowBits_ = bits;
  rowCopied_ = 0;
}

bool FaxCodec::CopyRowOut() {
  while (rowCopied_ < rowBits_) {
    if (out.bitOffset == 0 && (rowCopied_ & 7) == 0 && rowBits_ - rowCopied_ >= 8) {
      uint64_t whole = (rowBits_ - rowCopied_) / 8;
      uint32_t room = out.bytePos < out.size ? out.size - out.bytePos : 0;
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(whole, room));
      if (n == 0) return false;
      std::memcpy(out.buffer + out.bytePos, rowBuf_ + rowCopied_ / 8, n);
      out.bytePos += n;
      rowCopied_ += uint64_t{n} * 8;
      continue;
    }
    uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(8 - (rowCopied_ & 7), rowBits_ - rowCopied_));
    uint32_t byte = rowBuf_[rowCopied_ / 8] >> (8 - (rowCopied_ & 7) - take);
    uint32_t done = out.WriteBits(byte & ((1u << take) - 1), take);
    rowCopied_ += done;
    if (done < take) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------------
// Encoder

HRESULT FaxCodec::ResetEncoder() {
  if (columns_ == 0) return kFaxInvalidArgument;
  SetSize(columns_, rows_);
  // A coded row takes fewer than 40 bits per changing element and per pass over a reference change,
  // plus alignment, EOL, tag and the closing EOLs.
  if (!Allocate(5 * (columns_ + 2) + 64)) return kFaxOutOfMemory;
  ref_.items[0] = columns_;
  ref_.items[1] = columns_;
  encPhase_ = EncodePhase::kGather;
  encPos_ = 0;
  white_ = true;
  outTotal_ = 0;
  rowBits_ = rowCopied_ = 0;
  pendingSkip_ = 0;
  finishing_ = false;
  rowsDone_ = 0;
  return kFaxOk;
}

void FaxCodec::PutBits(uint32_t value, uint32_t n) {
  // rowBuf_ was sized for the worst row; the bits are placed MSB first after rowBits_.
  for (uint32_t i = n; i-- > 0;) {
    uint64_t at = rowBits_++;
    uint8_t mask = static_cast<uint8_t>(0x80 >> (at & 7));
    if ((at & 7) == 0) rowBuf_[at >> 3] = 0;
    if ((value >> i) & 1) rowBuf_[at >> 3] |= mask;
  }
  outTotal_ += n;
}

void FaxCodec::PutRun(bool white, uint32_t run) {
  constexpr uint32_t kLongestMakeUp = 2560;
  while (run >= kLongestMakeUp + 64) {
    const FaxCode& c = MakeUpCode(white, kLongestMakeUp / 64);
    PutBits(c.bits, c.length);
    run -= kLongestMakeUp;
  }
  if (run >= 64) {
    const FaxCode& c = MakeUpCode(white, run / 64);
    PutBits(c.bits, c.length);
    run %= 64;
  }
  const FaxCode& t = TerminatingCode(white, run);
  PutBits(t.bits, t.length);
}

// Fill before an EOL makes the EOL end on the boundary, so that the row's own codes start on it: the
// form T.4 defines, the one the decoder expects and the one other readers insist on.
void FaxCodec::PutAlign(bool beforeEol) {
  uint32_t unit = AlignBits(mode);
  if (!unit) return;
  uint64_t position = outTotal_ + (beforeEol ? kEolBits : 0);
  PutBits(0, BitsToBoundary(position, unit));
}

int FaxCodec::EncodeStep() {
  for (;;) {
    switch (encPhase_) {
      case EncodePhase::kFinished:
        return kFaxEncodeFinished;
      case EncodePhase::kGather:
        while (encPos_ < columns_) {
          int bit = white_ != ((mode & kFaxBlackIs1) != 0) ? 1 : 0;
          encPos_ += in.CountRun(bit, columns_ - encPos_);
          if (encPos_ >= columns_) break;
          if (in.BitsLeft() == 0) return kFaxNeedInput;
          AddChange(encPos_);
          white_ = !white_;
        }
        pendingSkip_ = ImageRowBits() - columns_;
        encPhase_ = EncodePhase::kSkipPad;
        continue;
      case EncodePhase::kSkipPad:
        pendingSkip_ -= in.SkipBits(pendingSkip_);
        if (pendingSkip_) return kFaxNeedInput;
        EncodeRow();
        encPhase_ = EncodePhase::kFlush;
        continue;
      case EncodePhase::kFlush:
        if (!FlushCoded()) return kFaxOutputFull;
        if (finishing_) {
          encPhase_ = EncodePhase::kFinished;
          return kFaxEncodeFinished;
        }
        encPhase_ = EncodePhase::kGather;
        if (mode & kFaxRowMode) return kFaxNeedInput;
        continue;
    }
  }
}

void FaxCodec::EncodeRow() {
  rowBits_ = rowCopied_ = 0;
  bool mixed = Mixed();
  bool twoD = (mode & kFaxTwoD) && !(mode & kFaxGroup3);
  bool eol = (mode & (kFaxEndOfLine | kFaxAlignEolEnd)) != 0;
  PutAlign(eol);
  if (eol) PutBits(kEolCode.bits, kEolCode.length);
  // Mixed data carries a tag bit before every row, EOL or not: its decoders read one either way.
  if (mixed) PutBits(1, 1);
  if (twoD) {
    EncodeRow2D();
  } else {
    uint32_t position = 0;
    bool white = true;
    for (uint32_t i = 0; i <= cur_.count; ++i) {
      uint32_t next = i < cur_.count ? cur_[i] : columns_;
      PutRun(white, next - position);
      position = next;
      white = !white;
    }
  }
  PutAlign(eol);
  ++rowsDone_;
  if (rows_ && rowsDone_ >= rows_ && (mode & kFaxEndOfBlock)) {
    uint32_t eols = (mode & kFaxGroup3) ? kRtcEols : kEofbEols;
    for (uint32_t i = 0; i < eols; ++i) {
      PutBits(kEolCode.bits, kEolCode.length);
      if (mixed) PutBits(1, 1);
    }
    finishing_ = true;
  }
  // This row is the next one's reference.
  ref_.Swap(cur_);
  ref_.items[ref_.count] = columns_;
  ref_.items[ref_.count + 1] = columns_;
  cur_.count = 0;
  encPos_ = 0;
  white_ = true;
}

void FaxCodec::EncodeRow2D() {
  // Changes of this row with two end marks, so that a1 and a2 always exist.
  cur_.items[cur_.count] = columns_;
  cur_.items[cur_.count + 1] = columns_;
  uint32_t i = 0;  // index of a1 in cur_
  a0_ = -1;
  white_ = true;
  refIndex_ = 0;
  while (a0_ < 0 || static_cast<uint32_t>(a0_) < columns_) {
    uint32_t a1 = cur_.items[i];
    uint32_t b1, b2;
    FindB1B2(&b1, &b2);
    if (b2 < a1) {
      PutBits(kPassCode.bits, kPassCode.length);
      a0_ = static_cast<int32_t>(b2);
      continue;
    }
    int64_t d = int64_t{a1} - b1;
    if (d >= -3 && d <= 3) {
      const FaxCode& c = kVerticalCodes[d + 3];
      PutBits(c.bits, c.length);
      a0_ = static_cast<int32_t>(a1);
      white_ = !white_;
      ++i;
      continue;
    }
    uint32_t a2 = cur_.items[i + 1];
    uint32_t start = a0_ < 0 ? 0 : static_cast<uint32_t>(a0_);
    PutBits(kHorizontalCode.bits, kHorizontalCode.length);
    PutRun(white_, a1 - start);
    PutRun(!white_, a2 - a1);
    a0_ = static_cast<int32_t>(a2);
    i += 2;
  }
}

bool FaxCodec::FlushCoded() {
  // The decoder's row copy works the same on the coded bits.
  return CopyRowOut();
}

}  // namespace qk::codecs
