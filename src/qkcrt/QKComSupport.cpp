/*
 * Manages the lifetimes behind COM exceptions and shared strings. A ComError owns one reference to
 * its error information: construction takes over the caller's, copying adds one and destruction
 * releases it. BstrT holders share a record whose atomic count decides when the string, its narrow
 * copy and the record itself are freed; MakeBstrT creates that record.
 */
#include "qkcrt/QKComSupport.h"

#include <atomic>
#include <utility>

#include "qkcrt/QKMemory.h"


namespace qk {

ComError::ComError(HRESULT status, IUnknown* errorInfo) noexcept : status_(status), errorInfo_(errorInfo) {}

ComError::ComError(const ComError& other) noexcept : status_(other.status_), errorInfo_(other.errorInfo_) {
  if (errorInfo_) errorInfo_->AddRef();
}

ComError& ComError::operator=(const ComError& other) noexcept {
  if (this != &other) {
    // Adding before releasing keeps the object alive when both errors hold the same one.
    if (other.errorInfo_) other.errorInfo_->AddRef();
    if (errorInfo_) errorInfo_->Release();
    status_ = other.status_;
    errorInfo_ = other.errorInfo_;
  }
  return *this;
}

ComError::~ComError() {
  if (errorInfo_) errorInfo_->Release();
}

void RaiseComError(HRESULT status) { throw ComError(status); }

void RaiseComErrorWithInfo(HRESULT status, IUnknown* object, const IID& interfaceId) {
  // The exception takes the reference.
  throw ComError(status, qk::platform::TakeErrorInfo(object, interfaceId));
}

namespace {

std::atomic_ref<int32_t> Refs(BstrT::Data* data) { return std::atomic_ref<int32_t>(data->refs); }

}  // namespace

BstrT::BstrT(const BstrT& other) noexcept : data_(other.data_) {
  if (data_) Refs(data_).fetch_add(1);
}

BstrT& BstrT::operator=(const BstrT& other) noexcept {
  // Holders that already share a record need no count change, which also covers self-assignment.
  if (data_ != other.data_) {
    if (other.data_) Refs(other.data_).fetch_add(1);
    Release();
    data_ = other.data_;
  }
  return *this;
}

BstrT::BstrT(BstrT&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}

BstrT& BstrT::operator=(BstrT&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

BstrT::~BstrT() { Release(); }

uint32_t BstrT::Length() const noexcept { return data_ ? SysStringLen(data_->text) : 0; }

void BstrT::Release() noexcept {
  // fetch_sub returns the old count, so 1 marks the last holder.
  if (data_ && Refs(data_).fetch_sub(1) == 1) {
    SysFreeString(data_->text);
    qk_free(data_->narrow);
    qk_free(data_);
  }
  data_ = nullptr;
}

BstrT MakeBstrT(const char16_t* text, int32_t length) {
  auto* data = static_cast<BstrT::Data*>(qk_malloc(sizeof(BstrT::Data)));
  if (!data) RaiseComError(E_OUTOFMEMORY);
  // Drops the sign bit: 5 stays 5, while -1 becomes 0x7FFFFFFF.
  const uint32_t count = static_cast<uint32_t>(length) & 0x7FFFFFFFu;
  data->text = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text), count);
  data->narrow = nullptr;
  data->refs = 1;
  // A null BSTR is accepted only for null text with a count of 0.
  if (!data->text && (text || count)) {
    // A holder with no text would read as an empty string: report the failure instead.
    qk_free(data);
    RaiseComError(E_OUTOFMEMORY);
  }
  BstrT holder;
  // The holder takes over the initial count of 1, so nothing is added.
  holder.data_ = data;
  return holder;
}

}  // namespace qk
