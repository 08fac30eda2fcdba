/*
 * Hands each libFuzzer input to the shared predictor body unchanged.
 */
#include "../FilterFuzzTargets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qk::pdf::fuzz::FuzzPredictor(data, size);
}
