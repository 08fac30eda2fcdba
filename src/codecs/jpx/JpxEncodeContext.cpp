/*
 * Turns interleaved 8-bit rows into a JPEG 2000 codestream in three stages. Start builds the image
 * and codec and allots a stripe buffer of up to 16 rows; Push fills that buffer and StoreStripe
 * spreads each full stripe over the image's component planes; Finish runs the codec, whose output
 * reaches the callback through WriteTarget. The callback and dimensions must be set before Start,
 * and since Finish frees the image, codec and stripe, each image needs its own Start.
 */
#include "codecs/jpx/JpxEncodeContext.h"

#include <algorithm>
#include <cstring>

#include "codecs/jpx/JpxStatus.h"
#include "qkcrt/QKMemory.h"

namespace qk::codecs {
namespace {

struct Target {
  JpxEncodeContext::Callback callback;
  void* user;
};

// The callback's count is 32 bits wide while n may be 64, so a block goes out in pieces of at most
// 0x40000000 bytes: 0x50000000 becomes 0x40000000 and then 0x10000000. A negative status stops at
// once, and -1 is how a write function tells OpenJPEG that it failed.
OPJ_SIZE_T WriteTarget(void* bytes, OPJ_SIZE_T n, void* user) {
  auto* target = static_cast<Target*>(user);
  auto* p = static_cast<const uint8_t*>(bytes);
  for (OPJ_SIZE_T done = 0; done < n;) {
    const uint32_t count = uint32_t(std::min<OPJ_SIZE_T>(n - done, 0x40000000));
    if (target->callback(p + done, count, target->user) < 0) return static_cast<OPJ_SIZE_T>(-1);
    done += count;
  }
  return n;
}

// The output runs one way only.
OPJ_OFF_T SkipTarget(OPJ_OFF_T, void*) { return -1; }
OPJ_BOOL SeekTarget(OPJ_OFF_T, void*) { return OPJ_FALSE; }

constexpr uint32_t kStripeRows = 16;

}  // namespace

JpxEncodeContext::JpxEncodeContext() = default;

JpxEncodeContext::~JpxEncodeContext() {
  ReleaseKit();
  qk_free(stripe_);
}

// Nulling both pointers makes a repeated call harmless, which the destructor relies on after
// Finish or a failed Start.
void JpxEncodeContext::ReleaseKit() {
  if (codec_) opj_destroy_codec(codec_);
  if (image_) opj_image_destroy(image_);
  codec_ = nullptr;
  image_ = nullptr;
}

void JpxEncodeContext::SetCallback(Callback callback, void* user) {
  callback_ = callback;
  user_ = user;
}

void JpxEncodeContext::SetDimensions(uint32_t width, uint32_t height, uint16_t components) {
  width_ = width;
  height_ = height;
  components_ = components == 0 ? 3 : std::min<uint32_t>(components, kMaxComponents);
  budget_ = uint64_t(width) * components_ * height;
  reversible_ = false;
}

// The two pieces meet at 95, where both give 180; the steep one adds 164 per step, so 96 gives
// 344. It runs only from 96 up, where the unsigned difference cannot go below zero.
uint32_t JpxEncodeContext::QualityFactor(uint32_t quality) {
  const uint32_t q = std::min<uint32_t>(quality, 100);
  return q <= 95 ? q * 180 / 95 : (q * 820 - 77900) / 5 + 180;
}

HRESULT JpxEncodeContext::Start(uint32_t quality, bool lossless) {
  if (!callback_ || width_ == 0 || height_ == 0 || components_ == 0) return kJpxInvalidArgument;
  ReleaseKit();
  started_ = false;
  reversible_ = lossless;
  const uint64_t raw = uint64_t(components_) * height_ * width_;
  // 30000 raw bytes at quality 50 (factor 94) get 2820 + 250 = 3070 bytes, a ratio of about 9.8;
  // at quality 100 the budget exceeds the raw size and the rate becomes 0.
  budget_ = lossless ? 0 : raw * QualityFactor(quality) / 1000 + 250;

  opj_image_cmptparm_t parameters[kMaxComponents];
  std::memset(parameters, 0, sizeof parameters);
  for (uint32_t c = 0; c < components_; ++c) {
    parameters[c].dx = parameters[c].dy = 1;
    parameters[c].w = width_;
    parameters[c].h = height_;
    parameters[c].prec = 8;
    parameters[c].sgnd = 0;
  }
  image_ = opj_image_create(components_, parameters, components_ >= 3 ? OPJ_CLRSPC_SRGB : OPJ_CLRSPC_GRAY);
  if (!image_) return kJpxOutOfMemory;
  image_->x1 = width_;
  image_->y1 = height_;

  opj_cparameters_t coding;
  opj_set_default_encoder_parameters(&coding);
  coding.irreversible = lossless ? 0 : 1;
  coding.tcp_numlayers = 1;
  coding.cp_disto_alloc = 1;
  // The library takes the budget as a compression ratio; 0 keeps everything.
  coding.tcp_rates[0] = lossless || budget_ >= raw ? 0.0f : float(double(raw) / double(budget_));
  coding.tcp_mct = components_ >= 3 ? 1 : 0;
  // As many resolution levels as the smaller side allows, up to the usual six.
  int levels = 1;
  while (levels < 6 && (std::min(width_, height_) >> levels) > 0) ++levels;
  coding.numresolution = levels;

  messages_.errorSeen = false;
  codec_ = opj_create_compress(OPJ_CODEC_J2K);
  if (!codec_) {
    ReleaseKit();
    return kJpxKitError;
  }
  InstallJpxMessageSinks(codec_, JpxMessageUser::kEncoder, &messages_);
  if (!opj_setup_encoder(codec_, &coding, image_)) {
    ReleaseKit();
    return kJpxKitError;
  }

  stripeHeight_ = std::min(height_, kStripeRows);
  const uint64_t capacity = uint64_t(components_) * width_ * stripeHeight_;
  qk_free(stripe_);
  // fill_ and capacity_ are 32 bits wide, so a larger stripe is refused as out of memory.
  stripe_ = capacity <= UINT32_MAX ? static_cast<uint8_t*>(qk_malloc(int64_t(capacity))) : nullptr;
  if (!stripe_) {
    ReleaseKit();
    return kJpxOutOfMemory;
  }
  capacity_ = uint32_t(capacity);
  fill_ = 0;
  rowsRemaining_ = height_;
  started_ = true;
  return kJpxDone;
}

// Moves `rows` full rows of the stripe buffer into the image's component planes.
void JpxEncodeContext::StoreStripe(uint32_t rows) {
  const uint32_t first = height_ - rowsRemaining_;
  for (uint32_t c = 0; c < components_; ++c) {
    OPJ_INT32* plane = image_->comps[c].data + uint64_t(first) * width_;
    for (uint64_t i = 0; i < uint64_t(rows) * width_; ++i) plane[i] = stripe_[i * components_ + c];
  }
  rowsRemaining_ -= rows;
  fill_ = 0;
}

HRESULT JpxEncodeContext::Push(const uint8_t* bytes, uint32_t count) {
  if (!started_) return kJpxInvalidArgument;
  while (bytes && count && rowsRemaining_) {
    // There is room here on every pass: the loop breaks only with fill_ below the bytes the stripe
    // needs, and StoreStripe empties it. A short last stripe may take in bytes past the image,
    // which StoreStripe drops with fill_ = 0.
    const uint32_t taken = std::min(count, capacity_ - fill_);
    std::memcpy(stripe_ + fill_, bytes, taken);
    fill_ += taken;
    bytes += taken;
    count -= taken;
    const uint32_t rows = std::min(stripeHeight_, rowsRemaining_);
    if (fill_ < uint64_t(rows) * components_ * width_) break;
    StoreStripe(rows);
  }
  return rowsRemaining_ ? kJpxNeedInput : kJpxEndOfImage;
}

HRESULT JpxEncodeContext::Finish() {
  if (!started_) return kJpxInvalidArgument;
  started_ = false;
  HRESULT result = kJpxDone;
  if (rowsRemaining_) {
    // An image without all its rows is not written at all.
    result = kJpxInvalidArgument;
  } else {
    Target target{callback_, user_};
    opj_stream_t* stream = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, OPJ_FALSE);
    if (!stream) {
      result = kJpxKitError;
    } else {
      // target lives on this stack frame, so the stream gets no free function for it and is
      // destroyed before the block ends.
      opj_stream_set_user_data(stream, &target, nullptr);
      opj_stream_set_write_function(stream, WriteTarget);
      opj_stream_set_skip_function(stream, SkipTarget);
      opj_stream_set_seek_function(stream, SeekTarget);
      messages_.errorSeen = false;
      if (!opj_start_compress(codec_, image_, stream) || !opj_encode(codec_, stream) ||
          !opj_end_compress(codec_, stream))
        result = kJpxKitError;
      opj_stream_destroy(stream);
    }
  }
  ReleaseKit();
  qk_free(stripe_);
  stripe_ = nullptr;
  fill_ = 0;
  return result;
}

}  // namespace qk::codecs
