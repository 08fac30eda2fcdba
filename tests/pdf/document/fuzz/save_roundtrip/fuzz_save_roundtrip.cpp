// Opens the input, loads it and saves it in every way (see SaveRoundTrip.h); each saved file must read
// back to the same objects, or the save must fail with a status.
#include <cstdint>

#include "../SaveRoundTrip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qk::pdf::fuzz::CheckSaveRoundTrip(data, size, {});
  return 0;
}
