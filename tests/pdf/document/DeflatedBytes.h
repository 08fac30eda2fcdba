// Bytes deflated with zlib, for the fixtures of the document tests that link zlib.
#pragma once

#include <zlib.h>

#include <string>

namespace qk::pdf::test {

inline std::string Deflated(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), 9);
  out.resize(size);
  return out;
}

}  // namespace qk::pdf::test
