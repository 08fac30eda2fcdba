// A stream over another that counts what is read through it and its clones, for the tests that bound
// how much a reading takes.
#pragma once

#include <cstdint>
#include <memory>

#include "io/IoStream.h"

namespace qk::pdf::test {

// What was read through a stream and its clones: bytes, and calls that read.
struct ReadCounts {
  int64_t bytes = 0;
  int64_t calls = 0;
};

// A stream over another that counts what is read through it and its clones.
class CountingStream final : public io::ReadOnlyStream {
 public:
  CountingStream(io::IoStream* inner, std::shared_ptr<ReadCounts> count) : inner_(inner), count_(std::move(count)) {}
  ~CountingStream() override { delete inner_; }
  int64_t GetPosition() const override { return inner_->GetPosition(); }
  int64_t GetSize() const override { return inner_->GetSize(); }
  uint32_t GetAccessMode() const override { return inner_->GetAccessMode(); }
  io::Status Seek(int32_t origin, int64_t offset) override { return inner_->Seek(origin, offset); }
  io::Status Read(void* b, int64_t n, int64_t& r) override {
    const io::Status s = inner_->Read(b, n, r);
    count_->bytes += r;
    ++count_->calls;
    return s;
  }
  io::Status ReadAt(void* b, int64_t n, int32_t o, int64_t at, int64_t& r) override {
    const io::Status s = inner_->ReadAt(b, n, o, at, r);
    count_->bytes += r;
    ++count_->calls;
    return s;
  }
  bool IsOpen() const override { return inner_->IsOpen(); }
  int32_t GetKind() const override { return inner_->GetKind(); }
  io::IoStream* Clone(io::Status* status) override {
    io::IoStream* inner = inner_->Clone(status);
    return inner ? new CountingStream(inner, count_) : nullptr;
  }

 private:
  io::IoStream* inner_;
  std::shared_ptr<ReadCounts> count_;
};

}  // namespace qk::pdf::test
