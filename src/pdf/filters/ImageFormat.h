// The pixel description that an image writer is given in Init.
#pragma once

#include <cstdint>

namespace qk::pdf {

class PdfObject;

struct ImageFormat {
  uint32_t kind = 0;      // sample layout code
  uint32_t width = 0;     // pixels per row
  uint32_t height = 0;    // rows
  uint32_t channels = 0;  // samples per pixel
  // The new stream dictionary, while the stream layer builds a writer chain (no reference).
  PdfObject* dictionary = nullptr;
};

}  // namespace qk::pdf
