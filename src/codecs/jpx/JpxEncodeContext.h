// Compresses interleaved rows of 8-bit samples into a raw JPEG 2000 codestream and hands its bytes
// to a callback. Rows arrive in any pieces; the image goes to the codestream library when the last
// row is in, and its bytes reach the callback while Finish runs.
#pragma once

#include <cstdint>

#include "codecs/jpx/JpxMessages.h"
#include "platform/ComStatus.h"

namespace qk::codecs {

class JpxEncodeContext {
 public:
  // A status below 0 makes the encoding fail.
  using Callback = HRESULT (*)(const uint8_t* bytes, uint32_t count, void* user);
  static constexpr uint32_t kMaxComponents = 4;

  JpxEncodeContext();
  ~JpxEncodeContext();
  JpxEncodeContext(const JpxEncodeContext&) = delete;
  JpxEncodeContext& operator=(const JpxEncodeContext&) = delete;

  void SetCallback(Callback callback, void* user);
  // 0 components mean 3; more than kMaxComponents are cut to it.
  void SetDimensions(uint32_t width, uint32_t height, uint16_t components);
  // quality 1..100 sets the byte budget of lossy coding; lossless codes reversibly without one.
  HRESULT Start(uint32_t quality, bool lossless);
  // kJpxNeedInput while rows are missing, kJpxEndOfImage after the last one (bytes past it are
  // ignored), kJpxKitError or kJpxInvalidArgument.
  HRESULT Push(const uint8_t* bytes, uint32_t count);
  // Codes the image: kJpxDone, kJpxKitError, or kJpxInvalidArgument when rows are missing (nothing
  // is written then).
  HRESULT Finish();

  uint64_t Budget() const { return budget_; }
  bool Reversible() const { return reversible_; }
  uint32_t StripeHeight() const { return stripeHeight_; }
  uint32_t RowsRemaining() const { return rowsRemaining_; }

  // f(q) of the byte budget: q x 180 / 95 up to 95, rising to 1000 at 100.
  static uint32_t QualityFactor(uint32_t quality);

 private:
  void ReleaseKit();
  void StoreStripe(uint32_t rows);

  uint32_t width_ = 0, height_ = 0, components_ = 0;
  uint8_t* stripe_ = nullptr;
  uint32_t fill_ = 0, capacity_ = 0;
  uint32_t rowsRemaining_ = 0, stripeHeight_ = 0;
  uint64_t budget_ = 0;
  bool reversible_ = false;
  bool started_ = false;
  Callback callback_ = nullptr;
  void* user_ = nullptr;
  JpxMessageSession messages_;
  opj_image_t* image_ = nullptr;
  opj_codec_t* codec_ = nullptr;
};

}  // namespace qk::codecs
