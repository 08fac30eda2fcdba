// COM error exceptions and the reference-counted BSTR holder, for code that reports failures by
// throwing instead of returning a status (the settings container's XML layer, for one).
#pragma once

#include <cstdint>
#include <exception>

#include "platform/ComBase.h"

namespace qk {

// The exception that carries a failed status, with the object's error information when it had any.
class ComError : public std::exception {
 public:
  explicit ComError(HRESULT status, IUnknown* errorInfo = nullptr) noexcept;
  ComError(const ComError& other) noexcept;
  ComError& operator=(const ComError& other) noexcept;
  ~ComError() override;

  HRESULT Status() const noexcept { return status_; }
  // The error information object (an IErrorInfo on Windows), or null; not add-ref'ed for the caller.
  IUnknown* ErrorInfo() const noexcept { return errorInfo_; }
  const char* what() const noexcept override { return "COM error"; }

 private:
  HRESULT status_;
  IUnknown* errorInfo_;
};

// Throws ComError(status); never returns.
[[noreturn]] void RaiseComError(HRESULT status);
// As RaiseComError, with the object's error information when the object supports ISupportErrorInfo for
// the interface (Windows only; elsewhere no information is attached).
[[noreturn]] void RaiseComErrorWithInfo(HRESULT status, IUnknown* object, const IID& interfaceId);

// A shared, reference-counted BSTR: the record {BSTR, 8-bit copy (made on demand, null until then),
// reference count}. Copies share the record.
class BstrT {
 public:
  BstrT() noexcept = default;
  BstrT(const BstrT& other) noexcept;
  BstrT& operator=(const BstrT& other) noexcept;
  BstrT(BstrT&& other) noexcept;
  BstrT& operator=(BstrT&& other) noexcept;
  ~BstrT();

  // The BSTR (null for an empty holder); still owned by the holder.
  BSTR Get() const noexcept { return data_ ? data_->text : nullptr; }
  uint32_t Length() const noexcept;

  struct Data {
    BSTR text;
    char* narrow;
    int32_t refs;
  };

 private:
  friend BstrT MakeBstrT(const char16_t* text, int32_t length);
  void Release() noexcept;
  Data* data_ = nullptr;
};

// A holder whose BSTR is made from the text and the low 31 bits of the length. Raises E_OUTOFMEMORY as a
// ComError when the holder or its BSTR cannot be allocated.
BstrT MakeBstrT(const char16_t* text, int32_t length);

}  // namespace qk
