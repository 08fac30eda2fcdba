#include "codecs/jpeg/JpegCodec.h"

#include "codecs/jpeg/JpegStatus.h"

namespace qk::codecs {
namespace {

// Markers that stand alone (T.81 B.1.1.3): no length follows them.
bool StandsAlone(uint8_t c) { return c == 0x01 || (c >= kRst0 && c <= kEoi); }

// Markers whose segment length may begin with 0xFF, so a following 0xFF does not make them bare.
bool LengthMayBeginWithFf(uint8_t c) {
  return c == 0xE1 || c == 0xE2 || (c >= 0xE4 && c <= 0xE8) || c == 0xED || c == 0xEF || c == kCom;
}

uint32_t FrameKind(uint8_t m) {
  uint32_t flags = m == kSof0 ? kJpegBaseline : 0;
  const uint32_t n = m - kSof0;
  if ((n & 3) == 2) flags |= kJpegProgressive;
  if ((n & 3) == 3) flags |= kJpegLossless;
  if (n >= 5 && (n & 3) != 0 && n != 9 && n != 10 && n != 11) flags |= kJpegDifferential;
  if (n >= 9) flags |= kJpegArithmetic;
  return flags;
}

// Moves to the next marker, past fill bytes and stuffed zeros; its code (the marker's two bytes stay
// unread), or -1 when the input ran out first.
int NextMarker(JpegInputBuffer* in) {
  for (;;) {
    if (!in->FindByte(0xFF) || !in->Gather(2)) return -1;
    const int c = in->PeekAt(1);
    if (c == 0xFF) {
      in->Skip(1);  // a fill byte
    } else if (c == 0) {
      in->Skip(2);  // a stuffed zero outside entropy-coded data
    } else {
      return c;
    }
  }
}

}  // namespace

JpegCodec::JpegCodec() {
  frame_.SetOutput(&output_);
  Reset();
}

JpegCodec::~JpegCodec() { Reset(); }

void JpegCodec::Reset() {
  for (JpegSegment* s : segments_) JpegSegment::Destroy(s);
  segments_.count = 0;
  current_ = nullptr;
  state_ = 1;
  frameFlags_ = 0;
  frame_.Reset();
  in_.Reset();
  xResolution_ = yResolution_ = 0;
  bitsPerComponent_ = width_ = height_ = components_ = 0;
  output_ = JpegOutput();
  hasAdobe_ = false;
  transform_ = 0;
  restartSeen_ = false;
  stop_ = false;
  bare_ = false;
  inputEnded_ = false;
}

HRESULT JpegCodec::Feed(const uint8_t* chunk, uint32_t length, int64_t position) {
  inputEnded_ = false;
  if (in_.Feed(chunk, length, position)) return kJpegNeedInput;
  if (state_ == 9) state_ = 1;
  return kJpegDone;
}

HRESULT JpegCodec::Finish() {
  if (state_ == 9 || state_ == 8) return state_ == 9 ? kJpegEndOfImage : kJpegDone;
  // Input that the scan has held back (it waits for more before trying a short MCU again) is decoded
  // first, so that where the chunks ended makes no difference to the image.
  if (frame_.DropRetryWait() && state_ == 6) {
    inputEnded_ = true;
    return kJpegDone;
  }
  return EndOfInput();
}

HRESULT JpegCodec::EndOfInput() {
  if (frame_.Buffered()) {
    frame_.PrepareOutputPass();
    state_ = 8;
    return kJpegDone;
  }
  state_ = 9;
  return kJpegEndOfImage;
}

HRESULT JpegCodec::SetOutput(uint8_t* buffer, uint64_t size) {
  if (!buffer || size == 0) return kJpegInvalidArgument;
  output_.data = buffer;
  output_.size = size;
  output_.position = 0;
  return kJpegDone;
}

HRESULT JpegCodec::FindMarker() {
  const int c = NextMarker(&in_);
  if (c < 0) return kJpegNeedInput;
  bool bare = false;
  if (!StandsAlone(static_cast<uint8_t>(c))) {
    const int next = in_.PeekAt(2);
    if (next < 0) {
      in_.Gather(3);
      return kJpegNeedInput;
    }
    bare = next == 0xFF && !LengthMayBeginWithFf(static_cast<uint8_t>(c));
  }
  in_.Skip(2);
  marker_ = static_cast<uint8_t>(c);
  bare_ = bare;
  in_.segmentStep = 0;
  in_.segmentLeft = 0;
  return kJpegDone;
}

// State 3: reads the current segment and takes its facts. *stop: the image has ended.
HRESULT JpegCodec::ReadSegment(bool* stop) {
  *stop = false;
  if (!stop_) {
    const HRESULT hr = current_->Read(&in_);
    if (hr == kJpegNeedInput || (hr < 0)) return hr;
    if (hr == kJpegEndOfImage) {
      state_ = 9;
      *stop = true;
      return hr;
    }
  }
  const uint8_t m = current_->marker;
  if (current_->length != 0) bare_ = false;
  uint32_t flags = 0;
  if (!bare_) {
    if (IsFrameMarker(m)) {
      flags = FrameKind(m);
      const auto* sof = static_cast<const JpegFrameHeader*>(current_);
      if (bitsPerComponent_ == 0) {
        bitsPerComponent_ = sof->precision;
        width_ = sof->width;
        height_ = sof->height;
        components_ = sof->componentCount;
        flags |= kJpegFrameTaken;
      } else if (width_ && height_) {
        stop_ = true;  // a second frame: this image is complete
      }
    } else if (m == kApp0) {
      if (static_cast<const JpegJfifSegment*>(current_)->GetResolution(&xResolution_, &yResolution_))
        frameFlags_ |= kJpegResolutionFound;
    } else if (m == 0xED) {
      if (static_cast<const JpegPayloadSegment*>(current_)->GetResolution(&xResolution_, &yResolution_))
        frameFlags_ |= kJpegResolutionFound;
    } else if (m == 0xEE) {
      const auto* adobe = static_cast<const JpegAdobeSegment*>(current_);
      if (adobe->IsAdobe()) {
        hasAdobe_ = true;
        transform_ = adobe->transform;
      }
    }
  }
  if (flags && !stop_) {
    if (current_->IsValid()) frameFlags_ |= flags;
    else stop_ = true;
  }
  if (m == kEoi) {
    if (!stop_) frameFlags_ |= kJpegEndMet;
    stop_ = true;
  } else if (m == kSoi && (frameFlags_ & kJpegFrameTaken)) {
    stop_ = true;  // a second image begins
  }
  if (stop_) {
    if (frame_.Buffered()) {
      frame_.PrepareOutputPass();
      state_ = 8;
      return kJpegDone;
    }
    state_ = 9;
    stop_ = false;
    *stop = true;
    return kJpegEndOfImage;
  }
  state_ = 4;
  if ((frameFlags_ & (kJpegFrameTaken | kJpegResolutionFound)) == (kJpegFrameTaken | kJpegResolutionFound) ||
      (m == kSos && !bare_))
    return kJpegHeaderReady;
  return kJpegDone;
}

// State 6 met the end of a restart interval: is a restart marker next, or does the stream carry none?
HRESULT JpegCodec::AfterRestartPoint(bool* again) {
  *again = false;
  if (restartSeen_ || in_.markerState == 2) {
    in_.ClearBits();
    state_ = 7;
    return kJpegDone;
  }
  // Decided on the bytes themselves, never on where a chunk happens to end.
  const int b0 = in_.Peek();
  if (b0 < 0) return kJpegNeedInput;
  if (b0 == 0xFF) {
    const int b1 = in_.PeekAt(1);
    if (b1 < 0) {
      in_.Gather(2);
      return kJpegNeedInput;
    }
    if (b1 != 0) {
      in_.ClearBits();
      state_ = 7;
      return kJpegDone;
    }
  }
  frame_.DropRestartInterval();  // entropy data goes on: the stream has no restart markers
  *again = true;
  return kJpegDone;
}

// State 7: after a restart point or a marker met inside a scan.
HRESULT JpegCodec::HandleScanMarker() {
  const int c = NextMarker(&in_);
  if (c < 0) return kJpegNeedInput;
  if (c >= kRst0 && c <= kRst7) {
    if (!segments_.GrowBy(1)) return kJpegOutOfMemory;
    JpegSegment* rst = JpegSegment::Create(static_cast<uint8_t>(c), in_.position, true);
    if (!rst) return kJpegOutOfMemory;
    segments_.Add(rst);
    in_.Skip(2);
    in_.ClearBits();
    restartSeen_ = true;
    frame_.Restart(c - kRst0);
    state_ = 6;
    return kJpegDone;
  }
  state_ = 1;  // the marker stays for state 1
  return kJpegDone;
}

HRESULT JpegCodec::ParseNext() {
  HRESULT hr = Run();
  if (hr == kJpegNeedInput && inputEnded_) {
    inputEnded_ = false;
    hr = EndOfInput();
    if (hr == kJpegDone) hr = Run();
  }
  return hr;
}

HRESULT JpegCodec::Run() {
  if (state_ == 9) return kJpegEndOfImage;
  for (;;) {
    switch (state_) {
      case 1: {
        const HRESULT hr = FindMarker();
        if (hr != kJpegDone) return hr;
        state_ = 2;
        break;
      }
      case 2: {
        if (!segments_.GrowBy(1)) return kJpegOutOfMemory;
        JpegSegment* s = JpegSegment::Create(marker_, in_.position - 2, bare_);
        if (!s) return kJpegOutOfMemory;
        segments_.Add(s);
        if (marker_ == kDhp) frameFlags_ |= kJpegHierarchical;
        current_ = s;
        state_ = 3;
        break;
      }
      case 3: {
        if (!current_) {
          state_ = 1;
          break;
        }
        bool stop;
        const HRESULT hr = ReadSegment(&stop);
        if (stop || hr == kJpegNeedInput || hr == kJpegHeaderReady || hr < 0) return hr;
        break;
      }
      case 4: {
        const JpegSegment* s = current_;
        bool taken = false;
        if ((modeMask & (kJpegDecodeScans | kJpegWaitForOutput)) && s) {
          if (s->IsValid() && (!bare_ || s->marker == kSoi)) {
            const HRESULT hr = frame_.TakeSegment(s);
            if (hr < 0) return hr;
            taken = true;
          }
          // A scan header that was not taken starts no scan: its data is passed over.
          state_ = (s->marker == kSos && !bare_ && taken) ? 5 : 1;
        } else {
          state_ = 1;
          if ((modeMask & 0xF) == kJpegParseHeaders && s && s->marker == kSos && !bare_) state_ = 9;
        }
        break;
      }
      case 5: {
        if (!output_.data && (modeMask & kJpegWaitForOutput)) return kJpegNeedOutput;
        in_.ClearBits();
        const HRESULT hr = frame_.StartScan();
        if (hr < 0) return hr;
        state_ = 6;
        break;
      }
      case 6: {
        const HRESULT hr = frame_.DecodeScan(&in_);
        if (hr == kJpegDone) {
          state_ = 1;
        } else if (hr == kJpegRestartDue) {
          bool again;
          const HRESULT next = AfterRestartPoint(&again);
          if (next != kJpegDone) return next;
        } else if (hr == kJpegMarkerInScan) {
          in_.ClearBits();
          state_ = 7;
        } else {
          return hr;
        }
        break;
      }
      case 7: {
        const HRESULT hr = HandleScanMarker();
        if (hr != kJpegDone) return hr;
        break;
      }
      case 8: {
        const HRESULT hr = frame_.OutputPass();
        if (hr != kJpegDone) return hr;
        state_ = 9;
        stop_ = false;
        return kJpegEndOfImage;
      }
      default: return kJpegEndOfImage;
    }
  }
}

}  // namespace qk::codecs
