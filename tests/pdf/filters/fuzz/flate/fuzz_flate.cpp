/*
 * Hands each libFuzzer input to the shared decoder body with FlateDecode.
 */
#include "../FilterFuzzTargets.h"
#include "pdf/objects/PdfNames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return qk::pdf::fuzz::FuzzDecoder(qk::pdf::PdfAtoms::FlateDecode, data, size);
}
