// A stand-in stream cipher for tests: XOR with a key byte that changes with the position, handed out in
// blocks of 16 bytes like a block cipher (the last partial block only after Finish), so that a driver
// must feed input, drain full output and finish correctly.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "com/QKComObject.h"
#include "pdf/filters/StreamDocument.h"

namespace qk::pdf::test {

class XorStreamCipher final : public com::QKComObject<XorStreamCipher, IStreamCipher> {
 public:
  static const com::QKInterfaceMapEntry* InterfaceMap() {
    static const com::QKInterfaceMapEntry map[] = {
        QK_INTERFACE_ENTRY(XorStreamCipher, IStreamCipher, IID_IStreamCipher),
        QK_INTERFACE_MAP_END,
    };
    return map;
  }
  explicit XorStreamCipher(uint8_t key = 0x5A) : key_(key) {}

  // The same transformation over a whole buffer, for expected values.
  static std::vector<uint8_t> Apply(const std::vector<uint8_t>& data, uint8_t key = 0x5A) {
    std::vector<uint8_t> out(data);
    for (size_t i = 0; i < out.size(); ++i) out[i] ^= static_cast<uint8_t>(key + i * 7);
    return out;
  }

  STDMETHODIMP SetInput(const uint8_t* data, uint32_t count) override {
    in_ = data;
    inLeft_ = count;
    return S_OK;
  }
  STDMETHODIMP SetOutput(uint8_t* buffer, uint32_t capacity) override {
    out_ = buffer;
    outLeft_ = capacity;
    return S_OK;
  }
  STDMETHODIMP Start() override {
    ++starts;
    position_ = 0;
    blockFill_ = blockOut_ = pendingFill_ = 0;
    finished_ = false;
    return failStart;
  }
  STDMETHODIMP Process() override {
    for (;;) {
      while (blockOut_ < blockFill_ && outLeft_ > 0) {
        *out_++ = block_[blockOut_++];
        --outLeft_;
      }
      if (blockOut_ < blockFill_) return kCipherOutputFull;
      blockOut_ = blockFill_ = 0;
      if (inLeft_ == 0 && !finished_) return kCipherNeedsInput;
      if (finished_ && inLeft_ == 0 && pendingFill_ == 0) return kCipherDone;
      // Gather a block; a partial one waits for more input unless the input has ended.
      while (pendingFill_ < 16 && inLeft_ > 0) {
        pending_[pendingFill_++] = static_cast<uint8_t>(*in_++ ^ static_cast<uint8_t>(key_ + position_ * 7));
        ++position_;
        --inLeft_;
      }
      if (pendingFill_ < 16 && !finished_) return kCipherNeedsInput;
      if (outLeft_ == 0) return kCipherOutputFull;
      std::memcpy(block_, pending_, pendingFill_);
      blockFill_ = pendingFill_;
      pendingFill_ = 0;
    }
  }
  STDMETHODIMP Finish() override {
    finished_ = true;
    return Process();
  }
  STDMETHODIMP GetInputLeft(uint32_t* count) override {
    *count = inLeft_;
    return S_OK;
  }
  STDMETHODIMP GetOutputLeft(uint32_t* count) override {
    *count = outLeft_;
    return S_OK;
  }

  int starts = 0;
  HRESULT failStart = S_OK;

 private:
  uint8_t key_;
  const uint8_t* in_ = nullptr;
  uint32_t inLeft_ = 0;
  uint8_t* out_ = nullptr;
  uint32_t outLeft_ = 0;
  uint64_t position_ = 0;
  uint8_t pending_[16] = {};
  uint32_t pendingFill_ = 0;
  uint8_t block_[16] = {};
  uint32_t blockFill_ = 0;
  uint32_t blockOut_ = 0;
  bool finished_ = false;
};

}  // namespace qk::pdf::test
