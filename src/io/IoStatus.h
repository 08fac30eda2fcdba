// Status codes of the IO library (facility 2, "IO subsystem"). Every stream operation answers one of
// these or a code passed up from below; failures are negative, so `status < 0` tests for failure.
// The texts come from the error facility: the IO table for its own codes, "Common" for the rest.
#pragma once

#include <cstdint>

namespace qk::io {

using Status = int32_t;

inline constexpr Status kOk = 0;
inline constexpr Status kInvalidArgument = static_cast<Status>(0x82020001u);
inline constexpr Status kUnsupportedOperation = static_cast<Status>(0x82020009u);
inline constexpr Status kInvalidAccessMode = static_cast<Status>(0x8202000Au);
inline constexpr Status kInvalidSeekMode = static_cast<Status>(0x8202000Bu);
inline constexpr Status kInvalidSeekPos = static_cast<Status>(0x8202000Cu);
inline constexpr Status kCriticalFailure = static_cast<Status>(0xC202000Du);
inline constexpr Status kInitFailed = static_cast<Status>(0xC202000Fu);
inline constexpr Status kNotInitialized = static_cast<Status>(0x82020010u);
inline constexpr Status kInternalError = static_cast<Status>(0x82020011u);
inline constexpr Status kEndOfData = static_cast<Status>(0x8202001Bu);
inline constexpr Status kOutOfMemory = static_cast<Status>(0xC20203E8u);
inline constexpr Status kReadFailed = static_cast<Status>(0xC2021001u);
inline constexpr Status kWriteFailed = static_cast<Status>(0xC2021002u);

constexpr bool Failed(Status s) { return s < 0; }

}  // namespace qk::io
