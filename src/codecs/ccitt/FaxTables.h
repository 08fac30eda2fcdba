// The run-length and mode code tables of T.4 / T.6, for the decoder as direct lookups of the next 13
// bits and for the encoder as {code, length} pairs by run length.
#pragma once

#include <cstdint>

namespace qk::codecs {

// Longest code of the three tables (black make-up codes are 13 bits); the lookups are indexed by the
// next kFaxLookupBits bits of the data.
inline constexpr uint32_t kFaxLookupBits = 13;

enum class FaxCodeKind : uint8_t {
  kInvalid,      // no code starts with these bits; `length` bits are to be dropped
  kTerminating,  // run length 0..63: completes a run
  kMakeUp,       // run length 64..2560: adds to the run being read
  kPass,
  kHorizontal,
  kVertical,     // value: offset -3..3 of a1 from b1
  kZeros,        // eight or more zero bits: an end-of-line code or damage
};

struct FaxCodeEntry {
  int16_t value;
  uint8_t length;  // bits of the code
  FaxCodeKind kind;
};

struct FaxCode {
  uint16_t bits;
  uint8_t length;
};

// Lookups of 2^kFaxLookupBits entries each.
const FaxCodeEntry* WhiteRunLookup();
const FaxCodeEntry* BlackRunLookup();
const FaxCodeEntry* ModeLookup();

// Encoder codes: terminating codes by run (0..63), make-up codes by run / 64 (1..40; 28..40 are the
// extended codes shared by both colours).
const FaxCode& TerminatingCode(bool white, uint32_t run);
const FaxCode& MakeUpCode(bool white, uint32_t runOver64);

inline constexpr FaxCode kPassCode{0x1, 4};        // 0001
inline constexpr FaxCode kHorizontalCode{0x1, 3};  // 001
// Vertical mode codes by offset + 3 (VL3 .. V0 .. VR3).
inline constexpr FaxCode kVerticalCodes[7] = {{0x2, 7}, {0x2, 6}, {0x2, 3}, {0x1, 1}, {0x3, 3}, {0x3, 6}, {0x3, 7}};
inline constexpr FaxCode kEolCode{0x1, 12};        // 000000000001

}  // namespace qk::codecs
