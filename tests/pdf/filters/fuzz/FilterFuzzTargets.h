// The bodies of the filter fuzzers, shared by the libFuzzer entry points and by the test that replays
// the committed corpora in every build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qk::pdf::fuzz {

// Decodes data through one filter. The first byte picks the reading options (bit 0 byte-at-a-time,
// bits 1-3 the size of the reads, bit 4 EarlyChange 0); output stops at 4 MiB as a caller's limit would.
int FuzzDecoder(uint32_t filterAtom, const uint8_t* data, size_t size);
// Flate with a predictor: four bytes pick Predictor, Colors, BitsPerComponent and Columns (any value,
// in range or not), the rest is the stream; then the decoded rows go through the writer and back.
int FuzzPredictor(const uint8_t* data, size_t size);

}  // namespace qk::pdf::fuzz
