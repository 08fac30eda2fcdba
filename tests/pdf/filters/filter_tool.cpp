// Encodes or decodes a file through one filter, for checks against other PDF readers:
//   filter_tool encode|decode <FilterName> <EarlyChange> <input> <output>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "MemoryStages.h"

using namespace qk;
using namespace qk::pdf;
using namespace qk::pdf::testing;

// The exit status is 2 for a wrong argument count, 1 when the filter fails and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: filter_tool encode|decode <FilterName> <EarlyChange> <input> <output>\n");
    return 2;
  }
  const PdfAtom name = FindPredefinedAtom(argv[2], static_cast<int32_t>(std::strlen(argv[2])));
  std::ifstream in(argv[4], std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const Bytes input((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  PdfObjectPtr params(IntDict({{PdfAtoms::EarlyChange, std::atoi(argv[3])}}));
  Bytes output;
  HRESULT hr = S_OK;
  if (std::strcmp(argv[1], "encode") == 0) {
    output = Encode(name, input, params.Get(), 4000, &hr);
  } else {
    Decoded d = Decode(name, input, params.Get());
    // kFilterEndOfData is itself a failing HRESULT but marks the normal end of decoding, so it
    // becomes S_OK before the FAILED test below.
    hr = d.status == kFilterEndOfData ? S_OK : d.status;
    output = d.bytes;
  }
  if (FAILED(hr)) {
    std::fprintf(stderr, "filter_tool: status 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  // The output is opened after the failure check, so a failed run leaves an existing file as it
  // was.
  std::ofstream(argv[5], std::ios::binary).write(reinterpret_cast<const char*>(output.data()),
                                                 static_cast<std::streamsize>(output.size()));
  return 0;
}
